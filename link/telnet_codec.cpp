/*
 * Keeps the client's half of an RFC 2217 session as pure state. Feed walks the server's bytes one
 * at a time through the In states: modem data goes to received, option commands to Negotiate, and
 * finished subnegotiations to Subnegotiation, which hands the server's replies (code plus 100) to
 * Confirm. Every answer made by Send and SendSub is appended to outgoing for the caller to send.
 * Start goes first. RequestSettings arms the awaited bits that Confirm clears, and the reply to
 * the purge it sends last decides Confirmed.
 */
#include "link/telnet_codec.h"

using namespace telnet;

namespace {

const char kClientSignature[] = "vavavediza";

// Reached only with the setting codes 1 to 4, so the shift stays well inside an unsigned.
unsigned Bit(unsigned char code)
{
    return 1u << code;
}

// Most significant byte first: 9600 gives 00 00 25 80.
std::string FourBytes(int value)
{
    const auto v = static_cast<uint32_t>(value);
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// What the server said it set, for a refusal.
std::string ValueText(const std::string& value)
{
    // A four-byte answer is read as a rate, most significant byte first (00 00 12 C0 gives 4800);
    // a one-byte answer is shown as its number.
    if (value.size() == 4) {
        uint32_t v = 0;
        for (const char c : value)
            v = (v << 8) | static_cast<unsigned char>(c);
        return std::to_string(v);
    }
    if (value.size() == 1)
        return std::to_string(static_cast<unsigned char>(value[0]));
    return "nothing readable";
}

}  // namespace

// Every byte is copied, and a 0xFF is copied twice: "A\xFF" becomes A, FF, FF.
std::string telnet::Escape(const char* data, std::size_t length)
{
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        out.push_back(data[i]);
        if (static_cast<unsigned char>(data[i]) == kIac)
            out.push_back(data[i]);
    }
    return out;
}

void ComPortSession::Send(unsigned char cmd, unsigned char option)
{
    outgoing.push_back(static_cast<char>(kIac));
    outgoing.push_back(static_cast<char>(cmd));
    outgoing.push_back(static_cast<char>(option));
}

// The value is escaped so that a 0xFF inside it, such as a rate byte, does not end the frame
// early; the closing IAC SE itself is not escaped.
void ComPortSession::SendSub(unsigned char code, const std::string& value)
{
    outgoing.push_back(static_cast<char>(kIac));
    outgoing.push_back(static_cast<char>(kSb));
    outgoing.push_back(static_cast<char>(kComPort));
    outgoing.push_back(static_cast<char>(code));
    outgoing += Escape(value.data(), value.size());
    outgoing.push_back(static_cast<char>(kIac));
    outgoing.push_back(static_cast<char>(kSe));
}

// Marking each request as asked keeps Negotiate from answering the server's reply with a second
// WILL or DO.
void ComPortSession::Start()
{
    for (const unsigned char option : {kComPort, kBinary, kSuppressGoAhead}) {
        localAsked[option] = true;
        Send(kWill, option);
    }
    for (const unsigned char option : {kBinary, kSuppressGoAhead}) {
        remoteAsked[option] = true;
        Send(kDo, option);
    }
}

// Resets the whole confirmation round, so it can be called again for a new rate; the signature
// request goes out but is not among the awaited bits.
void ComPortSession::RequestSettings(int rate)
{
    baudRate = rate;
    settings = Settings::Awaiting;
    purgeSent = false;
    refusal.clear();
    awaited = Bit(kSetBaudRate) | Bit(kSetDataSize) | Bit(kSetParity) | Bit(kSetStopSize);
    SendSub(kSignature, {});
    SendSub(kSetBaudRate, FourBytes(rate));
    SendSub(kSetDataSize, std::string(1, '\x08'));
    SendSub(kSetParity, std::string(1, static_cast<char>(kParityNone)));
    SendSub(kSetStopSize, std::string(1, static_cast<char>(kOneStopBit)));
}

