/*
 * Loads register maps for the hub families and checks them in two ways. The first tests compare
 * row counts, key prefixes and name lists with the table in families(), and cover codes without
 * rows, mixed class and code, and repeated loads. The later ones rebuild the per-port rows from
 * address and mask formulas, through small builders that return Rows, and look each row up in the
 * loaded map. The last tests compare rows with each other and with the address ranges. Maps
 * carries the result of a load throughout; since loading does not clear it, a test that needs a
 * fresh result makes a new one.
 */
#include "hub/config/WidgetMapLoader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "hub/config/HubTables.h"

namespace {

using ::testing::ElementsAreArray;

// The three outputs of a load. Calling load() again on the same object adds to the two maps but
// replaces the name list, and several tests rely on that.
struct Maps {
    WidgetAddressMap addresses;
    WidgetMaskMap masks;
    WidgetNameList names;

    void load(WidgetFamily family, std::int32_t code) {
        load_widget_map(family, code, addresses, masks, names);
    }
    // True when either map has the key, so a name counts as unmapped only if both its address and
    // its mask are absent.
    bool has(const std::string& key) const { return addresses.count(key) || masks.count(key); }
};

// Makes owned strings of the names before "END", to compare with the loader's name list.
std::vector<std::string> list(std::span<const std::string_view> table) {
    const auto entries = entries_before_end(table);
    return {entries.begin(), entries.end()};
}

// Takes the first list by value, so appending leaves the caller's list as it was.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What one family should load: the class picks the name list, the code gives the key prefix, and
// rows is the number of keys in each of the two maps.
struct FamilyCase {
    WidgetFamily family;
    std::int32_t code;
    std::string prefix;
    std::size_t rows;
    std::vector<std::string> names;
    // Listed names that no row defines under exactly that key.
    std::set<std::string> unmapped;
};

const std::set<std::string> kQH9207Unmapped = {
    "manufacturer", "product", "serial", "hce_manufacturer", "hce_product", "hce_serial",
    "noofdownstreamports", "suspendindication", "lpmenable", "isdynamicpinavailable",
    "istrefdrefavailable", "TREF", "DREF", "hce_manufacturerlen", "hce_productlen",
    "hce_seriallen"};

// Starts from the QH9207 names and adds 10 single names and 4 for each of ports 1 to 4, which
// makes 42. The port names are the HSIC, slew, DOI and pin swap settings, for which this family
// has no rows.
std::set<std::string> qh21xx_unmapped() {
    std::set<std::string> names = kQH9207Unmapped;
    names.insert({"usb3manufacturer", "usb3product", "usb3serial", "numberofports",
                  "usb3numberofports", "upstreamport_HSIC_USB", "swapupstreamhsic",
                  "manufacturerlen_30", "productlen_30", "seriallen_30"});
    for (int n = 1; n <= 4; ++n) {
        const std::string port = std::to_string(n);
        names.insert({"downstreamport" + port + "_HSIC_USB", "SLEWdownstreamport" + port,
                      "DOIdownstreamport" + port, "swappin" + port});
    }
    return names;
}

// The row counts are written as sums to show shared parts: 84 recurs in the three families with
// 16-bit addresses and 51 in QH21XX and QH23XX. Those last two also list the USB3 names, after the
// names of their class. No family has code 2.
const std::vector<FamilyCase>& families() {
    static const std::vector<FamilyCase> cases = {
        {WidgetFamily::QH9207, 0, "QH9207_", 84 + 46, list(kQH9207WidgetNames), kQH9207Unmapped},
        {WidgetFamily::QH21XX, 1, "QH21XX_", 84 + 51 + 12,
         list(kQH21XXWidgetNames) + list(kUsb3WidgetNames), qh21xx_unmapped()},
        {WidgetFamily::QH23XX, 3, "QH23XX_", 84 + 51 + 77,
         list(kQH23XXWidgetNames) + list(kUsb3WidgetNames),
         {"manufacturer", "product", "serial", "usb3manufacturer", "usb3product", "usb3serial",
          "hce_manufacturer", "hce_product", "hce_serial", "suspendindication", "lpmenable",
          "numberofports", "usb3numberofports", "hce_manufacturerlen", "hce_productlen",
          "hce_seriallen", "manufacturerlen_30", "productlen_30", "seriallen_30"}},
        {WidgetFamily::QH65XX, 4, "QH65XX_", 155, list(kQH65XXWidgetNames),
         {"hce1_string3", "hce2_string3", "suspendindication", "lpmenable"}},
        {WidgetFamily::QH17XX, 5, "QH17XX_", 194, list(kQH17XXWidgetNames),
         {"product", "serial", "usb3product", "usb3serial", "hce_product", "hce1_product",
          "hce1_string3", "hce1_macaddr", "hce1_string5", "hce2_product", "hce2_string3",
          "hce2_macaddr", "hce2_string5", "minihostrulesconfigured", "minihost_vidpidindex",
          "minihost_vidpidmaskindex", "minihost_deviceclassindex", "lpmenable"}},
    };
    return cases;
}

// Equal sizes, together with a mask for every address, prove that both maps hold the same keys.
// The name list is compared in order.
TEST(WidgetMapLoader, LoadsEachFamilyUnderItsPrefixWithItsNameList) {
    for (const FamilyCase& family : families()) {
        SCOPED_TRACE(family.prefix);
        Maps maps;
        maps.load(family.family, family.code);
        EXPECT_THAT(maps.names, ElementsAreArray(family.names));
        EXPECT_EQ(maps.addresses.size(), family.rows);
        ASSERT_EQ(maps.masks.size(), family.rows);
        for (const auto& [key, address] : maps.addresses) {
            EXPECT_TRUE(key.starts_with(family.prefix)) << key;
            EXPECT_EQ(maps.masks.count(key), 1u) << key;
        }

        // The code-only form picks the class a hub of that code opens with.
        Maps byCode;
        load_widget_map(family.code, byCode.addresses, byCode.masks, byCode.names);
        EXPECT_EQ(byCode.addresses, maps.addresses);
        EXPECT_EQ(byCode.masks, maps.masks);
        EXPECT_EQ(byCode.names, maps.names);
    }
}

// The sets must be equal, so the test fails both when a listed name loses its row and when a name
// noted as unmapped gains one. In the second case the family's unmapped set has to change with the
// table.
TEST(WidgetMapLoader, ListedNamesWithoutARowAreExactlyTheOnesHandledByName) {
    for (const FamilyCase& family : families()) {
        Maps maps;
        maps.load(family.family, family.code);
        std::set<std::string> unmapped;
        for (const std::string& name : maps.names) {
            if (!maps.has(family.prefix + name)) {
                unmapped.insert(name);
            }
        }
        EXPECT_EQ(unmapped, family.unmapped) << family.prefix;
    }
}

// The maps are filled with QH21XX rows first, so that a load which cleared or changed them would
// show. With code 2, 6 or -1 both maps stay as they were, yet the name list becomes that of the
// class passed in.
TEST(WidgetMapLoader, CodesWithoutRowsReplaceOnlyTheNameList) {
    for (const FamilyCase& family : families()) {
        for (std::int32_t code : {2, 6, -1}) {
            SCOPED_TRACE(family.prefix + " code " + std::to_string(code));
            Maps maps;
            maps.load(WidgetFamily::QH21XX, 1);
            const Maps before = maps;
            maps.load(family.family, code);
            EXPECT_EQ(maps.addresses, before.addresses);
            EXPECT_EQ(maps.masks, before.masks);
            EXPECT_THAT(maps.names, ElementsAreArray(family.names));
        }
    }
}

// Without a class to go by, these codes pick no family, so here even the name list stays as it
// was, unlike in the test above.
TEST(WidgetMapLoader, CodeWithoutAFamilyHelperLoadsNothing) {
    Maps maps;
    maps.load(WidgetFamily::QH65XX, 4);
    const Maps before = maps;
    for (std::int32_t code : {2, 6, -1}) {
        load_widget_map(code, maps.addresses, maps.masks, maps.names);
        EXPECT_EQ(maps.addresses, before.addresses) << code;
        EXPECT_EQ(maps.names, before.names) << code;
    }
}

// Class and code disagree here. The result has 130 rows, as many as QH9207 has under its own code
// and not the 155 of QH65XX, but the keys carry the prefix of code 4. The address is a 16-bit one
// too: 0x60CC + 0x400 for port 1 gives 0x64CC.
TEST(WidgetMapLoader, RowsFollowTheCodeNotTheClass) {
    Maps maps;
    maps.load(WidgetFamily::QH9207, 4);
    EXPECT_EQ(maps.addresses.size(), 130u);
    EXPECT_EQ(maps.addresses.at("QH65XX_hssquelchport1"), 0x64CC);
    EXPECT_EQ(maps.masks.at("QH65XX_hssquelchport1"), 0x10);
    EXPECT_THAT(maps.names, ElementsAreArray(list(kQH9207WidgetNames)));
}

// The prefixes keep the families apart in one map, so 147 and 130 rows add up to 277. vantrel
// shows why this matters: both families use address 0x318E but with masks 0x83 and 0x01, and
// without a prefix one would overwrite the other. The name list is that of the last load.
TEST(WidgetMapLoader, FamiliesAccumulateAndReloadingChangesNothing) {
    Maps maps;
    maps.load(WidgetFamily::QH21XX, 1);
    maps.load(WidgetFamily::QH9207, 0);
    EXPECT_EQ(maps.addresses.size(), 147u + 130u);
    EXPECT_EQ(maps.addresses.at("QH9207_vantrel"), 0x318E);
    EXPECT_EQ(maps.masks.at("QH9207_vantrel"), 0x83);
    EXPECT_EQ(maps.addresses.at("QH21XX_vantrel"), 0x318E);
    EXPECT_EQ(maps.masks.at("QH21XX_vantrel"), 0x01);
    EXPECT_THAT(maps.names, ElementsAreArray(list(kQH9207WidgetNames)));

    const Maps before = maps;
    maps.load(WidgetFamily::QH9207, 0);
    EXPECT_EQ(maps.addresses, before.addresses);
    EXPECT_EQ(maps.masks, before.masks);
    EXPECT_EQ(maps.names, before.names);
}

// This builder appends to the list it is given, so "vid" stays in front. Code 2 has no rows, but
// the names are added all the same.
TEST(WidgetMapLoader, Usb3RowBuilderAppendsItsNamesForAnyCode) {
    Maps maps;
    maps.names = {"vid"};
    add_usb3_widget_rows(2, maps.addresses, maps.masks, maps.names);
    EXPECT_TRUE(maps.addresses.empty());
    EXPECT_THAT(maps.names, ElementsAreArray(std::vector<std::string>{"vid"} +
                                             list(kUsb3WidgetNames)));
}

// ---- The rows recomputed from the rules they follow ------------------------------------------

struct Row {
    // Without the family prefix, which the test puts in front when it looks the row up.
    std::string name;
    // Unsigned, because addresses such as 0xBF8030FA are negative as signed 32-bit values.
    std::uint32_t address;
    std::uint32_t mask;
};
using Rows = std::vector<Row>;

// For example, "port", 3 and "mappingdis" give "port3mappingdis".
std::string numbered(std::string_view before, int n, std::string_view after = "") {
    return std::string(before) + std::to_string(n) + std::string(after);
}

// Port N has bit N, so port 3 gives 0x08. Bit 0 is left to the upstream port, as in
// swapupstreamdpdm with mask 0x01.
std::uint32_t bit(int n) { return 1u << n; }
// Needs n of at least 1; 0 would wrap round to 0xFFFFFFFF.
std::uint32_t zero_based(int n) { return static_cast<std::uint32_t>(n - 1); }

// Port N's nibble of a port map: the byte at base + (N - 1) / 2, low nibble for odd N.
Row nibble(std::string name, std::uint32_t base, int n) {
    // With base 0x30FB, ports 5 and 6 share the byte at 0x30FD, since 4 / 2 and 5 / 2 are both 2;
    // port 5 has mask 0x0F and port 6 has 0xF0.
    return {std::move(name), base + zero_based(n) / 2, n % 2 ? 0x0Fu : 0xF0u};
}

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}
// Keeps the bit pattern, so a negative address from the map prints the same text as the unsigned
// one from a formula.
std::string hex(std::int32_t value) { return hex(static_cast<std::uint32_t>(value)); }

