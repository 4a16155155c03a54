#pragma once
// Installing and removing the two drivers the hub tools rely on (the hub class filter and the
// WinUSB package of the hubs' controller functions), and the system queries the hub layer needs:
// administrator rights, Wow64, whether the filter is active, a hub's power state.
//
// The outside programs come from the "Drivers" folder in the parent of the program's own folder
// (never the current directory), the system's tools from the Windows folder; each is started by
// its absolute path with its arguments one by one, and waited for.
//
// Results are HubErrorCode values: 0 success, 5 device restart failed, 6 filter installer
// failed, 7 and 17 package installer failed, 20 no administrator rights.

#include <cstdint>
#include <string>

struct HubRecord;

// Non-zero when the program runs as a 32-bit process on 64-bit Windows; set by CheckWow64 and by
// the hub enumeration.
extern std::int32_t g_wow64;

// The entry of the hub class filter in an UpperFilters list, and its service.
extern const char* const kHubFilterService;

std::int32_t CheckAdminPrivilege();
void CheckWow64();
std::int32_t IsHubClassFilterActive();
// 1 when the hub's device is in D1, D2 or D3. With `enumerateOnly` set the hubs are only listed.
std::int32_t GetHubPowerState(const HubRecord& record, std::uint8_t hub, std::int32_t enumerateOnly);

std::int32_t InstallVsmClassFilter();
// `deletionPutOff` (when given) tells whether the only shortfall is the filter's file, left for
// the restart to delete; the result is then 6 although everything else was removed.
std::int32_t UninstallVsmClassFilter(bool* deletionPutOff = nullptr);
std::int32_t AddHubUpperFilter();
std::int32_t InstallDezIzizuzForPid(const HubRecord& record);
std::int32_t UninstallDezIzizuz();
std::int32_t RestartDevice(const std::string& instanceId);
std::int32_t InstallWinUsbDriver();
std::int32_t UninstallWinUsbDriver();
