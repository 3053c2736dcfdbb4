#include "Base/orders.h"

#include "Base/logging.h"

#include <sched.h>
#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <unistd.h>
#include <vector>

uint64_t orderClockMs;

namespace {

Order *beforeSelectOrders;
Order *descriptorOrders;
Order *idleOrders;
// Time-outs by due time, soonest first and, at equal times, newest first.
std::vector<Order *> timeoutHeap;
// Time-outs set up during a pass's wait or descriptor walk: as the loop
// counts, their time starts when the pass advances the clock; they enter
// the heap then.
std::vector<Order *> pendingTimeouts;
bool timeoutsPending;
std::vector<Order *> dueTimeouts; // the time-outs a pass runs
// Cancelled descriptor orders, and time-outs that ran or were cancelled,
// leave their structures at once (no pass walks them); they wait here
// until the next pass frees them, so a record stays readable for the rest
// of the pass.
Order *retiredOrders;

constexpr int32_t notInHeap = -1;
constexpr int32_t pendingTimeout = -2;

OrderSlot table[orderTableSize];
unsigned usedCount;
unsigned firstFree; // every entry below it is in use
uint64_t nextSerial;

constexpr int32_t noSlot = -1;
constexpr int32_t detachedSlot = -2; // watched a descriptor that was closed under it

// What the kernel's wait set holds for one descriptor number. Every order
// on the descriptor is one table entry; the set holds the union of their
// events, changed lazily just before the wait, so that a write order set
// up and cancelled within one pass costs no system call. When the last
// order goes, the entry stays in the set: closing the descriptor takes it
// out without a call, and an entry that reports an event with no order
// left is removed then.
enum class WatchState : uint8_t {
  waited,      // in the kernel's set (or not yet added)
  alwaysReady, // refused by the set (a regular file): ready in every pass, as poll says
  invalid,     // not an open descriptor: reported in every pass, as poll does
};

struct Watch {
  int32_t firstSlot = noSlot;
  uint16_t readers = 0;
  uint16_t writers = 0;
  uint32_t registered = 0; // events the set holds; 0 when the number is not in it
  // Its orders all went since the set last heard of it: the number may
  // have been closed (which took it out of the set) and given to another
  // file, so the next order adds it anew.
  // Tags the set's entry, so that an event of an earlier entry under the
  // same number never reaches the orders of a later one.
  uint32_t generation = 0;
  uint32_t changedPass = 0; // the pass whose wait must bring the set up to date; 0 none
  bool verify = false;      // an order was added that the set's events already cover
  bool uncertain = false;
  WatchState state = WatchState::waited;
};

std::vector<Watch> watches;     // by descriptor number
std::vector<int> changedFds;    // numbers whose set entry may be out of date
std::vector<int> specialFds;    // always ready or invalid
std::vector<Order *> readyOrders; // the orders the last wait reported
struct epoll_event waitEvents[orderTableSize];
int waitSet = -1;
uint64_t waitSetChanges;
uint32_t passNumber = 1;

Order sentinel{nullptr, nullptr, nullptr, 0, nullptr, longestWait, 0, 0, notInHeap, OrderKind::idle};
Order *nextDue = &sentinel;

// Lock-free so that a signal handler may store it.
std::atomic<Word> quitCode{0};
static_assert(std::atomic<Word>::is_always_lock_free);

unsigned waitFailures;

// Polling before sleeping. Waking a process that sleeps costs more than a
// peer's answer takes (tens of microseconds, most of all in a virtual
// machine), and a proxy pays it twice per round trip. A wait that ended
// within the window predicts the next: the loop polls that long before it
// sleeps, so the answer finds it awake. Polls in vain several times over
// and it sleeps at once until a wait ends quickly again, so an idle or
// slow peer costs nothing. A process allowed one processor never polls:
// the peer could not run meanwhile.
constexpr uint64_t pollWindowNs = 200000;
// Between two polls: each takes the wait set's lock, which a peer's write
// needs too to report itself, and the count of system calls stays low.
constexpr uint64_t pollGapNs = 3000;
constexpr unsigned pollMissLimit = 4;
unsigned pollMisses = pollMissLimit;
bool pollingAllowed;
uint64_t pollCount;

uint64_t monotonicNanoseconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000 + static_cast<uint64_t>(ts.tv_nsec);
}

