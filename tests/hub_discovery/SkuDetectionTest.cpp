// SKU detection: every chip generation reads its part from the identification and strap
// registers the machine's hub holds for the SKU it is described with (and, on QH17XX revision
// 0xA0 booting from ROM, from the identification word in OTP).

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "tests/hub_discovery/DiscoveryFixture.h"

namespace discovery {
namespace {

struct SkuCase {
    const char* family;
    const char* sku;      // the part the machine's hub holds the registers of
    const char* extra;    // further description lines: registers written over, revision, boot
    const char* expected;
};

constexpr SkuCase kCases[] = {
    {"QH9207", "QH9206-1050", "", "QH9206-1050"},  // no strap flag, all four markers 0xD7
    {"QH9207", "QH9206", "", "QH9206"},
    {"QH9207", "QH9209", "", "QH9209"},            // two strap flags
    {"QH9207", "QH9206", "memory.0x30FB = 00\n", "QH9209"},  // both nibbles of 0x30FB zero
    {"QH9207", "QH9207", "", "QH9207"},
    {"QH9207", "QH0890-1070", "", "QH0890-1070"},  // the upper mode: bond and free counts
    {"QH9207", "QH6274", "", "QH6274"},
    {"QH9207", "QH36876", "", "QH36876"},          // the port mode ends the detection early
    {"QH21XX", "QH2166", "", "QH2166"},
    {"QH21XX", "QH2166", "memory.0x4120 = 12 05\n", "QH125"},  // no leading zero for 0x05
    {"QH23XX", "QH2371", "memory.0x4130 = 00\n", "QH2"},       // bit 7 of 0x4130 clear
    {"QH23XX", "QH2371", "", "QH2371"},
    {"QH23XX", "QH2598", "", "QH2598"},
    {"QH65XX", "QH6512", "", "QH6512"},
    {"QH17XX", "QH1779", "", "QH1779"},
    {"QH17XX", "QH1728", "", "QH1728"},
    {"QH17XX", "QH172X", "", "QH172X"},            // kind 1, variant 5: the generic name stays
    {"QH17XX", "QH1727", "", "QH1727"},            // identification word from OTP
    {"QH17XX", "QH1724", "spi_boot = yes\n", "QH1724"},   // ... from memory when booting from SPI
    {"QH17XX", "QH1729", "revision = 0xB0\n", "QH1729"},  // ... or on a later revision
};

// The registers themselves, written over whatever the hub's own SKU put there: these rows do
// not depend on the machine's encoding of a SKU agreeing with the detection.
constexpr SkuCase kLiteralRegisterCases[] = {
    // First generation, mode bits 3 and 4 of 0x0802 clear: no port strap nibble is zero, and
    // 0x413C to 0x413F all hold the marker.
    {"QH9207", "QH9207", "memory.0x0802 = 00\nmemory.0x30FB = 21 31\nmemory.0x413C = D7 D7 D7 D7\n",
     "QH9206-1050"},
    {"QH9207", "QH9207", "memory.0x0802 = 00\nmemory.0x30FB = 21 31\nmemory.0x413C = D7 D7 D7 00\n", "QH9206"},
    // 0x30FB = 0x20: its low nibble is zero, one flag.
    {"QH9207", "QH9207", "memory.0x0802 = 00\nmemory.0x30FB = 20 31\n", "QH9200"},
    // 0x30FB = 0x00 and 0x30FC = 0x01: three flags.
    {"QH9207", "QH9207", "memory.0x0802 = 00\nmemory.0x30FB = 00 01\n", "QH9204"},
    // Seventh type: bits 5 to 8 of the little-endian word at 0xBF800804 give the kind, bits 27
    // to 29 of the identification word (at 0xBFD233F8 from a later revision) the part of kind 1.
    {"QH17XX", "QH1779", "revision = 0xB0\nmemory.0xBF800804 = 20 00 00 00\nmemory.0xBFD233F8 = 00 00 00 08\n",
     "QH1724"},
    {"QH17XX", "QH1779", "revision = 0xB0\nmemory.0xBF800804 = 20 00 00 00\nmemory.0xBFD233F8 = 00 00 00 10\n",
     "QH1729"},
    {"QH17XX", "QH1779", "revision = 0xB0\nmemory.0xBF800804 = 20 00 00 00\nmemory.0xBFD233F8 = 00 00 00 28\n",
     "QH172X"},
    {"QH17XX", "QH1779", "revision = 0xB0\nmemory.0xBF800804 = 40 00 00 00\n", "QH1728"},
    {"QH17XX", "QH1779", "revision = 0xB0\nmemory.0xBF800804 = 20 01 00 00\n", "QH1779"},  // bit 8 set: kind 9
    // Revision 0xA0 booting from ROM: the first OTP group, from offset 12 down, whose first byte
    // has bit 7 set, read big-endian; none of them gives 0.
    {"QH17XX", "QH1779",
     "memory.0xBF800804 = 20 00 00 00\n"
     "otp.0x0 = 90 00 00 00 00 00 00 00 00 00 00 00 88 00 00 00\n",
     "QH1724"},
    {"QH17XX", "QH1779",
     "memory.0xBF800804 = 20 00 00 00\n"
     "otp.0x0 = 10 00 00 00 00 00 00 00 00 00 00 00 10 00 00 00\n",
     "QH1727"},
};

class SkuDetectionTest : public DiscoveryTest {
protected:
    // One hub for each case, on as many 15-port controllers as they need; each must read its
    // expected SKU.
    void expectSkus(std::span<const SkuCase> cases) {
        std::string machine;
        for (std::size_t controller = 1; controller <= (cases.size() + 14) / 15; ++controller) {
            machine += "[host controller " + std::to_string(controller) + "]\nports = 15\n";
        }
        int n = 0;
        for (const SkuCase& c : cases) {
            machine += "[hub sku" + std::to_string(n) + "]\nat = " + std::to_string(1 + n / 15) + "-" +
                       std::to_string(1 + n % 15) + "\nports = 3\nvid = 0x0424\npid = 0x2734\nfamily = " +
                       c.family + "\nsku = " + c.sku + "\n" + c.extra;
            ++n;
        }
        boot(machine);
        ASSERT_EQ(hubs().EnumerateHubs(nullptr), n);
        for (std::uint8_t hub = 0; hub < n; ++hub) {
            const SkuCase& c = cases[hub];
            SCOPED_TRACE(testing::Message() << c.sku << " " << c.extra);
            ASSERT_EQ(hubs().OpenHubByIndex(hub), 1);
            record(hub).lastError = 0x1234;
            std::string sku = "stale";
            EXPECT_EQ(hubs().ReadHubSku(hub, sku), 1);
            EXPECT_EQ(sku, c.expected);
            // The early end of the port-mode part leaves the last error alone.
            EXPECT_EQ(record(hub).lastError, std::string(c.sku) == "QH36876" ? 0x1234u : 0u);
        }
    }
};

TEST_F(SkuDetectionTest, EveryGenerationReadsTheSkuItsRegistersHold) { expectSkus(kCases); }

TEST_F(SkuDetectionTest, LiteralRegisterValuesGiveTheirSku) { expectSkus(kLiteralRegisterCases); }

TEST_F(DiscoveryTest, TheSpiFlashFlagOfTheThirdGenerationComesWithItsSku) {
    boot(R"(
[host controller 1]
ports = 2
[hub flash]
at = 1-1
ports = 3
vid = 0x0424
pid = 0x2734
family = QH23XX
sku = QH2598
[hub plain]
at = 1-2
ports = 3
vid = 0x0424
pid = 0x2734
family = QH23XX
sku = QH2371
)");
    ASSERT_EQ(hubs().EnumerateHubs(nullptr), 2);
    std::string sku;
    for (std::uint8_t hub : {0, 1}) {
        ASSERT_EQ(hubs().OpenHubByIndex(hub), 1);
        ASSERT_EQ(hubs().ReadHubSku(hub, sku), 1);
    }
    EXPECT_EQ(record(0).spiFlashPresent, 1);
    EXPECT_EQ(record(1).spiFlashPresent, 0);
}

TEST_F(DiscoveryTest, AnUnknownGenerationHasNoSku) {
    boot("[host controller 1]\nports = 1\n[hub a]\nat = 1-1\nports = 3\nvid = 0x0424\npid = 0x2734\n"
         "family = QH21XX\nsku = QH2166\n");
    ASSERT_EQ(hubs().EnumerateHubs(nullptr), 1);
    ASSERT_EQ(hubs().OpenHubByIndex(0), 1);
    record(0).asicType = 3;
    std::string sku = "stale";
    EXPECT_EQ(hubs().ReadHubSku(0, sku), 0);
    EXPECT_EQ(sku, "");
    EXPECT_EQ(record(0).lastError, 0xFFFFu);
}

}  // namespace
}  // namespace discovery
