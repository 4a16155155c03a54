/*
 * Gives a host register access to an open hub and looks after the lists in the settings file.
 * Register calls check the hub index, pass bytes through UsbRegisterRead or UsbRegisterWrite and
 * log the outcome. The settings functions read values through a helper that turns an absent key
 * into a fallback text, and walk numbered keys from 1 until that text appears.
 * GetHubFamilyIndexFromIni joins both sides: it compares vendor and product pairs from the file
 * with the hubs counted in g_hubServices, so the hubs must be listed before it is called.
 */
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Standalone/QV2NativeLib/HubLibrary.h"
#include "hub/access/CHubClassVirtual.h"
#include "hub/access/Log.h"
#include "hub/access/Settings.h"
#include "hub/services/L3Services.h"
#include "hub/services/RegisterServices.h"
#include "platform/Files.h"
#include "platform/Profile.h"

namespace {

// Set for a failed register transfer and an index out of range as well, so this code alone does
// not prove that the hub was closed.
constexpr std::uint8_t kNotOpen = 3;
constexpr std::uint8_t kCountMismatch = 18;

// A setting of at most `limit` characters, as the fixed buffers of the settings reader hold.
std::string setting(std::string_view section, const std::string& key, std::size_t limit,
                    const char* fallback = "EMPTY") {
    // The fallback doubles as the marker of an absent key: list walkers stop at "EMPTY", so a key
    // that really stores EMPTY also ends the list.
    std::string value = plat::getProfileString(section, key.c_str(), fallback, SettingsFilePath());
    if (value.size() > limit) value.resize(limit);
    return value;
}

std::string numbered(const char* format, int n) {
    char key[32];
    std::snprintf(key, sizeof key, format, n);
    return key;
}

}  // namespace

// Returns 0 for a failure as well as for a register that holds 0. A failed transfer also sets the
// hub's last error.
std::uint32_t hub_xdata_read(std::uint8_t hub, std::uint32_t address) {
    if (IsDevIDIsValid(hub) == 0) return 0;
    std::uint8_t pair[2] = {};
    if (UsbRegisterRead(hub, sizeof pair, address, pair) == 0) {
        LogMessage(0, "hub_xdata_read Failed: Device was not not opened\n");
        SetHubLastError(hub, kNotOpen);
        return 0;
    }
    // The low byte comes first: bytes 0x34, 0x12 give 0x1234.
    const std::uint32_t value = pair[0] | pair[1] << 8;
    LogMessage(0, "xdata read Addr : 0x%04x, value : 0x%04x", address, value);
    return value;
}

// Only the low 16 bits are sent, low byte first: 0x12345 goes out as 0x45, 0x23, while the log
// shows the value as given.
void hub_xdata_write(std::uint8_t hub, std::uint32_t address, std::uint32_t value) {
    if (IsDevIDIsValid(hub) == 0) return;
    const std::uint8_t pair[2] = {static_cast<std::uint8_t>(value),
                                  static_cast<std::uint8_t>(value >> 8)};
    if (UsbRegisterWrite(hub, sizeof pair, address, pair) == 0) {
        LogMessage(0, "hub_xdata_write Failed: Device was not not opened\n");
        SetHubLastError(hub, kNotOpen);
        return;
    }
    LogMessage(0, "xdata write done: Addr : 0x%04x, value : 0x%04x", address, value);
}

std::int32_t hub_xdata_transfer(std::uint16_t length, std::uint8_t hub, std::uint32_t address,
                                bool read, std::vector<std::string>& texts) {
    std::vector<std::uint8_t> bytes(length);
    const std::int32_t count = g_hubServices.m_hubCount;
    // Must come before RecordOf(hub), whose result is dereferenced below without a null check.
    if (count == 0 || hub >= count) {
        LogMessage(0, "hub_xdata_transfer : Invalid hub index %d,Total Hubs were found %d", hub,
                   count);
        SetHubLastError(hub, kNotOpen);
        return 0;
    }
    const auto failed = [&] {
        LogMessage(0, "hub_xdata_transfer failed: address : 0x%04x,length : %d\n", address, length);
        return 0;
    };
    if (RecordOf(hub)->state != kHubOpen) {
        LogMessage(0, "hub_xdata_transfer Failed: Device was not opened\n");
        SetHubLastError(hub, kNotOpen);
        return failed();
    }
    if (read) {
        if (UsbRegisterRead(hub, length, address, bytes.data()) == 0) return failed();
        // Values go out in decimal, 0x1F as "31", and are appended after whatever the caller's
        // list already holds. A failed read leaves the list untouched.
        for (const std::uint8_t byte : bytes) texts.push_back(std::to_string(byte));
    } else {
        // One text per byte is required, since the transform below writes into a buffer of exactly
        // `length` bytes.
        if (texts.size() != length) {
            LogMessage(0, "hub_xdata_transfer Failed: Length and values are not matched\n");
            SetHubLastError(hub, kCountMismatch);
            return 0;
        }
        // Input is hexadecimal, unlike the decimal texts a read returns: "10" is sent as 16. Text
        // without a leading hex number becomes 0, and only the low byte is kept, so "1FF" is sent
        // as 0xFF.
        std::transform(texts.begin(), texts.end(), bytes.begin(), [](const std::string& text) {
            return static_cast<std::uint8_t>(std::strtol(text.c_str(), nullptr, 16));
        });
        if (UsbRegisterWrite(hub, length, address, bytes.data()) == 0) return failed();
    }
    LogMessage(0, "hub_xdata_transfer success: address : 0x%04x,length : %d", address, length);
    return 1;
}

