/*
 * Manages systemd services: unit files are read and written on disk, while loading, enabling,
 * starting and property reads are calls on the system bus. SystemdServiceManager::Open checks that
 * systemd is running, connects and hands the bus to a SystemdConnection. Property reads first turn
 * the unit name into an object path through UnitPath; the other manager calls pass the name
 * itself. Writing or removing a unit file does not tell the manager, so Reload is the step that
 * makes it read the files again. No method takes the database lock on its own: a caller that needs
 * it holds the result of Lock across its changes.
 */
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
#include "platform/linux/errno_status.h"
#include "platform/win32_error.h"

namespace {

using platform::Status;

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* kServiceInterface = "org.freedesktop.systemd1.Service";

// The manager's refusals in the code space the callers know.
struct BusRefusal {
    const char* name;
    uint32_t code;
};
// Searched from the top and the first match wins, so a name belongs here once; several names may
// share a code.
constexpr BusRefusal kBusRefusals[] = {
    {"org.freedesktop.systemd1.NoSuchUnit", win32::kServiceDoesNotExist},
    {"org.freedesktop.systemd1.LoadFailed", win32::kServiceDoesNotExist},
    {"org.freedesktop.systemd1.UnitMasked", win32::kServiceDisabled},
    {"org.freedesktop.DBus.Error.AccessDenied", win32::kAccessDenied},
    {"org.freedesktop.DBus.Error.InteractiveAuthorizationRequired", win32::kAccessDenied},
    {"org.freedesktop.systemd1.ShutdownInProgress", win32::kShutdownInProgress},
    {"org.freedesktop.DBus.Error.ServiceUnknown", win32::kRpcServerUnavailable},
    {"org.freedesktop.DBus.Error.NoServer", win32::kRpcServerUnavailable},
};

// A failed bus call: the manager's refusal where it named one, else the
// errno; the errno stays as the system's code either way.
Status FromBusError(const sd_bus_error* error, int r, const std::string& what) {
    // sd-bus returns errors as negative errno values. Either sign is accepted here and err is
    // positive from now on.
    const int err = r < 0 ? -r : r;
    if (error != nullptr && sd_bus_error_is_set(error)) {
        // Names are compared whole. AccessDenied with r = -EACCES gives kAccessDenied with EACCES
        // as the system's code; a name outside the table falls through to the plain errno.
        for (const BusRefusal& refusal : kBusRefusals)
            if (std::strcmp(error->name, refusal.name) == 0)
                return Status::FromSystem(platform::KindOfReportedCode(refusal.code), refusal.code,
                                          err, what + ": " + error->name);
    }
    return platform::FromErrno(err, what);
}

class FileLock final : public ServiceDatabaseLock {
public:
    // Takes over a descriptor that is already locked; the lock lasts as long as this object.
    explicit FileLock(int fd) : fd(fd) {}
    ~FileLock() override { close(fd); }  // closing drops the flock

private:
    int fd;
};

class SystemdConnection final : public ServiceManagerConnection {
public:
    SystemdConnection(sd_bus* bus, std::string unitDirectory, std::string lockPath)
        : bus(bus), unitDirectory(std::move(unitDirectory)), lockPath(std::move(lockPath)) {}
    // Sends what is still queued, closes the connection and drops the reference taken over in the
    // constructor.
    ~SystemdConnection() override { sd_bus_flush_close_unref(bus); }

    Status Lock(std::unique_ptr<ServiceDatabaseLock>& lock) override {
        return LockServiceDatabaseFile(lockPath, lock);
    }