// A PHY field of port position n (0 upstream) in the blocks 0x400 apart.
Row phy(int n, std::string_view upstream, std::string_view before, std::string_view after,
        std::uint32_t upstreamAddress, std::uint32_t mask) {
    // Position 0 takes the upstream name as it stands, without a number. Position 3 of a field at
    // 0x60CC lies at 0x60CC + 0xC00 = 0x6CCC.
    return {n == 0 ? std::string(upstream) : numbered(before, n, after),
            upstreamAddress + 0x400u * static_cast<std::uint32_t>(n), mask};
}

// Gives three rows for each position from 0 up to and including last, so last = 5 makes 18. The
// block is a parameter because the 32-bit families have the same layout at 0xBF806000.
Rows phy_tuning(int last, std::uint32_t block) {
    Rows rows;
    for (int n = 0; n <= last; ++n) {
        rows.push_back(phy(n, "SQUELCH", "SQUELCHdownstreamport", "", block + 0xCC, 0x07));
        rows.push_back(phy(n, "DRAVEX", "DRAVEXdownstreamport", "", block + 0xCA, 0x07));
        rows.push_back(
            phy(n, "upstreamHsRiseFall", "downstreamport", "HsRiseFall", block + 0xC8, 0x0C));
    }
    return rows;
}