void pauseUntil(uint64_t until) {
  while (monotonicNanoseconds() < until) {
#if defined(__x86_64__) || defined(__i386__)
    for (int i = 0; i < 16; ++i)
      __builtin_ia32_pause();
#endif
  }
}

// A blocking wait of at most `timeout` ms, after polling while that pays.
int waitForEvents(int timeout) {
  if (timeout <= 0)
    return epoll_wait(waitSet, waitEvents, orderTableSize, timeout);
  uint64_t start = monotonicNanoseconds();
  if (pollMisses < pollMissLimit) {
    int n;
    for (;;) {
      ++pollCount;
      n = epoll_wait(waitSet, waitEvents, orderTableSize, 0);
      uint64_t now = monotonicNanoseconds();
      if (n != 0 || now - start >= pollWindowNs)
        break;
      pauseUntil(now + pollGapNs);
    }
    if (n > 0)
      pollMisses = 0;
    if (n != 0)
      return n;
    ++pollMisses;
  }
  int n = epoll_wait(waitSet, waitEvents, orderTableSize, timeout);
  if (n > 0 && pollingAllowed && monotonicNanoseconds() - start < pollWindowNs)
    pollMisses = 0;
  return n;
}

// The kernel reports readiness with poll's bits.
static_assert(EPOLLIN == POLLIN && EPOLLOUT == POLLOUT && EPOLLERR == POLLERR &&
              EPOLLHUP == POLLHUP);

Order *newOrder(OrderCallback callback, Word data) {
  Order *order = static_cast<Order *>(calloc(1, sizeof(Order)));
  if (!order) {
    logProblem(outOfMemoryError());
    return nullptr;
  }
  order->callback = callback;
  order->data = data;
  return order;
}

void retire(Order *order) {
  order->next = retiredOrders;
  retiredOrders = order;
}

// What is left of an order's time: for a time-out what remains until it
// is due, as of the loop clock; for the others their time field.
uint64_t timeLeft(const Order *o) {
  if (o->kind != OrderKind::timeout || o->heapIndex == pendingTimeout)
    return o->time;
  if (!o->callback)
    return 0;
  return o->due > orderClockMs ? o->due - orderClockMs : 0;
}

// ---- The heap of time-outs ----

bool sooner(const Order *a, const Order *b) {
  return a->due < b->due || (a->due == b->due && a->serial > b->serial);
}

void placeInHeap(size_t i, Order *o) {
  timeoutHeap[i] = o;
  o->heapIndex = static_cast<int32_t>(i);
}

void siftUp(size_t i) {
  Order *o = timeoutHeap[i];
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (!sooner(o, timeoutHeap[parent]))
      break;
    placeInHeap(i, timeoutHeap[parent]);
    i = parent;
  }
  placeInHeap(i, o);
}

void siftDown(size_t i) {
  Order *o = timeoutHeap[i];
  size_t n = timeoutHeap.size();
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= n)
      break;
    if (child + 1 < n && sooner(timeoutHeap[child + 1], timeoutHeap[child]))
      ++child;
    if (!sooner(timeoutHeap[child], o))
      break;
    placeInHeap(i, timeoutHeap[child]);
    i = child;
  }
  placeInHeap(i, o);
}

void pushTimeout(Order *o) {
  timeoutHeap.push_back(o);
  siftUp(timeoutHeap.size() - 1);
}

void removeTimeout(Order *o) {
  size_t i = static_cast<size_t>(o->heapIndex);
  Order *last = timeoutHeap.back();
  timeoutHeap.pop_back();
  o->heapIndex = notInHeap;
  if (last == o)
    return;
  placeInHeap(i, last);
  siftUp(i);
  siftDown(static_cast<size_t>(last->heapIndex));
}

