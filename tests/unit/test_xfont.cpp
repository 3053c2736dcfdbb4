// gtest first: the X headers define macros (None, Bool) that clash with it.
#include <gtest/gtest.h>

#include "Base/strings.h"
#include "XToolkit/jixlib.h"
#include "XToolkit/xfont.h"
#include "XToolkit/xtarget.h"
#include "xserver_fixture.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// ---- hand-built fonts ---------------------------------------------------------

// A font record with per-character metrics, owned by the test.
struct TestFont {
  XFontStruct font{};
  std::vector<XCharStruct> characters;

  TestFont(unsigned minByte1, unsigned maxByte1, unsigned minByte2, unsigned maxByte2,
           XCharStruct each) {
    font.min_byte1 = minByte1;
    font.max_byte1 = maxByte1;
    font.min_char_or_byte2 = minByte2;
    font.max_char_or_byte2 = maxByte2;
    characters.assign((maxByte1 - minByte1 + 1) * (maxByte2 - minByte2 + 1), each);
    font.min_bounds = font.max_bounds = each;
    font.ascent = each.ascent;
    font.descent = each.descent;
    font.all_chars_exist = True;
    font.per_char = characters.data();
  }
};

bool sameMetrics(const XCharStruct &a, const XCharStruct &b) {
  return a.lbearing == b.lbearing && a.rbearing == b.rbearing && a.width == b.width &&
         a.ascent == b.ascent && a.descent == b.descent;
}

TEST(GlyphCursorMetrics, BoxHoldsTheOrigin) {
  struct Case {
    short lbearing, rbearing, width, ascent, descent;
    int result, boxWidth, boxHeight, hotX, hotY;
  } cases[] = {
      {2, 8, 9, 10, 0, 1, 8, 10, 0, 10}, // ink right of the origin
      {-3, 5, 6, 7, 2, 1, 8, 9, 3, 7},   // ink around the origin
      {-9, -4, 6, 5, 1, 1, 9, 6, 9, 5},  // ink left of the origin
      {0, 6, 6, -2, 8, 1, 6, 8, 0, 0},   // ink below the baseline
      {0, 6, 6, 9, -3, 1, 6, 9, 0, 9},   // ink above the baseline
      {0, 0, 6, 0, 0, 1, 0, 0, 0, 0},    // a blank with an advance only
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},    // no glyph
  };
  for (const Case &c : cases) {
    XCharStruct ch{c.lbearing, c.rbearing, c.width, c.ascent, c.descent, 0};
    int w = -1, h = -1, x = -1, y = -1;
    ASSERT_EQ(getXGlyphCursorMetrics(&ch, &w, &h, &x, &y), c.result) << c.lbearing;
    if (!c.result)
      continue;
    EXPECT_EQ(w, c.boxWidth) << c.lbearing << "," << c.rbearing;
    EXPECT_EQ(h, c.boxHeight) << c.ascent << "," << c.descent;
    EXPECT_EQ(x, c.hotX) << c.lbearing;
    EXPECT_EQ(y, c.hotY) << c.ascent;
    // The origin lies inside the box: 0 <= hot spot <= size.
    EXPECT_TRUE(x >= 0 && x <= w && y >= 0 && y <= h);
  }
}

TEST(GlyphCursorMetrics, CharactersOfRanges) {
  TestFont matrix(2, 3, 0x20, 0x7e, {0, 5, 6, 7, 1, 0});
  matrix.characters[(3 - 2) * (0x7e - 0x20 + 1) + (0x41 - 0x20)].width = 99;
  const XCharStruct *c = findXCharStruct(&matrix.font, 0x0341);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->width, 99);
  for (unsigned outside : {0x0141u, 0x0441u, 0x021fu, 0x027fu, 0x41u})
    EXPECT_EQ(findXCharStruct(&matrix.font, outside), nullptr) << std::hex << outside;
  // A single-row font counts its characters linearly, also past 255.
  TestFont linear(0, 0, 0x100, 0x1ff, {0, 5, 6, 7, 1, 0});
  linear.characters[0x180 - 0x100].width = 42;
  ASSERT_NE(findXCharStruct(&linear.font, 0x180), nullptr);
  EXPECT_EQ(findXCharStruct(&linear.font, 0x180)->width, 42);
  EXPECT_EQ(findXCharStruct(&linear.font, 0xff), nullptr);
  linear.font.per_char = nullptr;
  EXPECT_EQ(findXCharStruct(&linear.font, 0x180), &linear.font.max_bounds);
}

// ---- XLFD names -----------------------------------------------------------------

