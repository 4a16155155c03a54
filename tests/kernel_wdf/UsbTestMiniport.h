#pragma once
// A small USB miniport for testing the framework's USB target, the bus below it and NDIS's
// NDIS-WDF side (not a product driver). Installed as the adapters' service, it registers with
// NDIS as a WDM driver that leaves the dispatch to NDIS, and brings an adapter up the way a USB
// network driver does: framework device over NDIS's, USB target, single-interface configuration,
// its pipes, one vendor read of register 0 with a 5 s time-out, and an interrupt-pipe read kept
// posted (each completion recorded, then sent again). Halt aborts the interrupt pipe, deletes
// its request, deconfigures unless the device was surprise-removed and deletes the framework
// device. It notes each handler NDIS calls, in order.

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/Device.h"
#include "kernel/ndis/Miniport.h"
#include "kernel/wdf/WdfUsb.h"

namespace usbmp {

constexpr kern::PoolTag kAdapterTag = kern::poolTag("UAdp");

// One completion of a transfer the miniport sent.
struct Completion {
    kern::NtStatus status = 0;
    kern::UsbdStatus usbdStatus = 0;
    std::uint32_t length = 0;
    std::uint32_t word = 0;  // the interrupt word, when 4 bytes came
};

struct State {
    bool shortCharacteristics = false;  // registration is refused (set before the bus starts)
    std::vector<std::string> calls;  // "initialize", "event 2", "halt 3", "unload", ...
    kern::ndis::NdisHandle adapterHandle = nullptr;
    kern::wdf::Device* device = nullptr;
    kern::wdf::UsbTargetDevice* usb = nullptr;
    kern::wdf::UsbTargetPipe* bulkIn = nullptr;
    kern::wdf::UsbTargetPipe* bulkOut = nullptr;
    kern::wdf::UsbTargetPipe* interrupt = nullptr;
    std::uint8_t configuredPipes = 0;
    std::vector<kern::wdf::UsbPipeType> pipeTypes;
    std::uint32_t traits = 0;
    std::uint16_t bcdUsb = 0;
    kern::NtStatus chipReadStatus = 0;
    std::uint32_t chipId = 0;
    std::vector<Completion> interruptReads;
    bool interruptReadPending = false;
    std::vector<std::uint32_t> powerProfiles;  // of the power-profile events
};

State& state();
void reset();

kern::NtStatus driverEntry(kern::DriverObject& driver, std::string_view registryPath);

// A vendor read of a device register on the adapter's USB target, with the miniport's 5 s
// time-out; `length` bytes asked (4 for a register).
kern::NtStatus readRegister(std::uint16_t address, std::uint32_t& value, std::uint32_t* moved);

}  // namespace usbmp
