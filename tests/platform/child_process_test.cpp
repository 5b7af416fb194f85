/*
 * Tests the platform's child-process runner: RunTool runs a program with a time limit and extra
 * environment entries, RunChild runs a ChildRequest that can also feed standard input, and
 * CloseLockDescriptor and AwaitChildStarts release file locks while other threads start children.
 * Each test starts real programs (echo, sh, cat, ls, env, sleep, true) and checks the ToolRun
 * fields: started, exitCode, signal, timedOut, inputWriteFailed and the captured output, which
 * includes standard error. The lock test runs starter threads alongside a lock-and-probe loop, so
 * the descriptor copies that children hold meanwhile are what it exercises.
 */
#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

using namespace zelpro::platform;
using namespace std::chrono_literals;

namespace {

TEST(RunTool, ExitCodesOutputAndMissingPrograms)
{
    // Under a shell, "$HOME;rm" would expand and split; getting it back verbatim shows that argv
    // goes straight to the program.
    const ToolRun echoed = RunTool({"echo", "one two", "$HOME;rm"}, 30s);
    EXPECT_TRUE(echoed.Succeeded());
    EXPECT_EQ(echoed.output, "one two $HOME;rm\n") << "arguments reach the program as they are, no shell";

    const ToolRun failed = RunTool({"false"}, 30s);
    EXPECT_TRUE(failed.started);
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_FALSE(failed.Succeeded());

    // A program that cannot be found gives started false rather than an exit code, and so does an
    // empty argument list.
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
    // The 200 ms limit against a 30 s sleep forces the kill; exitCode -1 marks that the program
    // never exited normally.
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
    // Counting every LC_ALL= line shows the override replaces any inherited value instead of
    // adding a second entry.
    EXPECT_EQ(lines.filter(QStringLiteral("LC_ALL=")).size(), 1);

    // Not close-on-exec on purpose, and above what the listing itself opens.
    const int opened = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(opened, 0);
    // F_DUPFD returns the lowest free descriptor at or above 100 and does not copy close-on-exec,
    // so only the runner can keep it out of the child; the original is closed so that only the
    // high copy is left.
    const int extra = ::fcntl(opened, F_DUPFD, 100);
    ::close(opened);
    ASSERT_GE(extra, 100);
    const ToolRun fds = RunTool({"ls", "/proc/self/fd"}, 30s);
    ::close(extra);
    const QStringList open = QString::fromStdString(fds.output).split(u'\n', Qt::SkipEmptyParts);
    EXPECT_FALSE(open.contains(QString::number(extra))) << fds.output;
    EXPECT_LE(open.size(), 4) << fds.output; // 0, 1, 2 and the listing's own
}

// ---- the engine under both ------------------------------------------------------

ChildRequest Request(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt,
                     std::optional<std::chrono::milliseconds> limit = std::nullopt)
{
    ChildRequest request;
    request.argv = std::move(argv);
    request.input = std::move(input);
    request.limit = limit;
    return request;
}

TEST(RunChild, StandardInputFollowsTheRequest)
{
    struct Case {
        const char* what;
        std::optional<std::string> input;
        std::string expected; // what cat passes on, after the line that names standard input
        bool pipe;
    };
    // The explicit length 21 keeps the embedded NUL, where a C-string constructor would stop at
    // it.
    const std::string kScript("select disk 1\n\0clean\n", 21); // a NUL byte too
    const Case cases[] = {
        {"no input: /dev/null", std::nullopt, "", false},
        {"empty input: a pipe closed at once", std::string(), "", true},
        {"input: written through a pipe, then closed", kScript, kScript, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // readlink on fd 0 names the source of standard input, either "/dev/null" or
        // "pipe:[inode]", and cat then echoes whatever arrived; empty input still gets a pipe,
        // which reads as end of file at once.
        const ToolRun run = RunChild(Request({"sh", "-c", "readlink /proc/$$/fd/0; cat"}, c.input));
        ASSERT_TRUE(run.Succeeded()) << run.output;
        const size_t lineEnd = run.output.find('\n');
        ASSERT_NE(lineEnd, std::string::npos);
        const std::string source = run.output.substr(0, lineEnd);
        if (c.pipe)
            EXPECT_EQ(source.rfind("pipe:[", 0), 0u) << source;
        else
            EXPECT_EQ(source, "/dev/null");
        EXPECT_EQ(run.output.substr(lineEnd + 1), c.expected);
    }
}

TEST(RunChild, ASignalIsReportedApartFromTheExitCode)
{
    // The shell signals itself after printing, so signal holds SIGTERM, exitCode stays -1 and the
    // earlier output is kept.
    const ToolRun run = RunChild(Request({"sh", "-c", "echo before; kill -TERM $$"}));
    EXPECT_TRUE(run.started);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.signal, SIGTERM);
    EXPECT_EQ(run.exitCode, -1);
    EXPECT_EQ(run.output, "before\n");
    EXPECT_FALSE(run.Succeeded());
}

TEST(RunChild, TheLimitKillsAChildThatTookItsInputAndKeepsItsOutput)
{
    // cat reads the whole input to end of file, so the write has finished before the limit; exec
    // turns the shell into sleep, which then runs past 200 ms.
    const ToolRun run = RunChild(Request({"sh", "-c", "cat; exec sleep 30"}, "taken\n", 200ms));
    EXPECT_TRUE(run.started);
    EXPECT_TRUE(run.timedOut);
    EXPECT_FALSE(run.inputWriteFailed);
    EXPECT_EQ(run.exitCode, -1);
    EXPECT_EQ(run.signal, 0) << "the kill is ours, not the child's own end";
    EXPECT_EQ(run.output, "taken\n");
}

TEST(RunChild, ANulInAnArgumentOrTheEnvironmentStartsNothing)
{
    // The lengths 3 and 21 keep the NUL inside the strings; since execve takes C strings, such a
    // request must report started false.
    EXPECT_FALSE(RunChild(Request({"echo", std::string("a\0b", 3)})).started);
    ChildRequest request = Request({"true"});
    request.environment = {std::string("ZELPRO_TEST_VALUE=a\0b", 21)};
    EXPECT_FALSE(RunChild(request).started);
}

// ---- closing a lock -------------------------------------------------------------

// Each child started meanwhile holds copies of our descriptors for a moment; none
// of them may keep a closed lock alive: neither one closed through
// CloseLockDescriptor nor one closed plainly before AwaitChildStarts (as a file
// is closed before an unmount).
TEST(CloseLockDescriptor, TheLockIsFreeAtOnceWhileOtherThreadsStartChildren)
{
    struct Case {
        const char* what;
        void (*close)(int fd);
    };
    const Case cases[] = {
        {"CloseLockDescriptor", [](int fd) { CloseLockDescriptor(fd); }},
        {"close, then AwaitChildStarts",
         [](int fd) {
             ::close(fd);
             AwaitChildStarts();
         }},
    };
    // The loop ends after 400 successful child starts across the 4 starter threads, or at the
    // first failed start.
    constexpr int kChildren = 400;
    constexpr int kStarters = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const std::string path = dir.filePath(QStringLiteral("x.lock")).toStdString();
        std::atomic<bool> stop{false};
        std::atomic<int> started{0};
        std::atomic<int> failed{0};
        std::vector<std::thread> starters;
        for (int i = 0; i < kStarters; ++i) {
            starters.emplace_back([&] {
                while (!stop) {
                    ++(RunTool({"true"}, 30s).Succeeded() ? started : failed);
                }
            });
        }
        int rounds = 0;
        int stillHeld = 0;
        int openFailed = 0;
        while (started < kChildren && failed == 0) {
            ++rounds;
            // The lock file is opened close-on-exec, so any copy of it that a child holds comes
            // from the moment between its start and its exec.
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
                ++openFailed;
                break;
            }
            c.close(fd);
            const int probe = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            if (probe < 0) {
                ++openFailed;
                break;
            }
            // A non-blocking exclusive lock through a second open file fails while any copy of the
            // first descriptor still holds the lock, so each failure counts a lock that outlived
            // its close.
            if (::flock(probe, LOCK_EX | LOCK_NB) != 0)
                ++stillHeld;
            // The probe is released through CloseLockDescriptor, so its own lock cannot linger
            // into the next round.
            CloseLockDescriptor(probe);
        }
        stop = true;
        for (std::thread& starter : starters)
            starter.join();
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(openFailed, 0);
        EXPECT_EQ(stillHeld, 0) << "in " << rounds << " closes while " << started << " children started";
    }
}

} // namespace