TEST(XlfdNames, FieldsAndRoundTrips) {
  const char *courier = "-adobe-courier-medium-r-normal--12-120-75-75-m-70-iso8859-1";
  Xlfd *x = fontName2xlfd(courier);
  ASSERT_NE(x, nullptr);
  EXPECT_STREQ(x->foundry, "adobe");
  EXPECT_STREQ(x->familyName, "courier");
  EXPECT_STREQ(x->weightName, "medium");
  EXPECT_STREQ(x->slant, "r");
  EXPECT_STREQ(x->setwidthName, "normal");
  ASSERT_NE(x->addStyleName, nullptr);
  EXPECT_STREQ(x->addStyleName, "");
  EXPECT_EQ(x->pixelSize, 12);
  EXPECT_EQ(x->pointSize, 120);
  EXPECT_EQ(x->resolutionX, 75);
  EXPECT_EQ(x->resolutionY, 75);
  EXPECT_STREQ(x->spacing, "m");
  EXPECT_EQ(x->averageWidth, 70);
  EXPECT_STREQ(x->charsetRegistry, "iso8859");
  EXPECT_STREQ(x->charsetEncoding, "1");
  char *back = xlfd2fontName(x);
  EXPECT_STREQ(back, courier);
  free(back);
  endXlfd(x);

  struct Case {
    const char *name, *written; // written null: the same name back
  } cases[] = {
      {"-*-*-*-*-*-*-*-*-*-*-*-*-*-*", nullptr},
      {"-misc-fixed-bold-r-normal--~5-*-75-75-c-~100-iso10646-1", nullptr},
      {"-a-b-c-d-e-f-1-2-3-4-m-5-iso10646-1-with-dashes", nullptr},
      {"--------------", "-------0-0-0-0--0--"},
      {"-a-b-c-d-e-f-x-2-3-4-m-5-g-h", "-a-b-c-d-e-f-0-2-3-4-m-5-g-h"},
      {"-a-b-c-d-e-f-99999999999-2-3-4-m-5-g-h", "-a-b-c-d-e-f-2147483647-2-3-4-m-5-g-h"},
      {"-a-b-c-d-e-f-~99999999999-2-3-4-m-5-g-h", "-a-b-c-d-e-f-~2147483648-2-3-4-m-5-g-h"},
  };
  for (const Case &c : cases) {
    Xlfd *r = fontName2xlfd(c.name);
    ASSERT_NE(r, nullptr) << c.name;
    char *text = xlfd2fontName(r);
    EXPECT_STREQ(text, c.written ? c.written : c.name);
    free(text);
    endXlfd(r);
  }
  Xlfd *tilde = fontName2xlfd("-misc-fixed-bold-r-normal--~5-*-75-75-c-~100-iso10646-1");
  EXPECT_EQ(tilde->pixelSize, -5);
  EXPECT_EQ(tilde->pointSize, xlfdWildcard);
  EXPECT_EQ(tilde->averageWidth, -100);
  EXPECT_EQ(tilde->addStyleName[0], 0);
  endXlfd(tilde);
  Xlfd *wild = fontName2xlfd("-*-*-*-*-*-*-*-*-*-*-*-*-*-*");
  EXPECT_EQ(wild->foundry, nullptr);
  EXPECT_EQ(wild->charsetEncoding, nullptr);
  EXPECT_EQ(wild->resolutionY, xlfdWildcard);
  endXlfd(wild);
  Xlfd *rest = fontName2xlfd("-a-b-c-d-e-f-1-2-3-4-m-5-iso10646-1-with-dashes");
  EXPECT_STREQ(rest->charsetEncoding, "1-with-dashes");
  endXlfd(rest);

  for (const char *bad :
       {"fixed", "", "-a-b-c-d-e-f-1-2-3-4-m-5-iso8859", "a-b-c-d-e-f-1-2-3-4-m-5-i-1"})
    EXPECT_EQ(fontName2xlfd(bad), nullptr) << bad;
  EXPECT_EQ(fontName2xlfd(nullptr), nullptr);
  endXlfd(nullptr);
}

TEST(XlfdNames, DefaultGCFont) {
  EXPECT_STREQ(getXGCFontNameByDefault(), "fixed");
  std::string name = "-misc-fixed-medium-r-normal--13-120-75-75-c-70-iso8859-1";
  EXPECT_EQ(setXGCFontNameByDefault(name.c_str()), nullptr);
  name[1] = 'X'; // the setting keeps its own copy
  EXPECT_STREQ(getXGCFontNameByDefault(),
               "-misc-fixed-medium-r-normal--13-120-75-75-c-70-iso8859-1");
  EXPECT_NE(setXGCFontNameByDefault(""), nullptr);
  EXPECT_NE(setXGCFontNameByDefault(nullptr), nullptr);
  EXPECT_EQ(setXGCFontNameByDefault("fixed"), nullptr);
  EXPECT_STREQ(getXGCFontNameByDefault(), "fixed");
}

// ---- font data blocks --------------------------------------------------------------

void expectSameFont(const XFontStruct &a, const XFontStruct &b) {
  EXPECT_EQ(a.direction, b.direction);
  EXPECT_EQ(a.min_char_or_byte2, b.min_char_or_byte2);
  EXPECT_EQ(a.max_char_or_byte2, b.max_char_or_byte2);
  EXPECT_EQ(a.min_byte1, b.min_byte1);
  EXPECT_EQ(a.max_byte1, b.max_byte1);
  EXPECT_EQ(!a.all_chars_exist, !b.all_chars_exist);
  EXPECT_EQ(a.default_char, b.default_char);
  EXPECT_EQ(a.ascent, b.ascent);
  EXPECT_EQ(a.descent, b.descent);
  EXPECT_TRUE(sameMetrics(a.min_bounds, b.min_bounds));
  EXPECT_TRUE(sameMetrics(a.max_bounds, b.max_bounds));
  ASSERT_EQ(!a.per_char, !b.per_char);
  if (a.per_char) {
    for (size_t i = 0; i < countXFontCharacters(&a); ++i)
      ASSERT_TRUE(sameMetrics(a.per_char[i], b.per_char[i])) << i;
  }
}

