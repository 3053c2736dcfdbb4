// SYNC: counters and alarms exist once on the real server, not once per
// head, so every request goes once over the client's server connection,
// with its objects' ids as the first head of the first meta screen sees
// them; a fence belongs to the screen of its drawable and is named as that
// meta screen's first head sees it. The proxy registers what clients create
// as resources of their kinds, so that an id naming none of them is refused
// as the server refuses it (the server's own system counters pass as they
// are), and gives ids and times back in the client's view in replies,
// events and errors. What counters hold, their triggers and waits are the
// server's alone.
#include "Base/logging.h"
#include "Base/valuetext.h"
#include "Proxy/connections/responsepacket.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/context.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/translate.h"
#include "Proxy/model/xclient.h"
#include "Proxy/model/xpointer.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xserver.h"
#include "XToolkit/misc.h"
#include "Xext/modules.h"

#include <X11/X.h>
#include <X11/extensions/syncconst.h>

namespace {

namespace x = xext::sync;

// The first version with fences, and the most this module serves.
constexpr uint16_t fenceVersion = 3 * 64 + 1;

XExtensionRecord *record() {
  return fromWord<XExtensionRecord>(displayContext->extensions.moduleWords[xeWordSync]);
}

// ---- The objects ----

// A kind of object: its resource type, the index of its error and whether
// the server's own objects of the kind (system counters) may be named.
struct ObjectKind {
  uint32_t type;
  uint8_t error;
  bool serverOwn;
};
constexpr ObjectKind counterKind{resourceSyncCounter, x::CounterError::number, true};
constexpr ObjectKind alarmKind{resourceSyncAlarm, x::AlarmError::number, false};
constexpr ObjectKind fenceKind{resourceSyncFence, XSyncBadFence, false};
static_assert(x::CounterError::badCounter == x::AlarmError::badAlarm &&
                  x::CounterError::majorOpcode == x::AlarmError::majorOpcode,
              "SYNC's errors share one layout");

// An object's record is the meta screen whose first head's view of ids it
// takes.
XScreen *screenOfObject(void *record) { return static_cast<XScreen *>(record); }

bool isServerOwnId(uint32_t id) {
  return !(id & foreignXidBits) && (id >> displayContext->clientIdShift) == 0;
}

// An object a request names: a client's (any client's) object of the kind,
// or an object of the server's own where the kind has them. Its meta
// screen, or null with the status the client gets.
XStatus findObject(const XCall &call, uint32_t id, const ObjectKind &kind, XScreen **screen) {
  *screen = static_cast<XScreen *>(LookupIDByType(id, kind.type));
  if (*screen)
    return xOK;
  if (kind.serverOwn && isServerOwnId(id)) {
    *screen = getFirstXScreen();
    return xOK;
  }
  return xeError(call.request, kind.error, id);
}

// The server's id of an object that findObject found.
uint32_t object2server(uint32_t id, const ObjectKind &kind, XScreen *screen) {
  return screen && screen->heads ? xid2server(id, kind.type, screen->heads) : id;
}

// A new object of the client's: the id must be one it may take; it is
// registered before the request goes.
XStatus registerObject(XCall &call, uint32_t id, const ObjectKind &kind, XScreen *screen) {
  if (isNewClientXidInvalid(call.client, id))
    return xFailed(BadIDChoice, id);
  if (!screen || !AddResource(id, kind.type, screen))
    return xFailed(BadAlloc);
  return xOK;
}

// ---- Forwarding ----

// Once, to the first head of the object's meta screen: the row's ids (the
// objects, a drawable, the value list's counter) translated for it.
XStatus forwardOnce(XCall &call, XScreen *screen) {
  if (!screen || !screen->heads)
    return xFailed(BadImplementation, 0, "no X server");
  return forwardXRequestToHead(call, screen->heads);
}

// The request names one object at `at`, which must exist.
XStatus forwardNaming(XCall &call, uint16_t at, const ObjectKind &kind) {
  XScreen *screen;
  if (XStatus s = findObject(call, loadField<uint32_t>(call.request + at), kind, &screen); s.error)
    return s;
  return forwardOnce(call, screen);
}

XStatus forwardCreation(XCall &call, uint32_t id, const ObjectKind &kind, XScreen *screen) {
  if (XStatus s = registerObject(call, id, kind, screen); s.error)
    return s;
  XStatus status = forwardOnce(call, screen);
  return settleXCreation(call, id, !status.error, status);
}

XStatus forwardDestruction(XCall &call, uint16_t at, const ObjectKind &kind) {
  uint32_t id = loadField<uint32_t>(call.request + at);
  XStatus status = forwardNaming(call, at, kind);
  if (!status.error && LookupIDByType(id, kind.type))
    FreeResource(id, 0);
  return status;
}

// A wait holds the client's server connection on the server until it ends;
// a round trip behind it tells the proxy when it has.
void onWaitOver(XResponseCall &call, Word) {
  if (call.client && call.client->serverAwaits)
    call.client->serverAwaits--;
}

void countWait(XCall &call) {
  call.client->serverAwaits++;
  if (!sendXNoOpWithReply(call.connection, onWaitOver, 0, nullptr))
    call.client->serverAwaits--;
}

// A list of `count` items of `size` bytes from byte 4, each naming an
// object of the kind at `at` in it: all must exist; the copy gets their
// servers' ids.
XStatus forwardWait(XCall &call, uint32_t size, uint16_t at, const ObjectKind &kind) {
  namespace f = x::Await;
  static_assert(x::Await::size == x::AwaitFence::size, "the waits' lists start in one place");
  if ((call.length - f::size) % size)
    return xFailed(BadLength, call.length);
  uint32_t count = (call.length - f::size) / size;
  for (uint32_t i = 0; i < count; ++i) {
    XScreen *screen;
    if (XStatus s = findObject(call, loadField<uint32_t>(call.request + f::size + i * size + at), kind, &screen);
        s.error)
      return s;
  }
  XStatus status;
  uint8_t *copy = writeXRequest(call.connection, call.request, call.length, &status);
  if (!copy)
    return call.connection ? status : xFailed(BadImplementation, 0, "no X server");
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t *field = copy + f::size + i * size + at;
    uint32_t id = loadField<uint32_t>(field);
    XScreen *screen;
    findObject(call, id, kind, &screen);
    storeField<uint32_t>(field, object2server(id, kind, screen));
  }
  if (count)
    countWait(call);
  return xOK;
}

