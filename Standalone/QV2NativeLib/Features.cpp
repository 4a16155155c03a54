/*
 * Carries out the library's larger hub jobs: dumping memory, decoding a configuration file,
 * reporting how full the configuration area is and where firmware runs from, and the
 * family-specific switches. Arguments are checked first, and the work then goes to the hub's
 * family helper, the hub access object or g_hubServices. Two pieces of shared state are changed on
 * the way: Hub_OTP_Parser borrows hub record 0 and puts it back, and get_OTP_info replaces and
 * then frees the scratch block in g_hubServices.
 */
#include <algorithm>
#include <array>

#include "Standalone/QV2NativeLib/HubLibrary.h"
#include "hub/access/CHubClassVirtual.h"
#include "hub/access/Log.h"
#include "hub/services/ConfigArea.h"
#include "hub/services/L3Services.h"
#include "hub/services/OtpBinConfig.h"
#include "hub/services/ServicesHelp.h"

namespace {

constexpr HubErrorCode kBadLength = 18;
constexpr HubErrorCode kNotSupportedHere = 2;
constexpr std::size_t kPortItems = 12;
constexpr std::size_t kPortMap = 7;

CHubClassVirtual& hubs() { return *GetHubInstance(); }

// Hub_OTP_Parser asks this before it borrows record 0, so an unlisted family leaves the record
// untouched. A new family has to be added here before its files can be decoded.
bool hasHelper(HubFamilyCode family) {
    return family == kFamilyQH9207 || family == kFamilyQH21XX || family == kFamilyQH23XX ||
           family == kFamilyQH65XX || family == kFamilyQH17XX;
}

// The bytes between the end of the newest block and the lowest index record, or nothing when
// that cannot be told.
std::optional<std::uint32_t> freeGap(std::uint8_t hub) {
    // Neither pointer is checked here, so the caller must have passed ServicesHubOpen for this
    // hub, as get_OTP_info does.
    HubRecord& record = *RecordOf(hub);
    const ServicesHelp& helper = *record.familyHelper;
    const std::uint32_t size = helper.m_areaSize;
    if (size == 0) return std::nullopt;
    std::vector<std::uint8_t> area(size);
    std::uint32_t count = 0;
    const HubErrorCode code = hubs().ReadOtp(hub, 0, area.data(), size, &count);
    // In the SPI flash's copy a short read is what tells a failure.
    const bool inSpi = record.configInSpi == 1 && record.otpStatus != 0;
    if (inSpi ? count != size : code != hub_error::kSuccess) return std::nullopt;
    // These values stand when no index record is found: in the SPI copy or on a QH9207, an empty
    // area of 1024 bytes then gives a gap of 1022.
    std::uint32_t end = 2;
    std::uint32_t start = size;
    // Index records lie above the data start; below it everything is blocks.
    for (std::uint32_t at = size - 8; at >= helper.m_dataStart && at + 8 <= size; at -= 8) {
        const std::uint8_t* idx = area.data() + at;
        // Offset and length are big-endian. A record at 1016 with bytes 01 00 00 40 gives offset
        // 256 and length 64, so end is 320 and the gap up to the record is 696.
        const std::uint32_t offset = idx[4] << 8 | idx[5];
        const std::uint32_t length = idx[6] << 8 | idx[7];
        // The walk goes downwards and stops at the first entry that is no plausible record, so the
        // last one accepted is the lowest and describes the newest block.
        if (idx[0] != 'I' || idx[1] != 'D' || idx[2] != 'X' || offset > size || length > size) {
            break;
        }
        end = offset + length;
        start = at;
        // The unsigned position would wrap here and could still meet both loop conditions: 4 less
        // 8 is 4294967292, and adding 8 wraps back to 4.
        if (at < 8) break;
    }
    // For these hubs the end given by the index is dropped. The bytes below the lowest record are
    // searched downwards for the last non-zero one, so zero bytes at the tail of a block count as
    // free.
    if (!inSpi && record.familyCode != kFamilyQH9207) {
        end = 1;
        for (std::uint32_t i = start; i > 0; --i) {
            if (area[i - 1] != 0) {
                end = i;
                break;
            }
        }
        // An area of zeros leaves end at 1, and this raises it to the lowest offset where free
        // space may begin: 7 when the low byte of asicType is 5, otherwise 2.
        end = std::max<std::uint32_t>(end, (record.asicType & 0xFF) == 5 ? 7 : 2);
    }
    // Also catches an index record whose offset and length each fit the area but together run past
    // the record. A returned gap is therefore at least 1, and the subtraction cannot wrap.
    if (end >= start) return std::nullopt;
    return start - end;
}

void freeScratchBlock() {
    DeleteOtpBinConfig(g_hubServices.m_pOtpBinConfig);
    // Without the reset, the next get_OTP_info would start by deleting the same block a second
    // time.
    g_hubServices.m_pOtpBinConfig = nullptr;
}

}  // namespace