// The time-out with the least time left (the newest of equals), else the
// first live idle order with less, else the sentinel.
void chooseNextDue() {
  Order *choice = &sentinel;
  uint64_t least = sentinel.time;
  auto consider = [&](Order *o) {
    uint64_t left = timeLeft(o);
    if (o->callback && (left < least || (left == least && choice->kind == OrderKind::timeout &&
                                         o->serial > choice->serial))) {
      choice = o;
      least = left;
    }
  };
  if (!timeoutHeap.empty())
    consider(timeoutHeap[0]);
  for (Order *o : pendingTimeouts)
    consider(o);
  for (Order *o = idleOrders; o && o->time < least; o = o->next)
    if (o->callback) {
      choice = o;
      break;
    }
  nextDue = choice;
}

// ---- The kernel's wait set ----

uint32_t wantedEvents(const Watch &w) {
  return (w.readers ? EPOLLIN : 0u) | (w.writers ? EPOLLOUT : 0u);
}

Watch &watchOf(int fd) {
  if (static_cast<size_t>(fd) >= watches.size())
    watches.resize(static_cast<size_t>(fd) + 1);
  return watches[static_cast<size_t>(fd)];
}

void markChanged(int fd, Watch &w) {
  if (w.changedPass != passNumber) {
    w.changedPass = passNumber;
    changedFds.push_back(fd);
  }
}

int changeWaitSet(int operation, int fd, uint32_t generation, uint32_t events) {
  struct epoll_event e {};
  e.events = events;
  e.data.u64 = static_cast<uint32_t>(fd) | static_cast<uint64_t>(generation) << 32;
  ++waitSetChanges;
  return epoll_ctl(waitSet, operation, fd, &e);
}

void dropSpecial(int fd) {
  auto it = std::find(specialFds.begin(), specialFds.end(), fd);
  if (it != specialFds.end())
    specialFds.erase(it);
}

// The entries that watched the file a descriptor number named before it
// was closed (without its orders being cancelled) and given to another:
// they are taken off the number and never run again, so the new owner
// neither gets their events nor they the new owner's.
void detachStaleSlots(int fd, Watch &w) {
  logProblem(newError("Descriptor %d was closed while orders watched it; they stay silent "
                      "until cancelled (%s:%d)",
                      fd, __FILE__, __LINE__));
  for (int32_t i = w.firstSlot, next; i != noSlot; i = next) {
    OrderSlot &s = table[i];
    next = s.nextOfFd;
    s.nextOfFd = s.previousOfFd = detachedSlot;
  }
  w.firstSlot = noSlot;
  w.readers = w.writers = 0;
  w.registered = 0;
}

// Adds the number under a new tag. When the set still holds it (the
// file was not closed meanwhile), its entry keeps its tag and only the
// events change, if they do.
void addToWaitSet(int fd, Watch &w, uint32_t events) {
  if (changeWaitSet(EPOLL_CTL_ADD, fd, w.generation + 1, events) == 0) {
    ++w.generation;
    w.registered = events;
    return;
  }
  if (errno == EEXIST && w.registered &&
      (events == w.registered || changeWaitSet(EPOLL_CTL_MOD, fd, w.generation, events) == 0)) {
    w.registered = events;
    return;
  }
  if (errno == EEXIST && changeWaitSet(EPOLL_CTL_MOD, fd, ++w.generation, events) == 0) {
    w.registered = events;
    return;
  }
  // What poll would say of such a descriptor, in every pass.
  if (errno == EBADF) {
    w.state = WatchState::invalid;
  } else {
    if (errno != EPERM)
      logProblem(newError("epoll_ctl(%d) failed: %s; watched without waiting (%s:%d)", fd,
                          strerror(errno), __FILE__, __LINE__));
    w.state = WatchState::alwaysReady;
  }
  specialFds.push_back(fd);
}

