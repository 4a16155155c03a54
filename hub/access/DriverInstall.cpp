/*
 * Installs and removes the hub class filter and the WinUSB package, and answers the system queries
 * these jobs depend on. Most operations first check for administrator rights, then build absolute
 * paths below the tool root or the Windows folder, start an outside program through run and turn
 * its exit code into a hub error code. The filter also needs an entry in the USB class's
 * UpperFilters value, which is read, changed and written back as a whole list so that other
 * filters stay. CheckWow64 has to set g_wow64 before an uninstall, because the file deletion
 * depends on it.
 */
#include "hub/access/DriverInstall.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <string_view>
#include <variant>
#include <vector>

#include "hub/access/ControllerFunction.h"
#include "hub/access/HubErrorCode.h"
#include "hub/access/HubRecord.h"
#include "hub/access/Log.h"
#include "kernel/AsciiCase.h"
#include "kernel/usb/UsbIoctl.h"
#include "platform/DeviceSetup.h"
#include "platform/LastError.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/System.h"
#include "platform/SystemFiles.h"
#include "platform/Time.h"

std::int32_t g_wow64 = 0;
const char* const kHubFilterService = "pellamhubfilter";

namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

constexpr std::string_view kUsbClassKey =
    "HKLM\\System\\CurrentControlSet\\Control\\Class\\{36FC9E60-C465-11CF-8056-444553540000}";
constexpr std::string_view kUpperFilters = "UpperFilters";
// Lower bound, in milliseconds, for the wait after a device restart, however short the open
// timeout is set.
constexpr std::int32_t kMinimumSettleMs = 3000;

std::int32_t code(HubErrorCode value) { return static_cast<std::int32_t>(value); }

// The program's own folder and the tool root above it: the package never comes from the
// current directory, which whoever starts the program chooses.
fs::path programFolder() { return fs::path(plat::modulePath()).parent_path(); }
fs::path toolRoot() { return programFolder().parent_path(); }

struct ArchitectureFolders {
    std::string_view filter;   // below Drivers/DezIzizuz
    std::string_view package;  // below Drivers/UDC_WINUSB_Driver
};

// An architecture not listed gives empty names, which add no folder level to a path, so the tools
// are then looked for directly in the parent folder. Ia64 shares the "64" filter folder with Amd64
// but has a package folder of its own.
ArchitectureFolders architectureFolders() {
    switch (plat::nativeProcessorArchitecture()) {
    case plat::kProcessorArchitectureIntel: return {"32", "x86"};
    case plat::kProcessorArchitectureAmd64: return {"64", "amd64"};
    case plat::kProcessorArchitectureIa64: return {"64", "ia64"};
    default: return {"", ""};
    }
}

fs::path filterToolsFolder() { return toolRoot() / "Drivers" / "DezIzizuz" / architectureFolders().filter; }
fs::path packageFolder() { return toolRoot() / "Drivers" / "UDC_WINUSB_Driver"; }
fs::path packageInstaller() { return packageFolder() / architectureFolders().package / "dpinst.exe"; }
fs::path serviceTool() { return fs::path(plat::windowsDirectory()) / "System32" / "sc.exe"; }

// Starts a program and waits for it: its exit code, or nothing (with the last error) when it
// could not start.
std::optional<std::uint32_t> run(const fs::path& file, Strings arguments, const fs::path& directory = {},
                                 bool showWindow = false) {
    std::uint32_t exitCode = 0;
    // The exit code counts only when the program started. Callers compare the optional with 0, and
    // an empty optional is unequal to 0, so "could not start" and "ended with an error" take the
    // same failure branch.
    if (!plat::runProgram({file.string(), std::move(arguments), directory.string(), showWindow}, exitCode)) {
        return std::nullopt;
    }
    return exitCode;
}

bool isAdministrator() { return CheckAdminPrivilege() != 0; }

// Reads the class's filter list in the given registry view. A missing value, or one of another
// type, gives an empty list, so callers cannot tell these cases from a list without entries.
Strings classUpperFilters(plat::RegistryView view = plat::RegistryView::Default) {
    const std::optional<plat::RegistryValue> value = plat::regQueryValue(kUsbClassKey, kUpperFilters, view);
    if (!value) return {};
    if (const auto* list = std::get_if<Strings>(&*value)) return *list;
    // A value stored as a single string instead of a multi-string counts as a list of one, so that
    // its filter is kept when the list is written back.
    if (const auto* one = std::get_if<std::string>(&*value)) return {*one};
    return {};
}

// Only the entry is lowered, so kHubFilterService itself must stay lower case. "PellamHubFilter"
// in the registry then matches as well.
bool isOurFilter(const std::string& entry) { return kern::asciiLower(entry) == kHubFilterService; }

