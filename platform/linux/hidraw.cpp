#include "platform/linux/hidraw.h"
#include "platform/system_hid.h"

#include <fcntl.h>
#include <libudev.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "platform/linux/errno_status.h"
#include "platform/linux/unique_fd.h"
#include "platform/win32_error.h"

namespace hid {

namespace {

using platform::UniqueFd;

// Milliseconds left until deadline for poll(), -1 for "forever".
int PollTimeout(uint32_t timeoutMs, std::chrono::steady_clock::time_point deadline) {
    if (timeoutMs == 0xFFFFFFFFu) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<long long>(left, INT_MAX));
}

platform::Status BadDescriptor() {
    return platform::Status::Failure(platform::ErrorKind::kInvalidData, win32::kInvalidData,
                                     "the report descriptor cannot be read");
}
platform::Status NoRoom() {
    return platform::Status::Failure(platform::ErrorKind::kInvalidArgument,
                                     win32::kInvalidParameter, "no report fits that length");
}
platform::Status NoSerial() {
    return platform::Status::Failure(platform::ErrorKind::kNotFound, win32::kNotFound,
                                     "the device has no serial number");
}

class HidrawInterface final : public HidInterface {
public:
    HidrawInterface(int fd, DescriptorParser parse)
        : fd(fd), parse(parse), cancel(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    bool CanCancelReads() const override { return cancel.Get() >= 0; }
    void CancelReads() override {
        const uint64_t one = 1;
        // The counter stays set: every later Read ends at once as well.
        while (cancel.Get() >= 0 && ::write(cancel.Get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

    platform::Status GetReportLengths(ReportLengths& lengths) override {
        int size = 0;
        if (ioctl(fd.Get(), HIDIOCGRDESCSIZE, &size) < 0)
            return platform::FromErrno(errno, "read the report descriptor's size");
        if (size < 0 || size > HID_MAX_DESCRIPTOR_SIZE) return BadDescriptor();
        hidraw_report_descriptor descriptor{};
        descriptor.size = static_cast<uint32_t>(size);
        if (ioctl(fd.Get(), HIDIOCGRDESC, &descriptor) < 0)
            return platform::FromErrno(errno, "read the report descriptor");
        DescriptorInfo info;
        if (!parse(descriptor.value, descriptor.size, info)) return BadDescriptor();
        numbered = info.numbered;
        lengths = info.lengths;
        return {};
    }

    platform::Status Read(uint8_t* buffer, size_t length, uint32_t timeoutMs,
                          size_t& bytesRead) override {
        if (length == 0) return NoRoom();
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            pollfd p[2] = {{fd.Get(), POLLIN, 0}, {cancel.Get(), POLLIN, 0}};
            const int r = poll(p, cancel.Get() >= 0 ? 2 : 1, PollTimeout(timeoutMs, deadline));
            if (r < 0) {
                if (errno == EINTR) continue;
                return platform::FromErrno(errno, "wait for an input report");
            }
            if (r == 0 || (cancel.Get() >= 0 && p[1].revents != 0)) return TimedOut();
            // An unplugged node reports POLLERR | POLLHUP without POLLIN.
            if ((p[0].revents & POLLIN) == 0) return DeviceGone();
            // Devices that number no reports deliver them without an ID;
            // byte 0 is then the ID 0, as callers expect.
            uint8_t* target = numbered ? buffer : buffer + 1;
            const size_t room = numbered ? length : length - 1;
            const ssize_t n = ::read(fd.Get(), target, room);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) {
                    if (PollTimeout(timeoutMs, deadline) == 0) return TimedOut();
                    continue;
                }
                // EIO on unplug, ENODEV afterwards.
                return platform::FromErrno(errno, "read an input report");
            }
            if (!numbered) buffer[0] = 0;
            bytesRead = static_cast<size_t>(n) + (numbered ? 0 : 1);
            return {};
        }
    }

    platform::Status Write(const uint8_t* buffer, size_t length, uint32_t timeoutMs) override {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            pollfd p{fd.Get(), POLLOUT, 0};
            const int r = poll(&p, 1, PollTimeout(timeoutMs, deadline));
            if (r < 0) {
                if (errno == EINTR) continue;
                return platform::FromErrno(errno, "wait to write an output report");
            }
            if (r == 0) return TimedOut();
            if ((p.revents & POLLOUT) == 0) return DeviceGone();
            // hidraw takes the report ID in byte 0 (0 for unnumbered reports).
            const ssize_t n = ::write(fd.Get(), buffer, length);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) {
                    if (PollTimeout(timeoutMs, deadline) == 0) return TimedOut();
                    continue;
                }
                return platform::FromErrno(errno, "write an output report");
            }
            return {};
        }
    }

    platform::Status GetFeature(uint8_t* buffer, size_t length) override {
        if (length == 0 || length > 4096) return NoRoom();
        if (ioctl(fd.Get(), HIDIOCGFEATURE(length), buffer) < 0)
            return platform::FromErrno(errno, "get a feature report");
        return {};
    }

    platform::Status SetFeature(const uint8_t* buffer, size_t length) override {
        if (length == 0 || length > 4096) return NoRoom();
        if (ioctl(fd.Get(), HIDIOCSFEATURE(length), const_cast<uint8_t*>(buffer)) < 0)
            return platform::FromErrno(errno, "set a feature report");
        return {};
    }

    platform::Status FlushQueue() override {
        uint8_t scratch[4096];
        for (;;) {
            const ssize_t n = ::read(fd.Get(), scratch, sizeof scratch);
            if (n >= 0) continue;
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return {};
            return platform::FromErrno(errno, "discard queued input reports");
        }
    }

    platform::Status GetSerialNumber(std::string& serial) override {
#ifdef HIDIOCGRAWUNIQ
        char text[256] = {};
        const int n = ioctl(fd.Get(), HIDIOCGRAWUNIQ(sizeof text - 1), text);
        if (n < 0) return platform::FromErrno(errno, "read the serial number");
        if (text[0] == '\0') return NoSerial();
        serial.assign(text, strnlen(text, sizeof text));
        return {};
#else
        (void)serial;
        return NoSerial();
#endif
    }