// USB2 ports of the families with 16-bit addresses.
Rows usb2_ports(int last) {
    Rows rows = phy_tuning(last, 0x6000);
    rows.push_back({"swapupstreamdpdm", 0x30FA, 0x01});
    for (int n = 1; n <= last; ++n) {
        // Each port has a record of 4 bytes: port 1 at 0x3C00, port 7 at 0x3C18.
        const std::uint32_t config = 0x3C00 + 4u * zero_based(n);
        // Several names share one register field. For port 3, the names mapping, enableport and
        // pmap all mean the low nibble of 0x30FC, and both mappingcfgselect names mean bit 0x20 of
        // the port's record. Each name still needs its own row, since lookup is by name.
        rows.insert(rows.end(), {
            {numbered("nrdeviceport", n), 0x3009, bit(n)},
            {numbered("port", n, "mappingdis"), 0x300A, bit(n)},
            {numbered("port", n, "mappingdisbus"), 0x300B, bit(n)},
            {numbered("swapport", n, "dpdm"), 0x30FA, bit(n)},
            nibble(numbered("port", n, "mapping"), 0x30FB, n),
            nibble(numbered("enableport", n), 0x30FB, n),
            nibble(numbered("nrdeviceport", n, "pmap"), 0x30FB, n),
            nibble(numbered("usb3port", n, "mapping"), 0x3860, n),
            {numbered("port", n, "mappingcfgselect"), config, 0x20},
            {numbered("usb3port", n, "mappingcfgselect"), config, 0x20},
        });
    }
    return rows;
}

