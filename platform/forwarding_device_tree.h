#pragma once
// A DeviceTree that passes every call on to another tree: the base for trees that
// change one or two calls of an existing one (an eject that first releases
// letters, a test tree that hides a class). The inner tree must outlive it.

#include "platform/device_tree.h"

namespace zelpro::platform {

class ForwardingDeviceTree : public DeviceTree {
public:
    explicit ForwardingDeviceTree(DeviceTree& inner) : inner_(inner) {}

    std::optional<std::vector<DeviceInterface>> ListInterfaces(InterfaceClass interfaceClass) override
    {
        return inner_.ListInterfaces(interfaceClass);
    }
    std::optional<StorageBus> GetStorageBus(const QString& path) override { return inner_.GetStorageBus(path); }
    std::optional<uint32_t> GetDeviceNumber(const QString& path) override { return inner_.GetDeviceNumber(path); }
    std::optional<uint64_t> GetMediumSize(const QString& path) override { return inner_.GetMediumSize(path); }
    DevNode Parent(DevNode node) override { return inner_.Parent(node); }
    QString InstanceId(DevNode node) override { return inner_.InstanceId(node); }
    std::optional<uint32_t> Address(DevNode node) override { return inner_.Address(node); }
    QString DriverKey(DevNode node) override { return inner_.DriverKey(node); }
    DevNode FindNodeByDriverKey(const QString& driverKey) override { return inner_.FindNodeByDriverKey(driverKey); }
    std::optional<int> HubPortCount(const QString& hubPath) override { return inner_.HubPortCount(hubPath); }
    std::optional<HubPortConnection> HubPortInfo(const QString& hubPath, int port) override
    {
        return inner_.HubPortInfo(hubPath, port);
    }
    QString HubPortDriverKey(const QString& hubPath, int port) override
    {
        return inner_.HubPortDriverKey(hubPath, port);
    }
    QString HubPortConnectionName(const QString& hubPath, int port) override
    {
        return inner_.HubPortConnectionName(hubPath, port);
    }
    bool RequestEject(DevNode node, QString* vetoReason) override { return inner_.RequestEject(node, vetoReason); }
    SubscriptionId Subscribe(EventCallback callback) override { return inner_.Subscribe(std::move(callback)); }
    void Unsubscribe(SubscriptionId id) override { inner_.Unsubscribe(id); }

protected:
    DeviceTree& Inner() { return inner_; }

private:
    DeviceTree& inner_;
};

} // namespace zelpro::platform
