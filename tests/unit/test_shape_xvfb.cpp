// The proxy's own window shapes against the real server: one seeded random
// sequence of shape changes (rectangles, offsets, combinations, bitmaps and
// their removal), moves and resizes runs on one Xvfb screen and on the
// proxy's tree. After every step each window's three shapes must hold the
// server's boxes, each window the same VisibilityNotify states, and the
// window the pointer finds at random points must be the server's.
#include "xserver_fixture.h"

#include "tree_model.h"

#include "Proxy/model/windowsearch.h"
#include "XToolkit/region.h"
#include "Xext/shape.h"

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

class ShapesAgainstXvfb : public XvfbSuite {};

using Boxes = std::vector<std::vector<int>>;

Boxes serverBoxes(Display *d, Window w, int kind, int *ordering) {
  int count = 0;
  XRectangle *r = XShapeGetRectangles(d, w, kind, &count, ordering);
  Boxes boxes;
  for (int i = 0; i < count; ++i)
    boxes.push_back({r[i].x, r[i].y, r[i].x + r[i].width, r[i].y + r[i].height});
  if (r)
    XFree(r);
  return boxes;
}

Boxes modelBoxes(const Region *region) {
  Boxes boxes;
  if (isRegionEmpty(region))
    return boxes;
  const RegionBox *b = regionBoxes(region);
  for (int i = 0; i < regionBoxCount(region); ++i)
    boxes.push_back({b[i].x1, b[i].y1, b[i].x2, b[i].y2});
  return boxes;
}

const Region *shapeOf(const XWindow *w, int kind) {
  return kind == ShapeBounding ? w->boundingShape : kind == ShapeClip ? w->clipShape : w->inputShape;
}

