#include "platform/linux/systemd_service_manager.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/atomic_file.h"
#include "platform/win32_error.h"

namespace {

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* kServiceInterface = "org.freedesktop.systemd1.Service";

// The manager's refusals in the code space the callers know.
uint32_t FromBusError(const sd_bus_error* error, int r) {
    if (error != nullptr && sd_bus_error_is_set(error)) {
        const char* name = error->name;
        if (std::strcmp(name, "org.freedesktop.systemd1.NoSuchUnit") == 0 ||
            std::strcmp(name, "org.freedesktop.systemd1.LoadFailed") == 0)
            return win32::kServiceDoesNotExist;
        if (std::strcmp(name, "org.freedesktop.systemd1.UnitMasked") == 0)
            return win32::kServiceDisabled;
        if (std::strcmp(name, "org.freedesktop.DBus.Error.AccessDenied") == 0 ||
            std::strcmp(name, "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired") == 0)
            return win32::kAccessDenied;
        if (std::strcmp(name, "org.freedesktop.systemd1.ShutdownInProgress") == 0)
            return win32::kShutdownInProgress;
        if (std::strcmp(name, "org.freedesktop.DBus.Error.ServiceUnknown") == 0 ||
            std::strcmp(name, "org.freedesktop.DBus.Error.NoServer") == 0)
            return win32::kRpcServerUnavailable;
    }
    return win32::FromErrno(r < 0 ? -r : r);
}

class FileLock final : public ServiceDatabaseLock {
public:
    explicit FileLock(int fd) : fd(fd) {}
    ~FileLock() override { close(fd); }  // closing drops the flock

private:
    int fd;
};

class SystemdConnection final : public ServiceManagerConnection {
public:
    SystemdConnection(sd_bus* bus, std::string unitDirectory, std::string lockPath)
        : bus(bus), unitDirectory(std::move(unitDirectory)), lockPath(std::move(lockPath)) {}
    ~SystemdConnection() override { sd_bus_flush_close_unref(bus); }

    uint32_t Lock(std::unique_ptr<ServiceDatabaseLock>& lock) override {
        uint32_t error = 0;
        lock = LockServiceDatabaseFile(lockPath, error);
        return error;
    }

    uint32_t GetProperty(const std::string& unit, const std::string& name,
                         std::string& value) override {
        std::string path;
        if (const uint32_t e = UnitPath(unit, path)) return e;
        sd_bus_error error{};
        char* text = nullptr;
        // The status text a service sent is a property of the service, not
        // of the unit.
        const char* interface = name == "StatusText" ? "org.freedesktop.systemd1.Service" : kUnitInterface;
        const int r = sd_bus_get_property_string(bus, kDestination, path.c_str(), interface,
                                                 name.c_str(), &error, &text);
        const uint32_t code = r < 0 ? FromBusError(&error, r) : 0;
        if (r >= 0) value = text;
        std::free(text);
        sd_bus_error_free(&error);
        return code;
    }

    uint32_t GetListProperty(const std::string& unit, const std::string& name,
                             std::vector<std::string>& values) override {
        values.clear();
        std::string path;
        if (const uint32_t e = UnitPath(unit, path)) return e;
        sd_bus_error error{};
        char** list = nullptr;
        const int r = sd_bus_get_property_strv(bus, kDestination, path.c_str(), kUnitInterface,
                                               name.c_str(), &error, &list);
        const uint32_t code = r < 0 ? FromBusError(&error, r) : 0;
        if (list != nullptr) {
            for (char** p = list; *p != nullptr; ++p) {
                values.emplace_back(*p);
                std::free(*p);
            }
            std::free(list);
        }
        sd_bus_error_free(&error);
        return code;
    }

    uint32_t GetMainPid(const std::string& unit, uint32_t& pid) override {
        pid = 0;
        std::string path;
        if (const uint32_t e = UnitPath(unit, path)) return e;
        sd_bus_error error{};
        sd_bus_message* reply = nullptr;
        int r = sd_bus_get_property(bus, kDestination, path.c_str(), kServiceInterface, "MainPID",
                                    &error, &reply, "u");
        uint32_t code = 0;
        if (r < 0) {
            code = FromBusError(&error, r);
        } else {
            r = sd_bus_message_read(reply, "u", &pid);
            if (r < 0) code = win32::FromErrno(-r);
        }
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        return code;
    }

    uint32_t ReadUnitFile(const std::string& unit, std::string& content) override {
        content.clear();
        std::FILE* f = std::fopen(FilePath(unit).c_str(), "re");
        if (f == nullptr) return win32::FromErrno(errno);
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) content.append(buffer, n);
        const bool failed = std::ferror(f) != 0;
        std::fclose(f);
        return failed ? win32::kReadFault : 0;
    }

    uint32_t WriteUnitFile(const std::string& unit, const std::string& content,
                           bool replace) override {
        return WriteFileAtomically(unitDirectory, FilePath(unit), content, replace);
    }

    uint32_t RemoveUnitFile(const std::string& unit) override {
        return unlink(FilePath(unit).c_str()) == 0 ? 0 : win32::FromErrno(errno);
    }

    uint32_t Reload() override { return CallManager("Reload", ""); }

    uint32_t Enable(const std::string& unit) override {
        return CallUnitFiles("EnableUnitFiles", unit, true);
    }
    uint32_t Disable(const std::string& unit) override {
        return CallUnitFiles("DisableUnitFiles", unit, false);
    }