// USB3 ports of QH21XX and QH23XX.
Rows usb3_ports(int last) {
    Rows rows;
    for (int n = 1; n <= last; ++n) {
        // The same records as in usb2_ports(): usb3enableport is bit 0x20 there, as
        // mappingcfgselect is, and prmt is bit 0x10 beside it.
        const std::uint32_t config = 0x3C00 + 4u * zero_based(n);
        rows.insert(rows.end(), {
            {numbered("usb3nrdeviceport", n), 0x44AA, bit(n)},
            {numbered("usb3enableport", n), config, 0x20},
            {numbered("usb3nrdeviceport", n, "prmt"), config, 0x10},
            nibble(numbered("usb3nrdeviceport", n, "pmap"), 0x3860, n),
        });
    }
    return rows;
}

// The HSIC or USB, pin swap, slew, DOI and high-speed squelch bits of port positions first..last.
Rows phy_pins(int first, int last) {
    // The range need not start at 0: QH9207 takes positions 0 to 5, while QH23XX takes 6 and 7
    // alone.
    Rows rows;
    for (int n = first; n <= last; ++n) {
        rows.push_back(phy(n, "upstreamport_HSIC_USB", "downstreamport", "_HSIC_USB", 0x6140, 1));
        rows.push_back(phy(n, "swapupstreamhsic", "swappin", "", 0x6141, 0x01));
        rows.push_back(phy(n, "SLEW", "SLEWdownstreamport", "", 0x6141, 0x02));
        rows.push_back(phy(n, "DOI", "DOIdownstreamport", "", 0x6141, 0x04));
        // The squelch bit has no upstream name, so position 0 would give a row with an empty name
        // that no map holds.
        if (n > 0) {
            rows.push_back(phy(n, "", "hssquelchport", "", 0x60CC, 0x10));
        }
    }
    return rows;
}

