#pragma once
// What the main window and start-up tests share: the Res8 module from the build,
// and the window's surroundings (settings, config.xml, registry) in a fresh folder.

#include "platform/registry_store.h"
#include "ui/app/config_file.h"
#include "ui/app/config_writer.h"
#include "ui/app/module_startup.h"
#include "util/settings.h"
#include "util/usb_flags_switch.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace zelpro::testing_support {

inline const ResourceModule& TestModule()
{
    static std::unique_ptr<ResourceModule> module = [] {
        QString error;
        auto loaded = ResourceModule::Load(QDir(QStringLiteral(ZELPRO_MODULE_DIR)).filePath(QStringLiteral("Res8.rcc")), &error);
        if (!loaded)
            qFatal("Res8.rcc: %s", qPrintable(error));
        return loaded;
    }();
    return *module;
}

// A folder of its own for config.xml and the registry file.
struct WindowSurroundings {
    QTemporaryDir folder;
    ZelproSettings settings;
    ConfigWriter config{folder.path()};
    platform::FileRegistryStore registry{QDir(folder.path()).filePath(QStringLiteral("registry"))};

    bool ConfigWritten() const { return QFile::exists(ConfigFilePath(folder.path())); }
    bool MakerIdsRegistered()
    {
        return registry.HasValue(kUsbFlagsKey, IgnoreHwSerNumValueName(0x6E4B, 0x6C2F)) == std::optional<bool>(true);
    }
};

} // namespace zelpro::testing_support
