/*
 * Builds one driver request per call, sends it with lan_send and copies the answer out of the
 * request's own data area, so the functions keep no state between calls. Register, PHY,
 * configuration space, link and statistics requests are direct; XDATA reads are composed of PHY
 * register accesses, and the microcontroller information of XDATA reads. LanPhyGetLinkState works
 * out speed, duplex and clock role from several PHY reads. The direct requests return the driver's
 * code, while the composed ones replace it by the family's systemFailure, or by -1 for the link
 * state.
 */
#include "lan/LanRegisterClient.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Copying with memcpy works at any alignment and keeps the host's byte order; put_u32 is the
// counterpart for values going out.
std::uint32_t u32_at(const std::uint8_t* bytes) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

void put_u32(std::uint8_t* bytes, std::uint32_t value) {
    std::memcpy(bytes, &value, sizeof value);
}

constexpr std::uint32_t kValueInput = LAN_IOCTL_HEADER_SIZE + 4;  // a request carrying one u32

// The PCIe family tells on the console which step of its XDATA, microcontroller and link work
// failed; the USB bridge family leaves that to its callers' log.
bool reports_on_console(const LanFamilyRow& family) {
    return family.familyCode == LAN_FAMILY_QE1677;
}

void console_error(const LanFamilyRow& family, const char* text) {
    if (reports_on_console(family)) std::printf("ERROR: %s", text);
}

}  // namespace

// Reads pass the full buffer size to lan_send, while writes pass only the header and the value. On
// failure `value` keeps what the caller had in it, which holds for the other direct reads here as
// well.
LanLastError lan_register_read(const LanFamilyRow& family, int index, std::uint32_t address,
                               std::uint32_t& value) {
    LanIoctlRequest request = lan_request(LAN_CMD_REG_READ, index, address);
    const LanLastError code = lan_send(family, request, LAN_IOCTL_BUFFER_SIZE);
    if (code == 0) value = u32_at(request.data);
    return code;
}

LanLastError lan_register_write(const LanFamilyRow& family, int index, std::uint32_t address,
                                std::uint32_t value) {
    LanIoctlRequest request = lan_request(LAN_CMD_REG_WRITE, index, address);
    put_u32(request.data, value);
    return lan_send(family, request, kValueInput);
}

LanLastError lan_phy_register_read(const LanFamilyRow& family, int index, LanPhyRegSpec phyRegister,
                                   std::uint32_t& value) {
    LanIoctlRequest request = lan_request(LAN_CMD_PHY_READ, index, phyRegister);
    std::uint32_t returned = 0;
    const LanLastError code = lan_send(family, request, LAN_IOCTL_BUFFER_SIZE, &returned);
    if (code != 0) return code;
    // The answer's length tells the value's size; a 2-byte value leaves the zeroed upper half.
    const std::uint32_t wide = u32_at(request.data);
    // An answer of header + 2 bytes is masked to 16 bits; one of header + 4 bytes keeps all 32.
    value = returned > LAN_IOCTL_HEADER_SIZE + 2 ? wide : wide & 0xFFFF;
    return 0;
}

LanLastError lan_phy_register_write(const LanFamilyRow& family, int index,
                                    LanPhyRegSpec phyRegister, std::uint32_t value) {
    LanIoctlRequest request = lan_request(LAN_CMD_PHY_WRITE, index, phyRegister);
    // The register decides the width, and the length sent must agree with it. For a register that
    // is not 4 bytes wide, 0x12345678 goes out as 0x5678.
    const std::uint32_t size = lan_phy_value_size(phyRegister);
    put_u32(request.data, size == 4 ? value : value & 0xFFFF);
    return lan_send(family, request, static_cast<std::uint32_t>(LAN_IOCTL_HEADER_SIZE) + size);
}

LanLastError lan_pci_config_read(const LanFamilyRow& family, int index, std::uint16_t offset,
                                 std::uint16_t length, std::uint8_t* bytes) {
    // This has to come before setBlock and the copy: a longer block would not fit one request. The
    // refusal makes no driver call and leaves `bytes` alone.
    if (length > LAN_MAX_BLOCK) return family.systemFailure;
    LanIoctlRequest request = lan_request(LAN_CMD_BUS_READ, index, 0);
    request.setBlock(offset, length);
    const LanLastError code = lan_send(family, request, LAN_IOCTL_BUFFER_SIZE);
    if (code == 0) std::memcpy(bytes, request.data, length);
    return code;
}

