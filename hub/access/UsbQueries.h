#pragma once
// The questions the hub layer asks of USB host controllers, hubs and the device tree: what the
// tree walk (TreeWalk.cpp) and the search for a hub's controller function (ControllerFunction.cpp)
// both need. A request that fails answers nothing; the caller skips or gives up as its own rules
// say.

#include <cstdint>
#include <optional>
#include <string>

#include "kernel/usb/UsbIoctl.h"
#include "platform/DeviceIo.h"
#include "platform/DeviceSetup.h"

namespace usb_query {

// UTF-16 text of at most `units` code units, up to its first zero, as UTF-8.
std::string utf8(const char16_t* text, std::size_t units);

// The host controller's driver key name.
std::optional<std::string> hcdDriverKeyName(plat::Handle controller);
// The root hub's symbolic name, for "\\.\" to be put in front.
std::optional<std::string> rootHubName(plat::Handle controller);

// The number of ports of a hub, from its node information.
std::optional<std::uint8_t> portCount(plat::Handle hub);
// The device descriptor of the device on a port, read with a standard GET_DESCRIPTOR request;
// nothing when the request fails or answers fewer than 18 bytes.
std::optional<kern::UsbDeviceDescriptor> portDeviceDescriptor(plat::Handle hub, std::uint32_t port);
// The driver key name of the device on a port: nothing when the request fails, an empty text
// when it succeeds without a name.
std::optional<std::string> portDriverKeyName(plat::Handle hub, std::uint32_t port);
// The symbolic name of the hub on a port; empty when the device there is no hub.
std::optional<std::string> portHubName(plat::Handle hub, std::uint32_t port);
std::optional<kern::UsbNodeConnectionInformationEx> portConnectionInformation(plat::Handle hub,
                                                                              std::uint32_t port);

// The device node whose driver property is `driverKey`, searched depth first from the root of
// the device tree; 0 when there is none.
plat::DevInst findDeviceNodeByDriverKey(const std::string& driverKey);
// A property of a node, empty when it cannot be read.
std::string nodeProperty(plat::DevInst node, plat::DeviceProperty property);
std::string nodeInstanceId(plat::DevInst node);

}  // namespace usb_query
