#include "XToolkit/misc.h"

#include <X11/Xlib.h>

#include <cstring>

const char *translateXDisplay(struct _XDisplay *display) {
  const char *name = XDisplayName(XDisplayString(display));
  if (strncmp(name, "localhost:", 10) == 0)
    return name + 9;
  if (strncmp(name, "unix:", 5) == 0)
    return name + 4;
  return name;
}