// Brings the set up to date just before the wait. A number without
// orders keeps its entry (see unlinkSlot).
void updateWaitSet() {
  for (int fd : changedFds) {
    Watch &w = watches[static_cast<size_t>(fd)];
    w.changedPass = 0;
    if (w.state != WatchState::waited)
      continue;
    uint32_t wanted = wantedEvents(w);
    if (!wanted)
      continue;
    if (!w.registered || w.uncertain) {
      w.uncertain = false;
      addToWaitSet(fd, w, wanted);
    } else if (wanted != w.registered || w.verify) {
      if (changeWaitSet(EPOLL_CTL_MOD, fd, w.generation, wanted) == 0) {
        w.registered = wanted;
      } else if (errno == ENOENT) {
        // The number names another file than the one added: the orders
        // from before, which watched that file, are stale.
        uint32_t before = passNumber;
        std::vector<int32_t> fresh;
        for (int32_t i = w.firstSlot; i != noSlot; i = table[i].nextOfFd)
          if (table[i].pass == before)
            fresh.push_back(i);
        detachStaleSlots(fd, w);
        for (int32_t i : fresh) {
          OrderSlot &s = table[i];
          s.previousOfFd = noSlot;
          s.nextOfFd = w.firstSlot;
          if (w.firstSlot != noSlot)
            table[w.firstSlot].previousOfFd = i;
          w.firstSlot = i;
          (s.events == POLLIN ? w.readers : w.writers)++;
        }
        if (uint32_t events = wantedEvents(w))
          addToWaitSet(fd, w, events);
      } else {
        logProblem(newError("epoll_ctl(%d) failed: %s (%s:%d)", fd, strerror(errno), __FILE__,
                            __LINE__));
      }
    }
    w.verify = false;
  }
  changedFds.clear();
}

void linkSlot(int32_t index) {
  OrderSlot &s = table[index];
  Watch &w = watchOf(s.fd);
  uint32_t before = wantedEvents(w);
  s.previousOfFd = noSlot;
  s.nextOfFd = w.firstSlot;
  if (w.firstSlot != noSlot)
    table[w.firstSlot].previousOfFd = index;
  w.firstSlot = index;
  (s.events == POLLIN ? w.readers : w.writers)++;
  // A second order for events already watched may be the first of a new
  // owner of a reused number: the set is asked whether it still knows
  // the file.
  if (before & static_cast<uint32_t>(s.events))
    w.verify = true;
  markChanged(s.fd, w);
}

void unlinkSlot(int32_t index) {
  OrderSlot &s = table[index];
  if (s.previousOfFd == detachedSlot)
    return;
  Watch &w = watches[static_cast<size_t>(s.fd)];
  if (s.previousOfFd != noSlot)
    table[s.previousOfFd].nextOfFd = s.nextOfFd;
  else
    w.firstSlot = s.nextOfFd;
  if (s.nextOfFd != noSlot)
    table[s.nextOfFd].previousOfFd = s.previousOfFd;
  (s.events == POLLIN ? w.readers : w.writers)--;
  if (w.readers || w.writers) {
    markChanged(s.fd, w);
    return;
  }
  // The last order on the descriptor. Its entry stays in the set, to go
  // with the descriptor when it is closed, or on its first event.
  if (w.state != WatchState::waited) {
    dropSpecial(s.fd);
    w.registered = 0;
  }
  w.uncertain = w.registered != 0;
  w.verify = false;
  w.state = WatchState::waited;
}

// An entry reported an event with no order left on its number: it leaves
// the set. When the number no longer names the file (closed while another
// process holds it), the entry cannot be reached any more; its events are
// passed over by their tag.
void removeLingering(uint32_t fd, Watch &w) {
  if (changeWaitSet(EPOLL_CTL_DEL, static_cast<int>(fd), w.generation, 0) != 0) {
    logProblem(newError("Descriptor %u left the wait set behind: %s (%s:%d)", fd, strerror(errno),
                        __FILE__, __LINE__));
    ++w.generation;
  }
  w.registered = 0;
  w.uncertain = false;
}