TEST(FontData, BothFormsRoundTrip) {
  struct Case {
    short maxDescent;
    bool perChar;
    uint8_t form;
    size_t unit;
  } cases[] = {{3, true, 1, 5}, {200, true, 0, 10}, {3, false, 1, 5}, {200, false, 0, 10}};
  for (const Case &c : cases) {
    TestFont t(1, 2, 0x30, 0x39, {-1, 5, 6, 8, 2, 0});
    t.font.max_bounds.descent = c.maxDescent;
    for (size_t i = 0; i < t.characters.size(); ++i)
      t.characters[i].width = static_cast<short>(i % 7 - 3);
    t.characters[5] = {0, 0, 0, 0, 0, 0};
    t.font.all_chars_exist = False;
    t.font.direction = FontRightToLeft;
    t.font.default_char = 0x0131;
    t.font.ascent = 300;
    t.font.descent = -4;
    if (!c.perChar)
      t.font.per_char = nullptr;
    size_t size = 0;
    uint8_t *block = xFontStruct2data(&t.font, &size);
    ASSERT_NE(block, nullptr);
    size_t n = c.perChar ? 20 : 0;
    EXPECT_EQ(size, 12 + (n + 2) * c.unit) << c.maxDescent;
    // The header, most significant byte first.
    const uint8_t header[12] = {0x01, 0x31, 0x01, 0x2c, 0xff, 0xfc, 0x30, 0x39, 1, 2, 3, c.form};
    EXPECT_EQ(memcmp(block, header, 12), 0);
    if (c.form == 0) { // the maximum bounds' descent
      EXPECT_EQ((block[12 + 10 + 8] << 8) | block[12 + 10 + 9], 200);
    }
    std::vector<uint8_t> copy(block, block + size);
    XFontStruct *back = data2XFontStruct(block, size);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(memcmp(copy.data(), block, size), 0) << "the block was changed";
    expectSameFont(t.font, *back);
    free(back);
    // The same block read twice gives the same font.
    back = data2XFontStruct(block, size);
    ASSERT_NE(back, nullptr);
    expectSameFont(t.font, *back);
    free(back);
    free(block);
  }
}

TEST(FontData, MalformedBlocksAreRefused) {
  TestFont t(0, 0, 0x20, 0x2f, {0, 5, 6, 8, 2, 0});
  size_t size = 0;
  uint8_t *block = xFontStruct2data(&t.font, &size);
  ASSERT_NE(block, nullptr);
  ASSERT_EQ(size, 22u + 16 * 5);
  std::vector<uint8_t> b(block, block + size);
  free(block);
  // Every size but the two the header allows.
  for (size_t s = 0; s <= size + 5; ++s) {
    XFontStruct *f = data2XFontStruct(b.data(), s);
    EXPECT_EQ(f != nullptr, s == 22 || s == size) << s;
    free(f);
  }
  // A header whose ranges claim more characters than the block holds.
  std::vector<uint8_t> more = b;
  more[7] = 0x30;
  EXPECT_EQ(data2XFontStruct(more.data(), more.size()), nullptr);
  std::vector<uint8_t> inverted = b;
  inverted[6] = 0x30;
  EXPECT_EQ(data2XFontStruct(inverted.data(), inverted.size()), nullptr);
  std::vector<uint8_t> form = b;
  form[11] = 2;
  EXPECT_EQ(data2XFontStruct(form.data(), form.size()), nullptr);
  EXPECT_EQ(data2XFontStruct(nullptr, 22), nullptr);
  // Ranges that do not fit the block's byte fields are refused on writing.
  TestFont wide(0, 0, 0x100, 0x101, {0, 5, 6, 8, 2, 0});
  EXPECT_EQ(xFontStruct2data(&wide.font, &size), nullptr);
  // A character beyond the bounds forces the wide form instead of being cut.
  TestFont liar(0, 0, 0x20, 0x21, {0, 5, 6, 8, 2, 0});
  liar.characters[1].rbearing = 500;
  block = xFontStruct2data(&liar.font, &size);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block[11], 0);
  XFontStruct *back = data2XFontStruct(block, size);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->per_char[1].rbearing, 500);
  free(back);
  free(block);
}

// ---- font bitmap layout ----------------------------------------------------------------

