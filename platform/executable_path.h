#pragma once

#include <QString>

namespace zelpro::platform {

// Folder that holds the running executable, without a trailing separator.
// Read from the kernel, so no length limit applies.
QString ExecutableFolder();

} // namespace zelpro::platform
