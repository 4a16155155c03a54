// Programming configuration blocks into a hub's configuration area through the service API, byte
// for byte on each family, and what a failing transfer or a full area leaves behind. Expected
// bytes are written out here from the area's format, not taken from the code under test.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "hub/services/ConfigArea.h"
#include "platform/Time.h"
#include "tests/hub_services/api/ServicesFixture.h"

namespace services {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One hub of every family (and a QH9207 on the firmware with short index records), each alone
// on its root port.
const std::string kFamilies = fiveFamilies(7, R"(
[hub early]
at = 1-6
ports = 5
vid = 0x0424
pid = 0x2921
family = QH9207
sku = QH9207
firmware = 0x0108
[hub fromspi]
at = 1-7
ports = 5
vid = 0x0424
pid = 0x2167
family = QH21XX
sku = QH2166
spi_boot = yes
)");

// Blocks that write one byte: 16-bit and 32-bit addresses.
const Bytes kBlock16 = {0x80, 0x30, 0xF0, 0x01, 0x5A, 0xFF};
const Bytes kBlock16b = {0x80, 0x30, 0xF1, 0x02, 0x11, 0x22, 0xFF};
const Bytes kBlock32 = {0x80, 0xBF, 0x80, 0x30, 0xF0, 0x01, 0x5A, 0xFF};
const Bytes kBlock32b = {0x80, 0xBF, 0x80, 0x30, 0xF1, 0x02, 0x11, 0x22, 0xFF};

std::uint8_t xorOf(const Bytes& b) {
    std::uint8_t x = 0;
    for (std::uint8_t v : b) x ^= v;
    return x;
}

Bytes idx(const Bytes& block, std::uint16_t offset) {
    return {'I', 'D', 'X', xorOf(block), static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset),
            0, static_cast<std::uint8_t>(block.size())};
}

// A machine with one hub of `family` at 1-1, named "hub", with `extra` lines in its section.
std::string oneHub(const std::string& family, const std::string& sku, const std::string& extra = "") {
    return "[host controller 1]\nports = 1\n[hub hub]\nat = 1-1\nports = 5\nvid = 0x0424\npid = 0x2166\nfamily = " +
           family + "\nsku = " + sku + "\n" + extra;
}

class OtpProgrammingTest : public ServicesTest {
protected:
    static sim::HubFirmware& chip(const std::string& name) { return *usb().hub(name)->firmware; }
    static Bytes otp(const std::string& name) {
        auto bytes = chip(name).otp().bytes();
        return {bytes.begin(), bytes.end()};
    }
    static Bytes slice(const Bytes& from, std::size_t at, std::size_t n) {
        return {from.begin() + static_cast<std::ptrdiff_t>(at), from.begin() + static_cast<std::ptrdiff_t>(at + n)};
    }
    static std::string writeFile(const std::string& name, const Bytes& bytes) {
        std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<std::streamsize>(bytes.size()));
        return name;
    }
    // OTP requests (0x00 out, 0x01 in) to the hub at `chain`, as the transfer log has them.
    static int otpTransfers(const std::string& chain, std::uint8_t request) {
        int n = 0;
        for (const auto& t : usb().transferLog()) {
            if (t.chain.rfind(chain + "-", 0) == 0 && t.setup.bRequest == request && (t.setup.bmRequestType & 0x60) == 0x40) ++n;
        }
        return n;
    }
    // Lets a reset hub come back, then opens it again; its index.
    static std::uint8_t reopenAfterReset(const std::string& chain) {
        plat::sleepMs(1000);
        g_hubServices.OrvUsbCloseAllHubs();
        return openHubAt(chain);
    }
    static Bytes readMemory(std::uint8_t hub, std::uint32_t address, std::uint32_t n) {
        Bytes out(n);
        EXPECT_EQ(hubs().ReadMemory(hub, static_cast<std::uint16_t>(address), static_cast<std::uint16_t>(address >> 16),
                                    out.data(), n, nullptr, address > 0xFFFF ? 1 : 0),
                  1);
        return out;
    }
};