// Removes our entry from the USB class's UpperFilters, keeping the others; the value goes when
// nothing is left in it.
bool removeOurUpperFilter() {
    Strings filters = classUpperFilters();
    // No entry of ours means nothing to do: that is success, and the registry is not written. A
    // repeated uninstall therefore passes this step.
    if (std::erase_if(filters, isOurFilter) == 0) return true;
    if (filters.empty()) return plat::regDeleteValue(kUsbClassKey, kUpperFilters);
    return plat::regSetValue(kUsbClassKey, kUpperFilters, filters);
}

// Deletes the filter's file in the real System32 (also from a Wow64 process); a file the system
// holds is left for the restart to delete.
bool deleteFilterFile(bool& putOff) {
    const std::string file = plat::windowsDirectory() + "/System32/drivers/PellamHubFilter.sys";
    void* redirection = nullptr;
    // In a 32-bit process on 64-bit Windows, System32 paths are redirected to the 32-bit system
    // folder, where the driver does not lie. The flag remembers whether redirection was really
    // turned off, since only then may it be turned back on.
    const bool redirectionOff = g_wow64 != 0 && plat::wow64DisableFsRedirection(redirection);
    const std::uint32_t attributes = plat::getFileAttributes(file);
    if (attributes != plat::kInvalidFileAttributes) {
        // Windows refuses to delete a read-only file, so that attribute is cleared first and the
        // others are kept.
        plat::setFileAttributes(file, attributes & ~plat::kFileAttributeReadonly);
    }
    const bool deleted = plat::deleteFile(file);
    // putOff is written only when the deletion fails, so the caller has to start it at false.
    if (!deleted) putOff = plat::deleteFileAtRestart(file);
    // Restored only after the deletion and the request for the restart, as both need the real
    // path. Left off, it would affect later System32 accesses of this thread.
    if (redirectionOff) plat::wow64RevertFsRedirection(redirection);
    return deleted;
}

// Bit 30 of the package installer's code: a package could not be installed; a negative code:
// the installer failed.
std::int32_t packageResult(const std::optional<std::uint32_t>& exitCode) {
    if (!exitCode) return code(hub_error::kWinUsbInstallFailed);
    // Tested before the sign, because a code can have both bits: 0xC0000000 gives 7, while
    // 0x80000000 gives 17. Any other code, such as 0x00000001, is success.
    if ((*exitCode & 0x40000000u) != 0) return code(hub_error::kWinUsbInstallerBit30);
    if (static_cast<std::int32_t>(*exitCode) < 0) return code(hub_error::kWinUsbInstallFailed);
    return 0;
}

void logMissingPackage(const fs::path& path) {
    LogMessage(1, "Winusb driver installation failed.");
    LogMessage(1, "Could not find specified path %s", path.string().c_str());
}

}  // namespace

// Returns 1 only when the membership query worked and found the user to be a member; a query that
// failed counts as no rights.
std::int32_t CheckAdminPrivilege() {
    bool member = false;
    if (plat::checkAdministratorMembership(member) && member) {
        LogMessage(4, "Info : Application has an admin privilege");
        return 1;
    }
    LogMessage(4, "Info : Application does not have an admin privilege");
    return 0;
}

void CheckWow64() {
    bool wow64 = false;
    // When the query fails, g_wow64 keeps the value it had.
    if (plat::isWow64Process(wow64)) g_wow64 = wow64 ? 1 : 0;
}

// Active takes two things: the service tool must know the service, and the class's UpperFilters
// must name it. A tool that could not start counts as not active.
std::int32_t IsHubClassFilterActive() {
    const std::optional<std::uint32_t> query = run(serviceTool(), {"query", kHubFilterService});
    if (query != 0u) {
        LogMessage(4, "Info : Hub class filter is not active,error code %x", 1);
        return 0;
    }
    Strings filters = classUpperFilters(plat::RegistryView::Key64);
    // The 32-bit view is read only when the 64-bit view gave nothing at all; a filled list that
    // lacks our entry is not followed by a second look.
    if (filters.empty()) filters = classUpperFilters(plat::RegistryView::Key32);
    if (std::ranges::any_of(filters, isOurFilter)) {
        LogMessage(4, "Info : Hub class filter is active");
        return 1;
    }
    LogMessage(4, "Info : Hub class filter is not active");
    return 0;
}