    // Takes two round trips, one for the object path and one for the property. On failure value
    // keeps what it held, unlike the results of GetListProperty and GetMainPid, which are reset
    // first.
    Status GetProperty(const std::string& unit, const std::string& name,
                       std::string& value) override {
        std::string path;
        if (Status s = UnitPath(unit, path); !s) return s;
        sd_bus_error error{};
        char* text = nullptr;
        // The status text a service sent is a property of the service, not
        // of the unit.
        const char* interface = name == "StatusText" ? "org.freedesktop.systemd1.Service" : kUnitInterface;
        const int r = sd_bus_get_property_string(bus, kDestination, path.c_str(), interface,
                                                 name.c_str(), &error, &text);
        // Built before the error is freed, because FromBusError reads the error's name.
        const Status status =
            r < 0 ? FromBusError(&error, r, "read " + name + " of " + unit) : Status();
        if (r >= 0) value = text;
        // The library allocated the text for the caller to free. After a failed call it is still
        // null, which free accepts.
        std::free(text);
        sd_bus_error_free(&error);
        return status;
    }

    Status GetListProperty(const std::string& unit, const std::string& name,
                           std::vector<std::string>& values) override {
        values.clear();
        std::string path;
        if (Status s = UnitPath(unit, path); !s) return s;
        sd_bus_error error{};
        char** list = nullptr;
        const int r = sd_bus_get_property_strv(bus, kDestination, path.c_str(), kUnitInterface,
                                               name.c_str(), &error, &list);
        const Status status =
            r < 0 ? FromBusError(&error, r, "read " + name + " of " + unit) : Status();
        // A null list leaves values empty. Otherwise the array and each of its strings are
        // separate allocations, so every string is freed once copied and the array last.
        if (list != nullptr) {
            for (char** p = list; *p != nullptr; ++p) {
                values.emplace_back(*p);
                std::free(*p);
            }
            std::free(list);
        }
        sd_bus_error_free(&error);
        return status;
    }

    Status GetMainPid(const std::string& unit, uint32_t& pid) override {
        // systemd also reports 0 for a service with no main process, so only the status tells that
        // case from a failed read.
        pid = 0;
        std::string path;
        if (Status s = UnitPath(unit, path); !s) return s;
        sd_bus_error error{};
        sd_bus_message* reply = nullptr;
        // MainPID belongs to the Service interface, so asking for it on another kind of unit, such
        // as a socket, ends in a bus error.
        int r = sd_bus_get_property(bus, kDestination, path.c_str(), kServiceInterface, "MainPID",
                                    &error, &reply, "u");
        Status status;
        if (r < 0) {
            status = FromBusError(&error, r, "read MainPID of " + unit);
        } else {
            r = sd_bus_message_read(reply, "u", &pid);
            if (r < 0) status = platform::FromErrno(-r, "read MainPID of " + unit);
        }
        // Unref accepts null, so this line also serves the path on which no reply came.
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        return status;
    }

    Status ReadUnitFile(const std::string& unit, std::string& content) override {
        content.clear();
        // The "e" opens the file close-on-exec, so a program started meanwhile does not inherit
        // it.
        std::FILE* f = std::fopen(FilePath(unit).c_str(), "re");
        if (f == nullptr) return platform::FromErrno(errno, "open " + FilePath(unit));
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) content.append(buffer, n);
        // fread returns 0 at the end of the file and on an error alike; ferror tells them apart
        // and has to be asked before fclose. After an error content holds the part read so far.
        const bool failed = std::ferror(f) != 0;
        std::fclose(f);
        return failed ? Status::Failure(platform::ErrorKind::kIoError, win32::kReadFault,
                                        "read " + FilePath(unit))
                      : Status();
    }

    Status WriteUnitFile(const std::string& unit, const std::string& content,
                         bool replace) override {
        // The result is a reported code and not an errno, with 0 for success, hence
        // FromReportedCode.
        const uint32_t code = WriteFileAtomically(unitDirectory, FilePath(unit), content, replace);
        return code == 0 ? Status() : Status::FromReportedCode(code, "write " + FilePath(unit));
    }

    Status RemoveUnitFile(const std::string& unit) override {
        // A file that is already gone fails with ENOENT, so removing twice is not silently
        // accepted.
        return unlink(FilePath(unit).c_str()) == 0
                   ? Status()
                   : platform::FromErrno(errno, "remove " + FilePath(unit));
    }

