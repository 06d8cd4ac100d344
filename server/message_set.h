#pragma once

#include <cstdint>

// The messages spoken on the group port: what the service sends, and how the
// four client commands are recognised. Everything here is pure: builders
// write one message field into a caller's fixed buffer and return its
// length; the connection wraps it into a frame and decides when it goes out.
namespace msgset {

constexpr unsigned char kMecAcknowledgement = 0x18;
constexpr unsigned char kMecManufacturer = 0x2D;
constexpr unsigned char kMakerHigh = 0x4B;  // 'K'
constexpr unsigned char kMakerLow = 0x4D;   // 'M'

// The client commands and the replies, by subcommand.
constexpr unsigned char kSubWriteValue = 0x57;        // writes report 3
constexpr unsigned char kSubWriteModeAndFlag = 0xC5;  // writes reports 12 and 6
constexpr unsigned char kSubFixedQuery = 0x56;        // answered by the fixed reply
constexpr unsigned char kSubFixedReply = 0x55;
constexpr unsigned char kSubValueQuery = 0x60;  // the query and its reply
constexpr unsigned char kSubStatus = 0x58;      // also the opening message
constexpr unsigned char kSubGroup = 0x61;

// Response codes of the acknowledgement message.
constexpr unsigned char kAckOk = 0x00;
constexpr unsigned char kNakCrcError = 0x01;
constexpr unsigned char kNakLengthError = 0x08;
// "Message not acceptable": the frame was sound and the command understood,
// but the client sending it does not control the receiver.
constexpr unsigned char kNakNotController = 0x09;

constexpr int kAcknowledgementLength = 3;
constexpr int kFixedReplyLength = 10;
constexpr int kValueReplyLength = 121;
constexpr int kOpeningLength = 86;
constexpr int kStatusLength = 18;
constexpr int kGroupShortLength = 13;
constexpr int kGroupLongLength = 14;
constexpr int kGroupRecordLength = 9;
constexpr int kStatusRecordLength = 5;
// The largest message field the service ever builds (the 0x60 reply); a
// long-form group of an over-long record is cut to fit a frame.
constexpr int kMaxMessageLength = 255;

// Bit of the option word that selects the long group form (with error flags).
constexpr uint32_t kLongGroupFormBit = 0x00010000u;

int BuildAcknowledgement(unsigned char responseCode, unsigned char sequence, unsigned char* out);
// Reply 0x55 to query 0x56: the query's three bytes and the fixed value
// 0x0082.
int BuildFixedReply(unsigned char* out);
// Reply 0x60: valueWord is the device's report 3 value; the reply carries
// it times 100, with the status byte of the last status message.
int BuildValueReply(uint16_t valueWord, unsigned char lastStatusByte, unsigned char* out);
int BuildOpening(uint32_t optionWord, unsigned char* out);
// record: a status record of at least 5 bytes (s0..s4). deviceOptionWord is
// the option word read from the device for this very message.
int BuildStatus(const unsigned char* record, uint16_t lastPi, uint32_t deviceOptionWord, unsigned char* out);

// Applies the group rules to one record: lastPi takes an error-free block A
// (also for a group that is then dropped); returns the message length, or 0
// when no message goes out (short form with a block error, or a record too
// short to be a group).
int BuildGroup(const unsigned char* record, int recordLength, uint32_t optionWord, uint16_t& lastPi,
               unsigned char* out);

enum class CommandKind {
    Other,
    WriteValue,        // 0x57: report 3 := v / 100
    WriteModeAndFlag,  // 0xC5: report 12 := a mode byte, report 6 := on or off
    FixedQuery,        // 0x56 00 0B 02, answered by reply 0x55
    ValueQuery,        // 0x60, answered by reply 0x60
};

// One recognised client message and the device arguments it carries.
struct ClientCommand {
    CommandKind kind = CommandKind::Other;
    uint16_t valueWord = 0;      // WriteValue: v / 100, low 16 bits
    unsigned char modeByte = 0;  // WriteModeAndFlag: 10, 18 or 24
    bool flagOn = false;         // WriteModeAndFlag
};

// Matches the start of a message field against the client commands, first
// match wins; anything else (standard messages, other makers or
// subcommands, too short) is Other.
ClientCommand RecogniseClientMessage(const unsigned char* message, int length);

}  // namespace msgset