LanLastError lan_pci_config_write(const LanFamilyRow& family, int index, std::uint16_t offset,
                                  std::uint32_t value) {
    LanIoctlRequest request = lan_request(LAN_CMD_BUS_WRITE, index, 0);
    // The block length is fixed at 4 because the request carries exactly one 32-bit word; longer
    // writes are split up by the caller.
    request.setBlock(offset, 4);
    put_u32(request.data, value);
    return lan_send(family, request, kValueInput);
}

LanLastError lan_link_mode_set(const LanFamilyRow& family, int index, LanLinkMode mode,
                               std::uint8_t* answer) {
    LanIoctlRequest request = lan_request(LAN_CMD_SET_LINK_MODE, index, 0);
    put_u32(request.data, mode);
    const LanLastError code = lan_send(family, request, kValueInput);
    // The driver answers in the same buffer, so the first data byte now holds its reply and no
    // longer the mode. It is handed out only on success and only when the caller asked for it.
    if (code == 0 && answer) *answer = request.data[0];
    return code;
}

LanLastError lan_link_state_set(const LanFamilyRow& family, int index, std::uint32_t state) {
    LanIoctlRequest request = lan_request(LAN_CMD_SET_LINK_STATE, index, 0);
    put_u32(request.data, state);
    return lan_send(family, request, kValueInput);
}

LanLastError lan_driver_version(const LanFamilyRow& family, LanDriverVersion& version) {
    LanIoctlRequest request = lan_request(LAN_CMD_DRIVER_VERSION, 0, 0);
    const LanLastError code = lan_send(family, request, LAN_IOCTL_BUFFER_SIZE);
    // The answer is copied as raw bytes, so the layout of LanDriverVersion must match what the
    // driver sends. The same holds for the adapter masks and the USB link statistics.
    if (code == 0) std::memcpy(&version, request.data, sizeof version);
    return code;
}

LanLastError lan_adapter_masks(const LanFamilyRow& family,
                               std::array<std::uint32_t, LAN_SLOT_MASKS>& masks) {
    LanIoctlRequest request = lan_request(LAN_CMD_ADAPTER_MASK, 0, 0);
    const LanLastError code = lan_send(family, request, LAN_IOCTL_BUFFER_SIZE);
    if (code == 0) std::memcpy(masks.data(), request.data, sizeof masks);
    return code;
}

LanLastError lan_adapter_port(const LanFamilyRow& family, int index, std::uint32_t& port) {
    LanIoctlRequest request = lan_request(LAN_CMD_ADDRESS, index, 0);
    const LanLastError code = lan_send(family, request, LAN_IOCTL_BUFFER_SIZE);
    if (code == 0) port = u32_at(request.data);
    return code;
}

LanLastError lan_statistics(const LanFamilyRow& family, int index,
                            std::vector<std::uint32_t>& counters) {
    LanIoctlRequest request = lan_request(LAN_CMD_STATISTICS, index, 0);
    const LanLastError code = lan_send(family, request, LAN_IOCTL_BUFFER_SIZE);
    if (code != 0) return code;
    // The two families report different numbers of counters, so the family sets the vector's size,
    // and the copy below follows that size. Resizing only after a success leaves the caller's
    // vector as it was when the request fails.
    counters.resize(family.familyCode == LAN_FAMILY_QE1677 ? LAN_STATS_PCIE_COUNTERS
                                                            : LAN_STATS_USB_COUNTERS);
    std::memcpy(counters.data(), request.data, counters.size() * sizeof(std::uint32_t));
    return 0;
}

// Uses the same command as lan_pci_config_read, but sets no block and takes the whole structure
// from the answer.
LanLastError lan_usb3_link_stats(const LanFamilyRow& family, int index, LanUsb3LinkStats& stats) {
    LanIoctlRequest request = lan_request(LAN_CMD_BUS_READ, index, 0);
    const LanLastError code = lan_send(family, request, LAN_IOCTL_BUFFER_SIZE);
    if (code == 0) std::memcpy(&stats, request.data, sizeof stats);
    return code;
}

