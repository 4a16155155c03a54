/*
 * Pins how a 32-bit code becomes an exit status: up to 255 unchanged, above that 255, so 256
 * doesn't exit as 0.
 */
#include "platform/ExitStatus.h"

#include <gtest/gtest.h>

namespace {

TEST(ExitStatus, CodesAboveAByteExitAs255NotAsTheirLowByte) {
    const struct {
        std::uint32_t code;
        int status;
    } cases[] = {
        {0, 0}, {1, 1}, {18, 18}, {255, 255}, {256, 255}, {0x1002, 255}, {0xFFFF, 255}, {0xFFFFFFFF, 255},
    };
    for (const auto& c : cases) EXPECT_EQ(plat::processExitStatus(c.code), c.status) << c.code;
}

}  // namespace
