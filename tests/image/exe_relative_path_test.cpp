/*
 * Tests that an image path is turned into text relative to the executable's folder, and that this
 * text leads back to the same file. The first two suites run tables of string cases through the
 * free functions. For MakeExeRelativePath the table also resolves what was produced and compares
 * it with the cleaned image path. The settings tests drive the overloads that take a
 * ZelproSettings: Make writes RelativePath, and Resolve reads it and writes BrowsePath, reporting
 * 1 when it filled BrowsePath and 0 when there was nothing to resolve.
 */
#include "image/exe_relative_path.h"
#include "platform/executable_path.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace zelpro {
namespace {

// One table row, given as UTF-8 literals; an empty expected value also means the round trip below
// is skipped.
struct MakeCase {
    const char* exeFolder;
    const char* imagePath;
    const char* expected; // empty: no common root
};

class MakeExeRelativePathTest : public testing::TestWithParam<MakeCase> {};

TEST_P(MakeExeRelativePathTest, GivesThePathFromTheFolderAndResolvesBack)
{
    const MakeCase& c = GetParam();
    // The argument order is image path first and executable folder second, the reverse of the
    // order in the row.
    const QString relative = MakeExeRelativePath(QString::fromUtf8(c.imagePath), QString::fromUtf8(c.exeFolder));
    EXPECT_EQ(relative, QString::fromUtf8(c.expected));
    // An empty result stands for the three failing rows below (relative image path, empty folder,
    // image equal to the folder), so there is nothing to resolve.
    if (relative.isEmpty())
        return;
    // What was stored must lead back to the same file.
    const std::optional<QString> resolved = ResolveExeRelativePath(relative, QString::fromUtf8(c.exeFolder));
    ASSERT_TRUE(resolved.has_value());
    // Compared with the cleaned path, so a row such as "/tools/prod//fw/./a.img" still matches the
    // "/tools/prod/fw/a.img" that resolving builds.
    EXPECT_EQ(*resolved, QDir::cleanPath(QString::fromUtf8(c.imagePath)));
}

// Worked row: folder "/tools/prod" and image "/mnt/tools/prod/a.img" share only the root, so two
// ".." climb from prod to the root before the rest of the image path is appended.
INSTANTIATE_TEST_SUITE_P(
    Paths, MakeExeRelativePathTest,
    testing::Values(
        MakeCase{"/tools/prod", "/tools/prod/fw/a.img", "fw/a.img"},
        MakeCase{"/tools/prod", "/tools/fw/a.img", "../fw/a.img"},
        MakeCase{"/Tools/Prod", "/Tools/Fw/A.IMG", "../Fw/A.IMG"},
        // Folder names are whole components: neither a longer name nor the folder
        // met further down the path counts as the folder.
        MakeCase{"/x/tools", "/x/tools2/x.img", "../tools2/x.img"},
        MakeCase{"/tools/prod", "/tools/production/a.img", "../production/a.img"},
        MakeCase{"/tools/prod", "/mnt/tools/prod/a.img", "../../mnt/tools/prod/a.img"},
        // Linux names differ by case: /tools/Prod is another folder.
        MakeCase{"/tools/Prod", "/tools/prod/a.img", "../prod/a.img"},
        MakeCase{"/", "/a.img", "a.img"},
        MakeCase{"/tools/prod/", "/tools/prod//fw/./a.img", "fw/a.img"},
        MakeCase{"/tools/prod", "fw/a.img", ""},
        MakeCase{"", "/tools/fw/a.img", ""},
        MakeCase{"/tools/prod", "/tools/prod", ""}));

// One resolve row: stored relative text, executable folder and the absolute path it must resolve
// to.
struct ResolveCase {
    const char* relativePath;
    const char* exeFolder;
    const char* expected;
};

class ResolveExeRelativePathTest : public testing::TestWithParam<ResolveCase> {};

// Every row must resolve. Backslashes count as separators, so "..\\..\\x.img" from "/a/b/c" climbs
// to "/a" and gives "/a/x.img".
TEST_P(ResolveExeRelativePathTest, JoinsComponentWise)
{
    const ResolveCase& c = GetParam();
    const std::optional<QString> resolved =
        ResolveExeRelativePath(QString::fromUtf8(c.relativePath), QString::fromUtf8(c.exeFolder));
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(*resolved, QString::fromUtf8(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ResolveExeRelativePathTest,
    testing::Values(
        ResolveCase{"../../x.img", "/a/b/c", "/a/x.img"},
        ResolveCase{"..\\..\\x.img", "/a/b/c", "/a/x.img"},
        ResolveCase{"..\\Fw\\A.IMG", "/Tools/Prod", "/Tools/Fw/A.IMG"},
        ResolveCase{"fw/a.img", "/tools/prod/", "/tools/prod/fw/a.img"},
        ResolveCase{"fw\\sub/a.img", "/tools/prod", "/tools/prod/fw/sub/a.img"},
        // Above the root the file system stays at the root, and so do we.
        ResolveCase{"../../../../x.img", "/a/b", "/x.img"}));

TEST(ResolveExeRelativePath, NothingToResolve)
{
    // An empty relative text or an empty folder gives no value rather than a guessed path.
    EXPECT_FALSE(ResolveExeRelativePath(QString(), QStringLiteral("/a/b/c")).has_value());
    EXPECT_FALSE(ResolveExeRelativePath(QStringLiteral("x.img"), QString()).has_value());

    // RelativePath is left at its default here, so the settings overload reports 0 and must not
    // touch the BrowsePath that is already set.
    ZelproSettings settings;
    settings.BrowsePath = QStringLiteral("/old/path.img");
    EXPECT_EQ(ResolveExeRelativePath(QStringLiteral("/a/b/c"), settings), 0);
    EXPECT_EQ(settings.BrowsePath, QStringLiteral("/old/path.img"));
}

// The two settings forms together: an image stored relative to the running test
// executable is found again from the stored text.
TEST(ExeRelativePathSettings, StoredPathFindsTheImageAgain)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The file name holds a space, and the file really exists, so both the stored text and the
    // exists check at the end are tested on a real path.
    const QString image = dir.filePath(QStringLiteral("Prod Image.img"));
    QFile file(image);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();

    ZelproSettings settings;
    // The real executable folder is used, so the stored text depends on where the test binary and
    // the temporary folder sit; the assertions below check only its shape.
    MakeExeRelativePath(image, platform::ExecutableFolder(), settings);
    ASSERT_FALSE(settings.RelativePath.isEmpty());
    EXPECT_FALSE(settings.RelativePath.startsWith(QLatin1Char('/')));
    // The leading slash in the suffix shows that at least the temporary folder's name comes before
    // the file name.
    EXPECT_TRUE(settings.RelativePath.endsWith(QStringLiteral("/Prod Image.img")));

    // The settings overload takes the folder first; 1 means BrowsePath was rebuilt from
    // RelativePath.
    EXPECT_EQ(ResolveExeRelativePath(platform::ExecutableFolder(), settings), 1);
    EXPECT_EQ(settings.BrowsePath, image);
    EXPECT_TRUE(QFile::exists(settings.BrowsePath));
}

TEST(ExeRelativePathSettings, RelativeImagePathStoresNothing)
{
    ZelproSettings settings;
    settings.RelativePath = QStringLiteral("../old.img");
    // A relative image path gives no stored text, and it must clear the earlier "../old.img"
    // rather than keep it.
    MakeExeRelativePath(QStringLiteral("fw/a.img"), QStringLiteral("/a/b/c"), settings);
    EXPECT_TRUE(settings.RelativePath.isEmpty());
}

} // namespace
} // namespace zelpro
