// Core events from the real server, per type: the head an event is taken
// from, its translation into the client's view, and the merging of what
// several heads report.
#include "Proxy/requests/events.h"
#include "Proxy/requests/drawing.h"

#include "Base/logging.h"
#include "Proxy/connections/clientconnection.h"
#include "Proxy/connections/responsepacket.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/context.h"
#include "Proxy/model/grab.h"
#include "Proxy/requests/pointer.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/windowinfo.h"
#include "Proxy/model/translate.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xpointer.h"
#include "Proxy/model/xscreen.h"
#include "XToolkit/region.h"

#include <X11/X.h>
#include <X11/Xproto.h>

namespace {

constexpr uint8_t sendEventBit = 0x80;
// The same-screen bit of a crossing event's flags byte.
constexpr uint8_t crossingSameScreen = 0x2;

// Every pointer event shares the KeyPress layout; crossing events differ
// only in their last two bytes.
namespace pointer = xproto::KeyPressEvent;
namespace crossing = xproto::EnterNotifyEvent;

struct EventSource {
  ServerConnection *connection;
  XClient *client;
  XServer *server;
};

uint32_t get32(const uint8_t *event, uint16_t offset) { return loadField<uint32_t>(event + offset); }
void put32(uint8_t *event, uint16_t offset, uint32_t v) { storeField<uint32_t>(event + offset, v); }
int16_t getS16(const uint8_t *event, uint16_t offset) { return loadField<int16_t>(event + offset); }
void putS16(uint8_t *event, uint16_t offset, int32_t v) {
  storeField<int16_t>(event + offset, static_cast<int16_t>(v));
}
uint16_t get16(const uint8_t *event, uint16_t offset) { return loadField<uint16_t>(event + offset); }
uint32_t sequenceOf(const uint8_t *event) { return get16(event, 2); }

// The request the event answers, and the client's sequence in its place.
EventSource beginXEvent(uint8_t *event) {
  ServerConnection *connection = currentServerConnection;
  XClient *client = connection ? connection->client : currentClient;
  if ((event[0] & ~sendEventBit) != KeymapNotify) {
    if (connection)
      identifyXRequest(connection, get16(event, 2));
    storeField<uint16_t>(event + 2, static_cast<uint16_t>(client ? client->answeredSequence : 0));
  }
  return {connection, client, connection ? connection->server : nullptr};
}

const char *formatOf(const uint8_t *event) { return getXCoreEventSwapFormat(event[0] & ~sendEventBit); }

void forward(uint8_t *event, uint32_t length, Word mark = 0) {
  _forwardXEvent(event, length, formatOf(event), mark);
}

XHead *headOf(uint32_t serverId, const EventSource &s) { return findXHeadByServerXid(serverId, s.server); }

bool isFirstHead(const XHead *head) { return head && head->screen && head->screen->heads == head; }

uint32_t countHeads(const XScreen *screen) {
  uint32_t n = 0;
  for (const XHead *h = screen ? screen->heads : nullptr; h; h = h->next)
    ++n;
  return n;
}

uint32_t countAllHeads() {
  uint32_t n = 0;
  for (const XScreen *s = displayContext->screens; s; s = s->next)
    n += countHeads(s);
  return n;
}

uint32_t id2client(uint32_t type, uint32_t serverId, const XHead *head, const EventSource &s) {
  return head ? _xid2clientByScreen(type, serverId, head) : _xid2client(serverId, s.server);
}

void translateId(uint8_t *event, uint16_t offset, uint32_t type, const XHead *head,
                 const EventSource &s) {
  put32(event, offset, id2client(type, get32(event, offset), head, s));
}

void translateTime(uint8_t *event, uint16_t offset) {
  put32(event, offset, time2client(get32(event, offset)));
}

// The meta screen of a window the server named: by its head, else by the
// proxy's record of the client's id.
XScreen *screenOfWindow(uint32_t serverId, uint32_t clientId, const EventSource &s) {
  if (XHead *head = headOf(serverId, s))
    return head->screen;
  return findXScreenByDrawable(clientId);
}

// A client that has no transport any more gets nothing; the collecting
// paths below bypass _forwardXEvent, which checks this itself.
bool canReceive(const XClient *client) { return client && client->fd >= 0; }

ResponsePacket *packetFor(XClient *client, uint32_t sequence, bool create) {
  ResponsePacket *packet = findResponsePacket(client, sequence);
  if (!packet && create)
    packet = createAndSyncResponsePacket(client, sequence);
  return packet;
}

// Collects the event in the packet of its sequence, made when missing.
void queue(XClient *client, ResponsePacket *packet, const uint8_t *event, uint32_t length,
           Word mark) {
  uint32_t sequence = sequenceOf(event);
  if (!packet)
    packet = packetFor(client, sequence, true);
  if (!packet)
    return;
  client->lastEventSequence = sequence;
  addToResponsePacket(event, length, formatOf(event), mark, packet);
}

// A window position in the coordinates of a parent that is the head's
// server root is a position on the meta screen.
void rootChildPosition2client(uint8_t *event, uint16_t xOffset, uint16_t yOffset,
                              const XHead *head) {
  int32_t x = getS16(event, xOffset), y = getS16(event, yOffset);
  rootXY2client(&x, &y, head);
  putS16(event, xOffset, x);
  putS16(event, yOffset, y);
}

bool isTopLevel(uint32_t clientWindow) {
  const XWindow *w = findXWindow(clientWindow);
  return w && w->parent && !w->parent->parent;
}

// ---- Pointer and keyboard ----

bool isButtonReleaseWanted(const uint8_t *event, const XClient *client) {
  uint32_t window = get32(event, pointer::event);
  if (client && displayContext->pointerGrab.client == client)
    return isXWindowEventSelected(client, window, ButtonReleaseMask);
  return (getXWindowEventsOfClientOnResponseSide(window, client) & ButtonReleaseMask) != 0;
}

void onXEventKeyButtonPointer(uint8_t *event, uint32_t length) {
  EventSource s = beginXEvent(event);
  if (event[0] & sendEventBit) {
    forward(event, length);
    return;
  }
  if (event[0] == MotionNotify && !event[pointer::sameScreen]) {
    // Another head's copy of the window reports the motion itself.
    XHead *rootHead = headOf(get32(event, pointer::root), s);
    XHead *windowHead = headOf(get32(event, pointer::event), s);
    if (rootHead && windowHead && rootHead->screen == windowHead->screen)
      return;
  }
  // A press starts a grab where it happened, and the pointer is polled on
  // its head while the grab lasts: the press's head is the pointer head
  // even when the pointer got there inside client windows, where no view
  // window saw it cross.
  XHead *pressHead = nullptr;
  int32_t pressX = 0, pressY = 0;
  bool clipped = true;
  if (event[0] == ButtonPress && !displayContext->pointerGrab.client &&
      !findXHeadByServerPosition(s.server, get32(event, pointer::root),
                                 getS16(event, pointer::rootX), getS16(event, pointer::rootY),
                                 &pressHead, &pressX, &pressY, &clipped))
    pressHead = nullptr;
  if (!keyButtonPointerEvent2client(event, s.client, s.server))
    return;
  if (pressHead && !clipped)
    pointerMoved(pressHead, pressX, pressY, false);
  // The servers report every release, which the proxy needs to end its
  // grabs; the client gets only those its grab or selection asked for,
  // judged before the release ends the grab.
  bool wanted = event[0] != ButtonRelease || isButtonReleaseWanted(event, s.client);
  // Presses and releases start and end the proxy's grabs before the client
  // sees them.
  if (event[0] >= KeyPress && event[0] <= ButtonRelease && s.client &&
      !(event = applyXGrabsOfEvent(event, s.client, s.connection)))
    return;
  if (wanted)
    forward(event, length);
}

// ---- Crossing ----

void onXEventCrossing(uint8_t *event, uint32_t length) {
  EventSource s = beginXEvent(event);
  if (event[0] & sendEventBit) {
    forward(event, length, responseCrossingWanted);
    return;
  }
  if (!canReceive(s.client))
    return;
  uint32_t serverWindow = get32(event, crossing::event);
  bool drop = false;
  bool deliver = crossingEvent2client(event, event[0] == EnterNotify ? EnterWindowMask : LeaveWindowMask,
                                      s.client, s.server, &drop);
  if (drop)
    return;
  Word mark = serverWindow | (deliver ? responseCrossingWanted : 0);
  uint32_t sequence = sequenceOf(event);
  if (countAllHeads() < 2) {
    if (deliver)
      forward(event, length, mark);
    else if (ResponsePacket *packet = findResponsePacket(s.client, sequence))
      queue(s.client, packet, event, length, mark);
    return;
  }
  // The server moving the pointer to another of its screens tells the old
  // screen's windows nothing: the other copy's EnterNotify is all that
  // comes, and the client, already told the pointer is inside, must not
  // hear it again.
  uint32_t window = get32(event, crossing::event);
  if (deliver && event[0] == EnterNotify) {
    uint32_t copy = getXWindowPointerCopy(window, s.client);
    if (copy && copy != serverWindow) {
      setXWindowPointerCopy(window, s.client, serverWindow);
      return;
    }
  }
  // Leaving one head's copy of a window for another's is no crossing for
  // the client: the two cancel.
  uint8_t opposite = event[0] == EnterNotify ? LeaveNotify : EnterNotify;
  ResponsePacket *packet = packetFor(s.client, sequence, false);
  for (ResponseEntry *e = packet ? packet->others : nullptr; e; e = e->next) {
    const uint8_t *queued = responseEntryBytes(e);
    if (queued[0] == opposite && get32(queued, crossing::root) == get32(event, crossing::root) &&
        get32(queued, crossing::event) == window &&
        queued[crossing::mode] == event[crossing::mode] &&
        (e->flag & ~responseCrossingWanted) != serverWindow) {
      removeFromResponsePacket(packet, e);
      return;
    }
  }
  if (deliver)
    setXWindowPointerCopy(window, s.client, event[0] == EnterNotify ? serverWindow : 0);
  queue(s.client, packet, event, length, mark);
}

// ---- Focus ----

void onXEventFocus(uint8_t *event, uint32_t length) {
  EventSource s = beginXEvent(event);
  if (event[0] & sendEventBit) {
    forward(event, length);
    return;
  }
  XHead *head = findFocusEventXHead(event, s.server);
  if (!head || !canReceive(s.client))
    return;
  translateId(event, xproto::FocusInEvent::event, resourceWindow, head, s);
  Word mark = toWord(head);
  if (countHeads(head->screen) < 2) {
    forward(event, length, mark);
    return;
  }
  uint32_t sequence = sequenceOf(event);
  ResponsePacket *packet = packetFor(s.client, sequence, false);
  if (event[0] == FocusIn)
    for (ResponseEntry *e = packet ? packet->others : nullptr; e; e = e->next) {
      const uint8_t *queued = responseEntryBytes(e);
      const XHead *from = fromWord<XHead>(e->flag);
      if (queued[0] == FocusOut && from && from != head && from->screen == head->screen &&
          get32(queued, xproto::FocusOutEvent::event) == get32(event, xproto::FocusInEvent::event)) {
        removeFromResponsePacket(packet, e);
        return;
      }
    }
  queue(s.client, packet, event, length, mark);
}

void onXEventKeymapNotify(uint8_t *event, uint32_t length) {
  beginXEvent(event);
  forward(event, length);
}

// ---- Exposures ----

// Unites a rectangle into a queued exposure's area; false when memory is
// short.
bool uniteExposure(ResponseEntry *entry, int x, int y, int width, int height) {
  Region *region = fromWord<Region>(entry->flag);
  if (!region) {
    const uint8_t *queued = responseEntryBytes(entry);
    // Expose and GraphicsExpose hold their rectangle at the same place.
    region = newRegionByRect(get16(queued, xproto::ExposeEvent::x), get16(queued, xproto::ExposeEvent::y),
                             get16(queued, xproto::ExposeEvent::width),
                             get16(queued, xproto::ExposeEvent::height));
    if (!region) {
      logProblem(outOfMemoryError());
      return false;
    }
    entry->flag = toWord(region);
  }
  if (!unionRegionWithRectangle(region, region, x, y, width, height)) {
    logProblem(outOfMemoryError());
    return false;
  }
  return true;
}

ResponseEntry *findQueuedExposure(ResponsePacket *packet, uint32_t drawable, bool graphics) {
  for (ResponseEntry *e = packet ? packet->exposures : nullptr; e; e = e->next) {
    const uint8_t *queued = responseEntryBytes(e);
    bool kind = graphics ? queued[0] == GraphicsExpose || queued[0] == NoExpose : queued[0] == Expose;
    if (kind && get32(queued, xproto::ExposeEvent::window) == drawable)
      return e;
  }
  return nullptr;
}

void rectangleOf(const uint8_t *event, int *x, int *y, int *width, int *height) {
  *x = get16(event, xproto::ExposeEvent::x);
  *y = get16(event, xproto::ExposeEvent::y);
  *width = get16(event, xproto::ExposeEvent::width);
  *height = get16(event, xproto::ExposeEvent::height);
}

void onXEventExpose(uint8_t *event, uint32_t length) {
  EventSource s = beginXEvent(event);
  if (event[0] & sendEventBit) {
    forward(event, length);
    return;
  }
  XHead *head = headOf(get32(event, xproto::ExposeEvent::window), s);
  translateId(event, xproto::ExposeEvent::window, resourceWindow, head, s);
  if (!head || countHeads(head->screen) < 2 || !canReceive(s.client)) {
    forward(event, length);
    return;
  }
  // Each head exposes its copy of the window: the client sees one area.
  uint32_t sequence = sequenceOf(event);
  ResponsePacket *packet = packetFor(s.client, sequence, false);
  int x, y, width, height;
  rectangleOf(event, &x, &y, &width, &height);
  if (ResponseEntry *queued = findQueuedExposure(packet, get32(event, xproto::ExposeEvent::window), false)) {
    uniteExposure(queued, x, y, width, height);
    return;
  }
  queue(s.client, packet, event, length, 0);
}

// GraphicsExpose and NoExpose share the drawable's place.
void onXEventGraphicsExposure(uint8_t *event, uint32_t length) {
  EventSource s = beginXEvent(event);
  if (event[0] & sendEventBit) {
    forward(event, length);
    return;
  }
  uint16_t drawableAt = xproto::GraphicsExposureEvent::drawable;
  XHead *head = headOf(get32(event, drawableAt), s);
  if (!head && event[0] == NoExpose)
    return;
  translateId(event, drawableAt, resourceDrawable, head, s);
  if (!head || countHeads(head->screen) < 2 || !canReceive(s.client)) {
    forward(event, length);
    return;
  }
  // A copy sent to several heads answers from the one copy chosen for it
  // (the head that received it whole, else the first that received it), so
  // a skipped head cannot leave the client waiting.
  if (Word copy = s.connection ? getServerConnectionData(s.connection, X_CopyArea) : 0) {
    if (copy & copyExposuresWanted)
      forward(event, length);
    return;
  }
  uint32_t sequence = sequenceOf(event);
  ResponsePacket *packet = packetFor(s.client, sequence, false);
  if (ResponseEntry *queued = findQueuedExposure(packet, get32(event, drawableAt), true)) {
    uint8_t *bytes = responseEntryBytes(queued);
    if (event[0] == NoExpose)
      return;
    if (bytes[0] == NoExpose) {
      logXHint("Replacing NoExpose event for %s...", translateXClient(s.client));
      memcpy(bytes, event, 32);
      queued->swapFormat = getXCoreEventSwapFormat(GraphicsExpose);
      return;
    }
    int x, y, width, height;
    rectangleOf(event, &x, &y, &width, &height);
    uniteExposure(queued, x, y, width, height);
    return;
  }
  queue(s.client, packet, event, length, 0);
}

void onXEventVisibilityNotify(uint8_t *event, uint32_t length) {
  beginXEvent(event);
  // The proxy's window tree sends its own: the heads' copies are covered
  // differently from the client's window.
  if (event[0] & sendEventBit)
    forward(event, length);
}

// ---- Structure events: from one head only ----

// Where a structure event names the window whose head decides, the ids it
// carries, and the position that is relative to the parent.
struct StructureRow {
  uint8_t type;
  uint16_t headField;
  uint16_t ids[3];
  uint8_t idCount;
  uint16_t x, y;        // 0: no position
  uint16_t parentField; // 0: the parent is the window's in the tree
  uint16_t windowField;
  uint16_t timeField; // 0: none
};

namespace ev = xproto;

constexpr StructureRow structureRows[] = {
    {CreateNotify, ev::CreateNotifyEvent::window, {ev::CreateNotifyEvent::parent, ev::CreateNotifyEvent::window}, 2,
     ev::CreateNotifyEvent::x, ev::CreateNotifyEvent::y, ev::CreateNotifyEvent::parent, ev::CreateNotifyEvent::window, 0},
    {DestroyNotify, ev::DestroyNotifyEvent::event, {ev::DestroyNotifyEvent::event, ev::DestroyNotifyEvent::window}, 2,
     0, 0, 0, ev::DestroyNotifyEvent::window, 0},
    {UnmapNotify, ev::UnmapNotifyEvent::event, {ev::UnmapNotifyEvent::event, ev::UnmapNotifyEvent::window}, 2,
     0, 0, 0, ev::UnmapNotifyEvent::window, 0},
    {MapNotify, ev::MapNotifyEvent::event, {ev::MapNotifyEvent::event, ev::MapNotifyEvent::window}, 2,
     0, 0, 0, ev::MapNotifyEvent::window, 0},
    {MapRequest, ev::MapRequestEvent::window, {ev::MapRequestEvent::parent, ev::MapRequestEvent::window}, 2,
     0, 0, 0, ev::MapRequestEvent::window, 0},
    {ReparentNotify, ev::ReparentNotifyEvent::event,
     {ev::ReparentNotifyEvent::event, ev::ReparentNotifyEvent::window, ev::ReparentNotifyEvent::parent}, 3,
     ev::ReparentNotifyEvent::x, ev::ReparentNotifyEvent::y, ev::ReparentNotifyEvent::parent,
     ev::ReparentNotifyEvent::window, 0},
    {ConfigureNotify, ev::ConfigureNotifyEvent::event,
     {ev::ConfigureNotifyEvent::event, ev::ConfigureNotifyEvent::window, ev::ConfigureNotifyEvent::aboveSibling}, 3,
     ev::ConfigureNotifyEvent::x, ev::ConfigureNotifyEvent::y, 0, ev::ConfigureNotifyEvent::window, 0},
    {ConfigureRequest, ev::ConfigureRequestEvent::window,
     {ev::ConfigureRequestEvent::parent, ev::ConfigureRequestEvent::window, ev::ConfigureRequestEvent::sibling}, 3,
     ev::ConfigureRequestEvent::x, ev::ConfigureRequestEvent::y, ev::ConfigureRequestEvent::parent,
     ev::ConfigureRequestEvent::window, 0},
    {GravityNotify, ev::GravityNotifyEvent::event, {ev::GravityNotifyEvent::event, ev::GravityNotifyEvent::window}, 2,
     ev::GravityNotifyEvent::x, ev::GravityNotifyEvent::y, 0, ev::GravityNotifyEvent::window, 0},
    {ResizeRequest, ev::ResizeRequestEvent::window, {ev::ResizeRequestEvent::window}, 1, 0, 0, 0,
     ev::ResizeRequestEvent::window, 0},
    {CirculateNotify, ev::CirculateNotifyEvent::event,
     {ev::CirculateNotifyEvent::event, ev::CirculateNotifyEvent::window}, 2, 0, 0, 0,
     ev::CirculateNotifyEvent::window, 0},
    {CirculateRequest, ev::CirculateRequestEvent::event,
     {ev::CirculateRequestEvent::event, ev::CirculateRequestEvent::window}, 2, 0, 0, 0,
     ev::CirculateRequestEvent::window, 0},
    {PropertyNotify, ev::PropertyNotifyEvent::window, {ev::PropertyNotifyEvent::window}, 1, 0, 0, 0,
     ev::PropertyNotifyEvent::window, ev::PropertyNotifyEvent::time},
};

const StructureRow *findStructureRow(uint8_t type) {
  for (const StructureRow &row : structureRows)
    if (row.type == type)
      return &row;
  return nullptr;
}

// Every head reports the change of its copy: the screen's first head
// speaks for all.
void onXEventStructure(uint8_t *event, uint32_t length) {
  EventSource s = beginXEvent(event);
  const StructureRow *row = findStructureRow(event[0] & ~sendEventBit);
  if ((event[0] & sendEventBit) || !row) {
    forward(event, length);
    return;
  }
  XHead *head = headOf(get32(event, row->headField), s);
  if (!isFirstHead(head))
    return;
  bool parentIsRoot = false;
  if (row->x) {
    if (row->parentField)
      parentIsRoot = get32(event, row->parentField) == head->serverRoot;
  }
  for (uint8_t i = 0; i < row->idCount; ++i)
    translateId(event, row->ids[i], resourceWindow, head, s);
  if (row->x) {
    if (!row->parentField)
      parentIsRoot = isTopLevel(get32(event, row->windowField));
    if (parentIsRoot)
      rootChildPosition2client(event, row->x, row->y, head);
  }
  if (row->timeField)
    translateTime(event, row->timeField);
  forward(event, length);
}

// ---- Selections, colormaps, client messages, mappings ----

void onXEventSelection(uint8_t *event, uint32_t length) {
  EventSource s = beginXEvent(event);
  if (!(event[0] & sendEventBit)) {
    switch (event[0]) {
    case SelectionClear:
      translateId(event, ev::SelectionClearEvent::owner, resourceWindow, nullptr, s);
      translateTime(event, ev::SelectionClearEvent::time);
      break;
    case SelectionRequest:
      translateId(event, ev::SelectionRequestEvent::owner, resourceWindow, nullptr, s);
      translateId(event, ev::SelectionRequestEvent::requestor, resourceWindow, nullptr, s);
      translateTime(event, ev::SelectionRequestEvent::time);
      break;
    default:
      translateId(event, ev::SelectionNotifyEvent::requestor, resourceWindow, nullptr, s);
      translateTime(event, ev::SelectionNotifyEvent::time);
      break;
    }
  }
  forward(event, length);
}

void onXEventColormapNotify(uint8_t *event, uint32_t length) {
  EventSource s = beginXEvent(event);
  if (!(event[0] & sendEventBit)) {
    // The colour head's colormaps stand for the screen's.
    XHead *head = headOf(get32(event, ev::ColormapNotifyEvent::window), s);
    const XHead *colorHead = head && head->screen ? head->screen->colorHead : nullptr;
    if (!head || head != (colorHead ? colorHead : head->screen->heads))
      return;
    translateId(event, ev::ColormapNotifyEvent::window, resourceWindow, head, s);
    translateId(event, ev::ColormapNotifyEvent::colormap, resourceColormap, head, s);
  }
  forward(event, length);
}

void onXEventPassOn(uint8_t *event, uint32_t length) {
  EventSource s = beginXEvent(event);
  if (!canReceive(s.client))
    return;
  forward(event, length);
}

} // namespace

