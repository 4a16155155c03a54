#pragma once
// What the ping and loopback routines tell of their steps besides their results: one line each,
// handed to the sink a front end installed. The Java library prints them; the program installs
// none, and then nothing is even formatted.

#include <string>

using PingTraceSink = void (*)(const std::string& line);

// The sink of every later line (null: none).
void set_ping_trace_sink(PingTraceSink sink);

// One line for the sink, formatted as printf does.
__attribute__((format(printf, 1, 2))) void ping_trace(const char* format, ...);