// ---- Requests ----

XStatus onSyncInitialize(XCall &call) { return forwardXRequestOnce(call); }

XStatus onSyncReplyInitialize(XResponseCall &call) {
  namespace r = x::InitializeReply;
  XExtensionRecord *extension = record();
  if (extension && call.length >= r::size) {
    call.message[r::majorVersion] = static_cast<uint8_t>(extension->version >> 6);
    call.message[r::minorVersion] = static_cast<uint8_t>(extension->version & 63);
  }
  return onXReplyByRow(call);
}

// The system counters are the server's own: their ids pass as they are.
XStatus onSyncListSystemCounters(XCall &call) { return forwardXRequestOnce(call); }

XStatus onSyncCreateCounter(XCall &call) {
  return forwardCreation(call, loadField<uint32_t>(call.request + x::CreateCounter::id), counterKind,
                         getFirstXScreen());
}

XStatus onSyncCounterRequest(XCall &call) {
  static_assert(x::SetCounter::counter == x::ChangeCounter::counter &&
                    x::SetCounter::counter == x::QueryCounter::counter,
                "the counter requests name their counter in one place");
  return forwardNaming(call, x::SetCounter::counter, counterKind);
}

XStatus onSyncDestroyCounter(XCall &call) {
  return forwardDestruction(call, x::DestroyCounter::counter, counterKind);
}

XStatus onSyncAwait(XCall &call) {
  return forwardWait(call, x::WAITCONDITION::size, x::WAITCONDITION::trigger + x::TRIGGER::counter,
                     counterKind);
}

