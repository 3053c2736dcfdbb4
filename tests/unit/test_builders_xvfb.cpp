// The request builders against a real Xvfb: each request is built, queued
// on an X library connection and judged by what the server then holds.
// Where the X library has a call for the same request, its twin made from
// the same values must leave the server in the same state (window
// attributes, geometry and stacking, pixels drawn with a GC, cursor
// images); the rest is checked against the protocol's meaning of the
// request.
#include "xserver_fixture.h"

#include "Base/base.h"
#include "Proxy/wire/xbuilders.h"
#include "Proxy/wire/xprotocol.h"
#include "XToolkit/jixlib.h"
#include "XToolkit/misc.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Keeps every request a builder asks room for; `send` queues them on a
// display in order.
struct KeptRequests {
  std::vector<Bytes> requests;

  XRequestWriter writer() { return {reserve, toWord(this)}; }
  static uint8_t *reserve(Word context, uint8_t major, uint8_t second, uint32_t length) {
    Bytes &r = fromWord<KeptRequests>(context)->requests.emplace_back(length, 0xee);
    r[0] = major;
    r[1] = second;
    storeField<uint16_t>(r.data() + 2, static_cast<uint16_t>(length / 4));
    return r.data();
  }
  bool send(Display *d) {
    bool ok = true;
    for (const Bytes &r : requests)
      ok = jixQueueRequest(d, r.data(), r.size()) && ok;
    requests.clear();
    return ok;
  }
};

// A writer that has no room: a builder must then write nothing.
uint8_t *noRoom(Word, uint8_t, uint8_t, uint32_t) { return nullptr; }

struct SeenError {
  int code, major;
};
std::vector<SeenError> *seenErrors;
int keepError(Display *, XErrorEvent *e) {
  seenErrors->push_back({e->error_code, e->request_code});
  return 0;
}

std::string describe(const std::vector<SeenError> &errors) {
  std::string s;
  for (const SeenError &e : errors)
    s += "error " + std::to_string(e.code) + " in request " + std::to_string(e.major) + "; ";
  return s;
}

// A raw request of the test's own: the fixed part, then items.
struct RawRequest {
  Bytes bytes;
  RawRequest(uint8_t major, uint8_t second, uint16_t fixedSize) : bytes(fixedSize, 0) {
    bytes[0] = major;
    bytes[1] = second;
  }
  template <class T> RawRequest &set(uint16_t offset, T value) {
    storeField<T>(bytes.data() + offset, value);
    return *this;
  }
  RawRequest &item(std::initializer_list<int16_t> fields) {
    for (int16_t f : fields) {
      bytes.resize(bytes.size() + sizeof f);
      storeField<int16_t>(bytes.data() + bytes.size() - sizeof f, f);
    }
    return *this;
  }
  RawRequest &text(const char *s) {
    bytes.insert(bytes.end(), s, s + strlen(s));
    return *this;
  }
  void queue(Display *d) {
    bytes.resize((bytes.size() + 3) & ~size_t{3}, 0);
    storeField<uint16_t>(bytes.data() + 2, static_cast<uint16_t>(bytes.size() / 4));
    jixQueueRequest(d, bytes.data(), bytes.size());
  }
};

XWindowAttributeRecord recordOf(const XSetWindowAttributes &a) {
  auto w = [](unsigned long v) { return static_cast<uint32_t>(v); };
  return {w(a.background_pixmap), w(a.background_pixel), w(a.border_pixmap), w(a.border_pixel),
          w(a.bit_gravity),       w(a.win_gravity),      w(a.backing_store), w(a.backing_planes),
          w(a.backing_pixel),     w(a.save_under),       w(a.event_mask),    w(a.do_not_propagate_mask),
          w(a.override_redirect), w(a.colormap),         w(a.cursor)};
}

XGCValueRecord recordOf(const XGCValues &v) {
  auto w = [](long value) { return static_cast<uint32_t>(value); };
  XGCValueRecord r{};
  r.function = w(v.function);
  r.planeMask = w(static_cast<long>(v.plane_mask));
  r.foreground = w(static_cast<long>(v.foreground));
  r.background = w(static_cast<long>(v.background));
  r.lineWidth = w(v.line_width);
  r.lineStyle = w(v.line_style);
  r.capStyle = w(v.cap_style);
  r.joinStyle = w(v.join_style);
  r.fillStyle = w(v.fill_style);
  r.fillRule = w(v.fill_rule);
  r.arcMode = w(v.arc_mode);
  r.tile = w(static_cast<long>(v.tile));
  r.stipple = w(static_cast<long>(v.stipple));
  r.tileStippleX = w(v.ts_x_origin);
  r.tileStippleY = w(v.ts_y_origin);
  r.font = w(static_cast<long>(v.font));
  r.subwindowMode = w(v.subwindow_mode);
  r.graphicsExposures = w(v.graphics_exposures);
  r.clipX = w(v.clip_x_origin);
  r.clipY = w(v.clip_y_origin);
  r.clipMask = w(static_cast<long>(v.clip_mask));
  r.dashOffset = w(v.dash_offset);
  r.dashes = static_cast<int8_t>(v.dashes);
  return r;
}

