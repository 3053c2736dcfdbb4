#include "Base/strings.h"

#include "Base/logging.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Makes room for `slots` elements plus the null behind them.
bool resizeArray(char ***array, int32_t slots) {
  auto *grown = static_cast<char **>(realloc(*array, (static_cast<size_t>(slots) + 1) * sizeof(char *)));
  if (!grown)
    return false;
  grown[slots] = nullptr;
  *array = grown;
  return true;
}

char *copyText(const char *text) { return strdup(text ? text : ""); }

void freeArray(int32_t count, char **array) {
  for (int32_t i = 0; i < count; ++i)
    free(array[i]);
  free(array);
}

// A fresh list of copies; the outputs are written only on success.
bool copyList(int32_t n, const char *const *source, int32_t *count, char ***array) {
  if (n <= 0) {
    *count = 0;
    *array = nullptr;
    return true;
  }
  char **copy = nullptr;
  if (!resizeArray(&copy, n))
    return false;
  for (int32_t i = 0; i < n; ++i) {
    copy[i] = copyText(source[i]);
    if (!copy[i]) {
      freeArray(i, copy);
      return false;
    }
  }
  *count = n;
  *array = copy;
  return true;
}

bool isNameChar(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; }

} // namespace

int addToStrings(int32_t *count, char ***array, const char *text) {
  char *copy = copyText(text);
  if (!copy || !resizeArray(array, *count + 1)) {
    free(copy);
    return 0;
  }
  (*array)[(*count)++] = copy;
  (*array)[*count] = nullptr;
  return 1;
}

int findInStrings(int32_t count, char *const *array, const char *text) {
  for (int32_t i = 0; i < count; ++i)
    if (strcmp(array[i], text) == 0)
      return 1;
  return 0;
}

void removeFromStrings(int32_t *count, char ***array, const char *text) {
  for (int32_t i = *count - 1; i >= 0; --i)
    if (strcmp((*array)[i], text) == 0) {
      removeFromStringsByIndex(count, array, i, 1);
      return;
    }
}

void removeFromStringsByIndex(int32_t *count, char ***array, int32_t index, int32_t n) {
  // A range reaching outside the list is cut to the list.
  if (index < 0 || index >= *count || n <= 0)
    return;
  if (n > *count - index)
    n = *count - index;
  for (int32_t i = index; i < index + n; ++i)
    free((*array)[i]);
  memmove(*array + index, *array + index + n,
          static_cast<size_t>(*count - index - n) * sizeof(char *));
  *count -= n;
  if (*count == 0) {
    free(*array);
    *array = nullptr;
    return;
  }
  (*array)[*count] = nullptr;
}

size_t stringsGetNumberOfCharacters(int32_t count, char *const *array) {
  size_t n = 0;
  for (int32_t i = 0; i < count; ++i)
    n += strlen(array[i]);
  return n;
}

char *strings2string(int32_t count, char *const *array) {
  size_t size = stringsGetNumberOfCharacters(count, array) + (count > 0 ? count : 1);
  char *text = static_cast<char *>(malloc(size));
  if (!text) {
    logProblem(outOfMemoryError());
    return nullptr;
  }
  char *p = text;
  for (int32_t i = 0; i < count; ++i) {
    if (i)
      *p++ = ' ';
    size_t n = strlen(array[i]);
    memcpy(p, array[i], n);
    p += n;
  }
  *p = 0;
  return text;
}

int cloneStrings(int32_t *count, char ***array, int32_t n, const char *const *source) {
  return copyList(n, source, count, array) ? 1 : 0;
}

int addNullToStrings(int32_t *count, char ***array) {
  // Every growth already keeps the null slot; only a never-grown list lacks it.
  if (*array)
    return 1;
  return resizeArray(array, *count) ? 1 : 0;
}

int sameStrings(int32_t countA, char *const *arrayA, int32_t countB, char *const *arrayB) {
  if (countA != countB)
    return 0;
  for (int32_t i = 0; i < countA; ++i)
    if (strcmp(arrayA[i], arrayB[i]) != 0)
      return 0;
  return 1;
}

int stringsAreContained(int32_t countA, char *const *arrayA, int32_t countB, char *const *arrayB) {
  for (int32_t i = 0; i < countA; ++i)
    if (!findInStrings(countB, arrayB, arrayA[i]))
      return 0;
  return 1;
}

int replaceStrings(int32_t *count, char ***array, int32_t n, const char *const *source) {
  int32_t newCount;
  char **newArray;
  if (!copyList(n, source, &newCount, &newArray))
    return 0;
  freeStrings(count, array);
  *count = newCount;
  *array = newArray;
  return 1;
}

int replaceStringAtIndex(int32_t *count, char ***array, int32_t index, const char *text) {
  if (index < 0 || index >= *count)
    return 0;
  char *copy = copyText(text);
  if (!copy)
    return 0;
  free((*array)[index]);
  (*array)[index] = copy;
  return 1;
}

int concatStrings(int32_t *count, char ***array, int32_t n, const char *const *source) {
  for (int32_t i = 0; i < n; ++i)
    if (!addToStrings(count, array, source[i]))
      return 0;
  return 1;
}

int mergeStrings(int32_t *count, char ***array, int32_t n, const char *const *source) {
  int32_t before = *count;
  for (int32_t i = 0; i < n; ++i) {
    const char *text = source[i] ? source[i] : "";
    if (findInStrings(*count, *array, text))
      continue;
    if (!addToStrings(count, array, text)) {
      removeFromStringsByIndex(count, array, before, *count - before);
      return 0;
    }
  }
  return 1;
}

