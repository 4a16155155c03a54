// Slot 21: a configuration file programmed with the two MAC addresses of the hub controller's
// network functions and, when wanted, two serial numbers. Only QH65XX and QH17XX parts with
// those functions have it.

#include <algorithm>
#include <initializer_list>

#include "hub/access/Log.h"
#include "hub/services/FamilyHelpers.h"
#include "hub/services/L3Services.h"

namespace {

// Last error of both refusals below: a family without the feature, and a chip that is not on its
// family's list.
constexpr HubErrorCode kNotSupported = 2;

}  // namespace

// Shared body of the two family versions, which differ in their chip lists alone. The record is
// used without a null test, so `hub` must be an index already checked;
// L3Services::program_file_MAC does that before it asks for the helper.
std::int32_t ServicesHelp::ProgramMacOnChips(std::initializer_list<std::uint16_t> chips,
                                             std::uint8_t hub, const std::string& path,
                                             const std::string& serial, const std::string& serial2,
                                             const std::string& mac, const std::string& mac2,
                                             std::int32_t serialWanted) {
    HubRecord& record = *RecordOf(hub);
    record.realDevice = 1;
    // A chip off the list is refused before the file is used: with 0x6546 and 0x6548 listed,
    // 0x6547 is logged as "QH6547" and leaves last error 2.
    if (std::find(chips.begin(), chips.end(), record.chipNumber) == chips.end()) {
        LogMessage(0, "QH%x does not support MAC Address programming", record.chipNumber);
        record.lastError = kNotSupported;
        return 0;
    }
    // The MAC addresses are always asked for. The serial texts are handed over in either case, and
    // `serials` alone carries the caller's choice.
    return ProgramWideBlock(hub, path, {.serials = serialWanted != 0, .serial = serial,
                                        .serial2 = serial2, .macs = true, .mac = mac,
                                        .mac2 = mac2});
}

// The answer for a family that does not override this slot. Just the index is used, and the null
// test lets it lie beyond the table.
std::int32_t ServicesHelp::ProgramMacAddress(std::uint8_t hub, const std::string&,
                                             const std::string&, const std::string&,
                                             const std::string&, const std::string&,
                                             std::int32_t) {
    LogMessage(0, "MAC Address programming not supported");
    if (HubRecord* const record = RecordOf(hub)) record->lastError = kNotSupported;
    return 0;
}

std::int32_t CHubQH65XXServicesHelp::ProgramMacAddress(
    std::uint8_t hub, const std::string& path, const std::string& serial,
    const std::string& serial2, const std::string& mac, const std::string& mac2,
    std::int32_t serialWanted) {
    return ProgramMacOnChips({0x6546, 0x6548}, hub, path, serial, serial2, mac, mac2, serialWanted);
}

std::int32_t CHubQH17XXServicesHelp::ProgramMacAddress(
    std::uint8_t hub, const std::string& path, const std::string& serial,
    const std::string& serial2, const std::string& mac, const std::string& mac2,
    std::int32_t serialWanted) {
    return ProgramMacOnChips({0x1779, 0x1727}, hub, path, serial, serial2, mac, mac2, serialWanted);
}
