/*
 * Exercises FileRegistryStore, which keeps binary values in one file, one line per value: key,
 * name, REG_BINARY and lowercase hex, separated by tabs and ended by a newline. Creating a value
 * adds a line and never replaces an existing value, and deleting drops only the named line. Each
 * call reports Done, Unchanged or Failed, and HasValue gives nullopt on failure. Keys or names
 * that cannot be stored, and any file the parser rejects, make calls fail without touching the
 * file. Threads and forked processes writing the same file must lose no change, and the default
 * path follows XDG_STATE_HOME.
 */
#include "platform/registry_store.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <optional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace zelpro::platform;
using Change = RegistryStore::Change;

namespace {

const QString kKey = QStringLiteral("System\\CurrentControlSet\\Control\\UsbFlags");
// One byte 0x01, which the store writes as the hex text 01.
const QByteArray kOne("\x01", 1);

class RegistryStoreTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    // A folder that does not exist yet: the first change creates it.
    QString StorePath() const { return dir_.filePath(QStringLiteral("state/zelpro/registry")); }

    // Returns the text <missing> when the file cannot be opened. This tells a missing store apart
    // from an empty file, which is what deleting the last value leaves.
    QByteArray StoreBytes() const
    {
        QFile file(StorePath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    // Creates the parent folders first, since the folder of StorePath does not exist yet.
    void WriteStoreBytes(const QByteArray& content) const
    {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(StorePath()).absolutePath()));
        QFile file(StorePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(content), content.size());
    }

    QTemporaryDir dir_;
};

TEST_F(RegistryStoreTest, CreateWritesOneLineAndNeverReplacesAValue)
{
    FileRegistryStore store(StorePath());
    // HasValue returns an optional bool: false means the lookup worked and found nothing, while
    // nullopt means failure.
    EXPECT_EQ(store.HasValue(kKey, "IgnoreHWSerNum0abc0001"), false);
    EXPECT_EQ(store.CreateBinaryValue(kKey, "IgnoreHWSerNum0abc0001", kOne), Change::Done);
    const QByteArray written = "System\\CurrentControlSet\\Control\\UsbFlags\tIgnoreHWSerNum0abc0001\tREG_BINARY\t01\n";
    EXPECT_EQ(StoreBytes(), written);

    // A second create with other bytes leaves both the first value and the file as they were.
    EXPECT_EQ(store.CreateBinaryValue(kKey, "IgnoreHWSerNum0abc0001", QByteArray("\x00\xff", 2)), Change::Unchanged);
    EXPECT_EQ(StoreBytes(), written);

    // Another holder of the same file sees it.
    FileRegistryStore other(StorePath());
    EXPECT_EQ(other.HasValue(kKey, "IgnoreHWSerNum0abc0001"), true);
    EXPECT_EQ(other.HasValue(kKey, "IgnoreHWSerNum0abc0002"), false);
    // The whole key must match, so a prefix of the key does not find the value.
    EXPECT_EQ(other.HasValue("System", "IgnoreHWSerNum0abc0001"), false);
}

TEST_F(RegistryStoreTest, DeleteRemovesOnlyTheNamedValue)
{
    FileRegistryStore store(StorePath());
    // With no file yet there is nothing to delete, and that counts as Unchanged rather than
    // Failed.
    EXPECT_EQ(store.DeleteValue(kKey, "Absent"), Change::Unchanged); // no store yet
    ASSERT_EQ(store.CreateBinaryValue(kKey, "First", kOne), Change::Done);
    // An empty value is stored with an empty hex field, as the line checked below shows.
    ASSERT_EQ(store.CreateBinaryValue(kKey, "Second", QByteArray()), Change::Done);

    EXPECT_EQ(store.DeleteValue(kKey, "First"), Change::Done);
    EXPECT_EQ(store.HasValue(kKey, "First"), false);
    EXPECT_EQ(StoreBytes(), QByteArray("System\\CurrentControlSet\\Control\\UsbFlags\tSecond\tREG_BINARY\t\n"));
    EXPECT_EQ(store.DeleteValue(kKey, "First"), Change::Unchanged);
    EXPECT_EQ(store.DeleteValue(kKey, "Second"), Change::Done);
    // Deleting the last value leaves an empty file rather than removing it, so the result is
    // empty, not <missing>.
    EXPECT_EQ(StoreBytes(), QByteArray());
}

