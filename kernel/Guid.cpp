#include "kernel/Guid.h"

#include <cstdio>

namespace kern {

std::string guidText(const Guid& g, GuidCase letters) {
    const char* format = letters == GuidCase::Upper
                             ? "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}"
                             : "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}";
    char text[40];
    std::snprintf(text, sizeof text, format, static_cast<unsigned>(g.data1), g.data2, g.data3,
                  g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5],
                  g.data4[6], g.data4[7]);
    return text;
}

}  // namespace kern