TEST(FontBitmapLayout, Lines) {
  // 1000 glyphs 20 wide: x advances by 22, so a line holds 181 glyphs.
  TestFont t(0, 3, 0, 249, {0, 20, 20, 10, 3, 0});
  std::vector<XGlyphBox> boxes(countXFontCharacters(&t.font));
  ASSERT_EQ(boxes.size(), 1000u);
  int w = 0, h = 0;
  ASSERT_EQ(layoutXFontBitmap(&t.font, boxes.data(), &w, &h), nullptr);
  for (size_t i = 0; i < boxes.size(); ++i) {
    size_t line = i / 181, column = i % 181;
    ASSERT_EQ(boxes[i].x, column * 22) << i;
    ASSERT_EQ(boxes[i].y, line * (10 + 3 + 2)) << i;
    ASSERT_EQ(boxes[i].width, 20);
    ASSERT_EQ(boxes[i].height, 13);
  }
  EXPECT_EQ(w, 180 * 22 + 20);
  EXPECT_EQ(h, 5 * 15 + 10 + 3); // six lines
  // Characters that do not exist take no room.
  t.font.all_chars_exist = False;
  t.characters[1] = {0, 0, 0, 0, 0, 0};
  ASSERT_EQ(layoutXFontBitmap(&t.font, boxes.data(), &w, &h), nullptr);
  EXPECT_EQ(boxes[1].x, missingXGlyph);
  EXPECT_EQ(boxes[1].y, missingXGlyph);
  EXPECT_EQ(boxes[1].width, 0);
  EXPECT_EQ(boxes[2].x, 22);
  EXPECT_EQ(boxes[181].x, 180 * 22); // one more glyph fits the first line
  // ...unless the font says all characters exist.
  t.font.all_chars_exist = True;
  ASSERT_EQ(layoutXFontBitmap(&t.font, boxes.data(), &w, &h), nullptr);
  EXPECT_EQ(boxes[1].x, 22);
}

TEST(FontBitmapLayout, TooLargeAndEmptyFontsAreRefused) {
  // 65536 glyphs 200 high: 363 lines, far beyond a pixmap's height.
  TestFont big(0, 255, 0, 255, {0, 20, 20, 150, 50, 0});
  std::vector<XGlyphBox> boxes(countXFontCharacters(&big.font));
  int w = 0, h = 0;
  EXPECT_NE(layoutXFontBitmap(&big.font, boxes.data(), &w, &h), nullptr);
  // One glyph wider than a pixmap.
  TestFont broad(0, 0, 0, 0, {-1, 32767, 32767, 1, 1, 0});
  EXPECT_NE(layoutXFontBitmap(&broad.font, boxes.data(), &w, &h), nullptr);
  // A glyph wider than a line still starts on the line's left edge.
  TestFont line(0, 0, 0, 1, {0, 5000, 5000, 1, 1, 0});
  ASSERT_EQ(layoutXFontBitmap(&line.font, boxes.data(), &w, &h), nullptr);
  EXPECT_EQ(boxes[0].x, 0);
  EXPECT_EQ(boxes[1].x, 0);
  EXPECT_EQ(boxes[1].y, 4);
  TestFont blank(0, 0, 0, 3, {0, 0, 6, 0, 0, 0});
  EXPECT_NE(layoutXFontBitmap(&blank.font, boxes.data(), &w, &h), nullptr);
}

// ---- against a real server -----------------------------------------------------------------

using Bitmap = std::vector<std::vector<int>>; // [y][x], 0 or 1

Bitmap blankBitmap(int w, int h) {
  return Bitmap(static_cast<size_t>(h), std::vector<int>(static_cast<size_t>(w)));
}

Bitmap readPixmap(Display *d, Pixmap p, int w, int h) {
  XImage *image = XGetImage(d, p, 0, 0, unsigned(w), unsigned(h), 1, ZPixmap);
  Bitmap b = blankBitmap(w, h);
  if (image) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        b[size_t(y)][size_t(x)] = XGetPixel(image, x, y) & 1;
    XDestroyImage(image);
  }
  return b;
}

Bitmap unpackBits(const char *bits, int w, int h) {
  size_t row = (size_t(w) + 7) / 8;
  Bitmap b = blankBitmap(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      b[size_t(y)][size_t(x)] =
          (static_cast<uint8_t>(bits[size_t(y) * row + size_t(x) / 8]) >> (x % 8)) & 1;
  return b;
}

// The server's own rendering of one character, drawn alone with its origin at
// (originX, originY) in a cleared bitmap of the given size.
Bitmap serverGlyph(Display *d, Font font, unsigned character, int originX, int originY, int w,
                   int h) {
  Pixmap p = XCreatePixmap(d, DefaultRootWindow(d), unsigned(w), unsigned(h), 1);
  GC gc = XCreateGC(d, p, 0, nullptr);
  XSetForeground(d, gc, 0);
  XFillRectangle(d, p, gc, 0, 0, unsigned(w), unsigned(h));
  XSetForeground(d, gc, 1);
  XSetFont(d, gc, font);
  XChar2b c{static_cast<unsigned char>(character >> 8), static_cast<unsigned char>(character)};
  XDrawString16(d, p, gc, originX, originY, &c, 1);
  Bitmap b = readPixmap(d, p, w, h);
  XFreeGC(d, gc);
  XFreePixmap(d, p);
  return b;
}

int inkOf(const Bitmap &b) {
  int n = 0;
  for (auto &row : b)
    for (int v : row)
      n += v;
  return n;
}

const std::string miscFonts = "/usr/share/fonts/X11/misc";

// One Xvfb per suite and one display per test; with misc fonts the server
// has the misc bitmap fonts beside its built-in ones: big two-byte fonts
// whose bitmaps take many lines.
template <bool withMiscFonts> class FontServer : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    std::vector<std::string> args;
    if (withMiscFonts) {
      ASSERT_TRUE(std::filesystem::exists(miscFonts + "/fonts.dir"))
          << miscFonts << " is missing: is xfonts-base installed?";
      args = {"-fp", "built-ins," + miscFonts};
    }
    xvfb = new TestXvfb;
    ASSERT_TRUE(xvfb->start(args));
  }
  static void TearDownTestSuite() {
    delete xvfb;
    xvfb = nullptr;
  }
  void SetUp() override {
    XDisplayTarget t;
    initXDisplayTarget(&t);
    t.displayName = xvfb->name.c_str();
    t.connectTimeout = 5000;
    ASSERT_EQ(XfsOpenDisplay(&t, nullptr, &display), nullptr);
  }
  void TearDown() override {
    if (display)
      XfsCloseDisplay(display);
  }
  std::vector<std::string> fontPath() {
    int n = 0;
    char **p = XGetFontPath(display, &n);
    std::vector<std::string> out(p, p + n);
    XFreeFontPath(p);
    return out;
  }
  static inline TestXvfb *xvfb;
  Display *display = nullptr;
};
using FontsOnServer = FontServer<false>;
using BitmapFontsOnServer = FontServer<true>;

