// Installing and removing the drivers with the machine's outside programs, against the real
// filter driver: administrator rights, the filter installed for one hub's product ID, the USB
// class's other upper filters, Wow64 redirection, a file the system holds, programs that fail.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "drivers/filter/PellamHubFilter.h"
#include "hub/access/ControllerFunction.h"
#include "hub/access/DriverInstall.h"
#include "hub/access/VsmAccess.h"
#include "kernel/Pnp.h"
#include "kernel/Registry.h"
#include "platform/Process.h"
#include "platform/System.h"
#include "platform/Time.h"
#include "tests/hub_discovery/DiscoveryFixture.h"

namespace discovery {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

constexpr std::string_view kHubs = R"(
[host controller 1]
ports = 4
[hub a]
at = 1-1
ports = 4
vid = 0x0424
pid = 0x2734
family = QH21XX
sku = QH2166
controller_enabled = no
[hub b]
at = 1-2
ports = 4
vid = 0x0424
pid = 0x2517
family = QH65XX
sku = QH6512
controller_enabled = no
)";

class Installers : public DiscoveryTest {
protected:
    void SetUp() override { start(true); }
    void TearDown() override {
        plat::setModulePathForTests({});
        plat::clearStartedPrograms();
        g_wow64 = 0;
        DiscoveryTest::TearDown();
    }
    void start(bool administrator, std::string_view machine = "") {
        boot(std::string(kHubs) + "[machine]\nadministrator = " + (administrator ? "yes" : "no") + "\n" +
             std::string(machine));
        kern::registerDriverImage(pellam::kServiceName, pellam::DriverEntry);
        // The program stands in bin/ of a folder that holds the package.
        const fs::path root = sim::machine().windowsFolder().parent_path() / "tool";
        for (const char* file : {"DezIzizuz/64/Pyxmount.exe", "DezIzizuz/64/devcon.exe", "DezIzizuz/64/PellamHubFilter.sys",
                                 "UDC_WINUSB_Driver/WinusbDriver.INF", "UDC_WINUSB_Driver/amd64/dpinst.exe"}) {
            fs::create_directories((root / "Drivers" / file).parent_path());
            std::ofstream(root / "Drivers" / file) << "placeholder";
        }
        fs::create_directories(root / "bin");
        plat::setModulePathForTests((root / "bin" / "KeltraConnect.exe").string());
        plat::clearStartedPrograms();
    }
    static Strings classFilters() {
        const auto value = kern::registryValue(kern::classKey(kern::kGuidDevClassUsb), "UpperFilters");
        if (!value) return {};
        return std::get<Strings>(*value);
    }
    static fs::path system32Filter() {
        return sim::machine().windowsFolder() / "System32" / "drivers" / "PellamHubFilter.sys";
    }
    // Whether the filter is on the hub's stack: only there do its messages reach the hub.
    static bool filtered(std::uint8_t hub) {
        CVsmAccessImpl channel;
        std::uint8_t info[6] = {};
        return channel.Open(record(hub).devicePath, 200) == 0 && channel.ReadDeviceInfo(info) == 6;
    }
};

TEST_F(Installers, NonAdministratorsAreRefusedBeforeAnythingStarts) {
    start(false);
    ASSERT_EQ(hubs().EnumerateHubs(nullptr), 2);
    plat::clearStartedPrograms();
    EXPECT_EQ(InstallVsmClassFilter(), 20);
    EXPECT_EQ(UninstallVsmClassFilter(), 20);
    EXPECT_EQ(InstallDezIzizuzForPid(record(0)), 20);
    EXPECT_EQ(InstallWinUsbDriver(), 20);
    EXPECT_EQ(UninstallWinUsbDriver(), 20);
    EXPECT_TRUE(plat::startedPrograms().empty());
    EXPECT_EQ(CheckAdminPrivilege(), 0);
}

TEST_F(Installers, APidInstallAndDeviceRestartFilterThatHubOnly) {
    ASSERT_EQ(hubs().EnumerateHubs(nullptr), 2);
    const std::uint8_t a = record(0).productId == 0x2734 ? 0 : 1;
    const std::uint8_t b = 1 - a;
    EXPECT_FALSE(filtered(a));
    EXPECT_EQ(IsHubClassFilterActive(), 0);

    g_hceOpenTimeout = 10000;
    plat::clearStartedPrograms();
    const std::uint32_t start = plat::getTickCount();
    ASSERT_EQ(InstallDezIzizuzForPid(record(a)), 0);
    EXPECT_GE(plat::getTickCount() - start, 5000u);  // half the open time-out
    const std::vector<plat::ProgramStart> started = plat::startedPrograms();
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0].arguments, (Strings{"-i", "-a", "PID_2734"}));
    EXPECT_EQ(started[1].arguments, (Strings{"restart", std::string("@") + record(a).instanceId}));
    EXPECT_EQ(fs::path(started[0].file).parent_path().parent_path().parent_path().parent_path(),
              fs::path(plat::modulePath()).parent_path().parent_path());

    ASSERT_EQ(hubs().EnumerateHubs(nullptr), 2);
    EXPECT_TRUE(filtered(a));
    EXPECT_FALSE(filtered(b));
    EXPECT_EQ(IsHubClassFilterActive(), 0);  // not the class's filter
    EXPECT_TRUE(classFilters().empty());

    // The device console's failure means a restart of the machine; an ID that is not one
    // starts nothing.
    plat::clearStartedPrograms();
    EXPECT_EQ(RestartDevice("USB\\VID_0424&PID_2734\\none"), 1);
    for (const char* id : {"", "USB\\VID_0424 x", "a\"b", "a;b", "a|b"}) {
        EXPECT_EQ(RestartDevice(id), 5) << id;
    }
    EXPECT_EQ(plat::startedPrograms().size(), 1u);
}

