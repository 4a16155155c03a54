#pragma once
// The QE1377 configuration image: 512 bytes with fixed fields up to byte 97, then USB
// descriptors, the string descriptors and up to three optional blocks, located through fifteen
// (length, word pointer) pairs.
//
// Pointer rule: a pointer byte P names image byte 2P. In a second OTP image (byte 0 is 0xF7) the
// image sits in the OTP's upper half, so a pointer holds the word offset plus 0x80 and a pointer
// below 0x80 names nothing in the image. Pointer 0 always means the block is absent.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "lan/LanAdapterRecord.h"

// The length byte of each (length, pointer) pair; the pointer byte follows it.
enum QE1377Pair : std::size_t {
    QE1377_PAIR_MANUFACTURER = 0x25,
    QE1377_PAIR_PRODUCT = 0x27,
    QE1377_PAIR_SERIAL = 0x29,
    QE1377_PAIR_CONFIGURATION = 0x2B,
    QE1377_PAIR_INTERFACE = 0x2D,
    QE1377_PAIR_BOS = 0x2F,
    QE1377_PAIR_SS_DEVICE = 0x31,
    QE1377_PAIR_SS_CONFIG = 0x33,
    QE1377_PAIR_HS_DEVICE = 0x35,
    QE1377_PAIR_HS_CONFIG = 0x37,
    QE1377_PAIR_FS_DEVICE = 0x39,
    QE1377_PAIR_FS_CONFIG = 0x3B,
    QE1377_PAIR_WAKE_FILTER = 0x3D,
    QE1377_PAIR_LTM = 0x3F,
    QE1377_PAIR_TEST_BUS = 0x41,
};
// A length byte outside the pairs that still counts among the descriptors' lengths.
inline constexpr std::size_t QE1377_EXTRA_LENGTH = 0x46;

inline constexpr std::size_t QE1377_DESCRIPTOR_AREA = 98;
inline constexpr std::size_t QE1377_STRINGS_QE1377 = 0xC0;  // also QE1374
inline constexpr std::size_t QE1377_STRINGS_QE1327 = 0x92;
inline constexpr std::uint8_t QE1377_SECOND_IMAGE_BASE = 0x80;
// A string descriptor's length byte holds 2 + 2n.
inline constexpr std::size_t QE1377_MAX_STRING = 126;

// Fields of a device descriptor that the string code touches.
inline constexpr std::size_t QE1377_DEVICE_INDEX_MANUFACTURER = 14;  // then product, serial
inline constexpr std::size_t QE1377_CONFIG_ATTRIBUTES = 7;           // bmAttributes

constexpr std::size_t qe1377_string_pair(std::size_t string) {
    return QE1377_PAIR_MANUFACTURER + 2 * string;
}

// 0x80 in a second OTP image, else 0.
std::uint8_t qe1377_pointer_base(const LanImage& image);

// The image byte of `size` bytes at `offset` inside the block named by the pointer byte at
// `pointerAt`, when the block is there and those bytes lie inside the image.
std::optional<std::size_t> qe1377_block_field(const LanImage& image, std::size_t pointerAt,
                                              std::size_t offset, std::size_t size);

// Where the strings begin: behind the descriptors the pairs give lengths for (the optional
// blocks lie behind the strings and do not count).
std::size_t qe1377_string_area_start(const LanImage& image);

// The five strings of an image. A string is absent when its length byte is 0 or its descriptor
// does not lie inside the image; characters are the low bytes of the 16-bit units.
LanImageStrings qe1377_read_strings(const LanImage& image);

// Lays `strings` from byte `start` one behind the other and moves the optional blocks directly
// behind them, all below `limit` (at most 512). Returns the end of the content, or nothing with
// the image unchanged when something would not fit.
std::optional<std::size_t> qe1377_layout_strings(LanImage& image, const LanImageStrings& strings,
                                                 std::size_t start, std::size_t limit);

// Replaces the record's five string texts by those of its image.
bool read_image_strings(LanAdapterRecord& record);

// Lays the record's five string texts from byte `start` (0xC0 or 0x92) within the record's
// capacity, keeping the optional blocks behind them; sets the string pairs and `bytesUsed`.
bool layout_image_strings(LanAdapterRecord& record, std::size_t start);

// For batch programming: puts the MAC (six bytes, or none) into the image, and the serial
// (none removes it). A serial of the stored length is written in place; any other lays the
// strings out again. A layout that does not fit leaves last error 1.
bool overwrite_mac_and_serial(LanAdapterRecord& record, const std::uint8_t* mac,
                              const std::optional<std::string>& serial);

// The bytes of an image built from item values: 98 and the length bytes of the strings, the
// descriptors and the optional blocks (pairs 0x25-0x37 and 0x3D-0x41, and byte 0x46; the
// full-speed pairs share the high-speed storage and do not count).
std::size_t qe1377_image_size(const std::uint8_t* image);
// Whether an OTP holding a first image (its bytes in `image`) leaves room for a second one: the
// first image's size at most 256, so it ends before the OTP's upper half.
bool qe1377_second_image_fits(const std::uint8_t* image);
