#pragma once
// A machine with one USB Ethernet adapter "a" below a USB 3 hub, and the host's side of the
// adapter: its vendor requests and data endpoints, through the tree (so bus time is charged).

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/Clock.h"
#include "sim/Machine.h"
#include "sim/usb/UsbTree.h"

namespace sim::test {

// A hub whose USB 2 half is at 1-1 and USB 3 half at 1-2; the adapter's section follows.
inline std::string ethernetMachine(const std::string& adapterKeys, const std::string& at = "1-2-1") {
    return "[host controller 1]\nports = 4\n"
           "[hub h]\nat = 1-1\nsuperspeed_at = 1-2\nports = 4\nvid = 0x0424\npid = 0x2734\n"
           "[usb ethernet a]\nat = " + at + "\n" + adapterKeys;
}

class UsbEthernetHost {
public:
    explicit UsbEthernetHost(const std::string& adapterKeys, const std::string& at = "1-2-1")
        : machine_(ethernetMachine(adapterKeys, at)) {
        EXPECT_TRUE(machine_.ok()) << machine_.error();
    }

    TestMachine& machine() { return machine_; }
    UsbTree& tree() { return machine_.machine().usb(); }
    UsbEthernetAdapter& adapter() { return *tree().ethernet("a"); }
    UsbEthernetController& device() { return *adapter().controller; }
    UsbNode& node() { return *adapter().node; }

    TransferResult control(std::uint8_t type, std::uint8_t request, std::uint16_t index, std::vector<std::uint8_t>& data) {
        return node().controlTransfer({type, request, 0, index, static_cast<std::uint16_t>(data.size())}, data);
    }
    std::uint32_t read(std::uint16_t address) {
        std::vector<std::uint8_t> data(4);
        const TransferResult r = control(0xC0, 0xA1, address, data);
        EXPECT_EQ(r.status, TransferStatus::Ok) << std::hex << address;
        EXPECT_EQ(r.length, 4u);
        return data[0] | data[1] << 8 | data[2] << 16 | static_cast<std::uint32_t>(data[3]) << 24;
    }
    void write(std::uint16_t address, std::uint32_t value) {
        std::vector<std::uint8_t> data = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
        const TransferResult r = control(0x40, 0xA0, address, data);
        EXPECT_EQ(r.status, TransferStatus::Ok) << std::hex << address;
    }
    // Brings the wire's link up: the PHY advertises 10 and 100 Mb/s and negotiates.
    void linkUp() {
        Phy& phy = device().phy();
        phy.write(4, 0x01E1);
        phy.write(0, 0x1340);  // restart auto-negotiation
        clock().advance(kAutoNegotiationTime);
        EXPECT_TRUE(phy.wire().carrying());
    }
    // Reads `address` until `mask` reads `want` or `limit` reads have been made; the number of
    // reads it took, or nothing.
    std::optional<int> poll(std::uint16_t address, std::uint32_t mask, std::uint32_t want, int limit) {
        for (int n = 1; n <= limit; ++n) {
            if ((read(address) & mask) == want) return n;
        }
        return std::nullopt;
    }

private:
    TestMachine machine_;
};

}  // namespace sim::test
