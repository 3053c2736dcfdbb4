// Input buffers: size classes, growth when the heap refuses, reading, lines
// and moving bytes between buffers.
#include "Base/buffer.h"
#include "Base/logging.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

size_t heapLimit = SIZE_MAX;
int refusals;
void *limitedHeap(void *block, size_t n) {
  if (n > heapLimit) {
    ++refusals;
    return nullptr;
  }
  return realloc(block, n);
}

class Buffers : public testing::Test {
protected:
  Buffer b = emptyBuffer;
  uint32_t problemsBefore = 0;
  void SetUp() override {
    setLogTarget("none"); // refusals are logged as potential problems
    problemsBefore = logProblems->count;
    heapLimit = SIZE_MAX;
    refusals = 0;
    setBufferAllocator(limitedHeap);
  }
  void TearDown() override {
    freeBuffer(&b);
    setBufferAllocator(nullptr);
    setLogTarget("stderr");
  }
  std::string text(const Buffer &x) const {
    return std::string(reinterpret_cast<const char *>(x.data), x.used);
  }
};

} // namespace

TEST_F(Buffers, GrowthFollowsTheSizeClasses) {
  struct {
    uint32_t used, more, size;
  } cases[] = {
      {0, 10, 130972},          {0, 130972, 130972},        {0, 130973, 4194204},
      {130000, 1000, 4194204},  {0, 5000000, 67108764},     {0, 70000000, 70000000},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.more);
    Buffer x = emptyBuffer;
    if (c.used) {
      resizeBuffer(&x, c.used);
      x.used = c.used;
    }
    EXPECT_EQ(resizeBuffer(&x, c.more), c.size - c.used);
    EXPECT_EQ(x.size, c.size);
    freeBuffer(&x);
  }
  EXPECT_EQ(refusals, 0);
}

TEST_F(Buffers, ARefusingHeapGivesLessRoomAndLogsEachRefusal) {
  struct {
    uint32_t n;
    size_t limit;
    uint32_t room;
    int refused;
  } cases[] = {
      {70000000, 70000000 / 4, 70000000 / 4, 2}, // the class is n itself: n, n/2, then n/4
      {1000, 600, 500, 2},                         // class, n, then n/2
      {1000, 0, 0, 11},                            // down to nothing
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.n);
    Buffer x = emptyBuffer;
    heapLimit = c.limit;
    refusals = 0;
    uint32_t before = logProblems->count;
    EXPECT_EQ(resizeBuffer(&x, c.n), c.room);
    EXPECT_EQ(refusals, c.refused);
    EXPECT_EQ(logProblems->count - before, static_cast<uint32_t>(c.refused));
    EXPECT_EQ(x.data == nullptr, c.room == 0);
    freeBuffer(&x);
  }
  heapLimit = 600;
  std::string bytes(1000, 'x');
  EXPECT_EQ(addBytesToBuffer(bytes.data(), 1000, &b), 0);
  EXPECT_EQ(b.used, 0u);
}

TEST_F(Buffers, ReadingReportsDataEndNothingAndNoRoom) {
  int fd[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd), 0);
  EXPECT_EQ(readIntoBuffer(fd[0], 100, &b), bufferNothingNow);
  ASSERT_EQ(write(fd[1], "hello", 5), 5);
  EXPECT_EQ(readIntoBuffer(fd[0], 100, &b), bufferDataRead);
  ASSERT_EQ(write(fd[1], " world", 6), 6);
  EXPECT_EQ(readIntoBuffer(fd[0], 1, &b), bufferDataRead);
  EXPECT_EQ(text(b), "hello world");
  close(fd[1]);
  EXPECT_EQ(readIntoBuffer(fd[0], 100, &b), bufferEndOrError);
  Buffer empty = emptyBuffer;
  heapLimit = 0;
  EXPECT_EQ(readIntoBuffer(fd[0], 100, &empty), bufferNoRoom)
      << "no room is no reason to come back when the descriptor is readable";
  close(fd[0]);
}

TEST_F(Buffers, LinesEndAtCarriageReturnsOrLineFeeds) {
  struct {
    std::string bytes;
    uint32_t next;
    size_t nulAt;
  } cases[] = {{"ab\r\ncd", 4, 2}, {"ab", 0, 0}, {"\n\nx", 2, 0}, {"a\rb", 2, 1}, {"ab\n", 3, 2}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.bytes);
    Buffer x = emptyBuffer;
    ASSERT_TRUE(addBytesToBuffer(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &x));
    EXPECT_EQ(getNextLineInBuffer(&x), c.next);
    if (c.next) {
      EXPECT_EQ(x.data[c.nulAt], 0);
    }
    freeBuffer(&x);
  }
}

TEST_F(Buffers, BytesMoveInOrder) {
  ASSERT_TRUE(addBytesToBuffer("cdef", 4, &b));
  ASSERT_TRUE(prependDataToBuffer("ab", 2, &b));
  ASSERT_TRUE(addByteToBuffer('g', &b));
  EXPECT_EQ(text(b), "abcdefg");
  shrinkBuffer(&b, 1, 2);
  EXPECT_EQ(text(b), "adefg");
  shrinkBuffer(&b, 3, 100); // cut at the end, never past it
  EXPECT_EQ(text(b), "ade");

  Buffer tail = emptyBuffer;
  ASSERT_TRUE(moveBufferTail(&b, 1, &tail));
  EXPECT_EQ(text(b), "a");
  EXPECT_EQ(text(tail), "de");
  ASSERT_TRUE(appendBufferTail(&b, 0, &tail));
  ASSERT_TRUE(appendBuffer(&b, &tail));
  EXPECT_EQ(text(tail), "deaa");

  Buffer moved = emptyBuffer;
  moveBuffer(&tail, &moved);
  EXPECT_EQ(tail.data, nullptr);
  EXPECT_EQ(text(moved), "deaa");
  shrinkBufferHead(&moved, 1);
  EXPECT_EQ(text(moved), "eaa");
  shrinkBufferHead(&moved, 3);
  EXPECT_EQ(moved.data, nullptr);
  EXPECT_EQ(moved.used, 0u);
  EXPECT_EQ(moved.size, 0u);
}
