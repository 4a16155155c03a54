// The system queries, the registry, the system files and the restart, on described machines.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "drivers/filter/PellamHubFilter.h"
#include "tests/drivers/filter/HubFilterBinding.h"
#include "kernel/Kernel.h"
#include "kernel/Pnp.h"
#include "kernel/Registry.h"
#include "kernel/usb/UsbBus.h"
#include "platform/Faults.h"
#include "platform/LastError.h"
#include "platform/Registry.h"
#include "platform/System.h"
#include "platform/SystemFiles.h"
#include "sim/Machine.h"

namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Checks the platform layer's system queries, file functions, restart and registry access against
// small machines described in text. There is no SetUp: each test calls boot() with its own
// description, often several times, and every call replaces the machine and resets the kernel. The
// tests then compare what the platform functions report with the real files in the machine's
// Windows folder or with the kernel's registry. Faults, the last error and the current machine are
// process-wide or outlive a single call, so TearDown clears the faults and releases the machine
// last.
class SystemTest : public ::testing::Test {
protected:
    void TearDown() override {
        kern::stopUsbBus();
        kern::resetKernel();
        plat::faults().clearAll();
        machine_.reset();
    }
    // An empty text is a valid description and gives a machine whose user is not an administrator.
    // The kernel is reset before the old machine goes, as in TearDown.
    void boot(const std::string& text) {
        kern::stopUsbBus();
        kern::resetKernel();
        machine_.reset();
        machine_ = std::make_unique<sim::TestMachine>(text);
        ASSERT_TRUE(machine_->ok()) << machine_->error();
    }
    fs::path windows() { return sim::machine().windowsFolder(); }
    // Creates no folders, and a stream that cannot open fails silently, so the parent folder must
    // already exist.
    static void touch(const fs::path& file) { std::ofstream(file) << "x"; }

    std::unique_ptr<sim::TestMachine> machine_;
};

TEST_F(SystemTest, ArchitectureDecidesWow64AndTheNativeProcessor) {
    // The calling process counts as a 32-bit one: it runs under WOW64 on each listed architecture
    // except x86, where it is native.
    const struct {
        const char* architecture;
        std::uint16_t processor;
        bool wow64;
    } cases[] = {{"x86", 0, false}, {"x64", 9, true}, {"ia64", 6, true}, {"arm64", 12, true}};
    for (const auto& c : cases) {
        boot(std::string("[machine]\narchitecture = ") + c.architecture + "\n");
        EXPECT_EQ(plat::nativeProcessorArchitecture(), c.processor) << c.architecture;
        // Starts as the opposite of the expected answer, so a call that succeeds without writing
        // its result fails the test.
        bool wow64 = !c.wow64;
        ASSERT_TRUE(plat::isWow64Process(wow64));
        EXPECT_EQ(wow64, c.wow64) << c.architecture;
    }
    boot("[machine]\nadministrator = yes\n");
    bool member = false;
    ASSERT_TRUE(plat::checkAdministratorMembership(member));
    EXPECT_TRUE(member);
    boot("");
    // member is still true from the machine before, so false here proves that the call wrote it.
    ASSERT_TRUE(plat::checkAdministratorMembership(member));
    EXPECT_FALSE(member);
    // The return value tells whether the check worked, and member tells its answer; a failed check
    // is therefore not the same as "not an administrator".
    plat::faults().failNext("CheckTokenMembership", 1314);
    EXPECT_FALSE(plat::checkAdministratorMembership(member));
    EXPECT_EQ(plat::getLastError(), 1314u);
}

