// Value texts: values turned into display text (translate...) and read
// back (retranslate...), and unit strings (counted named units that can be
// compared, added and subtracted).
//
// Ownership: results live in the temporary-string ring or in static
// buffers that the next call of the same function overwrites. The static
// buffers are per thread; translateMemory's heap text is freed by the next
// call on the same thread.
#pragma once

#include "Base/error.h"
#include "Base/rect.h"

#include <ctime>

const char *translateMilliseconds(uint64_t ms);
const char *translateSeconds(int32_t seconds);
int retranslateMilliseconds(const char *text, uint64_t *ms);
const char *translateBytes(uint64_t bytes);
const char *translateErrno(int error);

const char *translateNanoseconds(int64_t ns);
const char *translateTimeInterval(int64_t seconds);
int retranslateSeconds(const char *text, int32_t *seconds);
const char *_translateTimestamp(time_t t, const char *format);
const char *_translateTime(time_t t, const char *format);
const char *translateTimestampToISO(time_t t);
// Result codes: 3 date and time, 4 time of day (seconds since midnight),
// 5 month/day/year, 6 day.month.year; 0 when no form was understood.
int retranslateTime(const char *text, time_t *t);
const char *translateTimeLimit(time_t start, time_t end);

int retranslateBytes(const char *text, uint64_t *bytes);
const char *translateMillimeter(double mm);
const char *translateData(const void *bytes, size_t count);
// Null (and count 0) when the text is refused.
const uint8_t *retranslateData(const char *text, size_t *count);
const char *translateMemory(const void *bytes, size_t count);
const char *translateCard64(uint64_t value);
uint64_t retranslateULongLong(const char *text);
int64_t retranslateInteger(const char *text);
uint32_t retranslateUnsigned(const char *text);
int retranslateBool(const char *text);
const char *translateDouble(double value, int leastDecimals);
const char *translatePointer(const void *address);
// A version code is major * 64 + minor.
const char *translateVersion(uint16_t code);
// Names for bits 0, 1, ... of the mask, ended by a null name.
const char *translateValueMask(uint32_t mask, ...);
const char *translateFilename(const char *name, size_t largest);

const char *translateWelcome(const char *name, time_t t);
const char *translateGoodbye(const char *name);
const char *translateLanguageName(const char *code);
const char *translateCurrency(const char *code);

constexpr size_t unitStringSize = 4096;
constexpr size_t unitNameLength = 511;

Error translateUnits(const char *units, char *out, size_t size);
int isOneUnitEqual(const char *a, const char *b);
int isOneUnitSmaller(const char *a, const char *b);
int isOneUnitSmallerOrEqual(const char *a, const char *b);
Error addUnits(const char *a, const char *b, char *out, size_t size);
Error subtractUnits(const char *a, const char *b, char *out, size_t size);
