// The test library first: the X headers behind the server record define None.
#include <gtest/gtest.h>

#include "Proxy/model/translate.h"

#include "Proxy/model/context.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xserver.h"
#include "Proxy/model/xvisual.h"
#include "visual_fixture.h"
#include "Proxy/wire/byteswap.h"
#include "Proxy/wire/xbuilders.h"
#include "Proxy/requests/requests.h"
#include "Proxy/wire/xprotocol.h"

#include <X11/X.h>
#include <X11/Xproto.h>

#include <cstring>
#include <vector>

namespace {

// One meta screen of two heads side by side: 1024x768 at 0, and 1280x1024
// at 1024 whose server shows its screen from (16, 8).
class Translation : public ::testing::Test {
protected:
  XServer server{};
  XScreen screen{};
  XHead heads[2]{};
  // Screen visuals: PseudoColor 8 (emulated on the second head), TrueColor
  // 16, and a real DirectColor 24 that the emulation also stands on.
  XVisual screenVisuals[3];
  XVisual headVisuals[2][3];

  void SetUp() override {
    screenVisuals[0] = makeXVisual(0x20, PseudoColor, 8);
    screenVisuals[1] = makeXVisual(0x21, TrueColor, 16, 0xf800, 0x07e0, 0x001f);
    screenVisuals[2] = makeXVisual(0x22, DirectColor, 24, 0xff0000, 0xff00, 0xff);
    // The first head has the same layouts; the second a 24-bit server.
    headVisuals[0][0] = makeXVisual(0x40, PseudoColor, 8);
    headVisuals[0][1] = makeXVisual(0x41, TrueColor, 16, 0xf800, 0x07e0, 0x001f);
    headVisuals[0][2] = makeXVisual(0x42, DirectColor, 24, 0xff0000, 0xff00, 0xff);
    headVisuals[1][0] = makeXVisual(0x50, PseudoColor, 8, 0xff0000, 0xff00, 0xff, 0x52);
    headVisuals[1][1] = makeXVisual(0x51, TrueColor, 24, 0xff0000, 0xff00, 0xff);
    headVisuals[1][2] = makeXVisual(0x52, DirectColor, 24, 0xff0000, 0xff00, 0xff);
    screen.visuals = screenVisuals;
    screen.visualCount = 3;
    screen.rootWindow = 0x21;
    screen.defaultColormap = 0x22;
    screen.rect = {0, 0, 2304, 1024};
    screen.heads = &heads[0];
    for (int i = 0; i < 2; ++i) {
      XHead &h = heads[i];
      h.screen = &screen;
      h.server = &server;
      h.display = reinterpret_cast<_XDisplay *>(&server); // only tested for presence
      h.headVisuals = headVisuals[i];
      h.headVisualCount = 3;
      h.number = h.index = static_cast<uint32_t>(i);
      h.serverRoot = 0x100 + i;
      h.serverDefaultColormap = 0x200 + i;
    }
    heads[0].next = &heads[1];
    heads[0].logicalRect = {0, 0, 1024, 768};
    heads[0].serverRect = {0, 0, 1024, 768};
    heads[1].logicalRect = {1024, 0, 1280, 1024};
    heads[1].serverRect = {16, 8, 1280, 1024};
    server.clientShift = 21;
    server.headShift = 20;
    server.headBits = 0x100000;
    displayContext->screens = &screen;
    displayContext->screenCount = 1;
  }
  void TearDown() override { resetDisplayContext(); }
};

TEST_F(Translation, PositionsPerHead) {
  struct Case {
    int head;
    int32_t x, y, serverX, serverY;
  } cases[] = {{0, 0, 0, 0, 0},          {0, 1023, 767, 1023, 767}, {1, 1024, 0, 16, 8},
               {1, 2303, 1023, 1295, 1031}, {1, 0, 0, -1008, 8},   {1, 100000, -5, 98992, 3}};
  for (const Case &c : cases) {
    int32_t x = c.x, y = c.y;
    rootXY2server(&x, &y, &heads[c.head]);
    EXPECT_EQ(x, c.serverX) << c.x;
    EXPECT_EQ(y, c.serverY) << c.y;
    rootXY2client(&x, &y, &heads[c.head]);
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, c.y);
  }
  // Left and top edges inside, right and bottom outside.
  EXPECT_EQ(findXHeadByScreenPosition(&screen, 0, 0), &heads[0]);
  EXPECT_EQ(findXHeadByScreenPosition(&screen, 1023, 767), &heads[0]);
  EXPECT_EQ(findXHeadByScreenPosition(&screen, 1024, 0), &heads[1]);
  EXPECT_EQ(findXHeadByScreenPosition(&screen, 1023, 768), nullptr);
  EXPECT_EQ(findXHeadByScreenPosition(&screen, 2304, 10), nullptr);
  EXPECT_EQ(findXHeadByScreenPosition(&screen, -1, 10), nullptr);
}

