/*
 * Converts between hex text, byte vectors and the codec's `const char*` data, so that the frame
 * tests can state and compare wire bytes in readable form.
 */
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "uecp/byte_buffer.h"

namespace frametest {

using Bytes = std::vector<unsigned char>;

// "FE 00 0A" -> {0xFE, 0x00, 0x0A}
inline Bytes Hex(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    std::string word;
    while (in >> word) out.push_back(static_cast<unsigned char>(std::stoul(word, nullptr, 16)));
    return out;
}

inline std::string ToHex(const Bytes& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (unsigned char b : bytes) {
        if (!s.empty()) s += ' ';
        s += digits[b >> 4];
        s += digits[b & 0xF];
    }
    return s;
}

// Copies the contents, so the result outlives the buffer.
inline Bytes Of(const ByteBuffer& b) {
    const auto* p = reinterpret_cast<const unsigned char*>(b.GetData());
    return {p, p + b.GetSize()};
}

// Borrows the vector's storage: the pointer is valid only while `b` lives and is not resized.
inline const char* Chars(const Bytes& b) { return reinterpret_cast<const char*>(b.data()); }

}  // namespace frametest
