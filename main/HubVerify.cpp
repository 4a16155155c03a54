/*
 * Turns a user's item list into checks against an open hub and prints the outcome per item. The
 * text is split into names and values, names the hub's family does not know are dropped, and the
 * rest go to the hub services as one comma-separated request. The answers come back as one text
 * too and are matched to names purely by position, so names, values and answers must keep the same
 * order throughout. A separate polling routine finds a hub again by its port chain, since its
 * index may have changed. Both parts work on the shared g_hubServices and the hub records.
 */
#include "main/HubVerify.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <limits>

#include "hub/access/HubRecord.h"
#include "hub/config/HubTables.h"
#include "hub/services/L3Services.h"
#include "main/ConsoleOutput.h"
#include "platform/Time.h"

namespace {

// Items that stay in the list whatever the address map says: the texts, and the items that have
// no address of their own.
constexpr std::string_view kTextItemsKept[] = {
    "manufacturer",           "product",           "serial",
    "hce_manufacturer",       "hce_product",       "hce_serial",
    "usb3manufacturer",       "usb3product",       "usb3serial",
    "secondary_manufacturer", "secondary_product", "secondary_serial",
    "hce1_manufacturer",      "hce1_product",      "hce1_string5",
    "hce2_manufacturer",      "hce2_product",      "hce2_string5",
    "hce1_macaddr",           "hce2_macaddr",      "hce1_string3",
    "hce2_string3",           "minihostrulesconfigured", "usb3uuid",
    "secondary_usb2uuid",     "usb2uuid",          "port1type",
    "port2type",              "port3type",         "port4type",
    "port5type",              "port6type",
};
// Consulted after the address map: a name listed here passes even when the map has no key for it
// or its address bits are zero.
constexpr std::string_view kItemsWithoutAddress[] = {
    "minihostrulesconfigured", "lpmenable", "minihost_vidpidindex", "minihost_vidpidmaskindex",
    "minihost_deviceclassindex",
};
// Items compared as texts; every other item is compared as a number.
constexpr std::string_view kTextItemsCompared[] = {
    "manufacturer",           "product",           "serial",
    "hce_manufacturer",       "hce_product",       "hce_serial",
    "usb3manufacturer",       "usb3product",       "usb3serial",
    "secondary_manufacturer", "secondary_product", "secondary_serial",
    "hce1_manufacturer",      "hce1_product",      "hce1_serial",
    "hce2_manufacturer",      "hce2_product",      "hce2_serial",
    "hce1_macaddr",           "hce2_macaddr",      "minihostrulesconfigured",
    "usb3uuid",               "secondary_usb2uuid", "usb2uuid",
    "port1type",              "port2type",         "port3type",
    "port4type",              "port5type",         "port6type",
};

// The array length is a template parameter, so lists of different sizes need no separate count.
// The match is exact, including upper and lower case.
template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view name) {
    return std::ranges::find(list, name) != std::end(list);
}

// Takes the text before the first ',' of `text` and removes it with the ','.
std::string takeItem(std::string& text) {
    const std::size_t comma = text.find(',');
    std::string item = text.substr(0, comma);
    // Without a comma both calls use npos, so the whole text is returned and `text` ends up empty.
    // With one, comma + 1 removes the separator as well: "a,b" gives "a" and leaves "b".
    text.erase(0, comma == std::string::npos ? comma : comma + 1);
    return item;
}

// The items the open hub's family knows, with their expected values (none for bare names).
VerifyList knownItems(std::uint8_t hub, const VerifyList& list) {
    const HubRecord* record = RecordOf(hub);
    // Address keys are the family prefix followed by the item name. Without a record the code -1
    // is looked up, and a family without a prefix leaves the bare name as the key.
    const std::string prefix(
        family_prefix(record ? static_cast<std::int32_t>(record->familyCode) : -1).value_or(""));
    // A copy: looking a key up must not add it to the map.
    const WidgetAddressMap addresses = g_hubServices.m_widgetAddressMap;
    const WidgetNameList& names = g_hubServices.m_widgetNameList;
    VerifyList known;
    for (std::size_t i = 0; i < list.names.size(); ++i) {
        const std::string& name = list.names[i];
        // Two tests in a row: the name must be in the service's name list, and unless it is a kept
        // text it also needs an address whose low 16 bits are not zero, or a place among the items
        // without address.
        bool keep = std::ranges::find(names, name) != names.end();
        if (keep && !listed(kTextItemsKept, name)) {
            const auto address = addresses.find(prefix + name);
            keep = (address != addresses.end() && (address->second & 0xFFFF) != 0) ||
                   listed(kItemsWithoutAddress, name);
        }
        if (!keep) {
            ConsolePrint("Configuration Item:" + name + " is Invalid parameter", g_silentMode,
                         kColourNotice);
            continue;
        }
        known.names.push_back(name);
        // The values are either as many as the names or none at all. Copying a value only together
        // with its kept name keeps both lists in step after items are dropped.
        if (i < list.values.size()) known.values.push_back(list.values[i]);
    }
    return known;
}