TEST_F(Translation, VisualsBothWays) {
  EXPECT_EQ(visualID2server(0, &heads[1]), 0u);
  EXPECT_EQ(visualID2server(0x21, &heads[0]), 0x41u);
  EXPECT_EQ(visualID2server(0x21, &heads[1]), 0x51u);
  // The emulated visual goes to the real visual behind it.
  EXPECT_EQ(visualID2server(0x20, &heads[1]), 0x52u);
  EXPECT_EQ(visualID2server(0x1234, &heads[1]), 0x1234u); // no visual of the screen
  EXPECT_EQ(visual2server(&screenVisuals[1], &heads[1]), &headVisuals[1][1]);

  EXPECT_EQ(visualID2client(0x51, &server, &heads[1]), 0x21u);
  EXPECT_EQ(visualID2client(0x41, &server, nullptr), 0x21u);
  EXPECT_EQ(visualID2client(0x9999, &server, &heads[1]), 0x9999u);
  // Two screen visuals stand on 0x52: the blind search takes the last.
  EXPECT_EQ(visualID2client(0x52, &server, &heads[1]), 0x22u);
  EXPECT_EQ(findXVisualByServerID(&heads[1], 0x52), &screenVisuals[2]);
}

TEST_F(Translation, AWindowsOwnVisualWinsOverTheSearch) {
  FreeAllResources();
  ASSERT_TRUE(InitClientResources(0));
  XWindow *root = createRootWindowRecord(&screen, screen.rootWindow);
  ASSERT_NE(root, nullptr);
  root->visual = &screenVisuals[0]; // an emulated PseudoColor window
  EXPECT_EQ(visualOfXObject2client(screen.rootWindow, 0x52, &server, &heads[1]), 0x20u);
  root->visual = &screenVisuals[2]; // a real DirectColor one on the same server visual
  EXPECT_EQ(visualOfXObject2client(screen.rootWindow, 0x52, &server, &heads[1]), 0x22u);
  // No record: the search.
  EXPECT_EQ(visualOfXObject2client(0x7777, 0x52, &server, &heads[1]), 0x22u);
  FreeClientResources(0);
}

TEST_F(Translation, PixelsBetweenDepths) {
  const XVisual *tc16 = &screenVisuals[1];
  struct Case {
    uint32_t client, server;
  } cases[] = {
      {0xffff, 0xffffff}, // white stays white
      {0x0000, 0x000000}, {0xf800, 0xff0000}, {0x07e0, 0x00ff00}, {0x001f, 0x0000ff},
      {0x8410, 0x848284}, // each channel's high bits repeated below it
      {0x0821, 0x080408},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(pixel2server(c.client, tc16, &heads[1]), c.server) << std::hex << c.client;
    EXPECT_EQ(pixel2client(c.server, tc16, &heads[1]), c.client) << std::hex << c.server;
  }
  // The same layout on the first head: nothing to convert.
  EXPECT_EQ(needXPixelConversion(tc16, &heads[0]), nullptr);
  EXPECT_EQ(pixel2server(0x1234, tc16, &heads[0]), 0x1234u);
  // Every 16-bit pixel comes back unchanged.
  for (uint32_t p = 0; p < 0x10000; ++p)
    ASSERT_EQ(pixel2client(pixel2server(p, tc16, &heads[1]), tc16, &heads[1]), p) << p;
  // All ones is a plane mask for every plane on every head.
  EXPECT_EQ(planeMask2server(0xffffffff, tc16, &heads[1]), 0xffffffffu);
  EXPECT_EQ(planeMask2server(0xf800, tc16, &heads[1]), 0xff0000u);
  EXPECT_EQ(planeMask2client(0xffffffff, tc16, &heads[1]), 0xffffffffu);
}

