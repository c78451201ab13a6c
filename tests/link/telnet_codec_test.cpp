/*
 * Exercises ComPortSession, the Telnet COM-port client, through its public calls. Each test first
 * calls Start or RequestSettings, then feeds it server bytes with Feed. It then checks the modem
 * data in Received, the bytes owed back in Outgoing, the accept, refuse and error flags, and the
 * Settled state. Outgoing returns a buffer the caller can clear, so a test can check only the
 * answers produced after a given point. Escape is tested on its own, for data the client sends.
 */
#include "link/telnet_codec.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace telnet;

// Builds a byte string from ints so Telnet commands can be written by their constants; each int is
// narrowed to char, so 0xff becomes the byte IAC.
std::string B(std::initializer_list<int> bytes)
{
    std::string s;
    for (const int b : bytes)
        s.push_back(static_cast<char>(b));
    return s;
}

// Wraps a COM-port subnegotiation around a code and its value, unescaped; a value holding IAC must
// be written already doubled.
std::string Sub(int code, const std::string& value)
{
    return B({kIac, kSb, kComPort, code}) + value + B({kIac, kSe});
}

// What ser2net 4.3 sends on a connect to a telnet(rfc2217) accepter.
const std::string kSer2netGreeting = B({0xff, 0xfb, 0x03, 0xff, 0xfd, 0x03, 0xff, 0xfb, 0x01, 0xff, 0xfe, 0x01,
                                        0xff, 0xfd, 0x00, 0xff, 0xfb, 0x00, 0xff, 0xfd, 0x2c});

// One parameterised Feed case; the three flags default to false, so most cases list only name,
// input, received and answered.
struct FeedCase {
    const char* name;
    std::string input;
    std::string received;  // the modem's bytes that come out
    std::string answered;  // what the client owes the server
    bool accepted = false;
    bool refused = false;
    bool broken = false;
};

void PrintTo(const FeedCase& c, std::ostream* os)
{
    *os << c.name;
}

// Each case fed whole and byte by byte: a Telnet command split across two
// reads must decode the same.
class TelnetFeedTest : public ::testing::TestWithParam<FeedCase> {};

// Both passes use a fresh session, so a state left over from the whole-input pass cannot mask a
// failure in the split pass.
TEST_P(TelnetFeedTest, DecodesAlikeWholeAndSplit)
{
    const FeedCase& c = GetParam();
    for (const bool split : {false, true}) {
        ComPortSession session;
        session.Start();
        // Start's own requests are cleared so that Outgoing holds only the answers to the input.
        session.Outgoing().clear();
        if (split) {
            // One byte per Feed call makes every command, including IAC IAC and a subnegotiation's
            // IAC SE, arrive split across calls.
            for (const char byte : c.input)
                session.Feed(&byte, 1);
        } else {
            session.Feed(c.input.data(), c.input.size());
        }
        SCOPED_TRACE(split ? "byte by byte" : "whole");
        EXPECT_EQ(session.Received(), c.received);
        EXPECT_EQ(session.Outgoing(), c.answered);
        EXPECT_EQ(session.ComPortAccepted(), c.accepted);
        EXPECT_EQ(session.ComPortRefused(), c.refused);
        EXPECT_EQ(!session.ProtocolError().empty(), c.broken);
    }
}

// An opened COM-port subnegotiation that never sees IAC SE; the trailing "after" checks that
// nothing past the overflow leaks out as data.
std::string Hostile(std::size_t length)
{
    return B({kIac, kSb, kComPort}) + std::string(length, 'x') + "after";
}

// Ten more DO requests for option 99 than the session will answer, so the cutoff is exceeded.
std::string EndlessNegotiation()
{
    std::string s;
    for (int i = 0; i < kMaxNegotiations + 10; ++i)
        s += B({kIac, kDo, 99});
    return s;
}

