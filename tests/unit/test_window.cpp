// The test library first: the X headers behind the server record define None.
#include <gtest/gtest.h>

#include "Proxy/model/upcalls.h"
#include "Proxy/model/window.h"

#include "Proxy/model/context.h"
#include "Proxy/model/grab.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/translate.h"
#include "Proxy/model/xclient.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/requests/requests.h"

#include <X11/X.h>

#include <algorithm>
#include <map>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

namespace {

// A meta screen with its root and the windows of client 1.
class WindowTree : public ::testing::Test {
protected:
  XScreen screen{};
  XWindow *root = nullptr;
  uint32_t nextId = 1;
  // Each visibility change: the window, its visibility, whose request made it.
  using Notice = std::tuple<uint32_t, uint8_t, XClient *>;
  std::vector<Notice> notified;

  static inline WindowTree *current;
  static void recordVisibility(XWindow *w, XClient *requester) {
    current->notified.push_back({w->id, w->visibility, requester});
  }

  void SetUp() override { begin(2048, 768); }
  void begin(uint32_t width, uint32_t height) {
    screen.rect = {0, 0, width, height};
    screen.rootWindow = 0x20;
    displayContext->screens = &screen;
    displayContext->screenCount = 1;
    displayContext->focusWindow = PointerRoot;
    ASSERT_TRUE(InitClientResources(1));
    root = createRootWindowRecord(&screen, screen.rootWindow);
    ASSERT_NE(root, nullptr);
    current = this;
    upcalls.visibilityChanged = recordVisibility;
  }
  void TearDown() override {
    upcalls.visibilityChanged = nullptr;
    pointerUngrabbed(xPointerDevice, nullptr, CurrentTime);
    keyboardUngrabbed(xKeyboardDevice, nullptr, CurrentTime);
    resetDisplayContext();
  }
  XWindow *make(XWindow *parent, int32_t x, int32_t y, uint32_t w, uint32_t h, uint32_t bw = 0,
                bool map = true, uint8_t cls = InputOutput) {
    uint32_t id = 1u << 20 | nextId++;
    XWindow *window = CreateWindow(id, parent, x, y, w, h, bw, cls, 0, nullptr);
    EXPECT_NE(window, nullptr);
    EXPECT_TRUE(AddResource(id, resourceWindow, window));
    if (map)
      MapWindow(window, nullptr);
    return window;
  }
  // x1, y1, x2, y2 of a region's extents.
  static std::vector<int> extents(const Region &r) {
    RegionBox b = miRegionExtents(&r);
    return {b.x1, b.y1, b.x2, b.y2};
  }
  std::vector<XWindow *> order(XWindow *parent) {
    std::vector<XWindow *> out;
    for (XWindow *w = parent->firstChild; w; w = w->nextSib)
      out.push_back(w);
    return out;
  }
};


TEST_F(WindowTree, SizesAreClippedByTheParent) {
  XWindow *parent = make(root, 100, 100, 200, 200);
  XWindow *child = make(parent, 150, 150, 100, 100, 5);
  EXPECT_EQ(child->x, 255);
  EXPECT_EQ(child->y, 255);
  EXPECT_EQ(extents(child->winSize), (std::vector<int>{255, 255, 300, 300}));
  EXPECT_EQ(extents(child->borderSize), (std::vector<int>{250, 250, 300, 300}));
  // A child wholly outside its parent has nothing and is fully obscured.
  XWindow *outside = make(parent, 300, 0, 10, 10);
  EXPECT_TRUE(isRegionEmpty(&outside->winSize));
  EXPECT_EQ(outside->visibility, xVisibilityFullyObscured);
  // The parent's clip list leaves out its children's borders.
  EXPECT_TRUE(isRectInRegion(250, 250, 50, 50, &parent->clipList) == regionOut);
  EXPECT_TRUE(isRectInRegion(100, 100, 150, 150, &parent->clipList) == regionIn);
}

TEST_F(WindowTree, WideWindowsDoNotWrap) {
  TearDown();
  begin(65535, 768);
  XWindow *wide = make(root, 0, 0, 40000, 100);
  EXPECT_EQ(extents(wide->winSize), (std::vector<int>{0, 0, 32767, 100}));
  // Nested offsets past the 16-bit range stay positive.
  XWindow *far = make(wide, 30000, 10, 9000, 20);
  XWindow *farther = make(far, 5000, 0, 100, 10);
  EXPECT_EQ(farther->x, 35000);
  EXPECT_TRUE(isRegionEmpty(&farther->winSize));
  EXPECT_EQ(extents(far->winSize), (std::vector<int>{30000, 10, 32767, 30}));
}

TEST_F(WindowTree, GravityOnResizeAndUnmapGravity) {
  // The parent grows by 60 x 40 and moves by (7, 3); each child starts at
  // origin (10, 20).
  struct Case {
    uint8_t gravity;
    int32_t originX, originY;
  } cases[] = {
      {NorthWestGravity, 10, 20}, {NorthGravity, 40, 20},  {NorthEastGravity, 70, 20},
      {WestGravity, 10, 40},      {CenterGravity, 40, 40}, {EastGravity, 70, 40},
      {SouthWestGravity, 10, 60}, {SouthGravity, 40, 60},  {SouthEastGravity, 70, 60},
      {StaticGravity, 3, 17},
  };
  XWindow *parent = make(root, 100, 100, 200, 100);
  std::vector<XWindow *> children;
  for (const Case &c : cases) {
    XWindow *child = make(parent, 10, 20, 5, 5);
    child->winGravity = c.gravity;
    children.push_back(child);
  }
  XWindow *gone = make(parent, 10, 20, 5, 5);
  gone->winGravity = UnmapGravity;
  uint32_t values[] = {107, 103, 260, 140};
  EXPECT_EQ(ConfigureWindow(parent, CWX | CWY | CWWidth | CWHeight, values, nullptr), 0);
  for (size_t i = 0; i < children.size(); ++i) {
    EXPECT_EQ(children[i]->originX, cases[i].originX) << int(cases[i].gravity);
    EXPECT_EQ(children[i]->originY, cases[i].originY) << int(cases[i].gravity);
    EXPECT_EQ(children[i]->x, 107 + cases[i].originX);
    EXPECT_TRUE(children[i]->mapped);
  }
  EXPECT_FALSE(gone->mapped);
  EXPECT_EQ(gone->visibility, xVisibilityNotViewable);
  // A shrink moves by the negative half, truncated as the protocol's C does.
  uint32_t narrower[] = {199};
  EXPECT_EQ(ConfigureWindow(parent, CWWidth, narrower, nullptr), 0);
  EXPECT_EQ(children[1]->originX, 40 - 30);
  // A move alone leaves the children's origins.
  uint32_t moved[] = {0};
  EXPECT_EQ(ConfigureWindow(parent, CWX, moved, nullptr), 0);
  EXPECT_EQ(children[9]->originX, 3);
  EXPECT_EQ(children[9]->x, 3);
}

TEST_F(WindowTree, ConfigureErrors) {
  XWindow *a = make(root, 0, 0, 10, 10);
  XWindow *b = make(root, 0, 0, 10, 10);
  XWindow *inner = make(a, 0, 0, 5, 5);
  XWindow *inputOnly = make(root, 0, 0, 10, 10, 0, true, InputOnly);
  struct Case {
    XWindow *window;
    uint32_t mask;
    std::vector<uint32_t> values;
    uint8_t error;
  } cases[] = {
      {a, CWWidth, {0}, BadValue},
      {a, CWHeight, {0}, BadValue},
      {a, CWSibling, {b->id}, BadMatch},
      {a, CWSibling | CWStackMode, {0x7777, Above}, BadWindow},
      {a, CWSibling | CWStackMode, {a->id, Above}, BadMatch},
      {a, CWSibling | CWStackMode, {inner->id, Above}, BadMatch},
      {a, CWStackMode, {5}, BadValue},
      {a, 0x80, {1}, BadValue},
      {inputOnly, CWBorderWidth, {1}, BadMatch},
      {a, CWSibling | CWStackMode, {b->id, Below}, Success},
      {root, CWX, {5}, Success},
  };
  for (const Case &c : cases)
    EXPECT_EQ(ConfigureWindow(c.window, c.mask, c.values.data(), nullptr), c.error)
        << std::hex << c.mask;
  EXPECT_EQ(root->x, 0); // a root window changes nothing
}

TEST_F(WindowTree, StackModes) {
  // Top to bottom: a, b, c. a and b overlap, c lies apart from both.
  struct Case {
    const char *what;
    int window;  // 0 a, 1 b, 2 c
    uint8_t mode;
    int sibling; // -1 none
    std::vector<int> order;
  } cases[] = {
      {"Above", 2, Above, -1, {2, 0, 1}},        {"Above b", 2, Above, 1, {0, 2, 1}},
      {"Below", 0, Below, -1, {1, 2, 0}},        {"Below b", 0, Below, 1, {1, 0, 2}},
      {"TopIf covered", 1, TopIf, -1, {1, 0, 2}}, {"TopIf apart", 2, TopIf, -1, {0, 1, 2}},
      {"TopIf a", 1, TopIf, 0, {1, 0, 2}},      {"TopIf c", 1, TopIf, 2, {0, 1, 2}},
      {"BottomIf", 0, BottomIf, -1, {1, 2, 0}}, {"BottomIf apart", 2, BottomIf, -1, {0, 1, 2}},
      {"BottomIf b", 0, BottomIf, 1, {1, 2, 0}}, {"BottomIf c", 0, BottomIf, 2, {0, 1, 2}},
      {"Opposite over", 1, Opposite, -1, {1, 0, 2}}, {"Opposite under", 0, Opposite, -1, {1, 2, 0}},
      {"Opposite apart", 2, Opposite, -1, {0, 1, 2}}, {"Opposite a", 1, Opposite, 0, {1, 0, 2}},
      {"Opposite b", 0, Opposite, 1, {1, 2, 0}}, {"Opposite c", 0, Opposite, 2, {0, 1, 2}},
  };
  for (const Case &c : cases) {
    TearDown();
    SetUp();
    XWindow *w[3];
    w[2] = make(root, 500, 500, 50, 50);
    w[1] = make(root, 0, 0, 100, 100);
    w[0] = make(root, 50, 50, 100, 100);
    std::vector<uint32_t> values;
    uint32_t mask = CWStackMode;
    if (c.sibling >= 0) {
      mask |= CWSibling;
      values.push_back(w[c.sibling]->id);
    }
    values.push_back(c.mode);
    EXPECT_EQ(ConfigureWindow(w[c.window], mask, values.data(), nullptr), 0) << c.what;
    std::vector<XWindow *> expected;
    for (int i : c.order)
      expected.push_back(w[i]);
    EXPECT_EQ(order(root), expected) << c.what;
  }
}

// The changes name the client whose request made them: its answers from the
// servers must reach the others before their VisibilityNotify.
TEST_F(WindowTree, RaisingOverACoveringSiblingNotifiesBothOnce) {
  XClient requester{};
  XWindow *below = make(root, 0, 0, 100, 100);
  XWindow *over = make(root, 50, 50, 100, 100);
  XWindow *third = make(root, 0, 0, 100, 100);
  EXPECT_EQ(below->visibility, xVisibilityFullyObscured);
  EXPECT_EQ(over->visibility, xVisibilityPartiallyObscured);
  notified.clear();
  uint32_t values[] = {Above};
  EXPECT_EQ(ConfigureWindow(over, CWStackMode, values, &requester), 0);
  std::vector<Notice> expected = {{over->id, xVisibilityUnobscured, &requester},
                                  {third->id, xVisibilityPartiallyObscured, &requester}};
  EXPECT_EQ(notified, expected);
  // A client's DestroyWindow uncovers what lay below in its name.
  notified.clear();
  DestroyWindow(over, &requester);
  expected = {{third->id, xVisibilityUnobscured, &requester}};
  EXPECT_EQ(notified, expected);
  // Freeing, as for a departing client, is no client's request.
  notified.clear();
  FreeResource(third->id, 0);
  expected = {{below->id, xVisibilityUnobscured, nullptr}};
  EXPECT_EQ(notified, expected);
}

TEST_F(WindowTree, ReparentIntoOwnInferiorIsBadMatch) {
  XWindow *a = make(root, 0, 0, 100, 100);
  XWindow *child = make(a, 0, 0, 50, 50);
  XWindow *grandchild = make(child, 0, 0, 10, 10);
  EXPECT_EQ(ReparentWindow(a, child, 0, 0, nullptr), BadMatch);
  EXPECT_EQ(ReparentWindow(a, grandchild, 0, 0, nullptr), BadMatch);
  EXPECT_EQ(ReparentWindow(a, a, 0, 0, nullptr), BadMatch);
  XWindow *b = make(root, 300, 300, 100, 100, 0, true, InputOnly);
  EXPECT_EQ(ReparentWindow(a, b, 0, 0, nullptr), BadMatch); // InputOutput into InputOnly
  // A legal move keeps the subtree together and mapped.
  XWindow *c = make(root, 300, 300, 100, 100);
  EXPECT_EQ(ReparentWindow(child, c, 5, 6, nullptr), 0);
  EXPECT_EQ(child->parent, c);
  EXPECT_EQ(c->firstChild, child);
  EXPECT_EQ(grandchild->x, 305);
  EXPECT_TRUE(grandchild->viewable);
  EXPECT_EQ(a->firstChild, nullptr);
}

TEST_F(WindowTree, UnmappingTheGrabWindowOrAnAncestorEndsTheGrab) {
  XWindow *top = make(root, 0, 0, 100, 100);
  XWindow *grab = make(top, 0, 0, 50, 50);
  XWindow *confine = make(root, 200, 200, 50, 50);
  XClient record{};
  record.fd = -1;
  XClient *client = &record; // named in the hints
  for (XWindow *unmapped : {grab, top}) {
    MapWindow(top, nullptr);
    MapWindow(grab, nullptr);
    ASSERT_TRUE(keyboardGrabbed(xKeyboardDevice, client, grab->id, false, GrabModeAsync,
                                GrabModeAsync, 0, 0, false));
    ASSERT_TRUE(pointerGrabbed(xPointerDevice, client, grab->id, 0, false, 0, GrabModeAsync,
                               GrabModeSync, nullptr, 0, false));
    EXPECT_EQ(displayContext->keyboardGrab.freezeMode, xFreezePointerGrab);
    UnmapWindow(unmapped, nullptr, false);
    EXPECT_EQ(displayContext->pointerGrab.client, nullptr);
    EXPECT_EQ(displayContext->keyboardGrab.client, nullptr);
    // The keyboard frozen by the pointer grab thaws with it.
    EXPECT_EQ(displayContext->keyboardGrab.freezeMode, xFreezeNone);
  }
  // The confine-to window going ends the grab as well; a grab on an unmapped
  // window is refused.
  MapWindow(top, nullptr);
  ASSERT_TRUE(pointerGrabbed(xPointerDevice, client, top->id, confine->id, false, 0,
                             GrabModeAsync, GrabModeAsync, nullptr, 0, false));
  UnmapWindow(confine, nullptr, false);
  EXPECT_EQ(displayContext->pointerGrab.client, nullptr);
  EXPECT_FALSE(pointerGrabbed(xPointerDevice, client, confine->id, 0, false, 0, GrabModeAsync,
                              GrabModeAsync, nullptr, 0, false));
}

TEST_F(WindowTree, FocusReverts) {
  XWindow *top = make(root, 0, 0, 100, 100);
  XWindow *middle = make(top, 0, 0, 50, 50);
  XWindow *focus = make(middle, 0, 0, 10, 10);
  struct Case {
    uint32_t revertTo;
    bool destroy;
    bool toMiddle;
    uint32_t focus, revertAfter;
  } cases[] = {
      {RevertToNone, false, false, None, RevertToNone},
      {RevertToPointerRoot, false, false, PointerRoot, RevertToPointerRoot},
      {RevertToParent, false, true, 0, RevertToNone},
      {RevertToParent, true, true, 0, RevertToNone},
  };
  for (const Case &c : cases) {
    displayContext->focusWindow = focus->id;
    displayContext->focusRevertTo = c.revertTo;
    if (c.destroy) {
      FreeResource(focus->id, 0);
    } else {
      UnmapWindow(focus, nullptr, false);
      MapWindow(focus, nullptr);
    }
    EXPECT_EQ(displayContext->focusWindow, c.toMiddle ? middle->id : c.focus) << c.revertTo;
    EXPECT_EQ(displayContext->focusRevertTo, c.revertAfter);
  }
  // Unmapping an ancestor reverts to the nearest ancestor still realized.
  XWindow *deep = make(middle, 0, 0, 5, 5);
  displayContext->focusWindow = deep->id;
  displayContext->focusRevertTo = RevertToParent;
  UnmapWindow(middle, nullptr, false);
  EXPECT_EQ(displayContext->focusWindow, top->id);
}

TEST_F(WindowTree, GetImageGeometry) {
  XWindow *w = make(root, 10, 10, 100, 50, 2);
  XWindow *hidden = make(root, 10, 10, 100, 50, 0, false);
  EXPECT_TRUE(isGetImageGeometryValid(w->id, 0, 0, 100, 50));
  EXPECT_TRUE(isGetImageGeometryValid(w->id, -2, -2, 104, 54)); // the border counts
  EXPECT_FALSE(isGetImageGeometryValid(w->id, 0, 0, 103, 50));
  EXPECT_FALSE(isGetImageGeometryValid(w->id, -20, 0, 10, 10)); // off the screen
  EXPECT_FALSE(isGetImageGeometryValid(w->id, 0, 0, 0, 5));
  EXPECT_FALSE(isGetImageGeometryValid(hidden->id, 0, 0, 10, 10));
}

TEST_F(WindowTree, CirculateAndDestroySubwindows) {
  XWindow *c = make(root, 0, 0, 100, 100);
  XWindow *b = make(root, 50, 50, 100, 100);
  XWindow *a = make(root, 500, 500, 10, 10); // overlaps nothing
  // RaiseLowest: the lowest mapped window that something covers.
  EXPECT_EQ(CirculateWindow(root, RaiseLowest, nullptr), 0);
  EXPECT_EQ(order(root), (std::vector<XWindow *>{c, a, b}));
  // LowerHighest: the highest that covers something.
  EXPECT_EQ(CirculateWindow(root, LowerHighest, nullptr), 0);
  EXPECT_EQ(order(root), (std::vector<XWindow *>{a, b, c}));
  uint32_t ids[] = {a->id, b->id, c->id};
  DestroySubwindows(root, nullptr);
  EXPECT_EQ(root->firstChild, nullptr);
  for (uint32_t id : ids)
    EXPECT_EQ(findXWindow(id), nullptr);
}

// Mapping, unmapping and destroying a window recompute only what it
// covers or uncovers; the clip lists, border clips and visibilities must be
// those of recomputing the whole tree, and every visibility change must
// have been told. Random overlapping windows, borders, nested children,
// unmapped and input-only windows.
TEST_F(WindowTree, ChangesGiveTheClipsOfTheWholeRecomputation) {
  auto boxes = [](const Region &r) {
    std::vector<int> out;
    const RegionBox *b = regionBoxes(&r);
    for (int i = 0; i < regionBoxCount(&r); ++i)
      out.insert(out.end(), {b[i].x1, b[i].y1, b[i].x2, b[i].y2});
    return out;
  };
  for (unsigned seed = 1; seed <= 6; ++seed) {
    std::mt19937 random(seed);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    XWindow *parent = make(root, 20, 30, 300, 200, 1);
    ASSERT_TRUE(parent->viewable);
    std::vector<XWindow *> all{parent};
    for (int i = 0; i < 60; ++i) {
      XWindow *into = pick(4) == 0 && all.size() > 1 ? all[1 + pick(static_cast<int>(all.size()) - 1)]
                                                      : parent;
      all.push_back(make(into, pick(320) - 10, pick(220) - 10, 1 + pick(80), 1 + pick(60), pick(3),
                         false, pick(10) == 0 ? InputOnly : InputOutput));
    }
    int partly = 0, uncovered = 0;
    for (int step = 0; step < 150 && all.size() > 1; ++step) {
      size_t k = 1 + static_cast<size_t>(pick(static_cast<int>(all.size()) - 1));
      XWindow *w = all[k];
      int action = pick(8);
      if (action < 5) {
        MapWindow(w, nullptr);
      } else if (action < 7) {
        uncovered += w->viewable;
        UnmapWindow(w, nullptr, false);
      } else {
        uncovered += w->viewable;
        // The window and its inferiors go.
        std::vector<XWindow *> left;
        for (XWindow *x : all)
          if (x != w && !isXWindowInferior(x, w))
            left.push_back(x);
        DestroyWindow(w, nullptr);
        all = left;
      }
      using Clips = std::tuple<std::vector<int>, std::vector<int>, uint8_t>;
      std::map<uint32_t, Clips> changed;
      for (XWindow *x : all)
        changed[x->id] = {boxes(x->clipList), boxes(x->borderClip), x->visibility};
      size_t notices = notified.size();
      validateXWindowChildren(root, nullptr);
      for (XWindow *x : all)
        ASSERT_EQ(changed[x->id], (Clips{boxes(x->clipList), boxes(x->borderClip), x->visibility}))
            << "seed " << seed << " step " << step << " window " << x->id;
      EXPECT_EQ(notified.size(), notices) << "the change told every visibility change";
      for (XWindow *x : all)
        partly += x->visibility == VisibilityPartiallyObscured;
    }
    // The windows did cover each other, and went from over others.
    EXPECT_GT(partly, 100);
    EXPECT_GT(uncovered, 10);
    DestroyWindow(parent, nullptr);
  }
}

} // namespace
