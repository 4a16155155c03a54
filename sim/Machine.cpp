/*
 * Builds the simulated machine from its description and holds the one the process runs on.
 * Machine::fromText checks the text and keeps settings and device specs; the state folder, the USB
 * tree and the PCIe bus are built at first use, each under its own mutex, and a failure there ends
 * the process. machine() loads a machine from the environment when none is installed, while tests
 * install their own. A restart spans two openings of the state folder: one run stores a list of
 * files and a mark, and the next opening acts on them.
 */
#include "sim/Machine.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "sim/Clock.h"
#include "sim/DefaultMachine.h"
#include "sim/DmaPort.h"
#include "sim/HostMemory.h"
#include "sim/pcie/PcieBus.h"
#include "sim/usb/UsbTree.h"

namespace sim {

namespace fs = std::filesystem;

namespace {

// Guards the pointer in current(), not the machine behind it; the machine's parts have mutexes of
// their own.
std::mutex g_mutex;

// The machine lives to the end of the process, as the kernel's state that points into it does:
// it is not torn down at exit, where nothing of it is saved (its devices store what they keep as
// they change it, and the state folder's lock goes with the process). A test replaces it with
// installMachine or resetMachine.
std::unique_ptr<Machine>& current() {
    static std::unique_ptr<Machine>& machine = *new std::unique_ptr<Machine>;
    return machine;
}

// Flushes stdout first, so that what the program printed so far comes out before the message.
// std::exit runs exit handlers and static destructors, so a lock the caller still holds stays held
// while they run.
[[noreturn]] void failToPowerOn(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "keltra-sim: %s\n", message.c_str());
    std::exit(kMachineFailureExit);
}

std::optional<CivilTime> parseCivilTime(const std::string& text) {
    CivilTime t;
    int used = 0;
    // %n stores how many characters were read and is not counted in the result of 6. Comparing it
    // with the size refuses trailing text: "2024-01-31 08:00:00x" reads 19 characters of 20.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &t.year, &t.month, &t.day, &t.hour, &t.minute,
                    &t.second, &used) != 6 ||
        static_cast<std::size_t>(used) != text.size()) {
        return std::nullopt;
    }
    using namespace std::chrono;
    const year_month_day date{year{t.year}, month{static_cast<unsigned>(t.month)},
                              day{static_cast<unsigned>(t.day)}};
    // date.ok() knows the length of each month, so 2023-02-29 is refused. The tests against 0 are
    // needed because %2d also reads a sign, as in "-1".
    if (!date.ok() || t.hour > 23 || t.minute > 59 || t.second > 59 || t.hour < 0 || t.minute < 0 ||
        t.second < 0) {
        return std::nullopt;
    }
    return t;
}

// Like parseIniNumber, but into 32 bits: 0xFFFFFFFF is the largest code, and 0x100000000 fails as
// out of range. A minus sign is refused, so a negative code has to be written as its unsigned
// value.
std::optional<std::uint32_t> parseExitCode(std::string_view text) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The state of the machine's disk between runs: files to delete at the next restart, one path a
// line, and the mark of an accepted restart.
constexpr char kPendingDeletions[] = "pending-deletions";
constexpr char kRestartRequested[] = "restart-requested";

// The NDIS versions a machine can run, as the description writes them.
struct NdisVersionName {
    const char* text;
    // The major version in the high 16 bits and the minor in the low 16: "6.30" is 0x0006001E, as
    // 0x1E is 30.
    std::uint32_t version;
};
constexpr NdisVersionName kNdisVersions[] = {
    {"6.30", 0x0006001E},
    {"6.20", 0x00060014},
    {"6.0", 0x00060000},
    {"5.1", 0x00050001},
    {"5.0", 0x00050000},
};

std::optional<std::uint32_t> parseNdisVersion(const std::string& text) {
    for (const NdisVersionName& known : kNdisVersions) {
        // An exact match of the text: "6.3" is not taken for "6.30".
        if (text == known.text) return known.version;
    }
    return std::nullopt;
}

std::unique_ptr<Machine> loadFromEnvironment(std::string& error) {
    const char* file = std::getenv("KELTRA_SIM_MACHINE");
    // An unset and an empty variable both mean the built-in description. The state folder is left
    // empty here and below, so Machine::state() looks it up in the environment when it is first
    // needed.
    if (!file || !*file) return Machine::fromText(kDefaultMachine, "built-in", {}, error);
    std::string text;
    std::FILE* in = std::fopen(file, "rb");
    bool readAll = in != nullptr;
    if (in) {
        char chunk[4096];
        while (std::size_t n = std::fread(chunk, 1, sizeof chunk, in)) text.append(chunk, n);
        readAll = !std::ferror(in);  // a folder opens, and fails here
        std::fclose(in);
    }
    if (!readAll) {
        error = std::string("cannot read machine description ") + file + ": " + std::strerror(errno);
        return nullptr;
    }
    return Machine::fromText(text, file, {}, error);
}

}  // namespace

