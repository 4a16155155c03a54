/*
 * Decides where the string descriptors of a hub are placed, using constant tables that tie each
 * item name to a string set, a position in it and a size limit. The layout runs in two passes over
 * the same groups: the first completes texts and lengths in the hub record, the second compares
 * each group's total with its limit and sets the base addresses. The second pass relies on the
 * lengths of the first, so their order matters. Groups that move share one running address, which
 * is checked against the end of the family's string area once all of them are placed. Results go
 * straight into the record's string sets, so a failed call can leave them partly filled in.
 */
#include "hub/config/StringLayout.h"

#include <algorithm>
#include <array>

#include "hub/access/Log.h"
#include "hub/config/ItemProgrammer.h"

namespace {

// The order inside each name list is data: a name's position is its index into the strings, given
// and currentLength arrays of its set. Reordering a list would store texts under the wrong string.
constexpr std::string_view kPrimary[] = {"manufacturer", "product", "serial"};
constexpr std::string_view kSecondary[] = {"secondary_manufacturer", "secondary_product",
                                           "secondary_serial"};
constexpr std::string_view kUsb3[] = {"usb3manufacturer", "usb3product", "usb3serial"};
constexpr std::string_view kHce[] = {"hce_manufacturer", "hce_product", "hce_serial"};
// The QH17XX serial is split off because it has its own base address and limit. Its group starts
// at string 2, the position hce_serial has in kHce.
constexpr std::string_view kHceNoSerial[] = {"hce_manufacturer", "hce_product"};
constexpr std::string_view kHceSerial[] = {"hce_serial"};
constexpr std::string_view kHce1[] = {"hce1_manufacturer", "hce1_product", "hce1_string3",
                                      "hce1_macaddr", "hce1_string5"};
constexpr std::string_view kHce2[] = {"hce2_manufacturer", "hce2_product", "hce2_string3",
                                      "hce2_macaddr", "hce2_string5"};

// Each row gives the set, names, first string, character limit and whether the controller-serial
// base is used. The limit counts characters of the whole group, not bytes: three strings totalling
// 91 characters take 2 x 91 + 3 x 2 = 188 bytes and stay, while 92 characters move the group.
constexpr StringGroup kQH65XXGroups[] = {
    {kPrimarySet, kPrimary, 0, 91, false},  {kSecondarySet, kSecondary, 0, 91, false},
    {kHceSet, kHce, 0, 52, false},          {kHce1Set, kHce1, 0, 85, false},
    {kHce2Set, kHce2, 0, 85, false},
};
// Two rows refer to kHceSet, but they cover different strings (0 and 1, then 2) and different base
// addresses, so they are measured and moved independently.
constexpr StringGroup kQH17XXGroups[] = {
    {kPrimarySet, kPrimary, 0, 91, false},  {kHceSet, kHceNoSerial, 0, 33, false},
    {kHceSet, kHceSerial, 2, 29, true},     {kHce1Set, kHce1, 0, 70, false},
    {kHce2Set, kHce2, 0, 70, false},
};
// Every string item of a family by its set (the QH17XX USB3 strings in the secondary set).
constexpr std::array<std::span<const std::string_view>, 5> kQH65XXSets = {kPrimary, kHce, kSecondary,
                                                                          kHce1, kHce2};
// The index in this array is the set number, so the order must follow the set constants (kHce1Set
// is 3, kHce2Set is 4) and not the order of the layout groups.
constexpr std::array<std::span<const std::string_view>, 5> kQH17XXSets = {kPrimary, kHce, kUsb3,
                                                                          kHce1, kHce2};

// These are exclusive ends, compared with >=, so a next free address equal to the end is already
// refused.
constexpr std::uint32_t kStringAreaEnd65 = 0xBFD25000;
constexpr std::uint32_t kStringAreaEnd17 = 0xBFCF9829;

// MAC items are kept without colons in the string sets, so their length counts only the remaining
// characters.
bool is_mac(std::string_view name) {
    return name == "hce1_macaddr" || name == "hce2_macaddr";
}

// Bytes the group takes in the relocation area: two per character plus a two-byte descriptor
// header per string. Lengths of 4 and 3 give 10 + 8 = 18 bytes. currentLength must already be
// filled in for the whole group.
std::uint32_t size_of(const StringDescriptorSet& set, const StringGroup& group) {
    std::uint32_t bytes = 0;
    for (std::size_t i = 0; i < group.names.size(); ++i) {
        // An empty string still takes its two header bytes.
        bytes += 2 * set.currentLength[static_cast<std::size_t>(group.first) + i] + 2;
    }
    return bytes;
}

}  // namespace

