#pragma once
// Serial numbers and each port's private image copy. When a worker claims a port it
// gives the port a serial number, copies the loaded image, patches the serial in as
// the USB serial string descriptor, stamps the program's version into card-controller
// images, writes the port's reconnect tag and recomputes the tail's CRC. All of it
// runs under the port lock, so serials and tags go out one port at a time in claim
// order. The loaded image is only read: every port works on its own copy.

#include "engine/device/device_port.h"
#include "engine/device/run_image_reader.h"
#include "engine/run/port_manager.h"
#include "platform/guid.h"
#include "util/bignumber.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace zelpro {

enum class SerialBase { Decimal, Hex };

// The longest serial the counter hands out: the serial edit's limit.
inline constexpr int kMaxCounterSerialLength = 30;

// The auto-increment counter of one run: the last serial handed out. Every member
// takes the port lock as proof; the run controller owns one counter.
class SerialCounter {
public:
    // Stores the last serial handed out (for the serial edit and the per-image
    // memory, then config.xml). Runs under the port lock, so it must not call the
    // UI directly. True when the value was stored.
    using SaveHook = std::function<bool(const QString& lastSerial)>;

    // Run start, before any worker runs: parses the start serial (the serial edit's
    // text) in `base` and makes that base the one every counter addition uses.
    // Its length is the width serials are padded to with leading "0". Empty counts
    // from 0. False for a text that is not all digits of the base (or longer than
    // the counter holds): the counter then gives no serial until the next Begin.
    bool Begin(const PortLock&, const QString& startSerial, SerialBase base, SaveHook save);

    // The next serial: counter + 1, written in the run's base (hexadecimal in upper
    // case), "0" put in front up to the start serial's length. Nothing when Begin
    // failed or was not called, or when the next serial would be longer than
    // kMaxCounterSerialLength or beyond what the counter holds (it is used up);
    // the counter is then unchanged.
    std::optional<QString> TakeNext(const PortLock&);

    // True once TakeNext found the counter used up in this run.
    bool UsedUp(const PortLock&) const { return usedUp_; }

    // Called by the worker after every write step that sent a port an image carrying
    // a serial of this counter: the recovery's write and the image write alike, and
    // also when the step failed, since a failed write may still have reached the
    // device. Hands the last serial handed out to the save hook when it has not been
    // stored yet, so a program restarted from the stored value never repeats a
    // written serial. True when nothing is left unsaved; a failed save is retried on
    // the next call.
    bool SaveAfterWrite(const PortLock&);

    // True once a save failed in this run: the run claims no further port, so no
    // more serials go out than are remembered.
    bool SaveFailed(const PortLock&) const { return saveFailed_; }

private:
    QString Format(const BigNumber& value) const;

    BigNumber counter_;
    SerialBase base_ = SerialBase::Decimal;
    int width_ = 0;
    bool ready_ = false;
    bool usedUp_ = false;
    bool saveFailed_ = false;
    bool unsaved_ = false;
    QString last_;
    SaveHook save_;
};

// What one run takes from the Testing page and the settings, copied at run start.
struct SerialRunInputs {
    const RunImage* image = nullptr; // the loaded image; null when none is loaded
    QString typedSerial;             // the serial edit's text: every port's serial when neither option is set
    QString fileVersion;             // the program's file version, "a.b.c.d"
    bool isReconnecting = false;     // KV2208 devices reconnect after the write, so they get a tag too
    std::function<std::optional<platform::Guid>()> newGuid = platform::NewGuid; // random serials
};

enum class SerialBuildStatus {
    Built,
    NotIdentified,      // nothing to build for
    NoImage,            // no image is loaded
    TailOutsideImage,   // the tail's CRC bytes would lie beyond the image
    NoSerial,           // no serial: a bad start serial, no GUID
    SerialsUsedUp,      // the counter's next serial would be longer than the serial edit allows
    SerialOutsideBlock, // the serial string descriptor would not fit into the descriptor block
};

// The port's list text for a status other than Built.
QString SerialBuildErrorText(SerialBuildStatus status);

// Longest serial in UTF-16 units: its descriptor length 2n + 2 must fit one byte.
inline constexpr int kMaxSerialUnits = 126;

// Gives the port its serial and its patched image copy. Serial: the counter's next
// one when autoIncrease is set, else a new GUID (run.newGuid) printed as 30
// upper-case hex digits when fromGuid is set, else the typed serial. A GUID that
// cannot be made gives NoSerial: the port must not repeat an earlier serial. On Built the port's `serialText`,
// `image` and `reconnectTag` (0 when the image carries none) are set and
// `sequenceCounter` (the PortManager's, guarded by the port lock) has advanced when a
// tag was written. On any other status the port's `image` is empty, so no write step
// can send a stale image, its `serialText` and `reconnectTag` are unchanged, and
// `sequenceCounter` too; a counter serial taken before the failure stays taken.
SerialBuildStatus BuildSerialNumber(DevicePort& port, bool autoIncrease, bool fromGuid,
                                    const SerialRunInputs& run, SerialCounter& counter,
                                    uint16_t& sequenceCounter, const PortLock& lock);

} // namespace zelpro
