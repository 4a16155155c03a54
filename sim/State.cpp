/*
 * Keeps named blobs of bytes as files in one folder, held by one process at a time through a lock
 * file. StateFolder::open creates the folder and takes the lock, and the object holds it until its
 * destruction. Whole blobs are replaced through a temporary file and a rename, while update writes
 * into an existing file in place; both sync before they report success. The two functions at the
 * end connect a device memory to a blob: one fills it at the start, the other yields a callback
 * that saves it, and both accept a null state for a memory that is not kept.
 */
#include "sim/State.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace sim {

namespace fs = std::filesystem;

namespace {

// A variable set to an empty string counts as unset, so the next choice is tried.
const char* nonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    return (value && *value) ? value : nullptr;
}

std::string describe(const std::string& what, const fs::path& path, int error) {
    return what + " " + path.string() + ": " + std::strerror(error);
}

// Closes the descriptor on every path out of a scope.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now, so a late write error reported by close is not lost.
    bool close() {
        const int fd = fd_;
        // Cleared before closing, so the destructor cannot close the same number again after the
        // system has given it to another file.
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

// One write may take only part of the bytes, so the span shrinks by what was taken until nothing
// is left. A call interrupted by a signal is simply repeated.
bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

// A rename or unlink is durable only once the folder holding the entry is synced.
bool syncFolder(const fs::path& folder) {
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.get() >= 0 && ::fsync(fd.get()) == 0;
}

// The process holding the lock on the file open as `fd`, as the system lists it in /proc/locks
// ("1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF": pid, then device major and minor in
// hexadecimal and the inode). Nothing is written for it: opening a state folder changes nothing
// in it.
std::string lockHolder(int fd) {
    // The lock list names files by device and inode rather than by path, so those of the open file
    // are needed for the comparison.
    struct stat file {};
    if (::fstat(fd, &file) != 0) return "unknown";
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string id, kind, mode, access, pid, where;
        // Lines with other kinds of lock are skipped. So are processes still waiting for a lock:
        // their lines carry "->" where the kind stands.
        if (!(fields >> id >> kind >> mode >> access >> pid >> where) || kind != "FLOCK") continue;
        unsigned deviceMajor = 0, deviceMinor = 0;
        unsigned long long inode = 0;
        // For "08:01:5678" this gives major 8, minor 1 and inode 5678; the inode is decimal,
        // unlike the two numbers before it.
        if (std::sscanf(where.c_str(), "%x:%x:%llu", &deviceMajor, &deviceMinor, &inode) == 3 &&
            deviceMajor == major(file.st_dev) && deviceMinor == minor(file.st_dev) && inode == file.st_ino) {
            return pid;
        }
    }
    return "unknown";
}

}  // namespace

// The first usable variable wins. KELTRA_SIM_STATE is taken as the folder itself, while the other
// two name a base below which "keltra-sim" is added: HOME=/home/u gives
// /home/u/.local/state/keltra-sim.
std::optional<fs::path> stateFolderFromEnvironment(std::string& error) {
    if (const char* state = nonEmptyEnv("KELTRA_SIM_STATE")) return fs::path(state);
    // A relative XDG_STATE_HOME is invalid and ignored, as the base directory rules say.
    if (const char* xdg = nonEmptyEnv("XDG_STATE_HOME"); xdg && fs::path(xdg).is_absolute()) {
        return fs::path(xdg) / "keltra-sim";
    }
    if (const char* home = nonEmptyEnv("HOME")) return fs::path(home) / ".local" / "state" / "keltra-sim";
    error = "no state folder for the simulated machine: set KELTRA_SIM_STATE";
    return std::nullopt;
}

std::unique_ptr<StateFolder> StateFolder::open(const fs::path& folder, std::string& error) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        error = "cannot create state folder " + folder.string() + ": " + ec.message();
        return nullptr;
    }
    const fs::path lockPath = folder / ".lock";
    // The lock belongs to the open file, so it lasts as long as some descriptor for it is open.
    // O_CLOEXEC keeps a program started from here from inheriting the descriptor and holding the
    // folder after this process has ended.
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = describe("cannot open", lockPath, errno);
        return nullptr;
    }
    // LOCK_NB makes a folder in use an immediate error instead of a wait for the other process.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved at once, because building the message and reading the lock list can change errno.
        const int why = errno;
        error = why == EWOULDBLOCK
                    ? "state folder " + folder.string() + " is in use by process " + lockHolder(fd)
                    : describe("cannot lock", lockPath, why);
        ::close(fd);
        return nullptr;
    }
    // From here on the object owns the descriptor and closes it in its destructor.
    return std::unique_ptr<StateFolder>(new StateFolder(folder, fd));
}

StateFolder::StateFolder(fs::path folder, int lockFd) : folder_(std::move(folder)), lockFd_(lockFd) {}

StateFolder::~StateFolder() {
    if (lockFd_ >= 0) ::close(lockFd_);  // releases the flock
}

