// The outside programs of the simulated machine, started as the tools start them, and what each
// leaves on the machine: the filter's service, file and UpperFilters entries, a device's stack
// built again, the controller functions' driver package, services queried and deleted.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "drivers/filter/PellamHubFilter.h"
#include "kernel/Kernel.h"
#include "kernel/Pnp.h"
#include "kernel/Registry.h"
#include "kernel/usb/DeviceTree.h"
#include "kernel/usb/UsbBus.h"
#include "platform/DeviceIo.h"
#include "platform/Faults.h"
#include "platform/LastError.h"
#include "platform/Process.h"
#include "sim/Machine.h"
#include "sim/usb/UsbTree.h"

namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Boots a described machine for each test, runs its simulated programs through plat::runProgram,
// and compares exit codes and last errors with the registry entries, files and device stacks left
// behind. The fixture's boot() resets the kernel, installs the machine and lays out the program
// files, and run() then starts one of them. The kernel, the current machine, the injected faults
// and the list of started programs are shared by the whole process, so the fixture clears them
// between tests. The two hubs here differ in product ID, which lets a test address one and check
// that the other is untouched.
constexpr const char* kMachine = R"(
[machine]
administrator = yes
[host controller 1]
ports = 4
[hub a]
at = 1-1
ports = 3
vid = 0x0424
pid = 0x2734
family = QH21XX
sku = QH2166
controller_enabled = no
[hub b]
at = 1-2
ports = 3
vid = 0x0424
pid = 0x2517
family = QH65XX
sku = QH6512
)";

// Holds the machine and the folder of its programs. package_ is set again by each boot(), because
// it lies inside the folder of the machine just made.
class ProgramsTest : public ::testing::Test {
protected:
    void SetUp() override { boot(kMachine); }
    // The bus and the kernel go down while the machine they run on still exists. Faults and
    // started programs outlive a test unless cleared here, and a leftover start would upset the
    // count that one test makes.
    void TearDown() override {
        kern::stopUsbBus();
        kern::resetKernel();
        plat::faults().clearAll();
        plat::clearStartedPrograms();
        machine_.reset();
    }
    // A test may call this again to swap the description. The old kernel state goes first, then
    // the old machine, and only then is the new one made, so two fixture machines never overlap.
    // The filter's driver image is registered after the reset, for the new kernel.
    void boot(const std::string& text) {
        kern::stopUsbBus();
        kern::resetKernel();
        machine_.reset();
        machine_ = std::make_unique<sim::TestMachine>(text);
        ASSERT_TRUE(machine_->ok()) << machine_->error();
        kern::registerDriverImage(pellam::kServiceName, pellam::DriverEntry);
        package_ = machine_->folder() / "Drivers";
        // The programs are simulated, so the files only have to exist at the expected paths; their
        // content is a dummy word.
        for (const char* file : {"DezIzizuz/64/Pyxmount.exe", "DezIzizuz/64/devcon.exe", "DezIzizuz/64/PellamHubFilter.sys",
                                 "UDC_WINUSB_Driver/WinusbDriver.INF", "UDC_WINUSB_Driver/amd64/dpinst.exe"}) {
            fs::create_directories((package_ / file).parent_path());
            std::ofstream(package_ / file) << "placeholder";
        }
    }
    // Runs the program and gives its exit code; -1 when it could not start.
    std::int64_t run(const fs::path& file, Strings arguments) {
        std::uint32_t code = 0;
        if (!plat::runProgram({file.string(), std::move(arguments), "", false}, code)) return -1;
        // The unsigned 32-bit code widens to 64 bits without a sign, so 0xC0000005 comes back as
        // 3221225477 and no exit code can be mistaken for the -1 of a failed start.
        return code;
    }
    fs::path filterInstaller() const { return package_ / "DezIzizuz/64/Pyxmount.exe"; }
    fs::path deviceConsole() const { return package_ / "DezIzizuz/64/devcon.exe"; }
    fs::path packageInstaller() const { return package_ / "UDC_WINUSB_Driver/amd64/dpinst.exe"; }
    static fs::path serviceTool() { return sim::machine().windowsFolder() / "System32" / "sc.exe"; }
    // The chain must name a node of the current machine, since the result of node() is
    // dereferenced unchecked.
    static std::string instanceId(std::string_view chain) { return sim::machine().usb().node(chain)->instanceId(); }
    // Gives nothing when the device has no UpperFilters value, which is how a test sees that a hub
    // was left alone.
    static std::optional<kern::RegistryValue> deviceFilters(std::string_view chain) {
        return kern::registryValue(kern::deviceKey(instanceId(chain)), "UpperFilters");
    }
    // Whether the hub's stack carries the filter: its interface leads to the hub.
    static bool filtered(std::string_view chain) {
        const std::string id = instanceId(chain);
        // The interface class may have one entry for each filtered hub, so finding any entry is
        // not enough: the node that owns it must have this hub's instance ID.
        for (const kern::DeviceInterface& i : kern::presentDeviceInterfaces(pellam::GUID_DEVINTERFACE_HUB_VSM)) {
            if (kern::deviceNode(i.node)->instanceId == id) return true;
        }
        return false;
    }