// The server's image of a glyph cursor, read through XFIXES while the
// cursor is on the root window under the pointer: 0 transparent, 1 the
// foreground (source), 2 the background (mask only).
struct CursorImage {
  int width = 0, height = 0, hotX = 0, hotY = 0;
  Bitmap pixels;
};

bool readCursorImage(Display *d, CursorImage *out) {
  int opcode, event, error;
  if (!XQueryExtension(d, "XFIXES", &opcode, &event, &error))
    return false;
  uint8_t version[12] = {uint8_t(opcode), 0, 0, 0};
  uint32_t major = 4, minor = 0;
  memcpy(version + 4, &major, 4);
  memcpy(version + 8, &minor, 4);
  uint8_t reply[32];
  if (!jixRoundTrip(d, version, sizeof version, reply))
    return false;
  uint8_t get[4] = {uint8_t(opcode), 4, 0, 0};
  uint8_t *extra = nullptr;
  size_t extraLength = 0;
  if (!jixRoundTripData(d, get, sizeof get, reply, &extra, &extraLength, 1 << 20))
    return false;
  uint16_t w, h;
  int16_t hx, hy;
  memcpy(&w, reply + 12, 2);
  memcpy(&h, reply + 14, 2);
  memcpy(&hx, reply + 16, 2);
  memcpy(&hy, reply + 18, 2);
  bool ok = extraLength >= size_t(w) * h * 4;
  out->width = w;
  out->height = h;
  out->hotX = hx;
  out->hotY = hy;
  out->pixels.assign(h, std::vector<int>(w));
  for (int y = 0; ok && y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint32_t argb;
      memcpy(&argb, extra + (size_t(y) * w + size_t(x)) * 4, 4);
      out->pixels[size_t(y)][size_t(x)] = argb == 0 ? 0 : argb == 0xff000000u ? 1 : 2;
    }
  free(extra);
  return ok;
}

// A black-on-white glyph cursor made by the server itself. Sent as a bare
// request: the client library's own calls may hand out themed image cursors.
Cursor serverGlyphCursor(Display *d, Font font, unsigned shape) {
  Cursor id = XAllocID(d);
  uint8_t request[32] = {94, 0, 0, 0};
  uint32_t ids[3] = {uint32_t(id), uint32_t(font), uint32_t(font)};
  uint16_t values[8] = {uint16_t(shape), uint16_t(shape + 1), 0, 0, 0, 65535, 65535, 65535};
  memcpy(request + 4, ids, sizeof ids);
  memcpy(request + 16, values, sizeof values);
  return jixQueueRequest(d, request, sizeof request) ? id : 0;
}

TEST_F(FontsOnServer, GlyphCursorsEqualTheServersCursors) {
  Font cursorFont = XLoadFont(display, "cursor");
  Window root = DefaultRootWindow(display);
  XWarpPointer(display, None, root, 0, 0, 0, 0, 100, 100);
  for (unsigned shape : {XC_watch, XC_xterm, XC_left_ptr, XC_crosshair, XC_hand2, XC_X_cursor}) {
    int w, h, hx, hy;
    char *source = nullptr, *mask = nullptr;
    ASSERT_EQ(xGetGlyphCursorValues(display, cursorFont, nullptr, shape, cursorFont, nullptr,
                                    shape + 1, &w, &h, &source, &mask, &hx, &hy),
              1)
        << shape;
    ASSERT_NE(mask, nullptr);
    Cursor cursor = serverGlyphCursor(display, cursorFont, shape);
    XDefineCursor(display, root, cursor);
    XSync(display, False);
    CursorImage server;
    ASSERT_TRUE(readCursorImage(display, &server)) << shape;
    EXPECT_EQ(w, server.width) << shape;
    EXPECT_EQ(h, server.height) << shape;
    EXPECT_EQ(hx, server.hotX) << shape;
    EXPECT_EQ(hy, server.hotY) << shape;
    if (w == server.width && h == server.height) {
      Bitmap s = unpackBits(source, w, h), m = unpackBits(mask, w, h);
      int differ = 0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          int ours = m[size_t(y)][size_t(x)] ? (s[size_t(y)][size_t(x)] ? 1 : 2) : 0;
          differ += ours != server.pixels[size_t(y)][size_t(x)];
        }
      EXPECT_EQ(differ, 0) << "cursor shape " << shape;
      EXPECT_GT(inkOf(s), 0);
    }
    XUndefineCursor(display, root);
    XFreeCursor(display, cursor);
    free(source);
    free(mask);
  }
  XUnloadFont(display, cursorFont);
}

