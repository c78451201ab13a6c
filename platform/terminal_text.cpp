#include "platform/terminal_text.h"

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