// The answers to that many DO 99, the option no one knows.
std::string Refusals(int count)
{
    std::string s;
    for (int i = 0; i < count; ++i)
        s += B({kIac, kWont, 99});
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TelnetFeedTest,
    ::testing::Values(
        FeedCase{"PlainData", "AT\r\r\nOK\r\n", "AT\r\r\nOK\r\n", ""},
        FeedCase{"DoubledIacIsOneByte", B({'a', kIac, kIac, 'b'}), B({'a', 0xff, 'b'}), ""},
        // WILL ECHO is refused (the modem echoes), DONT ECHO needs nothing,
        // the options asked for need no answer: only DONT ECHO goes back.
        FeedCase{"Ser2netGreeting", kSer2netGreeting + "OK", "OK", B({kIac, kDont, kEcho}), true},
        FeedCase{"ComPortRefused", B({kIac, kDont, kComPort}), "", "", false, true},
        FeedCase{"UnknownOptionRefused", B({kIac, kDo, 24}), "", B({kIac, kWont, 24})},
        FeedCase{"NopAndGoAheadCarryNothing", B({'a', kIac, 241, 'b', kIac, 249, 'c'}), "abc", ""},
        FeedCase{"SubnegotiationKeptOutOfData", Sub(107, B({0})) + "OK", "OK", ""},
        FeedCase{"ServerAsksOurSignature", Sub(kSignature, ""), "", Sub(100, "vavavediza")},
        FeedCase{"SubnegotiationWithoutEnd", Hostile(kMaxSubnegotiation + 10), "", "", false, false, true},
        FeedCase{"EndlessNegotiation", EndlessNegotiation(), "", Refusals(kMaxNegotiations), false, false, true}),
    [](const ::testing::TestParamInfo<FeedCase>& info) { return info.param.name; });

// Runs without Start, so Outgoing holds only refusals; each IAC WONT 99 is three bytes, hence the
// bound of 3 × kMaxNegotiations.
TEST(TelnetSessionTest, EndlessNegotiationIsBoundedInWhatItAnswers)
{
    ComPortSession session;
    const std::string flood = EndlessNegotiation();
    session.Feed(flood.data(), flood.size());
    EXPECT_FALSE(session.ProtocolError().empty());
    EXPECT_LE(session.Outgoing().size(), static_cast<std::size_t>(3 * kMaxNegotiations));
}

TEST(TelnetSessionTest, HostileSubnegotiationStaysBounded)
{
    ComPortSession session;
    // Ten MiB of subnegotiation body: the error must be raised and the body kept out of Received,
    // not buffered as data.
    const std::string flood = Hostile(10 * 1024 * 1024);
    session.Feed(flood.data(), flood.size());
    EXPECT_FALSE(session.ProtocolError().empty());
    EXPECT_TRUE(session.Received().empty());
}

TEST(TelnetSessionTest, StartAsksForComPortBinaryAndSuppressGoAhead)
{
    ComPortSession session;
    session.Start();
    // The exact order of the WILL and DO requests is part of what Start promises.
    EXPECT_EQ(session.Outgoing(), B({kIac, kWill, kComPort, kIac, kWill, kBinary, kIac, kWill, kSuppressGoAhead,
                                     kIac, kDo, kBinary, kIac, kDo, kSuppressGoAhead}));
}

TEST(TelnetEscapeTest, DoublesEveryIac)
{
    // Each pair is input and expected output: an empty input stays empty and a run of two IAC
    // bytes becomes four.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"AT\r", "AT\r"},
        {B({0xff}), B({0xff, 0xff})},
        {B({'a', 0xff, 0xff, 'b'}), B({'a', 0xff, 0xff, 0xff, 0xff, 'b'})},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(Escape(in.data(), in.size()), out);
}

// Big-endian four bytes; for example 9600 is 0x2580, so it becomes 0, 0, 0x25, 0x80.
std::string Rate(uint32_t rate)
{
    return B({static_cast<int>(rate >> 24), static_cast<int>((rate >> 16) & 0xff), static_cast<int>((rate >> 8) & 0xff),
              static_cast<int>(rate & 0xff)});
}

// The server's four confirmations of rate, 8 data bits, parity value 1 and stop size value 1, the
// values RequestSettings(rate) asks for.
std::string Confirmations(uint32_t rate)
{
    return Sub(101, Rate(rate)) + Sub(102, B({8})) + Sub(103, B({1})) + Sub(104, B({1}));
}

TEST(TelnetSettingsTest, AsksForTheLineSettingsAndSignature)
{
    ComPortSession session;
    session.RequestSettings(9600);
    EXPECT_EQ(session.Outgoing(), Sub(kSignature, "") + Sub(kSetBaudRate, Rate(9600)) + Sub(kSetDataSize, B({8})) +
                                      Sub(kSetParity, B({1})) + Sub(kSetStopSize, B({1})));
    // Sending the requests alone settles nothing; the state stays Awaiting until the answers come.
    EXPECT_EQ(session.Settled(), ComPortSession::Settings::Awaiting);
}

