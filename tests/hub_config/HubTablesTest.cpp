/*
 * Checks the constant tables of the hub configuration against values written out a second time
 * here. The name tables are cut at their "END" entry by walk() and compared by content, order,
 * length and uniqueness; the SKU table is compared pair by pair and then again as the map loaded
 * from it. Positions matter in several tables, because a code or a fixed index picks the entry, so
 * order is checked as strictly as content.
 */
#include "hub/config/HubTables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <set>
#include <utility>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Copies the views, not the characters, so the result is valid only as long as the text the table
// points to.
std::vector<std::string_view> walk(std::span<const std::string_view> table) {
    const auto entries = entries_before_end(table);
    return {entries.begin(), entries.end()};
}

// The match is exact and case-sensitive, so "end" is an ordinary name. Entries after the first
// "END" are not reached, and a table without one stops at its own length.
TEST(EntriesBeforeEnd, StopsAtTheFirstExactEndAndNeverLeavesTheTable) {
    const std::string_view firstIsEnd[] = {"END", "vid"};
    const std::string_view twoEnds[] = {"vid", "END", "pid", "END"};
    const std::string_view lowerCase[] = {"end", "END"};
    const std::string_view noEnd[] = {"vid", "pid"};
    EXPECT_THAT(walk(firstIsEnd), IsEmpty());
    EXPECT_THAT(walk(twoEnds), ElementsAre("vid"));
    EXPECT_THAT(walk(lowerCase), ElementsAre("end"));
    EXPECT_THAT(walk(noEnd), ElementsAre("vid", "pid"));
}

// The code is the index into the table, so reordering the prefixes would give hubs a wrong one.
// Codes below 0 or above 5 give nullopt, the extremes of the type included.
TEST(FamilyPrefixTable, GivesAPrefixOnlyForCodesZeroToFive) {
    EXPECT_THAT(kFamilyPrefixes,
                ElementsAre("QH9207_", "QH21XX_", "QH2201_", "QH23XX_", "QH65XX_", "QH17XX_"));
    EXPECT_EQ(family_prefix(3), "QH23XX_");
    EXPECT_EQ(family_prefix(2), "QH2201_");
    for (std::int32_t code : {-1, 6, 7, INT_MIN, INT_MAX}) {
        EXPECT_EQ(family_prefix(code), std::nullopt) << code;
    }
}

// The mode value is the index: 3 gives "Connect in USB2 Mode" and 7 "Unlimited connection". The
// empty text at 6 holds the place that keeps 7 in position.
TEST(PortConnectionModeNames, NameEveryThreeBitModeAndLeaveSixEmpty) {
    EXPECT_THAT(kPortConnectionModeNames,
                ElementsAre("USB 1.1 DFP", "Connect to the Minihost IP",
                            "Connect to the USB2 hub in USB 1.1 mode", "Connect in USB2 Mode",
                            "Connect in USB 3 Gen 1 Mode", "Connect in USB 3 Gen 2 Mode", "",
                            "Unlimited connection"));
}

// The table written a second way: by family, as the pairs are grouped, in table order.
const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> kSkuGroups = {
    {"QH21XX", {"QH2106", "QH2100", "QH2109", "QH2166", "QH2160", "QH2169", "QH21", "QH91"}},
    {"BRANTIX", {"QH9649", "QH9649"}},
    {"VESKARD", {"QH9699"}},
    {"BRANTIX", {"QH9249B", "QH9240B", "QH9246B"}},
    {"GALDRIC", {"QH9241"}},
    {"QH9207", {"QH9209", "QH9200", "QH9206", "QH0840", "QH0340", "QH6876", "QH6276", "QH6296",
                "QH6896", "QH9206-1050", "QH6876-1070", "QH6276-1070", "QH6896-1070",
                "QH6296-1070", "QH92", "QH02", "QH08", "QH03", "QH62", "QH68", "QH36"}},
    {"SOLVIRA II", {"QH2209B", "QH2200B", "QH2206B", "QH2201B"}},
    {"PRUVEL", {"QH39249", "QH39240", "QH39246"}},
    {"ZELMOR", {"QH39867", "QH39869"}},
    {"QH23XX", {"QH23", "QH25"}},
    {"QH65XX", {"QH65", "QH61"}},
    {"QH17XX", {"QH17"}},
};

