/*
 * Tests how a ReplyScan decides whether a modem's reply has succeeded, failed or is still pending,
 * and how three helpers pull a signal value, an information line and a serial number out of a
 * finished reply. Each Judge row is fed twice, once whole and once a byte at a time, so a verdict
 * must not depend on how the bytes were split. The DropFront tests show the order a caller must
 * keep: erase bytes from its buffer, tell the scan the same count, then judge again. The remaining
 * tables fix each helper's result for well-formed and malformed replies.
 */
#include "provisioning/reply.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

// The rows below show this default rule succeeding on an OK line and failing on ERROR, +CME ERROR
// or +CMS ERROR. A token at the reply's very first byte is not taken, and once the first OK sat
// there a later OK does not count either.
const ReplyRule kOk{};
// The rows show that the OK line does not end a run of this rule. Either report succeeds once its
// line is complete, and a report at the first byte is passed over.
const ReplyRule kReboot{.success = "+WROM:", .otherSuccess = "+WIND:"};
// Only the first report succeeds here, so a plain OK leaves the reply pending.
const ReplyRule kOverAir{.success = "+WROM:"};
// This rule takes OK even at the first byte and never fails on ERROR or +CME ERROR lines.
const ReplyRule kIdlePoll{.successAtAnyOffset = true, .errors = false};

// One table row. For Pending rows decidedLine is empty and is never compared.
struct JudgeCase {
    const char* name;
    ReplyRule rule;
    std::string reply;
    Verdict verdict;
    std::string decidedLine;  // the reply up to the end of the deciding line
};

// Lets gtest name a failing row by its name instead of printing its raw bytes.
void PrintTo(const JudgeCase& c, std::ostream* os) { *os << c.name; }

class Judge : public ::testing::TestWithParam<JudgeCase> {};

// The same reply must be judged alike whether it comes whole or a byte at a
// time: only what was added is searched, and a token may be cut anywhere.
TEST_P(Judge, WholeAndByteByByteAgree)
{
    const JudgeCase& c = GetParam();
    // Judged in one call, the verdict and the end of the deciding line, counted from the reply's
    // start, must match the row.
    ReplyScan whole(c.rule);
    EXPECT_EQ(whole.Judge(c.reply), c.verdict);
    if (c.verdict != Verdict::Pending) {
        EXPECT_EQ(c.reply.substr(0, whole.DecidedLineEnd()), c.decidedLine);
    }

    // The same scan is handed the whole buffer so far on each call. It must remember where it
    // stopped and still find a token cut across calls, such as "O" and then "K\r\n".
    ReplyScan pieces(c.rule);
    std::string arrived;
    Verdict verdict = Verdict::Pending;
    for (char byte : c.reply) {
        arrived += byte;
        verdict = pieces.Judge(arrived);
        // Stop at the first verdict, as a caller would, so later bytes cannot change it.
        if (verdict != Verdict::Pending)
            break;
    }
    // Decided as soon as the deciding line was complete, by the same token.
    EXPECT_EQ(verdict, c.verdict);
    if (c.verdict != Verdict::Pending) {
        // rfind(x, 0) == 0 is a starts-with test. Fed byte by byte, an extended error decides at
        // its CR before the LF arrives, so the prefix only has to begin decidedLine.
        EXPECT_TRUE(c.decidedLine.rfind(arrived.substr(0, pieces.DecidedLineEnd()), 0) == 0);
    }
}