Order *newDescriptorOrder(int fd, short events, OrderCallback callback, Word data) {
  unsigned i = firstFree;
  while (i < orderTableSize && table[i].events != 0)
    ++i;
  if (i >= orderTableSize) {
    logProblem(newError("Descriptor table full: %u entries in use, descriptor %d not watched "
                        "(%s:%d)",
                        orderTableSize, fd, __FILE__, __LINE__));
    return nullptr;
  }
  Order *order = newOrder(callback, data);
  if (!order)
    return nullptr;
  if (i == usedCount)
    ++usedCount;
  OrderSlot &s = table[i];
  s.fd = fd;
  s.events = events;
  s.revents = 0;
  s.pass = passNumber;
  s.order = order;
  firstFree = i;
  // A negative number is never reported, as poll ignores it.
  if (fd >= 0)
    linkSlot(static_cast<int32_t>(i));
  else
    s.nextOfFd = s.previousOfFd = detachedSlot;
  order->slot = &s;
  order->serial = ++nextSerial;
  order->kind = OrderKind::descriptor;
  List<Order>::prepend(descriptorOrders, order);
  return order;
}

void releaseSlot(OrderSlot *entry) {
  unsigned i = static_cast<unsigned>(entry - table);
  unlinkSlot(static_cast<int32_t>(i));
  *entry = {-1, 0, 0, 0, noSlot, noSlot, nullptr};
  if (i < firstFree)
    firstFree = i;
  while (usedCount > 0 && table[usedCount - 1].events == 0)
    --usedCount;
  if (firstFree > usedCount)
    firstFree = usedCount;
}

void freeOrder(Order *&list, Order *order) {
  List<Order>::unlink(list, order);
  free(order);
}

void freeList(Order *&list) {
  while (list) {
    Order *o = list;
    if (o->slot)
      releaseSlot(o->slot);
    List<Order>::unlink(list, o);
    free(o);
  }
}

void freeRetiredOrders() {
  while (Order *o = retiredOrders) {
    retiredOrders = o->next;
    free(o);
  }
}

void freeTimeouts() {
  for (Order *o : timeoutHeap)
    free(o);
  for (Order *o : pendingTimeouts)
    free(o);
  timeoutHeap.clear();
  pendingTimeouts.clear();
}

// Late in a pass, after the descriptors: the clock moves on; the time-outs now due run, newest
// first, an order cancelled by an earlier callback excepted. Those set up
// during this pass's wait and walk start counting now, and those the
// callbacks set up wait for the next pass.
void runDueTimeouts() {
  uint64_t now = getMonotonicMilliseconds();
  orderClockMs = now;
  timeoutsPending = false;
  dueTimeouts.clear();
  while (!timeoutHeap.empty() && timeoutHeap[0]->due <= now) {
    Order *o = timeoutHeap[0];
    removeTimeout(o);
    dueTimeouts.push_back(o);
  }
  for (Order *o : pendingTimeouts) {
    o->due = now + o->time;
    pushTimeout(o);
  }
  pendingTimeouts.clear();
  if (dueTimeouts.size() > 1)
    std::sort(dueTimeouts.begin(), dueTimeouts.end(),
              [](const Order *a, const Order *b) { return a->serial > b->serial; });
  for (Order *o : dueTimeouts) {
    if (o->callback) {
      o->callback(o->data);
      o->callback = nullptr;
      o->time = 0;
      if (o == nextDue)
        chooseNextDue();
    }
    retire(o);
  }
  dueTimeouts.clear();
}

// Walks a list front to back, running the live orders; the next order is
// taken after the callback, so orders a callback puts at the front wait for
// the next pass.
template <typename Pred> void runList(Order *&list, Pred shouldRun) {
  for (Order *o = list, *next; o; o = next) {
    if (!o->callback) {
      next = o->next;
      freeOrder(list, o);
      continue;
    }
    if (shouldRun(o))
      o->callback(o->data);
    next = o->next;
  }
}

void report(OrderSlot &s, short events) {
  s.revents = events;
  readyOrders.push_back(s.order);
}