    // The empty unit name selects the form of CallManager that sends no arguments.
    Status Reload() override { return CallManager("Reload", ""); }

    Status Enable(const std::string& unit) override {
        return CallUnitFiles("EnableUnitFiles", unit, true);
    }
    Status Disable(const std::string& unit) override {
        return CallUnitFiles("DisableUnitFiles", unit, false);
    }

    Status Start(const std::string& unit) override { return CallManager("StartUnit", unit, true); }
    Status Stop(const std::string& unit) override { return CallManager("StopUnit", unit, true); }
    Status ResetFailed(const std::string& unit) override {
        return CallManager("ResetFailedUnit", unit);
    }

    Status ListUnits(std::vector<ServiceUnitEntry>& units) override {
        units.clear();
        sd_bus_error error{};
        sd_bus_message* reply = nullptr;
        int r = sd_bus_call_method(bus, kDestination, kManagerPath, kManagerInterface, "ListUnits",
                                   &error, &reply, "");
        Status status = r < 0 ? FromBusError(&error, r, "ListUnits") : Status();
        // Each unit arrives as a struct of ten values, and the signature here must match the one
        // used for reading.
        if (r >= 0) r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "(ssssssouso)");
        // Entering the array gives a positive r, each struct read gives another, and 0 marks the
        // end. With two units the reads return 1, 1 and 0, leaving two entries. A negative r ends
        // the loop as an error, with the units read so far kept.
        while (r > 0) {
            const char *name, *description, *load, *active, *sub, *following, *path, *jobType,
                *jobPath;
            uint32_t jobId;
            r = sd_bus_message_read(reply, "(ssssssouso)", &name, &description, &load, &active,
                                    &sub, &following, &path, &jobId, &jobType, &jobPath);
            // These pointers belong to reply and are valid only until it is released below.
            if (r > 0) units.push_back({name, description, load, active});
        }
        // A refused call has already set status, and its more precise error must not be
        // overwritten; this covers errors while reading the reply.
        if (r < 0 && status.ok()) status = platform::FromErrno(-r, "read the list of units");
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        return status;
    }

private:
    // unit is the complete file name with its suffix: "/etc/systemd/system" and "a.service" give
    // "/etc/systemd/system/a.service".
    std::string FilePath(const std::string& unit) const { return unitDirectory + "/" + unit; }

    // LoadUnit also answers for units that have no file: their LoadState is
    // then "not-found".
    Status UnitPath(const std::string& unit, std::string& path) {
        sd_bus_error error{};
        sd_bus_message* reply = nullptr;
        int r = sd_bus_call_method(bus, kDestination, kManagerPath, kManagerInterface, "LoadUnit",
                                   &error, &reply, "s", unit.c_str());
        Status status = r < 0 ? FromBusError(&error, r, "load " + unit) : Status();
        const char* text = nullptr;
        if (r >= 0) {
            r = sd_bus_message_read(reply, "o", &text);
            // text points into the reply, so path takes its copy before the release. On failure
            // path is left as it was.
            if (r >= 0) path = text;
            else status = platform::FromErrno(-r, "load " + unit);
        }
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        return status;
    }

    // EnableUnitFiles(as, runtime=false, force=true) and DisableUnitFiles(as,
    // runtime=false): the unit is enabled persistently, replacing stale links.
    Status CallUnitFiles(const char* method, const std::string& unit, bool enable) {
        sd_bus_error error{};
        sd_bus_message* reply = nullptr;
        // The library expects a null-terminated array of strings; the cast below only fits its
        // parameter type.
        const char* units[] = {unit.c_str(), nullptr};
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_method_call(bus, &m, kDestination, kManagerPath,
                                               kManagerInterface, method);
        // Each step runs only while r is not negative, so the first error skips the rest and still
        // reaches the clean-up, where messages that were never created are null.
        if (r >= 0) r = sd_bus_message_append_strv(m, const_cast<char**>(units));
        if (r >= 0) {
            r = enable ? sd_bus_message_append(m, "bb", 0, 1) : sd_bus_message_append(m, "b", 0);
        }
        // A timeout of 0 selects the library's default.
        if (r >= 0) r = sd_bus_call(bus, m, 0, &error, &reply);
        const Status status =
            r < 0 ? FromBusError(&error, r, std::string(method) + " " + unit) : Status();
        sd_bus_message_unref(m);
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        return status;
    }

    // Start and stop queue a job with mode "replace"; the caller waits for
    // the state, as it did on the platform the callers were written for.
    Status CallManager(const char* method, const std::string& unit, bool withMode = false) {
        sd_bus_error error{};
        sd_bus_message* reply = nullptr;
        int r;
        // The signature and the variable arguments must agree, as the compiler does not check
        // them: Reload sends none, ResetFailedUnit "s", StartUnit and StopUnit "ss".
        if (unit.empty())
            r = sd_bus_call_method(bus, kDestination, kManagerPath, kManagerInterface, method,
                                   &error, &reply, "");
        else if (withMode)
            r = sd_bus_call_method(bus, kDestination, kManagerPath, kManagerInterface, method,
                                   &error, &reply, "ss", unit.c_str(), "replace");
        else
            r = sd_bus_call_method(bus, kDestination, kManagerPath, kManagerInterface, method,
                                   &error, &reply, "s", unit.c_str());
        const Status status = r < 0 ? FromBusError(&error, r,
                                                   unit.empty() ? std::string(method)
                                                                : std::string(method) + " " + unit)
                                    : Status();
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        return status;
    }

    // Owned by this object. sd-bus does not let several threads use one connection at once and no
    // method here locks, so calls have to come one at a time.
    sd_bus* bus;
    std::string unitDirectory;
    std::string lockPath;
};

}  // namespace

