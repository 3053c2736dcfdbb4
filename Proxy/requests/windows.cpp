// The window requests (CreateWindow to QueryTree, and TranslateCoordinates):
// every window exists once per head of its meta screen, so requests that
// make or change one go to every head, with the ids, pixels, visuals and
// event masks of that head; the three with a reply go to the first head
// and come back in the client's view. The proxy's window tree and its
// bookkeeping follow what the heads are told.
#include "Proxy/requests/requests.h"

#include "Base/base.h"
#include "Base/logging.h"
#include "Base/orders.h"
#include "Base/rect.h"
#include "Proxy/connections/clients.h"
#include "Proxy/connections/clientio.h"
#include "Proxy/connections/responsepacket.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/config/settings.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/context.h"
#include "Proxy/model/grab.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/translate.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/model/window.h"
#include "Proxy/model/windowinfo.h"
#include "Proxy/model/eventselections.h"
#include "Proxy/model/savesets.h"
#include "Proxy/model/windowattributes.h"
#include "Proxy/model/windowsearch.h"
#include "Proxy/model/keepvisible.h"
#include "Proxy/model/xdisplay.h"
#include "Proxy/model/xpointer.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xserver.h"
#include "Proxy/model/xvisual.h"
#include "Proxy/requests/events.h"
#include "Proxy/requests/pixmaps.h"
#include "Proxy/requests/pointer.h"
#include "Proxy/wire/xbuilders.h"

#include <X11/X.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include <cstdlib>
#include <cstring>

