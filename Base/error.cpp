#include "Base/error.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace {

alignas(16) char ring[tempRingSize];
char *cursor = ring;
std::mutex ringLock;

alignas(16) char scratch[scratchSize];
uint32_t scratchFree = scratchSize;

std::mutex refLock16;
std::mutex refLock32;

} // namespace

char *newTempString(size_t n) {
  std::lock_guard<std::mutex> guard(ringLock);
  char *block;
  if (static_cast<size_t>(cursor + n - ring) > tempRingUsable) {
    block = ring;
    cursor = ring + n;
  } else {
    block = cursor;
    cursor += n;
  }
  return block;
}

size_t tempRingCursorOffset() {
  std::lock_guard<std::mutex> guard(ringLock);
  return static_cast<size_t>(cursor - ring);
}

const char *tempRingStart() { return ring; }

Error vnewError(const char *format, va_list args) {
  char *text = newTempString(errorTextSize);
  vsnprintf(text, errorTextSize, format, args);
  return text;
}

Error newError(const char *format, ...) {
  va_list args;
  va_start(args, format);
  Error e = vnewError(format, args);
  va_end(args);
  return e;
}

// Made exactly like newError; the name tells the reader an earlier error is wrapped.
Error replaceError(const char *format, ...) {
  va_list args;
  va_start(args, format);
  Error e = vnewError(format, args);
  va_end(args);
  return e;
}

Error duplicateError(const char *text) {
  char *copy = newTempString(errorTextSize);
  snprintf(copy, errorTextSize, "%s", text ? text : "");
  return copy;
}

Error importError(const char *text) {
  char *copy = const_cast<char *>(duplicateError(text));
  for (unsigned char *p = reinterpret_cast<unsigned char *>(copy); *p; ++p) {
    if (*p >= 0x80)
      *p = '?';
    else if (*p == '\n')
      *p = ' ';
  }
  return copy;
}

void *mallocTemp(size_t n) {
  if (n <= scratchFree) {
    scratchFree = 0;
    return scratch;
  }
  return malloc(n ? n : 1);
}

void *memdupTemp(const void *block, size_t n) {
  void *copy = mallocTemp(n);
  if (copy && n)
    memcpy(copy, block, n);
  return copy;
}

void *reallocTemp(void *block, size_t n) {
  if (block != scratch)
    return realloc(block, n ? n : 1);
  if (n <= scratchSize)
    return block;
  void *heap = malloc(n);
  if (!heap)
    return nullptr;
  memcpy(heap, scratch, scratchSize);
  scratchFree = scratchSize;
  return heap;
}

void freeTemp(void *block) {
  if (block == scratch)
    scratchFree = scratchSize;
  else
    free(block);
}

bool isScratchBlockFree() { return scratchFree == scratchSize; }

char *vmessage(const char *format, va_list args) {
  char *text = static_cast<char *>(mallocTemp(messageSize));
  if (text)
    vsnprintf(text, messageSize, format, args);
  return text;
}

char *message(const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *text = vmessage(format, args);
  va_end(args);
  return text;
}

void *memdup(const void *block, size_t n) {
  void *copy = malloc(n ? n : 1);
  if (copy && n)
    memcpy(copy, block, n);
  return copy;
}

void memrand(void *block, size_t n) {
  srandom(static_cast<unsigned>(time(nullptr)) ^ static_cast<unsigned>(random()));
  unsigned char *bytes = static_cast<unsigned char *>(block);
  for (size_t i = n; i > 0; --i)
    bytes[i - 1] ^= static_cast<unsigned char>(random() & 0xff);
}

uint32_t memsum(const void *block, size_t n) {
  const unsigned char *bytes = static_cast<const unsigned char *>(block);
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i)
    sum += bytes[i];
  return sum;
}

uint16_t changeRefCount16(uint16_t *count, int delta) {
  std::lock_guard<std::mutex> guard(refLock16);
  *count = static_cast<uint16_t>(*count + delta);
  return *count;
}

uint32_t changeRefCount32(uint32_t *count, int delta) {
  std::lock_guard<std::mutex> guard(refLock32);
  *count = static_cast<uint32_t>(*count + static_cast<uint32_t>(delta));
  return *count;
}

const char *chars2str(const char *chars, size_t count) {
  if (!chars)
    return "";
  if (count >= messageSize)
    count = messageSize - 1;
  char *text = newTempString(count + 1);
  memcpy(text, chars, count);
  text[count] = '\0';
  return text;
}

const char *tempPrintf(const char *format, ...) {
  constexpr size_t size = 256;
  char *text = newTempString(size);
  va_list args;
  va_start(args, format);
  vsnprintf(text, size, format, args);
  va_end(args);
  return text;
}

char *sxprintf(char *start, char *end, const char *format, ...) {
  if (end <= start)
    return end;
  size_t room = static_cast<size_t>(end - start);
  va_list args;
  va_start(args, format);
  int n = vsnprintf(start, room, format, args);
  va_end(args);
  if (n < 0) {
    *start = '\0';
    return start;
  }
  if (static_cast<size_t>(n) < room)
    return start + n;
  return end - 1;
}
