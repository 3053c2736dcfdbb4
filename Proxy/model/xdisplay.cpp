#include "Proxy/model/xdisplay.h"

#include "Base/filesys.h"
#include "Base/logging.h"
#include "Base/orders.h"
#include "Base/valuetext.h"
#include "Proxy/config/files.h"
#include "Proxy/model/context.h"
#include "Proxy/model/upcalls.h"
#include "XToolkit/jixlib.h"
#include "XToolkit/xtarget.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdbe.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <spawn.h>
#include <strings.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

// setupXProxyDisplay, setupXProxyRootWindows, removeXProxyResources and the
// server's vendor texts stand in Proxy/xserver.cpp until the meta screens are
// built on the heads.

// ===========================================================================
// Capabilities of a real display

Error isXDisplaySupportingSharedMem(Display *display) {
  if (isXDisplayRemote(display))
    return newError("Display is remote");
  if (!xextHasExtension(display, "MIT-SHM"))
    return newError("No MIT-SHM extension");
  int id = shmget(IPC_PRIVATE, 64, IPC_CREAT | 0600);
  if (id < 0)
    return newError("shmget(64 bytes) failed: %s", describeErrno(errno));
  void *address = shmat(id, nullptr, 0);
  if (address == reinterpret_cast<void *>(-1)) {
    int problem = errno;
    shmctl(id, IPC_RMID, nullptr);
    return newError("shmat() failed: %s", describeErrno(problem));
  }
  XShmSegmentInfo info{};
  info.shmid = id;
  info.shmaddr = static_cast<char *>(address);
  info.readOnly = False;
  // A server that cannot reach the segment (another machine, another IPC
  // namespace) answers the attach with an error.
  ignoreXErrors(display);
  XShmAttach(display, &info);
  XSync(display, False);
  XShmDetach(display, &info);
  XSync(display, False);
  int failed = unignoreXErrors();
  shmdt(address);
  shmctl(id, IPC_RMID, nullptr);
  return failed ? newError("Display is remote") : nullptr;
}

bool isXDisplaySupportingDoubleBuffering(Display *display, int *major, int *minor) {
  static bool complained;
  XExtCodes *codes = xextHasExtension(display, "DOUBLE-BUFFER");
  if (!codes)
    return false;
  if (codes->first_error <= 0) {
    if (!complained) {
      complained = true;
      logError("Can't support non-standard DOUBLE-BUFFER extension");
    }
    return false;
  }
  return XdbeQueryExtension(display, major, minor) != 0;
}

int isXDisplaySupportingMultiBuffering(Display *display) {
  XExtCodes *codes = xextHasExtension(display, "Multi-Buffering");
  return codes ? codes->major_opcode : 0;
}

// ===========================================================================
// Hosts and display names

namespace {

// The host part of a display name: a protocol and '/' skipped, the text
// before the last ':'.
void hostOfName(const char *name, char *host, size_t size) {
  host[0] = 0;
  if (!name)
    return;
  const char *colon = strrchr(name, ':');
  if (!colon)
    return;
  const char *start = name;
  if (const char *slash = static_cast<const char *>(memchr(name, '/', colon - name)))
    start = slash + 1;
  const char *end = colon;
  if (end > start && end[-1] == ':') // DECnet's "::"
    --end;
  snprintf(host, size, "%.*s", static_cast<int>(end - start), start);
}

bool isOwnHostName(const char *host) {
  return !host[0] || strcasecmp(host, "unix") == 0;
}

} // namespace

const char *getXDisplayHostname(Display *display) {
  static char host[256];
  const char *name = DisplayString(display);
  hostOfName(name, host, sizeof host);
  if (!strchr(name, ':') || isOwnHostName(host))
    snprintf(host, sizeof host, "%s", getHostname());
  return host;
}

bool isXDisplayRemote(Display *display) { return !isLocalHost(getXDisplayHostname(display)); }

