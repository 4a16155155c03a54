/*
 * Builds simulated hubs from a few options and sends them vendor requests the way a USB host
 * would. makeHub fills the settings from the generation's defaults and the SKU's straps, and
 * hubWith reuses those settings to build a second hub with a flash part and its contents. Host
 * wraps a hub by reference and turns calls into setup packets, so the hub must outlive it. Its
 * `in` and `out` return the result for the test to judge, while `read` and `write` expect success
 * themselves.
 */
#pragma once
// Small helpers the hub model tests share: a hub firmware built from a family and SKU, and the
// vendor requests a host sends to it.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/usb/HubFirmware.h"

namespace sim::test {

// `family` and `sku` must name a known part. A revision left empty takes the generation's default.
struct HubOptions {
    std::string family;
    std::string sku;
    std::optional<std::uint8_t> revision = {};
    bool spiBoot = false;
    std::optional<std::uint16_t> firmwareRevision = {};
};

inline std::unique_ptr<HubFirmware> makeHub(const HubOptions& o, std::optional<std::vector<std::uint8_t>> otp = {},
                                            OtpMemory::Persist persist = {}) {
    // The family must be known, as the result is dereferenced below.
    const HubGeneration* g = findHubGeneration(o.family);
    EXPECT_NE(g, nullptr) << o.family;
    HubFirmwareSettings s;
    s.firmwareRevision = o.firmwareRevision.value_or(g->firmwareRevision);
    s.deviceRevision = o.revision.value_or(g->deviceRevision);
    s.spiBoot = o.spiBoot;
    s.hub = {0x0424, 0x2734, 0x0100};
    s.superSpeed = {0x0424, 0x5734, 0x0100};
    s.controller = {0x0424, g->controllerPid, 0x0100};
    std::string why;
    // The straps depend on the revision and the boot source, so both are set before this call.
    auto straps = skuStraps(*g, o.sku, s.deviceRevision, s.spiBoot, why);
    EXPECT_TRUE(straps) << why;
    if (straps) s.straps = *straps;
    // A hub that boots from SPI also gets the straps the same part would have when booting from
    // ROM.
    if (s.spiBoot) s.romStraps = skuStraps(*g, o.sku, s.deviceRevision, false, why);
    return std::make_unique<HubFirmware>(*g, std::move(s), std::move(otp), std::move(persist));
}

using Id = std::array<std::uint8_t, 3>;

// A hub of these options with an SPI flash part beside it (none: no part), its contents as
// delivered.
inline std::unique_ptr<HubFirmware> hubWith(
    const HubOptions& o, std::optional<Id> part = Id{0xEF, 0x30, 0x14}, bool staysBusy = false,
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> contents = {{0, {0x11, 0x22, 0x33, 0x44}}}) {
    // The first hub is built just for its settings and is gone after this line; `s` is a copy of
    // its own.
    HubFirmwareSettings s = makeHub(o)->settings();
    s.spiFlash = part;
    s.spiStaysBusy = staysBusy;
    s.spi = std::move(contents);
    return std::make_unique<HubFirmware>(*findHubGeneration(o.family), std::move(s), std::nullopt, OtpMemory::Persist{});
}

// One vendor request on the controller function, as the host's requests carry it.
struct Host {
    HubFirmware& hub;

    // The size of `data` is the length asked for, so callers size the buffer first. 0xC1 addresses
    // the interface and 0xC0 the device.
    TransferResult in(std::uint8_t request, std::uint16_t value, std::uint16_t index, std::vector<std::uint8_t>& data,
                      bool device = false) {
        return hub.vendorRequest({static_cast<std::uint8_t>(device ? 0xC0 : 0xC1), request, value, index,
                                  static_cast<std::uint16_t>(data.size())}, data);
    }
    TransferResult out(std::uint8_t request, std::uint16_t value, std::uint16_t index, std::vector<std::uint8_t> data = {},
                       bool device = false) {
        return hub.vendorRequest({static_cast<std::uint8_t>(device ? 0x40 : 0x41), request, value, index,
                                  static_cast<std::uint16_t>(data.size())}, data);
    }
    std::vector<std::uint8_t> read(std::uint32_t address, std::size_t length) {
        std::vector<std::uint8_t> data(length);
        // The low half of the address goes into the value word and the high half into the index:
        // 0xBFD23204 becomes 0x3204 and 0xBFD2.
        const TransferResult r = in(0x04, static_cast<std::uint16_t>(address), static_cast<std::uint16_t>(address >> 16), data, true);
        EXPECT_EQ(r.status, TransferStatus::Ok) << std::hex << address;
        return data;
    }
    void write(std::uint32_t address, std::vector<std::uint8_t> bytes) {
        const TransferResult r = out(0x03, static_cast<std::uint16_t>(address), static_cast<std::uint16_t>(address >> 16),
                                     std::move(bytes), true);
        EXPECT_EQ(r.status, TransferStatus::Ok) << std::hex << address;
    }
};

}  // namespace sim::test
