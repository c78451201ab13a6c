/*
 * Finds where a claim store's text, a URL with a scheme or a libpq key=value string, holds a
 * password. With those places it shows the text without the password, reads the password as libpq
 * would, scrubs it from other text, adds one, and warns when libpq would split a URL's user part
 * differently. FindPassword chooses the URL or key=value reader by whether the text starts with a
 * scheme, and the reader fills a PasswordPlaces. Each public function calls FindPassword afresh,
 * so no state is shared between calls.
 */
#include "station/store_url.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

namespace {

constexpr auto npos = std::string::npos;

// Where a password lies in a store's text: the bytes to leave out when it
// is shown, and the password itself in every form libpq may quote it.
struct PasswordPlaces {
    // Ranges may come out of order and may overlap; StoreUrlWithoutPassword sorts them and merges
    // overlaps.
    std::vector<std::pair<std::size_t, std::size_t>> cut;  // [begin, end)
    std::vector<std::string> secrets;
    // Each later password overwrites this one, so the last given wins.
    std::string password;  // as libpq takes it: the last one given
    // A URL's user name and password: [scheme's end, the last '@'), when a
    // ':' in it marks a password.
    std::size_t userBegin = npos;
    std::size_t userEnd = npos;
};

bool Space(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// After "scheme://", or npos for a key=value string.
std::size_t SchemeEnd(const std::string& store)
{
    const std::size_t mark = store.find("://");
    if (mark == npos || mark == 0 || std::isalpha(static_cast<unsigned char>(store[0])) == 0)
        return npos;
    for (std::size_t i = 0; i < mark; ++i) {
        const char c = store[i];
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.')
            return npos;
    }
    return mark + 3;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// %XX decoded where it is one; the rest as it is.
std::string PercentDecoded(const std::string& text)
{
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' without two hex digits after it stays as written: "p%40x" becomes "p@x", but "p%4"
        // is unchanged.
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            decoded += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
            continue;
        }
        decoded += text[i];
    }
    return decoded;
}

std::string PercentEncoded(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Only RFC 3986 unreserved characters pass; every other byte becomes uppercase %XX, e.g.
        // '@' becomes "%40".
        if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += c;
        } else {
            encoded += '%';
            encoded += hex[byte >> 4];
            encoded += hex[byte & 15];
        }
    }
    return encoded;
}

void AddSecret(PasswordPlaces& places, const std::string& written)
{
    // Both spellings are kept for WithoutStorePassword. Empty forms and duplicates are skipped, so
    // "abc" is stored once.
    for (const std::string& form : {written, PercentDecoded(written)}) {
        if (!form.empty() && std::find(places.secrets.begin(), places.secrets.end(), form) == places.secrets.end())
            places.secrets.push_back(form);
    }
}

void FindInUrl(const std::string& store, std::size_t begin, PasswordPlaces& places)
{
    // libpq ends the user name and password at the first '@'; the last
    // one is taken here, so that a password with a raw '@' is hidden whole
    // (StoreUrlPasswordProblem refuses such a URL).
    const std::size_t at = store.rfind('@');
    if (at != npos && at >= begin) {
        const std::size_t colon = store.find(':', begin);
        if (colon < at) {
            places.cut.emplace_back(colon, at);
            AddSecret(places, store.substr(colon + 1, at - colon - 1));
            places.password = PercentDecoded(store.substr(colon + 1, at - colon - 1));
            places.userBegin = begin;
            places.userEnd = at;
        }
    }
    // The options: password=… up to the next '&', its name percent-decoded
    // as libpq reads it.
    const std::size_t query = store.find('?', begin);
    if (query == npos)
        return;
    // `<=` also visits the empty option after a trailing '&'.
    for (std::size_t from = query + 1; from <= store.size();) {
        std::size_t end = store.find('&', from);
        if (end == npos)
            end = store.size();
        const std::string option = store.substr(from, end - from);
        const std::size_t equals = option.find('=');
        // The name is compared after decoding, so a percent-encoded spelling of "password" matches
        // too.
        if (PercentDecoded(option.substr(0, equals)) == "password") {
            // A bare "password" with no '=' adds no secret but is still cut. "?password=p" loses
            // its '?' too, and "?password=p&sslmode=x" becomes "?sslmode=x".
            if (equals != npos) {
                AddSecret(places, option.substr(equals + 1));
                places.password = PercentDecoded(option.substr(equals + 1));
            }
            // With the '&' after it, or else the separator before it.
            if (end < store.size())
                places.cut.emplace_back(from, end + 1);
            else
                places.cut.emplace_back(from - 1, end);
        }
        from = end + 1;
    }
}

