// ChangeProperty's checks and its swap layout, the client names and the
// keep-visible exemption it records, and where SendEvent goes and how its
// event is converted.
#include <gtest/gtest.h>

#include "Proxy/model/window.h"
#include "Proxy/model/xclient.h"
#include "Proxy/model/xpointer.h"
#include "Proxy/requests/properties.h"
#include "Proxy/requests/requests.h"
#include "Proxy/wire/byteswap.h"
#include "heads_fixture.h"

#include <X11/X.h>
#include <X11/Xatom.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A ChangeProperty in the proxy's order with `bytes` of data after it.
Bytes changeProperty(uint8_t mode, uint8_t format, uint32_t units, size_t bytes) {
  namespace f = xproto::ChangeProperty;
  Bytes r(f::size + bytes);
  r[0] = f::opcode;
  r[f::mode] = mode;
  storeField<uint32_t>(r.data() + f::window, 0x20);
  storeField<uint32_t>(r.data() + f::property, XA_WM_NAME);
  storeField<uint32_t>(r.data() + f::type, XA_STRING);
  r[f::format] = format;
  storeField<uint32_t>(r.data() + f::dataLen, units);
  return r;
}

TEST(ChangePropertyChecks, ModeFormatAndLengthAsTheServerOrdersThem) {
  struct Case {
    uint8_t mode, format;
    uint32_t units;
    size_t bytes;
    uint8_t error;
    uint32_t badValue; // for BadValue; BadLength names the length
  } cases[] = {
      {PropModeReplace, 8, 5, 8, 0, 0},
      {PropModePrepend, 16, 3, 8, 0, 0},
      {PropModeAppend, 32, 2, 8, 0, 0},
      {PropModeReplace, 8, 0, 0, 0, 0},
      {3, 8, 1, 4, BadValue, 3},         // mode first
      {3, 7, 1, 4, BadValue, 3},
      {PropModeReplace, 7, 1, 4, BadValue, 7},
      {PropModeReplace, 0, 0, 0, BadValue, 0},
      {PropModeReplace, 8, 9, 8, BadLength, 0},  // more units than bytes
      {PropModeReplace, 32, 1, 8, BadLength, 0}, // fewer
      // Units whose bytes pass 32 bits must not wrap to the length given.
      {PropModeReplace, 32, 0x40000001, 4, BadLength, 0},
      {PropModeReplace, 16, 0x80000002, 4, BadLength, 0},
      {PropModeReplace, 32, 0xffffffff, 0, BadLength, 0},
  };
  for (const Case &c : cases) {
    Bytes r = changeProperty(c.mode, c.format, c.units, c.bytes);
    uint32_t units = 12345;
    XStatus s = checkXChangeProperty(r.data(), static_cast<uint32_t>(r.size()), &units);
    SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " format " << int(c.format)
                                    << " units " << c.units);
    EXPECT_EQ(s.error, c.error);
    if (c.error == BadValue) {
      EXPECT_EQ(s.badValue, c.badValue);
    } else if (c.error == BadLength) {
      EXPECT_EQ(s.badValue, r.size());
    } else {
      EXPECT_EQ(units, c.units);
    }
  }
}

// The request as a client of the other byte order sends it.
Bytes swappedChangeProperty(uint8_t format, const std::vector<uint32_t> &values, uint32_t units) {
  namespace f = xproto::ChangeProperty;
  size_t size = format / 8;
  Bytes r = changeProperty(PropModeReplace, format, units, (values.size() * size + 3) & ~size_t{3});
  for (size_t i = 0; i < values.size(); ++i)
    for (size_t b = 0; b < size; ++b)
      r[f::size + i * size + b] = static_cast<uint8_t>(values[i] >> (8 * (size - 1 - b)));
  for (uint16_t at : {f::window, f::property, f::type, f::dataLen})
    storeField<uint32_t>(r.data() + at, swapCard32(loadField<uint32_t>(r.data() + at)));
  storeField<uint16_t>(r.data() + 2, swapCard16(static_cast<uint16_t>(r.size() / 4)));
  return r;
}

TEST(ChangePropertySwap, DataIsSwappedByItsFormatAndOnlyInsideTheRequest) {
  const char *format = getXRequestSwapFormat(&xproto::ChangeProperty::row);
  ASSERT_STREQ(format, "H24");
  struct Case {
    uint8_t format;
    std::vector<uint32_t> values;
    uint32_t units; // as the request says
    std::vector<uint32_t> expected;
  } cases[] = {
      {8, {0x12, 0x34, 0x56}, 3, {0x12, 0x34, 0x56}},
      {16, {0x1234, 0xabcd, 0x0001}, 3, {0x1234, 0xabcd, 0x0001}},
      {32, {0x12345678, 0xdeadbeef}, 2, {0x12345678, 0xdeadbeef}},
      // A count beyond the data converts what is there and nothing after it.
      {32, {0x01020304}, 0x40000000, {0x01020304}},
      {16, {0x0102, 0x0304}, 0xffffffff, {0x0102, 0x0304}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << int(c.format) << " units " << c.units);
    Bytes r = swappedChangeProperty(c.format, c.values, c.units);
    Bytes guarded = r;
    guarded.push_back(0xee); // a byte past the end must stay as it is
    swapf(format, guarded.data(), guarded.data() + r.size());
    EXPECT_EQ(guarded.back(), 0xee);
    namespace f = xproto::ChangeProperty;
    EXPECT_EQ(loadField<uint16_t>(guarded.data() + 2), r.size() / 4);
    EXPECT_EQ(loadField<uint32_t>(guarded.data() + f::window), 0x20u);
    EXPECT_EQ(loadField<uint32_t>(guarded.data() + f::dataLen), c.units);
    for (size_t i = 0; i < c.expected.size(); ++i) {
      const uint8_t *p = guarded.data() + f::size + i * (c.format / 8);
      uint32_t v = c.format == 8 ? *p : c.format == 16 ? loadField<uint16_t>(p) : loadField<uint32_t>(p);
      EXPECT_EQ(v, c.expected[i]) << i;
    }
  }
  // Shorter than its fixed part: nothing is touched.
  Bytes shorty(12, 0x5a);
  swapf(format, shorty.data(), shorty.data() + shorty.size());
  EXPECT_EQ(shorty, Bytes(12, 0x5a));
}

