// orvel-sim: the simulated Orvel receiver as a real virtual HID device
// through /dev/uhid, so that the daemon (or anything else) can meet it through
// hidraw. Needs root, or write access to /dev/uhid.
//
// It prints one line per event on standard output: created, opened, closed,
// every feature report written, unplugged, replugged.

#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "orvel_ids.h"
#include "sim/sim_receiver.h"

namespace {

// The handler does nothing but set this flag, since little else may be done inside a signal
// handler. The main loop tests it at the top of each pass, so a stop still runs through the
// removal of the device at the end of main. A signal that lands just after the test is noticed
// when poll returns, at most a second later.
volatile std::sig_atomic_t stopRequested = 0;
void OnSignal(int) { stopRequested = 1; }

void Usage(FILE* out) {
    std::fprintf(
        out,
        "usage: orvel-sim [--ids VVVV:PPPP] [--name TEXT] [--phys TEXT] <file|demo>[,key=value...]\n"
        "  A virtual Orvel receiver on /dev/uhid (needs root). Run one per receiver;\n"
        "  give each its own serial= so that orvelbridge -device: tells them apart.\n"
        "  <file> is an RDS group log (RDS Spy .spy or plain hex) or a hid-recorder file;\n"
        "  keys: speed= option= report3= status= loop= unplug= replug= debug= serial=\n"
        "  --ids   USB identifiers in hex (default %s:%s)\n"
        "  --phys  where it claims to be plugged in (default orvel-sim/<pid>)\n",
        ORVEL_VENDOR_ID_HEX, ORVEL_PRODUCT_ID_HEX);
}

// The trailing %c catches anything after the second number: "1234:abcd" converts two fields and
// passes, "1234:abcdz" converts three and is refused, as is "12345:1" for exceeding 16 bits. On
// failure vendor and product keep their earlier values.
bool ParseIds(const char* text, uint16_t& vendor, uint16_t& product) {
    unsigned v = 0;
    unsigned p = 0;
    char extra = 0;
    if (std::sscanf(text, "%x:%x%c", &v, &p, &extra) != 2 || v > 0xFFFF || p > 0xFFFF) return false;
    vendor = static_cast<uint16_t>(v);
    product = static_cast<uint16_t>(p);
    return true;
}

// Owns the /dev/uhid descriptor and the one virtual device made through it. OpenNode must succeed
// before Create; after that Create and Destroy may alternate on the same descriptor, which is how
// an unplug and replug are played.
class Uhid {
public:
    ~Uhid() {
        // Destroy writes to the descriptor, so it has to come before the close.
        Destroy();
        if (fd >= 0) close(fd);
    }
    bool OpenNode() {
        fd = open("/dev/uhid", O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "orvel-sim: cannot open /dev/uhid: %s\n", std::strerror(errno));
            return false;
        }
        return true;
    }
    int Fd() const { return fd; }
    bool Created() const { return created; }

    bool Create(const std::string& name, const std::string& phys, const std::string& serial,
                uint16_t vendor, uint16_t product) {
        uhid_event ev{};
        ev.type = UHID_CREATE2;
        // snprintf cuts a text that is too long to its field and still terminates it.
        std::snprintf(reinterpret_cast<char*>(ev.u.create2.name), sizeof ev.u.create2.name, "%s",
                      name.c_str());
        std::snprintf(reinterpret_cast<char*>(ev.u.create2.phys), sizeof ev.u.create2.phys, "%s",
                      phys.c_str());
        std::snprintf(reinterpret_cast<char*>(ev.u.create2.uniq), sizeof ev.u.create2.uniq, "%s",
                      serial.c_str());
        const auto& descriptor = sim::ReceiverModel::Descriptor();
        ev.u.create2.rd_size = static_cast<uint16_t>(descriptor.size());
        std::memcpy(ev.u.create2.rd_data, descriptor.data(), descriptor.size());
        ev.u.create2.bus = 0x03;  // USB
        ev.u.create2.vendor = vendor;
        ev.u.create2.product = product;
        ev.u.create2.version = 0x0100;
        // Only a fully written event counts as a device, so after a failure Created() stays false
        // and Destroy has nothing to undo.
        created = Send(ev);
        return created;
    }
    void Destroy() {
        // Makes a second call harmless: main destroys the device itself, and the destructor then
        // calls this again.
        if (!created) return;
        uhid_event ev{};
        ev.type = UHID_DESTROY;
        Send(ev);
        created = false;
    }
    bool Input(const std::vector<uint8_t>& report) {
        uhid_event ev{};
        ev.type = UHID_INPUT2;
        const size_t n = std::min(report.size(), sizeof ev.u.input2.data);
        ev.u.input2.size = static_cast<uint16_t>(n);
        std::memcpy(ev.u.input2.data, report.data(), n);
        return Send(ev);
    }
    // The kernel takes each write as one whole event, so a short write is a failure and the rest
    // is not sent after it. Only an interrupted write is repeated. A short write sets no errno,
    // hence its own text.
    bool Send(const uhid_event& ev) {
        for (;;) {
            const ssize_t n = write(fd, &ev, sizeof ev);
            if (n == static_cast<ssize_t>(sizeof ev)) return true;
            if (n < 0 && errno == EINTR) continue;
            std::fprintf(stderr, "orvel-sim: write to /dev/uhid failed: %s\n",
                         n < 0 ? std::strerror(errno) : "short write");
            return false;
        }
    }

private:
    int fd = -1;
    bool created = false;
};