Error resolveXDisplayName(const char *name, const char **result) {
  if (!name)
    name = getenv("DISPLAY");
  *result = name;
  if (!name || !*name || strchr(name, ':'))
    return nullptr;
  char program[pathSize];
  if (locateFile("sunRayLookup", fileKindProgram, program) || access(program, X_OK) != 0)
    return nullptr;
  // Started directly, not through a shell: the name reaches the program as
  // one argument whatever it holds.
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    logUNE();
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  char *argv[] = {program, const_cast<char *>("-d"), const_cast<char *>(name), nullptr};
  pid_t child = 0;
  int spawned = posix_spawn(&child, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    logUNE();
    return nullptr;
  }
  // Read the first line; a program that neither answers nor ends within
  // the deadline is killed, so that a hanging lookup cannot stop the start.
  static char line[256];
  size_t used = 0;
  bool done = false, late = false;
  uint64_t deadline = getMonotonicMilliseconds() + displayLookupDeadlineMs;
  while (!done) {
    uint64_t now = getMonotonicMilliseconds();
    if (now >= deadline) {
      late = true;
      break;
    }
    pollfd entry{out[0], POLLIN, 0};
    int n = poll(&entry, 1, static_cast<int>(deadline - now));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      continue;
    char chunk[256];
    ssize_t got = read(out[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    for (ssize_t i = 0; i < got && !done; ++i) {
      if (chunk[i] == '\n')
        done = true;
      else if (used < sizeof line - 1)
        line[used++] = chunk[i];
    }
  }
  line[used] = 0;
  close(out[0]);
  if (late)
    kill(child, SIGKILL);
  int status = 0;
  // The line is in; the program gets until the deadline to end.
  for (;;) {
    pid_t r = waitpid(child, &status, WNOHANG);
    if (r == child || (r < 0 && errno != EINTR))
      break;
    if (getMonotonicMilliseconds() >= deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      break;
    }
    usleep(2000);
  }
  if (late || !line[0])
    return nullptr;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return importError(line);
  *result = line;
  return nullptr;
}

const char *findFasterXDisplayName(const char *name) {
  if (!name)
    return nullptr;
  const char *own = getHostname();
  size_t n = strlen(own);
  if (n && strncasecmp(name, own, n) == 0 && name[n] == ':')
    return name + n;
  return nullptr;
}

bool getXDisplayNameValues(const char *name, char **host, int *displayNumber, int *screenNumber,
                           int *family) {
  XDisplayNameParts parts;
  if (!parseXDisplayName(name, &parts))
    return false;
  bool own = isOwnHostName(parts.host);
  if (host) {
    *host = strdup(own ? getHostname() : parts.host);
    if (!*host)
      return false;
  }
  *displayNumber = parts.display;
  if (screenNumber)
    *screenNumber = parts.screen;
  if (family) {
    bool local = strcmp(parts.protocol, "local") == 0 || strcmp(parts.protocol, "unix") == 0 ||
                 (!parts.protocol[0] && (own || strcasecmp(parts.host, getHostname()) == 0));
    *family = local ? 256 : 0;
  }
  return true;
}

const char *resolveHostName(const char *host) {
  static char result[1024];
  if (!host || !*host || strcmp(host, "unix") == 0)
    return getHostname();
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *list = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &list) != 0 || !list)
    return nullptr;
  const char *official = list->ai_canonname ? list->ai_canonname : host;
  if (official[0] >= '0' && official[0] <= '9') {
    // A numeric official name: the name of its first address, when it has one.
    char name[sizeof result];
    if (getnameinfo(list->ai_addr, list->ai_addrlen, name, sizeof name, nullptr, 0,
                    NI_NAMEREQD) == 0)
      snprintf(result, sizeof result, "%s", name);
    else
      snprintf(result, sizeof result, "%s", official);
  } else
    snprintf(result, sizeof result, "%s", official);
  freeaddrinfo(list);
  return result;
}

