/*
 * Runs a program with an empty environment and blocks until it ends; true means it was started,
 * whatever its exit status.
 */
#include "platform/process.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

namespace platform {

bool RunAndWait(const std::string& program, const std::vector<std::string>& argv) {
    // posix_spawn wants non-const pointers, so args points into these copies, which must outlive
    // the call.
    std::vector<std::string> copies(argv);
    std::vector<char*> args;
    for (std::string& a : copies) args.push_back(a.data());
    args.push_back(nullptr);
    char* envp[] = {nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, args.data(), envp) != 0) {
        return false;
    }
    int status = 0;
    // A signal may interrupt the wait; EINTR starts it again.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

}  // namespace platform
