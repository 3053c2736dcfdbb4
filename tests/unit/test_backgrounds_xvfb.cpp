// Window backgrounds on a head that shows only what lies on it: a pixmap
// larger than the head reaches that head as a head-sized copy of the part
// the head shows, made before the request that names it and freed after
// it; other heads and smaller pixmaps get the pixmap itself. On a scripted
// server, with the heads' displays on a real Xvfb for their graphics
// contexts.
#include "served_fixture.h"
#include "visual_fixture.h"
#include "xserver_fixture.h"

#include "Proxy/model/window.h"
#include "Proxy/model/xdisplay.h"
#include "Proxy/requests/pixmaps.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include <cstdlib>
#include <vector>

namespace {

class StaticHeadBackgrounds : public XvfbSuiteOf<ServedRequests> {
protected:
  Display *display = nullptr;
  XVisual visual = makeXVisual(0x22, TrueColor, 24, 0xff0000, 0xff00, 0xff);
  static constexpr uint32_t headWidth = 1024, headHeight = 768;
  uint32_t large = 0, small = 0;

  void SetUp() override {
    XvfbSuiteOf<ServedRequests>::SetUp();
    display = XOpenDisplay(xvfb->name.c_str());
    ASSERT_NE(display, nullptr);
    heads->screen.rect = {0, 0, 2 * headWidth, headHeight};
    heads->screen.visuals = &visual;
    heads->screen.visualCount = 1;
    heads->screen.rootVisual = &visual;
    for (uint32_t k = 0; k < 2; ++k) {
      XHead &head = heads->heads[k];
      head.display = display;
      head.serverScreen = k;
      head.logicalRect = {static_cast<int32_t>(k * headWidth), 0, headWidth, headHeight};
      head.serverRect = {0, 0, headWidth, headHeight};
    }
    heads->heads[1].staticDisplay = 1;
    ASSERT_NE(createRootWindowRecord(&heads->screen, heads->screen.rootWindow), nullptr);
    large = makePixmap(0x70, 1500, 100); // wider than a head
    small = makePixmap(0x71, 64, 64);
  }
  void TearDown() override {
    for (XHead &head : heads->heads)
      head.display = nullptr;
    XvfbSuiteOf<ServedRequests>::TearDown();
    if (display)
      XCloseDisplay(display);
  }
  uint32_t makePixmap(uint32_t low, uint16_t width, uint16_t height) {
    auto *pixmap = static_cast<XPixmap *>(calloc(1, sizeof(XPixmap)));
    pixmap->id = id(low);
    pixmap->width = width;
    pixmap->height = height;
    pixmap->depth = 24;
    pixmap->screen = &heads->screen;
    pixmap->visual = &visual;
    pixmap->creator = client;
    EXPECT_TRUE(AddResource(pixmap->id, resourcePixmap, pixmap));
    return pixmap->id;
  }
  // The requests the server got since `from`.
  std::vector<Bytes> since(size_t from) const {
    std::vector<Bytes> out;
    for (size_t i = from; i < servers[0].requests.size(); ++i)
      out.push_back(servers[0].requests[i].bytes);
    return out;
  }

