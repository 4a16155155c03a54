/*
 * Each function works on the running context's level through the reference runningIrql() returns,
 * so a raise and its lower pair up by handing the old level back.
 */
#include "kernel/Irql.h"

#include <string>

#include "kernel/BugCheck.h"
#include "kernel/Context.h"

namespace kern {

Irql currentIrql() { return runningIrql(); }

Irql raiseIrql(Irql newIrql) {
    Irql& irql = runningIrql();
    // An equal level passes: raising from 2 to 2 returns 2.
    if (newIrql < irql) bugCheck("IRQL raised to a level below the current one");
    const Irql old = irql;
    irql = newIrql;
    return old;
}

void lowerIrql(Irql oldIrql) {
    Irql& irql = runningIrql();
    if (oldIrql > irql) bugCheck("IRQL lowered to a level above the current one");
    irql = oldIrql;
}

void checkMayWait(const char* what) {
    if (currentIrql() >= kDispatchLevel) bugCheck(std::string(what) + " called at DISPATCH level");
}

}  // namespace kern
