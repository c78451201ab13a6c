/*
 * Turns the modem's raw replies into findings, with no I/O. ReplyScan keeps each looked-for
 * token's first occurrence as an absolute offset, along with where its next search starts. Each
 * Judge call on a growing reply therefore scans only the bytes added since the last call.
 * DropFront lets the caller trim the reply's front while those offsets stay absolute. After a
 * verdict, DecidedLineEnd and DecidingLine cut out the answer's line. ReadCsq, InformationLine and
 * SerialNumberOf each read one complete answer.
 */
#include "provisioning/reply.h"

#include <algorithm>
#include <cstring>

#include "provisioning/signal_strength.h"

namespace {

const char kCmeError[] = "+CME ERROR:";
const char kCmsError[] = "+CMS ERROR:";
const char kCsqPrefix[] = "+CSQ: ";

}  // namespace

// Slots 0 and 1 hold the success tokens, and slot 1 may be null. Slots 2 to 4 stay null, and so
// are never looked for, when the rule ignores errors.
ReplyScan::ReplyScan(const ReplyRule& rule) : successAtAnyOffset(rule.successAtAnyOffset)
{
    tokens[0].text = rule.success;
    tokens[1].text = rule.otherSuccess;
    if (rule.errors) {
        tokens[2] = Token{.text = kErrorToken, .isError = true};
        tokens[3] = Token{.text = kCmeError, .isError = true, .needsLineEnd = true};
        tokens[4] = Token{.text = kCmsError, .isError = true, .needsLineEnd = true};
    }
}

void ReplyScan::Find(Token& token, const std::string& reply) const
{
    if (token.text == nullptr || token.first != kNone)
        return;
    const std::size_t length = std::strlen(token.text);
    // Offsets are absolute, so subtracting `dropped` maps them into the kept text; a start that
    // fell into the dropped front becomes 0.
    const std::size_t from = std::max(token.searchFrom, dropped) - dropped;
    // Say 5 bytes are kept and "OK\r" (3 long) is missing. The next search then starts at offset
    // 3, the first place a match could still begin once more bytes come. With fewer bytes than the
    // token, it starts again at 0.
    const std::size_t at = reply.find(token.text, from);
    if (at != std::string::npos) {
        token.first = dropped + at;
        token.lineEndFrom = token.first + length;
        return;
    }
    // A token may straddle the end of what has arrived.
    token.searchFrom = dropped + (reply.size() >= length ? reply.size() - length + 1 : 0);
}

bool ReplyScan::Complete(Token& token, const std::string& reply) const
{
    if (!token.needsLineEnd)
        return true;
    if (token.lineEndFrom < dropped)
        return false;  // its line was cut off; it can no longer be read whole
    // On a miss, lineEndFrom moves to the end of what arrived, so the next call looks only at new
    // bytes for the CR.
    const std::size_t at = reply.find('\r', token.lineEndFrom - dropped);
    if (at == std::string::npos) {
        token.lineEndFrom = dropped + reply.size();
        return false;
    }
    return true;
}

std::size_t ReplyScan::LineEnd(const Token& token, const std::string& reply) const
{
    const std::size_t length = std::strlen(token.text);
    // Where the token ends in what is kept; its start may have been dropped.
    const std::size_t after = std::max(token.first + length, dropped) - dropped;
    // A token that ends in CR ends its own line. An extended report ends at the CR that Complete
    // already found. Any other token ends at the next CR or LF. With none of these, the whole
    // reply counts as decided.
    std::size_t end = std::string::npos;
    if (token.text[length - 1] == '\r')
        end = after;  // the token carries its line's CR
    else if (token.needsLineEnd)
        end = reply.find('\r', after) + 1;  // the CR that made the line whole
    else if (const std::size_t at = reply.find_first_of("\r\n", after); at != std::string::npos)
        end = at + 1;
    if (end == std::string::npos || end > reply.size())
        return reply.size();
    if (reply[end - 1] == '\r' && end < reply.size() && reply[end] == '\n')
        end += 1;
    return end;
}

