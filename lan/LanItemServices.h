#pragma once
// The item value services of both families: reading an adapter's configuration image and
// answering item values from it, applying item values to the image, writing the configuration
// file "bLANConfig.bin" and programming the image, previewing that without touching the adapter,
// the verification text of a list of items, and item values of an image file without a device.
// The operations themselves are LanFamilyServices' (lan/LanItemServices.cpp); what differs
// between the families (encoding single items, program_widgets_values with the signature choice
// of an OTP target) stays in the family classes, which build on the helpers here.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lan/L3LanServices.h"
#include "lan/LanControlClient.h"

// The configuration image the adapter runs from, into its record: 512 bytes of EEPROM (also a
// MAC-only one), the whole OTP for the first OTP image, and for the second the OTP's upper half
// as image bytes 0-255 with 0xF7 as signature and bytes 256-511 cleared. False, with nothing
// read, for an adapter that runs from no configuration; false when a read fails.
bool lan_read_device_image(const LanFamilyRow& family, int index);

// Names and values are paired by position: lists of unequal length are refused before anything
// is read or written (logged with the operation's name).
bool lan_item_lists_match(const char* operation, const std::vector<std::string>& names,
                          const std::vector<std::string>& values);

// The start of program_widgets_values for both families: the lists paired, the signature gate
// passed (its refusal logged) and every item stored into the record's image with the size, mask,
// place and kind the maps of the record's family object give: a PCIe item at its image byte and
// image mask, a bridge item at its address and mask. `ownItem` (may be null) stores the items a
// family parses itself and tells whether it took the item. False when the program must stop.
using LanOwnItem = bool (*)(LanAdapterRecord& record, const std::string& name,
                            const std::string& value);
bool lan_apply_items(L3LanServices& self, int index, const std::vector<std::string>& names,
                     const std::vector<std::string>& values, int program, LanOwnItem ownItem);

// The end of program_widgets_values, once the image is built and its bytes used set: the
// configuration file (at most the image's 512 bytes) and, when `program` is 1 and no preview
// runs, the image into the selected memory. For an OTP target the data go first and the
// signature byte last, so a failed data write leaves OTP byte 0 as it was.
int lan_store_items_image(const LanFamilyRow& family, int index, int program,
                          const std::string& path);
// "No free bytes in OTP" or "Invalid signature in OTP", with 0x6005 / 0x6006 or 0x6008 /
// 0x6009 as the adapter has an EEPROM or not. Always 0.
int lan_refuse_otp_full(LanAdapterRecord& record);
int lan_refuse_otp_signature(LanAdapterRecord& record);

// The verification text of one value: a string item's text ("NULL" when empty), else the value
// read as an unsigned 32-bit number with the automatic base ("%x" after "0x"); `hexadecimal`
// reads it as hexadecimal digits (the QE1377 configuration flag words).
std::string lan_verify_value(std::string_view value, bool stringItem, bool hexadecimal);

// "QE" and four hexadecimal digits (the chip ID): the only SKU texts that name a default image
// file in the folder "UI", so the text can never lead the path out of the folder.
bool lan_default_image_sku(std::string_view sku);
