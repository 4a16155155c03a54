// Programming devices reached only through the hub class filter, against the real filter driver
// and the mailbox device: OTP blocks until the OTP is full, the pseudo-OTP spot with and without
// a firmware image around it, whole and short firmware images, files refused before anything is
// opened, and a fault at every transfer of a run never passing as success.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "hub/access/VsmAccess.h"
#include "hub/access/VsmProgramming.h"
#include "platform/Time.h"
#include "tests/drivers/filter/HubFilterBinding.h"
#include "tests/hub_discovery/DiscoveryFixture.h"

namespace discovery {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// "box" keeps no firmware image in its flash; "img" holds one ("2DFU" at 0xFFFA), with bytes of
// its own around the pseudo-OTP spot and in its first sector.
constexpr std::string_view kMachine = R"(
[machine]
administrator = yes
[host controller 1]
ports = 2
[hub box]
at = 1-1
ports = 2
vid = 0x0424
pid = 0x2201
family = QH2201
spi.0x1800 = A1 A2 A3 A4
[hub img]
at = 1-2
ports = 2
vid = 0x0424
pid = 0x2201
family = QH2201
spi.0x0000 = 11 22 33 44
spi.0xF000 = 55 66
spi.0xFFFA = 32 44 46 55
)";

// A configuration block: "CFGB", one entry of `dataLength` bytes, the data.
Bytes configBlock(std::uint16_t dataLength, std::uint8_t seed) {
    Bytes block{'C', 'F', 'G', 'B', 1, 0x01, static_cast<std::uint8_t>(dataLength >> 8),
                static_cast<std::uint8_t>(dataLength)};
    for (std::uint16_t i = 0; i < dataLength; ++i) block.push_back(static_cast<std::uint8_t>(seed + i * 7 + 1));
    return block;
}

Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 13 + i / 256) | 1);
    return bytes;
}