Verdict ReplyScan::Judge(const std::string& reply)
{
    // Each call runs Find for every token, which returns at once after a token was found. Among
    // the tokens that count and are complete, the one with the smallest first offset decides.
    const Token* decider = nullptr;
    for (Token& token : tokens) {
        Find(token, reply);
        if (token.text == nullptr || token.first == kNone)
            continue;
        const bool counts = CountsAt(token.first) || (successAtAnyOffset && !token.isError);
        if (!counts || !Complete(token, reply))
            continue;
        if (decider == nullptr || token.first < decider->first)
            decider = &token;
    }
    if (decider == nullptr)
        return Verdict::Pending;
    lineEnd = LineEnd(*decider, reply);
    return decider->isError ? Verdict::Error : Verdict::Success;
}

void ReplyScan::DropFront(std::size_t count)
{
    // Only the bookkeeping moves. The caller must erase the same bytes from the string it passes
    // next, or every offset lands wrong.
    dropped += count;
}

CsqReply ReadCsq(const std::string& reply)
{
    CsqReply result;
    // Only the first "+CSQ: " is read, e.g. 17 from "+CSQ: 17,99". With no comma after it, present
    // is true but rssi stays empty.
    const std::size_t at = reply.find(kCsqPrefix);
    if (!CountsAt(at))
        return result;
    result.present = true;
    const std::size_t start = at + std::strlen(kCsqPrefix);
    const std::size_t comma = reply.find(',', start);
    if (comma != std::string::npos)
        result.rssi = ParseDecimal(reply.substr(start, comma - start));
    return result;
}

std::string DecidingLine(const std::string& reply, std::size_t lineEnd)
{
    // Strips the line end, then keeps what follows the last CR or LF: "AT\r\r\nOK\r\n" with
    // lineEnd 9 gives "OK".
    std::string line = reply.substr(0, std::min(lineEnd, reply.size()));
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    const std::size_t start = line.find_last_of("\r\n");
    return start == std::string::npos ? line : line.substr(start + 1);
}

std::optional<std::string> InformationLine(const std::string& reply)
{
    std::size_t pos = 0;
    while (pos < reply.size()) {
        // Each CR and each LF ends a line on its own, so "\r\n" yields an empty line, which is
        // skipped. "ATI3\r\r\nREV 1.2\r\n\r\nOK\r\n" gives "REV 1.2".
        std::size_t end = reply.find_first_of("\r\n", pos);
        if (end == std::string::npos)
            end = reply.size();
        const std::string line = reply.substr(pos, end - pos);
        pos = end + 1;
        const bool echo = line.size() >= 2 && (line[0] == 'A' || line[0] == 'a') && (line[1] == 'T' || line[1] == 't');
        // Reports ("+CREG: 1", extended errors) and RING can come at any
        // time; no modem names itself with one.
        const bool result = line == "OK" || line == "ERROR";
        const bool report = !line.empty() && (line[0] == '+' || line == "RING");
        if (line.empty() || echo || result || report)
            continue;
        return line;
    }
    return std::nullopt;
}

std::optional<std::string> SerialNumberOf(const std::string& reply)
{
    // A serial is the modem's identity: one of spaces and control bytes
    // alone tells no modem from another, and is none.
    auto trimmed = [](const std::string& text) -> std::optional<std::string> {
        const bool visible = std::any_of(text.begin(), text.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte > 0x20 && byte != 0x7f;
        });
        if (!visible)
            return std::nullopt;
        const std::size_t first = text.find_first_not_of(' ');
        return text.substr(first, text.find_last_not_of(' ') - first + 1);
    };
    // Some modems answer with a report line, which an information line
    // never is.
    const std::string prefix = "+GSN:";
    // The prefix counts only at the start of a line after an LF, so the echo's first line never
    // matches: "...\r\n+GSN: 12345 \r\n" gives "12345". Only spaces are trimmed.
    if (const std::size_t at = reply.find("\n" + prefix); at != std::string::npos) {
        const std::size_t start = at + 1 + prefix.size();
        return trimmed(reply.substr(start, reply.find_first_of("\r\n", start) - start));
    }
    const std::optional<std::string> line = InformationLine(reply);
    return line ? trimmed(*line) : std::nullopt;
}
