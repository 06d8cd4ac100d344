// A minimal Type=notify service for proving the system-test runners: it
// optionally listens on a TCP port and greets every client with one line,
// tells systemd READY=1 (with a status text) once it listens, and
// STOPPING=1 when SIGTERM arrives. Speaks the notify protocol directly so the
// smoke test does not depend on anything the project builds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void OnTerm(int) { stopRequested = 1; }

// Returns false only when a notify socket is set but the message cannot go out.
bool Notify(const std::string& message) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || *path == '\0') return true;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t n = std::strlen(path);
  if (n >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path, n);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
  const ssize_t sent = sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&addr), len);
  close(fd);
  return sent == static_cast<ssize_t>(message.size());
}

int Listen(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--port N]\n", argv[0]);
      return 2;
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  struct sigaction sa{};
  sa.sa_handler = OnTerm;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  int listener = -1;
  if (port > 0) {
    listener = Listen(port);
    if (listener < 0) {
      std::perror("notify-standin: listen");
      return 1;
    }
  }
  const std::string status = port > 0 ? "serving on " + std::to_string(port) : "serving";
  if (!Notify("READY=1\nSTATUS=" + status)) {
    std::perror("notify-standin: notify");
    return 1;
  }
  std::printf("notify-standin: ready, %s\n", status.c_str());
  const std::string greeting = "orvel-standin " + std::to_string(getpid()) + "\n";
  while (stopRequested == 0) {
    pollfd pfd{listener, POLLIN, 0};
    // poll() on a negative fd just sleeps: the loop then only waits for SIGTERM.
    if (poll(&pfd, 1, 100) > 0 && (pfd.revents & POLLIN) != 0) {
      const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        (void)!write(client, greeting.data(), greeting.size());
        close(client);
        std::printf("notify-standin: greeted a client\n");
      }
    }
  }
  Notify("STOPPING=1");
  if (listener >= 0) close(listener);
  std::printf("notify-standin: stopping on SIGTERM\n");
  return 0;
}
