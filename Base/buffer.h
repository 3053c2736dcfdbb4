// Buffer: the growable input block every client and server connection reads
// into, consumed from the front.
//
// Ownership: a Buffer is held by value inside its owner, which frees it with
// freeBuffer. All zeros is an empty buffer. Main thread only.
#pragma once

#include "Base/base.h"

struct Buffer {
  uint8_t *data; // null exactly when size is 0
  uint32_t used;
  uint32_t size;
};

inline constexpr Buffer emptyBuffer{};

// Size classes keep large buffers from being resized on every read.
constexpr uint32_t bufferClassSmall = 130972;   // 128 KiB less 100
constexpr uint32_t bufferClassMedium = 4194204; // 4 MiB less 100
constexpr uint32_t bufferClassLarge = 67108764; // 64 MiB less 100

// What readIntoBuffer reports.
enum : int {
  bufferEndOrError = 0,
  bufferDataRead = 1,
  bufferNothingNow = 2,
  // The buffer could not grow at all: the caller must close or pause the
  // connection rather than wait for the descriptor again (it stays readable).
  bufferNoRoom = 3,
};

uint32_t resizeBuffer(Buffer *buffer, uint32_t n);
int addByteToBuffer(uint8_t byte, Buffer *buffer);
int addBytesToBuffer(const void *bytes, uint32_t n, Buffer *buffer);
int prependDataToBuffer(const void *bytes, uint32_t n, Buffer *buffer);
int appendBuffer(const Buffer *source, Buffer *destination);
int appendBufferTail(const Buffer *source, uint32_t offset, Buffer *destination);
void shrinkBufferHead(Buffer *buffer, uint32_t n);
void shrinkBuffer(Buffer *buffer, uint32_t position, uint32_t n);
void moveBuffer(Buffer *source, Buffer *destination);
int moveBufferTail(Buffer *source, uint32_t offset, Buffer *destination);
int readIntoBuffer(int fd, uint32_t n, Buffer *buffer);
uint32_t getNextLineInBuffer(Buffer *buffer);
void freeBuffer(Buffer *buffer);
void freeUnusedBuffers();

// The allocator that grows every Buffer (realloc semantics; blocks are
// released with free); tests replace it to make the heap refuse. Null
// restores realloc.
using BufferAllocator = void *(*)(void *block, size_t n);
void setBufferAllocator(BufferAllocator allocator);