namespace {

// Window attribute bits (CWBackPixmap ... CWCursor).
constexpr uint32_t windowValueCount = 15;
constexpr uint32_t windowValueBits = (1u << windowValueCount) - 1;
constexpr uint8_t maxGravity = StaticGravity;

XStatus noServer() { return xFailed(BadImplementation, 0, "no X server"); }

void logNoEffectForRoot(const XCall &call) {
  logXHint("No effect for root window in %s by %s", describeXRequest(call),
           describeXClient(call.client));
}

// The model changed before the heads were told and a head could not be
// told: they can no longer be brought in line, so the client ends once this
// request has its error.
void endXClientOutOfLine(XCall &call) {
  if (call.client)
    stopXRequestDecoding(&call.client->decoder,
                         "the heads no longer match the proxy's window tree");
}

// ---- Per-head values of CreateWindow and ChangeWindowAttributes ----

// The value of one attribute (`bit` of the value mask) in a value list,
// when the list has it.
bool findWindowValue(uint32_t mask, const uint32_t *values, uint32_t count, uint32_t bit,
                     uint32_t *out) {
  if (!(mask & bit))
    return false;
  uint32_t index = static_cast<uint32_t>(bitMaskIndex(mask, bit));
  if (index >= count)
    return false;
  *out = values[index];
  return true;
}

// The pixmap a window's background names on a head. A head that shows
// only what lies on it takes a pixmap larger than itself as a head-sized
// copy of the part it shows, made on the client's connection before the
// request that names it: *copy is then the copy's id, for the caller to
// free once that request is written.
uint32_t backgroundPixmap2server(XCall &call, uint32_t pixmap, const XWindow *window,
                                 const XHead *head, uint32_t *copy) {
  *copy = 0;
  if (!window->parent && (pixmap == None || pixmap == ParentRelative))
    return head->rootBackground;
  if (pixmap == None || pixmap == ParentRelative)
    return pixmap;
  uint32_t server = xid2server(pixmap, resourcePixmap, head);
  const XPixmap *source = head->staticDisplay ? findXPixmap(pixmap) : nullptr;
  if (!source || !call.connection || !head->display ||
      (source->width <= head->logicalRect.width && source->height <= head->logicalRect.height))
    return server;
  const XVisual *served = source->visual ? getXHeadVisual(head, source->visual) : nullptr;
  uint32_t depth = served ? serverDepthOf(served) : source->depth;
  GC gc = getXDefaultGC(head->display, static_cast<int>(head->serverScreen), static_cast<int>(depth));
  uint32_t id = gc ? fakeNewXid(call.client) : 0;
  if (!id)
    return server;
  uint32_t made = xid2server(id, resourceExtensionObject, head);
  if (!copyXPixmapToHead(call.connection->decoder.requestWriter, head, server, depth, source->width,
                         source->height, made, server, static_cast<uint32_t>(XGContextFromGC(gc)))) {
    logProblem(newError("Can't copy background pixmap 0x%x for %s", pixmap, describeXHead(head)));
    return server;
  }
  *copy = made;
  return made;
}

// Translates a value list in place for one head, the background pixmap
// (when the list names one) to `background`, already the head's.
// `rootFocus` receives the FocusChange bit that belongs on the head's
// server root.
void translateWindowValues(const XWindow *window, const XHead *head, uint32_t mask,
                           uint32_t *values, uint32_t count, uint32_t background,
                           uint32_t *rootFocus) {
  *rootFocus = 0;
  uint32_t n = 0;
  for (uint32_t rest = mask & windowValueBits; rest && n < count; rest &= rest - 1) {
    uint32_t &v = values[n++];
    switch (rest & -rest) {
    case CWBackPixmap:
      v = background;
      break;
    case CWBackPixel:
    case CWBorderPixel:
    case CWBackingPixel:
      v = pixel2server(v, window->visual, head);
      break;
    case CWBorderPixmap:
      if (v != CopyFromParent)
        v = xid2server(v, resourcePixmap, head);
      break;
    case CWBitGravity:
      if (config.workarounds & workaroundForgetBitGravity)
        v = ForgetGravity;
      break;
    case CWBackingPlanes:
      v = planeMask2server(v, window->visual, head);
      break;
    case CWEventMask:
      v = windowEvents2server(v, window, rootFocus);
      break;
    case CWColormap:
      if (v != CopyFromParent)
        v = xid2server(v, resourceColormap, head);
      break;
    case CWCursor:
      if (v != None)
        v = xid2server(v, resourceCursor, head);
      else if (!window->parent)
        v = head->headCursor; // the cursor the proxy gave the head's copy of the root
      break;
    default:
      break;
    }
  }
}

// Records the attributes of a value list in the window.
void recordWindowValues(XWindow *window, uint32_t mask, const uint32_t *values, uint32_t count,
                        XCall &call, bool creating) {
  uint32_t n = 0;
  bool colormapGiven = false;
  for (uint32_t rest = mask & windowValueBits; rest && n < count; rest &= rest - 1) {
    uint32_t v = values[n++];
    switch (rest & -rest) {
    case CWBackPixmap:
      setXWindowBackgroundPixmap(window, v, call.client);
      break;
    case CWBackPixel:
      setXWindowBackgroundPixel(window);
      break;
    case CWBitGravity:
      if (v <= maxGravity)
        window->bitGravity = static_cast<uint8_t>(v);
      break;
    case CWWinGravity:
      if (v <= maxGravity)
        window->winGravity = static_cast<uint8_t>(v);
      break;
    case CWBackingStore:
      if (v <= Always)
        window->backingStore = static_cast<uint8_t>(v);
      break;
    case CWBackingPlanes:
      window->backingPlanes = v;
      break;
    case CWBackingPixel:
      window->backingPixel = v;
      break;
    case CWOverrideRedirect:
      window->overrideRedirect = v != 0;
      break;
    case CWSaveUnder:
      window->saveUnder = v != 0;
      break;
    case CWEventMask:
      if (creating)
        initXWindowEvents(window, call.client, v);
      break;
    case CWColormap:
      colormapGiven = true;
      if (window->windowClass == InputOnly)
        window->colormap = None;
      else if (v == CopyFromParent)
        window->colormap = window->parent ? window->parent->colormap : None;
      else
        window->colormap = v;
      break;
    case CWCursor:
      setXWindowCursor(window, v, call.client);
      break;
    default:
      break;
    }
  }
  if (creating && !colormapGiven && window->windowClass != InputOnly)
    window->colormap = window->parent ? window->parent->colormap : None;
}

// FocusChange on a root goes to the head's own server root.
XStatus selectRootFocus(XCall &call, const XHead *head, uint32_t rootFocus) {
  if (!rootFocus)
    return xOK;
  return sendXSelectInput(call.connection->decoder.requestWriter, head->serverRoot, rootFocus)
             ? xOK
             : xFailed(BadAlloc);
}

// Whether a client selected events on the window, its parent or a window
// under it: those are the windows whose events need the geometry.
bool geometryMatters(XWindow *window) {
  if (window->parent && hasXWindowEventSelections(window->parent))
    return true;
  for (XWindow *w = window; w; w = treeDownNextUp(w, window))
    if (hasXWindowEventSelections(w))
      return true;
  return false;
}

// The response side takes the window's and its inferiors' geometry when the
// server has applied the change: events made before it still carry the old
// positions.
void queueResponseGeometry(ServerConnection *connection, XWindow *window) {
  if (!connection || !geometryMatters(window))
    return;
  if (ResponseGeometry *geometry = snapshotResponseGeometry(window))
    whenXServerApplied(
        connection, [](const Word *words) { updateGeometryOnResponseSide(words[0]); },
        {{toWord(geometry)}}, freeFunction);
}

// The request side changes at once; the response side only when the server
// has applied the request, so that events made before it are judged by the
// old mask.
void changeXWindowEvents(XCall &call, XWindow *window, uint32_t mask) {
  uint32_t previous = 0;
  if (!setXWindowEventsOfClient(window, call.client, mask, &previous))
    return;
  if (!((previous | mask) & xPointerEventMasks) || !call.connection)
    return;
  // Not a round trip each: a client that changes its masks many times in a
  // row shares one.
  whenXServerApplied(
      call.connection,
      [](const Word *words) {
        setResponseWindowEvents(fromWord<XClient>(words[0]), static_cast<uint32_t>(words[1]),
                                static_cast<uint32_t>(words[2]));
      },
      {{toWord(call.client), window->id, mask}});
}

// Windows that the mapping made viewable are kept inside what the heads
// show.
void keepMappedWindowsVisible(XWindow *top, XClient *client) {
  if (!top->screen || !top->screen->keepVisibleActive)
    return;
  for (XWindow *w = top; w; w = treeDownNextUp(w, top)) {
    if (!w->viewable)
      continue;
    keepRealizedXWindowVisible(w, client);
  }
}

// ---- CreateWindow ----

XStatus onXCreateWindow(XCall &call) {
  namespace f = xproto::CreateWindow;
  uint8_t *request = call.request;
  uint32_t id = loadField<uint32_t>(request + f::wid);
  uint32_t parentId = loadField<uint32_t>(request + f::parent);
  uint32_t visualId = loadField<uint32_t>(request + f::visual);
  uint32_t mask = loadField<uint32_t>(request + f::valueMask);
  uint16_t windowClass = loadField<uint16_t>(request + f::class_);
  // In the order the server checks them.
  if (isNewClientXidInvalid(call.client, id))
    return xFailed(BadIDChoice, id);
  XWindow *parent = findXWindow(parentId);
  if (!parent || !parent->screen)
    return xFailed(BadWindow, parentId);
  if (windowClass > InputOnly)
    return xFailed(BadValue, windowClass, "invalid class");
  if (!call.connection)
    return noServer();
  XVisual *visual = visualId == CopyFromParent ? parent->visual : findXVisual(parent->screen, visualId);
  if (!visual)
    return xFailed(BadMatch, 0, "invalid visual");
  // The heads take the depth of their own visual for the window, so only
  // here can a depth that is not the visual's be refused.
  uint8_t resolvedClass = windowClass == CopyFromParent ? parent->windowClass : static_cast<uint8_t>(windowClass);
  uint8_t depth = request[f::depth];
  if (resolvedClass == InputOutput && (depth ? depth : parent->depth) != visual->depth)
    return xFailed(BadMatch, 0, "depth does not match the visual");
  // The value list's pixmaps, colormap and cursor.
  XStatus named = checkXCallIds(call, parent->screen->heads);
  if (named.error)
    return named;
  XWindow *window =
      CreateWindow(id, parent, loadField<int16_t>(request + f::x), loadField<int16_t>(request + f::y),
                   loadField<uint16_t>(request + f::width), loadField<uint16_t>(request + f::height),
                   loadField<uint16_t>(request + f::borderWidth), static_cast<uint8_t>(windowClass),
                   request[f::depth],
                   call.client);
  if (!window)
    return xFailed(BadAlloc);
  window->visual = visual;
  // A failed registration frees the record through the window type.
  if (!AddResource(id, resourceWindow, window))
    return xFailed(BadAlloc);
  uint32_t count = (call.length - f::size) / 4;
  const auto *values = reinterpret_cast<const uint32_t *>(request + f::size);
  uint32_t clientValues[windowValueCount];
  memcpy(clientValues, values, 4 * count);
  recordWindowValues(window, mask, clientValues, count, call, true);

  auto *copy = static_cast<uint8_t *>(malloc(call.length));
  if (!copy) {
    FreeResource(id, 0);
    return xFailed(BadAlloc);
  }
  XStatus status = xOK;
  for (XHead *head = parent->screen->heads; head && !status.error; head = head->next) {
    memcpy(copy, request, call.length);
    storeField<uint32_t>(copy + f::wid, xid2server(id, resourceWindow, head));
    storeField<uint32_t>(copy + f::parent, xid2server(parentId, resourceWindow, head));
    if (window->windowClass == InputOutput) {
      const XVisual *headVisual = visual2server(visual, head);
      if (headVisual)
        copy[f::depth] = serverDepthOf(headVisual);
    }
    if (visualId != CopyFromParent)
      storeField<uint32_t>(copy + f::visual, visualID2server(visualId, head));
    uint32_t rootFocus = 0, background = 0, backgroundCopy = 0;
    if (findWindowValue(mask, clientValues, count, CWBackPixmap, &background))
      background = backgroundPixmap2server(call, background, window, head, &backgroundCopy);
    translateWindowValues(window, head, mask, reinterpret_cast<uint32_t *>(copy + f::size), count,
                          background, &rootFocus);
    writeXRequest(call.connection, copy, call.length, &status);
    if (!status.error)
      // A head that refuses the window takes the record with it.
      keepXCreationRecord(call.connection, id);
    if (backgroundCopy && !sendXFreePixmap(call.connection->decoder.requestWriter, backgroundCopy))
      status = xFailed(BadAlloc);
  }
  free(copy);
  if (status.error)
    endXClientOutOfLine(call);
  return status;
}

// ---- ChangeWindowAttributes and GetWindowAttributes ----

XStatus onXChangeWindowAttributes(XCall &call) {
  namespace f = xproto::ChangeWindowAttributes;
  uint32_t id = loadField<uint32_t>(call.request + f::window);
  uint32_t mask = loadField<uint32_t>(call.request + f::valueMask);
  XWindow *window = findXWindow(id);
  if (!window || !window->screen)
    return xFailed(BadWindow, id);
  if (!call.connection)
    return noServer();
  XStatus named = checkXCallIds(call, window->screen->heads);
  if (named.error)
    return named;
  uint32_t count = (call.length - f::size) / 4;
  uint32_t values[windowValueCount];
  memcpy(values, call.request + f::size, 4 * count);
  for (XHead *head = window->screen->heads; head; head = head->next) {
    // A copy of the background comes before the request that names it.
    uint32_t background = 0, backgroundCopy = 0;
    if (findWindowValue(mask, values, count, CWBackPixmap, &background))
      background = backgroundPixmap2server(call, background, window, head, &backgroundCopy);
    XStatus status;
    uint8_t *copy = writeXRequest(call.connection, call.request, call.length, &status);
    if (!copy)
      return status;
    storeField<uint32_t>(copy + f::window, xid2server(id, resourceWindow, head));
    uint32_t rootFocus = 0;
    translateWindowValues(window, head, mask, reinterpret_cast<uint32_t *>(copy + f::size), count,
                          background, &rootFocus);
    if (backgroundCopy && !sendXFreePixmap(call.connection->decoder.requestWriter, backgroundCopy))
      return xFailed(BadAlloc);
    status = selectRootFocus(call, head, rootFocus);
    if (status.error)
      return status;
  }
  recordWindowValues(window, mask, values, count, call, false);
  uint32_t eventMask;
  if (findWindowValue(mask, values, count, CWEventMask, &eventMask))
    changeXWindowEvents(call, window, eventMask);
  return xOK;
}

// What the reply takes from the proxy's record of the window rather than
// from the head's copy.
struct WindowAttributesContext {
  uint32_t window;
  uint8_t backingStore, bitGravity, winGravity;
  uint32_t yourEvents, allEvents;
};

XStatus onXGetWindowAttributes(XCall &call) {
  uint32_t id = loadField<uint32_t>(call.request + xproto::GetWindowAttributes::window);
  XWindow *window = findXWindow(id);
  if (!window || !window->screen || !window->screen->heads)
    return xFailed(BadWindow, id);
  XStatus status = forwardXRequestToHeads(call, window->screen, true);
  if (status.error)
    return status;
  WindowAttributesContext context{id, window->backingStore, window->bitGravity, window->winGravity,
                                  getXWindowEventsOfClient(window, call.client),
                                  getXWindowAllEvents(window)};
  // Without the record the reply still comes, translated as its row says.
  keepXReplyRecord(call.connection, window->screen->heads, context);
  return xOK;
}

XStatus onXReplyGetWindowAttributes(XResponseCall &call) {
  namespace f = xproto::GetWindowAttributesReply;
  uint8_t *reply = call.message;
  const WindowAttributesContext *context = findXReplyRecord<WindowAttributesContext>(call);
  const XServer *server = call.server;
  if (call.length >= f::size) {
    uint32_t visual = loadField<uint32_t>(reply + f::visual);
    uint32_t colormap = loadField<uint32_t>(reply + f::colormap);
    if (context) {
      reply[f::backingStore] = context->backingStore;
      reply[f::bitGravity] = context->bitGravity;
      reply[f::winGravity] = context->winGravity;
      storeField<uint32_t>(reply + f::allEventMasks, context->allEvents);
      storeField<uint32_t>(reply + f::yourEventMask, context->yourEvents);
      storeField<uint32_t>(reply + f::visual,
                           visualOfXObject2client(context->window, visual, server, call.head));
    } else {
      storeField<uint32_t>(reply + f::visual, visualID2client(visual, server, nullptr));
    }
    storeField<uint32_t>(reply + f::colormap, xid2client(colormap, server));
  }
  forwardXReply(call, reply, call.length, xproto::GetWindowAttributes::row.reply->swapFormat);
  return xOK;
}

// ---- Destroying, save sets, reparenting ----

XWindow *findRequestWindow(XCall &call, uint16_t offset, uint32_t *id) {
  *id = loadField<uint32_t>(call.request + offset);
  XWindow *window = findXWindow(*id);
  return window && window->screen ? window : nullptr;
}

enum class Frozen : bool { ignored, silencesViews };

// A request on one window that every head gets before the tree changes.
// For a root window some have no effect: nothing is sent. A request that
// may take a viewable window from under the pointer while a grab holds
// it frozen is sent with the view windows silent: the crossings the
// server reports then are none of the pointer's moves between heads.
XStatus forwardWindowChange(XCall &call, uint16_t windowField, bool rootHasNoEffect,
                            void (*change)(XWindow *window, XCall &call),
                            Frozen frozen = Frozen::ignored) {
  uint32_t id;
  XWindow *window = findRequestWindow(call, windowField, &id);
  if (!window)
    return xFailed(BadWindow, id);
  if (rootHasNoEffect && !window->parent) {
    logNoEffectForRoot(call);
    return xOK;
  }
  bool silence = frozen == Frozen::silencesViews && window->viewable && anyFrozenGrab();
  // Silencing the view windows waits for what the client sent before: that
  // wait comes first, holding up no other client.
  if (silence && waitsForXServers(call))
    return xOK;
  if (silence)
    zelvoViewWindowEvents(call.client, 0);
  XStatus status = forwardXRequestToHeads(call, window->screen, false);
  if (silence)
    zelvoViewWindowEvents(call.client, xViewWindowEvents);
  if (!status.error)
    change(window, call);
  return status;
}

XStatus onXDestroyWindow(XCall &call) {
  return forwardWindowChange(
      call, xproto::DestroyWindow::window, true,
      [](XWindow *window, XCall &call) { DestroyWindow(window, call.client); }, Frozen::silencesViews);
}

XStatus onXDestroySubwindows(XCall &call) {
  return forwardWindowChange(
      call, xproto::DestroySubwindows::window, false,
      [](XWindow *window, XCall &call) { DestroySubwindows(window, call.client); },
      Frozen::silencesViews);
}

XStatus onXChangeSaveSet(XCall &call) {
  uint32_t id;
  XWindow *window = findRequestWindow(call, xproto::ChangeSaveSet::window, &id);
  if (!window)
    return xFailed(BadWindow, id);
  uint8_t mode = call.request[xproto::ChangeSaveSet::mode];
  if (mode > SetModeDelete)
    return xFailed(BadValue, mode);
  if (window->creator == call.client)
    return xFailed(BadMatch, id);
  if (!call.client || AlterSaveSetForClient(call.client, window, mode) != Success)
    return xFailed(BadAlloc);
  XStatus status = forwardXRequestToHeads(call, window->screen, false);
  if (status.error)
    endXClientOutOfLine(call);
  return status;
}

XStatus onXReparentWindow(XCall &call) {
  namespace f = xproto::ReparentWindow;
  uint32_t id, parentId;
  XWindow *window = findRequestWindow(call, f::window, &id);
  if (!window)
    return xFailed(BadWindow, id);
  XWindow *parent = findRequestWindow(call, f::parent, &parentId);
  if (!parent)
    return xFailed(BadWindow, parentId);
  if (!call.connection)
    return noServer();
  uint8_t error = ReparentWindow(window, parent, loadField<int16_t>(call.request + f::x),
                                 loadField<int16_t>(call.request + f::y), call.client);
  if (error)
    return xFailed(error, id);
  XStatus status = forwardXRequestToHeads(call, window->screen, false);
  if (status.error)
    endXClientOutOfLine(call);
  else
    queueResponseGeometry(call.connection, window);
  return status;
}

// ---- Mapping ----

// After a map or unmap went to the heads: the heads that render GL in the
// proxy see it carried out before a tag that draws into the window goes on.
void checkRendererXSync(XWindow *window) {
  if (!upcalls.rendererCheckForXSync)
    return;
  for (XHead *head = window->screen->heads; head; head = head->next)
    if (head->rendererConnection)
      upcalls.rendererCheckForXSync(head->rendererConnection, window2server(window->id, head, false));
}

XStatus onXMapWindow(XCall &call) {
  return forwardWindowChange(call, xproto::MapWindow::window, true, [](XWindow *window, XCall &call) {
    bool wasViewable = window->viewable;
    MapWindow(window, call.client);
    if (!wasViewable && window->viewable)
      keepMappedWindowsVisible(window, call.client);
    checkRendererXSync(window);
  });
}

// Children that the mapping made viewable are kept inside what the heads
// show.
void mapSubwindowsAndKeepVisible(XWindow *window, XCall &call) {
  uint32_t childCount = 0;
  for (XWindow *c = window->firstChild; c; c = c->nextSib)
    ++childCount;
  auto *viewable = static_cast<uint8_t *>(calloc(childCount ? childCount : 1, 1));
  uint32_t i = 0;
  for (XWindow *c = window->firstChild; viewable && c; c = c->nextSib)
    viewable[i++] = c->viewable;
  MapSubwindows(window, call.client);
  i = 0;
  for (XWindow *c = window->firstChild; viewable && c && i < childCount; c = c->nextSib)
    if (!viewable[i++] && c->viewable)
      keepMappedWindowsVisible(c, call.client);
  free(viewable);
}

XStatus onXMapSubwindows(XCall &call) {
  return forwardWindowChange(call, xproto::MapSubwindows::window, false, mapSubwindowsAndKeepVisible);
}

XStatus onXUnmapWindow(XCall &call) {
  return forwardWindowChange(
      call, xproto::UnmapWindow::window, true,
      [](XWindow *window, XCall &call) {
        UnmapWindow(window, call.client, false);
        checkRendererXSync(window);
      },
      Frozen::silencesViews);
}

XStatus onXUnmapSubwindows(XCall &call) {
  return forwardWindowChange(
      call, xproto::UnmapSubwindows::window, false,
      [](XWindow *window, XCall &call) { UnmapSubwindows(window, call.client); }, Frozen::silencesViews);
}

// ---- ConfigureWindow and CirculateWindow ----

// With RefreshBitGravity, a resized window is exposed whole on every head,
// for clients that keep stale contents where their bit gravity put them.
void refreshResizedXWindow(XCall &call, const XWindow *window, uint16_t mask) {
  if (!(config.workarounds & workaroundRefreshBitGravity) || !(mask & (CWWidth | CWHeight)) ||
      window->windowClass != InputOutput || !window->width || !window->height)
    return;
  // The heads have the new size before they expose it.
  if (Error e = syncXClientRequests(call.client))
    logProblem(e);
  auto clamped = [](int64_t v, int64_t low, int64_t high) { return v < low ? low : v > high ? high : v; };
  XRectangle area;
  area.x = static_cast<short>(clamped(window->x, INT16_MIN, INT16_MAX));
  area.y = static_cast<short>(clamped(window->y, INT16_MIN, INT16_MAX));
  area.width = static_cast<unsigned short>(clamped(window->width, 0, UINT16_MAX));
  area.height = static_cast<unsigned short>(clamped(window->height, 0, UINT16_MAX));
  for (XHead *head = window->screen->heads; head; head = head->next) {
    if (!head->display || !head->rootWindow)
      continue;
    refreshXWindow(head->display, head->rootWindow, &area, 1);
    XSync(head->display, False);
  }
}

// A pointer confined to a window that left the pointer's head goes after
// it, as a server moves a confined pointer into its window.
void keepPointerInConfineTo(XCall &call) {
  const XWindow *confine = displayContext->pointerGrab.client ? displayContext->pointerGrab.confineTo : nullptr;
  const XHead *head = displayContext->pointerHead;
  if (!confine || !confine->screen || !head)
    return;
  const Rect shown{confine->x, confine->y, confine->width, confine->height};
  Rect common;
  intersectRectangle(&common, &shown, &head->logicalRect);
  if (head->screen == confine->screen && !isRectEmpty(&common))
    return;
  // The heads have the window's new place before the pointer is brought in.
  if (Error e = syncXClientRequests(call.client))
    logProblem(e);
  movePointer(call.client, confine->screen, displayContext->pointerX, displayContext->pointerY, false);
}

// The window under the pointer while a grab confines it, before a change
// that may take the confine-to window off the screen; none without such a
// grab.
XWindow *windowUnderConfinedPointer() {
  if (!displayContext->pointerGrab.client || !displayContext->pointerGrab.confineTo)
    return nullptr;
  const XHead *head = displayContext->pointerHead;
  XWindow *root = head && head->screen ? head->screen->rootWindowRecord : nullptr;
  return root ? findXWindowByPosition(root, displayContext->pointerX, displayContext->pointerY) : nullptr;
}

// A grab the change ends as its confine-to window left the screen: the
// servers report the pointer leaving the window while their grabs still
// hold, the proxy's grab is over by then, so what the grab alone asked for
// is sent as one server sends it.
void sendCrossingsOfEndingGrab(XCall &call, XWindow *under) {
  XHead *head = displayContext->pointerHead;
  if (!under || !head || !isPointerGrabConfinedOffScreen())
    return;
  int32_t x, y;
  uint16_t state;
  if (!findRealPointerOnXScreen(head, &x, &y, &state)) {
    x = displayContext->pointerX;
    y = displayContext->pointerY;
    state = 0;
  }
  if (XWindow *root = under->screen->rootWindowRecord)
    sendXCrossingEventsOfMove(under, findXWindowByPosition(root, x, y), x, y, state, nullptr, true, call.client);
}

XStatus onXConfigureWindow(XCall &call) {
  namespace f = xproto::ConfigureWindow;
  uint32_t id;
  XWindow *window = findRequestWindow(call, f::window, &id);
  if (!window)
    return xFailed(BadWindow, id);
  uint16_t mask = loadField<uint16_t>(call.request + f::valueMask);
  uint32_t count = (call.length - f::size) / 4;
  uint32_t values[7];
  memcpy(values, call.request + f::size, 4 * count);
  if (!window->parent) {
    logNoEffectForRoot(call);
    return xOK;
  }
  if (!call.connection)
    return noServer();
  // What follows a resize exposed anew, or a move of a confine-to window,
  // waits for the heads to have carried out the change: the wait must be
  // for it alone, not for what the client sent before.
  bool waitAfter = ((config.workarounds & workaroundRefreshBitGravity) && (mask & (CWWidth | CWHeight))) ||
                   (displayContext->pointerGrab.client && displayContext->pointerGrab.confineTo);
  if (waitAfter && waitsForXServers(call))
    return xOK;
  bool redirected = !window->overrideRedirect && isRedirectedByOtherClient(window->parent, call.client);
  XWindow *under = windowUnderConfinedPointer();
  uint8_t error = ConfigureWindow(window, mask, values, call.client);
  if (error) {
    uint32_t bad = id;
    if (error == BadWindow && (mask & CWSibling))
      bad = values[bitMaskIndex(mask, CWSibling)];
    return xFailed(error, bad);
  }
  // TopIf, BottomIf and Opposite are decided on the proxy's tree, so that
  // every head stacks alike; a redirected request keeps the client's mode
  // for the window manager.
  uint16_t sendMask = mask;
  if ((mask & CWStackMode) && !redirected) {
    uint32_t modeIndex = static_cast<uint32_t>(bitMaskIndex(mask, CWStackMode));
    uint32_t mode = values[modeIndex];
    if (mode == TopIf || mode == BottomIf || mode == Opposite) {
      bool top = !window->prevSib, bottom = !window->nextSib;
      if (top || bottom) {
        uint32_t at = modeIndex;
        if (mask & CWSibling) {
          // The sibling goes; the stack mode takes its place at the end.
          --at;
          sendMask = static_cast<uint16_t>(mask & ~CWSibling);
        }
        values[at] = top ? Above : Below;
      }
    }
  }
  uint32_t sibling = (sendMask & CWSibling) ? values[bitMaskIndex(sendMask, CWSibling)] : None;
  for (XHead *head = window->screen->heads; head; head = head->next) {
    if (sendMask & CWSibling)
      values[bitMaskIndex(sendMask, CWSibling)] = xid2server(sibling, resourceWindow, head);
    if (!sendXConfigureWindow(call.connection->decoder.requestWriter,
                              xid2server(id, resourceWindow, head), sendMask, values)) {
      endXClientOutOfLine(call);
      return xFailed(BadAlloc);
    }
  }
  // Behind the copies: responses the server made before it moved the
  // window keep the old geometry.
  if (mask & (CWX | CWY | CWWidth | CWHeight | CWBorderWidth))
    queueResponseGeometry(call.connection, window);
  refreshResizedXWindow(call, window, mask);
  sendCrossingsOfEndingGrab(call, under);
  checkActiveGrabs();
  keepPointerInConfineTo(call);
  return xOK;
}

XStatus onXCirculateWindow(XCall &call) {
  uint8_t direction = call.request[xproto::CirculateWindow::direction];
  if (direction > LowerHighest)
    return xFailed(BadValue, direction);
  return forwardWindowChange(call, xproto::CirculateWindow::window, false, [](XWindow *window, XCall &call) {
    CirculateWindow(window, call.request[xproto::CirculateWindow::direction], call.client);
  });
}

// ---- GetGeometry, QueryTree, TranslateCoordinates ----

// What a reply needs of its request: the id as the client gave it, and the
// head asked, which the record names.
struct RequestIdRecord {
  uint32_t id;
};

XStatus forwardToFirstHead(XCall &call, uint32_t id, XHead *head) {
  if (!call.connection)
    return noServer();
  if (!head)
    return xFailed(BadWindow, id);
  XStatus status;
  if (!writeXRequestForHead(call, head, &status))
    return status;
  keepXReplyRecord(call.connection, head, RequestIdRecord{id});
  return xOK;
}

XHead *firstHeadOfXid(uint32_t id) {
  XScreen *screen = findXScreenByXid(id);
  return screen ? screen->heads : nullptr;
}

XStatus onXGetGeometry(XCall &call) {
  uint32_t id = loadField<uint32_t>(call.request + xproto::GetGeometry::drawable);
  return forwardToFirstHead(call, id, firstHeadOfXid(id));
}

// The client's id the reply's request named, with the head it went to.
bool findRequestId(const XResponseCall &call, uint32_t *id) {
  const RequestIdRecord *record = findXReplyRecord<RequestIdRecord>(call);
  if (!record || !call.head || !call.head->screen)
    return false;
  *id = record->id;
  return true;
}

XStatus onXReplyGetGeometry(XResponseCall &call) {
  namespace f = xproto::GetGeometryReply;
  uint8_t *reply = call.message;
  XHead *head = call.head;
  uint32_t id;
  if (!findRequestId(call, &id) || call.length < f::size) {
    logUNE();
  } else {
    XScreen *screen = head->screen;
    if (const XVisual *visual = findVisualByDrawable(id)) {
      const XVisual *headVisual = visual2server(visual, head);
      if (headVisual && reply[f::depth] == serverDepthOf(headVisual))
        reply[f::depth] = visual->depth;
    }
    storeField<uint32_t>(reply + f::root, screen->rootWindow);
    if (id == screen->rootWindow) {
      storeField<int16_t>(reply + f::x, 0);
      storeField<int16_t>(reply + f::y, 0);
    }
  }
  forwardXReply(call, reply, call.length, xproto::GetGeometry::row.reply->swapFormat);
  return xOK;
}

XStatus onXQueryTree(XCall &call) {
  uint32_t id = loadField<uint32_t>(call.request + xproto::QueryTree::window);
  return forwardToFirstHead(call, id, firstHeadOfXid(id));
}

XStatus onXReplyQueryTree(XResponseCall &call) {
  namespace f = xproto::QueryTreeReply;
  uint8_t *reply = call.message;
  uint32_t length = call.length;
  const XServer *server = call.server;
  uint32_t id;
  bool known = findRequestId(call, &id);
  if (length < f::size) {
    forwardXReply(call, reply, length, xproto::QueryTree::row.reply->swapFormat);
    return xOK;
  }
  uint32_t root = loadField<uint32_t>(reply + f::root);
  uint32_t parent = loadField<uint32_t>(reply + f::parent);
  if (known) {
    XScreen *screen = call.head->screen;
    if (id == screen->rootWindow)
      parent = None;
    else if (parent == root)
      parent = screen->rootWindow;
    else
      parent = xid2client(parent, server);
    root = screen->rootWindow;
  } else {
    root = xid2client(root, server);
    parent = xid2client(parent, server);
  }
  storeField<uint32_t>(reply + f::root, root);
  storeField<uint32_t>(reply + f::parent, parent);
  uint32_t count = loadField<uint16_t>(reply + f::childrenLen);
  if (count > (length - f::size) / 4)
    count = (length - f::size) / 4;
  // The proxy's own windows on the heads are none of the client's business:
  // they leave the list rather than stand in it as None (the reply's length
  // follows the bytes that go).
  uint32_t kept = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t child = xid2client(loadField<uint32_t>(reply + f::size + 4 * i), server);
    if (child != None)
      storeField<uint32_t>(reply + f::size + 4 * kept++, child);
  }
  storeField<uint16_t>(reply + f::childrenLen, static_cast<uint16_t>(kept));
  forwardXReply(call, reply, f::size + 4 * kept, xproto::QueryTree::row.reply->swapFormat);
  return xOK;
}