private:
    UniqueFd fd;
    DescriptorParser parse;
    // Set by CancelReads; -1 when no eventfd could be had (reads then poll
    // with their time-out).
    UniqueFd cancel;
    bool numbered = true;
};

// The N of "hidrawN", or UINT_MAX when the name has another form.
unsigned NodeNumber(const char* sysname) {
    if (sysname == nullptr || std::strncmp(sysname, "hidraw", 6) != 0) return UINT_MAX;
    char* end = nullptr;
    errno = 0;
    const unsigned long n = std::strtoul(sysname + 6, &end, 10);
    if (errno != 0 || end == sysname + 6 || *end != '\0' || n >= UINT_MAX) return UINT_MAX;
    return static_cast<unsigned>(n);
}

class HidrawBackend final : public HidBackend {
public:
    explicit HidrawBackend(DescriptorParser parse) : parse(parse) {}

    std::vector<std::string> ListInterfaces() override {
        std::vector<std::pair<unsigned, std::string>> nodes;
        udev* u = udev_new();
        if (u == nullptr) return {};
        udev_enumerate* e = udev_enumerate_new(u);
        if (e != nullptr && udev_enumerate_add_match_subsystem(e, "hidraw") >= 0 &&
            udev_enumerate_scan_devices(e) >= 0) {
            udev_list_entry* entry = nullptr;
            udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
                udev_device* d = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
                if (d == nullptr) continue;
                const char* node = udev_device_get_devnode(d);
                if (node != nullptr)
                    nodes.emplace_back(NodeNumber(udev_device_get_sysname(d)), node);
                udev_device_unref(d);
            }
        }
        if (e != nullptr) udev_enumerate_unref(e);
        udev_unref(u);
        std::sort(nodes.begin(), nodes.end());
        std::vector<std::string> paths;
        for (auto& [number, node] : nodes) {
            (void)number;
            if (paths.size() == kMaxInterfaces) break;
            paths.push_back(std::move(node));
        }
        return paths;
    }

    std::unique_ptr<HidInterface> OpenAndMatch(const std::string& path, uint16_t vendorId,
                                               uint16_t productId) override {
        // Asked first without a lock: another program's device is neither
        // opened for writing nor locked, even for the moment a look takes.
        dev_t probed = 0;
        if (!Matches(path, vendorId, productId, probed)) return nullptr;
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (fd.Get() < 0) return nullptr;
        // The node must still be the one that was asked.
        struct stat st {};
        if (fstat(fd.Get(), &st) < 0 || !S_ISCHR(st.st_mode) || st.st_rdev != probed)
            return nullptr;
        if (flock(fd.Get(), LOCK_EX | LOCK_NB) < 0) return nullptr;
        return std::make_unique<HidrawInterface>(fd.Release(), parse);
    }

    bool Probe(const std::string& path, uint16_t vendorId, uint16_t productId,
               InterfaceIdentity& identity) override {
        struct stat st {};
        if (stat(path.c_str(), &st) < 0 || !S_ISCHR(st.st_mode)) return false;
        std::string uevent;
        uint16_t vendor = 0;
        uint16_t product = 0;
        if (ReadUevent(st.st_rdev, uevent) && IdsFromUevent(uevent, vendor, product)) {
            if (vendor != vendorId || product != productId) return false;
            identity = {path, UeventValue(uevent, "HID_UNIQ"), UeventValue(uevent, "HID_PHYS")};
            return true;
        }
        return ProbeByAsking(path, vendorId, productId, identity);
    }