class VsmProgramming : public DiscoveryTest {
protected:
    void SetUp() override { start(); }
    void start() {
        boot(kMachine);
        filtertest::bindHubFilterToUsbClass();
        kern::stopUsbBus();
        ASSERT_EQ(kern::startUsbBus(usb()), kern::status::kSuccess);
        ASSERT_EQ(hubs().EnumerateHubs(nullptr), 2);
        // The walk leaves a record's other fields as they were.
        record(0).configInSpi = 0;
        record(1).configInSpi = 0;
        usb().clearTransferLog();
    }
    static std::uint8_t hubAt(std::string_view chain) {
        for (std::uint8_t hub = 0; hub < 2; ++hub) {
            if (chain == record(hub).portChain) return hub;
        }
        ADD_FAILURE() << chain;
        return 0;
    }
    static sim::MailboxDevice& device(const char* name) { return *usb().hub(name)->mailbox; }
    static Bytes otp(const char* name, std::size_t at, std::size_t n) {
        const auto cells = device(name).otp().bytes();
        return Bytes(cells.begin() + static_cast<std::ptrdiff_t>(at), cells.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    static Bytes flash(const char* name, std::size_t at, std::size_t n) {
        const auto cells = device(name).flash().bytes();
        return Bytes(cells.begin() + static_cast<std::ptrdiff_t>(at), cells.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    std::string file(const Bytes& bytes) const {
        const std::string path = (fs::temp_directory_path() / ("vsm-program-" + std::to_string(::getpid()) + "-" + std::to_string(files_.size()))).string();
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        files_.push_back(path);
        return path;
    }
    void TearDown() override {
        for (const std::string& path : files_) fs::remove(path);
        DiscoveryTest::TearDown();
    }
    // Page programs issued: SPI transactions (mailbox buffer writes) with opcode 0x02.
    static std::size_t pagePrograms() {
        std::size_t count = 0;
        for (const sim::TransferRecord& t : usb().transferLog()) {
            count += t.setup.bmRequestType == 0x40 && t.setup.bRequest == 0x02 && t.data.size() > 12 &&
                     t.data[0] == 0 && t.data[1] == 4 && t.data[2] == 0x02;
        }
        return count;
    }

    mutable std::vector<std::string> files_;
};

TEST_F(VsmProgramming, OtpTakesBlocksUntilItIsFull) {
    const std::uint8_t hub = hubAt("1-1");
    const Bytes first = configBlock(995, 1), second = configBlock(995, 2);  // 1003 bytes each
    // Each success ends with the device's reset: it is back a moment later.
    ASSERT_EQ(VsmProgramOtp(hub, file(first)), 0);
    plat::sleepMs(1000);
    ASSERT_EQ(VsmProgramOtp(hub, file(second)), 0);
    plat::sleepMs(1000);
    EXPECT_EQ(otp("box", 0, first.size()), first);
    EXPECT_EQ(otp("box", first.size(), second.size()), second);
    EXPECT_EQ(VsmProgramOtp(hub, file(configBlock(40, 3))), vsm_program::kOtpUnreadable);  // no room
}

TEST_F(VsmProgramming, FilesAreRefusedBeforeAnythingIsOpened) {
    const std::uint8_t hub = hubAt("1-1");
    Bytes bad = configBlock(10, 1);
    bad[3] = 'X';
    const struct {
        std::string path;
        std::int32_t result;
        HubErrorCode lastError;
    } cases[] = {
        {file({}), -8, 0x1002},
        {"/nonexistent/block.bin", -8, 0x1000},
        {file(Bytes(2049, 0x43)), -8, 0x1002},
        {file(bad), -10, 0x1002},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        record(hub).lastError = 0;
        EXPECT_EQ(VsmProgramOtp(hub, cases[i].path), cases[i].result) << i;
        EXPECT_EQ(record(hub).lastError, cases[i].lastError) << i;
    }
    Bytes truncated = configBlock(100, 1);
    truncated.resize(50);  // the entry runs past the file
    EXPECT_EQ(VsmProgramOtp(hub, file(truncated)), -10);
    EXPECT_EQ(VsmProgramSpi(record(hub).devicePath, file({})), -6);
    EXPECT_EQ(VsmProgramSpi(record(hub).devicePath, "/nonexistent/image.bin"), 0x1000);
    EXPECT_TRUE(usb().transferLog().empty());
    EXPECT_EQ(otp("box", 0, 8), Bytes(8, 0));
}

TEST_F(VsmProgramming, WhatOtpReadsBackMustBeTheBlock) {
    const std::uint8_t hub = hubAt("1-1");
    // The device burns the block's own length; bytes the file carries behind it are not burned.
    Bytes trailing = configBlock(20, 1);
    trailing.push_back(0x5A);
    EXPECT_EQ(VsmProgramOtp(hub, file(trailing)), -13);  // a mismatch, reported as a failed program

    // Firmware that reports the block burned while the OTP already held those bytes: the block
    // cannot be found.
    struct NothingBurned : CVsmAccessImpl {
        std::int32_t ProgramOtpCommand(std::uint16_t, const std::uint8_t*, std::uint32_t) override { return 0; }
    } access;
    ASSERT_EQ(access.Open(record(hub).devicePath, 200), 0);
    const Bytes block = configBlock(20, 2);
    EXPECT_EQ(VsmProgramOtpBlock(&access, record(hub).devicePath, block.data(), static_cast<std::uint32_t>(block.size())),
              vsm_program::kInvalidBlock);
    EXPECT_EQ(VsmProgramOtpBlock(&access, record(hub).devicePath, block.data(), static_cast<std::uint32_t>(block.size())),
              vsm_program::kInvalidBlock);
    access.Close();
    EXPECT_EQ(VsmProgramOtpBlock(nullptr, "", block.data(), 1), vsm_program::kNoAccess);
}

TEST_F(VsmProgramming, PseudoOtpGoesIntoTheFlash) {
    const Bytes block = configBlock(300, 4);
    // Inside a firmware image: the whole image is rewritten around the block.
    std::uint8_t hub = hubAt("1-2");
    record(hub).configInSpi = 1;
    ASSERT_EQ(VsmProgramOtp(hub, file(block)), 0);
    EXPECT_EQ(flash("img", 0xF01E, block.size()), block);
    EXPECT_EQ(flash("img", 0, 4), (Bytes{0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(flash("img", 0xF000, 2), (Bytes{0x55, 0x66}));
    EXPECT_EQ(flash("img", 0xFFFA, 4), (Bytes{'2', 'D', 'F', 'U'}));
    EXPECT_EQ(otp("img", 0, 4), Bytes(4, 0));

    // Without an image only the sector holding the spot is erased.
    hub = hubAt("1-1");
    record(hub).configInSpi = 1;
    ASSERT_EQ(VsmProgramOtp(hub, file(block)), 0);
    EXPECT_EQ(flash("box", 0xF01E, block.size()), block);
    EXPECT_EQ(flash("box", 0x1800, 4), (Bytes{0xA1, 0xA2, 0xA3, 0xA4}));
    EXPECT_EQ(flash("box", 0xF000, 0x1E), Bytes(0x1E, 0xFF));

    // A failed read of the image fails before anything is erased.
    usb().failTransfers(sim::TransferStatus::Stall, 1000,
                        [](const sim::UsbNode&, const sim::SetupPacket& s) { return s.bRequest == 0x03 && s.wValue == 12; });
    hub = hubAt("1-2");
    record(hub).configInSpi = 1;
    EXPECT_EQ(VsmProgramOtp(hub, file(configBlock(300, 9))), -13);
    usb().clearFaults();
    EXPECT_EQ(flash("img", 0xF01E, block.size()), block);
    EXPECT_EQ(flash("img", 0, 4), (Bytes{0x11, 0x22, 0x33, 0x44}));
}

TEST_F(VsmProgramming, AWholeImageTakesOneBlockEraseAndAPageProgramAPage) {
    const Bytes image = pattern(0xFFFF);
    ASSERT_EQ(VsmProgramSpi(record(hubAt("1-2")).devicePath, file(image)), 0);
    EXPECT_EQ(flash("img", 0, image.size()), image);
    EXPECT_EQ(pagePrograms(), 256u);
}

TEST_F(VsmProgramming, AShortImageKeepsTheRestOfItsLastSector) {
    const Bytes image = pattern(0x1010);  // 16 bytes into the sector that holds A1 A2 A3 A4
    ASSERT_EQ(VsmProgramSpi(record(hubAt("1-1")).devicePath, file(image)), 0);
    EXPECT_EQ(flash("box", 0, image.size()), image);
    EXPECT_EQ(flash("box", 0x1010, 0x7F0), Bytes(0x7F0, 0xFF));
    EXPECT_EQ(flash("box", 0x1800, 4), (Bytes{0xA1, 0xA2, 0xA3, 0xA4}));
    EXPECT_EQ(pagePrograms(), 32u);  // two sectors, the second one written back whole
}

// A fault at any transfer of a run, once or from there on: a run that reports success has
// programmed what it was given.
TEST_F(VsmProgramming, NoFaultPassesAsSuccess) {
    const Bytes block = configBlock(40, 5);
    const Bytes image = pattern(600);
    struct Flow {
        const char* name;
        std::function<std::int32_t()> run;
        std::function<bool()> programmed;
    };
    const std::vector<Flow> flows = {
        {"otp", [&] { return VsmProgramOtp(hubAt("1-1"), file(block)); },
         [&] { return otp("box", 0, block.size()) == block; }},
        {"pseudo-otp",
         [&] {
             record(hubAt("1-1")).configInSpi = 1;
             return VsmProgramOtp(hubAt("1-1"), file(block));
         },
         [&] { return flash("box", 0xF01E, block.size()) == block; }},
        {"spi", [&] { return VsmProgramSpi(record(hubAt("1-1")).devicePath, file(image)); },
         [&] { return flash("box", 0, image.size()) == image && flash("box", 0x1800, 4) == Bytes{0xA1, 0xA2, 0xA3, 0xA4}; }},
    };
    for (const Flow& flow : flows) {
        ASSERT_EQ(flow.run(), 0) << flow.name;
        const std::size_t transfers = usb().transferLog().size();
        for (const int failures : {1, 1 << 20}) {
            // Every flash change is made durable on disk, so the flash flows take every few transfers.
            const std::size_t step = (std::string_view(flow.name) == "otp" ? 1 : 6) * (failures == 1 ? 1 : 2);
            for (std::size_t k = 1; k <= transfers; k += step) {
                start();
                auto seen = std::make_shared<std::size_t>(0);
                usb().failTransfers(sim::TransferStatus::Stall, failures,
                                    [=](const sim::UsbNode&, const sim::SetupPacket&) { return ++*seen >= k; });
                const std::int32_t result = flow.run();
                usb().clearFaults();
                if (result == 0) {
                    EXPECT_TRUE(flow.programmed()) << flow.name << " transfer " << k;
                }
                if (failures != 1) {
                    EXPECT_NE(result, 0) << flow.name << " transfer " << k;
                }
            }
        }
        start();
    }
    // The device never opens.
    plat::faults().failNext("CreateFile", 2, 3);
    EXPECT_EQ(VsmProgramOtp(hubAt("1-1"), file(block)), vsm_program::kNotOpened);
    plat::faults().failNext("CreateFile", 2, 3);
    EXPECT_EQ(VsmProgramSpi(record(hubAt("1-1")).devicePath, file(image)), vsm_program::kNotOpened);
}

}  // namespace
}  // namespace discovery