    uint32_t Start(const std::string& unit) override { return CallManager("StartUnit", unit, true); }
    uint32_t Stop(const std::string& unit) override { return CallManager("StopUnit", unit, true); }
    uint32_t ResetFailed(const std::string& unit) override {
        return CallManager("ResetFailedUnit", unit);
    }

    uint32_t ListUnits(std::vector<ServiceUnitEntry>& units) override {
        units.clear();
        sd_bus_error error{};
        sd_bus_message* reply = nullptr;
        int r = sd_bus_call_method(bus, kDestination, kManagerPath, kManagerInterface, "ListUnits",
                                   &error, &reply, "");
        uint32_t code = r < 0 ? FromBusError(&error, r) : 0;
        if (r >= 0) r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "(ssssssouso)");
        while (r > 0) {
            const char *name, *description, *load, *active, *sub, *following, *path, *jobType,
                *jobPath;
            uint32_t jobId;
            r = sd_bus_message_read(reply, "(ssssssouso)", &name, &description, &load, &active,
                                    &sub, &following, &path, &jobId, &jobType, &jobPath);
            if (r > 0) units.push_back({name, description, load, active});
        }
        if (r < 0 && code == 0) code = win32::FromErrno(-r);
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        return code;
    }

private:
    std::string FilePath(const std::string& unit) const { return unitDirectory + "/" + unit; }

    // LoadUnit also answers for units that have no file: their LoadState is
    // then "not-found".
    uint32_t UnitPath(const std::string& unit, std::string& path) {
        sd_bus_error error{};
        sd_bus_message* reply = nullptr;
        int r = sd_bus_call_method(bus, kDestination, kManagerPath, kManagerInterface, "LoadUnit",
                                   &error, &reply, "s", unit.c_str());
        uint32_t code = r < 0 ? FromBusError(&error, r) : 0;
        const char* text = nullptr;
        if (r >= 0) {
            r = sd_bus_message_read(reply, "o", &text);
            if (r < 0) code = win32::FromErrno(-r);
            else path = text;
        }
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        return code;
    }

    // EnableUnitFiles(as, runtime=false, force=true) and DisableUnitFiles(as,
    // runtime=false): the unit is enabled persistently, replacing stale links.
    uint32_t CallUnitFiles(const char* method, const std::string& unit, bool enable) {
        sd_bus_error error{};
        sd_bus_message* reply = nullptr;
        const char* units[] = {unit.c_str(), nullptr};
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_method_call(bus, &m, kDestination, kManagerPath,
                                               kManagerInterface, method);
        if (r >= 0) r = sd_bus_message_append_strv(m, const_cast<char**>(units));
        if (r >= 0) {
            r = enable ? sd_bus_message_append(m, "bb", 0, 1) : sd_bus_message_append(m, "b", 0);
        }
        if (r >= 0) r = sd_bus_call(bus, m, 0, &error, &reply);
        const uint32_t code = r < 0 ? FromBusError(&error, r) : 0;
        sd_bus_message_unref(m);
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        return code;
    }

    // Start and stop queue a job with mode "replace"; the caller waits for
    // the state, as it did on the platform the callers were written for.
    uint32_t CallManager(const char* method, const std::string& unit, bool withMode = false) {
        sd_bus_error error{};
        sd_bus_message* reply = nullptr;
        int r;
        if (unit.empty())
            r = sd_bus_call_method(bus, kDestination, kManagerPath, kManagerInterface, method,
                                   &error, &reply, "");
        else if (withMode)
            r = sd_bus_call_method(bus, kDestination, kManagerPath, kManagerInterface, method,
                                   &error, &reply, "ss", unit.c_str(), "replace");
        else
            r = sd_bus_call_method(bus, kDestination, kManagerPath, kManagerInterface, method,
                                   &error, &reply, "s", unit.c_str());
        const uint32_t code = r < 0 ? FromBusError(&error, r) : 0;
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        return code;
    }

    sd_bus* bus;
    std::string unitDirectory;
    std::string lockPath;
};

}  // namespace

std::unique_ptr<ServiceDatabaseLock> LockServiceDatabaseFile(const std::string& path,
                                                             uint32_t& error) {
    error = 0;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = win32::FromErrno(errno);
        return nullptr;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        close(fd);
        error = err == EWOULDBLOCK ? win32::kServiceDatabaseLocked : win32::FromErrno(err);
        return nullptr;
    }
    return std::make_unique<FileLock>(fd);
}

SystemdServiceManager::SystemdServiceManager(std::string unitDirectory, std::string lockPath)
    : unitDirectory(std::move(unitDirectory)), lockPath(std::move(lockPath)) {}

std::shared_ptr<ServiceManagerConnection> SystemdServiceManager::Open(uint32_t& error) {
    error = 0;
    // Without systemd as the running manager there is nobody to install
    // with, even when a bus happens to exist.
    if (access("/run/systemd/system", F_OK) != 0) {
        error = win32::kRpcServerUnavailable;
        return nullptr;
    }
    sd_bus* bus = nullptr;
    const int r = sd_bus_open_system(&bus);
    if (r < 0) {
        error = (r == -ENOENT || r == -ECONNREFUSED) ? win32::kRpcServerUnavailable
                                                     : win32::FromErrno(-r);
        return nullptr;
    }
    return std::make_shared<SystemdConnection>(bus, unitDirectory, lockPath);
}
