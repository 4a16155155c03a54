#include "kernel/Irql.h"

#include <string>

#include "kernel/BugCheck.h"

namespace kern {

namespace {
thread_local Irql t_irql = kPassiveLevel;
}

Irql currentIrql() { return t_irql; }

Irql raiseIrql(Irql newIrql) {
    if (newIrql < t_irql) bugCheck("IRQL raised to a level below the current one");
    const Irql old = t_irql;
    t_irql = newIrql;
    return old;
}

void lowerIrql(Irql oldIrql) {
    if (oldIrql > t_irql) bugCheck("IRQL lowered to a level above the current one");
    t_irql = oldIrql;
}

void checkMayWait(const char* what) {
    if (t_irql >= kDispatchLevel) bugCheck(std::string(what) + " called at DISPATCH level");
}

}  // namespace kern
