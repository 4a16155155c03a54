// The widget services of the hub service API on described hubs: the JSON file, reading values,
// the verification text and the string widgets of configuration files.

#include <filesystem>
#include <fstream>
#include <iterator>

#include "hub/access/SimulatedRegisterMap.h"
#include "platform/Time.h"
#include "tests/hub_access/LogCapture.h"
#include "tests/hub_services/api/ServicesFixture.h"

namespace services {
namespace {

constexpr std::string_view kMachine = R"(
[host controller 1]
ports = 4
[hub gen1]
at = 1-1
ports = 5
vid = 0x0424
pid = 0x2920
family = QH9207
sku = QH9207
memory.0x3000 = 24 04
[hub gen2]
at = 1-2
ports = 5
vid = 0x0424
pid = 0x2166
family = QH21XX
sku = QH2166
memory.0x3013 = 00
)";

class WidgetServicesTest : public ServicesTest {
protected:
    void SetUp() override {
        ServicesTest::SetUp();
        boot(kMachine);
    }
    void TearDown() override {
        std::filesystem::remove_all("DefaultBin");
        std::remove("bConfig.cfg");
        std::remove("in.json");
        std::remove("in.cfg");
        ServicesTest::TearDown();
    }

    static void write(const std::string& path, std::string_view bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static std::vector<std::uint8_t> file(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

TEST_F(WidgetServicesTest, JsonFileBecomesTheBlockFile) {
    const std::uint8_t hub = openHubAt("1-1");
    record(hub).widgetFileOnly = 1;
    // A middle pair of a numeric widget loses its blanks.
    write("in.json", "{\r\n\"vid\":\"12 34\",\r\n\"hubpower\":\"0\"\r\n}");
    ASSERT_EQ(g_hubServices.program_json_file("in.json", hub), 1);
    EXPECT_EQ(file("bConfig.cfg"), (std::vector<std::uint8_t>{0x80, 0x30, 0x00, 0x02, 0x34, 0x12,
                                                               0x84, 0xFE, 0x02, 0x01, 0x80,
                                                               0xFF}));
    EXPECT_EQ(g_hubServices.m_pOtpBinConfig, nullptr);

    // LF line ends; the last pair loses its blanks too.
    write("in.json", "{\n\"hubpower\":\"0\",\n\"vid\":\"12 34\"\n}\n");
    ASSERT_EQ(g_hubServices.program_json_file("in.json", hub), 1);
    EXPECT_EQ(file("bConfig.cfg").size(), 12u);
}

TEST_F(WidgetServicesTest, JsonStringWidgetsKeepTheirBlanksAndCommas) {
    const std::uint8_t hub = openHubAt("1-1");
    record(hub).widgetFileOnly = 1;
    write("in.json", "{\r\n\"manufacturer\":\"My Hub, Inc.\"\r\n}");
    ASSERT_EQ(g_hubServices.program_json_file("in.json", hub), 1);
    EXPECT_EQ(record(hub).stringSets[0].strings[0], "My Hub, Inc.");
}

TEST_F(WidgetServicesTest, RawMemoryEntriesOfAFileLeaveTheFileAsItWas) {
    const std::uint8_t hub = openHubAt("1-1");
    record(hub).widgetFileOnly = 1;
    const std::string entries = "[CRESOLT_CONFIG]\r\nXWRE_412E=07\r\n";
    write("entries.ini", entries);
    write("in.json", "{\r\n\"xdataprogram\":\"entries.ini\"\r\n}");
    ASSERT_EQ(g_hubServices.program_json_file("in.json", hub), 1);
    EXPECT_EQ(file("bConfig.cfg"), (std::vector<std::uint8_t>{0x80, 0x41, 0x2E, 0x01, 0x07, 0xFF}));
    const std::vector<std::uint8_t> after = file("entries.ini");
    EXPECT_EQ(std::string(after.begin(), after.end()), entries);
    std::remove("entries.ini");
}

TEST_F(WidgetServicesTest, UnreadableMalformedOrEmptyJsonProgramsNothing) {
    const std::uint8_t hub = openHubAt("1-1");
    EXPECT_EQ(g_hubServices.program_json_file("missing.json", hub), 0);
    EXPECT_EQ(record(hub).lastError, 0x1011u);
    write("in.json", "{\"vid\":\"1234\"");
    EXPECT_EQ(g_hubServices.program_json_file("in.json", hub), 0);
    EXPECT_EQ(record(hub).lastError, 0x1011u);
    write("in.json", std::string_view("\0{}", 3));
    EXPECT_EQ(g_hubServices.program_json_file("in.json", hub), 0);
    EXPECT_EQ(record(hub).lastError, 8u);
    EXPECT_FALSE(std::filesystem::exists("bConfig.cfg"));
}

TEST_F(WidgetServicesTest, ReadingStopsAtTheFirstFailure) {
    const std::uint8_t hub = openHubAt("1-1");
    std::vector<std::string> values;
    ASSERT_EQ(g_hubServices.get_widgets_values({"vid", "hubpower"}, values, hub), 1);
    EXPECT_EQ(values, (std::vector<std::string>{"1060", "0"}));
    values.clear();
    // The read of "pid" fails: "hubpower" is not read.
    usb().failTransfers(sim::TransferStatus::Stall, 1,
                        [](const sim::UsbNode&, const sim::SetupPacket& setup) {
                            return setup.bRequest == 0x04 && setup.wValue == 0x3002;
                        });
    EXPECT_EQ(g_hubServices.get_widgets_values({"vid", "pid", "hubpower"}, values, hub), 0);
    EXPECT_EQ(values, (std::vector<std::string>{"1060"}));
    EXPECT_EQ(g_hubServices.get_widgets_values({"vid"}, values, 7), 0);
}

TEST_F(WidgetServicesTest, VerificationTextGivesStringsAndHexadecimalNumbers) {
    const std::uint8_t hub = openHubAt("1-2");
    std::string text = "old";
    ASSERT_EQ(g_hubServices.VerifyWidgetValues(text, hub, "manufacturer,vid,hubpower,pid"), 1);
    // The text after the last comma names nothing.
    EXPECT_EQ(text, "NULL,0x424,0x0,");
}

TEST_F(WidgetServicesTest, AConfigBlockFileGivesItsStrings) {
    const std::uint8_t hub = openHubAt("1-1");
    // Manufacturer length 3 at 0x3013, then its characters from 0x3016.
    write("in.cfg", std::string_view("\x80\x30\x13\x01\x03\x82\x06" "A\0b\0c\0\xFF", 14));
    std::vector<std::string> names, values;
    ASSERT_EQ(g_hubServices.LoadConfigFile(hub, "in.cfg", names, values), 1);
    EXPECT_EQ(names, (std::vector<std::string>{"manufacturer"}));
    EXPECT_EQ(values, (std::vector<std::string>{"Abc"}));
}

// An area image: blocks from 0x10, index records from the top.
std::string image(std::size_t size, const std::vector<std::vector<std::uint8_t>>& blocks,
                  const std::vector<bool>& goodXor, std::uint16_t firstOffset = 0x10) {
    std::string bytes(size, '\0');
    std::size_t offset = firstOffset;
    for (std::size_t r = 0; r < blocks.size(); ++r) {
        std::uint8_t x = 0;
        for (std::size_t k = 0; k < blocks[r].size(); ++k) {
            if (offset + k < size) bytes[offset + k] = static_cast<char>(blocks[r][k]);
            x ^= blocks[r][k];
        }
        const std::size_t idx = size - 8 * (r + 1);
        const char record[8] = {'I', 'D', 'X', static_cast<char>(goodXor[r] ? x : x ^ 1),
                                static_cast<char>(offset >> 8), static_cast<char>(offset),
                                static_cast<char>(blocks[r].size() >> 8),
                                static_cast<char>(blocks[r].size())};
        bytes.replace(idx, 8, record, 8);
        offset += blocks[r].size();
    }
    return bytes;
}

const std::vector<std::uint8_t> kManufacturerBlock = {0x80, 0x30, 0x13, 0x01, 0x03, 0x82, 0x06,
                                                      'A',  0,    'b',  0,    'c',  0,    0xFF};
const std::vector<std::uint8_t> kDefaultBlock = {0x80, 0x3C, 0x00, 0xFE, 0x01, 0x01,
                                                 0x20, 0x83, 0x01, 0x20, 0x83, 0x01,
                                                 0x20, 0x83, 0x01, 0x20, 0xFF};

TEST_F(WidgetServicesTest, AnAreaImageSkipsBlocksWithAWrongXor) {
    const std::uint8_t hub = openHubAt("1-1");
    const std::vector<std::uint8_t> other = {0x80, 0x30, 0x06, 0x01, 0x80, 0xFF};
    write("in.cfg", image(2048, {other, other, kManufacturerBlock}, {true, false, true}));
    std::vector<std::string> names, values;
    LogCapture::newText();
    ASSERT_EQ(g_hubServices.LoadConfigFile(hub, "in.cfg", names, values), 1);
    EXPECT_NE(LogCapture::newText().find("Record 1 : Checksum Invalid"), std::string::npos);
    EXPECT_EQ(values, (std::vector<std::string>{"Abc"}));

    // No record at the top slot.
    write("in.cfg", std::string(2048, '\0'));
    EXPECT_EQ(g_hubServices.LoadConfigFile(hub, "in.cfg", names, values), 0);

    // A block that reaches past the image is no block.
    write("in.cfg", image(2048, {kManufacturerBlock}, {true}, 2040));
    LogCapture::newText();
    EXPECT_EQ(g_hubServices.LoadConfigFile(hub, "in.cfg", names, values), 1);
    EXPECT_NE(LogCapture::newText().find("Record 0 : Checksum Invalid"), std::string::npos);

    // Neither empty nor larger than an area.
    write("in.cfg", std::string(8193, '\0'));
    EXPECT_EQ(g_hubServices.LoadConfigFile(hub, "in.cfg", names, values), 0);
}

TEST_F(WidgetServicesTest, A8KImageOfAQH21XXHubIsComparedWithTheDefaultBlock) {
    const std::uint8_t hub = openHubAt("1-2");
    std::vector<std::string> names, values;
    write("in.cfg", image(8192, {kDefaultBlock}, {true}));
    // Without the default block file nothing is loaded.
    EXPECT_EQ(g_hubServices.LoadConfigFile(hub, "in.cfg", names, values), 0);

    std::filesystem::create_directory("DefaultBin");
    write("DefaultBin/QH21X6_SSDisable_V1.06.bin",
          std::string(kDefaultBlock.begin(), kDefaultBlock.end()));
    ASSERT_EQ(g_hubServices.LoadConfigFile(hub, "in.cfg", names, values), 1);
    EXPECT_EQ(record(hub).defaultMatch, 1u);

    std::vector<std::uint8_t> other = kDefaultBlock;
    other[6] = 0x10;
    write("in.cfg", image(8192, {other}, {true}));
    ASSERT_EQ(g_hubServices.LoadConfigFile(hub, "in.cfg", names, values), 1);
    EXPECT_EQ(record(hub).defaultMatch, 0u);
}

TEST_F(WidgetServicesTest, JsonValuesRoundTripThroughTheHubsOtp) {
    std::uint8_t hub = openHubAt("1-2");
    write("in.json",
          "{\r\n\"hubpower\":\"0\",\r\n\"languageid\":\"0407\",\r\n\"cdcenable\":\"1\",\r\n"
          "\"usb3uuid\":\"00112233445566778899aabbccddeeff\",\r\n\"compound\":\"1\"\r\n}");
    ASSERT_EQ(g_hubServices.program_json_file("in.json", hub), 1);
    // The hub was reset: it comes back with the configuration applied from its OTP.
    plat::sleepMs(2000);
    g_hubServices.OrvUsbCloseAllHubs();
    hub = openHubAt("1-2");
    std::vector<std::string> values;
    ASSERT_EQ(g_hubServices.get_widgets_values(
                  {"hubpower", "languageid", "cdcenable", "usb3uuid", "compound"}, values, hub),
              1);
    EXPECT_EQ(values, (std::vector<std::string>{"0", "1031", "1",
                                                "00112233445566778899aabbccddeeff", "1"}));
}

}  // namespace
}  // namespace services
