/*
 * Decodes RDS groups of four 16-bit blocks into a station's name, radio text, programme type,
 * traffic flags, alternative frequencies and clock. Feed settles the PI first, then the common
 * fields of the second block, then passes the rest on by group type, and returns a mask of what
 * changed. A block counts only when its two error bits are zero. Texts are stored as raw bytes
 * beside a mask of the segments received, and become UTF-8 when Ps or RadioText is called.
 */
#include "rds/decoder.h"

#include <algorithm>

namespace rds {
namespace {

const char* const kRdsPty[32] = {
    "None",          "News",           "Current Affairs", "Information",
    "Sport",         "Education",      "Drama",           "Culture",
    "Science",       "Varied",         "Pop Music",       "Rock Music",
    "Easy Listening", "Light Classical", "Serious Classical", "Other Music",
    "Weather",       "Finance",        "Children's Programmes", "Social Affairs",
    "Religion",      "Phone-In",       "Travel",          "Leisure",
    "Jazz Music",    "Country Music",  "National Music",  "Oldies Music",
    "Folk Music",    "Documentary",    "Alarm Test",      "Alarm",
};

const char* const kRbdsPty[32] = {
    "None",         "News",         "Information",   "Sports",
    "Talk",         "Rock",         "Classic Rock",  "Adult Hits",
    "Soft Rock",    "Top 40",       "Country",       "Oldies",
    "Soft",         "Nostalgia",    "Jazz",          "Classical",
    "Rhythm and Blues", "Soft Rhythm and Blues", "Language", "Religious Music",
    "Religious Talk", "Personality", "Public",       "College",
    "Spanish Talk", "Spanish Music", "Hip Hop",      "Unassigned",
    "Unassigned",   "Weather",      "Emergency Test", "Emergency",
};

// Characters 0x80..0xFF of the receiver's basic character set.
const char* const kHigh[128] = {
    "á", "à", "é", "è", "í", "ì", "ó", "ò", "ú", "ù", "Ñ", "Ç", "Ş", "ß", "¡", "Ĳ",
    "â", "ä", "ê", "ë", "î", "ï", "ô", "ö", "û", "ü", "ñ", "ç", "ş", "ğ", "ı", "ĳ",
    "ª", "α", "©", "‰", "Ğ", "ě", "ň", "ő", "π", "€", "£", "$", "←", "↑", "→", "↓",
    "º", "¹", "²", "³", "±", "İ", "ń", "ű", "µ", "¿", "÷", "°", "¼", "½", "¾", "§",
    "Á", "À", "É", "È", "Í", "Ì", "Ó", "Ò", "Ú", "Ù", "Ř", "Č", "Š", "Ž", "Đ", "Ŀ",
    "Â", "Ä", "Ê", "Ë", "Î", "Ï", "Ô", "Ö", "Û", "Ü", "ř", "č", "š", "ž", "đ", "ŀ",
    "Ã", "Å", "Æ", "Œ", "ŷ", "Ý", "Õ", "Ø", "Þ", "Ŋ", "Ŕ", "Ć", "Ś", "Ź", "Ŧ", "ð",
    "ã", "å", "æ", "œ", "ŵ", "ý", "õ", "ø", "þ", "ŋ", "ŕ", "ć", "ś", "ź", "ŧ", " ",
};

constexpr unsigned kEndOfText = 0x0D;

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(long z, int& y, int& m, int& d) {
    // Counting from 0000-03-01 puts the leap day at the end of the year. Day 0 gives era 4, yoe
    // 369 and doy 306; mp is then 10, which is January, so the year goes up by one to 1970-01-01.
    z += 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const long doe = z - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

// Two bits per block, the first block lowest: errors 0x30 marks only blocks[2] as damaged.
bool Clean(unsigned errors, int block) { return ((errors >> (2 * block)) & 3u) == 0; }

}  // namespace

const char* PtyNameRds(unsigned p) { return p < 32 ? kRdsPty[p] : ""; }
const char* PtyNameRbds(unsigned p) { return p < 32 ? kRbdsPty[p] : ""; }

std::string CharToUtf8(uint8_t c) {
    if (c >= 0x80) return kHigh[c - 0x80];
    if (c < 0x20 || c == 0x7F) return " ";
    return std::string(1, static_cast<char>(c));
}

// The day is 17 bits, two from b and fifteen from c; the hour takes its top bit from c's lowest.
// Writes out only on success.
bool DecodeClockTime(uint16_t b, uint16_t c, uint16_t d, ClockTime& out) {
    const long mjd = static_cast<long>(b & 3u) << 15 | (c >> 1);
    const int hour = (c & 1) << 4 | d >> 12;
    const int minute = (d >> 6) & 0x3F;
    // Sign and magnitude in half hours: 0x22 is -2, one hour behind UTC.
    const int offset = (d & 0x1F) * ((d & 0x20) ? -1 : 1);
    // MJD 15079 is 1900-03-01, where the broadcast formula starts; a zero
    // or wild day means the station sends no real time.
    if (mjd < 15079 || hour > 23 || minute > 59 || (d & 0x1F) > 24) return false;
    ClockTime t;
    t.offsetHalfHours = offset;
    const long days = mjd - 40587;  // MJD 40587 is 1970-01-01
    CivilFromDays(days, t.year, t.month, t.day);
    t.hour = hour;
    t.minute = minute;
    long local = days * 1440 + hour * 60 + minute + offset * 30;
    // Rounds down, so a negative total falls on the day before: 00:30 on day 0 with offset -2
    // gives -30, hence day -1 and 23:30.
    const long localDays = local >= 0 ? local / 1440 : (local - 1439) / 1440;
    local -= localDays * 1440;
    CivilFromDays(localDays, t.localYear, t.localMonth, t.localDay);
    t.localHour = static_cast<int>(local / 60);
    t.localMinute = static_cast<int>(local % 60);
    out = t;
    return true;
}

// Keeps the PI and the group counters. pty and clock keep their old values too, which hasPty and
// hasClock mark as void.
void Decoder::ResetStation() {
    psMask = 0;
    ps.fill(' ');
    rtMask = 0;
    rt.fill(' ');
    hasPty = hasTa = tp = ta = false;
    hasClock = false;
    af.clear();
}

// The first PI reports only kPi, since Feed stores nothing of a station before it; a different one
// later resets the state and reports the cleared items too, so that the caller learns the old
// values are gone.
unsigned Decoder::SetPi(uint16_t value) {
    if (hasPi && pi == value) return 0;
    const bool hadStation = hasPi;
    hasPi = true;
    pi = value;
    if (!hadStation) return kPi;
    ResetStation();
    return kPi | kPs | kRadioText | kPty | kTraffic | kClock | kAf;
}

// A changed pair in segment 1 of a full name takes the mask from 0xF to 2, so Ps shows the other
// six places as missing until they come again.
unsigned Decoder::FeedPs(uint16_t b, uint16_t d) {
    const unsigned seg = b & 3u;
    const uint8_t c0 = static_cast<uint8_t>(d >> 8), c1 = static_cast<uint8_t>(d);
    const bool known = psMask & (1u << seg);
    if (known && ps[2 * seg] == c0 && ps[2 * seg + 1] == c1) return 0;
    // A station that changes its name mid-way (dynamic PS) starts a new
    // name: segments of the old one no longer belong to it.
    if (known) psMask = 0;
    ps[2 * seg] = c0;
    ps[2 * seg + 1] = c1;
    psMask |= 1u << seg;
    return kPs;
}

unsigned Decoder::FeedAf(uint16_t c) {
    unsigned changed = 0;
    const unsigned codes[2] = {static_cast<unsigned>(c >> 8), static_cast<unsigned>(c & 0xFF)};
    // 250 announces an LF/MF frequency in the following code, which is
    // not a VHF channel number.
    if (codes[0] == 250) return 0;
    for (unsigned code : codes) {
        if (code < 1 || code > 204) continue;
        // In units of 100 kHz: code 1 is 876, or 87.6 MHz, and code 204 is 1079.
        const unsigned f = 875 + code;
        if (std::find(af.begin(), af.end(), f) != af.end()) continue;
        // A full list drops the frequency added first; hearing one again does not renew its place.
        if (af.size() == kMaxAf) af.erase(af.begin());
        af.push_back(f);
        changed = kAf;
    }
    return changed;
}

// Within one text a differing segment replaces only itself, unlike in FeedPs; a new A/B flag or a
// switch of version is what drops the others.
unsigned Decoder::FeedRadioText(uint16_t b, const uint16_t* c, uint16_t d) {
    const bool versionB = b & 0x0800;
    const bool flag = b & 0x10;
    const unsigned seg = b & 0xF;
    unsigned changed = 0;
    // A new A/B flag means a new text: the old one is cleared.
    if (rtMask != 0 && (flag != rtFlag || versionB != rtVersionB)) {
        rtMask = 0;
        rt.fill(' ');
        changed = kRadioText;
    }
    rtFlag = flag;
    rtVersionB = versionB;
    uint8_t chars[4];
    size_t n = 0, at = 0;
    // Sixteen segments of two characters fill 32 places in version B; sixteen of four fill all 64
    // in version A, where segment 15 starts at 60.
    if (versionB) {
        at = seg * 2;
        chars[n++] = static_cast<uint8_t>(d >> 8);
        chars[n++] = static_cast<uint8_t>(d);
    } else {
        if (c == nullptr) return changed;
        at = seg * 4;
        chars[n++] = static_cast<uint8_t>(*c >> 8);
        chars[n++] = static_cast<uint8_t>(*c);
        chars[n++] = static_cast<uint8_t>(d >> 8);
        chars[n++] = static_cast<uint8_t>(d);
    }
    const bool known = rtMask & (1u << seg);
    if (!known || !std::equal(chars, chars + n, rt.begin() + static_cast<long>(at))) changed = kRadioText;
    std::copy(chars, chars + n, rt.begin() + static_cast<long>(at));
    rtMask |= 1u << seg;
    return changed;
}

unsigned Decoder::Feed(const uint16_t blocks[4], unsigned errors) {
    ++groups;
    if ((errors & 0xFF) != 0) ++groupsWithErrors;
    unsigned changed = 0;
    // The PI comes first, so that a change of station clears the old data before this group's is
    // stored.
    if (Clean(errors, 0)) changed |= SetPi(blocks[0]);
    if (!Clean(errors, 1)) return changed;
    const uint16_t b = blocks[1];
    const unsigned type = b >> 12;
    const bool versionB = b & 0x0800;
    ++counts[type * 2 + (versionB ? 1 : 0)];
    // Version B repeats the PI in the third block, which stands in when the first is damaged.
    if (versionB && Clean(errors, 2) && !Clean(errors, 0)) changed |= SetPi(blocks[2]);
    if (!hasPi) return changed;  // nothing to pin the rest to yet

    const unsigned newPty = (b >> 5) & 0x1F;
    const bool newTp = b & 0x0400;
    if (!hasPty || newPty != pty) changed |= kPty;
    if (hasPty && newTp != tp) changed |= kTraffic;
    if (!hasPty) changed |= kTraffic;
    hasPty = true;
    pty = newPty;
    tp = newTp;

    const bool cOk = Clean(errors, 2), dOk = Clean(errors, 3);
    switch (type) {
        case 0: {
            const bool newTa = b & 0x10;
            if (!hasTa || newTa != ta) changed |= kTraffic;
            hasTa = true;
            ta = newTa;
            if (!versionB && cOk) changed |= FeedAf(blocks[2]);
            if (dOk) changed |= FeedPs(b, blocks[3]);
            break;
        }
        case 2:
            if (dOk && (versionB || cOk)) changed |= FeedRadioText(b, versionB ? nullptr : &blocks[2], blocks[3]);
            break;
        case 4:
            // The day, hour and minute are spread over three blocks, so each must be clean. A time
            // that is refused leaves the previous clock in place.
            if (!versionB && cOk && dOk) {
                ClockTime t;
                if (DecodeClockTime(b, blocks[2], blocks[3], t)) {
                    hasClock = true;
                    clock = t;
                    changed |= kClock;
                }
            }
            break;
        default:
            break;
    }
    return changed;
}

std::string Decoder::Ps() const {
    std::string out;
    for (unsigned i = 0; i < 8; ++i) out += (psMask & (1u << (i / 2))) ? CharToUtf8(ps[i]) : "_";
    return out;
}

namespace {
// end counts the characters before the terminator, or the whole capacity; complete says that the
// segments up to there have arrived.
struct TextExtent {
    size_t end;
    bool complete;
};
// A terminator at 9 in version A asks for segments 0, 1 and 2; without one, all sixteen are
// needed.
TextExtent Extent(const std::array<uint8_t, 64>& rt, uint32_t mask, bool versionB) {
    const size_t perSeg = versionB ? 2 : 4, capacity = versionB ? 32 : 64;
    size_t end = capacity;
    for (size_t i = 0; i < capacity; ++i) {
        if ((mask & (1u << (i / perSeg))) && rt[i] == kEndOfText) {
            end = i;
            break;
        }
    }
    bool complete = true;
    for (size_t i = 0; i < end; i += perSeg) complete &= (mask & (1u << (i / perSeg))) != 0;
    return {end, complete};
}
}  // namespace

std::string Decoder::RadioText() const {
    const size_t perSeg = rtVersionB ? 2 : 4;
    const TextExtent e = Extent(rt, rtMask, rtVersionB);
    std::string out;
    size_t kept = 0;  // without trailing blanks and segments still missing
    for (size_t i = 0; i < e.end; ++i) {
        const bool have = rtMask & (1u << (i / perSeg));
        out += have ? CharToUtf8(rt[i]) : "_";
        if (have && rt[i] != ' ') kept = out.size();
    }
    // kept is a length in bytes taken after a whole character, so the cut never splits a UTF-8
    // sequence.
    out.resize(kept);
    return out;
}

bool Decoder::RadioTextComplete() const { return rtMask != 0 && Extent(rt, rtMask, rtVersionB).complete; }

}  // namespace rds