class BuildersAgainstXvfb : public XvfbSuite {
protected:
  Display *d = nullptr;
  Window root = 0;
  KeptRequests kept;
  std::vector<SeenError> errors;
  XErrorHandler savedHandler = nullptr;

  void SetUp() override {
    d = XOpenDisplay(xvfb->name.c_str());
    ASSERT_NE(d, nullptr);
    root = DefaultRootWindow(d);
    seenErrors = &errors;
    savedHandler = XSetErrorHandler(keepError);
    // A plain root, so that what windows show does not depend on where
    // they stand over the root's pattern.
    XSetWindowBackground(d, root, BlackPixel(d, 0));
    XClearWindow(d, root);
    XSync(d, False);
  }
  void TearDown() override {
    if (d)
      XCloseDisplay(d);
    XSetErrorHandler(savedHandler);
  }
  // Sends what the builders wrote and waits until the server has done it;
  // the errors it answered stay in `errors`.
  void flush() {
    EXPECT_TRUE(kept.send(d));
    XSync(d, False);
  }
  void expectNoErrors() {
    XSync(d, False);
    EXPECT_TRUE(errors.empty()) << describe(errors);
    errors.clear();
  }
  // Ids of the connection's range, from its top down: the library takes
  // its own from the bottom up.
  uint32_t newId() {
    uint32_t mask = static_cast<uint32_t>(getXIDResourceMask(d));
    return static_cast<uint32_t>(getXIDBaseMask(d)) | (mask - ++idsTaken);
  }
  uint32_t idsTaken = 0;

  // The pixels of a rectangle of a drawable, as bytes.
  Bytes pixels(Drawable drawable, int x, int y, unsigned w, unsigned h) {
    XImage *image = XGetImage(d, drawable, x, y, w, h, AllPlanes, ZPixmap);
    if (!image)
      return {};
    Bytes out(image->data, image->data + image->bytes_per_line * image->height);
    XDestroyImage(image);
    return out;
  }
  Pixmap patternPixmap(unsigned depth, unsigned long a, unsigned long b, unsigned size = 8) {
    Pixmap p = XCreatePixmap(d, root, size, size, depth);
    GC gc = XCreateGC(d, p, 0, nullptr);
    XSetForeground(d, gc, a);
    XFillRectangle(d, p, gc, 0, 0, size, size);
    XSetForeground(d, gc, b);
    XFillRectangle(d, p, gc, 1, 1, size / 2, size / 3);
    XDrawLine(d, p, gc, 0, size - 1, size - 1, 0);
    XFreeGC(d, gc);
    return p;
  }
};

// ---- Windows ----

struct AttributeCase {
  const char *name;
  unsigned long mask;
  std::function<void(XSetWindowAttributes &)> fill;
};

