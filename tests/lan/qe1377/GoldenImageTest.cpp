/*
 * Compares the INI loader and the image builder with stored data: whole images byte by byte, and
 * the exact messages that bad input gives. Both tests call the steps in loading order, reading,
 * section check, then build or signature check, and a step runs when the one before it returned 0.
 * lan_test::capture runs them and returns what they logged and printed, so that text is compared
 * too.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "QE1377/ImageFromIni.h"
#include "QE1377/user/LanIni.h"
#include "tests/lan/common/LanTestLog.h"

namespace {

const std::string kData = std::string(KELTRA_TEST_DATA) + "/qe1377_images/";

// 32 lines of 16 hexadecimal bytes.
std::vector<std::uint8_t> readHexImage(const std::string& path) {
    // EXPECT_TRUE lets the helper go on, so a file that cannot be opened gives an empty vector;
    // the caller's size assertion then ends the test before a byte is indexed.
    std::ifstream file(path);
    EXPECT_TRUE(file) << path;
    std::vector<std::uint8_t> image;
    for (std::string byte; file >> byte;) {
        image.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
    }
    return image;
}

// An EEPROM image from an INI file, as loading the file for a chip does.
std::vector<std::uint8_t> imageFromIni(const std::string& path, std::uint16_t chipId) {
    LanAdapterRecord record;
    record.chipId = chipId;
    record.work.capacity = LAN_IMAGE_SIZE;
    // The -1 start values make a skipped step count as failed: if reading fails, sections and
    // built are still -1 below.
    int read = -1, sections = -1, built = -1;
    const lan_test::Said said = lan_test::capture([&] {
        read = read_lan_ini(path, record);
        if (read == 0) sections = check_ini_sections(record);
        if (sections == 0) built = build_image_from_ini(record, LAN_MEMORY_EEPROM);
    });
    EXPECT_EQ(read, 0) << path;
    EXPECT_EQ(sections, 0) << path;
    EXPECT_EQ(built, 0) << path;
    // front() is evaluated only when the expectation fails, that is, when the log has an entry.
    EXPECT_TRUE(said.log.empty()) << said.log.front();
    EXPECT_EQ(said.console, "");
    return {record.image.begin(), record.image.begin() + LAN_IMAGE_SIZE};
}

TEST(GoldenImage, MinimalIniGivesTheImage) {
    const struct { const char* name; std::uint16_t chipId; } cases[] = {
        {"minimal_qe1377", 0x1377},
        {"minimal_qe1327", 0x1327},
    };
    for (const auto& c : cases) {
        const std::vector<std::uint8_t> expected = readHexImage(kData + c.name + ".image.hex");
        ASSERT_EQ(expected.size(), LAN_IMAGE_SIZE) << c.name;
        const std::vector<std::uint8_t> built = imageFromIni(kData + c.name + ".ini", c.chipId);
        for (std::size_t at = 0; at < LAN_IMAGE_SIZE; ++at) {
            EXPECT_EQ(built[at], expected[at]) << c.name << " byte " << at;
        }
    }
}

// A C-escaped text as the table writes it, quotes included.
std::string unescape(const std::string& quoted) {
    EXPECT_GE(quoted.size(), 2u);
    std::string text;
    // Runs from behind the first quote to before the last, so a text shorter than two characters
    // gives an empty result.
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
        if (quoted[i] != '\\') {
            text += quoted[i];
            continue;
        }
        const char c = quoted[++i];
        switch (c) {
        case 'n': text += '\n'; break;
        case 't': text += '\t'; break;
        case 'r': text += '\r'; break;
        // Takes exactly two digits, where C would take all that follow: "\x41B" gives "AB". i ends
        // on the second digit and the loop steps past it.
        case 'x': text += static_cast<char>(std::stoi(quoted.substr(i + 1, 2), nullptr, 16)); i += 2; break;
        default: text += c; break;
        }
    }
    return text;
}

// Each bad file gives the reader's messages byte for byte: on the console for the one-digit
// checks, in the log otherwise. A case named "..._otpDataStart_N" loads for an OTP whose
// state left that data start.
TEST(GoldenIni, BadLinesGiveTheirMessages) {
    std::ifstream table(kData + "bad_lines.tsv");
    ASSERT_TRUE(table);
    std::string line;
    std::getline(table, line);  // the heading
    int cases = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string name, input, expected;
        std::getline(fields, name, '\t');
        std::getline(fields, input, '\t');
        std::getline(fields, expected, '\t');
        ++cases;

        LanAdapterRecord record;
        const std::size_t dataStart = name.find("otpDataStart_");
        if (dataStart != std::string::npos) {
            // 13 is the length of "otpDataStart_", so parsing starts at the digits.
            record.work.otpDataStart = std::stoul(name.substr(dataStart + 13));
            record.work.targetSignature = record.work.otpDataStart == 0 ? 0xF3 : 0xF7;
        }
        const std::string text = unescape(input);
        const lan_test::Said said = lan_test::capture([&] {
            if (read_lan_ini_text(text, record) != 0 || check_ini_sections(record) != 0) return;
            if (dataStart != std::string::npos) check_otp_signature_setting(record);
        });
        std::string logged;
        for (const std::string& message : said.log) logged += message;
        const bool console = name.starts_with("console_");
        EXPECT_EQ(console ? said.console : logged, unescape(expected)) << name;
        EXPECT_EQ(console ? logged : said.console, "") << name;
    }
    // Keeps a table with a heading and no rows from passing.
    EXPECT_GT(cases, 0);
}

}  // namespace
