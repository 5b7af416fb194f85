#pragma once
// The per-device value that makes the system stop identifying USB devices of one
// vendor and product id by their serial numbers. The program sets it for the ids
// it meets and removes, when it closes, the values that it created itself.

#include "platform/registry_store.h"
#include "util/settings.h"

#include <QString>

#include <cstdint>
#include <set>

namespace zelpro {

inline const QString kUsbFlagsKey = QStringLiteral("System\\CurrentControlSet\\Control\\UsbFlags");

// "IgnoreHWSerNum%04x%04x" of the vendor id and then the product id.
QString IgnoreHwSerNumValueName(uint16_t vendorId, uint16_t productId);

// usbFlagsPairs holds the pairs whose value this process has created and not yet
// removed.
// set true: for a pair not yet held, creates the value (binary, one byte 0x01)
// and adds the pair once the store holds it. A value that already exists is not
// ours: it is left as it is and the pair is not added, so the close path never
// removes it. A failed write adds nothing either; a later call tries again.
// set false: for a held pair, removes it from the set and deletes the value;
// for any other pair the store is left alone.
// Store failures are not reported: the system then keeps using serial numbers.
// usbFlagsPairs is not locked: call from the user-interface thread only.
void SetIgnoreHwSerNum(bool set, uint16_t vendorId, uint16_t productId, std::set<UsbIdPair>& usbFlagsPairs,
                       platform::RegistryStore& store);

// The close path: SetIgnoreHwSerNum(false, ...) for every held pair, in ascending
// order. Leaves usbFlagsPairs empty.
void RemoveAllIgnoreHwSerNum(std::set<UsbIdPair>& usbFlagsPairs, platform::RegistryStore& store);

} // namespace zelpro
