// The order loop's descriptor orders against a reference: random socket
// pairs opened, closed (their numbers reused), watched and unwatched, made
// readable, drained and filled, with callbacks that cancel other orders and
// close and reuse descriptors inside a pass. Before each pass the
// reference asks poll() which live orders are ready; the loop must run
// exactly those, newest first, less those cancelled before their turn, and
// none of the orders set up during the pass.
#include "Base/logging.h"
#include "Base/orders.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace {

struct Watcher {
  Order *order;
  int fd;
  short events;
  uint64_t number; // registration count: newer orders have higher numbers
  bool live;
};

constexpr size_t maxWatchers = 64;

struct Model {
  std::mt19937 random;
  std::map<int, int> peers; // open descriptor -> its peer, or -1 once the peer closed
  std::vector<Watcher> watchers;
  uint64_t registrations = 0;
  // One pass under way:
  std::set<size_t> ready;                 // what the reference found ready
  std::vector<size_t> ran;                // in the order the loop ran them
  std::map<size_t, uint64_t> cancelledIn; // cancelled during the pass -> lowest number run by then
  std::set<size_t> setUpInPass;
  uint64_t lowestRun = UINT64_MAX;
  bool inPass = false;

  explicit Model(unsigned seed) : random(seed) {}

  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); }
  bool chance(unsigned percent) { return pick(100) < percent; }

  int randomOpenFd() {
    if (peers.empty())
      return -1;
    auto it = peers.begin();
    std::advance(it, static_cast<long>(pick(peers.size())));
    return it->first;
  }

  std::set<size_t> live;
  // How much of the ground a run covered.
  unsigned reusedInPass = 0, cancelledBeforeTurn = 0, passesWithSeveralReady = 0;

  std::vector<size_t> liveWatchers() const { return {live.begin(), live.end()}; }

  void openPair() {
    int fd[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd), 0);
    int small = 4096;
    setsockopt(fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    peers[fd[0]] = fd[1];
    peers[fd[1]] = fd[0];
  }

  void cancel(size_t i) {
    Watcher &w = watchers[i];
    if (!w.live)
      return;
    cancelOrder(w.order);
    w.live = false;
    live.erase(i);
    if (inPass)
      cancelledIn[i] = lowestRun;
  }

  // Callers cancel a descriptor's orders before they close it.
  void closeFd(int fd) {
    for (size_t i : liveWatchers())
      if (watchers[i].fd == fd)
        cancel(i);
    int peer = peers[fd];
    peers.erase(fd);
    if (peer >= 0)
      peers[peer] = -1;
    close(fd);
  }

  static Word onReady(Word data);

  void watch(int fd, short events) {
    size_t i = watchers.size();
    Order *o = events == POLLIN ? newOrderWhenReadable(fd, onReady, i)
                                : newOrderWhenWriteable(fd, onReady, i);
    ASSERT_NE(o, nullptr);
    watchers.push_back({o, fd, events, ++registrations, true});
    live.insert(i);
    if (inPass)
      setUpInPass.insert(i);
  }

  void makeReadable(int fd) {
    int peer = peers[fd];
    if (peer >= 0)
      (void)!send(peer, "x", 1, MSG_NOSIGNAL);
  }

  void drain(int fd) {
    char buffer[65536];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
  }

  void fill(int fd) {
    static char block[65536];
    while (send(fd, block, sizeof block, MSG_NOSIGNAL) > 0) {
    }
  }

  // What a callback may do while the pass runs.
  void actInPass(size_t self) {
    if (live.size() >= maxWatchers)
      return;
    switch (pick(10)) {
    case 0: { // cancel another live order, or itself
      if (!live.empty())
        cancel(*std::next(live.begin(), static_cast<long>(pick(live.size()))));
      break;
    }
    case 1: { // close a descriptor and reuse its number at once, ready
      int fd = randomOpenFd();
      if (fd < 0)
        break;
      closeFd(fd);
      openPair();
      int reused = peers.count(fd) ? fd : randomOpenFd();
      reusedInPass += reused == fd;
      makeReadable(reused);
      watch(reused, POLLIN);
      watch(reused, POLLOUT);
      break;
    }
    case 2: // a new order on a descriptor that is ready now
      watch(watchers[self].fd, watchers[self].events);
      break;
    default:
      break;
    }
  }

  void step() {
    switch (pick(12)) {
    case 0:
      if (peers.size() < 40)
        openPair();
      break;
    case 1:
      if (int fd = randomOpenFd(); fd >= 0) {
        int peer = peers[fd];
        closeFd(fd);
        if (peer >= 0 && chance(50))
          closeFd(peer);
      }
      break;
    case 2:
    case 3:
      if (int fd = randomOpenFd(); fd >= 0 && live.size() < maxWatchers)
        watch(fd, chance(60) ? POLLIN : POLLOUT);
      break;
    case 4: {
      if (!live.empty())
        cancel(*std::next(live.begin(), static_cast<long>(pick(live.size()))));
      break;
    }
    case 5:
    case 6:
      if (int fd = randomOpenFd(); fd >= 0)
        makeReadable(fd);
      break;
    case 7:
      if (int fd = randomOpenFd(); fd >= 0)
        drain(fd);
      break;
    case 8:
      if (int fd = randomOpenFd(); fd >= 0)
        fill(fd);
      break;
    default:
      break;
    }
  }

  static Word quit(Word) {
    quitOrderLoop(1);
    return 0;
  }

  // One pass of the loop, checked against poll() over the live orders.
  void pass() {
    std::vector<size_t> watched = liveWatchers();
    std::vector<pollfd> entries;
    for (size_t i : watched)
      entries.push_back({watchers[i].fd, watchers[i].events, 0});
    ASSERT_GE(poll(entries.data(), entries.size(), 0), 0);
    ready.clear();
    for (size_t k = 0; k < watched.size(); ++k)
      if (entries[k].revents & (entries[k].events | POLLERR | POLLHUP | POLLNVAL))
        ready.insert(watched[k]);
    passesWithSeveralReady += ready.size() > 1;
    ran.clear();
    cancelledIn.clear();
    setUpInPass.clear();
    lowestRun = UINT64_MAX;
    inPass = true;
    // A 0 ms time-out ends this pass's wait at once and asks the loop to
    // stop before the next.
    newOrderWhenTimeout(0, quit, 0);
    EXPECT_EQ(execOrderLoop(), 1u);
    inPass = false;

    for (size_t k = 1; k < ran.size(); ++k)
      EXPECT_GT(watchers[ran[k - 1]].number, watchers[ran[k]].number) << "newest first";
    std::set<size_t> ranSet(ran.begin(), ran.end());
    EXPECT_EQ(ranSet.size(), ran.size()) << "an order runs once a pass";
    for (size_t i : ran)
      EXPECT_TRUE(ready.count(i)) << "order " << i << " ran without being ready";
    for (size_t i : ready) {
      if (ranSet.count(i))
        continue;
      auto c = cancelledIn.find(i);
      ASSERT_NE(c, cancelledIn.end()) << "ready order " << i << " did not run";
      EXPECT_GT(c->second, watchers[i].number) << "order " << i << " was cancelled after its turn";
      ++cancelledBeforeTurn;
    }
  }
};

