#pragma once

#include <string>

// What the provisioning machine and the baud probe need of a serial port.
// SerialPort is the real one; tests use scripted ports. No operation waits
// for data that has not arrived.
class ModemPort {
public:
    virtual ~ModemPort() = default;

    virtual bool IsOpen() const = 0;
    // True when the port is open on return. On an open port: true at once,
    // speed unchanged.
    virtual bool Open(int portNumber, int baudRate) = 0;
    virtual bool Close() = 0;
    // Writes the bytes in order and returns how many went out: `length` when
    // all did, fewer when a byte was refused within its limit or the device
    // went away (nothing after it was sent); 0 on a closed port or when
    // length <= 0.
    virtual int Write(const char* data, int length) = 0;
    // Received bytes not yet read; 0 when closed.
    virtual int BytesWaiting() = 0;
    // Bytes placed in `buffer` (at most `capacity`); 0 when none or closed.
    virtual int Read(char* buffer, int capacity) = 0;
    // File descriptor to watch for input, -1 when there is none.
    virtual int Descriptor() const { return -1; }
    // errno of the latest failed Open or of the loss of the device; 0 when
    // there was none.
    virtual int LastError() const { return 0; }
    // The device behind the port last opened (or tried), for messages.
    virtual std::string DevicePath() const { return {}; }
};

// Plain words for a port failure, for messages: "no such device",
// "permission denied ...", "busy ...", "not a serial device" and so on.
std::string DescribeOpenError(int error);
