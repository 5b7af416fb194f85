#pragma once
// A simulated host with one USB disk (behind a non-USB system disk, so that the
// numbers are not trivially 0), a command host on its run folder, and the ways
// the engine reaches the stand-in programs: a script file and a command line.

#include "../disk_test_support.h"

#include "platform/command_host.h"
#include "platform/device_tree.h"
#include "platform/sim/sim_disks.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_mounts.h"
#include "util/command_line.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QDir>
#include <QTemporaryDir>

#include <memory>

namespace zelpro::platform::testing_support {

inline const QString kStickName = QStringLiteral("stick");

struct CommandRun {
    int32_t exitCode = 0;
    QString output;
};

class SimCommandTest : public testing::Test {
protected:
    // The host with the USB disk of that size (and those faults), its letter table
    // and the command host.
    void MakeHost(uint64_t diskBytes, const sim::SimFaults& faults = {})
    {
        ASSERT_TRUE(dir_.isValid());
        sim::SimFarmSpec farm;
        farm.hubs.push_back({QStringLiteral("root"), {}, 0, 4});
        sim::SimDeviceSpec system;
        system.name = QStringLiteral("system");
        system.kind = sim::SimDeviceKind::NonUsbDisk;
        system.diskBytes = 1 << 20;
        farm.devices.push_back(system);
        sim::SimDeviceSpec stick;
        stick.name = kStickName;
        stick.hub = QStringLiteral("root");
        stick.port = 2;
        stick.serial = QStringLiteral("STICK1");
        stick.diskBytes = diskBytes;
        stick.faults = faults;
        farm.devices.push_back(stick);

        QString error;
        host_ = sim::SimHost::Create(farm, RunFolder(), clock_, &error);
        ASSERT_TRUE(host_) << error.toStdString();
        letters_ = std::make_unique<DriveLetterTable>(RunFolder(), std::make_shared<sim::LoopFuseMounter>(),
                                                      sim::SimDiskOpener());
        ASSERT_TRUE(QDir().mkpath(ScriptFolder()));
        commands_ = std::make_unique<CommandHost>(CommandHostSetup{
            CommandBackend::SimulatedHost, RunFolder(), QStringLiteral(ZELPRO_COMMANDS_DIR), ScriptFolder()});
    }

    void TearDown() override
    {
        if (letters_) {
            EXPECT_EQ(letters_->ReleaseAll(), StorageError::None);
        }
        host_.reset();
        // Nothing of ours may stay attached or mounted, whatever the test did.
        EXPECT_TRUE(MountsUnder(dir_.path(), Mounts::All).isEmpty()) << Utf8(MountsUnder(dir_.path(), Mounts::All).join(u'\n'));
        EXPECT_TRUE(LoopDevicesUnder(dir_.path()).isEmpty()) << Utf8(LoopDevicesUnder(dir_.path()).join(u'\n'));
        CleanUpUnder(dir_.path());
    }

    QString RunFolder() const { return dir_.filePath(QStringLiteral("run")); }
    QString ScriptFolder() const { return dir_.filePath(QStringLiteral("program")); }
    QString Image() const { return host_->DiskImagePath(kStickName); }

    // Sets the first partition's type byte in the stored image itself, past the disk's faults.
    void SetStoredPartitionType(uint8_t type)
    {
        QFile stored(host_->StoredDiskImagePath(kStickName));
        ASSERT_TRUE(stored.open(QIODevice::ReadWrite));
        ASSERT_TRUE(stored.seek(0x1C2));
        ASSERT_EQ(stored.write(reinterpret_cast<const char*>(&type), 1), 1);
    }

    uint32_t DiskNumber() const
    {
        const std::optional<device_ids::StorageKey> key = device_ids::ParseStoragePortKey(host_->DiskKey(kStickName));
        EXPECT_TRUE(key.has_value());
        return key ? key->number : 0;
    }

    std::unique_ptr<Disk> OpenStick() const
    {
        StorageError error = StorageError::None;
        std::unique_ptr<Disk> disk = sim::OpenSimDisk(Image(), &error);
        EXPECT_TRUE(disk) << ToString(error);
        return disk;
    }

    // Partitions the disk as the partition step does and gives its volume a letter.
    QString PartitionAndBindLetter(uint32_t signature = 0x5EED0001)
    {
        EXPECT_EQ(PartitionLikeTheStep(*OpenStick(), signature), StorageError::None);
        const VolumeInfo volume = OnlyVolumeOf(Image(), sim::SimDiskOpener());
        QString root;
        EXPECT_EQ(letters_->BindFreeLetter(volume.volumeName, volume.location, root), StorageError::None);
        return root;
    }

    CommandRun Run(const QString& commandLine) const
    {
        CommandRun run;
        run.exitCode = RunCommandLine(*commands_, commandLine, {}, run.output);
        return run;
    }

    // The format step's command line for the drive of `root`.
    CommandRun Format(const QString& root, const char* fileSystem) const
    {
        return Run(QStringLiteral("format.com %1/y/q/fs:%2 ").arg(root.left(2), QLatin1String(fileSystem)));
    }

    QTemporaryDir dir_{QDir::temp().filePath(QStringLiteral("zelpro-command-test-XXXXXX"))};
    ManualClock clock_;
    std::unique_ptr<sim::SimHost> host_;
    std::unique_ptr<DriveLetterTable> letters_;
    std::unique_ptr<CommandHost> commands_;
};

} // namespace zelpro::platform::testing_support
