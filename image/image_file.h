#pragma once
// The two file forms of an image stream: raw bytes for names ending exactly in
// ".bin", hex text ("xx " per byte, CRLF after every 32nd byte) for any other name.

#include <QString>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zelpro {

// The last four characters are exactly ".bin" (case-sensitive).
bool IsBinaryImageName(const QString& path);

// Text form of a stream: 32 groups of "xx " per line, each full line ending in CRLF.
std::string ImageStreamToText(std::span<const uint8_t> stream);

// How the text form is read: as blank-separated tokens of one or two digits (the
// Setting page), or as digit pairs however spaced (the image for production runs).
enum class ImageTextReading { Tokens, Pairs };

// Reads a file in the form its name selects and returns the stream's bytes (text form
// through HexTokensToBytes or HexPairsToBytes). Nothing, with `error` set, when the
// file cannot be read. Read by pairs, a text that is not pairs of hex digits gives
// an empty stream: the file was read, but it holds no image.
std::optional<std::vector<uint8_t>> ReadImageFile(const QString& path, QString* error,
                                                  ImageTextReading reading = ImageTextReading::Tokens);

// Writes a stream in the form the name selects, through a temporary file renamed
// over the target, so a failed save never leaves a half-written image behind.
bool WriteImageFile(const QString& path, std::span<const uint8_t> stream, QString* error);

} // namespace zelpro
