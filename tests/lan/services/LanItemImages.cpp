/*
 * Builds 512-byte adapter images in memory or from a hex text file, and turns bytes into the text
 * lines that load them into a machine description. An image can first be recast as an OTP holding
 * two copies, then written out as text.
 */
#include "tests/lan/services/LanItemImages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace lan_test {

std::string memoryKeys(std::string_view memory, std::size_t offset,
                       const std::vector<std::uint8_t>& bytes) {
    std::string text;
    for (std::size_t at = 0; at < bytes.size(); at += 16) {
        char key[48];
        // The precision bounds the name, as a string_view need not end in a null.
        std::snprintf(key, sizeof key, "%.*s.0x%04zX =", static_cast<int>(memory.size()),
                      memory.data(), offset + at);
        text += key;
        for (std::size_t i = at; i < bytes.size() && i < at + 16; ++i) {
            char byte[4];
            std::snprintf(byte, sizeof byte, " %02X", bytes[i]);
            text += byte;
        }
        text += "\n";
    }
    return text;
}

std::vector<std::uint8_t> qe1677Image(std::uint8_t signature, std::uint8_t macLast) {
    std::vector<std::uint8_t> image(512, 0);
    const std::vector<std::uint8_t> head = {signature, 0x00, 0x80, 0x0F, 0x11, 0x22, macLast,
                                            0x00, 0x00, 0x00, 0x00, 0xAB, 0x12, 0x01, 0x00, 0xC9};
    std::copy(head.begin(), head.end(), image.begin());
    image[29] = 0x0F;
    image[31] = 0x21;
    const std::uint8_t entry[] = {0x01, 0x10, 0x00, 0x20, 0x00, 0xAB};
    std::copy(std::begin(entry), std::end(entry), image.begin() + 38);
    return image;
}

std::vector<std::uint8_t> qe1377Image() {
    std::ifstream file(std::string(KELTRA_TEST_DATA) + "/qe1377_images/minimal_qe1377.image.hex");
    std::vector<std::uint8_t> image;
    // Read as a number, since extracting into a byte type would take single characters.
    unsigned byte = 0;
    while (file >> std::hex >> byte) image.push_back(static_cast<std::uint8_t>(byte));
    EXPECT_EQ(image.size(), 512u);
    // The size check does not stop the test, so this keeps later fixed offsets in range.
    image.resize(512);
    return image;
}

std::vector<std::uint8_t> secondOtpImage(std::vector<std::uint8_t> image) {
    std::vector<std::uint8_t> otp(512, 0);
    std::copy(image.begin(), image.begin() + 256, otp.begin());
    otp[0] = 0xF7;
    // Moving the image up 256 bytes adds 0x80 words to each pointer: 0x30 (byte 0x60) becomes 0xB0
    // (byte 0x160). Zero pointers stay zero. The first copy, already taken, keeps its own
    // pointers.
    for (std::size_t pointer = 0x26; pointer <= 0x42; pointer += 2) {
        if (image[pointer] != 0) image[pointer] = static_cast<std::uint8_t>(image[pointer] + 0x80);
    }
    std::copy(image.begin() + 1, image.begin() + 256, otp.begin() + 257);
    return otp;
}

}  // namespace lan_test