Model *model;

Word Model::onReady(Word data) {
  size_t i = static_cast<size_t>(data);
  Watcher &w = model->watchers[i];
  EXPECT_TRUE(w.live) << "a cancelled order ran";
  EXPECT_FALSE(model->setUpInPass.count(i)) << "an order set up in this pass ran in it";
  model->ran.push_back(i);
  model->lowestRun = w.number;
  model->actInPass(i);
  return 0;
}

class OrderLoopModel : public testing::TestWithParam<unsigned> {
protected:
  void SetUp() override {
    freeOrders();
    initOrders();
  }
  void TearDown() override {
    freeOrders();
    initOrders();
  }
};

} // namespace

TEST_P(OrderLoopModel, RunsWhatPollFindsReadyInListOrder) {
  Model m(GetParam());
  model = &m;
  for (int i = 0; i < 6; ++i)
    m.openPair();
  for (int i = 0; i < 1500 && !HasFatalFailure(); ++i) {
    m.step();
    if (m.chance(40))
      m.pass();
  }
  EXPECT_GT(m.reusedInPass, 10u);
  EXPECT_GT(m.cancelledBeforeTurn, 10u);
  EXPECT_GT(m.passesWithSeveralReady, 100u);
  // A quiet loop: with every order cancelled nothing is watched any more.
  for (size_t i : m.liveWatchers())
    m.cancel(i);
  EXPECT_EQ(getOrderTableUsedCount(), 0u);
  for (auto [fd, peer] : m.peers)
    close(fd);
  model = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Seeds, OrderLoopModel, testing::Values(1u, 2u, 3u, 4u));

namespace {
std::vector<int> stale;
Word recordStale(Word data) {
  stale.push_back(static_cast<int>(data));
  return 0;
}
} // namespace