struct FamilyCase {
    std::string name, chain;
    std::size_t area, dataStart;
    const Bytes* first;
    const Bytes* second;
    Bytes wordAfterFirst, wordAfterSecond;
};

TEST_F(OtpProgrammingTest, BlocksGoBehindTheStoredOnesWithTheirIndexRecordsOnEveryFamily) {
    const std::vector<FamilyCase> cases = {
        {"qh9207", "1-1", 0x800, 2, &kBlock16, &kBlock16b, {0x01, 0x00}, {0x03, 0x00}},  // second byte inverted
        {"qh21xx", "1-2", 0x2000, 2, &kBlock16, &kBlock16b, {0x00, 0x01}, {0x00, 0x03}},
        {"qh23xx", "1-3", 0x2000, 7, &kBlock16, &kBlock16b, {0x00, 0x01}, {0x00, 0x03}},
        {"qh65xx", "1-4", 0x2000, 2, &kBlock32, &kBlock32b, {0x00, 0x01}, {0x00, 0x03}},
        {"qh17xx", "1-5", 0x2000, 0x12, &kBlock32, &kBlock32b, {0x00, 0x01}, {0x00, 0x03}},
    };
    boot(kFamilies);
    for (const FamilyCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes before = otp(c.name);
        std::uint8_t hub = openHubAt(c.chain);
        ASSERT_EQ(ProgramConfigBlockFromFile(writeFile("first.cfg", *c.first), hub), 1);
        EXPECT_EQ(record(hub).lastError, 0u);
        Bytes area = otp(c.name);
        EXPECT_EQ(slice(area, 0, c.dataStart - 2), slice(before, 0, c.dataStart - 2));  // family bytes kept
        EXPECT_EQ(slice(area, c.dataStart - 2, 2), c.wordAfterFirst);
        EXPECT_EQ(slice(area, c.dataStart, c.first->size()), *c.first);
        EXPECT_EQ(slice(area, c.area - 8, 8), idx(*c.first, static_cast<std::uint16_t>(c.dataStart)));

        // The reset makes the hub boot with the block applied.
        hub = reopenAfterReset(c.chain);
        const std::uint32_t target = c.first == &kBlock32 ? 0xBF8030F0 : 0x30F0;
        EXPECT_EQ(readMemory(hub, target, 1), Bytes{0x5A});

        EXPECT_EQ(OTPProgramHandler(c.second->data(), hub, static_cast<std::uint16_t>(c.second->size())), 0u);
        area = otp(c.name);
        const std::size_t secondAt = c.dataStart + c.first->size();
        EXPECT_EQ(slice(area, c.dataStart - 2, 2), c.wordAfterSecond);
        EXPECT_EQ(slice(area, secondAt, c.second->size()), *c.second);
        EXPECT_EQ(slice(area, c.area - 16, 8), idx(*c.second, static_cast<std::uint16_t>(secondAt)));
        EXPECT_EQ(record(hub).familyHelper->m_indexCount, c.name == "qh9207" ? 9 : 1);
        EXPECT_EQ(GetOtpConfigIndex(hub) & 0xFFFF, c.name == "qh9207" ? 10u : 2u);
    }
}

TEST_F(OtpProgrammingTest, TheShortRecordsOfTheEarlyFirmwareStartAtTheTopOfAFreshArea) {
    boot(kFamilies);
    const std::uint8_t hub = openHubAt("1-6");
    EXPECT_EQ(GetOtpLayoutVersion(hub), 1);
    ASSERT_EQ(OTPProgramHandler(kBlock16.data(), hub, static_cast<std::uint16_t>(kBlock16.size())), 0u);
    const Bytes area = otp("early");
    EXPECT_EQ(slice(area, 0, 2), (Bytes{0x01, 0x00}));
    EXPECT_EQ(slice(area, 2, kBlock16.size()), kBlock16);
    EXPECT_EQ(slice(area, 0x7FB, 5), (Bytes{xorOf(kBlock16), 0x00, 0x02, 0x00, 0x06}));
    ASSERT_EQ(OTPProgramHandler(kBlock16b.data(), hub, static_cast<std::uint16_t>(kBlock16b.size())), 0u);
    EXPECT_EQ(slice(otp("early"), 0x7F6, 5), (Bytes{xorOf(kBlock16b), 0x00, 0x08, 0x00, 0x07}));
}

