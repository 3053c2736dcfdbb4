// The proxy's window tree beside one Xvfb screen, for the tests that run
// the same changes on both: a meta screen of the server screen's size with
// its root window, the windows of both sides by their index, and the
// VisibilityNotify states each side sent since they were last taken.
//
// Ownership: the model's records belong to the resource table; the
// display context is reset when the model goes. Main thread.
#pragma once

#include "Proxy/model/context.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/requests/requests.h"

#include <X11/Xlib.h>

#include <map>
#include <vector>

struct TreeModel {
  XScreen screen{};
  XWindow *root = nullptr;
  std::map<uint32_t, std::vector<int>> notified; // window id -> states
  // Window i of both sides: its server id, its model record.
  std::vector<Window> server;
  std::vector<XWindow *> mine;
  std::map<Window, size_t> indexOfServer;
  std::map<uint32_t, size_t> indexOfModel;

  static inline TreeModel *current;
  static void record(XWindow *w, XClient *) { current->notified[w->id].push_back(w->visibility); }

  // The root window of a screen of that size; false when it cannot be made.
  bool start(int width, int height) {
    current = this;
    screen.rect = {0, 0, static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
    screen.rootWindow = 0x20;
    displayContext->screens = &screen;
    displayContext->screenCount = 1;
    if (!InitClientResources(1))
      return false;
    root = createRootWindowRecord(&screen, screen.rootWindow);
    upcalls.visibilityChanged = record;
    return root != nullptr;
  }
  ~TreeModel() {
    upcalls.visibilityChanged = nullptr;
    resetDisplayContext();
  }
  void add(Window serverWindow, XWindow *modelWindow) {
    indexOfServer[serverWindow] = server.size();
    indexOfModel[modelWindow->id] = mine.size();
    server.push_back(serverWindow);
    mine.push_back(modelWindow);
  }
  // The states each side sent, by window index.
  std::map<size_t, std::vector<int>> serverVisibility(Display *d) {
    std::map<size_t, std::vector<int>> got;
    XSync(d, False);
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == VisibilityNotify && indexOfServer.count(e.xvisibility.window))
        got[indexOfServer.at(e.xvisibility.window)].push_back(e.xvisibility.state);
    }
    return got;
  }
  std::map<size_t, std::vector<int>> modelVisibility() {
    std::map<size_t, std::vector<int>> got;
    for (auto &[id, states] : notified)
      got[indexOfModel.at(id)] = states;
    notified.clear();
    return got;
  }
};
