// The log's text conversion on arbitrary modem bytes: the result is valid
// UTF-8 without \r or tabs, one line break per \r, \n or tab, and decoding it
// gives back every input byte (zero as U+2400, the rest as Latin-1).

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "log/log_text.h"

namespace {

// Strict UTF-8 decoding of one code point at `at`: no overlong forms, no
// surrogates, nothing above U+10FFFF. Returns the bytes used, 0 when invalid.
size_t DecodeOne(const std::string& text, size_t at, uint32_t* codePoint)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    uint32_t value = 0;
    uint32_t least = 0;
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size()) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    *codePoint = value;
    return length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string out = LogDisplayText(input);

    size_t breaksIn = 0;
    for (const char c : input) {
        breaksIn += c == '\r' || c == '\n' || c == '\t';
    }
    size_t breaksOut = 0;
    for (const char c : out) {
        FUZZ_CHECK(c != '\r' && c != '\t');
        breaksOut += c == '\n';
    }
    FUZZ_CHECK(breaksOut == breaksIn);

    // Walk both texts in step: each input byte is exactly one code point.
    size_t at = 0;
    for (const char c : input) {
        FUZZ_CHECK(at < out.size());
        uint32_t codePoint = 0;
        const size_t used = DecodeOne(out, at, &codePoint);
        FUZZ_CHECK(used > 0);
        const auto byte = static_cast<unsigned char>(c);
        uint32_t expected = byte;
        if (c == '\r' || c == '\t') {
            expected = '\n';
        } else if (byte == 0) {
            expected = 0x2400;
        }
        FUZZ_CHECK(codePoint == expected);
        at += used;
    }
    FUZZ_CHECK(at == out.size());
    return 0;
}
