/*
 * Runs real programs through RunProcessCapture and checks the exit code and the captured text. A
 * case table covers start failures, input, signals and code-page conversion, and separate tests
 * cover argument passing, large pipes, grandchildren, inherited descriptors, leaks and parallel
 * calls. StartCall runs each call on a detached thread, and Finish waits on its future for at most
 * kHangGuard, so a hang shows as an empty optional instead of blocking the suite. kChild is run
 * with "args" or "fds" to print its arguments or its open descriptors.
 */
#include "util/process_runner.h"

#include <gtest/gtest.h>

#include <QDir>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <memory>
#include <optional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace zelpro;

namespace {

const QString kChild = QStringLiteral(ZELPRO_PROCESS_CHILD);
const QString kSh = QStringLiteral("/bin/sh");

// Not a timing limit: a runner that hangs fails the test instead of stalling the suite.
constexpr std::chrono::seconds kHangGuard{30};

struct Capture {
    int32_t code = 0;
    QString output;
};

// The call runs on a thread of its own that is let go when it hangs.
std::future<Capture> StartCall(QStringList argv, QString input)
{
    // The promise is shared with the thread so it stays alive after this function returns, even if
    // the test has given up waiting.
    auto promise = std::make_shared<std::promise<Capture>>();
    std::future<Capture> result = promise->get_future();
    std::thread([promise, argv = std::move(argv), input = std::move(input)] {
        Capture capture;
        capture.code = RunProcessCapture(argv, input, capture.output);
        promise->set_value(std::move(capture));
    }).detach();
    return result;
}

std::optional<Capture> Finish(std::future<Capture>& call)
{
    // On a timeout the thread keeps running and its future is left unread.
    if (call.wait_for(kHangGuard) != std::future_status::ready)
        return std::nullopt;
    return call.get();
}

std::optional<Capture> RunGuarded(const QStringList& argv, const QString& input = {})
{
    std::future<Capture> call = StartCall(argv, input);
    return Finish(call);
}

int OpenDescriptorCount()
{
    // QDir::System is needed because the entries are links to pipes and sockets, which do not
    // resolve to files and would otherwise be left out.
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
}

struct RunCase {
    const char* what;
    QStringList argv;
    QString input;
    int32_t code;
    QString output;
};

// Lets gtest print the case's description instead of a byte dump of the struct.
void PrintTo(const RunCase& c, std::ostream* os)
{
    *os << c.what;
}

class RunProcessCaptureCases : public testing::TestWithParam<RunCase> {};

TEST_P(RunProcessCaptureCases, ExitCodeAndOutput)
{
    const RunCase& c = GetParam();
    const std::optional<Capture> result = RunGuarded(c.argv, c.input);
    ASSERT_TRUE(result) << "the call did not return";
    EXPECT_EQ(result->code, c.code);
    EXPECT_EQ(result->output, c.output);
}

const QString kFailed = QStringLiteral("Failed");

// A program that cannot be started, including an empty argument vector or a NUL inside an
// argument, gives -1 and "Failed". When input is given and the code is not 0, the output is also
// replaced by "Failed", but without input a nonzero exit keeps the text. A signal gives 128 plus
// its number. Input characters outside the one-byte code page become "?", and each output byte,
// NUL included, becomes one character. A child that never reads its 1 MiB input must not stall the
// call.
INSTANTIATE_TEST_SUITE_P(
    Table, RunProcessCaptureCases,
    testing::ValuesIn(std::vector<RunCase>{
        {"program that does not exist", {"/nonexistent/zelpro-no-such-program"}, {}, -1, kFailed},
        {"name found nowhere in PATH", {"zelpro-no-such-program"}, {}, -1, kFailed},
        {"file that is not a program", {"/etc/passwd"}, {}, -1, kFailed},
        {"empty argument vector", {}, {}, -1, kFailed},
        {"NUL inside an argument", {"/bin/echo", QString::fromLatin1("a\0b", 3)}, {}, -1, kFailed},
        {"program looked up in PATH", {"true"}, {}, 0, {}},
        {"silent success", {"/bin/true"}, {}, 0, {}},
        {"exit 4 with a message and no input", {kSh, "-c", "echo 'The volume is too big.'; exit 4"}, {}, 4,
         "The volume is too big.\n"},
        {"input given and exit 1: output not kept", {kSh, "-c", "cat >/dev/null; echo lost; exit 1"}, "y", 1,
         kFailed},
        {"input handed over and the pipe closed", {"/bin/cat"}, "select disk 1\nclean\n", 0, "select disk 1\nclean\n"},
        {"no input: standard input at its end at once", {"/bin/cat"}, {}, 0, {}},
        {"stdout and stderr in the order written", {kSh, "-c", "echo one; echo two >&2; echo three"}, {}, 0,
         "one\ntwo\nthree\n"},
        {"input in the one-byte code page", {"/bin/cat"}, QStringLiteral("Gr\u00fc\u00dfe \u20ac"), 0,
         QStringLiteral("Gr\u00fc\u00dfe ?")},
        {"every output byte widened, NUL too", {kSh, "-c", "printf '\\377\\000A'"}, {}, 0,
         QString::fromLatin1("\xff\0A", 3)},
        {"ended by a signal: 128 + signal", {kSh, "-c", "echo before; kill -TERM $$"}, {}, 128 + SIGTERM, "before\n"},
        {"ended by a signal with an input", {kSh, "-c", "kill -KILL $$"}, "x", 128 + SIGKILL, kFailed},
        {"child ends without taking its input", {"/bin/true"}, QString(1 << 20, u'x'), 0, {}},
    }),
    [](const testing::TestParamInfo<RunCase>& info) {
        // "exit 4 with a message" -> "Exit4WithAMessage"
        std::string name;
        // Drops each run of non-alphanumeric characters and capitalizes the letter after it, which
        // gives names that gtest accepts.
        bool upper = true;
        for (const char* c = info.param.what; *c != '\0'; ++c) {
            if (std::isalnum(static_cast<unsigned char>(*c)) == 0) {
                upper = true;
                continue;
            }
            name += upper ? char(std::toupper(static_cast<unsigned char>(*c))) : *c;
            upper = false;
        }
        return name;
    });

TEST(RunProcessCapture, ArgumentsReachTheChildVerbatim)
{
    // Shell quoting, substitution, globbing, redirection, an empty string and a tab must each
    // arrive as one unchanged argument, which holds only if no shell reinterprets them.
    const QStringList args = {"two words", "\"double\"", "'single'", "a;b", "$(echo injected)", "`id`", "",
                              "back\\slash", "*", "tab\there", ">redirected", "|", "&"};
    const std::optional<Capture> result = RunGuarded(QStringList{kChild, "args"} + args);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, 0);
    EXPECT_EQ(result->output, args.join('\n') + '\n');
}

