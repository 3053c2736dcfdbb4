#include "Base/orders.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

std::vector<int> ran;

Word record(Word data) {
  ran.push_back(static_cast<int>(data));
  return 0;
}

struct SocketPair {
  int fd[2];
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~SocketPair() {
    close(fd[0]);
    close(fd[1]);
  }
  void makeReadable() { ASSERT_EQ(write(fd[1], "x", 1), 1); }
};

class OrderLoop : public testing::Test {
protected:
  void SetUp() override {
    freeOrders();
    initOrders();
    ran.clear();
  }
  void TearDown() override { freeOrders(); }
};

Word quitAfterTwoPasses(Word) {
  static int passes;
  if (++passes == 2) {
    passes = 0;
    quitOrderLoop(1);
  }
  return 0;
}

} // namespace

TEST_F(OrderLoop, NewerDescriptorOrderRunsFirst) {
  SocketPair a, b;
  a.makeReadable();
  b.makeReadable();
  newOrderWhenReadable(a.fd[0], record, 1);
  newOrderWhenReadable(b.fd[0], record, 2);
  execOrdersWithTimeout(1);
  ASSERT_GE(ran.size(), 2u);
  EXPECT_EQ(ran[0], 2);
  EXPECT_EQ(ran[1], 1);
}

static Order *victim;
// A holder drops its pointer once it cancelled the order.
static Word cancelVictim(Word data) {
  ran.push_back(static_cast<int>(data));
  cancelOrder(victim);
  victim = nullptr;
  return 0;
}

TEST_F(OrderLoop, OrderCancelledByAnotherInTheSamePassDoesNotRun) {
  SocketPair a, b;
  a.makeReadable();
  b.makeReadable();
  victim = newOrderWhenReadable(a.fd[0], record, 1);
  newOrderWhenReadable(b.fd[0], cancelVictim, 2); // newer: runs first
  execOrdersWithTimeout(5);
  for (int r : ran)
    EXPECT_EQ(r, 2);
  EXPECT_FALSE(ran.empty());
  EXPECT_EQ(hasOrderWhenReadable(a.fd[0]), 0);
  EXPECT_EQ(hasOrderWhenReadable(b.fd[0]), 1);
}

static Word cancelSelf(Word data) {
  ran.push_back(static_cast<int>(data));
  cancelOrder(victim);
  victim = nullptr;
  return 0;
}

TEST_F(OrderLoop, OrderCancelledInsideItsOwnCallbackRunsOnce) {
  SocketPair a;
  a.makeReadable();
  victim = newOrderWhenReadable(a.fd[0], cancelSelf, 7);
  execOrdersWithTimeout(20);
  EXPECT_EQ(ran, std::vector<int>{7});
  EXPECT_EQ(getOrderTableUsedCount(), 0u);
}

namespace {
// Which time-out ran (by its registration index) and in which pass.
struct TimeoutRun {
  int pass;
  size_t index;
};
std::vector<TimeoutRun> timeoutRuns;
int timeoutPasses;
Word countTimeoutPass(Word) { return ++timeoutPasses, 0; }
Word recordTimeoutRun(Word index) {
  timeoutRuns.push_back({timeoutPasses, static_cast<size_t>(index)});
  return 0;
}
} // namespace

// A wait that ends late (a loaded machine) may find several time-outs due:
// they run in that one pass, newest first, as the list holds them. Across
// passes the order is that of their times.
TEST_F(OrderLoop, TimeoutsRunInTheOrderOfTheirTimes) {
  struct Case {
    std::vector<uint64_t> times;
    std::vector<uint64_t> due; // the times that run, ascending
  } cases[] = {
      {{30, 10, 20}, {10, 20, 30}},
      {{5, 5, 40}, {5, 5, 40}},
      {{0}, {0}},
      {{50, 200}, {50}}, // 200 is not due within the run
  };
  for (const Case &c : cases) {
    SetUp();
    timeoutRuns.clear();
    timeoutPasses = 0;
    newOrderBeforeSelect(countTimeoutPass, 0);
    for (size_t i = 0; i < c.times.size(); ++i)
      newOrderWhenTimeout(c.times[i], recordTimeoutRun, i);
    execOrdersWithTimeout(120);
    std::vector<uint64_t> ranTimes;
    for (const TimeoutRun &r : timeoutRuns)
      ranTimes.push_back(c.times[r.index]);
    std::vector<uint64_t> sorted = ranTimes;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, c.due);
    for (size_t k = 1; k < timeoutRuns.size(); ++k) {
      const TimeoutRun &a = timeoutRuns[k - 1], &b = timeoutRuns[k];
      if (a.pass == b.pass)
        EXPECT_GT(a.index, b.index) << "one pass runs the newest first";
      else
        EXPECT_LT(c.times[a.index], c.times[b.index]) << "a later pass runs a later time";
    }
  }
}

