/*
 * Reads and writes image streams as files, choosing raw bytes or hex text by the file name alone.
 * ReadImageFile turns text back into bytes through one of two hex parsers. WriteImageFile renders
 * text with ImageStreamToText and writes through QSaveFile, so the target is replaced only by a
 * completed commit. Errors come back as text naming the action, the path and the system's reason.
 */
#include "image/image_file.h"

#include "image/firmware_image.h"
#include "util/text.h"

#include <QFile>
#include <QSaveFile>

#include <algorithm>

namespace zelpro {

namespace {

// Bytes per text line; only a full line is followed by a CRLF.
constexpr size_t kBytesPerTextLine = 32;

QString FileErrorText(const char* what, const QString& path, const QString& reason)
{
    return QStringLiteral("Cannot %1 the image file \"%2\": %3").arg(QLatin1String(what), path, reason);
}

// Callers may pass a null error pointer, in which case nothing is reported.
void SetError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

} // namespace

bool IsBinaryImageName(const QString& path)
{
    // The check is case-sensitive, so "image.BIN" is read and written as hex text.
    return path.endsWith(QLatin1String(".bin"), Qt::CaseSensitive);
}

std::string ImageStreamToText(std::span<const uint8_t> stream)
{
    std::string text;
    // Three characters per byte plus two for each full line's CRLF: 64 bytes reserve 192 + 4.
    text.reserve(stream.size() * 3 + stream.size() / kBytesPerTextLine * 2);
    for (size_t start = 0; start < stream.size(); start += kBytesPerTextLine) {
        const auto line = stream.subspan(start, std::min(kBytesPerTextLine, stream.size() - start));
        text += BytesToHexText(line.data(), int32_t(line.size()));
        // A short last line gets no CRLF, while a stream of exactly 64 bytes ends with one. An
        // empty stream gives empty text.
        if (line.size() == kBytesPerTextLine)
            text += "\r\n";
    }
    return text;
}

std::optional<std::vector<uint8_t>> ReadImageFile(const QString& path, QString* error, ImageTextReading reading)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        SetError(error, FileErrorText("open", path, file.errorString()));
        return std::nullopt;
    }
    const QByteArray content = file.readAll();
    // readAll returns no status of its own, so the device error is checked after it.
    if (file.error() != QFileDevice::NoError) {
        SetError(error, FileErrorText("read", path, file.errorString()));
        return std::nullopt;
    }
    if (IsBinaryImageName(path))
        return std::vector<uint8_t>(content.begin(), content.end());
    const std::string_view text(content.constData(), size_t(content.size()));
    if (reading == ImageTextReading::Tokens)
        return HexTokensToBytes(text);
    // A failed pairs parse yields an empty stream rather than nothing, so the caller sees a file
    // that was read but holds no image.
    return HexPairsToBytes(text).value_or(std::vector<uint8_t>());
}

bool WriteImageFile(const QString& path, std::span<const uint8_t> stream, QString* error)
{
    QSaveFile file(path);
    // Unbuffered: commit() would overlook a failed flush of buffered bytes, and a
    // short write shows here with its byte count.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        SetError(error, FileErrorText("create", path, file.errorString()));
        return false;
    }
    const bool binary = IsBinaryImageName(path);
    // Text is built only for text names. content points into it or into stream, and both stay
    // alive until the write returns.
    const std::string text = binary ? std::string() : ImageStreamToText(stream);
    const QByteArrayView content = binary ? QByteArrayView(stream.data(), qsizetype(stream.size()))
                                          : QByteArrayView(text.data(), qsizetype(text.size()));
    const qint64 written = file.write(content.data(), content.size());
    if (written != content.size()) {
        const QString reason = file.error() != QFileDevice::NoError
                                   ? file.errorString()
                                   : QStringLiteral("only %1 of %2 bytes were written").arg(written).arg(content.size());
        SetError(error, FileErrorText("write", path, reason));
        // Drops the temporary file, so the target keeps its previous content.
        file.cancelWriting();
        return false;
    }
    // commit renames the complete temporary file over the target.
    if (!file.commit()) {
        SetError(error, FileErrorText("save", path, file.errorString()));
        return false;
    }
    return true;
}

} // namespace zelpro
