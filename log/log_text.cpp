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
            out += static_cast<char>(0xC0 | (byte >> 6));
            out += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return out;
}

std::string PrintableText(const std::string& text)
{
    std::string shown;
    shown.reserve(text.size());
    for (const unsigned char c : text)
        shown += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
    return shown;
}

std::size_t CharacterCount(const std::string& text)
{
    std::size_t count = 0;
    for (const unsigned char c : text) {
        if ((c & 0xC0) != 0x80)
            ++count;
    }
    return count;
}

std::string FirstCharacters(const std::string& text, std::size_t count)
{
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue;
        if (seen == count)
            return text.substr(0, i);
        ++seen;
    }
    return text;
}