// Reads XDATA indirectly through three PHY registers, and the order matters: the address first,
// then the access enable, and the data register last. `value` is 0 after any failure, and the code
// returned is the family's systemFailure, whichever step failed.
LanLastError lan_xdata_read(const LanFamilyRow& family, int index, std::uint16_t address,
                            std::uint16_t& value) {
    value = 0;
    if (lan_phy_register_write(family, index, LAN_MCU_ADDRESS, address) != 0) {
        if (reports_on_console(family)) {
            std::printf("ERROR: Failed writing SMI_ORV_VPM_BT_ADDR_REG = 0x%04x\n", address);
        }
        return family.systemFailure;
    }
    if (lan_phy_register_write(family, index, LAN_MCU_CONTROL, LAN_MCU_ACCESS_ENABLE) != 0) {
        if (reports_on_console(family)) {
            std::printf("ERROR: Failed writing SMI_ORV_VPM_BT_CTL_REG to 0x%04x\n",
                        LAN_MCU_ACCESS_ENABLE);
        }
        return family.systemFailure;
    }
    std::uint32_t data = 0;
    if (lan_phy_register_read(family, index, LAN_MCU_DATA, data) != 0) {
        console_error(family, "Failed reading from SMI_ORV_VPM_BT_RDAT_REG\n");
        return family.systemFailure;
    }
    value = static_cast<std::uint16_t>(data);
    return 0;
}

LanLastError lan_mcu_device_version(const LanFamilyRow& family, int index, std::uint16_t& version) {
    std::uint16_t high = 0;
    std::uint16_t low = 0;
    if (lan_xdata_read(family, index, 0x80B, high) != 0 ||
        lan_xdata_read(family, index, 0x80C, low) != 0) {
        return family.systemFailure;
    }
    // The low bytes of both reads are joined: 0x12 from 0x80B and 0x34 from 0x80C give 0x1234.
    // `version` is written only when both reads worked.
    version = static_cast<std::uint16_t>((high & 0xFF) << 8 | (low & 0xFF));
    return 0;
}

// Fills `info` step by step and stops at the first failure, so fields read before it are already
// set. On the PCIe family a failed XDATA read prints two lines, one from lan_xdata_read and one
// naming the field.
LanLastError lan_mcu_info(const LanFamilyRow& family, int index, LanMcuInfo& info) {
    const auto fail = [&family](const char* text) {
        console_error(family, text);
        return family.systemFailure;
    };
    if (lan_phy_register_write(family, index, LAN_MCU_CONTROL, LAN_MCU_ACCESS_ENABLE) != 0) {
        return fail("Failed setting ORV_VPM_BT_CTL_REG_ACCESS_EN_\n");
    }
    if (lan_mcu_device_version(family, index, info.deviceVersion) != 0) {
        return fail("Failed reading MCU_XDATA_DEV_ID_HI\n");
    }
    struct Field {
        std::uint16_t address;
        std::uint8_t LanMcuInfo::*field;
        bool pcieOnly;
        const char* failure;
    };
    // The reads run in table order. Each row pairs an XDATA address with the member that receives
    // it, so another one-byte field needs only another row.
    static constexpr Field kFields[] = {
        {0x810, &LanMcuInfo::fpgaMajor, false, "Failed reading MCU_XDATA_FPGA_MAJOR_REV\n"},
        {0x811, &LanMcuInfo::fpgaMinor, false, "Failed reading MCU_XDATA_FPGA_MINOR_REV\n"},
        {0x812, &LanMcuInfo::fpgaBuild, false, "Failed reading MCU_XDATA_FPGA_BUILD_REV\n"},
        {0x940, &LanMcuInfo::simulation, true, "Failed reading MCU_XDATA_SIMULATION_REG\n"},
        {0x950, &LanMcuInfo::firmwareMinor, false, "Failed reading MCU_XDATA_SCRATCH_REG_0\n"},
        {0x951, &LanMcuInfo::firmwareMajor, false, "Failed reading MCU_XDATA_SCRATCH_REG_1\n"},
        {0x952, &LanMcuInfo::platformFlags, false, "Failed reading MCU_XDATA_SCRATCH_REG_2\n"},
    };
    for (const Field& field : kFields) {
        // The other family skips this row without an error, and the member keeps the value the
        // caller gave it.
        if (field.pcieOnly && family.familyCode != LAN_FAMILY_QE1677) continue;
        std::uint16_t byte = 0;
        if (lan_xdata_read(family, index, field.address, byte) != 0) return fail(field.failure);
        info.*field.field = static_cast<std::uint8_t>(byte);
    }
    // This must stay after the last XDATA read, because each lan_xdata_read writes the access
    // enable to the control register again.
    if (lan_phy_register_write(family, index, LAN_MCU_CONTROL, 0) != 0) {
        return fail("Failed clearing ORV_VPM_BT_CTL_REG_ACCESS_EN_ to start execution\n");
    }
    return 0;
}

