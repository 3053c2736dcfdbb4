#include "XToolkit/jixscreen.h"

#include "Base/logging.h"
#include "Base/timeval.h"
#include "XToolkit/jixdevices.h"
#include "XToolkit/jixpointer.h"
#include "XToolkit/misc.h"
#include "XToolkit/xtarget.h"

#include <X11/Xmu/WinUtil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/shape.h>

#include <string>

namespace {

void flushIfWanted(Display *display) {
  if (JixDisplay *record = jixStartedRecord(display))
    jixFlushIfWanted(record);
}

void park(Display *display, const JixTelepointer *p) {
  mXIWarpPointer(display, p->xiMajorOpcode, p->masterId, None, RootWindow(display, p->screen), 0,
                 0, 0, 0, jixTelepointerParking, jixTelepointerParking);
}

void freePixels(Display *display, JixTelepointer *p) {
  if (!p->pixelsAllocated)
    return;
  unsigned long pixels[2] = {p->foreground, p->background};
  XFreeColors(display, p->colormap, pixels, 2, 0);
  p->pixelsAllocated = 0;
}

// The master pointer whose XTEST slave bears the name, or 0.
unsigned findMaster(Display *display, const char *name) {
  std::string slave = std::string(name) + " XTEST pointer";
  unsigned device = 0;
  if (jixFindDeviceByName(display, slave.c_str(), &device) || device < 2 || device > 255)
    return 0;
  return device - 2;
}

// Whether the server answers an XInput 2.0 version query. A connection
// that announced a later 2.x before is refused a lower one: it then asks
// for the server's own version.
bool answersXI2(Display *display, const JixDisplay *record) {
  for (uint32_t version : {2u * 64, record->xiVersion}) {
    int major = static_cast<int>(version / 64), minor = static_cast<int>(version % 64);
    ignoreXErrors(display);
    int status = mXIQueryVersion(display, record->xiMajorOpcode, &major, &minor);
    bool refused = unignoreXErrors() != 0;
    if (status == Success && !refused && major >= 2)
      return true;
  }
  return false;
}

GC invertingGC(Display *display, Drawable drawable, int lineWidth) {
  XGCValues values{};
  values.function = GXinvert;
  values.line_width = lineWidth;
  values.line_style = LineSolid;
  values.subwindow_mode = IncludeInferiors;
  return XCreateGC(display, drawable, GCFunction | GCLineWidth | GCLineStyle | GCSubwindowMode,
                   &values);
}

} // namespace

int jixCreateTelepointer(Display *display, int screen, const char *name, Window parent, int depth,
                         Visual *visual, Colormap colormap, int shaped, JixTelepointer *pointer) {
  JixDisplay *record = jixStartedRecord(display);
  if (!record || screen < 0 || screen >= ScreenCount(display))
    return 0;
  if (record->xiVersion >= 128 && name && answersXI2(display, record)) {
    unsigned master = findMaster(display, name);
    if (!master) {
      XIAnyHierarchyChangeInfo add{};
      add.add.type = XIAddMaster;
      add.add.name = const_cast<char *>(name);
      add.add.send_core = True;
      add.add.enable = True;
      mXIChangeHierarchy(display, record->xiMajorOpcode, &add, 1);
      XSync(display, False);
      master = findMaster(display, name);
    }
    if (master) {
      Window root = RootWindow(display, screen);
      Cursor invisible = jixCreateInvisiblePointer(display, screen);
      mXIDefineCursor(display, record->xiMajorOpcode, master, root, invisible);
      jixFreePointer(display, invisible);
      *pointer = JixTelepointer{};
      pointer->kind = jixTelepointerMaster;
      pointer->screen = screen;
      pointer->visible = 1;
      pointer->xiMajorOpcode = record->xiMajorOpcode;
      pointer->masterId = master;
      jixHideTelepointer(display, pointer);
      return 1;
    }
  }
  if (shaped && !xextHasExtension(display, "SHAPE"))
    return 0;
  *pointer = JixTelepointer{};
  pointer->kind = jixTelepointerWindow;
  pointer->screen = screen;
  pointer->depth = static_cast<uint16_t>(depth);
  pointer->colormap = colormap;
  XSetWindowAttributes a{};
  a.background_pixel = 0;
  a.border_pixel = 0;
  a.backing_store = Always;
  a.save_under = True;
  a.override_redirect = True;
  a.colormap = colormap;
  pointer->window = XCreateWindow(display, parent, 0, 0, 1, 1, 0, depth, InputOutput, visual,
                                  CWBackPixel | CWBorderPixel | CWBackingStore | CWSaveUnder |
                                      CWOverrideRedirect | CWColormap,
                                  &a);
  jixSetInvisiblePointer(display, screen, pointer->window, jixMouseDevice);
  return 1;
}

