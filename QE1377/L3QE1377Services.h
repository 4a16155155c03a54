#pragma once
// The services of the USB 3.0 Gigabit bridge family (QE1377, QE1374, QE1327). Its configuration
// items are named fields of the adapter record's image; nothing here talks to the device.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lan/L3LanServices.h"
#include "lan/LanFamilyServices.h"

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

class L3QE1377Services : public LanFamilyServices {
public:
    L3QE1377Services();

    // Configuration memories (the shared bodies do the rest).
    int select_memory(int index, LanMemoryType memoryType) override;
    int reset_device(int index) override;

    void build_widget_tables(std::uint32_t familyCode) override;
    int get_widgets_value(int index, std::string name, std::string& value) override;
    std::string format_usb_widget_value(LanAdapterRecord& record, std::string name,
                                        std::uint8_t size, std::uint8_t mask,
                                        std::uint8_t address, std::int32_t kind) override;
    int set_widget_value(LanAdapterRecord& record, std::string name, std::string value,
                         std::uint8_t size, std::uint8_t mask, std::uint8_t address,
                         std::int32_t kind) override;

    // Builds the image from item values; the OTP signature choice is the family's.
    int program_widgets_values(int index, const std::vector<std::string>& names,
                               const std::vector<std::string>& values, int program,
                               const std::string& path) override;


protected:
    bool second_otp_image_fits(const LanAdapterRecord& record,
                               const std::uint8_t* otp) const override;
    int load_ini_file(int index, int offline, LanMemoryType memoryType,
                      const std::string& path) override;
};

// Discovery of the family: the device texts of the adapters found (see lan_discover).
std::vector<std::string> get_qe1377_devices();
// Closes every QE1377 adapter and the family's control device.
void OrvLANCloseAll();

// Programming for batch runs: as program_file, with the serial text (none keeps the image's)
// and the MAC address (none keeps the image's) put into the image before it is written.
int program_file_with_serial(int index, LanMemoryType memoryType, const std::string& path,
                             const std::optional<std::string>& serial, const std::uint8_t* mac);

// The low bytes of `count` bytes of 16-bit characters (a NUL stays a character of the text).
std::string utf16_to_text(const std::uint8_t* bytes, std::size_t count);
