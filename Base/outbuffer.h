// OutBuffer: the output queue of one non-blocking descriptor, a chain of
// OutBufferPlane blocks written out oldest first.
//
// Ownership: an OutBuffer is held by value inside its owner (a connection),
// set up with initOutBuffer and released with freeOutBuffer. Planes belong
// to the queue, except a plane taken out with popOutBuffer, which belongs
// to the caller until it is pushed back (or freed with free()). Main thread
// only.
#pragma once

#include "Base/base.h"

// Called with the owner's data word when the queue goes from empty to
// non-empty; the owner registers its writeable order there.
using OutBufferCallback = void (*)(Word data);

struct OutBufferPlane {
  uint8_t *writeEnd;  // just past the last byte queued
  uint8_t *readStart; // first byte not yet written out
  OutBufferPlane *next;
  uint32_t unfinished; // while set, this plane and all behind it are held back
  uint8_t *limit;      // end of the data area; nothing is queued past it
  // the data area follows the header
};

struct OutBuffer {
  OutBufferPlane *first;
  OutBufferPlane *last;
  OutBufferCallback onFirstData;
  Word data;
  int fd;
  uint32_t writeLimit; // largest byte count handed to one write call
};

constexpr uint32_t outBufferPlaneDataSize = 65520;
constexpr uint32_t outBufferNoWriteLimit = 0x7fffffff;

// What writeOutBuffer reports.
enum : int { outBufferEmpty = 0, outBufferMore = 1, outBufferError = 2 };

void initOutBuffer(OutBuffer *queue, int fd, OutBufferCallback onFirstData, Word data);
uint8_t *allocOutBuffer(OutBuffer *queue, uint32_t n);
int addToOutBuffer(const void *bytes, uint32_t n, OutBuffer *queue);
int addCharToOutBuffer(uint8_t byte, OutBuffer *queue);
void removeFromOutBuffer(uint8_t *position, uint32_t n, OutBuffer *queue);
int writeOutBuffer(OutBuffer *queue);
// Writes until the queue is empty (1), or fails (0) on an error, on a
// held-back plane or once `ms` milliseconds have passed (0: no limit).
int flushOutBuffer(OutBuffer *queue, uint64_t ms);
uint64_t getOutBufferSize(const OutBuffer *queue);
uint64_t getOutBufferSizeEstimated(const OutBuffer *queue);
void freeOutBuffer(OutBuffer *queue);

uint8_t *allocUnfinishedOutBuffer(OutBuffer *queue, uint8_t *position, uint32_t n);
OutBufferPlane *setOutBufferPlaneUnfinished(OutBuffer *queue, uint8_t *position);
uint8_t *setOutBufferPlaneFinished(OutBuffer *queue, uint8_t *position, uint32_t n);
OutBufferPlane *popOutBuffer(OutBuffer *queue, uint8_t *position, uint32_t n);
uint8_t *getPoppedOutBufferData(OutBufferPlane *plane);
uint8_t *pushOutBuffer(OutBuffer *queue, OutBufferPlane *plane);

using OutBufferPieceFunction = int (*)(uint8_t *start, uint32_t count, Word argument);
int forEachOutBufferPlane(OutBuffer *queue, uint8_t *position, uint32_t n,
                          OutBufferPieceFunction function, Word argument);

inline uint8_t *getOutBufferPlaneData(OutBufferPlane *plane) {
  return reinterpret_cast<uint8_t *>(plane + 1);
}
