// The output queue: a randomised model test through a socketpair with a slow,
// bursty reader, and the cases that have hurt before.
#include "Base/fd.h"
#include "Base/logging.h"
#include "Base/outbuffer.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

int firstDataCalls;
void onFirstData(Word data) {
  EXPECT_EQ(data, 77u);
  ++firstDataCalls;
}

struct Pair {
  int fd[2] = {-1, -1};
  Pair() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
    int small = 4096;
    setsockopt(fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(fd[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    setFdNonBlocking(fd[0]);
  }
  ~Pair() {
    for (int f : fd)
      if (f >= 0)
        close(f);
  }
  std::string drain() {
    std::string got;
    char block[65536];
    ssize_t n;
    setFdNonBlocking(fd[1]);
    while ((n = read(fd[1], block, sizeof block)) > 0)
      got.append(block, static_cast<size_t>(n));
    return got;
  }
};

class Queue : public testing::Test {
protected:
  Pair pair;
  OutBuffer queue{};
  uint32_t problemsBefore = 0;
  void SetUp() override {
    setLogTarget("none"); // the "UNE" lines are expected here
    firstDataCalls = 0;
    initOutBuffer(&queue, pair.fd[0], onFirstData, 77);
    problemsBefore = logProblems->count;
  }
  void TearDown() override {
    freeOutBuffer(&queue);
    setLogTarget("stderr");
  }
  uint32_t problems() const { return logProblems->count - problemsBefore; }
};

// ---------------------------------------------------------------- model test

// The model holds the pending bytes in queue order; a held-back plane is a
// marker cell (-1 - id) until it is finished.
struct Model {
  std::deque<int> cells;
  std::string sent; // what the reader must receive, in order
  size_t bytes() const {
    size_t n = 0;
    for (int c : cells)
      n += c >= 0;
    return n;
  }
};

// Index in the model of a position in the queue: each plane's cells are
// contiguous and in plane order, a held-back plane being one marker.
size_t modelIndex(const OutBuffer &q, const OutBufferPlane *in, const uint8_t *p) {
  size_t index = 0;
  for (const OutBufferPlane *plane = q.first; plane != in; plane = plane->next)
    index += plane->unfinished ? 1 : static_cast<size_t>(plane->writeEnd - plane->readStart);
  return index + static_cast<size_t>(p - in->readStart);
}

std::vector<OutBufferPlane *> planes(const OutBuffer &q, bool withBytes) {
  std::vector<OutBufferPlane *> all;
  for (OutBufferPlane *plane = q.first; plane; plane = plane->next)
    if (!plane->unfinished && (!withBytes || plane->writeEnd > plane->readStart))
      all.push_back(plane);
  return all;
}

void runModel(unsigned seed, int steps) {
  SCOPED_TRACE(seed);
  std::mt19937 rng(seed);
  auto below = [&](uint64_t n) { return n ? std::uniform_int_distribution<uint64_t>(0, n - 1)(rng) : 0; };
  Pair pair;
  OutBuffer queue{};
  firstDataCalls = 0;
  initOutBuffer(&queue, pair.fd[0], onFirstData, 77);
  Model model;
  int expectedCalls = 0;
  int nextHole = 0;
  std::map<int, std::pair<uint8_t *, uint32_t>> holes; // marker id -> (start, room)
  std::vector<std::pair<OutBufferPlane *, std::vector<int>>> popped;

  std::string received;
  std::thread reader([&, seed] {
    std::mt19937 r(seed * 7 + 1);
    char block[8192];
    for (;;) {
      size_t want = 1 + r() % (r() % 4 ? sizeof block : 64);
      ssize_t n = read(pair.fd[1], block, want);
      if (n <= 0)
        break;
      received.append(block, static_cast<size_t>(n));
      if (r() % 8 == 0) // a pause now and then, so the socket fills up
        std::this_thread::sleep_for(std::chrono::microseconds(r() % 300));
    }
  });
  // A failed assertion returns early: the reader still has to end.
  struct Joiner {
    std::thread &t;
    int fd;
    OutBuffer &q;
    ~Joiner() {
      shutdown(fd, SHUT_RDWR);
      t.join();
      freeOutBuffer(&q);
    }
  } joiner{reader, pair.fd[0], queue};

  auto randomBytes = [&](uint8_t *to, uint32_t n, std::vector<int> *cells) {
    for (uint32_t i = 0; i < n; ++i) {
      to[i] = static_cast<uint8_t>(rng());
      cells->push_back(to[i]);
    }
  };
  auto append = [&](const std::vector<int> &cells) {
    model.cells.insert(model.cells.end(), cells.begin(), cells.end());
  };
  auto randomSize = [&]() -> uint32_t {
    uint64_t kind = below(100);
    return static_cast<uint32_t>(kind < 80 ? 1 + below(300) : kind < 98 ? 1 + below(5000) : 65000 + below(10000));
  };

  for (int step = 0; step < steps; ++step) {
    bool wasEmpty = queue.first == nullptr;
    uint64_t op = below(100);
    if (op < 25) { // add
      uint32_t n = randomSize();
      std::vector<uint8_t> bytes(n);
      std::vector<int> cells;
      randomBytes(bytes.data(), n, &cells);
      ASSERT_EQ(addToOutBuffer(bytes.data(), n, &queue), 1);
      append(cells);
      expectedCalls += wasEmpty;
    } else if (op < 35) { // reserve and fill
      uint32_t n = randomSize();
      uint8_t *at = allocOutBuffer(&queue, n);
      ASSERT_NE(at, nullptr);
      std::vector<int> cells;
      randomBytes(at, n, &cells);
      append(cells);
      expectedCalls += wasEmpty;
    } else if (op < 40) {
      uint8_t c = static_cast<uint8_t>(rng());
      ASSERT_EQ(addCharToOutBuffer(c, &queue), 1);
      model.cells.push_back(c);
      expectedCalls += wasEmpty;
    } else if (op < 50) { // remove inside one plane
      auto all = planes(queue, true);
      if (all.empty())
        continue;
      OutBufferPlane *plane = all[below(all.size())];
      uint32_t pendingBytes = static_cast<uint32_t>(plane->writeEnd - plane->readStart);
      uint32_t offset = static_cast<uint32_t>(below(pendingBytes));
      uint32_t n = static_cast<uint32_t>(below(pendingBytes - offset + 1));
      size_t index = modelIndex(queue, plane, plane->readStart + offset);
      removeFromOutBuffer(plane->readStart + offset, n, &queue);
      model.cells.erase(model.cells.begin() + static_cast<long>(index),
                        model.cells.begin() + static_cast<long>(index + n));
    } else if (op < 58) { // hold back a hole at some position
      if (holes.size() > 3)
        continue;
      auto all = planes(queue, false);
      if (all.empty())
        continue;
      OutBufferPlane *plane = all[below(all.size())];
      uint8_t *p = plane->readStart + below(static_cast<uint64_t>(plane->writeEnd - plane->readStart) + 1);
      size_t index = modelIndex(queue, plane, p);
      uint32_t room = 1 + static_cast<uint32_t>(below(3000));
      uint8_t *start = allocUnfinishedOutBuffer(&queue, p, room);
      ASSERT_NE(start, nullptr);
      holes[nextHole] = {start, room};
      model.cells.insert(model.cells.begin() + static_cast<long>(index), -1 - nextHole);
      ++nextHole;
    } else if (op < 66) { // finish a hole
      if (holes.empty())
        continue;
      auto it = std::next(holes.begin(), static_cast<long>(below(holes.size())));
      uint32_t n = static_cast<uint32_t>(below(it->second.second + 1));
      std::vector<int> cells;
      randomBytes(it->second.first, n, &cells);
      setOutBufferPlaneFinished(&queue, it->second.first, n);
      auto marker = std::find(model.cells.begin(), model.cells.end(), -1 - it->first);
      ASSERT_NE(marker, model.cells.end());
      marker = model.cells.erase(marker);
      model.cells.insert(marker, cells.begin(), cells.end());
      holes.erase(it);
    } else if (op < 71) { // pop some bytes out
      auto all = planes(queue, true);
      if (all.empty() || popped.size() > 3)
        continue;
      OutBufferPlane *plane = all[below(all.size())];
      uint32_t pendingBytes = static_cast<uint32_t>(plane->writeEnd - plane->readStart);
      uint32_t offset = static_cast<uint32_t>(below(pendingBytes));
      uint32_t n = 1 + static_cast<uint32_t>(below(pendingBytes - offset));
      size_t index = modelIndex(queue, plane, plane->readStart + offset);
      OutBufferPlane *out = popOutBuffer(&queue, plane->readStart + offset, n);
      ASSERT_NE(out, nullptr);
      auto from = model.cells.begin() + static_cast<long>(index);
      popped.push_back({out, std::vector<int>(from, from + n)});
      model.cells.erase(from, from + n);
    } else if (op < 75) { // push one back
      if (popped.empty())
        continue;
      pushOutBuffer(&queue, popped.back().first);
      append(popped.back().second);
      popped.pop_back();
      expectedCalls += wasEmpty;
    } else if (op < 78) {
      queue.writeLimit = below(3) ? 1 + static_cast<uint32_t>(below(5000)) : outBufferNoWriteLimit;
    } else { // write what the socket takes
      uint64_t before = getOutBufferSize(&queue);
      int r = writeOutBuffer(&queue);
      ASSERT_NE(r, outBufferError);
      EXPECT_EQ(r == outBufferEmpty, queue.first == nullptr);
      uint64_t written = before - getOutBufferSize(&queue);
      for (uint64_t i = 0; i < written; ++i) {
        ASSERT_GE(model.cells[i], 0) << "bytes behind a held-back plane went out";
        model.sent.push_back(static_cast<char>(model.cells[i]));
      }
      model.cells.erase(model.cells.begin(), model.cells.begin() + static_cast<long>(written));
      if (r == outBufferEmpty) {
        EXPECT_TRUE(model.cells.empty());
      }
    }
    ASSERT_EQ(firstDataCalls, expectedCalls) << "at step " << step;
    if (step % 32 == 0) {
      ASSERT_EQ(getOutBufferSize(&queue), model.bytes()) << "at step " << step;
    }
  }

  // Finish everything, send it all and compare what arrived.
  for (auto &[id, hole] : holes) {
    setOutBufferPlaneFinished(&queue, hole.first, 0);
    model.cells.erase(std::find(model.cells.begin(), model.cells.end(), -1 - id));
  }
  for (auto &[plane, cells] : popped) {
    pushOutBuffer(&queue, plane);
    append(cells);
  }
  for (int c : model.cells)
    model.sent.push_back(static_cast<char>(c));
  EXPECT_EQ(flushOutBuffer(&queue, 0), 1);
  EXPECT_EQ(queue.first, nullptr);
  shutdown(pair.fd[0], SHUT_WR);
  reader.join();
  reader = std::thread([] {});
  EXPECT_EQ(received.size(), model.sent.size());
  EXPECT_TRUE(received == model.sent) << "bytes differ or arrived out of order";
}

} // namespace

TEST(OutBufferModel, RandomOperationsArriveIdenticalAndInOrder) {
  setLogTarget("none");
  for (unsigned seed : {1u, 2u, 3u, 4u})
    runModel(seed, 1500);
  setLogTarget("stderr");
}

// ---------------------------------------------------------------- cases

TEST_F(Queue, FirstDataCallbackOncePerEmptyToNonEmpty) {
  ASSERT_TRUE(addToOutBuffer("abc", 3, &queue));
  ASSERT_TRUE(addCharToOutBuffer('d', &queue));
  ASSERT_TRUE(allocOutBuffer(&queue, 70000));
  EXPECT_EQ(firstDataCalls, 1);
  size_t got = 0;
  while (writeOutBuffer(&queue) != outBufferEmpty)
    got += pair.drain().size();
  got += pair.drain().size();
  EXPECT_EQ(got, 70004u);
  EXPECT_EQ(firstDataCalls, 1);
  ASSERT_TRUE(addCharToOutBuffer('e', &queue));
  EXPECT_EQ(firstDataCalls, 2);
}

TEST_F(Queue, ALargeReservationGetsAPlaneOfItsOwn) {
  ASSERT_TRUE(addToOutBuffer("x", 1, &queue));
  uint8_t *big = allocOutBuffer(&queue, 70000);
  ASSERT_NE(big, nullptr);
  OutBufferPlane *own = queue.last;
  EXPECT_NE(own, queue.first);
  EXPECT_EQ(getOutBufferPlaneData(own), big);
  EXPECT_EQ(own->limit - big, 70000);
  uint8_t *next = allocOutBuffer(&queue, 1);
  EXPECT_NE(queue.last, own);
  EXPECT_EQ(getOutBufferPlaneData(queue.last), next);
  EXPECT_EQ(getOutBufferSizeEstimated(&queue), 3u * outBufferPlaneDataSize);
  EXPECT_EQ(getOutBufferSize(&queue), 70002u);
}

TEST_F(Queue, AnUnfinishedPlaneHoldsBackWhatFollows) {
  ASSERT_TRUE(addToOutBuffer("abc", 3, &queue));
  uint8_t *hole = allocUnfinishedOutBuffer(&queue, queue.first->writeEnd, 10);
  ASSERT_NE(hole, nullptr);
  ASSERT_TRUE(addToOutBuffer("xyz", 3, &queue));
  EXPECT_EQ(writeOutBuffer(&queue), outBufferMore);
  EXPECT_EQ(pair.drain(), "abc");
  memcpy(hole, "12", 2);
  EXPECT_EQ(setOutBufferPlaneFinished(&queue, hole, 2), hole + 2);
  EXPECT_EQ(writeOutBuffer(&queue), outBufferEmpty);
  EXPECT_EQ(pair.drain(), "12xyz");
}

TEST_F(Queue, AHoleInsideAPlaneSplitsIt) {
  ASSERT_TRUE(addToOutBuffer("abcdef", 6, &queue));
  uint8_t *hole = allocUnfinishedOutBuffer(&queue, queue.first->readStart + 2, 4);
  ASSERT_NE(hole, nullptr);
  EXPECT_EQ(writeOutBuffer(&queue), outBufferMore);
  EXPECT_EQ(flushOutBuffer(&queue, 100), 0) << "a flush cannot wait for a held-back plane";
  memcpy(hole, "--", 2);
  setOutBufferPlaneFinished(&queue, hole, 2);
  EXPECT_EQ(flushOutBuffer(&queue, 0), 1);
  EXPECT_EQ(pair.drain(), "ab--cdef");
}

TEST_F(Queue, PositionsOutsideTheQueueAreRefused) {
  uint8_t elsewhere[16] = {};
  ASSERT_TRUE(addToOutBuffer("abcdef", 6, &queue));
  uint8_t *start = queue.first->readStart;
  removeFromOutBuffer(elsewhere, 1, &queue);
  EXPECT_EQ(problems(), 1u);
  removeFromOutBuffer(start + 4, 3, &queue); // would cross the plane's end
  EXPECT_EQ(problems(), 2u);
  EXPECT_EQ(popOutBuffer(&queue, start + 1, 6), nullptr);
  EXPECT_EQ(allocUnfinishedOutBuffer(&queue, elsewhere, 4), nullptr);
  EXPECT_EQ(setOutBufferPlaneUnfinished(&queue, elsewhere), nullptr);
  EXPECT_EQ(forEachOutBufferPlane(&queue, elsewhere, 1, [](uint8_t *, uint32_t, Word) { return 1; }, 0), 0);
  EXPECT_EQ(problems(), 6u);
  EXPECT_EQ(getOutBufferSize(&queue), 6u);
  removeFromOutBuffer(start + 2, 2, &queue);
  EXPECT_EQ(flushOutBuffer(&queue, 0), 1);
  EXPECT_EQ(pair.drain(), "abef");
}

TEST_F(Queue, APushedPlaneWakesTheOwnerAndTakesNoMoreThanItHolds) {
  ASSERT_TRUE(addToOutBuffer("0123456789", 10, &queue));
  OutBufferPlane *out = popOutBuffer(&queue, queue.first->readStart + 3, 4);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(getPoppedOutBufferData(out)), 4), "3456");
  EXPECT_EQ(flushOutBuffer(&queue, 0), 1);
  EXPECT_EQ(pair.drain(), "012789");
  EXPECT_EQ(firstDataCalls, 1);
  pushOutBuffer(&queue, out); // onto the empty queue: the owner must hear of it
  EXPECT_EQ(firstDataCalls, 2);
  // The popped plane is exactly 4 bytes; more must go into a plane of its own.
  uint8_t *more = allocOutBuffer(&queue, 100);
  ASSERT_NE(more, nullptr);
  memset(more, 'z', 100);
  EXPECT_NE(queue.last, out);
  EXPECT_EQ(flushOutBuffer(&queue, 0), 1);
  EXPECT_EQ(pair.drain(), "3456" + std::string(100, 'z'));
}