// ---- Shared steps ----

namespace {

// What the pointer and crossing events share: the head under the pointer,
// the position on the meta screen, the client's ids. Crossing events have
// the pointer layout up to their mode byte.
struct PointerPlace {
  XHead *head;
  int32_t x, y;
  bool clipped;
  bool windowOnPointerScreen; // the event window lies on the head's meta screen
  uint32_t window;            // the client's id of the event window
};

bool pointerEvent2client(uint8_t *event, const EventSource &s, PointerPlace *place) {
  uint32_t serverWindow = get32(event, pointer::event);
  if (!findXHeadByServerPosition(s.server, get32(event, pointer::root), getS16(event, pointer::rootX),
                                 getS16(event, pointer::rootY), &place->head, &place->x, &place->y,
                                 &place->clipped) ||
      !place->head->screen)
    return false;
  XHead *head = place->head;
  putS16(event, pointer::rootX, place->x);
  putS16(event, pointer::rootY, place->y);
  put32(event, pointer::root, head->screen->rootWindow);
  translateId(event, pointer::event, resourceWindow, head, s);
  translateId(event, pointer::child, resourceWindow, head, s);
  translateTime(event, pointer::time);
  place->window = get32(event, pointer::event);
  place->windowOnPointerScreen = screenOfWindow(serverWindow, place->window, s) == head->screen;
  if (!place->windowOnPointerScreen) {
    putS16(event, pointer::eventX, 0);
    putS16(event, pointer::eventY, 0);
    put32(event, pointer::child, None);
  }
  return true;
}

} // namespace

