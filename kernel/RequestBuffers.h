#pragma once
// The buffers of a device I/O control request by transfer method, shared by the two builders of
// requests (the I/O manager for user mode, buildDeviceIoControlRequest for kernel mode).
//
// Buffered: one system buffer of max(in, out) bytes holds the input; its tail past the input is
// filled with kBufferPoison, so a driver that answers bytes it never wrote is caught. At
// completion exactly the driver's Information bytes go back to the caller, and only when the
// status is not an error. In-direct and out-direct: the input in a system buffer, the output
// described by an MDL (the driver writes the caller's buffer itself). Neither: the caller's own
// pointers. The Information of a usable result may not exceed the output length: for every
// request of user mode, and for the buffered method from kernel mode.

#include <cstdint>

#include "kernel/Irp.h"
#include "kernel/Pool.h"

namespace kern {

constexpr std::uint8_t kBufferPoison = 0xA5;
constexpr PoolTag kSystemBufferTag = poolTag("IoSb");
constexpr PoolTag kMdlTag = poolTag("Mdl ");

// Fills the request's next location (lengths, code) and its buffers for `code`'s method.
// status::kInsufficientResources when the pool has no memory for them.
NtStatus attachControlBuffers(Irp& irp, std::uint32_t code, const void* input,
                              std::uint32_t inputLength, void* output, std::uint32_t outputLength);
// At completion: checks Information, copies the output back when due, frees the buffers. Does
// nothing for a request without control buffers.
void releaseControlBuffers(Irp& irp);

}  // namespace kern
