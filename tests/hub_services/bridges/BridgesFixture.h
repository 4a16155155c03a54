#pragma once
// One hub of each family, with what the bridges and pins need wired to them: an EEPROM at I2C
// address 0x50 and a UART loop on QH9207, a UART loop on QH21XX, board wiring on a few pins, and
// a second QH21XX with the early I2C firmware (device revision 1, firmware 0x0113) at 1-6.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/hub_services/api/RequestLog.h"
#include "tests/hub_services/api/ServicesFixture.h"

namespace services {

inline std::string bridgesMachine() {
    // The second QH21XX's section; the others get their lines in theirs.
    return fiveFamilies(6, R"(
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
)",
                        {{"qh9207", "i2c.0x50 = eeprom 256\nuart = loopback\n"},
                         {"qh21xx", "uart = loopback\ngpio.17 = high\n"},
                         {"qh23xx", "gpio.64 = high\n"},
                         {"qh65xx", "firmware = 0x0108\ngpio.47 = weak-up\n"},
                         {"qh17xx", "gpio.66 = high\n"}});
}

class BridgesTest : public ServicesTest {
protected:
    void SetUp() override {
        ServicesTest::SetUp();
        boot(bridgesMachine());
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

    static std::vector<Request> requests(int onlyRequest = -1) { return vendorRequests(onlyRequest); }
    static void stallNext(std::function<bool(const sim::SetupPacket&)> match, int skip = 0) {
        stallNextTransfer(std::move(match), skip);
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
