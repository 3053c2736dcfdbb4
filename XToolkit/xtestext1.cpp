#include "XToolkit/xtestext1.h"

#include "Base/logging.h"
#include "Base/orders.h"
#include "XToolkit/jixlib.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <poll.h>

uint64_t xtestExt1AckTimeout = 5000;

namespace {

// Action headers: the device in bits 4-7, the type in bits 0-1.
enum : uint8_t {
  actionKeyOrButton = 1,
  actionRelativeMotion = 2,
  actionJump = 3,
  actionRelease = 0x04,   // key or button
  actionNegativeX = 0x04, // relative motion
  actionNegativeY = 0x08,
  actionLongDelay = 0xF0, // device 15, type 0
};
constexpr unsigned maxActionDelay = 0xFFFF;
constexpr int maxRelativeDistance = 15;
constexpr int maxDevice = 15;
constexpr unsigned strokeReleaseDelay = 10;

XTestExt1Display *displays; // first->previous is the last
XTestExt1Display *current;  // the record found last

int freeXTestExt1Display(XExtData *data) {
  auto *record = reinterpret_cast<XTestExt1Display *>(data->private_data);
  if (record) {
    List<XTestExt1Display>::unlink(displays, record);
    if (current == record)
      current = nullptr;
    free(record);
  }
  data->private_data = nullptr;
  return 0;
}

Bool XTestWireToEvent(Display *display, XEvent *event, xEvent *wire) {
  XTestExt1Display *record = findXTestExt1Display(display);
  auto *bytes = reinterpret_cast<const uint8_t *>(wire);
  int type = bytes[0] & 0x7f;
  if (!record || (type != record->actionEventType && type != record->ackEventType)) {
    logError("XTestWireToEvent(): unknown wire event %d", type);
    return False; // not converted: nothing of it reaches the event queue
  }
  jixFillEventHeader(display, event, wire);
  auto *converted = reinterpret_cast<XTestExt1Event *>(event);
  static_assert(sizeof(XTestExt1Event) <= sizeof(XEvent));
  memset(converted->actions, 0, sizeof converted->actions);
  if (type == record->actionEventType)
    memcpy(converted->actions, bytes + 4, xtestExt1EventActionsSize);
  return True;
}

XTestExt1Display *initXTestExt1Display(Display *display) {
  XExtCodes *codes = XInitExtension(display, xtestExt1ExtensionName);
  if (!codes)
    return nullptr;
  auto *record = static_cast<XTestExt1Display *>(calloc(1, sizeof(XTestExt1Display)));
  auto *data = static_cast<XExtData *>(calloc(1, sizeof(XExtData)));
  if (!record || !data) {
    free(record);
    free(data);
    return nullptr;
  }
  record->display = display;
  record->majorOpcode = static_cast<uint8_t>(codes->major_opcode);
  record->actionEventType = codes->first_event;
  record->ackEventType = codes->first_event + 1;
  List<XTestExt1Display>::append(displays, record);
  jixAttachExtensionData(display, data, codes->extension, record, freeXTestExt1Display);
  jixSetWireToEvent(display, record->actionEventType, XTestWireToEvent);
  jixSetWireToEvent(display, record->ackEventType, XTestWireToEvent);
  return record;
}

int queue(XTestExt1Display *record, const uint8_t *request, size_t length) {
  return jixQueueRequest(record->display, request, length) ? 0 : -1;
}

Bool isAcknowledgement(Display *display, XEvent *event, XPointer argument) {
  auto *record = reinterpret_cast<XTestExt1Display *>(argument);
  return event->type == record->ackEventType && event->xany.display == display;
}

// Waits for the acknowledgement event of the display, at most
// xtestExt1AckTimeout: a server that never answers must not hold the
// caller for ever.
bool waitForAcknowledgement(XTestExt1Display *record) {
  Display *display = record->display;
  uint64_t deadline = getMonotonicMilliseconds() + xtestExt1AckTimeout;
  for (;;) {
    XEvent event;
    // Reads what has arrived without blocking, after flushing.
    if (XCheckIfEvent(display, &event, isAcknowledgement, reinterpret_cast<XPointer>(record)))
      return true;
    uint64_t now = getMonotonicMilliseconds();
    if (jixIsDisplayBroken(display) || now >= deadline)
      return false;
    pollfd entry = {ConnectionNumber(display), POLLIN, 0};
    poll(&entry, 1, static_cast<int>(deadline - now));
  }
}

// Sends the buffered actions; with acknowledge, waits for the server to
// have executed them and starts counting afresh.
int sendActions(XTestExt1Display *record, bool acknowledge) {
  uint8_t request[xtestExt1FakeInputSize] = {record->majorOpcode, xtestExt1FakeInput};
  storeField<uint32_t>(request + 4, acknowledge ? 1 : 0);
  memcpy(request + 8, record->actions, record->used);
  record->used = 0;
  if (queue(record, request, sizeof request) != 0)
    return -1;
  XFlush(record->display);
  if (!acknowledge)
    return 0;
  if (!waitForAcknowledgement(record))
    return -1;
  record->unacknowledged = 0;
  return 0;
}

int askCapacity(XTestExt1Display *record) {
  if (record->capacityKnown)
    return 0;
  unsigned long size;
  if (XTestQueryInputSize(record->display, &size) != 0)
    return -1;
  record->capacity = static_cast<uint32_t>(size);
  record->capacityKnown = true;
  return 0;
}

// Appends one action. The server holds at most `capacity` actions that it
// has not acknowledged: before the one that would exceed that, what is
// buffered goes out with an acknowledgement and the client waits for it.
// A server that holds none takes nothing.
int appendAction(XTestExt1Display *record, const uint8_t *action, size_t size) {
  if (askCapacity(record) != 0 || record->capacity == 0)
    return -1;
  bool full = record->unacknowledged >= record->capacity;
  if (full || record->used + size > sizeof record->actions)
    if (sendActions(record, full) != 0)
      return -1;
  memcpy(record->actions + record->used, action, size);
  record->used += static_cast<uint32_t>(size);
  record->unacknowledged++;
  return 0;
}

// A delay the 16-bit field cannot hold goes first as a long delay of its
// own; the action then carries none.
int packAction(XTestExt1Display *record, uint8_t *action, size_t size, unsigned long delay) {
  if (delay > maxActionDelay) {
    uint8_t wait[8] = {actionLongDelay};
    storeField<uint32_t>(wait + 4, static_cast<uint32_t>(delay));
    if (appendAction(record, wait, sizeof wait) != 0)
      return -1;
    delay = 0;
  }
  storeField<uint16_t>(action + size - 2, static_cast<uint16_t>(delay));
  return appendAction(record, action, size);
}

bool isRelative(int64_t dx, int64_t dy) {
  return dx >= -maxRelativeDistance && dx <= maxRelativeDistance && dy >= -maxRelativeDistance &&
         dy <= maxRelativeDistance;
}

int pressOrRelease(Display *display, int device, unsigned long delay, unsigned code,
                   unsigned action) {
  XTestExt1Display *record = findXTestExt1Display(display);
  if (!record || device < 0 || device > maxDevice)
    return -1;
  if (action != xtestExt1Press && action != xtestExt1Release && action != xtestExt1Stroke)
    return -1;
  uint8_t header = static_cast<uint8_t>(device << 4 | actionKeyOrButton);
  uint8_t bytes[4] = {header, static_cast<uint8_t>(code)};
  if (action == xtestExt1Release)
    bytes[0] |= actionRelease;
  if (packAction(record, bytes, sizeof bytes, delay) != 0)
    return -1;
  if (action != xtestExt1Stroke)
    return 0;
  uint8_t release[4] = {static_cast<uint8_t>(header | actionRelease), static_cast<uint8_t>(code)};
  return packAction(record, release, sizeof release, strokeReleaseDelay);
}

} // namespace

