// uecp-monitor: connects to a group port and prints one line per message,
// or with --decode what the groups say.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "tools/uecp-monitor/decode_session.h"
#include "tools/uecp-monitor/group_port_client.h"

namespace {

const char kUsage[] =
    "usage: uecp-monitor [options] [HOST] [PORT]\n"
    "Connects to a group port (default 127.0.0.1 6666) and prints one line per\n"
    "message received: its frame's SQC and the message decoded.\n"
    "\n"
    "  --decode          decode the groups: PI, PS, RadioText, PTY, TP/TA, clock\n"
    "                    time, alternative frequencies, group counts, block\n"
    "                    errors, receiver status; redrawn in place on a\n"
    "                    terminal, one line per change otherwise\n"
    "  --hex             print groups as \"AAAA BBBB CCCC DDDD\" (\"----\" for a\n"
    "                    block received with errors), other messages as % lines\n"
    "  --send COMMAND    send a command after connecting (may be repeated):\n"
    "                      write3 VALUE | write12-6 on|off MODE | request56 |\n"
    "                      request60 | raw HEXBYTES\n"
    "  --count N         exit after N messages\n"
    "  --duration S      exit after S seconds\n"
    "  --reconnect       connect again (once a second) when the connection\n"
    "                    cannot be made or is lost\n"
    "  --help            this text\n";

// Accepts a whole decimal number up to max. strtoul reports overflow only through errno, which
// must therefore be cleared first, and it would accept "-1" and wrap it to a huge value, hence the
// test for a minus. The end test refuses "12x". v is written even on failure, so callers must go
// by the result.
bool ParseNumber(const char* s, unsigned long max, unsigned long& v) {
    char* end = nullptr;
    errno = 0;
    v = std::strtoul(s, &end, 10);
    return *s != '\0' && *end == '\0' && errno == 0 && v <= max && s[0] != '-';
}

}  // namespace