// Waits at most `wait` ms and collects the orders whose descriptors the
// wait reported, newest first as the descriptor list holds them. Only
// entries already watched before the wait are reported: an order set up
// during this pass, even on a number just closed and reused, waits for
// the next one.
void waitForDescriptors(uint64_t wait) {
  updateWaitSet();
  readyOrders.clear();
  for (int fd : specialFds) {
    Watch &w = watches[static_cast<size_t>(fd)];
    for (int32_t i = w.firstSlot; i != noSlot; i = table[i].nextOfFd)
      report(table[i], w.state == WatchState::invalid ? POLLNVAL : table[i].events);
  }
  int timeout = specialFds.empty() ? static_cast<int>(wait) : 0;
  int n = waitForEvents(timeout);
  if (n < 0 && errno != EINTR) {
    // A failure that repeats would turn the loop into a spin that looks idle.
    if (waitFailures++ == 0)
      logProblem(newError("epoll_wait() failed: %s (%s:%d)", strerror(errno), __FILE__, __LINE__));
    usleep(100000);
  } else if (n >= 0) {
    waitFailures = 0;
  }
  for (int k = 0; k < n; ++k) {
    uint32_t fd = static_cast<uint32_t>(waitEvents[k].data.u64);
    uint32_t generation = static_cast<uint32_t>(waitEvents[k].data.u64 >> 32);
    if (fd >= watches.size())
      continue;
    Watch &w = watches[fd];
    if (!w.registered || w.generation != generation)
      continue;
    if (w.firstSlot == noSlot) {
      removeLingering(fd, w);
      continue;
    }
    uint32_t got = waitEvents[k].events;
    for (int32_t i = w.firstSlot; i != noSlot; i = table[i].nextOfFd) {
      OrderSlot &s = table[i];
      short events = static_cast<short>(got & (static_cast<uint32_t>(s.events) | POLLERR | POLLHUP));
      if (events)
        report(s, events);
    }
  }
  if (readyOrders.size() > 1)
    std::sort(readyOrders.begin(), readyOrders.end(),
              [](const Order *a, const Order *b) { return a->serial > b->serial; });
}

Word runPass(uint64_t wait) {
  freeRetiredOrders();
  if (Word code = quitCode.load())
    return code;
  runList(beforeSelectOrders, [](Order *) { return true; });

  // Time-outs set up from here on are not advanced in this pass.
  timeoutsPending = true;
  if (uint64_t left = timeLeft(nextDue); left < wait)
    wait = left;
  waitForDescriptors(wait);
  ++passNumber;

  if (!readyOrders.empty()) {
    // An order cancelled by an earlier callback of this pass does not run.
    for (Order *o : readyOrders)
      if (o->callback)
        o->callback(o->data);
  } else {
    for (Order *o = idleOrders, *next; o; o = next) {
      next = o->next;
      if (!o->callback) {
        freeOrder(idleOrders, o);
        continue;
      }
      if (o->time <= wait) {
        o->callback(o->data);
        next = o->next;
        if (!o->callback)
          freeOrder(idleOrders, o);
      }
    }
  }

  // Due time-outs run whenever the wait ends, also within the millisecond
  // it began in: a 0 ms order must not make the loop spin until the clock
  // moves on.
  runDueTimeouts();
  return 0;
}

} // namespace

uint64_t getMonotonicMilliseconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

void initOrders() {
  sentinel.time = longestWait;
  nextDue = &sentinel;
  for (auto &entry : table)
    entry = {-1, 0, 0, 0, noSlot, noSlot, nullptr};
  usedCount = 0;
  firstFree = 0;
  // A fresh set: nothing watched before is watched any more.
  if (waitSet >= 0)
    close(waitSet);
  waitSet = epoll_create1(EPOLL_CLOEXEC);
  if (waitSet < 0)
    logProblem(newError("epoll_create1() failed: %s (%s:%d)", strerror(errno), __FILE__,
                        __LINE__));
  watches.clear();
  changedFds.clear();
  specialFds.clear();
  cpu_set_t usable;
  pollingAllowed = sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) > 1
                                                                      : sysconf(_SC_NPROCESSORS_ONLN) > 1;
  pollMisses = pollMissLimit;
  pollCount = 0;
  readyOrders.clear();
  readyOrders.reserve(orderTableSize);
  waitSetChanges = 0;
  timeoutsPending = false;
  orderClockMs = getMonotonicMilliseconds();
}