// In OkAfterEcho the bytes are "AT\r\r\nOK\r\n". The OK sits at offset 5, not 0, so it succeeds,
// and the decided line runs to the end at 9. In ExtendedErrorLineEndsAtItsCr a lone \n does not
// end the +CME line, so it runs on through "more\r\n". ErrorWordInsideALine stays pending because
// "ERROR:" is not at the start of its line. ZeroByteDoesNotHide passes length 9 so the zero byte
// stays in the string.
INSTANTIATE_TEST_SUITE_P(
    Table, Judge,
    ::testing::Values(
        JudgeCase{"OkAfterEcho", kOk, "AT\r\r\nOK\r\n", Verdict::Success, "AT\r\r\nOK\r\n"},
        JudgeCase{"OkAtFirstByte", kOk, "OK\r\n", Verdict::Pending, ""},
        JudgeCase{"OnlyTheFirstOkIsLookedAt", kOk, "OK\r\nOK\r\n", Verdict::Pending, ""},
        JudgeCase{"ErrorAtFirstByte", kOk, "ERROR\r\n", Verdict::Pending, ""},
        JudgeCase{"ErrorAtFirstByteThenOk", kOk, "ERROR\r\n\r\nOK\r\n", Verdict::Success, "ERROR\r\n\r\nOK\r\n"},
        JudgeCase{"ErrorFirst", kOk, "AT\r\r\nERROR\r\n\r\nOK\r\n", Verdict::Error, "AT\r\r\nERROR\r\n"},
        JudgeCase{"OkFirst", kOk, "AT\r\r\nOK\r\n\r\nERROR\r\n", Verdict::Success, "AT\r\r\nOK\r\n"},
        JudgeCase{"ExtendedError", kOk, "AT\r\r\n+CME ERROR: 10\r\n", Verdict::Error, "AT\r\r\n+CME ERROR: 10\r\n"},
        JudgeCase{"MessageError", kOk, "AT\r\r\n+CMS ERROR: 321\r\n", Verdict::Error, "AT\r\r\n+CMS ERROR: 321\r\n"},
        // The CR that ends the report's line is enough; nothing need follow.
        JudgeCase{"ExtendedErrorEndingAtItsCr", kOk, "AT\r\r\n+CME ERROR: 10\r", Verdict::Error,
                  "AT\r\r\n+CME ERROR: 10\r"},
        JudgeCase{"MessageErrorEndingAtItsCr", kOk, "AT\r\r\n+CMS ERROR: 321\r", Verdict::Error,
                  "AT\r\r\n+CMS ERROR: 321\r"},
        JudgeCase{"ExtendedErrorWithoutLineEnd", kOk, "AT\r\r\n+CME ERROR: 10", Verdict::Pending, ""},
        JudgeCase{"ExtendedErrorLineEndsAtItsCr", kOk, "AT\r\r\n+CME ERROR: 10\nmore\r\nOK\r\n", Verdict::Error,
                  "AT\r\r\n+CME ERROR: 10\nmore\r\n"},
        JudgeCase{"ExtendedErrorThenOk", kOk, "AT\r\r\n+CME ERROR: 3\r\n\r\nOK\r\n", Verdict::Error,
                  "AT\r\r\n+CME ERROR: 3\r\n"},
        JudgeCase{"OkLineFeedOnly", kOk, "AT\r\nOK\n", Verdict::Pending, ""},
        JudgeCase{"ErrorWordInsideALine", kOk, "AT\r\r\nNO ERROR: fine\r\n", Verdict::Pending, ""},
        JudgeCase{"ReportAfterOk", kReboot, "\r\nOK\r\n\r\n+WIND: 3\r\n", Verdict::Success, "\r\nOK\r\n\r\n+WIND: 3\r\n"},
        JudgeCase{"EitherReport", kReboot, "\r\n+WROM: 1\r\nmore", Verdict::Success, "\r\n+WROM: 1\r\n"},
        JudgeCase{"ReportAtFirstByte", kReboot, "+WIND: 3\r\n", Verdict::Pending, ""},
        JudgeCase{"ReportAtFirstByteOtherReportLater", kReboot, "+WIND: 3\r\n\r\n+WROM: 1\r\n", Verdict::Success,
                  "+WIND: 3\r\n\r\n+WROM: 1\r\n"},
        JudgeCase{"ErrorBeforeReport", kReboot, "\r\nERROR\r\n\r\n+WIND: 3\r\n", Verdict::Error, "\r\nERROR\r\n"},
        JudgeCase{"OkDoesNotEndOverAir", kOverAir, "AT\r\r\nOK\r\n\r\n50%\r\n", Verdict::Pending, ""},
        JudgeCase{"ZeroByteDoesNotHide", kOk, std::string("AT\0\r\nOK\r\n", 9), Verdict::Success,
                  std::string("AT\0\r\nOK\r\n", 9)},
        JudgeCase{"IdlePollOkAtFirstByte", kIdlePoll, "OK\r\n+CSQ: 2,9\r\n", Verdict::Success, "OK\r\n"},
        JudgeCase{"IdlePollIgnoresErrors", kIdlePoll, "\r\nERROR\r\n", Verdict::Pending, ""},
        JudgeCase{"ErrorsNotLookedFor", kIdlePoll, "\r\n+CME ERROR: 1\r\n", Verdict::Pending, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReplyScan, OffsetsCountFromTheRealStartAfterBytesWereDropped)
{
    ReplyScan scan(kOk);
    // The OK sits at offset 0 and is followed by 100 filler bytes.
    std::string reply = "OK\r\n" + std::string(100, 'x');
    EXPECT_EQ(scan.Judge(reply), Verdict::Pending);
    // The first OK sat at the first byte; dropping it does not make a later
    // one the first.
    reply.erase(0, 50);
    // The scan must be told the same count that was erased, so its offsets keep matching the
    // buffer it is handed.
    scan.DropFront(50);
    reply += "\r\nOK\r\n";
    EXPECT_EQ(scan.Judge(reply), Verdict::Pending);

    // Here no OK sat at offset 0. After 100 bytes are dropped, an OK at the kept buffer's first
    // byte lies at real offset 100 and succeeds.
    ReplyScan fresh(kOk);
    std::string other(100, 'x');
    EXPECT_EQ(fresh.Judge(other), Verdict::Pending);
    other.erase(0, 100);
    fresh.DropFront(100);
    other += "OK\r\n";  // first byte of what is kept, not of the reply
    EXPECT_EQ(fresh.Judge(other), Verdict::Success);
}

TEST(ReplyScan, ExtendedErrorWhoseStartWasDroppedEndsAtItsCr)
{
    ReplyScan scan(kOk);
    // The report's prefix ends at offset 17, so erasing 20 bytes also removes "a l". The scan must
    // remember that it is inside an extended error line and end it at the CR that comes later,
    // even though the prefix is gone from the buffer.
    std::string reply = "AT\r\r\n+CME ERROR: a long text without its CR yet";
    EXPECT_EQ(scan.Judge(reply), Verdict::Pending);
    reply.erase(0, 20);  // past the report's prefix
    scan.DropFront(20);
    reply += "\r\n\r\nOK\r\n";
    EXPECT_EQ(scan.Judge(reply), Verdict::Error);
    // DecidedLineEnd counts from the kept buffer. The line ends after its CR LF, before the blank
    // line and the OK.
    EXPECT_EQ(reply.substr(0, scan.DecidedLineEnd()), "ong text without its CR yet\r\n");
}

struct CsqCase {
    const char* reply;
    bool present;
    std::optional<int> rssi;
};

void PrintTo(const CsqCase& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.reply)); }