private:
    // Even a read-only open is seen by the device: the HID core starts the
    // device on the first open and stops it on the last close, and a device
    // may take that for a new session. The identifiers are therefore read
    // from sysfs where it has them, and the node is opened only when it is
    // the receiver.
    static bool Matches(const std::string& path, uint16_t vendorId, uint16_t productId,
                        dev_t& device) {
        struct stat st {};
        if (stat(path.c_str(), &st) < 0 || !S_ISCHR(st.st_mode)) return false;
        uint16_t vendor = 0;
        uint16_t product = 0;
        if (IdsFromSysfs(st.st_rdev, vendor, product)) {
            device = st.st_rdev;
            return vendor == vendorId && product == productId;
        }
        return MatchesByAsking(path, vendorId, productId, device);
    }

    // The uevent of the node's HID device: HID_ID, HID_UNIQ (the serial
    // number), HID_PHYS (where it is plugged in), one per line.
    static bool ReadUevent(dev_t node, std::string& text) {
        const std::string uevent = "/sys/dev/char/" + std::to_string(major(node)) + ":" +
                                   std::to_string(minor(node)) + "/device/uevent";
        UniqueFd fd(::open(uevent.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (fd.Get() < 0) return false;
        char buffer[4096];
        const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer - 1);
        if (n <= 0) return false;
        text.assign(buffer, static_cast<size_t>(n));
        return true;
    }

    // The value of KEY=value on a line of its own; empty when missing.
    static std::string UeventValue(const std::string& text, const char* key) {
        const std::string prefix = std::string(key) + "=";
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            if (text.compare(start, prefix.size(), prefix) == 0)
                return text.substr(start + prefix.size(), end - start - prefix.size());
            start = end + 1;
        }
        return {};
    }

    // HID_ID=<bus>:<vendor>:<product>.
    static bool IdsFromUevent(const std::string& text, uint16_t& vendor, uint16_t& product) {
        const std::string id = UeventValue(text, "HID_ID");
        unsigned bus = 0;
        unsigned long v = 0;
        unsigned long p = 0;
        if (id.empty() || std::sscanf(id.c_str(), "%x:%lx:%lx", &bus, &v, &p) != 3) return false;
        vendor = static_cast<uint16_t>(v);
        product = static_cast<uint16_t>(p);
        return true;
    }

    static bool IdsFromSysfs(dev_t node, uint16_t& vendor, uint16_t& product) {
        std::string text;
        return ReadUevent(node, text) && IdsFromUevent(text, vendor, product);
    }

    // Where sysfs has no answer: asked on a read-only descriptor without a
    // lock, so another program's device is neither opened for writing nor
    // locked. Paths also come from device events: only a character device
    // is asked anything. Leaves `fd` open on a match.
    static bool OpenIfMatching(const std::string& path, uint16_t vendorId, uint16_t productId, UniqueFd& fd,
                               dev_t& device) {
        fd.Reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (!fd.Valid()) return false;
        struct stat st {};
        if (fstat(fd.Get(), &st) < 0 || !S_ISCHR(st.st_mode)) return false;
        hidraw_devinfo info{};
        if (ioctl(fd.Get(), HIDIOCGRAWINFO, &info) < 0) return false;
        device = st.st_rdev;
        return static_cast<uint16_t>(info.vendor) == vendorId &&
               static_cast<uint16_t>(info.product) == productId;
    }

    static bool ProbeByAsking(const std::string& path, uint16_t vendorId, uint16_t productId,
                              InterfaceIdentity& identity) {
        UniqueFd fd;
        dev_t device = 0;
        if (!OpenIfMatching(path, vendorId, productId, fd, device)) return false;
        identity = {path, {}, {}};
        char text[256] = {};
#ifdef HIDIOCGRAWUNIQ
        if (ioctl(fd.Get(), HIDIOCGRAWUNIQ(sizeof text - 1), text) >= 0)
            identity.serial.assign(text, strnlen(text, sizeof text));
#endif
        std::memset(text, 0, sizeof text);
        if (ioctl(fd.Get(), HIDIOCGRAWPHYS(sizeof text - 1), text) >= 0)
            identity.location.assign(text, strnlen(text, sizeof text));
        return true;
    }

    static bool MatchesByAsking(const std::string& path, uint16_t vendorId, uint16_t productId,
                                dev_t& device) {
        UniqueFd fd;
        return OpenIfMatching(path, vendorId, productId, fd, device);
    }

    DescriptorParser parse;
};

