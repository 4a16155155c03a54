// The readings of a hub command line that need no hub: the option scan, the device path, the
// verify list, and the serial and MAC numbering of batch programming.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/BatchNumbering.h"
#include "main/ConsoleOutput.h"
#include "main/HubVerify.h"
#include "main/UsbCommandOptions.h"

namespace {

// Scans into fresh options and checks the refusal text; the empty default means the scan must
// accept the arguments. The options come back even after a refusal. The check is an EXPECT because
// ASSERT cannot be used in a function that returns a value.
UsbCommandOptions scanned(const std::vector<std::string>& args, std::string_view expectedRefusal = {}) {
    UsbCommandOptions options;
    EXPECT_EQ(ScanUsbCommandOptions(args, options), expectedRefusal);
    return options;
}

TEST(HubOptionScan, ValuesAreReadAsTheOptionsSay) {
    // /p's value is examined again: here it is the option /rotp as well.
    UsbCommandOptions o = scanned({"/p", "/rotp.cfg", "/cv", "/rotp", "/pser", "/devpath", "x/y/z"});
    EXPECT_EQ(o.inputFile, "/rotp.cfg");
    EXPECT_FALSE(o.readOtp);  // consumed by /cv
    EXPECT_EQ(o.verifyList, "/rotp");
    // A single serial text also fills the slot used for the second of a pair.
    EXPECT_EQ(o.serialTexts[kOne], "/devpath");
    EXPECT_EQ(o.serialTexts[kSecond], "/devpath");
    EXPECT_EQ(o.devicePath, "x/y/z");  // /pser's value then acts as the option it names
    EXPECT_TRUE(o.portChainMode);

    // /parse does not take /id as its file name: the input file stays empty and /id still reads
    // its own value, 07, as 7.
    o = scanned({"/rotp", "/parse", "/id", "07"});
    EXPECT_TRUE(o.parseDump);
    EXPECT_EQ(o.inputFile, "");
    EXPECT_TRUE(o.indexGiven);
    EXPECT_EQ(o.hubIndex, 7);
    // An index with a non-digit, or an empty one, is not refused; it just counts as not given.
    EXPECT_FALSE(scanned({"/cv", "vid", "/id", "1a"}).indexGiven);
    EXPECT_FALSE(scanned({"/cv", "vid", "/id", ""}).indexGiven);
    scanned({"/cv", "vid", "/id", "0010"}, option_message::kHubIdTooLarge);
    // Both set the input file: the one named last is it.
    EXPECT_EQ(scanned({"/parse", "x.dump", "/p", "y.json"}).inputFile, "y.json");
}

// Reading stops at the first character that is no digit, so "250ms" gives 250, and leading blanks
// are skipped. Zero, negatives, text without a number and values above 2147483647 all give 15000.
TEST(HubOptionScan, TheDelayIsAPositiveDecimalNumberElseTheDefault) {
    const struct {
        std::string value;
        std::int32_t delay;
    } cases[] = {
        {"250", 250}, {"250ms", 250}, {" 42", 42},     {"0", 15000},           {"-5", 15000},
        {"x", 15000}, {"", 15000},    {"2147483647", 2147483647}, {"2147483648", 15000},
    };
    for (const auto& c : cases) {
        UsbCommandOptions options;
        // A start value other than 15000 shows that a bad /d replaces the earlier setting with the
        // default instead of leaving it alone.
        options.delayMs = 7000;  // the settings file's
        EXPECT_EQ(ScanUsbCommandOptions({"/rotp", "/d", c.value}, options), "");
        EXPECT_EQ(options.delayMs, c.delay) << c.value;
    }
}

TEST(DevicePathReading, VendorProductAndPortChain) {
    // The IDs are hexadecimal with or without 0x, and end at the first other character. "10424" is
    // 0x10424, whose low 16 bits are 0x0424. The chain is everything after the second slash, so a
    // third slash stays in it and makes the path malformed. A malformed path keeps the parts that
    // were read, while one without a second slash leaves them zero or empty.
    const struct {
        std::string text;
        DevicePath::Form form;
        std::uint16_t vid, pid;
        std::string chain;
    } cases[] = {
        {"0424/2920/1-1", DevicePath::kUsable, 0x0424, 0x2920, "1-1"},
        {"0x424/0X2920/2-1-3", DevicePath::kUsable, 0x0424, 0x2920, "2-1-3"},
        {"10424/2920/1-1", DevicePath::kUsable, 0x0424, 0x2920, "1-1"},  // the low 16 bits
        {"424zz/2920/1", DevicePath::kUsable, 0x0424, 0x2920, "1"},
        {"0424/0/1-1", DevicePath::kMalformed, 0x0424, 0, "1-1"},
        {"/2920/1-1", DevicePath::kMalformed, 0, 0x2920, "1-1"},
        {"0424/2920/", DevicePath::kMalformed, 0x0424, 0x2920, ""},
        {"0424/2920/1-1/", DevicePath::kMalformed, 0x0424, 0x2920, "1-1/"},
        {"0424/2920", DevicePath::kNoChain, 0, 0, ""},
        {"", DevicePath::kNoChain, 0, 0, ""},
    };
    for (const auto& c : cases) {
        const DevicePath path = ParseDevicePath(c.text);
        EXPECT_EQ(path.form, c.form) << c.text;
        EXPECT_EQ(path.vendorId, c.vid) << c.text;
        EXPECT_EQ(path.productId, c.pid) << c.text;
        EXPECT_EQ(path.portChain, c.chain) << c.text;
    }
}

TEST(VerifyListReading, NamesWithValuesOrBareNames) {
    // An item splits at its first colon, so "serial:a:b" keeps "a:b" as its value. Values are
    // either one per name or absent altogether: in "vid:1,pid" the bare pid empties the values,
    // and the first item is left with the name "1". Empty text still gives one name, the empty
    // one.
    const struct {
        std::string text;
        std::vector<std::string> names, values;
    } cases[] = {
        {R"("vid:0x0424","pid:0x9206")", {"vid", "pid"}, {"0x0424", "0x9206"}},
        {"vid:0x0424,pid:0x9206", {"vid", "pid"}, {"0x0424", "0x9206"}},
        {"vid,pid", {"vid", "pid"}, {}},
        {"product:USB Hub", {"product"}, {"USB Hub"}},
        {"serial:a:b", {"serial"}, {"a:b"}},
        {"vid:1,pid", {"1", "pid"}, {}},  // a bare name among items: all taken as bare names
        {"", {""}, {}},
    };
    for (const auto& c : cases) {
        const VerifyList list = ParseVerifyList(c.text);
        EXPECT_EQ(list.names, c.names) << c.text;
        EXPECT_EQ(list.values, c.values) << c.text;
    }
}

// Only a number that does not fit 32 bits gives no value: 4294967295 is read, 4294967296 is not.
// Text without digits gives 0, a leading 0 means octal, so "010" is 8, and trailing letters are
// ignored.
TEST(VerifyListReading, NumbersAreUnsigned32BitOfAnAutomaticBase) {
    const struct {
        std::string text;
        std::optional<std::uint32_t> value;
    } cases[] = {
        {"0x424", 0x424},         {"0xFFFFFFFF", 0xFFFFFFFFu}, {"0x80000000", 0x80000000u},
        {"0x100000000", {}},      {"4294967295", 0xFFFFFFFFu}, {"4294967296", {}},
        {"010", 8},               {"0x", 0},                   {"0xzz", 0},
        {"NULL", 0},              {"12ab", 12},
    };
    for (const auto& c : cases) EXPECT_EQ(ReadVerifyNumber(c.text), c.value) << c.text;
}

class BatchNumbering : public testing::Test {
protected:
    void SetUp() override { g_silentMode = 0; }

