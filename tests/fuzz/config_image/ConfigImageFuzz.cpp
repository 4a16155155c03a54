// The configuration image decoder of the 32-bit families over any block. The first byte chooses
// the family (bit 0) and whether the record is a real device's (bit 1); the rest is the block.
// Whatever the bytes, every reported string has a name and a text, texts come only from the
// decoded image, and no record is written past the array.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "hub/access/CHubClassVirtual.h"
#include "hub/access/Log.h"
#include "hub/services/ConfigImage.h"
#include "hub/services/FamilyHelpers.h"
#include "hub/services/L3Services.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_logLevel = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return -1;
    // One helper per family, with its maps loaded once.
    static ServicesHelp* helpers[2] = {};
    const int family = data[0] & 1;
    HubFamilyCode code = kFamilyQH9207;
    if (helpers[family] == nullptr) {
        helpers[family] = CreateFamilyHelper(family == 0 ? "QH65XX" : "QH17XX", code);
    }
    HubRecord& record = *GetHubInstance()->GetHubRecord(0);
    record = HubRecord{};
    record.familyCode = family == 0 ? kFamilyQH65XX : kFamilyQH17XX;
    record.familyHelper = helpers[family];
    record.realDevice = (data[0] & 2) != 0 ? 1 : 0;
    static int loaded = -1;
    if (loaded != family) {
        helpers[family]->load_widget_map(static_cast<std::int32_t>(record.familyCode));
        loaded = family;
    }

    // Records are only ever written at the count, so one array serves every run.
    static std::vector<ConfigWriteRecord> records(ConfigRecordArray::kRecords32);
    std::vector<std::string> names;
    std::vector<std::string> texts;
    std::int32_t count = 0;
    helpers[family]->DecodeConfigImage(0, 1, static_cast<std::uint32_t>(size), data, names, texts,
                                       count, records.data());
    if (names.size() != texts.size() || names.size() > 19 || count < 0) std::abort();
    // Every kept record comes from one data byte.
    if (static_cast<std::size_t>(count) > size) std::abort();
    for (const std::string& text : texts) {
        if (text.size() > 0x7FFF) std::abort();
    }
    record.familyHelper = nullptr;
    return 0;
}
