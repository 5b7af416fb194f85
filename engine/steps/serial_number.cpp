/*
 * Builds each claimed port's serial number and patched image copy, and keeps the run's
 * auto-increment counter. BuildSerialNumber checks the port, the loaded image and its tail, then
 * picks a serial through ChooseSerial (counter, GUID or typed text). It writes that serial as a
 * USB string descriptor into a copy of the loaded image, stamps version bytes into flash-card
 * images, and writes a reconnect tag where the family needs one. It then recomputes the tail CRC.
 * Every failed check goes through Stop, which empties the port's image. SerialCounter holds the
 * counter, its base, its width and the last serial until SaveAfterWrite hands that serial to the
 * save hook.
 */
#include "engine/steps/serial_number.h"

#include "image/firmware_image.h"
#include "util/text.h"

#include <array>
#include <span>
#include <string>

namespace zelpro {

namespace {

inline constexpr uint8_t kStringDescriptorType = 3;
inline constexpr int kGuidPrintedBytes = 15; // the GUID's last byte is not part of the serial
inline constexpr size_t kVersionByteCount = 3;
inline constexpr size_t kTagByteCount = 2;

struct StatusText {
    SerialBuildStatus status;
    const char* text;
};
// SerialBuildErrorText scans this table: Built maps to an empty text, and a status missing from
// the table also gives an empty text.
inline constexpr StatusText kStatusTexts[] = {
    {SerialBuildStatus::Built, ""},
    {SerialBuildStatus::NotIdentified, "--"},
    {SerialBuildStatus::NoImage, "No Image File"},
    {SerialBuildStatus::TailOutsideImage, "Image Tail Error"},
    {SerialBuildStatus::NoSerial, "Serial Number Error"},
    {SerialBuildStatus::SerialsUsedUp, "Serial Numbers Used Up"},
    {SerialBuildStatus::SerialOutsideBlock, "Serial Number Too Long"},
};

bool IsDigitOf(QChar c, SerialBase base)
{
    return base == SerialBase::Hex ? IsHexDigit(c) : IsDecimalDigit(c);
}

// Data1, Data2, Data3 and Data4[0..6] in upper-case hex: 30 digits.
QString GuidSerial(const platform::Guid& guid)
{
    QString text;
    // Only bytes 0 to 14 are printed, two digits each, so the result is 30 characters; byte 0x0A
    // prints as "0A".
    for (int i = 0; i < kGuidPrintedBytes; ++i)
        text += QStringLiteral("%1").arg(guid[size_t(i)], 2, 16, QLatin1Char('0')).toUpper();
    return text;
}

// bLength, type 3, then the UTF-16 code units little-endian.
std::vector<uint8_t> StringDescriptor(const QString& text)
{
    std::vector<uint8_t> bytes;
    // bLength counts the two header bytes plus two per unit, so "AB" gives 6; the byte would wrap
    // above 126 units, which is why BuildSerialNumber checks kMaxSerialUnits first.
    bytes.push_back(uint8_t(2 * text.size() + 2));
    bytes.push_back(kStringDescriptorType);
    for (QChar unit : text) {
        bytes.push_back(uint8_t(unit.unicode() & 0xFF));
        bytes.push_back(uint8_t(unit.unicode() >> 8));
    }
    return bytes;
}

// The decimal number at the start of a version part, cut to 8 bits: blanks, an
// optional sign, then digits; anything else ends it.
uint8_t LeadingNumberByte(QStringView part)
{
    qsizetype i = 0;
    while (i < part.size() && part[i].isSpace())
        ++i;
    bool negative = false;
    if (i < part.size() && (part[i] == u'-' || part[i] == u'+'))
        negative = part[i++] == u'-';
    uint32_t value = 0;
    for (; i < part.size() && IsDecimalDigit(part[i]); ++i)
        value = (value * 10 + uint32_t(part[i].unicode() - u'0')) & 0xFF;
    return uint8_t(negative ? 0u - value : value);
}

// "a.b.rest" gives {rest, b, a} for bytes V, V+1, V+2; the fourth number is not used.
std::array<uint8_t, kVersionByteCount> VersionBytes(const QString& fileVersion)
{
    const qsizetype firstDot = fileVersion.indexOf(u'.');
    const qsizetype secondDot = firstDot < 0 ? -1 : fileVersion.indexOf(u'.', firstDot + 1);
    const QStringView text(fileVersion);
    const QStringView a = firstDot < 0 ? text : text.left(firstDot);
    const QStringView b = firstDot < 0 ? QStringView() : secondDot < 0 ? text.mid(firstDot + 1)
                                                                       : text.mid(firstDot + 1, secondDot - firstDot - 1);
    const QStringView c = secondDot < 0 ? QStringView() : text.mid(secondDot + 1);
    return {LeadingNumberByte(c), LeadingNumberByte(b), LeadingNumberByte(a)};
}

// True when `count` bytes from a known offset lie inside the image.
bool FitsAt(const std::optional<size_t>& offset, size_t count, size_t imageSize)
{
    // The offset is compared first, so imageSize - *offset cannot underflow.
    return offset && *offset <= imageSize && count <= imageSize - *offset;
}

bool SerialDescriptorFits(const RunImage& image, size_t descriptorLength)
{
    const size_t at = image.serialDescriptorOffset;
    const size_t end = image.descriptorEnd;
    // The descriptor must end at or before descriptorEnd, not merely inside the image.
    return end <= image.bytes.size() && at < end && descriptorLength <= end - at;
}

bool TailInsideImage(const RunImage& image)
{
    // An untailed image always passes; a tailed one needs imageEndSize between kImageTailSize and
    // the image size.
    return !image.tailed ||
           (image.imageEndSize >= kImageTailSize && image.imageEndSize <= image.bytes.size());
}

bool NeedsReconnectTag(ChipFamily family, bool isReconnecting)
{
    return family == ChipFamily::FlashCard || (family == ChipFamily::Bridge2208 && isReconnecting);
}

// The next tag; 0 is never given, as it never matches a device.
uint16_t NextReconnectTag(uint16_t& sequenceCounter)
{
    ++sequenceCounter;
    // Wrapping from 65535 goes to 1, skipping 0.
    if (sequenceCounter == 0)
        ++sequenceCounter;
    return sequenceCounter;
}

SerialBuildStatus Stop(DevicePort& port, SerialBuildStatus status)
{
    port.image.clear();
    // Releasing the buffer as well leaves the port with no stale image a write step could send.
    port.image.shrink_to_fit();
    return status;
}

std::optional<QString> ChooseSerial(bool autoIncrease, bool fromGuid, const SerialRunInputs& run,
                                    SerialCounter& counter, const PortLock& lock)
{
    if (autoIncrease)
        return counter.TakeNext(lock);
    if (fromGuid) {
        // An unset generator counts the same as a failed one and ends in NoSerial.
        const std::optional<platform::Guid> guid = run.newGuid ? run.newGuid() : std::nullopt;
        return guid ? std::optional<QString>(GuidSerial(*guid)) : std::nullopt;
    }
    return run.typedSerial;
}

} // namespace

bool SerialCounter::Begin(const PortLock&, const QString& startSerial, SerialBase base, SaveHook save)
{
    base_ = base;
    width_ = int(startSerial.size());
    save_ = std::move(save);
    usedUp_ = false;
    saveFailed_ = false;
    unsaved_ = false;
    last_.clear();
    // The shared base is set before the digits are checked.
    g_numberBase = base == SerialBase::Hex ? 16 : 10;

    // Cleared before validation, so after a failed Begin TakeNext returns nothing until the next
    // successful Begin.
    ready_ = false;
    for (QChar c : startSerial)
        if (!IsDigitOf(c, base))
            return false;
    BigNumber parsed;
    const std::string digits = startSerial.toStdString();
    if (!(base == SerialBase::Hex ? parsed.ParseHex(digits) : parsed.ParseDecimal(digits)))
        return false;
    counter_ = parsed;
    ready_ = true;
    return true;
}

QString SerialCounter::Format(const BigNumber& value) const
{
    const std::string digits = base_ == SerialBase::Hex ? value.ToHexString() : value.ToDecimalString();
    QString text = QString::fromStdString(digits);
    // Width 4 and value 7 give "0007"; longer values are never cut.
    if (text.size() < width_)
        text.prepend(QString(width_ - text.size(), u'0'));
    return text;
}

std::optional<QString> SerialCounter::TakeNext(const PortLock&)
{
    if (!ready_)
        return std::nullopt;
    // The increment works on a copy, so a used-up or too-long result leaves counter_ as it was.
    BigNumber next = counter_;
    if (!next.Increment()) {
        usedUp_ = true;
        return std::nullopt;
    }
    // A longer serial would be stored, and the next run refused from it.
    const QString text = Format(next);
    if (text.size() > kMaxCounterSerialLength) {
        usedUp_ = true;
        return std::nullopt;
    }
    counter_ = next;
    last_ = text;
    unsaved_ = true;
    return last_;
}

bool SerialCounter::SaveAfterWrite(const PortLock&)
{
    if (!unsaved_)
        return true;
    // A missing hook counts as a failed save; unsaved_ stays set, so the next call retries.
    if (save_ && save_(last_))
        unsaved_ = false;
    else
        saveFailed_ = true;
    return !unsaved_;
}

QString SerialBuildErrorText(SerialBuildStatus status)
{
    for (const StatusText& row : kStatusTexts)
        if (row.status == status)
            return QString::fromLatin1(row.text);
    return {};
}

SerialBuildStatus BuildSerialNumber(DevicePort& port, bool autoIncrease, bool fromGuid,
                                    const SerialRunInputs& run, SerialCounter& counter,
                                    uint16_t& sequenceCounter, const PortLock& lock)
{
    if (!port.identified)
        return Stop(port, SerialBuildStatus::NotIdentified);
    if (!run.image || run.image->bytes.empty())
        return Stop(port, SerialBuildStatus::NoImage);
    const RunImage& loaded = *run.image;
    if (!TailInsideImage(loaded))
        return Stop(port, SerialBuildStatus::TailOutsideImage);

    const std::optional<QString> serial = ChooseSerial(autoIncrease, fromGuid, run, counter, lock);
    if (!serial)
        return Stop(port, autoIncrease && counter.UsedUp(lock) ? SerialBuildStatus::SerialsUsedUp
                                                               : SerialBuildStatus::NoSerial);
    // Checked before StringDescriptor, whose length byte would otherwise wrap.
    if (serial->size() > kMaxSerialUnits)
        return Stop(port, SerialBuildStatus::SerialOutsideBlock);
    const std::vector<uint8_t> descriptor = StringDescriptor(*serial);
    if (!SerialDescriptorFits(loaded, descriptor.size()))
        return Stop(port, SerialBuildStatus::SerialOutsideBlock);

    // Every patch goes into this copy, so the shared loaded image is never written.
    std::vector<uint8_t> image = loaded.bytes;
    std::copy(descriptor.begin(), descriptor.end(), image.begin() + std::ptrdiff_t(loaded.serialDescriptorOffset));

    const ChipFamily family = port.channel.family;
    // When the version offset is unknown or three bytes do not fit, the version is silently
    // skipped.
    if (family == ChipFamily::FlashCard && FitsAt(loaded.firmwareVersionOffset, kVersionByteCount, image.size())) {
        const auto version = VersionBytes(run.fileVersion);
        std::copy(version.begin(), version.end(), image.begin() + std::ptrdiff_t(*loaded.firmwareVersionOffset));
    }

    uint16_t tag = 0;
    if (NeedsReconnectTag(family, run.isReconnecting) &&
        FitsAt(loaded.reconnectTagOffset, kTagByteCount, image.size())) {
        tag = NextReconnectTag(sequenceCounter);
        // The tag is stored little-endian, so 0x1234 becomes 0x34 then 0x12; when no tag is
        // written, tag stays 0.
        image[*loaded.reconnectTagOffset] = uint8_t(tag & 0xFF);
        image[*loaded.reconnectTagOffset + 1] = uint8_t(tag >> 8);
    }

    // The CRC covers the first imageEndSize bytes and runs after every patch, so it includes them
    // all.
    if (loaded.tailed)
        StoreTailCrc(std::span<uint8_t>(image.data(), loaded.imageEndSize));

    // The port's fields change only here, once every check has passed.
    port.serialText = *serial;
    port.reconnectTag = tag;
    port.image = std::move(image);
    return SerialBuildStatus::Built;
}

} // namespace zelpro
