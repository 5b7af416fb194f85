/*
 * Tests SetIgnoreHwSerNum and RemoveAllIgnoreHwSerNum against a file-backed registry store in a
 * temporary folder. RecordingStore logs each create and delete request before passing it to
 * FileRegistryStore. The pairs set records only values these calls created themselves. So later
 * clears and RemoveAllIgnoreHwSerNum delete just those, and leave values that were already
 * present.
 */
#include "util/usb_flags_switch.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <vector>

using namespace zelpro;
using platform::FileRegistryStore;
using platform::RegistryStore;

namespace {

// A file store that also lists the changes asked of it.
class RecordingStore : public RegistryStore {
public:
    // Wraps a real file store so the tests check both the requests made and the resulting file.
    explicit RecordingStore(const QString& path) : file_(path) {}

    // Lookups are passed through unrecorded; only changes are logged.
    std::optional<bool> HasValue(const QString& key, const QString& name) override { return file_.HasValue(key, name); }
    Change CreateBinaryValue(const QString& key, const QString& name, const QByteArray& data) override
    {
        changes.push_back("create " + name);
        return file_.CreateBinaryValue(key, name, data);
    }
    Change DeleteValue(const QString& key, const QString& name) override
    {
        changes.push_back("delete " + name);
        return file_.DeleteValue(key, name);
    }

    // Each entry is "create NAME" or "delete NAME" in call order. It is logged before forwarding,
    // so failed attempts appear too.
    std::vector<QString> changes;

private:
    FileRegistryStore file_;
};

class UsbFlagsSwitchTest : public testing::Test {
protected:
    // Stops the test if no temporary folder could be made, since every store path lies inside it.
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    QString StorePath() const { return dir_.filePath(QStringLiteral("registry")); }

    // A value that someone else (an earlier run, another program) created.
    void CreateForeignValue(const QString& name) const
    {
        // A second store on the same file, outside store_, so the value shows neither in changes
        // nor in pairs_.
        FileRegistryStore other(StorePath());
        ASSERT_EQ(other.CreateBinaryValue(kUsbFlagsKey, name, QByteArray("\x01", 1)), RegistryStore::Change::Done);
    }

    // A missing value and a failed lookup both read as not present.
    bool StoreHas(const QString& name) const { return FileRegistryStore(StorePath()).HasValue(kUsbFlagsKey, name) == true; }

