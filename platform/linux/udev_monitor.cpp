/*
 * Turns udev block-disk events into storage changes and runs the thread that listens for them.
 * Start builds a udev context and a netlink monitor filtered to block disks, plus an eventfd used
 * as a stop signal; the constructor then starts a thread that polls both and hands each received
 * device to the handler as a UdevEvent. TranslateUdevEvent matches such an event against a lookup
 * and the KnownStorage multimap keyed by sysfs path, and SubscriberEvent keeps only changes on
 * USB. The destructor signals the eventfd and joins the thread.
 */
#include "platform/linux/udev_monitor.h"

#include <QDebug>

#include <libudev.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <system_error>
#include <sys/eventfd.h>
#include <unistd.h>

namespace zelpro::platform::linux_os {

namespace {

struct ActionEntry {
    const char16_t* action;
    DeviceEvent::Kind kind;
};
// Only "add" and "remove" map to a kind; "change" and other actions yield nothing, so
// TranslateUdevEvent drops them.
constexpr ActionEntry kActions[] = {
    {u"add", DeviceEvent::Kind::Arrival},
    {u"remove", DeviceEvent::Kind::Removal},
};

std::optional<DeviceEvent::Kind> KindOfAction(const QString& action)
{
    for (const ActionEntry& entry : kActions) {
        if (action == QString::fromUtf16(entry.action))
            return entry.kind;
    }
    return std::nullopt;
}

QString Text(const char* text)
{
    return text ? QString::fromUtf8(text) : QString();
}

QString ErrnoText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

} // namespace

// "8:16" with sequence 5 gives "8:16@5"; an empty dev text or a sequence of 0 gives an empty
// string.
QString BlockDeviceInstance(const QString& devNumbers, uint64_t diskSeq)
{
    return devNumbers.isEmpty() || diskSeq == 0 ? QString() : QStringLiteral("%1@%2").arg(devNumbers).arg(diskSeq);
}

QString InstanceOf(const StorageIdentity& storage)
{
    return BlockDeviceInstance(storage.devNumbers, storage.diskSeq);
}

std::optional<StorageChange> TranslateUdevEvent(const UdevEvent& event, const StorageLookup& lookup,
                                                KnownStorage& known)
{
    if (event.subsystem != u"block" || event.devType != u"disk")
        return std::nullopt;
    const std::optional<DeviceEvent::Kind> kind = KindOfAction(event.action);
    if (!kind)
        return std::nullopt;
    // One sysfs path may hold several appearances in known, such as an earlier disk whose removal
    // has not come yet; this range covers all of them.
    const auto [first, last] = known.equal_range(event.sysPath);
    if (*kind == DeviceEvent::Kind::Arrival) {
        std::optional<StorageIdentity> storage = lookup(event.sysPath);
        // When both the event and the lookup carry a sequence and they differ, the disk now at the
        // path is a later one, so the arrival is dropped.
        if (!storage || (event.diskSeq != 0 && storage->diskSeq != 0 && storage->diskSeq != event.diskSeq))
            return std::nullopt; // gone again, perhaps replaced, before it was looked at
        // Noted once: an arrival of what is known already (listed as the monitor started) replaces it.
        for (auto it = first; it != last;) {
            it = it->second.diskSeq == storage->diskSeq ? known.erase(it) : std::next(it);
        }
        known.emplace(event.sysPath, *storage);
        return StorageChange{*kind, std::move(*storage)};
    }
    auto gone = first;
    // Without a sequence in the event, the first entry at the path goes. With one: if known holds
    // sequences 4 and 0, an event with 4 takes the 4 entry, an event with 7 falls back to the 0
    // entry, and with no such entry nothing is removed.
    if (event.diskSeq != 0) {
        // The appearance with that number, or one whose number was not known.
        const auto numbered = std::find_if(first, last, [&](const auto& entry) { return entry.second.diskSeq == event.diskSeq; });
        gone = numbered != last ? numbered : std::find_if(first, last, [](const auto& entry) { return entry.second.diskSeq == 0; });
    }
    if (gone == last)
        return std::nullopt;
    // The identity is moved out before the erase, so the removal carries the path and names the
    // device had while present.
    StorageChange change{*kind, std::move(gone->second)};
    known.erase(gone);
    return change;
}

std::optional<DeviceEvent> SubscriberEvent(const StorageChange& change)
{
    if (!change.storage.onUsb)
        return std::nullopt;
    return DeviceEvent{change.kind, change.storage.interfaceClass, change.storage.path};
}

// ---- the monitor ---------------------------------------------------------------

void UdevMonitor::UdevDeleter::operator()(udev* context) const
{
    udev_unref(context);
}

void UdevMonitor::UdevDeleter::operator()(udev_monitor* monitor) const
{
    udev_monitor_unref(monitor);
}

std::unique_ptr<UdevMonitor> UdevMonitor::Start(Handler handler, QString* error, const char* source)
{
    QString ignored;
    // reason refers to the caller's error or to a local, so each failure branch can write it
    // without checking for null.
    QString& reason = error ? *error : ignored;
    reason.clear();

    std::unique_ptr<udev, UdevDeleter> context(udev_new());
    if (!context) {
        reason = QStringLiteral("udev is not available: %1").arg(ErrnoText(errno));
        return nullptr;
    }
    std::unique_ptr<udev_monitor, UdevDeleter> monitor(udev_monitor_new_from_netlink(context.get(), source));
    if (!monitor) {
        reason = QStringLiteral("cannot listen to \"%1\" events: %2").arg(QLatin1String(source), ErrnoText(errno));
        return nullptr;
    }
    // This call and enable_receiving return a negative errno, hence -err; udev_new and the netlink
    // call report through errno instead.
    if (const int err = udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "block", "disk"); err < 0) {
        reason = QStringLiteral("cannot filter udev events: %1").arg(ErrnoText(-err));
        return nullptr;
    }
    if (const int err = udev_monitor_enable_receiving(monitor.get()); err < 0) {
        reason = QStringLiteral("cannot receive udev events: %1").arg(ErrnoText(-err));
        return nullptr;
    }
    // The destructor writes to this eventfd to wake the poll in Run; nonblocking and
    // close-on-exec.
    StopSignal stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (stop.fd < 0) {
        reason = QStringLiteral("cannot create the monitor's stop signal: %1").arg(ErrnoText(errno));
        return nullptr;
    }
    try {
        return std::unique_ptr<UdevMonitor>(
            new UdevMonitor(std::move(handler), std::move(context), std::move(monitor), std::move(stop)));
    } catch (const std::system_error& failure) {
        // Everything taken so far has gone with the half-built monitor.
        reason = QStringLiteral("cannot start the monitor's thread: %1").arg(QString::fromLocal8Bit(failure.what()));
        return nullptr;
    }
}

