// Any configuration block run against the simulated register map, as a configuration file or a
// stored block hands it over: the walk must stay inside the block it is given, whatever its
// records, runs, patch entries and string tables say. The first input byte chooses the family
// (low bits) and whether the record is a real device (top bit, which turns the string tracking
// on); the second where in the block the walk starts. The rest is the block, in a buffer of
// exactly its size.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hub/access/CHubClassVirtual.h"
#include "hub/access/Log.h"
#include "hub/access/SimulatedRegisterMap.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_logLevel = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return -1;
    constexpr std::uint32_t kFamilies = 7;
    const std::vector<std::uint8_t> block(data + 2, data + size);
    const std::uint32_t offset = block.empty() ? 0 : data[1] % (block.size() + 1);
    const std::uint32_t length = static_cast<std::uint32_t>(block.size()) - offset;

    CHubClassVirtual& hubs = *GetHubInstance();
    HubRecord& record = *hubs.GetHubRecord(0);
    record.realDevice = (data[0] & 0x80) != 0 ? 1 : 0;
    g_simulatedRegisterMap.clear();
    std::vector<std::string> names, values;
    hubs.UpdateHubString((data[0] & 0x7F) % kFamilies, 0, offset, length,
                         block.empty() ? nullptr : block.data(), names, values);
    if (names.size() != values.size()) __builtin_trap();
    return 0;
}
