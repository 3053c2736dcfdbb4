#include "Base/buffer.h"

#include "Base/logging.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

BufferAllocator allocator = realloc;

uint32_t sizeClass(uint64_t n) {
  if (n <= bufferClassSmall)
    return bufferClassSmall;
  if (n <= bufferClassMedium)
    return bufferClassMedium;
  return n < bufferClassLarge ? bufferClassLarge : static_cast<uint32_t>(n);
}

bool grant(Buffer *buffer, uint64_t size) {
  void *block = allocator(buffer->data, static_cast<size_t>(size));
  if (!block) {
    logProblem(outOfMemoryError());
    return false;
  }
  buffer->data = static_cast<uint8_t *>(block);
  buffer->size = static_cast<uint32_t>(size);
  return true;
}

bool ensureRoom(Buffer *buffer, uint32_t n) {
  return buffer->size - buffer->used >= n || resizeBuffer(buffer, n) >= n;
}

} // namespace

void setBufferAllocator(BufferAllocator a) { allocator = a ? a : realloc; }

uint32_t resizeBuffer(Buffer *buffer, uint32_t n) {
  const uint64_t used = buffer->used;
  // A buffer never passes 32 bits; a request beyond that is cut to what fits.
  uint64_t extra = n;
  if (used + extra > UINT32_MAX)
    extra = UINT32_MAX - used;
  if (extra == 0)
    return buffer->size - buffer->used;
  // First the size class, then exactly what was asked, then halving the
  // extra amount, so a connection can go on with less when memory is short.
  uint64_t classSize = sizeClass(used + extra);
  if (classSize > buffer->size && !grant(buffer, classSize)) {
    for (uint64_t more = extra; more > 0; more /= 2)
      if (used + more != classSize && used + more > buffer->size && grant(buffer, used + more))
        break;
  }
  return buffer->size - buffer->used;
}

int addByteToBuffer(uint8_t byte, Buffer *buffer) {
  if (!ensureRoom(buffer, 1))
    return 0;
  buffer->data[buffer->used++] = byte;
  return 1;
}

int addBytesToBuffer(const void *bytes, uint32_t n, Buffer *buffer) {
  if (n == 0)
    return 1;
  if (!ensureRoom(buffer, n))
    return 0;
  memcpy(buffer->data + buffer->used, bytes, n);
  buffer->used += n;
  return 1;
}

int prependDataToBuffer(const void *bytes, uint32_t n, Buffer *buffer) {
  if (n == 0)
    return 1;
  if (!ensureRoom(buffer, n))
    return 0;
  memmove(buffer->data + n, buffer->data, buffer->used);
  memcpy(buffer->data, bytes, n);
  buffer->used += n;
  return 1;
}

int appendBuffer(const Buffer *source, Buffer *destination) {
  if (source->used == 0)
    return 1;
  return addBytesToBuffer(source->data, source->used, destination);
}

int appendBufferTail(const Buffer *source, uint32_t offset, Buffer *destination) {
  if (offset >= source->used)
    return 1;
  return addBytesToBuffer(source->data + offset, source->used - offset, destination);
}

void shrinkBufferHead(Buffer *buffer, uint32_t n) {
  if (n == 0)
    return;
  if (n >= buffer->used) {
    freeBuffer(buffer);
    return;
  }
  memmove(buffer->data, buffer->data + n, buffer->used - n);
  buffer->used -= n;
}

void shrinkBuffer(Buffer *buffer, uint32_t position, uint32_t n) {
  if (position >= buffer->used || n == 0)
    return;
  if (n > buffer->used - position)
    n = buffer->used - position;
  memmove(buffer->data + position, buffer->data + position + n, buffer->used - position - n);
  buffer->used -= n;
}

void moveBuffer(Buffer *source, Buffer *destination) {
  // The destination must be empty; whatever it held would be lost.
  if (destination->data)
    freeBuffer(destination);
  *destination = *source;
  *source = emptyBuffer;
}

int moveBufferTail(Buffer *source, uint32_t offset, Buffer *destination) {
  if (offset == 0) {
    moveBuffer(source, destination);
    return 1;
  }
  if (offset >= source->used)
    return 1;
  if (!appendBufferTail(source, offset, destination))
    return 0;
  source->used = offset;
  return 1;
}

int readIntoBuffer(int fd, uint32_t n, Buffer *buffer) {
  if (buffer->size - buffer->used < n && resizeBuffer(buffer, n) == 0)
    return bufferNoRoom;
  uint32_t room = buffer->size - buffer->used;
  if (room == 0)
    return bufferNoRoom;
  ssize_t got = read(fd, buffer->data + buffer->used, room);
  if (got > 0) {
    buffer->used += static_cast<uint32_t>(got);
    return bufferDataRead;
  }
  if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
    return bufferNothingNow;
  return bufferEndOrError;
}

uint32_t getNextLineInBuffer(Buffer *buffer) {
  for (uint32_t i = 0; i < buffer->used; ++i) {
    uint8_t c = buffer->data[i];
    if (c != '\r' && c != '\n')
      continue;
    buffer->data[i] = 0;
    if (i + 1 < buffer->used && (buffer->data[i + 1] == '\r' || buffer->data[i + 1] == '\n'))
      return i + 2;
    return i + 1;
  }
  return 0;
}

void freeBuffer(Buffer *buffer) {
  if (buffer->data)
    free(buffer->data);
  buffer->data = nullptr;
  buffer->used = 0;
  buffer->size = 0;
}

void freeUnusedBuffers() {}