TEST(TelnetSettingsTest, ARateWithAnIacByteIsDoubledInsideItsSubnegotiation)
{
    ComPortSession session;
    // 0x1ff gives the rate bytes 0, 0, 1, 0xff, so the last byte is IAC and is doubled before the
    // closing IAC SE.
    session.RequestSettings(0x1ff);
    EXPECT_NE(session.Outgoing().find(B({kIac, kSb, kComPort, kSetBaudRate, 0, 0, 1, kIac, kIac, kIac, kSe})),
              std::string::npos);
    session.Outgoing().clear();
    // The server's answer doubles it too.
    const std::string reply = B({kIac, kSb, kComPort, 101, 0, 0, 1, kIac, kIac, kIac, kSe}) + Sub(102, B({8})) +
                              Sub(103, B({1})) + Sub(104, B({1}));
    session.Feed(reply.data(), reply.size());
    // Once all four confirmations decode to the asked values, the session's only answer is a purge
    // of received data.
    EXPECT_EQ(session.Outgoing(), Sub(kPurgeData, B({kPurgeReceived})));
}

TEST(TelnetSettingsTest, SettledOnlyAfterThePurgeAndDropsWhatCameBefore)
{
    ComPortSession session;
    session.RequestSettings(9600);
    session.Outgoing().clear();
    // The signature and the "stale" data come before the confirmations; Signature must record the
    // server's signature text.
    const std::string confirmed = Sub(100, "ser2net") + "stale" + Confirmations(9600);
    session.Feed(confirmed.data(), confirmed.size());
    EXPECT_EQ(session.Settled(), ComPortSession::Settings::Awaiting);
    // Four matching confirmations trigger the purge request but do not yet settle the session.
    EXPECT_EQ(session.Outgoing(), Sub(kPurgeData, B({kPurgeReceived})));
    EXPECT_EQ(session.Signature(), "ser2net");
    // Data before the purge's answer is dropped and only what follows it reaches Received, so data
    // from before the rate change is never seen.
    const std::string purged = "old" + Sub(112, B({kPurgeReceived})) + "new";
    session.Feed(purged.data(), purged.size());
    EXPECT_EQ(session.Settled(), ComPortSession::Settings::Confirmed);
    EXPECT_EQ(session.Received(), "new");
}

// One refusal case: the server's answer, the state it must leave, and the text Refusal must give,
// which is empty while still Awaiting.
struct RefusalCase {
    const char* name;
    std::string answer;
    ComPortSession::Settings settled;
    std::string refusal;
};

void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

class TelnetRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(TelnetRefusalTest, AConfirmationOfAnotherValueIsARefusal)
{
    ComPortSession session;
    session.RequestSettings(9600);
    // Outgoing is not cleared here because only Settled and Refusal are checked.
    session.Feed(GetParam().answer.data(), GetParam().answer.size());
    EXPECT_EQ(session.Settled(), GetParam().settled);
    EXPECT_EQ(session.Refusal(), GetParam().refusal);
}

// ShortRate sends two bytes instead of four, and the refusal text reports that no rate could be
// read.
INSTANTIATE_TEST_SUITE_P(
    Cases, TelnetRefusalTest,
    ::testing::Values(
        RefusalCase{"OtherRate", Sub(101, Rate(4800)), ComPortSession::Settings::Refused, "the rate 9600 (it set 4800)"},
        RefusalCase{"OtherDataSize", Sub(102, B({7})), ComPortSession::Settings::Refused, "8 data bits (it set 7)"},
        RefusalCase{"OtherParity", Sub(103, B({2})), ComPortSession::Settings::Refused, "no parity (it set 2)"},
        RefusalCase{"ShortRate", Sub(101, B({0, 0x25})), ComPortSession::Settings::Refused,
                    "the rate 9600 (it set nothing readable)"},
        // Three of four confirmed: still waiting, and no purge yet.
        RefusalCase{"OneMissing", Sub(101, Rate(9600)) + Sub(102, B({8})) + Sub(103, B({1})),
                    ComPortSession::Settings::Awaiting, ""},
        // A purge's answer that was never asked for settles nothing.
        RefusalCase{"UnaskedPurge", Sub(112, B({3})), ComPortSession::Settings::Awaiting, ""}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

}  // namespace
