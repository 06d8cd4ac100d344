#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

// A FIFO planted where a regular file is expected, and a bounded wait for a
// call that might open it: a call still blocked after the wait is released
// by opening the other end, so a failing test ends instead of hanging.
struct PlantedFifo {
    explicit PlantedFifo(std::string p) : path(std::move(p)) { ok = mkfifo(path.c_str(), 0600) == 0; }

    // Runs call on another thread; false when it was still blocked after
    // waitMs (it was then released and its result discarded).
    template <typename F>
    bool ReturnsPromptly(F&& call, int waitMs = 3000) {
        auto done = std::async(std::launch::async, std::forward<F>(call));
        if (done.wait_for(std::chrono::milliseconds(waitMs)) == std::future_status::ready) return true;
        const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) close(writer);
        done.wait();
        return false;
    }

    std::string path;
    bool ok = false;
};
