// zelpro-sim, the real executable run as a child process, plugging and unplugging
// devices of a host in this process whose return timer answers it, on the real clock.

#include "platform/child_process.h"
#include "platform/clock.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_requests.h"
#include "tests/platform/sim/event_log.h"
#include "tests/support/qstring_printer.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace zelpro::platform;
using namespace zelpro::platform::sim;
using zelpro::platform::testing_support::EventLog;
using namespace std::chrono_literals;

namespace {

// The three device names Farm builds, in the order it builds them. OnBus lists names sorted
// through a std::map, so the expected vectors such as {kA, kC} depend on "a" < "b" < "c".
const QString kA = QStringLiteral("a");
const QString kB = QStringLiteral("b");
const QString kC = QStringLiteral("c");

// Three USB devices on a root hub; "a" also has a CD-ROM unit, "c" is of another maker.
SimFarmSpec Farm()
{
    SimFarmSpec farm;
    farm.hubs.push_back({QStringLiteral("root"), {}, 0, 4});
    // Ports count up from 1 in the order a, b, c, so a sits on port 1, b on port 2 and c on port 3
    // of the root hub.
    int port = 1;
    for (const QString& name : {kA, kB, kC}) {
        SimDeviceSpec device;
        device.name = name;
        device.hub = QStringLiteral("root");
        device.port = port++;
        // Each serial is the upper-cased name followed by "001", so a gets "A001" and c gets
        // "C001".
        device.serial = name.toUpper() + QStringLiteral("001");
        // 4 << 20 is 4,194,304 bytes (4 MiB) of disk, the same for every device.
        device.diskBytes = 4 << 20;
        farm.devices.push_back(device);
    }
    // Only index 0, device a, gets a CD-ROM of 1 << 20 = 1 MiB. That is why unplugging a gives two
    // events while b or c gives one.
    farm.devices[0].cdromBytes = 1 << 20;
    // Index 2 is c. Although it is of another kind, the tests still expect it listed on the bus
    // with a disk key of PhysicalDrive2.
    farm.devices[2].kind = SimDeviceKind::ForeignUsbDisk;
    return farm;
}

// The -1 is only a default, because Command always fills exitCode from the child's run.
struct CommandRun {
    int exitCode = -1;
    QString output; // standard output and error together
};

// Runs the executable named by ZELPRO_SIM_COMMAND with args appended after it. limit, 60 s unless
// given, is passed on as the child's time limit, so a command that never returns cannot block the
// test.
CommandRun Command(const std::vector<std::string>& args, std::optional<std::chrono::milliseconds> limit = 60s)
{
    ChildRequest request;
    request.argv = {ZELPRO_SIM_COMMAND};
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    request.limit = limit;
    const ToolRun run = RunChild(request);
    // This is non-fatal. If the child did not start, the run is still returned, so the caller's
    // own checks fail and show what came back.
    EXPECT_TRUE(run.started);
    // Output is trimmed, so the expected messages are written without a trailing newline.
    return {run.exitCode, QString::fromStdString(run.output).trimmed()};
}

// Each test gets a fresh temporary folder, a host on the real clock that uses its "run" subfolder,
// an event log subscribed to that host, and the paths of a's disk, a's CD-ROM and b's disk. The
// return timer is left stopped, so each test chooses whether commands get answered.
class ZelproSimTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A fatal assertion in SetUp ends the test before any host is created in a folder that
        // does not exist.
        ASSERT_TRUE(dir_.isValid());
        QString error;
        host_ = SimHost::Create(Farm(), RunFolder(), SystemClock(), &error);
        ASSERT_TRUE(host_) << error.toStdString();
        host_->Subscribe(log_.Callback());
        // The paths are read while every device is on the bus. Index 0 of the disks is taken as
        // a's and index 1 as b's, in farm order. value() throws if the listing failed.
        aDisk_ = host_->ListInterfaces(InterfaceClass::Disk).value().at(0).path;
        aCdrom_ = host_->ListInterfaces(InterfaceClass::CdRom).value().at(0).path;
        bDisk_ = host_->ListInterfaces(InterfaceClass::Disk).value().at(1).path;
    }

    // The run folder is "run" inside the temporary folder. The host is created on it and every
    // command is pointed at it through --run-folder.
    QString RunFolder() const { return dir_.filePath(QStringLiteral("run")); }
    std::string Folder() const { return RunFolder().toStdString(); }

    // Plugs or unplugs one device in this fixture's run folder, using Command's default 60 s
    // limit.
    CommandRun Sim(const std::string& verb, const QString& device)
    {
        return Command({verb, device.toStdString(), "--run-folder", Folder()});
    }

    // name -> entry, as host.json says.
    std::map<QString, SimHostStateEntry> State() const
    {
        QString error;
        const std::optional<std::vector<SimHostStateEntry>> entries = ReadSimHostState(RunFolder(), &error);
        EXPECT_TRUE(entries) << error.toStdString();
        // If host.json cannot be read, the failure is flagged and an empty map is returned, so
        // OnBus then reports no devices. State().at() would throw instead.
        std::map<QString, SimHostStateEntry> state;
        for (const SimHostStateEntry& entry : entries.value_or(std::vector<SimHostStateEntry>{}))
            state.emplace(entry.name, entry);
        return state;
    }

    // The devices host.json has on the bus, by name.
    std::vector<QString> OnBus() const
    {
        // Names come out sorted because State is a std::map. For example, with b unplugged the
        // result is {a, c}.
        std::vector<QString> names;
        for (const auto& [name, entry] : State()) {
            if (entry.onBus)
                names.push_back(name);
        }
        return names;
    }

    // The events so far, once there are at least `count` (the timer thread delivers them).
    std::vector<QString> Events(size_t count)
    {
        // A timeout here is non-fatal. Take still hands over whatever arrived and clears the log,
        // so a short count shows up in the caller's comparison and the next call sees only later
        // events.
        EXPECT_TRUE(log_.WaitFor(count));
        return log_.Take();
    }

    QStringList FilesIn(const QString& subfolder) const
    {
        // Lists only the files, not the subfolders, of a subfolder of the run folder. A subfolder
        // that does not exist gives an empty list.
        return QDir(QDir(RunFolder()).filePath(subfolder)).entryList(QDir::Files);
    }

    // Waits for what another process or the host's timer thread makes true; the
    // limit is only there to end a test that would hang.
    static bool WaitUntil(const std::function<bool()>& done)
    {
        // Uses steady_clock so changes to the wall clock cannot shorten or stretch the 60 s limit.
        // The condition is polled every 10 ms.
        const auto limit = std::chrono::steady_clock::now() + 60s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    QTemporaryDir dir_;
    EventLog log_; // outlives the host and its timer thread
    // Must stay declared after log_. Members are destroyed in reverse order, and that order is
    // what lets log_ outlive the host.
    std::unique_ptr<SimHost> host_;
    QString aDisk_;
    QString aCdrom_;
    QString bDisk_;
};