TEST_F(OtpProgrammingTest, ALockRequestSetsTheLockBitOnTheFamiliesThatHaveOne) {
    struct Case {
        std::string name, chain;
        std::size_t word;
        Bytes expected;
        std::uint32_t requestAfter;
    };
    const std::vector<Case> cases = {
        {"qh21xx", "1-2", 0, {0x80, 0x01}, 0},
        {"qh17xx", "1-5", 16, {0x80, 0x01}, 0},
        {"qh23xx", "1-3", 5, {0x00, 0x01}, 1},  // no lock step: the request waits
    };
    boot(kFamilies);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint8_t hub = openHubAt(c.chain);
        record(hub).lockRequest = 1;
        GetOtpConfigIndex(hub);  // counting does not take the request
        EXPECT_EQ(record(hub).lockRequest, 1u);
        const Bytes& block = c.name == "qh17xx" ? kBlock32 : kBlock16;
        ASSERT_EQ(OTPProgramHandler(block.data(), hub, static_cast<std::uint16_t>(block.size())), 0u);
        EXPECT_EQ(slice(otp(c.name), c.word, 2), c.expected);
        EXPECT_EQ(record(hub).lockRequest, c.requestAfter);
        if (c.requestAfter == 0) {
            // Locked: the next file is refused as a full area, with nothing written and no retry.
            const Bytes before = otp(c.name);
            LogCapture::newText();
            usb().clearTransferLog();
            EXPECT_EQ(ProgramConfigBlockFromFile(writeFile("next.cfg", block), hub), 0);
            EXPECT_EQ(record(hub).lastError, 0x3000u);
            EXPECT_EQ(otpTransfers(c.chain, 0x00), 0);
            EXPECT_EQ(otp(c.name), before);
            EXPECT_NE(LogCapture::newText().find("OTP configuration area is locked"), std::string::npos);
        }
    }
}

TEST_F(OtpProgrammingTest, ADamagedRecordIsInvalidatedAndTheBlockPlacedBehindEveryProgrammedByte) {
    // A 6-byte block at 2 whose record carries a wrong XOR, and a stray programmed byte at 9.
    boot(oneHub("QH21XX", "QH2166", "otp.0x0000 = 00 01 80 30 F0 01 5A FF 00 7E\notp.0x1FF8 = 49 44 58 00 00 02 00 06\n"));
    const std::uint8_t hub = openHubAt("1-1");
    ASSERT_EQ(OTPProgramHandler(kBlock16b.data(), hub, static_cast<std::uint16_t>(kBlock16b.size())), 0u);
    const Bytes area = otp("hub");
    EXPECT_EQ(area[0x1FFB], 0xFF);  // the damaged record's XOR: it no longer matches any block
    EXPECT_EQ(slice(area, 10, kBlock16b.size()), kBlock16b);
    EXPECT_EQ(slice(area, 0x1FF0, 8), idx(kBlock16b, 10));
    EXPECT_EQ(slice(area, 0, 2), (Bytes{0x00, 0x03}));

    // With the no-retry flag a damaged block still counts.
    boot(oneHub("QH21XX", "QH2166", "otp.0x0000 = 00 01 80 30 F0 01 5A FF\notp.0x1FF8 = 49 44 58 00 00 02 00 06\n"));
    const std::uint8_t again = openHubAt("1-1");
    record(again).noRetry = 1;
    ASSERT_EQ(OTPProgramHandler(kBlock16b.data(), again, static_cast<std::uint16_t>(kBlock16b.size())), 0u);
    EXPECT_EQ(otp("hub")[0x1FFB], 0x00);
    EXPECT_EQ(slice(otp("hub"), 8, kBlock16b.size()), kBlock16b);
}