    // The texts of one pass as printed, with the serial texts and MAC texts set.
    std::string pass(UsbCommandOptions& o, bool macCase, bool programmed = true) {
        testing::internal::CaptureStdout();
        const bool numbered = SetNumberedTexts(o, macCase);
        const std::string shown = testing::internal::GetCapturedStdout();
        // Advancing is a separate step so that a number is used up only by a pass that programmed.
        // Nothing advances once SetNumberedTexts has reported the sequence at its end.
        if (numbered && programmed) AdvanceNumbering(o, macCase);
        return shown;
    }
};

TEST_F(BatchNumbering, SerialNumbersRunFromStartToMaximum) {
    UsbCommandOptions o;
    o.batchProgramming = true;
    o.serialGiven[kOne] = true;
    // The fields are prefix, next number, step and maximum. The maximum itself is still used: SN3
    // is printed, then the number becomes 4, which ends the sequence and turns batchProgramming
    // off.
    o.serialSequences[kOne] = {"SN", 1, 1, 3};
    EXPECT_EQ(pass(o, false), "Serial Number to be programmed SN1\n");
    EXPECT_EQ(o.serialTexts, (std::array<std::string, 3>{"SN1", "SN1", "SN1"}));
    // A pass that failed keeps its number for the next.
    EXPECT_EQ(pass(o, false, false), "Serial Number to be programmed SN2\n");
    EXPECT_EQ(pass(o, false), "Serial Number to be programmed SN2\n");
    EXPECT_EQ(pass(o, false), "Serial Number to be programmed SN3\n");
    EXPECT_TRUE(o.batchProgramming);
    EXPECT_EQ(pass(o, false), "Reached max size of serial number end offset 4\n");
    EXPECT_FALSE(o.batchProgramming);
}

TEST_F(BatchNumbering, APairOfSerialsNumbersEachByItsOwnSequence) {
    UsbCommandOptions o;
    o.serialGiven[kFirst] = o.serialGiven[kSecond] = true;
    o.serialSequences[kFirst] = {"A", 7, 2, 100};
    // 1010 equals the maximum and is still used; the next value, 1020, ends the pass for both,
    // although the first sequence has only reached 11 of 100.
    o.serialSequences[kSecond] = {"", 1000, 10, 1010};
    EXPECT_EQ(pass(o, false), "Serial Number to be programmed are A7 and 1000\n");
    EXPECT_EQ(pass(o, false), "Serial Number to be programmed are A9 and 1010\n");
    EXPECT_EQ(pass(o, false), "Reached max size of serial number end offset 1020\n");
}

TEST_F(BatchNumbering, AnAdvancePastThe32BitRangeUsesTheSequenceUp) {
    UsbCommandOptions o;
    o.serialGiven[kOne] = true;
    // The sum 2147483646 + 2147483647 is 4294967293. In signed 32-bit arithmetic it would wrap to
    // -3, which is below the maximum, and numbering would go on.
    o.serialSequences[kOne] = {"", 2147483646, 2147483647, 2147483647};
    EXPECT_EQ(pass(o, false), "Serial Number to be programmed 2147483646\n");
    EXPECT_EQ(pass(o, false), "Reached max size of serial number end offset 4294967293\n");
}

TEST_F(BatchNumbering, MacAddressesCarryAcrossBytesAndEndAtTheirMaximum) {
    UsbCommandOptions o;
    o.macGiven[kOne] = true;
    // Starts the texts as an option word, to show that a pass replaces them with the address, in
    // the pair's slots too.
    o.macTexts.fill("/mac_start_val");
    // Adding 16 to a last byte of f8 gives 108 in hexadecimal, so the byte becomes 08 and the
    // carry turns 0e into 0f. That is exactly the maximum, which is still programmed.
    o.macSequences[kOne] = {MacValueOf("0a:0b:0c:0d:0e:f8"), 16, MacValueOf("0a:0b:0c:0d:0f:08")};
    EXPECT_EQ(pass(o, true), "MAC address to be programmed 0a:0b:0c:0d:0e:f8\n");
    EXPECT_EQ(pass(o, true), "MAC address to be programmed 0a:0b:0c:0d:0f:08\n");
    EXPECT_EQ(o.macTexts[kSecond], "0a:0b:0c:0d:0f:08");
    // The message shows the last address programmed.
    EXPECT_EQ(pass(o, true), "Reached maximum MAC end offset 0a:0b:0c:0d:0f:08\n");

    // Start equal to the maximum: one address. Past 48 bits is past every maximum.
    o.macSequences[kOne] = {0xFFFFFFFFFFFF, 1, 0xFFFFFFFFFFFF};
    // The next value, 0x1000000000000, needs 49 bits. Cut to 48 it would be 0 and numbering would
    // start over, so it has to stay above the maximum.
    EXPECT_EQ(pass(o, true), "MAC address to be programmed ff:ff:ff:ff:ff:ff\n");
    EXPECT_EQ(pass(o, true), "Reached maximum MAC end offset ff:ff:ff:ff:ff:ff\n");
}

TEST_F(BatchNumbering, MacPairsWithSerialPairsAdvanceTogether) {
    UsbCommandOptions o;
    o.macGiven[kFirst] = o.macGiven[kSecond] = true;
    o.serialGiven[kFirst] = o.serialGiven[kSecond] = true;
    o.macSequences[kFirst] = {0x0A0B0C0D0E00, 1, 0x0A0B0C0D0EFF};
    o.macSequences[kSecond] = {0x0A0B0C0D0F00, 2, 0x0A0B0C0D0FFF};
    o.serialSequences[kFirst] = {"X", 1, 1, 9};
    o.serialSequences[kSecond] = {"Y", 5, 5, 99};
    // The MAC line comes before the serial line. One advance moves all four sequences, each by its
    // own step, so the second pass shows steps of 1 and 2 for the addresses and 1 and 5 for the
    // serials.
    EXPECT_EQ(pass(o, true),
              "MAC address to be programmed are 0a:0b:0c:0d:0e:00 and 0a:0b:0c:0d:0f:00\n"
              "Serial Number to be programmed are X1 and Y5\n");
    EXPECT_EQ(pass(o, true),
              "MAC address to be programmed are 0a:0b:0c:0d:0e:01 and 0a:0b:0c:0d:0f:02\n"
              "Serial Number to be programmed are X2 and Y10\n");
}

}  // namespace
