#pragma once
// The process exit status for the program's code. The dispatcher returns the full code and the
// console line already shows it ("error 0x%04x"); a process status holds only 0 to 255, so a
// larger code exits as 255 rather than as its low byte (0x0100 must not look like success).

#include <cstdint>

namespace plat {

constexpr int processExitStatus(std::uint32_t programCode) {
    return programCode <= 255 ? static_cast<int>(programCode) : 255;
}

}  // namespace plat
