#include "service/service_keys.h"

#include <ftw.h>
#include <stdio.h>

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
    const int r = nftw(
        path.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return remove(p) == 0 ? 0 : -1; },
        16, FTW_DEPTH | FTW_PHYS);
    return r == 0;
}
