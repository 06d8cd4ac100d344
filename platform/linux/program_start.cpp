/*
 * Process start-up helpers for signals, arguments, language and the executable's path.
 */
#include "platform/program_start.h"

#include "platform/language.h"

#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace platform {

namespace {

void SetStopRequests(int how) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    // Changes the calling thread's mask only; threads it creates later inherit it. A signal that
    // arrives while blocked stays pending and is delivered after the release.
    pthread_sigmask(how, &set, nullptr);
}

}  // namespace

void HoldStopRequests() { SetStopRequests(SIG_BLOCK); }

void ReleaseStopRequests() { SetStopRequests(SIG_UNBLOCK); }

void IgnoreBrokenPipe() { signal(SIGPIPE, SIG_IGN); }

std::vector<std::string> ProgramArguments(int argc, char** argv) { return {argv, argv + argc}; }

void WipeOptionValuesInProcessCommandLine(char) {}

void UseUtf8Console() {}

Language ProgramLanguage() { return LanguageFromEnvironment(); }

std::string ExecutablePath(const char* argv0) {
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    // readlink adds no terminator, so the returned length bounds the string. On failure argv0 is
    // used, then a fixed name.
    if (n > 0) return std::string(buffer, static_cast<size_t>(n));
    return argv0 != nullptr ? argv0 : "orvelbridge";
}

}  // namespace platform
