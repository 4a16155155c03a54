#pragma once
// Globally unique identifiers: device classes and device interface classes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kern {

struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};

    friend bool operator==(const Guid&, const Guid&) = default;
};

// The network adapters' device interface class: NDIS registers one for each adapter it runs.
constexpr Guid kGuidDeviceInterfaceNet{
    0xCAC88484, 0x7515, 0x4C03, {0x82, 0xE6, 0x71, 0xA8, 0x7A, 0xBA, 0xC3, 0x61}};

enum class GuidCase { Upper, Lower };

// "{36FC9E60-C465-11CF-8056-444553540000}": class keys name a class in upper case, device
// interface paths carry the interface class in lower case.
std::string guidText(const Guid& guid, GuidCase letters = GuidCase::Upper);
// A GUID in braces, its letters in either case; nothing when the text is none.
std::optional<Guid> parseGuid(std::string_view text);

}  // namespace kern
