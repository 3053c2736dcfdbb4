#include "Base/orders.h"

#include "Base/logging.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

uint64_t orderClockMs;

namespace {

Order *beforeSelectOrders;
Order *descriptorOrders;
Order *timeoutOrders;
Order *idleOrders;

struct pollfd table[orderTableSize];
unsigned usedCount;
unsigned firstFree; // every entry below it is in use

Order sentinel{nullptr, nullptr, nullptr, 0, nullptr, longestWait};
Order *nextDue = &sentinel;

// Lock-free so that a signal handler may store it.
std::atomic<Word> quitCode{0};
static_assert(std::atomic<Word>::is_always_lock_free);

unsigned pollFailures;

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

void chooseNextDue() {
  Order *choice = &sentinel;
  for (Order *o = timeoutOrders; o; o = o->next)
    if (o->callback && o->time < choice->time)
      choice = o;
  for (Order *o = idleOrders; o && o->time < choice->time; o = o->next)
    if (o->callback) {
      choice = o;
      break;
    }
  nextDue = choice;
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
  table[i].fd = fd;
  table[i].events = events;
  table[i].revents = 0;
  firstFree = i;
  order->slot = &table[i];
  List<Order>::prepend(descriptorOrders, order);
  return order;
}

void freeOrder(Order *&list, Order *order) {
  List<Order>::unlink(list, order);
  free(order);
}

void freeList(Order *&list) {
  while (list) {
    Order *o = list;
    List<Order>::unlink(list, o);
    free(o);
  }
}

// Unlinks and frees the cancelled orders of a list.
void sweep(Order *&list) {
  for (Order *o = list, *next; o; o = next) {
    next = o->next;
    if (!o->callback)
      freeOrder(list, o);
  }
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

Word runPass(uint64_t wait) {
  if (Word code = quitCode.load())
    return code;
  runList(beforeSelectOrders, [](Order *) { return true; });

  Order *timeoutFront = timeoutOrders;
  if (nextDue->time < wait)
    wait = nextDue->time;
  int ready = poll(table, usedCount, static_cast<int>(wait));
  if (ready < 0 && errno != EINTR) {
    // A failure that repeats would turn the loop into a spin that looks idle.
    if (pollFailures++ == 0)
      logProblem(newError("poll() failed: %s (%s:%d)", strerror(errno), __FILE__, __LINE__));
    usleep(100000);
  } else if (ready >= 0) {
    pollFailures = 0;
  }

  if (ready > 0) {
    runList(descriptorOrders, [](Order *o) { return o->slot && o->slot->revents != 0; });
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
    sweep(descriptorOrders);
  }

  // Due time-outs run whenever the wait ends, also within the millisecond
  // it began in: a 0 ms order must not make the loop spin until the clock
  // moves on.
  uint64_t now = getMonotonicMilliseconds();
  uint64_t elapsed = now - orderClockMs;
  orderClockMs = now;
  for (Order *o = timeoutFront, *next; o; o = next) {
    next = o->next;
    if (o->time > elapsed) {
      o->time -= elapsed;
    } else if (!o->callback) {
      freeOrder(timeoutOrders, o);
    } else {
      o->callback(o->data);
      next = o->next;
      o->callback = nullptr;
      o->time = 0;
      if (o == nextDue)
        chooseNextDue();
    }
  }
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
  // A free entry names no descriptor: poll() reports hang-ups and errors
  // even without requested events, so descriptor 0 there would end every wait.
  for (auto &entry : table)
    entry = {-1, 0, 0};
  usedCount = 0;
  firstFree = 0;
  orderClockMs = getMonotonicMilliseconds();
}

Order *newOrderBeforeSelect(OrderCallback callback, Word data) {
  Order *order = newOrder(callback, data);
  if (!order)
    return nullptr;
  order->time = UINT64_MAX;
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
  if (ms < nextDue->time)
    nextDue = order;
  List<Order>::prepend(timeoutOrders, order);
  return order;
}

Order *newOrderWhenIdle(uint64_t ms, OrderCallback callback, Word data) {
  Order *order = newOrder(callback, data);
  if (!order)
    return nullptr;
  order->time = ms;
  if (ms < nextDue->time) {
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
  for (Order *o = descriptorOrders; o; o = o->next)
    if (o->callback && o->slot && o->slot->fd == fd && (o->slot->events & POLLIN))
      return 1;
  return 0;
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
    struct pollfd *entry = order->slot;
    entry->fd = -1;
    entry->events = 0;
    entry->revents = 0;
    order->slot = nullptr;
    unsigned i = static_cast<unsigned>(entry - table);
    if (i < firstFree)
      firstFree = i;
    while (usedCount > 0 && table[usedCount - 1].events == 0)
      --usedCount;
    if (firstFree > usedCount)
      firstFree = usedCount;
    return;
  }
  if (order == nextDue)
    chooseNextDue();
  order->time = 0;
}

uint64_t getOrderTimeoutLeft(const Order *order) { return order ? order->time : 0; }

void freeOrders() {
  freeList(beforeSelectOrders);
  freeList(descriptorOrders);
  freeList(timeoutOrders);
  freeList(idleOrders);
  nextDue = &sentinel;
}

Word freeFunction(Word data) {
  if (data)
    free(fromWord<void>(data));
  return 0;
}

unsigned getOrderTableUsedCount() { return usedCount; }
uint64_t getNextDueTime() { return nextDue->time; }