// Every family code other than QH17XX gets the QH65XX layout; the other family switches in this
// file fall back the same way.
std::span<const StringGroup> string_layout_groups(HubFamilyCode family) {
    if (family == kFamilyQH17XX) return kQH17XXGroups;
    return kQH65XXGroups;
}

// Searches the full sets, not the layout groups, so on QH17XX it also finds the USB3 strings,
// which are never laid out here. The secondary names are found only in the QH65XX sets and the
// usb3 names only in the QH17XX ones. When nothing matches, set and string keep their old values.
bool string_item_place(HubFamilyCode family, std::string_view name, int& set, int& string) {
    const auto& sets = family == kFamilyQH17XX ? kQH17XXSets : kQH65XXSets;
    for (std::size_t s = 0; s < sets.size(); ++s) {
        const auto it = std::find(sets[s].begin(), sets[s].end(), name);
        if (it != sets[s].end()) {
            set = static_cast<int>(s);
            string = static_cast<int>(it - sets[s].begin());
            return true;
        }
    }
    return false;
}

std::uint32_t string_area_end(HubFamilyCode family) {
    return family == kFamilyQH17XX ? kStringAreaEnd17 : kStringAreaEnd65;
}

// "0A:1B:2C" becomes "0A1B2C". Nothing else is checked or changed, so text without colons comes
// back as it was.
std::string without_colons(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c != ':') out.push_back(c);
    }
    return out;
}

// A group is measured and moved as a whole, so even a call that gives one string needs the texts
// of its neighbours; that is why the first pass reads back whatever was not given.
bool lay_out_strings(const ItemCall& call, const StringReadBack& readBack) {
    HubRecord& record = call.record;
    const std::span<const StringGroup> groups = string_layout_groups(record.familyCode);
    for (const StringGroup& group : groups) {
        StringDescriptorSet& set = record.stringSets[group.set];
        for (std::size_t i = 0; i < group.names.size(); ++i) {
            const std::size_t k = static_cast<std::size_t>(group.first) + i;
            // A given string is used exactly as stored, including a MAC; only texts read back from
            // the hub have their colons removed here.
            if (set.given[k] == 0) {
                std::string text;
                if (!readBack(std::string(group.names[i]), text)) return false;
                set.strings[k] = is_mac(group.names[i]) ? without_colons(text) : text;
            }
            // Taken for given and read-back strings alike, since the limit check and size_of()
            // both work from this length.
            set.currentLength[k] = static_cast<std::uint32_t>(set.strings[k].size());
            // Adds to the total already in the set, which is not reset here. The separately placed
            // QH17XX controller serial is left out of it.
            if (!group.controllerSerial) set.totalLength += set.currentLength[k];
        }
    }

    // The running free address of the relocation area. It advances only when a group moves, so
    // moved groups follow one another in table order without gaps.
    std::uint32_t next = call.A("newstrlocation");
    for (const StringGroup& group : groups) {
        StringDescriptorSet& set = record.stringSets[group.set];
        std::uint32_t total = 0;
        bool given = false;
        for (std::size_t i = 0; i < group.names.size(); ++i) {
            const std::size_t k = static_cast<std::size_t>(group.first) + i;
            total += set.currentLength[k];
            given = given || set.given[k] != 0;
        }
        // Bound as a reference so that both branches below write the right field: on QH17XX the
        // hce serial must not overwrite the base of the manufacturer and product strings in the
        // same set.
        std::uint32_t& base =
            group.controllerSerial ? set.controllerSerialAddress : set.descriptorBaseAddress;
        // The limit is tested before given, so a group with no given string moves too when its
        // read-back texts exceed the limit. In a moved group each string is marked as given,
        // because the unchanged ones must also be written at the new place.
        if (total > group.limit) {
            base = next;
            for (std::size_t i = 0; i < group.names.size(); ++i) {
                set.given[static_cast<std::size_t>(group.first) + i] = 1;
            }
            // The step is in bytes although the limit is in characters: three strings with 100
            // characters in total advance the address by 206.
            next += size_of(set, group);
        } else if (given) {
            // The address of the group's first item serves as base even if only a later string was
            // given, since the strings lie back to back from there. A group that neither moves nor
            // has a given string leaves its base untouched.
            base = call.A(group.names[0]);
        }
    }
    // Checked once after the last group; by then the new bases and given marks are already in the
    // record, so a caller must not use them after a false result.
    if (next >= string_area_end(record.familyCode)) {
        LogMessage(1, "Total string length exceeds mamimum supported limit");
        return false;
    }
    return true;
}
