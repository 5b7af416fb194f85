#pragma once
// Sample images and stream helpers shared by the image format tests.

#include "image/firmware_image.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zelpro::test {

using Bytes = std::vector<uint8_t>;

// "xx xx ..." for readable comparisons of streams.
inline std::string HexOf(const Bytes& bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        if (!text.empty())
            text += ' ';
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text;
}

inline Bytes Build(const FirmwareImage& image)
{
    QString error;
    const auto stream = BuildImageStream(image, &error);
    EXPECT_TRUE(stream.has_value()) << error.toStdString();
    return stream.value_or(Bytes{});
}

// An image with every kind of content, already in the writer's order, so that
// a save and a load give it back unchanged.
inline FirmwareImage SampleImage(uint32_t chipFamily, std::optional<uint32_t> familyKey,
                                 size_t dataSize = 300, size_t descriptorSize = 400)
{
    FirmwareImage image;
    image.recordList1 = {{0x04, 0x41234, 0xBEEF}, {0x01, 0x10010, 0x12345678}, {0x81, 0xFFFFFFFF, 0xDEADBEEF}};
    image.parameters = {{0x30002, 0x03000000}, {0x30076, 0x01020300}};
    if (familyKey)
        image.parameters[ParamKeyChipFamily] = *familyKey;
    for (size_t i = 0; i < dataSize; ++i)
        image.dataBlock.push_back(uint8_t(i * 7 + 1));
    for (size_t i = 0; i < descriptorSize; ++i)
        image.descriptor.push_back(uint8_t(i * 13 + 5));
    image.recordList2 = {{0x0C, 0xC0001, 0x0002}, {0x02, 0x20003, 0xCAFEF00D}};
    image.chipFamily = chipFamily;
    return image;
}

} // namespace zelpro::test
