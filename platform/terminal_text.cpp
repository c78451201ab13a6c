/*
 * Makes text fit for a terminal line and measures and cuts UTF-8 text by characters rather than
 * bytes. PrintableText walks the bytes, keeping printable ASCII and each well-formed multi-byte
 * sequence that SequenceLength accepts, and turns everything else into '?'. PrintableLines applies
 * it line by line. CharacterCount, FirstCharacters and Shortened count every byte that is not a
 * continuation byte (10xxxxxx) as the start of a character.
 */
#include "platform/terminal_text.h"

namespace {

// Length of the well-formed UTF-8 sequence at `at`, 0 when there is none:
// no overlong forms, no surrogates, nothing past U+10FFFF.
std::size_t SequenceLength(const std::string& text, std::size_t at)
{
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;  // the bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 needs A0 or more after it, which excludes overlong three-byte forms; ED stops at 9F,
        // which excludes the surrogates U+D800 to U+DFFF.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // F0 needs 90 or more, which excludes overlong four-byte forms; F4 stops at 8F, which
        // keeps the result at U+10FFFF or below.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
    }
    return length;
}

}  // namespace

std::string PrintableText(const std::string& text)
{
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            shown += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
            ++i;
            continue;
        }
        const std::size_t length = SequenceLength(text, i);
        // A stray byte, or a C1 control (U+0080 to U+009F): a terminal may
        // take either for the start of an escape sequence.
        const bool c1 = length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
        if (length == 0 || c1) {
            shown += '?';
            // A bad sequence gives one '?' and moves on by one byte, so the next byte is judged
            // afresh as a possible lead.
            i += length == 0 ? 1 : length;
            continue;
        }
        shown.append(text, i, length);
        i += length;
    }
    return shown;
}

std::string PrintableLines(const std::string& text)
{
    std::string shown;
    std::string::size_type start = 0;
    for (;;) {
        const auto end = text.find('\n', start);
        // On the last line `end` is npos, and npos minus `start` still reaches past the text's
        // end, so substr takes the rest.
        shown += PrintableText(text.substr(start, end - start));
        if (end == std::string::npos)
            return shown;
        shown += '\n';
        start = end + 1;
    }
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
        // This returns at the lead byte of character count+1, so the continuation bytes of the
        // last kept character stay with it.
        if (seen == count)
            return text.substr(0, i);
        ++seen;
    }
    return text;
}

std::string Shortened(const std::string& text, std::size_t width)
{
    if (CharacterCount(text) <= width)
        return text;
    if (width == 0)
        return {};
    std::string kept = FirstCharacters(text, width - 1);
    // A text that is all blanks gives npos here, and npos+1 is 0, so everything is erased.
    // Example: "hello world" with width 5 keeps "hell" and adds "…", which makes 5 characters.
    kept.erase(kept.find_last_not_of(' ') + 1);
    return kept + "\u2026";
}