XTestExt1Display *findXTestExt1Display(Display *display) {
  if (current && current->display == display)
    return current;
  for (XTestExt1Display *r = displays; r; r = r->next)
    if (r->display == display)
      return current = r;
  XTestExt1Display *record = initXTestExt1Display(display);
  if (record)
    current = record;
  return record;
}

int XTestFakeInput(Display *display, const uint8_t *actions, int length, int acknowledge) {
  XTestExt1Display *record = findXTestExt1Display(display);
  if (!record || length < 0 || length > static_cast<int>(xtestExt1ActionBufferSize) ||
      (length > 0 && !actions))
    return -1;
  uint8_t request[xtestExt1FakeInputSize] = {record->majorOpcode, xtestExt1FakeInput};
  storeField<uint32_t>(request + 4, acknowledge ? 1 : 0);
  if (length > 0)
    memcpy(request + 8, actions, static_cast<size_t>(length));
  return queue(record, request, sizeof request);
}

int XTestGetInput(Display *display, int mode) {
  XTestExt1Display *record = findXTestExt1Display(display);
  if (!record)
    return -1;
  uint8_t request[8] = {record->majorOpcode, xtestExt1GetInput};
  storeField<uint32_t>(request + 4, static_cast<uint32_t>(mode));
  return queue(record, request, sizeof request);
}

