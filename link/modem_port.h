#pragma once

// What the provisioning machine and the baud probe need of a serial port.
// SerialPort is the real one; tests use scripted ports. No operation waits
// for data that has not arrived, except WaitReadable, which waits at most
// the time it is given.
class ModemPort {
public:
    virtual ~ModemPort() = default;

    virtual bool IsOpen() const = 0;
    // True when the port is open on return. On an open port: true at once,
    // speed unchanged.
    virtual bool Open(int portNumber, int baudRate) = 0;
    virtual bool Close() = 0;
    // `length` when open and length > 0, else 0.
    virtual int Write(const char* data, int length) = 0;
    // Received bytes not yet read; 0 when closed.
    virtual int BytesWaiting() = 0;
    // Bytes placed in `buffer` (at most `capacity`); 0 when none or closed.
    virtual int Read(char* buffer, int capacity) = 0;
    // Waits until input is readable or `timeoutMs` has passed; true when
    // input is waiting. Returns at once on a closed port.
    virtual bool WaitReadable(int timeoutMs) = 0;
    // File descriptor to watch for input, -1 when there is none.
    virtual int Descriptor() const { return -1; }
};
