/*
 * Finds the running executable's folder by resolving the /proc/self/exe link and taking its
 * parent; empty when resolving fails.
 */
#include "platform/executable_path.h"

#include <filesystem>
#include <system_error>

namespace zelpro::platform {

QString ExecutableFolder()
{
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return {};
    return QString::fromStdString(exe.parent_path().string());
}

} // namespace zelpro::platform