// An alarm's value list, checked as the server checks it: its length by
// the values its mask names, then each value in bit order (the counter must
// exist, None leaving the alarm without one; value and test types and the
// events flag in their ranges; a bit the protocol lacks names no value).
XStatus checkAlarmValues(const XCall &call) {
  namespace f = x::CreateAlarm;
  static_assert(f::valueMask == x::ChangeAlarm::valueMask && f::size == x::ChangeAlarm::size,
                "the alarm requests hold their value lists in one place");
  const XProtocolRequest *protocol = call.row->protocol;
  uint32_t mask = loadField<uint32_t>(call.request + f::valueMask);
  uint64_t length = f::size;
  for (uint32_t bit = 0; bit < 32; ++bit)
    if (mask & (1u << bit))
      length += getXValueSize(protocol, bit);
  if (length != call.length)
    return xFailed(BadLength, call.length);
  const uint8_t *value = call.request + f::size;
  for (uint32_t rest = mask; rest;) {
    uint32_t bit = rest & (~rest + 1);
    rest &= ~bit;
    uint32_t word = loadField<uint32_t>(value);
    switch (bit) {
    case XSyncCACounter: {
      XScreen *screen;
      if (word != None)
        if (XStatus s = findObject(call, word, counterKind, &screen); s.error)
          return s;
      break;
    }
    case XSyncCAValueType:
      if (word > XSyncRelative)
        return xFailed(BadValue, word);
      break;
    case XSyncCATestType:
      if (word > XSyncNegativeComparison)
        return xFailed(BadValue, word);
      break;
    case XSyncCAEvents:
      if (word > 1)
        return xFailed(BadValue, word);
      break;
    case XSyncCAValue:
    case XSyncCADelta:
      break;
    default:
      return xFailed(BadValue, rest, "no such alarm value");
    }
    value += getXValueSize(protocol, static_cast<uint32_t>(__builtin_ctz(bit)));
  }
  return xOK;
}

XStatus onSyncCreateAlarm(XCall &call) {
  uint32_t id = loadField<uint32_t>(call.request + x::CreateAlarm::id);
  if (isNewClientXidInvalid(call.client, id))
    return xFailed(BadIDChoice, id);
  if (XStatus s = checkAlarmValues(call); s.error)
    return s;
  return forwardCreation(call, id, alarmKind, getFirstXScreen());
}

XStatus onSyncChangeAlarm(XCall &call) {
  XScreen *screen;
  if (XStatus s = findObject(call, loadField<uint32_t>(call.request + x::ChangeAlarm::id), alarmKind, &screen);
      s.error)
    return s;
  if (XStatus s = checkAlarmValues(call); s.error)
    return s;
  return forwardOnce(call, screen);
}

XStatus onSyncQueryAlarm(XCall &call) { return forwardNaming(call, x::QueryAlarm::alarm, alarmKind); }

XStatus onSyncReplyQueryAlarm(XResponseCall &call) {
  constexpr uint16_t counterAt = x::QueryAlarmReply::trigger + x::TRIGGER::counter;
  if (call.length >= counterAt + 4u && call.server)
    storeField<uint32_t>(call.message + counterAt, xid2client(loadField<uint32_t>(call.message + counterAt), call.server));
  return onXReplyByRow(call);
}

XStatus onSyncDestroyAlarm(XCall &call) { return forwardDestruction(call, x::DestroyAlarm::alarm, alarmKind); }

// The priorities name a client by any of its resources, or the caller by
// None: a resource of one of the proxy's clients, as the first head of its
// meta screen sees it; any other id names no client.
XStatus onSyncPriority(XCall &call) {
  static_assert(x::SetPriority::id == x::GetPriority::id, "the priorities name their client in one place");
  uint32_t id = loadField<uint32_t>(call.request + x::SetPriority::id);
  void *record = nullptr;
  uint32_t type = id == None ? 0 : findXidDetails(id, &record);
  if (id != None && (!type || isServerOwnId(id)))
    return xFailed(BadValue, id, "no client's resource");
  XScreen *screen = id == None ? getFirstXScreen() : findXScreenByDrawable(id);
  if (!screen)
    screen = getFirstXScreen();
  XStatus status;
  uint8_t *copy = writeXRequest(call.connection, call.request, call.length, &status);
  if (!copy)
    return call.connection ? status : xFailed(BadImplementation, 0, "no X server");
  if (id != None && screen && screen->heads)
    storeField<uint32_t>(copy + x::SetPriority::id, xid2server(id, type, screen->heads));
  return xOK;
}

