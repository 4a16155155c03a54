// Any file contents as the configuration image checker gets them: the whole file in a buffer of
// exactly its size. The check must read nothing outside it, and accept only a block whose
// entries and data it has read. The same bytes go to the firmware image check.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "hub/access/SolviraParser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> file(data, data + size);
    std::unique_ptr<IParser> parser(CreateSolviraParser());
    const std::int32_t result = parser->CheckConfigBlock(file.empty() ? nullptr : file.data(), file.size());
    if (result != solvira::kAccepted && result != solvira::kBadLength && result != solvira::kBadMarker) __builtin_trap();
    if (result == solvira::kAccepted) {
        std::size_t total = 5 + 3 * std::size_t{file[4]};
        if (total > size) __builtin_trap();
        for (std::size_t k = 0; k < file[4]; ++k) total += (file[6 + 3 * k] & 7u) * 256 + file[7 + 3 * k];
        if (total > size) __builtin_trap();
    }
    parser->CheckFirmwareImage(file.empty() ? nullptr : file.data(), file.size());
    return 0;
}