TEST_F(BuildersAgainstXvfb, WindowAttributesReachTheServerAsTheClientLibrarySendsThem) {
  Pixmap tile = patternPixmap(DefaultDepth(d, 0), 0x2040a0, 0xf0c010);
  Pixmap borderTile = patternPixmap(DefaultDepth(d, 0), 0x00ff00, 0x800080, 4);
  Colormap colormap = XCreateColormap(d, root, DefaultVisual(d, 0), AllocNone);
  Cursor cursor = XCreateFontCursor(d, 34);
  const unsigned long every = (CWCursor << 1) - 1;
  const AttributeCase cases[] = {
      {"no attributes", 0, [](XSetWindowAttributes &) {}},
      {"pixels", CWBackPixel | CWBorderPixel,
       [](XSetWindowAttributes &a) {
         a.background_pixel = 0x336699;
         a.border_pixel = 0xcc2211;
       }},
      {"pixmaps", CWBackPixmap | CWBorderPixmap,
       [&](XSetWindowAttributes &a) {
         a.background_pixmap = tile;
         a.border_pixmap = borderTile;
       }},
      {"gravities and backing", CWBackPixel | CWBitGravity | CWWinGravity | CWBackingStore |
                                    CWBackingPlanes | CWBackingPixel | CWSaveUnder,
       [](XSetWindowAttributes &a) {
         a.background_pixel = 0x101010;
         a.bit_gravity = SouthEastGravity;
         a.win_gravity = StaticGravity;
         a.backing_store = WhenMapped;
         a.backing_planes = 0x00ff00ff;
         a.backing_pixel = 0x123456;
         a.save_under = True;
       }},
      {"events and redirection", CWBackPixel | CWEventMask | CWDontPropagate | CWOverrideRedirect,
       [](XSetWindowAttributes &a) {
         a.background_pixel = 0x777777;
         a.event_mask = ExposureMask | KeyPressMask | StructureNotifyMask | PropertyChangeMask;
         a.do_not_propagate_mask = ButtonPressMask | PointerMotionMask;
         a.override_redirect = True;
       }},
      {"colormap and cursor", CWBackPixel | CWColormap | CWCursor,
       [&](XSetWindowAttributes &a) {
         a.background_pixel = 0x445566;
         a.colormap = colormap;
         a.cursor = cursor;
       }},
      {"every attribute", every,
       [&](XSetWindowAttributes &a) {
         a.background_pixmap = tile;
         a.background_pixel = 0x0000ff; // the later of the two wins
         a.border_pixmap = borderTile;
         a.border_pixel = 0xffff00;
         a.bit_gravity = NorthGravity;
         a.win_gravity = EastGravity;
         a.backing_store = Always;
         a.backing_planes = 0x0f0f0f0f;
         a.backing_pixel = 0xabcdef;
         a.save_under = True;
         a.event_mask = ButtonReleaseMask | EnterWindowMask | VisibilityChangeMask;
         a.do_not_propagate_mask = KeyReleaseMask;
         a.override_redirect = True;
         a.colormap = colormap;
         a.cursor = cursor;
       }},
  };
  const int width = 90, height = 60, border = 6, offset = 300;
  for (const AttributeCase &c : cases) {
    for (bool change : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (change ? ", changed after creation" : ", at creation"));
      XSetWindowAttributes a{};
      c.fill(a);
      unsigned long createMask = change ? 0 : c.mask;
      uint32_t built = newId();
      ASSERT_TRUE(sendXCreateWindow(kept.writer(), built, static_cast<uint32_t>(root), 20, 30, width,
                                    height, border, static_cast<uint8_t>(DefaultDepth(d, 0)),
                                    InputOutput, static_cast<uint32_t>(DefaultVisual(d, 0)->visualid),
                                    static_cast<uint32_t>(createMask), recordOf(a)));
      flush();
      Window twin = XCreateWindow(d, root, 20 + offset, 30, width, height, border,
                                  DefaultDepth(d, 0), InputOutput, DefaultVisual(d, 0), createMask, &a);
      if (change) {
        ASSERT_TRUE(sendXChangeWindowAttributes(kept.writer(), built, static_cast<uint32_t>(c.mask),
                                                recordOf(a)));
        flush();
        XChangeWindowAttributes(d, twin, c.mask, &a);
      }
      ASSERT_TRUE(sendXMapWindow(kept.writer(), built));
      flush();
      XMapWindow(d, twin);
      expectNoErrors();

      XWindowAttributes got{}, want{};
      ASSERT_TRUE(XGetWindowAttributes(d, built, &got));
      ASSERT_TRUE(XGetWindowAttributes(d, twin, &want));
      EXPECT_EQ(got.x + offset, want.x);
      EXPECT_EQ(got.y, want.y);
      EXPECT_EQ(got.width, want.width);
      EXPECT_EQ(got.height, want.height);
      EXPECT_EQ(got.border_width, want.border_width);
      EXPECT_EQ(got.depth, want.depth);
      EXPECT_EQ(got.visual, want.visual);
      EXPECT_EQ(got.c_class, want.c_class);
      EXPECT_EQ(got.bit_gravity, want.bit_gravity);
      EXPECT_EQ(got.win_gravity, want.win_gravity);
      EXPECT_EQ(got.backing_store, want.backing_store);
      EXPECT_EQ(got.backing_planes, want.backing_planes);
      EXPECT_EQ(got.backing_pixel, want.backing_pixel);
      EXPECT_EQ(got.save_under, want.save_under);
      EXPECT_EQ(got.colormap, want.colormap);
      EXPECT_EQ(got.map_state, IsViewable);
      EXPECT_EQ(got.map_state, want.map_state);
      EXPECT_EQ(got.all_event_masks, want.all_event_masks);
      EXPECT_EQ(got.your_event_mask, want.your_event_mask);
      EXPECT_EQ(got.do_not_propagate_mask, want.do_not_propagate_mask);
      EXPECT_EQ(got.override_redirect, want.override_redirect);
      // Background and border as drawn, border included.
      const unsigned outerW = width + 2 * border, outerH = height + 2 * border;
      EXPECT_EQ(pixels(root, got.x, got.y, outerW, outerH), pixels(root, want.x, want.y, outerW, outerH));

      ASSERT_TRUE(sendXDestroyWindow(kept.writer(), built));
      flush();
      XDestroyWindow(d, twin);
      expectNoErrors();
      XWindowAttributes gone;
      EXPECT_FALSE(XGetWindowAttributes(d, built, &gone));
      XSync(d, False);
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].code, BadWindow);
      errors.clear();
    }
  }
  XFreeCursor(d, cursor);
  XFreeColormap(d, colormap);
  XFreePixmap(d, tile);
  XFreePixmap(d, borderTile);
  expectNoErrors();
}