    std::unique_ptr<sim::TestMachine> machine_;
    fs::path package_;
};

TEST_F(ProgramsTest, AProgramThatCannotStartSaysWhy) {
    // Four ways to fail: a missing file in an existing folder, a missing folder, a relative path,
    // and an existing file that is not a program.
    const struct {
        std::string file;
        std::uint32_t error;
    } cases[] = {
        {(package_ / "DezIzizuz/64/missing.exe").string(), plat::err::kFileNotFound},
        {(package_ / "nowhere/Pyxmount.exe").string(), plat::err::kPathNotFound},
        {"Drivers/DezIzizuz/64/Pyxmount.exe", plat::err::kInvalidParameter},
        {(package_ / "UDC_WINUSB_Driver/WinusbDriver.INF").string(), 193},
    };
    for (const auto& c : cases) {
        std::uint32_t code = 0;
        EXPECT_FALSE(plat::runProgram({c.file, {"-i"}, "", false}, code)) << c.file;
        EXPECT_EQ(plat::getLastError(), c.error) << c.file;
    }
    std::uint32_t code = 0;
    // The program itself exists here, so the path error comes from the third field, which names a
    // missing folder.
    EXPECT_FALSE(plat::runProgram({filterInstaller().string(), {"-i"}, (package_ / "none").string(), false}, code));
    EXPECT_EQ(plat::getLastError(), plat::err::kPathNotFound);
    // The injected code must come through unchanged as the last error, although this same start
    // would otherwise be valid.
    plat::faults().failNext("ShellExecuteEx", 1155);
    EXPECT_EQ(run(filterInstaller(), {"-i"}), -1);
    EXPECT_EQ(plat::getLastError(), 1155u);
    // Failed starts are recorded too: four from the table, one with the missing folder and one
    // injected, 4 + 1 + 1 = 6.
    EXPECT_EQ(plat::startedPrograms().size(), 6u);
    EXPECT_EQ(plat::startedPrograms().back().arguments, Strings{"-i"});
    EXPECT_FALSE(kern::registryKeyExists(kern::serviceKey("pellamhubfilter")));
}

TEST_F(ProgramsTest, ADescribedExitCodeStandsInForTheProgramsWork) {
    // The program sections are appended to the usual machine, so only the two named programs
    // change their behaviour.
    boot(std::string(kMachine) + "[program filter-installer]\nexit_code = 0xC0000005\n[program service-tool]\nexit_code = 7\n");
    EXPECT_EQ(run(filterInstaller(), {"-i"}), 0xC0000005);
    EXPECT_FALSE(kern::registryKeyExists(kern::serviceKey("pellamhubfilter")));
    // Querying this missing service normally gives 1060; the described 7 replaces that.
    EXPECT_EQ(run(serviceTool(), {"query", "pellamhubfilter"}), 7);

    std::string error;
    EXPECT_FALSE(sim::Machine::fromText("[program installer]\nexit_code = 1\n", "m", {}, error));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // and the rest of the message is left open.
    EXPECT_EQ(error.rfind("m:1: no simulated program is called 'installer'", 0), 0u) << error;
    // 0x100000000 is 4294967296, one more than the largest 32-bit number.
    EXPECT_FALSE(sim::Machine::fromText("[program device-console]\nexit_code = 0x100000000\n", "m", {}, error));
    EXPECT_EQ(error, "m:2: exit_code must be a 32-bit number, decimal or 0x-hexadecimal");
    EXPECT_FALSE(sim::Machine::fromText("[program device-console]\ncode = 1\n", "m", {}, error));
    EXPECT_EQ(error, "m:2: unknown key 'code' in [program device-console]");
}

