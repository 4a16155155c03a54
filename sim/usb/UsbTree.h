#pragma once
// The machine's USB: host controllers with their root hubs, the hubs of the description on
// their ports (a USB 3 hub as its two halves), and the maker's hubs' controller functions.
// It is what the USB bus stand-in in kernel/ and the device installation stand-in in platform/
// present to the product: ports and what is attached to them, descriptors, device addresses,
// instance IDs, descriptions, driver keys and symbolic names; and every control transfer
// to a device passes through it, so it can be logged, faulted and charged to the clock.
//
// Time: each transfer that reaches a device advances the virtual clock by its bus time
// (BusTime.h). A hub told to reset leaves the bus 2 ms later with everything below it, boots
// (applying its OTP configuration again) and is back 750 ms after leaving, at the same port
// chain with a new device address; a controller function's driver key and device interface
// appear its driver delay after it arrives.
//
// Power: the host suspends a device's port and resumes it (resume signalling takes
// kPortResumeTime); a suspended device answers no transfer (its endpoints are not scheduled: a
// transfer gets no answer). A suspended adapter with remote wake-up enabled signals resume on a
// wake event: its port is back kPortResumeTime later.
//
// One lock serialises transfers and the clock events that change the tree, so a host thread may
// transfer while another one sleeps.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/Clock.h"
#include "sim/DriverKeys.h"
#include "sim/usb/BusTime.h"
#include "sim/usb/HubFirmware.h"
#include "sim/usb/MailboxDevice.h"
#include "sim/usb/UsbDescription.h"
#include "sim/usb/UsbDevice.h"
#include "sim/usb/UsbEthernet.h"

namespace sim {

class StateFolder;
class UsbTree;
class UsbNode;
struct Hub;
struct UsbEthernetAdapter;

constexpr Nanos kHubResetLeaveDelay = 2 * kMillisecond;
constexpr Nanos kHubResetAbsence = 750 * kMillisecond;
constexpr Nanos kPortResumeTime = 20 * kMillisecond;  // resume signalling

struct DeviceDescriptor {
    std::uint16_t bcdUsb = 0x0200;
    std::uint8_t deviceClass = 0;
    std::uint8_t deviceSubClass = 0;
    std::uint8_t deviceProtocol = 0;
    std::uint8_t maxPacketSize0 = 64;
    UsbIdentity identity;
    std::array<std::uint8_t, 18> bytes() const;
};

// What a hub reports about itself to the host's hub driver.
struct HubDescriptor {
    std::uint8_t ports = 0;
    std::uint16_t characteristics = 0;
    std::uint8_t powerOnToPowerGood = 0;  // in 2 ms units
    std::uint8_t controlCurrent = 0;      // mA
    bool busPowered = false;
};

// One interface of a composite controller function: a device node of its own below it.
class UsbInterfaceNode {
public:
    UsbInterfaceNode(const UsbNode& device, int number, InterfaceKind kind) : device_(&device), number_(number), kind_(kind) {}

    int number() const { return number_; }
    InterfaceKind kind() const { return kind_; }
    const std::string& instanceId() const { return instanceId_; }
    std::string_view description() const;
    // Nothing while the driver is not installed yet (or the device is away).
    std::optional<std::string> driverKey() const;
    // The device interface class WinUSB registers the interface under; nothing when it has
    // none now.
    std::optional<std::string> deviceInterfaceClass() const;

private:
    friend class UsbTree;
    std::string makeInstanceId() const;

    const UsbNode* device_;
    int number_;
    InterfaceKind kind_;
    std::string instanceId_;  // kept as its device's names are (UsbTree::name)
};

class UsbNode final : public UsbDevice {
public:
    enum class Kind { RootHub, Hub, SuperSpeedHub, ControllerFunction, Ethernet };

    Kind kind() const { return kind_; }
    bool isHub() const { return kind_ == Kind::RootHub || kind_ == Kind::Hub || kind_ == Kind::SuperSpeedHub; }
    const std::string& chain() const { return chain_; }  // "1" for a root hub, "1-3-2" below
    int controllerNumber() const { return controllerNumber_; }
    int port() const { return port_; }  // on the parent; 0 for a root hub
    UsbNode* parent() const { return parent_; }
    const Hub* hub() const { return hub_; }  // the chip; null for a root hub and an adapter
    UsbEthernetAdapter* ethernet() const { return ethernet_; }  // an adapter; null otherwise
    // On the bus now: its own hub chip (an adapter: plugged in) and every hub above it are there.
    bool present() const;
    // Its port is suspended (a resume under way included).
    bool suspended() const { return suspended_; }

