#include "hub/access/VsmProgramming.h"

#include "hub/access/CHubClassVirtual.h"

// Stand-ins until programming through the filter is built: each fails with last error 0xFFFF on
// the device's record.

namespace {

std::int32_t unavailable(HubRecord* record) {
    if (record != nullptr) record->lastError = hub_error::kNotSupported;
    return static_cast<std::int32_t>(hub_error::kNotSupported);
}

}  // namespace

std::int32_t VsmProgramOtp(std::uint8_t hub, const std::string&) {
    return unavailable(GetHubInstance()->GetHubRecord(hub));
}

std::int32_t VsmProgramSpi(const std::string& devicePath, const std::string&) {
    CHubClassVirtual& hubs = *GetHubInstance();
    for (std::uint8_t hub = 0; hub < g_hubCount; ++hub) {
        if (devicePath == hubs.GetHubRecord(hub)->devicePath) {
            return unavailable(hubs.GetHubRecord(hub));
        }
    }
    return unavailable(nullptr);
}