TEST_F(OtpProgrammingTest, AReadBackMismatchIsRetriedOnceUnlessTheNoRetryFlagIsSet) {
    // A defective cell in the index word: the block's bit never reads back.
    for (const std::uint32_t noRetry : {0u, 1u}) {
        SCOPED_TRACE(noRetry);
        boot(oneHub("QH21XX", "QH2166"));
        const std::uint8_t hub = openHubAt("1-1");
        chip("hub").setOtpBitsStuckClear(1, 0xFF);
        record(hub).noRetry = noRetry;
        usb().clearTransferLog();
        EXPECT_EQ(ProgramConfigBlockFromFile(writeFile("block.cfg", kBlock16), hub), 0);
        EXPECT_EQ(record(hub).lastError, 24u);
        EXPECT_EQ(otpTransfers("1-1", 0x00), noRetry != 0 ? 8 : 16);  // 1024-byte pieces
        const std::string log = LogCapture::newText();
        EXPECT_NE(log.find("OTP Configuration Failed... error 24"), std::string::npos);
    }
}

TEST_F(OtpProgrammingTest, ABlockThatDoesNotFitOrAFullIndexWordIsRefusedBeforeAnyWrite) {
    struct Case {
        std::string family, sku, otpLine;
        std::size_t length;
        HubErrorCode expected;
    };
    const std::vector<Case> cases = {
        {"QH9207", "QH9207", "", 0x7F8 - 2, 0x3000},     // exactly the free space
        {"QH9207", "QH9207", "", 0x7F8 - 3, 0},          // one byte less fits
        {"QH9207", "QH9207", "otp.0 = FF 00\n", 6, 0x3000},  // eight blocks stored
        {"QH21XX", "QH2166", "otp.0 = 7F FF\n", 6, 0x3000},  // fifteen blocks and the lock bit
        {"QH21XX", "QH2166", "otp.0 = 80 01\notp.0x1FF8 = 49 44 58 E4 00 02 00 06\notp.2 = 80 30 F0 01 5A FF\n", 6,
         0x3000},                                            // one block, locked
        {"QH21XX", "QH2166", "otp.0 = 80 00\n", 6, 0x3000},  // locked before any block
        {"QH17XX", "QH1729", "otp.0x10 = 80 00\n", 8, 0x3000},
        {"QH21XX", "QH2166", "", 0, 0x1002},
        {"QH21XX", "QH2166", "", 0x2001, 0x1002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family + " " + c.otpLine + std::to_string(c.length));
        boot(oneHub(c.family, c.sku, c.otpLine));
        const std::uint8_t hub = openHubAt("1-1");
        const Bytes before = otp("hub");
        usb().clearTransferLog();
        Bytes block(c.length, 0x01);
        if (!block.empty()) block.back() = 0xFF;
        EXPECT_EQ(OTPProgramHandler(block.data(), hub, static_cast<std::uint16_t>(c.length)), c.expected);
        if (c.expected != 0) {
            EXPECT_EQ(otpTransfers("1-1", 0x00), 0);
            EXPECT_EQ(otp("hub"), before);
        }
    }
}

TEST_F(OtpProgrammingTest, AWholeAreaImageIsWrittenAsItIsAndVerified) {
    boot(oneHub("QH9207", "QH9207"));
    const std::uint8_t hub = openHubAt("1-1");
    Bytes image(0x800, 0);
    image[0] = 0x01;
    std::copy(kBlock16.begin(), kBlock16.end(), image.begin() + 2);
    const Bytes record = idx(kBlock16, 2);
    std::copy(record.begin(), record.end(), image.begin() + 0x7F8);
    ASSERT_EQ(ProgramConfigBlockFromFile(writeFile("area.cfg", image), hub), 1);
    EXPECT_EQ(otp("hub"), image);

    // One byte more than the area is not a configuration.
    image.push_back(0);
    EXPECT_EQ(ProgramConfigBlockFromFile(writeFile("long.cfg", image), hub), 0);
    EXPECT_EQ(this->record(hub).lastError, 0x1002u);
    EXPECT_EQ(ProgramConfigBlockFromFile("missing.cfg", hub), 0);
    EXPECT_EQ(this->record(hub).lastError, 0x1000u);
}