XStatus onSyncCreateFence(XCall &call) {
  namespace f = x::CreateFence;
  uint32_t drawable = loadField<uint32_t>(call.request + f::drawable);
  uint32_t id = loadField<uint32_t>(call.request + f::fence);
  XLocatedDrawable located;
  XScreen *screen = locateDrawable(&located, drawable);
  if (located.type != resourceWindow && located.type != resourcePixmap)
    return xFailed(BadDrawable, drawable);
  return forwardCreation(call, id, fenceKind, screen);
}

XStatus onSyncFenceRequest(XCall &call) {
  static_assert(x::TriggerFence::fence == x::ResetFence::fence && x::TriggerFence::fence == x::QueryFence::fence,
                "the fence requests name their fence in one place");
  return forwardNaming(call, x::TriggerFence::fence, fenceKind);
}

XStatus onSyncDestroyFence(XCall &call) { return forwardDestruction(call, x::DestroyFence::fence, fenceKind); }

XStatus onSyncAwaitFence(XCall &call) { return forwardWait(call, 4, 0, fenceKind); }

// ---- Events and errors ----

// Where each event names its object and its time.
static_assert(x::CounterNotifyEvent::counter == x::AlarmNotifyEvent::alarm &&
                  x::CounterNotifyEvent::timestamp == x::AlarmNotifyEvent::timestamp,
              "SYNC's events name their object and time in one place");

const char *eventFormat(uint8_t number) {
  const XProtocolModule *module = findXProtocolModule("sync");
  for (uint16_t i = 0; module && i < module->eventCount; ++i)
    if (module->events[i]->number == number)
      return module->events[i]->swapFormat;
  return "bbs";
}

XStatus forwardEvent(XResponseCall &call, const char *format) {
  namespace e = x::CounterNotifyEvent;
  uint8_t *event = call.message;
  if (!(event[0] & xSendEventBit)) {
    storeField<uint32_t>(event + e::counter, xid2client(loadField<uint32_t>(event + e::counter), call.server));
    storeField<uint32_t>(event + e::timestamp, time2client(loadField<uint32_t>(event + e::timestamp)));
  }
  forwardXEvent(call, event, call.length, format, 0);
  return xOK;
}

XStatus onSyncCounterNotify(XResponseCall &call) {
  static const char *format = eventFormat(x::CounterNotifyEvent::number);
  return forwardEvent(call, format);
}

XStatus onSyncAlarmNotify(XResponseCall &call) {
  static const char *format = eventFormat(x::AlarmNotifyEvent::number);
  return forwardEvent(call, format);
}

XStatus forwardError(XResponseCall &call, const char *name) {
  namespace e = x::CounterError;
  uint8_t *error = call.message;
  uint32_t value = xid2client(loadField<uint32_t>(error + e::badCounter), call.server);
  storeField<uint32_t>(error + e::badCounter, value);
  error[e::majorOpcode] = majorOpcode2client(error[e::majorOpcode]);
  traceXError(call, error, "%s %s", name, describeXResourceID(value));
  forwardXError(call, error, e::swapFormat);
  return xOK;
}

XStatus onSyncBadCounter(XResponseCall &call) { return forwardError(call, "SyncBadCounter"); }
XStatus onSyncBadAlarm(XResponseCall &call) { return forwardError(call, "SyncBadAlarm"); }
XStatus onSyncBadFence(XResponseCall &call) { return forwardError(call, "SyncBadFence"); }

#define SYNC_ROW(request, function, replyHandler)                                                  \
  {.protocol = &x::request::row, .handler = function, .reply = replyHandler, .module = "sync"}
#define SYNC_VALUES_ROW(request, function)                                                         \
  {.protocol = &x::request::row, .handler = function, .ownLengthCheck = true, .module = "sync"}

