#pragma once
// One hub of a family with 16-bit addresses on a machine the test describes, opened the way the
// hub services open it (family code, chip number, maps loaded), and a host that stands in for
// the family helper's side: its string builders, raw memory entry reader and OTP index are
// scripted; the block encoder and the file helpers are the hub services' own. Every byte handed
// to the encoder is kept, so a test can read the records a call made after the merge.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "hub/config/ConfigItems.h"
#include "hub/services/L3Services.h"
#include "hub/services/OtpBinConfig.h"
#include "hub/services/ServicesItemHost.h"
#include "platform/Files.h"
#include "sim/usb/ConfigArea.h"
#include "sim/usb/HubFirmware.h"
#include "tests/hub_discovery/DiscoveryFixture.h"

namespace items {

// A byte as the encoder was asked for it: mode 0 write, 1 set bits, 2 clear bits.
struct Entry {
    int mode;
    std::uint32_t address;
    std::uint8_t byte;
    bool operator==(const Entry&) const = default;
};
inline Entry WR(std::uint32_t a, std::uint8_t b) { return {0, a, b}; }
inline Entry SET(std::uint32_t a, std::uint8_t b) { return {1, a, b}; }
inline Entry CLR(std::uint32_t a, std::uint8_t b) { return {2, a, b}; }

inline void PrintTo(const Entry& e, std::ostream* os) {
    static constexpr const char* kModes[] = {"WR", "SET", "CLR"};
    char text[40];
    std::snprintf(text, sizeof text, "%s(%X, %02X)", kModes[e.mode], e.address, e.byte);
    *os << text;
}

class TestHost final : public ServicesItemHost {
public:
    std::int32_t UpdateHubString(std::uint8_t, std::int32_t&, ConfigWriteRecord*) override {
        ++primaryCalls;
        return stringResult;
    }
    std::int32_t UpdateHub3String(std::uint8_t, std::int32_t&, ConfigWriteRecord*) override {
        ++usb3Calls;
        return stringResult;
    }
    std::int32_t BuildUDCStringRecords(std::int32_t&, ConfigWriteRecord*, std::uint8_t) override {
        ++controllerCalls;
        return stringResult;
    }
    // Notes the group and each string's base, then leaves one write of the group number.
    std::int32_t UpdateHubString32(std::uint8_t, std::int32_t group, std::int32_t& counter,
                                   ConfigWriteRecord* records) override {
        groups.push_back(group);
        fill_config_record(records[counter], 0xBFD2FF00u + static_cast<std::uint32_t>(group),
                           0xFF, kConfigWrite, 1, nullptr, static_cast<std::uint8_t>(group));
        return stringResult;
    }
    std::int32_t RelocateStrings(std::uint8_t) override {
        ++relocateCalls;
        return relocateResult;
    }
    std::int32_t OrvUsbConfigMode(std::uint8_t, std::uint8_t& mode) override {
        mode = configMode;
        return 1;
    }
    std::string GetUsbClassName(std::uint8_t code) override {
        return code == 0x09 ? "Hub" : "";
    }
    std::int32_t UpdateUDCString(const std::string& name, std::uint8_t,
                                 std::string& text) override {
        const auto it = controllerStrings.find(name);
        if (it == controllerStrings.end()) return 0;
        text = it->second;
        return 1;
    }
    // Takes "XWRE_<address>=<byte>" lines of the file it is given, to show which file it read.
    std::int32_t ReadXdataEntries(const std::string& path, std::int32_t& counter,
                                  std::span<ConfigWriteRecord> records) override {
        xdataPath = path;
        std::ifstream in(path);
        xdataText.assign(std::istreambuf_iterator<char>(in), {});
        unsigned address = 0, byte = 0;
        if (std::sscanf(xdataText.c_str(), "XWRE_%x=%x", &address, &byte) != 2) return 0;
        fill_config_record(records[counter++], address, 0xFF, kConfigWrite, 1, nullptr,
                           static_cast<std::uint8_t>(byte));
        return 1;
    }
    std::uint32_t GetOtpConfigIndex(std::uint8_t) override { return storedBlocks; }

    std::int32_t OtpBlockAppend(std::uint32_t address, std::uint32_t value,
                                const std::uint8_t* bytes) override {
        if (value == 0xFF) {
            entries.push_back(WR(address, *bytes));
        } else {
            entries.push_back({*bytes != 0 ? 1 : 2, address, static_cast<std::uint8_t>(value)});
        }
        return ServicesItemHost::OtpBlockAppend(address, value, bytes);
    }

    std::vector<Entry> entries;
    std::vector<int> groups;
    int relocateCalls = 0, relocateResult = 1;
    std::uint8_t configMode = 3;
    int stringResult = 1;
    int primaryCalls = 0, usb3Calls = 0, controllerCalls = 0;
    std::map<std::string, std::string> controllerStrings;
    std::string xdataPath, xdataText;
    std::uint32_t storedBlocks = 0;
};

struct FamilyHub {
    WidgetFamily family;
    HubFamilyCode code;
    const char* name;   // the family key of the description
    const char* sku;
    std::uint16_t chip;
    std::uint32_t pid;
};

inline constexpr FamilyHub kQH9207 = {WidgetFamily::QH9207, kFamilyQH9207, "QH9207", "QH9207",
                                      0x9207, 0x2920};
inline constexpr FamilyHub kQH21XX = {WidgetFamily::QH21XX, kFamilyQH21XX, "QH21XX", "QH2166",
                                      0x2166, 0x2166};
inline constexpr FamilyHub kQH65XX = {WidgetFamily::QH65XX, kFamilyQH65XX, "QH65XX", "QH6512",
                                      0x6512, 0x2651};
inline constexpr FamilyHub kQH17XX = {WidgetFamily::QH17XX, kFamilyQH17XX, "QH17XX", "QH1729",
                                      0x1729, 0x2729};
inline constexpr FamilyHub kQH23XX = {WidgetFamily::QH23XX, kFamilyQH23XX, "QH23XX", "QH2371",
                                      0x2371, 0x2371};

class ItemsTest : public discovery::DiscoveryTest {
protected:
    void TearDown() override {
        std::remove(output().c_str());
        DeleteOtpBinConfig(g_hubServices.m_pOtpBinConfig);
        g_hubServices.m_pOtpBinConfig = nullptr;
        discovery::DiscoveryTest::TearDown();
    }

