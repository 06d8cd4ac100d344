#pragma once

#include <string>
#include <vector>

#include "service/service_registry.h"

// Keeps the names of the service keys made and removed; both always succeed.
class RecordingKeys final : public ServiceKeyStore {
public:
    bool CreateServiceKey(const std::string& name) override {
        created.push_back(name);
        return true;
    }
    bool RemoveServiceKey(const std::string& name) override {
        removed.push_back(name);
        return true;
    }
    std::vector<std::string> created, removed;
};
