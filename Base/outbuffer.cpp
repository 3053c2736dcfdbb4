#include "Base/outbuffer.h"

#include "Base/fd.h"
#include "Base/logging.h"
#include "Base/orders.h"

#include <cerrno>
#include <cstdlib>

namespace {

inline uintptr_t at(const uint8_t *p) { return reinterpret_cast<uintptr_t>(p); }

// A plane with room for `capacity` bytes (the standard size at least when
// asked for less), its first `reserved` bytes taken. Every plane records
// its own end, so a small plane made for a pop or an unfinished block is
// never filled past its allocation.
OutBufferPlane *newPlane(uint32_t capacity, uint32_t reserved) {
  void *block = malloc(sizeof(OutBufferPlane) + capacity);
  if (!block) {
    logProblem(outOfMemoryError());
    return nullptr;
  }
  OutBufferPlane *plane = static_cast<OutBufferPlane *>(block);
  uint8_t *data = getOutBufferPlaneData(plane);
  plane->readStart = data;
  plane->writeEnd = data + reserved;
  plane->next = nullptr;
  plane->unfinished = 0;
  plane->limit = data + capacity;
  return plane;
}

// Appends a plane; any append to an empty queue tells the owner, so that
// its writeable order is registered whichever way the bytes came.
void appendPlane(OutBuffer *queue, OutBufferPlane *plane) {
  plane->next = nullptr;
  if (!queue->first) {
    queue->first = queue->last = plane;
    if (queue->onFirstData)
      queue->onFirstData(queue->data);
    return;
  }
  queue->last->next = plane;
  queue->last = plane;
}

void linkBehind(OutBuffer *queue, OutBufferPlane *before, OutBufferPlane *plane) {
  plane->next = before->next;
  before->next = plane;
  if (queue->last == before)
    queue->last = plane;
}

OutBufferPlane *findPlane(const OutBuffer *queue, const uint8_t *position) {
  for (OutBufferPlane *plane = queue->first; plane; plane = plane->next)
    if (at(plane->readStart) <= at(position) && at(position) <= at(plane->writeEnd))
      return plane;
  return nullptr;
}

// The plane holding [position, position + n), or null after logging "UNE".
OutBufferPlane *findRange(const OutBuffer *queue, const uint8_t *position, uint32_t n) {
  OutBufferPlane *plane = findPlane(queue, position);
  if (!plane || static_cast<uint64_t>(at(plane->writeEnd) - at(position)) < n) {
    logUNE();
    return nullptr;
  }
  return plane;
}

uint32_t pending(const OutBufferPlane *plane) {
  return static_cast<uint32_t>(plane->writeEnd - plane->readStart);
}

} // namespace

void initOutBuffer(OutBuffer *queue, int fd, OutBufferCallback onFirstData, Word data) {
  queue->first = queue->last = nullptr;
  queue->onFirstData = onFirstData;
  queue->data = data;
  queue->fd = fd;
  queue->writeLimit = outBufferNoWriteLimit;
}

uint8_t *allocOutBuffer(OutBuffer *queue, uint32_t n) {
  OutBufferPlane *last = queue->last;
  if (last && !last->unfinished && at(last->limit) - at(last->writeEnd) >= n) {
    uint8_t *start = last->writeEnd;
    last->writeEnd += n;
    return start;
  }
  OutBufferPlane *plane = newPlane(n > outBufferPlaneDataSize ? n : outBufferPlaneDataSize, n);
  if (!plane)
    return nullptr;
  appendPlane(queue, plane);
  return plane->readStart;
}

int addToOutBuffer(const void *bytes, uint32_t n, OutBuffer *queue) {
  uint8_t *start = allocOutBuffer(queue, n);
  if (!start)
    return 0;
  if (n)
    memcpy(start, bytes, n);
  return 1;
}

int addCharToOutBuffer(uint8_t byte, OutBuffer *queue) { return addToOutBuffer(&byte, 1, queue); }

void removeFromOutBuffer(uint8_t *position, uint32_t n, OutBuffer *queue) {
  OutBufferPlane *plane = findRange(queue, position, n);
  if (!plane || n == 0)
    return;
  if (position + n == plane->writeEnd) {
    plane->writeEnd -= n;
    if (plane->writeEnd == plane->readStart)
      plane->unfinished = 0;
  } else if (position == plane->readStart) {
    plane->readStart += n;
  } else {
    memmove(position, position + n, static_cast<size_t>(plane->writeEnd - (position + n)));
    plane->writeEnd -= n;
  }
}

int writeOutBuffer(OutBuffer *queue) {
  while (OutBufferPlane *plane = queue->first) {
    if (plane->unfinished)
      return outBufferMore;
    uint32_t count = pending(plane);
    if (count > 0) {
      uint32_t chunk = count < queue->writeLimit ? count : queue->writeLimit;
      ssize_t written = writeToDescriptor(queue->fd, plane->readStart, chunk);
      if (written < 0)
        return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ? outBufferMore
                                                                          : outBufferError;
      plane->readStart += written;
      if (static_cast<uint32_t>(written) < count)
        return outBufferMore;
    }
    queue->first = plane->next;
    if (!queue->first)
      queue->last = nullptr;
    free(plane);
  }
  return outBufferEmpty;
}

