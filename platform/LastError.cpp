#include "platform/LastError.h"

#include <cerrno>

#include "kernel/Context.h"

namespace plat {

// Per thread: per execution context, which is what a thread of the program is on this machine.
std::uint32_t getLastError() { return kern::runningLastError(); }
void setLastError(std::uint32_t error) { kern::runningLastError() = error; }

std::uint32_t errorFromErrno(int error) {
    switch (error) {
    case 0: return err::kSuccess;
    case ENOENT: return err::kFileNotFound;
    case ENOTDIR: return err::kPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return err::kAccessDenied;
    case ENOMEM: return err::kNotEnoughMemory;
    case EINVAL: return err::kInvalidParameter;
    case ENOSPC: return err::kDiskFull;
    default: return err::kGenFailure;
    }
}

}  // namespace plat
