/*
 * Implements the dialog that shows one switch bit of a device's parameter word, together with the
 * helpers that copy that word out of a port under the port lock so the dialog itself never touches
 * the port.
 */
#include "ui/pages/device_info_dialog.h"

#include "engine/device/device_port.h"
#include "engine/run/port_manager.h"

#include <QRadioButton>

namespace zelpro {

DeviceInfoDialog::DeviceInfoDialog(uint32_t deviceWord, QWidget* parent)
    : TemplateDialog(kTemplateId, parent), deviceWord_(deviceWord)
{
    OnInitDialog();
}

void DeviceInfoDialog::OnInitDialog()
{
    // A word of 0x6 has bit 0x4 set and checks the on radio; a word of 0x3 checks the off radio.
    const bool on = (deviceWord_ & kSwitchBit) != 0;
    if (auto* radio = Item<QRadioButton>(on ? kSwitchOnId : kSwitchOffId))
        radio->setChecked(true); // its auto-exclusive partner stays clear
    setFixedSize(size());
}

uint32_t DeviceInfoDialog::CopyDeviceWord(const PortLock&, const DevicePort& port)
{
    const auto word = port.parameters.find(port.parameterBaseKey + kWordOffset);
    return word == port.parameters.end() ? 0 : word->second;
}

std::optional<uint32_t> DeviceInfoDialog::CopyDeviceWord(const PortManager& manager, const QString& portKey)
{
    // The lock is taken here, so a caller already holding it would take it twice; the assert
    // catches that in debug builds.
    Q_ASSERT(!PortLock::HeldByThisThread());
    const PortLock lock;
    const DevicePort* port = manager.FindPort(lock, portKey);
    if (!port)
        return std::nullopt;
    return CopyDeviceWord(lock, *port);
}

} // namespace zelpro
