// String lists and small text functions.
//
// Ownership: a Strings list (a signed count and a heap array of heap
// strings) owns every element and the array; its holder frees it with
// freeStrings. The array always keeps a null pointer behind the last
// element once it has been grown, so it can serve as an argument vector.
// Texts marked TempString live in the temporary-string ring; the number
// texts live in per-thread static buffers (see unsigned2string).
#pragma once

#include "Base/error.h"

// Strings: operations with out-parameters take the addresses of count and
// array. Results are 1 for success and 0 for failure (nothing changed).
int addToStrings(int32_t *count, char ***array, const char *text);
int findInStrings(int32_t count, char *const *array, const char *text);
void removeFromStrings(int32_t *count, char ***array, const char *text);
void removeFromStringsByIndex(int32_t *count, char ***array, int32_t index, int32_t n);
size_t stringsGetNumberOfCharacters(int32_t count, char *const *array);
char *strings2string(int32_t count, char *const *array);
int cloneStrings(int32_t *count, char ***array, int32_t n, const char *const *source);
int addNullToStrings(int32_t *count, char ***array);
int sameStrings(int32_t countA, char *const *arrayA, int32_t countB, char *const *arrayB);
int stringsAreContained(int32_t countA, char *const *arrayA, int32_t countB, char *const *arrayB);
int replaceStrings(int32_t *count, char ***array, int32_t n, const char *const *source);
int replaceStringAtIndex(int32_t *count, char ***array, int32_t index, const char *text);
int concatStrings(int32_t *count, char ***array, int32_t n, const char *const *source);
int mergeStrings(int32_t *count, char ***array, int32_t n, const char *const *source);
void freeStrings(int32_t *count, char ***array);

char *copyStringN(const char *chars, size_t n);
// Decimal texts in one of two buffers used in turn, so that two results can
// be used in one statement; the third call overwrites the first. The
// buffers are per thread.
const char *unsigned2string(uint32_t value);
const char *signed2string(int32_t value);
const char *quoteString(const char *text);
const char *cutString(const char *text, size_t largest);
const char *wrapString(const char *text);
char *appendStr(char *text, const char *suffix);
size_t strcount(const char *text, char c);
int ismemset(const void *block, uint8_t value, size_t n);
// 1 when the block holds no control character other than whitespace; bytes
// from 0x80 pass unchecked (this is not a check of the UTF-8 encoding).
int isUTF8(const void *block, size_t n);
Error expandEnvironmentVariables(const char *input, char *output, size_t size);
Word noOpFunction(Word data);