TEST_F(FontsOnServer, GlyphBitsEqualTheServersDrawing) {
  XFontStruct *fixed = XLoadQueryFont(display, "fixed");
  ASSERT_NE(fixed, nullptr);
  int compared = 0;
  for (unsigned c = fixed->min_char_or_byte2; c <= std::min(fixed->max_char_or_byte2, 255u); ++c) {
    const XCharStruct *m = findXCharStruct(fixed, c);
    int w, h, hx, hy;
    if (!m || !getXGlyphCursorMetrics(m, &w, &h, &hx, &hy) || w <= 0 || h <= 0)
      continue;
    // With the record given, without it, and with the font as its own mask.
    for (int variant = 0; variant < 3; ++variant) {
      int gw, gh, gx, gy;
      char *source = nullptr, *mask = nullptr;
      ASSERT_EQ(xGetGlyphCursorValues(display, fixed->fid, variant == 1 ? nullptr : fixed, c,
                                      variant == 2 ? fixed->fid : 0, nullptr, c, &gw, &gh, &source,
                                      &mask, &gx, &gy),
                1)
          << c;
      ASSERT_EQ(gw, w);
      ASSERT_EQ(gh, h);
      ASSERT_EQ(gx, hx);
      ASSERT_EQ(gy, hy);
      EXPECT_EQ(mask != nullptr, variant == 2);
      Bitmap expected = serverGlyph(display, fixed->fid, c, hx, hy, w, h);
      EXPECT_EQ(unpackBits(source, w, h), expected) << "character " << c;
      if (mask) {
        EXPECT_EQ(unpackBits(mask, w, h), expected) << "character " << c;
      }
      free(source);
      free(mask);
    }
    ++compared;
  }
  EXPECT_GT(compared, 90);
  // Characters outside the font, and a font that does not exist.
  int w, h, hx, hy;
  char *source = nullptr, *mask = nullptr;
  EXPECT_EQ(xGetGlyphCursorValues(display, fixed->fid, fixed, 0x7fff, 0, nullptr, 0, &w, &h,
                                  &source, &mask, &hx, &hy),
            0);
  ignoreXErrors(display);
  EXPECT_EQ(xGetGlyphCursorValues(display, 0x1fffff, nullptr, 'A', 0, nullptr, 0, &w, &h, &source,
                                  &mask, &hx, &hy),
            0);
  EXPECT_EQ(xGetGlyphCursorValues(display, fixed->fid, fixed, 'A', 0x1fffff, nullptr, 'A', &w, &h,
                                  &source, &mask, &hx, &hy),
            0);
  unignoreXErrors();
  XFreeFont(display, fixed);
}

TEST_F(FontsOnServer, ZoomedGlyphs) {
  Font cursorFont = XLoadFont(display, "cursor");
  XFontStruct *record = XQueryFont(display, cursorFont);
  ASSERT_NE(record, nullptr);
  int w, h, hx, hy;
  char *source = nullptr, *mask = nullptr;
  ASSERT_EQ(xGetGlyphCursorValues(display, cursorFont, record, XC_watch, cursorFont, record,
                                  XC_watch + 1, &w, &h, &source, &mask, &hx, &hy),
            1);
  Bitmap s = unpackBits(source, w, h), m = unpackBits(mask, w, h);
  free(source);
  free(mask);
  for (int zoom : {0, 1, 3}) {
    int factor = std::max(zoom, 1);
    Pixmap sp = 0, mp = 0;
    int zx = -1, zy = -1;
    ASSERT_EQ(zoomXGlyphs(display, DefaultRootWindow(display), record, cursorFont, XC_watch,
                          zoom == 3 ? nullptr : record, cursorFont, XC_watch + 1, zoom, &sp, &mp,
                          &zx, &zy),
              1)
        << zoom;
    EXPECT_EQ(zx, hx * factor);
    EXPECT_EQ(zy, hy * factor);
    ASSERT_NE(mp, 0u);
    Bitmap zs = readPixmap(display, sp, w * factor, h * factor);
    Bitmap zm = readPixmap(display, mp, w * factor, h * factor);
    int differ = 0;
    for (int y = 0; y < h * factor; ++y)
      for (int x = 0; x < w * factor; ++x)
        differ += zs[size_t(y)][size_t(x)] != s[size_t(y / factor)][size_t(x / factor)] ||
                  zm[size_t(y)][size_t(x)] != m[size_t(y / factor)][size_t(x / factor)];
    EXPECT_EQ(differ, 0) << zoom;
    XFreePixmap(display, sp);
    XFreePixmap(display, mp);
  }
  // Without a mask font there is no mask pixmap.
  Pixmap sp = 0, mp = 1;
  ASSERT_EQ(zoomXGlyphs(display, DefaultRootWindow(display), record, cursorFont, XC_watch, nullptr,
                        0, 0, 2, &sp, &mp, &hx, &hy),
            1);
  EXPECT_EQ(mp, 0u);
  XFreePixmap(display, sp);
  // A zoom no pixmap can hold.
  EXPECT_EQ(zoomXGlyphs(display, DefaultRootWindow(display), record, cursorFont, XC_watch, nullptr,
                        0, 0, 4000, &sp, &mp, &hx, &hy),
            0);
  XFreeFontInfo(nullptr, record, 1);
  XUnloadFont(display, cursorFont);
}