// Where a window stands among its siblings, bottom first.
int stackingIndex(Display *d, Window window) {
  Window r, parent, *children = nullptr;
  unsigned n = 0;
  XWindowAttributes a;
  XGetWindowAttributes(d, window, &a);
  XQueryTree(d, window, &r, &parent, &children, &n);
  if (children)
    XFree(children);
  XQueryTree(d, parent, &r, &parent, &children, &n);
  int index = -1;
  for (unsigned i = 0; i < n; ++i)
    if (children[i] == window)
      index = static_cast<int>(i);
  if (children)
    XFree(children);
  return index;
}

TEST_F(BuildersAgainstXvfb, ConfigureWindowValuesMoveSizeAndRestackLikeTheClientLibrary) {
  // Two parents alike, each with three children: the builder configures
  // the first parent's middle child, the library its twin.
  struct Family {
    Window parent, child[3];
  } families[2];
  for (Family &f : families) {
    f.parent = XCreateSimpleWindow(d, root, 0, 0, 400, 300, 0, 0, 0);
    for (int i = 0; i < 3; ++i) {
      f.child[i] = XCreateSimpleWindow(d, f.parent, 10 + 30 * i, 10 + 20 * i, 50, 40, 1, 0, 0);
      XMapWindow(d, f.child[i]);
    }
    XMapWindow(d, f.parent);
  }
  struct Case {
    const char *name;
    unsigned mask;
    XWindowChanges changes;
  } cases[] = {
      {"position and size", CWX | CWY | CWWidth | CWHeight, {-5, 7, 33, 44, 0, 0, 0}},
      {"border alone", CWBorderWidth, {0, 0, 0, 0, 9, 0, 0}},
      {"below every sibling", CWStackMode, {0, 0, 0, 0, 0, 0, Below}},
      {"above a sibling", CWSibling | CWStackMode, {0, 0, 0, 0, 0, 2, Above}},
      {"every value", CWX | CWY | CWWidth | CWHeight | CWBorderWidth | CWSibling | CWStackMode,
       {61, -12, 17, 120, 3, 0, Below}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    XWindowChanges twin = c.changes;
    twin.sibling = families[1].child[c.changes.sibling];
    std::vector<uint32_t> values;
    if (c.mask & CWX)
      values.push_back(static_cast<uint32_t>(c.changes.x));
    if (c.mask & CWY)
      values.push_back(static_cast<uint32_t>(c.changes.y));
    if (c.mask & CWWidth)
      values.push_back(static_cast<uint32_t>(c.changes.width));
    if (c.mask & CWHeight)
      values.push_back(static_cast<uint32_t>(c.changes.height));
    if (c.mask & CWBorderWidth)
      values.push_back(static_cast<uint32_t>(c.changes.border_width));
    if (c.mask & CWSibling)
      values.push_back(static_cast<uint32_t>(families[0].child[c.changes.sibling]));
    if (c.mask & CWStackMode)
      values.push_back(static_cast<uint32_t>(c.changes.stack_mode));
    ASSERT_TRUE(sendXConfigureWindow(kept.writer(), static_cast<uint32_t>(families[0].child[1]),
                                     static_cast<uint16_t>(c.mask), values.data()));
    flush();
    XConfigureWindow(d, families[1].child[1], c.mask, &twin);
    expectNoErrors();
    for (int i = 0; i < 3; ++i) {
      XWindowAttributes got, want;
      XGetWindowAttributes(d, families[0].child[i], &got);
      XGetWindowAttributes(d, families[1].child[i], &want);
      EXPECT_EQ(got.x, want.x) << i;
      EXPECT_EQ(got.y, want.y) << i;
      EXPECT_EQ(got.width, want.width) << i;
      EXPECT_EQ(got.height, want.height) << i;
      EXPECT_EQ(got.border_width, want.border_width) << i;
      EXPECT_EQ(stackingIndex(d, families[0].child[i]), stackingIndex(d, families[1].child[i])) << i;
    }
  }

  // The shorthands: what they change and what they leave.
  Window w = families[0].child[0];
  auto geometry = [&] {
    XWindowAttributes a;
    XGetWindowAttributes(d, w, &a);
    return std::vector<int>{a.x, a.y, a.width, a.height, a.border_width};
  };
  XMoveResizeWindow(d, w, 4, 5, 50, 40);
  XSetWindowBorderWidth(d, w, 2);
  XSync(d, False);
  struct Shorthand {
    const char *name;
    std::function<bool(const XRequestWriter &)> send;
    std::vector<int> geometry;
  } shorthands[] = {
      {"resize", [&](const XRequestWriter &writer) { return sendXResizeWindow(writer, static_cast<uint32_t>(w), 70, 11); },
       {4, 5, 70, 11, 2}},
      {"move", [&](const XRequestWriter &writer) { return sendXMoveWindow(writer, static_cast<uint32_t>(w), -30, 200); },
       {-30, 200, 70, 11, 2}},
      {"move and resize",
       [&](const XRequestWriter &writer) {
         return sendXMoveResizeWindow(writer, static_cast<uint32_t>(w), 300, -1, 1, 500);
       },
       {300, -1, 1, 500, 2}},
  };
  for (const Shorthand &s : shorthands) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(s.send(kept.writer()));
    flush();
    expectNoErrors();
    EXPECT_EQ(geometry(), s.geometry);
    // Without room nothing is written and the answer says so.
    EXPECT_FALSE(s.send(XRequestWriter{noRoom, 0}));
  }
  for (Family &f : families)
    XDestroyWindow(d, f.parent);
  expectNoErrors();
}

