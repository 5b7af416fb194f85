#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include <fcntl.h>
#include <unistd.h>

using namespace zelpro::platform;
using namespace std::chrono_literals;

namespace {

TEST(RunTool, ExitCodesOutputAndMissingPrograms)
{
    const ToolRun echoed = RunTool({"echo", "one two", "$HOME;rm"}, 30s);
    EXPECT_TRUE(echoed.Succeeded());
    EXPECT_EQ(echoed.output, "one two $HOME;rm\n") << "arguments reach the program as they are, no shell";

    const ToolRun failed = RunTool({"false"}, 30s);
    EXPECT_TRUE(failed.started);
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_FALSE(failed.Succeeded());

    const ToolRun missing = RunTool({"zelpro-no-such-program"}, 30s);
    EXPECT_FALSE(missing.started);
    EXPECT_FALSE(missing.Succeeded());
    EXPECT_FALSE(RunTool({}, 30s).started);

    const ToolRun errors = RunTool({"ls", "/zelpro-no-such-path"}, 30s);
    EXPECT_NE(errors.exitCode, 0);
    EXPECT_NE(errors.output.find("zelpro-no-such-path"), std::string::npos) << "standard error is captured too";
}

TEST(RunTool, AProgramPastItsLimitIsKilled)
{
    const ToolRun run = RunTool({"sleep", "30"}, 200ms);
    EXPECT_TRUE(run.started);
    EXPECT_TRUE(run.timedOut);
    EXPECT_EQ(run.exitCode, -1);
    EXPECT_FALSE(run.Succeeded());
}

TEST(RunTool, EnvironmentOverridesAndNoLeakedDescriptors)
{
    const ToolRun env = RunTool({"env"}, 30s, {"LC_ALL=C.UTF-8", "ZELPRO_TEST_VALUE=x y"});
    const QStringList lines = QString::fromStdString(env.output).split(u'\n');
    EXPECT_EQ(lines.count(QStringLiteral("LC_ALL=C.UTF-8")), 1);
    EXPECT_EQ(lines.count(QStringLiteral("ZELPRO_TEST_VALUE=x y")), 1);
    EXPECT_EQ(lines.filter(QStringLiteral("LC_ALL=")).size(), 1);

    // Not close-on-exec on purpose, and above what the listing itself opens.
    const int opened = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(opened, 0);
    const int extra = ::fcntl(opened, F_DUPFD, 100);
    ::close(opened);
    ASSERT_GE(extra, 100);
    const ToolRun fds = RunTool({"ls", "/proc/self/fd"}, 30s);
    ::close(extra);
    const QStringList open = QString::fromStdString(fds.output).split(u'\n', Qt::SkipEmptyParts);
    EXPECT_FALSE(open.contains(QString::number(extra))) << fds.output;
    EXPECT_LE(open.size(), 4) << fds.output; // 0, 1, 2 and the listing's own
}

} // namespace
