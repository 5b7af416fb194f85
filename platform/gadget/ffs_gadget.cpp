/*
 * Brings one FunctionFS mass-storage function up as a USB device and serves it on three threads.
 * Start runs SetUp, which writes the configfs attributes, links the function into the config,
 * mounts FunctionFS, writes descriptors and strings to ep0, and opens ep1 and ep2. Start then
 * launches ServeControl for ep0 and ServeBulk for the bulk endpoints, binds to the UDC if onBus
 * already says so, and starts FollowBus last. ServeBulk holds commandMutex_ from reading a CBW to
 * writing its CSW and stamps lastStatus_. FollowBus and Unbind take the same mutex before writing
 * the UDC attribute, so binding never changes in the middle of a command.
 */
#include "platform/gadget/ffs_gadget.h"

#include <QDir>
#include <QFile>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <sys/mount.h>
#include <unistd.h>

namespace zelpro::platform::gadget {
namespace {

using namespace std::chrono_literals;

const QString kConfigfsGadgets = QStringLiteral("/sys/kernel/config/usb_gadget");
const QString kMountBase = QStringLiteral("/run/zelpro-gadget");
constexpr auto kBusPoll = 20ms;
constexpr auto kRetryPause = 50ms;
constexpr auto kStatusGrace = 100ms; // from a status to leaving the bus

// The two Bulk-Only class requests that ServeControl answers; every other setup request is
// stalled.
constexpr uint8_t kBotReset = 0xFF;
constexpr uint8_t kGetMaxLun = 0xFE;

// Reads errno for its text, so it must be called right after the failing system call, before
// anything else can change errno.
QString SystemError(const QString& what)
{
    return QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(errno)));
}

// Writes one configfs attribute file. A failed open, a short write or a failed flush counts as
// failure, and the path with Qt's error text goes into error when one is given.
bool WriteAttribute(const QString& path, const QString& text, QString* error)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly) && file.write(text.toUtf8()) == text.toUtf8().size() && file.flush())
        return true;
    if (error)
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
    return false;
}