// ---- Graphics contexts ----

// The same requests drawn with a GC onto a pixmap, after the pixmap was
// filled alike; the NoExpose events of its CopyArea are counted.
struct Scene {
  static void draw(Display *d, Pixmap target, uint32_t gc, GC clear) {
    XSetForeground(d, clear, 0x203040);
    XFillRectangle(d, target, clear, 0, 0, 100, 100);
    uint32_t drawable = static_cast<uint32_t>(target);
    namespace fr = xproto::PolyFillRectangle;
    RawRequest(fr::opcode, 0, fr::size)
        .set<uint32_t>(fr::drawable, drawable)
        .set<uint32_t>(fr::gc, gc)
        .item({5, 5, 40, 30})
        .item({30, 20, 50, 40})
        .queue(d);
    namespace pl = xproto::PolyLine;
    RawRequest(pl::opcode, CoordModeOrigin, pl::size)
        .set<uint32_t>(pl::drawable, drawable)
        .set<uint32_t>(pl::gc, gc)
        .item({10, 60})
        .item({90, 70})
        .item({50, 95})
        .item({15, 75})
        .queue(d);
    namespace fa = xproto::PolyFillArc;
    RawRequest(fa::opcode, 0, fa::size)
        .set<uint32_t>(fa::drawable, drawable)
        .set<uint32_t>(fa::gc, gc)
        .item({55, 5, 40, 40, 0, 270 * 64})
        .queue(d);
    namespace pa = xproto::PolyArc;
    RawRequest(pa::opcode, 0, pa::size)
        .set<uint32_t>(pa::drawable, drawable)
        .set<uint32_t>(pa::gc, gc)
        .item({5, 40, 30, 25, 45 * 64, 200 * 64})
        .queue(d);
    namespace it = xproto::ImageText8;
    RawRequest(it::opcode, 3, it::size)
        .set<uint32_t>(it::drawable, drawable)
        .set<uint32_t>(it::gc, gc)
        .set<int16_t>(it::x, 12)
        .set<int16_t>(it::y, 90)
        .text("AbZ")
        .queue(d);
    namespace ca = xproto::CopyArea;
    RawRequest(ca::opcode, 0, ca::size)
        .set<uint32_t>(ca::srcDrawable, drawable)
        .set<uint32_t>(ca::dstDrawable, drawable)
        .set<uint32_t>(ca::gc, gc)
        .set<int16_t>(ca::srcX, 0)
        .set<int16_t>(ca::srcY, 0)
        .set<int16_t>(ca::dstX, 70)
        .set<int16_t>(ca::dstY, 70)
        .set<uint16_t>(ca::width, 20)
        .set<uint16_t>(ca::height, 20)
        .queue(d);
  }
};

struct GCCase {
  const char *name;
  unsigned long mask;
  std::function<void(XGCValues &)> fill;
};