TEST_F(SystemTest, AWow64ThreadReachesSysWow64UntilItTurnsTheRedirectionOff) {
    boot("[machine]\nadministrator = yes\n");
    const fs::path native = windows() / "System32" / "drivers" / "x.sys";
    const fs::path wow = windows() / "SysWOW64" / "drivers" / "x.sys";
    // Only the SysWOW64 side needs its drivers folder made before the file can be written.
    fs::create_directories(wow.parent_path());
    touch(native);
    touch(wow);

    // Only paths under System32 are mapped; another folder of the Windows directory comes back
    // unchanged.
    EXPECT_EQ(plat::redirectedPath(native.string()), wow.string());
    EXPECT_EQ(plat::redirectedPath((windows() / "other").string()), (windows() / "other").string());
    // The path names the System32 file, but the redirected deletion hits its SysWOW64 twin.
    ASSERT_TRUE(plat::deleteFile(native.string()));
    EXPECT_TRUE(fs::exists(native));
    EXPECT_FALSE(fs::exists(wow));

    void* previous = nullptr;
    // The value stored in previous must be handed back to the revert call below.
    ASSERT_TRUE(plat::wow64DisableFsRedirection(previous));
    ASSERT_TRUE(plat::deleteFile(native.string()));
    EXPECT_FALSE(fs::exists(native));
    ASSERT_TRUE(plat::wow64RevertFsRedirection(previous));
    // Both files are gone by now, so the mapping evidently works on the path alone and does not
    // need the file.
    EXPECT_EQ(plat::redirectedPath(native.string()), wow.string());

    boot("[machine]\narchitecture = x86\n");
    // Without WOW64 there is nothing to redirect, even under System32.
    EXPECT_EQ(plat::redirectedPath((windows() / "System32" / "x").string()), (windows() / "System32" / "x").string());
}

