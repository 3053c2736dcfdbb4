#include "Proxy/wire/byteswap.h"
#include "swap_message.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

std::vector<uint8_t> counting(size_t n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

// Expected bytes after the conversion, given as the source index of each byte.
struct Case {
  const char *format;
  size_t length;
  std::vector<uint8_t> expected;
};

} // namespace

TEST(Swapf, EveryLetterAndTheEndOfTheMessage) {
  const Case cases[] = {
      {"bbs", 4, {0, 1, 3, 2}},
      {"bbsiS", 10, {0, 1, 3, 2, 7, 6, 5, 4, 9, 8}},
      {"bbsiS", 11, {0, 1, 3, 2, 7, 6, 5, 4, 9, 8, 10}},
      {"sI", 7, {1, 0, 5, 4, 3, 2, 6}},
      {"bbsis", 6, {0, 1, 3, 2, 4, 5}}, // the 32-bit field does not fit: the rest stays
      {"l", 8, {7, 6, 5, 4, 3, 2, 1, 0}},
      {"l", 7, {0, 1, 2, 3, 4, 5, 6}},
      {"L", 17, {7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 16}},
      {"bbbbbbbbbbs", 4, {0, 1, 2, 3}}, // skipping past the end converts nothing more
      {"", 3, {0, 1, 2}},
  };
  for (const Case &c : cases) {
    auto message = counting(c.length);
    swapf(c.format, message.data(), message.data() + message.size());
    EXPECT_EQ(message, c.expected) << c.format << " on " << c.length << " bytes";
  }
}

TEST(Swapf, GroupsRepeatUntilAFieldNoLongerFits) {
  // 8 header bytes, three whole records of 8, then a 6-byte piece: its
  // 32-bit field is swapped, its two bytes skipped, its 16-bit field missing.
  auto message = counting(8 + 8 * 3 + 6);
  auto expected = message;
  auto rev = [&](size_t at, size_t n) { std::reverse(expected.begin() + at, expected.begin() + at + n); };
  rev(2, 2);
  rev(4, 4);
  for (size_t r = 0; r < 3; ++r) {
    rev(8 + r * 8, 4);
    rev(8 + r * 8 + 6, 2);
  }
  rev(32, 4);
  swapf("bbsi[ibbs]", message.data(), message.data() + message.size());
  EXPECT_EQ(message, expected);
}

TEST(Swapf, TwiceRestoresAndBadFormatsStayInBounds) {
  for (const char *format : {"bbsi", "bbsiiS", "bbsi[ibbs]", "sI", "l"}) {
    auto message = counting(37);
    auto original = message;
    swapf(format, message.data(), message.data() + message.size());
    swapf(format, message.data(), message.data() + message.size());
    EXPECT_EQ(message, original) << format;
  }
  // Letters outside the table are skipped at the same position; a group of
  // skips alone or a stray group end must still end.
  auto message = counting(4);
  swapf("x9s", message.data(), message.data() + 4);
  EXPECT_EQ(message, (std::vector<uint8_t>{1, 0, 2, 3}));
  message = counting(4);
  swapf("[b]", message.data(), message.data() + 4);
  swapf("]s", message.data(), message.data() + 4);
  EXPECT_EQ(message, counting(4));
}

TEST(Swapf, SpecialLayoutsGetTheRestAndTheDirection) {
  // After a 4-byte id, a shader source's string count and lengths, then a
  // word that is no length. The sign tells whether the count is read before
  // or after it is converted: read the wrong way it counts far more strings,
  // and the last word is converted too.
  Message m;
  m.i(0x0a0b0c0d).i(2).i(0x101).i(0x202).i(0x30303031);
  std::vector<uint8_t> out = m.mine;
  swapf("iH-39", out.data(), out.data() + out.size());
  std::vector<uint8_t> wanted = m.other;
  std::copy(m.mine.end() - 4, m.mine.end(), wanted.end() - 4);
  EXPECT_EQ(out, wanted);
  std::vector<uint8_t> in = wanted;
  swapf("iH39", in.data(), in.data() + in.size());
  EXPECT_EQ(in, m.mine);
  std::vector<uint8_t> wrongWay = m.mine;
  swapf("iH39", wrongWay.data(), wrongWay.data() + wrongWay.size());
  EXPECT_EQ(wrongWay, m.other);
}

TEST(Swapf, CardinalHelpersAndArrays) {
  EXPECT_EQ(swapCard16(0x1234), 0x3412);
  EXPECT_EQ(swapCard32(0x12345678u), 0x78563412u);
  EXPECT_EQ(swapCard64(0x0102030405060708ull), 0x0807060504030201ull);
  auto items = counting(8);
  swapArray(items.data(), 2, 4, "s");
  EXPECT_EQ(items, (std::vector<uint8_t>{1, 0, 2, 3, 5, 4, 6, 7}));
}