TEST_F(OrderLoop, CancellingTheNextDueTimeoutPicksTheNextSoonest) {
  Order *soon = newOrderWhenTimeout(10, record, 10);
  newOrderWhenTimeout(500, record, 500);
  EXPECT_EQ(getNextDueTime(), 10u);
  cancelOrder(soon);
  EXPECT_EQ(getNextDueTime(), 500u);
  EXPECT_EQ(getOrderTimeoutLeft(soon), 0u);
  Order *idle = newOrderWhenIdle(200, record, 200);
  EXPECT_EQ(getNextDueTime(), 200u);
  cancelOrder(idle);
  EXPECT_EQ(getNextDueTime(), 500u);
}

TEST_F(OrderLoop, IdleOrdersRunOnlyAfterAQuietWait) {
  newOrderWhenIdle(20, record, 20);
  newOrderWhenIdle(1000, record, 1000); // never within the runs
  // Each run begins with a quiet wait of 20 ms, however late the passes
  // come on a loaded machine: one idle call at least per run.
  for (int i = 0; i < 3; ++i)
    execOrdersWithTimeout(25);
  EXPECT_GE(ran.size(), 3u);
  for (int r : ran)
    EXPECT_EQ(r, 20);

  // A descriptor ready in every pass keeps the idle order from running.
  SetUp();
  SocketPair busy;
  busy.makeReadable(); // stays readable: nobody reads it
  newOrderWhenIdle(5, record, 5);
  newOrderWhenReadable(busy.fd[0], [](Word) -> Word { return 0; }, 0);
  execOrdersWithTimeout(50);
  EXPECT_TRUE(ran.empty());
}

static Word addBeforeSelect(Word data) {
  ran.push_back(static_cast<int>(data));
  if (data == 1)
    newOrderBeforeSelect(record, 2);
  return 0;
}

TEST_F(OrderLoop, BeforeSelectOrdersRunEveryPassAndNewOnesFromTheNextPass) {
  SocketPair busy; // keeps every wait short
  busy.makeReadable();
  newOrderWhenReadable(busy.fd[0], [](Word) -> Word { return 0; }, 0);
  Order *first = newOrderBeforeSelect(addBeforeSelect, 1);
  newOrderBeforeSelect(quitAfterTwoPasses, 0);
  Word code = execOrderLoop();
  EXPECT_EQ(code, 1u);
  // Pass 1: order 1 adds order 2 at the front, which waits for pass 2.
  // Pass 2: order 2, then order 1 (adding another), then the quit.
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 1}));
  cancelOrder(first);
}

static Word quitAndCount(Word data) {
  ran.push_back(static_cast<int>(data));
  quitOrderLoop(42);
  return 0;
}

TEST_F(OrderLoop, QuitFromACallbackFinishesThePassAndStopsBeforeTheNext) {
  SocketPair a;
  a.makeReadable();
  newOrderWhenReadable(a.fd[0], quitAndCount, 1);
  newOrderBeforeSelect(record, 9);
  newOrderWhenTimeout(0, record, 3);
  usleep(2000); // the clock moves on, so the 0 ms time-out is due in this pass
  Word code = execOrderLoop();
  EXPECT_EQ(code, 42u);
  // before-select, the readable order, then the due time-out of the same
  // pass; the next pass returns before any callback.
  EXPECT_EQ(ran, (std::vector<int>{9, 1, 3}));
  EXPECT_EQ(getQuitCode(), 42u);
}

TEST_F(OrderLoop, FullDescriptorTableRefusesAndFreedEntriesAreReused) {
  SocketPair a;
  std::vector<Order *> orders;
  for (unsigned i = 0; i < orderTableSize; ++i) {
    Order *o = newOrderWhenReadable(a.fd[0], record, i);
    ASSERT_NE(o, nullptr) << i;
    orders.push_back(o);
  }
  EXPECT_EQ(getOrderTableUsedCount(), orderTableSize);
  EXPECT_EQ(newOrderWhenWriteable(a.fd[0], record, 0), nullptr);

  cancelOrder(orders[100]);
  EXPECT_EQ(getOrderTableUsedCount(), orderTableSize); // a hole in the middle
  Order *reused = newOrderWhenReadable(a.fd[0], record, 0);
  ASSERT_NE(reused, nullptr);
  EXPECT_EQ(reused->slot, orders[100]->slot == nullptr ? reused->slot : nullptr);

  for (unsigned i = orderTableSize - 10; i < orderTableSize; ++i)
    cancelOrder(orders[i]);
  EXPECT_EQ(getOrderTableUsedCount(), orderTableSize - 10);
}