// fmt is a printf format with at most one %s; without one the extra argument is ignored. The flush
// lets a program reading through a pipe see each line as it happens.
void Say(const char* fmt, const std::string& text = std::string()) {
    std::printf(fmt, text.c_str());
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

// After the setup a single thread does everything: each pass carries out a due unplug or replug,
// sends at most one report, then waits for one kernel event and answers it. The exit status is 2
// for a bad command line or source, 1 for a failing device and 0 otherwise.
int main(int argc, char** argv) {
    uint16_t vendor = kOrvelVendorId;
    uint16_t product = kOrvelProductId;
    std::string name = "Orvel simulated receiver";
    std::string phys = "orvel-sim/" + std::to_string(static_cast<int>(getpid()));
    const char* spec = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option given last, without its value, fails this test, matches no later branch
        // because it begins with a dash, and ends in the usage text. So does a second source
        // argument.
        if (arg == "--ids" && i + 1 < argc) {
            if (!ParseIds(argv[++i], vendor, product)) {
                std::fprintf(stderr, "orvel-sim: --ids wants VVVV:PPPP in hex, not %s\n", argv[i]);
                return 2;
            }
        } else if (arg == "--name" && i + 1 < argc) {
            name = argv[++i];
        } else if (arg == "--phys" && i + 1 < argc) {
            phys = argv[++i];
        } else if (arg == "-h" || arg == "--help") {
            Usage(stdout);
            return 0;
        } else if (spec == nullptr && !arg.empty() && arg[0] != '-') {
            spec = argv[i];
        } else {
            Usage(stderr);
            return 2;
        }
    }
    if (spec == nullptr) {
        Usage(stderr);
        return 2;
    }

    sim::SimConfig config;
    sim::Source source;
    std::string error;
    if (!sim::ParseSpec(spec, config, error) || !sim::LoadSource(config, source, error)) {
        std::fprintf(stderr, "orvel-sim: %s\n", error.c_str());
        return 2;
    }
    sim::ReceiverModel model(config, source);

    // The zeroed flags leave out SA_RESTART, so a signal interrupts a waiting call with EINTR and
    // the loop gets back to its test of stopRequested.
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // A reader of standard output that goes away then makes the printing fail instead of killing
    // the process.
    std::signal(SIGPIPE, SIG_IGN);

    Uhid uhid;
    if (!uhid.OpenNode() || !uhid.Create(name, phys, config.serial, vendor, product)) return 1;
    char ids[32];
    std::snprintf(ids, sizeof ids, "%04x:%04x", vendor, product);
    Say("orvel-sim: created %s", std::string(ids) + " serial " + config.serial);

    using Clock = sim::SimClock;
    // Stands for "not scheduled". Being the largest time, it drops out of std::min without a
    // special case.
    constexpr auto kNever = Clock::time_point::max();
    constexpr auto kFirstReportAfterOpen = std::chrono::milliseconds(100);
    bool opened = false;
    auto unplugAt = kNever;
    auto replugAt = kNever;
    int status = 0;

    while (!stopRequested) {
        const auto now = Clock::now();
        if (uhid.Created() && now >= unplugAt) {
            uhid.Destroy();
            // Reports stay off after a replug until the kernel sends a new UHID_OPEN.
            opened = false;
            unplugAt = kNever;
            Say("orvel-sim: unplugged");
            if (config.replugMs == 0) break;
            replugAt = now + std::chrono::milliseconds(config.replugMs);
        }
        if (!uhid.Created() && now >= replugAt) {
            replugAt = kNever;
            // The model is powered on before the device exists again, so no request can reach it
            // in its earlier state.
            model.PowerOn();
            if (!uhid.Create(name, phys, config.serial, vendor, product)) {
                status = 1;
                break;
            }
            Say("orvel-sim: replugged");
        }

        auto wake = std::min(unplugAt, replugAt);
        if (opened) {
            std::vector<uint8_t> report;
            auto next = kNever;
            // When a report was due, next is replaced by now, which makes the poll below return at
            // once: kernel events are still looked at between two reports of a burst. Otherwise
            // next holds the time the model gave.
            if (model.NextReport(now, report, next)) {
                if (!uhid.Input(report)) {
                    status = 1;
                    break;
                }
                // As fast as possible still leaves the kernel's queue a breath.
                next = config.speed <= 0 ? now + std::chrono::milliseconds(1) : now;
            }
            wake = std::min(wake, next);
        }
        int timeout = -1;
        if (wake != kNever) {
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
            // A time already past becomes 0, because poll takes a negative timeout as endless. A
            // long wait is cut into slices: 2500 ms left gives 1000, and the next pass computes
            // the remainder afresh.
            timeout = static_cast<int>(std::clamp<long long>(ms, 0, 1000));
        } else {
            timeout = 1000;
        }
        pollfd p{uhid.Fd(), POLLIN, 0};
        const int r = poll(&p, 1, uhid.Created() ? timeout : std::max(timeout, 0));
        if (r < 0) {
            if (errno == EINTR) continue;
            std::perror("orvel-sim: poll");
            status = 1;
            break;
        }
        if (r == 0 || (p.revents & POLLIN) == 0) continue;
        uhid_event ev{};
        const ssize_t n = read(uhid.Fd(), &ev, sizeof ev);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            std::perror("orvel-sim: read /dev/uhid");
            status = 1;
            break;
        }
        switch (ev.type) {
            case UHID_OPEN:
                opened = true;
                // The kernel tells a device it is open before it adds the
                // opener to the readers its reports go to; a report sent at
                // once can reach nobody, and the reader then starts at the
                // log's second group. A real receiver, too, takes a moment
                // after being opened before its first group.
                model.Start(Clock::now() + kFirstReportAfterOpen);
                // Counted from the latest open, and not cancelled by a close: with unplug=5000, an
                // open at 0 s and another at 3 s put the unplug at 8 s.
                if (config.unplugMs != 0)
                    unplugAt = Clock::now() + std::chrono::milliseconds(config.unplugMs);
                Say("orvel-sim: opened");
                break;
            case UHID_CLOSE:
                opened = false;
                Say("orvel-sim: closed");
                break;
            case UHID_GET_REPORT: {
                const uint32_t id = ev.u.get_report.id;
                const bool feature = ev.u.get_report.rtype == UHID_FEATURE_REPORT;
                // The model receives a buffer holding just the report number and puts its answer
                // in the same buffer.
                std::vector<uint8_t> report = {ev.u.get_report.rnum};
                const bool ok = feature && model.GetFeature(report);
                uhid_event reply{};
                reply.type = UHID_GET_REPORT_REPLY;
                reply.u.get_report_reply.id = id;
                if (ok) {
                    const size_t size =
                        std::min(report.size(), sizeof reply.u.get_report_reply.data);
                    reply.u.get_report_reply.size = static_cast<uint16_t>(size);
                    std::memcpy(reply.u.get_report_reply.data, report.data(), size);
                } else {
                    // A refusal is answered too, since the requester is kept waiting for a reply
                    // carrying its id.
                    reply.u.get_report_reply.err = EIO;
                }
                uhid.Send(reply);
                break;
            }
            case UHID_SET_REPORT: {
                const uint32_t id = ev.u.set_report.id;
                const bool feature = ev.u.set_report.rtype == UHID_FEATURE_REPORT;
                const size_t size =
                    std::min<size_t>(ev.u.set_report.size, sizeof ev.u.set_report.data);
                const bool ok = feature && size > 0 && model.SetFeature(ev.u.set_report.data, size);
                // Refused feature writes are printed as well; other report types get the error
                // reply without a line.
                if (feature) {
                    std::printf("orvel-sim: feature write %s%s\n",
                                sim::HexBytes(ev.u.set_report.data, size).c_str(),
                                ok ? "" : " (refused)");
                    std::fflush(stdout);
                }
                uhid_event reply{};
                reply.type = UHID_SET_REPORT_REPLY;
                reply.u.set_report_reply.id = id;
                reply.u.set_report_reply.err = ok ? 0 : EIO;
                uhid.Send(reply);
                break;
            }
            default: break;  // START, STOP, OUTPUT: nothing to do
        }
    }
    // Does nothing if an unplug without replug ended the loop, as the device is already destroyed.
    uhid.Destroy();
    Say("orvel-sim: gone");
    return status;
}
