// widget_map_dump CODE: prints the register map that load_widget_map(CODE) builds on empty maps.

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/hub_config/WidgetMapDump.h"

// Turns one decimal argument into a map code and writes the dumped text to standard output,
// exiting 0, or 2 on bad usage.
int main(int argc, char** argv) {
    std::int32_t code = 0;
    const char* arg = argc == 2 ? argv[1] : "";
    const char* end = arg + std::strlen(arg);
    const auto [stop, error] = std::from_chars(arg, end, code);
    // The number must fill the whole argument: "12" passes, while "12x", "+12" and an out-of-range
    // value do not.
    if (argc != 2 || arg == end || error != std::errc() || stop != end) {
        std::fprintf(stderr, "usage: widget_map_dump CODE\n");
        return 2;
    }
    const std::string text = dump_widget_map(code);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}
