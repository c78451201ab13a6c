#pragma once

#include <memory>
#include <string>

#include "link/modem_port.h"
#include "link/net_port.h"
#include "link/serial_port.h"

// The one place a port's name becomes a port: a device path opens the
// serial port, "rfc2217://HOST:PORT" and "socket://HOST:PORT" the network
// port. The runs, the probe and the station hold this and never ask which.
class AnyPort : public ModemPort {
public:
    explicit AnyPort(Clock& clock = SystemClock::Instance()) : network(clock) {}

    bool IsOpen() const override { return Current().IsOpen(); }
    bool Open(const std::string& name, int baudRate) override;
    bool Close() override { return Current().Close(); }
    int Write(const char* data, int length) override { return Current().Write(data, length); }
    int BytesWaiting() override { return Current().BytesWaiting(); }
    int Read(char* buffer, int capacity) override { return Current().Read(buffer, capacity); }
    int Descriptor() const override { return Current().Descriptor(); }
    int LastError() const override { return Current().LastError(); }
    bool Settled() override { return Current().Settled(); }
    bool RateSettable() const override { return Current().RateSettable(); }
    std::optional<RemoteFacts> Remote() const override { return Current().Remote(); }

    // The rate the port is at now (a remote one: as its server confirmed
    // it), 0 when closed.
    int CurrentBaudRate() const { return remote ? network.CurrentBaudRate() : serial.CurrentBaudRate(); }
    // Whether the latest Open named a network port.
    bool NamedRemote() const { return remote; }

private:
    ModemPort& Current() { return remote ? static_cast<ModemPort&>(network) : serial; }
    const ModemPort& Current() const { return remote ? static_cast<const ModemPort&>(network) : serial; }

    SerialPort serial;
    NetPort network;
    bool remote = false;
};