TEST_F(Translation, PixelsOfAnEmulatedVisual) {
  const XVisual *pseudo = &screenVisuals[0];
  EXPECT_EQ(needXPixelConversion(pseudo, &heads[0]), nullptr);
  EXPECT_EQ(needXPixelConversion(pseudo, &heads[1]), &headVisuals[1][0]);
  EXPECT_EQ(pixel2server(5, pseudo, &heads[1]), 0x050505u);
  EXPECT_EQ(pixel2server(256 + 7, pseudo, &heads[1]), 0x070707u); // modulo the map size
  EXPECT_EQ(pixel2server(0xffffffff, pseudo, &heads[1]), 0xffffffffu);
  EXPECT_EQ(pixel2client(0x050505, pseudo, &heads[1]), 5u);
  EXPECT_EQ(pixel2server(5, pseudo, &heads[0]), 5u);
  // AllocNone cannot be had where the map is emulated.
  EXPECT_EQ(alloc2server(AllocNone, pseudo, &heads[1]), AllocAll);
  EXPECT_EQ(alloc2server(AllocNone, pseudo, &heads[0]), AllocNone);
  EXPECT_EQ(alloc2server(AllocAll, pseudo, &heads[0]), AllocAll);
  EXPECT_EQ(alloc2server(AllocNone, &screenVisuals[1], &heads[1]), AllocNone);
}

TEST_F(Translation, EventMasks) {
  XWindow root{}, child{};
  child.parent = &root;
  struct Case {
    uint32_t mask;
    const XWindow *window;
    uint32_t server, rootFocus;
  } cases[] = {
      {EnterWindowMask, &child, EnterWindowMask | LeaveWindowMask, 0},
      {LeaveWindowMask, &child, EnterWindowMask | LeaveWindowMask, 0},
      {ButtonPressMask, &child, ButtonPressMask | ButtonReleaseMask, 0},
      {ButtonReleaseMask, &child, ButtonReleaseMask, 0},
      {FocusChangeMask | KeyPressMask, &child, FocusChangeMask | KeyPressMask, 0},
      {FocusChangeMask | KeyPressMask, &root, KeyPressMask, FocusChangeMask},
      {ExposureMask, &root, ExposureMask, 0},
      {0, &child, 0, 0},
  };
  for (const Case &c : cases) {
    uint32_t focus = 0xdead;
    EXPECT_EQ(windowEvents2server(c.mask, c.window, &focus), c.server) << std::hex << c.mask;
    EXPECT_EQ(focus, c.rootFocus);
  }
  EXPECT_EQ(pointerGrabEvents2server(0), static_cast<uint32_t>(ButtonReleaseMask));
  EXPECT_EQ(pointerGrabEvents2server(EnterWindowMask),
            static_cast<uint32_t>(EnterWindowMask | LeaveWindowMask | ButtonReleaseMask));
}

TEST_F(Translation, ServerIdsBackToClients) {
  EXPECT_EQ(xid2client(None, &server), 0u);
  EXPECT_EQ(xid2client(1, &server), 1u);
  EXPECT_EQ(xid2client(0x101, &server), screen.rootWindow);
  EXPECT_EQ(xid2client(0x200, &server), screen.defaultColormap);
  EXPECT_EQ(xid2client(0x100, &server), screen.rootWindow);
}

// Requests written to memory, as a server connection would send them.
struct Recorder {
  std::vector<std::vector<uint8_t>> requests;
  static uint8_t *reserve(Word context, uint8_t major, uint8_t second, uint32_t length) {
    auto *self = reinterpret_cast<Recorder *>(context);
    self->requests.emplace_back(length);
    uint8_t *r = self->requests.back().data();
    r[0] = major, r[1] = second; // the connection writes the header
    return r;
  }
  XRequestWriter writer() { return {reserve, reinterpret_cast<Word>(this)}; }
  struct Copy {
    int32_t sx, sy, dx, dy, w, h;
  };
  std::vector<Copy> copies() const {
    std::vector<Copy> out;
    for (const auto &r : requests) {
      if (r[0] != X_CopyArea)
        continue;
      auto s16 = [&](int at) { return static_cast<int16_t>(loadField<uint16_t>(r.data() + at)); };
      out.push_back({s16(16), s16(18), s16(20), s16(22), static_cast<uint16_t>(s16(24)),
                     static_cast<uint16_t>(s16(26))});
    }
    return out;
  }
};