const char *getXServerInXDisplayName(const char *name) {
  static char result[1024];
  if (!name) {
    snprintf(result, sizeof result, "%s:0", getHostname());
    return result;
  }
  const char *colon = strrchr(name, ':');
  if (!colon)
    return nullptr;
  const char *start = name;
  if (const char *slash = static_cast<const char *>(memchr(name, '/', colon - name)))
    start = slash + 1;
  const char *end = colon;
  if (end > start && end[-1] == ':')
    --end;
  if (end - start > 1023)
    return nullptr;
  char host[1024];
  snprintf(host, sizeof host, "%.*s", static_cast<int>(end - start), start);
  const char *digits = colon + 1;
  size_t n = strspn(digits, "0123456789");
  if (n == 0 || (digits[n] && digits[n] != '.'))
    return nullptr;
  const char *canonical = resolveHostName(host);
  if (snprintf(result, sizeof result, "%s:%.*s", canonical ? canonical : host,
               static_cast<int>(n), digits) >= static_cast<int>(sizeof result))
    return nullptr;
  return result;
}

const char *getXServerHostOfName(const char *name) {
  static char result[1024];
  char host[1024];
  hostOfName(name, host, sizeof host);
  const char *canonical = resolveHostName(host);
  snprintf(result, sizeof result, "%s", canonical ? canonical : host);
  return result;
}

bool sameXServer(const char *a, const char *b) {
  const char *fallback = getenv("DISPLAY") ? getenv("DISPLAY") : ":0.0";
  if (!a)
    a = fallback;
  if (!b)
    b = fallback;
  if (strcasecmp(a, b) == 0)
    return true;
  if (getPortInXDisplayName(a) != getPortInXDisplayName(b))
    return false;
  char first[80];
  snprintf(first, sizeof first, "%s", getXServerHostOfName(a));
  return strcasecmp(first, getXServerHostOfName(b)) == 0;
}

// ===========================================================================
// Per-display resources and values

// One display's and screen's GCs, one per depth; the display context holds
// the list.
struct DefaultGCs {
  DefaultGCs *next, *previous;
  Display *display;
  int screen;
  GC gcs[33];
};

namespace {

DefaultGCs *&defaultGCs() { return displayContext->masterDisplays.defaultGCs; }

int freeXDefaultGCs(Display *display, XExtCodes *) {
  for (DefaultGCs *e = defaultGCs(); e;) {
    DefaultGCs *next = e->next;
    if (e->display == display) {
      for (GC gc : e->gcs)
        if (gc)
          XFreeGC(display, gc);
      List<DefaultGCs>::unlink(defaultGCs(), e);
      free(e);
    }
    e = next;
  }
  return 0;
}

GC makeGC(Display *display, int screen, int depth) {
  Pixmap pixmap = XCreatePixmap(display, RootWindow(display, screen), 1, 1,
                                static_cast<unsigned>(depth));
  XGCValues values{};
  values.foreground = 1;
  values.background = 0;
  values.graphics_exposures = False;
  GC gc = XCreateGC(display, pixmap, GCForeground | GCBackground | GCGraphicsExposures, &values);
  XFreePixmap(display, pixmap);
  return gc;
}

} // namespace

void dropXDefaultGCs() {
  // Every entry's display is still open: a closing display takes its own.
  while (DefaultGCs *e = defaultGCs())
    freeXDefaultGCs(e->display, nullptr);
}

GC getXDefaultGC(Display *display, int screenNumber, int depth) {
  if (depth < 0 || depth > 32 || screenNumber < 0 || screenNumber >= ScreenCount(display))
    return nullptr;
  for (DefaultGCs *e = defaultGCs(); e; e = e->next)
    if (e->display == display && e->screen == screenNumber)
      return e->gcs[depth];
  auto *entry = static_cast<DefaultGCs *>(calloc(1, sizeof(DefaultGCs)));
  if (!entry) {
    logProblem(outOfMemoryError());
    return nullptr;
  }
  bool hooked = false;
  for (DefaultGCs *e = defaultGCs(); e && !hooked; e = e->next)
    hooked = e->display == display;
  if (!hooked) {
    if (!jixAddCloseHook(display, freeXDefaultGCs)) {
      free(entry);
      logProblem(outOfMemoryError());
      return nullptr;
    }
  }
  entry->display = display;
  entry->screen = screenNumber;
  Screen *screen = ScreenOfDisplay(display, screenNumber);
  for (int i = 0; i < screen->ndepths; ++i) {
    int d = screen->depths[i].depth;
    if (d >= 1 && d <= 32 && !entry->gcs[d])
      entry->gcs[d] = makeGC(display, screenNumber, d);
  }
  int formatCount = 0;
  if (XPixmapFormatValues *formats = XListPixmapFormats(display, &formatCount)) {
    for (int i = 0; i < formatCount; ++i) {
      int d = formats[i].depth;
      if (d >= 1 && d <= 32 && !entry->gcs[d])
        entry->gcs[d] = makeGC(display, screenNumber, d);
    }
    XFree(formats);
  }
  List<DefaultGCs>::append(defaultGCs(), entry);
  return entry->gcs[depth];
}