// A descriptor closed while an order still watched it and its number given
// to a new socket: the old order hears nothing of the new owner's socket,
// the new owner's orders get exactly their own events, and interest the
// old order had (writing) does not pass to the new owner.
TEST(OrderLoopReuse, AStaleOrderNeverHearsTheNewOwner) {
  setLogTarget("none");
  freeOrders();
  initOrders();
  stale.clear();
  int a[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
  Order *old = newOrderWhenWriteable(a[0], recordStale, 1);
  execOrdersWithTimeout(5); // the old order is in the kernel's set and runs
  EXPECT_FALSE(stale.empty());
  int number = a[0];
  close(a[0]); // without cancelling first
  int b[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
  ASSERT_EQ(b[0], number) << "the number is reused";
  newOrderWhenReadable(b[0], recordStale, 2);
  stale.clear();
  execOrdersWithTimeout(5);
  EXPECT_TRUE(stale.empty()) << "nothing was written to the new socket, and the old order is stale";
  ASSERT_EQ(write(b[1], "x", 1), 1);
  execOrdersWithTimeout(5);
  ASSERT_FALSE(stale.empty());
  for (int s : stale)
    EXPECT_EQ(s, 2);
  cancelOrder(old);
  freeOrders();
  initOrders();
  close(a[1]);
  close(b[0]);
  close(b[1]);
  setLogTarget("stderr");
}

// What poll says of descriptors the kernel's set refuses: a regular file
// is ready in every pass, a number that is not open reports an invalid
// descriptor in every pass; both without waiting.
TEST(OrderLoopReuse, FilesAndClosedNumbersAreReportedAsPollWould) {
  setLogTarget("none");
  freeOrders();
  initOrders();
  stale.clear();
  FILE *file = tmpfile();
  ASSERT_NE(file, nullptr);
  newOrderWhenReadable(fileno(file), recordStale, 1);
  int closed = open("/dev/null", O_RDONLY);
  ASSERT_GE(closed, 0);
  close(closed);
  newOrderWhenReadable(closed, recordStale, 2);
  uint64_t before = getMonotonicMilliseconds();
  Word code = 0;
  for (int i = 0; i < 3; ++i)
    code |= execOrdersWithTimeout(1);
  EXPECT_EQ(code, 0u);
  EXPECT_LT(getMonotonicMilliseconds() - before, 1000u);
  EXPECT_GE(std::count(stale.begin(), stale.end(), 1), 3);
  EXPECT_GE(std::count(stale.begin(), stale.end(), 2), 3);
  freeOrders();
  initOrders();
  fclose(file);
  setLogTarget("stderr");
}

namespace {
Word noop(Word) { return 0; }
int passes;
Word countPass(Word) { return ++passes, 0; }
} // namespace

// A write order set up and cancelled inside one pass, next to a read order
// on the same descriptor (what a forwarded request does on its server
// connection), leaves the kernel's set as it was: no system call.
TEST(OrderLoopReuse, AWriteOrderOfOnePassCostsNoChangeOfTheWaitSet) {
  freeOrders();
  initOrders();
  int a[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
  Order *reader = newOrderWhenReadable(a[0], noop, 0);
  execOrdersWithTimeout(1);
  uint64_t changes = getOrderWaitSetChanges();
  for (int i = 0; i < 10; ++i) {
    Order *writer = newOrderWhenWriteable(a[0], noop, 0);
    cancelOrder(writer);
    execOrdersWithTimeout(1);
  }
  EXPECT_EQ(getOrderWaitSetChanges(), changes);
  // The last order goes: its entry stays until the descriptor is closed or
  // reports an event, which takes it out once; the loop then waits again
  // rather than spinning on the unread byte.
  cancelOrder(reader);
  execOrdersWithTimeout(1);
  EXPECT_EQ(getOrderWaitSetChanges(), changes);
  ASSERT_EQ(write(a[1], "x", 1), 1);
  passes = 0;
  Order *counter = newOrderBeforeSelect(countPass, 0);
  execOrdersWithTimeout(30);
  EXPECT_EQ(getOrderWaitSetChanges(), changes + 1);
  EXPECT_LE(passes, 5);
  cancelOrder(counter);
  freeOrders();
  initOrders();
  close(a[0]);
  close(a[1]);
}

// Time-outs against the loop's own rule, kept as a list of remaining
// times: each pass takes the clock's advance off every time-out set up
// before the pass began and runs, newest first, those it used up (less
// those cancelled by an earlier callback of the pass); time-outs set up
// during the pass start counting with the next one.
namespace {

struct TimeoutModel {
  struct Entry {
    Order *order;
    uint64_t left;
    bool live;
    bool counting; // set up before the pass under way
  };
  std::mt19937 random;
  std::vector<Entry> entries; // in registration order
  std::vector<size_t> ran;
  std::set<size_t> cancelledInPass;
  bool inPass = false;
  unsigned runs = 0, cancelledBeforeTurn = 0;

  explicit TimeoutModel(unsigned seed) : random(seed) {}
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); }

  static Word onDue(Word data);
  // A descriptor always ready, whose order sets up time-outs between the
  // wait and the clock's advance.
  static Word onReadable(Word);

  void add(uint64_t ms) {
    size_t i = entries.size();
    Order *o = newOrderWhenTimeout(ms, onDue, i);
    ASSERT_NE(o, nullptr);
    entries.push_back({o, ms, true, !inPass});
  }

  void cancelSome() {
    std::vector<size_t> live;
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].live)
        live.push_back(i);
    if (live.empty())
      return;
    size_t i = live[pick(live.size())];
    cancelOrder(entries[i].order);
    entries[i].live = false;
    if (inPass)
      cancelledInPass.insert(i);
  }

  static Word quit(Word) {
    quitOrderLoop(1);
    return 0;
  }

  void pass() {
    if (pick(3) == 0)
      usleep(static_cast<useconds_t>(500 + pick(2500)));
    ran.clear();
    cancelledInPass.clear();
    for (Entry &e : entries)
      e.counting = e.live;
    uint64_t before = orderClockMs;
    inPass = true;
    // The loop ends the wait at once for its own 0 ms time-out (newer than
    // all of these, so it runs first) and stops before the next pass.
    Order *stop = newOrderWhenTimeout(0, quit, 0);
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(execOrderLoop(), 1u);
    inPass = false;
    uint64_t elapsed = orderClockMs - before;

    std::vector<size_t> expected;
    for (size_t i = entries.size(); i-- > 0;) {
      Entry &e = entries[i];
      if (!e.counting)
        continue;
      if (e.left > elapsed) {
        if (e.live)
          e.left -= elapsed;
        continue;
      }
      if (cancelledInPass.count(i) && std::find(ran.begin(), ran.end(), i) == ran.end()) {
        ++cancelledBeforeTurn;
        continue;
      }
      expected.push_back(i);
    }
    EXPECT_EQ(ran, expected) << "elapsed " << elapsed;
    for (size_t i : ran) {
      entries[i].live = false;
      entries[i].left = 0;
    }
    runs += static_cast<unsigned>(ran.size());
  }
};

