// Any file given to /parse: the printer must stay inside it, whatever its bytes. Each input is
// printed as a file of its own size, and once more fitted into the top of a 2048-byte area, so
// that the index record walk sees arbitrary records too.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "main/OtpDumpParser.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The listing itself is of no interest here.
    return std::freopen("/dev/null", "w", stdout) == nullptr ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kLargestFile = 8192;
    if (size == 0 || size > kLargestFile) {
        return -1;  // ParseOtpDumpFile refuses these before printing
    }
    PrintOtpDump({data, size});

    std::array<std::uint8_t, 2048> area{};
    const std::size_t kept = std::min(size, area.size());
    std::copy(data + size - kept, data + size, area.end() - static_cast<std::ptrdiff_t>(kept));
    PrintOtpDump(area);
    return 0;
}