// The font bitmap equals the server's drawing of every character alone, one
// request per character, at the character's box; boxes have the character's
// size and do not overlap, and nothing lies outside them.
TEST_F(BitmapFontsOnServer, FontBitmapsHoldEveryGlyph) {
  struct Case {
    const char *name;
    size_t minGlyphs;
    int minLines;
  } cases[] = {
      {"fixed", 90, 1},
      {"cursor", 150, 1},
      {"-misc-fixed-medium-r-normal--13-120-75-75-c-70-iso10646-1", 3000, 5},
      {"-misc-fixed-medium-r-normal-ja-13-120-75-75-c-120-iso10646-1", 3000, 5},
  };
  for (const Case &c : cases) {
    XFontStruct *font = XLoadQueryFont(display, c.name);
    ASSERT_NE(font, nullptr) << c.name;
    XGlyphBox *boxes = nullptr;
    XImage *image = xFontToImage(display, font, &boxes);
    ASSERT_NE(image, nullptr) << c.name;
    ASSERT_NE(boxes, nullptr);
    int w = image->width, h = image->height;
    Pixmap p = XCreatePixmap(display, DefaultRootWindow(display), unsigned(w), unsigned(h), 1);
    GC gc = XCreateGC(display, p, 0, nullptr);
    XSetForeground(display, gc, 0);
    XFillRectangle(display, p, gc, 0, 0, unsigned(w), unsigned(h));
    XSetForeground(display, gc, 1);
    XSetFont(display, gc, font->fid);
    Bitmap covered = blankBitmap(w, h);
    size_t n = countXFontCharacters(font), glyphs = 0;
    unsigned columns = font->max_char_or_byte2 - font->min_char_or_byte2 + 1;
    std::vector<int> lineTops;
    for (size_t i = 0; i < n; ++i) {
      const XGlyphBox &b = boxes[i];
      unsigned ch = ((font->min_byte1 + unsigned(i) / columns) << 8) + font->min_char_or_byte2 +
                    unsigned(i) % columns;
      const XCharStruct *m = findXCharStruct(font, ch);
      ASSERT_NE(m, nullptr);
      if (b.x == missingXGlyph) {
        ASSERT_FALSE(font->all_chars_exist);
        ASSERT_TRUE(!m->lbearing && !m->rbearing && !m->width && !m->ascent && !m->descent);
        continue;
      }
      ASSERT_EQ(b.width, m->rbearing - m->lbearing) << c.name << " " << ch;
      ASSERT_EQ(b.height, m->ascent + m->descent) << c.name << " " << ch;
      ASSERT_LE(b.x + b.width, w);
      ASSERT_LE(b.y + b.height, h);
      for (int y = b.y; y < b.y + b.height; ++y)
        for (int x = b.x; x < b.x + b.width; ++x) {
          ASSERT_EQ(covered[size_t(y)][size_t(x)], 0) << c.name << ": boxes overlap at " << ch;
          covered[size_t(y)][size_t(x)] = 1;
        }
      int top = b.y + m->ascent - font->max_bounds.ascent;
      if (lineTops.empty() || lineTops.back() != top)
        lineTops.push_back(top);
      XChar2b c2{static_cast<unsigned char>(ch >> 8), static_cast<unsigned char>(ch)};
      XDrawString16(display, p, gc, b.x - m->lbearing, b.y + m->ascent, &c2, 1);
      ++glyphs;
    }
    Bitmap expected = readPixmap(display, p, w, h);
    int differ = 0, stray = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        int ours = XGetPixel(image, x, y) & 1;
        differ += ours != expected[size_t(y)][size_t(x)];
        stray += ours && !covered[size_t(y)][size_t(x)];
      }
    EXPECT_EQ(differ, 0) << c.name;
    EXPECT_EQ(stray, 0) << c.name;
    EXPECT_GE(glyphs, c.minGlyphs) << c.name;
    EXPECT_GE(int(lineTops.size()), c.minLines) << c.name;
    EXPECT_LE(w, xFontBitmapLineWidth + font->max_bounds.rbearing - font->min_bounds.lbearing);
    XFreeGC(display, gc);
    XFreePixmap(display, p);
    XDestroyImage(image);
    free(boxes);
    XFreeFont(display, font);
  }
}

