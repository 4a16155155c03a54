#include "platform/LastError.h"

namespace plat {

namespace {
thread_local std::uint32_t t_lastError = 0;
}

std::uint32_t getLastError() { return t_lastError; }
void setLastError(std::uint32_t error) { t_lastError = error; }

}  // namespace plat
