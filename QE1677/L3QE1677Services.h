#pragma once
// The services of the PCIe Gigabit controller family (QE1677). Each configuration item has a
// register view (where the running controller holds it: a MAC register or PCI configuration
// space) and an image view (its bits in the 512-byte QE1677ConfigImage). Reading an item reads
// the controller, or the image of an offline record; writing an item changes the image only.
//
// QE1677ConfigImage: byte 0 the signature, 1-6 the MAC address, 7-10 load-enable flags (one bit
// per item read from PCI configuration space), 11-37 packed PCI, MAC and LED settings, and from
// byte 38 the user init entries: six bytes each, starting at any byte that is not zero.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lan/L3LanServices.h"
#include "lan/LanFamilyServices.h"

inline constexpr std::size_t QE1677_USER_INIT_FIRST = 38;
inline constexpr std::size_t QE1677_USER_INIT_ENTRY = 6;
inline constexpr std::size_t QE1677_USER_INIT_LAST = LAN_IMAGE_SIZE - QE1677_USER_INIT_ENTRY;  // 506

class L3QE1677Services : public LanFamilyServices {
public:
    L3QE1677Services();

    // Configuration memories (the shared bodies do the rest).
    int select_memory(int index, LanMemoryType memoryType) override;
    int reset_device(int index) override;

    void build_widget_tables(std::uint32_t familyCode) override;
    int get_widgets_value(int index, std::string name, std::string& value) override;
    std::string format_pcie_widget_value(LanAdapterRecord& record, std::string name,
                                         std::uint8_t size, std::uint32_t mask,
                                         std::uint16_t address, std::int32_t kind) override;
    int set_widget_value(LanAdapterRecord& record, std::string name, std::string value,
                         std::uint8_t size, std::uint8_t mask, std::uint8_t imageByte,
                         std::int32_t kind) override;
    int get_mask_shift(std::uint32_t mask) override;

private:
    // The value text of an item; a device read that fails clears `ok`.
    std::string item_text(LanAdapterRecord& record, const std::string& name, std::uint8_t size,
                          std::uint32_t mask, std::uint16_t address, std::int32_t kind, bool& ok);

public:

    // Builds the image from item values; the OTP signature choice is the family's.
    int program_widgets_values(int index, const std::vector<std::string>& names,
                               const std::vector<std::string>& values, int program,
                               const std::string& path) override;

    // PCI configuration and link.
    int lan_pcie_reg_read(int index, std::uint32_t offset, std::uint16_t byteCount,
                          std::uint8_t* bytes) override;
    int lan_pcie_reg_write(int index, std::uint32_t offset, std::uint16_t count,
                           const std::uint32_t* values) override;
    int OrvLANSetLinkMode(int index, const char* mode) override;
    int OrvLANSetLinkState(int index, const char* state) override;
    // The ping and external loopback test (QE1677/ping).
    int OrvLANPing(int index, const std::string& destination, int loopback) override;
    int get_src_ip(int index, std::string& address) override;

protected:
    bool second_otp_image_fits(const LanAdapterRecord& record,
                               const std::uint8_t* otp) const override;
    int load_ini_file(int index, int offline, LanMemoryType memoryType,
                      const std::string& path) override;
};

// Discovery of the family: the device texts of the adapters found, the index shown as the
// adapter's index plus `indexOffset` (see lan_discover).
std::vector<std::string> get_QE1677_devices(int indexOffset = 0);
// Closes every QE1677 adapter and the family's control device.
void OrvPCIECloseAll();

// Stores in the record the instance ID of the adapter's network device, the one whose driver key
// the adapter's driver reports; 1 when found.
int get_device_instance_path(int index);
// Removes the adapter's device node and what lies below it, makes it ready again and has the
// tree re-enumerated, so the device starts anew; 1 when all of it was done.
int restart_pci_device(int index);

// The user init entries of an image as the item `userInitentry` reads:
// "START_OFFSET+<position>+<six bytes>" per entry, joined by "+"; empty when there is none.
std::string user_init_text(const LanImage& image);

// Stores the entries of a `userInitentry` value ("START_OFFSET", an offset, six bytes, all
// hexadecimal, joined by "+") into the image. An entry must lie wholly inside the user init
// area (offsets 38 to 506); a value naming any other offset is refused and stores nothing.
bool set_user_init_entries(LanAdapterRecord& record, std::string_view text);
