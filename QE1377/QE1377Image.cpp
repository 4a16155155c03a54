/*
 * Reads and rewrites the string descriptors and movable blocks of the configuration image in an
 * adapter record. Block access goes through blockStart, which applies the pointer rule, and
 * qe1377_block_field, which adds the bounds test. qe1377_layout_strings works on a copy and
 * replaces the image once everything fits. overwrite_mac_and_serial combines these parts: it
 * changes a serial of equal length in place, and otherwise reads the strings, exchanges one and
 * lays them all out again.
 */
#include "QE1377/QE1377Image.h"

#include <algorithm>
#include <vector>

#include "lan/LanErrors.h"

namespace {

constexpr std::size_t kOptionalBlocks[] = {
    QE1377_PAIR_WAKE_FILTER,
    QE1377_PAIR_LTM,
    QE1377_PAIR_TEST_BUS,
};

constexpr std::size_t kDescriptorLengths[] = {
    QE1377_PAIR_BOS,
    QE1377_PAIR_SS_DEVICE,
    QE1377_PAIR_SS_CONFIG,
    QE1377_PAIR_HS_DEVICE,
    QE1377_PAIR_HS_CONFIG,
    QE1377_EXTRA_LENGTH,
};

// The byte the pointer at `pointerAt` names, if it names one.
std::optional<std::size_t> blockStart(const LanImage& image, std::size_t pointerAt) {
    const std::uint8_t pointer = image[pointerAt];
    const std::uint8_t base = qe1377_pointer_base(image);
    // The second test also keeps the subtraction below from going negative in a second OTP image.
    if (pointer == 0 || pointer < base) {
        return std::nullopt;
    }
    // With base 0x80, pointer 0xE0 gives 2 * 0x60 = byte 0xC0; in a first image the same byte has
    // pointer 0x60.
    return 2 * static_cast<std::size_t>(pointer - base);
}

// The inverse of blockStart. The offset must be even, because a pointer counts words and the
// division would drop an odd byte.
std::uint8_t storedPointer(std::size_t byteOffset, std::uint8_t base) {
    return static_cast<std::uint8_t>(byteOffset / 2 + base);
}

std::uint16_t utf16Unit(char c) {
    // Going through unsigned char keeps a character above 0x7F from being sign-extended into the
    // high byte of the unit.
    return static_cast<unsigned char>(c);
}

// The characters of a string descriptor whose header is at `at`.
void putCharacters(LanImage& image, std::size_t at, const std::string& text) {
    for (std::size_t k = 0; k < text.size(); ++k) {
        const std::uint16_t unit = utf16Unit(text[k]);
        image[at + 2 + 2 * k] = static_cast<std::uint8_t>(unit);
        image[at + 3 + 2 * k] = static_cast<std::uint8_t>(unit >> 8);
    }
}

void putDescriptor(LanImage& image, std::size_t at, const std::string& text) {
    // The length includes the two header bytes: five characters give 12, and 126 characters give
    // 254, the largest even value a byte holds.
    image[at] = static_cast<std::uint8_t>(2 + 2 * text.size());
    image[at + 1] = 0x03;  // string descriptor
    putCharacters(image, at, text);
}

}  // namespace

std::uint8_t qe1377_pointer_base(const LanImage& image) {
    return image[0] == LAN_SIGNATURE_OTP_SECOND ? QE1377_SECOND_IMAGE_BASE : 0;
}

std::optional<std::size_t> qe1377_block_field(const LanImage& image, std::size_t pointerAt,
                                              std::size_t offset, std::size_t size) {
    const auto start = blockStart(image, pointerAt);
    if (!start || *start + offset + size > LAN_IMAGE_SIZE) {
        return std::nullopt;
    }
    return *start + offset;
}

std::size_t qe1377_string_area_start(const LanImage& image) {
    std::size_t start = QE1377_DESCRIPTOR_AREA;
    for (std::size_t length : kDescriptorLengths) {
        start += image[length];
    }
    // Rounds up to an even byte, which a word pointer can name: 0x91 becomes 0x92.
    return (start + 1) & ~std::size_t{1};
}

LanImageStrings qe1377_read_strings(const LanImage& image) {
    LanImageStrings strings;
    for (std::size_t s = 0; s < LAN_STRING_COUNT; ++s) {
        const std::size_t pair = qe1377_string_pair(s);
        const std::size_t length = image[pair];
        const auto at = qe1377_block_field(image, pair + 1, 0, length);
        if (length == 0 || !at) {
            continue;
        }
        std::string text;
        // The header counts as one unit of length / 2, so a length of 12 gives 6 and k runs from 0
        // to 4, five characters.
        for (std::size_t k = 0; k + 2 <= length / 2; ++k) {
            text += static_cast<char>(image[*at + 2 + 2 * k]);
        }
        strings[s] = std::move(text);
    }
    return strings;
}