class Csq : public ::testing::TestWithParam<CsqCase> {};

TEST_P(Csq, ReadsTheValueBeforeTheComma)
{
    const CsqReply read = ReadCsq(GetParam().reply);
    EXPECT_EQ(read.present, GetParam().present);
    EXPECT_EQ(read.rssi, GetParam().rssi);
}

// The rows show that the report counts only after a line break and with a space after the colon.
// The text before the comma is converted with leading blanks skipped, so "  -5" gives -5 and "xx"
// gives 0. With no comma, present holds but there is no value.
INSTANTIATE_TEST_SUITE_P(Table, Csq,
                         ::testing::Values(CsqCase{"AT+CSQ\r\r\n+CSQ: 20,99\r\n\r\nOK\r\n", true, 20},
                                           CsqCase{"\r\n+CSQ: 99,99\r\n", true, 99},
                                           CsqCase{"\r\n+CSQ:  -5,0\r\n", true, -5},
                                           CsqCase{"\r\n+CSQ: xx,0\r\n", true, 0},
                                           CsqCase{"\r\n+CSQ: 20\r\nOK\r\n", true, std::nullopt},
                                           CsqCase{"+CSQ: 20,99\r\n", false, std::nullopt},
                                           CsqCase{"\r\n+CSQ:20,99\r\n", false, std::nullopt},
                                           CsqCase{"\r\nOK\r\n", false, std::nullopt}));