TEST_F(Queue, WritingStopsAtTheLimitAndOnErrors) {
  ASSERT_TRUE(addToOutBuffer("abcdef", 6, &queue));
  queue.writeLimit = 4;
  EXPECT_EQ(writeOutBuffer(&queue), outBufferMore);
  EXPECT_EQ(pair.drain(), "abcd");
  EXPECT_EQ(writeOutBuffer(&queue), outBufferEmpty);
  EXPECT_EQ(pair.drain(), "ef");
  std::string collected;
  ASSERT_TRUE(addToOutBuffer("gh", 2, &queue));
  ASSERT_TRUE(allocOutBuffer(&queue, 70000));
  memset(queue.last->readStart, 'i', 70000);
  forEachOutBufferPlane(
      &queue, queue.first->readStart + 1, 5,
      [](uint8_t *start, uint32_t count, Word arg) {
        fromWord<std::string>(arg)->append(reinterpret_cast<char *>(start), count);
        return 0;
      },
      toWord(&collected));
  EXPECT_EQ(collected, "hiiii");
  close(pair.fd[1]);
  pair.fd[1] = -1;
  // The peer is gone: an error, and no SIGPIPE ends the test.
  EXPECT_EQ(flushOutBuffer(&queue, 1000), 0);
  EXPECT_EQ(writeOutBuffer(&queue), outBufferError);
}
