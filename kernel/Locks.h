#pragma once
// Kernel spin locks and mutexes, with the checks the verifier makes.
//
// A spin lock raises to DISPATCH level while held. Since a context at DISPATCH level may not wait,
// its holder never gives the baton up while holding it: a spin lock found held by another context
// can only be one its holder forgot, and taking a spin lock the context already holds would spin
// forever. Both stop the machine.
//
// A mutex may be held across waits (a sleep under a PHY mutex): a context that finds it held by
// another waits for it, handing the baton on. Its owner may take it again (it counts); taking it
// at DISPATCH level, or releasing one the context does not own, is a bug check.

#include "kernel/Irql.h"

namespace kern {

class SpinLock {
public:
    SpinLock() = default;
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    // Raises to DISPATCH level; the level before is handed back to release().
    [[nodiscard]] Irql acquire();
    void release(Irql oldIrql);
    // For a caller already at DISPATCH level (a bug check otherwise).
    void acquireAtDpcLevel();
    void releaseFromDpcLevel();

    bool held() const { return owner_ != nullptr; }

private:
    void take();
    void give();

    const void* owner_ = nullptr;
};

class KernelMutex {
public:
    KernelMutex() = default;
    KernelMutex(const KernelMutex&) = delete;
    KernelMutex& operator=(const KernelMutex&) = delete;

    // Waits until the mutex is free (or already the caller's) and takes it.
    void acquire();
    void release();

    bool held() const { return owner_ != nullptr; }

private:
    const void* owner_ = nullptr;
    int depth_ = 0;
};

}  // namespace kern