int XTestStopInput(Display *display) {
  XTestExt1Display *record = findXTestExt1Display(display);
  if (!record)
    return -1;
  uint8_t request[4] = {record->majorOpcode, xtestExt1StopInput};
  return queue(record, request, sizeof request);
}

int XTestReset(Display *display) {
  XTestExt1Display *record = findXTestExt1Display(display);
  if (!record)
    return -1;
  uint8_t request[4] = {record->majorOpcode, xtestExt1Reset};
  return queue(record, request, sizeof request);
}

int XTestQueryInputSize(Display *display, unsigned long *size) {
  XTestExt1Display *record = findXTestExt1Display(display);
  if (!record)
    return -1;
  uint8_t request[4] = {record->majorOpcode, xtestExt1QueryInputSize};
  uint8_t reply[32];
  if (!jixRoundTrip(display, request, sizeof request, reply))
    return -1;
  *size = loadField<uint32_t>(reply + 8);
  return 0;
}

int XTestPressKey(Display *display, int device, unsigned long delay, unsigned keycode,
                  unsigned action) {
  if (keycode < 8 || keycode > 255)
    return -1;
  return pressOrRelease(display, device, delay, keycode, action);
}

int XTestPressButton(Display *display, int device, unsigned long delay, unsigned button,
                     unsigned action) {
  if (button < 1 || button > 7)
    return -1;
  return pressOrRelease(display, device, delay, button, action);
}

int XTestMovePointer(Display *display, int device, const unsigned long *delays, const int *x,
                     const int *y, unsigned count) {
  XTestExt1Display *record = findXTestExt1Display(display);
  if (!record || device < 0 || device > maxDevice || (count && (!delays || !x || !y)))
    return -1;
  // A jump carries 16-bit coordinates: check every point that needs one
  // before anything is packed.
  int32_t lastX = record->lastX, lastY = record->lastY;
  for (unsigned i = 0; i < count; ++i) {
    if (!isRelative(x[i] - lastX, y[i] - lastY) &&
        (x[i] < INT16_MIN || x[i] > INT16_MAX || y[i] < INT16_MIN || y[i] > INT16_MAX))
      return -1;
    lastX = x[i];
    lastY = y[i];
  }
  for (unsigned i = 0; i < count; ++i) {
    int64_t dx = static_cast<int64_t>(x[i]) - record->lastX;
    int64_t dy = static_cast<int64_t>(y[i]) - record->lastY;
    uint8_t header = static_cast<uint8_t>(device << 4);
    if (isRelative(dx, dy)) {
      uint8_t action[4] = {static_cast<uint8_t>(header | actionRelativeMotion |
                                                (dx < 0 ? actionNegativeX : 0) |
                                                (dy < 0 ? actionNegativeY : 0)),
                           static_cast<uint8_t>(std::abs(dx) | std::abs(dy) << 4)};
      if (packAction(record, action, sizeof action, delays[i]) != 0)
        return -1;
    } else {
      uint8_t action[8] = {static_cast<uint8_t>(header | actionJump)};
      storeField<int16_t>(action + 2, static_cast<int16_t>(x[i]));
      storeField<int16_t>(action + 4, static_cast<int16_t>(y[i]));
      if (packAction(record, action, sizeof action, delays[i]) != 0)
        return -1;
    }
    record->lastX = x[i];
    record->lastY = y[i];
  }
  return 0;
}

int XTestFlush(Display *display) {
  XTestExt1Display *record = findXTestExt1Display(display);
  if (!record)
    return -1;
  if (record->used == 0)
    return 0;
  return sendActions(record, true);
}
