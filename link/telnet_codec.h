#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The client's side of a serial port served over Telnet (RFC 2217): the
// option negotiation, IAC doubling out and undoubling in, and the line
// settings with the server's confirmation awaited. No I/O and no clock: the
// network port feeds it what arrived, sends what it hands out and keeps
// the time limits. Whatever the server sends, memory stays bounded.
namespace telnet {
inline constexpr unsigned char kIac = 255;
inline constexpr unsigned char kDont = 254;
inline constexpr unsigned char kDo = 253;
inline constexpr unsigned char kWont = 252;
inline constexpr unsigned char kWill = 251;
inline constexpr unsigned char kSb = 250;
inline constexpr unsigned char kSe = 240;

inline constexpr unsigned char kBinary = 0;
inline constexpr unsigned char kEcho = 1;
inline constexpr unsigned char kSuppressGoAhead = 3;
inline constexpr unsigned char kComPort = 44;

// COM-PORT-OPTION subcommands, client to server; the server answers each
// with the same code plus 100.
inline constexpr unsigned char kSignature = 0;
inline constexpr unsigned char kSetBaudRate = 1;
inline constexpr unsigned char kSetDataSize = 2;
inline constexpr unsigned char kSetParity = 3;
inline constexpr unsigned char kSetStopSize = 4;
inline constexpr unsigned char kPurgeData = 12;
inline constexpr unsigned char kServerReply = 100;

inline constexpr unsigned char kParityNone = 1;
inline constexpr unsigned char kOneStopBit = 1;
// What the server received from the device and has not sent yet: bytes at
// the old rate. Its output toward the device is left alone: nothing of
// ours is in it, and a purge there could race the first command.
inline constexpr unsigned char kPurgeReceived = 1;

// Longest subnegotiation taken: a signature or a setting's answer is a few
// dozen bytes; more is a server that never ends one.
inline constexpr std::size_t kMaxSubnegotiation = 512;
// Option commands taken in one session: a server that negotiates for ever
// is no serial port.
inline constexpr int kMaxNegotiations = 1000;

// Every 0xFF of the modem's bytes doubled, as Telnet carries it.
std::string Escape(const char* data, std::size_t length);
}  // namespace telnet

class ComPortSession {
public:
    enum class Settings { Idle, Awaiting, Confirmed, Refused };

    // What the client says first: it will do COM-PORT-OPTION, and asks for
    // BINARY and SUPPRESS-GO-AHEAD both ways.
    void Start();
    // Takes bytes from the server. Modem bytes collect in Received(); the
    // answers the server is owed collect in Outgoing().
    void Feed(const char* bytes, std::size_t length);

    // Asks for `baudRate`, 8 data bits, no parity, one stop bit, and the
    // server's signature. Once the four are confirmed with the values asked
    // for, the server's buffers are purged; Settled() is Confirmed when the
    // purge is confirmed too, and what arrived before it is dropped.
    void RequestSettings(int baudRate);
    Settings Settled() const { return settings; }
    // What the server refused, in a few words: "the rate 9600 (it set 4800)".
    const std::string& Refusal() const { return refusal; }

    // The server agreed to COM-PORT-OPTION (DO COM-PORT), or refused it.
    bool ComPortAccepted() const { return comPortAccepted; }
    bool ComPortRefused() const { return comPortRefused; }
    // The server broke the protocol past a bound; the connection is useless.
    const std::string& ProtocolError() const { return protocolError; }
    // The server's signature, when it sent one (raw bytes, at most
    // kMaxSubnegotiation).
    const std::string& Signature() const { return signature; }

    std::string& Received() { return received; }
    std::string& Outgoing() { return outgoing; }

private:
    enum class In { Data, Iac, Option, Sub, SubIac };

    void Negotiate(unsigned char command, unsigned char option);
    void Subnegotiation();
    void Send(unsigned char command, unsigned char option);
    void SendSub(unsigned char code, const std::string& value);
    void Confirm(unsigned char code, const std::string& value);

    In in = In::Data;
    unsigned char command = 0;
    std::string sub;
    std::string received;
    std::string outgoing;

    // Options on: ours (we do it) and the server's (it does it); asked: a
    // request of ours awaits its answer.
    bool localOn[256] = {};
    bool remoteOn[256] = {};
    bool localAsked[256] = {};
    bool remoteAsked[256] = {};
    int negotiations = 0;

    bool comPortAccepted = false;
    bool comPortRefused = false;
    std::string protocolError;
    std::string signature;

    Settings settings = Settings::Idle;
    int baudRate = 0;
    // Confirmations still awaited, a bit per subcommand code; the purge's
    // goes out once the four settings are in.
    unsigned awaited = 0;
    bool purgeSent = false;
    std::string refusal;
};