TEST_F(RegistryStoreTest, NamesAreKeptAsUtf8)
{
    const QString name = QStringLiteral("Ger\u00e4t \u8bbe\u5907");
    ASSERT_EQ(FileRegistryStore(StorePath()).CreateBinaryValue(kKey, name, kOne), Change::Done);
    // The name reaches the file as its UTF-8 bytes, between the tabs around the name field, and
    // reads back equal.
    EXPECT_TRUE(StoreBytes().contains("\tGer\xc3\xa4t \xe8\xae\xbe\xe5\xa4\x87\t"));
    EXPECT_EQ(FileRegistryStore(StorePath()).HasValue(kKey, name), true);
}

TEST_F(RegistryStoreTest, KeysAndNamesThatCannotBeStoredFail)
{
    const QString lone = QString(QChar(0xD800)) + "x";
    // Each of these is refused both as key and as name: empty text, tab, LF, CR, and an unpaired
    // high surrogate, which has no UTF-8 form.
    for (const QString& bad : {QString(), QStringLiteral("a\tb"), QStringLiteral("a\nb"), QStringLiteral("a\rb"), lone}) {
        SCOPED_TRACE(bad.toStdString());
        FileRegistryStore store(StorePath());
        EXPECT_EQ(store.CreateBinaryValue(kKey, bad, kOne), Change::Failed);
        EXPECT_EQ(store.CreateBinaryValue(bad, "Name", kOne), Change::Failed);
        EXPECT_EQ(store.DeleteValue(kKey, bad), Change::Failed);
        EXPECT_EQ(store.HasValue(bad, "Name"), std::nullopt);
        // A refused call must not create the store file.
        EXPECT_FALSE(QFileInfo::exists(StorePath()));
    }
}

TEST_F(RegistryStoreTest, CorruptStoreFailsEveryCallAndIsNeverRewritten)
{
    const QByteArray good = "k\tn\tREG_BINARY\t01\n";
    // Each content breaks one rule of the format. The rules are exactly four tab-separated fields,
    // REG_BINARY only, lowercase hex of whole bytes, and LF after every line including the last.
    // They also require a non-empty key, no empty line, no key and name pair twice, and valid
    // UTF-8.
    const std::vector<QByteArray> corrupt = {
        "garbage\n",
        "k\tn\tREG_BINARY\t01",              // cut short
        "k\tn\tREG_BINARY\t0g\n",            // not hex
        "k\tn\tREG_BINARY\t012\n",           // half a byte
        "k\tn\tREG_BINARY\t0A\n",            // not as written
        "k\tn\tREG_DWORD\t01000000\n",       // unknown type
        "k\tn\tREG_BINARY\t01\tmore\n",      // extra field
        "\tn\tREG_BINARY\t01\n",             // empty key
        "k\tn\tREG_BINARY\t01\r\n",          // CRLF
        good + "\n",                         // empty line
        good + good,                         // the same value twice
        good + "k\xff\tm\tREG_BINARY\t01\n", // not UTF-8
    };
    for (const QByteArray& content : corrupt) {
        SCOPED_TRACE(content.toStdString());
        WriteStoreBytes(content);
        FileRegistryStore store(StorePath());
        EXPECT_EQ(store.HasValue("k", "n"), std::nullopt);
        EXPECT_EQ(store.CreateBinaryValue("k", "other", kOne), Change::Failed);
        EXPECT_EQ(store.DeleteValue("k", "n"), Change::Failed);
        // The store keeps the bytes it could not parse, rather than writing its own version over
        // them.
        EXPECT_EQ(StoreBytes(), content);
    }
}

TEST_F(RegistryStoreTest, UnreadableStoreFails)
{
    // A folder at the file's path makes opening fail. The store must report that as failure rather
    // than treat the store as missing.
    ASSERT_TRUE(QDir().mkpath(StorePath())); // a folder where the file belongs
    FileRegistryStore store(StorePath());
    EXPECT_EQ(store.HasValue(kKey, "Name"), std::nullopt);
    EXPECT_EQ(store.CreateBinaryValue(kKey, "Name", kOne), Change::Failed);
    EXPECT_EQ(store.DeleteValue(kKey, "Name"), Change::Failed);
    EXPECT_TRUE(QFileInfo(StorePath()).isDir());
}