  // What a background request for `pixmap` sent for one head: the copy it
  // made (0 for none), checked to be made, filled and freed around the
  // request that names it, and the background that request names.
  struct Sent {
    uint32_t copy, background;
  };
  Sent check(const std::vector<Bytes> &sent, size_t &at, uint8_t major, uint32_t valueOffset,
             uint32_t pixmap, int head) {
    uint32_t onHead = this->onHead(pixmap, resourcePixmap, head);
    Sent result{0, 0};
    if (at < sent.size() && sent[at][0] == X_CreatePixmap) {
      namespace c = xproto::CreatePixmap;
      const Bytes &create = sent[at++];
      result.copy = loadField<uint32_t>(create.data() + c::pid);
      EXPECT_EQ(loadField<uint32_t>(create.data() + c::drawable), onHead);
      EXPECT_EQ(loadField<uint16_t>(create.data() + c::width), headWidth);
      EXPECT_EQ(loadField<uint16_t>(create.data() + c::height), headHeight);
      EXPECT_EQ(create[c::depth], 24);
      // The copy holds the tiled pixmap as the head shows it: each pixel
      // once, from the source pixel under it in the meta screen.
      const XHead &h = heads->heads[static_cast<size_t>(head)];
      GC gc = getXDefaultGC(display, static_cast<int>(h.serverScreen), 24);
      const auto *record = findXPixmap(pixmap);
      uint64_t covered = 0;
      while (at < sent.size() && sent[at][0] == X_CopyArea) {
        namespace a = xproto::CopyArea;
        const Bytes &copy = sent[at++];
        EXPECT_EQ(loadField<uint32_t>(copy.data() + a::srcDrawable), onHead);
        EXPECT_EQ(loadField<uint32_t>(copy.data() + a::dstDrawable), result.copy);
        EXPECT_EQ(loadField<uint32_t>(copy.data() + a::gc), XGContextFromGC(gc));
        auto s16 = [&](uint16_t field) { return static_cast<int16_t>(loadField<uint16_t>(copy.data() + field)); };
        EXPECT_EQ(s16(a::srcX), (h.logicalRect.x + s16(a::dstX)) % record->width);
        EXPECT_EQ(s16(a::srcY), (h.logicalRect.y + s16(a::dstY)) % record->height);
        covered += uint64_t{loadField<uint16_t>(copy.data() + a::width)} *
                   loadField<uint16_t>(copy.data() + a::height);
      }
      EXPECT_EQ(covered, uint64_t{headWidth} * headHeight);
    }
    EXPECT_LT(at, sent.size());
    if (at >= sent.size())
      return result;
    EXPECT_EQ(sent[at][0], major);
    result.background = loadField<uint32_t>(sent[at++].data() + valueOffset);
    if (result.copy) {
      EXPECT_LT(at, sent.size());
      if (at < sent.size()) {
        EXPECT_EQ(sent[at][0], X_FreePixmap);
        EXPECT_EQ(loadField<uint32_t>(sent[at++].data() + xproto::FreePixmap::pixmap), result.copy);
      }
    }
    return result;
  }
};

TEST_F(StaticHeadBackgrounds, ALargerPixmapReachesTheHeadAsAHeadSizedCopy) {
  struct Case {
    const char *name;
    bool create;
    uint32_t window, pixmap;
    bool copied; // on the head that shows only what lies on it
  } cases[] = {
      {"CreateWindow, larger than the head", true, id(0x80), large, true},
      {"ChangeWindowAttributes, larger than the head", false, id(0x80), large, true},
      {"CreateWindow, smaller", true, id(0x81), small, false},
      {"ChangeWindowAttributes, smaller", false, id(0x81), small, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    size_t from = servers[0].requests.size();
    uint8_t major;
    uint32_t valueOffset;
    if (c.create) {
      namespace f = xproto::CreateWindow;
      Bytes r = words(X_CreateWindow, 0, {c.window, heads->screen.rootWindow, 0, 0x00100010, 0,
                                          CopyFromParent, CWBackPixmap, c.pixmap});
      storeField<uint16_t>(r.data() + f::class_, InputOutput);
      run(r);
      major = X_CreateWindow;
      valueOffset = f::size;
    } else {
      run(words(X_ChangeWindowAttributes, 0, {c.window, CWBackPixmap, c.pixmap}));
      major = X_ChangeWindowAttributes;
      valueOffset = xproto::ChangeWindowAttributes::size;
    }
    std::vector<Bytes> sent = since(from);
    size_t at = 0;
    Sent first = check(sent, at, major, valueOffset, c.pixmap, 0);
    EXPECT_EQ(first.copy, 0u);
    EXPECT_EQ(first.background, onHead(c.pixmap, resourcePixmap, 0));
    Sent second = check(sent, at, major, valueOffset, c.pixmap, 1);
    EXPECT_EQ(second.copy != 0, c.copied);
    EXPECT_EQ(second.background, c.copied ? second.copy : onHead(c.pixmap, resourcePixmap, 1));
    EXPECT_EQ(at, sent.size());
  }
}

} // namespace
