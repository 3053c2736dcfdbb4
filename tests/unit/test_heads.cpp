// Meta screens, heads and their placement, on heads without a server
// connection: the placement code only talks to the server once the heads'
// windows exist.
#include <gtest/gtest.h>

#include "Proxy/model/upcalls.h"
#include "Proxy/process/xproxy.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xserver.h"
#include "Proxy/config/settings.h"
#include "Proxy/model/grab.h"
#include "Proxy/model/xclient.h"
#include "Proxy/model/xpointer.h"
#include "Proxy/model/xsetupdisplay.h"
#include "Proxy/requests/requests.h"
#include "XToolkit/region.h"

#include <X11/Xlib.h>


#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Stands for an open master display; never dereferenced by these paths.
char fakeDisplayByte;
struct _XDisplay *const fakeDisplay = reinterpret_cast<struct _XDisplay *>(&fakeDisplayByte);

class Heads : public ::testing::Test {
protected:
  XServer servers[2]{};
  std::vector<XHead *> heads;
  XProxy savedProxy{};

  // The display context stands as its reset left it: no screens, the
  // start-up limits.
  void SetUp() override {
    savedProxy = proxy;
    proxy.clientCount = 0;
    for (XServer &s : servers)
      s.masterDisplay = fakeDisplay;
  }

  void TearDown() override {
    for (XHead *h : heads)
      free(h);
    heads.clear();
    while (XScreen *s = displayContext->screens) {
      List<XScreen>::unlink(displayContext->screens, s);
      free(s->name);
      free(s);
    }
    resetDisplayContext();
    proxy = savedProxy;
  }

  XScreen *screen(const char *name = nullptr) {
    XScreen *s = createXScreen();
    if (name)
      s->name = strdup(name);
    return s;
  }

  // A head as newXProxyHead leaves it: the whole server screen, at 0,0.
  XHead *head(XScreen *s, const char *name, uint32_t width = 1024, uint32_t height = 768,
              uint32_t widthMM = 260, uint32_t heightMM = 195, XServer *server = nullptr) {
    XHead *h = nullptr;
    EXPECT_EQ(newXHead(name, name, nullptr, 0, 0, &h), nullptr);
    setXHeadScreenSize(h, width, height, widthMM, heightMM);
    h->serverRect = {0, 0, width, height};
    h->logicalRect = {0, 0, width, height};
    linkXHeadToServer(h, server ? server : &servers[0]);
    linkXHeadToScreen(h, s);
    h->id = 0x20 + static_cast<uint32_t>(heads.size());
    heads.push_back(h);
    return h;
  }

  // The start-up's placement call for one `screen` block.
  Error place(XHead *h, uint32_t direction, XHead *relative, int32_t offsetX = 0,
              int32_t offsetY = 0, uint32_t extraMask = 0, XHeadValues extra = {}) {
    XHeadValues v = extra;
    v.direction = direction;
    v.relativeHead = relative ? relative->id : 0;
    v.offsetX = offsetX;
    v.offsetY = offsetY;
    uint32_t mask = extraMask | headValueDirection | headValueRelativeHead | headValueOffsetX |
                    headValueOffsetY;
    return setXHeadValues(nullptr, h, mask, &v);
  }

  Error sizeScreen(XScreen *s, int32_t width = 0, int32_t height = 0) {
    XScreenValues v{};
    v.mask = screenValueWidth | screenValueHeight;
    v.width = width;
    v.height = height;
    return setXScreenValues(s, &v);
  }
};

std::string text(Error e) { return e ? e : "(none)"; }

bool sameRect(const Rect &a, const Rect &b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

std::string show(const Rect &r) {
  return std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) +
         "+" + std::to_string(r.y);
}

} // namespace

TEST_F(Heads, DefaultTwoHeadsMakeOneWideMetaScreen) {
  XScreen *s = screen(".0");
  XHead *a = head(s, ":1.0");
  XHead *b = head(s, ":1.1");
  ASSERT_EQ(place(a, 0, nullptr), nullptr);
  ASSERT_EQ(place(b, 3, a), nullptr);
  ASSERT_EQ(sizeScreen(s), nullptr);

  EXPECT_EQ(show(a->logicalRect), "1024x768+0+0");
  EXPECT_EQ(show(b->logicalRect), "1024x768+1024+0");
  EXPECT_EQ(s->rect.width, 2048u);
  EXPECT_EQ(s->rect.height, 768u);
  EXPECT_DOUBLE_EQ(s->physicalWidth, 520);
  EXPECT_DOUBLE_EQ(s->physicalHeight, 195);
  EXPECT_EQ(getXHeadXInMM(b), 260);
  // The crossing rectangles lie side by side in 1/10000 mm.
  EXPECT_EQ(a->crossing.x, 0);
  EXPECT_EQ(b->crossing.x, 2600000);
  EXPECT_EQ(b->crossing.width, 2600000u);
  EXPECT_EQ(b->crossing.height, 1950000u);
  EXPECT_STREQ(describeXScreenFeatures(s), "2048x768x0 520x195mm 100x100dpi h2 vis0 su1");
  EXPECT_STREQ(describeXHeadFeatures(b), "1024x768+1024+0 260x195+260+0mm vis0");
  // First head of the first screen, colour and GL head by being linked first.
  EXPECT_EQ(getXHeadTags(a), headTagFirstHead | headTagFirstHeadToo | headTagColor | headTagGLX);
  EXPECT_EQ(getXHeadTags(b), 0u);
}

