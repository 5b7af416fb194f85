#pragma once
// One emulated device as a real USB device: a configfs gadget with one FunctionFS
// function on a UDC (dummy_hcd in the kernel test VM), serving USB mass-storage
// Bulk-Only Transport on its two bulk endpoints with a ScsiTarget.
//
// Whether the gadget is on the bus follows a question asked every 20 ms (the
// simulated host's view of the device: a chip restart, an unplug): it is unbound
// from its UDC when the answer turns false and bound again when it turns true,
// never in the middle of a command and not within 100 ms of a status, so the
// command that restarts the chip still gets its status to the host's driver
// before the device leaves. The kernel then enumerates it afresh.
//
// Needs root, configfs at /sys/kernel/config and the usb_f_fs module. The gadget's
// configfs entries and FunctionFS mount stay until the machine goes (the test VM).

#include "platform/gadget/scsi_target.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace zelpro::platform::gadget {

struct GadgetSetup {
    QString name;          // configfs and FunctionFS instance name: letters, digits, '_'
    QString udc;           // e.g. "dummy_udc.0"
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    QString serial;        // the serial string descriptor; empty: none
    QString manufacturer;
    QString product;
    std::function<bool()> onBus; // asked every 20 ms
};

class FfsGadget {
public:
    // Sets the gadget up and starts serving; nothing, with `error` set, when a
    // step fails (the step and the system's reason in the text).
    static std::unique_ptr<FfsGadget> Start(const GadgetSetup& setup, std::shared_ptr<ScsiTarget> target,
                                            QString* error);
    ~FfsGadget();
    FfsGadget(const FfsGadget&) = delete;
    FfsGadget& operator=(const FfsGadget&) = delete;

    // Takes the gadget off its UDC for good (the threads stay blocked until exit).
    void Unbind();
    bool Bound() const { return bound_; }

private:
    FfsGadget(GadgetSetup setup, std::shared_ptr<ScsiTarget> target);
    bool SetUp(QString* error);
    bool Bind(bool on);
    void ServeControl();
    void ServeBulk();
    void FollowBus();

    const GadgetSetup setup_;
    std::shared_ptr<ScsiTarget> target_;
    QString gadgetDir_;
    QString mountDir_;
    int ep0_ = -1;
    int epIn_ = -1;
    int epOut_ = -1;
    std::mutex commandMutex_; // held from a command's CBW to its CSW
    std::chrono::steady_clock::time_point lastStatus_; // of the last CSW; under commandMutex_
    std::atomic<bool> bound_{false};
    std::atomic<bool> stopped_{false};
    std::thread control_;
    std::thread bulk_;
    std::thread bus_;
};

} // namespace zelpro::platform::gadget