TEST_F(ProgramsTest, APidInstallAndADeviceRestartFilterThatHubOnly) {
    // The bus must be up before the install, so that the hub's stack is built without the filter;
    // the first filtered() check below depends on it.
    kern::ensureUsbBus();
    // A foreign entry placed first shows that the installer appends its own after it and that
    // removal leaves it in place.
    ASSERT_TRUE(kern::setRegistryValue(kern::deviceKey(instanceId("1-1")), "UpperFilters", Strings{"otherfilter"}));
    EXPECT_EQ(run(serviceTool(), {"query", "pellamhubfilter"}), 1060);

    // PID_2734 matches hub a only; hub b has product ID 0x2517 and must get no entry.
    EXPECT_EQ(run(filterInstaller(), {"-i", "-a", "PID_2734"}), 0);
    EXPECT_EQ(run(serviceTool(), {"query", "pellamhubfilter"}), 0);
    EXPECT_TRUE(fs::exists(sim::machine().windowsFolder() / "System32/drivers/PellamHubFilter.sys"));
    EXPECT_EQ(deviceFilters("1-1"), kern::RegistryValue(Strings{"otherfilter", "pellamhubfilter"}));
    EXPECT_FALSE(deviceFilters("1-2"));
    EXPECT_EQ(run(filterInstaller(), {"-i", "-a", "PID_2734"}), 0);  // no second entry
    EXPECT_EQ(deviceFilters("1-1"), kern::RegistryValue(Strings{"otherfilter", "pellamhubfilter"}));

    EXPECT_FALSE(filtered("1-1"));  // the stack built at power-on has no filter yet
    // The registry entry alone changes nothing in a running stack. The restart builds the stack of
    // this one device again, and the filter joins it then.
    EXPECT_EQ(run(deviceConsole(), {"restart", "@" + instanceId("1-1")}), 0);
    EXPECT_TRUE(filtered("1-1"));
    EXPECT_FALSE(filtered("1-2"));
    EXPECT_EQ(run(deviceConsole(), {"restart", "@USB\\VID_0424&PID_9999\\1"}), 1);

    // The filter now carries a request to the hub, whose controller function is off.
    const std::string path = "\\\\.\\" + sim::machine().usb().node("1-1")->symbolicName();
    const plat::Handle hub = plat::createFile(path, plat::kGenericRead | plat::kGenericWrite, 0, plat::kOpenExisting, 0);
    ASSERT_NE(hub, plat::kInvalidHandleValue);
    const std::uint8_t setup[8] = {0xC0, 0x03, 0x01, 0x00, 0, 0, 6, 0};
    // Zeroed first, so that the 4 checked below can only have come from the transfer.
    std::uint8_t info[6] = {};
    std::uint32_t returned = 0;
    EXPECT_TRUE(plat::deviceIoControl(hub, pellam::IOCTL_HUB_VSM_TRANSFER, setup, 8, info, 6, &returned));
    EXPECT_EQ(info[3], 4);  // the ASIC type of a QH21XX
    plat::closeHandle(hub);

    // Removal takes our entries out, keeps the others, and the service with them.
    EXPECT_EQ(run(filterInstaller(), {"-r"}), 0);
    EXPECT_EQ(deviceFilters("1-1"), kern::RegistryValue(Strings{"otherfilter"}));
    EXPECT_EQ(run(serviceTool(), {"query", "pellamhubfilter"}), 1060);
}

