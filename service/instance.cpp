/*
 * Maps between instance names, service names and the command line. A service name is the program's
 * base name, followed for a named instance by a blank and the instance name; InstanceOfServiceName
 * undoes what InstanceServiceName builds, and the search for other instances relies on it to pick
 * out this program's keys.
 */
#include "service/instance.h"

#include "platform/ascii.h"
#include "platform/language.h"
#include "service/program_strings.h"

namespace {

std::string DefaultServiceName() { return LoadProgramString(102, platform::Language::English); }

// Only A to Z change, whatever the locale; other bytes pass through.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool Alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool ValidInstanceName(const std::string& name) {
    if (name.empty() || name.size() > kMaxInstanceNameLength || !Alnum(name[0])) return false;
    for (const char c : name)
        if (!Alnum(c) && c != '-' && c != '_') return false;
    return true;
}

std::string CanonicalInstanceName(const std::string& name) {
    std::string lower = name;
    for (char& c : lower) c = Lower(c);
    return lower;
}

std::string InstanceServiceName(const std::string& instance) {
    return instance.empty() ? DefaultServiceName() : DefaultServiceName() + " " + instance;
}

bool InstanceOfServiceName(const std::string& serviceName, std::string& instance) {
    const std::string base = DefaultServiceName();
    if (platform::EqualsNoCase(serviceName, base)) {
        instance.clear();
        return true;
    }
    // At least one character must follow the blank. With a base of 5 characters, "Abcde site2" has
    // 11, the blank is at index 5 and the name starts at index 6.
    if (serviceName.size() <= base.size() + 1 || !platform::StartsWithNoCase(serviceName, base) ||
        serviceName[base.size()] != ' ')
        return false;
    const std::string name = serviceName.substr(base.size() + 1);
    if (!ValidInstanceName(name)) return false;
    instance = CanonicalInstanceName(name);
    return true;
}

std::string InstanceFromArguments(int argc, char** argv) {
    std::string instance;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i] != nullptr ? argv[i] : "";
        // A bare "-SN:" has just 4 characters and is skipped, so an earlier name stands. The name
        // is returned unchecked; callers validate it.
        if (a.size() > 4 && (a[0] == '-' || a[0] == '/') && platform::StartsWithNoCase(a.substr(1), "SN:"))
            instance = a.substr(4);
    }
    return instance;
}

std::vector<std::string> OtherInstanceServiceNames(platform::SettingsTree& tree,
                                                   const std::string& self) {
    std::vector<std::string> names;
    platform::SettingsKey services;
    // A tree that cannot be opened or listed gives the same empty result as having no other
    // instances.
    if (!tree.OpenKey(tree.Root(), "Services", platform::kKeyRead, &services)) return names;
    std::vector<std::string> keys;
    if (!tree.ListSubkeys(services, keys)) return names;
    for (const std::string& key : keys) {
        std::string instance;
        if (InstanceOfServiceName(key, instance) && !platform::EqualsNoCase(key, self))
            names.push_back(key);
    }
    return names;
}
