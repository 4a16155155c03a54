#include "kernel/Guid.h"

#include <gtest/gtest.h>

namespace {

// The USB host controllers' class, as the registry and device paths write it.
constexpr kern::Guid kUsbClass{0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
constexpr kern::Guid kSmall{0x00000001, 0x0002, 0x0003, {0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B}};

TEST(Guid, WritesEveryDigitInTheCaseAsked) {
    EXPECT_EQ(kern::guidText(kUsbClass), "{36FC9E60-C465-11CF-8056-444553540000}");
    EXPECT_EQ(kern::guidText(kUsbClass, kern::GuidCase::Lower), "{36fc9e60-c465-11cf-8056-444553540000}");
    EXPECT_EQ(kern::guidText(kSmall), "{00000001-0002-0003-0405-060708090A0B}");
}

TEST(Guid, ReadsTheTextInBracesAndNothingElse) {
    EXPECT_EQ(kern::parseGuid("{36FC9E60-C465-11CF-8056-444553540000}"), kUsbClass);
    EXPECT_EQ(kern::parseGuid("{36fc9e60-c465-11Cf-8056-444553540000}"), kUsbClass);
    EXPECT_EQ(kern::parseGuid("{00000001-0002-0003-0405-060708090a0b}"), kSmall);
    // Shorter groups and blanks before a group are read as the C library's scanner reads them.
    EXPECT_EQ(kern::parseGuid("{1-2-3-0405-060708090A0B}"), kSmall);
    EXPECT_EQ(kern::parseGuid("{ 1-2-3-0405-060708090A0B}"), kSmall);
    for (const char* text : {"", "{}", "36FC9E60-C465-11CF-8056-444553540000",
                             "{36FC9E60-C465-11CF-8056-444553540000}x", "{36FC9E60-C465-11CF-8056-4445535400}",
                             "{36FC9E60-C465-11CF-8056-44455354000G}", "{36FC9E60_C465-11CF-8056-444553540000}"}) {
        EXPECT_EQ(kern::parseGuid(text), std::nullopt) << text;
    }
}

}  // namespace