bool dumpMemory(std::uint8_t hub, std::int32_t spiLength, bool otp, std::string path) {
    if (!otp && hub < g_hubServices.m_hubCount) {
        const ServicesHelp* const helper = RecordOf(hub)->familyHelper;
        // Testing for less than 1 first keeps a negative length from being compared as a huge
        // unsigned one. With no helper there is no limit to compare with, and the request goes on
        // to read_memory unchecked.
        if (helper != nullptr &&
            (spiLength < 1 || static_cast<std::uint32_t>(spiLength) > helper->m_mergedImageSize)) {
            SetHubLastError(hub, kBadLength);
            return false;
        }
    }
    return g_hubServices.read_memory(hub, otp ? 1 : 0, static_cast<std::uint32_t>(spiLength),
                                     path) != 0;
}

std::optional<std::vector<std::string>> Hub_OTP_Parser(std::uint8_t family,
                                                       const std::string& path) {
    if (!hasHelper(static_cast<HubFamilyCode>(family))) return std::nullopt;
    // Record 0 is lent for the decoding: real-device flag 1 so that the strings are picked out.
    HubRecord& record = *hubs().GetHubRecord(0);
    const HubFamilyCode familyCode = record.familyCode;
    const std::uint32_t realDevice = record.realDevice;
    StringDescriptorSet stringSets[5];
    // The local array must be at least as long as the record's, since the copy takes the record's
    // full length.
    std::copy(std::begin(record.stringSets), std::end(record.stringSets), stringSets);
    record.realDevice = 1;
    std::vector<std::string> names;
    std::vector<std::string> values;
    // The result is only stored here, so that the record is restored after a failed decoding as
    // well as a good one.
    const bool ok = g_hubServices.LoadConfigFile(values, path, family, 0, names) != 0;
    record.familyCode = familyCode;
    record.realDevice = realDevice;
    std::copy(std::begin(stringSets), std::end(stringSets), record.stringSets);
    if (!ok) return std::nullopt;
    std::vector<std::string> items;
    for (std::size_t i = 0; i < names.size() && i < values.size() && i < kPortItems; ++i) {
        items.push_back(names[i] + ":" + values[i]);
    }
    return items;
}

std::vector<std::string> get_OTP_info(std::uint8_t hub) {
    freeScratchBlock();
    g_hubServices.m_pOtpBinConfig = new COtpBinConfig();
    std::vector<std::string> texts(4);
    if (ServicesHubOpen(hub, "get_OTP_info")) {
        const HubRecord& record = *RecordOf(hub);
        const std::uint32_t size = record.familyHelper->m_areaSize;
        const std::int32_t most = record.familyCode == kFamilyQH9207 ? 16 : 15;
        const std::int32_t count = static_cast<std::int32_t>(GetOtpConfigIndex(hub) & 0xFFFF);
        const std::optional<std::uint32_t> gap = freeGap(hub);
        texts[0] = std::to_string(size);
        // With 3 blocks on a QH21XX the texts are "3" and "12"; with 15 they are "15+" and "0".
        texts[1] = std::to_string(count) + (count == most ? "+" : "");
        texts[2] = std::to_string(most - count);
        texts[3] = gap ? std::to_string(size - *gap) : "0";
    }
    freeScratchBlock();
    return texts;
}

