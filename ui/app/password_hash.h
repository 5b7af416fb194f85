#pragma once
// The Setting page's password as config.xml keeps it: never the password itself,
// but a salted PBKDF2-HMAC-SHA256 record "pbkdf2-sha256$<iterations>$<salt>$<key>"
// (salt and key in Base64). An empty record means that no password is set; the
// prompt then admits an empty entry. Entries are trimmed of white space at both
// ends before they are hashed, when a password is set and when one is checked.
// Stateless apart from the system random source; safe from any thread.

#include "util/settings.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace zelpro {

// Iterations of a record made now; slow on purpose (about a second on a factory PC).
inline constexpr int kPasswordIterations = 600000;
// Records outside 1..kMaxPasswordIterations are not records (a hand-edited count
// must not hang the prompt).
inline constexpr int kMaxPasswordIterations = 10000000;

// PBKDF2 with HMAC-SHA256 (RFC 8018), keyLength bytes. iterations >= 1, keyLength >= 1.
QByteArray Pbkdf2HmacSha256(QByteArrayView password, QByteArrayView salt, int iterations, int keyLength);

// A stored password record taken apart.
struct PasswordRecord {
    int iterations = 0;
    QByteArray salt;
    QByteArray key;
};
// Nothing when text is not a well-formed record (a password kept in the clear by
// an older version of the program reads this way).
std::optional<PasswordRecord> ParsePasswordRecord(const QString& text);

// A new record for password (trimmed) with a fresh random salt; empty when the
// trimmed password is empty, which stands for "no password set".
QString MakePasswordRecord(const QString& password, int iterations = kPasswordIterations);

// True when entry (trimmed) is the password of record: an empty record admits
// only an empty entry, a text that is not a record admits nothing. The keys are
// compared in constant time.
bool PasswordMatches(const QString& record, const QString& entry);

// The same on the settings, whose Password holds the record.
bool HasPassword(const ZelproSettings& settings);
bool VerifyPassword(const ZelproSettings& settings, const QString& entry);
void SetPassword(ZelproSettings& settings, const QString& newPassword);

// When settings.Password is not a record (a password in the clear from an older
// file), replaces it by the record of that password and returns true.
bool ConvertClearPassword(ZelproSettings& settings);

} // namespace zelpro
