/*
 * Builds and parses the Windows-form texts that the device tree backends share: class GUIDs,
 * interface paths, comparable paths, storage port keys, USB and volume instance ids, driver keys
 * and a hash. Class lookups go through two small constant tables searched in order, and a class
 * missing from a table gives an empty string. IsIdCharacter is the one character rule behind both
 * the serial check and the sanitizing of id parts. Every function is a pure text transform; the
 * only shared state is the constant tables.
 */
#include "platform/device_tree.h"

#include <array>

namespace zelpro::platform::device_ids {
namespace {

struct ClassText {
    InterfaceClass interfaceClass;
    const char16_t* guid;
};

// Holds one entry for each of the four InterfaceClass values, so InterfaceClassGuid returns empty
// only for a value outside the enum.
constexpr std::array<ClassText, 4> kClassGuids{{
    {InterfaceClass::Disk, u"{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"},
    {InterfaceClass::CdRom, u"{53f56308-b6bf-11d0-94f2-00a0c91efb8b}"},
    {InterfaceClass::Volume, u"{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}"},
    {InterfaceClass::UsbHub, u"{f18a0e88-c30c-11d0-8815-00a0c906bed8}"},
}};

struct KeyPrefix {
    InterfaceClass interfaceClass;
    const char16_t* prefix;
};

// Only disks and CD-ROMs have port keys, so StoragePortKey gives an empty string for Volume and
// UsbHub, and ParseStoragePortKey never yields those classes.
constexpr std::array<KeyPrefix, 2> kPortKeyPrefixes{{
    {InterfaceClass::Disk, u"\\\\.\\PhysicalDrive"},
    {InterfaceClass::CdRom, u"\\\\.\\CDROM"},
}};

// Setup classes of the nodes that carry driver keys.
const QString kUsbSetupClass = QStringLiteral("{36fc9e60-c465-11cf-8056-444553540000}");
// StorageDriverKey picks between these two setup classes.
const QString kDiskSetupClass = QStringLiteral("{4d36e967-e325-11ce-bfc1-08002be10318}");
const QString kCdRomSetupClass = QStringLiteral("{4d36e965-e325-11ce-bfc1-08002be10318}");

bool IsIdCharacter(QChar c)
{
    const char16_t u = c.unicode();
    // Space is excluded because the lower bound is strict, and anything outside ASCII fails: 'A'
    // passes, while ' ', ',', '#' and 'é' fail.
    return u > 0x20 && u < 0x7F && u != u',' && u != u'\\' && u != u'/' && u != u'#';
}

QString DriverKey(const QString& setupClass, uint32_t instance)
{
    // The instance is padded to at least four decimal digits, so 7 gives "0007"; a value above
    // 9999 is printed in full and is not cut.
    return QStringLiteral("%1\\%2").arg(setupClass).arg(instance, 4, 10, QLatin1Char('0'));
}

} // namespace

QString InterfaceClassGuid(InterfaceClass interfaceClass)
{
    for (const ClassText& entry : kClassGuids) {
        if (entry.interfaceClass == interfaceClass)
            return QString::fromUtf16(entry.guid);
    }
    return {};
}

QString InterfacePathFromInstanceId(const QString& instanceId, InterfaceClass interfaceClass)
{
    QString body = instanceId.toLower();
    body.replace(QLatin1Char('\\'), QLatin1Char('#'));
    return QStringLiteral("\\\\?\\") + body + QLatin1Char('#') + InterfaceClassGuid(interfaceClass);
}

QString NormalizeDevicePath(const QString& path)
{
    // Only leading white space is skipped; trailing white space stays and makes the text compare
    // differently.
    qsizetype start = 0;
    while (start < path.size() && path.at(start).isSpace())
        ++start;
    QStringView view = QStringView(path).mid(start);
    // At most one prefix is removed. The prefixes contain no letters, so the case-sensitive test
    // still matches any casing of the path.
    if (view.startsWith(u"\\\\?\\") || view.startsWith(u"\\\\.\\"))
        view = view.mid(4);
    return view.toString().toLower();
}

QString StoragePortKey(InterfaceClass interfaceClass, uint32_t number)
{
    for (const KeyPrefix& entry : kPortKeyPrefixes) {
        if (entry.interfaceClass == interfaceClass)
            return QString::fromUtf16(entry.prefix) + QString::number(number);
    }
    return {};
}

std::optional<StorageKey> ParseStoragePortKey(const QString& path)
{
    for (const KeyPrefix& entry : kPortKeyPrefixes) {
        const QString prefix = QString::fromUtf16(entry.prefix);
        if (!path.startsWith(prefix, Qt::CaseInsensitive))
            continue;
        const QStringView digits = QStringView(path).mid(prefix.size());
        // "0" is accepted on its own, but "07" and an empty digit run are rejected.
        if (digits.isEmpty() || (digits.size() > 1 && digits.front() == u'0'))
            return std::nullopt;
        // The number is held in 64 bits and checked after each digit, so "4294967296" is rejected
        // before any wrap. Any character after the digits also gives nothing.
        uint64_t number = 0;
        for (QChar c : digits) {
            if (c < u'0' || c > u'9')
                return std::nullopt;
            number = number * 10 + static_cast<uint32_t>(c.unicode() - u'0');
            if (number > UINT32_MAX)
                return std::nullopt;
        }
        return StorageKey{entry.interfaceClass, static_cast<uint32_t>(number)};
    }
    return std::nullopt;
}

bool IsUsableInstanceSerial(const QString& serial)
{
    if (serial.isEmpty())
        return false;
    for (QChar c : serial) {
        if (!IsIdCharacter(c))
            return false;
    }
    return true;
}

QString GeneratedInstancePart(int level, const QString& parentId, uint32_t port)
{
    // For example, level 2 and port 3 give "2&" + the 8 hex digits of the hash + "&0&3"; toUpper
    // only changes the hex letters.
    return QStringLiteral("%1&%2&0&%3")
        .arg(level)
        .arg(StableHash(parentId), 8, 16, QLatin1Char('0'))
        .arg(port)
        .toUpper();
}

QString UsbInstanceId(uint16_t vendorId, uint16_t productId, const QString& uniquePart)
{
    // toUpper runs before uniquePart is appended, so the serial keeps its own case; vendor 0x1a2b
    // prints as "1A2B".
    return QStringLiteral("USB\\VID_%1&PID_%2\\")
               .arg(vendorId, 4, 16, QLatin1Char('0'))
               .arg(productId, 4, 16, QLatin1Char('0'))
               .toUpper()
           + uniquePart;
}

QString SanitizeIdPart(const QString& text)
{
    QString result = text;
    for (QChar& c : result) {
        if (!IsIdCharacter(c))
            c = QLatin1Char('_');
    }
    return result;
}

QString VolumeInstanceId(const QString& storageInterfacePath, uint64_t offset)
{
    return QStringLiteral("STORAGE\\VOLUME\\_??_") + NormalizeDevicePath(storageInterfacePath).toUpper()
           + QLatin1Char('#') + QStringLiteral("%1").arg(offset, 16, 16, QLatin1Char('0')).toUpper();
}

QString UsbDriverKey(uint32_t instance)
{
    return DriverKey(kUsbSetupClass, instance);
}

QString StorageDriverKey(InterfaceClass interfaceClass, uint32_t instance)
{
    // Every class except CdRom gets the disk setup class, including Volume and UsbHub.
    return DriverKey(interfaceClass == InterfaceClass::CdRom ? kCdRomSetupClass : kDiskSetupClass, instance);
}

uint32_t StableHash(const QString& text)
{
    // Each UTF-16 code unit is XORed in and then multiplied, with unsigned wraparound modulo 2^32;
    // an empty text returns the starting value unchanged.
    uint32_t hash = 2166136261u;
    for (QChar c : text) {
        hash ^= c.unicode();
        hash *= 16777619u;
    }
    return hash;
}

} // namespace zelpro::platform::device_ids