const XRequestRow counterRows[] = {
    SYNC_ROW(Initialize, onSyncInitialize, onSyncReplyInitialize),
    SYNC_ROW(ListSystemCounters, onSyncListSystemCounters, onXReplyByRow),
    SYNC_ROW(CreateCounter, onSyncCreateCounter, nullptr),
    SYNC_ROW(SetCounter, onSyncCounterRequest, nullptr),
    SYNC_ROW(ChangeCounter, onSyncCounterRequest, nullptr),
    SYNC_ROW(QueryCounter, onSyncCounterRequest, onXReplyByRow),
    SYNC_ROW(DestroyCounter, onSyncDestroyCounter, nullptr),
    SYNC_ROW(Await, onSyncAwait, nullptr),
    SYNC_VALUES_ROW(CreateAlarm, onSyncCreateAlarm),
    SYNC_VALUES_ROW(ChangeAlarm, onSyncChangeAlarm),
    SYNC_ROW(QueryAlarm, onSyncQueryAlarm, onSyncReplyQueryAlarm),
    SYNC_ROW(DestroyAlarm, onSyncDestroyAlarm, nullptr),
    SYNC_ROW(SetPriority, onSyncPriority, nullptr),
    SYNC_ROW(GetPriority, onSyncPriority, onXReplyByRow),
};

// From version 3.1 on.
const XRequestRow fenceRows[] = {
    SYNC_ROW(CreateFence, onSyncCreateFence, nullptr),
    SYNC_ROW(TriggerFence, onSyncFenceRequest, nullptr),
    SYNC_ROW(ResetFence, onSyncFenceRequest, nullptr),
    SYNC_ROW(DestroyFence, onSyncDestroyFence, nullptr),
    SYNC_ROW(QueryFence, onSyncFenceRequest, onXReplyByRow),
    SYNC_ROW(AwaitFence, onSyncAwaitFence, nullptr),
};

#undef SYNC_ROW
#undef SYNC_VALUES_ROW

void resetSync() { displayContext->extensions.moduleWords[xeWordSync] = 0; }


void addEvent(XExtensionRecord *extension, XEventHandler handler, const char *format) {
  uint8_t event = static_cast<uint8_t>(extension->firstEvent + extension->eventCount++);
  xDispatch->eventHandlers[event] = handler;
  xDispatch->eventSwapFormats[event] = format;
}

void addError(XExtensionRecord *extension, XErrorMessageHandler handler, const char *name) {
  uint8_t error = static_cast<uint8_t>(extension->firstError + extension->errorCount++);
  xDispatch->errorHandlers[error] = handler;
  xDispatch->errorNames[error] = name;
}

} // namespace

void registerXSyncResourceTypes() {
  for (uint32_t type : {resourceSyncCounter, resourceSyncAlarm, resourceSyncFence})
    setResourceTypeFunctions(type, {nullptr, screenOfObject});
}

namespace {

Error initSync(XExtensionRecord *extension) {
  // The server's codes stand; without them the fence error's code is kept
  // free even when the version agreed has no fences.
  if (Error e = xeInitExtension(extension, "SYNC", 2, 3))
    return e;
  if (Error e = agreeXExtensionVersion(extension, getXSyncVersion))
    return e;
  bool fences = extension->version >= fenceVersion;
  registerXExtensionRows(extension->majorOpcode, counterRows, sizeof counterRows / sizeof counterRows[0]);
  if (fences)
    registerXExtensionRows(extension->majorOpcode, fenceRows, sizeof fenceRows / sizeof fenceRows[0]);
  addEvent(extension, onSyncCounterNotify, eventFormat(x::CounterNotifyEvent::number));
  addEvent(extension, onSyncAlarmNotify, eventFormat(x::AlarmNotifyEvent::number));
  addError(extension, onSyncBadCounter, "SyncBadCounter");
  addError(extension, onSyncBadAlarm, "SyncBadAlarm");
  if (fences)
    addError(extension, onSyncBadFence, "SyncBadFence");
  displayContext->extensions.moduleWords[xeWordSync] = toWord(extension);
  return nullptr;
}

} // namespace

extern const XExtensionModule xeModuleSync{"SYNC", xeWordSync, initSync, resetSync};
