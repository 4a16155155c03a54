/*
 * Holds the shared LAN service object, whose default device operations report failure or do
 * nothing, with the driver handles and adapter counts kept beside it. Construction loads the
 * SKU-to-family map, and lan_record hands out the adapter records by index. GetOrvLANLastErr
 * weighs a record's stored error against the driver state, so the handles and counts must be set
 * before it can report that error for a known family.
 */
#include "lan/L3LanServices.h"

#include <bit>

#include "lan/LanErrors.h"
#include "lan/LanTables.h"

// Built during static initialisation, so the table its constructor reads must be ready by then.
L3LanServices g_lanServices;

LanDriverHandle g_qe1377Driver = LAN_INVALID_HANDLE;
LanDriverHandle g_qe1677Driver = LAN_INVALID_HANDLE;
// At 0 no index is below the count, so GetOrvLANLastErr treats an adapter of the family as not
// found until both the handle and the count are set.
std::uint32_t g_qe1377AdapterCount = 0;
std::uint32_t g_qe1677AdapterCount = 0;

void LanServicesDeleter::operator()(L3LanServices* services) const {
    // The pointer must come from new, so this must not be given the address of g_lanServices.
    delete services;
}

L3LanServices::L3LanServices() {
    for (const LanSkuFamilyRow& row : kLanUsbSkuFamilyTable) {
        // The end row closes the table and is not entered itself. For a SKU listed twice the later
        // row wins, as the assignment overwrites.
        if (row.sku == kLanTableEnd) break;
        m_skuFamilyMap[std::string(row.sku)] = std::string(row.family);
    }
}

L3LanServices::~L3LanServices() = default;

LanAdapterRecord& lan_record(int index) {
    // A negative index turns into a huge one in the cast, so at() throws for it as it does past
    // the end. The reference is to the shared record, so changes made through it reach its other
    // users.
    return g_lanServices.m_adapters.at(static_cast<std::size_t>(index));
}

// Default bodies: failure, without touching the record.

