#pragma once
// One hub of each family, with what the bridges and pins need wired to them: an EEPROM at I2C
// address 0x50 and a UART loop on QH9207, a UART loop on QH21XX, board wiring on a few pins, and
// a second QH21XX with the early I2C firmware (device revision 1, firmware 0x0113) at 1-6.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/hub_services/api/ServicesFixture.h"

namespace services {

inline constexpr std::string_view kBridgesMachine = R"(
[host controller 1]
ports = 6
[hub qh9207]
at = 1-1
ports = 5
vid = 0x0424
pid = 0x2920
family = QH9207
sku = QH9207
i2c.0x50 = eeprom 256
uart = loopback
[hub qh21xx]
at = 1-2
ports = 5
vid = 0x0424
pid = 0x2734
family = QH21XX
sku = QH2166
uart = loopback
gpio.17 = high
[hub qh23xx]
at = 1-3
ports = 5
vid = 0x0424
pid = 0x2371
family = QH23XX
sku = QH2371
gpio.64 = high
[hub qh65xx]
at = 1-4
ports = 5
vid = 0x0424
pid = 0x2651
family = QH65XX
sku = QH6142
firmware = 0x0108
gpio.47 = weak-up
[hub qh17xx]
at = 1-5
ports = 5
vid = 0x0424
pid = 0x7040
family = QH17XX
sku = QH1729
gpio.66 = high
[hub early]
at = 1-6
ports = 5
vid = 0x0424
pid = 0x2734
family = QH21XX
sku = QH2166
firmware = 0x0113
revision = 1
i2c.0x50 = eeprom 256
)";

using Bytes = std::vector<std::uint8_t>;

// One vendor request as the hub saw it: the data of those going out.
struct Request {
    std::uint8_t type, request;
    std::uint16_t value, index;
    Bytes data;
    bool operator==(const Request&) const = default;
};

inline void PrintTo(const Request& r, std::ostream* os) {
    char text[64];
    std::snprintf(text, sizeof text, "{%02X %02X %04X %04X", r.type, r.request, r.value, r.index);
    *os << text;
    for (std::uint8_t b : r.data) {
        std::snprintf(text, sizeof text, " %02X", b);
        *os << text;
    }
    *os << "}";
}

class BridgesTest : public ServicesTest {
protected:
    void SetUp() override {
        ServicesTest::SetUp();
        boot(kBridgesMachine);
    }

    // Opens the hub at `chain` through the services; its index, with the log and the request
    // list started afresh.
    static std::uint8_t open(const std::string& chain) {
        const std::uint8_t hub = openHubAt(chain);
        usb().clearTransferLog();
        LogCapture::newText();
        return hub;
    }

    static sim::HubFirmware& firmware(const std::string& name) { return *usb().hub(name)->firmware; }
    static ServicesHelp& helper(std::uint8_t hub) { return *record(hub).familyHelper; }

    // The vendor requests since the last call (memory windows left out), only those of
    // `onlyRequest` when it is given.
    static std::vector<Request> requests(int onlyRequest = -1) {
        std::vector<Request> seen;
        for (const sim::TransferRecord& t : usb().transferLog()) {
            if ((t.setup.bmRequestType & 0x60) != 0x40 || t.setup.bRequest == 0x0A) continue;
            if (onlyRequest >= 0 && t.setup.bRequest != onlyRequest) continue;
            seen.push_back({t.setup.bmRequestType, t.setup.bRequest, t.setup.wValue, t.setup.wIndex,
                            t.setup.deviceToHost() ? Bytes{} : t.data});
        }
        usb().clearTransferLog();
        return seen;
    }

    // The next transfer `match` accepts stalls; `skip` matching ones go through first.
    static void stallNext(std::function<bool(const sim::SetupPacket&)> match, int skip = 0) {
        auto seen = std::make_shared<int>(0);
        usb().failTransfers(sim::TransferStatus::Stall, 1,
                            [match, seen, skip](const sim::UsbNode&, const sim::SetupPacket& s) {
                                return match(s) && (*seen)++ >= skip;
                            });
    }
    static std::function<bool(const sim::SetupPacket&)> request(std::uint8_t bRequest) {
        return [bRequest](const sim::SetupPacket& s) { return s.bRequest == bRequest; };
    }

    // Whether the log got `line` (a whole message) since the last look.
    static bool logged(const std::string& line) {
        return LogCapture::newText().find(" - " + line + "\n") != std::string::npos;
    }
};

}  // namespace services