// Walks the system's USB hub devices until one has the record's instance ID, then judges its most
// recent power state. No device list, no match or an unreadable property gives 0, the same answer
// as for a hub in D0.
std::int32_t GetHubPowerState(const HubRecord& record, std::uint8_t hub, std::int32_t enumerateOnly) {
    const plat::DevInfoHandle list = plat::setupDiGetClassDevs(kern::kGuidDeviceInterfaceUsbHub);
    if (list == nullptr) return 0;
    std::int32_t result = 0;
    plat::DeviceInfoData device;
    for (std::uint32_t i = 0; plat::setupDiEnumDeviceInfo(list, i, device); ++i) {
        std::string description;
        std::string driver;
        std::string instanceId;
        if (!plat::setupDiGetDeviceRegistryProperty(list, device, plat::DeviceProperty::DeviceDescription,
                                                    description) ||
            !plat::setupDiGetDeviceRegistryProperty(list, device, plat::DeviceProperty::Driver, driver) ||
            !plat::setupDiGetDeviceInstanceId(list, device, instanceId)) {
            break;
        }
        // When only listing, no device is ever taken as the match, so the walk runs on and the
        // result stays 0.
        if (enumerateOnly != 0 || instanceId != record.instanceId) continue;
        plat::CmPowerData power;
        if (!plat::setupDiGetDeviceRegistryProperty(list, device, power)) break;
        const auto state = static_cast<std::uint32_t>(power.mostRecentPowerState);
        const auto d0 = static_cast<std::uint32_t>(plat::DevicePowerState::D0);
        // The states follow one another from D0, so the difference to D0 is the number to print:
        // two above D0 is logged as D2. A value outside D0 to D3 is logged as invalid and gives 0.
        if (state > d0 && state <= static_cast<std::uint32_t>(plat::DevicePowerState::D3)) {
            LogMessage(4, "Device Power State : D%d, HubIndex : %d", static_cast<int>(state - d0), hub);
            result = 1;
        } else if (state != d0) {
            LogMessage(4, "Invalid Power Management Status value , HubIndex : %d", hub);
        }
        break;
    }
    // The breaks in the loop lead here too, so the device list is released on each way out.
    plat::setupDiDestroyDeviceInfoList(list);
    return result;
}

// Runs the filter installer and then enters the filter in the class's UpperFilters. Without
// administrator rights nothing is started.
std::int32_t InstallVsmClassFilter() {
    LogMessage(1, "Installing vsm as class filter");
    if (!isAdministrator()) return code(hub_error::kNotAdministrator);
    const std::optional<std::uint32_t> exitCode =
        run(filterToolsFolder() / "Pyxmount.exe", {"-i"}, programFolder());
    if (!exitCode) LogMessage(1, "Error Install vsm %d\n", static_cast<int>(plat::getLastError()));
    if (exitCode != 0u) {
        LogMessage(1, "Vsm class filter installation failed : %x", code(hub_error::kFilterInstallFailed));
        return code(hub_error::kFilterInstallFailed);
    }
    // The entry is written only after the installer succeeded, because a class filter that Windows
    // cannot load keeps the devices of that class from starting.
    const std::int32_t result = AddHubUpperFilter();
    if (result != 0) {
        LogMessage(1, "Vsm class filter installation status : %x", result);
    } else {
        LogMessage(1, "Vsm filter as hub class filter Installed successfully");
    }
    return result;
}

// Our entry joins the class's UpperFilters; the filters already there stay.
std::int32_t AddHubUpperFilter() {
    Strings filters = classUpperFilters();
    // An entry already present is success without a write, so repeated installs do not list the
    // filter twice.
    if (std::ranges::any_of(filters, isOurFilter)) return 0;
    filters.emplace_back(kHubFilterService);
    return plat::regSetValue(kUsbClassKey, kUpperFilters, filters) ? 0 : code(hub_error::kFilterInstallFailed);
}

// Attempts the three removals (registry entry, service, file) one after another and judges them
// together at the end, so one that fails does not stop the later ones.
std::int32_t UninstallVsmClassFilter(bool* deletionPutOff) {
    LogMessage(1, "UnInstalling vsm as class filter");
    if (!isAdministrator()) return code(hub_error::kNotAdministrator);
    // The entry goes first, so that after a successful removal the class no longer names the
    // filter when its service and file disappear.
    const bool entryRemoved = removeOurUpperFilter();
    const bool serviceDeleted = run(serviceTool(), {"delete", kHubFilterService}) == 0u;
    bool putOff = false;
    const bool fileDeleted = deleteFilterFile(putOff);
    // With entry and service gone and the file held but marked for the restart, the caller gets
    // true here along with result 6. Any other failure gives false.
    if (deletionPutOff != nullptr) *deletionPutOff = entryRemoved && serviceDeleted && !fileDeleted && putOff;
    if (!entryRemoved || !serviceDeleted || !fileDeleted) {
        LogMessage(1, "Uninstallation of Hub class filter failed");
        return code(hub_error::kFilterInstallFailed);
    }
    LogMessage(1, "Uninstallation of Hub class filter succeeded");
    return 0;
}