std::string hexText(std::uint32_t value) {
    char text[16];
    // The longest result, "0xffffffff" with its terminating zero, takes 11 of the 16 characters.
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

// One compared item; returns false for a Failed line.
bool compare(const std::string& name, const std::string& expected, const std::string& actual) {
    std::string expectedText, actualText;
    bool passed = false;
    if (listed(kTextItemsCompared, name)) {
        passed = expected == actual;
        expectedText = expected;
        actualText = actual;
    } else {
        // Expected numbers are read as hexadecimal even without a prefix, while the hub's answer
        // keeps its own base. An expected "10" becomes 0x10 and so matches an actual "16" or
        // "0x10".
        const std::string hex = expected.starts_with("0x") ? expected : "0x" + expected;
        const std::optional<std::uint32_t> want = ReadVerifyNumber(hex);
        const std::optional<std::uint32_t> have = ReadVerifyNumber(actual);
        constexpr std::uint32_t kTooLarge = std::numeric_limits<std::uint32_t>::max();
        // Both numbers must have been readable, so two values that are too large do not pass as
        // equal. Such a value is printed as 0xffffffff.
        passed = want && have && *want == *have;
        expectedText = hexText(want.value_or(kTooLarge));
        actualText = hexText(have.value_or(kTooLarge));
    }
    const std::string line = (passed ? "Passed" : "Failed") + std::string(",Configuration Item:") +
                             name + ",Expected:" + expectedText + ",Actual:" + actualText;
    ConsolePrint(line, g_silentMode, passed ? kColourSuccess : kColourError);
    return passed;
}

}  // namespace

VerifyList ParseVerifyList(std::string_view text) {
    std::string rest;
    std::ranges::copy_if(text, std::back_inserter(rest), [](char c) { return c != '"'; });
    // The added ',' closes the last item. The loop takes a value only up to a comma and stops when
    // none is left, so the last value would otherwise be lost.
    rest += ',';
    VerifyList list;
    while (rest.find(',') != std::string::npos) {
        // "a:1,b:2" gives the name a, then the value 1, then b and 2. A bare list "a,b" has no
        // colon, so both words land in `values` first.
        if (const std::size_t colon = rest.find(':'); colon != std::string::npos) {
            list.names.push_back(rest.substr(0, colon));
            rest.erase(0, colon + 1);
        }
        if (rest.find(',') != std::string::npos) list.values.push_back(takeItem(rest));
    }
    // With bare names the counts differ (0 names, 2 values for "a,b"), so the collected words are
    // moved to where names belong and `values` is left empty, which later means show instead of
    // compare.
    if (list.names.size() != list.values.size()) {
        list.names = std::move(list.values);
        list.values.clear();
    }
    return list;
}

std::optional<std::uint32_t> ReadVerifyNumber(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    unsigned base = 10;
    // "0x1F" skips the prefix and gives 31, and "017" gives 15. An x without a hexadecimal digit
    // after it is no prefix: the number is then the octal 0 before it.
    if (i < text.size() && text[i] == '0') {
        base = 8;
        if (i + 2 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            base = 16;
            i += 2;
        }
    }
    std::uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Setting bit 0x20 folds capital letters to small ones, so 'A' and 'a' both give 10. Any
        // other character gets the value `base`, which ends the number at the next test. A text
        // without digits reads as 0.
        const unsigned digit = std::isdigit(c) ? c - '0' : std::isxdigit(c) ? (c | 0x20) - 'a' + 10 : base;
        if (digit >= base) break;
        value = value * base + digit;
        // Tested after each digit, so the 64-bit value stays far below its own limit however long
        // the text is.
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

int VerifyHubConfiguration(std::uint8_t hub, const std::string& list, int showOnly,
                           int* failedItems) {
    if (g_silentMode == 0) std::cout << "Verification in progress..." << std::endl;
    const VerifyList asked = ParseVerifyList(list);
    const VerifyList items = knownItems(hub, asked);
    // An item that cannot be checked is a failed check.
    int failed = static_cast<int>(asked.names.size() - items.names.size());
    std::string namesText;
    // The order of this request is what ties each answer to its name and expected value below.
    for (const std::string& name : items.names) namesText += name + ',';
    std::string actualText;
    if (g_hubServices.VerifyWidgetValues(actualText, hub, namesText) == 0) {
        ConsolePrint("Verify Failed", g_silentMode, kColourNotice);
        // `failedItems` is not written on this path, so its value means something only after a
        // result of 1.
        return 0;
    }
    for (std::size_t i = 0; actualText.find(',') != std::string::npos; ++i) {
        const std::string actual = takeItem(actualText);
        const std::string name = i < items.names.size() ? items.names[i] : std::string();
        // Bare names leave `values` empty, so each of their answers is shown and not compared.
        if (showOnly != 0 || i >= items.values.size()) {
            ConsolePrint("Configuration Item:" + name + ",Value:" + actual, g_silentMode,
                         kColourNotice);
        } else if (!compare(name, items.values[i], actual)) {
            ++failed;
        }
    }
    if (failedItems) *failedItems = failed;
    // 1 says that the values were read, even if some items failed; `failedItems` carries that
    // count.
    return 1;
}

int WaitForHubArrival(std::uint8_t& hub, std::int32_t limitMs, std::vector<std::string>& hubs) {
    std::string chain;
    // The port chain is noted before the first listing because the later search goes by it and not
    // by the index.
    if (hub != 255) {
        if (const HubRecord* record = RecordOf(hub)) chain = record->portChain;
    }
    constexpr std::int32_t kPollMs = 500;
    // Counts the pauses and not the time spent listing, so the real wait can be longer. A limit of
    // 1000 allows three listings, at 0, 500 and 1000; a negative limit allows none. The 64-bit
    // counter cannot overflow near the largest limit.
    for (std::int64_t elapsed = 0; elapsed <= limitMs; elapsed += kPollMs) {
        const int count = g_hubServices.get_usb_hubs(hubs);
        if (hub == 255) return count;
        const std::optional<std::uint8_t> found = FindHubByPortChain(chain);
        if (found) hub = RecordOf(*found)->index;
        // The pause also follows a successful search, so the caller goes on 500 ms after the hub
        // was seen.
        plat::sleepMs(kPollMs);
        if (found) return count;
    }
    return 0;
}
