/*
 * Reads, replaces, renames, copies and deletes files with POSIX calls, and reports a failure as a
 * false or empty result plus a Windows error number in the last error. A failed POSIX call that
 * ends an operation goes through failWithErrno, which needs the path as well as errno. Writing
 * goes through ReplacementFile: create opens a temporary file beside the target, write fills it
 * and commit renames it into place, in that order. writeFile and copyFile are built from these
 * steps.
 */
#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/Faults.h"
#include "platform/LastError.h"

namespace plat {

namespace fs = std::filesystem;

namespace {

// A bare name has no parent part, so "a.txt" gives "." and failWithErrno then checks the current
// directory; "/tmp/a.txt" gives "/tmp".
std::string folderOf(const std::string& path) {
    const fs::path parent = fs::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

// Records errno as the last error. A missing entry is "path not found" when the folder it
// should be in is missing too, as the system tells the two apart.
bool failWithErrno(int error, const std::string& path) {
    std::uint32_t code = errorFromErrno(error);
    if (error == ENOENT && !fs::is_directory(folderOf(path))) code = err::kPathNotFound;
    setLastError(code);
    // The result is constant so that a caller can record the error and fail in one return
    // statement.
    return false;
}

}  // namespace

std::string joinPath(std::string_view folder, std::string_view name) {
    std::string joined(folder);
    if (!joined.empty() && joined.back() != kPathSeparator) joined += kPathSeparator;
    joined += name;
    return joined;
}

std::string currentDirectory() {
    std::error_code ec;
    const fs::path here = fs::current_path(ec);
    if (ec) {
        setLastError(errorFromErrno(ec.value()));
        return {};
    }
    return here.string();
}

// Follows symbolic links, so a link to nothing counts as absent. A false result leaves the last
// error as it was.
bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::optional<std::string> readFile(const std::string& path) {
    if (failsByInjection("ReadFile")) return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        failWithErrno(errno, path);
        return std::nullopt;
    }
    std::string contents;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // Only a zero count ends the loop, so a short read is just a smaller chunk, and an empty
        // file gives an empty string rather than nullopt.
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // Kept before close, which may overwrite errno.
            const int error = errno;
            ::close(fd);
            failWithErrno(error, path);
            return std::nullopt;
        }
        contents.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return contents;
}

std::optional<ReplacementFile> ReplacementFile::create(const std::string& path) {
    static std::atomic<unsigned> serial{0};
    const fs::path target(path);
    // For "dir/a.txt" in process 41 the first name is "dir/.a.txt.41.0.tmp". The process ID and
    // the serial keep concurrent writers apart, and staying in the target's folder keeps both
    // names on one file system, which rename needs.
    std::string temp = (target.parent_path() / ("." + target.filename().string() + "." +
                                                std::to_string(::getpid()) + "." +
                                                std::to_string(serial++) + ".tmp"))
                           .string();
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        failWithErrno(errno, path);
        return std::nullopt;
    }
    struct stat old {};
    // An existing target's permission bits carry over, since the rename would otherwise leave the
    // file with the mode that 0666 and the umask gave the temporary.
    if (::stat(path.c_str(), &old) == 0) ::fchmod(fd, old.st_mode & 07777);
    return ReplacementFile(path, std::move(temp), fd);
}

ReplacementFile::ReplacementFile(std::string path, std::string temp, int fd)
    : path_(std::move(path)), temp_(std::move(temp)), fd_(fd) {}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : path_(std::move(other.path_)), temp_(std::move(other.temp_)), fd_(other.fd_) {
    // The source gives up both the descriptor and the temporary name, so its destructor neither
    // closes nor unlinks what now belongs to this object.
    other.fd_ = -1;
    other.temp_.clear();
}

ReplacementFile::~ReplacementFile() {
    if (fd_ >= 0) ::close(fd_);
    // temp_ is still set unless commit succeeded or the object was moved from, so an abandoned or
    // failed version is deleted here.
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

bool ReplacementFile::write(std::string_view contents) {
    if (failsByInjection("WriteFile")) return false;
    while (!contents.empty()) {
        const ssize_t n = ::write(fd_, contents.data(), contents.size());
        if (n >= 0) {
            // A write may take only part of the data; the loop goes on with the rest.
            contents.remove_prefix(static_cast<std::size_t>(n));
        } else if (errno != EINTR) {
            return failWithErrno(errno, path_);
        }
    }
    return true;
}

bool ReplacementFile::commit() {
    // The descriptor is given up before close, so the destructor does not close it again even when
    // close or rename fails.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 || ::rename(temp_.c_str(), path_.c_str()) != 0) {
        return failWithErrno(errno, path_);
    }
    temp_.clear();
    return true;
}

bool writeFile(const std::string& path, std::string_view contents) {
    std::optional<ReplacementFile> file = ReplacementFile::create(path);
    return file && file->write(contents) && file->commit();
}

bool removeFile(const std::string& path) {
    if (failsByInjection("DeleteFile")) return false;
    return ::unlink(path.c_str()) == 0 || failWithErrno(errno, path);
}

bool renameReplacing(const std::string& from, const std::string& to) {
    if (failsByInjection("MoveFileEx")) return false;
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    // The access call below may change errno, so the rename's own error is kept first.
    const int error = errno;
    // A missing source is told apart from a missing destination folder by the source's own path.
    return failWithErrno(error, ::access(from.c_str(), F_OK) == 0 ? to : from);
}

bool copyFile(const std::string& from, const std::string& to) {
    if (failsByInjection("CopyFile")) return false;
    // The whole file is held in memory between the two steps, and the fault names of reading and
    // writing apply here too.
    const std::optional<std::string> contents = readFile(from);
    return contents && writeFile(to, *contents);
}

std::optional<std::string> createTemporaryFile() {
    if (failsByInjection("GetTempFileName")) return std::nullopt;
    std::error_code ec;
    const fs::path folder = fs::temp_directory_path(ec);
    if (ec) {
        setLastError(errorFromErrno(ec.value()));
        return std::nullopt;
    }
    // mkstemp overwrites the six X characters in place, so after the call this string is the real
    // path.
    std::string path = (folder / "keltra-XXXXXX").string();
    // mkstemp creates the file exclusively with mode 0600.
    const int fd = ::mkstemp(path.data());
    if (fd < 0) {
        failWithErrno(errno, path);
        return std::nullopt;
    }
    ::close(fd);
    return path;
}

}  // namespace plat
