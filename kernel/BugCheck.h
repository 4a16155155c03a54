#pragma once
// A rule of kernel mode was broken (waiting at DISPATCH level, completing a request twice, a
// driver answering more bytes than the caller's buffer holds, ...). On the real system that stops
// the machine; here it ends the process with the reason on standard error, so the test that
// provoked it fails at the faulty call instead of somewhere downstream.

#include <string_view>

namespace kern {

[[noreturn]] void bugCheck(std::string_view reason);

}  // namespace kern
