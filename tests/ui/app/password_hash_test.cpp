/*
 * Tests the password hashing that guards the settings. A PBKDF2-HMAC-SHA256 routine is checked
 * against fixed key vectors, and MakePasswordRecord output is read back by ParsePasswordRecord.
 * The text of such a record splits on '$' into four fields: scheme, iterations, salt and key. One
 * test derives the key again with python3's hashlib from the record's own salt and iteration
 * count, checking it independently of the code under test. The settings calls HasPassword,
 * SetPassword, VerifyPassword and ConvertClearPassword then cover the empty, set and clear-text
 * states.
 */
#include "ui/app/password_hash.h"

#include "test_support.h"

#include <gtest/gtest.h>

namespace zelpro {
namespace {

using testing_support::RunTool;

// Few iterations where a test needs many checks; the production count is checked on its own.
constexpr int kQuickIterations = 1000;

// One known-answer case; keyLength counts bytes, so keyHex holds twice as many lowercase hex
// digits (64 bytes give 128).
struct Pbkdf2Vector {
    const char* password;
    const char* salt;
    int iterations;
    int keyLength;
    const char* keyHex;
};

class Pbkdf2Test : public testing::TestWithParam<Pbkdf2Vector> {};

TEST_P(Pbkdf2Test, GivesThePublishedKey)
{
    const Pbkdf2Vector& v = GetParam();
    // toHex() yields lowercase digits, so the expected strings must be lowercase for the byte-wise
    // comparison to hold.
    EXPECT_EQ(Pbkdf2HmacSha256(v.password, v.salt, v.iterations, v.keyLength).toHex(), QByteArray(v.keyHex));
}

// Lengths 64 and 40 exceed one 32-byte SHA-256 output, so the block loop runs more than once; 40 =
// 32 + 8 cuts the second block to 8 bytes.
INSTANTIATE_TEST_SUITE_P(
    Vectors, Pbkdf2Test,
    testing::Values(
        // RFC 7914, section 11: two blocks of output.
        Pbkdf2Vector{"passwd", "salt", 1, 64,
                     "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
                     "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        Pbkdf2Vector{"Password", "NaCl", 80000, 64,
                     "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
                     "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
        Pbkdf2Vector{"password", "salt", 4096, 32, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
        // A partial last block.
        Pbkdf2Vector{"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 40,
                     "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"}));

TEST(PasswordRecordTest, HoldsTheKeyThatPythonDerivesFromTheTrimmedUtf8Password)
{
    // Blanks and a tab surround the password while python gets it without them, so this passes
    // only if the record trims first and then hashes the UTF-8 bytes, where the non-ASCII letters
    // take two or three bytes each.
    const QString record = MakePasswordRecord(QString::fromUtf8("  p\u00e4ssw\u00f6rd \u4e2d\t"), kQuickIterations);
    const std::optional<PasswordRecord> parsed = ParsePasswordRecord(record);
    ASSERT_TRUE(parsed.has_value()) << record.toStdString();
    EXPECT_EQ(parsed->iterations, kQuickIterations);
    EXPECT_GE(parsed->salt.size(), 16);

    const QString script = QStringLiteral(
        "import hashlib,sys\n"
        "print(hashlib.pbkdf2_hmac('sha256', sys.argv[1].encode('utf-8'), bytes.fromhex(sys.argv[2]),"
        " int(sys.argv[3]), int(sys.argv[4])).hex())");
    // The key length passed is the record's own, so the record decides how many bytes are
    // compared.
    const auto python = RunTool(QStringLiteral("python3"),
                                {QStringLiteral("-c"), script, QString::fromUtf8("p\u00e4ssw\u00f6rd \u4e2d"),
                                 QString::fromLatin1(parsed->salt.toHex()), QString::number(parsed->iterations),
                                 QString::number(parsed->key.size())});
    ASSERT_EQ(python.exitCode, 0) << python.output.toStdString();
    // trimmed() drops the newline that print adds.
    EXPECT_EQ(python.output.trimmed(), parsed->key.toHex());
}

TEST(PasswordRecordTest, NeverHoldsThePasswordAndSaltsEachRecordAfresh)
{
    const QString first = MakePasswordRecord(QStringLiteral("factory"), kQuickIterations);
    const QString second = MakePasswordRecord(QStringLiteral("factory"), kQuickIterations);
    EXPECT_FALSE(first.contains(QStringLiteral("factory")));
    // The same password gives different records, so each call draws a new salt, yet both still
    // verify.
    EXPECT_NE(first, second);
    EXPECT_TRUE(PasswordMatches(first, QStringLiteral("factory")));
    EXPECT_TRUE(PasswordMatches(second, QStringLiteral("factory")));
}

struct EntryCase {
    const char* entry;
    bool admitted;
};

class PasswordEntryTest : public testing::TestWithParam<EntryCase> {
protected:
    // Set as the change-password dialog sets it: with blanks around it.
    static inline const QString record = MakePasswordRecord(QStringLiteral(" Secret 42 "), kQuickIterations);
};

TEST_P(PasswordEntryTest, IsTrimmedAsTheStoredPasswordWasAndComparedExactly)
{
    const EntryCase& c = GetParam();
    EXPECT_EQ(PasswordMatches(record, QString::fromUtf8(c.entry)), c.admitted) << c.entry;
}

// Trimming removes only outer blanks: the inner space and letter case still count, and entries
// that trim to nothing are refused once a password exists.
INSTANTIATE_TEST_SUITE_P(
    Entries, PasswordEntryTest,
    testing::Values(EntryCase{"Secret 42", true}, EntryCase{"  Secret 42\t", true}, EntryCase{"secret 42", false},
                    EntryCase{"Secret42", false}, EntryCase{"Secret 4", false}, EntryCase{"Secret 42 x", false},
                    EntryCase{"", false}, EntryCase{"   ", false}));

TEST(PasswordStateTest, NoPasswordSetAdmitsOnlyAnEmptyEntry)
{
    // Default settings hold no password, so any entry that trims to empty is admitted and anything
    // else is refused.
    ZelproSettings settings;
    EXPECT_FALSE(HasPassword(settings));
    EXPECT_TRUE(VerifyPassword(settings, QString()));
    EXPECT_TRUE(VerifyPassword(settings, QStringLiteral(" \t")));
    EXPECT_FALSE(VerifyPassword(settings, QStringLiteral("x")));

    // A blank new password is no password.
    SetPassword(settings, QStringLiteral("   "));
    EXPECT_FALSE(HasPassword(settings));
    EXPECT_TRUE(settings.Password.isEmpty());
}

TEST(PasswordStateTest, SetPasswordStoresASlowSaltedRecord)
{
    ZelproSettings settings;
    SetPassword(settings, QStringLiteral("line 3"));
    EXPECT_TRUE(HasPassword(settings));
    const std::optional<PasswordRecord> parsed = ParsePasswordRecord(settings.Password);
    ASSERT_TRUE(parsed.has_value());
    // SetPassword uses the production iteration count, and its 32-byte key is exactly one SHA-256
    // block.
    EXPECT_GE(parsed->iterations, 100000);
    EXPECT_EQ(parsed->key.size(), 32);
    EXPECT_TRUE(VerifyPassword(settings, QStringLiteral("line 3")));
}

// Texts that are not records admit nothing, a clear password included: the
// prompt never compares in the clear.
TEST(PasswordRecordTest, TextsThatAreNotRecordsAdmitNothing)
{
    const QString good = MakePasswordRecord(QStringLiteral("pw"), kQuickIterations);
    const QStringList fields = good.split(QLatin1Char('$'));
    ASSERT_EQ(fields.size(), 4);
    const QString salt = fields[2];
    const QString key = fields[3];
    // Each text breaks one rule: plain text, zero iterations, a blank before the count, a count
    // above kMaxPasswordIterations, a character appended to the key, an empty salt, another
    // scheme, or a fifth field.
    const QString notRecords[] = {
        QStringLiteral("pw"),
        QStringLiteral("pbkdf2-sha256$0$%1$%2").arg(salt, key),
        QStringLiteral("pbkdf2-sha256$ 1000$%1$%2").arg(salt, key),
        QStringLiteral("pbkdf2-sha256$%1$%2$%3").arg(kMaxPasswordIterations + 1).arg(salt, key),
        QStringLiteral("pbkdf2-sha256$1000$%1$%2").arg(salt, key + QStringLiteral("!")),
        QStringLiteral("pbkdf2-sha256$1000$$%1").arg(key),
        QStringLiteral("pbkdf2-sha1$1000$%1$%2").arg(salt, key),
        QStringLiteral("pbkdf2-sha256$1000$%1$%2$").arg(salt, key),
    };
    // Matching must fail as well as parsing, so PasswordMatches has no fallback to comparing the
    // text itself.
    for (const QString& text : notRecords) {
        EXPECT_FALSE(ParsePasswordRecord(text).has_value()) << text.toStdString();
        EXPECT_FALSE(PasswordMatches(text, QStringLiteral("pw"))) << text.toStdString();
    }
}

TEST(PasswordStateTest, AClearPasswordIsConvertedOnce)
{
    ZelproSettings settings;
    settings.Password = QStringLiteral(" open sesame ");
    // Returns true only when it converts; the outer blanks are trimmed as for a typed password, so
    // "open sesame" matches.
    ASSERT_TRUE(ConvertClearPassword(settings));
    EXPECT_FALSE(settings.Password.contains(QStringLiteral("sesame")));
    EXPECT_TRUE(ParsePasswordRecord(settings.Password).has_value());
    EXPECT_TRUE(VerifyPassword(settings, QStringLiteral("open sesame")));
    EXPECT_FALSE(VerifyPassword(settings, QStringLiteral(" open sesame x")));

    const QString record = settings.Password;
    // On a record that already exists, and on empty settings, the call returns false and changes
    // nothing.
    EXPECT_FALSE(ConvertClearPassword(settings));
    EXPECT_EQ(settings.Password, record);

    ZelproSettings none;
    EXPECT_FALSE(ConvertClearPassword(none));
    EXPECT_FALSE(HasPassword(none));
}

} // namespace
} // namespace zelpro