TEST(RunProcessCapture, OutputLargerThanThePipeIsReadWhileTheChildRuns)
{
    // 8,000,000 bytes is far more than a pipe buffers, so the output must be drained while the
    // child runs, or both sides block until the guard expires.
    const std::optional<Capture> result = RunGuarded({kSh, "-c", "head -c 8000000 /dev/zero | tr '\\000' a"});
    ASSERT_TRUE(result) << "the call did not return";
    EXPECT_EQ(result->code, 0);
    EXPECT_EQ(result->output.size(), 8000000);
    EXPECT_TRUE(result->output == QString(8000000, u'a'));
}

TEST(RunProcessCapture, LargeInputAndOutputFlowAtTheSameTime)
{
    QString input;
    // Multiplying by 7, an odd number, makes the values cover every byte from 0 to 255. Six MiB in
    // each direction at once needs writing the input and reading the output to overlap.
    for (int i = 0; i < 6 * 1024 * 1024; ++i)
        input += QChar(uint8_t(i * 7 + i / 251));
    const std::optional<Capture> echoed = RunGuarded({"/bin/cat"}, input);
    ASSERT_TRUE(echoed) << "the call did not return";
    EXPECT_EQ(echoed->code, 0);
    EXPECT_EQ(echoed->output.size(), input.size());
    EXPECT_TRUE(echoed->output == input);

    // Writes far more than a pipe holds before it reads anything.
    const std::optional<Capture> writesFirst =
        RunGuarded({kSh, "-c", "head -c 4000000 /dev/zero | tr '\\000' b; wc -c"}, input.left(4000000));
    ASSERT_TRUE(writesFirst) << "the call did not return";
    EXPECT_EQ(writesFirst->code, 0);
    // wc prints 4000000 only if all the input was delivered after the runner had drained the
    // 4,000,000 bytes written first.
    EXPECT_TRUE(writesFirst->output == QString(4000000, u'b') + "4000000\n");
}

