#pragma once
// The services of the USB 3.0 Gigabit bridge family (QE1377, QE1374, QE1327). Its configuration
// items are named fields of the adapter record's image; nothing here talks to the device.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lan/L3LanServices.h"

// How an item's field is read and written.
enum QE1377ItemKind : std::int32_t {
    QE1377_KIND_NUMBER = 0,      // number, or masked field of one byte
    QE1377_KIND_FLAG = 1,
    QE1377_KIND_WORD = 2,        // masked field of one byte, or a 16- or 32-bit word
    QE1377_KIND_NIBBLE = 3,
    QE1377_KIND_STRING = 4,      // length byte at the address, pointer byte behind it
    QE1377_KIND_DESCRIPTOR = 5,  // pointer byte at the address; the field at an offset in its block
};

struct QE1377Item {
    std::string_view name;
    std::uint8_t address;  // image byte of the field, or of a block's pointer byte
    std::uint32_t mask;    // bit mask in its byte, or for kind 5 the offset in the block
    std::uint8_t size;
    QE1377ItemKind kind;
};

class L3QE1377Services : public L3LanServices {
public:
    void build_widget_tables(std::uint32_t familyCode) override;
    int get_widgets_value(int index, std::string name, std::string& value) override;
    std::string format_usb_widget_value(LanAdapterRecord& record, std::string name,
                                        std::uint8_t size, std::uint8_t mask,
                                        std::uint8_t address, std::int32_t kind) override;
    int set_widget_value(LanAdapterRecord& record, std::string name, std::string value,
                         std::uint8_t size, std::uint8_t mask, std::uint8_t address,
                         std::int32_t kind) override;

    // Registers, PHY and the MAC address text.
    int lan_reg_read(int index, std::uint32_t address, std::uint32_t count,
                     std::uint32_t* values) override;
    int lan_reg_write(int index, std::uint32_t address, std::uint32_t count,
                      const std::uint32_t* values) override;
    int lan_phy_read(int index, LanPhyRegSpec phyRegister, std::uint32_t count,
                     std::uint16_t* values) override;
    int lan_phy_write(int index, LanPhyRegSpec phyRegister, std::uint32_t count,
                      const std::uint16_t* values) override;
    int get_mac_address(int index, std::string& mac) override;
};

// The low bytes of `count` bytes of 16-bit characters (a NUL stays a character of the text).
std::string utf16_to_text(const std::uint8_t* bytes, std::size_t count);
