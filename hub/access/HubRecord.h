#pragma once
// The hub access object's record of one hub, and the types its fields use. Every field of a
// stated width has a fixed-width type; the text fields keep the sizes callers size their copies by.

#include <cstddef>
#include <cstdint>
#include <string>

#include "hub/access/HubErrorCode.h"
#include "platform/DeviceIo.h"
#include "platform/WinUsb.h"

class ServicesHelp;
class IVsmAccess;

// A system handle (file, device), 0 when nothing is open, and a WinUSB interface handle, null
// when nothing is open.
using DeviceHandle = plat::Handle;
using WinUsbInterfaceHandle = plat::WinUsbHandle;

// The hub table holds this many records; a hub index names one of them.
constexpr std::size_t kMaxHubs = 20;

enum HubTransport : std::uint32_t {
    kTransportNone = 0,
    kTransportWinUsb = 1,  // WinUSB on the hub's controller function
    kTransportVsm = 2,     // vendor-specific messages through the hub class filter
};

// Index into the family prefix table, and the choice of family helper. Codes 2 and 6 are
// devices reached only through the hub class filter; they have no helper.
enum HubFamilyCode : std::uint32_t {
    kFamilyQH9207 = 0,
    kFamilyQH21XX = 1,
    kFamilyQH2201 = 2,
    kFamilyQH23XX = 3,
    kFamilyQH65XX = 4,
    kFamilyQH17XX = 5,
    kFamilyOtherFilterDevice = 6,
};

enum HubState : std::uint32_t {
    kHubEmpty = 0,
    kHubFound = 1,   // by the tree walk
    kHubOpen = 2,    // with its family helper
    kHubClosed = 3,  // closed again; may be opened again
};

// One set of string descriptors of a hub: manufacturer, product, serial, MAC address text and a
// fifth string, each with its counters.
struct StringDescriptorSet {
    std::string strings[5];
    std::uint32_t currentLength[5] = {};  // as read back from the hub
    std::uint32_t given[5] = {};          // 1: a new value is to be programmed
    std::uint32_t kept[5] = {};           // 1: already present in the stored configuration
    std::uint32_t descriptorBaseAddress = 0;    // where the set's first descriptor goes
    std::uint32_t controllerSerialAddress = 0;  // QH17XX only
    std::uint32_t totalLength = 0;              // characters of all strings of the set
};

struct HubRecord {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t deviceRelease = 0;
    std::uint16_t chipNumber = 0;  // the SKU's digits read as hexadecimal
    HubTransport transport = kTransportNone;
    DeviceHandle hubDeviceHandle = 0;  // the hub's own device, kept for port queries
    WinUsbInterfaceHandle winUsbHandle = nullptr;
    char devicePath[8192] = {};  // "\\.\" and the hub's symbolic name
    char instanceId[260] = {};
    char portChain[520] = {};  // controller number and hub ports, joined by "-"
    // The hub information the controller function reports.
    std::uint16_t firmwareRevision = 0;
    std::uint8_t deviceRevision = 0;
    std::uint16_t asicType = 0;  // low byte: chip generation
    std::uint8_t runningFromSpi = 0;
    DeviceHandle controllerFileHandle = 0;  // under the WinUSB handle
    std::uint8_t index = 0;                       // the record's own position in the table
    std::uint32_t otpStatus = 0;
    std::uint32_t filterInstalled = 0;       // the hub class filter was installed for this hub
    std::uint32_t enabledThroughFilter = 0;  // the enable messages were sent through the filter
    std::uint8_t configInSpi = 0;            // program the pseudo-OTP area in SPI flash
    std::uint8_t spiFlashPresent = 0;
    HubFamilyCode familyCode = kFamilyQH9207;
    ServicesHelp* familyHelper = nullptr;  // owned from open to close
    // Flags of the hub service API.
    std::uint32_t lockRequest = 0;
    std::uint32_t noRetry = 0;
    std::uint32_t blockFileOnly = 0;
    std::uint32_t defaultMatch = 0;
    std::uint32_t widgetFileOnly = 0;
    // Primary, hce, secondary (the USB3 strings), hce1, hce2.
    StringDescriptorSet stringSets[5];
    HubState state = kHubEmpty;
    HubErrorCode lastError = hub_error::kSuccess;
    std::uint32_t realDevice = 0;  // 0: an offline record read from the simulated register map
    std::uint32_t sqiMode = 0;     // the SPI flash is used in SQI mode
    IVsmAccess* vsmAccess = nullptr;  // the open filter channel of a transport-2 hub; owned
};