TEST_F(BuildersAgainstXvfb, GCValuesDrawWhatTheClientLibrarysGCsDraw) {
  const unsigned depth = static_cast<unsigned>(DefaultDepth(d, 0));
  Pixmap tile = patternPixmap(depth, 0x00ff80, 0x8000ff);
  Pixmap stipple = patternPixmap(1, 0, 1, 6);
  Pixmap clip = patternPixmap(1, 1, 0, 32);
  Font font = XLoadFont(d, "cursor");
  const unsigned long every = (GCArcMode << 1) - 1;
  const GCCase cases[] = {
      {"defaults", 0, [](XGCValues &) {}},
      {"raster operation and colours", GCFunction | GCPlaneMask | GCForeground | GCBackground,
       [](XGCValues &v) {
         v.function = GXxor;
         v.plane_mask = 0x00ff0fff;
         v.foreground = 0x123456;
         v.background = 0xabcdef;
       }},
      {"wide double-dashed lines", GCForeground | GCBackground | GCLineWidth | GCLineStyle | GCCapStyle |
                                       GCJoinStyle | GCDashOffset | GCDashList,
       [](XGCValues &v) {
         v.foreground = 0xffffff;
         v.background = 0xff0000;
         v.line_width = 7;
         v.line_style = LineDoubleDash;
         v.cap_style = CapRound;
         v.join_style = JoinBevel;
         v.dash_offset = 3;
         v.dashes = 5;
       }},
      {"dash length past 127", GCLineWidth | GCLineStyle | GCDashList | GCForeground,
       [](XGCValues &v) {
         v.foreground = 0xeeeeee;
         v.line_width = 2;
         v.line_style = LineOnOffDash;
         v.dashes = static_cast<char>(200);
       }},
      {"opaque stipple", GCForeground | GCBackground | GCFillStyle | GCFillRule | GCStipple |
                             GCTileStipXOrigin | GCTileStipYOrigin,
       [&](XGCValues &v) {
         v.foreground = 0x00ffff;
         v.background = 0x400000;
         v.fill_style = FillOpaqueStippled;
         v.fill_rule = WindingRule;
         v.stipple = stipple;
         v.ts_x_origin = 3;
         v.ts_y_origin = 5;
       }},
      {"tile", GCFillStyle | GCTile | GCTileStipXOrigin | GCTileStipYOrigin,
       [&](XGCValues &v) {
         v.fill_style = FillTiled;
         v.tile = tile;
         v.ts_x_origin = -2;
         v.ts_y_origin = 7;
       }},
      {"arc chord", GCForeground | GCArcMode,
       [](XGCValues &v) {
         v.foreground = 0xff8800;
         v.arc_mode = ArcChord;
       }},
      {"clip mask", GCForeground | GCClipMask | GCClipXOrigin | GCClipYOrigin,
       [&](XGCValues &v) {
         v.foreground = 0x88ff88;
         v.clip_mask = clip;
         v.clip_x_origin = 4;
         v.clip_y_origin = -3;
       }},
      {"font and no graphics exposures", GCForeground | GCBackground | GCFont | GCGraphicsExposures,
       [&](XGCValues &v) {
         v.foreground = 0x0000ff;
         v.background = 0xffff00;
         v.font = font;
         v.graphics_exposures = False;
       }},
      {"every value", every,
       [&](XGCValues &v) {
         v.function = GXor;
         v.plane_mask = 0xfffff0ff;
         v.foreground = 0x804020;
         v.background = 0x102040;
         v.line_width = 5;
         v.line_style = LineOnOffDash;
         v.cap_style = CapProjecting;
         v.join_style = JoinRound;
         v.fill_style = FillStippled;
         v.fill_rule = WindingRule;
         v.arc_mode = ArcChord;
         v.tile = tile;
         v.stipple = stipple;
         v.ts_x_origin = 1;
         v.ts_y_origin = -4;
         v.font = font;
         v.subwindow_mode = IncludeInferiors;
         v.graphics_exposures = False;
         v.clip_x_origin = -6;
         v.clip_y_origin = 2;
         v.clip_mask = clip;
         v.dash_offset = 2;
         v.dashes = 9;
       }},
  };
  GC clear = XCreateGC(d, root, 0, nullptr);
  Pixmap targets[2] = {XCreatePixmap(d, root, 100, 100, depth), XCreatePixmap(d, root, 100, 100, depth)};
  for (const GCCase &c : cases) {
    for (bool change : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (change ? ", changed after creation" : ", at creation"));
      XGCValues v{};
      c.fill(v);
      uint32_t built = newId();
      ASSERT_TRUE(sendXCreateGC(kept.writer(), built, static_cast<uint32_t>(targets[0]),
                                static_cast<uint32_t>(change ? 0 : c.mask), recordOf(v)));
      if (change) {
        ASSERT_TRUE(sendXChangeGC(kept.writer(), built, static_cast<uint32_t>(c.mask), recordOf(v)));
      }
      flush();
      GC twin = XCreateGC(d, targets[1], change ? 0 : c.mask, &v);
      if (change)
        XChangeGC(d, twin, c.mask, &v);
      XFlushGC(d, twin);
      expectNoErrors();

      Scene::draw(d, targets[0], built, clear);
      Scene::draw(d, targets[1], static_cast<uint32_t>(XGContextFromGC(twin)), clear);
      expectNoErrors();
      EXPECT_EQ(pixels(targets[0], 0, 0, 100, 100), pixels(targets[1], 0, 0, 100, 100));
      XSync(d, False);
      int got = 0, want = 0;
      XEvent e;
      while (XCheckTypedEvent(d, NoExpose, &e)) {
        got += e.xnoexpose.drawable == targets[0];
        want += e.xnoexpose.drawable == targets[1];
      }
      EXPECT_EQ(got, want);

      // Once freed, the GC is gone.
      ASSERT_TRUE(sendXFreeGC(kept.writer(), built));
      flush();
      expectNoErrors();
      Scene::draw(d, targets[0], built, clear);
      XSync(d, False);
      EXPECT_FALSE(errors.empty());
      for (const SeenError &error : errors)
        EXPECT_EQ(error.code, BadGC);
      errors.clear();
      XFreeGC(d, twin);
    }
  }
  // Without room nothing is written and the answer says so.
  XGCValues v{};
  EXPECT_FALSE(sendXCreateGC(XRequestWriter{noRoom, 0}, newId(), static_cast<uint32_t>(root), every, recordOf(v)));
  EXPECT_FALSE(sendXChangeGC(XRequestWriter{noRoom, 0}, newId(), every, recordOf(v)));
  XFreeGC(d, clear);
  for (Pixmap p : {targets[0], targets[1], tile, stipple, clip})
    XFreePixmap(d, p);
  XUnloadFont(d, font);
  expectNoErrors();
}

