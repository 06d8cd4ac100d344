#pragma once

// An owned, growable byte array passed by value: every copy is a deep copy.
// The block is null exactly when the size is 0.

class ByteBuffer {
public:
    explicit ByteBuffer(int size = 0, const char* init = nullptr);
    ByteBuffer(const ByteBuffer& other);
    ByteBuffer& operator=(const ByteBuffer& other);
    virtual ~ByteBuffer();

    // Resizes to n bytes (a negative n counts as 0). Growing keeps the old
    // bytes and zero-fills the tail; the same size changes nothing.
    void SetSize(int n);
    // Copies n bytes from src to the start, growing first when n > size.
    // Never shrinks. Always true.
    bool Assign(const char* src, int n);

    // Lent until the next SetSize that changes the size, a growing Assign,
    // an assignment or destruction.
    char* GetData() { return data; }
    const char* GetData() const { return data; }
    int GetSize() const { return size; }
    // The caller guarantees 0 <= index < GetSize().
    unsigned char GetAt(int index) const { return static_cast<unsigned char>(data[index]); }

private:
    int size = 0;
    char* data = nullptr;
};
