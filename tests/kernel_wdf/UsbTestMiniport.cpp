/*
 * Implements a network miniport for the tests that reaches its USB device through the driver
 * framework and records what happens in the shared `state()`. `driverEntry` creates the framework
 * driver and registers the handlers with NDIS; `initialize` then builds the adapter, its framework
 * device and its pipes, reads a register and starts an interrupt read that renews itself on
 * completion. `halt` takes this down again and is also the clean-up for an initialization that
 * failed halfway. `driver()` keeps one adapter pointer, so the code is written for one device at a
 * time.
 */
#include "tests/kernel_wdf/UsbTestMiniport.h"

#include <cstring>

#include "kernel/ndis/Ndis.h"
#include "kernel/usb/Urb.h"
#include "kernel/wdf/Wdf.h"

namespace usbmp {

namespace ndis = kern::ndis;
namespace wdf = kern::wdf;
using ndis::NdisHandle;
using ndis::NdisStatus;

namespace {

// A negative timeout is relative to now, in units of 100 ns: 50,000,000 * 100 ns = 5 s.
constexpr std::int64_t kFiveSeconds = -50'000'000;

// Allocated by `initialize` and freed by `halt`. The pointers are filled in step by step, and
// `halt` tells from the null ones how far initialization came.
struct Adapter {
    NdisHandle handle = nullptr;
    wdf::Device* device = nullptr;
    wdf::UsbTargetDevice* usb = nullptr;
    wdf::Request* interruptRequest = nullptr;
    // A child of `interruptRequest`, so it goes when the request is deleted and needs no delete of
    // its own.
    wdf::Memory* interruptUrb = nullptr;
    // The interrupt transfer writes here directly, so the adapter must not be freed while a read
    // is pending.
    std::uint32_t interruptWord = 0;
    // Set by `deviceEvent`; from then on no new read is posted and `halt` sends nothing more to
    // the device.
    bool surpriseRemoved = false;
    bool halting = false;
};

struct Driver {
    wdf::Driver* framework = nullptr;
    NdisHandle handle = nullptr;
    Adapter* adapter = nullptr;
};

Driver& driver() {
    static Driver instance;
    return instance;
}

void note(std::string call) { state().calls.push_back(std::move(call)); }

// Declared ahead because the completion routine and this function call each other.
bool postInterruptRead(Adapter& adapter);

// Runs for data, for an error and for an aborted read alike. The result is logged before the next
// read is posted, because posting clears both the URB and `interruptWord`; the pending flag is
// cleared first for the same reason, as posting sets it again.
void interruptCompletion(wdf::Request&, wdf::IoTarget&, const wdf::RequestCompletionParams& params,
                         void* context) {
    Adapter& adapter = *static_cast<Adapter*>(context);
    const auto& urb = *static_cast<const kern::UrbBulkOrInterruptTransfer*>(params.urb);
    state().interruptReadPending = false;
    state().interruptReads.push_back(
        {params.status, urb.hdr.status, urb.transferBufferLength, adapter.interruptWord});
    // A failed read ends the chain, and so does a halt or a surprise removal, even if the last
    // read succeeded.
    if (kern::ntSuccess(params.status) && !adapter.halting && !adapter.surpriseRemoved) {
        postInterruptRead(adapter);
    }
}

// One request and one URB serve for each read, so this may be called when none is pending: once
// from `initializeSteps`, then from the completion routine. False means that nothing was sent and
// no completion will follow.
bool postInterruptRead(Adapter& adapter) {
    wdf::Request& request = *adapter.interruptRequest;
    wdf::requestReuse(request, {24, 0, kern::status::kSuccess});
    std::size_t size = 0;
    auto& urb = *static_cast<kern::UrbBulkOrInterruptTransfer*>(
        wdf::memoryGetBuffer(*adapter.interruptUrb, &size));
    // The URB still holds the results of the last transfer, including the byte count that replaced
    // the requested length, so it is built again from zero.
    urb = {};
    // The length of 128 is the size `initializeSteps` allocates for this memory; change the two
    // together.
    urb.hdr = {128, kern::kUrbFunctionBulkOrInterruptTransfer, 0};
    urb.pipeHandle = wdf::usbTargetPipeWdmGetPipeHandle(*state().interrupt);
    urb.transferFlags = kern::kUsbdTransferDirectionIn | kern::kUsbdShortTransferOk;
    urb.transferBuffer = &adapter.interruptWord;
    urb.transferBufferLength = 4;
    adapter.interruptWord = 0;
    if (!kern::ntSuccess(wdf::usbTargetPipeFormatRequestForUrb(*state().interrupt, request,
                                                               *adapter.interruptUrb, nullptr))) {
        return false;
    }
    wdf::requestSetCompletionRoutine(request, interruptCompletion, &adapter);
    // Set before the send, since the completion routine may run before `requestSend` returns, and
    // a later assignment would undo its clearing of the flag.
    state().interruptReadPending = true;
    if (wdf::requestSend(request, wdf::usbTargetPipeIoTarget(*state().interrupt), nullptr)) {
        return true;
    }
    state().interruptReadPending = false;
    return false;
}

// Each step checks its own pointer, because `initialize` calls this with an adapter that may be
// partly built. The context is freed at the end and must not be used afterwards.
void halt(NdisHandle context, ndis::HaltAction action) {
    note("halt " + std::to_string(static_cast<int>(action)));
    Adapter& adapter = *static_cast<Adapter*>(context);
    // Has to precede the abort below, whose completion would otherwise be free to post another
    // read.
    adapter.halting = true;
    if (adapter.interruptRequest) {
        if (!adapter.surpriseRemoved && state().interrupt) {
            // Waits until the pending read has finished, so that the request can be deleted and
            // the buffer in the adapter freed.
            wdf::usbTargetPipeAbortSynchronously(*state().interrupt, nullptr, nullptr);
        }
        wdf::objectDelete(*adapter.interruptRequest);
    }
    if (adapter.usb && !adapter.surpriseRemoved) {
        wdf::UsbDeviceSelectConfigParams params;
        params.type = wdf::UsbSelectConfigType::Deconfig;
        // A failure is noted and the teardown goes on, since the remaining objects must be
        // released anyway.
        if (!kern::ntSuccess(wdf::usbTargetDeviceSelectConfig(*adapter.usb, nullptr, &params))) {
            note("deconfigure failed");
        }
    }
    // The USB target was created under this device and goes with it, which is why the pointers in
    // `state()` are cleared next.
    if (adapter.device) wdf::objectDelete(*adapter.device);
    state().device = nullptr;
    state().usb = nullptr;
    state().bulkIn = state().bulkOut = state().interrupt = nullptr;
    driver().adapter = nullptr;
    kern::deleteInPool(&adapter);
}

// Returns at the first failure and leaves what exists in place; `halt` releases it. `state().usb`
// is set here, which `readRegister` depends on.
NdisStatus setUpUsb(Adapter& adapter) {
    State& s = state();
    kern::NtStatus result = wdf::usbTargetDeviceCreate(*adapter.device, nullptr, &adapter.usb);
    if (!kern::ntSuccess(result)) return result;
    s.usb = adapter.usb;
    wdf::UsbDeviceSelectConfigParams params;
    params.type = wdf::UsbSelectConfigType::SingleInterface;
    result = wdf::usbTargetDeviceSelectConfig(*adapter.usb, nullptr, &params);
    if (!kern::ntSuccess(result)) return result;
    s.configuredPipes = params.numberConfiguredPipes;
    for (std::uint8_t i = 0; i < params.numberConfiguredPipes; ++i) {
        wdf::UsbPipeInformation information;
        wdf::UsbTargetPipe* pipe =
            wdf::usbInterfaceGetConfiguredPipe(*params.configuredUsbInterface, i, &information);
        s.pipeTypes.push_back(information.pipeType);
        // The interrupt type is tested first, because an interrupt pipe can also be an IN endpoint
        // and would otherwise land in `bulkIn`. A later pipe of the same kind replaces the earlier
        // one.
        if (information.pipeType == wdf::UsbPipeType::Interrupt) {
            s.interrupt = pipe;
        } else if (wdf::usbTargetPipeIsInEndpoint(*pipe)) {
            // Without this the framework refuses reads whose length is not a multiple of the
            // pipe's maximum packet size.
            wdf::usbTargetPipeSetNoMaximumPacketSizeCheck(*pipe);
            s.bulkIn = pipe;
        } else {
            s.bulkOut = pipe;
        }
    }
    wdf::UsbDeviceInformation information;
    result = wdf::usbTargetDeviceRetrieveInformation(*adapter.usb, &information);
    if (!kern::ntSuccess(result)) return result;
    s.traits = information.traits;
    wdf::UsbDeviceDescriptor descriptor;
    wdf::usbTargetDeviceGetDeviceDescriptor(*adapter.usb, &descriptor);
    s.bcdUsb = descriptor.bcdUSB;
    return kern::status::kSuccess;
}

// The order matters: the registration attributes give NDIS the adapter context, the framework
// device is built on the device objects NDIS reports, and the pipes must be known before the
// interrupt read can be posted.
NdisStatus initializeSteps(Adapter& adapter) {
    ndis::MiniportAdapterRegistrationAttributes registration;
    registration.header = {ndis::object_type::kMiniportAdapterRegistrationAttributes, 1, 32};
    // NDIS hands this pointer back as the context that `halt` and `deviceEvent` cast to `Adapter`.
    registration.miniportAdapterContext = &adapter;
    registration.attributeFlags = ndis::attribute_flags::kNdisWdm | ndis::attribute_flags::kSurpriseRemoveOk;
    registration.interfaceType = ndis::InterfaceType::Usb;
    NdisStatus result = ndis::setMiniportAttributes(adapter.handle, &registration.header);
    if (result != ndis::status::kSuccess) return result;

    kern::DeviceObject* pdo = nullptr;
    kern::DeviceObject* fdo = nullptr;
    kern::DeviceObject* next = nullptr;
    ndis::getDeviceProperty(adapter.handle, &pdo, &fdo, &next);
    result = wdf::deviceMiniportCreate(*driver().framework, nullptr, *fdo, *next, *pdo,
                                       &adapter.device);
    if (!kern::ntSuccess(result)) return result;
    state().device = adapter.device;
    result = setUpUsb(adapter);
    if (!kern::ntSuccess(result)) return result;

    std::uint32_t moved = 0;
    // The status is stored for the test and not checked, so a failed register read does not fail
    // the initialization.
    state().chipReadStatus = readRegister(0, state().chipId, &moved);

    // A device without an interrupt pipe skips this block, and the null `interruptRequest` tells
    // `halt` the same.
    if (state().interrupt) {
        wdf::ObjectAttributes attributes;
        attributes.parent.device = adapter.device;
        result = wdf::requestCreate(&attributes, &wdf::usbTargetPipeIoTarget(*state().interrupt),
                                    &adapter.interruptRequest);
        if (!kern::ntSuccess(result)) return result;
        wdf::ObjectAttributes memoryAttributes;
        memoryAttributes.parent.request = adapter.interruptRequest;
        result = wdf::memoryCreate(&memoryAttributes, wdf::PoolType::NonPaged, 0, 128,
                                   &adapter.interruptUrb, nullptr);
        if (!kern::ntSuccess(result)) return result;
        if (!postInterruptRead(adapter)) return ndis::status::kFailure;
    }

    ndis::MiniportAdapterGeneralAttributes general;
    general.header = {ndis::object_type::kMiniportAdapterGeneralAttributes, 1, 216};
    general.physicalMediumType = 14;
    general.mtuSize = 1500;
    general.maxXmitLinkSpeed = general.maxRcvLinkSpeed = 1'000'000'000;
    general.xmitLinkSpeed = general.rcvLinkSpeed = ndis::kLinkSpeedUnknown;
    general.lookaheadSize = 1500;
    general.macOptions = 0x8D;
    general.supportedPacketFilters = 0x2F;
    general.maxMulticastListSize = 32;
    general.macAddressLength = 6;
    general.accessType = 2;
    general.connectionType = 1;
    general.ifType = 6;
    general.ifConnectorPresent = true;
    return ndis::setMiniportAttributes(adapter.handle, &general.header);
}

NdisStatus initialize(NdisHandle adapterHandle, NdisHandle, ndis::MiniportInitParameters*) {
    note("initialize");
    auto* adapter = kern::newInPool<Adapter>(kAdapterTag);
    if (!adapter) return ndis::status::kResources;
    adapter->handle = adapterHandle;
    driver().adapter = adapter;
    state().adapterHandle = adapterHandle;
    const NdisStatus result = initializeSteps(*adapter);
    // NDIS does not call the halt handler after a failed initialization, so the clean-up happens
    // here. It frees the adapter, and just the status is used after it.
    if (result != ndis::status::kSuccess) halt(adapter, ndis::HaltAction::DeviceInitializationFailed);
    return result;
}

void unload(kern::DriverObject&) {
    note("unload");
    // The framework does not hook the unload routine in this mode, so it has to be told.
    // `driver()` is cleared last because both calls take their handles from it.
    wdf::driverMiniportUnload(*driver().framework);
    ndis::deregisterMiniportDriver(driver().handle);
    driver() = {};
}

NdisStatus pause(NdisHandle, ndis::MiniportPauseParameters*) {
    note("pause");
    return ndis::status::kSuccess;
}

NdisStatus restart(NdisHandle, ndis::MiniportRestartParameters*) {
    note("restart");
    return ndis::status::kSuccess;
}

NdisStatus oidRequest(NdisHandle, ndis::OidRequest*) { return ndis::status::kNotSupported; }

void sendLists(NdisHandle, ndis::NetBufferList*, ndis::PortNumber, std::uint32_t) {}
void returnLists(NdisHandle, ndis::NetBufferList*, std::uint32_t) {}
void cancelSend(NdisHandle, void*) {}
void cancelOid(NdisHandle, void*) {}
void shutdown(NdisHandle, ndis::ShutdownAction) { note("shutdown"); }

void deviceEvent(NdisHandle context, ndis::NetDevicePnpEvent* event) {
    Adapter& adapter = *static_cast<Adapter*>(context);
    note("event " + std::to_string(static_cast<int>(event->devicePnPEvent)));
    if (event->devicePnPEvent == ndis::DevicePnpEvent::SurpriseRemoved) adapter.surpriseRemoved = true;
    // The length is checked before the copy, so an event with a buffer of another size is noted
    // but adds no profile.
    if (event->devicePnPEvent == ndis::DevicePnpEvent::PowerProfileChanged &&
        event->informationBufferLength == 4) {
        std::uint32_t profile = 0;
        std::memcpy(&profile, event->informationBuffer, 4);
        state().powerProfiles.push_back(profile);
    }
}

}  // namespace

State& state() {
    static State instance;
    return instance;
}

// Forgets the pointers without releasing anything, so the driver should be unloaded before. It
// also clears `shortCharacteristics`, which a test must therefore set afterwards.
void reset() {
    state() = {};
    driver() = {};
}

kern::NtStatus driverEntry(kern::DriverObject& driverObject, std::string_view registryPath) {
    if (ndis::getVersion() < ndis::kNdisVersion60) return kern::status::kUnsuccessful;
    wdf::DriverConfig config;
    // NDIS owns the dispatch table of a miniport; without this flag the framework would install
    // its own routines in it.
    config.driverInitFlags = wdf::kDriverInitNoDispatchOverride;
    kern::NtStatus result =
        wdf::driverCreate(driverObject, registryPath, nullptr, config, &driver().framework);
    if (!kern::ntSuccess(result)) return kern::status::kUnsuccessful;

    ndis::MiniportDriverCharacteristics c;
    // With `shortCharacteristics` set, the header states a size one byte smaller, 135 in place of
    // 136, so a test can see how registration treats it.
    c.header = {ndis::object_type::kMiniportDriverCharacteristics, 1,
                static_cast<std::uint16_t>(state().shortCharacteristics ? 135 : 136)};
    c.majorNdisVersion = 6;
    c.minorNdisVersion = 0;
    c.majorDriverVersion = 1;
    c.flags = ndis::driver_flags::kNdisWdmDriver;
    c.initializeHandlerEx = initialize;
    c.haltHandlerEx = halt;
    c.unloadHandler = unload;
    c.pauseHandler = pause;
    c.restartHandler = restart;
    c.oidRequestHandler = oidRequest;
    c.sendNetBufferListsHandler = sendLists;
    c.returnNetBufferListsHandler = returnLists;
    c.cancelSendHandler = cancelSend;
    c.devicePnPEventNotifyHandler = deviceEvent;
    c.shutdownHandlerEx = shutdown;
    c.cancelOidRequestHandler = cancelOid;
    // A failed registration leaves the framework's driver to the framework, as its image does.
    return ndis::registerMiniportDriver(driverObject, registryPath, nullptr, &c, &driver().handle);
}

// A vendor control read of 4 bytes with the register address in the index field, waiting at most
// five seconds. It needs `state().usb`, so it can be called from a successful `setUpUsb` until
// `halt`. The value is zeroed first, so a failed read does not leave the caller's old one.
kern::NtStatus readRegister(std::uint16_t address, std::uint32_t& value, std::uint32_t* moved) {
    value = 0;
    wdf::RequestSendOptions options{wdf::kRequestSendOptionTimeout, kFiveSeconds};
    const wdf::UsbControlSetupPacket setup{0xC0, 0xA1, 0, address, 4};
    wdf::MemoryDescriptor memory = wdf::memoryDescriptorBuffer(&value, 4);
    return wdf::usbTargetDeviceSendControlTransferSynchronously(*state().usb, nullptr, &options,
                                                                setup, &memory, moved);
}

}  // namespace usbmp
