#pragma once

#include <cstdint>
#include <string>

#include <termios.h>

#include "link/modem_port.h"

// One serial device, opened exclusively in raw mode by its path and given
// back with the settings it had. Every operation returns at once
// (WaitReadable, for tools and tests, after a bounded wait); failures are
// results, never exceptions.
class SerialPort : public ModemPort {
public:
    SerialPort() = default;
    ~SerialPort() override;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    bool IsOpen() const override { return isOpen; }
    bool Open(const std::string& device, int baudRate) override;
    bool Close() override;
    int Write(const char* data, int length) override;
    int BytesWaiting() override;
    int Read(char* buffer, int capacity) override;
    // Waits until input is readable or `timeoutMs` has passed; true when
    // input is waiting. Returns at once on a closed port. For tests and
    // tools that run the port alone; the core never waits.
    bool WaitReadable(int timeoutMs);
    int Descriptor() const override { return portHandle; }

    // errno of the last failed Open (ENOTTY for a device that is not a
    // terminal), of the loss of the device, or of a refused write; 0 after
    // a successful Open.
    int LastError() const override { return lastError; }
    // The device last opened (or tried).
    const std::string& DevicePath() const { return devicePath; }
    // The baud rate the device reports now (tests read it back), 0 if closed.
    int CurrentBaudRate() const;

private:
    // The device reported that it is gone: close, so the next Open retries.
    void LoseDevice(int error);

    int portHandle = -1;
    bool isOpen = false;
    // The device's settings as Open found them, put back by Close: a
    // terminal (or a modem another program set up) is left as it was.
    termios foundSettings{};
    int lastError = 0;
    std::string devicePath;
};
