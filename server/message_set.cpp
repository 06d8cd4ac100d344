/*
 * Lays out the messages sent to clients byte by byte and recognises the commands that come back.
 * Apart from the acknowledgement, each message starts with the five bytes PutHeader writes, and
 * the builders place their fields at fixed offsets after them, high byte first. The caller's
 * buffer must have room for the whole message, as no builder is told its size. The only state
 * carried between calls is the caller's lastPi, which BuildGroup updates and BuildStatus sends.
 */
#include "server/message_set.h"

#include <cstring>

namespace msgset {
namespace {

// mel counts the bytes after itself, including the two maker bytes and the subcommand: a 10-byte
// message has 0x08. BuildOpening is the exception.
int PutHeader(unsigned char* out, unsigned char mel, unsigned char subcommand) {
    out[0] = kMecManufacturer;
    out[1] = mel;
    out[2] = kMakerHigh;
    out[3] = kMakerLow;
    out[4] = subcommand;
    return 5;
}

void Put32(unsigned char* out, uint32_t v) {
    out[0] = static_cast<unsigned char>(v >> 24);
    out[1] = static_cast<unsigned char>(v >> 16);
    out[2] = static_cast<unsigned char>(v >> 8);
    out[3] = static_cast<unsigned char>(v);
}

}  // namespace

int BuildAcknowledgement(unsigned char responseCode, unsigned char sequence, unsigned char* out) {
    out[0] = kMecAcknowledgement;
    out[1] = responseCode;
    out[2] = sequence;
    return kAcknowledgementLength;
}

int BuildFixedReply(unsigned char* out) {
    PutHeader(out, 0x08, kSubFixedReply);
    out[5] = 0x00;
    out[6] = 0x0B;
    out[7] = 0x02;
    out[8] = 0x00;
    out[9] = 0x82;
    return kFixedReplyLength;
}

int BuildValueReply(uint16_t valueWord, unsigned char lastStatusByte, unsigned char* out) {
    std::memset(out, 0, kValueReplyLength);
    PutHeader(out, kValueReplyLength - 2, kSubValueQuery);
    // Widened before multiplying, as the product outgrows 16 bits: 8750 becomes 875000, sent as 00
    // 0D 59 F8. RecogniseClientMessage divides by the same 100.
    Put32(out + 5, static_cast<uint32_t>(valueWord) * 100u);
    out[22] = lastStatusByte;
    return kValueReplyLength;
}

int BuildOpening(uint32_t optionWord, unsigned char* out) {
    std::memset(out, 0, kOpeningLength);
    // MEL covers only the status-shaped head (offsets 2 to 17), as clients
    // written against this port expect; the tail still follows.
    PutHeader(out, 0x10, kSubStatus);
    // The option word is split: its low half sits where BuildStatus puts it, its high half in the
    // last two bytes.
    out[16] = static_cast<unsigned char>(optionWord >> 8);
    out[17] = static_cast<unsigned char>(optionWord);
    out[84] = static_cast<unsigned char>(optionWord >> 24);
    out[85] = static_cast<unsigned char>(optionWord >> 16);
    return kOpeningLength;
}

int BuildStatus(const unsigned char* record, uint16_t lastPi, uint32_t deviceOptionWord, unsigned char* out) {
    PutHeader(out, 0x10, kSubStatus);
    out[5] = static_cast<unsigned char>(lastPi >> 8);
    out[6] = static_cast<unsigned char>(lastPi);
    out[7] = 0x00;
    const uint32_t value = (static_cast<uint32_t>(record[3]) << 8) | record[4];
    Put32(out + 8, value * 100u);
    out[12] = record[0];
    out[13] = 0x00;
    out[14] = 0x00;
    out[15] = record[1];
    out[16] = static_cast<unsigned char>(deviceOptionWord >> 8);
    out[17] = static_cast<unsigned char>(deviceOptionWord);
    return kStatusLength;
}

int BuildGroup(const unsigned char* record, int recordLength, uint32_t optionWord, uint16_t& lastPi,
               unsigned char* out) {
    if (recordLength < kGroupRecordLength) return 0;
    const unsigned char errors = record[8];
    // Only the two low error bits matter here, and this comes before any return for errors: with
    // errors 0x04 the short form sends nothing, yet lastPi is updated.
    if ((errors & 0x03) == 0) lastPi = static_cast<uint16_t>((record[0] << 8) | record[1]);
    if ((optionWord & kLongGroupFormBit) == 0) {
        if (errors != 0) return 0;
        PutHeader(out, 0x0B, kSubGroup);
        std::memcpy(out + 5, record, 8);
        return kGroupShortLength;
    }
    // The long form carries the whole record; a record longer than a frame
    // can hold is cut rather than overrunning the message field.
    const int carried = recordLength > kMaxMessageLength - 5 ? kMaxMessageLength - 5 : recordLength;
    // A 9-byte record gives 12 here and a 14-byte message; the cut at 250 bytes keeps the count,
    // at most 253, within one byte.
    PutHeader(out, static_cast<unsigned char>(carried + 3), kSubGroup);
    std::memcpy(out + 5, record, static_cast<size_t>(carried));
    return 5 + carried;
}

ClientCommand RecogniseClientMessage(const unsigned char* m, int n) {
    ClientCommand c;
    // Five bytes must be there before m[4] may be read; the longer commands check their own length
    // below.
    if (n < 5 || m[0] != kMecManufacturer || m[2] != kMakerHigh || m[3] != kMakerLow) return c;
    switch (m[4]) {
        case kSubWriteValue:
            if (n >= 10) {
                const uint32_t v = (static_cast<uint32_t>(m[6]) << 24) | (static_cast<uint32_t>(m[7]) << 16) |
                                   (static_cast<uint32_t>(m[8]) << 8) | m[9];
                c.kind = CommandKind::WriteValue;
                // The division drops the remainder: 875099 still gives 8750.
                c.valueWord = static_cast<uint16_t>(v / 100u);
                return c;
            }
            break;
        case kSubWriteModeAndFlag:
            if (n >= 7) {
                c.kind = CommandKind::WriteModeAndFlag;
                c.flagOn = m[5] == 0x02;
                // No value is refused: 0x02 gives 10, 0x01 gives 18, and anything else gives 24.
                c.modeByte = m[6] == 0x02 ? 10 : m[6] == 0x01 ? 18 : 24;
                return c;
            }
            break;
        default:
            break;
    }
    if (m[4] == kSubFixedQuery && n >= 8 && m[5] == 0x00 && m[6] == 0x0B && m[7] == 0x02) {
        c.kind = CommandKind::FixedQuery;
        return c;
    }
    if (m[4] == kSubValueQuery) c.kind = CommandKind::ValueQuery;
    return c;
}

}  // namespace msgset