// Without separators a name cannot lead out of the folder, and without a leading dot it cannot
// meet ".lock" or the ".NAME.tmp" files of store(). With at most 200 characters, the temporary
// name has at most 205, below the usual limit of 255 for a file name.
bool StateFolder::validBlobName(std::string_view name) {
    if (name.empty() || name.front() == '.' || name.size() > 200) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

BlobRead StateFolder::load(std::string_view name) const {
    BlobRead result;
    if (!validBlobName(name)) {
        result.status = BlobRead::Status::Failed;
        result.error = "invalid state blob name '" + std::string(name) + "'";
        return result;
    }
    const fs::path path = folder_ / name;
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return result;  // Missing: the device starts from its fresh contents
        result.status = BlobRead::Status::Failed;
        result.error = describe("cannot read", path, errno);
        return result;
    }
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            result.status = BlobRead::Status::Failed;
            result.error = describe("cannot read", path, errno);
            // Bytes read before the error are dropped, so a failed read never hands out part of a
            // blob.
            result.bytes.clear();
            return result;
        }
        result.bytes.insert(result.bytes.end(), chunk, chunk + n);
    }
    result.status = BlobRead::Status::Found;
    return result;
}

// Writes the new contents beside the old ones and renames them into place, so the blob's name
// leads to either the complete old or the complete new bytes, even if the process stops midway.
bool StateFolder::store(std::string_view name, std::span<const std::uint8_t> bytes, std::string& error) {
    if (!validBlobName(name)) {
        error = "invalid state blob name '" + std::string(name) + "'";
        return false;
    }
    const fs::path path = folder_ / name;
    const fs::path temp = folder_ / ("." + std::string(name) + ".tmp");
    // O_TRUNC clears whatever an interrupted earlier run left under the temporary name.
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
        error = describe("cannot create", temp, errno);
        return false;
    }
    // The data must be on disk before the rename; otherwise a power loss could leave the new name
    // with incomplete contents.
    if (!writeAll(fd.get(), bytes) || ::fsync(fd.get()) != 0 || !fd.close()) {
        error = describe("cannot write", temp, errno);
        ::unlink(temp.c_str());
        return false;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        error = describe("cannot replace", path, errno);
        ::unlink(temp.c_str());
        return false;
    }
    // The new contents are already in place here; failure means only that the rename is not
    // confirmed as durable.
    if (!syncFolder(folder_)) {
        error = describe("cannot sync", folder_, errno);
        return false;
    }
    return true;
}

// Overwrites bytes of an existing blob without rewriting the rest. There is no O_CREAT, so a blob
// that was never stored is an error.
bool StateFolder::update(std::string_view name, std::size_t offset, std::span<const std::uint8_t> bytes,
                         std::string& error) {
    if (!validBlobName(name)) {
        error = "invalid state blob name '" + std::string(name) + "'";
        return false;
    }
    const fs::path path = folder_ / name;
    Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        error = describe("cannot open", path, errno);
        return false;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Continues where a partial write stopped: for 10 bytes at offset 16, if the first call
        // takes 4, the next writes 6 at offset 20.
        const ssize_t n = ::pwrite(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = describe("cannot write", path, errno);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // The folder needs no sync, since no entry in it has changed.
    if (::fdatasync(fd.get()) != 0 || !fd.close()) {
        error = describe("cannot write", path, errno);
        return false;
    }
    return true;
}

bool StateFolder::remove(std::string_view name, std::string& error) {
    if (!validBlobName(name)) {
        error = "invalid state blob name '" + std::string(name) + "'";
        return false;
    }
    const fs::path path = folder_ / name;
    if (::unlink(path.c_str()) != 0) {
        // A blob that does not exist is already removed, so repeating a removal succeeds.
        if (errno == ENOENT) return true;
        error = describe("cannot remove", path, errno);
        return false;
    }
    if (!syncFolder(folder_)) {
        error = describe("cannot sync", folder_, errno);
        return false;
    }
    return true;
}

// On entry `cells` holds the fresh contents, and its size is the size the saved blob must have. It
// is replaced only by a complete blob of that size; with no state or no blob it stays fresh and
// the result is true.
bool loadSavedMemory(StateFolder* state, const std::string& blob, const std::string& what,
                     std::vector<std::uint8_t>& cells, std::string& error) {
    if (!state) return true;
    BlobRead saved = state->load(blob);
    if (saved.status == BlobRead::Status::Failed) {
        error = "the saved " + what + " cannot be read: " + saved.error;
        return false;
    }
    if (saved.status == BlobRead::Status::Missing) return true;
    // A blob of another size, say 128 bytes for a memory of 256, is refused rather than cut or
    // padded.
    if (saved.bytes.size() != cells.size()) {
        error = "the saved " + what + " holds " + std::to_string(saved.bytes.size()) + " bytes, not " +
                std::to_string(cells.size());
        return false;
    }
    cells = std::move(saved.bytes);
    return true;
}

// The writer keeps its own copy of the blob name but only the pointer to the state, so the state
// folder must outlive it. With a null state each save reports success; otherwise the caller learns
// whether it worked, but not the error text.
std::function<bool(std::span<const std::uint8_t>)> savedMemoryWriter(StateFolder* state, std::string blob) {
    return [state, blob = std::move(blob)](std::span<const std::uint8_t> bytes) {
        std::string ignored;
        return !state || state->store(blob, bytes, ignored);
    };
}

}  // namespace sim
