#pragma once
// What a caller of the UART receive operation fills in, and what the operation and its watchdog
// leave there. The watchdog runs on a thread of its own and touches only the event, the timed-out
// flag and the status; the caller may set the cancelled flag from another thread. The three flags
// and codes shared between threads are atomic for that reason.

#include <atomic>
#include <cstdint>

#include "hub/access/HubRecord.h"
#include "platform/Threads.h"

struct UartReadContext {
    WinUsbInterfaceHandle winUsbHandle = nullptr;  // the hub's
    std::uint8_t* buffer = nullptr;                // receives the data: requested length bytes
    std::uint32_t requestedLength = 0;
    std::uint32_t receivedCount = 0;
    // Manual reset; created and closed by the receive operation, null outside it.
    plat::WaitHandle event = nullptr;
    std::atomic<std::uint32_t> status{0};     // the last UART code
    std::atomic<std::uint32_t> cancelled{0};  // set by the caller to abandon the receive
    std::atomic<std::uint32_t> timedOut{0};   // set by the watchdog
    std::uint32_t timeoutMs = 0;              // without data before giving up
};
