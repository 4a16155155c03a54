#pragma once
// The interrupt request level of the running context. Code at DISPATCH level may not wait, sleep
// or take a mutex: the waits of this layer check it and stop the machine (bugCheck) when broken.
// Each execution context (Context.h) has its own level, starting at the one of its kind.

#include <cstdint>

namespace kern {

using Irql = std::uint8_t;

constexpr Irql kPassiveLevel = 0;
constexpr Irql kApcLevel = 1;
constexpr Irql kDispatchLevel = 2;
// The lowest level a device's interrupt runs at; an interrupt service routine runs there.
constexpr Irql kDeviceLevel = 3;

Irql currentIrql();
// Raising to a lower level, or lowering to a higher one, is a bug check.
Irql raiseIrql(Irql newIrql);
void lowerIrql(Irql oldIrql);

// Stops the machine when the calling thread may not wait; `what` names the waiting call.
void checkMayWait(const char* what);

// Holds the thread at `level` for a scope (a spin lock's span, a DPC).
class IrqlRaise {
public:
    explicit IrqlRaise(Irql level) : old_(raiseIrql(level)) {}
    ~IrqlRaise() { lowerIrql(old_); }
    IrqlRaise(const IrqlRaise&) = delete;
    IrqlRaise& operator=(const IrqlRaise&) = delete;

private:
    Irql old_;
};

}  // namespace kern