// Goes through the [machine] section, the program sections, and then the USB and PCIe specs, and
// gives up at the first fault. `error` is written only on failure, and the half-filled machine is
// then dropped, so a caller gets a fully checked machine or nullptr.
std::unique_ptr<Machine> Machine::fromText(std::string_view text, std::string source, fs::path stateFolder,
                                           std::string& error) {
    // Gives nullptr so that a check can report and leave in one statement; the message reads
    // "source:line: message".
    auto fail = [&](int line, const std::string& message) {
        error = source + ":" + std::to_string(line) + ": " + message;
        return nullptr;
    };
    IniError iniError;
    std::optional<IniDocument> description = IniDocument::parse(text, iniError);
    if (!description) return fail(iniError.line, iniError.message);

    std::unique_ptr<Machine> m(new Machine);
    // The section is optional, and so is each key in it: a setting that is not given keeps the
    // member's initial value.
    if (const IniSection* section = description->find("machine")) {
        for (const IniEntry& entry : section->entries) {
            if (equalsIgnoringCase(entry.key, "administrator")) {
                const std::optional<bool> admin = parseIniBool(entry.value);
                if (!admin) return fail(entry.line, "administrator must be yes or no");
                m->administrator_ = *admin;
            } else if (equalsIgnoringCase(entry.key, "local_time")) {
                m->localTime_ = parseCivilTime(entry.value);
                if (!m->localTime_) return fail(entry.line, "local_time must be YYYY-MM-DD HH:MM:SS");
            } else if (equalsIgnoringCase(entry.key, "architecture")) {
                constexpr std::pair<std::string_view, Architecture> kArchitectures[] = {
                    {"x86", Architecture::X86}, {"x64", Architecture::X64},
                    {"ia64", Architecture::Ia64}, {"arm64", Architecture::Arm64}};
                const auto* known = std::ranges::find_if(
                    kArchitectures, [&](const auto& a) { return equalsIgnoringCase(a.first, entry.value); });
                if (known == std::end(kArchitectures)) {
                    return fail(entry.line, "architecture must be x86, x64, ia64 or arm64");
                }
                m->architecture_ = known->second;
            } else if (equalsIgnoringCase(entry.key, "restart")) {
                if (!equalsIgnoringCase(entry.value, "allowed") && !equalsIgnoringCase(entry.value, "refused")) {
                    return fail(entry.line, "restart must be allowed or refused");
                }
                m->restartAllowed_ = equalsIgnoringCase(entry.value, "allowed");
            } else if (equalsIgnoringCase(entry.key, "processors")) {
                const std::optional<std::uint64_t> n = parseIniNumber(entry.value);
                if (!n || *n < 1 || *n > 64) return fail(entry.line, "processors must be 1 to 64");
                m->processors_ = static_cast<unsigned>(*n);
            } else if (equalsIgnoringCase(entry.key, "dma_alignment")) {
                const std::optional<std::uint64_t> n = parseIniNumber(entry.value);
                // A power of two shares no bit with the number below it: 64 & 63 is 0, while 96 &
                // 95 is 64 and is refused. The range test comes first and also rules out 0, which
                // would pass the bit test. HostMemory::place needs a power of two as its
                // alignment.
                if (!n || *n < 8 || *n > 4096 || (*n & (*n - 1)) != 0) {
                    return fail(entry.line, "dma_alignment must be a power of two from 8 to 4096");
                }
                m->dmaAlignment_ = static_cast<std::uint32_t>(*n);
            } else if (equalsIgnoringCase(entry.key, "ndis_version")) {
                const std::optional<std::uint32_t> version = parseNdisVersion(entry.value);
                if (!version) return fail(entry.line, "ndis_version must be 6.30, 6.20, 6.0, 5.1 or 5.0");
                m->ndisVersion_ = *version;
            } else {
                return fail(entry.line, "unknown key '" + entry.key + "' in [machine]");
            }
        }
    }
    for (const IniSection& section : description->sections()) {
        constexpr std::string_view kProgram = "program ";
        // The prefix is matched without regard to case and includes the blank: "[Program
        // service-tool]" leaves the name "service-tool". Other sections are skipped here without
        // an error.
        if (section.name.size() < kProgram.size() || !equalsIgnoringCase(section.name.substr(0, kProgram.size()), kProgram)) {
            continue;
        }
        const std::string name = section.name.substr(kProgram.size());
        // An unknown name is an error, so a misspelt program is reported instead of its exit code
        // going unused.
        if (std::ranges::none_of(kProgramNames, [&](std::string_view n) { return equalsIgnoringCase(n, name); })) {
            return fail(section.line, "no simulated program is called '" + name +
                                          "' (filter-installer, device-console, package-installer, service-tool)");
        }
        for (const IniEntry& entry : section.entries) {
            if (!equalsIgnoringCase(entry.key, "exit_code")) {
                return fail(entry.line, "unknown key '" + entry.key + "' in [" + section.name + "]");
            }
            const std::optional<std::uint32_t> code = parseExitCode(entry.value);
            if (!code) return fail(entry.line, "exit_code must be a 32-bit number, decimal or 0x-hexadecimal");
            // The parser refuses repeated sections and repeated keys, so a program has at most one
            // entry here.
            m->programExitCodes_.emplace_back(name, *code);
        }
    }
    // Only the specs are read now, so that a fault in them is reported with its line; the devices
    // themselves are created in usb() and pcie().
    m->usbSpec_ = std::make_unique<UsbSpec>();
    if (!parseUsbSpec(*description, *m->usbSpec_, iniError)) return fail(iniError.line, iniError.message);
    m->pcieSpecs_ = std::make_unique<std::vector<PcieSpec>>();
    if (!parsePcieSpecs(*description, *m->pcieSpecs_, iniError)) return fail(iniError.line, iniError.message);
    // Moved only now: fail() reads source, and the spec parsers read the description, up to the
    // last check above.
    m->source_ = std::move(source);
    m->description_ = std::move(*description);
    m->stateFolder_ = std::move(stateFolder);
    return m;
}

