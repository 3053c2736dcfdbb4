// The window tree against the real server: the same seeded random sequence
// of window operations runs on one Xvfb screen and on the proxy's own tree;
// every operation must give each window the same VisibilityNotify states,
// and the stacking order must agree.
#include "xserver_fixture.h"

#include "tree_model.h"

#include <X11/Xlib.h>

#include <map>
#include <random>
#include <vector>

namespace {

class TreeAgainstXvfb : public XvfbSuite {};

std::vector<Window> serverChildren(Display *d, Window parent) {
  Window r, p, *children = nullptr;
  unsigned n = 0;
  XQueryTree(d, parent, &r, &p, &children, &n);
  std::vector<Window> out(children, children + n); // bottom-most first
  if (children)
    XFree(children);
  return out;
}

TEST_F(TreeAgainstXvfb, RandomOperationsGiveTheSameVisibilityAndStacking) {
  Display *d = XOpenDisplay((xvfb->name + ".0").c_str());
  ASSERT_NE(d, nullptr);
  const int width = DisplayWidth(d, 0), height = DisplayHeight(d, 0);
  Window serverRoot = RootWindow(d, 0);

  TreeModel model;
  ASSERT_TRUE(model.start(width, height));
  std::vector<Window> &server = model.server;
  std::vector<XWindow *> &mine = model.mine;
  std::map<Window, size_t> &indexOfServer = model.indexOfServer;
  std::map<uint32_t, size_t> &indexOfModel = model.indexOfModel;
  std::vector<bool> alive;
  std::mt19937 random(20240611);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  auto aliveIndex = [&]() -> int {
    std::vector<int> live;
    for (size_t i = 0; i < alive.size(); ++i)
      if (alive[i])
        live.push_back(static_cast<int>(i));
    return live.empty() ? -1 : live[pick(static_cast<int>(live.size()))];
  };

  auto collectServer = [&]() { return model.serverVisibility(d); };
  auto collectModel = [&]() { return model.modelVisibility(); };

  const int operations = 700;
  size_t events = 0;
  std::map<std::string, int> kinds;
  for (int step = 0; step < operations; ++step) {
    int kind = server.size() < 4 ? 0 : pick(11);
    int i = aliveIndex();
    std::string what;
    if (kind == 0 || i < 0) {
      // Create under the root or under a live window, mostly mapped later.
      int parentIndex = pick(3) == 0 ? aliveIndex() : -1;
      Window sp = parentIndex < 0 ? serverRoot : server[parentIndex];
      XWindow *mp = parentIndex < 0 ? model.root : mine[parentIndex];
      int x = pick(width) - 100, y = pick(height) - 100;
      unsigned w = 1 + pick(400), h = 1 + pick(300), bw = pick(4);
      XSetWindowAttributes a{};
      a.event_mask = VisibilityChangeMask;
      Window sw = XCreateWindow(d, sp, x, y, w, h, bw, CopyFromParent, InputOutput,
                                CopyFromParent, CWEventMask, &a);
      uint32_t id = 1u << 20 | static_cast<uint32_t>(server.size() + 1);
      XWindow *mw = CreateWindow(id, mp, x, y, w, h, bw, InputOutput, 0, nullptr);
      ASSERT_NE(mw, nullptr);
      ASSERT_TRUE(AddResource(id, resourceWindow, mw));
      model.add(sw, mw);
      alive.push_back(true);
      what = "create";
    } else if (kind <= 2) {
      XMapWindow(d, server[i]);
      MapWindow(mine[i], nullptr);
      what = "map";
    } else if (kind == 3) {
      XUnmapWindow(d, server[i]);
      UnmapWindow(mine[i], nullptr, false);
      what = "unmap";
    } else if (kind <= 6) {
      // Configure: some of position, size and border, and maybe a stack mode.
      XWindowChanges c{};
      unsigned mask = 0;
      std::vector<uint32_t> values;
      if (pick(2)) {
        mask |= CWX;
        c.x = pick(width) - 100;
        values.push_back(static_cast<uint32_t>(c.x));
      }
      if (pick(2)) {
        mask |= CWY;
        c.y = pick(height) - 100;
        values.push_back(static_cast<uint32_t>(c.y));
      }
      if (pick(3) == 0) {
        mask |= CWWidth;
        c.width = 1 + pick(400);
        values.push_back(static_cast<uint32_t>(c.width));
      }
      if (pick(3) == 0) {
        mask |= CWHeight;
        c.height = 1 + pick(300);
        values.push_back(static_cast<uint32_t>(c.height));
      }
      if (pick(4) == 0) {
        mask |= CWBorderWidth;
        c.border_width = pick(5);
        values.push_back(static_cast<uint32_t>(c.border_width));
      }
      if (pick(2)) {
        XWindow *sibling = nullptr;
        if (pick(2)) {
          int j = aliveIndex();
          if (j >= 0 && j != i && mine[j]->parent == mine[i]->parent)
            sibling = mine[j];
        }
        if (sibling) {
          mask |= CWSibling;
          c.sibling = server[indexOfModel.at(sibling->id)];
          values.push_back(sibling->id);
        }
        mask |= CWStackMode;
        c.stack_mode = pick(5);
        values.push_back(static_cast<uint32_t>(c.stack_mode));
      }
      XConfigureWindow(d, server[i], mask, &c);
      ASSERT_EQ(ConfigureWindow(mine[i], mask, values.data(), nullptr), 0);
      what = "configure";
    } else if (kind == 7) {
      XRaiseWindow(d, server[i]);
      uint32_t v[] = {Above};
      ConfigureWindow(mine[i], CWStackMode, v, nullptr);
      what = "raise";
    } else if (kind == 8) {
      XLowerWindow(d, server[i]);
      uint32_t v[] = {Below};
      ConfigureWindow(mine[i], CWStackMode, v, nullptr);
      what = "lower";
    } else if (kind == 9) {
      int direction = pick(2);
      XWindow *parent = pick(2) ? mine[i] : model.root;
      Window sp = parent == model.root ? serverRoot : server[i];
      XCirculateSubwindows(d, sp, direction);
      CirculateWindow(parent, static_cast<uint8_t>(direction), nullptr);
      what = "circulate";
    } else {
      // Destroy now and then: what it uncovered must be told too.
      if (pick(3) == 0) {
        XDestroyWindow(d, server[i]);
        for (XWindow *w = mine[i]; w; w = treeDownNextUp(w, mine[i]))
          alive[indexOfModel.at(w->id)] = false;
        FreeResource(mine[i]->id, 0);
        what = "destroy";
      } else {
        XMapWindow(d, server[i]);
        MapWindow(mine[i], nullptr);
        what = "map";
      }
    }
    auto fromServer = collectServer();
    for (auto &[window, states] : fromServer)
      events += states.size();
    ++kinds[what];
    ASSERT_EQ(fromServer, collectModel()) << "step " << step << ": " << what;
  }

  // The sequence reached every kind of operation and many notifications.
  EXPECT_GT(events, 150u);
  for (const char *k : {"create", "map", "unmap", "configure", "raise", "lower", "circulate", "destroy"})
    EXPECT_GT(kinds[k], 3) << k;

  // The stacking order under every live window and the root.
  std::vector<std::pair<Window, XWindow *>> parents = {{serverRoot, model.root}};
  for (size_t i = 0; i < server.size(); ++i)
    if (alive[i])
      parents.push_back({server[i], mine[i]});
  size_t compared = 0;
  for (auto &[sp, mp] : parents) {
    std::vector<size_t> fromServer, fromModel;
    for (Window w : serverChildren(d, sp))
      if (indexOfServer.count(w))
        fromServer.push_back(indexOfServer[w]);
    for (XWindow *w = mp->lastChild; w; w = w->prevSib)
      fromModel.push_back(indexOfModel.at(w->id));
    EXPECT_EQ(fromServer, fromModel);
    compared += fromModel.size();
  }
  EXPECT_GT(compared, 20u);
  // Every live window's visibility state ends the same.
  for (size_t i = 0; i < server.size(); ++i) {
    if (!alive[i])
      continue;
    XWindowAttributes a;
    XGetWindowAttributes(d, server[i], &a);
    EXPECT_EQ(a.map_state == IsViewable, mine[i]->viewable != 0) << i;
  }

  XCloseDisplay(d);
}

} // namespace
