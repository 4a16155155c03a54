#pragma once
// The library's own hub operations: plain C++ on top of the hub services (g_hubServices and the
// hub access object), one per export that does more than forward. The exports only convert Java
// values to these arguments and the results back.

#include <cstdint>
#include <string>
#include <vector>

// ---- listing, opening and closing

// Opens a found or closed hub, with the retries and time-outs of [HUB_RESET_DELAY] in the
// settings file. The SKU text of the opened hub; "" when every attempt failed.
std::string OrvUsbOpenWithRetry(std::uint8_t hub);

// The SKUs of the QH9207 family, in the byte order of their texts. The hub is only logged.
std::vector<std::string> getSKUList(std::uint8_t hub);

// Sets the log level: 0 off, 1 only level-0 messages, 2 all, each opening "KeltraConnect.log" in
// the current directory anew. A level above 2 is refused with a log line.
void EnableLogging(std::uint32_t level);