bool keyButtonPointerEvent2client(uint8_t *event, XClient *client, XServer *server) {
  PointerPlace place;
  if (!pointerEvent2client(event, {currentServerConnection, client, server}, &place))
    return false;
  if (!place.windowOnPointerScreen) {
    event[pointer::sameScreen] = 0;
    return true;
  }
  if ((event[0] == KeyPress || event[0] == ButtonPress) && place.clipped)
    return false;
  if (!event[pointer::sameScreen]) {
    // The pointer is on another head's screen than the window's copy.
    int32_t wx, wy;
    event[pointer::sameScreen] = 1;
    if (getWinXYOnResponseSide(place.window, &wx, &wy)) {
      putS16(event, pointer::eventX, place.x - wx);
      putS16(event, pointer::eventY, place.y - wy);
    }
  }
  return true;
}

bool crossingEvent2client(uint8_t *event, uint32_t maskBit, XClient *client, XServer *server,
                          bool *drop) {
  PointerPlace place;
  *drop = !pointerEvent2client(event, {currentServerConnection, client, server}, &place);
  if (*drop)
    return false;
  if (!place.windowOnPointerScreen) {
    event[crossing::sameScreenFocus] &= static_cast<uint8_t>(~crossingSameScreen);
  } else if (!(event[crossing::sameScreenFocus] & crossingSameScreen) ||
             (event[0] == LeaveNotify && place.clipped)) {
    // Between two heads of one meta screen.
    return false;
  }
  if (event[crossing::mode] == NotifyNormal)
    return (getXWindowEventsOfClientOnResponseSide(place.window, client) & maskBit) != 0;
  if (displayContext->pointerGrab.client)
    return isXWindowEventSelected(client, place.window, maskBit);
  return true;
}

