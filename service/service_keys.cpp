#include "service/service_keys.h"

#include "platform/files.h"

bool FileServiceKeyStore::CreateServiceKey(const std::string& serviceName) {
    platform::SettingsKey services, key;
    const uint32_t access = platform::kKeyRead | platform::kKeyWrite;
    return tree.CreateKey(tree.Root(), "Services", access, &services) == 0 &&
           tree.CreateKey(services, serviceName, access, &key) == 0;
}

bool FileServiceKeyStore::RemoveServiceKey(const std::string& serviceName) {
    // The name is one path component or nothing is touched.
    if (!platform::FileSettingsTree::ValidName(serviceName)) return false;
    const std::string path = tree.RootDir() + "/Services/" + serviceName;
    return platform::RemoveDirectoryTree(path);
}
