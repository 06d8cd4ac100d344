#include "service/service_keys.h"

bool FileServiceKeyStore::CreateServiceKey(const std::string& serviceName) {
    platform::SettingsKey services, key;
    const uint32_t access = platform::kKeyRead | platform::kKeyWrite;
    return tree.CreateKey(tree.Root(), "Services", access, &services).ok() &&
           tree.CreateKey(services, serviceName, access, &key).ok();
}

bool FileServiceKeyStore::RemoveServiceKey(const std::string& serviceName) {
    // Root removes it from a directory the daemon owns: the tree walks it by
    // descriptor and follows no link (and a name that is not one component
    // touches nothing).
    platform::SettingsKey services;
    return tree.OpenKey(tree.Root(), "Services", platform::kKeyRead | platform::kKeyWrite,
                        &services)
               .ok() &&
           tree.DeleteKeyTree(services, serviceName).ok();
}
