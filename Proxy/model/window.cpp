// Stand-in until the window tree lands: no info is ever kept, and of the
// windows only the meta screens' roots exist.
#include "Proxy/model/window.h"

#include "Proxy/model/resource.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xvisual.h"

#include <cstdlib>

void freeResponseInfo(ResponseWindowInfo *) {}
void freeKeptResponseInfos() {}

namespace {

void freeXWindowRecord(void *record, uint32_t) { free(record); }

XScreen *screenOfXWindow(void *record) { return static_cast<XWindow *>(record)->screen; }

} // namespace

XWindow *createRootWindowRecord(XScreen *screen, uint32_t id) {
  setResourceTypeFunctions(resourceWindow, {freeXWindowRecord, screenOfXWindow});
  auto *window = static_cast<XWindow *>(calloc(1, sizeof(XWindow)));
  if (!window)
    return nullptr;
  window->id = id;
  window->screen = screen;
  window->visual = screen->rootVisual;
  window->width = screen->rect.width;
  window->height = screen->rect.height;
  window->depth = screen->rootVisual ? screen->rootVisual->depth : 0;
  window->windowClass = 1; // InputOutput
  window->mapped = 1;
  // A failed registration frees the record through the type's function.
  return AddResource(id, resourceWindow, window) ? window : nullptr;
}

Rect getXWindowRootRect(const XWindow *window) {
  int64_t x = 0, y = 0;
  for (const XWindow *w = window; w->parent; w = w->parent) {
    x += int64_t{w->x} + w->borderWidth;
    y += int64_t{w->y} + w->borderWidth;
  }
  return {static_cast<int32_t>(x), static_cast<int32_t>(y), window->width, window->height};
}

bool getXWindowGeometry(uint32_t id, XScreen **screen, Rect *rect) {
  XWindow *window = findXWindow(id);
  if (!window || !window->screen)
    return false;
  *screen = window->screen;
  *rect = getXWindowRootRect(window);
  return true;
}