TEST(RunProcessCapture, ReturnsWhenAGrandchildKeepsTheOutputOpen)
{
    // The background sleep inherits the output pipe and keeps it open for 60 seconds, so the call
    // must not wait for end of file to return.
    const std::optional<Capture> result = RunGuarded({kSh, "-c", "sleep 60 & echo $!; echo done"});
    ASSERT_TRUE(result) << "the call waited for the grandchild";
    EXPECT_EQ(result->code, 0);
    const QStringList lines = result->output.split('\n');
    // Splitting on the trailing newline leaves three entries: the pid, "done" and an empty string.
    ASSERT_EQ(lines.size(), 3) << result->output.toStdString();
    EXPECT_EQ(lines[1], "done");
    bool isPid = false;
    const pid_t grandchild = lines[0].toInt(&isPid);
    ASSERT_TRUE(isPid && grandchild > 0);
    ::kill(grandchild, SIGKILL);
}

TEST(RunProcessCapture, ChildHoldsOnlyItsStandardDescriptors)
{
    const int inheritable = ::open("/dev/null", O_RDONLY); // deliberately without O_CLOEXEC
    ASSERT_GE(inheritable, 0);
    const std::optional<Capture> result = RunGuarded({kChild, "fds"}, {});
    ::close(inheritable);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, 0);
    // The descriptor opened above lacks close-on-exec, so it reaches the child unless the runner
    // closes it there. The child skips its own directory descriptor and must list only 0, 1 and 2.
    EXPECT_EQ(result->output, "0\n1\n2\n");
}

TEST(RunProcessCapture, EveryPathClosesItsDescriptorsAndReapsTheChild)
{
    const int before = OpenDescriptorCount();
    // Three rounds of calls that each end differently let a leak of even one descriptor per call
    // show as a higher count.
    const std::vector<std::pair<QStringList, QString>> calls = {
        {{"/nonexistent/zelpro-no-such-program"}, {}},
        {{"/etc/passwd"}, {}},
        {{"/bin/true"}, {}},
        {{kSh, "-c", "cat >/dev/null; exit 1"}, "input"},
        {{kSh, "-c", "kill -KILL $$"}, "input"},
        {{"/bin/true"}, QString(1 << 20, u'x')},
        {{kSh, "-c", "head -c 1000000 /dev/zero"}, {}},
    };
    for (int round = 0; round < 3; ++round) {
        for (const auto& [argv, input] : calls)
            ASSERT_TRUE(RunGuarded(argv, input)) << argv.join(' ').toStdString();
    }
    EXPECT_EQ(OpenDescriptorCount(), before);
    errno = 0;
    // waitpid with -1 and WNOHANG fails with ECHILD only when this process has no child left,
    // running or unreaped.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child was left unreaped";
    EXPECT_EQ(errno, ECHILD);
}

TEST(RunProcessCapture, ParallelCallsKeepTheirOwnChildAndOutput)
{
    // Even calls echo a large input of their own, odd ones end with their own code.
    constexpr int kCalls = 8;
    std::vector<Capture> expected;
    std::vector<std::future<Capture>> calls;
    for (int i = 0; i < kCalls; ++i) {
        if (i % 2 == 0) {
            const QString input = QStringLiteral("call %1 ").arg(i).repeated(40000);
            expected.push_back({0, input});
            calls.push_back(StartCall({"/bin/cat"}, input));
        } else {
            expected.push_back({i, QStringLiteral("call %1").arg(i)});
            calls.push_back(StartCall({kSh, "-c", QStringLiteral("printf 'call %1'; exit %1").arg(i)}, {}));
        }
    }
    // All eight calls are started before any is awaited, so they overlap and each must keep its
    // own pipes and exit code.
    for (int i = 0; i < kCalls; ++i) {
        const std::optional<Capture> result = Finish(calls[size_t(i)]);
        ASSERT_TRUE(result) << "call " << i << " did not return";
        EXPECT_EQ(result->code, expected[size_t(i)].code);
        EXPECT_TRUE(result->output == expected[size_t(i)].output) << "call " << i;
    }
}

} // namespace