struct LineCase {
    const char* reply;
    std::optional<std::string> line;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.reply)); }

class Information : public ::testing::TestWithParam<LineCase> {};

TEST_P(Information, IsTheFirstLineThatIsNeitherEchoNorResult)
{
    EXPECT_EQ(InformationLine(GetParam().reply), GetParam().line);
}

// The rows show the ATI3 echo and unsolicited RING and +CREG lines being passed over. There is no
// line when only a result follows, whether OK or +CME ERROR, and none for an empty reply. Of V1
// and V2 only the first is taken.
INSTANTIATE_TEST_SUITE_P(Table, Information,
                         ::testing::Values(LineCase{"ATI3\r\r\nVZ-SIM Modem 2.1.7\r\n\r\nOK\r\n", "VZ-SIM Modem 2.1.7"},
                                           LineCase{"\r\nV1\r\nV2\r\nOK\r\n", "V1"},
                                           LineCase{"ati3\r\r\nOK\r\n", std::nullopt},
                                           LineCase{"ATI3\r\r\n+CME ERROR: 4\r\n", std::nullopt},
                                           LineCase{"ATI3\r\r\nRING\r\n+CREG: 1\r\nVZ-SIM Modem 2.1.7\r\n\r\nOK\r\n",
                                                    "VZ-SIM Modem 2.1.7"},
                                           LineCase{"", std::nullopt}));

// The serial is the modem's identity: its bytes as they came, or none when
// they could tell no modem from another.
template <std::size_t N>
std::string Bytes(const char (&text)[N])
{
    // N - 1 drops the literal's closing zero byte, and the length constructor keeps embedded zero
    // bytes that a plain const char* conversion would cut off.
    return std::string(text, N - 1);  // zero bytes included
}

struct SerialCase {
    const char* name;
    std::string reply;
    std::optional<std::string> serial;
};

void PrintTo(const SerialCase& c, std::ostream* os) { *os << c.name; }

class SerialNumber : public ::testing::TestWithParam<SerialCase> {};

TEST_P(SerialNumber, IsTheModemsBytesOrNoneWhenTheyTellNothing)
{
    EXPECT_EQ(SerialNumberOf(GetParam().reply), GetParam().serial);
}

// The rows show the echo and the "+GSN: " prefix dropped, outer spaces trimmed, and high bytes
// kept as they came. There is no serial when only control bytes, zero bytes or blanks remain, or
// when no line comes before OK. NotUtf8 splits its literal after \xFF so that "99" is not read
// into the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Table, SerialNumber,
    ::testing::Values(
        SerialCase{"Plain", "AT+GSN\r\r\n990000862471854\r\n\r\nOK\r\n", "990000862471854"},
        SerialCase{"ReportForm", "AT+GSN\r\r\n+GSN: 35209900176148\r\n\r\nOK\r\n", "35209900176148"},
        SerialCase{"SpacesAround", "AT+GSN\r\r\n  A1 B2  \r\n\r\nOK\r\n", "A1 B2"},
        SerialCase{"ZeroByteFirst", Bytes("AT+GSN\r\r\n\0" "999000000000001\r\n\r\nOK\r\n"),
                   Bytes("\0" "999000000000001")},
        SerialCase{"NotUtf8", "AT+GSN\r\r\n\xE9\xFF" "99\r\n\r\nOK\r\n", "\xE9\xFF" "99"},
        SerialCase{"ControlBytesOnly", "AT+GSN\r\r\n\x01\x02\x1b\x7f\r\n\r\nOK\r\n", std::nullopt},
        SerialCase{"ZeroBytesAndSpacesOnly", Bytes("AT+GSN\r\r\n\0 \0 \t\r\n\r\nOK\r\n"), std::nullopt},
        SerialCase{"ReportFormEmpty", "AT+GSN\r\r\n+GSN: \x03\r\n\r\nOK\r\n", std::nullopt},
        SerialCase{"SpacesOnly", "AT+GSN\r\r\n   \r\n\r\nOK\r\n", std::nullopt},
        SerialCase{"NoLine", "AT+GSN\r\r\nOK\r\n", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
