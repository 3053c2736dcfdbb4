// The order loop: one poll over a fixed descriptor table, with time-out,
// idle and before-select orders.
//
// Ownership: the loop allocates every Order and frees it itself on a later
// pass after it was cancelled (or, for a time-out, after it ran); a holder
// may cancel its order at any time, but drops its pointer once the order is
// cancelled or a time-out's callback has returned. Main thread only, except
// quitOrderLoop, which a signal handler may call.
#pragma once

#include "Base/base.h"

#include <poll.h>

// The result of a callback is ignored; the signature matches freeFunction so
// release functions can serve as callbacks too.
using OrderCallback = Word (*)(Word data);

struct Order {
  Order *next;
  Order *previous;
  OrderCallback callback; // null once cancelled, or once a time-out has run
  Word data;
  struct pollfd *slot; // null for orders without a descriptor
  uint64_t time;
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
