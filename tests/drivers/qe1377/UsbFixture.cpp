/*
 * Runs the driver on a simulated machine built from a text description and gives tests their way
 * to the device, the driver's context, the control channel and the logs. Construction resets the
 * kernel and installs the machine; start() then registers the driver, starts the USB bus and waits
 * for plug and play. Lookups go from an adapter's name to its hub port, from there to the NDIS
 * handle and on to the driver's context. Kernel and machine are global state, so stop() has to
 * come before either is reset or replaced.
 */
#include "tests/drivers/qe1377/UsbFixture.h"

#include <cstring>

#include "kernel/Device.h"
#include "kernel/Kernel.h"
#include "kernel/Pnp.h"
#include "kernel/Pool.h"
#include "kernel/ndis/AdapterControl.h"
#include "kernel/usb/UsbBus.h"
#include "platform/DeviceIo.h"

namespace qe1377::test {

// `keys` lands inside the adapter's section, so it holds plain key lines; `more` starts on a new
// line after it and may open sections of its own.
std::string machineWith(std::string_view keys, std::string_view at, std::string_view more) {
    return "[machine]\nadministrator = yes\n"
           "[host controller 1]\nports = 4\n"
           "[hub h]\nat = 1-1\nsuperspeed_at = 1-2\nports = 4\nvid = 0x0424\npid = 0x2734\n"
           "[usb ethernet a]\nat = " +
           std::string(at) + "\n" + std::string(keys) + "\n" + std::string(more);
}

std::map<std::string, std::size_t> driverPoolLeft() {
    std::map<std::string, std::size_t> left;
    for (const auto& [tag, count] : kern::outstandingPool()) {
        const std::string text = kern::poolTagText(tag);
        // Tags are compared by their whole text; those not listed here are left out of the result.
        for (const char* mine : {"Adap", "PTmr", "WolM", "Soid", "NDwi", "QE13"}) {
            if (text == mine) left[text] = count;
        }
    }
    return left;
}

// The reset comes first so that nothing from an earlier test reaches this machine. A description
// that fails to load leaves its message in error_ and the driver is not started.
UsbMachine::UsbMachine(std::string_view description, bool started) : description_(description) {
    kern::resetKernel();
    machine_ = std::make_unique<sim::TestMachine>(description_);
    if (!machine_->ok()) {
        error_ = machine_->error();
        return;
    }
    // Kept for restart(), which builds the next machine on the same folder.
    folder_ = machine_->folder() / "state";
    if (started) start();
}

UsbMachine::~UsbMachine() {
    // The stacks come down while the kernel and the machine still exist, since the bus runs on the
    // machine's USB tree.
    stop();
    kern::resetKernel();
    machine_.reset();
}

void UsbMachine::start() {
    // The image is registered before the bus starts, because the adapters found then need a driver
    // to load.
    kern::registerDriverImage(kServiceName, DriverEntry);
    if (kern::startUsbBus(sim::machine().usb()) != kern::status::kSuccess) error_ = "the USB bus did not start";
    kern::waitForUsbPnp();
}

void UsbMachine::stop() {
    // The control handle is closed before the bus takes its device away. Setting it to zero
    // prevents a second close and makes handle() open a new one after a restart.
    if (handle_) plat::closeHandle(handle_);
    handle_ = 0;
    kern::stopUsbBus();
}

// Pointers and handles fetched earlier do not survive this and must be fetched again. machine_
// stays as it is, since the new machine goes on using its folder.
void UsbMachine::restart() {
    stop();
    kern::resetKernel();
    std::string error;
    auto next = sim::Machine::fromText(description_, "m", folder_, error);
    if (!next) {
        error_ = error;
        return;
    }
    sim::installMachine(std::move(next));
    start();
}

sim::UsbTree& UsbMachine::tree() { return sim::machine().usb(); }

// The name must be one the description gives, as the result of the lookup is dereferenced
// directly.
sim::UsbEthernetAdapter& UsbMachine::device(std::string_view name) { return *tree().ethernet(name); }

kern::ndis::NdisHandle UsbMachine::ndisAdapter(std::string_view name) {
    // The adapter's physical device object is the one NDIS made an adapter for whose address
    // (the hub port) is the adapter's; the tests put their adapters on different ports.
    const std::uint32_t port = static_cast<std::uint32_t>(device(name).spec.at.back());
    // Numbers without a device and devices without an NDIS adapter, such as a hub, are skipped.
    // For an adapter at 1-2-1 the port compared is 1.
    for (int n = 0; n < 256; ++n) {
        kern::DeviceObject* pdo = kern::lookupDevice("\\Device\\USBPDO-" + std::to_string(n));
        const kern::ndis::NdisHandle handle = pdo ? kern::ndis::adapterOf(*pdo) : nullptr;
        if (!handle) continue;
        std::vector<std::uint8_t> address;
        if (kern::getDeviceProperty(*pdo, kern::DeviceProperty::Address, address) != kern::status::kSuccess ||
            address.size() != 4) {
            continue;
        }
        std::uint32_t value = 0;
        std::memcpy(&value, address.data(), 4);
        if (value == port) return handle;
    }
    return nullptr;
}

UsbAdapter* UsbMachine::adapter(std::string_view name) {
    const kern::ndis::NdisHandle handle = ndisAdapter(name);
    return handle ? static_cast<UsbAdapter*>(kern::ndis::adapterContext(handle)) : nullptr;
}

plat::Handle UsbMachine::handle() {
    if (!handle_) handle_ = lan_test::openControlDevice(LAN_QE1377_OPEN_NAME);
    return handle_;
}

lan_test::Reply UsbMachine::send(LanIoctlRequest req, std::uint32_t in, std::uint32_t out) {
    return lan_test::send(handle(), req, in, out);
}

std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> UsbMachine::events() {
    std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> out;
    for (const kern::ndis::ErrorLogEntry& e : kern::ndis::errorLog()) out.emplace_back(e.errorCode, e.values);
    return out;
}

// Both the code and the complete list of values must match, in order; an entry with extra values
// does not count.
bool UsbMachine::logged(std::uint32_t code, const std::vector<std::uint32_t>& values) {
    for (const auto& [c, v] : events()) {
        if (c == code && v == values) return true;
    }
    return false;
}

std::map<std::string, std::size_t> UsbMachine::poolLeft() {
    std::map<std::string, std::size_t> left;
    for (const auto& [tag, count] : kern::outstandingPool()) left[kern::poolTagText(tag)] = count;
    return left;
}

std::vector<std::uint32_t> UsbMachine::linkIndications(std::string_view name) {
    std::vector<std::uint32_t> states;
    const kern::ndis::NdisHandle handle = ndisAdapter(name);
    if (!handle) return states;
    for (const kern::ndis::Indication& i : kern::ndis::statusIndications(handle)) {
        // The connect state is the second 32-bit field, so shorter buffers are passed over. A
        // buffer starting 80 01 28 00 02 00 00 00 gives 2, disconnected.
        if (i.statusCode != kern::ndis::status::kLinkState || i.buffer.size() < 8) continue;
        std::uint32_t state = 0;
        std::memcpy(&state, i.buffer.data() + 4, 4);
        states.push_back(state);
    }
    return states;
}

}  // namespace qe1377::test
