// The family helpers: their constants, the two resets and the invalidation of an SPI flash image,
// on the families' simulated hubs.

#include <gtest/gtest.h>

#include <memory>

#include "hub/services/FamilyHelpers.h"
#include "tests/hub_services/api/ServicesFixture.h"

namespace services {
namespace {

// Pins the constants each family helper holds. Other code computes OTP and SPI offsets from them,
// so a changed value here would move data on a real hub.
TEST(FamilyHelper, EachFamilyCarriesItsLayout) {
    struct Row {
        const char* family;
        HubFamilyCode code;
        std::uint16_t area;
        std::uint32_t firmware, merged;
        std::uint16_t statusHigh, statusLow;
        std::uint32_t recipient;
        std::uint8_t spiBit, otpMask;
        std::uint16_t lastIndex, dataStart;
        std::uint32_t spiArea;
    };
    // Some columns follow from others and must change together. The merged size is firmware plus
    // area (QH9207: 0x10000 + 0x800 = 0x10800), the last index record starts eight bytes before
    // the area's end (0x2000 - 8 = 0x1FF8), and the SPI area starts where the firmware ends.
    const Row rows[] = {
        {"QH9207", kFamilyQH9207, 0x800, 0x10000, 0x10800, 0x0000, 0x411D, 0, 0x02, 0x04, 0x7F8, 2, 0x10000},
        {"QH21XX", kFamilyQH21XX, 0x2000, 0x10000, 0x12000, 0x0000, 0x411D, 0, 0x02, 0x04, 0x1FF8, 2, 0x10000},
        {"QH23XX", kFamilyQH23XX, 0x2000, 0x10000, 0x12000, 0x0000, 0x411D, 0, 0x02, 0x04, 0x1FF8, 7, 0x10000},
        {"QH65XX", kFamilyQH65XX, 0x2000, 0x40000, 0x42000, 0xBFD2, 0x3400, 1, 0x08, 0x20, 0x1FF8, 2, 0x40000},
        {"QH17XX", kFamilyQH17XX, 0x2000, 0x40000, 0x42000, 0xBFD2, 0x3400, 1, 0x10, 0x20, 0x1FF8, 0x12, 0x40000},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.family);
        // Starts at a value that no row expects, so the check of the code below passes only if the
        // factory really wrote its output argument.
        HubFamilyCode code = kFamilyOtherFilterDevice;
        const std::unique_ptr<ServicesHelp> h(CreateFamilyHelper(r.family, code));
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(code, r.code);
        EXPECT_EQ(h->m_areaSize, r.area);
        EXPECT_EQ(h->m_firmwareSize, r.firmware);
        EXPECT_EQ(h->m_mergedImageSize, r.merged);
        EXPECT_EQ(h->m_statusRegisterHigh, r.statusHigh);
        EXPECT_EQ(h->m_statusRegisterLow, r.statusLow);
        EXPECT_EQ(h->m_statusRecipient, r.recipient);
        EXPECT_EQ(h->m_spiConfigBit, r.spiBit);
        EXPECT_EQ(h->m_otpStatusMask, r.otpMask);
        EXPECT_EQ(h->m_lastIndexRecord, r.lastIndex);
        EXPECT_EQ(h->m_dataStart, r.dataStart);
        EXPECT_EQ(h->m_spiAreaOffset, r.spiArea);
    }
    // An unknown family name must give a null helper, so callers have to test the result before
    // using it.
    HubFamilyCode code = kFamilyQH9207;
    EXPECT_EQ(CreateFamilyHelper("VESKARD", code), nullptr);
}

// A machine with one hub of `family` at 1-1.
std::string oneHub(const std::string& family, const std::string& sku, const std::string& extra = "") {
    // The extra text comes last and so falls into the hub's section. Each line in it needs its own
    // newline. Vendor and product id are the same for all families here; only family and sku tell
    // the hubs apart.
    return "[host controller 1]\nports = 1\n[hub hub]\nat = 1-1\nports = 5\nvid = 0x0424\npid = 0x2166\nfamily = " +
           family + "\nsku = " + sku + "\n" + extra;
}

// Writes of hub memory at `address` in the transfer log.
std::vector<std::vector<std::uint8_t>> writesAt(std::uint16_t address) {
    std::vector<std::vector<std::uint8_t>> writes;
    for (const auto& t : sim::machine().usb().transferLog()) {
        // Matches only the 16 bits in wValue and neither the index nor the device, so a 32-bit
        // address with the same low half would count too. Clear the log just before the call under
        // test.
        if (t.setup.bRequest == 0x03 && !t.setup.deviceToHost() && t.setup.wValue == address) writes.push_back(t.data);
    }
    return writes;
}

TEST_F(ServicesTest, ResetHubViaVsmSetsTheSoftResetBitFirstExceptOnTheQH65XX) {
    boot(oneHub("QH21XX", "QH2166", "memory.0x0804 = 01\n"));
    std::uint8_t hub = openHubAt("1-1");
    usb().clearTransferLog();
    record(hub).familyHelper->ResetHubViaVsm(hub);
    // The seeded 0x01 must survive: 0x01 with 0x04 added gives 0x05. A helper writing a bare 0x04
    // would fail here.
    EXPECT_EQ(writesAt(0x0804), (std::vector<std::vector<std::uint8_t>>{{0x05}}));
    EXPECT_NE(LogCapture::newText().find("Resetting device using VSM Hub Controller Enable command"), std::string::npos);

    // Booting again replaces the simulated machine, so the hub has to be opened anew and the old
    // index and record are not used further.
    boot(oneHub("QH65XX", "QH6512"));
    hub = openHubAt("1-1");
    usb().clearTransferLog();
    record(hub).familyHelper->ResetHubViaVsm(hub);
    EXPECT_TRUE(writesAt(0x0804).empty());
    EXPECT_NE(LogCapture::newText().find("Resetting device using VSM Hub Controller Enable command"), std::string::npos);
}

TEST_F(ServicesTest, TheQH9207InvalidatesItsImageWithAProgramRunFromRam) {
    boot(oneHub("QH9207", "QH9207"));
    const std::uint8_t hub = openHubAt("1-1");
    usb().clearTransferLog();
    EXPECT_EQ(record(hub).familyHelper->InvalidateSPIImage(hub), 1);
    EXPECT_EQ(writesAt(0x0844), (std::vector<std::vector<std::uint8_t>>{{0x10, 0x02}}));
    // Must stop the test on a mismatch, because the next line indexes the first write. The whole
    // program is expected in a single transfer.
    ASSERT_EQ(writesAt(0x4800).size(), 1u);
    EXPECT_EQ(writesAt(0x4800)[0].size(), 474u);

    // The request that runs the program failing: last error 0x100F.
    usb().failTransfers(sim::TransferStatus::Stall, 1, [](const sim::UsbNode&, const sim::SetupPacket& s) {
        // Stalls just the run request, and once, so the load at 0x4800 before it still succeeds
        // and the error can only come from the start of the program.
        return s.bRequest == 0x05 && s.wValue == 0x8000;
    });
    EXPECT_EQ(record(hub).familyHelper->InvalidateSPIImage(hub), 0);
    EXPECT_EQ(record(hub).lastError, 0x100Fu);
    // The program not loaded: 0x1001, and nothing is run.
    usb().clearTransferLog();
    usb().failTransfers(sim::TransferStatus::Stall, 1, [](const sim::UsbNode&, const sim::SetupPacket& s) {
        return s.bRequest == 0x03 && s.wValue == 0x4800;
    });
    EXPECT_EQ(record(hub).familyHelper->InvalidateSPIImage(hub), 0);
    EXPECT_EQ(record(hub).lastError, 0x1001u);
    EXPECT_TRUE(writesAt(0x0844).empty());
}

TEST_F(ServicesTest, AQH65XXBootingInSqiModeOnRevisionB0CannotInvalidateItsImage) {
    // Besides family and sku only the byte at 0xBF802400 is set, so the SQI boot and the B0
    // revision in the test's name must come from it and the simulator's defaults.
    boot(oneHub("QH65XX", "QH6512", "memory.0xBF802400 = 40\n"));
    const std::uint8_t hub = openHubAt("1-1");
    EXPECT_EQ(record(hub).familyHelper->InvalidateSPIImage(hub), 0);
    EXPECT_EQ(record(hub).lastError, 22u);
}

}  // namespace
}  // namespace services