QString NumberedName(int writer, int value)
{
    return QStringLiteral("Writer%1Value%2").arg(writer).arg(value);
}

constexpr int kValuesPerWriter = 25;

bool CreateNumbered(RegistryStore& store, int writer)
{
    bool allDone = true;
    for (int v = 0; v < kValuesPerWriter; ++v)
        allDone = store.CreateBinaryValue(kKey, NumberedName(writer, v), kOne) == Change::Done && allDone;
    return allDone;
}

void ExpectAllNumbered(RegistryStore& store, int writers)
{
    for (int w = 0; w < writers; ++w) {
        for (int v = 0; v < kValuesPerWriter; ++v)
            EXPECT_EQ(store.HasValue(kKey, NumberedName(w, v)), true) << NumberedName(w, v).toStdString();
    }
}

TEST_F(RegistryStoreTest, ConcurrentThreadsLoseNoChange)
{
    constexpr int kThreads = 8;
    FileRegistryStore shared(StorePath());
    std::vector<std::thread> threads;
    // char rather than bool, because std::vector<bool> packs its elements into bits, so threads
    // writing different elements would race.
    std::vector<char> results(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Half share one store object, half hold their own on the same file.
            if (t % 2 == 0) {
                results[size_t(t)] = CreateNumbered(shared, t);
            } else {
                FileRegistryStore own(StorePath());
                results[size_t(t)] = CreateNumbered(own, t);
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_TRUE(results[size_t(t)]) << "thread " << t;
    ExpectAllNumbered(shared, kThreads);
    // 8 threads × 25 values = 200 lines: fewer would mean a lost write, and more would mean a
    // duplicated line.
    EXPECT_EQ(StoreBytes().count('\n'), kThreads * kValuesPerWriter);
}

TEST_F(RegistryStoreTest, ConcurrentProcessesLoseNoChange)
{
    constexpr int kProcesses = 4;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        // Each child builds its own FileRegistryStore in a separate process, so only the file
        // itself is shared.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child ends with _exit, which skips atexit handlers and the stdio buffers copied
            // from the parent. It reports 0 only if all 25 creates returned Done.
            FileRegistryStore own(StorePath());
            ::_exit(CreateNumbered(own, p) ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    FileRegistryStore store(StorePath());
    ExpectAllNumbered(store, kProcesses);
    // 4 processes × 25 values = 100 lines.
    EXPECT_EQ(StoreBytes().count('\n'), kProcesses * kValuesPerWriter);
}

TEST(DefaultRegistryStorePath, FollowsXdgStateHome)
{
    const QByteArray savedHome = qgetenv("HOME");
    const QByteArray savedState = qgetenv("XDG_STATE_HOME");
    // qgetenv gives an empty array both when the variable is unset and when it is empty, so
    // hadState records which of the two to restore.
    const bool hadState = qEnvironmentVariableIsSet("XDG_STATE_HOME");
    qputenv("HOME", "/home/operator");
    // HOME is fixed so the fallback is a known path. A relative or empty XDG_STATE_HOME falls back
    // to $HOME/.local/state, the same as an unset one.
    const std::vector<std::pair<std::optional<QByteArray>, QString>> cases = {
        {QByteArray("/var/lib/state"), "/var/lib/state/zelpro/registry"},
        {QByteArray("relative/state"), "/home/operator/.local/state/zelpro/registry"}, // only absolute paths count
        {QByteArray(""), "/home/operator/.local/state/zelpro/registry"},
        {std::nullopt, "/home/operator/.local/state/zelpro/registry"},
    };
    for (const auto& [state, expected] : cases) {
        if (state)
            qputenv("XDG_STATE_HOME", *state);
        else
            qunsetenv("XDG_STATE_HOME");
        EXPECT_EQ(DefaultRegistryStorePath(), expected) << (state ? state->toStdString() : "unset");
    }
    // Restores both variables so later tests see the environment as before.
    qputenv("HOME", savedHome);
    if (hadState)
        qputenv("XDG_STATE_HOME", savedState);
    else
        qunsetenv("XDG_STATE_HOME");
}

} // namespace