// Port N has the whole byte at first + N - 1; seven ports from 0x416A end at 0x4170.
Rows byte_per_port(std::string_view before, std::string_view after, std::uint32_t first, int last) {
    Rows rows;
    for (int n = 1; n <= last; ++n) {
        rows.push_back({numbered(before, n, after), first + zero_based(n), 0xFF});
    }
    return rows;
}

// Port splitting of port N: bit N of 0x3C48.
Rows port_splitting(int last) {
    Rows rows;
    for (int n = 1; n <= last; ++n) {
        rows.push_back({numbered("port", n, "splitting"), 0x3C48, bit(n)});
    }
    return rows;
}

// String location records 8 bytes apart; the id is the group number, then 7, 8, 9 ... by string.
struct StringGroup {
    // The prefix goes before each string name; group and first give the id and the address that
    // the strings are counted from.
    std::string prefix;
    std::uint32_t group;
    std::uint32_t first;
    std::vector<std::string> strings;
};
// The position in these two lists decides both address and id, so their order must not change.
const std::vector<std::string> kThreeStrings = {"manufacturer", "product", "serial"};
const std::vector<std::string> kFiveStrings = {"manufacturer", "product", "string3", "macaddr",
                                               "string5"};

// The id takes the place of the mask. In group 4 from 0xBFD234B8, serial has i = 2, so its address
// is 0xBFD234C8 and its id 0x0409.
Rows string_locations(const std::vector<StringGroup>& groups) {
    Rows rows;
    for (const StringGroup& g : groups) {
        for (std::uint32_t i = 0; i < g.strings.size(); ++i) {
            rows.push_back(
                {g.prefix + g.strings[i] + "_memoffset", g.first + 8 * i, g.group << 8 | (7 + i)});
        }
    }
    return rows;
}

