/*
 * Carries out the system's file calls on host files with stat, chmod and unlink, and reports
 * failures through the last error. Each call maps its path with redirectedPath and from then on
 * uses only the mapped path, so the checks and the action concern the same file. The owner's write
 * bit stands for the read-only attribute, which links the attribute calls to deletion. A deletion
 * at restart is only registered with the machine.
 */
#include "platform/SystemFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "kernel/Device.h"
#include "kernel/usb/UsbBus.h"
#include "platform/Faults.h"
#include "platform/LastError.h"
#include "platform/System.h"
#include "sim/Machine.h"

namespace plat {

namespace {

namespace fs = std::filesystem;

// Returns false in every case, so a caller can return its result directly.
bool failWithErrno(int error, const std::string& path) {
    std::uint32_t code = errorFromErrno(error);
    // ENOENT covers a missing file and a missing folder alike, so the parent is looked up to tell
    // them apart: if /w exists but /w/sub does not, /w/sub/a.sys gives "path not found".
    if (error == ENOENT && !fs::is_directory(fs::path(path).parent_path())) code = err::kPathNotFound;
    setLastError(code);
    return false;
}

// A file in the Windows folder's drivers folder whose driver is loaded: the machine holds it open.
// The devices are there from power-on, so their drivers are loaded before anyone looks.
bool inUse(const std::string& path) {
    const fs::path file = fs::absolute(path).lexically_normal();
    // Built without redirection, while the path arrives already mapped: a redirected Wow64 thread
    // reaches SysWOW64, where no file counts as in use.
    const fs::path drivers = fs::absolute(sim::machine().windowsFolder() / "System32" / "drivers").lexically_normal();
    if (file.parent_path() != drivers || file.extension() != ".sys") return false;
    kern::ensureUsbBus();
    return kern::findDriver(file.stem().string()) != nullptr;
}

}  // namespace

std::uint32_t getFileAttributes(const std::string& path) {
    if (failsByInjection("GetFileAttributes")) return kInvalidFileAttributes;
    struct stat st {};
    const std::string reached = redirectedPath(path);
    if (::stat(reached.c_str(), &st) != 0) {
        failWithErrno(errno, reached);
        return kInvalidFileAttributes;
    }
    if (S_ISDIR(st.st_mode)) return kFileAttributeDirectory;
    // Mode 0644 reads as 0x20 and mode 0444 as 0x21.
    return (st.st_mode & S_IWUSR) ? kFileAttributeArchive : kFileAttributeReadonly | kFileAttributeArchive;
}

bool setFileAttributes(const std::string& path, std::uint32_t attributes) {
    if (failsByInjection("SetFileAttributes")) return false;
    const std::string reached = redirectedPath(path);
    struct stat st {};
    if (::stat(reached.c_str(), &st) != 0) return failWithErrno(errno, reached);
    // Read-only clears all three write bits, but lifting it restores only the owner's: 0664
    // becomes 0444, then 0644.
    const mode_t mode = (attributes & kFileAttributeReadonly) ? st.st_mode & ~mode_t{S_IWUSR | S_IWGRP | S_IWOTH}
                                                              : st.st_mode | S_IWUSR;
    return ::chmod(reached.c_str(), mode & 07777) == 0 || failWithErrno(errno, reached);
}

bool deleteFile(const std::string& path) {
    if (failsByInjection("DeleteFile")) return false;
    const std::string reached = redirectedPath(path);
    struct stat st {};
    if (::stat(reached.c_str(), &st) != 0) return failWithErrno(errno, reached);
    // unlink looks at the folder's permissions, not the file's, so the read-only rule has to be
    // enforced here. It comes before the in-use check, so a read-only file of a loaded driver
    // gives 5, not 32.
    if (S_ISDIR(st.st_mode) || !(st.st_mode & S_IWUSR)) {
        setLastError(err::kAccessDenied);
        return false;
    }
    if (inUse(reached)) {
        setLastError(kErrorSharingViolation);
        return false;
    }
    return ::unlink(reached.c_str()) == 0 || failWithErrno(errno, reached);
}

bool deleteFileAtRestart(const std::string& path) {
    if (failsByInjection("MoveFileEx")) return false;
    if (!sim::machine().administrator()) {
        setLastError(err::kAccessDenied);
        return false;
    }
    const std::string reached = redirectedPath(path);
    struct stat st {};
    if (::stat(reached.c_str(), &st) != 0) return failWithErrno(errno, reached);
    // An absolute path keeps the registered deletion independent of the current folder.
    if (!sim::machine().deleteAtRestart(fs::absolute(reached))) {
        setLastError(err::kGenFailure);
        return false;
    }
    return true;
}

}  // namespace plat