int jixAllocTelepointerColors(Display *display, JixTelepointer *p, XColor *foreground,
                              XColor *background) {
  if (p->kind == jixTelepointerMaster)
    return 1;
  if (p->kind != jixTelepointerWindow) {
    logUNE();
    return 1;
  }
  freePixels(display, p);
  bool gotForeground = XAllocColor(display, p->colormap, foreground) != 0;
  bool gotBackground = XAllocColor(display, p->colormap, background) != 0;
  if (gotForeground && gotBackground) {
    p->foreground = foreground->pixel;
    p->background = background->pixel;
    p->pixelsAllocated = 1;
    return 1;
  }
  if (gotForeground)
    XFreeColors(display, p->colormap, &foreground->pixel, 1, 0);
  if (gotBackground)
    XFreeColors(display, p->colormap, &background->pixel, 1, 0);
  p->foreground = BlackPixel(display, p->screen);
  p->background = WhitePixel(display, p->screen);
  return 0;
}

void jixSetTelepointerPixels(Display *display, JixTelepointer *p, unsigned long foreground,
                             unsigned long background) {
  if (p->kind != jixTelepointerWindow)
    return;
  freePixels(display, p);
  p->foreground = foreground;
  p->background = background;
}

void jixSetTelepointerPixmaps(Display *display, JixTelepointer *p, unsigned width,
                              unsigned height, Pixmap picture, Pixmap mask, int hotX, int hotY) {
  if (p->kind != jixTelepointerWindow)
    return;
  XSetWindowBackgroundPixmap(display, p->window, picture);
  XResizeWindow(display, p->window, width, height);
  XShapeCombineMask(display, p->window, ShapeBounding, 0, 0, mask, ShapeSet);
  if (p->visible) {
    XClearWindow(display, p->window);
    XFlush(display);
  }
  p->hotX = static_cast<uint16_t>(hotX);
  p->hotY = static_cast<uint16_t>(hotY);
}

void jixShowTelepointer(Display *display, JixTelepointer *p, int x, int y) {
  if (p->kind == jixTelepointerMaster) {
    mXIWarpPointer(display, p->xiMajorOpcode, p->masterId, None, RootWindow(display, p->screen),
                   0, 0, 0, 0, x, y);
  } else if (p->kind == jixTelepointerWindow) {
    XMoveWindow(display, p->window, x - p->hotX, y - p->hotY);
    if (!p->visible)
      XMapWindow(display, p->window);
    XRaiseWindow(display, p->window);
  } else {
    logUNE();
    return;
  }
  p->visible = 1;
  flushIfWanted(display);
}

void jixHideTelepointer(Display *display, JixTelepointer *p) {
  if (!p->visible)
    return;
  if (p->kind == jixTelepointerMaster) {
    park(display, p);
  } else if (p->kind == jixTelepointerWindow) {
    XUnmapWindow(display, p->window);
    XLowerWindow(display, p->window);
  } else {
    logUNE();
    return;
  }
  p->visible = 0;
  flushIfWanted(display);
}

int jixHasTelepointer(const JixTelepointer *p) {
  return p->kind == jixTelepointerMaster || p->kind == jixTelepointerWindow;
}

int jixIsTelepointerVisible(const JixTelepointer *p) { return jixHasTelepointer(p) && p->visible; }

Window jixGetTelepointerWindow(const JixTelepointer *p) {
  return p->kind == jixTelepointerWindow ? p->window : 0;
}

void jixFreeTelepointer(Display *display, JixTelepointer *p) {
  if (display) {
    if (p->kind == jixTelepointerMaster) {
      if (p->visible)
        park(display, p);
      XIAnyHierarchyChangeInfo remove{};
      remove.remove.type = XIRemoveMaster;
      remove.remove.deviceid = static_cast<int>(p->masterId);
      remove.remove.return_mode = XIFloating;
      remove.remove.return_pointer = 2;
      remove.remove.return_keyboard = 3;
      mXIChangeHierarchy(display, p->xiMajorOpcode, &remove, 1);
      flushIfWanted(display);
    } else if (p->kind == jixTelepointerWindow) {
      XDestroyWindow(display, p->window);
      freePixels(display, p);
      flushIfWanted(display);
    } else {
      logUNE();
    }
  }
  p->kind = jixTelepointerNone;
}

