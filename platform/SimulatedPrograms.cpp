// The outside programs the tools start, as the simulated machine runs them. Each does to the
// machine what the tools rely on, and nothing more:
//   filter installer  -i: the service of the hub class filter and its driver file in the Windows
//                        folder; -i -a PID_xxxx: also the filter in the UpperFilters of every
//                        present device whose instance ID holds PID_xxxx; -r: the filter out of
//                        every device's UpperFilters, and its service removed unless the USB
//                        class still names it
//   device console    restart @ID: the device's driver stack taken down and built again
//   package installer /PATH folder /F /SW /SA: the controller functions' WinUSB package installed
//                        from the folder's WinusbDriver.INF; /U inf /D /SW: removed again
//   service tool      query NAME, delete NAME: 0, or 1060 for a service that does not exist
// Changing the machine needs administrator rights: without them each ends with 5.

#include "platform/SimulatedPrograms.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <variant>

#include "kernel/AsciiCase.h"
#include "kernel/Pnp.h"
#include "kernel/Registry.h"
#include "kernel/usb/DeviceTree.h"
#include "kernel/usb/UsbBus.h"
#include "sim/Machine.h"
#include "sim/usb/UsbTree.h"

namespace plat {

namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

constexpr std::uint32_t kSuccess = 0, kUsage = 1, kNoFile = 2, kAccessDenied = 5;
constexpr std::uint32_t kServiceDoesNotExist = 1060;
// The package installer: one package installed; a failure has bit 31 set.
constexpr std::uint32_t kPackageInstalled = 0x00000001, kPackageFailed = 0x80010000;

constexpr char kFilterService[] = "pellamhubfilter";
constexpr char kFilterFile[] = "PellamHubFilter.sys";
constexpr char kPackageInf[] = "WinusbDriver.INF";

bool equalsIgnoringCase(std::string_view a, std::string_view b) { return kern::asciiLower(a) == kern::asciiLower(b); }

Strings upperFiltersOf(const std::string& key) {
    const std::optional<kern::RegistryValue> value = kern::registryValue(key, "UpperFilters");
    if (!value) return {};
    if (const auto* list = std::get_if<Strings>(&*value)) return *list;
    if (const auto* one = std::get_if<std::string>(&*value)) return {*one};
    return {};
}

bool names(const Strings& filters, std::string_view service) {
    return std::ranges::any_of(filters, [&](const std::string& f) { return equalsIgnoringCase(f, service); });
}

// Every present device node's instance ID, below `from`.
void collectInstanceIds(kern::DevInst from, Strings& ids) {
    for (kern::DevInst n = kern::firstChild(from); n; n = kern::nextSibling(n)) {
        if (const std::optional<kern::DeviceNodeInfo> info = kern::deviceNode(n)) ids.push_back(info->instanceId);
        collectInstanceIds(n, ids);
    }
}

// Every key below `key`, at any depth.
void collectKeys(const std::string& key, Strings& keys) {
    for (const std::string& name : kern::registrySubkeys(key)) {
        // A copy: the walk below grows `keys`, which moves its elements.
        const std::string child = key + "\\" + name;
        keys.push_back(child);
        collectKeys(child, keys);
    }
}

void addDeviceFilter(const std::string& instanceId) {
    const std::string key = kern::deviceKey(instanceId);
    Strings filters = upperFiltersOf(key);
    if (names(filters, kFilterService)) return;
    filters.push_back(kFilterService);
    kern::setRegistryValue(key, "UpperFilters", filters);
}

void removeDeviceFilters() {
    Strings keys;
    collectKeys(std::string(kern::kMachineSystemKey) + "\\Enum", keys);
    for (const std::string& key : keys) {
        Strings filters = upperFiltersOf(key);
        if (!names(filters, kFilterService)) continue;
        std::erase_if(filters, [](const std::string& f) { return equalsIgnoringCase(f, kFilterService); });
        if (filters.empty()) {
            kern::deleteRegistryValue(key, "UpperFilters");
        } else {
            kern::setRegistryValue(key, "UpperFilters", filters);
        }
    }
}

std::uint32_t installFilter(const fs::path& folder, const std::optional<std::string>& pid) {
    const fs::path drivers = sim::machine().windowsFolder() / "System32" / "drivers";
    std::error_code ec;
    if (!fs::copy_file(folder / kFilterFile, drivers / kFilterFile, fs::copy_options::overwrite_existing, ec)) {
        return kNoFile;
    }
    const std::string service = kern::serviceKey(kFilterService);
    kern::setRegistryValue(service, "Type", std::uint32_t{1});   // kernel driver
    kern::setRegistryValue(service, "Start", std::uint32_t{3});  // on demand
    kern::setRegistryValue(service, "ErrorControl", std::uint32_t{1});
    kern::setRegistryValue(service, "ImagePath", std::string("System32\\drivers\\") + kFilterFile);
    if (pid) {
        kern::ensureUsbBus();
        Strings ids;
        collectInstanceIds(kern::rootDeviceNode(), ids);
        const std::string wanted = kern::asciiLower(*pid);
        for (const std::string& id : ids) {
            if (kern::asciiLower(id).find(wanted) != std::string::npos) addDeviceFilter(id);
        }
    }
    return kSuccess;
}

std::uint32_t removeFilter() {
    removeDeviceFilters();
    if (!names(upperFiltersOf(kern::classKey(kern::kGuidDevClassUsb)), kFilterService)) {
        kern::deleteRegistryKey(kern::serviceKey(kFilterService));
    }
    return kSuccess;
}

std::uint32_t runFilterInstaller(const fs::path& file, const Strings& args) {
    if (!sim::machine().administrator()) return kAccessDenied;
    if (args == Strings{"-i"}) return installFilter(file.parent_path(), std::nullopt);
    if (args.size() == 3 && args[0] == "-i" && args[1] == "-a" && equalsIgnoringCase(args[2].substr(0, 4), "PID_")) {
        return installFilter(file.parent_path(), args[2]);
    }
    if (args == Strings{"-r"}) return removeFilter();
    return kUsage;
}

std::uint32_t runDeviceConsole(const fs::path&, const Strings& args) {
    if (args.size() != 2 || !equalsIgnoringCase(args[0], "restart") || !args[1].starts_with('@')) return kUsage;
    if (!sim::machine().administrator()) return kAccessDenied;
    kern::ensureUsbBus();
    return kern::restartUsbDevice(args[1].substr(1)) ? kSuccess : kUsage;
}

std::uint32_t runPackageInstaller(const fs::path&, const Strings& args) {
    const auto is = [&](std::size_t i, std::string_view word) { return equalsIgnoringCase(args[i], word); };
    std::optional<bool> install;
    fs::path inf;
    if (args.size() == 5 && is(0, "/PATH") && is(2, "/F") && is(3, "/SW") && is(4, "/SA")) {
        install = true;
        inf = fs::path(args[1]) / kPackageInf;
    } else if (args.size() == 4 && is(0, "/U") && is(2, "/D") && is(3, "/SW")) {
        install = false;
        inf = args[1];
    }
    if (!install) return kPackageFailed;
    if (!sim::machine().administrator()) return kPackageFailed;
    std::error_code ec;
    if (!fs::is_regular_file(inf, ec)) return kPackageFailed;
    kern::ensureUsbBus();
    sim::machine().usb().bindControllerDriver(*install);
    return kPackageInstalled;
}

std::uint32_t runServiceTool(const fs::path&, const Strings& args) {
    if (args.size() != 2) return kUsage;
    const std::string service = kern::serviceKey(args[1]);
    if (equalsIgnoringCase(args[0], "query")) return kern::registryKeyExists(service) ? kSuccess : kServiceDoesNotExist;
    if (!equalsIgnoringCase(args[0], "delete")) return kUsage;
    if (!sim::machine().administrator()) return kAccessDenied;
    return kern::deleteRegistryKey(service) ? kSuccess : kServiceDoesNotExist;
}

constexpr SimulatedProgram kPrograms[] = {
    {"pyxmount.exe", "filter-installer", runFilterInstaller},
    {"devcon.exe", "device-console", runDeviceConsole},
    {"dpinst.exe", "package-installer", runPackageInstaller},
    {"sc.exe", "service-tool", runServiceTool},
};

}  // namespace

const SimulatedProgram* findSimulatedProgram(std::string_view lowerCaseFileName) {
    for (const SimulatedProgram& p : kPrograms) {
        if (p.file == lowerCaseFileName) return &p;
    }
    return nullptr;
}

}  // namespace plat
