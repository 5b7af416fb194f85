#pragma once
// What a production run leaves on a simulated device, checked with real tools:
// the partition with sfdisk, the file system with fsck.fat, the root with mtools,
// the CD-ROM window of a bridge chip's flash. Each check returns its verdict and
// the tool's output, so GoogleTest and QtTest tests alike can report it. Also
// the fast clock the run tests share.

#include "platform/child_process.h"
#include "platform/clock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelpro::testing_support {

// A farm's time running this many times faster than real time, for every thread
// alike: a pause costs a hundredth of itself, while a wait on one worker still
// lasts as long as the same span of work on the others. (A clock that jumps at
// every sleep lets eight workers' pauses run one worker's time-out out before
// another worker has done anything.)
class FastClock final : public platform::Clock {
public:
    static constexpr int kSpeedUp = 100;

    TimePoint Now() const override { return start_ + (std::chrono::steady_clock::now() - start_) * kSpeedUp; }
    void SleepFor(std::chrono::milliseconds duration) override
    {
        std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(duration) / kSpeedUp);
    }

private:
    const TimePoint start_ = std::chrono::steady_clock::now();
};

struct DiskCheck {
    bool ok = false;
    std::string detail; // the tool's output
};

// Where the partition step puts the one partition: sector 63.
inline constexpr uint64_t kProducedPartitionStart = 63 * 512;

inline platform::ToolRun RunCheckTool(const std::vector<std::string>& argv)
{
    using namespace std::chrono_literals;
    return platform::RunTool(argv, 120s);
}

inline std::string Utf8Path(const QString& path)
{
    return path.toUtf8().toStdString();
}

// "image@@offset" of the produced partition, as mtools takes it.
inline std::string MtoolsImage(const QString& diskImage)
{
    return Utf8Path(diskImage) + "@@" + std::to_string(kProducedPartitionStart);
}

// One partition, as sfdisk reads the MBR: start 63, bootable, of the type the
// format left (0x0C FAT32, 0x07 NTFS).
inline DiskCheck CheckOnePartition(const QString& diskImage, uint8_t type)
{
    const platform::ToolRun dump = RunCheckTool({"sfdisk", "-d", Utf8Path(diskImage)});
    if (!dump.Succeeded())
        return {false, dump.output};
    const QStringList partitions = QString::fromStdString(dump.output)
                                       .split(u'\n')
                                       .filter(QRegularExpression(QStringLiteral("^\\S+ : start=")));
    if (partitions.size() != 1)
        return {false, dump.output};
    const QString line = partitions.front().simplified();
    const bool ok = line.contains(QRegularExpression(QStringLiteral("start= ?63,")))
                    && line.contains(QRegularExpression(QStringLiteral("type= ?%1(,|$)").arg(type, 0, 16)))
                    && line.contains(QStringLiteral("bootable"));
    return {ok, dump.output};
}

// fsck.fat has no offset option: it checks a copy of the partition at scratch.
inline DiskCheck CheckCleanFat(const QString& diskImage, const QString& scratch)
{
    const platform::ToolRun cut = RunCheckTool({"dd", "if=" + Utf8Path(diskImage), "of=" + Utf8Path(scratch), "bs=512",
                                                "skip=" + std::to_string(kProducedPartitionStart / 512), "status=none"});
    if (!cut.Succeeded())
        return {false, cut.output};
    const platform::ToolRun fsck = RunCheckTool({"fsck.fat", "-n", Utf8Path(scratch)});
    QFile::remove(scratch);
    return {fsck.Succeeded(), fsck.output};
}

// The upper-case names in the produced volume's root, by mdir; nothing when mdir fails.
inline std::optional<QStringList> RootNamesOf(const QString& diskImage)
{
    const platform::ToolRun listed = RunCheckTool({"mdir", "-b", "-i", MtoolsImage(diskImage), "::"});
    if (!listed.Succeeded())
        return std::nullopt;
    QStringList names;
    for (const QString& line : QString::fromStdString(listed.output).split(u'\n', Qt::SkipEmptyParts))
        names.push_back(line.trimmed().section(u'/', -1, -1, QString::SectionSkipEmpty).toUpper());
    return names;
}

// The bytes a bridge chip's CD-ROM shows: its window file names the flash file,
// the offset and the length.
struct CdromWindow {
    QString file;
    qint64 offset = 0;
    qint64 length = 0;
};

inline std::optional<CdromWindow> ReadCdromWindow(const QString& windowPath)
{
    QFile file(windowPath);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // One line: offset, length, then the flash file's path relative to the window file.
    const QString line = QString::fromUtf8(file.readLine()).trimmed();
    const QStringList parts = line.split(u' ');
    if (parts.size() < 3)
        return std::nullopt;
    const QString backing = line.section(u' ', 2);
    return CdromWindow{QFileInfo(windowPath).dir().filePath(backing), parts[0].toLongLong(), parts[1].toLongLong()};
}

// The ISO file as the CD-ROM window shows it, by cmp.
inline DiskCheck CheckIsoInWindow(const QString& iso, const CdromWindow& window)
{
    const qint64 isoBytes = QFileInfo(iso).size();
    if (isoBytes > window.length)
        return {false, "the ISO is larger than the window"};
    const platform::ToolRun same = RunCheckTool({"cmp", "-n", std::to_string(isoBytes), Utf8Path(iso),
                                                 Utf8Path(window.file), "0", std::to_string(window.offset)});
    return {same.Succeeded(), same.output};
}

} // namespace zelpro::testing_support
