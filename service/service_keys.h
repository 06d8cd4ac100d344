#pragma once

#include <string>

#include "platform/linux/file_settings_tree.h"
#include "service/service_registry.h"

// The service's key in the file-backed settings tree: Services/<name>,
// made with the service and removed with it, Parameters and all.
class FileServiceKeyStore final : public ServiceKeyStore {
public:
    explicit FileServiceKeyStore(platform::FileSettingsTree& tree) : tree(tree) {}
    bool CreateServiceKey(const std::string& serviceName) override;
    bool RemoveServiceKey(const std::string& serviceName) override;

private:
    platform::FileSettingsTree& tree;
};
