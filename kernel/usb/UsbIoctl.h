#pragma once
// The I/O control requests that user mode sends to USB host controllers and hubs, and the byte
// layouts of their buffers. Both sides use these records: the tools fill and read them, the bus
// stand-ins answer in them. Every record is packed, as the system lays them out, and its size is
// checked below, so a field of the wrong width cannot slip in.
//
// Names come back as UTF-16 text behind a length word: `actualLength` is the size in bytes of the
// whole record with the name and its terminating NUL. A caller asks with the bare record first,
// learns the length, and asks again with a buffer that large; an answer that does not fit is cut
// to the bare record with only the length filled in.

#include <cstdint>

#include "kernel/Guid.h"
#include "kernel/IoControl.h"

namespace kern {

// The device interface classes by which user mode finds host controllers and hubs.
constexpr Guid kGuidDeviceInterfaceUsbHostController{
    0x3ABF6F2D, 0x71C4, 0x462A, {0x8A, 0x92, 0x1E, 0x68, 0x61, 0xE6, 0xAF, 0x27}};
constexpr Guid kGuidDeviceInterfaceUsbHub{
    0xF18A0E88, 0xC30C, 0x11D0, {0x88, 0x15, 0x00, 0xA0, 0xC9, 0x06, 0xBE, 0xD8}};

constexpr std::uint32_t kFileDeviceUsb = 0x22;

constexpr std::uint32_t usbControlCode(std::uint32_t function) {
    return controlCode(kFileDeviceUsb, function, TransferMethod::Buffered, kFileAnyAccess);
}

// Asked of a hub. Shares its code with kIoctlUsbGetRootHubName: which one is meant depends on
// the device it is sent to.
constexpr std::uint32_t kIoctlUsbGetNodeInformation = usbControlCode(258);            // 0x220408
constexpr std::uint32_t kIoctlUsbGetDescriptorFromNodeConnection = usbControlCode(260);  // 0x220410
constexpr std::uint32_t kIoctlUsbGetNodeConnectionName = usbControlCode(261);         // 0x220414
constexpr std::uint32_t kIoctlUsbGetNodeConnectionDriverKeyName = usbControlCode(264);  // 0x220420
constexpr std::uint32_t kIoctlUsbGetNodeConnectionInformationEx = usbControlCode(274);  // 0x220448
// Asked of a host controller.
constexpr std::uint32_t kIoctlUsbGetRootHubName = usbControlCode(258);  // 0x220408
constexpr std::uint32_t kIoctlGetHcdDriverKeyName = usbControlCode(265);  // 0x220424

static_assert(kIoctlUsbGetNodeInformation == 0x220408);
static_assert(kIoctlUsbGetNodeConnectionInformationEx == 0x220448);
static_assert(kIoctlGetHcdDriverKeyName == 0x220424);

// Standard USB values the answers carry.
constexpr std::uint8_t kUsbDeviceDescriptorType = 0x01;
constexpr std::uint8_t kUsbInterfaceDescriptorType = 0x04;
constexpr std::uint8_t kUsbEndpointDescriptorType = 0x05;
constexpr std::uint8_t kUsbHubDescriptorType = 0x29;
constexpr std::uint8_t kUsbRequestGetDescriptor = 0x06;
constexpr std::uint8_t kUsbHubClass = 0x09;

// UsbNodeInformation::nodeType of a hub.
constexpr std::uint32_t kUsbNodeHub = 0;

// UsbNodeConnectionInformationEx::speed
enum class UsbSpeed : std::uint8_t { Low = 0, Full = 1, High = 2, Super = 3 };

// UsbNodeConnectionInformationEx::connectionStatus
constexpr std::uint32_t kUsbNoDeviceConnected = 0;
constexpr std::uint32_t kUsbDeviceConnected = 1;

#pragma pack(push, 1)

struct UsbDeviceDescriptor {
    std::uint8_t bLength;
    std::uint8_t bDescriptorType;
    std::uint16_t bcdUSB;
    std::uint8_t bDeviceClass;
    std::uint8_t bDeviceSubClass;
    std::uint8_t bDeviceProtocol;
    std::uint8_t bMaxPacketSize0;
    std::uint16_t idVendor;
    std::uint16_t idProduct;
    std::uint16_t bcdDevice;
    std::uint8_t iManufacturer;
    std::uint8_t iProduct;
    std::uint8_t iSerialNumber;
    std::uint8_t bNumConfigurations;
};

struct UsbInterfaceDescriptor {
    std::uint8_t bLength;
    std::uint8_t bDescriptorType;
    std::uint8_t bInterfaceNumber;
    std::uint8_t bAlternateSetting;
    std::uint8_t bNumEndpoints;
    std::uint8_t bInterfaceClass;
    std::uint8_t bInterfaceSubClass;
    std::uint8_t bInterfaceProtocol;
    std::uint8_t iInterface;
};

struct UsbEndpointDescriptor {
    std::uint8_t bLength;
    std::uint8_t bDescriptorType;
    std::uint8_t bEndpointAddress;
    std::uint8_t bmAttributes;
    std::uint16_t wMaxPacketSize;
    std::uint8_t bInterval;
};

// IOCTL_GET_HCD_DRIVERKEY_NAME, output.
struct UsbHcdDriverKeyName {
    std::uint32_t actualLength;
    char16_t driverKeyName[1];
};

// IOCTL_USB_GET_ROOT_HUB_NAME, output: the root hub's symbolic name, without "\??\".
struct UsbRootHubName {
    std::uint32_t actualLength;
    char16_t rootHubName[1];
};

struct UsbHubDescriptor {
    std::uint8_t bDescriptorLength;
    std::uint8_t bDescriptorType;
    std::uint8_t bNumberOfPorts;
    std::uint16_t wHubCharacteristics;
    std::uint8_t bPowerOnToPowerGood;
    std::uint8_t bHubControlCurrent;
    std::uint8_t bRemoveAndPowerMask[64];
};

struct UsbHubInformation {
    UsbHubDescriptor hubDescriptor;
    std::uint8_t hubIsBusPowered;
};

// IOCTL_USB_GET_NODE_INFORMATION, output. The system's record is a union of the hub form and a
// four-byte form for composite parents; the hub form is the larger, so it gives the size.
struct UsbNodeInformation {
    std::uint32_t nodeType;
    UsbHubInformation hubInformation;
};

// IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION, input and output: this header, then the
// descriptor bytes (wLength of them at most). The answer's length is the header plus the bytes
// the device returned.
struct UsbDescriptorRequest {
    std::uint32_t connectionIndex;
    struct {
        std::uint8_t bmRequest;
        std::uint8_t bRequest;
        std::uint16_t wValue;
        std::uint16_t wIndex;
        std::uint16_t wLength;
    } setupPacket;
};

// IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME, input and output.
struct UsbNodeConnectionDriverKeyName {
    std::uint32_t connectionIndex;
    std::uint32_t actualLength;
    char16_t driverKeyName[1];
};

// IOCTL_USB_GET_NODE_CONNECTION_NAME, input and output: the symbolic name of the hub on the port,
// without "\??\"; a port without a hub answers an empty name.
struct UsbNodeConnectionName {
    std::uint32_t connectionIndex;
    std::uint32_t actualLength;
    char16_t nodeName[1];
};

// IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, input and output. The system lets a list of open
// pipes follow; the stand-ins report none.
struct UsbNodeConnectionInformationEx {
    std::uint32_t connectionIndex;
    UsbDeviceDescriptor deviceDescriptor;
    std::uint8_t currentConfigurationValue;
    std::uint8_t speed;  // UsbSpeed
    std::uint8_t deviceIsHub;
    std::uint16_t deviceAddress;
    std::uint32_t numberOfOpenPipes;
    std::uint32_t connectionStatus;
};

#pragma pack(pop)

static_assert(sizeof(UsbDeviceDescriptor) == 18);
static_assert(sizeof(UsbInterfaceDescriptor) == 9);
static_assert(sizeof(UsbEndpointDescriptor) == 7);
static_assert(sizeof(UsbHcdDriverKeyName) == 6);
static_assert(sizeof(UsbRootHubName) == 6);
static_assert(sizeof(UsbHubDescriptor) == 71);
static_assert(sizeof(UsbNodeInformation) == 76);
static_assert(sizeof(UsbDescriptorRequest) == 12);
static_assert(sizeof(UsbNodeConnectionDriverKeyName) == 10);
static_assert(sizeof(UsbNodeConnectionName) == 10);
static_assert(sizeof(UsbNodeConnectionInformationEx) == 35);

}  // namespace kern