Rows qh65xx_rules() {
    Rows rows = phy_tuning(5, 0xBF806000);
    // The secondary port takes position 6 of the PHY blocks: 0xBF8060C8 + 6 * 0x400 is 0xBF8078C8.
    // Its swap bit 0x40 is bit 6 as well. The rows are written out because their names have no
    // port number for phy() to build.
    rows.insert(rows.end(), {{"secondaryportHsRiseFall", 0xBF8078C8, 0x0C},
                             {"DRAVEXdownstreamsecondaryport", 0xBF8078CA, 0x07},
                             {"SQUELCHdownstreamsecondaryport", 0xBF8078CC, 0x07},
                             {"swapupstreamdpdm", 0xBF8030FA, 0x01},
                             {"swapsecondaryportdpdm", 0xBF8030FA, 0x40}});
    // Mapping and nrdeviceport rows run to port 7, the enable and swap rows below to port 5, and
    // the charging bytes to port 4, so the loops cannot be merged.
    for (int n = 1; n <= 7; ++n) {
        rows.push_back(nibble(numbered("port", n, "mapping"), 0xBF8030FB, n));
        rows.push_back({numbered("nrdeviceport", n), 0xBF803009, bit(n)});
    }
    for (int n = 1; n <= 5; ++n) {
        rows.insert(rows.end(), {nibble(numbered("enableport", n), 0xBF8030FB, n),
                                 {numbered("enableport", n, "dis"), 0xBF80300A, bit(n)},
                                 {numbered("enableport", n, "disbus"), 0xBF80300B, bit(n)},
                                 {numbered("swapport", n, "dpdm"), 0xBF8030FA, bit(n)}});
    }
    const Rows bc = byte_per_port("downstreamBCsettingport", "", 0xBFD2343C, 4);
    // Each group states its first address because there are gaps between them: the three records
    // from 0xBFD23468 end before 0xBFD23480, and the next group starts at 0xBFD23490.
    const Rows locations = string_locations({{"", 1, 0xBFD23468, kThreeStrings},
                                             {"secondary_", 3, 0xBFD23490, kThreeStrings},
                                             {"hce_", 4, 0xBFD234B8, kThreeStrings},
                                             {"hce1_", 5, 0xBFD234E0, kFiveStrings},
                                             {"hce2_", 6, 0xBFD23518, kFiveStrings}});
    rows.insert(rows.end(), bc.begin(), bc.end());
    rows.insert(rows.end(), locations.begin(), locations.end());
    return rows;
}

Rows qh17xx_rules() {
    Rows rows = phy_tuning(6, 0xBF806000);
    rows.push_back({"swapupstreamdpdm", 0xBF8030FA, 0x01});
    // Port 7 has just this mapping row, the low nibble of 0xBF8030FE, so it stays outside the loop
    // over ports 1 to 6.
    rows.push_back(nibble("port7mapping", 0xBF8030FB, 7));
    for (int n = 1; n <= 6; ++n) {
        rows.insert(rows.end(), {
            nibble(numbered("port", n, "mapping"), 0xBF8030FB, n),
            nibble(numbered("enableport", n), 0xBF8030FB, n),
            nibble(numbered("usb3port", n, "mapping"), 0xBF803860, n),
            {numbered("enableport", n, "dis"), 0xBF80300A, bit(n)},
            {numbered("enableport", n, "disbus"), 0xBF80300B, bit(n)},
            {numbered("nrdeviceport", n), 0xBF803009, bit(n)},
            {numbered("swapport", n, "dpdm"), 0xBF8030FA, bit(n)},
            {numbered("port", n, "type"), 0xBF803C05 + 4u * zero_based(n), 0x03},
        });
    }
    // The USB3 rows stop at port 5. The records start at 0xBF803C04 here, not at offset 0x3C00 as
    // in the 16-bit families, and the type byte of the loop above is the second byte of each
    // record. Both nrdeviceport names mean the same bit.
    for (int n = 1; n <= 5; ++n) {
        const std::uint32_t record = 0xBF803C04 + 4u * zero_based(n);
        rows.insert(rows.end(), {{numbered("usb3enableport", n), record, 0x20},
                                 {numbered("usb3nrdeviceport", n), record, 0x10},
                                 {numbered("usb3nrdeviceport", n, "prmt"), record, 0x10}});
    }
    const Rows bc = byte_per_port("downstreamBCsettingport", "", 0xBFD23433, 6);
    // Index 5 is hce_serial, after three strings without a prefix and two of the hce_ group. By
    // the rule it would be at 0xBFD234C8; only its address is changed and its id stays 0x0409. A
    // group or string added ahead of it would move the index to another record.
    Rows locations = string_locations({{"", 1, 0xBFD23468, kThreeStrings},
                                       {"hce_", 4, 0xBFD234B8, kThreeStrings},
                                       {"hce1_", 5, 0xBFD234E0, kFiveStrings},
                                       {"hce2_", 6, 0xBFD23518, kFiveStrings}});
    // The one record out of its slot.
    locations[5].address = 0xBFD23548;
    rows.insert(rows.end(), bc.begin(), bc.end());
    rows.insert(rows.end(), locations.begin(), locations.end());
    return rows;
}

