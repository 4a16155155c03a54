#pragma once
// The simulated machine: its description and its persistent state.
//
// The program runs on the machine described by the file named by KELTRA_SIM_MACHINE, else on the
// built-in default machine (DefaultMachine.h). The machine is loaded on first use. A description
// that cannot be read or is malformed, or a state folder that cannot be taken, ends the process
// with a message on standard error and exit status kMachineFailureExit: the machine cannot be
// powered on, and running on some other machine instead would mislead.
//
// Tests install machines of their own, built from description text with a temporary state
// folder (TestMachine below).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <vector>

#include "sim/Clock.h"
#include "sim/DriverKeys.h"
#include "sim/Ini.h"
#include "sim/State.h"

namespace sim {

class PcieBus;
class UsbTree;
struct PcieSpec;
struct UsbSpec;

constexpr int kMachineFailureExit = 125;

// A local date and time of day, as a description states the time at power-on.
struct CivilTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// The processor architecture of the machine's Windows; the tools are 32-bit programs, so on every
// other architecture they run under Wow64.
enum class Architecture { X86, X64, Ia64, Arm64 };

class Machine {
public:
    // The machine described by `text`; nothing with `error` set ("<source>:<line>: <what>").
    // `stateFolder` (empty: the one the environment names) is opened on first use of state().
    static std::unique_ptr<Machine> fromText(std::string_view text, std::string source,
                                             std::filesystem::path stateFolder, std::string& error);
    ~Machine();

    const std::string& source() const { return source_; }  // file path or "built-in"
    const IniDocument& description() const { return description_; }

    // [machine] administrator: whether the caller runs with administrator rights (default no).
    bool administrator() const { return administrator_; }
    // [machine] local_time: the local time at power-on, "YYYY-MM-DD HH:MM:SS" (default: the host's).
    const std::optional<CivilTime>& localTimeAtPowerOn() const { return localTime_; }
    // [machine] architecture: x86, x64, ia64 or arm64 (default x64).
    Architecture architecture() const { return architecture_; }
    // [machine] restart: whether a program's request to restart the machine is accepted (default
    // allowed); refused requests fail as the system refuses them.
    bool restartAllowed() const { return restartAllowed_; }
    // [machine] processors: active processors, 1 to 64 (default 4).
    unsigned processors() const { return processors_; }
    // [machine] dma_alignment: the alignment, in bytes, that device-visible (physical) addresses of
    // host memory given to drivers have, and no more: a power of two from 8 to 4096 (default 8).
    std::uint32_t dmaAlignment() const { return dmaAlignment_; }
    // [machine] ndis_version: the NDIS version the machine runs, major << 16 | minor ("6.30" is
    // 0x0006001E; default 6.30).
    std::uint32_t ndisVersion() const { return ndisVersion_; }

    // The state folder, opened and locked on first use; when it cannot be, the process ends as
    // described above. Opening it is the machine's power-on: when the last run had a restart
    // accepted, the deletions put off until then happen now.
    StateFolder& state();

    // [program NAME] exit_code: the code every run of that simulated program ends with instead of
    // doing its work; nothing when the description gives none. NAME is one of kProgramNames.
    static const std::vector<std::string_view> kProgramNames;
    std::optional<std::uint32_t> programExitCode(std::string_view name) const;

    // The machine's Windows folder, "windows" in the state folder, with System32 (its "drivers"
    // folder and the service tool sc.exe) and SysWOW64 (sc.exe again), made on first use.
    std::filesystem::path windowsFolder();

    // A file to delete at the next power-on after an accepted restart; false when that cannot be
    // recorded.
    bool deleteAtRestart(const std::filesystem::path& file);
    // A program asks for the machine to restart: refused when [machine] restart says so, else
    // recorded, so the next power-on is the restart.
    bool requestRestart();

    // The machine's USB (sim/usb/UsbTree.h), from the description's [host controller N] and
    // [hub NAME] sections; powered on at first use, with its device memories in state().
    UsbTree& usb();

    // The driver keys of the machine's devices, whichever bus they are on (sim/DriverKeys.h).
    DriverKeys& driverKeys() { return driverKeys_; }

    // The machine's PCIe Ethernet controllers (sim/pcie/PcieBus.h), from its [pcie NAME]
    // sections; powered on at first use, with their EEPROM and OTP in state().
    PcieBus& pcie();

private:
    Machine() = default;
    void runDeletionsAfterRestart();

    std::string source_;
    IniDocument description_;
    bool administrator_ = false;
    std::optional<CivilTime> localTime_;
    Architecture architecture_ = Architecture::X64;
    bool restartAllowed_ = true;
    std::vector<std::pair<std::string, std::uint32_t>> programExitCodes_;
    unsigned processors_ = 4;
    std::uint32_t dmaAlignment_ = 8;
    std::uint32_t ndisVersion_ = 0x0006001E;
    std::filesystem::path stateFolder_;  // empty: from the environment
    std::mutex stateMutex_;
    std::unique_ptr<StateFolder> state_;
    DriverKeys driverKeys_;
    std::unique_ptr<UsbSpec> usbSpec_;
    std::mutex usbMutex_;
    std::unique_ptr<UsbTree> usb_;  // after state_: its memories are stored there until it goes
    std::unique_ptr<std::vector<PcieSpec>> pcieSpecs_;
    std::mutex pcieMutex_;
    std::unique_ptr<PcieBus> pcie_;  // after state_, as usb_
};

// The current machine, loaded on first use from the environment.
Machine& machine();

// Makes `machine` the current one and powers it on (the clock back to 0, nothing pending).
void installMachine(std::unique_ptr<Machine> machine);
// Drops the current machine; the next machine() loads from the environment again.
void resetMachine();

// A machine for one test: built from `text`, installed (and powered on) for the object's
// lifetime, with a fresh temporary folder that holds its state folder ("state") and whatever else
// the test puts there; the destructor drops the machine and deletes the folder. A malformed text
// installs an empty machine instead (never the environment's) and shows in ok() and error().
// How far a test machine's clock may run (sim::Clock::setLimit): far beyond any wait of the
// system, so that only a hang reaches it. A test may set another limit.
constexpr Nanos kTestClockLimit = 10 * 60 * kSecond;

class TestMachine {
public:
    explicit TestMachine(std::string_view text);
    ~TestMachine();
    TestMachine(const TestMachine&) = delete;
    TestMachine& operator=(const TestMachine&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::filesystem::path& folder() const { return folder_; }
    Machine& machine() { return sim::machine(); }

private:
    std::filesystem::path folder_;
    std::string error_;
};

}  // namespace sim