TEST_F(ShapesAgainstXvfb, RandomChangesGiveTheServersShapesVisibilityAndPointerWindow) {
  Display *d = XOpenDisplay((xvfb->name + ".0").c_str());
  ASSERT_NE(d, nullptr);
  int shapeEvent, shapeError;
  ASSERT_TRUE(XShapeQueryExtension(d, &shapeEvent, &shapeError));
  const int width = DisplayWidth(d, 0), height = DisplayHeight(d, 0);
  Window serverRoot = RootWindow(d, 0);

  TreeModel model;
  ASSERT_TRUE(model.start(width, height));
  std::mt19937 random(20261227);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };

  // Windows: some top-level, some nested, all mapped, of several borders.
  std::vector<Window> &server = model.server;
  std::vector<XWindow *> &mine = model.mine;
  std::map<Window, size_t> &indexOfServer = model.indexOfServer;
  std::map<uint32_t, size_t> &indexOfModel = model.indexOfModel;
  for (int i = 0; i < 10; ++i) {
    int parent = i >= 6 ? pick(6) : -1;
    int x = pick(width / 2), y = pick(height / 2), w = 40 + pick(300), h = 40 + pick(250), bw = pick(4);
    if (parent >= 0)
      x /= 4, y /= 4;
    XSetWindowAttributes a{};
    a.event_mask = VisibilityChangeMask;
    Window sw = XCreateWindow(d, parent < 0 ? serverRoot : server[parent], x, y, w, h, bw, CopyFromParent,
                              InputOutput, CopyFromParent, CWEventMask, &a);
    uint32_t id = 1u << 20 | static_cast<uint32_t>(i + 1);
    XWindow *mw = CreateWindow(id, parent < 0 ? model.root : mine[parent], x, y, w, h, bw, InputOutput, 0, nullptr);
    ASSERT_NE(mw, nullptr);
    ASSERT_TRUE(AddResource(id, resourceWindow, mw));
    model.add(sw, mw);
  }
  for (size_t i = 0; i < server.size(); ++i) {
    XMapWindow(d, server[i]);
    MapWindow(mine[i], nullptr);
  }
  // A bitmap of two ellipses for the shapes only the server computes.
  Pixmap bitmap = XCreatePixmap(d, serverRoot, 90, 70, 1);
  GC gc = XCreateGC(d, bitmap, 0, nullptr);
  XSetForeground(d, gc, 0);
  XFillRectangle(d, bitmap, gc, 0, 0, 90, 70);
  XSetForeground(d, gc, 1);
  XFillArc(d, bitmap, gc, 0, 0, 50, 70, 0, 360 * 64);
  XFillArc(d, bitmap, gc, 45, 10, 45, 50, 0, 360 * 64);

  auto collectServer = [&]() { return model.serverVisibility(d); };
  auto collectModel = [&]() { return model.modelVisibility(); };
  ASSERT_EQ(collectServer(), collectModel()) << "mapping";

  std::map<std::string, int> kinds;
  size_t readBacks = 0, shapedCompared = 0;
  for (int step = 0; step < 400; ++step) {
    size_t i = static_cast<size_t>(pick(static_cast<int>(server.size())));
    uint8_t kind = static_cast<uint8_t>(pick(3)), operation = static_cast<uint8_t>(pick(5));
    int16_t dx = static_cast<int16_t>(pick(41) - 20), dy = static_cast<int16_t>(pick(41) - 20);
    int what = pick(10);
    std::string label;
    bool done = true;
    if (what <= 3) {
      std::vector<xRectangle> rectangles(static_cast<size_t>(pick(5)));
      std::vector<XRectangle> xr;
      for (xRectangle &r : rectangles) {
        r = {static_cast<int16_t>(pick(300) - 20), static_cast<int16_t>(pick(250) - 20),
             static_cast<uint16_t>(pick(120)), static_cast<uint16_t>(pick(100))};
        xr.push_back({r.x, r.y, r.width, r.height});
      }
      XShapeCombineRectangles(d, server[i], kind, dx, dy, xr.data(), static_cast<int>(xr.size()), operation,
                              Unsorted);
      done = shapeXWindowByRectangles(mine[i], kind, operation, dx, dy, rectangles.data(),
                                      static_cast<uint32_t>(rectangles.size()), Unsorted, nullptr);
      label = "rectangles";
    } else if (what == 4) {
      XShapeOffsetShape(d, server[i], kind, dx, dy);
      done = offsetXWindowShape(mine[i], kind, dx, dy, nullptr);
      label = "offset";
    } else if (what == 5) {
      size_t j = static_cast<size_t>(pick(static_cast<int>(server.size())));
      uint8_t sourceKind = static_cast<uint8_t>(pick(3));
      XShapeCombineShape(d, server[i], kind, dx, dy, server[j], sourceKind, operation);
      done = combineXWindowShape(mine[i], kind, operation, dx, dy, mine[j], sourceKind, nullptr);
      label = "combine";
    } else if (what == 6) {
      bool withBitmap = pick(3) != 0;
      XShapeCombineMask(d, server[i], kind, dx, dy, withBitmap ? bitmap : None, operation);
      done = shapeXWindowByMask(mine[i], kind, operation, withBitmap, nullptr);
      label = withBitmap ? "mask" : "no mask";
    } else if (what == 7) {
      // A resize: shapes stay, the default ones follow the new size.
      unsigned w = 40 + static_cast<unsigned>(pick(300)), h = 40 + static_cast<unsigned>(pick(250));
      XResizeWindow(d, server[i], w, h);
      uint32_t values[] = {w, h};
      ASSERT_EQ(ConfigureWindow(mine[i], CWWidth | CWHeight, values, nullptr), 0);
      label = "resize";
    } else {
      int x = pick(width / 2), y = pick(height / 2);
      XMoveWindow(d, server[i], x, y);
      uint32_t values[] = {static_cast<uint32_t>(x), static_cast<uint32_t>(y)};
      ASSERT_EQ(ConfigureWindow(mine[i], CWX | CWY, values, nullptr), 0);
      label = "move";
    }
    ++kinds[label];
    if (!done) {
      // What the module does: the server's answer becomes the proxy's shape.
      uint16_t change = awaitXWindowShape(mine[i], kind);
      XSync(d, False);
      int ordering = 0;
      Boxes boxes = serverBoxes(d, server[i], kind, &ordering);
      std::vector<xRectangle> rectangles;
      for (auto &b : boxes)
        rectangles.push_back({static_cast<int16_t>(b[0]), static_cast<int16_t>(b[1]),
                              static_cast<uint16_t>(b[2] - b[0]), static_cast<uint16_t>(b[3] - b[1])});
      ASSERT_TRUE(takeXWindowShape(mine[i], kind, change, rectangles.data(),
                                   static_cast<uint32_t>(rectangles.size()), static_cast<uint8_t>(ordering),
                                   nullptr));
      ++readBacks;
    }
    ASSERT_EQ(collectServer(), collectModel()) << "step " << step << ": " << label << " window " << i
                                                << " kind " << int(kind) << " operation " << int(operation);
    for (size_t k = 0; k < server.size(); ++k) {
      Bool bounding, clip;
      int bx, by, cx, cy;
      unsigned bw, bh, cw, ch;
      XShapeQueryExtents(d, server[k], &bounding, &bx, &by, &bw, &bh, &clip, &cx, &cy, &cw, &ch);
      ASSERT_EQ(bounding != 0, mine[k]->boundingShape != nullptr) << "step " << step << " window " << k;
      ASSERT_EQ(clip != 0, mine[k]->clipShape != nullptr) << "step " << step << " window " << k;
      for (int s = ShapeBounding; s <= ShapeInput; ++s) {
        int ordering;
        Boxes expected = serverBoxes(d, server[k], s, &ordering);
        if (const Region *shape = shapeOf(mine[k], s)) {
          ASSERT_EQ(modelBoxes(shape), expected) << "step " << step << " " << label << " window " << k
                                                 << " kind " << s;
          ++shapedCompared;
        }
      }
    }
    // The window the pointer finds at a few points.
    for (int n = 0; n < 3; ++n) {
      int x = pick(width * 3 / 4), y = pick(height * 3 / 4);
      XWarpPointer(d, None, serverRoot, 0, 0, 0, 0, x, y);
      Window r, child;
      int rx, ry, wx, wy;
      unsigned mask;
      XQueryPointer(d, serverRoot, &r, &child, &rx, &ry, &wx, &wy, &mask);
      // The deepest window the server finds, from the root down.
      Window deepest = None;
      for (Window under = child; under != None;) {
        deepest = under;
        Window next = None;
        XQueryPointer(d, under, &r, &next, &rx, &ry, &wx, &wy, &mask);
        under = next;
      }
      XWindow *found = findXWindowByPosition(model.root, x, y);
      ASSERT_TRUE(deepest == None || indexOfServer.count(deepest)) << "a window not made here: " << deepest;
      ASSERT_TRUE(found == model.root || indexOfModel.count(found->id));
      size_t expected = deepest == None ? SIZE_MAX : indexOfServer.at(deepest);
      size_t got = found == model.root ? SIZE_MAX : indexOfModel.at(found->id);
      ASSERT_EQ(got, expected) << "step " << step << " " << label << " at " << x << "," << y;
    }
  }
  for (const char *k : {"rectangles", "offset", "combine", "mask", "no mask", "resize", "move"})
    EXPECT_GT(kinds[k], 5) << k;
  EXPECT_GT(readBacks, 10u);
  EXPECT_GT(shapedCompared, 1000u);

  XFreeGC(d, gc);
  XFreePixmap(d, bitmap);
  XCloseDisplay(d);
}

} // namespace
