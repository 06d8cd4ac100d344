#pragma once

#include <cstdint>
#include <string_view>

// Reads 1 to 10 decimal digits and nothing else, up to max. Used for text
// that comes from outside (simulator files, command words), where strtoul's
// signs, blanks and silent wrap-around would let bad input through.
inline bool ParseDecimal(std::string_view s, uint64_t max, uint64_t& value) {
    if (s.empty() || s.size() > 10) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > max) return false;
    value = v;
    return true;
}
