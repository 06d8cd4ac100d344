#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// A client of the group port: decodes what the service sends, builds what a
// client may send, and talks to a port over TCP. uecp-monitor prints with
// it; the tests use it as their client.
namespace uecpclient {

enum class Kind {
    Acknowledgement,  // 18 00 <SQC>
    NegativeAck,      // 18 <code> <SQC>, code not 0
    Opening,          // 2D .. 4B 4D 58, 86 bytes
    Status,           // 2D .. 4B 4D 58, 18 bytes
    Group,            // 2D .. 4B 4D 61, short or long form
    Reply55,          // answer to request 0x56
    Reply60,          // answer to request 0x60
    Other,            // anything else, shown as bytes
};

// One received frame and its message, decoded.
struct Message {
    Kind kind = Kind::Other;
    unsigned char sqc = 0;       // the frame's sequence counter
    bool crcOk = true;           // the frame's checks
    bool lengthOk = true;
    std::vector<unsigned char> field;  // the whole message field

    unsigned char ackSequence = 0;  // acknowledgements: the client SQC answered
    unsigned char responseCode = 0;
    uint32_t optionWord = 0;    // opening: 32 bits; status: the low 16 bits
    uint16_t pi = 0;            // status
    uint32_t statusValue = 0;   // status: the value as sent (times 100)
    unsigned char status0 = 0;  // status bytes
    unsigned char status1 = 0;
    uint16_t blocks[4] = {};    // group: blocks A to D
    bool longForm = false;      // group carries error flags
    unsigned char errors = 0;   // group, long form: 2 bits per block, A lowest
    uint32_t report3Value = 0;  // reply 0x60: as sent (times 100)
    unsigned char reply60Status = 0;  // reply 0x60: byte 22
    uint16_t reply55Value = 0;  // reply 0x55: bytes 8-9
};

// Classifies and decodes one message field. Never reads past length.
Message Decode(const unsigned char* field, size_t length, unsigned char sqc);

// One line for a message, without the line end. With hexGroups a group is
// the bare "AAAA BBBB CCCC DDDD" (an errored block of the long form as
// "----") and every other message a "% " comment line, so the output is a
// group log that RDS decoders and the simulated receiver read.
std::string Format(const Message& m, bool hexGroups);

// The error field (0..3) of block i (0 = A) in a long-form group.
inline unsigned BlockError(const Message& m, int i) { return (m.errors >> (2 * i)) & 3u; }

// Builds a message field from a readable command:
//   write3 <value>           write report 3 (value 0..4294967295)
//   write12-6 <on|off> <mode>  write reports 12 and 6 (mode byte 0..255)
//   request56                request 0x56
//   request60                request 0x60
//   raw <hex bytes>          any message field, e.g. "raw 2D 02 4B 4D 60"
// Words may be separated by blanks, ':' or ','. False with a sentence in
// error for anything else.
bool ParseCommand(std::string_view text, std::vector<unsigned char>& field, std::string& error);

// Stuffed frame around a message field with the given counter (address 0).
std::vector<unsigned char> MakeFrame(const std::vector<unsigned char>& field, unsigned char sequence);

class Connection {
public:
    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // host is a name or address; false with a sentence in error.
    bool Connect(const std::string& host, uint16_t port, std::string& error);
    void Close();
    bool IsOpen() const { return socket != -1; }

    enum class ReadResult { Message, Timeout, Closed };
    // The next message, waiting up to timeoutMs (negative: no limit).
    ReadResult Read(Message& out, int timeoutMs);
    // Sends field in a frame with the next client SQC (1..255, never 0) and
    // gives that SQC back.
    bool SendMessage(const std::vector<unsigned char>& field, unsigned char* usedSequence = nullptr);
    // Sends bytes as they are (a hand-made or damaged frame).
    bool SendBytes(const void* data, size_t length);
    void SetNextSequence(unsigned char sqc) { nextSequence = sqc; }

private:
    class Assembler;
    // The socket: a descriptor on Linux, a SOCKET on Windows; -1 when closed.
    intptr_t socket = -1;
    unsigned char nextSequence = 1;
    std::unique_ptr<Assembler> assembler;
    std::deque<Message> ready;
};

}  // namespace uecpclient