// ---- plugging and unplugging ---------------------------------------------------

TEST_F(ZelproSimTest, UnplugTakesTheDeviceOffTheBusAndPlugBringsItBack)
{
    // Without the return timer no command gets an answer, as the withdrawn-request test shows, so
    // the timer is started before the first command.
    host_->StartReturnTimer();

    CommandRun run = Sim("unplug", kA);
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_EQ(run.output, QStringLiteral("Device \"a\" is unplugged."));
    // Unplugging a removes both of its interfaces: the disk first, then the CD-ROM. Each is logged
    // as "-" plus its class and path.
    EXPECT_EQ(Events(2), (std::vector<QString>{QStringLiteral("-disk ") + aDisk_, QStringLiteral("-cdrom ") + aCdrom_}));
    EXPECT_FALSE(host_->IsOnBus(kA));
    SimHostStateEntry a = State().at(kA);
    EXPECT_FALSE(a.onBus);
    // Both keys are cleared on unplug, which frees a's numbers for the next device that is plugged
    // in.
    EXPECT_TRUE(a.diskKey.isEmpty());
    EXPECT_TRUE(a.cdromKey.isEmpty());
    const std::vector<DeviceInterface> disks = host_->ListInterfaces(InterfaceClass::Disk).value();
    EXPECT_EQ(disks.size(), 2u);
    EXPECT_TRUE(std::none_of(disks.begin(), disks.end(), [&](const DeviceInterface& d) { return d.path == aDisk_; }));

    // list prints each name, on or off, and its keys. b and c keep PhysicalDrive1 and
    // PhysicalDrive2 while a is off.
    run = Command({"list", "--run-folder", Folder()});
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_EQ(run.output, QStringLiteral("a  off\n"
                                         "b  on   \\\\.\\PhysicalDrive1\n"
                                         "c  on   \\\\.\\PhysicalDrive2"));

    run = Sim("plug", kA);
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_EQ(run.output, QStringLiteral("Device \"a\" is plugged in."));
    EXPECT_EQ(Events(2), (std::vector<QString>{QStringLiteral("+disk ") + aDisk_, QStringLiteral("+cdrom ") + aCdrom_}));
    EXPECT_TRUE(host_->IsOnBus(kA));
    a = State().at(kA);
    EXPECT_TRUE(a.onBus);
    // a gets number 0 again because b holds 1 and c holds 2, which leaves 0 as the lowest free
    // number.
    EXPECT_EQ(a.diskKey, QStringLiteral("\\\\.\\PhysicalDrive0")) << "the lowest free number";
    EXPECT_EQ(a.cdromKey, QStringLiteral("\\\\.\\CDROM0"));

    // The "--run-folder=DIR" form is accepted just as the two-argument form is.
    run = Command({"list", "--run-folder=" + Folder()});
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_TRUE(run.output.startsWith(QStringLiteral("a  on   \\\\.\\PhysicalDrive0 \\\\.\\CDROM0\n"))) << run.output.toStdString();
    EXPECT_TRUE(FilesIn(QStringLiteral("requests")).isEmpty()) << "requests and answers are cleaned up";
}