// Reads the options, then runs two nested loops: the outer one makes a connection and sends the
// commands, the inner one reads messages until a limit, a stop request or the end of the
// connection. The exit code is 0 for a limit or a stop, 1 for a lost connection, 2 for one that
// could not be made and 64 for wrong usage.
int main(int argc, char** argv) {
    bool hex = false;
    bool decode = false;
    bool reconnect = false;
    unsigned long count = 0;
    unsigned long duration = 0;
    std::vector<std::vector<unsigned char>> commands;
    std::vector<std::string> positional;

    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves i past the option's argument, so the loop does not take it for an option of its
        // own. It ends the program when no argument follows.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "uecp-monitor: %s needs a value\n%s", name, kUsage);
                std::exit(64);
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--decode") {
            decode = true;
        } else if (a == "--hex") {
            hex = true;
        } else if (a == "--reconnect") {
            reconnect = true;
        } else if (a == "--send") {
            std::vector<unsigned char> field;
            std::string error;
            // Commands are parsed before any connection is made, so a mistyped one fails at once
            // and only finished fields are kept.
            if (!uecpclient::ParseCommand(value("--send"), field, error)) {
                std::fprintf(stderr, "uecp-monitor: --send: %s\n", error.c_str());
                return 64;
            }
            commands.push_back(field);
        } else if (a == "--count") {
            if (!ParseNumber(value("--count"), 0xFFFFFFFFul, count) || count == 0) {
                std::fprintf(stderr, "uecp-monitor: --count takes a number above 0\n");
                return 64;
            }
        } else if (a == "--duration") {
            if (!ParseNumber(value("--duration"), 86400ul * 365, duration) || duration == 0) {
                std::fprintf(stderr, "uecp-monitor: --duration takes a number of seconds above 0\n");
                return 64;
            }
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "uecp-monitor: unknown option %s\n%s", a.c_str(), kUsage);
            return 64;
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() > 2) {
        std::fprintf(stderr, "uecp-monitor: too many arguments\n%s", kUsage);
        return 64;
    }
    const std::string host = positional.empty() ? "127.0.0.1" : positional[0];
    unsigned long port = 6666;
    // The default port stays in place unless a second positional argument replaces it.
    if (positional.size() == 2 && (!ParseNumber(positional[1].c_str(), 65535, port) || port == 0)) {
        std::fprintf(stderr, "uecp-monitor: the port must be a number from 1 to 65535\n");
        return 64;
    }

    if (decode && hex) {
        std::fprintf(stderr, "uecp-monitor: --decode and --hex cannot be combined\n");
        return 64;
    }

    // Ctrl+C ends the monitor the way the other limits do, after the
    // decoder's last picture.
    if (!platform::CatchStopRequests()) {
        std::fprintf(stderr, "uecp-monitor: cannot take Ctrl+C; it will end the monitor at once\n");
    }
    auto interrupted = [] { return platform::StopWasRequested(); };

    using Steady = std::chrono::steady_clock;
    const auto deadline = Steady::now() + std::chrono::seconds(duration);
    // The longest wait for the next read, capped at 200 ms so that stop requests and pending
    // redraws are noticed even when nothing arrives. With 1350 ms left it gives 200, with 150 left
    // 150, and after the deadline 0. Without --duration the deadline means nothing and is not
    // looked at.
    auto remainingMs = [&]() -> int {
        if (duration == 0) return 200;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
        return left <= 0 ? 0 : static_cast<int>(left < 200 ? left : 200);
    };

    const auto startedAt = Steady::now();
    std::unique_ptr<DecodeSession> session;
    if (decode) session = std::make_unique<DecodeSession>(stdout, platform::StandardOutputIsTerminal());
    // Every way out shows the decoder's last picture.
    auto done = [&](int code) {
        if (session) session->Finish();
        return code;
    };
    // Counted from the start of the run on a steady clock, as Refresh needs a count that does not
    // jump when the system time is set.
    auto nowMs = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - startedAt).count();
    };

    uecpclient::Connection connection;
    // Declared outside the loop, so --count covers all connections of a run together.
    unsigned long printed = 0;
    for (;;) {
        std::string error;
        // The same object is used for every attempt; Connect first clears what the previous
        // connection left.
        if (!connection.Connect(host, static_cast<uint16_t>(port), error)) {
            std::fprintf(stderr, "uecp-monitor: %s\n", error.c_str());
            if (!reconnect) return 2;
        } else {
            // Sent again after every reconnect, numbered from 1 each time. A failed send skips the
            // remaining commands, but the read loop still runs and shows whatever arrived.
            for (const auto& field : commands) {
                unsigned char sqc = 0;
                if (!connection.SendMessage(field, &sqc)) break;
                std::fprintf(stderr, "uecp-monitor: sent SQC %u\n", sqc);
            }
            for (;;) {
                if (interrupted()) return done(0);
                // Without --duration remainingMs gives 200, never 0; the first test makes plain
                // that no limit applies.
                if (duration != 0 && remainingMs() == 0) return done(0);
                uecpclient::Message m;
                const auto r = connection.Read(m, remainingMs());
                // Also runs after a timeout. A change held back by the redraw limit would
                // otherwise stay unseen until another message came.
                if (session) session->Refresh(nowMs());
                if (r == uecpclient::Connection::ReadResult::Timeout) continue;
                if (r == uecpclient::Connection::ReadResult::Closed) break;
                if (session) {
                    // Take may only mark the view as changed, so the Refresh after it lets a due
                    // redraw happen now instead of after the next read.
                    session->Take(m);
                    session->Refresh(nowMs());
                } else {
                    std::printf("%s\n", uecpclient::Format(m, hex).c_str());
                    // Output to a pipe or file is buffered in blocks; flushing lets a reader see
                    // each message as it comes.
                    std::fflush(stdout);
                }
                // The counter moves only when --count was given. It counts every message read,
                // including those the decoder skips for a failed check.
                if (count != 0 && ++printed >= count) return done(0);
            }
            std::fprintf(stderr, "uecp-monitor: the connection to %s port %lu was closed\n", host.c_str(), port);
            if (!reconnect) return done(1);
        }
        // One second in ten short sleeps, so a stop request is noticed within about 100 ms.
        for (int i = 0; i < 10 && !interrupted(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Checked here as well because, while no connection can be made, the checks in the inner
        // loop are not reached.
        if (interrupted() || (duration != 0 && remainingMs() == 0)) return done(0);
    }
}
