/*
 * Keeps the registry values and the in-memory set of created pairs in step. A pair enters the set
 * only after the store reports the value created, and it leaves the set just before its value is
 * deleted.
 */
#include "util/usb_flags_switch.h"

namespace zelpro {

namespace {
const QByteArray kIgnoreHwSerNumData("\x01", 1);
} // namespace

QString IgnoreHwSerNumValueName(uint16_t vendorId, uint16_t productId)
{
    return QStringLiteral("IgnoreHWSerNum%1%2")
        .arg(vendorId, 4, 16, QLatin1Char('0'))
        .arg(productId, 4, 16, QLatin1Char('0'));
}

void SetIgnoreHwSerNum(bool set, uint16_t vendorId, uint16_t productId, std::set<UsbIdPair>& usbFlagsPairs,
                       platform::RegistryStore& store)
{
    const UsbIdPair pair(vendorId, productId);
    const QString name = IgnoreHwSerNumValueName(vendorId, productId);
    if (set) {
        if (usbFlagsPairs.count(pair) == 0
            && store.CreateBinaryValue(kUsbFlagsKey, name, kIgnoreHwSerNumData) == platform::RegistryStore::Change::Done)
            usbFlagsPairs.insert(pair);
        return;
    }
    if (usbFlagsPairs.erase(pair) != 0)
        store.DeleteValue(kUsbFlagsKey, name);
}

void RemoveAllIgnoreHwSerNum(std::set<UsbIdPair>& usbFlagsPairs, platform::RegistryStore& store)
{
    while (!usbFlagsPairs.empty()) {
        // Takes the current lowest pair on each pass because the call erases it from the set,
        // which would invalidate an iterator held across the call; every pass removes one pair, so
        // the loop ends.
        const UsbIdPair lowest = *usbFlagsPairs.begin();
        SetIgnoreHwSerNum(false, lowest.first, lowest.second, usbFlagsPairs, store);
    }
}

} // namespace zelpro
