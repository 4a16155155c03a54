#pragma once
// Where the string descriptors of a QH65XX or QH17XX hub go. The strings of a group lie back to
// back from the group's base address; a group that no longer fits its own place moves, as a
// whole, into the relocation area, where moved groups are packed one after another.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "hub/access/HubRecord.h"
#include "hub/config/ConfigWriteRecord.h"
#include "hub/config/ItemCall.h"

// Sets of the hub record beyond those of ItemProgrammer.h.
constexpr int kHce1Set = 3;
constexpr int kHce2Set = 4;

// One string group: a set of the hub record, or, on QH17XX, the hce serial on its own.
struct StringGroup {
    int set;
    std::span<const std::string_view> names;  // the items, in set order
    int first;                                // the set's string of names[0]
    std::uint32_t limit;                      // characters; a larger total moves the group
    bool controllerSerial;                    // the base is the set's controller-serial address
};

// The groups of the layout, in layout order; QH17XX leaves its USB3 strings out.
std::span<const StringGroup> string_layout_groups(HubFamilyCode family);

// The string groups' item names with the set and string each is stored in; false for a name that
// is none of them.
bool string_item_place(HubFamilyCode family, std::string_view name, int& set, int& string);

// Reads a string item's current text from the hub; false when the read failed.
using StringReadBack = std::function<bool(const std::string& name, std::string& text)>;

// Completes the groups (strings not given are read back, a MAC text without its colons), counts
// their lengths, and places them: a group whose total is above its limit moves to the next free
// address of the relocation area (A("newstrlocation")) with every string given; a group with a
// given string stays at its own place; the others keep base 0. False when a read fails (its
// message logged), or, with "Total string length exceeds mamimum supported limit" (level 1), when
// the next free address is not below the end of the string area.
bool lay_out_strings(const ItemCall& call, const StringReadBack& readBack);

// The first address past the family's string area.
std::uint32_t string_area_end(HubFamilyCode family);

// The string records of a QH65XX or QH17XX call from the hub record's string sets: the groups
// are laid out (QH17XX: each set with a given string first takes its own place, then slot 31
// RelocateStrings), then each set with a given string gets its records, the record index moving
// one past each builder. False when the layout or a builder failed.
bool wide_string_records(const ItemCall& call, ConfigRecordArray& records);

// Every ':' removed.
std::string without_colons(std::string_view text);