TEST_F(OtpProgrammingTest, AHubRunningFromSpiFlashGetsTheBlockInItsPseudoOtpArea) {
    boot(oneHub("QH21XX", "QH2166", "spi_boot = yes\n"));
    std::uint8_t hub = openHubAt("1-1");
    ASSERT_EQ(ProgramConfigBlockFromFile(writeFile("first.cfg", kBlock16), hub), 1);
    EXPECT_EQ(record(hub).familyHelper->m_indexCount, 0);
    const auto flash = chip("hub").flash().bytes();
    EXPECT_EQ(Bytes(flash.begin() + 0x10000, flash.begin() + 0x10002), (Bytes{0xFF, 0xFE}));
    EXPECT_EQ(Bytes(flash.begin() + 0x10002, flash.begin() + 0x10008), kBlock16);
    EXPECT_EQ(Bytes(flash.begin() + 0x11FF8, flash.begin() + 0x12000), idx(kBlock16, 2));
    EXPECT_EQ(otp("hub"), Bytes(0x2000, 0));

    hub = reopenAfterReset("1-1");
    EXPECT_EQ(readMemory(hub, 0x30F0, 1), Bytes{0x5A});
    EXPECT_EQ(GetOtpConfigIndex(hub) & 0xFFFF, 1u);
    ASSERT_EQ(OTPProgramHandler(kBlock16b.data(), hub, static_cast<std::uint16_t>(kBlock16b.size())), 0u);
    EXPECT_EQ(chip("hub").flash().bytes()[0x10001], 0xFC);
}

// Each OTP transfer of a programming failing once: the programming never reports success, and
// when the failure comes before the first write the OTP is as it was.
TEST_F(OtpProgrammingTest, AFailingOtpTransferNeverGivesSuccess) {
    constexpr int kTransfers = 24;  // area read, write and read-back, 8 pieces each
    for (int failing = 1; failing <= kTransfers; ++failing) {
        SCOPED_TRACE(failing);
        boot(oneHub("QH21XX", "QH2166"));
        const std::uint8_t hub = openHubAt("1-1");
        const Bytes before = otp("hub");
        int seen = 0;
        usb().failTransfers(sim::TransferStatus::Stall, 1, [&](const sim::UsbNode&, const sim::SetupPacket& s) {
            return (s.bRequest == 0x00 || s.bRequest == 0x01) && (s.bmRequestType & 0x60) == 0x40 && ++seen == failing;
        });
        EXPECT_NE(OTPProgramHandler(kBlock16.data(), hub, static_cast<std::uint16_t>(kBlock16.size())), 0u);
        if (failing <= 8) {
            EXPECT_EQ(otp("hub"), before);
        }
    }
}

TEST_F(OtpProgrammingTest, AFailedStatusReadOrResetDoesNotChangeTheResult) {
    boot(oneHub("QH21XX", "QH2166"));
    std::uint8_t hub = openHubAt("1-1");
    usb().failTransfers(sim::TransferStatus::Stall, 1, [](const sim::UsbNode&, const sim::SetupPacket& s) {
        return s.bRequest == 0x04 && s.wValue == 0x411D && s.wLength == 1;
    });
    EXPECT_EQ(OTPProgramHandler(kBlock16.data(), hub, static_cast<std::uint16_t>(kBlock16.size())), 0u);
    EXPECT_EQ(record(hub).otpStatus, 1u);  // the status read as 0
    usb().failTransfers(sim::TransferStatus::Stall, -1, [](const sim::UsbNode&, const sim::SetupPacket& s) {
        return s.bRequest == 0x03 && s.wValue == 0x080A;
    });
    EXPECT_EQ(ProgramConfigBlockFromFile(writeFile("b.cfg", kBlock16b), hub), 1);
    EXPECT_NE(LogCapture::newText().find("updated into OTP successfully"), std::string::npos);
}

}  // namespace
}  // namespace services
