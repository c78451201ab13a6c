#pragma once

#include <cstdint>
#include <string>

#include <termios.h>

#include "link/modem_port.h"

class PortMap;

// One serial device, opened exclusively in raw mode and given back with the
// settings it had. Every operation returns at once or after a bounded wait;
// failures are results, never exceptions.
class SerialPort : public ModemPort {
public:
    // The port map resolves COMn to a device path; by default the
    // process-wide map.
    explicit SerialPort(PortMap* portMap = nullptr);
    ~SerialPort() override;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    bool IsOpen() const override { return isOpen; }
    bool Open(int portNumber, int baudRate) override;
    bool Close() override;
    int Write(const char* data, int length) override;
    // 1 when the byte went out within 1000 ms, else 0.
    int WriteByte(uint8_t byte);
    int BytesWaiting() override;
    int Read(char* buffer, int capacity) override;
    // Waits until input is readable or `timeoutMs` has passed; true when
    // input is waiting. Returns at once on a closed port. For tests and
    // tools that run the port alone; the core never waits.
    bool WaitReadable(int timeoutMs);
    int Descriptor() const override { return portHandle; }

    // errno of the last failed Open (ENOENT for a port number the map does
    // not know, ENOTTY for a device that is not a terminal) or of the loss
    // of the device; 0 after a successful Open.
    int LastError() const override { return lastError; }
    std::string DevicePath() const override { return devicePath; }
    // The baud rate the device reports now (tests read it back), 0 if closed.
    int CurrentBaudRate() const;

private:
    // The device reported that it is gone: close, so the next Open retries.
    void LoseDevice(int error);

    PortMap* portMap;
    int portHandle = -1;
    bool isOpen = false;
    // The device's settings as Open found them, put back by Close: a
    // terminal (or a modem another program set up) is left as it was.
    termios foundSettings{};
    int lastError = 0;
    std::string devicePath;
};
