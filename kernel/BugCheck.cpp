/*
 * Prints the reason, then aborts without running destructors.
 */
#include "kernel/BugCheck.h"

#include <cstdio>
#include <cstdlib>

namespace kern {

void bugCheck(std::string_view reason) {
    // The precision bounds the read: a string_view need not be null-terminated.
    std::fprintf(stderr, "kernel assertion failed: %.*s\n", static_cast<int>(reason.size()),
                 reason.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace kern