class UdevWatcher final : public DeviceWatcher {
public:
    ~UdevWatcher() override { Stop(); }

    platform::Status Start() override {
        Stop();
        // udevd announces a device once its node and rights are ready; with
        // no udevd (a bare system, a container) only the kernel speaks.
        source = access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
        u = udev_new();
        if (u == nullptr) return Fail(errno, "cannot use libudev");
        monitor = udev_monitor_new_from_netlink(u, source);
        if (monitor == nullptr) return Fail(errno, "cannot create a udev monitor");
        // libudev returns negative errno values and leaves errno alone.
        int r = udev_monitor_filter_add_match_subsystem_devtype(monitor, "hidraw", nullptr);
        if (r >= 0) r = udev_monitor_enable_receiving(monitor);
        if (r < 0) return Fail(-r, "cannot receive device events");
        // A burst of events (a hub of devices plugged in, a busy system)
        // overruns the default queue; what is lost is found by a rescan, but
        // a larger queue makes that rare. Failing to raise it is no reason
        // to go without events.
        (void)udev_monitor_set_receive_buffer_size(monitor, kReceiveBufferBytes);
        const int fd = udev_monitor_get_fd(monitor);
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        return {};
    }

    void Stop() override {
        if (monitor != nullptr) monitor = udev_monitor_unref(monitor);
        if (u != nullptr) u = udev_unref(u);
    }

    int Fd() const override { return monitor != nullptr ? udev_monitor_get_fd(monitor) : -1; }

    bool Next(DeviceEvent& event) override {
        while (monitor != nullptr) {
            errno = 0;
            udev_device* d = udev_monitor_receive_device(monitor);
            if (d == nullptr) {
                // The socket reports the overrun once and then delivers
                // again: note the loss and read on.
                if (errno == ENOBUFS) {
                    overflow = true;
                    continue;
                }
                return false;
            }
            const char* action = udev_device_get_action(d);
            const char* node = udev_device_get_devnode(d);
            bool taken = false;
            if (action != nullptr && node != nullptr) {
                if (std::strcmp(action, "add") == 0) {
                    event = {DeviceEventType::Arrival, node};
                    taken = true;
                } else if (std::strcmp(action, "remove") == 0) {
                    event = {DeviceEventType::RemoveComplete, node};
                    taken = true;
                }
            }
            udev_device_unref(d);
            if (taken) return true;
        }
        return false;
    }

    const char* Source() const override { return source; }

    bool TakeOverflow() override { return std::exchange(overflow, false); }

    static constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;

private:
    platform::Status Fail(int err, const char* what) {
        const int saved = err != 0 ? err : EINVAL;
        platform::Status failed =
            platform::FromErrno(saved, std::string(what) + ": " + std::strerror(saved));
        Stop();
        return failed;
    }

    udev* u = nullptr;
    udev_monitor* monitor = nullptr;
    const char* source = "kernel";
    bool overflow = false;
};

}  // namespace

std::unique_ptr<HidBackend> MakeHidrawBackend(DescriptorParser parse) {
    return std::make_unique<HidrawBackend>(parse);
}
std::unique_ptr<DeviceWatcher> MakeUdevWatcher() { return std::make_unique<UdevWatcher>(); }

}  // namespace hid

namespace hid {

std::unique_ptr<HidBackend> MakeSystemHidBackend(DescriptorParser parse) { return MakeHidrawBackend(parse); }
std::unique_ptr<DeviceWatcher> MakeSystemDeviceWatcher() { return MakeUdevWatcher(); }
const char* SystemHidName() { return "hidraw"; }

}  // namespace hid
