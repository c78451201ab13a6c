/*
 * Rewrites modem bytes for display one byte at a time; only line breaks, zero bytes and high bytes
 * change form.
 */
#include "log/log_text.h"

std::string LogDisplayText(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n' || c == '\r' || c == '\t') {
            out += '\n';
        } else if (byte == 0) {
            out += kZeroBytePlaceholder;
        } else if (byte < 0x80) {
            out += c;
        } else {
            // A byte above 0x7F is taken as Latin-1: 0xE9 gives C3 A9.
            out += static_cast<char>(0xC0 | (byte >> 6));
            out += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return out;
}