TEST_F(Heads, DirectionsAndOffsetsGiveTheseRectangles) {
  struct Case {
    const char *name;
    uint32_t direction;
    int32_t offsetX, offsetY;
    Rect before;        // head B relative to A at 0,0, before the screen is sized
    uint32_t w, h;      // the meta screen in pixels
    double mmW, mmH;    // and in millimetres
    Rect a, b;          // both heads after sizing (no head left of or above 0,0)
  } cases[] = {
      {"sameAs", 1, 0, 0, {0, 0, 1024, 768}, 1024, 768, 260, 195, {0, 0, 1024, 768}, {0, 0, 1024, 768}},
      {"sameAs+offset", 1, 100, 50, {100, 50, 1024, 768}, 1124, 818, 285, 207, {0, 0, 1024, 768}, {100, 50, 1024, 768}},
      {"westOf", 2, 0, 0, {-1024, 0, 1024, 768}, 2048, 768, 520, 195, {1024, 0, 1024, 768}, {0, 0, 1024, 768}},
      {"eastOf", 3, 0, 0, {1024, 0, 1024, 768}, 2048, 768, 520, 195, {0, 0, 1024, 768}, {1024, 0, 1024, 768}},
      {"eastOf+offset", 3, 10, -20, {1034, -20, 1024, 768}, 2058, 788, 522, 200, {0, 20, 1024, 768}, {1034, 0, 1024, 768}},
      {"northOf", 4, 0, 0, {0, -768, 1024, 768}, 1024, 1536, 260, 390, {0, 768, 1024, 768}, {0, 0, 1024, 768}},
      {"southOf", 5, 0, 0, {0, 768, 1024, 768}, 1024, 1536, 260, 390, {0, 0, 1024, 768}, {0, 768, 1024, 768}},
      {"northWestOf", 6, 0, 0, {-1024, -768, 1024, 768}, 2048, 1536, 520, 390, {1024, 768, 1024, 768}, {0, 0, 1024, 768}},
      {"northEastOf", 7, 0, 0, {1024, -768, 1024, 768}, 2048, 1536, 520, 390, {0, 768, 1024, 768}, {1024, 0, 1024, 768}},
      {"southWestOf", 8, 0, 0, {-1024, 768, 1024, 768}, 2048, 1536, 520, 390, {1024, 0, 1024, 768}, {0, 768, 1024, 768}},
      {"southEastOf", 9, 0, 0, {1024, 768, 1024, 768}, 2048, 1536, 520, 390, {0, 0, 1024, 768}, {1024, 768, 1024, 768}},
      {"northWestOf+offset", 6, 5, 7, {-1019, -761, 1024, 768}, 2043, 1529, 518, 388, {1019, 761, 1024, 768}, {0, 0, 1024, 768}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    XScreen *s = screen(".0");
    XHead *a = head(s, "A");
    XHead *b = head(s, "B");
    ASSERT_EQ(place(a, 0, nullptr), nullptr);
    ASSERT_EQ(text(place(b, c.direction, a, c.offsetX, c.offsetY)), "(none)");
    EXPECT_EQ(show(b->logicalRect), show(c.before));
    ASSERT_EQ(sizeScreen(s), nullptr);
    EXPECT_EQ(s->rect.width, c.w);
    EXPECT_EQ(s->rect.height, c.h);
    EXPECT_DOUBLE_EQ(s->physicalWidth, c.mmW);
    EXPECT_DOUBLE_EQ(s->physicalHeight, c.mmH);
    EXPECT_TRUE(sameRect(a->logicalRect, c.a)) << show(a->logicalRect);
    EXPECT_TRUE(sameRect(b->logicalRect, c.b)) << show(b->logicalRect);
  }
}

TEST_F(Heads, AHeadPlacedRelativeToALaterOneSeesItAtTheOrigin) {
  XScreen *s = screen(".0");
  XHead *a = head(s, "A");
  XHead *b = head(s, "B");
  XHead *c = head(s, "C");
  ASSERT_EQ(place(a, 5, c), nullptr); // C not yet placed: still at 0,0
  ASSERT_EQ(place(b, 0, nullptr), nullptr);
  ASSERT_EQ(place(c, 3, b), nullptr);
  EXPECT_EQ(show(a->logicalRect), "1024x768+0+768");
  EXPECT_EQ(show(c->logicalRect), "1024x768+1024+0");
}

TEST_F(Heads, PlacementErrors) {
  XScreen *s = screen(".0");
  XHead *a = head(s, "A");
  XHead *b = head(s, "B");
  XHeadValues v{};
  v.direction = 10;
  v.relativeHead = a->id;
  EXPECT_EQ(text(setXHeadValues(nullptr, b, headValueDirection | headValueRelativeHead, &v)),
            "Invalid direction 10 for screen B");
  v.direction = 3;
  EXPECT_EQ(text(setXHeadValues(nullptr, b, headValueDirection, &v)),
            "Specified direction 3 for screen B but no relativeTo screen given");
  v.relativeHead = 0x999;
  EXPECT_EQ(text(setXHeadValues(nullptr, b, headValueDirection | headValueRelativeHead, &v)),
            "Invalid relativeTo xid 0x999 for B");
  v.relativeHead = b->id;
  EXPECT_EQ(text(setXHeadValues(nullptr, b, headValueDirection | headValueRelativeHead, &v)),
            "Cyclic relative positioning for B");
  // A reference that was not among the blocks (id 0) places the head absolutely.
  b->direction = 0;
  v.relativeHead = 0;
  EXPECT_EQ(setXHeadValues(nullptr, b, headValueDirection | headValueRelativeHead, &v), nullptr);
  EXPECT_EQ(b->direction, 0);
  EXPECT_EQ(show(b->logicalRect), "1024x768+0+0");

  v = {};
  v.pointerScaleX = 0;
  v.pointerScaleY = 1;
  EXPECT_EQ(text(setXHeadValues(nullptr, a, headValuePointerScale, &v)),
            "Invalid pointer scaling factor on A");
  v.pointerScaleX = 2;
  EXPECT_EQ(setXHeadValues(nullptr, a, headValuePointerScale, &v), nullptr);
  EXPECT_EQ(a->pointerScaleX, 2.0);
}

TEST_F(Heads, BorderAndServerRectangle) {
  struct Case {
    const char *name;
    uint32_t mask;
    int32_t border, x, width;
    uint32_t wantBorder;
    int32_t wantX;
    uint32_t wantWidth;
  } cases[] = {
      {"border clamped to half the larger side", headValueBorderWidth, 700, 0, 0, 640, 640, 1},
      {"negative width counts from the right", headValueServerX | headValueServerWidth, -1, 10, -100, 0, 10, 1170},
      {"width 0 is all but the border", headValueBorderWidth | headValueServerWidth, 10, 0, 0, 10, 0, 1260},
      {"x kept on the screen", headValueServerX, -1, -5, 0, 0, 0, 1280},
      {"width cut at the screen edge", headValueServerX | headValueServerWidth, -1, 1000, 500, 0, 1000, 280},
      {"width never below 1", headValueServerX | headValueServerWidth, -1, 1280, 0, 0, 1280, 1},
      {"a border alone keeps the whole screen shown", headValueBorderWidth, 4, 0, 0, 4, 4, 1272},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    XScreen *s = screen(".0");
    XHead *h = head(s, "A", 1280, 1024, 340, 270);
    XHeadValues v{};
    v.borderWidth = c.border;
    v.serverX = c.x;
    v.serverWidth = c.width;
    ASSERT_EQ(setXHeadValues(nullptr, h, c.mask, &v), nullptr);
    EXPECT_EQ(h->borderWidth, c.wantBorder);
    EXPECT_EQ(h->serverRect.x, c.wantX);
    EXPECT_EQ(h->serverRect.width, c.wantWidth);
    EXPECT_EQ(h->logicalRect.width, c.wantWidth); // the logical size follows
  }
  // A rectangle given by the configuration stays as given.
  XScreen *s = screen(".0");
  XHead *h = head(s, "B", 1280, 1024, 340, 270);
  XHeadValues v{};
  v.serverX = 100;
  v.serverWidth = 800;
  ASSERT_EQ(setXHeadValues(nullptr, h, headValueServerX | headValueServerWidth, &v), nullptr);
  v.borderWidth = 6;
  ASSERT_EQ(setXHeadValues(nullptr, h, headValueBorderWidth, &v), nullptr);
  EXPECT_EQ(show(h->serverRect), "800x1012+100+6");
}

TEST_F(Heads, LogicalPlaceStaysInsideTheScreenWhileClientsAreConnected) {
  XScreen *s = screen(".0");
  XHead *a = head(s, "A");
  XHead *b = head(s, "B");
  ASSERT_EQ(place(b, 3, a), nullptr);
  ASSERT_EQ(sizeScreen(s), nullptr);
  proxy.clientCount = 1;
  XHeadValues v{};
  v.logicalX = 2000;
  v.logicalY = -5;
  ASSERT_EQ(setXHeadValues(nullptr, b, headValueLogicalX | headValueLogicalY, &v), nullptr);
  EXPECT_EQ(show(b->logicalRect), "1024x768+1024+0");
  // Without clients the same values are taken as they are.
  proxy.clientCount = 0;
  ASSERT_EQ(setXHeadValues(nullptr, b, headValueLogicalX | headValueLogicalY, &v), nullptr);
  EXPECT_EQ(show(b->logicalRect), "1024x768+2000+-5");
}

TEST_F(Heads, MetaScreenSizesGivenOrMultiplied) {
  XScreen *s = screen(".0");
  XHead *a = head(s, "A");
  XHead *b = head(s, "B");
  ASSERT_EQ(place(b, 3, a), nullptr);
  ASSERT_EQ(sizeScreen(s, screenSizeDouble, screenSizeTriple), nullptr);
  EXPECT_EQ(s->rect.width, 4096u);
  EXPECT_EQ(s->rect.height, 2304u);
  EXPECT_DOUBLE_EQ(s->physicalWidth, 1040);
  EXPECT_DOUBLE_EQ(s->physicalHeight, 585);
  // A given width takes the first head's millimetres per pixel, truncated.
  ASSERT_EQ(sizeScreen(s, 3000, 1000), nullptr);
  EXPECT_EQ(s->rect.width, 3000u);
  EXPECT_DOUBLE_EQ(s->physicalWidth, 761); // 3000 * 260 / 1024 = 761.7
  EXPECT_DOUBLE_EQ(s->physicalHeight, 253); // 1000 * 195 / 768 = 253.9
  EXPECT_EQ(text(sizeScreen(s, 1500, 0)),
            "Screen B has more pixels in width than the specified meta screen width 1500");
  EXPECT_EQ(text(sizeScreen(s, 0, 700)),
            "Screen A has more pixels in height than the specified meta screen height 700");
}

TEST_F(Heads, PhysicalPlacesOfMetaScreens) {
  XScreen *first = screen("left");
  XScreen *second = screen("right");
  XHead *a = head(first, "A");
  XHead *b = head(second, "B", 1280, 1024, 340, 270);
  ASSERT_EQ(sizeScreen(first), nullptr);
  ASSERT_EQ(sizeScreen(second), nullptr);
  XScreenValues v{};
  v.mask = screenValueDirection | screenValueRelativeScreen | screenValueOffsetX;
  v.direction = 3;
  v.relativeScreen = 0;
  v.offsetX = 128; // pixels of the screen's own first head: 128 * 340 / 1280 = 34 mm
  ASSERT_EQ(setXScreenValues(second, &v), nullptr);
  EXPECT_DOUBLE_EQ(second->physicalX, 260 + 34);
  EXPECT_EQ(b->crossing.x, 2940000);
  EXPECT_EQ(a->crossing.x, 0);
  // The meta screen's physical origin in the head's own pixels, plus its place.
  EXPECT_EQ(getXHeadGlobalX(b), 1107); // 1280 * 294 / 340 = 1106.8
  EXPECT_EQ(getXHeadGlobalY(b), 0);

  v.mask = screenValueRelativeScreen;
  v.relativeScreen = 1;
  EXPECT_EQ(text(setXScreenValues(second, &v)), "Cyclic relative positioning of right");
  v.relativeScreen = 7;
  EXPECT_EQ(text(setXScreenValues(second, &v)), "Cyclic relative positioning of right");
}

TEST_F(Heads, MillimetresPerHead) {
  XScreen *s = screen(".0");
  XHead *h = head(s, "A");
  XHeadValues v{};
  v.logicalX = 1000;
  v.logicalY = -767;
  ASSERT_EQ(setXHeadValues(nullptr, h, headValueLogicalX | headValueLogicalY, &v), nullptr);
  EXPECT_EQ(getXHeadXInMM(h), 253);  // 260 * 1000 / 1024 = 253.9, truncated
  EXPECT_EQ(getXHeadYInMM(h), -194); // toward zero, not down

  // A server screen without a physical size is taken at 96 dpi.
  XHead *none = head(s, "B", 1024, 768, 0, 0);
  EXPECT_EQ(none->widthMM, 271u);  // 1024 * 25.4 / 96 = 270.9
  EXPECT_EQ(none->heightMM, 203u); // 768 * 25.4 / 96 = 203.2
  ASSERT_EQ(place(none, 3, h), nullptr);
  ASSERT_EQ(sizeScreen(s), nullptr);
  // The screen reaches from its origin to the far edge of its heads (the
  // first one lies at 1000, 0 after the shift upward).
  EXPECT_EQ(show(h->logicalRect), "1024x768+1000+0");
  EXPECT_EQ(s->rect.width, 3048u);
  EXPECT_DOUBLE_EQ(s->physicalWidth, 806); // 535 mm + 271 mm of the second head
  EXPECT_STREQ(describeXScreenFeatures(s), "3048x768x0 806x203mm 96x96dpi h2 vis0 su1");
}

TEST_F(Heads, NumbersOverAllHeadsAndIndexesPerServer) {
  XScreen *first = screen();
  XScreen *second = screen();
  XHead *a = head(first, "A", 1024, 768, 260, 195, &servers[0]);
  XHead *b = head(second, "B", 1024, 768, 260, 195, &servers[1]);
  XHead *c = head(second, "C", 1024, 768, 260, 195, &servers[0]);
  EXPECT_EQ(a->number, 0u);
  EXPECT_EQ(b->number, 1u);
  EXPECT_EQ(c->number, 2u);
  EXPECT_EQ(a->index, 0u);
  EXPECT_EQ(b->index, 0u);
  EXPECT_EQ(c->index, 1u);
  EXPECT_EQ(servers[0].headCount, 2u);
  EXPECT_EQ(servers[0].firstHead, a);
  EXPECT_EQ(proxy.headsPerScreen, 2u);
  EXPECT_EQ(second->colorHead, b);
  EXPECT_EQ(getSameFontHead(c), a); // the first head on the same display
}

TEST_F(Heads, Texts) {
  XScreen *numbered = screen();
  XScreen *digit = screen("1");
  XScreen *colon = screen(":main");
  XScreen *named = screen("main");
  EXPECT_STREQ(describeXScreen(nullptr), "no X screen");
  EXPECT_STREQ(describeXScreen(numbered), "screen 0");
  EXPECT_STREQ(describeXScreen(digit), "screen 1");
  EXPECT_STREQ(describeXScreen(colon), "screen :main");
  EXPECT_STREQ(describeXScreen(named), "main");
  EXPECT_STREQ(describeXHead(nullptr), "no head");
  XHead *h = head(named, "A");
  h->panStepX = 8;
  h->borderWidth = 2;
  h->videoAdaptorCount = 3;
  EXPECT_STREQ(describeXHeadFeatures(h), "1024x768 260x195+0+0mm vis0 video3 panX8 bw2");
  named->keepVisibleDistance = -20;
  named->backingStore = 1;
  EXPECT_STREQ(describeXScreenFeatures(named), "0x0x0 0x0mm 0x0dpi h1 vis0 bs1 su1 kv-20");
}

// A window counts by its inside in root coordinates: a child's position is
// its border's corner inside its parent's inside.
TEST_F(Heads, IntersectingAHeadNeedsOverlapNotTouch) {
  XScreen *s = screen();
  XHead *h = head(s, "A"); // 1024x768 at 0,0
  XWindow root{};
  root.width = 2048;
  root.height = 768;
  XWindow frame{};
  frame.parent = &root;
  frame.x = 1000;
  frame.borderWidth = 2;
  frame.width = frame.height = 100;
  XWindow child{};
  child.parent = &frame;
  child.width = child.height = 10;
  struct {
    int32_t x, y;
    bool overlaps;
  } cases[] = {
      {22, 0, false},   // inside starts at 1000 + 2 + 22 = 1024: touching
      {21, 0, true},    // 1023: one column on the head
      {0, 0, true},
      {-12, 0, true},   // partly left of its parent, still on the head
      {0, 766, false},  // 0 + 2 + 766 = 768: below, touching
  };
  for (auto c : cases) {
    child.x = c.x;
    child.y = c.y;
    EXPECT_EQ(isXHeadIntersectingWindow(h, &child), c.overlaps) << c.x << "," << c.y;
  }
  EXPECT_TRUE(isXHeadIntersectingWindow(h, &root));
  child.width = 0; // an empty window overlaps nothing
  child.x = 0;
  EXPECT_FALSE(isXHeadIntersectingWindow(h, &child));
  EXPECT_FALSE(isXHeadIntersectingWindow(h, nullptr));
}

TEST_F(Heads, TagsMoveTheColourAndGLHead) {
  XScreen *s = screen();
  XHead *a = head(s, "A");
  XHead *b = head(s, "B");
  bool changed;
  ASSERT_EQ(changeXHeadTags(b, headTagColor | headTagOptimizedDraw, &changed), nullptr);
  EXPECT_TRUE(changed);
  EXPECT_EQ(s->colorHead, b);
  EXPECT_EQ(s->glHead, a);
  EXPECT_EQ(proxy.restrictedHeads, 1u);
  // Removing color changes nothing; removing optimizedDraw does.
  ASSERT_EQ(changeXHeadTags(b, 0, &changed), nullptr);
  EXPECT_TRUE(changed);
  EXPECT_EQ(s->colorHead, b);
  EXPECT_EQ(proxy.restrictedHeads, 0u);
}

TEST_F(Heads, ServerLimitsLowerTheOfferedOnes) {
  struct Case {
    const char *name;
    XServerLimits limits;
    bool clients;
    const char *error;
    uint32_t maxRequest, buttons, keys, motion;
  } cases[] = {
      {"65535 units keep 262140 bytes", {11, 0, 65535, 256, 5, 248}, false, nullptr, 262140, 5, 248, 256},
      {"16384 units give 65536 bytes", {11, 0, 16384, 0xffffffff, 32, 100}, false, nullptr, 65536, 32, 100, 0xffffffff},
      {"larger limits change nothing", {11, 3, 0x400000, 0xffffffff, 64, 255}, false, nullptr, 262140, 32, 248, 0xffffffff},
      {"a small server refused once clients are connected", {11, 0, 16384, 1, 1, 1}, true,
       "Maximum request size too small on server 'host:1'", 262140, 32, 248, 0xffffffff},
      {"an old protocol refused once clients are connected", {10, 0, 65535, 1, 1, 1}, true,
       "X protocol version too old on server 'host:1'", 262140, 32, 248, 0xffffffff},
      {"with clients only the request size may move", {11, 0, 65535, 1, 1, 1}, true, nullptr, 262140, 32, 248, 0xffffffff},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Error e = applyXServerLimits(&c.limits, "host:1", c.clients);
    EXPECT_EQ(text(e), c.error ? c.error : "(none)");
    EXPECT_EQ(displayContext->maxRequestSize, c.maxRequest);
    EXPECT_EQ(proxy.buttonCount, c.buttons);
    EXPECT_EQ(displayContext->keycodeCount, c.keys);
    EXPECT_EQ(displayContext->motionBufferSize, c.motion);
  }
  // Without clients the server's protocol version is taken over.
  XServerLimits old{11, 0, 65535, 1, 1, 1};
  old.protocolMajor = 12;
  ASSERT_EQ(applyXServerLimits(&old, "host:1", false), nullptr);
  EXPECT_EQ(proxy.protocolMajorVersion, 12);
}

TEST_F(Heads, ASecondServerIsRefused) {
  proxy.servers = nullptr;
  XServer first{};
  referenceXServer(&first);
  int kind = 0;
  Error e = nullptr;
  EXPECT_EQ(newXServer("host:2", ":2", 1000, true, &kind, &e), nullptr);
  EXPECT_EQ(kind, xServerFailureSecondServer);
  EXPECT_NE(std::string(text(e)).find(" supports only one X window server - Use Tandor for "
                                      "multiple X window server"),
            std::string::npos);
  unreferenceXServer(&first);
  EXPECT_EQ(proxy.servers, nullptr);
}

// ---- Panning and the pointer at the heads' edges ----

TEST_F(Heads, LeavingTheViewAtAnEdgeOrACornerPansOneStepBeyondIt) {
  struct Case {
    const char *name;
    int32_t startX, startY; // the logical place before
    int x, y;               // where the pointer left, on the server
    int32_t endX, endY;
  } cases[] = {
      {"right edge", 0, 0, 1023, 300, 100, 0},
      {"bottom edge", 0, 0, 500, 767, 0, 100},
      {"bottom right corner: both ways", 0, 0, 1023, 767, 100, 100},
      {"top left corner: both ways", 200, 300, 0, 0, 100, 200},
      {"inside: no pan", 0, 0, 500, 300, 0, 0},
  };
  XScreen *s = screen(".0");
  XHead *h = head(s, "A");
  ASSERT_EQ(sizeScreen(s, 2048, 1536), nullptr);
  h->panStepX = h->panStepY = 100;
  h->display = nullptr;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    h->logicalRect.x = c.startX;
    h->logicalRect.y = c.startY;
    XEvent event{};
    event.xcrossing.type = LeaveNotify;
    event.xcrossing.x_root = c.x;
    event.xcrossing.y_root = c.y;
    EXPECT_EQ(tryToPanXHead(h, &event), c.endX != c.startX || c.endY != c.startY);
    EXPECT_EQ(h->logicalRect.x, c.endX);
    EXPECT_EQ(h->logicalRect.y, c.endY);
  }
}

