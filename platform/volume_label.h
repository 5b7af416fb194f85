#pragma once
// Setting a volume label the way the system call does: FAT labels are checked,
// upper-cased and written into the root directory's label entry and the boot
// sector label (and its backup), NTFS labels are handed to ntfslabel.

#include "platform/disk.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace zelpro::platform {

class DriveLetterTable;
class Volume;

// The 11 bytes a FAT label is stored as: Latin-1, upper-cased per character
// (characters whose upper case is not Latin-1 stay), padded with spaces. An
// empty or all-blank label gives 11 spaces (it removes the label). Nothing when
// the label is longer than 11 characters or holds a character a FAT label
// cannot: beyond Latin-1, a control character, or one of * ? / \ | . , ; : + = [ ] < > "
std::optional<QByteArray> FatLabelBytes(const QString& label);

// NTFS labels: at most 32 UTF-16 units, no control characters.
bool IsValidNtfsLabel(const QString& label);

// Writes a FAT label through a volume whose lock the caller holds. An existing
// label entry of the root directory is rewritten in place, else the first free
// entry becomes one; 11 spaces remove the entry. NotFormatted for a volume that
// is not FAT; IoError when the root directory has no free entry or its cluster
// chain is broken.
StorageError WriteFatLabel(Volume& volume, const QByteArray& labelBytes);

// Sets the label of the volume at drive root `root` ("E:\"): locks it (its file
// system is unmounted meanwhile), writes the label, unlocks (mounted again).
// InvalidArgument for a malformed root or a label the file system refuses;
// NotFormatted for a volume without FAT or NTFS; Busy when files are open on it
// or its lock is held; otherwise the errors of OpenVolume and of the writers.
// Any thread.
StorageError SetVolumeLabel(DriveLetterTable& letters, const QString& root, const QString& label);

} // namespace zelpro::platform