void xGetBlackAndWhitePixel(Display *display, Colormap colormap, unsigned long *black,
                            unsigned long *white) {
  XColor b{}, w{};
  w.red = w.green = w.blue = 65535;
  b.flags = w.flags = DoRed | DoGreen | DoBlue;
  if (!XAllocColor(display, colormap, &b) || !XAllocColor(display, colormap, &w)) {
    logUNE();
    return;
  }
  *black = b.pixel;
  *white = w.pixel;
}

Error allocAllXColorCells(Display *display, Colormap colormap, unsigned long **pixels,
                          int *count) {
  *pixels = nullptr;
  *count = 0;
  unsigned long *list = nullptr;
  int used = 0;
  Error e = nullptr;
  ignoreXErrors(display);
  for (int batch = 256; batch > 0;) {
    auto *grown = static_cast<unsigned long *>(
        realloc(list, sizeof(unsigned long) * static_cast<size_t>(used + batch)));
    if (!grown) {
      e = outOfMemoryError();
      break;
    }
    list = grown;
    if (XAllocColorCells(display, colormap, False, nullptr, 0, list + used,
                         static_cast<unsigned>(batch)))
      used += batch;
    else
      batch /= 2;
  }
  unignoreXErrors();
  if (e || used == 0) {
    if (e && used)
      XFreeColors(display, colormap, list, used, 0);
    free(list);
    return e;
  }
  *pixels = list;
  *count = used;
  return nullptr;
}

Error getXWindowProperty(Display *display, Window window, Atom property, uint8_t **data,
                         unsigned long *count, Atom *type, int *format) {
  unsigned long after = 0;
  unsigned char *bytes = nullptr;
  *data = nullptr;
  *count = 0;
  if (XGetWindowProperty(display, window, property, 0, 0x7FFFFFFF, False, AnyPropertyType, type,
                         format, count, &after, &bytes) != Success)
    return newError("XGetWindowProperty() failed");
  if (!bytes) {
    *data = static_cast<uint8_t *>(calloc(1, 1));
    *count = 0;
    return *data ? nullptr : outOfMemoryError();
  }
  *data = bytes; // the library's block; XFree or free both release it
  return nullptr;
}

namespace {

// keep null copies every property; a property it refuses is left out.
void copyPropertyKept(Display *from, Window fromWindow, Atom fromProperty, Display *to,
                      Window toWindow, Atom toProperty, bool (*keep)(Atom type, int format)) {
  uint8_t *data = nullptr;
  unsigned long count = 0;
  Atom type = None;
  int format = 0;
  if (getXWindowProperty(from, fromWindow, fromProperty, &data, &count, &type, &format)) {
    logUNE();
    return;
  }
  if (!keep || keep(type, format)) {
    if (count > 0 && count <= 0x7FFFFFFF)
      XChangeProperty(to, toWindow, toProperty, type, format, PropModeReplace, data,
                      static_cast<int>(count));
    else
      XDeleteProperty(to, toWindow, toProperty);
  }
  XFree(data);
}

void copyPropertiesKept(Display *from, Window fromWindow, Display *to, Window toWindow,
                        bool (*keep)(Atom type, int format)) {
  int n = 0;
  Atom *atoms = XListProperties(from, fromWindow, &n);
  for (int i = 0; i < n; ++i)
    copyPropertyKept(from, fromWindow, atoms[i], to, toWindow, atoms[i], keep);
  if (atoms)
    XFree(atoms);
}

} // namespace

