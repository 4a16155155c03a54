#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/Faults.h"
#include "platform/LastError.h"

namespace plat {

namespace fs = std::filesystem;

namespace {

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
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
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

bool writeFile(const std::string& path, std::string_view contents) {
    if (failsByInjection("WriteFile")) return false;
    // The new contents go to a file of their own beside the target, which is renamed over it
    // only once complete: a process ending mid-write leaves the old file as it was.
    static std::atomic<unsigned> serial{0};
    const fs::path target(path);
    const std::string temp = (target.parent_path() / ("." + target.filename().string() + "." +
                                                      std::to_string(::getpid()) + "." +
                                                      std::to_string(serial++) + ".tmp"))
                                 .string();
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return failWithErrno(errno, path);
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0) ::fchmod(fd, old.st_mode & 07777);

    int error = 0;
    for (std::string_view rest = contents; !rest.empty() && error == 0;) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n >= 0) {
            rest.remove_prefix(static_cast<std::size_t>(n));
        } else if (errno != EINTR) {
            error = errno;
        }
    }
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        return failWithErrno(error, path);
    }
    return true;
}

bool removeFile(const std::string& path) {
    if (failsByInjection("DeleteFile")) return false;
    return ::unlink(path.c_str()) == 0 || failWithErrno(errno, path);
}

bool renameReplacing(const std::string& from, const std::string& to) {
    if (failsByInjection("MoveFileEx")) return false;
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    const int error = errno;
    // A missing source is told apart from a missing destination folder by the source's own path.
    return failWithErrno(error, ::access(from.c_str(), F_OK) == 0 ? to : from);
}

}  // namespace plat