    // Hubs.
    int portCount() const { return static_cast<int>(ports_.size()); }
    // The device on `port` (1-based) when one is present there.
    UsbNode* device(int port) const;
    HubDescriptor hubDescriptor() const;
    // The name the host's hub requests report and "\\.\" + it opens.
    const std::string& symbolicName() const { return symbolicName_; }

    // Devices on a port, as last enumerated.
    std::uint8_t address() const { return address_; }
    LinkSpeed speed() const;
    const DeviceDescriptor& deviceDescriptor() const { return descriptor_; }
    std::vector<std::uint8_t> configurationDescriptor() const;

    // The device node.
    const std::string& instanceId() const { return instanceId_; }
    std::string_view description() const;
    std::optional<std::string> driverKey() const;
    const std::vector<UsbInterfaceNode>& interfaces() const { return interfaces_; }
    // A plain controller function's device interface class while its driver is installed.
    std::optional<std::string> deviceInterfaceClass() const;
    // True when the driver of this node has been installed by now.
    bool driverInstalled() const;

    TransferResult controlTransfer(const SetupPacket& setup, std::span<std::uint8_t> data) override;
    TransferResult dataTransfer(std::uint8_t endpoint, std::span<std::uint8_t> data) override;

private:
    friend class UsbTree;
    friend class UsbInterfaceNode;
    UsbNode(UsbTree& tree, Kind kind, int controller, UsbNode* parent, int port, Hub* hub);

    TransferResult handle(const SetupPacket& setup, std::span<std::uint8_t> data);
    std::string_view driverClass() const;
    std::string makeInstanceId() const;

    UsbTree& tree_;
    Kind kind_;
    int controllerNumber_;
    UsbNode* parent_;
    int port_;
    Hub* hub_;
    UsbEthernetAdapter* ethernet_ = nullptr;
    std::string chain_;
    std::string name_;  // root hubs: the controller's root hub description
    // Its instance ID and symbolic name follow from its device descriptor and its parent's
    // instance ID, so they are kept rather than made on every question (UsbTree::name).
    std::string instanceId_;
    std::string symbolicName_;
    std::vector<UsbNode*> ports_;
    std::vector<UsbInterfaceNode> interfaces_;
    DeviceDescriptor descriptor_;
    std::uint8_t address_ = 0;
    Nanos arrivedAt_ = 0;
    bool suspended_ = false;
    bool resuming_ = false;
};

// One hub chip of the description.
struct Hub {
    HubSpec spec;
    std::unique_ptr<HubFirmware> firmware;  // null: not one of the maker's chips
    std::unique_ptr<MailboxDevice> mailbox;  // a device reached only through the filter
    UsbNode* usb2 = nullptr;
    UsbNode* superSpeed = nullptr;
    UsbNode* controllerFunction = nullptr;
    bool onBus = true;
    bool resetting = false;
    bool controllerAttached = true;  // the firmware's controller function is on since it arrived
};

// One Ethernet adapter of the description, on a hub's port.
struct UsbEthernetAdapter {
    UsbEthernetSpec spec;
    std::unique_ptr<UsbEthernetController> controller;
    UsbNode* node = nullptr;
    bool plugged = true;
};

struct HostController {
    int number = 0;
    std::string description = {};
    std::string instanceId = {};
    std::string driverKey = {};
    UsbNode* rootHub = nullptr;
};

// What a watcher of the tree is told, so the host side can follow devices coming and going.
enum class UsbTreeEvent {
    Arrived,          // the node came onto the bus (reported for each node, parents first)
    Left,             // the node left the bus, with everything below it
    DriverInstalled,  // a controller function's driver key (and device interfaces) appeared
    InReady,          // an IN endpoint of the node that nakked may have data now (the watcher
                      // is called under the device's lock: it may only take note)
    Resumed,          // the host's resume of the node's port is done: it answers again
    RemoteWake,       // the node woke the bus: its port has resumed on its resume signalling
};

struct TransferRecord {
    Nanos time = 0;
    std::string chain = {};  // of the device addressed
    SetupPacket setup = {};    // a data endpoint's transfer: all zero
    std::uint8_t endpoint = 0; // 0: a control transfer
    TransferStatus status = TransferStatus::Ok;
    std::vector<std::uint8_t> data = {};  // sent (out) or received (in)
};

class UsbTree {
public:
    // The tree of `spec`; device memories are kept in `state` (none: they live as long as the
    // tree). Its devices' driver keys come from `driverKeys` (none: keys of its own). Nothing, with
    // `error` set, when a saved memory cannot be read back.
    static std::unique_ptr<UsbTree> create(const UsbSpec& spec, StateFolder* state, std::string& error,
                                           DriverKeys* driverKeys = nullptr);
    ~UsbTree();
    UsbTree(const UsbTree&) = delete;
    UsbTree& operator=(const UsbTree&) = delete;