Status LockServiceDatabaseFile(const std::string& path,
                               std::unique_ptr<ServiceDatabaseLock>& lock) {
    // Releases a lock the pointer still holds. flock treats a second descriptor as a rival even
    // within one process, so the old lock would otherwise block the new one.
    lock.reset();
    // Only the lock on the file counts; its content is not used. O_NOFOLLOW refuses a symbolic
    // link as the last path component, and O_CLOEXEC keeps a started program from inheriting the
    // descriptor and so holding the lock beyond this object's life.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return platform::FromErrno(errno, "open " + path);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved at once, because close can change errno.
        const int err = errno;
        close(fd);
        if (err == EWOULDBLOCK)
            return Status::FromSystem(platform::ErrorKind::kBusy, win32::kServiceDatabaseLocked,
                                      err, "the service database is locked by another process");
        return platform::FromErrno(err, "lock " + path);
    }
    // From here the FileLock owns fd and closes it.
    lock = std::make_unique<FileLock>(fd);
    return Status();
}

SystemdServiceManager::SystemdServiceManager(std::string unitDirectory, std::string lockPath)
    : unitDirectory(std::move(unitDirectory)), lockPath(std::move(lockPath)) {}

Status SystemdServiceManager::Open(std::shared_ptr<ServiceManagerConnection>& connection) {
    connection.reset();
    // Without systemd as the running manager there is nobody to install
    // with, even when a bus happens to exist.
    if (access("/run/systemd/system", F_OK) != 0)
        return Status::Failure(platform::ErrorKind::kUnavailable, win32::kRpcServerUnavailable,
                               "systemd is not the running service manager");
    sd_bus* bus = nullptr;
    const int r = sd_bus_open_system(&bus);
    // A missing socket, or one nobody listens on, means there is no bus and is reported as
    // unavailable; other errors keep their own errno.
    if (r == -ENOENT || r == -ECONNREFUSED)
        return Status::FromSystem(platform::ErrorKind::kUnavailable, win32::kRpcServerUnavailable,
                                  -r, "connect to the system bus");
    if (r < 0) return platform::FromErrno(-r, "connect to the system bus");
    // The connection takes over bus and closes it when the last shared owner lets go.
    connection = std::make_shared<SystemdConnection>(bus, unitDirectory, lockPath);
    return Status();
}
