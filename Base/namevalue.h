// name=value files: several pairs to a line, double-quoted values with
// backslash escapes, '#' comment lines and backslash continuation lines.
//
// Ownership: the reader owns the file it opens (never standard input) and
// the pair texts it hands to its callback, which are valid only during the
// call. string2nameValuePair and createNameValueString return heap texts
// that the caller frees with free().
#pragma once

#include "Base/error.h"

// Longest physical and logical line the reader takes. A longer line is an
// error, not silently split into two pairs or cut.
constexpr size_t nameValueLineMax = 4095;
// Paths of this length or longer are not opened.
constexpr size_t nameValuePathMax = 1024;

// Called once per pair with a non-empty name, in file order; a non-null
// result stops the reading and becomes the reader's result. `line` is the
// last physical line of the pair's logical line.
using NameValueCallback = Error (*)(const char *name, const char *value, uint32_t line, Word data);

// Reads the file at `path` ("-" is standard input) and hands every pair to
// the callback. Errors: "Can't open file '%s': %s", "Unexpected end of
// file" (the file ends inside a continuation), "Line %u of '%s' is longer
// than %u characters", the callback's own.
Error readConfigurationFile(const char *path, NameValueCallback callback, Word data);

// Parses one pair at *cursor, returns the name and the value as heap texts
// and moves the cursor past the pair and the whitespace after it. A pair
// with an empty name (a part beginning with '=') comes back with an empty
// name; the reader drops it.
Error string2nameValuePair(const char **cursor, char **name, char **value);

// One pair as text, indented by `indentation` columns (tabs, then blanks):
// quoted when it holds whitespace, a double quote or a backslash, or when it
// is long; long values are wrapped at blanks with continuation lines. The
// reader gives back exactly `name` and `value`. Null when the heap refuses,
// when the value holds a line feed or carriage return (no line of the
// format can carry one), or when the pair would not fit one logical line.
char *createNameValueString(const char *name, const char *value, uint32_t indentation);