TEST_F(SystemTest, ReadOnlyAndInUseFilesStayUntilTheRestart) {
    boot("[machine]\nadministrator = yes\n[host controller 1]\nports = 1\n"
         "[hub h]\nat = 1-1\nports = 2\nvid = 0x0424\npid = 0x2734\nfamily = QH21XX\nsku = QH2166\n");
    void* previous = nullptr;
    // Redirection is turned off so that the platform calls reach the System32 file that touch()
    // writes, and not a SysWOW64 path.
    ASSERT_TRUE(plat::wow64DisableFsRedirection(previous));
    const fs::path file = windows() / "System32" / "drivers" / "PellamHubFilter.sys";
    touch(file);

    ASSERT_TRUE(plat::setFileAttributes(file.string(), plat::kFileAttributeReadonly));
    EXPECT_EQ(plat::getFileAttributes(file.string()) & plat::kFileAttributeReadonly, plat::kFileAttributeReadonly);
    EXPECT_FALSE(plat::deleteFile(file.string()));
    EXPECT_EQ(plat::getLastError(), plat::err::kAccessDenied);
    // Setting attributes replaces the old set, so naming only the archive attribute drops
    // read-only.
    ASSERT_TRUE(plat::setFileAttributes(file.string(), plat::kFileAttributeArchive));
    EXPECT_EQ(plat::getFileAttributes(file.string()) & plat::kFileAttributeReadonly, 0u);

    // Bound to the USB class, the filter is loaded from power-on: its file is in use.
    filtertest::bindHubFilterToUsbClass();
    EXPECT_FALSE(plat::deleteFile(file.string()));
    EXPECT_EQ(plat::getLastError(), plat::kErrorSharingViolation);
    // Unlike a direct deletion, this accepts a file in use: it only notes the deletion, and the
    // file stays for now. A missing file is refused at once.
    ASSERT_TRUE(plat::deleteFileAtRestart(file.string()));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(plat::deleteFileAtRestart((windows() / "missing.sys").string()));
    EXPECT_EQ(plat::getLastError(), plat::err::kFileNotFound);
    EXPECT_EQ(plat::getFileAttributes((windows() / "missing.sys").string()), plat::kInvalidFileAttributes);
    ASSERT_TRUE(plat::wow64RevertFsRedirection(previous));

    // The next power-on is not a restart; the one after an accepted restart request is.
    const fs::path state = sim::machine().state().path();
    // Simulates switching the machine on again: kernel state is dropped, while the state folder
    // carries the noted deletion and any restart request over to the new machine.
    const auto powerOn = [&] {
        kern::stopUsbBus();
        kern::resetKernel();
        std::string error;
        sim::installMachine(sim::Machine::fromText("[machine]\nadministrator = yes\n", "m", state, error));
        sim::machine().state();
    };
    // No restart was requested yet, so the noted deletion stays pending and is not lost.
    powerOn();
    EXPECT_TRUE(fs::exists(file));
    ASSERT_TRUE(plat::enableShutdownPrivilege());
    // The request itself deletes nothing; the file goes at the power-on that follows.
    ASSERT_TRUE(plat::initiateRestart());
    EXPECT_TRUE(fs::exists(file));
    powerOn();
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(SystemTest, ARestartTheMachineRefusesAndADelayedDeletionOfAUserFail) {
    // With no administrator setting the user has no administrator rights, so the two calls below
    // are denied for different reasons: the restart by the description, the delayed deletion by
    // the missing rights.
    boot("[machine]\nrestart = refused\n");
    const fs::path file = windows() / "a.sys";
    touch(file);
    EXPECT_FALSE(plat::initiateRestart());
    EXPECT_EQ(plat::getLastError(), plat::err::kAccessDenied);
    EXPECT_FALSE(plat::deleteFileAtRestart(file.string()));
    EXPECT_EQ(plat::getLastError(), plat::err::kAccessDenied);
}

TEST_F(SystemTest, RegistryValuesByTheirRootAndOnlyAdministratorsChangeThem) {
    const std::string key = "HKLM\\System\\CurrentControlSet\\Control\\Class\\{36FC9E60-C465-11CF-8056-444553540000}";
    boot("");
    EXPECT_FALSE(plat::regQueryValue(key, "UpperFilters"));
    EXPECT_EQ(plat::getLastError(), plat::err::kFileNotFound);
    // Reading needs no rights, so the query above fails only because the value is missing, while
    // the write is denied.
    EXPECT_FALSE(plat::regSetValue(key, "UpperFilters", Strings{"a"}));
    EXPECT_EQ(plat::getLastError(), plat::err::kAccessDenied);
    // A root other than the local machine is rejected as a parameter, not reported as a missing
    // key.
    EXPECT_FALSE(plat::regQueryValue("HKCU\\Software", "x"));
    EXPECT_EQ(plat::getLastError(), plat::err::kInvalidParameter);

    boot("[machine]\nadministrator = yes\n");
    ASSERT_TRUE(plat::regSetValue(key, "UpperFilters", Strings{"other", "pellamhubfilter"}));
    // Reads the value back through the kernel's own key for the USB class and in lower case, which
    // shows that both sides share one registry and that value names ignore case.
    EXPECT_EQ(kern::registryValue(kern::classKey(kern::kGuidDevClassUsb), "upperfilters"),
              kern::RegistryValue(Strings{"other", "pellamhubfilter"}));
    // The long root name, other letter case and the 32-bit view all lead to the same value.
    EXPECT_EQ(plat::regQueryValue("hkey_local_machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
                                  "{36fc9e60-c465-11cf-8056-444553540000}",
                                  "UpperFilters", plat::RegistryView::Key32),
              kern::RegistryValue(Strings{"other", "pellamhubfilter"}));
    EXPECT_FALSE(plat::regQueryValue(key, "LowerFilters"));
    EXPECT_EQ(plat::getLastError(), plat::err::kFileNotFound);
    ASSERT_TRUE(plat::regDeleteValue(key, "UpperFilters"));
    // Deleting twice is an error: the second call finds no value.
    EXPECT_FALSE(plat::regDeleteValue(key, "UpperFilters"));
    EXPECT_EQ(plat::getLastError(), plat::err::kFileNotFound);
}

}  // namespace