// While a client holds the server grab and the pointer, drawing into the
// heads is held back: the area a pan brings into view is kept to be
// refreshed when the server grab ends, and only then.
TEST_F(Heads, APanUnderTheServerGrabKeepsTheNewlyShownArea) {
  XClient grabber{};
  uint32_t savedWorkarounds = config.workarounds;
  struct Case {
    bool workaround, serverGrab, pointerGrabbed, kept;
  } cases[] = {
      {true, true, true, true},
      {false, true, true, false},
      {true, false, true, false},
      {true, true, false, false},
  };
  XScreen *s = screen(".0");
  XHead *h = head(s, "A");
  ASSERT_EQ(sizeScreen(s, 2048, 768), nullptr);
  h->panStepX = 100;
  h->display = nullptr;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.workaround << c.serverGrab << c.pointerGrabbed);
    config.workarounds = c.workaround ? uint32_t{workaroundActiveDrawInWindow} : 0u;
    proxy.grabbingClient = c.serverGrab ? &grabber : nullptr;
    displayContext->pointerGrab.client = c.pointerGrabbed ? &grabber : nullptr;
    h->logicalRect.x = 0;
    h->damage = miRegionCreate(nullptr, 0);
    ASSERT_TRUE(panXHead(h, 1030, 300, nullptr, false));
    EXPECT_EQ(h->logicalRect.x, 100);
    if (c.kept) {
      int x, y, width, height;
      getRegionExtentRectangle(h->damage, &x, &y, &width, &height);
      EXPECT_EQ(regionBoxCount(h->damage), 1);
      EXPECT_EQ(show({x, y, static_cast<uint32_t>(width), static_cast<uint32_t>(height)}),
                "100x768+1024+0");
    } else {
      EXPECT_TRUE(isRegionEmpty(h->damage));
    }
    endRegion(h->damage);
    h->damage = nullptr;
  }
  config.workarounds = savedWorkarounds;
  proxy.grabbingClient = nullptr;
}

