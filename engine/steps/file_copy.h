#pragma once
// The copy step: the contents of a source folder go onto the port's drive root,
// with one percentage for the whole tree in list column 15. Runs on the worker
// thread that owns the port; the texts go to the port's row as they happen.
//
// Paths: a path on a drive letter ("E:\dir", joined with "\") is reached through
// the mount manager's HostPath; any other path ("/srv/files", joined with "/") is
// a folder of this machine. Entries of a folder are taken in name order. Links to
// folders inside the tree are not followed (neither counted nor copied); links to
// files are copied as the file they point to. The chosen source itself may be a
// link.
//
// Error codes in the texts are errno values with the system's text for them.

#include <QString>

#include <cstdint>
#include <system_error>

namespace zelpro {

class DevicePort;
class PortManager;

namespace platform {
class MountManager;
} // namespace platform

// Column 15 texts of the step.
inline constexpr char16_t kNoDriveLetterText[] = u"No Drive Letter";
// No source chosen: said as a failure, not as the "--" of a step that did not run.
inline constexpr char16_t kNoSourceText[] = u"No Source Folder";
inline constexpr char16_t kCantFindText[] = u"Can't find "; // followed by the source path
inline constexpr char16_t kCopyCancelledText[] = u"Fail";
// A source entry whose name holds "\": the entry's path and EINVAL.
inline constexpr char16_t kNameNotOnDriveText[] = u"%1; Fail(%2) The name holds \"\\\", which no name on the drive can hold";

// What CopyProgressRoutine tells the file copy.
inline constexpr int kProgressContinue = 0;
inline constexpr int kProgressCancel = 1;

// Copies the tree under `sourcePath` onto the port's drive root. A port without
// a drive root asks for one once (GetDriveLetterOfDisk with the port itself, so
// only its own volume counts); still none, or the port's device has left (its
// letter may be another device's now; HasOwnDriveRoot): "No Drive Letter".
// A source that is a file is refused ("<source>; Fail(20) Not a directory"): only
// a folder's contents can go onto the drive root.
// The source is counted afresh into the port's copy counters; an abort during
// the count ends the step with false and no text. Then CopyFolderTree onto the
// drive root. Column 16 is left to the caller.
bool CopyFiles(DevicePort& port, PortManager& manager, const QString& sourcePath);

// Copies `source` (a folder: its entries, recursively; a file: that file) to
// `destination`, overwriting files of the same name. False at the first failure,
// with its text in column 15: kNoSourceText for an empty source, "Can't find <source>",
// "Fail" when an abort cancelled a running file, "<path>; Fail(<code>) <text>"
// for any other failure of a file or folder, among them a name holding "\"
// (kNameNotOnDriveText), which the drive would take as a folder separator.
// False without a new text when an abort flag is seen between entries. A file counts (copied file count and
// size) only once all its bytes are on the destination, whose size is checked;
// a file that fails or is cancelled is removed from the destination.
bool CopyFolderTree(DevicePort& port, PortManager& manager, const QString& source, const QString& destination);

// Adds the files under `path` (or the file `path`) and their sizes to the
// counters; a path that does not exist adds nothing, nor does a folder that
// cannot be listed. When an abort flag is set the counters become 0 and the
// count stops. False when an abort flag is set at the end.
bool GetFolderSize(DevicePort& port, PortManager& manager, const QString& path, int32_t& fileCount,
                   uint64_t& totalBytes);

// Creates every missing folder of `path`. Success when the folder exists at the
// end; otherwise the error that kept it from being made (invalid_argument for a
// drive path HostPath cannot map).
std::error_code CreateFolderPath(const platform::MountManager& mounts, const QString& path);

// Called by the file copy before the first byte and after every piece, with the
// running file's size and its bytes already written: shows "%.2f%%" of the whole
// tree in column 15 (100.00% when the tree holds no bytes at all). Returns
// kProgressCancel when the run's or the port's abort flag is set.
int CopyProgressRoutine(DevicePort& port, PortManager& manager, uint64_t totalFileSize, uint64_t bytesTransferred);

} // namespace zelpro
