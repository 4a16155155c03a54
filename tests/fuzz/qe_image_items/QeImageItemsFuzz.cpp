// The configuration items of both Ethernet families read and written on any image, with any
// item and value text, and the QE1377 string operations on the same image.
//
// Input: 512 image bytes (missing ones are 0), a selector byte, an item byte, then the value.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "QE1377/L3QE1377Services.h"
#include "QE1377/QE1377Image.h"
#include "QE1677/L3QE1677Services.h"

namespace {

constexpr int kUsb = 0;
constexpr int kPcie = 1;

std::vector<std::string> g_names[2];

// Runs once per family, before any input. The record takes ownership of the services object, which
// then lives across all inputs.
void prepare(int index, L3LanServices* services, LanFamilyCode family, const char* prefix) {
    LanAdapterRecord& record = lan_record(index);
    record.familyCode = family;
    record.offline = 1;
    record.services.reset(services);
    // The tables must be built first, since the loop below takes its names from the address map
    // they fill.
    services->build_widget_tables(family);
    for (const auto& [key, address] : services->get_widget_address_map()) {
        // Keys are stored without the family prefix, so "QE1377_x" becomes "x"; setItem puts the
        // prefix back for its lookups.
        g_names[index].push_back(key.substr(std::string(prefix).size()));
    }
    // These three names are added whatever the address map holds, so the list is never empty and
    // the modulo by its size is always valid.
    g_names[index].push_back("userInitentry");
    g_names[index].push_back("SWModePolarity");
    g_names[index].push_back("unknown");
}

void setItem(LanAdapterRecord& record, const std::string& prefix, const std::string& name,
             const std::string& value, bool imageView) {
    L3LanServices& s = *record.services;
    const std::string key = prefix + name;
    // Only the low byte of a table entry is passed on: an entry of 0x123 arrives as 0x23.
    const auto low = [&](LanWidgetMap& map) { return static_cast<std::uint8_t>(lan_widget_lookup(map, key)); };
    // The image view swaps in the image's own mask and byte position; size and kind come from the
    // same tables in both views.
    s.set_widget_value(record, name, value, low(s.get_widget_size_map()),
                       low(imageView ? s.get_widget_image_mask_map() : s.get_widget_mask_map()),
                       low(imageView ? s.get_widget_image_byte_map() : s.get_widget_address_map()),
                       lan_widget_lookup(s.get_widget_kind_map(), key));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    prepare(kUsb, new L3QE1377Services, LAN_FAMILY_QE1377, "QE1377_");
    prepare(kPcie, new L3QE1677Services, LAN_FAMILY_QE1677, "QE1677_");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::size_t imageBytes = std::min(size, LAN_IMAGE_SIZE);
    const std::uint8_t selector = size > LAN_IMAGE_SIZE ? data[LAN_IMAGE_SIZE] : 0;
    const std::uint8_t item = size > LAN_IMAGE_SIZE + 1 ? data[LAN_IMAGE_SIZE + 1] : 0;
    // Built with an explicit length, so zero bytes inside the value are kept. An input of 514
    // bytes or fewer gives an empty value.
    const std::string value = size > LAN_IMAGE_SIZE + 2
        ? std::string(reinterpret_cast<const char*>(data) + LAN_IMAGE_SIZE + 2, size - LAN_IMAGE_SIZE - 2)
        : std::string();

    const int index = selector & 1 ? kPcie : kUsb;
    LanAdapterRecord& record = lan_record(index);
    // The record outlives each input, so without this reset a short input would run on bytes left
    // by the previous one.
    record.image = {};
    std::copy(data, data + imageBytes, record.image.begin());
    constexpr std::uint16_t kChips[] = {0x1377, 0x1374, 0x1327, 0x137A};
    // Bits 1 and 2 pick the chip for either family: selector 0x04 gives index 2, chip 0x1327.
    record.chipId = kChips[(selector >> 1) & 3];
    record.work.capacity = selector & 8 ? 256 : 512;

    const std::vector<std::string>& names = g_names[index];
    const std::string& name = names[item % names.size()];
    std::string text;
    // Reads the item from the raw input image; the same read at the end sees the image after the
    // writes.
    record.services->get_widgets_value(index, name, text);
    if (index == kUsb) {
        setItem(record, "QE1377_", name, value, false);
        read_image_strings(record);
        layout_image_strings(record, selector & 16 ? QE1377_STRINGS_QE1327 : QE1377_STRINGS_QE1377);
        // The first six image bytes double as the address argument, and null is passed when the
        // input is shorter than that.
        overwrite_mac_and_serial(record, size >= 6 ? data : nullptr, selector & 32 ? std::optional<std::string>(value) : std::nullopt);
    } else {
        setItem(record, "QE1677_", name, value, true);
        set_user_init_entries(record, value);
        user_init_text(record.image);
    }
    record.services->get_widgets_value(index, name, text);
    return 0;
}