UdevMonitor::StopSignal::~StopSignal()
{
    if (fd >= 0)
        ::close(fd);
}

UdevMonitor::UdevMonitor(Handler handler, std::unique_ptr<udev, UdevDeleter> context,
                         std::unique_ptr<udev_monitor, UdevDeleter> monitor, StopSignal stop)
    : handler_(std::move(handler)), context_(std::move(context)), monitor_(std::move(monitor)), stop_(std::move(stop)),
      thread_([this] { Run(); })
{
}

UdevMonitor::~UdevMonitor()
{
    const uint64_t one = 1;
    // Adding 1 to the counter makes the fd readable; the write is retried only when interrupted.
    while (::write(stop_.fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    // Join waits for Run to return, so the handler is not called once the destructor finishes.
    thread_.join();
}

void UdevMonitor::Run()
{
    // The stop fd is first and is checked first, so a stop wins over pending events in the same
    // wakeup.
    pollfd fds[] = {{stop_.fd, POLLIN, 0}, {udev_monitor_get_fd(monitor_.get()), POLLIN, 0}};
    for (;;) {
        // No timeout; an interrupted poll is retried, any other error ends the thread with a
        // warning.
        if (::poll(fds, std::size(fds), -1) < 0) {
            if (errno == EINTR)
                continue;
            qWarning("udev monitor stopped: %s", std::strerror(errno));
            return;
        }
        if (fds[0].revents)
            return;
        if (fds[1].revents & POLLNVAL) {
            qWarning("udev monitor stopped: its socket is gone");
            return;
        }
        // POLLERR is how an overrun of the socket shows; receiving clears it.
        if (fds[1].revents)
            ReceiveOne();
    }
}

void UdevMonitor::ReceiveOne()
{
    // Nothing when the message was not for us, or when events were dropped:
    // carry on with the next one.
    errno = 0;
    // errno is cleared beforehand so that ENOBUFS after a null result is known to come from this
    // call.
    udev_device* device = udev_monitor_receive_device(monitor_.get());
    if (!device) {
        if (errno == ENOBUFS)
            qWarning("udev events were lost: arrivals or removals may be missing until the next refresh");
        return;
    }
    // A missing DISKSEQ gives an empty text, which converts to 0, the value for an unknown
    // sequence.
    const UdevEvent event{Text(udev_device_get_action(device)), Text(udev_device_get_syspath(device)),
                          Text(udev_device_get_subsystem(device)), Text(udev_device_get_devtype(device)),
                          Text(udev_device_get_property_value(device, "DISKSEQ")).toULongLong()};
    // The event holds copied strings, so the device is released before the handler runs.
    udev_device_unref(device);
    handler_(event);
}

} // namespace zelpro::platform::linux_os
