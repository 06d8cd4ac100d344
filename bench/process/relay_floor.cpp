// The floor the daemon is measured against: the least a relay of the same
// frames can do. A producer thread appends fixed frames to a locked queue at
// a given rate and signals an eventfd when the queue turns non-empty; the
// sender thread waits on the eventfd and the client sockets, takes whatever
// is queued in one step and writes it to every client in turn, in sends of
// at most 16 KB: the same bytes to each, as a fan-out with no per-client
// state but the socket.
//
//   relay_floor PORT GROUPS_PER_SECOND(0: unpaced) FRAME_BYTES [CLIENTS]
//
// Serves CLIENTS clients (default 1) on 127.0.0.1:PORT once all have
// connected, and exits when the last one leaves.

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

#include "platform/sockets/portable_socket.h"

namespace {
constexpr size_t kMaxQueued = 65536;
constexpr size_t kMaxWrite = 16 * 1024;
constexpr size_t kMaxClients = 64;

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

// Every client still served gets the bytes; one that fails is dropped.
void SendToAll(std::vector<int>& clients, const std::vector<char>& out) {
    for (int& fd : clients)
        if (fd >= 0 && !SendAll(fd, out.data(), out.size())) {
            close(fd);
            fd = -1;
        }
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: relay_floor PORT GROUPS_PER_SECOND FRAME_BYTES [CLIENTS]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const double rate = std::atof(argv[2]);
    const size_t frameBytes = static_cast<size_t>(std::atoi(argv[3]));
    const size_t count = argc == 5 ? static_cast<size_t>(std::atoi(argv[4])) : 1;
    if (count < 1 || count > kMaxClients) {
        std::fprintf(stderr, "relay_floor: CLIENTS is 1 to %zu\n", kMaxClients);
        return 2;
    }
    platform::SocketAddress where;
    platform::ParseAddress("127.0.0.1", static_cast<uint16_t>(port), where);
    const portable_socket::NativeAddress address = portable_socket::ToNative(where);
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(listener, address.Get(), address.length) != 0 || listen(listener, SOMAXCONN) != 0) {
        std::perror("relay_floor: listen");
        return 1;
    }
    std::vector<int> clients;
    while (clients.size() < count) {
        const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) return 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        clients.push_back(client);
    }

    Queue q;
    std::atomic<bool> stop{false};
    std::thread producer(Produce, std::ref(q), rate, frameBytes, std::cref(stop));
    std::deque<std::string> taken;
    std::vector<char> out;
    out.reserve(kMaxWrite);
    std::vector<pollfd> p(count + 1);
    for (size_t left = count; left > 0;) {
        p[0] = {q.signal, POLLIN, 0};
        for (size_t i = 0; i < count; ++i) p[i + 1] = {clients[i], POLLIN, 0};  // poll skips a closed one (-1)
        poll(p.data(), p.size(), -1);
        for (size_t i = 0; i < count; ++i) {
            if (p[i + 1].revents == 0 || clients[i] < 0) continue;
            char sink[256];
            const ssize_t n = recv(clients[i], sink, sizeof sink, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                close(clients[i]);
                clients[i] = -1;
            }
        }
        left = 0;
        for (const int fd : clients) left += fd >= 0 ? 1 : 0;
        if (p[0].revents == 0) continue;
        uint64_t signalled = 0;
        if (read(q.signal, &signalled, sizeof signalled) < 0) {
        }
        {
            std::lock_guard<std::mutex> hold(q.lock);
            taken.swap(q.frames);
        }
        for (const std::string& f : taken) {
            if (out.size() + f.size() > kMaxWrite) {
                SendToAll(clients, out);
                out.clear();
            }
            out.insert(out.end(), f.begin(), f.end());
        }
        taken.clear();
        SendToAll(clients, out);
        out.clear();
    }
    stop = true;
    producer.join();
    close(listener);
    close(q.signal);
    return 0;
}