std::optional<std::size_t> qe1377_layout_strings(LanImage& image, const LanImageStrings& strings,
                                                 std::size_t start, std::size_t limit) {
    limit = std::min(limit, LAN_IMAGE_SIZE);
    const std::uint8_t base = qe1377_pointer_base(image);

    // The optional blocks lie behind the strings, so they move with them.
    struct Block {
        std::size_t pair;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Block> blocks;
    // A block with length 0, or one that does not lie inside the image, is not collected and so
    // keeps its pair as it is.
    for (std::size_t pair : kOptionalBlocks) {
        const std::size_t length = image[pair];
        const auto at = qe1377_block_field(image, pair + 1, 0, length);
        if (length != 0 && at) {
            blocks.push_back({pair, {image.begin() + *at, image.begin() + *at + length}});
        }
    }

    // The copy keeps the caller's image untouched when a later string or block does not fit.
    LanImage laid = image;
    std::size_t at = (start + 1) & ~std::size_t{1};
    for (std::size_t s = 0; s < LAN_STRING_COUNT; ++s) {
        const std::size_t pair = qe1377_string_pair(s);
        if (!strings[s]) {
            laid[pair] = 0;
            laid[pair + 1] = 0;
            continue;
        }
        const std::size_t length = 2 + 2 * strings[s]->size();
        if (strings[s]->size() > QE1377_MAX_STRING || at + length > limit) {
            return std::nullopt;
        }
        laid[pair] = static_cast<std::uint8_t>(length);
        laid[pair + 1] = storedPointer(at, base);
        putDescriptor(laid, at, *strings[s]);
        at += length;
    }
    for (const Block& block : blocks) {
        if (at + block.bytes.size() > limit) {
            return std::nullopt;
        }
        std::copy(block.bytes.begin(), block.bytes.end(), laid.begin() + at);
        laid[block.pair + 1] = storedPointer(at, base);
        // The stored length stays exact; just the next position is rounded up to even, so that a
        // pointer can name it.
        at += (block.bytes.size() + 1) & ~std::size_t{1};
    }
    image = laid;
    return at;
}

bool read_image_strings(LanAdapterRecord& record) {
    record.work.strings = qe1377_read_strings(record.image);
    return true;
}

bool layout_image_strings(LanAdapterRecord& record, std::size_t start) {
    const auto end = qe1377_layout_strings(record.image, record.work.strings, start,
                                           record.work.capacity);
    if (!end) {
        return false;
    }
    record.work.bytesUsed = static_cast<std::uint32_t>(*end);
    return true;
}

bool overwrite_mac_and_serial(LanAdapterRecord& record, const std::uint8_t* mac,
                              const std::optional<std::string>& serial) {
    LanImage& image = record.image;
    if (mac != nullptr) {
        std::copy(mac, mac + 6, image.begin() + 1);
    }
    if (!serial) {
        record.work.strings[LAN_STRING_SERIAL].reset();
        image[QE1377_PAIR_SERIAL] = 0;
        image[QE1377_PAIR_SERIAL + 1] = 0;
        // Both device descriptors also lose their serial index, so they no longer refer to a
        // string that is gone.
        for (std::size_t device : {QE1377_PAIR_SS_DEVICE, QE1377_PAIR_HS_DEVICE}) {
            // The three index bytes follow each other, so the serial's is 14 + 2 = 16.
            const std::size_t serialIndex = QE1377_DEVICE_INDEX_MANUFACTURER + LAN_STRING_SERIAL;
            if (const auto at = qe1377_block_field(image, device + 1, serialIndex, 1)) {
                image[*at] = 0;
            }
        }
        return true;
    }

    const std::size_t length = image[QE1377_PAIR_SERIAL];
    const auto stored = qe1377_block_field(image, QE1377_PAIR_SERIAL + 1, 0, length);
    // With an equal length no pointer or length byte has to change. The length >= 2 test comes
    // before length / 2 - 1, which would wrap around for 0.
    if (stored && length >= 2 && serial->size() == length / 2 - 1) {
        putCharacters(image, *stored, *serial);
        return true;
    }

    // The other four texts must come from the image first, because the layout writes all five from
    // work.strings and clears the pair of an absent one.
    read_image_strings(record);
    record.work.strings[LAN_STRING_SERIAL] = *serial;
    std::size_t start = 0;
    switch (record.chipId) {
    case 0x1377:
    case 0x1374: start = QE1377_STRINGS_QE1377; break;
    case 0x1327: start = QE1377_STRINGS_QE1327; break;
    default: break;  // no string area is known for other chips
    }
    // The start was left at 0 for an unknown chip, which fails here in the same way as a layout
    // that does not fit.
    if (start == 0 || !layout_image_strings(record, start)) {
        record.lastError = QE1377_ERROR_FAIL;
        return false;
    }
    return true;
}

std::size_t qe1377_image_size(const std::uint8_t* image) {
    constexpr std::size_t kLengths[] = {0x25, 0x27, 0x29, 0x2B, 0x2D, 0x2F, 0x31,
                                        0x33, 0x35, 0x37, 0x3D, 0x3F, 0x41, QE1377_EXTRA_LENGTH};
    std::size_t size = QE1377_DESCRIPTOR_AREA;
    for (const std::size_t at : kLengths) size += image[at];
    return size;
}

bool qe1377_second_image_fits(const std::uint8_t* image) {
    return qe1377_image_size(image) <= 256;
}
