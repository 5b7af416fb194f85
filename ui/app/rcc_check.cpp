/*
 * Checks that every offset inside a compiled Qt resource file stays within the file, reading it
 * through a bounds-checked big-endian view. CheckCompiledResource validates the 20-byte header
 * first. It then walks the tree breadth-first from node 0, checking each node's name and either
 * its range of children or its data entry, and stops at the first fault. CheckCompiledResourceFile
 * reads a file and passes its bytes on.
 */
#include "ui/app/rcc_check.h"

#include <QFile>

#include <cstdint>
#include <deque>
#include <vector>

namespace zelpro {

namespace {

constexpr uint16_t kDirectoryFlag = 0x02;

// Holds a reference, so the array must outlive the view. U16 and U32 do not check bounds, so each
// read must come after a Has that covers its bytes.
class BigEndianView {
public:
    explicit BigEndianView(const QByteArray& bytes) : bytes_(bytes) {}
    bool Has(qint64 offset, qint64 length) const
    {
        // Written as a subtraction so that offset + length cannot overflow; Has(size, 0) is true
        // and stands for the position just past the end.
        return offset >= 0 && length >= 0 && offset <= bytes_.size() && length <= bytes_.size() - offset;
    }
    uint32_t U32(qint64 offset) const { return (uint32_t(U16(offset)) << 16) | U16(offset + 2); }
    uint16_t U16(qint64 offset) const
    {
        return uint16_t((uint8_t(bytes_[offset]) << 8) | uint8_t(bytes_[offset + 1]));
    }

private:
    const QByteArray& bytes_;
};

bool Fault(QString* fault, const QString& text)
{
    if (fault)
        *fault = text;
    return false;
}

} // namespace

bool CheckCompiledResource(const QByteArray& file, QString* fault)
{
    const BigEndianView view(file);
    if (!view.Has(0, 20) || !file.startsWith("qres"))
        return Fault(fault, QStringLiteral("no resource file header"));
    const uint32_t version = view.U32(4);
    if (version < 1 || version > 3)
        return Fault(fault, QStringLiteral("unknown format version %1").arg(version));
    // After "qres" the header holds the version at byte 4, then the tree, data and names offsets
    // at bytes 8, 12 and 16.
    const qint64 tree = view.U32(8), data = view.U32(12), names = view.U32(16);
    if (!view.Has(tree, 0) || !view.Has(data, 0) || !view.Has(names, 0))
        return Fault(fault, QStringLiteral("a section lies outside the file"));

    // Nodes are 14 bytes in version 1 and 22 bytes from version 2 on.
    const qint64 nodeSize = version >= 2 ? 22 : 14;
    const auto nodeAt = [&](qint64 index) { return tree + index * nodeSize; };
    const auto nameFits = [&](qint64 offset) {
        // A name starts with 6 bytes, whose first two give its length in 16-bit units, followed by
        // those units. The && stops U16 from reading until those 6 bytes are known to fit.
        return view.Has(names + offset, 6) && view.Has(names + offset + 6, qint64(view.U16(names + offset)) * 2);
    };

    // Walk the tree from the root; each node is visited once, so a looping tree ends.
    const qint64 maxNodes = (file.size() - tree) / nodeSize;
    // For example, a 1000-byte file with its tree at 100 in version 2 holds at most (1000 - 100) /
    // 22 = 40 nodes, indexes 0 to 39.
    std::vector<bool> seen(size_t(std::max<qint64>(maxNodes, 0)), false);
    std::deque<qint64> pending{0};
    while (!pending.empty()) {
        const qint64 index = pending.front();
        pending.pop_front();
        if (index >= maxNodes || !view.Has(nodeAt(index), nodeSize))
            return Fault(fault, QStringLiteral("tree node %1 lies outside the file").arg(index));
        // Refusing a second visit also refuses a node shared by two directories, not only a loop.
        if (seen[size_t(index)])
            return Fault(fault, QStringLiteral("tree node %1 is reached twice").arg(index));
        seen[size_t(index)] = true;
        const qint64 node = nodeAt(index);
        // Node 0 is the root, and its name is not checked.
        if (index != 0 && !nameFits(view.U32(node)))
            return Fault(fault, QStringLiteral("the name of tree node %1 lies outside the file").arg(index));
        const uint16_t flags = view.U16(node + 4);
        if (flags & kDirectoryFlag) {
            const qint64 count = view.U32(node + 6), first = view.U32(node + 10);
            // Both values come from 32-bit fields, so their sum cannot overflow a qint64.
            if (first + count > maxNodes)
                return Fault(fault, QStringLiteral("the children of tree node %1 lie outside the file").arg(index));
            for (qint64 child = first; child < first + count; ++child)
                pending.push_back(child);
        } else {
            const qint64 entry = data + view.U32(node + 10);
            // A data entry is a 4-byte length followed by that many bytes.
            if (!view.Has(entry, 4) || !view.Has(entry + 4, view.U32(entry)))
                return Fault(fault, QStringLiteral("the data of tree node %1 lies outside the file").arg(index));
        }
    }
    return true;
}

bool CheckCompiledResourceFile(const QString& path, QString* fault)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Fault(fault, QStringLiteral("cannot be read: %1").arg(file.errorString()));
    return CheckCompiledResource(file.readAll(), fault);
}

} // namespace zelpro