TEST(PixmapCopies, AreaCoversEveryPixelOnceFromTheTiledSource) {
  struct Case {
    uint32_t pw, ph;
    int32_t sx, sy;
    uint32_t w, h;
  } cases[] = {{16, 16, 0, 0, 16, 16},   {16, 16, 5, 3, 40, 21},  {7, 3, -2, -10, 30, 9},
               {100, 100, 250, 99, 5, 5}, {1, 1, 0, 0, 9, 4},     {32, 8, -33, 17, 64, 17}};
  for (const Case &c : cases) {
    Recorder recorder;
    ASSERT_TRUE(copyXPixmapArea(recorder.writer(), 1, c.pw, c.ph, c.sx, c.sy, c.w, c.h, 2, 3, 10,
                                20));
    std::vector<int> hits(c.w * c.h);
    for (const auto &copy : recorder.copies()) {
      ASSERT_GE(copy.sx, 0);
      ASSERT_GE(copy.sy, 0);
      ASSERT_LE(copy.sx + copy.w, static_cast<int32_t>(c.pw));
      ASSERT_LE(copy.sy + copy.h, static_cast<int32_t>(c.ph));
      for (int32_t y = 0; y < copy.h; ++y)
        for (int32_t x = 0; x < copy.w; ++x) {
          int32_t dx = copy.dx + x - 10, dy = copy.dy + y - 20;
          ASSERT_TRUE(dx >= 0 && dy >= 0 && dx < static_cast<int32_t>(c.w) &&
                      dy < static_cast<int32_t>(c.h));
          ++hits[dy * c.w + dx];
          // The source pixel is the tiled one for that destination pixel.
          auto wrap = [](int64_t v, int64_t n) { return ((v % n) + n) % n; };
          ASSERT_EQ(copy.sx + x, wrap(int64_t{c.sx} + dx, c.pw));
          ASSERT_EQ(copy.sy + y, wrap(int64_t{c.sy} + dy, c.ph));
        }
    }
    for (int n : hits)
      ASSERT_EQ(n, 1) << c.pw << "x" << c.ph << " from " << c.sx << "," << c.sy;
  }
}

TEST(PixmapCopies, HeadCopyCoversTheHeadOnce) {
  struct Case {
    uint32_t pw, ph;
    int32_t x, y; // the head's logical position
    uint32_t w, h;
  } cases[] = {{64, 64, 0, 0, 200, 100},     {64, 48, 1024, 0, 300, 200}, {3000, 20, 1024, 768, 640, 480},
               {5, 7, -100, -3, 33, 17},     {640, 480, 1280, 0, 640, 480}};
  for (const Case &c : cases) {
    XHead head{};
    head.logicalRect = {c.x, c.y, c.w, c.h};
    head.serverRect = {0, 0, c.w, c.h};
    Recorder recorder;
    ASSERT_TRUE(copyXPixmapToHead(recorder.writer(), &head, 1, 24, c.pw, c.ph, 9, 4, 3));
    ASSERT_EQ(recorder.requests.front()[0], X_CreatePixmap);
    std::vector<int> hits(c.w * c.h);
    for (const auto &copy : recorder.copies())
      for (int32_t y = 0; y < copy.h; ++y)
        for (int32_t x = 0; x < copy.w; ++x) {
          ASSERT_LT(copy.dx + x, static_cast<int32_t>(c.w));
          ASSERT_LT(copy.dy + y, static_cast<int32_t>(c.h));
          ++hits[(copy.dy + y) * c.w + copy.dx + x];
        }
    for (int n : hits)
      ASSERT_EQ(n, 1);
  }
  // A source of no size copies nothing and says so.
  Recorder recorder;
  EXPECT_FALSE(copyXPixmapArea(recorder.writer(), 1, 0, 5, 0, 0, 10, 10, 2, 3, 0, 0));
}