// ---- Pixmaps, colormaps and cursors ----

TEST_F(BuildersAgainstXvfb, FreedPixmapsAndColormapsAreGoneAndColormapsTakeTheirAllocation) {
  Pixmap pixmap = XCreatePixmap(d, root, 4, 4, 1);
  XSync(d, False);
  ASSERT_TRUE(sendXFreePixmap(kept.writer(), static_cast<uint32_t>(pixmap)));
  flush();
  expectNoErrors();
  Window r;
  int x, y;
  unsigned w, h, b, depth;
  XGetGeometry(d, pixmap, &r, &x, &y, &w, &h, &b, &depth);
  XSync(d, False);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, BadDrawable);
  errors.clear();

  // A colormap of a writable class, on the second screen: with AllocAll
  // every cell is the client's to store, with AllocNone none is.
  XVisualInfo direct;
  ASSERT_TRUE(XMatchVisualInfo(d, 1, 24, DirectColor, &direct));
  for (uint8_t alloc : {uint8_t{AllocAll}, uint8_t{AllocNone}}) {
    SCOPED_TRACE(alloc == AllocAll ? "AllocAll" : "AllocNone");
    uint32_t colormap = newId();
    ASSERT_TRUE(sendXCreateColormap(kept.writer(), colormap, static_cast<uint32_t>(RootWindow(d, 1)),
                                    static_cast<uint32_t>(direct.visualid), alloc));
    flush();
    expectNoErrors();
    XColor cell{};
    cell.pixel = 0x050505;
    cell.red = 0x1200;
    cell.green = 0x3400;
    cell.blue = 0x5600;
    cell.flags = DoRed | DoGreen | DoBlue;
    XStoreColor(d, colormap, &cell);
    XSync(d, False);
    if (alloc == AllocAll) {
      expectNoErrors();
      XColor back{};
      back.pixel = cell.pixel;
      XQueryColor(d, colormap, &back);
      EXPECT_EQ(back.red >> 8, 0x12);
      EXPECT_EQ(back.green >> 8, 0x34);
      EXPECT_EQ(back.blue >> 8, 0x56);
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].code, BadAccess);
      errors.clear();
    }
    // A window of that screen and visual takes it.
    XSetWindowAttributes a{};
    a.colormap = colormap;
    a.border_pixel = 0;
    Window window = XCreateWindow(d, RootWindow(d, 1), 0, 0, 10, 10, 0, 24, InputOutput, direct.visual,
                                  CWColormap | CWBorderPixel, &a);
    XWindowAttributes got;
    XGetWindowAttributes(d, window, &got);
    EXPECT_EQ(got.colormap, colormap);
    XDestroyWindow(d, window);
    expectNoErrors();

    ASSERT_TRUE(sendXFreeColormap(kept.writer(), colormap));
    flush();
    expectNoErrors();
    XColor any{};
    XQueryColor(d, colormap, &any);
    XSync(d, False);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, BadColor);
    errors.clear();
  }
  for (auto send : {sendXFreePixmap, sendXFreeColormap, sendXMapWindow, sendXDestroyWindow})
    EXPECT_FALSE(send(XRequestWriter{noRoom, 0}, newId()));
  EXPECT_FALSE(sendXCreateColormap(XRequestWriter{noRoom, 0}, newId(), static_cast<uint32_t>(root),
                                   static_cast<uint32_t>(direct.visualid), AllocNone));
}

