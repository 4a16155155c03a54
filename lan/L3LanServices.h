#pragma once
// The Ethernet service frame. The front ends name an adapter by its index 0 to 19 and call the
// 48 virtual operations of the adapter's own family object (the record's `services`); the
// operations work on the records of g_lanServices, and the item operations on the item tables of
// the family object. Every slot has a default body that fails quietly, so an operation a family
// does not support sends nothing to a driver.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "drivers/common/LanIoctl.h"
#include "lan/LanAdapterRecord.h"

// Item key ("QE1377_" or "QE1677_" and the item name) to a number.
using LanWidgetMap = std::map<std::string, std::int32_t>;

// The entry of `key`, 0 when there is none; a look-up never adds an entry.
inline std::int32_t lan_widget_lookup(const LanWidgetMap& map, const std::string& key) {
    const auto found = map.find(key);
    return found == map.end() ? 0 : found->second;
}

class L3LanServices {
public:
    L3LanServices();
    virtual ~L3LanServices();
    L3LanServices(const L3LanServices&) = delete;
    L3LanServices& operator=(const L3LanServices&) = delete;

    // The slots, in order. Operations that answer success or failure return 1 or 0.
    virtual int offline_get_widgets_values(std::string sku, const std::vector<std::string>& names,
                                           std::vector<std::string>& values,
                                           const std::string& path);
    virtual int restore_factory_default(int index);
    virtual int get_widgets_values(int index, const std::vector<std::string>& names,
                                   std::vector<std::string>& values);
    virtual int set_widgets_values(int index, const std::vector<std::string>& names,
                                   const std::vector<std::string>& values);
    virtual int preview_set_widgets_values(int index, const std::vector<std::string>& names,
                                           const std::vector<std::string>& values);
    virtual int check_memory_selection(int index);
    virtual int program_file(int index, LanMemoryType memoryType, const std::string& path,
                             const std::uint8_t* mac);
    virtual int VerifyWidgetValues(int index, const std::string& names, std::string& result);
    virtual int OrvLANOpen(int index);
    virtual int lan_reg_read(int index, std::uint32_t address, std::uint32_t count,
                             std::uint32_t* values);
    virtual int lan_reg_write(int index, std::uint32_t address, std::uint32_t count,
                              const std::uint32_t* values);
    // `path` empty: the composed path of the dump is left in it.
    virtual int read_memory(int index, int otp, std::uint32_t size, std::string& path);
    virtual int eeprom_erase(int index);
    virtual int get_lan_memory(int index, std::string& memory);
    virtual int select_memory(int index, LanMemoryType memoryType);
    virtual int get_sku(int index, std::string& sku);
    virtual int lan_phy_read(int index, LanPhyRegSpec phyRegister, std::uint32_t count,
                             std::uint16_t* values);
    virtual int lan_pcie_reg_read(int index, std::uint32_t offset, std::uint16_t byteCount,
                                  std::uint8_t* bytes);
    virtual int lan_pcie_reg_write(int index, std::uint32_t offset, std::uint16_t count,
                                   const std::uint32_t* values);
    virtual int lan_phy_write(int index, LanPhyRegSpec phyRegister, std::uint32_t count,
                              const std::uint16_t* values);
    virtual int reset_device(int index);
    virtual void build_widget_tables(std::uint32_t familyCode);
    virtual void OrvLANClose(int index);
    virtual int program_widgets_values(int index, const std::vector<std::string>& names,
                                       const std::vector<std::string>& values, int program,
                                       const std::string& path);
    virtual int get_widgets_value(int index, std::string name, std::string& value);
    virtual int load_input_file(int index, int offline, LanMemoryType memoryType,
                                const std::string& path);
    virtual int program_image_block(int index, LanMemoryType memoryType);
    virtual int check_image_signature(int index, int read);
    virtual std::string format_usb_widget_value(LanAdapterRecord& record, std::string name,
                                                std::uint8_t size, std::uint8_t mask,
                                                std::uint8_t offset, std::int32_t kind);
    // A null text: no text given.
    virtual int OrvLANSetLinkMode(int index, const char* mode);
    virtual int OrvLANSetLinkState(int index, const char* state);
    virtual int OrvLANPing(int index, const std::string& destination, int loopback);
    virtual LanWidgetMap& get_widget_address_map();
    virtual LanWidgetMap& get_widget_mask_map();
    virtual LanWidgetMap& get_widget_size_map();
    virtual LanWidgetMap& get_widget_kind_map();
    virtual LanWidgetMap& get_widget_image_byte_map();
    virtual LanWidgetMap& get_widget_image_mask_map();
    virtual LanWidgetMap& get_widget_flag_byte_map();
    virtual LanWidgetMap& get_widget_flag_bit_map();
    virtual int get_mac_address(int index, std::string& mac);
    virtual int VerifyOTP(int index, std::uint32_t length);
    virtual int VerifyEEPROM(int index, std::uint32_t length);
    virtual int check_otp_writable(int index, LanAdapterRecord& record);
    virtual int set_widget_value(LanAdapterRecord& record, std::string name, std::string value,
                                 std::uint8_t size, std::uint8_t mask, std::uint8_t offset,
                                 std::int32_t kind);
    virtual std::string format_pcie_widget_value(LanAdapterRecord& record, std::string name,
                                                 std::uint8_t size, std::uint32_t mask,
                                                 std::uint16_t address, std::int32_t kind);
    virtual int get_src_ip(int index, std::string& address);
    virtual int get_mask_shift(std::uint32_t mask);

    std::map<std::string, std::string> m_skuFamilyMap;
    LanWidgetMap m_widgetAddressMap;
    LanWidgetMap m_widgetMaskMap;
    LanWidgetMap m_widgetSizeMap;
    LanWidgetMap m_widgetKindMap;
    LanWidgetMap m_widgetImageByteMap;
    LanWidgetMap m_widgetImageMaskMap;
    LanWidgetMap m_widgetFlagByteMap;
    LanWidgetMap m_widgetFlagBitMap;
    std::vector<std::string> m_widgetNames;
    // Only g_lanServices' table is used; a family object carries one like every object does.
    std::array<LanAdapterRecord, LAN_MAX_ADAPTERS> m_adapters;
};

// The one object whose table holds the adapters.
extern L3LanServices g_lanServices;

// The record of an adapter index (0 to 19) in g_lanServices.
LanAdapterRecord& lan_record(int index);

// A control device handle as the platform's device I/O hands it out. Both 0 and the invalid
// value count as no driver.
using LanDriverHandle = std::intptr_t;
inline constexpr LanDriverHandle LAN_INVALID_HANDLE = -1;
constexpr bool lan_driver_open(LanDriverHandle handle) {
    return handle != 0 && handle != LAN_INVALID_HANDLE;
}

extern LanDriverHandle g_qe1377Driver;
extern LanDriverHandle g_qe1677Driver;
// Adapters the last discovery of each family found.
extern std::uint32_t g_qe1377AdapterCount;
extern std::uint32_t g_qe1677AdapterCount;

// The code to report for an adapter after a failed operation.
LanLastError GetOrvLANLastErr(int index);

// The index 0 to 7 of the lowest set bit of a byte, 8 for 0.
int lowest_bit_of_byte(std::uint8_t byte);