// The PutImage requests of an image, put back together: every pixel byte
// lands where the image had it, and no request passes the server's maximum
// (the normal length, a smaller set-up maximum, or BIG-REQUESTS').
TEST(PutImageRequests, CutIntoRequestsTheServerTakesAndPutBackWhole) {
  constexpr uint32_t normal = 4 * 65535;
  struct Case {
    const char *name;
    uint8_t format, depth, leftPad;
    uint16_t width, height;
    uint32_t bitsPerPixel, pad, planes;
    size_t requests;
    uint32_t maxRequest = normal;
  } cases[] = {
      {"small ZPixmap, one request", ZPixmap, 8, 0, 37, 9, 8, 32, 1, 1},
      {"bands of whole rows", ZPixmap, 24, 0, 600, 300, 32, 32, 1, 3},
      {"rows just over half the limit: one a request", ZPixmap, 24, 0, 32767, 9, 32, 32, 1, 9},
      {"planes of each band together", XYPixmap, 3, 5, 2000, 1200, 1, 32, 3, 4},
      {"columns past the last coordinate left out", ZPixmap, 24, 0, 65535, 2, 32, 32, 1, 2},
      {"odd bytes, 8-bit pad", ZPixmap, 8, 0, 3, 5, 8, 8, 1, 1},
      // 16384 bytes: 16360 of data, 6 rows of 2400 bytes.
      {"a server of a smaller maximum", ZPixmap, 24, 0, 600, 30, 32, 32, 1, 5, 16384},
      // 600 rows of 2400 bytes in one request of 1440024 bytes.
      {"BIG-REQUESTS: one request", ZPixmap, 24, 0, 600, 600, 32, 32, 1, 1, 4 * 0x400000 - 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t bpl = ((c.leftPad + c.width) * c.bitsPerPixel + c.pad - 1) / c.pad * c.pad / 8;
    std::vector<uint8_t> data(size_t{bpl} * c.height * c.planes);
    for (size_t i = 0; i < data.size(); ++i)
      data[i] = static_cast<uint8_t>(i * 7 + i / 251);
    XPutImageData image{c.format, c.depth, c.leftPad, c.width, c.height, c.bitsPerPixel, c.pad, bpl,
                        c.planes, data.data()};
    Recorder recorder;
    ASSERT_TRUE(sendXPutXImage(recorder.writer(), 0x11, 0x22, image, -3, 40, c.maxRequest));
    EXPECT_EQ(recorder.requests.size(), c.requests);
    std::vector<uint8_t> rebuilt(data.size());
    std::vector<int> rowsSeen(c.height);
    uint32_t visible = std::min<uint32_t>(c.width, xCoordinateEnd + 3);
    for (const auto &r : recorder.requests) {
      namespace f = xproto::PutImage;
      ASSERT_LE(r.size(), c.maxRequest);
      ASSERT_EQ(r.size() % 4, 0u);
      ASSERT_EQ(r[0], X_PutImage);
      ASSERT_EQ(r[1], c.format);
      EXPECT_EQ(loadField<uint32_t>(r.data() + f::drawable), 0x11u);
      EXPECT_EQ(loadField<uint32_t>(r.data() + f::gc), 0x22u);
      EXPECT_EQ(r[f::depth], c.depth);
      uint32_t w = loadField<uint16_t>(r.data() + f::width), h = loadField<uint16_t>(r.data() + f::height);
      int32_t x = static_cast<int16_t>(loadField<uint16_t>(r.data() + f::dstX)) + 3;
      int32_t y = static_cast<int16_t>(loadField<uint16_t>(r.data() + f::dstY)) - 40;
      uint32_t pad = r[f::leftPad];
      uint32_t rbpl = ((pad + w) * c.bitsPerPixel + c.pad - 1) / c.pad * c.pad / 8;
      ASSERT_EQ(r.size(), f::size + ((size_t{rbpl} * h * c.planes + 3) & ~size_t{3}));
      ASSERT_LE(y + h, c.height);
      EXPECT_EQ(x, 0);
      EXPECT_EQ(w, visible);
      EXPECT_EQ(pad, c.leftPad);
      for (uint32_t row = 0; row < h; ++row)
        ++rowsSeen[y + row];
      // Bytes of whole pixels (or whole rows of the XY formats).
      uint32_t bytes = c.bitsPerPixel >= 8 ? w * c.bitsPerPixel / 8 : rbpl;
      for (uint32_t plane = 0; plane < c.planes; ++plane)
        for (uint32_t row = 0; row < h; ++row)
          memcpy(&rebuilt[(size_t{plane} * c.height + y + row) * bpl],
                 r.data() + f::size + (size_t{plane} * h + row) * rbpl, bytes);
    }
    for (uint32_t row = 0; row < c.height; ++row)
      ASSERT_EQ(rowsSeen[row], 1) << "row " << row;
    // Pads may differ; every pixel byte must be the image's.
    uint32_t used = c.bitsPerPixel >= 8 ? visible * c.bitsPerPixel / 8 : bpl;
    for (size_t line = 0; line < size_t{c.height} * c.planes; ++line)
      ASSERT_EQ(memcmp(&rebuilt[line * bpl], &data[line * bpl], used), 0) << "line " << line;
  }
}

} // namespace