int flushOutBuffer(OutBuffer *queue, uint64_t ms) {
  uint32_t limit = queue->writeLimit;
  queue->writeLimit = outBufferNoWriteLimit;
  int result = 0;
  // One deadline for the whole flush: a peer that takes a little at a time
  // must not stretch it.
  uint64_t end = ms ? getMonotonicMilliseconds() + ms : 0;
  for (;;) {
    int r = writeOutBuffer(queue);
    if (r == outBufferEmpty) {
      result = 1;
      break;
    }
    // Nothing can finish a held-back plane while we wait here, so a flush
    // that reaches one gives up instead of spinning on a writeable socket.
    if (r == outBufferError || (queue->first && queue->first->unfinished))
      break;
    uint64_t now = end ? getMonotonicMilliseconds() : 0;
    if (end && now >= end)
      break;
    if (!awaitFileDescriptorWriteable(queue->fd, end ? end - now : 0))
      break;
  }
  queue->writeLimit = limit;
  return result;
}

uint64_t getOutBufferSize(const OutBuffer *queue) {
  uint64_t total = 0;
  for (const OutBufferPlane *plane = queue->first; plane; plane = plane->next)
    total += pending(plane);
  return total;
}

uint64_t getOutBufferSizeEstimated(const OutBuffer *queue) {
  uint64_t planes = 0;
  for (const OutBufferPlane *plane = queue->first; plane; plane = plane->next)
    ++planes;
  return planes * outBufferPlaneDataSize;
}

void freeOutBuffer(OutBuffer *queue) {
  OutBufferPlane *plane = queue->first;
  while (plane) {
    OutBufferPlane *next = plane->next;
    free(plane);
    plane = next;
  }
  queue->first = queue->last = nullptr;
}

uint8_t *allocUnfinishedOutBuffer(OutBuffer *queue, uint8_t *position, uint32_t n) {
  OutBufferPlane *found = findPlane(queue, position);
  if (!found) {
    logUNE();
    return nullptr;
  }
  uint32_t tailCount = static_cast<uint32_t>(found->writeEnd - position);
  OutBufferPlane *hole = newPlane(n, 0);
  if (!hole)
    return nullptr;
  OutBufferPlane *tail = nullptr;
  if (tailCount > 0) {
    tail = newPlane(tailCount > outBufferPlaneDataSize ? tailCount : outBufferPlaneDataSize,
                    tailCount);
    if (!tail) {
      free(hole);
      return nullptr;
    }
    memcpy(tail->readStart, position, tailCount);
    found->writeEnd = position;
  }
  hole->unfinished = 1;
  linkBehind(queue, found, hole);
  if (tail)
    linkBehind(queue, hole, tail);
  return hole->readStart;
}

OutBufferPlane *setOutBufferPlaneUnfinished(OutBuffer *queue, uint8_t *position) {
  OutBufferPlane *plane = findPlane(queue, position);
  if (!plane) {
    logUNE();
    return nullptr;
  }
  plane->unfinished = 1;
  return plane;
}

uint8_t *setOutBufferPlaneFinished(OutBuffer *queue, uint8_t *position, uint32_t n) {
  OutBufferPlane *plane = findPlane(queue, position);
  if (!plane) {
    logUNE();
    return nullptr;
  }
  if (position == plane->writeEnd) {
    // The filler may not claim more than the plane holds.
    if (at(plane->limit) - at(plane->writeEnd) < n) {
      logUNE();
      n = static_cast<uint32_t>(plane->limit - plane->writeEnd);
    }
    plane->writeEnd += n;
    position = plane->writeEnd;
  }
  plane->unfinished = 0;
  return position;
}

OutBufferPlane *popOutBuffer(OutBuffer *queue, uint8_t *position, uint32_t n) {
  if (!findRange(queue, position, n))
    return nullptr;
  OutBufferPlane *plane = newPlane(n, n);
  if (!plane)
    return nullptr;
  if (n)
    memcpy(plane->readStart, position, n);
  removeFromOutBuffer(position, n, queue);
  return plane;
}

uint8_t *getPoppedOutBufferData(OutBufferPlane *plane) { return plane->readStart; }

uint8_t *pushOutBuffer(OutBuffer *queue, OutBufferPlane *plane) {
  appendPlane(queue, plane);
  return plane->readStart;
}

int forEachOutBufferPlane(OutBuffer *queue, uint8_t *position, uint32_t n,
                          OutBufferPieceFunction function, Word argument) {
  OutBufferPlane *plane = findPlane(queue, position);
  if (!plane) {
    logUNE();
    return 0;
  }
  uint8_t *start = position;
  while (plane && n > 0) {
    uint32_t count = static_cast<uint32_t>(plane->writeEnd - start);
    if (count > n)
      count = n;
    if (count > 0)
      if (int r = function(start, count, argument))
        return r;
    n -= count;
    plane = plane->next;
    if (plane)
      start = plane->readStart;
  }
  return 0;
}