void copyXWindowProperty(Display *from, Window fromWindow, Atom fromProperty, Display *to,
                         Window toWindow, Atom toProperty) {
  copyPropertyKept(from, fromWindow, fromProperty, to, toWindow, toProperty, nullptr);
}

void copyXWindowProperties(Display *from, Window fromWindow, Display *to, Window toWindow) {
  copyPropertiesKept(from, fromWindow, to, toWindow, nullptr);
}

bool isXPropertyFreeOfXids(Atom type, int format) {
  // Bytes never hold a resource id in any convention; 16- and 32-bit items
  // only in types that are known to hold plain numbers or atoms (the
  // proxy's atoms are the server's). Everything else (WINDOW, PIXMAP,
  // COLORMAP, the standard colormaps, WM_HINTS, types the proxy does not
  // know) may name resources that mean nothing, or another client's, to
  // the proxy's clients.
  if (format == 8)
    return true;
  switch (type) {
  case XA_INTEGER:
  case XA_CARDINAL:
  case XA_ATOM:
  case XA_ARC:
  case XA_POINT:
  case XA_RECTANGLE:
  case XA_WM_SIZE_HINTS:
  case XA_WM_ICON_SIZE:
    return true;
  default:
    return false;
  }
}

void copyXWindowPropertiesWithoutXids(Display *from, Window fromWindow, Display *to,
                                      Window toWindow) {
  copyPropertiesKept(from, fromWindow, to, toWindow, isXPropertyFreeOfXids);
}

void setXScreenCenter(Display *display, Window window, int x, int y) {
  Atom hint = XInternAtom(display, "XINERAMA_CENTER_HINT", False);
  if (hint == None) {
    logUNE();
    return;
  }
  short values[2] = {static_cast<short>(x), static_cast<short>(y)};
  XChangeProperty(display, window, hint, XA_INTEGER, 16, PropModeReplace,
                  reinterpret_cast<unsigned char *>(values), 2);
  XFlush(display);
}

void refreshXWindow(Display *display, Window window, const XRectangle *rectangles, int count) {
  XSetWindowAttributes a{};
  a.background_pixmap = None;
  a.backing_store = NotUseful;
  a.override_redirect = True;
  a.save_under = False;
  const unsigned long mask = CWBackPixmap | CWBackingStore | CWOverrideRedirect | CWSaveUnder;
  for (int i = 0; display && i < count; ++i) {
    const XRectangle &r = rectangles[i];
    if (!r.width || !r.height)
      continue; // the server makes no empty window
    // Depth and visual (a null visual) from the parent.
    Window cover = XCreateWindow(display, window, r.x, r.y, r.width, r.height, 0, CopyFromParent,
                                 InputOutput, nullptr, mask, &a);
    XMapWindow(display, cover);
    XDestroyWindow(display, cover);
  }
}

namespace {

Window forceXTimeEvent(Display *display) {
  XSetWindowAttributes attributes{};
  attributes.event_mask = PropertyChangeMask;
  Window window = XCreateWindow(display, DefaultRootWindow(display), -1, -1, 1, 1, 0,
                                CopyFromParent, InputOnly, CopyFromParent, CWEventMask,
                                &attributes);
  long value = 0;
  XChangeProperty(display, window, XA_POINT, XA_INTEGER, 32, PropModeReplace,
                  reinterpret_cast<unsigned char *>(&value), 1);
  XSelectInput(display, window, NoEventMask);
  return window;
}

} // namespace

Time getXDisplayTime(Display *display) {
  Window window = forceXTimeEvent(display);
  XEvent event;
  XWindowEvent(display, window, PropertyChangeMask, &event);
  XDestroyWindow(display, window);
  XFlush(display);
  return event.xproperty.time;
}

