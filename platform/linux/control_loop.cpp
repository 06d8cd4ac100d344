// The control loop on Linux: the stop requests are signals read through a
// signalfd, the sources are descriptors, and one poll() waits on them with
// an eventfd for the end and one that wakes it when the sources change.
#include "platform/control_loop.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/linux/errno_status.h"
#include "platform/watched_sources.h"
#include "platform/win32_error.h"

namespace platform {

namespace {

int SignalOf(StopRequest request) {
    switch (request) {
        case StopRequest::Interrupt: return SIGINT;
        case StopRequest::Terminate: return SIGTERM;
        case StopRequest::Hangup: break;
    }
    return SIGHUP;
}

StopRequest RequestOf(uint32_t signal) {
    return signal == SIGINT    ? StopRequest::Interrupt
           : signal == SIGTERM ? StopRequest::Terminate
                               : StopRequest::Hangup;
}

void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

void WriteOne(Waitable eventFd) {
    const uint64_t one = 1;
    (void)!write(static_cast<int>(eventFd.Native()), &one, sizeof one);
}

class SignalFdControlLoop final : public ControlLoop {
public:
    ~SignalFdControlLoop() override { Close(); }

    Status Open(std::initializer_list<StopRequest> requests) override {
        Close();
        sigset_t set;
        sigemptyset(&set);
        for (const StopRequest r : requests) sigaddset(&set, SignalOf(r));
        // Blocked for this thread and every thread it starts afterwards, so
        // no thread of the process ever takes them by default.
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        signals = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
        if (signals >= 0) ended = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        int woken = ended >= 0 ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
        if (woken < 0) {
            const Status failed = FromErrno(errno, "taking the stop requests");
            Close();
            return failed;
        }
        sources.SetWake(Waitable(woken));
        return Status::Ok();
    }

    void Run(const std::function<void(StopRequest)>& onRequest) override {
        bool over = false;
        while (!over) {
            const WatchedSources::Round round = sources.List(SIZE_MAX);
            std::vector<pollfd> fds = {{signals, POLLIN, 0}, {ended, POLLIN, 0}, {-1, POLLIN, 0}};
            if (round.wake) fds[2].fd = static_cast<int>(round.wake->Native());
            for (const Waitable source : round.sources)
                fds.push_back({static_cast<int>(source.Native()), POLLIN, 0});
            if (poll(fds.data(), fds.size(), -1) < 0) continue;  // EINTR
            if (fds[0].revents & POLLIN) {
                signalfd_siginfo info;
                while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                    onRequest(RequestOf(info.ssi_signo));
            }
            if (fds[2].revents & POLLIN) {
                uint64_t count = 0;
                (void)!read(fds[2].fd, &count, sizeof count);
            }
            for (size_t i = 3; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                const int id = round.ids[i - 3];
                // A closed descriptor would wake every poll from now on: it
                // is dropped. POLLERR is not a reason: a netlink socket that
                // fell behind reports it once (ENOBUFS) and then works again,
                // and the source's own reader is the one to take the error.
                if (fds[i].revents & POLLNVAL)
                    sources.Drop(id);
                else
                    sources.Ready(id);
            }
            over = (fds[1].revents & POLLIN) != 0;
        }
    }

    void End() override {
        if (ended < 0) return;
        const uint64_t one = 1;
        while (write(ended, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

    void Close() override {
        CloseFd(signals);
        CloseFd(ended);
        if (const auto wake = sources.TakeWake()) close(static_cast<int>(wake->Native()));
    }

    int AddSource(Waitable source, std::function<void()> onReady) override {
        return sources.Add(source, std::move(onReady));
    }

    void RemoveSource(int id) override { sources.Remove(id); }

private:
    // Set by Open and Close, which run before the threads that use them
    // start and after they have ended.
    int signals = -1;
    int ended = -1;  // readable once End was called
    // Their wake object is an eventfd, open while the loop may wait.
    WatchedSources sources{&WriteOne};
};

}  // namespace

std::unique_ptr<ControlLoop> MakeControlLoop() { return std::make_unique<SignalFdControlLoop>(); }

}  // namespace platform