// Every head is a crossing's candidate, connected or not; with none to
// reach, the pointer stays on its own head at the edge it pushed against.
TEST_F(Heads, CrossingRatesEveryHeadAndFallsBackOnTheHeadItself) {
  XScreen *s = screen(".0");
  XHead *a = head(s, "A");
  XHead *b = head(s, "B", 1024, 768, 260, 195, &servers[1]);
  a->crossing = XCrossing{0, 0, 0, 0, 1000, 1000, 0, 0, 0, 0};
  b->crossing = XCrossing{0, 0, 1000, 0, 1000, 1000, 0, 0, 0, 0};
  b->display = nullptr;
  a->crossing.sourceX = 1000;
  a->crossing.sourceY = 500;
  EXPECT_EQ(findNeighbourXHead(a, 0), b);
  EXPECT_EQ(b->crossing.destX, 1000);
  EXPECT_EQ(b->crossing.destY, 500);
  // Leaving on the left: nothing there, not even for a head that pans,
  // whose destination an earlier crossing had set elsewhere.
  a->panStepX = 100;
  a->crossing.sourceX = -1;
  a->crossing.destX = a->crossing.destY = 12345;
  EXPECT_EQ(findNeighbourXHead(a, 0), a);
  EXPECT_EQ(a->crossing.destX, 0);
  EXPECT_EQ(a->crossing.destY, 500);
}