namespace {

// PHY page 0 registers and bits the link state is read from.
constexpr LanPhyRegSpec kControl = 0, kStatus = 1, kAdvertisement = 4, kPartnerAbility = 5;
constexpr LanPhyRegSpec kGigabitControl = 9, kGigabitStatus = 10;
constexpr std::uint16_t kControlAutoNegotiation = 1 << 12;
constexpr std::uint16_t kControlSpeedHigh = 1 << 6, kControlSpeedLow = 1 << 13;
constexpr std::uint16_t kControlFullDuplex = 1 << 8;
constexpr std::uint16_t kStatusLink = 1 << 2, kStatusNegotiated = 1 << 5;
constexpr std::uint16_t kPartnerTechnologies = 0xFFE0;
constexpr std::uint16_t kGigabitAdvertise1000Full = 1 << 9;
constexpr std::uint16_t kGigabitPartnerFull = 1 << 11, kGigabitMaster = 1 << 14;
constexpr std::uint16_t kGigabitConfigFault = 1 << 15;
constexpr std::uint16_t kGigabitManual = 1 << 12, kGigabitManualMaster = 1 << 11;

// Every message of the link state goes to the console after "ERROR: ".
__attribute__((format(printf, 1, 2))) void link_error(const char* format, ...) {
    std::printf("ERROR: ");
    std::va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
}

// One 2-byte read of page 0; a failure prints `failure`.
bool phy_read16(int index, LanPhyRegSpec phyRegister, std::uint16_t& value, const char* failure) {
    std::uint32_t wide = 0;
    if (lan_phy_register_read(kQE1677Family, index, phyRegister, wide) != 0) {
        value = 0;
        link_error("%s", failure);
        return false;
    }
    value = static_cast<std::uint16_t>(wide);
    return true;
}

// The best mode both sides offer, as a number: 6 and 5 for 1000 full duplex as slave and master, 4
// and 3 for 100 full and half, 2 and 1 for 10 full and half. It is -1 when a read fails or nothing
// matches.
LanPhyLinkState negotiated_link(int index, std::uint16_t partner) {
    std::uint16_t advertisement = 0, gigabitControl = 0, gigabitStatus = 0;
    if (!phy_read16(index, kAdvertisement, advertisement,
                    "ERROR:  LanPhyGetLinkState() failed reading PHY_AUTONEG_ADV.\n") ||
        !phy_read16(index, kGigabitControl, gigabitControl,
                    "ERROR:  LanPhyGetLinkState() failed reading PHY_1000T_CTRL.\n") ||
        !phy_read16(index, kGigabitStatus, gigabitStatus,
                    "ERROR:  LanPhyGetLinkState() failed reading PHY_1000T_STATUS.\n")) {
        return -1;
    }
    // Gigabit is tried first since it outranks the 10/100 modes, and it counts only when this side
    // advertises it and the partner reports it.
    if ((gigabitControl & kGigabitAdvertise1000Full) && (gigabitStatus & kGigabitPartnerFull)) {
        // The fault bit is tested before the master bit, because with a failed master/slave
        // resolution the role bit says nothing reliable.
        if (gigabitStatus & kGigabitConfigFault) {
            link_error("ERROR:  LanPhyGetLinkState() bad MS_CONFIG_FAULT, PHY_1000T_STATUS=0x%04X\n",
                        gigabitStatus);
            return -1;
        }
        return gigabitStatus & kGigabitMaster ? 5 : 6;
    }
    const std::uint16_t common = advertisement & partner;
    // From the fastest mode down, the first common bit wins. Advertisement 0x01E1 and partner
    // 0x0061 share bits 6 and 5, so the result is 2, 10 full duplex, and not 1.
    for (const auto& [bit, state] : {std::pair{8, 4}, std::pair{7, 3}, std::pair{6, 2}, std::pair{5, 1}}) {
        if (common & (1u << bit)) return state;
    }
    link_error("ERROR:  LanPhyGetLinkState() bad 10/100 reg's, wAdv=0x%04X, wLpAbility=0x%04X.\n",
                advertisement, partner);
    return -1;
}

// The state from the control register alone, with the same numbers as negotiated_link. Control
// 0x2100 has bit 13 and bit 8 set, which gives speed 1 with full duplex and so state 4.
LanPhyLinkState forced_link(int index, std::uint16_t control) {
    // The two speed bits form a number from 0 to 3: 0 is 10, 1 is 100 and 2 is 1000 Mbit/s. Both
    // bits set give 3, which ends in the default case as an error.
    const int speed = ((control & kControlSpeedHigh) ? 2 : 0) + ((control & kControlSpeedLow) ? 1 : 0);
    const bool full = (control & kControlFullDuplex) != 0;
    switch (speed) {
    case 2: {
        if (!full) {
            link_error("ERROR:  LanPhyGetLinkState() BCR=0x%04X, says 1000HD???\n", control);
            return -1;
        }
        std::uint16_t gigabitControl = 0;
        if (!phy_read16(index, kGigabitControl, gigabitControl,
                        "ERROR:  LanPhyGetLinkState() failed reading PHY_1000T_CTRL for non-ANEG\n")) {
            return -1;
        }
        // Without negotiation the clock role is known only when it was set by hand, so a gigabit
        // link lacking the manual bit is reported as an error and not guessed.
        if (!(gigabitControl & kGigabitManual)) {
            link_error("ERROR:  LanPhyGetLinkState() non-ANEG GbE bad PHY_1000T_CTRL=0x%04X\n",
                        gigabitControl);
            return -1;
        }
        return gigabitControl & kGigabitManualMaster ? 5 : 6;
    }
    case 1: return full ? 4 : 3;
    case 0: return full ? 2 : 1;
    default:
        link_error("ERROR:  LanPhyGetLinkState() invalid speed bits in BCR=0x%04X.\n", control);
        return -1;
    }
}

}  // namespace

