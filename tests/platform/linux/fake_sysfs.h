#pragma once
// A fake sysfs laid out like the kernel's: device folders under devices/,
// symbolic links from block/ and bus/usb/devices/, subsystem links.

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

namespace zelpro::test {

using Attributes = std::map<QString, QByteArray>;

class FakeSysfs {
public:
    FakeSysfs()
    {
        for (const char* dir : {"class/block", "bus/pci", "bus/usb/devices", "block"})
            QDir().mkpath(Path(QLatin1String(dir)));
    }

    QString Root() const { return dir_.filePath(QStringLiteral("sys")); }
    QString Path(const QString& relative) const { return Root() + QLatin1Char('/') + relative; }
    // The path udev reports for a device folder (no links on the way), also
    // once the device is gone.
    QString SysPath(const QString& relative) const
    {
        return QFileInfo(Root()).canonicalFilePath() + QLatin1Char('/') + relative;
    }

    // A folder with attribute files.
    void Folder(const QString& relative, const Attributes& attributes)
    {
        QDir().mkpath(Path(relative));
        for (const auto& [name, content] : attributes) {
            QFile file(Path(relative) + QLatin1Char('/') + name);
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(content + '\n');
        }
    }
    // Relative like the kernel's, so a copy of the tree stays whole.
    void Link(const QString& relative, const QString& targetRelative)
    {
        const QString target = QDir(QFileInfo(Path(relative)).path()).relativeFilePath(Path(targetRelative));
        EXPECT_TRUE(QFile::link(target, Path(relative))) << relative.toStdString();
    }

    void Pci(const QString& relative, const Attributes& ids)
    {
        Folder(relative, ids);
        Link(relative + QStringLiteral("/subsystem"), QStringLiteral("bus/pci"));
    }

    void Usb(const QString& relative, Attributes attributes)
    {
        attributes.emplace(QStringLiteral("bDeviceClass"), "00");
        Folder(relative, attributes);
        Link(QStringLiteral("bus/usb/devices/") + QFileInfo(relative).fileName(), relative);
        // The interface folder the storage hangs below is listed there too.
        const QString interface = relative + QLatin1Char('/') + QFileInfo(relative).fileName() + QStringLiteral(":1.0");
        Folder(interface, {{QStringLiteral("bInterfaceClass"), "08"}});
        Link(QStringLiteral("bus/usb/devices/") + QFileInfo(interface).fileName(), interface);
    }

    // A SCSI unit and its block device: unit folder "h:c:t:l" with vendor, model and rev.
    void Block(const QString& unitRelative, const QString& name, const Attributes& unit, const QByteArray& dev,
               const QByteArray& sectors)
    {
        Folder(unitRelative, unit);
        const QString block = unitRelative + QStringLiteral("/block/") + name;
        Folder(block, {{QStringLiteral("dev"), dev}, {QStringLiteral("size"), sectors}});
        Link(block + QStringLiteral("/subsystem"), QStringLiteral("class/block"));
        Link(block + QStringLiteral("/device"), unitRelative);
        Link(QStringLiteral("block/") + name, block);
    }

    void Partition(const QString& blockRelative, const QString& name, const QByteArray& dev, const QByteArray& start,
                   const QByteArray& sectors)
    {
        Folder(blockRelative + QLatin1Char('/') + name, {{QStringLiteral("partition"), "1"},
                                                         {QStringLiteral("dev"), dev},
                                                         {QStringLiteral("start"), start},
                                                         {QStringLiteral("size"), sectors}});
    }

    // A device leaves: its folder goes, and with it whatever the listing links led there.
    void Unplug(const QString& relative)
    {
        EXPECT_TRUE(QDir(Path(relative)).removeRecursively()) << relative.toStdString();
        for (const char* listing : {"block", "bus/usb/devices"}) {
            QDirIterator links(Path(QLatin1String(listing)), QDir::System | QDir::NoDotAndDotDot);
            while (links.hasNext()) {
                const QFileInfo link(links.next());
                if (link.isSymLink() && !link.exists())
                    QFile::remove(link.filePath());
            }
        }
    }

private:
    QTemporaryDir dir_;
};

inline Attributes UsbAttributes(const char* bus, const char* dev, const char* vid, const char* pid, const char* speed,
                                const char* version)
{
    return {{QStringLiteral("busnum"), bus},   {QStringLiteral("devnum"), dev},   {QStringLiteral("idVendor"), vid},
            {QStringLiteral("idProduct"), pid}, {QStringLiteral("speed"), speed}, {QStringLiteral("version"), version}};
}

inline Attributes Hub(Attributes attributes, const char* ports)
{
    attributes[QStringLiteral("bDeviceClass")] = "09";
    attributes[QStringLiteral("maxchild")] = ports;
    return attributes;
}

inline Attributes Scsi(const char* vendor, const char* model, const char* type)
{
    return {{QStringLiteral("vendor"), vendor}, {QStringLiteral("model"), model}, {QStringLiteral("rev"), "1.00"},
            {QStringLiteral("type"), type}};
}

} // namespace zelpro::test