TEST_F(Heads, ThePointerGoesToAHeadWhoseServerIsConnected) {
  XScreen *s = screen(".0");
  XHead *a = head(s, "A");
  XHead *b = head(s, "B", 1024, 768, 260, 195, &servers[1]);
  b->logicalRect = a->logicalRect; // b lies over a and comes later
  EXPECT_EQ(findXHeadForPointer(nullptr, s, 10, 10), b);
  servers[1].masterDisplay = nullptr; // b's display stays, its server has gone
  EXPECT_EQ(findXHeadForPointer(nullptr, s, 10, 10), a);
}

// A confined pointer is held on the head's edge by the server; after the
// pause the head pans while the pointer is still on or beyond that edge,
// not once it is back inside.
TEST_F(Heads, AConfinedPointerHeldOnTheEdgePansTheHead) {
  struct Case {
    const char *name;
    uint32_t root;
    int32_t x;
    bool pans;
  } cases[] = {
      {"still on the edge", 0x100, 1023, true},
      {"beyond the edge", 0x100, 1030, true},
      {"on another root", 0x999, 500, true},
      {"back inside", 0x100, 1022, false},
  };
  static uint32_t realRoot;
  static int32_t realX;
  static int moves;
  auto savedPause = upcalls.pauseAtEdge;
  auto savedReal = upcalls.realPointerOf;
  auto savedMover = upcalls.movePointer;
  upcalls.pauseAtEdge = [] {};
  upcalls.realPointerOf = [](XHead *, uint32_t *root, int32_t *x, int32_t *y) {
    *root = realRoot;
    *x = realX;
    *y = 300;
    return true;
  };
  upcalls.movePointer = [](XClient *, XScreen *, int32_t, int32_t, bool) { ++moves; };
  XScreen *s = screen(".0");
  XHead *h = head(s, "A");
  ASSERT_EQ(sizeScreen(s, 2048, 768), nullptr);
  h->panStepX = 100;
  h->serverRoot = 0x100;
  XClient grabber{};
  XWindow confine{};
  displayContext->pointerGrab.client = &grabber;
  displayContext->pointerGrab.confineTo = &confine;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    realRoot = c.root;
    realX = c.x;
    moves = 0;
    h->logicalRect.x = 0;
    displayContext->pointerHead = h;
    processPointerPosition(h, 1023, 300, 0, true);
    EXPECT_EQ(h->logicalRect.x, c.pans ? 100 : 0);
    EXPECT_EQ(moves, c.pans ? 0 : 1);
  }
  upcalls.pauseAtEdge = savedPause;
  upcalls.realPointerOf = savedReal;
  upcalls.movePointer = savedMover;
}

