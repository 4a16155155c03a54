/*
 * Both locks record their holder as a context id and keep the counts in heldLocks() in step. A
 * spin lock never waits: take() and give() check ownership, while the public pairs around them
 * either change the IRQL or demand DISPATCH level. A mutex waits until its owner is cleared.
 */
#include "kernel/Locks.h"

#include "kernel/BugCheck.h"
#include "kernel/Context.h"

namespace kern {

void SpinLock::take() {
    if (owner_ == currentContextId()) bugCheck("a spin lock was acquired by its own holder");
    if (owner_) bugCheck("a spin lock is held by a context that gave up the processor");
    owner_ = currentContextId();
    ++heldLocks().spinLocks;
}

void SpinLock::give() {
    if (owner_ != currentContextId()) bugCheck("a spin lock was released by a context not holding it");
    owner_ = nullptr;
    --heldLocks().spinLocks;
}

Irql SpinLock::acquire() {
    const Irql old = raiseIrql(kDispatchLevel);
    take();
    return old;
}

void SpinLock::release(Irql oldIrql) {
    if (currentIrql() != kDispatchLevel) bugCheck("a spin lock was released at a level other than DISPATCH");
    // Ownership ends before the level drops, so the lock is not held below DISPATCH.
    give();
    lowerIrql(oldIrql);
}

void SpinLock::acquireAtDpcLevel() {
    if (currentIrql() != kDispatchLevel) {
        bugCheck("a spin lock was acquired for DISPATCH level at another level");
    }
    take();
}

void SpinLock::releaseFromDpcLevel() {
    if (currentIrql() != kDispatchLevel) {
        bugCheck("a spin lock was released for DISPATCH level at another level");
    }
    give();
}

void KernelMutex::acquire() {
    // Checked before ownership, so even the owner's repeated acquire stops the machine at
    // DISPATCH.
    checkMayWait("acquiring a mutex");
    const void* self = currentContextId();
    if (owner_ != self) {
        waitUntil([this] { return owner_ == nullptr; }, std::nullopt, "waiting for a mutex");
        owner_ = self;
    }
    ++depth_;
    ++heldLocks().mutexes;
}

void KernelMutex::release() {
    if (owner_ != currentContextId()) bugCheck("a mutex was released by a context not owning it");
    --heldLocks().mutexes;
    // After two acquires depth_ goes 2, 1, 0, and the second release frees the mutex.
    if (--depth_ == 0) owner_ = nullptr;
}

}  // namespace kern
