// Core events from the real server, per type: the head an event is taken
// from, its translation into the client's view, and the merging of what
// several heads report.
#include "Proxy/requests/events.h"

#include "Base/logging.h"
#include "Proxy/connections/clients.h"
#include "Proxy/connections/responsepacket.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/context.h"
#include "Proxy/model/grab.h"
#include "Proxy/model/keepvisible.h"
#include "Proxy/requests/pointer.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/windowinfo.h"
#include "Proxy/model/eventselections.h"
#include "Proxy/model/translate.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xpointer.h"
#include "Proxy/model/xscreen.h"
#include "XToolkit/region.h"

#include <X11/X.h>
#include <X11/Xproto.h>

#include <vector>

namespace {

// The same-screen and focus bits of a crossing event's flags byte.
constexpr uint8_t crossingSameScreen = 0x2;
constexpr uint8_t crossingFocus = 0x1;

// Every pointer event shares the KeyPress layout; crossing events differ
// only in their last two bytes.
namespace pointer = xproto::KeyPressEvent;
namespace crossing = xproto::EnterNotifyEvent;

uint32_t get32(const uint8_t *event, uint16_t offset) { return loadField<uint32_t>(event + offset); }
void put32(uint8_t *event, uint16_t offset, uint32_t v) { storeField<uint32_t>(event + offset, v); }
int16_t getS16(const uint8_t *event, uint16_t offset) { return loadField<int16_t>(event + offset); }
void putS16(uint8_t *event, uint16_t offset, int32_t v) {
  storeField<int16_t>(event + offset, static_cast<int16_t>(v));
}
uint16_t get16(const uint8_t *event, uint16_t offset) { return loadField<uint16_t>(event + offset); }
uint32_t sequenceOf(const uint8_t *event) { return get16(event, xproto::Event::sequence); }

const char *formatOf(const uint8_t *event) { return getXCoreEventSwapFormat(xEventCode(event[0])); }

XStatus forward(const XResponseCall &call, const uint8_t *event, uint32_t length, Word mark = 0) {
  forwardXEvent(call, event, length, formatOf(event), mark);
  return xOK;
}

XHead *headOf(uint32_t serverId, const XResponseCall &call) {
  return findXHeadByServerXid(serverId, call.server);
}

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

void translateId(uint8_t *event, uint16_t offset, const XServer *server) {
  put32(event, offset, xid2client(get32(event, offset), server));
}

void formatTime(uint8_t *event, uint16_t offset) {
  put32(event, offset, time2client(get32(event, offset)));
}

// The meta screen of a window the server named: by its head, else by the
// proxy's record of the client's id.
XScreen *screenOfWindow(uint32_t serverId, uint32_t clientId, const XServer *server) {
  if (XHead *head = findXHeadByServerXid(serverId, server))
    return head->screen;
  return findXScreenByDrawable(clientId);
}

// A client that has no transport any more gets nothing; the collecting
// paths below bypass forwardXEvent, which checks this itself.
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

bool isGrabWindowOfClient(const uint8_t *event, const XResponseCall &call) {
  return displayContext->pointerGrab.client && displayContext->pointerGrab.client == call.client &&
         xid2client(get32(event, pointer::event), call.server) == displayContext->pointerGrab.window;
}

bool isButtonReleaseWanted(const uint8_t *event, const XClient *client) {
  uint32_t window = get32(event, pointer::event);
  if (client && displayContext->pointerGrab.client == client)
    return isXWindowEventSelected(client, window, ButtonReleaseMask);
  return (getXWindowEventsOfClientOnResponseSide(window, client) & ButtonReleaseMask) != 0;
}

XStatus onXEventKeyButtonPointer(XResponseCall &call) {
  uint8_t *event = call.message;
  uint32_t length = call.length;
  if (event[0] & xSendEventBit)
    return forward(call, event, length);
  if (event[0] == MotionNotify && !event[pointer::sameScreen] && !isGrabWindowOfClient(event, call)) {
    // Another head's copy of the window reports the motion itself. Under
    // the client's grab only the copy holding the grab reports, also while
    // the pointer is on another head until the grab follows it there.
    XHead *rootHead = headOf(get32(event, pointer::root), call);
    XHead *windowHead = headOf(get32(event, pointer::event), call);
    if (rootHead && windowHead && rootHead->screen == windowHead->screen)
      return xOK;
  }
  // A press starts a grab where it happened, and the pointer is polled on
  // its head while the grab lasts: the press's head is the pointer head
  // even when the pointer got there inside client windows, where no view
  // window saw it cross.
  XHead *pressHead = nullptr;
  int32_t pressX = 0, pressY = 0;
  bool clipped = true;
  if (event[0] == ButtonPress && !displayContext->pointerGrab.client &&
      !findXHeadByServerPosition(call.server, get32(event, pointer::root),
                                 getS16(event, pointer::rootX), getS16(event, pointer::rootY),
                                 &pressHead, &pressX, &pressY, &clipped))
    pressHead = nullptr;
  if (!keyButtonPointerEvent2client(event, call.server))
    return xOK;
  if (pressHead && !clipped)
    pointerMoved(pressHead, pressX, pressY, false);
  // The servers report every release, which the proxy needs to end its
  // grabs; the client gets only those its grab or selection asked for,
  // judged before the release ends the grab.
  bool wanted = event[0] != ButtonRelease || isButtonReleaseWanted(event, call.client);
  // Presses and releases start and end the proxy's grabs before the client
  // sees them.
  if (event[0] >= KeyPress && event[0] <= ButtonRelease && call.client &&
      !(event = applyXGrabsOfEvent(event, call.client, call.connection)))
    return xOK;
  if (wanted)
    forward(call, event, length);
  return xOK;
}

// ---- Crossing ----

// The EnterNotify events of the last move onto another server screen,
// which its server reports as if the pointer came from its root (the
// event in the client's view, `head` the copy's): the windows the pointer
// never left get none, the others the details of the move. A later
// crossing on that head ends the move's record. False: dropped.
bool correctScreenEntry(uint8_t *event, const XHead *head) {
  auto &entry = displayContext->pointerMoves.screenEntry;
  if (!entry.head || head != entry.head || event[crossing::mode] != NotifyNormal)
    return true;
  if (event[0] != EnterNotify || getS16(event, crossing::rootX) != entry.x ||
      getS16(event, crossing::rootY) != entry.y) {
    entry.head = nullptr;
    return true;
  }
  const XWindow *w = findXWindow(get32(event, crossing::event)), *to = findXWindow(entry.to);
  const XWindow *common = entry.common ? findXWindow(entry.common) : nullptr;
  // A window not on the way from the root to the window arrived in (one
  // mapped there since) keeps what its server says.
  if (!w || !to || (w != to && !isXWindowInferior(to, w)))
    return true;
  if (common && (isXWindowInferior(common, w) || (w == common && !entry.up)))
    return false;
  if (w == to)
    event[crossing::detail] = entry.down ? NotifyAncestor : entry.up ? NotifyInferior : NotifyNonlinear;
  else
    event[crossing::detail] = entry.down || entry.up ? NotifyVirtual : NotifyNonlinearVirtual;
  return true;
}

XStatus onXEventCrossing(XResponseCall &call) {
  uint8_t *event = call.message;
  uint32_t length = call.length;
  if (event[0] & xSendEventBit)
    return forward(call, event, length, responseCrossingWanted);
  if (!canReceive(call.client))
    return xOK;
  // A grab the proxy moves to another head's copy of its window reports
  // crossings between the copies, which one server would never send.
  if (event[crossing::mode] != NotifyNormal && isOwnXRequestAnswered(call.connection))
    return xOK;
  uint32_t serverWindow = get32(event, crossing::event);
  bool drop = false;
  bool deliver = crossingEvent2client(event, event[0] == EnterNotify ? EnterWindowMask : LeaveWindowMask,
                                      call.client, call.server, &drop);
  if (drop)
    return xOK;
  if (!correctScreenEntry(event, headOf(serverWindow, call))) {
    // The client was told the pointer is inside: it is, through this copy.
    uint32_t window = get32(event, crossing::event);
    if (getXWindowPointerCopy(window, call.client))
      setXWindowPointerCopy(window, call.client, serverWindow);
    return xOK;
  }
  Word mark = serverWindow | (deliver ? responseCrossingWanted : 0);
  uint32_t sequence = sequenceOf(event);
  if (countAllHeads() < 2) {
    if (deliver)
      forward(call, event, length, mark);
    else if (ResponsePacket *packet = findResponsePacket(call.client, sequence))
      queue(call.client, packet, event, length, mark);
    return xOK;
  }
  // The server moving the pointer to another of its screens tells the old
  // screen's windows nothing: the other copy's EnterNotify is all that
  // comes, and the client, already told the pointer is inside, must not
  // hear it again.
  uint32_t window = get32(event, crossing::event);
  if (deliver && event[0] == EnterNotify) {
    uint32_t copy = getXWindowPointerCopy(window, call.client);
    if (copy && copy != serverWindow) {
      setXWindowPointerCopy(window, call.client, serverWindow);
      return xOK;
    }
  }
  // Leaving one head's copy of a window for another's is no crossing for
  // the client: the two cancel.
  uint8_t opposite = event[0] == EnterNotify ? LeaveNotify : EnterNotify;
  ResponsePacket *packet = packetFor(call.client, sequence, false);
  for (ResponseEntry *e = packet ? packet->others : nullptr; e; e = e->next) {
    const uint8_t *queued = responseEntryBytes(e);
    if (queued[0] == opposite && get32(queued, crossing::root) == get32(event, crossing::root) &&
        get32(queued, crossing::event) == window &&
        queued[crossing::mode] == event[crossing::mode] &&
        (e->flag & ~responseCrossingWanted) != serverWindow) {
      removeFromResponsePacket(packet, e);
      return xOK;
    }
  }
  if (deliver)
    setXWindowPointerCopy(window, call.client, event[0] == EnterNotify ? serverWindow : 0);
  queue(call.client, packet, event, length, mark);
  return xOK;
}

// ---- Focus ----

XStatus onXEventFocus(XResponseCall &call) {
  uint8_t *event = call.message;
  uint32_t length = call.length;
  if (event[0] & xSendEventBit)
    return forward(call, event, length);
  XHead *head = findFocusEventXHead(event, call.server);
  if (!head || !canReceive(call.client))
    return xOK;
  translateId(event, xproto::FocusInEvent::event, call.server);
  Word mark = toWord(head);
  if (countHeads(head->screen) < 2)
    return forward(call, event, length, mark);
  uint32_t sequence = sequenceOf(event);
  ResponsePacket *packet = packetFor(call.client, sequence, false);
  if (event[0] == FocusIn)
    for (ResponseEntry *e = packet ? packet->others : nullptr; e; e = e->next) {
      const uint8_t *queued = responseEntryBytes(e);
      const XHead *from = fromWord<XHead>(e->flag);
      if (queued[0] == FocusOut && from && from != head && from->screen == head->screen &&
          get32(queued, xproto::FocusOutEvent::event) == get32(event, xproto::FocusInEvent::event)) {
        removeFromResponsePacket(packet, e);
        return xOK;
      }
    }
  queue(call.client, packet, event, length, mark);
  return xOK;
}

XStatus onXEventKeymapNotify(XResponseCall &call) {
  uint8_t *event = call.message;
  uint32_t length = call.length;
  return forward(call, event, length);
}

// ---- Exposures ----

namespace expose = xproto::ExposeEvent;
namespace graphicsExpose = xproto::GraphicsExposureEvent;
// One lookup serves the three: GraphicsExpose and NoExpose name their
// drawable where Expose names its window, GraphicsExpose holds its
// rectangle where Expose does.
static_assert(expose::window == graphicsExpose::drawable &&
                  expose::window == xproto::NoExposureEvent::drawable && expose::x == graphicsExpose::x &&
                  expose::y == graphicsExpose::y && expose::width == graphicsExpose::width &&
                  expose::height == graphicsExpose::height,
              "the exposure events share their drawable's and rectangle's places");

// Unites a rectangle into a queued exposure's area; false when memory is
// short.
bool uniteExposure(ResponseEntry *entry, int x, int y, int width, int height) {
  Region *region = fromWord<Region>(entry->flag);
  if (!region) {
    const uint8_t *queued = responseEntryBytes(entry);
    region = newRegionByRect(get16(queued, expose::x), get16(queued, expose::y),
                             get16(queued, expose::width), get16(queued, expose::height));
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
    if (kind && get32(queued, expose::window) == drawable)
      return e;
  }
  return nullptr;
}

void rectangleOf(const uint8_t *event, int *x, int *y, int *width, int *height) {
  *x = get16(event, expose::x);
  *y = get16(event, expose::y);
  *width = get16(event, expose::width);
  *height = get16(event, expose::height);
}

XStatus onXEventExpose(XResponseCall &call) {
  uint8_t *event = call.message;
  uint32_t length = call.length;
  if (event[0] & xSendEventBit)
    return forward(call, event, length);
  XHead *head = headOf(get32(event, expose::window), call);
  translateId(event, expose::window, call.server);
  if (!head || countHeads(head->screen) < 2 || !canReceive(call.client))
    return forward(call, event, length);
  // Each head exposes its copy of the window: the client sees one area.
  uint32_t sequence = sequenceOf(event);
  ResponsePacket *packet = packetFor(call.client, sequence, false);
  int x, y, width, height;
  rectangleOf(event, &x, &y, &width, &height);
  if (ResponseEntry *queued = findQueuedExposure(packet, get32(event, expose::window), false)) {
    uniteExposure(queued, x, y, width, height);
    return xOK;
  }
  queue(call.client, packet, event, length, 0);
  return xOK;
}

// GraphicsExpose and NoExpose share the drawable's place.
XStatus onXEventGraphicsExposure(XResponseCall &call) {
  uint8_t *event = call.message;
  uint32_t length = call.length;
  if (event[0] & xSendEventBit)
    return forward(call, event, length);
  uint16_t drawableAt = graphicsExpose::drawable;
  XHead *head = headOf(get32(event, drawableAt), call);
  if (!head && event[0] == NoExpose)
    return xOK;
  translateId(event, drawableAt, call.server);
  if (!head || countHeads(head->screen) < 2 || !canReceive(call.client))
    return forward(call, event, length);
  // Each head reports what its copies could not take from the source: the
  // client sees the union, or one NoExpose when no head reports any.
  uint32_t sequence = sequenceOf(event);
  ResponsePacket *packet = packetFor(call.client, sequence, false);
  if (ResponseEntry *queued = findQueuedExposure(packet, get32(event, drawableAt), true)) {
    uint8_t *bytes = responseEntryBytes(queued);
    if (event[0] == NoExpose)
      return xOK;
    if (bytes[0] == NoExpose) {
      logXHint("Replacing NoExpose event for %s...", describeXClient(call.client));
      memcpy(bytes, event, graphicsExpose::size);
      queued->swapFormat = getXCoreEventSwapFormat(GraphicsExpose);
      return xOK;
    }
    int x, y, width, height;
    rectangleOf(event, &x, &y, &width, &height);
    uniteExposure(queued, x, y, width, height);
    return xOK;
  }
  queue(call.client, packet, event, length, 0);
  return xOK;
}

XStatus onXEventVisibilityNotify(XResponseCall &call) {
  uint8_t *event = call.message;
  uint32_t length = call.length;
  // The proxy's window tree sends its own: the heads' copies are covered
  // differently from the client's window.
  if (event[0] & xSendEventBit)
    forward(call, event, length);
  return xOK;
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
XStatus onXEventStructure(XResponseCall &call) {
  uint8_t *event = call.message;
  uint32_t length = call.length;
  const StructureRow *row = findStructureRow(xEventCode(event[0]));
  if ((event[0] & xSendEventBit) || !row)
    return forward(call, event, length);
  XHead *head = headOf(get32(event, row->headField), call);
  if (!isFirstHead(head))
    return xOK;
  bool parentIsRoot = false;
  if (row->x) {
    if (row->parentField)
      parentIsRoot = get32(event, row->parentField) == head->serverRoot;
  }
  for (uint8_t i = 0; i < row->idCount; ++i)
    translateId(event, row->ids[i], call.server);
  if (row->x) {
    if (!row->parentField)
      parentIsRoot = isTopLevel(get32(event, row->windowField));
    if (parentIsRoot)
      rootChildPosition2client(event, row->x, row->y, head);
  }
  if (row->timeField)
    formatTime(event, row->timeField);
  // A window manager placing a window where no head shows it is told a
  // place the heads show.
  if (row->type == ConfigureRequest)
    keepXConfigureRequestEventVisible(event);
  return forward(call, event, length);
}

// ---- Selections, colormaps, client messages, mappings ----

XStatus onXEventSelection(XResponseCall &call) {
  uint8_t *event = call.message;
  uint32_t length = call.length;
  if (!(event[0] & xSendEventBit)) {
    switch (event[0]) {
    case SelectionClear:
      translateId(event, ev::SelectionClearEvent::owner, call.server);
      formatTime(event, ev::SelectionClearEvent::time);
      break;
    case SelectionRequest:
      translateId(event, ev::SelectionRequestEvent::owner, call.server);
      translateId(event, ev::SelectionRequestEvent::requestor, call.server);
      formatTime(event, ev::SelectionRequestEvent::time);
      break;
    default:
      translateId(event, ev::SelectionNotifyEvent::requestor, call.server);
      formatTime(event, ev::SelectionNotifyEvent::time);
      break;
    }
  }
  return forward(call, event, length);
}

XStatus onXEventColormapNotify(XResponseCall &call) {
  uint8_t *event = call.message;
  uint32_t length = call.length;
  if (!(event[0] & xSendEventBit)) {
    // The colour head's colormaps stand for the screen's.
    XHead *head = headOf(get32(event, ev::ColormapNotifyEvent::window), call);
    const XHead *colorHead = head && head->screen ? head->screen->colorHead : nullptr;
    if (!head || head != (colorHead ? colorHead : head->screen->heads))
      return xOK;
    translateId(event, ev::ColormapNotifyEvent::window, call.server);
    translateId(event, ev::ColormapNotifyEvent::colormap, call.server);
  }
  return forward(call, event, length);
}

XStatus onXEventPassOn(XResponseCall &call) {
  uint8_t *event = call.message;
  uint32_t length = call.length;
  if (!canReceive(call.client))
    return xOK;
  return forward(call, event, length);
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

bool pointerEvent2client(uint8_t *event, const XServer *server, PointerPlace *place) {
  uint32_t serverWindow = get32(event, pointer::event);
  if (!findXHeadByServerPosition(server, get32(event, pointer::root), getS16(event, pointer::rootX),
                                 getS16(event, pointer::rootY), &place->head, &place->x, &place->y,
                                 &place->clipped) ||
      !place->head->screen)
    return false;
  XHead *head = place->head;
  putS16(event, pointer::rootX, place->x);
  putS16(event, pointer::rootY, place->y);
  put32(event, pointer::root, head->screen->rootWindow);
  translateId(event, pointer::event, server);
  translateId(event, pointer::child, server);
  formatTime(event, pointer::time);
  place->window = get32(event, pointer::event);
  place->windowOnPointerScreen = screenOfWindow(serverWindow, place->window, server) == head->screen;
  if (!place->windowOnPointerScreen) {
    putS16(event, pointer::eventX, 0);
    putS16(event, pointer::eventY, 0);
    put32(event, pointer::child, None);
  }
  return true;
}

} // namespace

bool keyButtonPointerEvent2client(uint8_t *event, XServer *server) {
  PointerPlace place;
  if (!pointerEvent2client(event, server, &place))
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
  *drop = !pointerEvent2client(event, server, &place);
  if (*drop)
    return false;
  if (!place.windowOnPointerScreen) {
    event[crossing::sameScreenFocus] &= static_cast<uint8_t>(~crossingSameScreen);
  } else if (!(event[crossing::sameScreenFocus] & crossingSameScreen) ||
             (event[0] == LeaveNotify && place.clipped)) {
    // Between two heads of one meta screen.
    return false;
  }
  // Under the client's own grab the grab's mask decides for every mode:
  // a warp into the grab window is reported to it though the window
  // itself selected nothing.
  if (displayContext->pointerGrab.client &&
      (displayContext->pointerGrab.client == client || event[crossing::mode] != NotifyNormal))
    return isXWindowEventSelected(client, place.window, maskBit);
  if (event[crossing::mode] == NotifyNormal)
    return (getXWindowEventsOfClientOnResponseSide(place.window, client) & maskBit) != 0;
  return true;
}

namespace {

// Whether a window gets a crossing event's focus flag: the focus is the
// pointer root, the window or one of its ancestors.
bool isInXFocus(const XWindow *window) {
  uint32_t focus = displayContext->focusWindow;
  if (focus == None)
    return false;
  if (focus == PointerRoot)
    return true;
  for (const XWindow *w = window; w; w = w->parent)
    if (w->id == focus)
      return true;
  return false;
}

// One composed crossing event on a window, to every client that is to
// have it; `time` is read from the server the first time one goes out.
struct CrossingMove {
  int32_t x, y;
  uint16_t state;
  bool grabOnly;
  XClient *requester;
  uint32_t time;
};

void sendCrossingEvent(CrossingMove &move, uint8_t type, uint8_t detail, const XWindow *window,
                       const XWindow *child) {
  uint32_t maskBit = type == EnterNotify ? EnterWindowMask : LeaveWindowMask;
  XClient *grabber = displayContext->pointerGrab.client;
  for (XClient *c = grabber ? grabber : proxy.clients; c; c = grabber ? nullptr : c->next) {
    bool own = (getXWindowEventsOfClient(window, c) & maskBit) != 0;
    // Under a grab only the grabbing client hears of crossings.
    bool wanted = grabber ? isXWindowEventSelected(c, window->id, maskBit) : own;
    if (!wanted || (move.grabOnly && own))
      continue;
    if (!move.time)
      move.time = readXServerTime();
    uint8_t event[crossing::size] = {};
    event[0] = type;
    event[crossing::detail] = detail;
    storeField<uint16_t>(event + xproto::Event::sequence, static_cast<uint16_t>(c->requestCount));
    put32(event, crossing::time, move.time);
    put32(event, crossing::root, window->screen->rootWindow);
    put32(event, crossing::event, window->id);
    put32(event, crossing::child, child ? child->id : None);
    putS16(event, crossing::rootX, move.x);
    putS16(event, crossing::rootY, move.y);
    putS16(event, crossing::eventX, move.x - window->x);
    putS16(event, crossing::eventY, move.y - window->y);
    storeField<uint16_t>(event + crossing::state, move.state);
    event[crossing::mode] = NotifyNormal;
    event[crossing::sameScreenFocus] =
        static_cast<uint8_t>(crossingSameScreen | (isInXFocus(window) ? crossingFocus : 0));
    if (type == LeaveNotify)
      setXWindowPointerCopy(window->id, c, 0);
    sendEventAfterServersToXClient(event, getXCoreEventSwapFormat(type), c, move.requester);
  }
}

} // namespace

void sendXCrossingEventsOfMove(XWindow *from, XWindow *to, int32_t x, int32_t y, uint16_t state,
                               const XHead *entryHead, bool grabOnly, XClient *requester) {
  if (!from || !to || !from->screen || from->screen != to->screen)
    return;
  CrossingMove move{x, y, state, grabOnly, requester, 0};
  // The details as the protocol gives them for the windows' places: into an
  // inferior, out to an ancestor, or across to another branch of the tree.
  bool down = isXWindowInferior(to, from), up = isXWindowInferior(from, to);
  const XWindow *common = from;
  while (common && common != to && !isXWindowInferior(to, common))
    common = common->parent;
  if (entryHead)
    displayContext->pointerMoves.screenEntry = {entryHead, x, y, to->id, common ? common->id : 0, down, up};
  if (from == to)
    return;
  uint8_t virtualDetail = down || up ? NotifyVirtual : NotifyNonlinearVirtual;
  sendCrossingEvent(move, LeaveNotify, down ? NotifyInferior : up ? NotifyAncestor : NotifyNonlinear, from,
                    nullptr);
  if (!down)
    for (const XWindow *child = from, *w = from->parent; w && w != common; child = w, w = w->parent)
      sendCrossingEvent(move, LeaveNotify, virtualDetail, w, child);
  if (entryHead)
    return;
  // Downwards from the common ancestor: the path is walked up from `to`
  // and sent in reverse.
  std::vector<const XWindow *> path;
  if (!up)
    for (const XWindow *w = to->parent; w && w != common; w = w->parent)
      path.push_back(w);
  for (size_t i = path.size(); i-- > 0;)
    sendCrossingEvent(move, EnterNotify, virtualDetail, path[i], i ? path[i - 1] : to);
  sendCrossingEvent(move, EnterNotify, down ? NotifyAncestor : up ? NotifyInferior : NotifyNonlinear, to,
                    nullptr);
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

bool deviceEvent2client(uint8_t *event, uint8_t coreType, XServer *server) {
  uint8_t code = event[0];
  uint8_t device = event[xext::xinput::DeviceKeyPressEvent::deviceId];
  event[0] = coreType;
  bool kept = keyButtonPointerEvent2client(event, server);
  event[0] = code;
  event[xext::xinput::DeviceKeyPressEvent::deviceId] = device;
  return kept;
}
