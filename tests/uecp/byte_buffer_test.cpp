/*
 * Checks the byte buffer that carries messages and the locked list that passes such buffers
 * between threads. The buffer tests pin when a block is kept, grown, zero-filled or freed, and
 * that copies share no memory. The list tests build on this: push_back stores a copy, so a
 * producer can refill one local buffer for record after record. Code using the list calls Lock and
 * Unlock itself around each access, and the last test runs a producer against a polling consumer
 * to show that records arrive complete and in order.
 */
#include "uecp/byte_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/list_cs.h"

namespace {

// An empty buffer gives a null pointer and size 0, which makes an empty range and so an empty
// vector.
std::vector<unsigned char> Bytes(const ByteBuffer& b) {
    return {reinterpret_cast<const unsigned char*>(b.GetData()),
            reinterpret_cast<const unsigned char*>(b.GetData()) + b.GetSize()};
}

TEST(ByteBuffer, ConstructionZeroFillsAndCopiesInit) {
    ByteBuffer zeros(5, nullptr);
    EXPECT_EQ(Bytes(zeros), std::vector<unsigned char>(5, 0));

    // A size of zero or less allocates nothing, even when initial bytes are supplied.
    ByteBuffer empty(0, "xyz");
    EXPECT_EQ(empty.GetSize(), 0);
    EXPECT_EQ(empty.GetData(), nullptr);

    ByteBuffer negative(-4, "xyz");
    EXPECT_EQ(negative.GetData(), nullptr);

    ByteBuffer init(3, "abc");
    EXPECT_EQ(Bytes(init), (std::vector<unsigned char>{'a', 'b', 'c'}));
}

TEST(ByteBuffer, SetSizeGrowsShrinksAndFrees) {
    ByteBuffer b(3, "\x01\x02\x03");
    const char* block = b.GetData();
    b.SetSize(3);
    EXPECT_EQ(b.GetData(), block) << "same size must keep the block";
    b.SetSize(5);
    // Growing keeps the old bytes and sets the new ones to 0.
    EXPECT_EQ(Bytes(b), (std::vector<unsigned char>{1, 2, 3, 0, 0}));
    b.SetSize(2);
    EXPECT_EQ(Bytes(b), (std::vector<unsigned char>{1, 2}));
    for (int n : {0, -3}) {
        ByteBuffer c(4);
        c.SetSize(n);
        EXPECT_EQ(c.GetSize(), 0);
        EXPECT_EQ(c.GetData(), nullptr);
    }
}

TEST(ByteBuffer, AssignNeverShrinks) {
    ByteBuffer b(4, "\x09\x09\x09\x09");
    EXPECT_TRUE(b.Assign("\x01\x02", 2));
    // Assign overwrites from the front and leaves the rest: two bytes into a buffer of four give 1
    // 2 9 9, size still 4. Six bytes do not fit, so the buffer grows.
    EXPECT_EQ(Bytes(b), (std::vector<unsigned char>{1, 2, 9, 9}));
    EXPECT_TRUE(b.Assign("\x05\x06\x07\x08\x09\x0a", 6));
    EXPECT_EQ(Bytes(b), (std::vector<unsigned char>{5, 6, 7, 8, 9, 10}));
}

TEST(ByteBuffer, CopiesAreDeepAndIndependent) {
    ByteBuffer empty;
    ByteBuffer emptyCopy(empty);
    EXPECT_EQ(emptyCopy.GetData(), nullptr);

    ByteBuffer a(3, "abc");
    ByteBuffer b(a);
    ByteBuffer c;
    c = a;
    ASSERT_NE(a.GetData(), b.GetData());
    ASSERT_NE(a.GetData(), c.GetData());
    a.GetData()[0] = 'z';
    EXPECT_EQ(b.GetAt(0), 'a');
    EXPECT_EQ(c.GetAt(0), 'a');
    ByteBuffer& alias = c;
    // Source and target are the same block here, so an assignment that freed its old block first
    // would lose the bytes.
    c = alias;  // self-assignment keeps the content
    EXPECT_EQ(Bytes(c), (std::vector<unsigned char>{'a', 'b', 'c'}));
    ByteBuffer shorter(1, "q");
    c = shorter;
    // Unlike Assign, operator= takes over the size of its source, so three bytes become one.
    EXPECT_EQ(Bytes(c), (std::vector<unsigned char>{'q'}));
}

TEST(ListCS, ProducerMayReuseItsBufferAndDestructionFreesElements) {
    auto* queue = new listCS<ByteBuffer>;
    ByteBuffer local(2, "ab");
    queue->Lock();
    queue->push_back(local);
    queue->Unlock();
    // Changing local after the push must not reach the queued element, which still begins with
    // 'a'.
    local.Assign("zz", 2);
    queue->Lock();
    EXPECT_EQ(queue->front().GetAt(0), 'a');
    queue->push_back(local);
    queue->Unlock();
    delete queue;  // LeakSanitizer flags any element left behind
}

// Entering twice is what the analysis refuses elsewhere; here it is the point.
void EnterTwice(listCS<ByteBuffer>& queue) NO_THREAD_SAFETY_ANALYSIS {
    queue.Lock();
    queue.Lock();
    queue.Unlock();
    queue.Unlock();
}

TEST(ListCS, LockIsReentrantForItsOwner) {
    listCS<ByteBuffer> queue;
    // A lock that its owner could not enter again would hang here, so returning at all is the
    // result.
    EnterTwice(queue);
    SUCCEED();
}

TEST(ListCS, ProducerAndConsumerHandEveryRecordOver) {
    listCS<ByteBuffer> queue;
    constexpr int kRecords = 20000;
    std::thread producer([&] {
        ByteBuffer record;
        for (int i = 0; i < kRecords; ++i) {
            const std::string text = std::to_string(i);
            record.SetSize(static_cast<int>(text.size()));
            record.Assign(text.data(), static_cast<int>(text.size()));
            queue.Lock();
            queue.push_back(record);
            queue.Unlock();
        }
    });
    int expected = 0;
    while (expected < kRecords) {
        ByteBuffer local;
        bool got = false;
        queue.Lock();
        // The test for empty and the removal happen under one lock. The record is copied out
        // before pop_front, which destroys the element.
        if (!queue.empty()) {
            local = queue.front();
            queue.pop_front();
            got = true;
        }
        queue.Unlock();
        if (!got) continue;
        // Comparing with a running number catches a lost, repeated, reordered or damaged record.
        ASSERT_EQ(std::string(local.GetData(), static_cast<size_t>(local.GetSize())),
                  std::to_string(expected));
        ++expected;
    }
    producer.join();
}

}  // namespace