TimeoutModel *timeoutModel;

Word TimeoutModel::onReadable(Word) {
  TimeoutModel &m = *timeoutModel;
  if (m.pick(3) == 0)
    m.add(m.pick(3));
  return 0;
}

Word TimeoutModel::onDue(Word data) {
  TimeoutModel &m = *timeoutModel;
  size_t i = static_cast<size_t>(data);
  EXPECT_TRUE(m.entries[i].live) << "a cancelled time-out ran";
  EXPECT_TRUE(m.entries[i].counting) << "a time-out set up in this pass ran in it";
  m.ran.push_back(i);
  switch (m.pick(6)) {
  case 0:
    m.cancelSome();
    break;
  case 1:
    m.add(m.pick(4));
    break;
  default:
    break;
  }
  return 0;
}

} // namespace

TEST(OrderLoopTimeouts, RunWhenTheirTimeIsUsedUpNewestFirst) {
  for (unsigned seed : {1u, 2u}) {
    freeOrders();
    initOrders();
    TimeoutModel m(seed);
    timeoutModel = &m;
    int busy[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, busy), 0);
    ASSERT_EQ(write(busy[1], "x", 1), 1);
    newOrderWhenReadable(busy[0], TimeoutModel::onReadable, 0);
    for (int step = 0; step < 300 && !testing::Test::HasFatalFailure(); ++step) {
      switch (m.pick(4)) {
      case 0:
      case 1:
        m.add(m.pick(6));
        break;
      case 2:
        m.cancelSome();
        break;
      default:
        m.pass();
      }
    }
    EXPECT_GT(m.runs, 50u);
    EXPECT_GT(m.cancelledBeforeTurn, 0u);
    // What is left of each live time-out is what the loop says is left.
    for (const TimeoutModel::Entry &e : m.entries) {
      if (e.live) {
        EXPECT_EQ(getOrderTimeoutLeft(e.order), e.left);
      }
    }
    freeOrders();
    initOrders();
    close(busy[0]);
    close(busy[1]);
    timeoutModel = nullptr;
  }
}