void FindInKeyValues(const std::string& store, PasswordPlaces& places)
{
    const std::size_t size = store.size();
    std::size_t i = 0;
    while (i < size) {
        while (i < size && Space(store[i]))
            ++i;
        if (i >= size)
            break;
        const std::size_t keyBegin = i;
        while (i < size && store[i] != '=' && !Space(store[i]))
            ++i;
        const std::string key = store.substr(keyBegin, i - keyBegin);
        while (i < size && Space(store[i]))
            ++i;
        // From the first key without '=', everything after the word "password" is taken as a
        // secret, e.g. "host=h password p" cuts "password p" and hides "p".
        if (i >= size || store[i] != '=') {
            // libpq refuses the rest; whatever password it holds is not shown.
            const std::size_t named = store.find("password", keyBegin);
            if (named != npos) {
                places.cut.emplace_back(keyBegin, size);
                // 8 is the length of "password".
                std::string rest = store.substr(named + 8);
                rest.erase(0, rest.find_first_not_of(" \t\n\r\f\v="));
                while (!rest.empty() && Space(rest.back()))
                    rest.pop_back();
                AddSecret(places, rest);
                if (rest.size() > 2 && rest.front() == '\'' && rest.back() == '\'')
                    AddSecret(places, rest.substr(1, rest.size() - 2));
            }
            break;
        }
        ++i;
        while (i < size && Space(store[i]))
            ++i;
        std::string value;
        std::size_t writtenBegin = i;
        std::size_t writtenEnd = i;
        // Inside quotes a backslash escapes the next byte. An unclosed quote runs to the end, and
        // writtenBegin..writtenEnd is the text between the quotes.
        if (i < size && store[i] == '\'') {
            writtenBegin = ++i;
            while (i < size && store[i] != '\'') {
                if (store[i] == '\\' && i + 1 < size)
                    ++i;
                value += store[i++];
            }
            writtenEnd = i;
            if (i < size)
                ++i;
        } else {
            while (i < size && !Space(store[i])) {
                if (store[i] == '\\' && i + 1 < size)
                    ++i;
                value += store[i++];
            }
            writtenEnd = i;
        }
        // The cut takes the spaces after the value, so "host=h password='a b' port=5" becomes
        // "host=h port=5". For "'a\'b'" the secrets are "a\'b" and "a'b".
        if (key == "password") {
            std::size_t end = i;
            while (end < size && Space(store[end]))
                ++end;
            places.cut.emplace_back(keyBegin, end);
            AddSecret(places, store.substr(writtenBegin, writtenEnd - writtenBegin));
            AddSecret(places, value);
            places.password = value;
        }
    }
}

PasswordPlaces FindPassword(const std::string& store)
{
    PasswordPlaces places;
    const std::size_t begin = SchemeEnd(store);
    if (begin != npos)
        FindInUrl(store, begin, places);
    else
        FindInKeyValues(store, places);
    return places;
}

}  // namespace

std::string StoreUrlWithoutPassword(const std::string& store)
{
    PasswordPlaces places = FindPassword(store);
    // Sorted by start; `from` only moves forward, so overlapping ranges are cut once.
    std::sort(places.cut.begin(), places.cut.end());
    std::string shown;
    std::size_t from = 0;
    for (const auto& [begin, end] : places.cut) {
        if (begin > from)
            shown += store.substr(from, begin - from);
        from = std::max(from, end);
    }
    if (from < store.size())
        shown += store.substr(from);
    // A cut at the end leaves the separating space: "host=h password=x" becomes "host=h " and then
    // "host=h".
    while (!shown.empty() && Space(shown.back()))
        shown.pop_back();
    return shown;
}

bool StoreUrlHasPassword(const std::string& store)
{
    // Empty forms are never secrets, so "u:@h" counts as holding no password.
    return !FindPassword(store).secrets.empty();
}

std::string StoreUrlPassword(const std::string& store)
{
    return FindPassword(store).password;
}

std::string WithoutStorePassword(const std::string& text, const std::string& store)
{
    std::vector<std::string> secrets = FindPassword(store).secrets;
    // The longest first: a form that holds another goes whole.
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    std::string scrubbed = text;
    for (const std::string& secret : secrets) {
        // The search resumes after the inserted "***".
        for (std::size_t at = scrubbed.find(secret); at != npos; at = scrubbed.find(secret, at + 3))
            scrubbed.replace(at, secret.size(), "***");
    }
    return scrubbed;
}

std::string StoreUrlWithPassword(const std::string& store, const std::string& password)
{
    if (password.empty())
        return store;
    // Any existing password is cut first, so the result holds only the new one.
    const std::string plain = StoreUrlHasPassword(store) ? StoreUrlWithoutPassword(store) : store;
    const std::size_t begin = SchemeEnd(plain);
    if (begin != npos)
        return plain + (plain.find('?', begin) == npos ? "?" : "&") + "password=" + PercentEncoded(password);
    std::string quoted;
    for (const char c : password) {
        if (c == '\'' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    // "host=h" with "it's" becomes "host=h password='it\'s'".
    return plain + (plain.empty() ? "" : " ") + "password='" + quoted + "'";
}

std::optional<std::string> StoreUrlPasswordProblem(const std::string& store)
{
    const PasswordPlaces places = FindPassword(store);
    // Only a user:password@ password is checked; a password= option never raises a problem.
    if (places.userBegin == npos)
        return std::nullopt;
    const std::string user = store.substr(places.userBegin, places.userEnd - places.userBegin);
    if (user.find_first_of("@/?") == npos)
        return std::nullopt;
    return std::string("the password holds a raw '@', '/' or '?', or an '@' follows it: write them as %40, %2F "
                       "and %3F");
}
