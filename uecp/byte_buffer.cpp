/*
 * Keeps one heap block whose length always equals size. Construction, assignment and growth all go
 * through SetSize, the one place that allocates.
 */
#include "uecp/byte_buffer.h"

#include <algorithm>
#include <cstring>

ByteBuffer::ByteBuffer(int size, const char* init) {
    SetSize(size);
    if (init != nullptr && this->size > 0) std::memcpy(data, init, static_cast<size_t>(this->size));
}

ByteBuffer::ByteBuffer(const ByteBuffer& other) {
    SetSize(other.size);
    Assign(other.data, other.size);
}

ByteBuffer& ByteBuffer::operator=(const ByteBuffer& other) {
    if (this == &other) return *this;
    // Assign never shrinks, so the exact size is set first; copying 4 bytes over 10 would
    // otherwise leave size at 10.
    SetSize(other.size);
    Assign(other.data, other.size);
    return *this;
}

ByteBuffer::~ByteBuffer() {
    delete[] data;
    data = nullptr;
    size = 0;
}

void ByteBuffer::SetSize(int n) {
    const int m = std::max(n, 0);
    if (m == size) return;
    if (m == 0) {
        delete[] data;
        data = nullptr;
        size = 0;
        return;
    }
    // Allocating before the old block is released leaves the buffer intact if new throws.
    char* block = new char[static_cast<size_t>(m)]();
    if (data != nullptr) {
        std::memcpy(block, data, static_cast<size_t>(std::min(size, m)));
        delete[] data;
    }
    data = block;
    size = m;
}

bool ByteBuffer::Assign(const char* src, int n) {
    if (n > size) SetSize(n);
    if (n > 0) std::memcpy(data, src, static_cast<size_t>(n));
    return true;
}
