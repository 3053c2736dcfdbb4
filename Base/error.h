// Error values, the temporary-string ring and the scratch block.
//
// Ownership: texts from the ring (TempString, Error) are never freed; they
// stay valid until the ring wraps back over them. The scratch block is lent
// to one holder at a time (main thread only) and given back with freeTemp.
#pragma once

#include "Base/base.h"

#include <cstdarg>

// Null means success; otherwise a sentence of at most 1,023 characters.
using Error = const char *;

constexpr size_t tempRingSize = 65536;
constexpr size_t tempRingUsable = 65527; // a request must end within this
constexpr size_t scratchSize = 65536;
constexpr size_t errorTextSize = 1024;
constexpr size_t messageSize = 16384;

char *newTempString(size_t n);

Error newError(const char *format, ...) ZELVO_PRINTF(1, 2);
Error replaceError(const char *format, ...) ZELVO_PRINTF(1, 2);
Error vnewError(const char *format, va_list args);
Error duplicateError(const char *text);
Error importError(const char *text);

#define outOfMemoryError() newError("Out of memory (%s:%d)", __FILE__, __LINE__)

void *mallocTemp(size_t n);
void *memdupTemp(const void *block, size_t n);
void *reallocTemp(void *block, size_t n);
void freeTemp(void *block);
bool isScratchBlockFree();

// A log text in a mallocTemp block; the log call that receives it frees it.
char *message(const char *format, ...) ZELVO_PRINTF(1, 2);
char *vmessage(const char *format, va_list args);

void *memdup(const void *block, size_t n);
void memrand(void *block, size_t n);
uint32_t memsum(const void *block, size_t n);

uint16_t changeRefCount16(uint16_t *count, int delta);
uint32_t changeRefCount32(uint32_t *count, int delta);

const char *chars2str(const char *chars, size_t count);
// A formatted text of at most 255 characters that lives for one statement.
const char *tempPrintf(const char *format, ...) ZELVO_PRINTF(1, 2);
char *sxprintf(char *start, char *end, const char *format, ...) ZELVO_PRINTF(3, 4);

// For tests: where the next TempString would start.
size_t tempRingCursorOffset();
const char *tempRingStart();