TEST_F(FontsOnServer, TextExtentsEqualTheServers) {
  XFontStruct *fixed = XLoadQueryFont(display, "fixed");
  ASSERT_NE(fixed, nullptr);
  for (const char *text : {"Hello, world", "j_g|Q", "A", " ", "\xe9t\xe9"}) {
    int length = int(strlen(text)), direction, ascent, descent;
    XCharStruct overall;
    ASSERT_TRUE(XQueryTextExtents(display, fixed->fid, text, length, &direction, &ascent, &descent,
                                  &overall));
    XRectangle r;
    int height = getXTextGeometry(fixed, 10, 40, text, length, 8, &r);
    EXPECT_EQ(r.x, 10 + overall.lbearing) << text;
    EXPECT_EQ(r.y, 40 - overall.ascent) << text;
    EXPECT_EQ(r.width, overall.rbearing - overall.lbearing) << text;
    EXPECT_EQ(height, overall.ascent + overall.descent) << text;
    EXPECT_EQ(r.height, height);
    int a = std::max<int>(ascent, fixed->max_bounds.ascent);
    int d = std::max<int>(descent, fixed->max_bounds.descent);
    height = getXTextBackgroundGeometry(fixed, 10, 40, text, length, 8, &r);
    EXPECT_EQ(r.x, 10 + fixed->min_bounds.lbearing) << text;
    EXPECT_EQ(r.y, 40 - a) << text;
    EXPECT_EQ(r.width, overall.width) << text;
    EXPECT_EQ(height, a + d) << text;

    std::vector<XChar2b> wide;
    for (const char *p = text; *p; ++p)
      wide.push_back({0, static_cast<unsigned char>(*p)});
    XCharStruct overall16;
    ASSERT_TRUE(XQueryTextExtents16(display, fixed->fid, wide.data(), length, &direction, &ascent,
                                    &descent, &overall16));
    XRectangle r16;
    getXTextGeometry(fixed, -5, 3, wide.data(), length, 16, &r16);
    EXPECT_EQ(r16.x, -5 + overall16.lbearing) << text;
    EXPECT_EQ(r16.y, 3 - overall16.ascent) << text;
    EXPECT_EQ(r16.width, overall16.rbearing - overall16.lbearing) << text;
    EXPECT_EQ(r16.height, overall16.ascent + overall16.descent) << text;
  }
  XRectangle r;
  EXPECT_EQ(getXTextGeometry(fixed, 1, 2, "", 0, 8, &r), 0);
  EXPECT_EQ(r.width, 0);
  XFreeFont(display, fixed);
}

TEST_F(FontsOnServer, XlfdOfAServerFont) {
  XFontStruct *fixed = XLoadQueryFont(display, "fixed");
  ASSERT_NE(fixed, nullptr);
  unsigned long value;
  ASSERT_TRUE(XGetFontProperty(fixed, XA_FONT, &value));
  char *fontName = XGetAtomName(display, value);
  ASSERT_NE(fontName, nullptr);
  Xlfd *fromName = fontName2xlfd(fontName);
  ASSERT_NE(fromName, nullptr) << fontName;
  Xlfd *fromFont = fontStruct2xlfd(display, fixed);
  ASSERT_NE(fromFont, nullptr);
  char *a = xlfd2fontName(fromName), *b = xlfd2fontName(fromFont);
  EXPECT_STREQ(a, fontName);
  EXPECT_STREQ(b, fontName);
  free(a);
  free(b);
  endXlfd(fromName);
  endXlfd(fromFont);
  XFree(fontName);

  // The metrics of a server font survive their block.
  size_t size = 0;
  uint8_t *block = xFontStruct2data(fixed, &size);
  ASSERT_NE(block, nullptr);
  XFontStruct *back = data2XFontStruct(block, size);
  ASSERT_NE(back, nullptr);
  expectSameFont(*fixed, *back);
  free(back);
  free(block);
  XFreeFont(display, fixed);
}

TEST_F(FontsOnServer, FontPathTestsLeaveThePath) {
  std::vector<std::string> before = fontPath();
  ASSERT_FALSE(before.empty());
  std::string empty =
      std::filesystem::temp_directory_path() / ("fontpath-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(empty);
  std::ofstream(empty + "/fonts.dir") << "0\n";
  std::string xset = "xset -display " + xvfb->name + " q | sed -n '/^Font Path:/,/^[A-Z]/p'";
  auto serverPathText = [&] {
    std::string out;
    if (FILE *p = popen(xset.c_str(), "r")) {
      char buffer[512];
      while (fgets(buffer, sizeof buffer, p))
        out += buffer;
      pclose(p);
    }
    return out;
  };
  std::string shownBefore = serverPathText();
  ASSERT_NE(shownBefore.find("built-ins"), std::string::npos) << shownBefore;

  std::string bogus = "/nonexistent/font/directory";
  char *elements[] = {const_cast<char *>("built-ins"), bogus.data(), empty.data()};
  int32_t count = 0;
  char **usable = nullptr;
  EXPECT_EQ(validateXFontPath(display, 3, elements, &count, &usable), 2);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(usable[0], "built-ins");
  EXPECT_EQ(usable[1], empty);
  freeStrings(&count, &usable);
  EXPECT_EQ(fontPath(), before);

  EXPECT_EQ(isXFontPathSupported(display, elements, 1), 1);
  EXPECT_EQ(isXFontPathSupported(display, elements, 2), 0);
  char *both[] = {elements[0], elements[2]};
  EXPECT_EQ(isXFontPathSupported(display, both, 2), 1);
  EXPECT_EQ(fontPath(), before);

  EXPECT_EQ(isXFontPathEmpty(display, empty.c_str()), 1);
  EXPECT_EQ(isXFontPathEmpty(display, "built-ins"), 0);
  EXPECT_EQ(fontPath(), before);
  EXPECT_EQ(serverPathText(), shownBefore);
  std::filesystem::remove_all(empty);
}

} // namespace