TEST_F(Installers, OurUpperFilterEntryComesAndGoesAlone) {
    CheckWow64();
    ASSERT_TRUE(kern::setRegistryValue(kern::classKey(kern::kGuidDevClassUsb), "UpperFilters", Strings{"otherfilter"}));
    ASSERT_EQ(InstallVsmClassFilter(), 0);
    EXPECT_EQ(classFilters(), (Strings{"otherfilter", "pellamhubfilter"}));
    EXPECT_EQ(AddHubUpperFilter(), 0);  // no second entry
    EXPECT_EQ(classFilters(), (Strings{"otherfilter", "pellamhubfilter"}));
    EXPECT_EQ(IsHubClassFilterActive(), 1);  // anywhere in the list

    ASSERT_EQ(UninstallVsmClassFilter(), 0);  // nothing loaded it: the file goes at once
    EXPECT_EQ(classFilters(), Strings{"otherfilter"});
    EXPECT_FALSE(fs::exists(system32Filter()));
    EXPECT_EQ(IsHubClassFilterActive(), 0);

    ASSERT_EQ(InstallVsmClassFilter(), 0);
    ASSERT_EQ(kern::deleteRegistryValue(kern::classKey(kern::kGuidDevClassUsb), "UpperFilters"), true);
    ASSERT_EQ(AddHubUpperFilter(), 0);
    bool putOff = false;
    ASSERT_EQ(UninstallVsmClassFilter(&putOff), 0) << putOff;
    EXPECT_FALSE(kern::registryValue(kern::classKey(kern::kGuidDevClassUsb), "UpperFilters"));  // the value goes
}

TEST_F(Installers, TheFilterFileIsDeletedInTheRealSystem32) {
    ASSERT_EQ(InstallVsmClassFilter(), 0);
    const fs::path wow = sim::machine().windowsFolder() / "SysWOW64" / "drivers" / "PellamHubFilter.sys";
    fs::create_directories(wow.parent_path());
    std::ofstream(wow) << "32-bit copy";

    // Without the Wow64 flag the deletion would reach SysWOW64.
    CheckWow64();
    ASSERT_EQ(g_wow64, 1);  // x64
    ASSERT_EQ(UninstallVsmClassFilter(), 0);
    EXPECT_FALSE(fs::exists(system32Filter()));
    EXPECT_TRUE(fs::exists(wow));
}

TEST_F(Installers, AFilterFileInUseIsLeftToTheRestart) {
    ASSERT_EQ(InstallVsmClassFilter(), 0);
    kern::stopUsbBus();
    ASSERT_EQ(kern::startUsbBus(usb()), kern::status::kSuccess);  // the filter is loaded now
    CheckWow64();
    bool putOff = false;
    EXPECT_EQ(UninstallVsmClassFilter(&putOff), 6);
    EXPECT_TRUE(putOff);
    EXPECT_TRUE(fs::exists(system32Filter()));
}

TEST_F(Installers, ProgramsThatFailOrCannotStartFailTheirOperation) {
    ASSERT_EQ(hubs().EnumerateHubs(nullptr), 2);
    const struct {
        const char* program;
        std::uint32_t exitCode;
    } failing[] = {{"filter-installer", 1}, {"package-installer", 0x40000000}, {"package-installer", 0x80000000},
                   {"service-tool", 1060}, {"device-console", 1}};
    const std::int32_t expected[][4] = {
        // InstallVsmClassFilter, InstallWinUsbDriver, UninstallWinUsbDriver, UninstallDezIzizuz
        {6, 0, 0, 6}, {0, 7, 7, 0}, {0, 17, 17, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};
    for (std::size_t i = 0; i < std::size(failing); ++i) {
        start(true, std::string("[program ") + failing[i].program + "]\nexit_code = " +
                        std::to_string(failing[i].exitCode) + "\n");
        EXPECT_EQ(InstallVsmClassFilter(), expected[i][0]) << failing[i].program;
        EXPECT_EQ(InstallWinUsbDriver(), expected[i][1]) << failing[i].program;
        EXPECT_EQ(UninstallWinUsbDriver(), expected[i][2]) << failing[i].program;
        EXPECT_EQ(UninstallDezIzizuz(), expected[i][3]) << failing[i].program;
    }
    start(true, "[program service-tool]\nexit_code = 1060\n");
    ASSERT_EQ(InstallVsmClassFilter(), 0);
    EXPECT_EQ(IsHubClassFilterActive(), 0);  // the service tool's query fails
    bool putOff = true;
    EXPECT_EQ(UninstallVsmClassFilter(&putOff), 6);
    EXPECT_FALSE(putOff);

    start(true);
    using Operation = std::int32_t (*)();
    const struct {
        Operation run;
        std::int32_t result;
    } unstarted[] = {{InstallVsmClassFilter, 6}, {InstallWinUsbDriver, 17}, {UninstallWinUsbDriver, 17},
                     {UninstallDezIzizuz, 6}};
    for (const auto& c : unstarted) {
        plat::faults().failNext("ShellExecuteEx", 1155);
        EXPECT_EQ(c.run(), c.result);
    }
    plat::faults().failNext("ShellExecuteEx", 1155);
    EXPECT_EQ(RestartDevice("USB\\VID_0424&PID_2734\\1"), 5);
}

}  // namespace
}  // namespace discovery
