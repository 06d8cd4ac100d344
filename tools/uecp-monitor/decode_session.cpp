/*
 * Turns received messages into a view of what the RDS decoder knows. Take feeds groups to the
 * decoder and keeps the latest receiver status line. On a terminal it only marks the view dirty,
 * and Refresh later has Draw repaint it; on other output Take itself writes the changed lines at
 * once.
 */
#include "tools/uecp-monitor/decode_session.h"

std::string ReceiverLine(const uecpclient::Message& m) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "PI %04X value %u s0 0x%02X s1 0x%02X", m.pi, m.statusValue, m.status0,
                  m.status1);
    return buf;
}

void DecodeSession::Take(const uecpclient::Message& m) {
    if (!m.crcOk || !m.lengthOk) return;
    if (m.kind == uecpclient::Kind::Group) {
        // The short form carries no error flags, so its blocks are fed as error-free.
        decoder.Feed(m.blocks, m.longForm ? m.errors : 0u);
        dirty = true;
    } else if (m.kind == uecpclient::Kind::Status) {
        receiver = ReceiverLine(m);
        dirty = true;
    }
    if (!terminal) {
        for (const std::string& line : changes.Lines(decoder, receiver)) std::fprintf(out, "%s\n", line.c_str());
        std::fflush(out);
    }
}

void DecodeSession::Draw() {
    // Home, each line cleared to its end, then the rest of the screen: no
    // flicker from clearing everything first.
    std::string frame = cleared ? "\x1b[H" : "\x1b[H\x1b[2J";
    cleared = true;
    for (const std::string& line : rds::Screen(decoder, receiver)) frame += line + "\x1b[K\n";
    frame += "\x1b[J";
    std::fputs(frame.c_str(), out);
    std::fflush(out);
    dirty = false;
}

void DecodeSession::Refresh(long long nowMs) {
    // A change that comes too early leaves dirty set, so a later call draws it. lastDrawMs starts
    // far below zero, which lets the first draw through even at nowMs 0.
    if (!terminal || !dirty || nowMs - lastDrawMs < 200) return;
    lastDrawMs = nowMs;
    Draw();
}

void DecodeSession::Finish() {
    if (terminal) {
        Draw();
        return;
    }
    std::fprintf(out, "%s\n%s\n", rds::GroupCountLine(decoder).c_str(), rds::ErrorRateLine(decoder).c_str());
    std::fflush(out);
}
