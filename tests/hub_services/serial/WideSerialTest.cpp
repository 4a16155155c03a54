// Configuration files programmed with serial numbers or MAC addresses on the QH65XX and QH17XX
// hubs of the built-in machine (their factory strings, MAC parts where MAC addresses are asked
// for): the file's strings and settings carried into one new block, the block applied by the
// hub at its next boot, the failures and the block-file-only flag.

#include <filesystem>
#include <fstream>
#include <iterator>

#include "hub/services/ConfigArea.h"
#include "hub/services/ConfigImage.h"
#include "platform/Time.h"
#include "sim/DefaultMachine.h"
#include "sim/usb/ConfigArea.h"
#include "sim/usb/HubFirmware.h"
#include "tests/hub_access/LogCapture.h"
#include "tests/hub_services/api/ServicesFixture.h"

namespace services {
namespace {

using Texts = std::vector<std::string>;
using Items = std::vector<std::pair<std::string, std::string>>;

// The built-in machine with its QH65XX and QH17XX as parts that have the controller's network
// functions.
std::string macMachine() {
    std::string text(sim::kDefaultMachine);
    // Each "from" text must occur in the machine description: if find() returned npos, replace()
    // would throw out_of_range and the test would end there. Only the first occurrence is changed,
    // and the size comes from a string_view so that the terminating zero is not counted.
    for (const auto& [from, to] : {std::pair{"sku = QH1729", "sku = QH1727"}, std::pair{"sku = QH6512", "sku = QH6546"}}) {
        text.replace(text.find(from), std::string_view(from).size(), to);
    }
    return text;
}

// The chain finds the hub through the services. The name finds the same hub in the simulator, so
// both must point to one device.
struct Hub {
    const char* chain;
    const char* name;
    const char* serial2;  // the item the second serial number goes to
};
constexpr Hub kQH17{"1-4", "qh17xx", "usb3serial"};
constexpr Hub kQH65{"2-1-3", "qh65xx", "secondary_serial"};

class WideSerialTest : public ServicesTest {
protected:
    void TearDown() override {
        // remove_all rather than remove, because one test puts a directory under this name.
        // Neither call minds when there is nothing to delete.
        std::filesystem::remove_all("bConfig.cfg");
        std::remove("in.cfg");
        ServicesTest::TearDown();
    }

    std::uint8_t open(const Hub& hub, bool fileOnly, bool macParts = false) {
        boot(macParts ? macMachine() : std::string(sim::kDefaultMachine));
        const std::uint8_t index = openHubAt(hub.chain);
        // The flag lives in the record of the opened hub, so it can be set only once openHubAt has
        // given the index.
        record(index).blockFileOnly = fileOnly ? 1 : 0;
        return index;
    }

    // The block the items build on the open hub, kept as "in.cfg".
    void makeInput(std::uint8_t hub, const Items& items) {
        Texts names, values;
        for (const auto& [n, v] : items) {
            names.push_back(n);
            values.push_back(v);
        }
        // A failed ASSERT in a helper leaves only the helper. The calling test still goes on, and
        // its own checks then fail as well.
        ASSERT_EQ(FamilyHelperOf(hub)->program_widgets_values(hub, names, values, 1, "in.cfg"), 1);
    }

    Texts read(std::uint8_t hub, const Texts& names) {
        Texts values;
        // EXPECT and not ASSERT, since gtest's fatal checks need a function returning void. The
        // values come back in the order of the names, which lets callers compare whole lists.
        EXPECT_EQ(g_hubServices.get_widgets_values(names, values, hub), 1);
        return values;
    }

    // Lets the hub apply "bConfig.cfg" as it would at boot.
    void applyOutput(const Hub& hub) {
        std::ifstream in("bConfig.cfg", std::ios::binary);
        const std::vector<std::uint8_t> block{std::istreambuf_iterator<char>(in), {}};
        // A file that could not be opened also ends up as an empty vector, so this one check
        // covers both a missing and an empty block.
        ASSERT_FALSE(block.empty());
        // The block goes straight into the simulated firmware's memory, without a reset, so the
        // caller's hub index stays in use for the reads that follow.
        sim::applyConfigBlock(block, true, usb().hub(hub.name)->firmware->memory());
    }

