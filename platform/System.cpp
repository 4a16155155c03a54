/*
 * Answers the program's questions about its process and machine from the simulated machine, and
 * passes a restart request on to it. The calls that report failure by returning false first ask
 * failsByInjection, so an injected failure leaves outputs and state untouched. File system
 * redirection is one flag per thread: the disable call sets it, the revert call restores it from
 * the cookie, and redirectedPath reads it. The module path override is shared by the threads and
 * guarded by a mutex.
 */
#include "platform/System.h"

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/Faults.h"
#include "platform/LastError.h"
#include "sim/Machine.h"

namespace plat {

namespace {

namespace fs = std::filesystem;

// Kept per thread, so one thread turning redirection off does not change the paths another thread
// reaches.
thread_local bool t_redirectionOff = false;

std::mutex g_moduleMutex;
std::string g_modulePath;

// Any value works as the cookie; the system's is opaque as well.
void* const kRedirectionWasOn = reinterpret_cast<void*>(1);
void* const kRedirectionWasOff = reinterpret_cast<void*>(2);

bool underWow64() { return sim::machine().architecture() != sim::Architecture::X86; }

// `path` below `folder`: the rest of it, or nothing.
std::optional<fs::path> below(const fs::path& path, const fs::path& folder) {
    // Both paths are made absolute and normalised as text, so symbolic links are not followed.
    // Below /w, /w/a/../b gives "b", while /x/b gives "../x/b" and is turned away by its first
    // part. The folder itself gives ".", so a returned rest has at least one part.
    const fs::path relative = fs::absolute(path).lexically_normal().lexically_relative(fs::absolute(folder).lexically_normal());
    if (relative.empty() || *relative.begin() == "..") return std::nullopt;
    return relative;
}

}  // namespace

bool checkAdministratorMembership(bool& member) {
    if (failsByInjection("CheckTokenMembership")) return false;
    member = sim::machine().administrator();
    return true;
}

std::uint16_t nativeProcessorArchitecture() {
    switch (sim::machine().architecture()) {
        case sim::Architecture::X86: return kProcessorArchitectureIntel;
        case sim::Architecture::X64: return kProcessorArchitectureAmd64;
        case sim::Architecture::Ia64: return kProcessorArchitectureIa64;
        case sim::Architecture::Arm64: return kProcessorArchitectureArm64;
    }
    return kProcessorArchitectureIntel;
}

bool isWow64Process(bool& wow64) {
    if (failsByInjection("IsWow64Process")) return false;
    wow64 = underWow64();
    return true;
}

bool wow64DisableFsRedirection(void*& previous) {
    if (failsByInjection("Wow64DisableWow64FsRedirection")) return false;
    // The cookie records the state before this call, so nested pairs unwind: a second disable gets
    // "was off", and reverting it leaves redirection off until the first cookie is reverted.
    previous = t_redirectionOff ? kRedirectionWasOff : kRedirectionWasOn;
    t_redirectionOff = true;
    return true;
}

bool wow64RevertFsRedirection(void* previous) {
    if (failsByInjection("Wow64RevertWow64FsRedirection")) return false;
    if (previous != kRedirectionWasOn && previous != kRedirectionWasOff) {
        setLastError(err::kInvalidParameter);
        return false;
    }
    t_redirectionOff = previous == kRedirectionWasOff;
    return true;
}

std::string redirectedPath(const std::string& path) {
    if (t_redirectionOff || !underWow64()) return path;
    const fs::path windows = sim::machine().windowsFolder();
    const std::optional<fs::path> rest = below(path, windows);
    // Whole path parts are compared: /w/System32/drivers/a.sys becomes /w/SysWOW64/drivers/a.sys,
    // while /w/System32x/a.sys stays as it is.
    if (!rest || *rest->begin() != "System32") return path;
    fs::path redirected = windows / "SysWOW64";
    for (auto part = std::next(rest->begin()); part != rest->end(); ++part) redirected /= *part;
    return redirected.string();
}

std::string modulePath() {
    {
        std::lock_guard lock(g_moduleMutex);
        if (!g_modulePath.empty()) return g_modulePath;
    }
    char path[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned count; a
    // failure gives an empty path.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

void setModulePathForTests(std::string path) {
    std::lock_guard lock(g_moduleMutex);
    g_modulePath = std::move(path);
}

std::string windowsDirectory() { return sim::machine().windowsFolder().string(); }

// No token is changed here: an injected failure is the only way to get false.
bool enableShutdownPrivilege() { return !failsByInjection("AdjustTokenPrivileges"); }

bool initiateRestart() {
    if (failsByInjection("InitiateSystemShutdownEx")) return false;
    if (!sim::machine().requestRestart()) {
        setLastError(err::kAccessDenied);
        return false;
    }
    return true;
}

}  // namespace plat