// Installs the filter for one product ID and restarts that hub so that the filter takes effect. A
// failed installer gives 6 and a failed restart 5, which EnableHubController reports as a needed
// reboot.
std::int32_t InstallDezIzizuzForPid(const HubRecord& record) {
    if (!isAdministrator()) return code(hub_error::kNotAdministrator);
    LogMessage(1, "Installing Filter driver for the PID:0x%04x", record.productId);
    char pid[16];
    // Four digits with leading zeros: product ID 0x4A becomes "PID_004a".
    std::snprintf(pid, sizeof pid, "PID_%04x", record.productId);
    if (run(filterToolsFolder() / "Pyxmount.exe", {"-i", "-a", pid}, programFolder()) != 0u) {
        LogMessage(1, "Filter install failed 0x%x\n", code(hub_error::kFilterInstallFailed));
        return code(hub_error::kFilterInstallFailed);
    }
    const std::int32_t restarted = RestartDevice(record.instanceId);
    if (restarted != 0) {
        LogMessage(1, "Device restart failed %d\n", restarted);
        return code(hub_error::kRestartRequired);
    }
    // Gives the restarted device time to come back: half the open timeout, but at least 3000 ms. A
    // timeout of 10000 waits 5000 ms, one of 4000 waits 3000 ms.
    plat::sleepMs(static_cast<std::uint32_t>(std::max(g_hceOpenTimeout / 2, kMinimumSettleMs)));
    return 0;
}

std::int32_t RestartDevice(const std::string& instanceId) {
    LogMessage(4, "Restarting the device for the deviceId \"@%s\"", instanceId.c_str());
    // The ID becomes an argument of an outside program: only the characters of instance IDs.
    static const std::regex kInstanceId(R"([A-Za-z0-9\\&_.#-]+)");
    // The whole string has to match, so an empty ID or one with a space or a quote ends here with
    // 5 and nothing is started. An ID like USB\VID_1234&PID_5678\6&1A2B passes.
    if (!std::regex_match(instanceId, kInstanceId)) return code(hub_error::kRestartRequired);
    // The "@" makes devcon take the text as a device instance ID instead of a hardware ID, so only
    // this device restarts.
    const std::optional<std::uint32_t> exitCode =
        run(filterToolsFolder() / "devcon.exe", {"restart", "@" + instanceId}, programFolder());
    if (!exitCode) {
        LogMessage(1, "Error Install vsm %d\n", static_cast<int>(plat::getLastError()));
        return code(hub_error::kRestartRequired);
    }
    // The tool's code is handed on as it is; InstallDezIzizuzForPid only compares it with 0.
    return static_cast<std::int32_t>(*exitCode);
}

std::int32_t UninstallDezIzizuz() {
    LogMessage(4, "Uninstalling VSM Filter driver ");
    // Each architecture other than Intel takes "64" here, whereas architectureFolders leaves the
    // name empty for one it does not list.
    const std::string_view bits =
        plat::nativeProcessorArchitecture() == plat::kProcessorArchitectureIntel ? "32" : "64";
    const bool removed = run(toolRoot() / "Drivers" / "DezIzizuz" / bits / "Pyxmount.exe", {"-r"}) == 0u;
    LogMessage(4, "VSM Filter uninstalled");
    return removed ? 0 : code(hub_error::kFilterInstallFailed);
}

std::int32_t InstallWinUsbDriver() {
    LogMessage(1, "Installing winusb driver");
    if (!isAdministrator()) return code(hub_error::kNotAdministrator);
    const fs::path installer = packageInstaller();
    // Checked beforehand so that the log can name the missing path; a failed start would give the
    // same code, 17.
    if (plat::getFileAttributes(installer.string()) == plat::kInvalidFileAttributes) {
        logMissingPackage(installer);
        return code(hub_error::kWinUsbInstallFailed);
    }
    // The installer lies in an architecture subfolder while the package is one level up, hence the
    // explicit path.
    const std::int32_t result =
        packageResult(run(installer, {"/PATH", packageFolder().string(), "/F", "/SW", "/SA"}, {}, true));
    LogMessage(1, "Winusb driver installation %s,exitStatus : 0x%x", result != 0 ? "Failed" : "Success", result);
    return result;
}

std::int32_t UninstallWinUsbDriver() {
    LogMessage(1, "UnInstalling winusb driver");
    if (!isAdministrator()) return code(hub_error::kNotAdministrator);
    // Only the folder is checked here. If the installer alone is missing, run returns nothing and
    // packageResult still gives 17.
    const fs::path folder = packageInstaller().parent_path();
    if (plat::getFileAttributes(folder.string()) == plat::kInvalidFileAttributes) {
        logMissingPackage(folder);
        return code(hub_error::kWinUsbInstallFailed);
    }
    // One INF serves all architectures; only the installer differs.
    const fs::path inf = packageFolder() / "WinusbDriver.INF";
    return packageResult(run(folder / "dpinst.exe", {"/U", inf.string(), "/D", "/SW"}, programFolder(), true));
}
