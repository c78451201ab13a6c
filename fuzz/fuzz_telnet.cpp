// The Telnet decoder of the network port on arbitrary server bytes.
//
// The first byte picks where the rest is split into two reads and whether
// the line settings were asked for. Whatever the server sends, the decoder
// must: decode the same whole and split; never hand out more modem bytes
// than came in; stop at its bounds; and give back exactly the modem's bytes
// that went through Escape (the round trip every 0xFF relies on).

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "link/telnet_codec.h"

namespace {

struct Seen {
    std::string received;
    std::string outgoing;
    bool accepted;
    bool refused;
    bool broken;
    ComPortSession::Settings settled;
    std::string signature;
};

Seen Decode(const std::string& input, std::size_t split, bool settings)
{
    ComPortSession session;
    session.Start();
    if (settings)
        session.RequestSettings(9600);
    session.Feed(input.data(), split);
    session.Feed(input.data() + split, input.size() - split);
    return {session.Received(), session.Outgoing(),          session.ComPortAccepted(), session.ComPortRefused(),
            !session.ProtocolError().empty(), session.Settled(), session.Signature()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool settings = (data[0] & 0x80) != 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t split = input.empty() ? 0 : (data[0] & 0x7f) % (input.size() + 1);

    const Seen whole = Decode(input, input.size(), settings);
    const Seen parts = Decode(input, split, settings);
    FUZZ_CHECK(whole.received == parts.received);
    FUZZ_CHECK(whole.outgoing == parts.outgoing);
    FUZZ_CHECK(whole.accepted == parts.accepted && whole.refused == parts.refused);
    FUZZ_CHECK(whole.broken == parts.broken);
    FUZZ_CHECK(whole.settled == parts.settled);
    FUZZ_CHECK(whole.signature == parts.signature);
    FUZZ_CHECK(whole.received.size() <= input.size());
    FUZZ_CHECK(whole.signature.size() <= telnet::kMaxSubnegotiation);
    // Settled only through the purge, which settings alone can ask for.
    FUZZ_CHECK(settings || whole.settled == ComPortSession::Settings::Idle);

    ComPortSession plain;
    const std::string escaped = telnet::Escape(input.data(), input.size());
    plain.Feed(escaped.data(), escaped.size());
    FUZZ_CHECK(plain.Received() == input);
    FUZZ_CHECK(plain.Outgoing().empty() && plain.ProtocolError().empty());
    return 0;
}
