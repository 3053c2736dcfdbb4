// Stand-in until the fail-safe connector lands: a plain Xlib open.
#include "XToolkit/xtarget.h"

#include <X11/Xlib.h>

#include <cstdlib>

void initXDisplayTarget(XDisplayTarget *t) {
  *t = XDisplayTarget{};
  const char *env = getenv("DISPLAY");
  t->displayName = env ? env : ":0.0";
  t->connectTimeout = 10000;
}

Error XfsOpenDisplay(const XDisplayTarget *target, const char *, struct _XDisplay **display) {
  Display *d = XOpenDisplay(target->displayName);
  if (!d)
    return _newError("Can't open display %s", target->displayName);
  *display = d;
  return nullptr;
}
