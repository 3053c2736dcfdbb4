#include "XToolkit/xtarget.h"

#include "Base/fd.h"
#include "Base/filesys.h"
#include "Base/logging.h"
#include "Base/orders.h"
#include "XToolkit/jixlib.h"
#include "XToolkit/misc.h"
#include "XToolkit/xconnect.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xext.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

int imperviousXOpenDisplay;

namespace {

// ---------------------------------------------------------------------------
// Error swallowing: a stack, so that a helper that swallows errors inside
// another one's stretch neither ends that stretch nor loses its errors.

struct SwallowEntry {
  Display *display;
  int errorCame;
  unsigned long firstRequest; // errors of earlier requests are not this stretch's
};

SwallowEntry swallowStack[maxXErrorSwallowDepth];
size_t swallowDepth;
size_t swallowOverflow; // calls beyond the stack, answered from its top

SwallowEntry *findSwallowed(Display *display, size_t below) {
  for (size_t i = below; i-- > 0;)
    if (swallowStack[i].display == display)
      return &swallowStack[i];
  return nullptr;
}

void nameConnection(Display *display, const char *programName) {
  Window probe = XCreateWindow(display, RootWindow(display, 0), 0, 0, 1, 1, 0, CopyFromParent,
                               InputOnly, CopyFromParent, 0, nullptr);
  if (programName)
    XStoreName(display, probe, programName);
  const char *host = getHostname();
  XChangeProperty(display, probe, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char *>(host), static_cast<int>(strlen(host)));
  XDestroyWindow(display, probe);
}

} // namespace

void ignoreXErrors(Display *display) {
  if (swallowDepth == maxXErrorSwallowDepth) {
    logUNE();
    ++swallowOverflow;
    return;
  }
  swallowStack[swallowDepth++] = SwallowEntry{display, 0, NextRequest(display)};
}

int unignoreXErrors() {
  if (swallowOverflow) {
    --swallowOverflow;
    return swallowStack[swallowDepth - 1].errorCame;
  }
  if (swallowDepth == 0) {
    logUNE();
    return 0;
  }
  SwallowEntry inner = swallowStack[--swallowDepth];
  if (inner.errorCame)
    if (SwallowEntry *outer = findSwallowed(inner.display, swallowDepth))
      outer->errorCame = 1;
  return inner.errorCame;
}

int onXCoreError(Display *display, XErrorEvent *event) {
  // The innermost stretch that the failed request belongs to; an error of a
  // request flushed before every stretch is reported.
  for (size_t i = swallowDepth; i-- > 0;)
    if (swallowStack[i].display == display && event->serial >= swallowStack[i].firstRequest) {
      swallowStack[i].errorCame = 1;
      return 0;
    }
  logTo(logX11Errors, "%s", describeXError(event));
  return 0;
}

int onXExtensionError(Display *display, const char *extension, const char *reason) {
  if (SwallowEntry *entry = findSwallowed(display, swallowDepth)) {
    entry->errorCame = 1;
    return 0;
  }
  if (strcmp(reason, "missing") != 0)
    fprintf(stderr, "Error in X extension %s: %s (display %s)\n", extension, reason,
            DisplayString(display));
  return 0;
}

// ---------------------------------------------------------------------------
// Targets, open and close

void initXDisplayTarget(XDisplayTarget *t) {
  *t = XDisplayTarget{};
  const char *env = getenv("DISPLAY");
  t->displayName = env ? env : ":0.0";
  t->connectTimeout = 10000;
  t->secondTimeout = 10000;
}

Error XfsOpenDisplay(const XDisplayTarget *target, const char *programName, Display **out) {
  // The deadline is kept on the monotonic clock, so a clock change neither
  // stretches nor cuts the wait.
  uint64_t start = getMonotonicMilliseconds();
  // The marker is asked for by this open only; later opens of the process
  // write a plain prefix again.
  imperviousXOpenDisplay = (target->impervious ? 1 : 0) | (target->secondImpervious ? 2 : 0);
  signal(SIGPIPE, SIG_IGN);
  XSetErrorHandler(onXCoreError);
  XSetExtensionErrorHandler(onXExtensionError);
  XConnectRequest request{};
  request.deadline = start + target->connectTimeout;
  request.marker = imperviousXOpenDisplay != 0;
  if (target->authorizationName) {
    request.authorizationName = target->authorizationName;
    request.authorizationNameLength = target->authorizationNameLength > 0
                                          ? target->authorizationNameLength
                                          : static_cast<int>(strlen(target->authorizationName));
    request.authorizationData = target->authorizationData;
    request.authorizationDataLength = std::max(target->authorizationDataLength, 0);
  }
  Display *display = nullptr;
  while (!display) {
    uint64_t now = getMonotonicMilliseconds();
    if (now >= request.deadline)
      break;
    // The connector keeps the deadline inside the attempt; no signal is
    // needed to cut off a server that never answers.
    setXConnectRequest(&request);
    display = XOpenDisplay(target->displayName);
    setXConnectRequest(nullptr);
    if (!display) {
      // The pause between tries watches the signal pipe, so that an exit
      // signal ends a long open at once.
      now = getMonotonicMilliseconds();
      if (now < request.deadline)
        sleepUnlessInterrupted(std::min<uint64_t>(1000, request.deadline - now));
    }
  }
  imperviousXOpenDisplay = 0;
  if (!display)
    return newError("Can't connect to display '%s' for %u seconds - Make sure the X Window "
                     "server is available and access is granted",
                     target->displayName, static_cast<unsigned>(target->connectTimeout / 1000));
  if (target->synchronize)
    XSynchronize(display, True);
  nameConnection(display, programName);
  *out = display;
  return nullptr;
}

int XfsCloseDisplay(Display *display) {
  ignoreXErrors(display);
  jixPrepareDisplayClose(display);
  XCloseDisplay(display);
  return unignoreXErrors();
}

int isXDisplayImpervious(Display *display) {
  XDisplayTarget target;
  initXDisplayTarget(&target);
  target.displayName = DisplayString(display);
  target.impervious = 1;
  char *rootName = nullptr;
  XFetchName(display, DefaultRootWindow(display), &rootName);
  Display *probe = nullptr;
  if (XfsOpenDisplay(&target, rootName, &probe)) {
    if (rootName)
      XFree(rootName);
    return 0;
  }
  if (rootName)
    XFree(rootName);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  Window window = XCreateWindow(probe, DefaultRootWindow(probe), 0, 0, 1, 1, 0, CopyFromParent,
                                InputOnly, CopyFromParent, CWOverrideRedirect, &attributes);
  if (!window) {
    XfsCloseDisplay(probe);
    return 0;
  }
  XGrabServer(probe);
  XSync(probe, False);
  XMoveWindow(display, window, 1, 1);
  XFlush(display);
  int answer = 0;
  for (int i = 0; i < 20 && !answer; ++i) {
    // A short pause between the reads gives the tested connection's move
    // its turn at the server; read back to back, all 20 could come first.
    if (i)
      sleepUnlessInterrupted(5);
    XWindowAttributes values;
    if (!XGetWindowAttributes(probe, window, &values)) {
      logUNE();
      break;
    }
    answer = values.x == 1;
  }
  XUngrabServer(probe);
  XFlush(probe);
  // The move waited behind the grab: let it land while the window exists,
  // so that it cannot fail on a window the close has destroyed.
  XSync(display, False);
  XfsCloseDisplay(probe);
  return answer;
}
