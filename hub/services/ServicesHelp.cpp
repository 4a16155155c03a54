/*
 * Stores the layout constants that tell one hub family from another and supplies fallbacks for
 * operations a family leaves out. A fallback returns 0, which reads as failure where a slot
 * reports 1 or 0, and leaves its output arguments as the caller set them. Only the two restart
 * slots do real work here. The hub calls they make report success as 0, so the result is inverted
 * to the slots' 1 before it is returned.
 */
#include "hub/services/ServicesHelp.h"

#include "hub/access/CHubClassVirtual.h"
#include "hub/access/Log.h"
#include "hub/services/L3Services.h"

// The bases that do nothing. The bases of the other slots live with the work they do.

void ServicesHelp::SetLayout(const Layout& layout) {
    m_areaSize = layout.areaSize;
    m_firmwareSize = layout.firmwareSize;
    // The area follows the firmware directly, so the area's offset equals the firmware size:
    // firmware 0x30000 and area 0x2000 give a merged size of 0x32000 and an offset of 0x30000.
    m_mergedImageSize = layout.firmwareSize + layout.areaSize;
    // The address is kept as two halves: 0x12345678 becomes low 0x5678 and high 0x1234, and a
    // 16-bit address leaves the high half 0.
    m_statusRegisterLow = static_cast<std::uint16_t>(layout.statusRegister);
    m_statusRegisterHigh = static_cast<std::uint16_t>(layout.statusRegister >> 16);
    m_statusRecipient = layout.statusRecipient;
    m_spiConfigBit = layout.spiConfigBit;
    m_otpStatusMask = layout.otpStatusMask;
    // An area of 0x2000 gives 0x1FF8. The area must hold at least 8 bytes, or the subtraction
    // wraps in 16 bits.
    m_lastIndexRecord = static_cast<std::uint16_t>(layout.areaSize - 8);
    m_dataStart = layout.dataStart;
    m_spiAreaOffset = layout.firmwareSize;
}

std::int32_t ServicesHelp::UpdateHubString(std::uint8_t, std::int32_t&, ConfigWriteRecord*) {
    return 0;
}
std::int32_t ServicesHelp::ConfigureGPIO(std::uint8_t, std::uint8_t, std::int32_t) { return 0; }
std::int32_t ServicesHelp::VantrelRequest(std::uint8_t, std::uint16_t) { return 0; }
void ServicesHelp::load_widget_map(std::int32_t) {}
std::int32_t ServicesHelp::IsValidPIO(std::uint8_t, std::uint8_t) { return 0; }
std::int32_t ServicesHelp::I2CFreqSel(std::uint8_t, std::int32_t, std::int32_t) { return 0; }
std::int32_t ServicesHelp::program_file(std::uint8_t, const std::string&, const std::string&,
                                        const std::string&) {
    return 0;
}
std::int32_t ServicesHelp::program_widgets_values(std::uint8_t, const std::vector<std::string>&,
                                                  const std::vector<std::string>&, std::int32_t,
                                                  const std::string&) {
    return 0;
}
std::int32_t ServicesHelp::read_widget_values(std::uint8_t, std::string, std::string&) {
    return 0;
}
std::int32_t ServicesHelp::OrvUsbGpioSet(std::uint8_t, std::uint8_t, std::uint8_t) { return 0; }
std::int32_t ServicesHelp::OrvUsbGpioGet(std::uint8_t, std::uint8_t, std::uint32_t&) { return 0; }
// Neither output is written, so a caller that may reach this base has to initialise both.
void ServicesHelp::GetPioRegister(std::uint8_t, std::uint32_t&, std::uint32_t&) {}
std::int32_t ServicesHelp::UsbRoleSwitch(std::uint8_t, std::uint8_t, std::uint16_t, std::uint8_t,
                                         std::uint16_t) {
    return 0;
}
std::int32_t ServicesHelp::WriteVantrelConfig(std::uint8_t, const std::uint8_t*, std::uint32_t,
                                              std::int32_t) {
    return 0;
}
std::int32_t ServicesHelp::GetConfigMode(std::uint8_t, std::uint8_t*) { return 0; }
std::int32_t ServicesHelp::UsbSpiSelectDuplex(std::uint8_t, std::uint8_t) { return 0; }
std::int32_t ServicesHelp::RelocateStrings(std::uint8_t) { return 0; }
std::int32_t ServicesHelp::DynamicPortRemapping(std::uint8_t, const std::uint8_t*,
                                                const std::uint8_t*, std::vector<std::string>&) {
    return 0;
}

// Slot 13: the 16-bit families restart through their registers, the 32-bit ones by request.
std::int32_t ServicesHelp::ResetHub(std::uint8_t hub) {
    // Any non-zero code collapses to 0 here, and this slot does not itself store it as the last
    // error.
    return GetHubInstance()->ResetViaRegisters(hub) == 0 ? 1 : 0;
}

// Slot 24: a hub enabled through the hub class filter restarts when it is told to enable its
// controller again; the 16-bit families first get their soft-reset bit set.
std::int32_t ServicesHelp::ResetHubViaVsm(std::uint8_t hub) {
    CHubClassVirtual& hubs = *GetHubInstance();
    LogMessage(1, "Resetting device using VSM Hub Controller Enable command\n");
    std::uint8_t control = 0;
    hubs.ReadMemory(hub, 0x0804, 0, &control, 1, nullptr, 0);
    // OR-ing keeps the other bits of the byte just read: 0x11 is written back as 0x15. This has to
    // precede the enable request, which triggers the restart.
    control |= 0x04;
    hubs.WriteMemory(hub, 0x0804, 0, &control, 1, nullptr, 0);
    return EnableThroughVsm(hub);
}

std::int32_t ServicesHelp::EnableThroughVsm(std::uint8_t hub) {
    const std::int32_t result = GetHubInstance()->SetHubControllerVsm(1, hub);
    // Stored on success too, so a 0 replaces an earlier error. The hub must have a record, as the
    // pointer is used directly.
    RecordOf(hub)->lastError = static_cast<HubErrorCode>(result);
    return result == 0 ? 1 : 0;
}
