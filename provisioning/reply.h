#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "link/answer_rule.h"

// Reading the modem's replies: text in, findings out, no I/O.

inline constexpr const char* kOkToken = "OK\r";
inline constexpr const char* kErrorToken = "ERROR\r";

enum class Verdict { Pending, Success, Error };


// What a wait looks for in its reply.
struct ReplyRule {
    const char* success = kOkToken;
    const char* otherSuccess = nullptr;  // a second success token, or none
    bool successAtAnyOffset = false;     // the idle poll takes "OK\r" even at the first byte
    bool errors = true;                  // error answers end the wait
};

// Judges a reply that grows between calls, searching only what was added.
//
// A token counts only when its first occurrence begins after the reply's
// first byte (except a success token of a rule that takes any offset); a
// later occurrence of it is then not considered either. Among the tokens
// that count, the one that comes first decides: the modem's first final
// answer, so a late "OK" never rescues a step the modem refused. Error
// answers are "ERROR\r" and whole extended reports, "+CME ERROR: ..." or
// "+CMS ERROR: ..." up to the carriage return that ends their line.
class ReplyScan {
public:
    explicit ReplyScan(const ReplyRule& rule = {});

    Verdict Judge(const std::string& reply);
    // After a verdict: where the line holding the deciding token ends (past
    // its line feed when that has arrived). What follows belongs to later
    // answers.
    std::size_t DecidedLineEnd() const { return lineEnd; }
    // The reply's first `count` bytes were dropped to bound its size; the
    // offsets of first occurrences stay counted from the reply's real start.
    void DropFront(std::size_t count);

private:
    struct Token {
        const char* text = nullptr;  // nullptr: not looked for
        bool isError = false;
        bool needsLineEnd = false;       // an extended report counts once its line is complete
        std::size_t first = kNone;       // offset of the first occurrence, from the reply's start
        std::size_t searchFrom = 0;      // where the next search for it starts
        std::size_t lineEndFrom = 0;     // where the next search for its carriage return starts
    };
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    static constexpr int kTokens = 5;

    void Find(Token& token, const std::string& reply) const;
    bool Complete(Token& token, const std::string& reply) const;
    std::size_t LineEnd(const Token& token, const std::string& reply) const;

    Token tokens[kTokens];
    bool successAtAnyOffset;
    std::size_t dropped = 0;
    std::size_t lineEnd = 0;
};

// The signal value in a reply to "AT+CSQ": the text after the first
// "+CSQ: " up to the next comma, read as a decimal number.
struct CsqReply {
    bool present = false;       // "+CSQ: " occurs after the reply's first byte
    std::optional<int> rssi;    // none when no comma follows before the end
};
CsqReply ReadCsq(const std::string& reply);

// The line of a reply that holds its deciding answer, ending at `lineEnd`
// (as ReplyScan::DecidedLineEnd gives it), without its line end:
// "+CME ERROR: 10" of "AT+WSPC=1,418263\r\r\n+CME ERROR: 10\r\n".
std::string DecidingLine(const std::string& reply, std::size_t lineEnd);

// The first line of a reply that is neither empty, nor the echo of a
// command, nor a final result, nor an unsolicited report or RING: what the
// modem says of itself to "ATI3".
std::optional<std::string> InformationLine(const std::string& reply);

// The modem's serial number in its answer to "AT+GSN": the information line,
// without a "+GSN:" prefix and the spaces around it, its other bytes as they
// came (a zero byte, bytes that are not UTF-8); none when there is no such
// line or it holds nothing but spaces and control bytes.
std::optional<std::string> SerialNumberOf(const std::string& reply);