class ClientNames : public testing::Test {
protected:
  XClient client{};
  XWindow window{};
  void SetUp() override { window.id = 0x00200001; }
  void note(uint32_t property, const std::string &data, uint32_t type = XA_STRING,
            uint8_t format = 8) {
    noteXClientProperty(&client, &window, property, type, format,
                        reinterpret_cast<const uint8_t *>(data.data()),
                        static_cast<uint32_t>(data.size()));
  }
};

TEST_F(ClientNames, EachNameIsSetOnceAndSanitised) {
  note(XA_WM_NAME, "first\n\x1b[2Jname");
  note(XA_WM_NAME, "second");
  EXPECT_STREQ(client.windowName, "first  [2Jname");
  note(XA_WM_CLIENT_MACHINE, std::string("host\0rest", 9));
  EXPECT_STREQ(client.clientMachine, "host");
  note(XA_WM_CLASS, std::string("xterm\0XTerm\0", 12));
  EXPECT_STREQ(client.className, "XTerm");
  note(XA_WM_CLASS, std::string("other\0Other", 11));
  EXPECT_STREQ(client.className, "XTerm");
  EXPECT_FALSE(window.keepVisibleExempt);
}

TEST_F(ClientNames, OnlyStringsOfFormatEightCount) {
  note(XA_WM_NAME, "utf8 title", XA_STRING + 1000);
  note(XA_WM_CLASS, std::string("a\0B", 3), XA_STRING, 16);
  note(XA_WM_NAME, "");
  EXPECT_STREQ(client.windowName, "");
  EXPECT_STREQ(client.className, "");
}

TEST_F(ClientNames, ClassNamesHaveAZeroBeforeThemAndFitTheirField) {
  note(XA_WM_CLASS, "no zero byte at all");
  EXPECT_STREQ(client.className, "");
  note(XA_WM_CLASS, std::string("i\0", 2) + std::string(40, 'C'));
  EXPECT_EQ(std::string(client.className), std::string(31, 'C'));
}

TEST_F(ClientNames, TheKeepWindowsVisibleInstanceExemptsTheWindowInstead) {
  note(XA_WM_CLASS, std::string("KeepWindowsVisible\0Tool", 23));
  EXPECT_TRUE(window.keepVisibleExempt);
  EXPECT_STREQ(client.className, "");
  window.keepVisibleExempt = 0;
  note(XA_WM_CLASS, "KeepWindowsVisible"); // the instance is the whole data
  EXPECT_TRUE(window.keepVisibleExempt);
  window.keepVisibleExempt = 0;
  note(XA_WM_CLASS, std::string("KeepWindowsVisibleX\0C", 21));
  EXPECT_FALSE(window.keepVisibleExempt);
  EXPECT_STREQ(client.className, "C");
}

TEST(SendEventSwap, TheEventIsConvertedByItsTypeWithoutTheSentBit) {
  EXPECT_EQ(getXSendEventSwapFormat(ClientMessage), getXSendEventSwapFormat(0x80 | ClientMessage));
  ASSERT_NE(getXSendEventSwapFormat(ClientMessage), nullptr);
  EXPECT_NE(getXSendEventSwapFormat(SelectionNotify), nullptr);
  // A GenericEvent's layout is its extension's: only the request's fields.
  EXPECT_EQ(getXSendEventSwapFormat(35), nullptr);
  EXPECT_EQ(getXSendEventSwapFormat(0), nullptr);
}

TEST(SendEventHead, ThePointersHeadUnlessTheWindowLiesOnAnotherMetaScreen) {
  {
    Heads a(0x1fffff, 2), b(0x1fffff, 2, 20);
    b.screen.rootWindow = 0x40;
    displayContext->screenCount = 2;
    // The meta screen of a window comes from its record.
    ASSERT_NE(createRootWindowRecord(&a.screen, a.screen.rootWindow), nullptr);
    ASSERT_NE(createRootWindowRecord(&b.screen, b.screen.rootWindow), nullptr);
    displayContext->pointerHead = &a.heads[1];
    EXPECT_EQ(findXSendEventHead(PointerWindow), &a.heads[1]);
    EXPECT_EQ(findXSendEventHead(InputFocus), &a.heads[1]);
    EXPECT_EQ(findXSendEventHead(a.screen.rootWindow), &a.heads[1]);
    EXPECT_EQ(findXSendEventHead(b.screen.rootWindow), &b.heads[0]);
    displayContext->pointerHead = &b.heads[1];
    EXPECT_EQ(findXSendEventHead(a.screen.rootWindow), &a.heads[0]);
    EXPECT_EQ(findXSendEventHead(InputFocus), &b.heads[1]);
    FreeResource(a.screen.rootWindow, 0);
    FreeResource(b.screen.rootWindow, 0);
    resetDisplayContext(); // before the heads it names go
  }
}

} // namespace
