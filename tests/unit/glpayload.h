// A GL command payload built field by field at payload offsets, for the
// decoder's tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

struct Payload {
  std::vector<uint8_t> bytes;
  template <typename T> Payload &at(size_t offset, T v) {
    if (bytes.size() < offset + sizeof v)
      bytes.resize(offset + sizeof v);
    std::memcpy(bytes.data() + offset, &v, sizeof v);
    return *this;
  }
  // n bytes more, none of them zero.
  Payload &grow(size_t n) {
    bytes.resize(bytes.size() + n, 0x5a);
    return *this;
  }
};
