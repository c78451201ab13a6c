#pragma once

#include <cstdint>
#include <string>

#include "link/modem_port.h"

class PortMap;

// One serial device, opened exclusively in raw mode. Every operation returns
// at once or after a bounded wait; failures are results, never exceptions.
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
    int WriteByte(uint8_t byte);
    int BytesWaiting() override;
    int Read(char* buffer, int capacity) override;
    bool WaitReadable(int timeoutMs) override;
    int Descriptor() const override { return portHandle; }

    // errno of the last failed Open (ENOENT for a port number the map does
    // not know); 0 after a successful one.
    int LastOpenError() const { return lastOpenError; }
    // The baud rate the device reports now (tests read it back), 0 if closed.
    int CurrentBaudRate() const;

private:
    // The device reported that it is gone: close, so the next Open retries.
    void LoseDevice();

    PortMap* portMap;
    int portHandle = -1;
    bool isOpen = false;
    int lastOpenError = 0;
};

// Plain words for an Open failure, for the message boxes: "no such device",
// "permission denied ...", "busy ..." and so on.
std::string DescribeOpenError(int error);