std::string GetFirmwareConfigLocation(std::uint8_t hub) {
    std::string firmware;
    std::string configuration;
    if (ServicesHubOpen(hub, "Get Firmware and config location")) {
        const HubRecord& record = *RecordOf(hub);
        const ServicesHelp& helper = *record.familyHelper;
        // Bit 0 clear settles both answers without asking the hub. Otherwise one status byte is
        // read, and if that read fails both texts stay empty, giving "::".
        if ((record.runningFromSpi & 0x01) == 0) {
            firmware = "ROM";
            configuration = "OTP";
        } else {
            std::uint8_t status = 0;
            if (hubs().ReadMemory(hub, helper.m_statusRegisterLow, helper.m_statusRegisterHigh,
                                  &status, 1, nullptr,
                                  static_cast<std::int32_t>(helper.m_statusRecipient)) != 0) {
                firmware = "SPI Flash";
                configuration = (status & helper.m_spiConfigBit) != 0 ? "SPI Flash" : "OTP";
            }
        }
    }
    return firmware + "::" + configuration;
}

bool do_vantrel(std::uint8_t hub, std::uint16_t value) {
    if (!ServicesHubOpen(hub, "Vantrel")) return false;
    return RecordOf(hub)->familyHelper->VantrelRequest(hub, value) != 0;
}

bool write_vrl_cfg(std::uint8_t hub, const std::vector<std::uint8_t>& data, std::int32_t length,
                   bool enable) {
    if (IsDevIDIsValid(hub) == 0) return false;
    ServicesHelp* const helper = FamilyHelperOf(hub);
    if (helper == nullptr) return false;
    // The sign is tested before the cast, which would turn -1 into a huge size. A length of 0
    // passes and is handed to the helper.
    if (length < 0 || static_cast<std::size_t>(length) > data.size()) {
        SetHubLastError(hub, kBadLength);
        return false;
    }
    return helper->WriteVantrelConfig(hub, data.data(), static_cast<std::uint32_t>(length),
                                      enable ? 1 : 0) != 0;
}

std::optional<std::vector<std::string>> DynamicPortRemapping(std::uint8_t hub,
                                                             const std::vector<std::uint8_t>& usb2,
                                                             const std::vector<std::uint8_t>& usb3) {
    if (IsDevIDIsValid(hub) == 0) return std::nullopt;
    // The helper receives bare pointers without lengths, so this is the only place where short
    // maps are stopped. Extra bytes beyond the seventh are accepted.
    if (usb2.size() < kPortMap || usb3.size() < kPortMap) {
        SetHubLastError(hub, kBadLength);
        return std::nullopt;
    }
    ServicesHelp* const helper = FamilyHelperOf(hub);
    std::vector<std::string> lines;
    if (helper == nullptr || helper->DynamicPortRemapping(hub, usb2.data(), usb3.data(), lines) == 0) {
        return std::nullopt;
    }
    return lines;
}

std::int32_t UsbRoleSwitch(std::uint8_t hub, std::uint8_t role, bool flag, std::uint8_t port) {
    if (IsHubOpened(hub) == 0) return 0;
    ServicesHelp* const helper = FamilyHelperOf(hub);
    if (helper == nullptr) return 0;
    if (RecordOf(hub)->familyCode == kFamilyQH17XX) {
        SetHubLastError(hub, kNotSupportedHere);
        return 0;
    }
    return helper->UsbRoleSwitch(hub, role, flag ? 1 : 0, port, 0);
}

bool SetHubDcpMode(std::uint8_t hub, std::uint16_t mode) {
    if (IsHubOpened(hub) == 0) return false;
    HubRecord& record = *RecordOf(hub);
    // Other families are refused without setting a last error, unlike the refusal in
    // UsbRoleSwitch.
    if (record.familyCode != kFamilyQH65XX && record.familyCode != kFamilyQH17XX) return false;
    return hubs().SendVendorCommand(&record, 0x91, mode, 0) != 0;
}