// At start-up the pointer is moved, as any move of the proxy's own, to the
// centre of the first head of the first meta screen that takes it; a meta
// screen none of whose heads takes it passes it on to the next.
TEST_F(Heads, AtStartThePointerGoesToTheFirstMetaScreenThatTakesIt) {
  struct Move {
    XScreen *screen;
    int32_t x, y;
  };
  static std::vector<Move> moves;
  static XScreen *refusing; // its heads are not connected: the move finds none
  auto savedMover = upcalls.movePointer;
  upcalls.movePointer = [](XClient *client, XScreen *screen, int32_t x, int32_t y, bool noSimulation) {
    EXPECT_EQ(client, nullptr);
    EXPECT_TRUE(noSimulation);
    moves.push_back({screen, x, y});
    if (screen != refusing)
      pointerMoved(screen->heads, x, y, false);
  };
  XScreen *first = screen(".0"), *second = screen(".1");
  XHead *a = head(first, "A", 1024, 768);
  head(first, "B", 1024, 768);
  XHead *c = head(second, "C", 800, 600);
  a->logicalRect = {100, 0, 1024, 768};
  c->logicalRect = {0, 0, 800, 600};
  for (XHead *h : heads)
    h->display = nullptr; // no centre hint to write
  displayContext->pointerHead = c;

  moves.clear();
  refusing = nullptr;
  placeXPointerAtStart();
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].screen, first);
  EXPECT_EQ(moves[0].x, 100 + 512);
  EXPECT_EQ(moves[0].y, 384);
  EXPECT_EQ(displayContext->pointerHead, a);

  moves.clear();
  refusing = first;
  placeXPointerAtStart();
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[1].screen, second);
  EXPECT_EQ(moves[1].x, 400);
  EXPECT_EQ(moves[1].y, 300);
  EXPECT_EQ(displayContext->pointerHead, c);

  // No head takes it: the record still names one, the first.
  moves.clear();
  upcalls.movePointer = [](XClient *, XScreen *screen, int32_t x, int32_t y, bool) {
    moves.push_back({screen, x, y});
  };
  placeXPointerAtStart();
  EXPECT_EQ(moves.size(), 2u);
  EXPECT_EQ(displayContext->pointerHead, a);
  upcalls.movePointer = savedMover;
}

