// Feeds arbitrary bytes to the run image reader. An image it loads is what the
// serial step patches per port, so every offset it hands out must address bytes of
// the stream: the serial string descriptor inside the descriptor block, the
// reconnect tag and version bytes inside their records, the tail's CRC inside the
// stream.

#include "engine/device/run_image_reader.h"

#include <cstdio>
#include <cstdlib>
#include <span>

namespace {

void Require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "run_image_fuzz: %s\n", what);
        std::abort();
    }
}

// Every major version the seeds use, for one firmware id.
const std::vector<zelpro::FwVersionEntry> kSupported = {{0x1234, 1, 0}, {0x1234, 2, 0}, {0x1234, 3, 0}};

void CheckImage(const zelpro::RunImage& image, std::span<const uint8_t> stream)
{
    const size_t size = stream.size();
    Require(image.bytes.size() == size && std::equal(image.bytes.begin(), image.bytes.end(), stream.begin()),
            "the image does not hold the stream");
    Require(image.descriptorEnd <= size, "the descriptor block ends past the stream");
    const uint8_t bLength = image.bytes[image.serialDescriptorOffset];
    const size_t characters = bLength >= 3 ? size_t((bLength - 3) >> 1) + 1 : 0;
    Require(image.serialDescriptorOffset + 2 * characters < image.descriptorEnd,
            "the serial string descriptor runs past the descriptor block");
    Require(size_t(image.serialText.size()) <= characters, "the serial text is longer than its descriptor");
    // The reconnect tag is two bytes, the version three (bytes 1 to 3 of the word).
    if (image.reconnectTagOffset)
        Require(*image.reconnectTagOffset + 2 <= size, "the reconnect tag lies past the stream");
    if (image.firmwareVersionOffset)
        Require(*image.firmwareVersionOffset + 3 <= size, "the version bytes lie past the stream");
    if (image.tailed)
        Require(image.imageEndSize <= size && image.imageEndSize % 1024 == 0, "the tail lies past the stream");
    else
        Require(image.family == 0, "an image without a tail has a family");
    Require(image.unitCount >= 1, "no unit");
    Require(image.Text().size() == 3 * size, "the text form is not three characters a byte");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> stream(data, size);
    const zelpro::RunImageParse parse = zelpro::ParseRunImage(stream, kSupported);
    Require(parse.image.has_value() == (parse.status == zelpro::RunImageStatus::Loaded),
            "the status and the image disagree");
    if (parse.image)
        CheckImage(*parse.image, stream);
    return 0;
}
