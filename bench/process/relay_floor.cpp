// The floor the daemon is measured against: the least a relay of the same
// frames can do. A producer thread appends fixed frames to a locked queue at
// a given rate and signals an eventfd when the queue turns non-empty; the
// sender thread waits on the eventfd and the client socket, takes whatever
// is queued in one step and writes it in one send of at most 16 KB.
//
//   relay_floor PORT GROUPS_PER_SECOND(0: unpaced) FRAME_BYTES
//
// Serves one client on 127.0.0.1:PORT, then exits when it leaves.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {
constexpr size_t kMaxQueued = 65536;
constexpr size_t kMaxWrite = 16 * 1024;

struct Queue {
    std::mutex lock;
    std::deque<std::string> frames;
    int signal = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
};

void Produce(Queue& q, double rate, size_t frameBytes, const std::atomic<bool>& stop) {
    std::string frame(frameBytes, '\x11');
    frame.front() = '\xFE';
    frame.back() = '\xFF';
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        if (rate > 0)
            std::this_thread::sleep_until(start + std::chrono::nanoseconds(static_cast<int64_t>(
                                                      1e9 * static_cast<double>(i) / rate)));
        bool wasEmpty = false;
        // A full queue makes the producer wait rather than drop: the floor
        // is lossless by construction.
        for (bool queued = false; !queued && !stop.load(std::memory_order_relaxed);) {
            std::unique_lock<std::mutex> hold(q.lock);
            if (q.frames.size() >= kMaxQueued) {
                hold.unlock();
                std::this_thread::yield();
                continue;
            }
            wasEmpty = q.frames.empty();
            q.frames.push_back(frame);
            queued = true;
        }
        if (wasEmpty) {
            const uint64_t one = 1;
            if (write(q.signal, &one, sizeof one) < 0) {
            }
        }
    }
}

bool SendAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                poll(&p, 1, -1);
                continue;
            }
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: relay_floor PORT GROUPS_PER_SECOND FRAME_BYTES\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const double rate = std::atof(argv[2]);
    const size_t frameBytes = static_cast<size_t>(std::atoi(argv[3]));
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener, 1) != 0) {
        std::perror("relay_floor: listen");
        return 1;
    }
    const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) return 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    Queue q;
    std::atomic<bool> stop{false};
    std::thread producer(Produce, std::ref(q), rate, frameBytes, std::cref(stop));
    std::deque<std::string> taken;
    std::vector<char> out;
    out.reserve(kMaxWrite);
    for (;;) {
        pollfd p[2] = {{q.signal, POLLIN, 0}, {client, POLLIN, 0}};
        poll(p, 2, -1);
        if (p[1].revents != 0) {
            char sink[256];
            if (recv(client, sink, sizeof sink, 0) <= 0) break;
        }
        if (p[0].revents == 0) continue;
        uint64_t count = 0;
        if (read(q.signal, &count, sizeof count) < 0) {
        }
        {
            std::lock_guard<std::mutex> hold(q.lock);
            taken.swap(q.frames);
        }
        bool ok = true;
        for (const std::string& f : taken) {
            if (out.size() + f.size() > kMaxWrite) {
                ok = SendAll(client, out.data(), out.size());
                out.clear();
            }
            out.insert(out.end(), f.begin(), f.end());
        }
        taken.clear();
        if (ok) ok = SendAll(client, out.data(), out.size());
        out.clear();
        if (!ok) break;
    }
    stop = true;
    producer.join();
    close(client);
    close(listener);
    close(q.signal);
    return 0;
}