// Opens the folder once and returns the same one afterwards. A folder given to fromText wins over
// the environment's. When neither yields one, or it cannot be opened, the process ends with the
// message, so callers need no error path.
StateFolder& Machine::state() {
    std::lock_guard lock(stateMutex_);
    if (!state_) {
        std::string error;
        if (stateFolder_.empty()) {
            if (std::optional<fs::path> folder = stateFolderFromEnvironment(error)) stateFolder_ = *folder;
        }
        if (!stateFolder_.empty()) state_ = StateFolder::open(stateFolder_, error);
        if (!state_) failToPowerOn(error);
        // Needs state_ to be set, and runs before any caller sees the folder, so files due for
        // deletion are dealt with first.
        runDeletionsAfterRestart();
    }
    return *state_;
}

// Works on state_ directly, because state() calls it while holding stateMutex_. Without the mark
// the list stays as it is: files wait until a restart has been accepted, however many runs that
// takes.
void Machine::runDeletionsAfterRestart() {
    if (state_->load(kRestartRequested).status != BlobRead::Status::Found) return;
    const BlobRead pending = state_->load(kPendingDeletions);
    std::string_view rest(reinterpret_cast<const char*>(pending.bytes.data()), pending.bytes.size());
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::error_code ec;
        // Errors are ignored and the path still leaves the list: a file already gone is no
        // failure, and one that cannot be deleted is not tried again.
        fs::remove(std::string(rest.substr(0, end)), ec);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    std::string error;
    // The list goes before the mark. If the process stops in between, the next opening finds the
    // mark with no list and only clears it; the other way round, an old list would wait for the
    // next restart.
    state_->remove(kPendingDeletions, error);
    state_->remove(kRestartRequested, error);
}

// fromText accepts these names only, and its error message spells them out again, so a change here
// belongs there too.
const std::vector<std::string_view> Machine::kProgramNames = {"filter-installer", "device-console",
                                                             "package-installer", "service-tool"};

// Nothing when the description sets no code for the program, which is different from a code of 0.
std::optional<std::uint32_t> Machine::programExitCode(std::string_view name) const {
    for (const auto& [program, code] : programExitCodes_) {
        if (equalsIgnoringCase(program, name)) return code;
    }
    return std::nullopt;
}

// Lies in the state folder, so its files last from run to run. Each call creates what is missing
// and leaves what exists, so calling it again changes nothing.
fs::path Machine::windowsFolder() {
    const fs::path windows = state().path() / "windows";
    std::error_code ec;
    for (const char* folder : {"System32/drivers", "SysWOW64"}) fs::create_directories(windows / folder, ec);
    // The service tool is a program of the system: its file is what starting it needs.
    for (const char* tool : {"System32/sc.exe", "SysWOW64/sc.exe"}) {
        if (!fs::exists(windows / tool)) std::ofstream(windows / tool) << "sc\n";
    }
    return windows;
}

