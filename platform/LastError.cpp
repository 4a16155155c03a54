#include "platform/LastError.h"

#include <cerrno>

namespace plat {

namespace {
thread_local std::uint32_t t_lastError = 0;
}

std::uint32_t getLastError() { return t_lastError; }
void setLastError(std::uint32_t error) { t_lastError = error; }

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