// BRANTIX has two groups because the pairs are compared in table order, and merging them would
// move VESKARD. The closing "END" pair comes on top of the fifty.
TEST(SkuFamilyTable, HoldsTheFiftyPairsInOrderThenEnd) {
    std::vector<std::pair<std::string_view, std::string_view>> expected;
    for (const auto& [family, skus] : kSkuGroups) {
        for (std::string_view sku : skus) {
            expected.emplace_back(sku, family);
        }
    }
    expected.emplace_back("END", "END");

    std::vector<std::pair<std::string_view, std::string_view>> actual;
    for (const SkuFamily& pair : kSkuFamilies) {
        actual.emplace_back(pair.sku, pair.family);
    }
    EXPECT_EQ(actual, expected);
}

// Fifty pairs give 49 keys because QH9649 is listed twice with the same family. The size is
// checked before the lookups, since operator[] would add a missing key and hide the gap.
TEST(SkuFamilyTable, LoadsFortyNineKeysOverwritingWhatIsThere) {
    std::map<std::string, std::string> map = {{"QH21", "stale"}};
    load_sku_family_map(map);
    EXPECT_EQ(map.size(), 49u);
    EXPECT_EQ(map["QH21"], "QH21XX");
    EXPECT_EQ(map["QH9649"], "BRANTIX");
    EXPECT_EQ(map["QH91"], "QH21XX");
    EXPECT_EQ(map["QH61"], "QH65XX");
    for (const char* prefix : {"QH92", "QH02", "QH08", "QH03", "QH62", "QH68", "QH36"}) {
        EXPECT_EQ(map[prefix], "QH9207") << prefix;
    }
    EXPECT_EQ(map.count("END"), 0u);
}

// The count leaves out the closing "END", so the span itself is one entry longer.
struct ListCase {
    const char* table;
    std::span<const std::string_view> names;
    std::size_t count;
};

const ListCase kListCases[] = {
    {"QH9207", kQH9207WidgetNames, 94},  {"QH21XX", kQH21XXWidgetNames, 107},
    {"QH23XX", kQH23XXWidgetNames, 132}, {"QH65XX", kQH65XXWidgetNames, 109},
    {"QH17XX", kQH17XXWidgetNames, 142}, {"USB3", kUsb3WidgetNames, 12},
    {"port", kPortWidgetNames, 12},
};

// The two size checks work together: 94 names before the first "END" in a table of 95 entries mean
// that "END" is the last entry and occurs once. The set drops duplicates, so an equal size proves
// the names distinct.
TEST(WidgetNameTables, EndOnlyAtTheEndAndHoldEachNameOnce) {
    for (const ListCase& list : kListCases) {
        const std::vector<std::string_view> names = walk(list.names);
        EXPECT_EQ(names.size(), list.count) << list.table;
        EXPECT_EQ(list.names.size(), list.count + 1) << list.table;
        EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), names.size())
            << list.table;
        for (const char* itemName : {"xdataentry", "xdataprogram"}) {
            EXPECT_EQ(std::count(names.begin(), names.end(), itemName), 0) << list.table;
        }
    }
}

// The loader appends the USB3 names to the lists of these two classes, so a name in both tables
// would be listed twice.
TEST(WidgetNameTables, Usb3NamesAreInNeitherUsb3ClassList) {
    for (std::string_view name : walk(kUsb3WidgetNames)) {
        for (const auto& list : {walk(kQH21XXWidgetNames), walk(kQH23XXWidgetNames)}) {
            EXPECT_EQ(std::count(list.begin(), list.end(), name), 0) << name;
        }
    }
}

// Indexes 5 to 9 are fixed: a name added or removed ahead of them in either table shifts the
// strings and fails here.
TEST(WidgetNameTables, StringNamesKeepThePositionsTheItemReadersUse) {
    for (const auto& list : {walk(kQH9207WidgetNames), walk(kQH21XXWidgetNames)}) {
        EXPECT_THAT(std::vector(list.begin() + 5, list.begin() + 10),
                    ElementsAre("manufacturer", "manufacturerlen", "product", "productlen",
                                "serial"));
    }
}

// The order is by setting first and by port second: ports 1 to 4 of one setting, then ports 1 to 4
// of the next.
TEST(WidgetNameTables, PortWidgetNamesComeInReportOrder) {
    EXPECT_THAT(walk(kPortWidgetNames),
                ElementsAre("nrdeviceport1", "nrdeviceport2", "nrdeviceport3", "nrdeviceport4",
                            "enableport1", "enableport2", "enableport3", "enableport4",
                            "downstreamBCsettingport1", "downstreamBCsettingport2",
                            "downstreamBCsettingport3", "downstreamBCsettingport4"));
}

}  // namespace