// The head under the source window's point answers, so that a child found
// there is one the client sees.
XStatus onXTranslateCoordinates(XCall &call) {
  namespace f = xproto::TranslateCoordinates;
  uint32_t source = loadField<uint32_t>(call.request + f::srcWindow);
  uint32_t destination = loadField<uint32_t>(call.request + f::dstWindow);
  XHead *head = nullptr;
  if (XWindow *window = findXWindow(source); window && window->screen) {
    int32_t x = window->x + loadField<int16_t>(call.request + f::srcX);
    int32_t y = window->y + loadField<int16_t>(call.request + f::srcY);
    head = findXHeadByScreenPosition(window->screen, x, y);
    if (!head)
      head = window->screen->heads;
  } else if (XWindow *other = findXWindow(destination); other && other->screen) {
    head = other->screen->heads;
  } else {
    head = firstHeadOfXid(source);
  }
  if (!head)
    return xFailed(BadWindow, destination);
  // The reply's child comes back as the client's id by the reply row.
  return forwardXRequestToHead(call, head);
}

} // namespace

// ---- Moving a window for keep-windows-visible ----

// Moves a client window to (x, y), root coordinates, on every head: through
// the window manager when one frames it, else on the heads directly.
void forceXWindowMove(XClient *client, XWindow *window, int32_t x, int32_t y) {
  XWindow *parent = window->parent;
  if (!parent || !window->screen || !window->screen->heads)
    return;
  int32_t bw = static_cast<int32_t>(window->borderWidth);
  int32_t relativeX = x - bw - parent->x, relativeY = y - bw - parent->y;
  if (!(config.workarounds & workaroundWMIgnoresMoveWindow)) {
    if (XWindow *top = findXApplicationWindow(window)) {
      logInfo("Let WM move window 0x%x from %d,%d to %d,%d...", top->id, window->x, window->y, x, y);
      int32_t toX = relativeX, toY = relativeY;
      if (config.workarounds & workaroundWMIncludesDecoration) {
        toX += top->x - static_cast<int32_t>(top->borderWidth) + bw - window->x;
        toY += top->y - static_cast<int32_t>(top->borderWidth) + bw - window->y;
      }
      XHead *head = window->screen->heads;
      if (head->display) {
        XMoveWindow(head->display, xid2server(top->id, resourceWindow, head), toX, toY);
        XFlush(head->display);
      }
      return;
    }
  }
  XClient *owner = window->creator ? window->creator : client;
  logInfo("Moving win 0x%x (%ux%u) from %d,%d to %d,%d by %s...", window->id, window->width,
          window->height, window->x, window->y, x, y, describeXClient(owner));
  ServerConnection *connection =
      owner && owner->serverConnectionCount ? owner->serverConnections[0] : nullptr;
  for (XHead *head = window->screen->heads; head; head = head->next) {
    uint32_t serverId = xid2server(window->id, resourceWindow, head);
    if (connection) {
      if (!sendXMoveWindow(connection->decoder.requestWriter, serverId, relativeX, relativeY))
        logProblem(outOfMemoryError());
    } else if (head->display) {
      XMoveWindow(head->display, serverId, relativeX, relativeY);
      XFlush(head->display);
    }
  }
  miMoveWindow(window, relativeX, relativeY, window->nextSib, client);
  if (connection) {
    queueResponseGeometry(connection, window);
    if (Error error = flushServerConnection(connection))
      logProblem(error);
  } else if (ResponseGeometry *geometry = snapshotResponseGeometry(window)) {
    // No client connection to wait on: the moves went out on the proxy's own.
    updateGeometryOnResponseSide(toWord(geometry));
    free(geometry);
  }
}

