/*
 * Translates between bytes on the group port's TCP connection and messages. Incoming bytes go from
 * Read to the Assembler, which collects frames, decodes each and queues the result in ready; Read
 * hands out that queue before it touches the socket again. Outgoing commands go from ParseCommand
 * through SendMessage, which numbers them, has MakeFrame wrap them and passes the frame to
 * SendBytes. Format turns a decoded message into one line of text. The queue, the Assembler and
 * the sequence counter belong to one connection and are reset together by Close.
 */
#include "tools/uecp-monitor/group_port_client.h"

#include <cstdio>
#include <cstring>

#include "platform/parse_decimal.h"
#include "platform/socket_address.h"
#include "platform/sockets/portable_socket.h"
#include "tools/uecp-monitor/printf.h"
#include "uecp/frame_encoding.h"
#include "uecp/frame_format.h"
#include "uecp/frame_decoding.h"

namespace uecpclient {
namespace {

// The length test comes first so that the bytes compared after it exist. f[1] is not compared, and
// callers add the exact length they expect.
bool IsMaker(const unsigned char* f, size_t n, unsigned char sub) {
    return n >= 5 && f[0] == 0x2D && f[2] == 0x4B && f[3] == 0x4D && f[4] == sub;
}

// Most significant byte first: 00 0F 84 A8 gives 1017000. The casts matter because shifting a
// promoted int by 24 could reach its sign bit.
uint32_t Get32(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

std::string HexBytes(const std::vector<unsigned char>& bytes) {
    std::string s;
    char b[4];
    for (unsigned char c : bytes) {
        // Four bytes just hold a blank, two digits and the terminator; only the first byte goes
        // without the blank.
        std::snprintf(b, sizeof b, s.empty() ? "%02X" : " %02X", c);
        s += b;
    }
    return s;
}

using monitor::Printf;

}  // namespace

// Each kind is recognised by its leading bytes and its exact length, so the fixed offsets read in
// a branch are known to exist. Whatever matches no branch, an empty field included, stays
// Kind::Other with its bytes kept in field. The frame checks are not known here; the Assembler
// fills them in afterwards.
Message Decode(const unsigned char* f, size_t n, unsigned char sqc) {
    Message m;
    m.sqc = sqc;
    m.field.assign(f, f + n);
    if (n == 3 && f[0] == 0x18) {
        m.kind = f[1] == 0 ? Kind::Acknowledgement : Kind::NegativeAck;
        m.responseCode = f[1];
        // Opening and status messages share the code 0x58, so only the length tells them apart.
        // The opening's option word is split: its high half is in the last two bytes, its low half
        // at 16 and 17. With 00 01 at the end and 00 02 at 16 the word is 0x00010002.
        m.ackSequence = f[2];
    } else if (IsMaker(f, n, 0x58) && n == 86) {
        m.kind = Kind::Opening;
        m.optionWord = (static_cast<uint32_t>(f[84]) << 24) | (static_cast<uint32_t>(f[85]) << 16) |
                       (static_cast<uint32_t>(f[16]) << 8) | f[17];
    } else if (IsMaker(f, n, 0x58) && n == 18) {
        m.kind = Kind::Status;
        m.pi = static_cast<uint16_t>((f[5] << 8) | f[6]);
        m.statusValue = Get32(f + 8);
        m.status0 = f[12];
        m.status1 = f[15];
        m.optionWord = (static_cast<uint32_t>(f[16]) << 8) | f[17];
    } else if (IsMaker(f, n, 0x61) && (n == 13 || n == 14)) {
        m.kind = Kind::Group;
        // Block i starts at byte 5 + 2 * i, high byte first, so block D (i = 3) is bytes 11 and
        // 12. That makes 13 bytes, and the long form adds its error byte at 13.
        for (int i = 0; i < 4; ++i) m.blocks[i] = static_cast<uint16_t>((f[5 + 2 * i] << 8) | f[6 + 2 * i]);
        m.longForm = n == 14;
        m.errors = m.longForm ? f[13] : 0;
    } else if (IsMaker(f, n, 0x55) && n == 10) {
        m.kind = Kind::Reply55;
        m.reply55Value = static_cast<uint16_t>((f[8] << 8) | f[9]);
    } else if (IsMaker(f, n, 0x60) && n == 121) {
        m.kind = Kind::Reply60;
        m.report3Value = Get32(f + 5);
        m.reply60Status = f[22];
    }
    return m;
}

// Bare group lines leave out the SQC and the frame checks; every other line carries both. Callers
// add the line end.
std::string Format(const Message& m, bool hexGroups) {
    std::string line;
    if (m.kind == Kind::Group && hexGroups) {
        for (int i = 0; i < 4; ++i) {
            if (i) line += ' ';
            // Any nonzero error value hides the block, even if its bits are usable. In the short
            // form errors is 0, so all four blocks are printed.
            line += BlockError(m, i) != 0 ? std::string("----") : Printf("%04X", m.blocks[i]);
        }
        return line;
    }
    if (hexGroups) line = "% ";
    line += Printf("SQC %u ", m.sqc);
    // When both checks failed, only the CRC is named.
    if (!m.crcOk || !m.lengthOk) line += !m.crcOk ? "(bad CRC) " : "(bad length) ";
    switch (m.kind) {
        case Kind::Acknowledgement:
            line += Printf("ack SQC %u", m.ackSequence);
            break;
        case Kind::NegativeAck: {
            const char* why = m.responseCode == 1 ? "CRC error" : m.responseCode == 8 ? "length error" : "refused";
            line += Printf("nak SQC %u code %u (%s)", m.ackSequence, m.responseCode, why);
            break;
        }
        case Kind::Opening:
            line += Printf("opening option 0x%08X (%s groups)", m.optionWord,
                           (m.optionWord & 0x00010000u) ? "long" : "short");
            break;
        case Kind::Status:
            line += Printf("status PI %04X value %u s0 0x%02X s1 0x%02X option 0x%04X", m.pi, m.statusValue, m.status0,
                           m.status1, m.optionWord);
            break;
        case Kind::Group: {
            const bool piOk = BlockError(m, 0) == 0;
            const bool typeOk = BlockError(m, 1) == 0;
            line += "group PI " + (piOk ? Printf("%04X", m.blocks[0]) : std::string("----"));
            // The top four bits of block B are the group number and bit 11 is the version: 0x2410
            // prints as 2A, 0x2C10 as 2B. With block B in error neither can be relied on, hence
            // the dashes.
            line += " type " + (typeOk ? Printf("%u%c", m.blocks[1] >> 12, (m.blocks[1] & 0x0800) ? 'B' : 'A')
                                       : std::string("--"));
            line += Printf(" %04X %04X %04X %04X", m.blocks[0], m.blocks[1], m.blocks[2], m.blocks[3]);
            if (m.longForm)
                line += Printf(" errors %u %u %u %u", BlockError(m, 0), BlockError(m, 1), BlockError(m, 2),
                               BlockError(m, 3));
            break;
        }
        case Kind::Reply55:
            // These indexes need a field of at least 8 bytes. Decode sets Reply55 only for 10
            // bytes, so a Message filled in by other means must keep to that as well.
            line += Printf("reply 0x55 %02X %02X %02X value 0x%04X", m.field[5], m.field[6], m.field[7],
                           m.reply55Value);
            break;
        case Kind::Reply60:
            line += Printf("reply 0x60 report3 %u status1 0x%02X", m.report3Value, m.reply60Status);
            break;
        case Kind::Other:
            line += "message " + HexBytes(m.field);
            break;
    }
    return line;
}

namespace {

// Splits at the separators and drops empty words, so "raw 2D: 02" gives raw, 2D and 02, and a text
// of separators alone gives no words.
std::vector<std::string> Words(std::string_view text) {
    std::vector<std::string> words;
    std::string w;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == ':' || c == ',') {
            if (!w.empty()) words.push_back(w), w.clear();
        } else {
            w += c;
        }
    }
    if (!w.empty()) words.push_back(w);
    return words;
}


// Value of one hex digit in either case, or -1, which ParseCommand tests before it combines two
// digits.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// The first word selects the command and each branch checks its own word count before it uses an
// argument. field is emptied at the start and stays empty on every failure; error is written only
// on failure.
bool ParseCommand(std::string_view text, std::vector<unsigned char>& field, std::string& error) {
    const std::vector<std::string> w = Words(text);
    field.clear();
    if (w.empty()) {
        error = "empty command";
        return false;
    }
    const std::string& verb = w[0];
    uint64_t v = 0;
    if (verb == "write3") {
        // The upper limit is what four bytes can hold, so the shifts below lose nothing. The value
        // goes out high byte first: 1017000 becomes 00 0F 84 A8.
        if (w.size() != 2 || !ParseDecimal(w[1], 0xFFFFFFFFu, v)) {
            error = "write3 takes one value from 0 to 4294967295";
            return false;
        }
        field = {0x2D, 0x08, 0x4B, 0x4D, 0x57, 0x00, static_cast<unsigned char>(v >> 24),
                 static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
        return true;
    }
    if (verb == "write12-6") {
        uint64_t mode = 0;
        if (w.size() != 3 || (w[1] != "on" && w[1] != "off") || !ParseDecimal(w[2], 255, mode)) {
            error = "write12-6 takes on or off and a mode byte from 0 to 255";
            return false;
        }
        field = {0x2D, 0x04, 0x4B, 0x4D, 0xC5, static_cast<unsigned char>(w[1] == "on" ? 0x02 : 0x00),
                 static_cast<unsigned char>(mode)};
        return true;
    }
    if (verb == "request56" || verb == "request60") {
        if (w.size() != 1) {
            error = verb + " takes no arguments";
            return false;
        }
        field = verb == "request56" ? std::vector<unsigned char>{0x2D, 0x05, 0x4B, 0x4D, 0x56, 0x00, 0x0B, 0x02}
                                    : std::vector<unsigned char>{0x2D, 0x02, 0x4B, 0x4D, 0x60};
        return true;
    }
    if (verb == "raw") {
        std::string digits;
        // The words are joined before pairing, so blanks need not fall between bytes: "raw
        // 2D024B4D60" and "raw 2D 02 4B 4D 60" give the same field.
        for (size_t i = 1; i < w.size(); ++i) digits += w[i];
        if (digits.empty() || digits.size() % 2 != 0 || digits.size() > 2 * 255) {
            error = "raw takes 1 to 255 bytes as pairs of hex digits";
            return false;
        }
        // The even count checked above keeps digits[i + 1] inside the string.
        for (size_t i = 0; i < digits.size(); i += 2) {
            const int hi = HexDigit(digits[i]), lo = HexDigit(digits[i + 1]);
            if (hi < 0 || lo < 0) {
                // Earlier pairs may already be in field; a failed parse must not leave half a
                // message behind.
                field.clear();
                error = "raw takes 1 to 255 bytes as pairs of hex digits";
                return false;
            }
            field.push_back(static_cast<unsigned char>(hi * 16 + lo));
        }
        return true;
    }
    error = "unknown command '" + verb + "' (write3, write12-6, request56, request60, raw)";
    return false;
}

// The buffer starts at the largest stuffed size because BuildFrame writes into plain memory; it
// reports the length used in n, and the vector is then cut to that.
std::vector<unsigned char> MakeFrame(const std::vector<unsigned char>& field, unsigned char sequence) {
    std::vector<unsigned char> out(static_cast<size_t>(uecp::kMaxStuffedFrameLength));
    int n = 0;
    BuildFrame(sequence, reinterpret_cast<const char*>(field.data()), static_cast<int>(field.size()), out.data(), &n);
    out.resize(static_cast<size_t>(n));
    return out;
}

// Collects the byte stream into frames, since one receive may hold part of a frame or several.
// AddBytes reports frames back through OnFrame, which appends to the connection's queue. The
// Assembler holds only a reference to that queue, so it must not be used after the queue is gone.
class Connection::Assembler final : public FrameSink {
public:
    explicit Assembler(std::deque<Message>& out) : ready(out), frames(this) {}
    void Add(const char* data, int n) { frames.AddBytes(data, n); }
    void OnFrame(const char* frame, int length, AutoFrameBuffer*) override {
        const std::unique_ptr<FrameData> d(DecodeFrame(frame, length));
        Message m = Decode(reinterpret_cast<const unsigned char*>(d->GetData()), static_cast<size_t>(d->GetSize()),
                           d->sequence);
        // A frame that failed its checks is still queued with the flags cleared, so each reader
        // decides: Format marks it, while DecodeSession::Take skips it.
        m.crcOk = d->crcOk;
        m.lengthOk = d->lengthOk;
        ready.push_back(std::move(m));
    }

private:
    std::deque<Message>& ready;
    AutoFrameBuffer frames;
};

Connection::Connection() : assembler(std::make_unique<Assembler>(ready)) {}

Connection::~Connection() { Close(); }

namespace {
namespace ps = portable_socket;
ps::Handle Native(intptr_t s) { return static_cast<ps::Handle>(s); }
}  // namespace

// Besides closing the socket this drops unread messages and any half-collected frame, which would
// otherwise run into the first bytes of the next connection. Numbering restarts at 1.
void Connection::Close() {
    if (socket != -1) ps::Close(Native(socket));
    socket = -1;
    ready.clear();
    assembler = std::make_unique<Assembler>(ready);
    nextSequence = 1;
}

bool Connection::Connect(const std::string& host, uint16_t port, std::string& error) {
    // Since this resets the counter, SetNextSequence has an effect only when called after Connect.
    Close();
    if (!ps::Start()) {
        error = "cannot use the network: " + ps::ErrorText(ps::LastError());
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int r = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (r != 0) {
        error = "cannot resolve " + host + ": " + ps::ResolveErrorText(r);
        return false;
    }
    int lastError = 0;
    // Tries the resolved addresses in the system's order and stops at the first that connects. If
    // none does, lastError holds the code of the latest failed attempt.
    for (addrinfo* a = found; a != nullptr && socket == -1; a = a->ai_next) {
        platform::SocketAddress to;
        if (!ps::FromNative(a->ai_addr, static_cast<size_t>(a->ai_addrlen), to)) continue;
        const ps::Handle s = ps::Connect(to, 0, lastError);
        if (s == ps::kInvalid) continue;
        // Commands are small; without this the system may hold one back until earlier data is
        // acknowledged.
        ps::SetOption(s, IPPROTO_TCP, TCP_NODELAY, 1);
        socket = static_cast<intptr_t>(s);
    }
    freeaddrinfo(found);
    if (socket == -1) {
        error = "cannot connect to " + host + " port " + service + ": " + ps::ErrorText(lastError);
        return false;
    }
    return true;
}

// Queued messages come first, even when the socket is already closed, so Closed is returned only
// once the queue is empty. Received bytes may complete no frame, in which case the loop waits
// again.
Connection::ReadResult Connection::Read(Message& out, int timeoutMs) {
    for (;;) {
        if (!ready.empty()) {
            out = std::move(ready.front());
            ready.pop_front();
            return ReadResult::Message;
        }
        if (socket == -1) return ReadResult::Closed;
        const int r = ps::WaitReadable(Native(socket), timeoutMs);
        if (r < 0 && ps::Interrupted(ps::LastError())) continue;
        if (r == 0) return ReadResult::Timeout;
        char buf[4096];
        const long n = ps::Receive(Native(socket), buf, sizeof buf);
        if (n < 0 && ps::Interrupted(ps::LastError())) continue;
        if (n <= 0) {
            // Only the socket is closed here. Calling Close would also empty the queue and restart
            // the numbering.
            ps::Close(Native(socket));
            socket = -1;
            continue;  // hand out what was complete before the close
        }
        assembler->Add(buf, static_cast<int>(n));
    }
}

// The number is reported and used up before sending, so both happen even when the send fails.
bool Connection::SendMessage(const std::vector<unsigned char>& field, unsigned char* usedSequence) {
    if (usedSequence != nullptr) *usedSequence = nextSequence;
    const std::vector<unsigned char> frame = MakeFrame(field, nextSequence);
    // 255 is followed by 1, which keeps 0 out of the cycle.
    nextSequence = static_cast<unsigned char>(nextSequence == 255 ? 1 : nextSequence + 1);
    return SendBytes(frame.data(), frame.size());
}

bool Connection::SendBytes(const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    // The system may take only part of the data, so the rest is offered again from where it
    // stopped. A result of 0 counts as failure, which keeps the loop from spinning.
    while (length > 0) {
        const long n = ps::Send(Native(socket), p, length);
        if (n < 0 && ps::Interrupted(ps::LastError())) continue;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace uecpclient