// Returns -1 both for a link that is down and for a failed read, 0 while negotiation is still
// running, and otherwise 1 to 6. A link that is down prints nothing, while a failed read prints
// its message.
LanPhyLinkState LanPhyGetLinkState(int index) {
    std::uint16_t control = 0, status = 0, partner = 0;
    if (!phy_read16(index, kControl, control, "ERROR:  LanPhyGetLinkState() failed reading PHY_CTRL.\n") ||
        !phy_read16(index, kStatus, status, "ERROR:  LanPhyGetLinkState() failed 1st reading PHY_BMS_REG.\n") ||
        // The link bit latches a loss until read: the second reading is the present state.
        !phy_read16(index, kStatus, status, "ERROR:  LanPhyGetLinkState() failed 2nd reading PHY_BMS_REG.\n")) {
        return -1;
    }
    if (!(status & kStatusLink)) return -1;
    if ((control & kControlAutoNegotiation) && !(status & kStatusNegotiated)) return 0;
    // The control register is read a second time, so the choice below and forced_link use its
    // value from after the link was found up.
    if (!phy_read16(index, kPartnerAbility, partner, "ERROR:  LanPhyGetLinkState() failed reading PHY_ANLPA_REG\n") ||
        !phy_read16(index, kControl, control, "ERROR:  LanPhyGetLinkState() failed reading PHY_BMC_REG.\n")) {
        return -1;
    }
    // A partner that negotiated without offering any technology was parallel-detected: the
    // control register's forced bits tell the link.
    const bool negotiated = (control & kControlAutoNegotiation) &&
                            !((status & kStatusNegotiated) && !(partner & kPartnerTechnologies));
    return negotiated ? negotiated_link(index, partner) : forced_link(index, control);
}
