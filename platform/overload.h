#pragma once

// One callable out of several lambdas, for std::visit: a visitor that lacks
// an alternative of the variant does not compile, so a new kind of event is
// met where it is read.
template <typename... Handlers>
struct Overload : Handlers... {
    using Handlers::operator()...;
};
template <typename... Handlers>
Overload(Handlers...) -> Overload<Handlers...>;