TEST_F(ProgramsTest, RemovalKeepsTheServiceTheUsbClassStillNames) {
    EXPECT_EQ(run(filterInstaller(), {"-i"}), 0);
    // Written straight to the registry, not by the installer. While the class names the filter, -r
    // leaves the service registered, so the query gives 0 where the test before got 1060.
    ASSERT_TRUE(kern::setRegistryValue(kern::classKey(kern::kGuidDevClassUsb), "UpperFilters", Strings{"pellamhubfilter"}));
    EXPECT_EQ(run(filterInstaller(), {"-r"}), 0);
    EXPECT_EQ(run(serviceTool(), {"query", "pellamhubfilter"}), 0);
    // The service tool, unlike the installer's -r, deletes the service although the class still
    // names it; a second deletion finds nothing.
    EXPECT_EQ(run(serviceTool(), {"delete", "pellamhubfilter"}), 0);
    EXPECT_EQ(run(serviceTool(), {"delete", "pellamhubfilter"}), 1060);
    EXPECT_EQ(run(filterInstaller(), {"-x"}), 1);

    fs::remove(package_ / "DezIzizuz/64/PellamHubFilter.sys");
    EXPECT_EQ(run(filterInstaller(), {"-i"}), 2);  // nothing to copy
}

TEST_F(ProgramsTest, WithoutAdministratorRightsNothingChanges) {
    std::string text = kMachine;
    // 19 is the length of "administrator = yes", so exactly that setting is replaced.
    text.replace(text.find("administrator = yes"), 19, "administrator = no");
    boot(text);
    EXPECT_EQ(run(filterInstaller(), {"-i"}), 5);
    EXPECT_EQ(run(deviceConsole(), {"restart", "@" + instanceId("1-1")}), 5);
    // The service was never installed, yet the answer is 5 and not 1060: missing rights are
    // reported ahead of a missing service.
    EXPECT_EQ(run(serviceTool(), {"delete", "pellamhubfilter"}), 5);
    EXPECT_EQ(run(packageInstaller(), {"/U", (package_ / "UDC_WINUSB_Driver/WinusbDriver.INF").string(), "/D", "/SW"}),
              0x80010000);
    EXPECT_FALSE(kern::registryKeyExists(kern::serviceKey("pellamhubfilter")));
    EXPECT_FALSE(fs::exists(sim::machine().windowsFolder() / "System32/drivers/PellamHubFilter.sys"));
}

TEST_F(ProgramsTest, ThePackageInstallerBindsTheControllerFunctionsUntilItRemovesThem) {
    sim::UsbTree& usb = sim::machine().usb();
    kern::ensureUsbBus();
    // Looks the node up on each call, so it shows the binding as it is after each program run.
    const auto functionHasDriver = [&] { return usb.node("1-2-3")->driverKey().has_value(); };
    ASSERT_TRUE(functionHasDriver());
    const std::string inf = (package_ / "UDC_WINUSB_Driver/WinusbDriver.INF").string();
    EXPECT_EQ(run(packageInstaller(), {"/U", inf, "/D", "/SW"}), 0x00000001);
    // Removing the package takes the driver from the function but does not unplug it: the node
    // stays present without a driver key.
    EXPECT_FALSE(functionHasDriver());
    EXPECT_TRUE(usb.node("1-2-3")->present());

    // Kept for the next run of a program.
    const fs::path state = sim::machine().state().path();
    kern::stopUsbBus();
    kern::resetKernel();
    std::string error;
    // A second machine is made from the same description and the first one's state folder, so a
    // missing driver key can only come from the saved state. machine_ stays alive because package_
    // still lies in its folder.
    sim::installMachine(sim::Machine::fromText(kMachine, "m", state, error));
    // The earlier reference belongs to the replaced machine, so the tree is fetched anew.
    sim::UsbTree& again = sim::machine().usb();
    EXPECT_FALSE(again.node("1-2-3")->driverKey());
    EXPECT_EQ(run(packageInstaller(), {"/PATH", (package_ / "UDC_WINUSB_Driver").string(), "/F", "/SW", "/SA"}), 1);
    EXPECT_TRUE(again.node("1-2-3")->driverKey());

    // The INF lies one folder below package_, and the installer does not search subfolders.
    const std::int64_t failed = run(packageInstaller(), {"/PATH", package_.string(), "/F", "/SW", "/SA"});
    EXPECT_EQ(failed, 0x80010000);  // no INF there: negative as a 32-bit code
}

}  // namespace
