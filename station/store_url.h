#pragma once

#include <optional>
#include <string>

// A claim store's URL as people see it and as libpq is given it. A password
// is never shown: not in a message, a tile, a log, the command line's output
// or an event, nor kept in the window's settings. It is read by libpq from
// ~/.pgpass (or PGPASSFILE), or given for one process only.
//
// Both forms libpq reads are understood, postgresql:// (or postgres://) URLs
// and key=value strings, also where libpq would refuse them: a URL that does
// not parse is shown without its password too.

// `store` without its password, the rest as written: a URL's
// user:password@ loses ":password" (the password taken up to the last '@',
// so that one with a raw '@' goes whole), a URL's password= option goes, and
// so does a key=value string's password=.
std::string StoreUrlWithoutPassword(const std::string& store);

// Whether `store` holds a password (in any of those places).
bool StoreUrlHasPassword(const std::string& store);

// The password `store` holds as libpq reads it (percent-decoded,
// unquoted); empty when none.
std::string StoreUrlPassword(const std::string& store);

// `text` (what libpq said about `store`, which may quote it) with each form
// of `store`'s password, as written and percent-decoded, shown as "***".
std::string WithoutStorePassword(const std::string& text, const std::string& store);

// `store`, given without a password, with `password` added for this
// process's connections (never to be shown or kept): a URL's password=
// option, percent-encoded, or a key=value string's password='…'.
std::string StoreUrlWithPassword(const std::string& store, const std::string& password);

// Why libpq would take a password other than the one the URL seems to hold
// (it ends the user name and password at the first '@', and the host at a
// '/' or '?'); none when it would not.
std::optional<std::string> StoreUrlPasswordProblem(const std::string& store);