// A pointer pushing at the edge of a continuously following head with no
// neighbour there, polled while unconfined: the first push pauses once,
// then the head pans toward the point while the real pointer is still at
// or beyond the edge; each poll at the edge pans at once until the pointer
// is back inside, which makes the next push pause again.
TEST_F(Heads, PushingAtTheEdgeOfAFollowingHeadPausesOnceThenPans) {
  static int pauses, moves;
  static int32_t realX;
  auto savedPause = upcalls.pauseAtEdge;
  auto savedReal = upcalls.realPointerOf;
  auto savedMover = upcalls.movePointer;
  upcalls.pauseAtEdge = [] { ++pauses; };
  upcalls.realPointerOf = [](XHead *h, uint32_t *root, int32_t *x, int32_t *y) {
    *root = h->serverRoot;
    *x = realX;
    *y = 300;
    return true;
  };
  upcalls.movePointer = [](XClient *, XScreen *, int32_t, int32_t, bool) { ++moves; };
  XScreen *s = screen(".0");
  XHead *h = head(s, "A");
  ASSERT_EQ(sizeScreen(s, 3072, 768), nullptr);
  h->crossing = XCrossing{0, 0, 0, 0, 2600000, 1950000, 0, 0, 0, 0};
  h->panStepX = 100;
  h->serverRoot = 0x100;
  displayContext->pointerHead = h;
  auto poll = [&](int32_t x, int32_t real, uint16_t state = 0) {
    realX = real;
    processPointerPosition(h, x, 300, state, true);
  };

  struct Step {
    const char *name;
    int32_t x, real;    // polled, and where the real pointer is after the pause
    int pauses;         // so far
    int32_t logicalX;   // the head's place after the step
    int moves;          // so far
  } steps[] = {
      {"inside: nothing to do", 500, 500, 0, 0, 0},
      {"first push pauses, then pans", 1030, 1030, 1, 100, 0},
      {"still pushing: pans at once", 1030, 1030, 1, 200, 0},
      {"held on the edge pixel still pushes", 1024, 1023, 1, 300, 0},
      {"back inside", 500, 500, 1, 300, 0},
      {"a new push pauses again", 1030, 1030, 2, 400, 0},
      {"let go during the pause: no pan, the pointer stays at the edge", 1030, 1000, 2, 400, 1},
  };
  pauses = moves = 0;
  h->logicalRect.x = 0;
  for (const Step &st : steps) {
    SCOPED_TRACE(st.name);
    poll(st.x, st.real);
    EXPECT_EQ(pauses, st.pauses);
    EXPECT_EQ(h->logicalRect.x, st.logicalX);
    EXPECT_EQ(moves, st.moves);
  }

  // Heads that do not follow this push: no pause, the pointer is held at
  // the edge instead.
  struct Case {
    const char *name;
    uint8_t jump;
    uint16_t restrict, state;
    int32_t startX; // the head's place; at 2048 its right edge is the meta screen's
  } cases[] = {
      {"followPointerMode jump", 1, 0, 0, 0},
      {"restricted to control, not held", 0, ControlMask, 0, 0},
      {"the point lies beyond the meta screen", 0, 0, 0, 2048},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    h->jump = c.jump;
    h->panModifiers = c.restrict;
    h->logicalRect.x = c.startX;
    poll(500, 500); // inside: the next push would pause
    pauses = moves = 0;
    poll(1030, 1030, c.state);
    EXPECT_EQ(pauses, 0);
    EXPECT_EQ(h->logicalRect.x, c.startX);
    EXPECT_EQ(moves, 1);
  }
  // Restricted to control and held: it follows.
  h->jump = 0;
  h->panModifiers = ControlMask;
  h->logicalRect.x = 0;
  poll(500, 500);
  pauses = moves = 0;
  poll(1030, 1030, ControlMask);
  EXPECT_EQ(pauses, 1);
  EXPECT_EQ(h->logicalRect.x, 100);
  EXPECT_EQ(moves, 0);

  upcalls.pauseAtEdge = savedPause;
  upcalls.realPointerOf = savedReal;
  upcalls.movePointer = savedMover;
}
