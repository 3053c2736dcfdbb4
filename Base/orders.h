// The order loop: descriptor orders over a fixed table of 4,096 entries,
// waited on with epoll so that a wait costs what the ready descriptors
// cost, not what the watched ones do; time-outs in a heap by due time, so
// that a pass costs what is due, not what is pending; idle and
// before-select orders beside them.
//
// Ownership: the loop allocates every Order and frees it itself on a later
// pass after it was cancelled (or, for a time-out, after it ran); a holder
// may cancel its order at any time, but drops its pointer once the order is
// cancelled or a time-out's callback has returned. The kernel's wait set
// and the loop's view of it (one record per descriptor number) belong to
// the loop alone. Main thread only, except quitOrderLoop, which a signal
// handler may call. Callers cancel a descriptor's orders before they close
// the descriptor.
#pragma once

#include "Base/base.h"

#include <poll.h>

// The result of a callback is ignored; the signature matches freeFunction so
// release functions can serve as callbacks too.
using OrderCallback = Word (*)(Word data);

struct Order;

// One entry of the descriptor table. Free entries have no events.
struct OrderSlot {
  int fd;
  short events;  // POLLIN or POLLOUT; 0 when free
  short revents; // what the last wait that reported it reported
  uint32_t pass;  // the pass in which it was set up
  // The other entries watching the same descriptor, as table indexes (-1: none).
  int32_t nextOfFd;
  int32_t previousOfFd;
  Order *order;
};

enum class OrderKind : uint8_t { beforeSelect, descriptor, timeout, idle };

struct Order {
  Order *next;
  Order *previous;
  OrderCallback callback; // null once cancelled, or once a time-out has run
  Word data;
  OrderSlot *slot; // null for orders without a descriptor
  // Idle orders: the threshold; before-select orders: all bits set;
  // time-outs: the milliseconds asked for (what is left comes from `due`,
  // see getOrderTimeoutLeft); 0 once cancelled or run.
  uint64_t time;
  // Registration number. Descriptor orders and time-outs are served newest
  // first, as their lists hold them, without walking those lists.
  uint64_t serial;
  // Time-outs: the loop clock at which they are due, and their place in
  // the loop's heap of time-outs (negative when not in it).
  uint64_t due;
  int32_t heapIndex;
  OrderKind kind;
};

constexpr unsigned orderTableSize = 4096;
constexpr uint64_t longestWait = 3600000;

extern uint64_t orderClockMs; // the loop's millisecond clock

void initOrders();
Order *newOrderBeforeSelect(OrderCallback callback, Word data);
Order *newOrderWhenReadable(int fd, OrderCallback callback, Word data);
Order *newOrderWhenWriteable(int fd, OrderCallback callback, Word data);
Order *newOrderWhenTimeout(uint64_t ms, OrderCallback callback, Word data);
Order *newOrderWhenIdle(uint64_t ms, OrderCallback callback, Word data);
int hasOrderWhenReadable(int fd);
Word execOrderLoop();
Word execOrdersWithTimeout(uint64_t ms);
void quitOrderLoop(Word code);
Word getQuitCode();
void cancelOrder(Order *order);
uint64_t getOrderTimeoutLeft(const Order *order);
void freeOrders();
Word freeFunction(Word data);
uint64_t getMonotonicMilliseconds();

// For tests and diagnostics.
unsigned getOrderTableUsedCount();
uint64_t getNextDueTime();
// System calls the loop made to change the kernel's wait set since
// initOrders (each add, change or removal of a descriptor counts one).
uint64_t getOrderWaitSetChanges();
// Polls of the wait set made before sleeping since initOrders.
uint64_t getOrderPollCount();
