// The QH65XX and QH17XX items on described hubs: 32-bit addresses, rules of their own, string
// groups and the minihost rules. Expected bytes are written out from the families' rules.

#include "tests/hub_items/ItemsFixture.h"

#include "hub/config/StringLayout.h"

namespace items {
namespace {

using Items = std::vector<std::pair<std::string, std::string>>;

// Programs configuration items on two hub families and reads items back as text, checking both
// directions against memory bytes spelled out in the cases. For programming, a case's memory text
// goes into open and its items into program, and the records collected in host.entries must equal
// the expected list, order included. For reading, open is followed by read, and the returned text
// is compared. The remaining tests change the hub record and host behind hub_ to try refused rule
// texts, chip and mode choices and failing reads; open comes first there too, since it selects the
// family whose rules apply.
struct ProgramCase {
    const char* what;
    Items items;
    // Lines of the form memory.0xADDRESS = hex bytes, filled in from that address upwards. Rules
    // that look at the hub before writing get the old values from here.
    const char* memory;
    std::vector<Entry> entries;
};

// GoogleTest finds this overload by argument-dependent lookup, so a failing case prints its
// description instead of the struct's raw bytes.
void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.what; }

class QH65XXProgramTest : public ItemsTest, public ::testing::WithParamInterface<ProgramCase> {};

// Record order is not simply item order: for enableport2 and enableport3 the two records at
// 0xBF80300A come before the two at 0xBF80300B, so the items interleave.
TEST_P(QH65XXProgramTest, MakesTheRecordsOfItsRules) {
    open(kQH65XX, GetParam().memory);
    ASSERT_NE(program(GetParam().items), 0);
    // The vector comparison covers length, order and content, so an extra record fails the case
    // too. That is how a case shows that an item gives nothing.
    EXPECT_EQ(host.entries, GetParam().entries);
}

// Worked values: usbvcd 0210 is stored high byte first as 02 10, languageid 0409 as 09 04. The
// uuid text abc is taken in pairs from its end, giving BC, 0A and then zeros up to 16 bytes. Port
// 2 has the upper nibble of its map byte, so 3 sets 0x30 and clears the remaining 0xC0. Enabling
// port n clears bit n at 0xBF80300A and 0xBF80300B; disabling sets it. lpmenable and usbvcd both
// write 0xBF803108, and usbvcd is later in the list, so its 03 00 must follow 02 01.
INSTANTIATE_TEST_SUITE_P(
    Rules, QH65XXProgramTest,
    ::testing::Values(
        ProgramCase{"two-byte values little-endian but usbvcd",
                    {{"usbvcd", "0210"}, {"languageid", "0409"}}, "",
                    {WR(0xBF803108, 0x02), WR(0xBF803109, 0x10), WR(0xBFD23202, 0x09),
                     WR(0xBFD23203, 0x04)}},
        ProgramCase{"uuid from the end of its text", {{"usb2uuid", "abc"}}, "",
                    {WR(0xBFD22E10, 0xBC), WR(0xBFD22E11, 0x0A), WR(0xBFD22E12, 0x00), WR(0xBFD22E13, 0x00), WR(0xBFD22E14, 0x00), WR(0xBFD22E15, 0x00), WR(0xBFD22E16, 0x00), WR(0xBFD22E17, 0x00), WR(0xBFD22E18, 0x00), WR(0xBFD22E19, 0x00), WR(0xBFD22E1A, 0x00), WR(0xBFD22E1B, 0x00), WR(0xBFD22E1C, 0x00), WR(0xBFD22E1D, 0x00), WR(0xBFD22E1E, 0x00), WR(0xBFD22E1F, 0x00)}},
        ProgramCase{"port 2 map nibble", {{"port2mapping", "3"}}, "",
                    {SET(0xBF8030FB, 0x30), CLR(0xBF8030FB, 0xC0)}},
        ProgramCase{"enableport writes the disable bits, not the map",
                    {{"enableport2", "1"}, {"enableport3", "0"}}, "",
                    {CLR(0xBF80300A, 0x04), SET(0xBF80300A, 0x08), CLR(0xBF80300B, 0x04),
                     SET(0xBF80300B, 0x08)}},
        ProgramCase{"vantrel nothing, vantrelport over the hub byte",
                    {{"vantrel", "1"}, {"vantrelport", "3"}}, "memory.0xBF800808 = 55\n",
                    {WR(0xBF800808, 0x53)}},
        ProgramCase{"texts without a rule give nothing",
                    {{"suspendindication", "3"}, {"hceenable", "5"},
                     {"downstreamBCsettingport1", "7"}, {"lpmenable", "2"}, {"hceenable", "1"}},
                    "", {WR(0xBFD2341B, 0x01)}},
        ProgramCase{"suspend indication 2", {{"suspendindication", "2"}}, "",
                    {SET(0xBF800C15, 0x01), SET(0xBF803008, 0x10)}},
        ProgramCase{"suspend indication 0", {{"suspendindication", "0"}}, "",
                    {CLR(0xBF800C15, 0x01), CLR(0xBF803008, 0x10)}},
        ProgramCase{"controller and CDC bytes",
                    {{"hceenable", "0"}, {"cdcenable", "1"}, {"downstreamBCsettingport2", "2"}},
                    "", {WR(0xBFD2341B, 0x02), WR(0xBFD2341C, 0x00), WR(0xBFD2343D, 0x15)}},
        ProgramCase{"lpm on, usbvcd after it in the list",
                    {{"lpmenable", "1"}, {"usbvcd", "0300"}}, "",
                    {CLR(0xBF803008, 0x04), CLR(0xBF803104, 0x02), WR(0xBF803108, 0x02),
                     WR(0xBF803109, 0x01), WR(0xBF803108, 0x03), WR(0xBF803109, 0x00),
                     WR(0xBF803908, 0x02), WR(0xBF803909, 0x01)}},
        ProgramCase{"nrdeviceport and maxpowerself unchanged",
                    {{"nrdeviceport3", "0"}, {"maxpowerself", "1"}}, "",
                    {CLR(0xBF803009, 0x08), WR(0xBF80300C, 0x01)}},
        ProgramCase{"secondary port rise and fall", {{"secondaryportHsRiseFall", "2"}}, "",
                    {SET(0xBF8078C8, 0x08), CLR(0xBF8078C8, 0xF7)}}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// Several rules of this family look at hub memory first and leave out records that would change
// nothing. With 04 00 at 0xBF80300A, disabling port 2 sets bit 0x04 only at 0xBF80300B, and
// enabling it clears the bit only at 0xBF80300A. usb3nrdevice 06 gives no record over a stored 06,
// but over 02 it clears 0x38 and sets 0x06.
class QH17XXProgramTest : public ItemsTest, public ::testing::WithParamInterface<ProgramCase> {};

// The USB3 map records have to stay in sequence: the map bytes are written between clearing and
// setting bit 0x01 of 0xBF803864. Sorting by address would break that bracket, so the lower vid
// addresses come after the whole group.
TEST_P(QH17XXProgramTest, MakesTheRecordsOfItsRules) {
    open(kQH17XX, GetParam().memory);
    ASSERT_NE(program(GetParam().items), 0);
    // The splitting flag 0x04 at 0xBFD23408 depends on several ports: turning port 4 on sets it,
    // turning port 3 off alone leaves it, and turning off ports 3, 4 and 5 clears it unless hub
    // memory has a split port at 0xBFD232C4.
    EXPECT_EQ(host.entries, GetParam().entries);
}

// A minihost rule text is a count followed by the fields of each rule. In 2+1+1234+5678+3+1 and so
// on, the first rule has index 1, VID 1234, PID 5678, type 3 and id 1, stored as 78 56 34 12 01
// 03: PID and VID low byte first, then id, then type. The count goes to 0xBFCF99F4. Device class
// rules take 3 bytes each from 0xBFCF99DC, so index 8 starts at 0xBFCF99DC + 7 * 3 = 0xBFCF99F1
// and ends right before that count.
INSTANTIATE_TEST_SUITE_P(
    Rules, QH17XXProgramTest,
    ::testing::Values(
        ProgramCase{"lpm on", {{"lpmenable", "1"}}, "",
                    {CLR(0xBF803008, 0x04), CLR(0xBF803104, 0x02), WR(0xBF803108, 0x10),
                     WR(0xBF803109, 0x02)}},
        ProgramCase{"lpm off", {{"lpmenable", "0"}}, "",
                    {SET(0xBF803008, 0x04), SET(0xBF803104, 0x02), WR(0xBF803108, 0x00),
                     WR(0xBF803109, 0x02)}},
        ProgramCase{"USB2 map in one write at the first map item",
                    {{"port1mapping", "1"}, {"port2mapping", "2"}}, "",
                    {WR(0xBF8030FB, 0x21), WR(0xBF8030FC, 0), WR(0xBF8030FD, 0),
                     WR(0xBF8030FE, 0)}},
        ProgramCase{"USB2 map: a missing port is 0", {{"port3mapping", "2"}}, "",
                    {WR(0xBF8030FB, 0), WR(0xBF8030FC, 0x02), WR(0xBF8030FD, 0),
                     WR(0xBF8030FE, 0)}},
        ProgramCase{"USB3 map sequence stays unsorted",
                    {{"usb3port2mapping", "3"}, {"vid", "0424"}}, "",
                    {SET(0xBF803858, 0x01), CLR(0xBF803864, 0x01), WR(0xBF803860, 0x30),
                     WR(0xBF803861, 0), WR(0xBF803862, 0), SET(0xBF803864, 0x01),
                     WR(0xBF803000, 0x24), WR(0xBF803001, 0x04)}},
        ProgramCase{"enableport only where the bit differs",
                    {{"enableport2", "0"}}, "memory.0xBF80300A = 04 00\n",
                    {SET(0xBF80300B, 0x04)}},
        ProgramCase{"enableport on", {{"enableport2", "1"}}, "memory.0xBF80300A = 04 00\n",
                    {CLR(0xBF80300A, 0x04)}},
        ProgramCase{"usb3enableport already on", {{"usb3enableport1", "1"}, {"pstimeout", "1"}},
                    "", {WR(0xBFD232C3, 0x01)}},
        ProgramCase{"usb3enableport off", {{"usb3enableport1", "0"}}, "",
                    {SET(0xBF803C04, 0x20)}},
        ProgramCase{"splitting on", {{"port4splitting", "1"}}, "",
                    {SET(0xBFD232C4, 0x10), SET(0xBFD23408, 0x04)}},
        ProgramCase{"all splitting off on a hub without split ports",
                    {{"port3splitting", "0"}, {"port4splitting", "0"}, {"port5splitting", "0"}},
                    "", {CLR(0xBFD232C4, 0x18), CLR(0xBFD232C4, 0x20), CLR(0xBFD23408, 0x04)}},
        ProgramCase{"all splitting off on a hub with a split port",
                    {{"port3splitting", "0"}, {"port4splitting", "0"}, {"port5splitting", "0"}},
                    "memory.0xBFD232C4 = 10\n",
                    {CLR(0xBFD232C4, 0x18), CLR(0xBFD232C4, 0x20)}},
        ProgramCase{"one splitting item off: no flag", {{"port3splitting", "0"}}, "",
                    {CLR(0xBFD232C4, 0x08)}},
        ProgramCase{"whole power-saving byte", {{"pstimeout", "5"}}, "", {WR(0xBFD232C3, 0x05)}},
        ProgramCase{"power delivery bit cleared for 1", {{"pdport3", "1"}, {"hceenable", "0"}},
                    "", {SET(0xBFD23408, 0x01), CLR(0xBFD235E8, 0x08)}},
        ProgramCase{"BC setting of port 6", {{"downstreamBCsettingport6", "1"},
                                             {"downstreamBCsettingport5", "3"}}, "",
                    {WR(0xBFD23438, 0x21)}},
        ProgramCase{"usb3nrdevice over another hub value", {{"usb3nrdevice", "06"}},
                    "memory.0xBFCF80AA = 02\n", {CLR(0xBFCF80AA, 0x38), SET(0xBFCF80AA, 0x06)}},
        ProgramCase{"usb3nrdevice over the same value", {{"usb3nrdevice", "06"}, {"pstimeout", "1"}},
                    "memory.0xBFCF80AA = 06\n", {WR(0xBFD232C3, 0x01)}},
        ProgramCase{"port type by the generic rule", {{"port1type", "1"}}, "",
                    {SET(0xBF803C05, 0x01), CLR(0xBF803C05, 0x02)}},
        ProgramCase{"usb3 uuid", {{"usb3uuid", "1234"}}, "",
                    {WR(0xBFCF808E, 0x34), WR(0xBFCF808F, 0x12), WR(0xBFCF8090, 0),
                     WR(0xBFCF8091, 0), WR(0xBFCF8092, 0), WR(0xBFCF8093, 0), WR(0xBFCF8094, 0),
                     WR(0xBFCF8095, 0), WR(0xBFCF8096, 0), WR(0xBFCF8097, 0), WR(0xBFCF8098, 0),
                     WR(0xBFCF8099, 0), WR(0xBFCF809A, 0), WR(0xBFCF809B, 0), WR(0xBFCF809C, 0),
                     WR(0xBFCF809D, 0)}},
        ProgramCase{"VID/PID rules",
                    {{"minihost_vidpidrule", "2+1+1234+5678+3+1+2+1234+9ABC+4+2"}}, "",
                    {WR(0xBFCF9900, 0x78), WR(0xBFCF9901, 0x56), WR(0xBFCF9902, 0x34),
                     WR(0xBFCF9903, 0x12), WR(0xBFCF9904, 0x01), WR(0xBFCF9905, 0x03),
                     WR(0xBFCF9906, 0xBC), WR(0xBFCF9907, 0x9A), WR(0xBFCF9908, 0x34),
                     WR(0xBFCF9909, 0x12), WR(0xBFCF990A, 0x02), WR(0xBFCF990B, 0x04),
                     WR(0xBFCF99F4, 0x02)}},
        ProgramCase{"VID/PID mask rule, a mask of 32 bits",
                    {{"minihost_vidpidmaskrule", "1+1+1234+0+FFFFFFFF+7+5"}}, "",
                    {WR(0xBFCF9978, 0xFF), WR(0xBFCF9979, 0xFF), WR(0xBFCF997A, 0xFF),
                     WR(0xBFCF997B, 0xFF), WR(0xBFCF997C, 0x00), WR(0xBFCF997D, 0x00),
                     WR(0xBFCF997E, 0x34), WR(0xBFCF997F, 0x12), WR(0xBFCF9980, 0x05),
                     WR(0xBFCF9981, 0x07), WR(0xBFCF99F8, 0x01)}},
        ProgramCase{"device class rule at the last room",
                    {{"minihost_deviceclassrule", "1+8+9+7+3"}}, "",
                    {WR(0xBFCF99F1, 0x09), WR(0xBFCF99F2, 0x03), WR(0xBFCF99F3, 0x07),
                     WR(0xBFCF99FC, 0x01)}}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// The texts break the format in different ways: missing fields, a count that does not match, a
// non-hexadecimal digit, a sign, a mask over 32 bits, an empty first field or an index out of
// range. Twenty VID/PID rules of 6 bytes from 0xBFCF9900 end at 0xBFCF9978, where the mask rules
// begin, so index 21 has no room. Device class index 9 would start on the count byte at
// 0xBFCF99F4.
TEST_F(ItemsTest, MinihostRuleTextsThatAreRefused) {
    open(kQH17XX);
    for (const auto& [item, text] : std::vector<std::pair<std::string, std::string>>{
             {"minihost_vidpidrule", "1"},
             {"minihost_vidpidrule", "1+1+1234+5678+3"},
             {"minihost_vidpidrule", "1+21+1234+5678+3+1"},
             {"minihost_vidpidrule", "1+0+1234+5678+3+1"},
             {"minihost_vidpidrule", "15+1+1234+5678+3+1"},
             {"minihost_vidpidrule", "1+1+G234+5678+3+1"},
             {"minihost_vidpidrule", "1+1+-1+5678+3+1"},
             {"minihost_vidpidmaskrule", "1+1+1234+0+100000000+7+5"},
             {"minihost_deviceclassrule", "1+9+9+7+3"},
             {"minihost_deviceclassrule", "+1+9+7+3"},
         }) {
        // A file left by an earlier call would make the last check of the loop fail for the wrong
        // reason.
        std::remove(output().c_str());
        // The returned text is dropped on purpose; the call moves past older log output, so the
        // message found below belongs to this item.
        LogCapture::newText();
        // Cleared so that the 0x1012 checked below cannot be left over from the item before.
        record(hub_).lastError = 0;
        EXPECT_EQ(program({{item, text}}), 0) << text;
        EXPECT_EQ(record(hub_).lastError, 0x1012u) << text;
        EXPECT_NE(LogCapture::newText().find("Invalid minihost rule text"), std::string::npos);
        EXPECT_FALSE(plat::fileExists(output())) << text;
    }
}

struct ReadCase {
    const char* name;
    const char* memory;
    // The number style is part of the rule: a stored 0x35 reads as 53 for downstreamBCsettingport1
    // on QH65XX, but as 0x35 for downstreamBCsettingport6 on QH17XX.
    const char* text;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name << " over " << c.memory; }

class QH65XXReadTest : public ItemsTest, public ::testing::WithParamInterface<ReadCase> {};

// Reading does not mirror programming everywhere: enableport2 is programmed at 0xBF80300A and
// 0xBF80300B but read from the port map, where 0x10 gives 1 for port 2 and 0 for port 1.
TEST_P(QH65XXReadTest, ReadsTheText) {
    open(kQH65XX, GetParam().memory);
    EXPECT_EQ(read(GetParam().name), GetParam().text);
}

// Values by hand: 09 04 is 0x0409, or 1033, and the usbvcd bytes 02 10 are 0x0210, or 528. With a
// string's enable byte set, the location record 00 00 08 03 04 32 D2 BF gives length 8, type 3 and
// address 0xBFD23204, low byte first; there, 08 03 is the header and 41 00 42 00 43 00 the text
// ABC. A MAC descriptor of 0x1A bytes holds 12 characters after its header, and the reading puts
// colons between the pairs. lpmenable needs 02 01 at both 0xBF803108 and 0xBF803908.
INSTANTIATE_TEST_SUITE_P(
    Rules, QH65XXReadTest,
    ::testing::Values(
        ReadCase{"languageid", "memory.0xBFD23202 = 09 04\n", "1033"},
        ReadCase{"usbvcd", "memory.0xBF803108 = 02 10\n", "528"},
        ReadCase{"port2mapping", "memory.0xBF8030FB = 30\n", "3"},
        ReadCase{"enableport2", "memory.0xBF8030FB = 10\n", "1"},
        ReadCase{"enableport1", "memory.0xBF8030FB = 10\n", "0"},
        ReadCase{"nrdeviceport3", "memory.0xBF803009 = 08\n", "1"},
        ReadCase{"downstreamBCsettingport1", "memory.0xBFD2343C = 21\n", "1"},
        ReadCase{"downstreamBCsettingport1", "memory.0xBFD2343C = 35\n", "53"},
        ReadCase{"hceenable", "memory.0xBFD2341B = 00\n", "1"},
        ReadCase{"hceenable", "memory.0xBFD2341B = 02\n", "0"},
        ReadCase{"vantrel", "memory.0xBF800808 = 04\n", "1"},
        ReadCase{"vantrel", "memory.0xBF800808 = 05\n", "0"},
        ReadCase{"vantrelport", "memory.0xBF800808 = 55\n", "5"},
        ReadCase{"suspendindication", "memory.0xBF800C15 = 01\nmemory.0xBF803008 = 10\n", "2"},
        ReadCase{"suspendindication", "memory.0xBF800C15 = 01\n", "1"},
        ReadCase{"suspendindication", "memory.0xBF803008 = 10\n", "0"},
        ReadCase{"lpmenable", "memory.0xBF803108 = 02 01\nmemory.0xBF803908 = 02 01\n", "1"},
        ReadCase{"lpmenable", "memory.0xBF803108 = 02 01\n", "0"},
        ReadCase{"secondary_usb2uuid",
                 "memory.0xBFD232D0 = 10 0F 0E 0D 0C 0B 0A 09 08 07 06 05 04 03 02 01\n",
                 "0102030405060708090a0b0c0d0e0f10"},
        ReadCase{"manufacturer",
                 "memory.0xBF803013 = 01\nmemory.0xBFD23468 = 00 00 08 03 04 32 D2 BF\n"
                 "memory.0xBFD23204 = 08 03 41 00 42 00 43 00\n",
                 "ABC"},
        ReadCase{"manufacturer",
                 "memory.0xBFD23468 = 00 00 08 03 04 32 D2 BF\n"
                 "memory.0xBFD23204 = 08 03 41 00 42 00 43 00\n",
                 ""},
        // The descriptor's own length ends the text before the location's length does.
        ReadCase{"product",
                 "memory.0xBF803014 = 02\nmemory.0xBFD23470 = 00 00 0A 03 04 32 D2 BF\n"
                 "memory.0xBFD23204 = 06 03 41 00 42 00 43 00 44 00\n",
                 "AB"},
        ReadCase{"hce1_macaddr",
                 "memory.0xBFD234F8 = 00 00 1A 03 00 40 D2 BF\n"
                 "memory.0xBFD24000 = 1A 03 30 00 30 00 31 00 31 00 32 00 32 00 33 00 33 00 "
                 "34 00 34 00 35 00 35 00\n",
                 "00:11:22:33:44:55"},
        ReadCase{"DRAVEX", "memory.0xBF8060CA = 0D\n", "5"},
        ReadCase{"cdcenable", "memory.0xBFD2341C = 00\n", "0"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

class QH17XXReadTest : public ItemsTest, public ::testing::WithParamInterface<ReadCase> {};

// Some answers need two places to agree: lpmenable is 1 for 10 02 at 0xBF803108, but bit 0x04 at
// 0xBF803008 turns it to 0, and port4splitting needs its own bit 0x10 as well as the flag 0x04 at
// 0xBFD23408.
TEST_P(QH17XXReadTest, ReadsTheText) {
    open(kQH17XX, GetParam().memory);
    EXPECT_EQ(read(GetParam().name), GetParam().text);
}

// Ports that are off drop out of the USB3 numbering: with 0x20 at 0xBF803C04 and 0xBF803C08, port
// 1 reads 0, port 3 reads 1 and port 4 reads 2. With bit 0x01 at 0xBF803858 the map is used
// instead, and port 4 takes the upper nibble of 0x50, which is 5. The minihost bytes FF FF 1F F8
// give 0 although many bits are set, while 0x04 in the fourth byte gives 1. In the rule list, the
// mask bytes FF FF 00 00 print as 0x0000FFFF.
INSTANTIATE_TEST_SUITE_P(
    Rules, QH17XXReadTest,
    ::testing::Values(
        ReadCase{"lpmenable", "memory.0xBF803108 = 10 02\n", "1"},
        ReadCase{"lpmenable", "memory.0xBF803108 = 10 02\nmemory.0xBF803008 = 04\n", "0"},
        ReadCase{"usbvcd", "memory.0xBF803108 = 10 02\n", "528"},
        ReadCase{"usb3port3mapping",
                 "memory.0xBF803C04 = 20\nmemory.0xBF803C08 = 20\n", "1"},
        ReadCase{"usb3port4mapping",
                 "memory.0xBF803C04 = 20\nmemory.0xBF803C08 = 20\n", "2"},
        ReadCase{"usb3port1mapping",
                 "memory.0xBF803C04 = 20\nmemory.0xBF803C08 = 20\n", "0"},
        ReadCase{"usb3port4mapping", "memory.0xBF803858 = 01\nmemory.0xBF803861 = 50\n", "5"},
        ReadCase{"usb3enableport1", "memory.0xBF803C04 = 20\n", "0"},
        ReadCase{"usb3enableport1", "", "1"},
        ReadCase{"port4splitting", "memory.0xBFD232C4 = 10\n", "0"},
        ReadCase{"port4splitting", "memory.0xBFD232C4 = 10\nmemory.0xBFD23408 = 04\n", "1"},
        ReadCase{"pstimeout", "memory.0xBFD232C3 = 07\n", "7"},
        ReadCase{"pstimeout", "memory.0xBFD232C3 = 0B\n", "3"},
        ReadCase{"pdport3", "", "1"},
        ReadCase{"pdport3", "memory.0xBFD235E8 = 08\n", "0"},
        ReadCase{"hceenable", "memory.0xBFD23408 = 01\n", "0"},
        ReadCase{"cdcenable", "memory.0xBFD23408 = 10\n", "0"},
        ReadCase{"downstreamBCsettingport6", "memory.0xBFD23438 = 35\n", "0x35"},
        ReadCase{"downstreamBCsettingport6", "memory.0xBFD23438 = 15\n", "2"},
        ReadCase{"port1type", "memory.0xBF803C05 = 03\n", "Type C"},
        ReadCase{"port1type", "memory.0xBF803C05 = 02\n", "Type A"},
        ReadCase{"minihost", "memory.0xBFD233F8 = 00 00 00 04\n", "1"},
        ReadCase{"minihost", "memory.0xBFD233F8 = FF FF 1F F8\n", "0"},
        ReadCase{"minihost_vidpidindex", "memory.0xBFCF99F4 = 02\n", "0x02"},
        ReadCase{"usb3manufacturer",
                 "memory.0xBFCF804E = 01\nmemory.0xBFCF8014 = 06 00 40 00\n"
                 "memory.0xBFCF8040 = 06 03 48 00 49 00\n",
                 "HI"},
        ReadCase{"minihostrulesconfigured", "", ""},
        ReadCase{"minihostrulesconfigured",
                 "memory.0xBFCF9900 = 78 56 34 12 01 03 BC 9A 34 12 02 04\n"
                 "memory.0xBFCF99F4 = 02\n",
                 "VID PID Rules:\n"
                 "Rule Index:1,VID:0x1234, PID:0x5678, Connection type:Connect in USB2 Mode, "
                 "Rule Id:0x01\n"
                 "Rule Index:2,VID:0x1234, PID:0x9ABC, Connection type:Connect in USB 3 Gen 1 "
                 "Mode, Rule Id:0x02\n\n"},
        ReadCase{"minihostrulesconfigured",
                 "memory.0xBFCF9978 = FF FF 00 00 00 00 34 12 05 07\n"
                 "memory.0xBFCF99DC = 09 03 07 04 01 00\n"
                 "memory.0xBFCF99F8 = 01 00 00 00 02\n",
                 "VID PID Mask Rules:\n"
                 "Rule Index:1, VID:0x1234, PID:0x0000, VIDPID Mask:0x0000FFFF, Connection "
                 "type:Unlimited connection, Rule Id:0x05\n\n"
                 "Device Class Rules:\n"
                 "RuleIndex:1, Device Class:Hub, Connection type:Unlimited connection, "
                 "Rule Id:0x03\n"
                 "RuleIndex:2, Device Class:Unknown (04), Connection type:USB 1.1 DFP, "
                 "Rule Id:0x01\n"},
        ReadCase{"minihostrulesconfigured", "memory.0xBFCF99FC = 06\n", ""}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// cdcenable: offline the QH17XX bit alone decides; with a hub, configuration mode and chip.
TEST_F(ItemsTest, WideCdcReadingByModeAndChip) {
    open(kQH17XX);
    record(hub_).realDevice = 0;
    EXPECT_EQ(read("cdcenable"), "1");
    record(hub_).realDevice = 1;
    host.configMode = 3;
    EXPECT_EQ(read("cdcenable"), "1");
    host.configMode = 2;
    EXPECT_EQ(read("cdcenable"), "0");
    // Mode 3 read as 1 above, so going back to it leaves the chip number as the only cause of the
    // 0 that follows.
    host.configMode = 3;
    record(hub_).chipNumber = 0x1728;
    EXPECT_EQ(read("cdcenable"), "0");

    open(kQH65XX);
    struct Case {
        std::uint16_t chip;
        std::uint8_t mode;
        std::uint32_t real;
        const char* text;
    };
    // On QH65XX the mode that counts depends on the chip: 0x6142 reads 1 in modes 2 and 4 but 0 in
    // mode 3, while 0x6548 reads 1 in mode 3 and 0x6512 reads 0 there. The row with real 0 is the
    // offline reading.
    for (const Case& c : {Case{0x6142, 2, 1, "1"}, Case{0x6142, 4, 1, "1"}, Case{0x6142, 3, 1, "0"},
                          Case{0x6548, 3, 1, "1"}, Case{0x6591, 5, 1, "1"}, Case{0x6548, 5, 0, "0"},
                          Case{0x6512, 3, 1, "0"}}) {
        record(hub_).chipNumber = c.chip;
        record(hub_).realDevice = c.real;
        host.configMode = c.mode;
        // The int conversion matters: a std::uint8_t would be streamed as a character, not as a
        // number.
        EXPECT_EQ(read("cdcenable"), c.text) << std::hex << c.chip << " mode " << int(c.mode);
    }
    record(hub_).realDevice = 1;
}

// Every hub read of a programming rule fails the call with its message and leaves no file.
TEST_F(ItemsTest, WideFailedReadsFailTheCall) {
    struct Case {
        const FamilyHub* family;
        Items items;
        // This has to be an address the item's rule really reads; otherwise the call would succeed
        // and the case would fail.
        std::uint32_t failing;
    };
    // These rules need the old hub byte to work out their records. vantrelport, for example,
    // merges its value into the stored byte, so 3 over 0x55 becomes 0x53; without the read there
    // is nothing correct to write.
    for (const Case& c : {
             Case{&kQH65XX, {{"vantrelport", "1"}}, 0xBF800808},
             Case{&kQH17XX, {{"enableport1", "0"}}, 0xBF80300A},
             Case{&kQH17XX, {{"usb3enableport1", "0"}}, 0xBF803C04},
             Case{&kQH17XX, {{"port3splitting", "1"}}, 0xBFD232C4},
             Case{&kQH17XX, {{"usb3nrdevice", "1"}}, 0xBFCF80AA},
         }) {
        open(*c.family);
        std::remove(output().c_str());
        failRead32(c.failing);
        EXPECT_EQ(program(c.items), 0) << std::hex << c.failing;
        // The family name is part of the expected message, so a failure logged under the other
        // family's class does not pass.
        const std::string method = std::string("Failed : CHub") + c.family->name +
                                   "ServicesHelp::program_widgets_values";
        EXPECT_NE(LogCapture::newText().find(method), std::string::npos) << std::hex << c.failing;
        EXPECT_FALSE(plat::fileExists(output())) << std::hex << c.failing;
    }
    // Reading fails the same way.
    open(kQH17XX);
    // This address holds the number of VID/PID mask rules, one of the counts the rule list is
    // built from.
    failRead32(0xBFCF99F8);
    EXPECT_EQ(read("minihostrulesconfigured"), "failed");
    EXPECT_NE(LogCapture::newText().find("Failed : CHubQH17XXServicesHelp::read_widget_values"),
              std::string::npos);
}

}  // namespace
}  // namespace items
