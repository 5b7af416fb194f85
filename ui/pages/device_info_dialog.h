#pragma once
// Shows one switch of a device's parameters: bit 2 of the parameter word at the
// port's base key + 36. The dialog works on a copy of that word taken under the
// port lock, so a port deleted while it is open is never read.

#include "ui/pages/template_dialog.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace zelpro {

class DevicePort;
class PortLock;
class PortManager;

class DeviceInfoDialog : public TemplateDialog {
    Q_OBJECT
public:
    static constexpr int kTemplateId = 119;
    static constexpr int kSwitchOffId = 1025;
    static constexpr int kSwitchOnId = 1026;
    static constexpr uint32_t kWordOffset = 36; // from the port's parameter base key
    static constexpr uint32_t kSwitchBit = 0x4;

    // exec(): Accepted after OK, Rejected after Cancel; nothing is written anywhere.
    explicit DeviceInfoDialog(uint32_t deviceWord, QWidget* parent = nullptr);

    // The port's word, 0 when its parameters lack the key. The port is only read.
    static uint32_t CopyDeviceWord(const PortLock&, const DevicePort& port);
    // Takes the port lock, copies the word of the port filed under portKey and
    // lets the lock go; nothing when no port has that key. Never call it while
    // holding the port lock.
    static std::optional<uint32_t> CopyDeviceWord(const PortManager& manager, const QString& portKey);

private:
    void OnInitDialog();

    uint32_t deviceWord_;
};

} // namespace zelpro