    // After the reset that programming ends with: the hub at `chain` opened again.
    std::uint8_t reopen(const Hub& hub) {
        plat::sleepMs(1000);
        // Closing the hubs ends the use of the old index. Callers must go on with the one returned
        // here.
        g_hubServices.OrvUsbCloseAllHubs();
        return openHubAt(hub.chain);
    }
};

TEST_F(WideSerialTest, WithoutAFileTheSerialsJoinTheHubsStrings) {
    for (const Hub& h : {kQH17, kQH65}) {
        SCOPED_TRACE(h.name);
        const std::uint8_t hub = open(h, true);
        // Reads away what booting and opening logged, so the text taken after the call belongs to
        // that call alone.
        LogCapture::newText();
        ASSERT_EQ(g_hubServices.program_file("missing.cfg", hub, "SN-1", "SN-2"), 1);
        const std::string log = LogCapture::newText();
        EXPECT_NE(log.find("Could not Read Input file missing.cfg"), std::string::npos);
        EXPECT_NE(log.find("CreateOtpBinFile   created the file bConfig.cfg"), std::string::npos);
        applyOutput(h);
        // Only the two serial numbers were given, so the manufacturer, product and MAC address
        // must still read as the hub's own. Wrapping one name in std::string makes the comparison
        // one of characters, not of pointers.
        EXPECT_EQ(read(hub, {"manufacturer", "product", "serial", h.serial2, "hce1_macaddr"}),
                  (Texts{"Orvane", "USB2 Hub", "SN-1", "SN-2",
                         h.name == std::string("qh17xx") ? "00:80:F0:00:00:01" : "00:80:F0:00:00:03"}));
    }
}

TEST_F(WideSerialTest, TheFilesStringsAndSettingsGoIntoOneNewBlockProgrammedIntoOtp) {
    for (const Hub& h : {kQH17, kQH65}) {
        SCOPED_TRACE(h.name);
        std::uint8_t hub = open(h, false);
        // "old" must lose to the serial number passed in the call. The language is given in
        // hexadecimal but read back in decimal: 0407 is 4 * 256 + 7 = 1031.
        makeInput(hub, {{"manufacturer", "Maker"}, {"hce_product", "Controller 7"}, {"serial", "old"},
                        {"hce1_string3", "Third"}, {"hce_languageid", "0407"}});
        ASSERT_EQ(g_hubServices.program_file("in.cfg", hub, "SN-9", "SN-10"), 1);
        EXPECT_NE(LogCapture::newText().find("otp config block programmed successfully"), std::string::npos);
        hub = reopen(h);
        // The items named neither in the file nor in the call, such as "USB2 Hub" and the
        // controller's "Orvane", show that a new block leaves the other strings as they were.
        EXPECT_EQ(read(hub, {"manufacturer", "product", "serial", h.serial2, "hce_manufacturer", "hce_product",
                             "hce1_string3", "hce_languageid"}),
                  (Texts{"Maker", "USB2 Hub", "SN-9", "SN-10", "Orvane", "Controller 7", "Third", "1031"}));
    }
}

TEST_F(WideSerialTest, MacAddressesReplaceTheFilesAndSerialsOnlyWhenWanted) {
    for (const Hub& h : {kQH17, kQH65}) {
        SCOPED_TRACE(h.name);
        std::uint8_t hub = open(h, false, true);
        makeInput(hub, {{"serial", "FILE-1"}, {"hce1_macaddr", "AA:AA:AA:AA:AA:AA"}, {"hce2_product", "Second"}});
        // With the last argument 0, S1 and S2 are ignored: the file's FILE-1 stays and the second
        // serial number reads empty. The MAC addresses replace the file's in either case, and are
        // taken with colons or as twelve bare digits.
        ASSERT_EQ(g_hubServices.program_file_MAC(hub, "in.cfg", "S1", "S2", "01:02:03:04:05:06", "0A0B0C0D0E0F", 0),
                  1);
        hub = reopen(h);
        EXPECT_EQ(read(hub, {"serial", h.serial2, "hce1_macaddr", "hce2_macaddr", "hce2_product"}),
                  (Texts{"FILE-1", "", "01:02:03:04:05:06", "0A:0B:0C:0D:0E:0F", "Second"}));
        // The same hub is programmed a second time without a new boot of the machine, so these
        // values must win over those the first block stored.
        ASSERT_EQ(g_hubServices.program_file_MAC(hub, "in.cfg", "S1", "S2", "11:12:13:14:15:16", "21:22:23:24:25:26", 1),
                  1);
        hub = reopen(h);
        EXPECT_EQ(read(hub, {"serial", h.serial2, "hce1_macaddr"}), (Texts{"S1", "S2", "11:12:13:14:15:16"}));
    }
}

TEST_F(WideSerialTest, MacProgrammingOnlyOnPartsThatHaveIt) {
    struct Case {
        const char* chain;
        const char* message;
    };
    // The unchanged machine is used here, whose QH1729 and QH6512 are the very parts macMachine()
    // swaps out.
    for (const Case& c : {Case{"1-3-2", "MAC Address programming not supported"},
                          Case{"1-4", "QH1729 does not support MAC Address programming"},
                          Case{"2-1-3", "QH6512 does not support MAC Address programming"}}) {
        SCOPED_TRACE(c.chain);
        boot(sim::kDefaultMachine);
        const std::uint8_t hub = openHubAt(c.chain);
        record(hub).realDevice = 0;
        LogCapture::newText();
        // The missing input file is not what makes this fail, as program_file accepts one; the
        // refusal comes from the part, which the message and last error 2 confirm.
        EXPECT_EQ(g_hubServices.program_file_MAC(hub, "missing.cfg", "S1", "S2", "01:02:03:04:05:06",
                                                 "01:02:03:04:05:07", 1),
                  0);
        EXPECT_NE(LogCapture::newText().find(c.message), std::string::npos);
        EXPECT_EQ(record(hub).lastError, 2u);
        EXPECT_FALSE(std::filesystem::exists("bConfig.cfg"));
    }
}

TEST_F(WideSerialTest, EqualBitRecordsMergeIntoOne) {
    // The length 33 is spelled out below because the bytes contain zeros, at which a plain C
    // string would end: 2 + 3 * 7 for the first group, 2 + 7 for the second and 1 for the closing
    // FF. The stream is a temporary, so the file is closed before program_file reads it.
    const std::uint8_t hub = open(kQH17, true);
    // Three set-bits bytes at one address, then a clear-bits one.
    std::ofstream("in.cfg", std::ios::binary)
        << std::string("\xFE\x01\x80\xBF\x80\x31\x00\x01\x01\x80\xBF\x80\x31\x00\x01\x02"
                       "\x80\xBF\x80\x31\x00\x01\x04\xFE\x02\x80\xBF\x80\x31\x00\x01\x08\xFF", 33);
    ASSERT_EQ(g_hubServices.program_file("in.cfg", hub, "S1", "S2"), 1);
    Texts names, texts;
    std::vector<ConfigWriteRecord> records(8192);
    std::int32_t count = 0;
    record(hub).realDevice = 0;  // bit operations only
    ASSERT_EQ(LoadConfigImage(hub, "bConfig.cfg", names, texts, count, records.data()), kConfigImageDecoded);
    std::vector<std::tuple<std::uint32_t, int, int>> kept;
    for (int i = 0; i < count; ++i) kept.emplace_back(records[i].address, records[i].mode, records[i].data[0]);
    // The three bytes of the first group combine to 0x01 | 0x02 | 0x04 = 0x07. The 0x08 stays a
    // record of its own despite the equal address, because its mode differs.
    EXPECT_EQ(kept, (std::vector<std::tuple<std::uint32_t, int, int>>{{0xBF803100, 1, 0x07}, {0xBF803100, 2, 0x08}}));
}

TEST_F(WideSerialTest, FailuresLeaveNoFile) {
    // The address travels in two halves: 0xBFD234B8 is matched as wValue 0x34B8 and wIndex 0xBFD2.
    // It is captured by value because the inner predicate is used after this lambda has returned.
    const auto failRead = [](std::uint32_t address) {
        usb().failTransfers(sim::TransferStatus::Stall, 1,
                            [address](const sim::UsbNode&, const sim::SetupPacket& setup) {
                                return setup.bRequest == 0x04 && setup.wValue == (address & 0xFFFF) &&
                                       setup.wIndex == address >> 16;
                            });
    };
    struct Case {
        const char* what;
        Hub hub;
        std::uint32_t failedRead;  // 0: none
        // The contents of in.cfg, written as a C string and so without zero bytes. An empty text
        // makes the test pass the name of a missing file instead.
        const char* file;
        std::uint32_t error;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"a malformed file", kQH17, 0, "\x80\xBF\x80\x31", 8, "Invalid config block"},
        // A failed transfer leaves last error 4.
        {"a string read back for the layout", kQH17, 0xBFD234B8, "", 4, "Failed : "},
        {"the enable byte of a given string", kQH65, 0xBF803015, "", 4, "Failed : ServicesHelp::UpdateHubString"},
        {"the location of the product behind a moved string", kQH65, 0xBFD23470, "", 4, "Failed : "},
        {"the USB3 manufacturer's location word", kQH17, 0xBFCF8016, "", 4, "Failed : CHubQH17XXServicesHelp::UpdateHub3String"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint8_t hub = open(c.hub, true);
        std::ofstream("in.cfg", std::ios::binary) << c.file;
        // Clears whatever opening the hub left, so that the code checked below stems from
        // program_file.
        record(hub).lastError = 0;
        // Set only after the hub is open: the fault strikes once, and a read of the same address
        // during opening would use it up.
        if (c.failedRead != 0) failRead(c.failedRead);
        LogCapture::newText();
        EXPECT_EQ(g_hubServices.program_file(std::string(c.file).empty() ? "missing.cfg" : "in.cfg", hub, "S1", "S2"),
                  0);
        EXPECT_NE(LogCapture::newText().find(c.message), std::string::npos);
        EXPECT_EQ(record(hub).lastError, c.error);
        EXPECT_FALSE(std::filesystem::exists("bConfig.cfg"));
        usb().clearFaults();
    }
}

TEST_F(WideSerialTest, ABlockFileThatCannotBeWrittenIsLastError9) {
    for (const bool fileOnly : {true, false}) {
        const std::uint8_t hub = open(kQH65, fileOnly);
        // Taken before the call, to show afterwards that a block whose file could not be written
        // was not programmed into OTP either, even with the flag off.
        const std::uint32_t stored = GetOtpConfigIndex(hub) & 0xFFFF;
        // A directory of the same name keeps the file from being created.
        std::filesystem::create_directory("bConfig.cfg");
        LogCapture::newText();
        EXPECT_EQ(g_hubServices.program_file("missing.cfg", hub, "S1", "S2"), 0);
        EXPECT_NE(LogCapture::newText().find("CreateOtpBinFile could not create the file bConfig.cfg"), std::string::npos);
        EXPECT_EQ(record(hub).lastError, 9u);
        EXPECT_EQ(GetOtpConfigIndex(hub) & 0xFFFF, stored);
        std::filesystem::remove_all("bConfig.cfg");
    }
}

TEST_F(WideSerialTest, AFailedProgrammingIsReported) {
    for (const Hub& h : {kQH17, kQH65}) {
        SCOPED_TRACE(h.name);
        // The parts with MAC support are needed, as others are refused with last error 2 before
        // any OTP write could fail.
        const std::uint8_t hub = open(h, false, true);
        // Every OTP write request fails.
        usb().failTransfers(sim::TransferStatus::Stall, -1, [](const sim::UsbNode&, const sim::SetupPacket& setup) {
            // The mask keeps the direction and type bits and drops the recipient, leaving vendor
            // requests to the device: 0x41 matches, while 0xC0, a read, does not.
            return (setup.bmRequestType & 0xE0) == 0x40 && setup.bRequest == 0x00;
        });
        LogCapture::newText();
        EXPECT_EQ(g_hubServices.program_file_MAC(hub, "missing.cfg", "S1", "S2", "01:02:03:04:05:06",
                                                 "01:02:03:04:05:07", 1),
                  0);
        EXPECT_NE(LogCapture::newText().find("otp config block programmed failed"), std::string::npos);
        EXPECT_NE(record(hub).lastError, 0u);
        // A fault with count -1 does not run out by itself, so it is lifted before the next hub is
        // opened.
        usb().clearFaults();
    }
}

}  // namespace
}  // namespace services
