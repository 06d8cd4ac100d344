#pragma once

#include <unistd.h>

#include <utility>

namespace platform {

// Owns one file descriptor (-1 for none) and closes it when it goes.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int Get() const { return fd; }
    bool Valid() const { return fd >= 0; }
    // Hands the descriptor over; this object then owns none.
    int Release() { return std::exchange(fd, -1); }
    void Reset(int value = -1) {
        if (fd >= 0) ::close(fd);
        fd = value;
    }

private:
    int fd;
};

}  // namespace platform