    const std::vector<HostController>& controllers() const { return controllers_; }
    // The node at a port chain, present or not; null when nothing is described there.
    UsbNode* node(std::string_view chain) const;
    // The present hub whose symbolic name this is (root hubs included).
    UsbNode* hubBySymbolicName(std::string_view name) const;
    Hub* hub(std::string_view name) const;
    const std::vector<std::unique_ptr<Hub>>& hubs() const { return hubs_; }
    UsbEthernetAdapter* ethernet(std::string_view name) const;
    const std::vector<std::unique_ptr<UsbEthernetAdapter>>& ethernetAdapters() const { return ethernet_; }

    // The adapter's cable to its hub port: unplugged it leaves the bus at once; plugged back in
    // it powers on anew (registers, loader, PHY; its memories keep their cells) and arrives
    // with a new device address.
    void unplug(UsbEthernetAdapter& adapter);
    void replug(UsbEthernetAdapter& adapter);

    // The host's suspend and resume of the port of a present device that is no hub. Resuming
    // takes kPortResumeTime, then the watcher hears Resumed; nothing when the port is not
    // suspended or resumes already.
    void suspendPort(UsbNode& node);
    void resumePort(UsbNode& node);

    // Fault injection at the device boundary: the next `count` transfers that `match` accepts
    // (all, without one) fail with `status` before they reach the device; a negative count
    // fails them until cleared.
    using Match = std::function<bool(const UsbNode&, const SetupPacket&)>;
    void failTransfers(TransferStatus status, int count = 1, Match match = {});
    // The same, matching the data a host-to-device transfer carries as well (empty for the
    // other direction).
    using DataMatch = std::function<bool(const UsbNode&, const SetupPacket&, std::span<const std::uint8_t> out)>;
    void failTransfersCarrying(TransferStatus status, int count, DataMatch match);
    void clearFaults();

    const std::vector<TransferRecord>& transferLog() const { return log_; }
    void clearTransferLog() { log_.clear(); }

    // Whether the controller functions' driver package is installed (it is, unless a package
    // installer removed it): without it a controller function has no driver. The choice is kept
    // in the state folder; a change makes every present controller function leave the bus and
    // come back, with or without its driver.
    bool controllerDriverBound() const { return controllerDriverBound_; }
    void bindControllerDriver(bool bound);

    // One watcher, told of every change after the tree was built (the nodes present at
    // creation have arrived already).
    using Watcher = std::function<void(UsbNode&, UsbTreeEvent)>;
    void setWatcher(Watcher watcher);

private:
    friend class UsbNode;
    friend class UsbInterfaceNode;
    UsbTree() = default;

    TransferResult transfer(UsbNode& node, const SetupPacket& setup, std::span<std::uint8_t> data);
    TransferResult dataTransfer(UsbNode& node, std::uint8_t endpoint, std::span<std::uint8_t> data);
    UsbNode& addNode(UsbNode::Kind kind, int controller, UsbNode* parent, int port, Hub* hub);
    void arrive(UsbNode& node);
    void name(UsbNode& node);
    void nameSubtree(UsbNode& node);
    void setSuspended(UsbNode& node, bool suspended);
    void startResume(UsbNode& node, UsbTreeEvent done);
    void leave(Hub& hub);
    void reset(Hub& hub);
    void schedule(Nanos delay, Clock::Action action);
    void tell(UsbNode& node, UsbTreeEvent event);
    std::string driverKey(std::string_view driverClass, std::string_view instanceId);

    struct Fault {
        TransferStatus status;
        int remaining;
        DataMatch match;
    };

    mutable std::recursive_mutex mutex_;
    std::vector<HostController> controllers_;
    std::vector<std::unique_ptr<UsbNode>> nodes_;
    std::vector<std::unique_ptr<Hub>> hubs_;
    std::vector<std::unique_ptr<UsbEthernetAdapter>> ethernet_;
    std::vector<std::uint8_t> nextAddress_;  // per controller
    DriverKeys ownDriverKeys_;
    DriverKeys* driverKeys_ = &ownDriverKeys_;
    std::vector<Fault> faults_;
    std::vector<TransferRecord> log_;
    std::vector<Clock::EventId> events_;
    Watcher watcher_;
    StateFolder* state_ = nullptr;
    bool controllerDriverBound_ = true;
};

}  // namespace sim
