// Value texts: values turned into display text (translate...) and read
// back (retranslate...), and unit strings (counted named units that can be
// compared, added and subtracted).
//
// Ownership: results live in the temporary-string ring or in static
// buffers that the next call of the same function overwrites. The static
// buffers are per thread; formatMemory's heap text is freed by the next
// call on the same thread.
#pragma once

#include "Base/error.h"
#include "Base/rect.h"

#include <ctime>

const char *formatMilliseconds(uint64_t ms);
const char *formatSeconds(int32_t seconds);
int parseMilliseconds(const char *text, uint64_t *ms);
const char *formatBytes(uint64_t bytes);
const char *describeErrno(int error);

const char *formatNanoseconds(int64_t ns);
const char *formatTimeInterval(int64_t seconds);
int parseSeconds(const char *text, int32_t *seconds);
const char *formatTimestampAs(time_t t, const char *format);
const char *formatTimeAs(time_t t, const char *format);
const char *formatTimestampISO(time_t t);
// Result codes: 3 date and time, 4 time of day (seconds since midnight),
// 5 month/day/year, 6 day.month.year; 0 when no form was understood.
int parseTime(const char *text, time_t *t);
const char *formatTimeLimit(time_t start, time_t end);

int parseBytes(const char *text, uint64_t *bytes);
const char *formatMillimeter(double mm);
const char *describeData(const void *bytes, size_t count);
// Null (and count 0) when the text is refused.
const uint8_t *parseData(const char *text, size_t *count);
const char *formatMemory(const void *bytes, size_t count);
const char *formatCard64(uint64_t value);
uint64_t parseULongLong(const char *text);
int64_t parseInteger(const char *text);
uint32_t parseUnsigned(const char *text);
int parseBool(const char *text);
const char *formatDouble(double value, int leastDecimals);
const char *describePointer(const void *address);
// A version code is major * 64 + minor.
const char *formatVersion(uint16_t code);
// Names for bits 0, 1, ... of the mask, ended by a null name.
const char *describeValueMask(uint32_t mask, ...);
const char *describeFilename(const char *name, size_t largest);

const char *describeWelcome(const char *name, time_t t);
const char *describeGoodbye(const char *name);
const char *describeLanguageName(const char *code);
const char *formatCurrency(const char *code);

constexpr size_t unitStringSize = 4096;
constexpr size_t unitNameLength = 511;

Error formatUnits(const char *units, char *out, size_t size);
int isOneUnitEqual(const char *a, const char *b);
int isOneUnitSmaller(const char *a, const char *b);
int isOneUnitSmallerOrEqual(const char *a, const char *b);
Error addUnits(const char *a, const char *b, char *out, size_t size);
Error subtractUnits(const char *a, const char *b, char *out, size_t size);
