#pragma once

#include <cstdint>
#include <optional>
#include <string>

// What a port on another machine told while it settled.
struct RemoteFacts {
    uint32_t roundTripMs = 0;  // the settings' request to their confirmation
    std::string signature;     // what the server calls itself; empty when it did not say
};

// What the provisioning machine and the baud probe need of a serial port.
// SerialPort is the real one; tests use scripted ports. No operation waits.
class ModemPort {
public:
    virtual ~ModemPort() = default;

    virtual bool IsOpen() const = 0;
    // Opens the device (a path such as "/dev/ttyUSB0") at `baudRate`. True
    // when the port is open on return; on an open port: true at once, speed
    // unchanged.
    virtual bool Open(const std::string& device, int baudRate) = 0;
    virtual bool Close() = 0;
    // Puts out as many of the bytes as the port takes now, in order, and
    // returns how many: 0 when its output queue is full. -1 when it refuses
    // them (a closed port, an error; a device that is gone closes the
    // port): nothing more of that command should follow.
    virtual int Write(const char* data, int length) = 0;
    // Received bytes not yet read; 0 when closed.
    virtual int BytesWaiting() = 0;
    // Bytes placed in `buffer` (at most `capacity`); 0 when none or closed.
    virtual int Read(char* buffer, int capacity) = 0;
    // File descriptor to watch, -1 when there is none.
    virtual int Descriptor() const { return -1; }
    // errno of the latest failed Open or of the loss of the device; 0 when
    // there was none.
    virtual int LastError() const { return 0; }
    // Whether the port is ready for the modem's bytes at the rate it was
    // opened at: a port on another machine is open as soon as its connect
    // is under way, and settled once the server confirmed the rate. A
    // failure on the way closes the port. Local ports are settled when open.
    virtual bool Settled() { return IsOpen(); }
    // False where the rate cannot be set from here (a raw TCP port): the
    // modem's rate must be given, not detected.
    virtual bool RateSettable() const { return true; }
    // For a settled port on another machine; none for a local port.
    virtual std::optional<RemoteFacts> Remote() const { return std::nullopt; }
};

// Plain words for a port failure, for messages: "no such device",
// "permission denied ...", "busy ...", "not a serial device" and so on.
std::string DescribeOpenError(int error);