    // Boots a machine with the one hub, `extra` lines added to its section, and opens it.
    void open(const FamilyHub& family, std::string_view extra = "") {
        family_ = family;
        char text[512];
        std::snprintf(text, sizeof text,
                      "[host controller 1]\nports = 4\n[hub under-test]\nat = 1-1\nports = 5\n"
                      "vid = 0x0424\npid = 0x%04X\nfamily = %s\nsku = %s\n",
                      family.pid, family.name, family.sku);
        boot(std::string(text) + std::string(extra));
        hub_ = openAt("1-1");
        HubRecord& r = record(hub_);
        r.familyCode = family.code;
        r.chipNumber = family.chip;
        r.state = kHubOpen;
        // What an earlier test left in the process's record: the table starts it at 0.
        r.defaultMatch = 0;
        for (StringDescriptorSet& set : r.stringSets) set = {};
        load_widget_map(family.family, static_cast<std::int32_t>(family.code),
                        g_hubServices.m_widgetAddressMap, g_hubServices.m_widgetMaskMap,
                        g_hubServices.m_widgetNameList);
    }

    // program_widgets_values on the open hub, to "bConfig.cfg" in the current directory.
    int program(const std::vector<std::pair<std::string, std::string>>& items,
                std::int32_t realDevice = 1) {
        std::vector<std::string> names, values;
        for (const auto& [name, value] : items) {
            names.push_back(name);
            values.push_back(value);
        }
        host.entries.clear();
        return program_widgets_values(family_.family, host, hub_, names, values, realDevice,
                                      output());
    }

    // The item's text, or "failed".
    std::string read(const std::string& name) {
        std::string text = "unchanged";
        return read_widget_values(family_.family, host, hub_, name, text) != 0 ? text : "failed";
    }

    // The next memory read of `address` (request 0x04, wValue) fails.
    void failRead(std::uint16_t address) {
        usb().failTransfers(sim::TransferStatus::Stall, 1,
                            [address](const sim::UsbNode&, const sim::SetupPacket& setup) {
                                return setup.bRequest == 0x04 && setup.wValue == address;
                            });
        LogCapture::newText();
    }

    // The next memory read of a 32-bit address fails.
    void failRead32(std::uint32_t address) {
        usb().failTransfers(sim::TransferStatus::Stall, 1,
                            [address](const sim::UsbNode&, const sim::SetupPacket& setup) {
                                return setup.bRequest == 0x04 &&
                                       setup.wValue == (address & 0xFFFF) &&
                                       setup.wIndex == address >> 16;
                            });
        LogCapture::newText();
    }

    static std::string output() { return "bConfig.cfg"; }

    static std::vector<std::uint8_t> file(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    sim::Hub& chip() { return *usb().hub("under-test"); }

    // The hub's memory after it applied the block file with its own decoder.
    void applyOutput() {
        const std::vector<std::uint8_t> block = file(output());
        sim::applyConfigBlock(block, false, chip().firmware->memory());
    }

    TestHost host;
    std::uint8_t hub_ = 0;
    FamilyHub family_ = kQH9207;
};

using Items = std::vector<std::pair<std::string, std::string>>;

// (items, the hub's power-on memory) -> the records as the encoder receives them.
struct ProgramCase {
    const char* what;
    Items items;
    const char* memory;  // description lines of the hub's power-on memory
    std::vector<Entry> entries;
};
inline void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.what; }

// (the hub's power-on memory) -> the text of one item.
struct ReadCase {
    const char* name;
    const char* memory;
    const char* text;
};
inline void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name << " " << c.memory; }

template <const FamilyHub& family>
class ProgramRulesTest : public ItemsTest, public ::testing::WithParamInterface<ProgramCase> {
protected:
    void check() {
        open(family, GetParam().memory);
        ASSERT_NE(program(GetParam().items), 0);
        EXPECT_EQ(host.entries, GetParam().entries);
    }
};

template <const FamilyHub& family>
class ReadRulesTest : public ItemsTest, public ::testing::WithParamInterface<ReadCase> {
protected:
    void check() {
        open(family, GetParam().memory);
        host.controllerStrings["hce_manufacturer"] = "Maker";
        EXPECT_EQ(read(GetParam().name), GetParam().text);
    }
};

// A programming call whose read of `address` fails: result 0, no file, and the method's
// "Failed : %s" line unless the call fails without a message.
struct FailingRead {
    Items items;
    const char* memory;
    std::uint16_t address;
    bool logged = true;
};

class FailingReadsTest : public ItemsTest {
protected:
    void check(const FamilyHub& family, const char* method, const std::vector<FailingRead>& cases) {
        const std::string line = std::string("Failed : ") + method;
        for (const FailingRead& c : cases) {
            open(family, c.memory);
            std::remove(output().c_str());
            failRead(c.address);
            EXPECT_EQ(program(c.items), 0) << c.address;
            EXPECT_EQ(LogCapture::newText().find(line) != std::string::npos, c.logged) << c.address;
            EXPECT_FALSE(plat::fileExists(output())) << c.address;
        }
    }
};

}  // namespace items
