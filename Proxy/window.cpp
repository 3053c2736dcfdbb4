// Stand-in until the window tree lands: no info is ever kept, and the only
// windows known are the meta screens' root windows.
#include "Proxy/window.h"

#include "Proxy/xscreen.h"

void freeResponseInfo(ResponseWindowInfo *) {}
void freeKeptResponseInfos() {}

bool getXWindowGeometry(uint32_t id, XScreen **screen, Rect *rect) {
  XScreen *s = id ? findXScreenByRootWindow(id) : nullptr;
  if (!s)
    return false;
  *screen = s;
  *rect = {0, 0, s->rect.width, s->rect.height};
  return true;
}
