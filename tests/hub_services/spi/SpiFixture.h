#pragma once
// One hub of a chosen family with a chosen SPI flash part beside it, opened through the hub
// services; the flash itself is read from the simulated part.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hub/access/spi/SpiFlashAccess.h"
#include "hub/services/SpiFlash.h"
#include "sim/usb/HubFirmware.h"
#include "tests/hub_services/api/ServicesFixture.h"

namespace spi_test {

using Bytes = std::vector<std::uint8_t>;

struct HubKind {
    const char* family;
    const char* sku;
    const char* revision;  // nullptr: the family's own
};

inline const HubKind kQH9207{"QH9207", "QH9207", nullptr};
inline const HubKind kQH21XX{"QH21XX", "QH2166", nullptr};
inline const HubKind kQH23XX{"QH23XX", "QH2378", nullptr};
inline const HubKind kQH65XX{"QH65XX", "QH6546", nullptr};
inline const HubKind kQH65XXB1{"QH65XX", "QH6546", "0xB1"};
inline const HubKind kQH17XX{"QH17XX", "QH1779", "0xB0"};
inline const HubKind kQH17XXA0{"QH17XX", "QH1779", "0xA0"};

class SpiTest : public services::ServicesTest {
protected:
    // The simulated part makes every program durable in its state file before it goes on; a
    // state folder in memory keeps thousands of them quick.
    static void SetUpTestSuite() {
        services::ServicesTest::SetUpTestSuite();
        if (std::filesystem::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
    }

    // Boots a machine of one hub at 1-1 and opens it; `flash` is the part's JEDEC ID text
    // ("EF 30 14"), "none", or "" for the family's default; `extra` adds keys to the hub's section.
    std::uint8_t bootHub(const HubKind& kind, const std::string& flash, const std::string& extra = "") {
        std::string text = "[host controller 1]\nports = 4\n[hub h]\nat = 1-1\nports = 4\nvid = 0x0424\n"
                           "pid = 0x1234\nfamily = ";
        text += std::string(kind.family) + "\nsku = " + kind.sku + "\n";
        if (!flash.empty()) text += "spi_flash = " + flash + "\n";
        if (kind.revision != nullptr) text += std::string("revision = ") + kind.revision + "\n";
        text += extra;
        description_ = text;
        boot(description_);
        return openHubAt("1-1");
    }

    static sim::HubFirmware& chip() { return *usb().hub("h")->firmware; }
    static Bytes flash(std::size_t from, std::size_t length) {
        const auto bytes = chip().flash().bytes();
        return {bytes.begin() + static_cast<std::ptrdiff_t>(from),
                bytes.begin() + static_cast<std::ptrdiff_t>(from + length)};
    }
    static SpiFlashInfo& info(std::uint8_t hub) { return *hubs().GetSpiFlashInfo(hub); }

    // The vendor requests of the controller function since the log was last cleared.
    static std::vector<sim::TransferRecord> requests(std::uint8_t bRequest) {
        std::vector<sim::TransferRecord> found;
        for (const auto& t : usb().transferLog()) {
            if (t.setup.bRequest == bRequest && t.endpoint == 0) found.push_back(t);
        }
        return found;
    }

    static std::string writeFile(const std::string& name, const Bytes& bytes) {
        std::ofstream(name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return name;
    }

    // Bytes that differ from page to page and from erased flash.
    static Bytes pattern(std::size_t size, std::uint8_t seed = 1) {
        Bytes bytes(size);
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<std::uint8_t>((i * 7 + (i >> 8) * 13 + seed) & 0xFF);
            if (bytes[i] == 0xFF) bytes[i] = 0x5A;
        }
        return bytes;
    }

private:
    std::string description_;
};

}  // namespace spi_test