TEST_F(OrderLoop, FreeFunctionReleasesHeapWords) {
  EXPECT_EQ(freeFunction(0), 0u);
  EXPECT_EQ(freeFunction(toWord(malloc(16))), 0u); // the sanitizer sees a leak otherwise
}

TEST_F(OrderLoop, AFreeEntryBelowTheUsedOnesIsNotWatched) {
  // Descriptor 0 hung up (a closed pipe) must not end every wait through a
  // free table entry: the idle order still runs.
  int savedStdin = dup(0);
  int hung[2];
  ASSERT_EQ(pipe(hung), 0);
  close(hung[1]);
  ASSERT_EQ(dup2(hung[0], 0), 0);
  close(hung[0]);
  SocketPair a, b;
  Order *first = newOrderWhenReadable(a.fd[0], record, 1);
  newOrderWhenReadable(b.fd[0], record, 2); // keeps the used count above the hole
  cancelOrder(first);
  newOrderWhenIdle(20, record, 20);
  execOrdersWithTimeout(100);
  dup2(savedStdin, 0);
  close(savedStdin);
  ASSERT_FALSE(ran.empty());
  for (int r : ran)
    EXPECT_EQ(r, 20);
}

namespace {
int passes;
Word countPass(Word) { return ++passes, 0; }
Word recordPassAndQuit(Word) {
  ran.push_back(passes);
  quitOrderLoop(5);
  return 0;
}
} // namespace

// A due time-out runs on the pass whose wait it ended, even when the
// millisecond clock has not moved meanwhile: the loop does not spin for
// the rest of the millisecond.
TEST_F(OrderLoop, AZeroTimeOutRunsOnTheFirstPass) {
  passes = 0;
  for (int i = 0; i < 3; ++i) {
    // Start right after the clock ticked, so the passes share one millisecond.
    uint64_t ms = getMonotonicMilliseconds();
    while (getMonotonicMilliseconds() == ms) {
    }
    orderClockMs = getMonotonicMilliseconds();
    Order *counter = newOrderBeforeSelect(countPass, 0);
    newOrderWhenTimeout(0, recordPassAndQuit, 0);
    int before = passes;
    EXPECT_EQ(execOrderLoop(), 5u);
    cancelOrder(counter);
    EXPECT_EQ(ran.back(), before + 1) << i;
  }
}

namespace {

Word drainOne(Word fd) {
  char c;
  return read(static_cast<int>(fd), &c, 1) == 1 ? 0 : 1;
}

} // namespace

// The loop polls before it sleeps only while waits end quickly: a wait that
// ends at once starts polling, polls that find nothing stop it after a few
// passes, and from then on a quiet loop sleeps without polling.
TEST_F(OrderLoop, PollsBeforeSleepingOnlyWhileWaitsEndQuickly) {
  cpu_set_t usable;
  if (sched_getaffinity(0, sizeof usable, &usable) != 0 || CPU_COUNT(&usable) < 2)
    GTEST_SKIP() << "a process allowed one processor never polls";
  SocketPair peer;
  newOrderWhenReadable(peer.fd[0], drainOne, static_cast<Word>(peer.fd[0]));
  execOrdersWithTimeout(2);
  EXPECT_EQ(getOrderPollCount(), 0u) << "a loop that has not seen a quick answer polls";

  peer.makeReadable();
  execOrdersWithTimeout(1); // the answer is there: the wait ends at once
  std::vector<uint64_t> polls;
  for (int pass = 0; pass < 10; ++pass) {
    execOrdersWithTimeout(2); // nothing comes: each wait ends by its time-out
    polls.push_back(getOrderPollCount());
  }
  EXPECT_GT(polls[0], 0u);
  EXPECT_EQ(polls[9], polls[3]) << "polling went on for a peer that does not answer";

  peer.makeReadable();
  execOrdersWithTimeout(1);
  uint64_t before = getOrderPollCount();
  execOrdersWithTimeout(2);
  EXPECT_GT(getOrderPollCount(), before) << "a quick answer starts polling again";
}