    QTemporaryDir dir_;
    // Declared after dir_, so the folder exists when StorePath() is called for this initializer.
    RecordingStore store_{StorePath()};
    std::set<UsbIdPair> pairs_;
};

TEST(IgnoreHwSerNumValueName, FourLowerCaseHexDigitsEach)
{
    // The name is vendor id then product id, each zero-padded to four lowercase hex digits.
    const std::vector<std::tuple<uint16_t, uint16_t, QString>> cases = {
        {0x0ABC, 0x0001, "IgnoreHWSerNum0abc0001"},
        {0x6E4B, 0x6C2F, "IgnoreHWSerNum6e4b6c2f"},
        {0x0000, 0x0000, "IgnoreHWSerNum00000000"},
        {0xFFFF, 0xABCD, "IgnoreHWSerNumffffabcd"},
    };
    for (const auto& [vid, pid, name] : cases)
        EXPECT_EQ(IgnoreHwSerNumValueName(vid, pid), name);
}

// The second call finds the pair in pairs_ and asks nothing of the store.
TEST_F(UsbFlagsSwitchTest, SettingTwiceWritesOneByteOnce)
{
    SetIgnoreHwSerNum(true, 0x6E4B, 0x6C2F, pairs_, store_);
    SetIgnoreHwSerNum(true, 0x6E4B, 0x6C2F, pairs_, store_);
    EXPECT_EQ(store_.changes, std::vector<QString>{"create IgnoreHWSerNum6e4b6c2f"});
    EXPECT_EQ(pairs_, (std::set<UsbIdPair>{{0x6E4B, 0x6C2F}}));
    QFile file(StorePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The store file holds one tab-separated line: key, value name, type, data in hex.
    EXPECT_EQ(file.readAll(),
              QByteArray("System\\CurrentControlSet\\Control\\UsbFlags\tIgnoreHWSerNum6e4b6c2f\tREG_BINARY\t01\n"));
}

TEST_F(UsbFlagsSwitchTest, ClearingRemovesOnlyWhatWasSet)
{
    SetIgnoreHwSerNum(true, 0x0ABC, 0x0001, pairs_, store_);
    SetIgnoreHwSerNum(false, 0x0ABC, 0x0001, pairs_, store_);
    // With the pair gone from pairs_, a repeated clear changes nothing.
    SetIgnoreHwSerNum(false, 0x0ABC, 0x0001, pairs_, store_);
    EXPECT_EQ(store_.changes, (std::vector<QString>{"create IgnoreHWSerNum0abc0001", "delete IgnoreHWSerNum0abc0001"}));
    EXPECT_TRUE(pairs_.empty());
    EXPECT_FALSE(StoreHas("IgnoreHWSerNum0abc0001"));
}

TEST_F(UsbFlagsSwitchTest, ClearingAPairNeverSetLeavesAnExistingValue)
{
    // The value exists, but this code did not create it.
    CreateForeignValue("IgnoreHWSerNum12345678");
    SetIgnoreHwSerNum(false, 0x1234, 0x5678, pairs_, store_);
    EXPECT_TRUE(store_.changes.empty());
    EXPECT_TRUE(StoreHas("IgnoreHWSerNum12345678"));
}

TEST_F(UsbFlagsSwitchTest, AValueFoundAlreadySetIsNotOursToRemove)
{
    CreateForeignValue("IgnoreHWSerNum6e4b6c2f");
    SetIgnoreHwSerNum(true, 0x6E4B, 0x6C2F, pairs_, store_);
    EXPECT_TRUE(pairs_.empty());
    SetIgnoreHwSerNum(false, 0x6E4B, 0x6C2F, pairs_, store_);
    RemoveAllIgnoreHwSerNum(pairs_, store_);
    EXPECT_EQ(store_.changes, std::vector<QString>{"create IgnoreHWSerNum6e4b6c2f"}); // the create found it there
    EXPECT_TRUE(StoreHas("IgnoreHWSerNum6e4b6c2f"));
}

TEST_F(UsbFlagsSwitchTest, CloseRemovesOwnValuesInAscendingOrder)
{
    // 0abc0002 already exists, so setting it records nothing and it survives the close.
    CreateForeignValue("IgnoreHWSerNum0abc0002");
    for (const UsbIdPair& pair : std::vector<UsbIdPair>{{0x6E4B, 0x6C2F}, {0x0ABC, 0x0001}, {0x0ABC, 0x0002}, {0x0ABC, 0x0000}, {0x1234, 0xFFFF}})
        SetIgnoreHwSerNum(true, pair.first, pair.second, pairs_, store_);
    store_.changes.clear();

    RemoveAllIgnoreHwSerNum(pairs_, store_);
    // Deletions follow the std::set order of (vendor, product), not the order the pairs were set.
    EXPECT_EQ(store_.changes, (std::vector<QString>{"delete IgnoreHWSerNum0abc0000", "delete IgnoreHWSerNum0abc0001",
                                                    "delete IgnoreHWSerNum1234ffff", "delete IgnoreHWSerNum6e4b6c2f"}));
    EXPECT_TRUE(pairs_.empty());
    QFile file(StorePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(),
              QByteArray("System\\CurrentControlSet\\Control\\UsbFlags\tIgnoreHWSerNum0abc0002\tREG_BINARY\t01\n"));
}

TEST_F(UsbFlagsSwitchTest, AFailedWriteIsNotRecordedAndIsTriedAgain)
{
    {
        QFile file(StorePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // A malformed store file makes the create fail.
        file.write("not a store\n");
    }
    SetIgnoreHwSerNum(true, 0x0ABC, 0x0001, pairs_, store_);
    EXPECT_TRUE(pairs_.empty());

    ASSERT_TRUE(QFile::remove(StorePath()));
    // With the bad file removed, the same call is made again and now succeeds.
    SetIgnoreHwSerNum(true, 0x0ABC, 0x0001, pairs_, store_);
    EXPECT_EQ(pairs_, (std::set<UsbIdPair>{{0x0ABC, 0x0001}}));
    EXPECT_TRUE(StoreHas("IgnoreHWSerNum0abc0001"));
}

} // namespace