// Joins the parts in order without removing duplicates; a repeated row would merely be checked
// twice.
Rows join(std::initializer_list<Rows> parts) {
    Rows rows;
    for (const Rows& part : parts) {
        rows.insert(rows.end(), part.begin(), part.end());
    }
    return rows;
}

struct RuleCase {
    WidgetFamily family;
    std::int32_t code;
    std::string prefix;
    Rows rows;
};

TEST(WidgetMapLoader, PerPortRowsFollowTheirFormulas) {
    // The arguments carry the differences between families: the highest port of each kind of row,
    // and the rows left out. QH21XX has no phy_pins() part because those names have no rows there.
    // The two prmt rows of QH23XX sit in the records of ports 6 and 7, 0x3C00 + 4 * 5 = 0x3C14 and
    // 0x3C18.
    const RuleCase cases[] = {
        {WidgetFamily::QH9207, 0, "QH9207_",
         join({usb2_ports(5), phy_pins(0, 5),
               byte_per_port("downstreamBCsettingport", "", 0x413C, 4)})},
        {WidgetFamily::QH21XX, 1, "QH21XX_",
         join({usb2_ports(5), usb3_ports(5),
               byte_per_port("downstreamBCsettingport", "", 0x413C, 4)})},
        {WidgetFamily::QH23XX, 3, "QH23XX_",
         join({usb2_ports(7), usb3_ports(7), phy_pins(6, 7),
               byte_per_port("downstreamBCsettingport", "", 0x4178, 7),
               byte_per_port("prtpwr", "usb3split", 0x416A, 7), port_splitting(7),
               {{"nrdeviceport6prmt", 0x3C14, 0x10}, {"nrdeviceport7prmt", 0x3C18, 0x10}}})},
        {WidgetFamily::QH65XX, 4, "QH65XX_", qh65xx_rules()},
        {WidgetFamily::QH17XX, 5, "QH17XX_", qh17xx_rules()},
    };
    for (const RuleCase& c : cases) {
        Maps maps;
        maps.load(c.family, c.code);
        // Checks that each computed row is in the map with its address and mask. Rows in the map
        // that no formula covers pass unnoticed here; the row counts in the first test limit
        // those. Values are compared as hex text so that a failure shows register addresses.
        for (const Row& row : c.rows) {
            const std::string key = c.prefix + row.name;
            ASSERT_TRUE(maps.has(key)) << key;
            EXPECT_EQ(hex(maps.addresses.at(key)), hex(row.address)) << key;
            EXPECT_EQ(hex(maps.masks.at(key)), hex(row.mask)) << key;
        }
    }
}

TEST(WidgetMapLoader, QH65XXSecondaryHubRowsSitAtAFixedDistanceFromThePrimaryOnes) {
    Maps maps;
    maps.load(WidgetFamily::QH65XX, 4);
    // The offset is 64 bits wide, so the sum cannot wrap at 32 bits and match by accident. at()
    // throws if either row is missing, which also fails the test.
    const auto expectOffset = [&](const char* name, std::int64_t offset) {
        const std::string primary = std::string("QH65XX_") + name;
        const std::string secondary = std::string("QH65XX_secondary_") + name;
        EXPECT_EQ(static_cast<std::uint32_t>(maps.addresses.at(secondary)),
                  static_cast<std::uint32_t>(maps.addresses.at(primary)) + offset)
            << name;
        EXPECT_EQ(maps.masks.at(secondary), maps.masks.at(primary)) << name;
    };
    // The two groups of names have different distances: these rows lie 0x800 above the primary
    // ones, and the string rows below lie 0x140 above.
    for (const char* name : {"vid", "pid", "did", "usbvcd", "manufacturerenable", "productenable",
                             "serialenable"}) {
        expectOffset(name, 0x800);
    }
    for (const char* name : {"languageid", "manufacturer", "product", "serial"}) {
        expectOffset(name, 0x140);
    }
}