Window *getXDisplayAtomOwner(Display *display, int *count) {
  size_t capacity = 64;
  auto *owners = static_cast<Window *>(calloc(capacity, sizeof(Window)));
  *count = 0;
  if (!owners)
    return nullptr;
  int n = 1;
  for (;; ++n) {
    if (static_cast<size_t>(n) >= capacity) {
      auto *grown = static_cast<Window *>(realloc(owners, 2 * capacity * sizeof(Window)));
      if (!grown)
        break;
      owners = grown;
      memset(owners + capacity, 0, capacity * sizeof(Window));
      capacity *= 2;
    }
    ignoreXErrors(display);
    Window owner = XGetSelectionOwner(display, static_cast<Atom>(n));
    XSync(display, False);
    bool failed = unignoreXErrors();
    if (failed)
      break;
    owners[n] = owner;
  }
  *count = n;
  return owners;
}

XSharedMem *allocXSharedMem(size_t size, bool readOnly) {
  int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0)
    return nullptr;
  void *address = shmat(id, nullptr, readOnly ? SHM_RDONLY : 0);
  if (address == reinterpret_cast<void *>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return nullptr;
  }
  auto *segment = static_cast<XSharedMem *>(malloc(sizeof(XSharedMem)));
  if (!segment) {
    logProblem(outOfMemoryError());
    shmdt(address);
    shmctl(id, IPC_RMID, nullptr);
    return nullptr;
  }
  segment->id = id;
  segment->address = address;
  segment->removed = false;
  return segment;
}

void removeXSharedMemId(XSharedMem *segment) {
  if (segment && !segment->removed) {
    shmctl(segment->id, IPC_RMID, nullptr);
    segment->removed = true;
  }
}

void freeXSharedMem(XSharedMem *segment) {
  if (!segment)
    return;
  shmdt(segment->address);
  // An id that went already may name a newer segment by now.
  if (!segment->removed)
    shmctl(segment->id, IPC_RMID, nullptr);
  free(segment);
}

int Xmm2int(double value) {
  return static_cast<int>(value < 0 ? value - 0.5 : value + 0.5);
}

void xwmSetWindowName(Display *display, Window window, const char *format, ...) {
  char name[255];
  va_list args;
  va_start(args, format);
  vsnprintf(name, sizeof name, format, args);
  va_end(args);
  XStoreName(display, window, name);
}

Error openXProxyDisplay(const char *name, uint64_t timeout, struct _XDisplay **display) {
  logStep("Connecting to display %s for %s...", name, formatMilliseconds(timeout));
  char base[pathSize];
  snprintf(base, sizeof base, "%s", name);
  char *colon = strrchr(base, ':');
  if (colon)
    if (char *dot = strrchr(colon, '.'))
      *dot = '\0';
  XDisplayTarget target;
  initXDisplayTarget(&target);
  target.displayName = base;
  target.connectTimeout = timeout;
  target.impervious = 1;
  // The proxy's own credentials for this server, when it holds some.
  XCredentials credentials{};
  char *host = nullptr;
  int number = 0, family = 0;
  if (upcalls.getServerAuthorization &&
      getXDisplayNameValues(base, &host, &number, nullptr, &family) &&
      upcalls.getServerAuthorization(host, static_cast<uint16_t>(number),
                                     family == 256 ? 256 : 65535, -1, &credentials)) {
    target.authorizationName = credentials.name;
    target.authorizationNameLength = credentials.nameLength;
    target.authorizationData = reinterpret_cast<const char *>(credentials.data);
    target.authorizationDataLength = credentials.dataLength;
  }
  free(host);
  Error e = newError("not tried");
  if (const char *faster = findFasterXDisplayName(base)) {
    // The local form avoids the network; each try gets half the time.
    target.displayName = faster;
    target.connectTimeout = timeout / 2;
    e = XfsOpenDisplay(&target, getProgramName(), display);
    target.displayName = base;
  }
  if (e)
    e = XfsOpenDisplay(&target, getProgramName(), display);
  freeXCredentials(&credentials);
  if (e)
    return e;
  logStep("Connected to X server '%s v%d'", ServerVendor(*display), VendorRelease(*display));
  return nullptr;
}
