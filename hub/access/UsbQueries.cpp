/*
 * Answers single questions about host controllers, hubs and device nodes, keeping no state between
 * calls. The name queries share askName, which asks once for the length and once for the text,
 * then hands the UTF-16 to utf8. The port queries put the port number into the request record, and
 * the same record receives the answer. A driver key name obtained this way can be given to
 * findDeviceNodeByDriverKey, whose node then serves nodeProperty and nodeInstanceId. Failure comes
 * out as an empty optional, an empty string or node 0, so a caller that needs the system's reason
 * must ask for it separately.
 */
#include "hub/access/UsbQueries.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace usb_query {

// Names come back as UTF-16 behind a length word; the system's names are plain ASCII, but any
// other character is kept as UTF-8 rather than cut to a byte.
std::string utf8(const char16_t* text, std::size_t units) {
    std::string out;
    out.reserve(units);  // a name is ASCII but for rare characters
    for (std::size_t i = 0; i < units && text[i] != 0; ++i) {
        char32_t c = text[i];
        // A high surrogate followed by a low one makes one character, and the extra ++i consumes
        // the second unit. For D83D DE00 the sum is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
        // i + 1 < units test keeps the look-ahead inside the text.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // Two bytes carry 5 + 6 bits: U+00E9 becomes C3 A9.
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // Three bytes carry 4 + 6 + 6 bits: U+20AC becomes E2 82 AC.
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

namespace {

// A name request: the bare record first to learn the length, then the whole record. Requests
// about a port start their record with the port number, before the length word.
std::optional<std::string> askName(plat::Handle device, std::uint32_t code,
                                   std::optional<std::uint32_t> port) {
    // Without a port the length word is at 0 and the name at 4; with one they are at 4 and 8,
    // behind the port number.
    const std::size_t lengthOffset = port ? 4 : 0;
    const std::size_t nameOffset = lengthOffset + 4;
    std::vector<std::byte> record(nameOffset + sizeof(char16_t));
    if (port) std::memcpy(record.data(), &*port, 4);
    std::uint32_t returned = 0;
    const auto size = [&] { return static_cast<std::uint32_t>(record.size()); };
    if (!plat::deviceIoControl(device, code, record.data(), size(), record.data(), size(),
                               &returned)) {
        return std::nullopt;
    }
    std::uint32_t actualLength = 0;
    std::memcpy(&actualLength, record.data() + lengthOffset, 4);
    // The reported length covers the whole record, header included, so a length that ends at or
    // before the name means there is none. That is a successful empty answer, distinct from the
    // nullopt of a failed request.
    if (actualLength <= nameOffset) return std::string();
    // Resizing with assign also zeroes the record, so the port number has to be put in again
    // before the second request.
    record.assign(actualLength, std::byte{0});
    if (port) std::memcpy(record.data(), &*port, 4);
    if (!plat::deviceIoControl(device, code, record.data(), size(), record.data(), size(),
                               &returned)) {
        return std::nullopt;
    }
    // The name is measured by what the second request returned, not by the length announced
    // before. With a port, 28 bytes returned give (28 - 8) / 2 = 10 units. The comparison keeps
    // the unsigned subtraction from wrapping when the answer is shorter than the header. A
    // terminating zero among the units is dropped by utf8.
    std::vector<char16_t> name((returned > nameOffset ? returned - nameOffset : 0) /
                               sizeof(char16_t));
    std::memcpy(name.data(), record.data() + nameOffset, name.size() * sizeof(char16_t));
    return utf8(name.data(), name.size());
}

}  // namespace

std::optional<std::string> hcdDriverKeyName(plat::Handle controller) {
    return askName(controller, kern::kIoctlGetHcdDriverKeyName, std::nullopt);
}

std::optional<std::string> rootHubName(plat::Handle controller) {
    return askName(controller, kern::kIoctlUsbGetRootHubName, std::nullopt);
}

std::optional<std::uint8_t> portCount(plat::Handle hub) {
    kern::UsbNodeInformation information{};
    std::uint32_t returned = 0;
    if (!plat::deviceIoControl(hub, kern::kIoctlUsbGetNodeInformation, &information,
                               sizeof information, &information, sizeof information, &returned)) {
        return std::nullopt;
    }
    return information.hubInformation.hubDescriptor.bNumberOfPorts;
}

std::optional<kern::UsbDeviceDescriptor> portDeviceDescriptor(plat::Handle hub, std::uint32_t port) {
    // Packed, because request and answer are one block of bytes and the descriptor must start
    // directly behind the request, without padding.
    struct {
        kern::UsbDescriptorRequest request;
        kern::UsbDeviceDescriptor descriptor;
    } __attribute__((packed)) buffer{};
    buffer.request.connectionIndex = port;
    // 0x80 asks for a standard device-to-host transfer from the device itself. The descriptor type
    // belongs in the high byte of wValue; the low byte, the descriptor index, stays 0.
    buffer.request.setupPacket = {0x80, kern::kUsbRequestGetDescriptor,
                                  kern::kUsbDeviceDescriptorType << 8, 0,
                                  sizeof(kern::UsbDeviceDescriptor)};
    std::uint32_t returned = 0;
    // The returned count includes the request header, so it is compared with the whole buffer. A
    // shorter answer would leave trailing descriptor fields at zero and is therefore refused even
    // though the call succeeded.
    if (!plat::deviceIoControl(hub, kern::kIoctlUsbGetDescriptorFromNodeConnection, &buffer,
                               sizeof buffer, &buffer, sizeof buffer, &returned) ||
        returned < sizeof buffer) {
        return std::nullopt;
    }
    return buffer.descriptor;
}

std::optional<std::string> portDriverKeyName(plat::Handle hub, std::uint32_t port) {
    return askName(hub, kern::kIoctlUsbGetNodeConnectionDriverKeyName, port);
}

std::optional<std::string> portHubName(plat::Handle hub, std::uint32_t port) {
    return askName(hub, kern::kIoctlUsbGetNodeConnectionName, port);
}

std::optional<kern::UsbNodeConnectionInformationEx> portConnectionInformation(plat::Handle hub,
                                                                              std::uint32_t port) {
    kern::UsbNodeConnectionInformationEx information{};
    // The port goes in through the same structure that the answer fills.
    information.connectionIndex = port;
    std::uint32_t returned = 0;
    if (!plat::deviceIoControl(hub, kern::kIoctlUsbGetNodeConnectionInformationEx, &information,
                               sizeof information, &information, sizeof information, &returned)) {
        return std::nullopt;
    }
    return information;
}

plat::DevInst findDeviceNodeByDriverKey(const std::string& driverKey) {
    plat::DevInst root = 0;
    // An empty key is refused before the search, since it would match any node whose driver
    // property reads as empty text.
    if (driverKey.empty()) return 0;
    if (plat::cmLocateDevNode(root) != plat::kCrSuccess) return 0;
    // Depth first, without recursion: the tree may be deep and the search runs once per port.
    // One list of the nodes still to visit and one text for their driver keys serve the whole
    // search.
    std::vector<plat::DevInst> pending{root};
    // The text is reused from node to node; it is compared only after a successful read, so a
    // value left by an earlier node cannot match.
    std::string driver;
    while (!pending.empty()) {
        const plat::DevInst node = pending.back();
        pending.pop_back();
        if (plat::cmGetDevNodeRegistryProperty(node, plat::DeviceProperty::Driver, driver) ==
                plat::kCrSuccess &&
            driver == driverKey) {
            return node;
        }
        // The children in reverse, so the first is visited next.
        const std::size_t first = pending.size();
        plat::DevInst child = 0;
        // Each sibling is found from the one before it, and the first call that does not succeed
        // ends the list.
        for (plat::ConfigRet r = plat::cmGetChild(child, node); r == plat::kCrSuccess;
             r = plat::cmGetSibling(child, child)) {
            pending.push_back(child);
        }
        // Only the children just added are turned round. Children A, B, C are pushed in that order
        // and become C, B, A, so pop_back yields A next and its descendants are visited before B.
        std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end());
    }
    return 0;
}

std::string nodeProperty(plat::DevInst node, plat::DeviceProperty property) {
    std::string value;
    // An unreadable property and an empty one look the same to the caller.
    if (plat::cmGetDevNodeRegistryProperty(node, property, value) != plat::kCrSuccess) return {};
    return value;
}

std::string nodeInstanceId(plat::DevInst node) {
    std::string id;
    if (plat::cmGetDeviceId(node, id) != plat::kCrSuccess) return {};
    return id;
}

}  // namespace usb_query
