/*
 * Fills a hub's name list and its address and mask maps from constant row tables. A layout table
 * says which names and row groups belong to each family, and both load_widget_map() overloads work
 * from it: one takes the family, the other finds it by familyCode. The names are replaced first,
 * then the row groups go in from shared to family-specific. The family selects the rows, while the
 * code selects the key prefix, so the two are passed separately.
 */
#include "hub/config/WidgetMapLoader.h"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "hub/config/HubTables.h"
#include "hub/config/WidgetRows.h"

namespace {

// How each family helper class builds its map.
struct FamilyLayout {
    WidgetFamily family;
    std::int32_t familyCode;  // the code a hub of this class is opened with
    std::span<const std::string_view> names;
    bool commonRows;
    bool usb3Rows;
    std::span<const WidgetRow> ownRows;
};

// The position in this table follows WidgetFamily, not familyCode: QH23XX is at index 2 but has
// code 3.
constexpr std::array<FamilyLayout, 5> kLayouts = {{
    {.family = WidgetFamily::QH9207, .familyCode = 0, .names = kQH9207WidgetNames,
     .commonRows = true, .usb3Rows = false, .ownRows = kQH9207WidgetRows},
    {.family = WidgetFamily::QH21XX, .familyCode = 1, .names = kQH21XXWidgetNames,
     .commonRows = true, .usb3Rows = true, .ownRows = kQH21XXWidgetRows},
    {.family = WidgetFamily::QH23XX, .familyCode = 3, .names = kQH23XXWidgetNames,
     .commonRows = true, .usb3Rows = true, .ownRows = kQH23XXWidgetRows},
    {.family = WidgetFamily::QH65XX, .familyCode = 4, .names = kQH65XXWidgetNames,
     .commonRows = false, .usb3Rows = false, .ownRows = kQH65XXWidgetRows},
    {.family = WidgetFamily::QH17XX, .familyCode = 5, .names = kQH17XXWidgetNames,
     .commonRows = false, .usb3Rows = false, .ownRows = kQH17XXWidgetRows},
}};

// load_widget_map(family, ...) indexes the layouts by the family.
static_assert([] {
    for (std::size_t i = 0; i < kLayouts.size(); ++i) {
        if (kLayouts[i].family != static_cast<WidgetFamily>(i)) {
            return false;
        }
    }
    return true;
}());

// Code 2 has a prefix but is a hub without a family helper: no rows ever go in under it.
std::optional<std::string_view> row_prefix(std::int32_t familyCode) {
    // Without this check the prefix from family_prefix(2) would be used and rows would appear
    // under it.
    if (familyCode == 2) {
        return std::nullopt;
    }
    return family_prefix(familyCode);
}

void insert_rows(std::int32_t familyCode, std::span<const WidgetRow> rows,
                 WidgetAddressMap& addresses, WidgetMaskMap& masks) {
    // No prefix means that neither map is touched; callers are not told.
    const std::optional<std::string_view> prefix = row_prefix(familyCode);
    if (!prefix) {
        return;
    }
    std::string key;
    for (const WidgetRow& row : rows) {
        key.assign(*prefix).append(row.name);
        // The maps hold the 32-bit pattern of the address; QH65XX and QH17XX addresses are
        // above 0x7FFFFFFF.
        addresses[key] = static_cast<std::int32_t>(row.address);
        // Assignment through [] overwrites, so loading a family again is harmless and a later row
        // with the same key wins. Addresses above 0x7FFFFFFF are stored as negative numbers:
        // 0xBF803104 becomes -1082117884, and a cast back to std::uint32_t restores it.
        masks[key] = static_cast<std::int32_t>(row.mask);
    }
}

// Appends without clearing, so that the USB3 names can follow the class's own list.
void append_names(std::span<const std::string_view> table, WidgetNameList& names) {
    for (std::string_view name : entries_before_end(table)) {
        names.emplace_back(name);
    }
}

}  // namespace

void add_common_widget_rows(std::int32_t familyCode, WidgetAddressMap& addresses,
                            WidgetMaskMap& masks) {
    insert_rows(familyCode, kCommonWidgetRows, addresses, masks);
}

void add_usb3_widget_rows(std::int32_t familyCode, WidgetAddressMap& addresses,
                          WidgetMaskMap& masks, WidgetNameList& names) {
    append_names(kUsb3WidgetNames, names);
    insert_rows(familyCode, kUsb3WidgetRows, addresses, masks);
}

void load_widget_map(WidgetFamily family, std::int32_t familyCode, WidgetAddressMap& addresses,
                     WidgetMaskMap& masks, WidgetNameList& names) {
    // The index is not range-checked; it relies on the caller passing one of the enumerators and
    // on the order asserted above.
    const FamilyLayout& layout = kLayouts[static_cast<std::size_t>(family)];
    // Has to come before add_usb3_widget_rows(), which appends to the same list.
    names.clear();
    append_names(layout.names, names);
    if (layout.commonRows) {
        add_common_widget_rows(familyCode, addresses, masks);
    }
    if (layout.usb3Rows) {
        add_usb3_widget_rows(familyCode, addresses, masks, names);
    }
    // Last, so that a family's own row replaces a shared row of the same name.
    insert_rows(familyCode, layout.ownRows, addresses, masks);
}

void load_widget_map(std::int32_t familyCode, WidgetAddressMap& addresses, WidgetMaskMap& masks,
                     WidgetNameList& names) {
    // If no layout has the code, the loop ends without a call and `names` still describes the
    // class loaded before.
    for (const FamilyLayout& layout : kLayouts) {
        if (layout.familyCode == familyCode) {
            load_widget_map(layout.family, familyCode, addresses, masks, names);
            return;
        }
    }
}