// Stores the VID in slot n unless the list already holds the same text, compared with case. An
// entry already in slot n is replaced. The slot number is returned even when nothing was written.
std::int32_t writeVIDIntoIni(const std::string& vid, std::int32_t n) {
    constexpr const char* kList = "HUB_VID_LIST";
    // Slot 1 is never overwritten: a number outside 2 to 5, such as 1 or 7, becomes 2.
    if (n < 2 || n > 5) n = 2;
    // The work text starts as the section's first key name, only for the first log line.
    std::string work = plat::getProfileString("CRESOLT_CONFIG", nullptr, "EMPTY", SettingsFilePath());
    work.resize(std::min<std::size_t>(std::strlen(work.c_str()), 2047));
    bool present = false;
    for (int i = 1; i <= 5; ++i) {
        LogMessage(0, "The key retreived from the Lumora2.ini file is: %s", work.c_str());
        work = setting(kList, numbered("HUB_VID%d", i), 2047);
        // The first absent key ends the search, so a VID stored after a gap in the numbering is
        // not found.
        if (work == "EMPTY") {
            LogMessage(0, "Reached the end of list.");
            break;
        }
        if (work == vid) {
            LogMessage(0, "szKeyList: %s, newVID: %s", work.c_str(), vid.c_str());
            present = true;
        }
    }
    if (present) {
        LogMessage(0, "The VID is already present in the Lumora2.ini");
    } else {
        plat::writeProfileString(kList, numbered("HUB_VID%d", n), vid.c_str(), SettingsFilePath());
    }
    return n;
}

bool readKeyfromINI() {
    // Only the exact text TRUE in capitals counts; an absent key reads as "FALSE".
    return setting("HUB_RESET_DELAY", "AUTO_RETRY_USB", 255, "FALSE") == "TRUE";
}

std::vector<std::string> readStringfromINI() {
    std::vector<std::string> values;
    // The order is the contract: values are returned without their keys, and an absent key still
    // fills its place with "EMPTY".
    for (const char* key : {"PRIMARY_STRING_LENGTH", "SECONDARY_STRING_LENGTH",
                            "HCE_STRING_LENGTH", "NCM1_STRING_LENGTH", "NCM2_STRING_LENGTH"}) {
        values.push_back(setting("HUB_RESET_DELAY", key, 255));
    }
    return values;
}

// Returns 1 only when exactly one match is found between the section's entries and the listed
// hubs. With several matches the status is 0, yet `hub` still holds the first match, so callers
// must check the status first.
std::uint8_t GetHubFamilyIndexFromIni(std::uint8_t& hub, std::uint8_t family) {
    static constexpr const char* kSections[] = {
        "QH920x_(3)687x_0x40_HUBS", "QH21XX_HUBS", nullptr, "QH23xx_QH25xx_HUBS",
        "QH65xx_HUBS", "QH17xx_HUBS"};
    hub = 0xFF;
    if (family >= std::size(kSections) || kSections[family] == nullptr) {
        LogMessage(0, "Invalid family Index");
        return 0;
    }
    if (!plat::readFile(SettingsFilePath())) {
        LogMessage(0, "INI file is not present");
        return 0;
    }
    CHubClassVirtual& hubs = *GetHubInstance();
    std::vector<std::string> identities;
    // No hub is skipped, so a position in `identities` is also the hub's index.
    for (std::int32_t i = 0; i < g_hubServices.m_hubCount && i < 20; ++i) {
        const HubRecord& record = *hubs.GetHubRecord(static_cast<std::uint8_t>(i));
        char text[16];
        std::snprintf(text, sizeof text, "0x%04x:0x%04x", record.vendorId, record.productId);
        identities.emplace_back(text);
    }
    std::uint8_t status = 0;
    int matches = 0;
    for (int j = 1; j <= 5; ++j) {
        const std::string entry = setting(kSections[family], numbered("HUB_VID_PID%d", j), 2047);
        if (entry == "EMPTY") {
            LogMessage(0, "No Valid entry in INI");
            break;
        }
        for (std::size_t i = 0; i < identities.size(); ++i) {
            // Case is ignored because the identities are printed with lowercase hex digits, while
            // the file may use capitals.
            if (strcasecmp(entry.c_str(), identities[i].c_str()) != 0) continue;
            if (matches++ == 0) {
                hub = static_cast<std::uint8_t>(i);
                status = 1;
            }
        }
    }
    // Several hubs, or one named twice: the host must not pick one blindly.
    if (matches > 1) status = 0;
    return status;
}
