/*
 * Pins how settings files in INI form are read and written, down to the exact bytes. Most tests
 * put a text in the file directly, call the profile functions with its path, and compare the
 * returned value or the whole file afterwards. Names match without regard to case, and the first
 * section of a name hides later ones. Writes are checked for touching only the line concerned, and
 * refused or failed ones for leaving the file as it was.
 */
#include "platform/Profile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/Faults.h"
#include "platform/LastError.h"
#include "sim/Machine.h"

namespace {

using namespace std::string_literals;

class Profile : public ::testing::Test {
protected:
    // An armed fault outlives the test object, so it's cleared here before the next test.
    void TearDown() override { plat::faults().clearAll(); }

    // Binary mode here and in readText keeps CR and LF as they are, which the line-end cases
    // depend on.
    void writeText(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
    std::string readText() const {
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    sim::TestMachine machine_{""};
    // Initialised from `machine_`, so it must stay declared after it. The file doesn't exist until
    // a test writes it.
    std::string path_ = (machine_.folder() / "KeltraConnect.ini").string();
};

TEST_F(Profile, ReadsStringsAsTheSystemDoes) {
    const char* const file =
        "top=before any section\n"
        "[HUB_RESET_DELAY]\n"
        "RESTART_DELAY=15000\n"
        "Empty=\n"
        "  Spaced  =  two words  \n"
        "Quoted=\"  kept inside  \"\n"
        "Single='x'\n"
        "HalfQuoted=\"x\n"
        "Inline=TRUE ; not a comment\n"
        "; Commented=1\n"
        "NoEquals\n"
        "Equation=a=b\n"
        "Twice=first\n"
        "Twice=second\n"
        "[hub_reset_delay]\n"
        "Later=shadowed by the first section of the name\n"
        "[Windows]\r\n"
        "Crlf=value\r\n";
    // Blanks around names and values are dropped, then one matching pair of quotes: "  kept inside
    // " keeps its inner blanks, while the lone quote of HalfQuoted stays. A line splits at its
    // first equals sign, so Equation gives a=b. A semicolon starts a comment only at the start of
    // a line, so Inline keeps its tail. Later gives the default because the second section of the
    // same name isn't merged into the first.
    const struct {
        const char* section;
        const char* key;
        const char* expected;
    } cases[] = {
        {"HUB_RESET_DELAY", "RESTART_DELAY", "15000"},
        {"hub_reset_delay", "restart_delay", "15000"},
        {"HUB_RESET_DELAY", "Empty", ""},
        {"HUB_RESET_DELAY", "Spaced", "two words"},
        {" HUB_RESET_DELAY ", " Spaced ", "two words"},
        {"HUB_RESET_DELAY", "Quoted", "  kept inside  "},
        {"HUB_RESET_DELAY", "Single", "x"},
        {"HUB_RESET_DELAY", "HalfQuoted", "\"x"},
        {"HUB_RESET_DELAY", "Inline", "TRUE ; not a comment"},
        {"HUB_RESET_DELAY", "Commented", "DEF"},
        {"HUB_RESET_DELAY", "; Commented", "DEF"},
        {"HUB_RESET_DELAY", "NoEquals", "DEF"},
        {"HUB_RESET_DELAY", "Equation", "a=b"},
        {"HUB_RESET_DELAY", "Twice", "first"},
        {"HUB_RESET_DELAY", "Later", "DEF"},
        {"HUB_RESET_DELAY", "top", "DEF"},
        {"HUB_RESET_DELAY", "Missing", "DEF"},
        {"MISSING", "RESTART_DELAY", "DEF"},
        {"Windows", "Crlf", "value"},
    };
    writeText(file);
    // DEF occurs nowhere in the file, so a key that isn't found can be told from one that is found
    // empty.
    for (const auto& c : cases) {
        EXPECT_EQ(plat::getProfileString(c.section, c.key, "DEF", path_), c.expected)
            << "[" << c.section << "] " << c.key;
    }
}

TEST_F(Profile, MissingFileGivesTheDefaultWithoutItsTrailingBlanks) {
    EXPECT_EQ(plat::getProfileString("S", "k", "EMPTY", path_), "EMPTY");
    EXPECT_EQ(plat::getProfileString("S", nullptr, "EMPTY", path_), "EMPTY");
    // The default is trimmed as well, but only a trailing run of blanks is tested here.
    EXPECT_EQ(plat::getProfileString("S", "k", "FALSE  ", path_), "FALSE");
    // Reading must not create the file.
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(Profile, NullKeyListsTheKeyNamesOfTheFirstMatchingSection) {
    writeText(
        "[HUB_VID_LIST]\n"
        "HUB_VID1=1060\n"
        "; HUB_VID9=1\n"
        "\n"
        "hub_vid2 = 1234\n"
        "HUB_VID1=again\n"
        "not a key\n"
        "[Empty]\n"
        "; only a comment\n"
        "[hub_vid_list]\n"
        "HUB_VID3=shadowed\n");
    const std::string list = plat::getProfileString("hub_vid_list", nullptr, "EMPTY", path_);
    // Each name ends in a zero byte and one more ends the list; the s suffix keeps these zeros in
    // the expected string. The repeated HUB_VID1 is listed once, names keep the file's spelling,
    // and comments and lines without an equals sign are left out.
    EXPECT_EQ(list, "HUB_VID1\0hub_vid2\0\0"s);
    EXPECT_EQ(plat::splitProfileList(list), (std::vector<std::string>{"HUB_VID1", "hub_vid2"}));
    // A section that exists without keys gives an empty list, whereas a missing section gives the
    // default.
    EXPECT_EQ(plat::getProfileString("Empty", nullptr, "EMPTY", path_), "");
    EXPECT_TRUE(plat::splitProfileList("").empty());
    EXPECT_EQ(plat::getProfileString("Missing", nullptr, "EMPTY", path_), "EMPTY");
}

TEST_F(Profile, IntegersAreDecimalUpToTheFirstNonDigit) {
    writeText(
        "[S]\n"
        "plain=15000\n"
        "blanks=   42   \n"
        "unit=12ms\n"
        "hex=0x0424\n"
        "word=abc\n"
        "empty=\n"
        "negative=-5\n"
        "plus=+7\n"
        "quoted=\"3000\"\n"
        "wraps=4294967297\n");
    // Digits are read up to the first other character, so 12ms gives 12 and 0x0424 gives 0. A
    // value without digits is 0, but an empty one counts as missing and gives the default 99.
    // Large numbers wrap at 32 bits: 4294967297 is 2^32 + 1 and gives 1.
    const struct {
        const char* key;
        std::int32_t expected;
    } cases[] = {
        {"plain", 15000}, {"blanks", 42}, {"unit", 12},    {"hex", 0},   {"word", 0},     {"empty", 99},
        {"negative", -5}, {"plus", 7},    {"quoted", 3000}, {"wraps", 1}, {"missing", 99},
    };
    for (const auto& c : cases) EXPECT_EQ(plat::getProfileInt("s", c.key, 99, path_), c.expected) << c.key;
    EXPECT_EQ(plat::getProfileInt("missing", "plain", 1060, path_), 1060);
}

TEST_F(Profile, WritingChangesOnlyTheLineConcerned) {
    // Each case gives the whole file before and after, so a stray change to any other line shows
    // up. In the first one the old value is "old ; x", so the part after the semicolon goes with
    // it. Deleting removes each copy of the key in the matching section, here x and X, but leaves
    // the x of section B.
    const struct {
        const char* name;
        std::string before;
        const char* section;
        const char* key;
        const char* value;  // nullptr deletes
        std::string after;
    } cases[] = {
        {"replaces a value, keeping the key's spelling and every other line",
         "; settings\n[A]\nKey = old ; x\nOther=1\n\n[B]\nKey=b\n", "a", "KEY", "new",
         "; settings\n[A]\nKey=new\nOther=1\n\n[B]\nKey=b\n"},
        {"adds a key after the section's last line, before its blank lines",
         "[A]\nx=1\n; note\n\n[B]\n", "A", "y", "2", "[A]\nx=1\n; note\ny=2\n\n[B]\n"},
        {"adds a key to a last section without a final line end", "[A]\nx=1", "A", "y", "2", "[A]\nx=1\ny=2\n"},
        {"adds a missing section at the end", "[A]\nx=1", "B", "y", "", "[A]\nx=1\n[B]\ny=\n"},
        {"completes a last line ending in a lone CR", "[B]\ny=;\r", "A", "x", "1", "[B]\ny=;\r\n[A]\nx=1\n"},
        {"follows the file's CRLF line ends", "[A]\r\nx=1\r\n", "A", "y", "2", "[A]\r\nx=1\r\ny=2\r\n"},
        {"replaces a CRLF line in kind", "[A]\r\nx=1\r\n", "A", "x", "3", "[A]\r\nx=3\r\n"},
        {"deletes every copy of a key", "[A]\nx=1\ny=2\nX=3\n[B]\nx=4\n", "a", "x", nullptr, "[A]\ny=2\n[B]\nx=4\n"},
        {"deleting a missing key changes nothing", "[A]\n x = 1 \n", "A", "y", nullptr, "[A]\n x = 1 \n"},
        {"deleting from a missing section changes nothing", "[A]\nx=1\n", "B", "x", nullptr, "[A]\nx=1\n"},
        {"writes the value as given", "", "HUB_VID_LIST", "HUB_VID2", "0x0424 ; keep", "[HUB_VID_LIST]\nHUB_VID2=0x0424 ; keep\n"},
    };
    for (const auto& c : cases) {
        writeText(c.before);
        // Deleting something that isn't there also reports success.
        EXPECT_TRUE(plat::writeProfileString(c.section, c.key, c.value, path_)) << c.name;
        EXPECT_EQ(readText(), c.after) << c.name;
    }
}

TEST_F(Profile, WritingCreatesTheFileAndReadsBack) {
    ASSERT_TRUE(plat::writeProfileString("HUB_VID_LIST", "HUB_VID1", "1060", path_));
    ASSERT_TRUE(plat::writeProfileString("HUB_VID_LIST", "HUB_VID2", "1234", path_));
    ASSERT_TRUE(plat::writeProfileString("HUB_RESET_DELAY", "AUTO_RETRY", "TRUE", path_));
    // The second key joins the existing section and the third call appends a new one, with no
    // blank line between them.
    EXPECT_EQ(readText(), "[HUB_VID_LIST]\nHUB_VID1=1060\nHUB_VID2=1234\n[HUB_RESET_DELAY]\nAUTO_RETRY=TRUE\n");
    EXPECT_EQ(plat::getProfileInt("hub_vid_list", "hub_vid2", 0, path_), 1234);
    EXPECT_EQ(plat::getProfileString("HUB_RESET_DELAY", "AUTO_RETRY", "FALSE", path_), "TRUE");
}

TEST_F(Profile, DeletingFromAMissingFileMakesNoFile) {
    // With nothing to delete the call succeeds, and it must not leave an empty file behind.
    EXPECT_TRUE(plat::writeProfileString("A", "x", nullptr, path_));
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(Profile, RefusesWhatWouldNotReadBackAsWritten) {
    const std::string before = "[A]\nx=1\n";
    // Each of these would be read back as something else. A line break in the value would add a
    // section of its own, x=y would become key x with the value y=1, ;x would become a comment and
    // [x] a section header.
    const struct {
        const char* section;
        const char* key;
        const char* value;
    } cases[] = {
        {"A", "x", "1\n[B]\ny=2"}, {"A", "x", "1\r"},  {"A", "x=y", "1"}, {"A", "", "1"},   {"A", ";x", "1"},
        {"A", "[x]", "1"},         {"A]", "x", "1"},   {"", "x", "1"},    {"A\nB", "x", "1"},
    };
    for (const auto& c : cases) {
        writeText(before);
        plat::setLastError(0);
        EXPECT_FALSE(plat::writeProfileString(c.section, c.key, c.value, path_)) << c.section << " " << c.key;
        EXPECT_EQ(plat::getLastError(), plat::err::kInvalidParameter);
        // The refusal has to come before the file is touched.
        EXPECT_EQ(readText(), before);
    }
}

TEST_F(Profile, FailuresReportTheSystemError) {
    const std::string inMissingFolder = (machine_.folder() / "no-such-folder" / "x.ini").string();
    EXPECT_FALSE(plat::writeProfileString("A", "x", "1", inMissingFolder));
    EXPECT_EQ(plat::getLastError(), plat::err::kPathNotFound);

    writeText("[A]\nx=1\n");
    // Two places can fail: the profile call itself and the file write beneath it. Each must pass
    // on its own error and leave the old text, which the readText check confirms after both.
    plat::faults().failNext("WritePrivateProfileString", plat::err::kAccessDenied);
    EXPECT_FALSE(plat::writeProfileString("A", "x", "2", path_));
    EXPECT_EQ(plat::getLastError(), plat::err::kAccessDenied);
    plat::faults().failNext("WriteFile", plat::err::kDiskFull);
    EXPECT_FALSE(plat::writeProfileString("A", "x", "2", path_));
    EXPECT_EQ(plat::getLastError(), plat::err::kDiskFull);
    EXPECT_EQ(readText(), "[A]\nx=1\n");

    // A failed read isn't reported through the result: the caller just gets the default.
    plat::faults().failNext("GetPrivateProfileString", plat::err::kAccessDenied);
    EXPECT_EQ(plat::getProfileString("A", "x", "DEF", path_), "DEF");
    plat::faults().failNext("GetPrivateProfileInt", plat::err::kAccessDenied);
    EXPECT_EQ(plat::getProfileInt("A", "x", 7, path_), 7);
    // The fault was used up by the previous call, so this one reads the 1 that both failed writes
    // left in the file.
    EXPECT_EQ(plat::getProfileInt("A", "x", 7, path_), 1);
}

}  // namespace
