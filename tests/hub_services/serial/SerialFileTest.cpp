// A configuration file programmed with serial numbers on the families with 16-bit addresses, on
// the built-in machine's hubs and their factory strings: what "bConfig.cfg" holds (the file's
// bytes, then a block the hub's own decoder applies), the kept strings, the size limit, the
// block-file-only flag, and a "bConfig.cfg" that cannot be written.

#include <filesystem>
#include <fstream>
#include <iterator>

#include "hub/services/ConfigArea.h"
#include "platform/Time.h"
#include "sim/DefaultMachine.h"
#include "sim/usb/ConfigArea.h"
#include "sim/usb/HubFirmware.h"
#include "tests/hub_access/LogCapture.h"
#include "tests/hub_services/api/ServicesFixture.h"

namespace services {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Texts = std::vector<std::string>;

// A file that cannot be opened reads as empty, so tests check existence or size where the
// difference matters.
Bytes fileBytes(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const std::string& name, const Bytes& bytes) {
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the hub services read it.
    std::ofstream(name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Low byte first with a zero high byte, which is right for ASCII only, and without a terminator:
// "S1" becomes 53 00 31 00.
Bytes utf16(const std::string& text) {
    Bytes out;
    for (char c : text) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

// The range must lie inside the vector, since nothing is checked here. Some callers assert the
// size first for that reason.
Bytes slice(const Bytes& from, std::size_t at, std::size_t n) {
    return {from.begin() + static_cast<std::ptrdiff_t>(at), from.begin() + static_cast<std::ptrdiff_t>(at + n)};
}

// The bytes of [at, at + n) after `block` ran on an empty 16-bit memory.
Bytes applied(const Bytes& block, std::uint32_t at, std::size_t n) {
    // The memory starts as zeros, so a 0 in the result means the block left the byte alone or
    // wrote 0 to it.
    sim::HubMemory memory(0xFFFF);
    sim::applyConfigBlock(block, false, memory);
    Bytes out(n);
    memory.read(at, out);
    return out;
}

class SerialFileTest : public ServicesTest {
protected:
    void TearDown() override {
        // Some tests put a directory in the place of bConfig.cfg; remove_all copes with a file, a
        // directory or nothing there.
        std::filesystem::remove_all("bConfig.cfg");
        std::remove("in.cfg");
        ServicesTest::TearDown();
    }

    // Boots the machine on each call, so every pass of a loop starts from the factory strings. By
    // default only bConfig.cfg is produced and the hub's own memory is left as it was.
    std::uint8_t openBuiltIn(const char* chain, bool fileOnly = true) {
        boot(sim::kDefaultMachine);
        const std::uint8_t hub = openHubAt(chain);
        record(hub).blockFileOnly = fileOnly ? 1 : 0;
        return hub;
    }

    static std::int32_t programFile(std::uint8_t hub, const std::string& path, const std::string& serial,
                                    const std::string& serial2 = "") {
        // Drops older log text, so the next newText() returns only what this call logged.
        LogCapture::newText();
        return g_hubServices.program_file(path, hub, serial, serial2);
    }

    Texts read(std::uint8_t hub, const Texts& names) {
        Texts values;
        EXPECT_EQ(g_hubServices.get_widgets_values(names, values, hub), 1);
        return values;
    }

    // Lets the hub at `chain` apply "bConfig.cfg" to its memory as it would at boot.
    void applyOutput(const char* name) {
        // Goes straight into the simulated firmware's memory, so the output can be checked by
        // reading strings back, without programming or resetting the hub.
        sim::applyConfigBlock(fileBytes("bConfig.cfg"), false, usb().hub(name)->firmware->memory());
    }

    // A block the items build from `items` on the open hub, kept as "in.cfg".
    void makeInput(std::uint8_t hub, const std::vector<std::pair<std::string, std::string>>& items) {
        Texts names, values;
        for (const auto& [n, v] : items) {
            names.push_back(n);
            values.push_back(v);
        }
        // With this flag the items end up in bConfig.cfg, which is then renamed so that the output
        // of program_file cannot overwrite its own input. A failed assertion leaves only this
        // helper: the flag stays set and the calling test goes on.
        record(hub).widgetFileOnly = 1;
        ASSERT_EQ(g_hubServices.set_widgets_values(hub, names, values), 1);
        record(hub).widgetFileOnly = 0;
        std::filesystem::rename("bConfig.cfg", "in.cfg");
    }
};

TEST_F(SerialFileTest, QH9207WithoutAFileWritesTheSerialBehindTheHubsStrings) {
    const std::uint8_t hub = openBuiltIn("1-1");
    const std::uint32_t stored = GetOtpConfigIndex(hub) & 0xFFFF;
    // A missing input file is no error here: the strings are then taken from the hub itself. The
    // second serial has no effect on this hub.
    ASSERT_EQ(programFile(hub, "missing.cfg", "S1", "ignored"), 1);
    EXPECT_NE(LogCapture::newText().find("CreateOtpBinFile   created the file bConfig.cfg"), std::string::npos);
    const Bytes block = fileBytes("bConfig.cfg");
    ASSERT_FALSE(block.empty());
    EXPECT_EQ(block.back(), 0xFF);
    // "Orvane" and "USB2 Hub" stay at 0x3016; the serial follows them, with its length, the
    // strings' enable bit and the language 0x0409.
    EXPECT_EQ(applied(block, 0x3008, 1), Bytes{0x01});
    // From 0x3011: the language 0x0409, the lengths of manufacturer and product left unwritten,
    // and 2 for the two characters of "S1".
    EXPECT_EQ(applied(block, 0x3011, 5), (Bytes{0x04, 0x09, 0x00, 0x00, 0x02}));
    EXPECT_EQ(applied(block, 0x3016, 0x1C), Bytes(0x1C, 0)) << "the kept strings are not written";
    // "Orvane" and "USB2 Hub" have 6 + 8 = 14 characters, which take 0x1C bytes from 0x3016, so
    // the serial starts at 0x3032.
    EXPECT_EQ(applied(block, 0x3032, 6), (Bytes{'S', 0, '1', 0, 0, 0}));
    EXPECT_EQ(record(hub).lastError, 0u);
    EXPECT_EQ(GetOtpConfigIndex(hub) & 0xFFFF, stored) << "only the file was wanted";
}

TEST_F(SerialFileTest, QH9207KeepsTheFilesStringsAndReplacesItsLastByte) {
    const std::uint8_t hub = openBuiltIn("1-1");
    // Manufacturer "Maker" and product "Hub" with their lengths.
    Bytes input = {0x80, 0x30, 0x13, 0x02, 0x05, 0x03, 0x80, 0x30, 0x16, 0x10};
    // Eight characters give the 16 bytes that the run header 0x10 above announces; changing the
    // text means changing the header and the two lengths 5 and 3.
    const Bytes strings = utf16("MakerHub");
    input.insert(input.end(), strings.begin(), strings.end());
    input.push_back(0xFF);
    writeFile("in.cfg", input);
    ASSERT_EQ(programFile(hub, "in.cfg", "S-77"), 1);
    const Bytes out = fileBytes("bConfig.cfg");
    // Guards the slices below, which would otherwise read past a shorter output.
    ASSERT_GT(out.size(), input.size());
    EXPECT_EQ(slice(out, 0, input.size() - 1), slice(input, 0, input.size() - 1));
    // Starts where the input's end mark stood, since the first added byte replaces it; were the
    // mark kept, the decoder would stop there and never reach the serial.
    const Bytes added = slice(out, input.size() - 1, out.size() - input.size() + 1);
    // Only the serial, its length, the enable bit and the language: the kept strings' places
    // are passed over.
    EXPECT_EQ(applied(added, 0x3013, 0x13), (Bytes{0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // The file's strings, not the hub's, set the place: 0x3016 plus 16 bytes of "MakerHub" is
    // 0x3026.
    EXPECT_EQ(applied(added, 0x3026, 10), (Bytes{'S', 0, '-', 0, '7', 0, '7', 0, 0, 0}));
    EXPECT_EQ(applied(added, 0x3011, 2), (Bytes{0x04, 0x09}));

    applyOutput("qh9207");
    EXPECT_EQ(read(hub, {"manufacturer", "product", "serial"}), (Texts{"Maker", "Hub", "S-77"}));
}

TEST_F(SerialFileTest, QH21XXAndQH23XXKeepTheFilesStringsAndWriteBothSerials) {
    struct Case {
        const char* chain;
        const char* name;
        std::vector<std::pair<std::string, std::string>> items;
        Texts strings;  // manufacturer, product, serial, and the same of USB3
    };
    // The QH23XX input names no USB3 strings, so the hub's factory "Orvane" and "USB3 Hub" are
    // expected beside the new serial; the QH21XX input gives all four.
    const std::vector<Case> cases = {
        {"1-2", "qh21xx",
         {{"manufacturer", "Maker Inc"}, {"product", "Hub Seven"}, {"usb3manufacturer", "Maker3"},
          {"usb3product", "Hub Seven 3"}},
         {"Maker Inc", "Hub Seven", "SER-2", "Maker3", "Hub Seven 3", "SER-3"}},
        {"1-3-2", "qh23xx",
         {{"manufacturer", "Maker Inc"}, {"product", "Hub Seven"}},
         {"Maker Inc", "Hub Seven", "SER-2", "Orvane", "USB3 Hub", "SER-3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint8_t hub = openBuiltIn(c.chain);
        makeInput(hub, c.items);
        const Bytes input = fileBytes("in.cfg");
        ASSERT_EQ(programFile(hub, "in.cfg", "SER-2", "SER-3"), 1);
        EXPECT_NE(LogCapture::newText().find("otp config block generation passed"), std::string::npos);
        const Bytes out = fileBytes("bConfig.cfg");
        // The input's last byte is left out of the comparison because the added block takes its
        // place.
        EXPECT_EQ(slice(out, 0, input.size() - 1), slice(input, 0, input.size() - 1));
        applyOutput(c.name);
        EXPECT_EQ(read(hub, {"manufacturer", "product", "serial", "usb3manufacturer", "usb3product", "usb3serial"}),
                  c.strings);
    }
}

TEST_F(SerialFileTest, KeptBytesLeftInABitModeAreFollowedByAWriteModeRecord) {
    const std::uint8_t hub = openBuiltIn("1-1");
    // Sets bit 1 of 0x3008: the decoder is left in set-bits mode.
    const Bytes input = {0x80, 0x30, 0x08, 0xFE, 0x01, 0x01, 0x02, 0xFF};
    writeFile("in.cfg", input);
    ASSERT_EQ(programFile(hub, "in.cfg", "S1"), 1);
    const Bytes out = fileBytes("bConfig.cfg");
    EXPECT_EQ(slice(out, 0, 9), (Bytes{0x80, 0x30, 0x08, 0xFE, 0x01, 0x01, 0x02, 0xFE, 0x00}));
    // The serial is written, not ORed into the memory.
    sim::HubMemory memory(0xFFFF);
    // Bits that are already set show the difference: ORing 'S' (0x53) into 0xF0 would give 0xF3.
    memory.write(0x3032, Bytes{0xF0, 0xF0, 0xF0, 0xF0});
    sim::applyConfigBlock(out, false, memory);
    Bytes serial(4);
    memory.read(0x3032, serial);
    EXPECT_EQ(serial, (Bytes{'S', 0, '1', 0}));
    // Bit 1 from the input and the strings' enable bit 0x01 must both be there.
    EXPECT_EQ(memory.read(0x3008), 0x03);
}

TEST_F(SerialFileTest, AResultLargerThanTheAreaIsRefusedBeforeAnyFile) {
    const std::uint8_t hub = openBuiltIn("1-1");
    ASSERT_EQ(programFile(hub, "missing.cfg", "S1"), 1);
    // The size of the added block is measured rather than written down, so the limits below still
    // hold if the block's layout changes.
    const std::size_t blockSize = fileBytes("bConfig.cfg").size();
    std::filesystem::remove("bConfig.cfg");
    // An input of n bytes gives n - 1 + blockSize: a write run far from the strings, padded.
    const auto inputOf = [](std::size_t n) {
        Bytes input = {0x80, 0x50, 0x00};
        while (input.size() + 1 < n) {
            // Takes one byte off for the run's own header, and n - 1 leaves room for the end mark.
            // For n = 10 the run is 10 - 1 - 3 - 1 = 5 bytes, giving 3 + 1 + 5 + 1 = 10. With one
            // byte left the run is empty and its header alone fills the gap.
            const std::size_t run = std::min<std::size_t>(127, n - 1 - input.size() - 1);
            input.push_back(static_cast<std::uint8_t>(run));
            input.insert(input.end(), run, 0x00);
        }
        input.push_back(0xFF);
        return input;
    };
    struct Case {
        std::size_t inputSize;
        bool fits;
    };
    // The output is one byte shorter than the two parts together, so 2049 - blockSize gives
    // exactly 2048, which fits, and one byte more is refused. An input of 2048 bytes is too large
    // with any added block longer than one byte.
    for (const Case c : {Case{2049 - blockSize, true}, Case{2050 - blockSize, false}, Case{2048, false}}) {
        SCOPED_TRACE(c.inputSize);
        const Bytes input = inputOf(c.inputSize);
        ASSERT_EQ(input.size(), c.inputSize);
        writeFile("in.cfg", input);
        // The hub stays open through the loop, so the error of an earlier pass has to be cleared.
        record(hub).lastError = 0;
        EXPECT_EQ(programFile(hub, "in.cfg", "S1"), c.fits ? 1 : 0);
        EXPECT_EQ(record(hub).lastError, c.fits ? 0u : 0x1002u);
        EXPECT_EQ(std::filesystem::exists("bConfig.cfg"), c.fits);
        if (c.fits) {
            EXPECT_EQ(fileBytes("bConfig.cfg").size(), 2048u);
        }
        // Without this the file from the pass that fits would make the next existence check fail.
        std::filesystem::remove("bConfig.cfg");
    }
}

TEST_F(SerialFileTest, AFileThatCannotBeWrittenFailsWhenOnlyTheFileIsWanted) {
    struct Case {
        const char* chain;
        const char* message;
        std::uint32_t error;
    };
    // Both hubs return 0, but only 1-1 leaves an error code. On 1-2 lastError stays 0, so a caller
    // has to go by the result and not by the error.
    for (const Case c : {Case{"1-1", "CreateOtpBinFile could not create the file bConfig.cfg", 9},
                         Case{"1-2", "otp config block generation failed", 0}}) {
        SCOPED_TRACE(c.chain);
        const std::uint8_t hub = openBuiltIn(c.chain);
        // A directory of that name makes opening the file for writing fail.
        std::filesystem::create_directory("bConfig.cfg");
        record(hub).lastError = 0;
        const std::uint32_t stored = GetOtpConfigIndex(hub) & 0xFFFF;
        EXPECT_EQ(programFile(hub, "missing.cfg", "S1", "S2"), 0);
        EXPECT_NE(LogCapture::newText().find(c.message), std::string::npos);
        EXPECT_EQ(record(hub).lastError, c.error);
        EXPECT_EQ(GetOtpConfigIndex(hub) & 0xFFFF, stored);
        std::filesystem::remove_all("bConfig.cfg");
    }
}

TEST_F(SerialFileTest, AFileThatCannotBeWrittenIsProgrammedFromMemoryWithoutAReset) {
    // With blockFileOnly at 0 the file is only a by-product, so failing to write it does not stop
    // the programming.
    const std::uint8_t hub = openBuiltIn("1-2", false);
    std::filesystem::create_directory("bConfig.cfg");
    ASSERT_EQ(programFile(hub, "missing.cfg", "SER-9", "U3-9"), 1);
    const std::string log = LogCapture::newText();
    EXPECT_NE(log.find("Continue to program with internal buffer"), std::string::npos);
    EXPECT_NE(log.find("otp config block programmed successfully"), std::string::npos);
    EXPECT_EQ(record(hub).lastError, 0u);
    EXPECT_EQ(record(hub).state, kHubOpen) << "no reset";
    EXPECT_EQ(GetOtpConfigIndex(hub) & 0xFFFF, 1u);
    // At its next boot the hub has the serials.
    plat::sleepMs(1000);
    // No reset followed the programming, so the test makes one itself; the hub is then closed and
    // opened again before its strings are read.
    hubs().ResetViaRegisters(hub);
    plat::sleepMs(1000);
    g_hubServices.OrvUsbCloseAllHubs();
    const std::uint8_t again = openHubAt("1-2");
    // The manufacturer was not passed in, so its factory value must survive beside the two new
    // serials.
    EXPECT_EQ(read(again, {"serial", "usb3serial", "manufacturer"}), (Texts{"SER-9", "U3-9", "Orvane"}));
}

TEST_F(SerialFileTest, ProgrammedSerialsAreThereAfterTheReset) {
    struct Case {
        const char* chain;
        Texts names, values;
    };
    // Here bConfig.cfg can be written and the hub resets by itself, so unlike the test above this
    // one only waits, closes and opens again.
    for (const Case& c : {Case{"1-1", {"manufacturer", "product", "serial"}, {"Orvane", "USB2 Hub", "QH-0001"}},
                          Case{"1-3-2", {"product", "serial", "usb3product", "usb3serial"},
                               {"USB2 Hub", "QH-0001", "USB3 Hub", "QH3-0001"}}}) {
        SCOPED_TRACE(c.chain);
        const std::uint8_t hub = openBuiltIn(c.chain, false);
        ASSERT_EQ(programFile(hub, "missing.cfg", "QH-0001", "QH3-0001"), 1);
        EXPECT_NE(LogCapture::newText().find("otp config block programmed successfully"), std::string::npos);
        plat::sleepMs(1000);
        g_hubServices.OrvUsbCloseAllHubs();
        const std::uint8_t again = openHubAt(c.chain);
        EXPECT_EQ(read(again, c.names), c.values);
    }
}

TEST_F(SerialFileTest, AFailedReadOfTheStringsFailsWithoutAFile) {
    struct Case {
        const char* chain;
        std::uint16_t address;
    };
    // QH9207's string lengths; QH21XX's primary length words and its USB3 table.
    for (const Case c : {Case{"1-1", 0x3013}, Case{"1-2", 0x426F}, Case{"1-2", 0x4418}}) {
        SCOPED_TRACE(c.address);
        const std::uint8_t hub = openBuiltIn(c.chain);
        // Stalls a read that starts exactly at the given address. If the strings were read in
        // other pieces, no transfer would match and the call would succeed, so these addresses
        // must follow the reading code.
        usb().failTransfers(sim::TransferStatus::Stall, 1,
                            [&c](const sim::UsbNode&, const sim::SetupPacket& setup) {
                                return setup.bRequest == 0x04 && setup.wValue == c.address;
                            });
        EXPECT_EQ(programFile(hub, "missing.cfg", "S1", "S2"), 0);
        EXPECT_FALSE(std::filesystem::exists("bConfig.cfg"));
        usb().clearFaults();
    }
}

TEST_F(SerialFileTest, ASerialOverTheLimitFailsWithoutAFile) {
    struct Case {
        const char* chain;
        std::string serial, serial2;
    };
    // On 1-2 each serial is made too long in turn while the other stays short, so one alone is
    // enough to fail the call.
    for (const Case& c : {Case{"1-1", std::string(128, 's'), ""},
                          Case{"1-2", std::string(127, 's'), "S2"},
                          Case{"1-2", "S1", std::string(127, 'u')}}) {
        const std::uint8_t hub = openBuiltIn(c.chain);
        EXPECT_EQ(programFile(hub, "missing.cfg", c.serial, c.serial2), 0);
        EXPECT_EQ(record(hub).lastError, 8u);
        EXPECT_NE(LogCapture::newText().find("Total string size crossed maximum size"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists("bConfig.cfg"));
    }
}

}  // namespace
}  // namespace services