Order *newOrderBeforeSelect(OrderCallback callback, Word data) {
  Order *order = newOrder(callback, data);
  if (!order)
    return nullptr;
  order->time = UINT64_MAX;
  order->kind = OrderKind::beforeSelect;
  List<Order>::prepend(beforeSelectOrders, order);
  return order;
}

Order *newOrderWhenReadable(int fd, OrderCallback callback, Word data) {
  return newDescriptorOrder(fd, POLLIN, callback, data);
}

Order *newOrderWhenWriteable(int fd, OrderCallback callback, Word data) {
  return newDescriptorOrder(fd, POLLOUT, callback, data);
}

Order *newOrderWhenTimeout(uint64_t ms, OrderCallback callback, Word data) {
  Order *order = newOrder(callback, data);
  if (!order)
    return nullptr;
  order->time = ms;
  order->kind = OrderKind::timeout;
  order->serial = ++nextSerial;
  if (ms < timeLeft(nextDue))
    nextDue = order;
  if (timeoutsPending) {
    order->heapIndex = pendingTimeout;
    pendingTimeouts.push_back(order);
  } else {
    order->due = orderClockMs + ms;
    pushTimeout(order);
  }
  return order;
}

Order *newOrderWhenIdle(uint64_t ms, OrderCallback callback, Word data) {
  Order *order = newOrder(callback, data);
  if (!order)
    return nullptr;
  order->time = ms;
  order->kind = OrderKind::idle;
  if (ms < timeLeft(nextDue)) {
    nextDue = order;
    List<Order>::prepend(idleOrders, order);
    return order;
  }
  for (Order *o = idleOrders; o; o = o->next)
    if (o->time > ms) {
      List<Order>::insertBefore(idleOrders, o, order);
      return order;
    }
  List<Order>::append(idleOrders, order);
  return order;
}

int hasOrderWhenReadable(int fd) {
  return fd >= 0 && static_cast<size_t>(fd) < watches.size() &&
                 watches[static_cast<size_t>(fd)].readers > 0
             ? 1
             : 0;
}

Word execOrderLoop() {
  quitCode.store(0);
  for (;;)
    if (Word code = runPass(longestWait))
      return code;
}

Word execOrdersWithTimeout(uint64_t ms) {
  uint64_t start = orderClockMs;
  for (;;) {
    uint64_t passed = orderClockMs - start;
    if (passed >= ms)
      return 0;
    if (Word code = runPass(ms - passed))
      return code;
  }
}

void quitOrderLoop(Word code) { quitCode.store(code); }

Word getQuitCode() { return quitCode.load(); }

void cancelOrder(Order *order) {
  if (!order)
    return;
  order->callback = nullptr;
  if (order->slot) {
    releaseSlot(order->slot);
    order->slot = nullptr;
    List<Order>::unlink(descriptorOrders, order);
    retire(order);
    return;
  }
  if (order->kind == OrderKind::timeout) {
    // A time-out being run or already run is retired by its pass.
    if (order->heapIndex >= 0) {
      removeTimeout(order);
      retire(order);
    } else if (order->heapIndex == pendingTimeout) {
      pendingTimeouts.erase(std::find(pendingTimeouts.begin(), pendingTimeouts.end(), order));
      order->heapIndex = notInHeap;
      retire(order);
    }
  }
  if (order == nextDue)
    chooseNextDue();
  order->time = 0;
}

uint64_t getOrderTimeoutLeft(const Order *order) { return order ? timeLeft(order) : 0; }

void freeOrders() {
  freeList(beforeSelectOrders);
  freeList(descriptorOrders);
  freeTimeouts();
  freeList(idleOrders);
  freeRetiredOrders();
  nextDue = &sentinel;
}

Word freeFunction(Word data) {
  if (data)
    free(fromWord<void>(data));
  return 0;
}

unsigned getOrderTableUsedCount() { return usedCount; }
uint64_t getNextDueTime() { return timeLeft(nextDue); }
uint64_t getOrderWaitSetChanges() { return waitSetChanges; }

uint64_t getOrderPollCount() { return pollCount; }