void jixHighlightPosition(Display *display, int screen, int x, int y) {
  jixTrace(display, "Highlighting position %d,%d...", x, y);
  if (screen < 0 || screen >= ScreenCount(display))
    return;
  Window root = RootWindow(display, screen);
  GC gc = invertingGC(display, root, 3);
  if (!gc)
    return;
  XGrabServer(display);
  // Drawing the same inverting circles again undoes them.
  for (int round = 0; round < 2; ++round) {
    if (round)
      sleepMilliseconds(100);
    for (int i = 0; i < 8; ++i) {
      unsigned diameter = static_cast<unsigned>(250 - 30 * i);
      XDrawArc(display, root, gc, x - 125 + 15 * i, y - 125 + 15 * i, diameter, diameter, 0,
               360 * 64);
      flushIfWanted(display);
      sleepMilliseconds(round ? 20 : 15);
    }
  }
  XUngrabServer(display);
  XFreeGC(display, gc);
  flushIfWanted(display);
}

void jixHighlightGeometry(Display *display, int screen, int x, int y, unsigned width,
                          unsigned height) {
  jixTrace(display, "Highlighting geometry %u%u...", width, height);
  if (screen < 0 || screen >= ScreenCount(display))
    return;
  Window root = RootWindow(display, screen);
  GC gc = invertingGC(display, root, 0);
  if (!gc)
    return;
  XGrabServer(display);
  for (int round = 0; round < 2; ++round)
    for (int i = 20; i >= 0; --i) {
      unsigned inset = 2 * static_cast<unsigned>(i);
      // A rectangle smaller than its inset is not drawn in either round.
      if (width >= inset && height >= inset)
        XDrawRectangle(display, root, gc, x + i, y + i, width - inset, height - inset);
      flushIfWanted(display);
      sleepMilliseconds(round ? 15 : 10);
    }
  XUngrabServer(display);
  XFreeGC(display, gc);
  flushIfWanted(display);
}

void jixDrawCrosshair(Display *display, Drawable drawable, int x, int y) {
  XGCValues values{};
  values.function = GXinvert;
  values.subwindow_mode = IncludeInferiors;
  GC gc = XCreateGC(display, drawable, GCFunction | GCSubwindowMode, &values);
  if (!gc)
    return;
  XDrawLine(display, drawable, gc, x, 0, x, 16384);
  XDrawLine(display, drawable, gc, 0, y, 16384, y);
  XFreeGC(display, gc);
  flushIfWanted(display);
}

Window jixLetUserSelectWindow(Display *display, int, unsigned button) {
  Cursor crosshair = XCreateFontCursor(display, XC_crosshair);
  if (!crosshair)
    return 0;
  Window root = DefaultRootWindow(display);
  if (XGrabPointer(display, root, True, ButtonPressMask | ButtonReleaseMask, GrabModeSync,
                   GrabModeAsync, None, crosshair, CurrentTime) != GrabSuccess) {
    XFreeCursor(display, crosshair);
    return 0;
  }
  jixResetScreenSaver(display);
  XEvent event;
  for (;;) {
    XAllowEvents(display, SyncPointer, CurrentTime);
    XWindowEvent(display, root, ButtonPressMask | ButtonReleaseMask, &event);
    if (event.type == ButtonRelease && (button == 0 || event.xbutton.button == button))
      break;
  }
  XUngrabPointer(display, CurrentTime);
  XFreeCursor(display, crosshair);
  flushIfWanted(display);
  return event.xbutton.subwindow ? event.xbutton.subwindow : event.xbutton.root;
}

Window jixLetUserSelectAppWindow(Display *display, int ignored, unsigned button) {
  Window window = jixLetUserSelectWindow(display, ignored, button);
  if (!window)
    return 0;
  for (int s = 0; s < ScreenCount(display); ++s)
    if (window == RootWindow(display, s))
      return window;
  return XmuClientWindow(display, window);
}

Window jixCreateInputOnlyWindow(Display *display, Window parent, int x, int y, unsigned width,
                                unsigned height, long eventMask) {
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.event_mask = eventMask;
  return XCreateWindow(display, parent, x, y, width, height, 0, 0, InputOnly, CopyFromParent,
                       CWOverrideRedirect | (eventMask ? CWEventMask : 0), &a);
}

void jixRefreshMapping(XMappingEvent *event) {
  if (event->type != MappingNotify) {
    logUNE();
    return;
  }
  if (event->send_event)
    return;
  Display *display = event->display;
  switch (event->request) {
  case MappingModifier:
    jixTrace(display, "Refresh modifier mapping...");
    XRefreshKeyboardMapping(event);
    // The library's own copy of the modifier map is stale too.
    if (JixDisplay *record = findJixDisplay(display); record && record->modifierMap) {
      XFreeModifiermap(record->modifierMap);
      record->modifierMap = nullptr;
    }
    break;
  case MappingKeyboard:
    jixTrace(display, "Refresh keyboard mapping...");
    XRefreshKeyboardMapping(event);
    break;
  case MappingPointer:
    jixTrace(display, "Refresh pointer mapping...");
    break;
  default:
    logUNE();
    return;
  }
  jixCount(jixCountRefreshes);
}
