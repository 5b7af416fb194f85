// Feeds arbitrary bytes to the image parser, both as the text form and as a raw
// stream. Every image that parses must survive a save and a reload unchanged, and
// a tailed save must fill whole kilobytes and carry a recognisable tail.

#include "image/firmware_image.h"
#include "image/image_file.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace {

// Prints the broken property and aborts, so the fuzzer records the input as a crash.
void Require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "image_parser_fuzz: %s\n", what);
        std::abort();
    }
}

// True when either the data block or the descriptor is longer than kMaxBlockPayload; the writer's
// refusal must be explained by exactly this.
bool HasBlockTooLarge(const zelpro::FirmwareImage& image)
{
    return image.dataBlock.size() > zelpro::kMaxBlockPayload || image.descriptor.size() > zelpro::kMaxBlockPayload;
}

// Input that does not parse is not a failure; only images that parse are held to the round-trip
// properties.
void CheckStream(std::span<const uint8_t> stream)
{
    const auto image = zelpro::ParseImage(stream);
    if (!image)
        return;
    QString error;
    const auto saved = zelpro::BuildImageStream(*image, &error);
    if (!saved) {
        // A refusal is allowed only for an oversized block and must come with an error text.
        Require(HasBlockTooLarge(*image) && !error.isEmpty(), "the writer refused an encodable image");
        return;
    }
    Require(!HasBlockTooLarge(*image), "the writer accepted a block it cannot encode");

    // Every field the parser fills must come back equal after the save is parsed again.
    const auto reloaded = zelpro::ParseImage(*saved);
    Require(reloaded.has_value(), "a saved image does not load");
    Require(reloaded->recordList1 == image->recordList1, "record list 1 changed");
    Require(reloaded->recordList2 == image->recordList2, "record list 2 changed");
    Require(reloaded->parameters == image->parameters, "parameters changed");
    Require(reloaded->dataBlock == image->dataBlock, "data block changed");
    Require(reloaded->descriptor == image->descriptor, "descriptor block changed");
    Require(reloaded->chipFamily == image->chipFamily, "chip family changed");

    // The visitor does nothing; only the walk's summary (ok, tailed, paddedEnd, endOffset) is
    // checked.
    const zelpro::ImageWalkResult walk = zelpro::WalkImageRecords(*saved, [](const zelpro::ImageRecordView&) {});
    Require(walk.ok, "a saved image does not walk");
    // A nonzero chip family means a tailed layout: the padding must reach the stream's end.
    if (image->chipFamily != 0) {
        Require(saved->size() % 1024 == 0, "a tailed image is not a whole number of kilobytes");
        Require(walk.tailed && walk.paddedEnd == saved->size(), "a tailed image lost its tail");
    } else {
        // endOffset is the end record's last byte, so for an old layout it must be the stream's
        // last byte.
        Require(walk.endOffset + 1 == saved->size(), "an old-layout image has bytes after its end record");
    }

    // The text form carries the same bytes.
    Require(zelpro::HexTokensToBytes(zelpro::ImageStreamToText(*saved)) == *saved, "text form changed the stream");
    Require(zelpro::HexPairsToBytes(zelpro::ImageStreamToText(*saved)) == *saved,
            "text form read as pairs changed the stream");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> input(data, size);
    CheckStream(input);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The same bytes are also read as hex text, tokens first, then pairs; the pairs reader may
    // give nothing, and then that stream is skipped.
    CheckStream(zelpro::HexTokensToBytes(text));
    if (const auto fromPairs = zelpro::HexPairsToBytes(text))
        CheckStream(*fromPairs);
    return 0;
}