// In the USB2 hub block the 32-bit families use the 16-bit register of the other families.
TEST(WidgetMapLoader, QH65XXUsb2BlockRowsMatchTheSixteenBitFamilies) {
    // All families go into one map, which works because their keys differ by prefix.
    Maps maps;
    for (const FamilyCase& family : families()) {
        maps.load(family.family, family.code);
    }
    int compared = 0;
    for (const auto& [key, address] : maps.addresses) {
        const std::uint32_t full = static_cast<std::uint32_t>(address);
        // Keeps the QH65XX rows whose upper half is 0xBF80; the rest, such as those at 0xBFD2,
        // have no 16-bit counterpart to compare with.
        if (!key.starts_with("QH65XX_") || (full & 0xFFFF0000u) != 0xBF800000u) {
            continue;
        }
        // Drops the seven characters of "QH65XX_", leaving the name the other families share.
        const std::string name = key.substr(7);
        // Its mask is 0x83 in QH9207 and 0x01 in QH21XX, so no single mask could equal both.
        if (name == "vantrel") {
            continue;
        }
        for (const char* prefix : {"QH9207_", "QH21XX_", "QH23XX_"}) {
            const std::string other = prefix + name;
            if (!maps.has(other)) {
                continue;
            }
            ++compared;
            // The lower half must be the 16-bit address: swapupstreamdpdm at 0x30FA becomes
            // 0xBF8030FA.
            EXPECT_EQ(full, 0xBF800000u | static_cast<std::uint32_t>(maps.addresses.at(other)))
                << other;
            // For names ending in "enable" just the address is compared, not the mask.
            if (!name.ends_with("enable")) {
                EXPECT_EQ(maps.masks.at(key), maps.masks.at(other)) << other;
            }
        }
    }
    // Rows without a counterpart are skipped, so without this check the test would pass even if no
    // row had been compared.
    EXPECT_GT(compared, 0);
}

// Checks the ranges from both sides: no address lies outside them, and each bound is an address in
// use. A row added beyond a bound, or the removal of the one row at a bound, therefore means
// changing the range here.
TEST(WidgetMapLoader, ThirtyTwoBitAddressesStayInTheirRegions) {
    struct Region {
        std::uint32_t low, high;
    };
    struct Case {
        WidgetFamily family;
        std::int32_t code;
        std::vector<Region> regions;
    };
    const Case cases[] = {
        {WidgetFamily::QH65XX, 4, {{0xBF800808, 0xBF8078CC}, {0xBFD22854, 0xBFD242C8}}},
        {WidgetFamily::QH17XX, 5,
         {{0xBF800808, 0xBF8078CC}, {0xBFCF8014, 0xBFCF8C00}, {0xBFCF9900, 0xBFCF99FC},
          {0xBFD22864, 0xBFD24124}}},
    };
    for (const Case& c : cases) {
        Maps maps;
        maps.load(c.family, c.code);
        // Each region's lowest and highest address are the bounds the map is documented with.
        std::vector<Region> seen(c.regions.size(), Region{0xFFFFFFFF, 0});
        for (const auto& [key, address] : maps.addresses) {
            // Compared unsigned, since as signed values these addresses are negative and would
            // fall outside each range.
            const std::uint32_t full = static_cast<std::uint32_t>(address);
            const auto region = std::find_if(c.regions.begin(), c.regions.end(), [&](Region r) {
                return full >= r.low && full <= r.high;
            });
            // Stops before the index is computed, because the end iterator would give an index
            // past the last element of seen.
            ASSERT_NE(region, c.regions.end()) << key;
            // Each entry starts with its low at the maximum and its high at 0, so the first
            // address found sets both. A region without an address keeps those values and fails
            // below.
            Region& s = seen[static_cast<std::size_t>(region - c.regions.begin())];
            s.low = std::min(s.low, full);
            s.high = std::max(s.high, full);
        }
        for (std::size_t i = 0; i < c.regions.size(); ++i) {
            EXPECT_EQ(seen[i].low, c.regions[i].low);
            EXPECT_EQ(seen[i].high, c.regions[i].high);
        }
    }
}

}  // namespace
