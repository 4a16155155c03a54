// Merging a configuration block into an SPI image over any configuration area the hub's flash
// may hold, and any block: the merge writes nothing outside the image's configuration area and
// nothing past the image; a refused merge leaves the image as it was; a merged one holds the
// block in the area and changes no more than the block, the index word and one index record.
//
// Input: one byte choosing the family, the firmware with short index records (bit 3) and a fresh
// area (bit 4); two bytes of block length (big-endian, below 0x2100); then the stored area: the
// first half of the rest at the area's start, the second half ending at the area's end, 0xFF
// between (erased flash).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <unistd.h>

#include "hub/access/CHubClassVirtual.h"
#include "hub/services/FamilyHelpers.h"
#include "hub/services/SpiFlash.h"

namespace {

std::vector<std::uint8_t> g_storedArea;

// A family's helper whose flash holds `g_storedArea` at the family's area offset: its
// pass-through reader hands out whole 512-byte pieces, as the hub's does.
template <class Family>
class StoredArea final : public Family {
public:
    std::int32_t ReadSPIFlashPassThru(std::uint8_t, std::uint8_t* destination, std::uint32_t start,
                                      std::uint32_t end) override {
        if (end < start) return 2;
        const std::uint32_t pieces = (end - start + 511) / 512;
        for (std::uint32_t i = 0; i < pieces * 512; ++i) {
            const std::uint32_t at = start + i - this->m_spiAreaOffset;
            destination[i] = at < g_storedArea.size() ? g_storedArea[at] : 0xFF;
        }
        return 0;
    }
};

struct FamilyRow {
    HubFamilyCode code;
    std::uint16_t asicType;
    std::uint8_t deviceRevision;
    ServicesHelp* (*make)();
};

template <class Family>
ServicesHelp* make() {
    return new StoredArea<Family>();
}

const FamilyRow kFamilies[] = {
    {kFamilyQH9207, 2, 0x01, make<CHubQH9207ServicesHelp>},
    {kFamilyQH21XX, 4, 0xB0, make<CHubQH21XXServicesHelp>},
    {kFamilyQH23XX, 5, 0xA0, make<CHubQH23XXServicesHelp>},
    {kFamilyQH65XX, 6, 0xB0, make<CHubQH65XXServicesHelp>},
    {kFamilyQH17XX, 7, 0xA0, make<CHubQH17XXServicesHelp>},
};

constexpr std::uint8_t kImageFill = 0xA5;

// "bMergeFile.bin" (a whole merged image, every run) lands in the current folder: one of our
// own, in memory where there is a memory file system.
void enterWorkFolder() {
    static bool entered = false;
    if (entered) return;
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    static std::string folder = (base / "spi-merge-fuzz-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) std::abort();
    std::filesystem::current_path(folder);
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    });
    entered = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return -1;
    enterWorkFolder();
    const std::uint8_t choice = data[0];
    const FamilyRow& row = kFamilies[(choice & 0x07) % 5];
    const bool fresh = (choice & 0x10) != 0;
    const std::uint16_t blockLength = static_cast<std::uint16_t>((data[1] << 8 | data[2]) % 0x2100);

    std::unique_ptr<ServicesHelp> helper(row.make());
    HubRecord& record = *GetHubInstance()->GetHubRecord(0);
    record = HubRecord{};
    record.familyCode = row.code;
    record.familyHelper = helper.get();
    record.asicType = row.asicType;
    record.deviceRevision = row.deviceRevision;
    record.firmwareRevision = (choice & 0x08) != 0 ? 0x0108 : 0x0110;
    record.transport = kTransportWinUsb;

    const std::uint32_t areaSize = helper->m_areaSize, offset = helper->m_spiAreaOffset;
    g_storedArea.assign(areaSize, 0xFF);
    const std::size_t rest = size - 3, head = std::min<std::size_t>(rest / 2, areaSize);
    const std::size_t tail = std::min<std::size_t>(rest - rest / 2, areaSize - head);
    std::copy_n(data + 3, head, g_storedArea.begin());
    std::copy_n(data + 3 + rest / 2, tail, g_storedArea.end() - static_cast<std::ptrdiff_t>(tail));

    std::vector<std::uint8_t> block(blockLength);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 31 + 7);
    std::vector<std::uint8_t> image(helper->m_mergedImageSize, kImageFill);

    const std::int32_t merged = MergeConfigBlock(0, image.data(), block.data(), fresh ? 1 : 0, blockLength);

    for (std::size_t i = 0; i < image.size(); ++i) {
        if ((i < offset || i >= offset + areaSize || merged == 0) && image[i] != kImageFill) std::abort();
    }
    if (merged != 0) {
        const auto area = image.begin() + offset;
        const std::vector<std::uint8_t> before = fresh ? std::vector<std::uint8_t>(areaSize, 0xFF) : g_storedArea;
        const auto changed = static_cast<std::size_t>(
            std::inner_product(area, area + areaSize, before.begin(), std::size_t{0}, std::plus<>(),
                               [](std::uint8_t a, std::uint8_t b) { return a != b ? 1 : 0; }));
        if (changed > blockLength + 2u + 8u) std::abort();
        if (blockLength != 0 && std::search(area + helper->m_dataStart, area + areaSize, block.begin(),
                                            block.end()) == area + areaSize) {
            std::abort();
        }
    }
    record.familyHelper = nullptr;
    return 0;
}
