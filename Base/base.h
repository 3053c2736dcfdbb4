// Common ground of every subsystem: the data word, the host-order assumption
// and the intrusive list used for records of one kind.
//
// Ownership: nothing here owns memory; lists link records that their
// creators allocate and free.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <cstring>

static_assert(std::endian::native == std::endian::little,
              "messages towards servers travel in the host's order, assumed little-endian");

// A word that carries callback data, a pointer or a quit code.
using Word = uintptr_t;

template <typename T> inline Word toWord(T *p) { return reinterpret_cast<Word>(p); }
template <typename T> inline T *fromWord(Word w) { return reinterpret_cast<T *>(w); }

// Records of one kind are chained with {next, previous} as their first two
// fields; the first record's previous points to the last, so appending needs
// no walk. `T` must have members `next` and `previous` of type T*.
template <typename T> struct List {
  static void append(T *&first, T *item) {
    item->next = nullptr;
    if (!first) {
      item->previous = item;
      first = item;
      return;
    }
    T *last = first->previous;
    last->next = item;
    item->previous = last;
    first->previous = item;
  }
  static void prepend(T *&first, T *item) {
    if (!first) {
      item->next = nullptr;
      item->previous = item;
      first = item;
      return;
    }
    item->next = first;
    item->previous = first->previous;
    first->previous = item;
    first = item;
  }
  // Inserts item in front of `before` (which is in the list).
  static void insertBefore(T *&first, T *before, T *item) {
    if (before == first) {
      prepend(first, item);
      return;
    }
    item->next = before;
    item->previous = before->previous;
    before->previous->next = item;
    before->previous = item;
  }
  static void unlink(T *&first, T *item) {
    if (item == first) {
      first = item->next;
      if (first)
        first->previous = item->previous;
    } else {
      item->previous->next = item->next;
      if (item->next)
        item->next->previous = item->previous;
      else
        first->previous = item->previous;
    }
    item->next = nullptr;
    item->previous = nullptr;
  }
  static T *last(T *first) { return first ? first->previous : nullptr; }
  static size_t count(const T *first) {
    size_t n = 0;
    for (const T *p = first; p; p = p->next)
      ++n;
    return n;
  }
};

// Unaligned-safe access to wire fields.
template <typename T> inline T loadField(const void *p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename T> inline void storeField(void *p, T v) { std::memcpy(p, &v, sizeof v); }

#define ZELVO_PRINTF(f, a) __attribute__((format(printf, f, a)))
