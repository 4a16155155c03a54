// Any configuration area image, as a hub's OTP, its pseudo-OTP area or an SPI image may hold it:
// the free-space walks and the index word update must stay inside the image, and what they give
// must describe free space that really lies between the data and the index records.
//
// Input: one byte choosing the family and the hub's flags, then the image (cut or padded with
// zeros to the family's area size).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "hub/access/CHubClassVirtual.h"
#include "hub/services/ConfigArea.h"
#include "hub/services/FamilyHelpers.h"

namespace {

struct FamilyRow {
    const char* name;
    std::uint16_t asicType;
    std::uint8_t deviceRevision;
};
constexpr FamilyRow kFamilies[] = {
    {"QH9207", 2, 0x01}, {"QH21XX", 4, 0xB0}, {"QH23XX", 5, 0xA0}, {"QH65XX", 6, 0xB0}, {"QH17XX", 7, 0xA0},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return -1;
    const std::uint8_t choice = data[0];
    const FamilyRow& row = kFamilies[(choice & 0x07) % 5];
    HubRecord& record = *GetHubInstance()->GetHubRecord(0);
    record = HubRecord{};
    HubFamilyCode code = kFamilyQH9207;
    std::unique_ptr<ServicesHelp> helper(CreateFamilyHelper(row.name, code));
    record.familyCode = code;
    record.familyHelper = helper.get();
    record.asicType = row.asicType;
    record.deviceRevision = row.deviceRevision;
    // Bit 3 picks the QH9207 firmware with short index records.
    record.firmwareRevision = (choice & 0x08) != 0 ? 0x0108 : 0x0110;
    record.noRetry = (choice >> 4) & 1;
    record.configInSpi = record.runningFromSpi = (choice >> 5) & 1;
    record.otpStatus = (choice >> 6) & 1;
    record.lockRequest = (choice >> 7) & 1;
    record.transport = kTransportWinUsb;

    const std::size_t areaSize = helper->m_areaSize;
    std::vector<std::uint8_t> image(areaSize, 0);
    std::copy_n(data + 1, std::min(size - 1, areaSize), image.begin());

    std::vector<std::uint8_t> walked = image;
    std::uint16_t indexPosition = 0, dataEnd = 0;
    if (GetOtpStorageEndOffset(indexPosition, dataEnd, 0, walked.data()) == 0) {
        if (!(dataEnd < indexPosition && indexPosition <= areaSize - 5)) std::abort();
    }
    for (std::size_t i = 0; i < areaSize; ++i) {
        // A walk only ever invalidates records, by their XOR byte.
        if (walked[i] != image[i] && walked[i] != 0xFF) std::abort();
    }
    if (GetSpiStorageEndOffset(0, image.data(), indexPosition, dataEnd) == 0) {
        if (!(dataEnd < indexPosition && indexPosition <= areaSize - 5)) std::abort();
    }

    std::vector<std::uint8_t> indexed = image;
    if (helper->UpdateConfigIndex(0, indexed.data()) != 0 && helper->m_indexCount > 15) std::abort();
    for (std::size_t i = 0; i < areaSize; ++i) {
        const bool word = i + 2 == helper->m_dataStart || i + 1 == helper->m_dataStart;
        if (!word && indexed[i] != image[i]) std::abort();
    }
    record.familyHelper = nullptr;
    return 0;
}
