#pragma once
// A small driver for testing the I/O manager: one named device with a symbolic link, answering
// control requests as the test scripts it and noting what it was handed. Tap devices, which note
// a request and pass it down, can be stacked above it.

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/Device.h"
#include "kernel/Irp.h"
#include "kernel/Pool.h"

namespace echo {

constexpr char kDeviceName[] = "\\Device\\KernelEcho";
constexpr char kLinkName[] = "\\DosDevices\\KernelEcho";
constexpr kern::PoolTag kOpenTag = kern::poolTag("Echo");

constexpr std::uint32_t kBuffered =
    kern::controlCode(0x8000, 0x800, kern::TransferMethod::Buffered, kern::kFileAnyAccess);
constexpr std::uint32_t kInDirect =
    kern::controlCode(0x8000, 0x801, kern::TransferMethod::InDirect, kern::kFileWriteAccess);
constexpr std::uint32_t kOutDirect =
    kern::controlCode(0x8000, 0x802, kern::TransferMethod::OutDirect, kern::kFileReadAccess);
constexpr std::uint32_t kNeither =
    kern::controlCode(0x8000, 0x803, kern::TransferMethod::Neither, kern::kFileAnyAccess);

// How the echo device answers the next control requests.
struct Script {
    kern::NtStatus status = kern::status::kSuccess;
    std::uint32_t information = 0;
    std::vector<std::uint8_t> write;  // written at the start of the output
    std::int64_t completeAfterNs = -1;  // >= 0: pends, completed at DISPATCH level after this
    bool pendUntilCancelled = false;
};

// What the echo device was handed by its last control request.
struct Seen {
    std::vector<std::uint8_t> systemBuffer;  // the whole system buffer
    const void* mdlAddress = nullptr;
    std::uint32_t mdlLength = 0;
    const void* type3Input = nullptr;
    const void* userBuffer = nullptr;
    kern::Irql irql = 0;
    bool callerIsAdministrator = false;
    kern::ProcessorMode mode = kern::ProcessorMode::Kernel;
};

struct State {
    Script script;
    Seen seen;
    std::vector<std::string> order;  // devices that saw a request, in the order they saw it
    std::vector<std::string> completions;  // completion routines, in the order they ran
};

State& state();

// Loads the echo driver and makes its device and link.
kern::DriverObject* load();
// Deletes the link and the device and unloads the driver.
void unload(kern::DriverObject& driver);

// Loads one tap driver named `name` and attaches its device to the stack of `target`.
kern::DeviceObject* attachTap(const std::string& name, kern::DeviceObject& target);

}  // namespace echo
