#include "Proxy/model/windowsearch.h"

#include "Base/logging.h"
#include "Proxy/model/context.h"
#include "Proxy/model/eventselections.h"
#include "Proxy/model/grab.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xscreen.h"
#include "XToolkit/region.h"

XWindow *findXWindowByPosition(XWindow *window, int32_t x, int32_t y) {
  for (XWindow *child = window->firstChild; child; child = child->nextSib) {
    // As the server searches: the outer box, then for a shaped window the
    // border region the tree keeps (clipped by the parent's inside and the
    // bounding shape), and the input shape in the window's own coordinates,
    // which lets the pointer through where it leaves holes. InputOnly
    // windows take the pointer too.
    if (!child->mapped)
      continue;
    int64_t border = child->borderWidth;
    bool inside = x >= child->x - border && x < child->x + int64_t{child->width} + border &&
                  y >= child->y - border && y < child->y + int64_t{child->height} + border;
    if (inside && child->boundingShape)
      inside = pointInRegion(x, y, &child->borderSize);
    if (inside && child->inputShape)
      inside = pointInRegion(x - child->x, y - child->y, child->inputShape);
    if (inside)
      return findXWindowByPosition(child, x, y);
  }
  return window;
}

XWindow *findXApplicationWindow(XWindow *top) {
  if (!top->parent)
    return nullptr;
  for (XWindow *w = treeDownNextUp(top, top); w; w = treeDownNextUp(w, top))
    if (w->mapped && w->creator != top->creator && !w->overrideRedirect && w->parent &&
        isRedirectedByOtherClient(w->parent, w->creator))
      return w;
  return nullptr;
}

XCursor *findXCursorOfPointer(XScreen *screen, int32_t x, int32_t y) {
  XWindow *root = screen ? screen->rootWindowRecord : nullptr;
  if (!root)
    return nullptr;
  if (displayContext->pointerGrab.client && displayContext->pointerGrab.cursor)
    return displayContext->pointerGrab.cursor;
  XWindow *w = findXWindowByPosition(root, x, y);
  if (displayContext->pointerGrab.client) {
    XWindow *grabWindow = findXWindow(displayContext->pointerGrab.window);
    if (!grabWindow) {
      logUNE();
      return nullptr;
    }
    if (w != grabWindow && !isXWindowInferior(w, grabWindow))
      w = grabWindow;
  }
  for (; w; w = w->parent)
    if (w->cursor)
      return w->cursor;
  return nullptr;
}