void ComPortSession::Feed(const char* bytes, std::size_t length)
{
    // Once protocolError is set, the rest of this chunk and every later one is dropped unread.
    for (std::size_t i = 0; i < length && protocolError.empty(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        switch (in) {
        case In::Data:
            if (byte == kIac)
                in = In::Iac;
            else
                received.push_back(static_cast<char>(byte));
            break;
        case In::Iac:
            if (byte == kIac) {
                received.push_back(static_cast<char>(byte));
                in = In::Data;
            } else if (byte >= kWill) {
                command = byte;
                in = In::Option;
            } else if (byte == kSb) {
                sub.clear();
                in = In::Sub;
            } else {
                in = In::Data;  // NOP, GA and the like carry nothing for us
            }
            break;
        case In::Option:
            Negotiate(command, byte);
            in = In::Data;
            break;
        case In::Sub:
        case In::SubIac:
            if (in == In::Sub && byte == kIac) {
                in = In::SubIac;
                break;
            }
            // Only IAC SE ends it; sub then holds the option, the code and the unescaped value.
            if (in == In::SubIac && byte == kSe) {
                Subnegotiation();
                in = In::Data;
                break;
            }
            // IAC IAC in a subnegotiation is one 0xFF; any other command
            // there is the server's mistake, kept as it came.
            if (in == In::SubIac && byte != kIac)
                sub.push_back(static_cast<char>(kIac));
            sub.push_back(static_cast<char>(byte));
            in = In::Sub;
            // Checked after every byte, so sub never grows past kMaxSubnegotiation plus one.
            if (sub.size() > kMaxSubnegotiation)
                protocolError = "a Telnet subnegotiation that does not end";
            break;
        }
    }
}

void ComPortSession::Negotiate(unsigned char cmd, unsigned char option)
{
    // Every DO, DONT, WILL and WONT counts, accepted or not, so even a server that repeats a
    // harmless request is cut off.
    if (++negotiations > kMaxNegotiations) {
        protocolError = "Telnet option negotiation that does not end";
        return;
    }
    const bool wantedHere = option == kComPort || option == kBinary || option == kSuppressGoAhead;
    const bool wantedThere = option == kBinary || option == kSuppressGoAhead;
    switch (cmd) {
    case kDo:
        if (wantedHere) {
            // A reply to our own WILL, or a repeat for an option already on, gets no answer; only
            // a fresh DO gets a WILL.
            if (!localOn[option] && !localAsked[option])
                Send(kWill, option);
            localOn[option] = true;
            if (option == kComPort)
                comPortAccepted = true;
        } else if (!localAsked[option]) {
            // Refused once; asked again it is refused again, bounded by the
            // count above.
            Send(kWont, option);
        }
        // Any answer settles our request, whether it agreed or not.
        localAsked[option] = false;
        break;
    case kDont:
        if (option == kComPort)
            comPortRefused = true;
        // WONT goes out only for an option that was on, so a DONT for something never enabled gets
        // no reply.
        if (localOn[option])
            Send(kWont, option);
        localOn[option] = false;
        localAsked[option] = false;
        break;
    case kWill:
        if (wantedThere) {
            if (!remoteOn[option] && !remoteAsked[option])
                Send(kDo, option);
            remoteOn[option] = true;
        } else if (!remoteAsked[option]) {
            Send(kDont, option);  // ECHO and the rest: the modem echoes, not the server
        }
        remoteAsked[option] = false;
        break;
    case kWont:
        if (remoteOn[option])
            Send(kDont, option);
        remoteOn[option] = false;
        remoteAsked[option] = false;
        break;
    default:
        break;
    }
}

void ComPortSession::Subnegotiation()
{
    // Anything not for COM-PORT-OPTION, or too short to carry a code, is ignored.
    if (sub.size() < 2 || static_cast<unsigned char>(sub[0]) != kComPort)
        return;
    const auto code = static_cast<unsigned char>(sub[1]);
    const std::string value = sub.substr(2);
    // Only an empty signature request gets our signature; one carrying a value gets no answer.
    if (code == kSignature) {
        // The server asks who we are.
        if (value.empty())
            SendSub(kServerReply + kSignature, kClientSignature);
        return;
    }
    if (code == kServerReply + kSignature) {
        signature = value;
        return;
    }
    // Server replies carry the code plus 100: 101 confirms the rate, 112 the purge.
    if (code >= kServerReply)
        Confirm(static_cast<unsigned char>(code - kServerReply), value);
}

void ComPortSession::Confirm(unsigned char code, const std::string& value)
{
    // Replies outside an awaited round, including late ones after Confirmed or Refused, change
    // nothing.
    if (settings != Settings::Awaiting)
        return;
    std::string expected;
    const char* what = nullptr;
    switch (code) {
    case kSetBaudRate:
        expected = FourBytes(baudRate);
        what = "the rate ";
        break;
    case kSetDataSize:
        expected = std::string(1, '\x08');
        what = "8 data bits ";
        break;
    case kSetParity:
        expected = std::string(1, static_cast<char>(kParityNone));
        what = "no parity ";
        break;
    case kSetStopSize:
        expected = std::string(1, static_cast<char>(kOneStopBit));
        what = "one stop bit ";
        break;
    // A purge reply before our purge went out is ignored; the one after it closes the round.
    case kPurgeData:
        if (!purgeSent)
            return;
        // What came before the purge was sent at the old rate or before it.
        received.clear();
        settings = Settings::Confirmed;
        return;
    default:
        return;
    }
    // A reply for a setting already confirmed is ignored, so a repeated answer cannot refuse after
    // the fact.
    if ((awaited & Bit(code)) == 0)
        return;
    // A mismatch refuses at once: asking 9600 and getting 00 00 12 C0 gives "the rate 9600 (it set
    // 4800)".
    if (value != expected) {
        settings = Settings::Refused;
        refusal = std::string(what) + (code == kSetBaudRate ? std::to_string(baudRate) + " " : "") + "(it set " +
                  ValueText(value) + ")";
        return;
    }
    awaited &= ~Bit(code);
    // purgeSent makes the purge go out once, right after the last of the four settings matches.
    if (awaited == 0 && !purgeSent) {
        purgeSent = true;
        SendSub(kPurgeData, std::string(1, static_cast<char>(kPurgeReceived)));
    }
}
