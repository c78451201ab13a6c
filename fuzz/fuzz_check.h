#pragma once

#include <cstdio>
#include <cstdlib>

// An invariant of the code under test. A failed one aborts, which libFuzzer
// records as a crash with the input that caused it; unlike assert it stays
// on in optimised builds.
#define FUZZ_CHECK(condition)                                                              \
    do {                                                                                   \
        if (!(condition)) {                                                                \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__,    \
                         #condition);                                                      \
            std::abort();                                                                  \
        }                                                                                  \
    } while (0)