// Once the host has ended its host.json stays behind: the list says that no
// program runs there and that the states are the last one's, and exits with 3.
TEST_F(ZelproSimTest, ListAfterTheHostEndedSaysTheStateIsTheLastOnes)
{
    // The host is unplugged directly, with no timer running, and host.json already shows a as off.
    ASSERT_TRUE(host_->Unplug(kA));
    CommandRun run = Command({"list", "--run-folder", Folder()});
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_TRUE(run.output.startsWith(QStringLiteral("a  off\n"))) << run.output.toStdString();

    // Destroying the host ends it. host.json stays behind, and list still prints it, but now exits
    // with 3.
    host_.reset();
    run = Command({"list", "--run-folder", Folder()});
    EXPECT_EQ(run.exitCode, 3) << run.output.toStdString();
    EXPECT_EQ(run.output, QStringLiteral("zelpro-sim: no program is running on %1; the devices as the last one left them:\n"
                                         "a  off\n"
                                         "b  on   \\\\.\\PhysicalDrive1\n"
                                         "c  on   \\\\.\\PhysicalDrive2")
                              .arg(RunFolder()));
}

TEST_F(ZelproSimTest, RefusedRequestsAndBadArgumentsChangeNothing)
{
    // The timer runs so that each refusal comes from a live host rather than from a timeout.
    host_->StartReturnTimer();
    // b starts unplugged, so both the "already plugged in" and the "already unplugged" refusals
    // can be reached.
    ASSERT_TRUE(host_->Unplug(kB));
    // Discards b's unplug event, so the final check sees only events caused by the cases.
    log_.Take();
    // A folder where no host ever ran, used by the cases that point at a folder without host.json.
    QTemporaryDir empty;
    ASSERT_TRUE(empty.isValid());
    const std::string folder = Folder();
    const std::string elsewhere = empty.path().toStdString();

    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        QString message; // the whole line
    };
    // Every argument error (exit 2) ends with this usage text after its own message.
    const QString usage = QStringLiteral(
        " (usage: zelpro-sim plug|unplug DEVICE --run-folder DIR, or zelpro-sim list --run-folder DIR)");
    // Exit 1 means the host refused the request, 2 means bad arguments, and 3 means there is no
    // host.json or no host in the folder. Device names are matched exactly, so "A" is unknown even
    // though "a" exists.
    const Case cases[] = {
        {"unknown device", {"plug", "nobody", "--run-folder", folder}, 1,
         QStringLiteral("zelpro-sim: There is no device \"nobody\" in the farm.")},
        {"unknown device, unplugged", {"unplug", "A", "--run-folder", folder}, 1,
         QStringLiteral("zelpro-sim: There is no device \"A\" in the farm.")},
        {"already plugged in", {"plug", "a", "--run-folder", folder}, 1,
         QStringLiteral("zelpro-sim: Device \"a\" is already plugged in.")},
        {"already unplugged", {"unplug", "b", "--run-folder", folder}, 1,
         QStringLiteral("zelpro-sim: Device \"b\" is already unplugged.")},
        {"no command", {"--run-folder", folder}, 2, QStringLiteral("zelpro-sim: no command given") + usage},
        {"unknown command", {"eject", "a", "--run-folder", folder}, 2,
         QStringLiteral("zelpro-sim: unknown command \"eject\"") + usage},
        {"no device", {"unplug", "--run-folder", folder}, 2, QStringLiteral("zelpro-sim: unplug needs a device name") + usage},
        {"empty device", {"unplug", "", "--run-folder", folder}, 2, QStringLiteral("zelpro-sim: the device name is empty") + usage},
        {"two devices", {"unplug", "a", "c", "--run-folder", folder}, 2,
         QStringLiteral("zelpro-sim: unexpected argument \"c\"") + usage},
        {"list with a device", {"list", "a", "--run-folder", folder}, 2,
         QStringLiteral("zelpro-sim: unexpected argument \"a\"") + usage},
        {"no run folder", {"unplug", "a"}, 2, QStringLiteral("zelpro-sim: --run-folder needs a folder") + usage},
        {"empty run folder", {"unplug", "a", "--run-folder", ""}, 2, QStringLiteral("zelpro-sim: --run-folder needs a folder") + usage},
        {"run folder without its value", {"unplug", "a", "--run-folder"}, 2,
         QStringLiteral("zelpro-sim: Missing value after '--run-folder'.") + usage},
        {"two run folders", {"unplug", "a", "--run-folder", folder, "--run-folder", folder}, 2,
         QStringLiteral("zelpro-sim: --run-folder is given more than once") + usage},
        {"unknown option", {"unplug", "a", "--force", "--run-folder", folder}, 2,
         QStringLiteral("zelpro-sim: Unknown option 'force'.") + usage},
        {"not a run folder", {"unplug", "a", "--run-folder", elsewhere}, 3,
         QStringLiteral("zelpro-sim: %1 is not the run folder of a simulated host (it has no host.json)").arg(empty.path())},
        {"list where no host ran", {"list", "--run-folder", elsewhere}, 3,
         QStringLiteral("zelpro-sim: %1/host.json: No such file or directory").arg(empty.path())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandRun run = Command(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output.toStdString();
        EXPECT_EQ(run.output, c.message);
        // a and c remain on the bus after every case, so neither a refusal nor an argument error
        // changed host.json.
        EXPECT_EQ(OnBus(), (std::vector<QString>{kA, kC}));
    }
    EXPECT_TRUE(log_.Take().empty()) << "no device came or went";
    EXPECT_TRUE(QDir(empty.path()).isEmpty()) << "nothing is written where no host ran";
    EXPECT_TRUE(FilesIn(QStringLiteral("requests")).isEmpty());
}

TEST_F(ZelproSimTest, NobodyAnswersWithoutTheReturnTimerAndTheRequestIsWithdrawn)
{
    // The host is there but its timer is not running: as when the program has ended.
    const CommandRun run = Sim("unplug", kA);
    // The command gives up after 5 s with exit 3, well inside Command's 60 s limit.
    EXPECT_EQ(run.exitCode, 3) << run.output.toStdString();
    EXPECT_EQ(run.output, QStringLiteral("zelpro-sim: no simulated host answered in %1 within 5 s (is the program "
                                         "running with --run-folder on that folder?)")
                              .arg(RunFolder()));
    EXPECT_TRUE(FilesIn(QStringLiteral("requests")).isEmpty()) << "the request is withdrawn";

    host_->StartReturnTimer();
    // b's unplug succeeds now that the timer runs. If a's withdrawn request had also been served,
    // a would be off the bus too.
    const CommandRun next = Sim("unplug", kB);
    EXPECT_EQ(next.exitCode, 0) << next.output.toStdString();
    EXPECT_EQ(OnBus(), (std::vector<QString>{kA, kC})) << "the withdrawn request is never carried out";
}

// Several commands at once: each gets its own answer, and two asking for the
// same change are served one after the other.
TEST_F(ZelproSimTest, CommandsAtTheSameTimeEachGetTheirOwnAnswer)
{
    host_->StartReturnTimer();
    // Runs each request as its own child process on its own thread. Results are collected in
    // request order, so result i belongs to request i however the runs interleave.
    auto inParallel = [&](const std::vector<std::pair<std::string, QString>>& requests) {
        std::vector<std::future<CommandRun>> runs;
        for (const auto& request : requests)
            runs.push_back(std::async(std::launch::async, [this, request] { return Sim(request.first, request.second); }));
        std::vector<CommandRun> results;
        for (std::future<CommandRun>& run : runs)
            results.push_back(run.get());
        return results;
    };

    // Three different devices, so all three unplugs succeed and each reports its own device.
    const std::vector<CommandRun> unplugs = inParallel({{"unplug", kA}, {"unplug", kB}, {"unplug", kC}});
    for (size_t i = 0; i < unplugs.size(); ++i) {
        EXPECT_EQ(unplugs[i].exitCode, 0) << unplugs[i].output.toStdString();
        EXPECT_EQ(unplugs[i].output, QStringLiteral("Device \"%1\" is unplugged.").arg(std::vector<QString>{kA, kB, kC}[i]));
    }
    EXPECT_EQ(Events(4).size(), 4u) << "a's disk and CD-ROM, b's disk, c's disk";
    EXPECT_TRUE(OnBus().empty());

    // Three identical plugs of b race each other. Exactly one succeeds, and the other two are
    // refused with exit 1, in whatever order.
    const std::vector<CommandRun> plugs = inParallel({{"plug", kB}, {"plug", kB}, {"plug", kB}});
    std::vector<QString> outputs;
    for (const CommandRun& run : plugs) {
        EXPECT_EQ(run.exitCode, run.output.contains(u"already") ? 1 : 0) << run.output.toStdString();
        outputs.push_back(run.output);
    }
    // Sorting is needed because which run wins is not fixed. "Device" sorts before "zelpro-sim"
    // because 'D' comes before 'z'.
    std::sort(outputs.begin(), outputs.end());
    EXPECT_EQ(outputs, (std::vector<QString>{QStringLiteral("Device \"b\" is plugged in."),
                                             QStringLiteral("zelpro-sim: Device \"b\" is already plugged in."),
                                             QStringLiteral("zelpro-sim: Device \"b\" is already plugged in.")}));
    EXPECT_EQ(Events(1), (std::vector<QString>{QStringLiteral("+disk ") + bDisk_})) << "plugged in once";
    EXPECT_EQ(OnBus(), (std::vector<QString>{kB}));
    EXPECT_TRUE(FilesIn(QStringLiteral("requests")).isEmpty());
}

// What a killed command, an earlier host's era and a stray file leave in the
// request folder: the next host carries none of it out and answers the next
// command as usual.
TEST_F(ZelproSimTest, RequestsLeftBehindDoNotReachTheNextHost)
{
    // With no host, the command's request goes unanswered, so the command waits and can be killed
    // while it does.
    host_.reset(); // the earlier program has ended
    QProcess killed;
    killed.start(QStringLiteral(ZELPRO_SIM_COMMAND), {QStringLiteral("unplug"), kA, QStringLiteral("--run-folder"), RunFolder()});
    ASSERT_TRUE(killed.waitForStarted());
    // Waits until the request file exists, so the kill comes only after the request was written.
    ASSERT_TRUE(WaitUntil([&] { return FilesIn(QStringLiteral("requests")).filter(QStringLiteral(".request")).size() == 1; }))
        << "the command wrote its request";
    killed.kill();
    ASSERT_TRUE(killed.waitForFinished());
    EXPECT_EQ(killed.exitStatus(), QProcess::CrashExit) << "killed while it waited";
    ASSERT_EQ(FilesIn(QStringLiteral("requests")).size(), 1u) << "the killed command's request stays";
    // It wrote its request before now, with a deadline of its time to wait plus the grace.
    const SimRequestClock::time_point killedDeadlinePassed =
        SimRequestClock::now() + SimRequestTiming{}.takeWithin + kSimRequestGrace;

    QString error;
    // An unplug of c whose time argument is 1 s in the past, so it is already stale when the next
    // host starts.
    ASSERT_TRUE(WriteSimRequest(RunFolder(), {SimRequestAction::Unplug, kC}, SimRequestClock::now() - 1s, &error))
        << error.toStdString();
    QFile junk(QDir(RunFolder()).filePath(QStringLiteral("requests/junk.request")));
    // Truncated JSON with a number as the device, under a .request name, so the host meets a
    // request it cannot read.
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly) && junk.write("{\"action\": \"unplug\", \"device\": 7") > 0);
    junk.close();

    // Sleeping past the killed command's deadline makes its request stale before the new host
    // starts, so it is dropped rather than served.
    std::this_thread::sleep_until(killedDeadlinePassed);
    host_ = SimHost::Create(Farm(), RunFolder(), SystemClock(), &error);
    ASSERT_TRUE(host_) << error.toStdString();
    host_->Subscribe(log_.Callback());
    host_->StartReturnTimer();
    // The host takes everything waiting before it answers any of it; the unreadable
    // request is answered last of its batch.
    ASSERT_TRUE(WaitUntil([&] {
        const QStringList files = FilesIn(QStringLiteral("requests"));
        return files.filter(QStringLiteral(".request")).isEmpty() && files.contains(QStringLiteral("junk.answer"));
    })) << FilesIn(QStringLiteral("requests")).join(u' ').toStdString();

    // By now all three leftovers were handled, so b's unplug is the only change this command
    // makes.
    const CommandRun run = Sim("unplug", kB);
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_EQ(Events(1), (std::vector<QString>{QStringLiteral("-disk ") + bDisk_}));
    // c still on the bus shows the past-deadline unplug of c was dropped. a on the bus shows the
    // killed command's unplug was dropped as well.
    EXPECT_EQ(OnBus(), (std::vector<QString>{kA, kC})) << "the stale requests were dropped";
    EXPECT_EQ(FilesIn(QStringLiteral("requests")), QStringList{QStringLiteral("junk.answer")})
        << "the unreadable request is answered as refused, the rest is gone";
}

} // namespace