int L3LanServices::offline_get_widgets_values(std::string, const std::vector<std::string>&,
                                              std::vector<std::string>&, const std::string&) {
    return 0;
}
int L3LanServices::restore_factory_default(int) { return 0; }
int L3LanServices::get_widgets_values(int, const std::vector<std::string>&,
                                      std::vector<std::string>&) {
    return 0;
}
int L3LanServices::set_widgets_values(int, const std::vector<std::string>&,
                                      const std::vector<std::string>&) {
    return 0;
}
int L3LanServices::preview_set_widgets_values(int, const std::vector<std::string>&,
                                              const std::vector<std::string>&) {
    return 0;
}
int L3LanServices::check_memory_selection(int) { return 0; }
int L3LanServices::program_file(int, LanMemoryType, const std::string&, const std::uint8_t*) {
    return 0;
}
int L3LanServices::VerifyWidgetValues(int, const std::string&, std::string&) { return 0; }
int L3LanServices::OrvLANOpen(int) { return 0; }
// The value pointer is left unwritten, so callers must test the result for 0 before they use the
// value.
int L3LanServices::lan_reg_read(int, std::uint32_t, std::uint32_t, std::uint32_t*) { return 0; }
int L3LanServices::lan_reg_write(int, std::uint32_t, std::uint32_t, const std::uint32_t*) {
    return 0;
}
int L3LanServices::read_memory(int, int, std::uint32_t, std::string&) { return 0; }
int L3LanServices::eeprom_erase(int) { return 0; }
int L3LanServices::get_lan_memory(int, std::string&) { return 0; }
int L3LanServices::select_memory(int, LanMemoryType) { return 0; }
int L3LanServices::get_sku(int, std::string&) { return 0; }
int L3LanServices::lan_phy_read(int, LanPhyRegSpec, std::uint32_t, std::uint16_t*) { return 0; }
int L3LanServices::lan_pcie_reg_read(int, std::uint32_t, std::uint16_t, std::uint8_t*) {
    return 0;
}
int L3LanServices::lan_pcie_reg_write(int, std::uint32_t, std::uint16_t, const std::uint32_t*) {
    return 0;
}
int L3LanServices::lan_phy_write(int, LanPhyRegSpec, std::uint32_t, const std::uint16_t*) {
    return 0;
}
int L3LanServices::reset_device(int) { return 0; }
void L3LanServices::build_widget_tables(std::uint32_t) {}
void L3LanServices::OrvLANClose(int) {}
int L3LanServices::program_widgets_values(int, const std::vector<std::string>&,
                                          const std::vector<std::string>&, int,
                                          const std::string&) {
    return 0;
}
int L3LanServices::get_widgets_value(int, std::string, std::string&) { return 0; }
int L3LanServices::load_input_file(int, int, LanMemoryType, const std::string&) { return 0; }
int L3LanServices::program_image_block(int, LanMemoryType) { return 0; }
int L3LanServices::check_image_signature(int, int) { return 0; }
// With no status to return, the empty text stands for failure.
std::string L3LanServices::format_usb_widget_value(LanAdapterRecord&, std::string, std::uint8_t,
                                                   std::uint8_t, std::uint8_t, std::int32_t) {
    return {};
}
int L3LanServices::OrvLANSetLinkMode(int, const char*) { return 0; }
int L3LanServices::OrvLANSetLinkState(int, const char*) { return 0; }
int L3LanServices::OrvLANPing(int, const std::string&, int) { return 0; }
// The map getters give the object's own maps by reference, so a caller can fill as well as read
// them.
LanWidgetMap& L3LanServices::get_widget_address_map() { return m_widgetAddressMap; }
LanWidgetMap& L3LanServices::get_widget_mask_map() { return m_widgetMaskMap; }
LanWidgetMap& L3LanServices::get_widget_size_map() { return m_widgetSizeMap; }
LanWidgetMap& L3LanServices::get_widget_kind_map() { return m_widgetKindMap; }
LanWidgetMap& L3LanServices::get_widget_image_byte_map() { return m_widgetImageByteMap; }
LanWidgetMap& L3LanServices::get_widget_image_mask_map() { return m_widgetImageMaskMap; }
LanWidgetMap& L3LanServices::get_widget_flag_byte_map() { return m_widgetFlagByteMap; }
LanWidgetMap& L3LanServices::get_widget_flag_bit_map() { return m_widgetFlagBitMap; }
int L3LanServices::get_mac_address(int, std::string&) { return 0; }
int L3LanServices::VerifyOTP(int, std::uint32_t) { return 0; }
int L3LanServices::VerifyEEPROM(int, std::uint32_t) { return 0; }
int L3LanServices::check_otp_writable(int, LanAdapterRecord&) { return 0; }
int L3LanServices::set_widget_value(LanAdapterRecord&, std::string, std::string, std::uint8_t,
                                    std::uint8_t, std::uint8_t, std::int32_t) {
    return 0;
}
std::string L3LanServices::format_pcie_widget_value(LanAdapterRecord&, std::string, std::uint8_t,
                                                    std::uint32_t, std::uint16_t, std::int32_t) {
    return {};
}
int L3LanServices::get_src_ip(int, std::string&) { return 0; }
int L3LanServices::get_mask_shift(std::uint32_t) { return 0; }

// The order decides the answer: a denied access is reported before the driver checks, which could
// otherwise hide it behind a missing adapter. For the two known families the stored error comes
// back only when the driver is open and counts the adapter.
LanLastError GetOrvLANLastErr(int index) {
    if (index < 0 || index >= LAN_MAX_ADAPTERS) {
        return QE1377_ERROR_FAIL;
    }
    const LanAdapterRecord& record = lan_record(index);
    if (record.lastError == QE1377_ERROR_ACCESS_DENIED) {
        return QE1377_ERROR_ACCESS_DENIED;
    }
    // With a count of 2, indexes 0 and 1 are found and 2 is not. The range test above has ruled
    // out negative indexes before the cast.
    const auto found = [index](LanDriverHandle driver, std::uint32_t count) {
        return lan_driver_open(driver) && static_cast<std::uint32_t>(index) < count;
    };
    if (record.familyCode == LAN_FAMILY_QE1377 && !found(g_qe1377Driver, g_qe1377AdapterCount)) {
        return QE1377_ERROR_FAIL;
    }
    if (record.familyCode == LAN_FAMILY_QE1677 && !found(g_qe1677Driver, g_qe1677AdapterCount)) {
        return QE1677_ERROR_DEVICE_NOT_FOUND;
    }
    if (record.familyCode == LAN_FAMILY_UNKNOWN) {
        return QE1377_ERROR_FAIL;
    }
    return record.lastError;
}

// Counts the zero bits below the lowest set one: 0x28 (binary 101000) gives 3. A zero byte gives
// 8, which is no bit of a byte, so callers must expect it.
int lowest_bit_of_byte(std::uint8_t byte) {
    return std::countr_zero(byte);
}
