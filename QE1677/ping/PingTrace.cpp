/*
 * Formats a printf-style line and hands it to one shared sink, measuring the text first and then
 * printing it into a buffer of exactly that size.
 */
#include "QE1677/ping/PingTrace.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace {

PingTraceSink s_sink = nullptr;

}  // namespace

void set_ping_trace_sink(PingTraceSink sink) { s_sink = sink; }

void ping_trace(const char* format, ...) {
    if (s_sink == nullptr) return;
    std::va_list arguments;
    va_start(arguments, format);
    // The measuring pass uses up the first argument list, so the second pass needs its own copy.
    std::va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    if (length < 0) {
        va_end(again);
        return;
    }
    std::vector<char> text(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    s_sink(std::string(text.data(), static_cast<std::size_t>(length)));
}