// Moves exactly `length` bytes through an endpoint file in one or more transfers;
// false on an error or when a read ends early on a short packet.
template <typename Byte, typename Io>
bool Transfer(int fd, Byte* data, size_t length, Io io)
{
    while (length > 0) {
        const ssize_t n = io(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes also counts as failure, so a transfer that makes no progress ends instead of
        // spinning.
        if (n <= 0)
            return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

bool WriteAll(int fd, const uint8_t* data, size_t length)
{
    return Transfer(fd, data, length, ::write);
}

bool ReadAll(int fd, uint8_t* data, size_t length)
{
    return Transfer(fd, data, length, ::read);
}

// Little-endian, the order of FunctionFS's descriptor and string blobs. Append32 is two Append16
// calls, low half first; for example, 0x12345678 appends 78 56 34 12.
void Append16(std::vector<uint8_t>& out, uint16_t value)
{
    out.push_back(uint8_t(value));
    out.push_back(uint8_t(value >> 8));
}

void Append32(std::vector<uint8_t>& out, uint32_t value)
{
    Append16(out, uint16_t(value));
    Append16(out, uint16_t(value >> 16));
}

// Full- and high-speed descriptors of one mass-storage interface (SCSI, Bulk-Only)
// with a bulk IN endpoint (ep1) and a bulk OUT endpoint (ep2).
std::vector<uint8_t> FunctionDescriptors()
{
    // Adds one interface descriptor and its two bulk endpoint descriptors for one speed: the three
    // descriptors per speed that the header counts.
    auto speed = [](std::vector<uint8_t>& out, uint16_t maxPacket) {
        // Interface 0, alternate setting 0, two endpoints, and string index 1, the only string
        // that FunctionStrings supplies.
        const uint8_t interface[] = {USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0, 2,
                                     USB_CLASS_MASS_STORAGE, 0x06, 0x50, 1};
        out.insert(out.end(), std::begin(interface), std::end(interface));
        for (const uint8_t address : {uint8_t(1 | USB_DIR_IN), uint8_t(2 | USB_DIR_OUT)}) {
            const uint8_t endpoint[] = {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, address, USB_ENDPOINT_XFER_BULK,
                                        uint8_t(maxPacket), uint8_t(maxPacket >> 8), 0};
            out.insert(out.end(), std::begin(endpoint), std::end(endpoint));
        }
    };
    std::vector<uint8_t> body;
    // 64-byte packets at full speed and 512 at high speed, the largest bulk packet sizes USB 2.0
    // allows at those speeds.
    speed(body, 64);
    speed(body, 512);
    std::vector<uint8_t> out;
    Append32(out, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    // The length of the whole blob. The five 32-bit header fields make 20 bytes, and each speed
    // adds 9 + 7 + 7 = 23, so the total is 20 + 46 = 66.
    Append32(out, uint32_t(20 + body.size()));
    Append32(out, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC);
    Append32(out, 3); // descriptors at full speed
    Append32(out, 3); // and at high speed
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<uint8_t> FunctionStrings()
{
    const char text[] = "Mass Storage";
    std::vector<uint8_t> out;
    Append32(out, FUNCTIONFS_STRINGS_MAGIC);
    // 16 bytes of header fields, 2 for the language code, and the text with its terminating zero:
    // 16 + 2 + 13 = 31.
    Append32(out, uint32_t(16 + 2 + sizeof text));
    Append32(out, 1); // strings
    Append32(out, 1); // languages
    // The USB language ID of US English, the same code as the strings/0x409 directory in configfs.
    Append16(out, 0x0409);
    out.insert(out.end(), std::begin(text), std::end(text));
    return out;
}

} // namespace

FfsGadget::FfsGadget(GadgetSetup setup, std::shared_ptr<ScsiTarget> target)
    : setup_(std::move(setup)), target_(std::move(target))
{
}

FfsGadget::~FfsGadget()
{
    // Unbind first takes the device off the bus and stops FollowBus from binding it again. The
    // still-joinable threads are detached, because destroying a joinable std::thread calls
    // std::terminate.
    Unbind();
    // The serving threads sit in blocking reads on FunctionFS files that only the
    // end of the process interrupts.
    for (std::thread* thread : {&control_, &bulk_, &bus_}) {
        if (thread->joinable())
            thread->detach();
    }
}

std::unique_ptr<FfsGadget> FfsGadget::Start(const GadgetSetup& setup, std::shared_ptr<ScsiTarget> target,
                                            QString* error)
{
    // Uses new rather than make_unique, because the constructor is private.
    std::unique_ptr<FfsGadget> gadget(new FfsGadget(setup, std::move(target)));
    if (!gadget->SetUp(error))
        return nullptr;
    // Both serving threads start before any bind, so ep0 events and CBWs are read as soon as the
    // host enumerates the device.
    gadget->control_ = std::thread([g = gadget.get()] { g->ServeControl(); });
    gadget->bulk_ = std::thread([g = gadget.get()] { g->ServeBulk(); });
    // A setup whose onBus is false at start stays unbound; FollowBus binds it once onBus turns
    // true.
    if (setup.onBus() && !gadget->Bind(true)) {
        if (error)
            *error = QStringLiteral("cannot bind %1 to %2").arg(setup.name, setup.udc);
        return nullptr;
    }
    // Started last, after the first bind, so FollowBus compares onBus against a bound_ that
    // already reflects the starting state.
    gadget->bus_ = std::thread([g = gadget.get()] { g->FollowBus(); });
    return gadget;
}

bool FfsGadget::SetUp(QString* error)
{
    gadgetDir_ = kConfigfsGadgets + QLatin1Char('/') + setup_.name;
    mountDir_ = kMountBase + QLatin1Char('/') + setup_.name;
    const QDir gadget(gadgetDir_);
    const QString function = QStringLiteral("functions/ffs.") + setup_.name;
    const QString strings = QStringLiteral("strings/0x409");
    const QString config = QStringLiteral("configs/c.1");
    // mkpath also succeeds when the directory already exists, so a gadget tree left in configfs is
    // reused rather than failing.
    if (!QDir().mkpath(gadgetDir_) || !gadget.mkpath(strings) || !gadget.mkpath(config)
        || !gadget.mkpath(config + QLatin1Char('/') + strings) || !gadget.mkpath(function)) {
        if (error)
            *error = SystemError(QStringLiteral("cannot make the configfs gadget %1").arg(gadgetDir_));
        return false;
    }
    // Four hex digits, zero-padded, after 0x: 0x100 becomes "0x0100".
    auto hex = [](uint16_t value) { return QStringLiteral("0x%1").arg(value, 4, 16, QLatin1Char('0')); };
    struct Attribute {
        QString file;
        QString text;
    };
    std::vector<Attribute> attributes = {
        {QStringLiteral("idVendor"), hex(setup_.vendorId)},
        {QStringLiteral("idProduct"), hex(setup_.productId)},
        {QStringLiteral("bcdDevice"), hex(0x0100)},
        {QStringLiteral("bcdUSB"), hex(0x0200)},
        {strings + QStringLiteral("/manufacturer"), setup_.manufacturer},
        {strings + QStringLiteral("/product"), setup_.product},
        {config + QStringLiteral("/MaxPower"), QStringLiteral("100")},
        {config + QLatin1Char('/') + strings + QStringLiteral("/configuration"), QStringLiteral("Mass Storage")},
    };
    // An empty serial writes nothing, so the device gets no serial string.
    if (!setup_.serial.isEmpty())
        attributes.push_back({strings + QStringLiteral("/serialnumber"), setup_.serial});
    for (const Attribute& attribute : attributes) {
        if (!WriteAttribute(gadget.filePath(attribute.file), attribute.text, error))
            return false;
    }
    const QString link = gadget.filePath(config + QStringLiteral("/ffs.") + setup_.name);
    // The symlink puts the function into configuration c.1. An existing link is kept, so setting
    // up over the same configfs tree does not fail on it.
    if (!QFile::exists(link) && !QFile::link(gadget.filePath(function), link)) {
        if (error)
            *error = SystemError(QStringLiteral("cannot link %1 into %2").arg(function, config));
        return false;
    }

    // The mount source is the instance name that follows "ffs." in functions/, which ties this
    // FunctionFS mount to the function linked above.
    if (!QDir().mkpath(mountDir_)
        || ::mount(setup_.name.toUtf8().constData(), QFile::encodeName(mountDir_).constData(), "functionfs", 0,
                   nullptr)
               != 0) {
        if (error)
            *error = SystemError(QStringLiteral("cannot mount FunctionFS %1 at %2").arg(setup_.name, mountDir_));
        return false;
    }
    const QByteArray ep0Path = QFile::encodeName(mountDir_ + QStringLiteral("/ep0"));
    ep0_ = ::open(ep0Path.constData(), O_RDWR | O_CLOEXEC);
    const std::vector<uint8_t> descriptors = FunctionDescriptors();
    const std::vector<uint8_t> texts = FunctionStrings();
    // Descriptors first, then strings. The endpoint files ep1 and ep2 exist only after ep0 has
    // both, so the opens below must come after these writes.
    if (ep0_ < 0 || !WriteAll(ep0_, descriptors.data(), descriptors.size()) || !WriteAll(ep0_, texts.data(), texts.size())) {
        if (error)
            *error = SystemError(QStringLiteral("cannot hand the descriptors to %1").arg(QString::fromUtf8(ep0Path)));
        return false;
    }
    // ep1 is the bulk IN endpoint and ep2 the bulk OUT endpoint, in the order FunctionDescriptors
    // lists them.
    epIn_ = ::open(QFile::encodeName(mountDir_ + QStringLiteral("/ep1")).constData(), O_RDWR | O_CLOEXEC);
    epOut_ = ::open(QFile::encodeName(mountDir_ + QStringLiteral("/ep2")).constData(), O_RDWR | O_CLOEXEC);
    if (epIn_ < 0 || epOut_ < 0) {
        if (error)
            *error = SystemError(QStringLiteral("cannot open the endpoints of %1").arg(mountDir_));
        return false;
    }
    return true;
}

bool FfsGadget::Bind(bool on)
{
    QString ignored;
    // Writing the UDC name binds the gadget, and writing an empty line unbinds it. The error text
    // is dropped. bound_ changes only when the write succeeds, so a failed write is tried again at
    // FollowBus's next poll.
    const bool done = WriteAttribute(gadgetDir_ + QStringLiteral("/UDC"), on ? setup_.udc : QStringLiteral("\n"),
                                     &ignored);
    if (done)
        bound_ = on;
    return done;
}

void FfsGadget::Unbind()
{
    // Set before taking the mutex. FollowBus checks stopped_ again under the same mutex, so it
    // cannot bind after this unbind.
    stopped_ = true;
    std::lock_guard lock(commandMutex_);
    if (bound_)
        Bind(false);
}

void FfsGadget::FollowBus()
{
    while (!stopped_) {
        std::this_thread::sleep_for(kBusPoll);
        // onBus is asked outside the mutex; only a difference from bound_ goes on to take the
        // lock.
        const bool wanted = setup_.onBus();
        if (wanted == bound_)
            continue;
        std::lock_guard lock(commandMutex_);
        // Our write of a status returns when the UDC has handed it over, a moment
        // before the host's driver has it: leaving the bus in between fails the
        // command that restarted the chip (DID_ERROR) although it went through.
        if (!wanted && std::chrono::steady_clock::now() - lastStatus_ < kStatusGrace)
            continue;
        // Checked again under the lock, because Unbind may have set stopped_ while this thread
        // waited for the mutex.
        if (!stopped_)
            Bind(wanted);
    }
}

void FfsGadget::ServeControl()
{
    // One read can return up to four events; trailing bytes that do not make a whole event are
    // ignored.
    usb_functionfs_event events[4];
    for (;;) {
        const ssize_t n = ::read(ep0_, events, sizeof events);
        if (n < 0) {
            // On any error other than EINTR, the loop pauses kRetryPause before reading again, so
            // a lasting error does not spin.
            if (errno != EINTR)
                std::this_thread::sleep_for(kRetryPause);
            continue;
        }
        for (size_t i = 0; i < size_t(n) / sizeof events[0]; ++i) {
            if (events[i].type != FUNCTIONFS_SETUP)
                continue;
            const usb_ctrlrequest& request = events[i].u.setup;
            const bool toHost = request.bRequestType & USB_DIR_IN;
            const bool classRequest = (request.bRequestType & USB_TYPE_MASK) == USB_TYPE_CLASS;
            if (classRequest && request.bRequest == kGetMaxLun && toHost) {
                // GET MAX LUN is answered with one byte, the highest LUN that the target reports.
                const uint8_t maxLun = target_->MaxLun();
                WriteAll(ep0_, &maxLun, 1);
            } else if (classRequest && request.bRequest == kBotReset && !toHost) {
                // Nothing is reset here; the reset is only acknowledged, and ServeBulk goes on
                // reading the next CBW.
                [[maybe_unused]] const ssize_t status = ::read(ep0_, nullptr, 0); // the status stage
            } else if (toHost) {
                [[maybe_unused]] const ssize_t stall = ::read(ep0_, nullptr, 0); // wrong direction: a stall
            } else {
                // The same for a request with no IN data stage: a zero-length write is its wrong
                // direction, and FunctionFS stalls it.
                [[maybe_unused]] const ssize_t stall = ::write(ep0_, nullptr, 0);
            }
        }
    }
}

void FfsGadget::ServeBulk()
{
    std::vector<uint8_t> data;
    // The buffer holds a whole high-speed packet, so an oversized packet arrives in one piece and
    // fails ParseCommandBlock's exact-size check instead of spilling into the next read.
    uint8_t cbw[512];
    for (;;) {
        const ssize_t n = ::read(epOut_, cbw, sizeof cbw);
        if (n < 0) {
            // Not enabled (off the bus, not yet configured): wait for the host.
            if (errno != EINTR)
                std::this_thread::sleep_for(kRetryPause);
            continue;
        }
        const std::optional<CommandBlock> block = ParseCommandBlock(std::span<const uint8_t>(cbw, size_t(n)));
        if (!block)
            continue; // no status for it: the host resets and tries again
        std::lock_guard lock(commandMutex_);
        // A length above kLargestTransfer gets an empty buffer: no data moves, and Serve sees the
        // size differ from dataLength and returns PhaseError.
        const bool accepted = block->dataLength <= kLargestTransfer;
        data.assign(accepted ? block->dataLength : 0, 0);
        // OUT data is read in full before Serve runs, so the command works on the host's bytes. A
        // failed read skips both Serve and the CSW.
        if (!block->toHost && !data.empty() && !ReadAll(epOut_, data.data(), data.size()))
            continue; // the host gave up on this command
        const CommandOutcome outcome = target_->Serve(*block, data);
        // To the host always the whole length, padded: the residue says how much counts.
        if (block->toHost && !data.empty() && !WriteAll(epIn_, data.data(), data.size()))
            continue;
        const std::array<uint8_t, kStatusBlockBytes> csw = StatusBlock(block->tag, outcome.residue, outcome.status);
        WriteAll(epIn_, csw.data(), csw.size());
        // Stamped after the CSW write returns, under commandMutex_, for FollowBus's grace check.
        lastStatus_ = std::chrono::steady_clock::now();
    }
}

} // namespace zelpro::platform::gadget
