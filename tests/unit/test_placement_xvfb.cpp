// Head placement against a real Xvfb as the heads' server: two heads side
// by side, each with its background, view and root windows on its screen
// as start-up makes them. A change of a head's rectangles moves those
// windows on the server, and the proxy's record of the pointer follows the
// real pointer into the new layout (the pointer's own head is found anew
// and the pointer put on it). With a client given, the view and root
// windows move behind that client's requests on its own server connection
// (a scripted server here), the background window on the master display.
#include "logged_steps.h"
#include "serverconn_fixture.h"
#include "xserver_fixture.h"

#include "Proxy/model/context.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xserver.h"
#include "Proxy/wire/xprotocol.h"

#include <X11/Xlib.h>

#include <string>
#include <vector>

namespace {

struct Geometry {
  int x, y;
  unsigned width, height;
  bool operator==(const Geometry &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Geometry &g) {
  return out << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

class PlacementOnXvfb : public XvfbSuiteOf<ServerConnectionTest> {
protected:
  Display *master = nullptr;
  XServer server{};
  XScreen *screen = nullptr;
  XHead *heads[2]{};
  LoggedSteps log;

  void SetUp() override {
    ServerConnectionTest::SetUp();
    master = XOpenDisplay(xvfb->name.c_str());
    ASSERT_NE(master, nullptr);
    server.masterDisplay = master;
    proxy.clientCount = 0;
    screen = createXScreen();
    screen->rect = {0, 0, 2048, 768};
    screen->rootWindow = 0x20;
    for (int i = 0; i < 2; ++i) {
      std::string name = xvfb->name + "." + std::to_string(i);
      ASSERT_EQ(newXHead(name.c_str(), name.c_str(), master, static_cast<uint32_t>(i), 0, &heads[i]), nullptr);
      XHead *h = heads[i];
      setXHeadScreenSize(h, 1024, 768, 260, 195);
      linkXHeadToServer(h, &server);
      linkXHeadToScreen(h, screen);
      h->id = 0x30 + static_cast<uint32_t>(i);
      h->display = master;
      h->serverRoot = static_cast<uint32_t>(RootWindow(master, i));
      h->backgroundWindow = static_cast<uint32_t>(
          XCreateSimpleWindow(master, h->serverRoot, 0, 0, 1024, 768, 0, 0, 0));
      h->viewWindow = static_cast<uint32_t>(
          XCreateSimpleWindow(master, h->backgroundWindow, 0, 0, 1024, 768, 0, 0, 0));
      h->rootWindow = static_cast<uint32_t>(
          XCreateSimpleWindow(master, h->viewWindow, -1024 * i, 0, 2048, 768, 0, 0, 0));
      XMapSubwindows(master, h->viewWindow);
      XMapSubwindows(master, h->backgroundWindow);
      XMapWindow(master, h->backgroundWindow);
      h->serverRect = {0, 0, 1024, 768};
      h->logicalRect = {1024 * i, 0, 1024, 768};
    }
    XSync(master, False);
    // A client window in the tree, which the change revalidates.
    screen->rootWindowRecord = createRootWindowRecord(screen, screen->rootWindow);
    ASSERT_NE(screen->rootWindowRecord, nullptr);
    XWindow *w = CreateWindow(0x40, screen->rootWindowRecord, 900, 100, 300, 200, 0, InputOutput, 0, nullptr);
    ASSERT_TRUE(w && AddResource(w->id, resourceWindow, w));
    MapWindow(w, nullptr);

    log.start();
  }
  void TearDown() override {
    log.stop();
    displayContext->pointerHead = nullptr;
    for (XHead *h : heads)
      if (h && master)
        XDestroyWindow(master, h->backgroundWindow);
    if (master)
      XCloseDisplay(master);
    for (XHead *h : heads)
      free(h);
    while (XScreen *s = displayContext->screens) {
      List<XScreen>::unlink(displayContext->screens, s);
      free(s->name);
      free(s);
    }
    ServerConnectionTest::TearDown();
  }

  // Both heads back as start-up leaves them, on the server too.
  void layOut() {
    for (int i = 0; i < 2; ++i) {
      XHead *h = heads[i];
      h->borderWidth = 0;
      h->serverRect = {0, 0, 1024, 768};
      h->logicalRect = {1024 * i, 0, 1024, 768};
      XMoveResizeWindow(master, h->backgroundWindow, 0, 0, 1024, 768);
      XMoveResizeWindow(master, h->viewWindow, 0, 0, 1024, 768);
      XMoveResizeWindow(master, h->rootWindow, -1024 * i, 0, 2048, 768);
    }
    XSync(master, False);
  }
  Geometry geometry(uint32_t window) {
    XSync(master, False);
    Window root;
    int x, y;
    unsigned w, h, border, depth;
    XGetGeometry(master, window, &root, &x, &y, &w, &h, &border, &depth);
    return {x, y, w, h};
  }
  // The real pointer: its screen and position there.
  void putPointer(int serverScreen, int x, int y, int metaX) {
    XWarpPointer(master, None, RootWindow(master, serverScreen), 0, 0, 0, 0, x, y);
    XSync(master, False);
    displayContext->pointerHead = heads[serverScreen];
    displayContext->pointerX = metaX;
    displayContext->pointerY = y;
  }
  std::vector<int> realPointer() {
    for (int s = 0; s < 2; ++s) {
      Window root, child;
      int rx, ry, wx, wy;
      unsigned mask;
      if (XQueryPointer(master, RootWindow(master, s), &root, &child, &rx, &ry, &wx, &wy, &mask))
        return {s, rx, ry};
    }
    return {};
  }
};

XHeadValues withBorder(int32_t width) {
  XHeadValues v{};
  v.borderWidth = width;
  return v;
}

XHeadValues atLogical(int32_t x, int32_t y) {
  XHeadValues v{};
  v.logicalX = x;
  v.logicalY = y;
  return v;
}

TEST_F(PlacementOnXvfb, AHeadChangeMovesItsWindowsAndThePointerRecordFollowsTheRealPointer) {
  struct Case {
    const char *name;
    int head;
    uint32_t mask;
    XHeadValues values;
    int pointerScreen, pointerX, pointerY;
    // After: the changed head's windows, where the proxy has the pointer.
    Geometry background, view;
    int rootX, rootY;
    int pointerHead, metaX, metaY;
    bool repositioned;
  } cases[] = {
      // A border given alone keeps the head showing all of its screen but
      // the border; the real pointer stays, its meta-screen place moves.
      {"a border on the pointer's head", 0, headValueBorderWidth, withBorder(8), 0, 300, 200,
       {0, 0, 1024, 768}, {8, 8, 1008, 752}, 0, 0, 0, 300 - 8, 200 - 8, true},
      {"another place for the pointer's head", 1, headValueLogicalX | headValueLogicalY,
       atLogical(1100, 0), 1, 100, 300, {0, 0, 1024, 768}, {0, 0, 1024, 768}, -1100, 0,
       1, 1100 + 100, 300, true},
      {"another place for the other head", 1, headValueLogicalX | headValueLogicalY,
       atLogical(1050, 0), 0, 500, 400, {0, 0, 1024, 768}, {0, 0, 1024, 768}, -1050, 0,
       0, 500, 400, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    layOut();
    putPointer(c.pointerScreen, c.pointerX, c.pointerY, 1024 * c.pointerScreen + c.pointerX);
    log.lines.clear();
    XHead *h = heads[c.head];
    ASSERT_EQ(setXHeadValues(nullptr, h, c.mask, &c.values), nullptr);
    EXPECT_EQ(geometry(h->backgroundWindow), c.background);
    EXPECT_EQ(geometry(h->viewWindow), c.view);
    Geometry root = geometry(h->rootWindow);
    EXPECT_EQ(root.x, c.rootX);
    EXPECT_EQ(root.y, c.rootY);
    EXPECT_EQ(displayContext->pointerHead, heads[c.pointerHead]);
    EXPECT_EQ(displayContext->pointerX, c.metaX);
    EXPECT_EQ(displayContext->pointerY, c.metaY);
    EXPECT_EQ(log.has("Pointer repositioned to screen "), c.repositioned);
    EXPECT_EQ(realPointer(), (std::vector<int>{c.pointerScreen, c.pointerX, c.pointerY}));
  }
}

// The proxy's requests for a client's change (a pan it caused) travel
// behind that client's own on its server connection.
TEST_F(PlacementOnXvfb, WithAClientTheViewAndRootWindowsMoveOnItsConnection) {
  connect(1);
  client->established = 1;
  servers[0].connection->established = 1;
  namespace f = xproto::ConfigureWindow;
  auto configures = [&](uint32_t window) {
    pump(servers[0]);
    std::vector<std::vector<int32_t>> found;
    for (auto &r : servers[0].requests)
      if (r.bytes[0] == f::opcode && loadField<uint32_t>(r.bytes.data() + f::window) == window) {
        std::vector<int32_t> values{loadField<uint16_t>(r.bytes.data() + f::valueMask)};
        for (size_t at = f::size; at + 4 <= r.bytes.size(); at += 4)
          values.push_back(loadField<int32_t>(r.bytes.data() + at));
        found.push_back(values);
      }
    servers[0].requests.clear();
    return found;
  };
  // As a pan does it: the pointer stays where it is on the server.
  displayContext->pointerHead = nullptr;

  XHead *right = heads[1];
  XHeadValues place{};
  place.logicalX = 1000; // with a client connected, inside the meta screen
  ASSERT_EQ(setXHeadValues(client, right, headValueLogicalX | headValueLogicalY, &place), nullptr);
  EXPECT_EQ(configures(right->rootWindow), (std::vector<std::vector<int32_t>>{{CWX | CWY, -1000, 0}}));
  EXPECT_EQ(geometry(right->rootWindow), (Geometry{-1024, 0, 2048, 768})) << "not on the master display";

  XHead *left = heads[0];
  XHeadValues shown{};
  shown.serverX = 100;
  shown.serverWidth = 500;
  ASSERT_EQ(setXHeadValues(client, left, headValueServerX | headValueServerWidth, &shown), nullptr);
  EXPECT_EQ(geometry(left->backgroundWindow), (Geometry{100, 0, 500, 768}));
  EXPECT_EQ(configures(left->viewWindow),
            (std::vector<std::vector<int32_t>>{{CWX | CWY | CWWidth | CWHeight, 0, 0, 500, 768}}));
  EXPECT_EQ(geometry(left->viewWindow), (Geometry{0, 0, 1024, 768})) << "not on the master display";
  EXPECT_TRUE(configures(left->rootWindow).empty()) << "its logical place stays";
}

} // namespace
