/*
 * Pins down how INI text is read: IniDocument::parse turns it into sections and entries that
 * remember their line, or returns nothing and fills an IniError. The readers for yes/no words and
 * hexadecimal bytes are tested on bare values, without a document, and answer nullopt for text
 * they do not accept.
 */
#include "sim/Ini.h"
#include "sim/SectionReader.h"

#include <gtest/gtest.h>

namespace {

TEST(Ini, KeepsOrderLinesAndFindsNamesWithoutRegardToCase) {
    sim::IniError error;
    const auto doc = sim::IniDocument::parse(
        "; a machine\n"
        "# also a comment\n"
        "\n"
        "  [ Machine ]  \n"
        "Administrator = yes\r\n"
        "empty =\n"
        "[hub 1-3]\n"
        "family = QH9207\n"
        "note = a = b ; kept\n",
        error);
    ASSERT_TRUE(doc) << error.line << ": " << error.message;
    ASSERT_EQ(doc->sections().size(), 2u);
    EXPECT_EQ(doc->sections()[0].name, "Machine");
    EXPECT_EQ(doc->sections()[0].line, 4);
    EXPECT_EQ(doc->sections()[1].name, "hub 1-3");

    const sim::IniSection* machine = doc->find("MACHINE");
    ASSERT_NE(machine, nullptr);
    const sim::IniEntry* admin = machine->find("administrator");
    ASSERT_NE(admin, nullptr);
    // That line ends in \r\n, so a carriage return kept in the value would fail here.
    EXPECT_EQ(admin->value, "yes");
    EXPECT_EQ(admin->line, 5);
    EXPECT_EQ(machine->find("empty")->value, "");
    // Only the first '=' separates key from value, and a ';' inside a value does not start a
    // comment.
    EXPECT_EQ(doc->find("hub 1-3")->find("note")->value, "a = b ; kept");
    EXPECT_EQ(doc->find("hub"), nullptr);
    EXPECT_EQ(machine->find("family"), nullptr);
}

TEST(Ini, NamesTheLineOfTheFirstFault) {
    const struct {
        const char* text;
        int line;
        const char* message;
    } cases[] = {
        {"key = 1\n", 1, "before the first [section]"},
        {"[a]\njust words\n", 2, "expected [section] or key = value"},
        {"[a\n", 1, "must end with ']'"},
        {"[ ]\n", 1, "empty section name"},
        {"[a]\n = 1\n", 2, "empty key"},
        {"[a]\nx = 1\nX = 2\n", 3, "key 'X' is given twice in [a]"},
        {"[a]\n[b]\n[A]\n", 3, "section [A] is given twice"},
    };
    for (const auto& c : cases) {
        sim::IniError error;
        EXPECT_FALSE(sim::IniDocument::parse(c.text, error)) << c.text;
        EXPECT_EQ(error.line, c.line) << c.text;
        EXPECT_NE(error.message.find(c.message), std::string::npos) << error.message;
    }
}

TEST(Ini, ReadsYesAndNo) {
    for (const char* yes : {"yes", "YES", "true", "On", "1"}) EXPECT_EQ(sim::parseIniBool(yes), true) << yes;
    for (const char* no : {"no", "False", "off", "0"}) EXPECT_EQ(sim::parseIniBool(no), false) << no;
    for (const char* neither : {"", "y", "2", "yes please"}) EXPECT_EQ(sim::parseIniBool(neither), std::nullopt) << neither;
}

TEST(Ini, ReadsHexadecimalBytesInPairsOfDigits) {
    using Bytes = std::vector<std::uint8_t>;
    // Blanks are skipped before digits are paired, so "01 2" fails for its three digits, not for
    // its spacing.
    const struct {
        const char* text;
        std::optional<Bytes> bytes;
    } cases[] = {
        {"00", Bytes{0x00}},
        {"4F 00 72\t00", Bytes{0x4F, 0x00, 0x72, 0x00}},
        {"ab Cd eF", Bytes{0xAB, 0xCD, 0xEF}},
        {"  0 1 ", Bytes{0x01}},  // blanks may stand between the digits of a byte
        {"0102", Bytes{0x01, 0x02}},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"1", std::nullopt},
        {"01 2", std::nullopt},
        {"0x01", std::nullopt},
        {"01,02", std::nullopt},
        {"0G", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(sim::parseHexBytes(c.text), c.bytes) << '"' << c.text << '"';
}

}  // namespace
