/*
 * Checks configuration items of an open Ethernet adapter against expected values, or shows what
 * they hold. Both public functions pass a fixed family description to verify, which keeps the item
 * names that family knows, reads them from the adapter in one request and matches the answers to
 * the names by position. Each answer is then either shown or handed to compare, which prints the
 * Passed or Failed line.
 */
#include "main/LanVerify.h"

#include <algorithm>
#include <iostream>
#include <span>
#include <string_view>
#include <vector>

#include "lan/L3LanServices.h"
#include "main/ConsoleOutput.h"
#include "main/HubVerify.h"

namespace {

// The prefix joined to an item name forms its key in the address map: usb2vid is looked up as
// QE1377_usb2vid.
struct VerifyFamily {
    std::uint32_t familyCode;
    const char* prefix;
    std::span<const std::string_view> textItems;  // compared as texts, whatever the map says
};

constexpr std::string_view kUsbTextItems[] = {"manufacturer", "product", "serial",
                                              "configstring", "interfacestring", "macaddr"};
constexpr std::string_view kPcieTextItems[] = {"macaddr"};
constexpr VerifyFamily kUsb{LAN_FAMILY_QE1377, "QE1377_", kUsbTextItems};
constexpr VerifyFamily kPcie{LAN_FAMILY_QE1677, "QE1677_", kPcieTextItems};

// Each entry ends at a comma, so whatever follows the last one is dropped: "a,,b,\n" gives "a", ""
// and "b". The empty entry is kept because callers match entries by position.
std::vector<std::string> entries(const std::string& text) {
    std::vector<std::string> list;
    for (std::size_t start = 0, comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1) {
        list.push_back(text.substr(start, comma - start));
    }
    return list;
}

std::string hexText(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

// One compared item; true when it passed.
bool compare(const std::string& name, const std::string& expected, const std::string& actual, bool text) {
    bool passed = false;
    std::string expectedText = expected;
    std::string actualText = actual;
    if (text) {
        passed = expected == actual;
    } else {
        // The expected value is always hexadecimal. A number beyond 32 bits fails and is shown as
        // it was given.
        const std::optional<std::uint32_t> want =
            ReadVerifyNumber(expected.starts_with("0x") ? expected : "0x" + expected);
        const std::optional<std::uint32_t> have = ReadVerifyNumber(actual);
        // Both sides must read as numbers, so two unreadable values fail rather than count as
        // equal.
        passed = want && have && *want == *have;
        if (want) expectedText = hexText(*want);
        if (have) actualText = hexText(*have);
    }
    ConsolePrint((passed ? "Passed" : "Failed") + std::string(",Configuration Item:") + name +
                     ",Expected:" + expectedText + ",Actual:" + actualText,
                 g_silentMode, passed ? kColourSuccess : kColourError);
    return passed;
}

int verify(const VerifyFamily& family, const std::string& list, int index, int showOnly, int* failedItems) {
    if (failedItems) *failedItems = 0;
    const auto isText = [&family](const std::string& name) {
        return std::ranges::find(family.textItems, name) != family.textItems.end();
    };
    // The range check comes before lan_record is called. Without services the map stays empty and
    // the request below is skipped, ending in "Verify Failed".
    L3LanServices* services = index >= 0 && index < LAN_MAX_ADAPTERS ? lan_record(index).services.get() : nullptr;
    if (services) services->build_widget_tables(family.familyCode);
    // A copy: looking a key up must not add it to the map.
    const LanWidgetMap addresses = services ? services->get_widget_address_map() : LanWidgetMap{};
    if (g_silentMode == 0) std::cout << "Verification in progress..." << std::endl;

    const VerifyList items = ParseVerifyList(list);
    std::vector<std::string> names, expected;
    std::string namesText;
    for (std::size_t i = 0; i < items.names.size(); ++i) {
        const std::string& name = items.names[i];
        // A lookup result of 0 means the item is unknown; text items skip this test.
        if (!isText(name) && lan_widget_lookup(addresses, family.prefix + name) == 0) {
            ConsolePrint("Configuration Item:" + name + " is Invalid parameter", g_silentMode, kColourNotice);
            continue;
        }
        // Both lists grow together, so a rejected item leaves no gap and index i means the same
        // item in each. Rejected items are not counted as failed.
        names.push_back(name);
        expected.push_back(i < items.values.size() ? items.values[i] : std::string());
        namesText += name + ",";
    }
    namesText += "\n";

    std::string read;
    // On this path failedItems stays 0, so only the return value tells it from a run where
    // everything passed.
    if (services == nullptr || services->VerifyWidgetValues(index, namesText, read) == 0) {
        ConsolePrint("Verify Failed", g_silentMode, kColourNotice);
        return 0;
    }
    const std::vector<std::string> actual = entries(read);
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const std::string name = i < names.size() ? names[i] : std::string();
        const std::string want = i < expected.size() ? expected[i] : std::string();
        // An item given without an expected value is shown, even when showOnly is 0, and cannot
        // fail.
        if (showOnly != 0 || want.empty()) {
            ConsolePrint("Configuration Item:" + name + ",Value:" + actual[i], g_silentMode, kColourNotice);
        } else if (!compare(name, want, actual[i], isText(name)) && failedItems) {
            ++*failedItems;
        }
    }
    return 1;
}

}  // namespace

int VerifyUsbLanConfiguration(const std::string& list, int index, int showOnly, int* failedItems) {
    return verify(kUsb, list, index, showOnly, failedItems);
}

int VerifyPcieLanConfiguration(const std::string& list, int index, int showOnly, int* failedItems) {
    return verify(kPcie, list, index, showOnly, failedItems);
}
