#pragma once

#include <cstdio>
#include <string>

#include "tools/uecp-monitor/group_port_client.h"
#include "rds/decoder.h"
#include "tools/uecp-monitor/rds_view.h"

// uecp-monitor --decode: feeds the group port's messages to the decoder and
// shows the result, redrawn in place on a terminal (plain ANSI), otherwise
// as one line per change.
class DecodeSession {
public:
    DecodeSession(FILE* out, bool terminal) : out(out), terminal(terminal) {}

    void Take(const uecpclient::Message& m);
    // Redraws a terminal whose view changed, at most every 200 ms; nowMs is
    // any monotonic millisecond count.
    void Refresh(long long nowMs);
    // The last picture, and in line mode the totals.
    void Finish();

private:
    void Draw();

    FILE* out;
    bool terminal;
    rds::Decoder decoder;
    rds::ChangeLog changes;
    std::string receiver;
    bool dirty = false;
    bool cleared = false;
    long long lastDrawMs = -1000000;
};

// The receiver status of a status message as the plain monitor shows it,
// e.g. "PI D0B7 value 1017000 s0 0x01 s1 0x28".
std::string ReceiverLine(const uecpclient::Message& m);
