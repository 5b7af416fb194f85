/*
 * Makes, parses and checks the password records kept in the settings, deriving keys with a
 * PBKDF2-HMAC-SHA256 built on QMessageAuthenticationCode. MakePasswordRecord trims the password,
 * draws a 16-byte salt and stores a 32-byte key beside the iteration count. PasswordMatches parses
 * a record, derives a key of the stored key's length from the trimmed entry and compares the two
 * in constant time. The settings functions wrap these on ZelproSettings::Password, and
 * ConvertClearPassword turns a stored clear text into a record.
 */
#include "ui/app/password_hash.h"

#include <QList>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>

#include <algorithm>

namespace zelpro {

namespace {

constexpr QLatin1StringView kRecordScheme("pbkdf2-sha256");
constexpr QChar kRecordSeparator(u'$');
constexpr int kSaltBytes = 16;
constexpr int kKeyBytes = 32;

QByteArray PasswordBytes(const QString& password)
{
    // Trimming here makes " abc " and "abc" the same password, both when a record is made and when
    // an entry is checked.
    return password.trimmed().toUtf8();
}

QByteArray RandomSalt()
{
    QByteArray salt(kSaltBytes, Qt::Uninitialized);
    QRandomGenerator::system()->generate(salt.begin(), salt.end());
    return salt;
}

// Strict Base64: a text that does not decode cleanly is not a record.
std::optional<QByteArray> DecodeBase64(const QString& text)
{
    const QByteArray latin = text.toLatin1();
    const auto decoded = QByteArray::fromBase64Encoding(latin, QByteArray::AbortOnBase64DecodingErrors);
    // Re-encoding and comparing refuses any text that is not exactly the canonical Base64 of its
    // bytes; an empty field is refused as well.
    if (!decoded || decoded.decoded.isEmpty() || decoded.decoded.toBase64() != latin)
        return std::nullopt;
    return decoded.decoded;
}

// Equal length and content, with a running time that does not depend on where they differ.
bool ConstantTimeEqual(const QByteArray& a, const QByteArray& b)
{
    // The length is not hidden; only the comparison of the content runs over every byte.
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

} // namespace

QByteArray Pbkdf2HmacSha256(QByteArrayView password, QByteArrayView salt, int iterations, int keyLength)
{
    QMessageAuthenticationCode mac(QCryptographicHash::Sha256, password.toByteArray());
    QByteArray derived;
    // Each block yields 32 bytes. A keyLength of 32 uses block 1 only; a keyLength of 40 uses
    // blocks 1 and 2 and truncates the 64 bytes to 40.
    for (quint32 block = 1; derived.size() < keyLength; ++block) {
        // The block number is appended as four big-endian bytes, so block 1 is 00 00 00 01.
        const char blockIndex[4] = {char(block >> 24), char(block >> 16), char(block >> 8), char(block)};
        mac.reset();
        mac.addData(salt.data(), salt.size());
        mac.addData(blockIndex, sizeof blockIndex);
        QByteArray u = mac.result();
        QByteArray t = u;
        // t starts as U1 = HMAC(salt, block index). Each further round hashes the previous U alone
        // and XORs the result into t, so one iteration leaves t = U1.
        for (int i = 1; i < iterations; ++i) {
            mac.reset();
            mac.addData(u);
            u = mac.result();
            for (qsizetype j = 0; j < t.size(); ++j)
                t[j] = char(t[j] ^ u[j]);
        }
        derived += t;
    }
    derived.truncate(keyLength);
    return derived;
}

std::optional<PasswordRecord> ParsePasswordRecord(const QString& text)
{
    const QList<QStringView> fields = QStringView(text).split(kRecordSeparator);
    if (fields.size() != 4 || fields[0] != kRecordScheme)
        return std::nullopt;
    // Only plain digits reach toInt, so a sign or spaces that toInt might accept are refused.
    const bool digitsOnly = !fields[1].isEmpty()
                            && std::all_of(fields[1].begin(), fields[1].end(), [](QChar c) { return c.isDigit(); });
    bool isNumber = false;
    const int iterations = digitsOnly ? fields[1].toInt(&isNumber) : 0;
    if (!isNumber || iterations < 1 || iterations > kMaxPasswordIterations)
        return std::nullopt;
    const std::optional<QByteArray> salt = DecodeBase64(fields[2].toString());
    const std::optional<QByteArray> key = DecodeBase64(fields[3].toString());
    if (!salt || !key)
        return std::nullopt;
    return PasswordRecord{iterations, *salt, *key};
}

QString MakePasswordRecord(const QString& password, int iterations)
{
    const QByteArray bytes = PasswordBytes(password);
    if (bytes.isEmpty())
        return {};
    const QByteArray salt = RandomSalt();
    const QByteArray key = Pbkdf2HmacSha256(bytes, salt, iterations, kKeyBytes);
    // For example pbkdf2-sha256$600000$ followed by 24 Base64 characters of salt, then $, then 44
    // characters of key.
    return kRecordScheme + kRecordSeparator + QString::number(iterations) + kRecordSeparator
           + QLatin1StringView(salt.toBase64()) + kRecordSeparator + QLatin1StringView(key.toBase64());
}

bool PasswordMatches(const QString& record, const QString& entry)
{
    const QByteArray bytes = PasswordBytes(entry);
    // With no password set, only an entry that trims to empty passes.
    if (record.isEmpty())
        return bytes.isEmpty();
    const std::optional<PasswordRecord> parsed = ParsePasswordRecord(record);
    if (!parsed)
        return false;
    // The stored key's length is used, so a record whose key is not 32 bytes still verifies.
    const QByteArray key = Pbkdf2HmacSha256(bytes, parsed->salt, parsed->iterations, int(parsed->key.size()));
    return ConstantTimeEqual(key, parsed->key);
}

bool HasPassword(const ZelproSettings& settings)
{
    return !settings.Password.isEmpty();
}

bool VerifyPassword(const ZelproSettings& settings, const QString& entry)
{
    return PasswordMatches(settings.Password, entry);
}

void SetPassword(ZelproSettings& settings, const QString& newPassword)
{
    settings.Password = MakePasswordRecord(newPassword);
}

bool ConvertClearPassword(ZelproSettings& settings)
{
    // A text that already parses as a record is left as it is.
    if (settings.Password.isEmpty() || ParsePasswordRecord(settings.Password))
        return false;
    // A clear text of only white space trims to empty and is stored as an empty record, meaning no
    // password, yet true is still returned.
    SetPassword(settings, settings.Password);
    return true;
}

} // namespace zelpro
