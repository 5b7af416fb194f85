#pragma once
// GUIDs for what must be unique across stations and restarts (random serial
// numbers). They come from the system's entropy, never from a seeded generator:
// two stations started at the same moment still differ.

#include <array>
#include <cstdint>
#include <optional>

namespace zelpro::platform {

// The 16 bytes of a GUID in the order it is printed: Data1 and Data2 and Data3
// high byte first, then Data4[0..7].
using Guid = std::array<uint8_t, 16>;

// A version-4 (random) GUID with the standard variant bits. Nothing when the
// system's entropy cannot be read. Any thread.
std::optional<Guid> NewGuid();

} // namespace zelpro::platform