void freeStrings(int32_t *count, char ***array) {
  if (*array)
    freeArray(*count, *array);
  *count = 0;
  *array = nullptr;
}

char *copyStringN(const char *chars, size_t n) {
  char *text = static_cast<char *>(malloc(n + 1));
  if (!text)
    return nullptr;
  memcpy(text, chars, n);
  text[n] = 0;
  return text;
}

namespace {

constexpr size_t numberTextSize = 30;

char *nextNumberBuffer(char (&buffers)[2][numberTextSize], unsigned &turn) {
  turn ^= 1;
  return buffers[turn];
}

} // namespace

// The buffers are per thread: the thread pool's workers use these too.
const char *unsigned2string(uint32_t value) {
  thread_local char buffers[2][numberTextSize];
  thread_local unsigned turn;
  char *text = nextNumberBuffer(buffers, turn);
  snprintf(text, numberTextSize, "%u", value);
  return text;
}

const char *signed2string(int32_t value) {
  thread_local char buffers[2][numberTextSize];
  thread_local unsigned turn;
  char *text = nextNumberBuffer(buffers, turn);
  snprintf(text, numberTextSize, "%d", value);
  return text;
}

const char *quoteString(const char *text) {
  if (text && *text) {
    bool blank = false;
    for (const char *p = text; *p && !blank; ++p)
      blank = isspace(static_cast<unsigned char>(*p));
    if (!blank)
      return text;
  }
  constexpr size_t largest = 1020;
  char *quoted = newTempString(largest + 3);
  snprintf(quoted, largest + 3, "\"%.*s\"", static_cast<int>(largest), text ? text : "");
  return quoted;
}

const char *cutString(const char *text, size_t largest) {
  if (largest < 3)
    largest = 3;
  if (largest > 1023)
    largest = 1023;
  if (strlen(text) <= largest)
    return text;
  char *cut = newTempString(largest + 1);
  memcpy(cut, text, largest - 3);
  memcpy(cut + largest - 3, "...", 4);
  return cut;
}

const char *wrapString(const char *text) {
  constexpr size_t size = 1024, width = 66, indent = 13;
  char *out = newTempString(size);
  size_t o = 0, column = 0;
  auto put = [&](char c) {
    if (o < size - 1)
      out[o++] = c;
  };
  for (size_t i = 0; text[i] && o < size - 1;) {
    char c = text[i];
    if ((c == ' ' || c == '\t') && column != 0) {
      size_t end = i + 1;
      while (text[end] && text[end] != ' ' && text[end] != '\t')
        ++end;
      if (column + (end - i) > width) {
        // The blank is examined again at column 0, where it is copied: a
        // continued line begins with 14 blanks, under the values.
        put('\n');
        for (size_t k = 0; k < indent; ++k)
          put(' ');
        column = 0;
        continue;
      }
    }
    put(c);
    ++column;
    ++i;
  }
  out[o] = 0;
  return out;
}

char *appendStr(char *text, const char *suffix) {
  size_t old = text ? strlen(text) : 0, n = strlen(suffix);
  auto *grown = static_cast<char *>(realloc(text, old + n + 1));
  if (!grown)
    return nullptr;
  memcpy(grown + old, suffix, n + 1);
  return grown;
}

size_t strcount(const char *text, char c) {
  size_t n = 0;
  for (; *text; ++text)
    n += *text == c;
  return n;
}

int ismemset(const void *block, uint8_t value, size_t n) {
  const auto *p = static_cast<const uint8_t *>(block);
  for (size_t i = 0; i < n; ++i)
    if (p[i] != value)
      return 0;
  return 1;
}

int isUTF8(const void *block, size_t n) {
  const auto *p = static_cast<const uint8_t *>(block);
  for (size_t i = 0; i < n; ++i)
    if (p[i] < 0x20 && !(p[i] >= '\t' && p[i] <= '\r'))
      return 0;
  return 1;
}

Error expandEnvironmentVariables(const char *input, char *output, size_t size) {
  if (size < 2 || strlen(input) >= size - 1)
    return newError("Configuration statement too large");
  size_t o = 0;
  // Writes n bytes and keeps room for the NUL; nothing lands past size.
  auto put = [&](const char *s, size_t n) {
    if (n > size - 1 - o)
      return false;
    memcpy(output + o, s, n);
    o += n;
    return true;
  };
  for (const char *p = input; *p;) {
    if (*p == '\\') {
      ++p;
      if (!*p)
        break; // a backslash at the end escapes nothing
      if (!put(p++, 1))
        return newError("Configuration statement too large");
      continue;
    }
    if (*p != '$') {
      if (!put(p++, 1))
        return newError("Configuration statement too large");
      continue;
    }
    ++p;
    bool braced = *p == '{';
    if (braced)
      ++p;
    const char *start = p;
    while (isNameChar(*p))
      ++p;
    std::string name(start, p);
    // Without its closing brace the name's end is unsure; skipping an
    // arbitrary character (or the terminating NUL) would lose text.
    if (braced) {
      if (*p != '}')
        return newError("Missing '}' after variable '%s'", name.c_str());
      ++p;
    }
    const char *value = getenv(name.c_str());
    if (!value)
      return newError("Undefined variable '%s'", name.c_str());
    if (!put(value, strlen(value)))
      return newError("Configuration statement too large");
  }
  output[o] = 0;
  return nullptr;
}

Word noOpFunction(Word) { return 0; }