bool isXWindowEventSelected(const XClient *client, uint32_t window, uint32_t maskBit) {
  if (displayContext->pointerGrab.client && displayContext->pointerGrab.window == window &&
      (displayContext->pointerGrab.eventMask & maskBit))
    return true;
  return displayContext->pointerGrab.ownerEvents &&
         (getXWindowEventsOfClientOnResponseSide(window, client) & maskBit);
}

XHead *findFocusEventXHead(const uint8_t *event, const XServer *server) {
  uint32_t window = get32(event, xproto::FocusInEvent::event);
  uint8_t detail = event[xproto::FocusInEvent::detail];
  if (detail == NotifyPointerRoot || detail == NotifyDetailNone) {
    // Every head's root reports the focus: one speaks for its meta screen.
    const XHead *pointerHead = displayContext->pointerHead;
    bool qualifies = false;
    for (XScreen *screen = displayContext->screens; screen && !qualifies; screen = screen->next)
      for (XHead *h = screen->heads; h; h = h->next) {
        if (h->server != server || h->serverRoot != window)
          continue;
        bool onPointerScreen = pointerHead && pointerHead->screen == screen;
        if (onPointerScreen ? h == pointerHead : h == screen->heads) {
          qualifies = true;
          break;
        }
      }
    if (!qualifies)
      return nullptr;
  }
  return findXHeadByServerXid(window, server);
}

void registerXEventHandlers() {
  XEventHandler *rows = xDispatch->eventHandlers;
  for (uint8_t type : {KeyPress, KeyRelease, ButtonPress, ButtonRelease, MotionNotify})
    rows[type] = onXEventKeyButtonPointer;
  rows[EnterNotify] = rows[LeaveNotify] = onXEventCrossing;
  rows[FocusIn] = rows[FocusOut] = onXEventFocus;
  rows[KeymapNotify] = onXEventKeymapNotify;
  rows[Expose] = onXEventExpose;
  rows[GraphicsExpose] = rows[NoExpose] = onXEventGraphicsExposure;
  rows[VisibilityNotify] = onXEventVisibilityNotify;
  for (const StructureRow &row : structureRows)
    rows[row.type] = onXEventStructure;
  rows[SelectionClear] = rows[SelectionRequest] = rows[SelectionNotify] = onXEventSelection;
  rows[ColormapNotify] = onXEventColormapNotify;
  rows[ClientMessage] = rows[MappingNotify] = onXEventPassOn;
}