// ---- VisibilityNotify ----

void sendVisibilityNotify(XWindow *window, XClient *requester) {
  for (XClient *client = proxy.clients; client; client = client->next) {
    if (!(getXWindowEventsOfClient(window, client) & VisibilityChangeMask))
      continue;
    namespace f = xproto::VisibilityNotifyEvent;
    uint8_t event[f::size] = {};
    event[0] = VisibilityNotify;
    storeField<uint16_t>(event + 2, static_cast<uint16_t>(client->requestCount));
    storeField<uint32_t>(event + f::window, window->id);
    event[f::state] = window->visibility;
    // After the structure events the servers send for the request.
    sendEventAfterServersToXClient(event, getXCoreEventSwapFormat(VisibilityNotify), client,
                                   requester);
  }
}

namespace {

const XRequestRow windowRows[] = {
    {.protocol = &xproto::CreateWindow::row, .handler = onXCreateWindow},
    {.protocol = &xproto::ChangeWindowAttributes::row, .handler = onXChangeWindowAttributes},
    {.protocol = &xproto::GetWindowAttributes::row, .handler = onXGetWindowAttributes,
     .reply = onXReplyGetWindowAttributes},
    {.protocol = &xproto::DestroyWindow::row, .handler = onXDestroyWindow},
    {.protocol = &xproto::DestroySubwindows::row, .handler = onXDestroySubwindows},
    {.protocol = &xproto::ChangeSaveSet::row, .handler = onXChangeSaveSet},
    {.protocol = &xproto::ReparentWindow::row, .handler = onXReparentWindow},
    {.protocol = &xproto::MapWindow::row, .handler = onXMapWindow},
    {.protocol = &xproto::MapSubwindows::row, .handler = onXMapSubwindows},
    {.protocol = &xproto::UnmapWindow::row, .handler = onXUnmapWindow},
    {.protocol = &xproto::UnmapSubwindows::row, .handler = onXUnmapSubwindows},
    {.protocol = &xproto::ConfigureWindow::row, .handler = onXConfigureWindow},
    {.protocol = &xproto::CirculateWindow::row, .handler = onXCirculateWindow},
    {.protocol = &xproto::GetGeometry::row, .handler = onXGetGeometry, .reply = onXReplyGetGeometry},
    {.protocol = &xproto::QueryTree::row, .handler = onXQueryTree, .reply = onXReplyQueryTree},
    {.protocol = &xproto::TranslateCoordinates::row, .handler = onXTranslateCoordinates},
};

} // namespace

void registerXWindowRequests() {
  registerXCoreRows(windowRows, sizeof windowRows / sizeof windowRows[0]);
}
