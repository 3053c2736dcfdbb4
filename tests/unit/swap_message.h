// Messages for the special swap layouts, described field by field from
// their protocols: each builder writes every field in both byte orders, so
// the expected conversion never comes from the layouts. And the checks
// every layout case goes through: both directions, and cuts at every length.
#pragma once

#include "Proxy/wire/byteswap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One message in the proxy's (little-endian) order and in the other order.
struct Message {
  std::vector<uint8_t> mine, other;

  Message &b(uint8_t v) {
    mine.push_back(v);
    other.push_back(v);
    return *this;
  }
  Message &bytes(std::initializer_list<uint8_t> values) {
    for (uint8_t v : values)
      b(v);
    return *this;
  }
  Message &zeros(size_t n) {
    for (size_t i = 0; i < n; ++i)
      b(0);
    return *this;
  }
  Message &s(uint16_t v) {
    mine.insert(mine.end(), {uint8_t(v), uint8_t(v >> 8)});
    other.insert(other.end(), {uint8_t(v >> 8), uint8_t(v)});
    return *this;
  }
  Message &i(uint32_t v) {
    mine.insert(mine.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
    other.insert(other.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    return *this;
  }
  Message &l(uint64_t v) {
    for (int k = 0; k < 8; ++k) {
      mine.push_back(uint8_t(v >> (8 * k)));
      other.push_back(uint8_t(v >> (8 * (7 - k))));
    }
    return *this;
  }
  // Text bytes: never converted.
  Message &text(const std::string &t) {
    for (char c : t)
      b(static_cast<uint8_t>(c));
    return *this;
  }
  Message &pad() {
    while (mine.size() % 4)
      b(0);
    return *this;
  }
  // A counted string: 16-bit length, the bytes, padded to 4 in all.
  Message &counted(const std::string &t) {
    s(static_cast<uint16_t>(t.size()));
    text(t);
    return pad();
  }
  Message &append(const Message &m) {
    mine.insert(mine.end(), m.mine.begin(), m.mine.end());
    other.insert(other.end(), m.other.begin(), m.other.end());
    return *this;
  }
  size_t size() const { return mine.size(); }
  // The reply's length word (4 bytes at 4) from its size.
  Message &replyLength() {
    Message word;
    word.i(static_cast<uint32_t>((size() - 32) / 4));
    std::copy(word.mine.begin(), word.mine.end(), mine.begin() + 4);
    std::copy(word.other.begin(), word.other.end(), other.begin() + 4);
    return *this;
  }
};

inline Message replyHead(uint16_t sequence) {
  Message m;
  m.b(1).b(3).s(sequence).i(0);
  return m;
}

struct LayoutCase {
  const char *name;
  int layout; // negative: a message going to a client
  std::function<Message()> build;
};

inline void convertByLayout(int layout, std::vector<uint8_t> &bytes) {
  std::string format = "H" + std::to_string(layout);
  swapf(format.c_str(), bytes.data(), bytes.data() + bytes.size());
}

// In the layout's own direction (a reply from the proxy's order, a request
// or event from the client's) the message converts to its other form; the
// other direction reads its counts at the other moment and converts back.
inline void expectConvertsBothWays(const LayoutCase &c) {
  SCOPED_TRACE(c.name);
  Message m = c.build();
  std::vector<uint8_t> from = c.layout < 0 ? m.mine : m.other;
  const std::vector<uint8_t> &to = c.layout < 0 ? m.other : m.mine;
  convertByLayout(c.layout, from);
  EXPECT_EQ(from, to);
  std::vector<uint8_t> back = to;
  convertByLayout(-c.layout, back);
  EXPECT_EQ(back, c.layout < 0 ? m.mine : m.other);
}

// The message cut at every length, in a buffer of exactly that size (the
// sanitizer sees any access past it): every byte is either as it came or as
// the whole message's conversion has it.
inline void expectCutsStayInside(const LayoutCase &c) {
  for (int direction : {1, -1}) {
    Message m = c.build();
    int layout = c.layout * direction;
    const std::vector<uint8_t> &whole = layout < 0 ? m.mine : m.other;
    const std::vector<uint8_t> &converted = layout < 0 ? m.other : m.mine;
    for (size_t length = 1; length < whole.size(); ++length) {
      std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(length));
      convertByLayout(layout, cut);
      for (size_t at = 0; at < length; ++at)
        ASSERT_TRUE(cut[at] == whole[at] || cut[at] == converted[at])
            << c.name << " layout " << layout << " cut at " << length << ", byte " << at;
    }
  }
}