bool Machine::deleteAtRestart(const fs::path& file) {
    StateFolder& s = state();
    BlobRead pending = s.load(kPendingDeletions);
    // A list that exists but cannot be read must not be overwritten, or the files noted earlier
    // would be forgotten. When there is none yet, the new line starts it.
    if (pending.status == BlobRead::Status::Failed) return false;
    const std::string line = file.string() + "\n";
    pending.bytes.insert(pending.bytes.end(), line.begin(), line.end());
    std::string error;
    return s.store(kPendingDeletions, pending.bytes, error);
}

bool Machine::requestRestart() {
    if (!restartAllowed_) return false;
    std::string error;
    // The mark is empty because only its presence counts. Nothing is deleted now: state() has
    // already opened the folder, and the deletions run when it is next opened.
    return state().store(kRestartRequested, {}, error);
}

// Defined here, where the device headers are included: destroying the owning pointers needs the
// complete types.
Machine::~Machine() = default;

// Holds usbMutex_ while state() takes stateMutex_; pcie() nests its lock the same way. Code that
// runs under stateMutex_ must therefore not call either of them, or two threads could block each
// other.
UsbTree& Machine::usb() {
    std::lock_guard lock(usbMutex_);
    if (!usb_) {
        std::string error;
        usb_ = UsbTree::create(*usbSpec_, &state(), error, &driverKeys_);
        if (!usb_) failToPowerOn(source_ + ": " + error);
    }
    return *usb_;
}

PcieBus& Machine::pcie() {
    std::lock_guard lock(pcieMutex_);
    if (!pcie_) {
        std::string error;
        pcie_ = PcieBus::create(*pcieSpecs_, &state(), error);
        if (!pcie_) failToPowerOn(source_ + ": " + error);
        // Done once, before the bus is handed out, so no caller meets a controller without its way
        // to host memory.
        for (const auto& controller : pcie_->controllers()) controller->setDmaPort(DmaPort(hostMemory()));
    }
    return *pcie_;
}

// The lock covers finding or loading the machine, not using it: the reference holds only until
// installMachine or resetMachine replaces the machine.
Machine& machine() {
    std::unique_lock lock(g_mutex);
    std::unique_ptr<Machine>& installed = current();
    if (!installed) {
        std::string error;
        installed = loadFromEnvironment(error);
        if (!installed) {
            // std::exit runs exit handlers on this thread; one that calls machine() would block
            // forever on g_mutex if it were still held.
            lock.unlock();
            failToPowerOn(error);
        }
    }
    return *installed;
}

// The old machine is destroyed first, while the clock and host memory still hold its values, and
// under g_mutex, so its destructors must not call machine(). The clock and the memory belong to
// the process, not to a machine, and have to be reset apart.
void installMachine(std::unique_ptr<Machine> machine) {
    std::lock_guard lock(g_mutex);
    current() = std::move(machine);
    clock().reset();
    hostMemory().reset();
}

// Leaves no machine installed, so the next machine() loads one from the environment. The clock and
// host memory are not reset here.
void resetMachine() {
    std::lock_guard lock(g_mutex);
    current().reset();
}

TestMachine::TestMachine(std::string_view text) {
    std::string pattern = (fs::temp_directory_path() / "keltra-sim-test-XXXXXX").string();
    // mkdtemp writes the folder's name over the X's in place, so it needs the string's own buffer;
    // on failure folder_ stays empty.
    if (::mkdtemp(pattern.data())) folder_ = pattern;
    std::unique_ptr<Machine> m;
    if (folder_.empty()) {
        error_ = std::string("cannot create a temporary state folder: ") + std::strerror(errno);
    } else {
        m = Machine::fromText(text, "test machine", folder_ / "state", error_);
    }
    // A test whose machine failed still must not fall back to the environment's machine and state.
    if (!m) m = Machine::fromText("", "test machine", folder_ / "state", error_);
    installMachine(std::move(m));
#ifndef KELTRA_FUZZ_BUILD
    clock().setLimit(kTestClockLimit);
#endif
}

// The machine goes before its folder, since its state folder lies inside and may be in use until
// then.
TestMachine::~TestMachine() {
    clock().setLimit(0);
    resetMachine();
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
}

}  // namespace sim