// The cursor image the server shows with the pointer inside a window of
// that cursor.
struct ShownCursor {
  int width = 0, height = 0, hotX = 0, hotY = 0;
  std::vector<unsigned long> argb;
  bool operator==(const ShownCursor &) const = default;
};

TEST_F(BuildersAgainstXvfb, CursorsShowTheirBitsHotSpotAndColoursAsTheClientLibrarysDo) {
  int eventBase, errorBase;
  ASSERT_TRUE(XFixesQueryExtension(d, &eventBase, &errorBase));
  // Source and mask differ, so that a swap shows; the hot spot lies where
  // its coordinates swapped would be outside the image.
  const int width = 16, height = 6;
  const unsigned char sourceBits[] = {0xf0, 0x0f, 0xcc, 0x33, 0xaa, 0x55, 0xff, 0x00, 0x81, 0x18, 0x3c, 0xc3};
  const unsigned char maskBits[] = {0xff, 0xff, 0xfe, 0x7f, 0xfc, 0x3f, 0xf8, 0x1f, 0xff, 0xff, 0x0f, 0xf0};
  Pixmap source = XCreateBitmapFromData(d, root, reinterpret_cast<const char *>(sourceBits), width, height);
  Pixmap mask = XCreateBitmapFromData(d, root, reinterpret_cast<const char *>(maskBits), width, height);
  XColor fore{}, back{};
  fore.red = 0xffff;
  fore.green = 0x8080;
  back.blue = 0xffff;
  back.green = 0x2020;
  const unsigned hotX = 13, hotY = 4;

  struct Case {
    const char *name;
    bool withMask;
  } cases[] = {{"with a mask", true}, {"without a mask", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t built = newId();
    ASSERT_TRUE(sendXCreateCursor(kept.writer(), built, static_cast<uint32_t>(source),
                                  c.withMask ? static_cast<uint32_t>(mask) : None, hotX, hotY, fore.red,
                                  fore.green, fore.blue, back.red, back.green, back.blue));
    flush();
    Cursor twin = XCreatePixmapCursor(d, source, c.withMask ? mask : None, &fore, &back, hotX, hotY);
    expectNoErrors();
    auto shown = [&](Cursor cursor) {
      XSetWindowAttributes a{};
      a.cursor = cursor;
      a.override_redirect = True;
      Window w = XCreateWindow(d, root, 0, 0, 200, 200, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWCursor | CWOverrideRedirect, &a);
      XMapRaised(d, w);
      XWarpPointer(d, None, w, 0, 0, 0, 0, 50, 50);
      XSync(d, False);
      ShownCursor s;
      if (XFixesCursorImage *image = XFixesGetCursorImage(d)) {
        s.width = image->width;
        s.height = image->height;
        s.hotX = image->xhot;
        s.hotY = image->yhot;
        s.argb.assign(image->pixels, image->pixels + image->width * image->height);
        XFree(image);
      }
      XDestroyWindow(d, w);
      return s;
    };
    ShownCursor got = shown(built), want = shown(twin);
    EXPECT_EQ(got.width, width);
    EXPECT_EQ(got.height, height);
    EXPECT_EQ(got.hotX, static_cast<int>(hotX));
    EXPECT_EQ(got.hotY, static_cast<int>(hotY));
    EXPECT_TRUE(got == want);
    XFreeCursor(d, built);
    XFreeCursor(d, twin);
    expectNoErrors();
  }
  // A hot spot outside the source is the server's BadMatch.
  ASSERT_TRUE(sendXCreateCursor(kept.writer(), newId(), static_cast<uint32_t>(source), None, hotY, width,
                                0, 0, 0, 0, 0, 0));
  flush();
  XSync(d, False);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, BadMatch);
  errors.clear();
  EXPECT_FALSE(sendXCreateCursor(XRequestWriter{noRoom, 0}, newId(), static_cast<uint32_t>(source), None,
                                 0, 0, 0, 0, 0, 0, 0, 0));
  XFreePixmap(d, source);
  XFreePixmap(d, mask);
  expectNoErrors();
}

} // namespace
