// XInputExtension: the module, its requests, events and errors.
#include "Xext/xinput.h"

#include "Base/logging.h"
#include "Proxy/connections/responsepacket.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/context.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/translate.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xclient.h"
#include "Proxy/model/xpointer.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xserver.h"
#include "Proxy/registry/xext.h"
#include "XToolkit/jixdisplay.h"
#include "Xext/modules.h"

#include <X11/X.h>
#include <X11/Xproto.h>
#include <X11/extensions/XI.h>

#include <cstring>
#include <vector>

namespace {

namespace x = xext::xinput;

XExtensionRecord *record() {
  return fromWord<XExtensionRecord>(displayContext->extensions.moduleWords[xeWordInput]);
}

// Version codes from which parts of the protocol exist.
constexpr uint16_t presenceVersion = 68;   // 1.4: DevicePresenceNotify
constexpr uint16_t propertiesVersion = 69; // 1.5: device properties
// The devices a client may name: XInput device ids are one byte.
constexpr uint32_t deviceCount = 256;
// The bit of a device event's device byte that says more events follow.
constexpr uint8_t moreEvents = 0x80;

// ---- Per-client state ----

struct PassiveDeviceGrab {
  uint32_t window;
  uint8_t device, modifierDevice, key;
};

struct ClientState {
  // A device event was dropped: the valuator events that follow it, of
  // this device plus one, go with it; 0 while none is being dropped.
  uint8_t droppingValuatorsOf = 0;
  // The last event of those the server sends once per selecting window,
  // so that the copies every head's window reports reach the client once.
  uint8_t lastOnceEvent[xproto::Event::size] = {};
  bool haveOnceEvent = false;
  uint32_t grabbedDevices[deviceCount / 32] = {};
  std::vector<PassiveDeviceGrab> passiveGrabs;
  std::vector<uint32_t> selectionWindows;
};

ClientState *stateOf(XClient *client, bool make) {
  if (!client)
    return nullptr;
  if (!client->inputState && make)
    client->inputState = new (std::nothrow) ClientState;
  return static_cast<ClientState *>(client->inputState);
}

// ---- Requests ----

XWindow *findWindow(const XCall &call, uint16_t offset, XStatus *status) {
  uint32_t id = loadField<uint32_t>(call.request + offset);
  XWindow *window = findXWindow(id);
  if (!window || !window->screen)
    *status = xFailed(BadWindow, id);
  return window;
}

// A request on a window's copies: every head of its meta screen.
XStatus forwardToWindowHeads(XCall &call, uint16_t windowOffset) {
  XStatus status = xOK;
  XWindow *window = findWindow(call, windowOffset, &status);
  if (!window)
    return status;
  return forwardXRequestToHeads(call, window->screen, false);
}

// A request on one copy of a window: the pointer's head when the window
// lies on the pointer's meta screen, else its screen's first head.
XStatus forwardToWindowHead(XCall &call, uint32_t window) {
  XHead *head = findXSendEventHead(window);
  if (!head)
    return xFailed(BadImplementation, 0, "no head");
  return forwardXRequestToHead(call, head);
}

bool recordWindow(ClientState *state, uint32_t window) {
  for (uint32_t w : state->selectionWindows)
    if (w == window)
      return true;
  if (state->selectionWindows.size() >= xinputMaxRecordedWindows)
    return false;
  state->selectionWindows.push_back(window);
  return true;
}

XStatus onSelectExtensionEvent(XCall &call) {
  XStatus status = xOK;
  XWindow *window = findWindow(call, x::SelectExtensionEvent::window, &status);
  if (!window)
    return status;
  ClientState *state = stateOf(call.client, true);
  if (call.client && (!state || !recordWindow(state, window->id)))
    return xFailed(BadAlloc);
  return forwardXRequestToHeads(call, window->screen, false);
}

XStatus onChangeDeviceDontPropagateList(XCall &call) {
  return forwardToWindowHeads(call, x::ChangeDeviceDontPropagateList::window);
}

// The queries of a window's selections read its first head's copy.
static_assert(x::GetSelectedExtensionEvents::window == x::GetDeviceDontPropagateList::window);
XStatus onWindowQuery(XCall &call) {
  XStatus status = xOK;
  XWindow *window = findWindow(call, x::GetSelectedExtensionEvents::window, &status);
  if (!window)
    return status;
  return forwardXRequestToHeads(call, window->screen, true);
}

XStatus onGrabDevice(XCall &call) {
  namespace f = x::GrabDevice;
  XStatus status = xOK;
  XWindow *window = findWindow(call, f::grabWindow, &status);
  if (!window)
    return status;
  uint8_t device = call.request[f::deviceId];
  if (ClientState *state = stateOf(call.client, true))
    state->grabbedDevices[device / 32] |= 1u << (device % 32);
  else if (call.client)
    return xFailed(BadAlloc);
  return forwardToWindowHead(call, window->id);
}

XStatus onUngrabDevice(XCall &call) {
  uint8_t device = call.request[x::UngrabDevice::deviceId];
  if (ClientState *state = stateOf(call.client, false))
    state->grabbedDevices[device / 32] &= ~(1u << (device % 32));
  return forwardXRequestOnce(call);
}

XStatus recordPassiveGrab(XCall &call, uint32_t window, uint8_t device, uint8_t modifierDevice, bool key) {
  ClientState *state = stateOf(call.client, true);
  if (!call.client)
    return xOK;
  if (!state)
    return xFailed(BadAlloc);
  for (const PassiveDeviceGrab &g : state->passiveGrabs)
    if (g.window == window && g.device == device && g.modifierDevice == modifierDevice && g.key == key)
      return xOK;
  if (state->passiveGrabs.size() >= xinputMaxRecordedGrabs)
    return xFailed(BadAlloc);
  state->passiveGrabs.push_back({window, device, modifierDevice, static_cast<uint8_t>(key)});
  return xOK;
}

XStatus onGrabDeviceKey(XCall &call) {
  namespace f = x::GrabDeviceKey;
  XStatus status = xOK;
  XWindow *window = findWindow(call, f::grabWindow, &status);
  if (!window)
    return status;
  status = recordPassiveGrab(call, window->id, call.request[f::grabbedDevice], call.request[f::modifierDevice],
                             true);
  return status.error ? status : forwardXRequestToHeads(call, window->screen, false);
}

XStatus onGrabDeviceButton(XCall &call) {
  namespace f = x::GrabDeviceButton;
  XStatus status = xOK;
  XWindow *window = findWindow(call, f::grabWindow, &status);
  if (!window)
    return status;
  status = recordPassiveGrab(call, window->id, call.request[f::grabbedDevice], call.request[f::modifierDevice],
                             false);
  return status.error ? status : forwardXRequestToHeads(call, window->screen, false);
}

XStatus onUngrabDeviceKey(XCall &call) { return forwardToWindowHeads(call, x::UngrabDeviceKey::grabWindow); }
XStatus onUngrabDeviceButton(XCall &call) {
  return forwardToWindowHeads(call, x::UngrabDeviceButton::grabWindow);
}

// The focus may name None, PointerRoot or FollowKeyboard instead of a window.
XStatus onSetDeviceFocus(XCall &call) {
  namespace f = x::SetDeviceFocus;
  uint32_t focus = loadField<uint32_t>(call.request + f::focus);
  if (focus == None || focus == PointerRoot || focus == FollowKeyboard)
    return forwardXRequestOnce(call);
  XStatus status = xOK;
  XWindow *window = findWindow(call, f::focus, &status);
  if (!window)
    return status;
  return forwardToWindowHead(call, window->id);
}

// The event's destination may be PointerWindow or InputFocus, which the
// pointer's head resolves. The events in it go as the client wrote them:
// their ids are the clients' view, which every client shares, and sent
// events come back untranslated, as a core SendEvent's do.
XStatus onSendExtensionEvent(XCall &call) {
  namespace f = x::SendExtensionEvent;
  uint64_t expected = f::size + uint64_t{call.request[f::numEvents]} * xproto::Event::size +
                      uint64_t{loadField<uint16_t>(call.request + f::numClasses)} * 4;
  if (expected != call.length)
    return xFailed(BadLength, call.length);
  uint32_t destination = loadField<uint32_t>(call.request + f::destination);
  if (destination == PointerWindow || destination == InputFocus)
    return forwardXRequestOnce(call);
  XStatus status = xOK;
  XWindow *window = findWindow(call, f::destination, &status);
  if (!window)
    return status;
  return forwardToWindowHead(call, window->id);
}

// The control must have its class's size, as the server reads it: the
// class from where the request's feedback id stands, a string's keysyms
// by their count; the control's own length field is not trusted.
XStatus onChangeFeedbackControl(XCall &call) {
  namespace f = x::ChangeFeedbackControl;
  uint64_t size = 0;
  switch (call.request[f::feedbackId]) {
  case KbdFeedbackClass:
    size = x::KbdFeedbackCtl::size;
    break;
  case PtrFeedbackClass:
    size = x::PtrFeedbackCtl::size;
    break;
  case StringFeedbackClass:
    if (call.length >= f::size + x::StringFeedbackCtl::size)
      size = x::StringFeedbackCtl::size +
             4 * uint64_t{loadField<uint16_t>(call.request + f::size + x::StringFeedbackCtl::numKeysyms)};
    break;
  case IntegerFeedbackClass:
    size = x::IntegerFeedbackCtl::size;
    break;
  case LedFeedbackClass:
    size = x::LedFeedbackCtl::size;
    break;
  case BellFeedbackClass:
    size = x::BellFeedbackCtl::size;
    break;
  default:
    return forwardXRequestOnce(call); // the server names the class bad
  }
  if (f::size + size != call.length)
    return xFailed(BadLength, call.length);
  return forwardXRequestOnce(call);
}

XStatus onChangeDeviceControl(XCall &call) {
  namespace f = x::ChangeDeviceControl;
  uint32_t length = loadField<uint16_t>(call.request + f::size + x::DeviceCtl::len);
  if (call.length < f::size + x::DeviceCtl::size || length < x::DeviceCtl::size || f::size + length != call.length)
    return xFailed(BadLength, call.length);
  return forwardXRequestOnce(call);
}

// The items must fill the request to its padding, in the sizes of their
// format.
XStatus onChangeDeviceProperty(XCall &call) {
  namespace f = x::ChangeDeviceProperty;
  uint8_t format = call.request[f::format];
  if (format != 8 && format != 16 && format != 32)
    return xFailed(BadValue, format, "invalid format");
  uint64_t bytes = uint64_t{loadField<uint32_t>(call.request + f::numItems)} * (format / 8);
  if (f::size + ((bytes + 3) & ~uint64_t{3}) != call.length)
    return xFailed(BadLength, call.length);
  return forwardXRequestOnce(call);
}

// Modifier mappings name keys per modifier: eight rows of that many keys.
XStatus onSetDeviceModifierMapping(XCall &call) {
  namespace f = x::SetDeviceModifierMapping;
  if (f::size + 8u * call.request[f::keycodesPerModifier] != call.length)
    return xFailed(BadLength, call.length);
  return forwardXRequestOnce(call);
}

// XInput 2 is not offered: its requests get what a server without it
// answers, with their names in the log line.
XStatus onXInput2Request(XCall &) { return xFailed(BadRequest, 0, "XInput 2 not offered"); }

// ---- Replies ----

XStatus onReplyGetExtensionVersion(XResponseCall &call) {
  namespace r = x::GetExtensionVersionReply;
  const XExtensionRecord *input = record();
  if (input && call.length >= r::size) {
    storeField<uint16_t>(call.message + r::serverMajor, static_cast<uint16_t>(input->version >> 6));
    storeField<uint16_t>(call.message + r::serverMinor, static_cast<uint16_t>(input->version & 63));
  }
  return onXReplyByRow(call);
}

XStatus onReplyGetDeviceFocus(XResponseCall &call) {
  namespace r = x::GetDeviceFocusReply;
  if (call.length >= r::size)
    storeField<uint32_t>(call.message + r::time, time2client(loadField<uint32_t>(call.message + r::time)));
  return onXReplyByRow(call);
}

// ---- Events ----

const XProtocolMessage *findEvent(uint8_t number) {
  static const XProtocolModule *const module = findXProtocolModule("xinput");
  for (uint16_t i = 0; module && i < module->eventCount; ++i)
    if (module->events[i]->number == number && module->events[i]->fixedSize == xproto::Event::size)
      return module->events[i];
  return nullptr;
}

const char *eventSwapFormat(uint8_t offset) {
  const XProtocolMessage *event = findEvent(offset);
  if (!event)
    return "bbs";
  const char *special = findXSwapOverride(XMessageKind::event, "xinput", event->name);
  return special ? special : event->swapFormat;
}

uint8_t offsetOf(const uint8_t *event) {
  const XExtensionRecord *input = record();
  return static_cast<uint8_t>(xEventCode(event[0]) - (input ? input->firstEvent : 0));
}

XStatus forward(const XResponseCall &call, uint8_t *event) {
  forwardXEvent(call, event, call.length, eventSwapFormat(offsetOf(event)), 0);
  return xOK;
}

void stopDroppingValuators(const XResponseCall &call) {
  if (ClientState *state = stateOf(call.client, false))
    state->droppingValuatorsOf = 0;
}

// The core event whose translation each device event takes.
uint8_t coreTypeOf(uint8_t offset) {
  switch (offset) {
  case x::DeviceKeyPressEvent::number:
    return KeyPress;
  case x::DeviceKeyReleaseEvent::number:
    return KeyRelease;
  case x::DeviceButtonPressEvent::number:
    return ButtonPress;
  case x::DeviceButtonReleaseEvent::number:
    return ButtonRelease;
  default: // motion and proximity
    return MotionNotify;
  }
}

XStatus onDeviceEvent(XResponseCall &call) {
  uint8_t *event = call.message;
  if (event[0] & xSendEventBit)
    return forward(call, event);
  stopDroppingValuators(call);
  uint8_t device = event[x::DeviceKeyPressEvent::deviceId];
  if (!upcalls.deviceEvent2client || !upcalls.deviceEvent2client(event, coreTypeOf(offsetOf(event)), call.server)) {
    if (device & moreEvents)
      if (ClientState *state = stateOf(call.client, true))
        state->droppingValuatorsOf = static_cast<uint8_t>((device & ~moreEvents) + 1);
    return xOK;
  }
  return forward(call, event);
}

XStatus onDeviceValuator(XResponseCall &call) {
  uint8_t *event = call.message;
  ClientState *state = stateOf(call.client, false);
  uint8_t device = event[x::DeviceValuatorEvent::deviceId];
  if (!(event[0] & xSendEventBit) && state && state->droppingValuatorsOf == (device & ~moreEvents) + 1) {
    if (!(device & moreEvents))
      state->droppingValuatorsOf = 0;
    return xOK;
  }
  return forward(call, event);
}

XStatus onDeviceFocus(XResponseCall &call) {
  namespace e = x::DeviceFocusInEvent;
  uint8_t *event = call.message;
  stopDroppingValuators(call);
  if (!(event[0] & xSendEventBit)) {
    storeField<uint32_t>(event + e::window, xid2client(loadField<uint32_t>(event + e::window), call.server));
    storeField<uint32_t>(event + e::time, time2client(loadField<uint32_t>(event + e::time)));
  }
  return forward(call, event);
}

XStatus onDeviceStateEvent(XResponseCall &call) {
  stopDroppingValuators(call);
  return forward(call, call.message);
}

// Where each event the server sends once per selecting window has its time.
uint16_t onceEventTime(uint8_t offset) {
  switch (offset) {
  case x::DeviceMappingNotifyEvent::number:
    return x::DeviceMappingNotifyEvent::time;
  case x::ChangeDeviceNotifyEvent::number:
    return x::ChangeDeviceNotifyEvent::time;
  case x::DevicePresenceNotifyEvent::number:
    return x::DevicePresenceNotifyEvent::time;
  default:
    return x::DevicePropertyNotifyEvent::time;
  }
}

// Every head's copy of a selecting window reports these events, which name
// no window: the copies that follow one another are one event.
XStatus onOnceEvent(XResponseCall &call) {
  uint8_t *event = call.message;
  stopDroppingValuators(call);
  if (event[0] & xSendEventBit)
    return forward(call, event);
  uint16_t time = onceEventTime(offsetOf(event));
  storeField<uint32_t>(event + time, time2client(loadField<uint32_t>(event + time)));
  if (ClientState *state = stateOf(call.client, true)) {
    if (state->haveOnceEvent && memcmp(state->lastOnceEvent, event, sizeof state->lastOnceEvent) == 0)
      return xOK;
    memcpy(state->lastOnceEvent, event, sizeof state->lastOnceEvent);
    state->haveOnceEvent = true;
  }
  return forward(call, event);
}

struct EventRow {
  uint8_t offset;
  XEventHandler handler;
  uint16_t fromVersion;
};
constexpr EventRow eventRows[] = {
    {x::DeviceValuatorEvent::number, onDeviceValuator, 0},
    {x::DeviceKeyPressEvent::number, onDeviceEvent, 0},
    {x::DeviceKeyReleaseEvent::number, onDeviceEvent, 0},
    {x::DeviceButtonPressEvent::number, onDeviceEvent, 0},
    {x::DeviceButtonReleaseEvent::number, onDeviceEvent, 0},
    {x::DeviceMotionNotifyEvent::number, onDeviceEvent, 0},
    {x::DeviceFocusInEvent::number, onDeviceFocus, 0},
    {x::DeviceFocusOutEvent::number, onDeviceFocus, 0},
    {x::ProximityInEvent::number, onDeviceEvent, 0},
    {x::ProximityOutEvent::number, onDeviceEvent, 0},
    {x::DeviceStateNotifyEvent::number, onDeviceStateEvent, 0},
    {x::DeviceMappingNotifyEvent::number, onOnceEvent, 0},
    {x::ChangeDeviceNotifyEvent::number, onOnceEvent, 0},
    {x::DeviceKeyStateNotifyEvent::number, onDeviceStateEvent, 0},
    {x::DeviceButtonStateNotifyEvent::number, onDeviceStateEvent, 0},
    {x::DevicePresenceNotifyEvent::number, onOnceEvent, presenceVersion},
    {x::DevicePropertyNotifyEvent::number, onOnceEvent, propertiesVersion},
};
// The event codes asked of the registry: one beyond the last handled.
constexpr uint32_t eventCodes = 18;

// ---- Errors ----

struct ErrorRow {
  const char *name;
  const char *trace;
};
constexpr ErrorRow errorRows[] = {
    {"XIBadDevice", "XIBadDevice %u"}, {"XIBadEvent", "XIBadEvent %u"},   {"XIBadMode", "XIBadMode %u"},
    {"XIDeviceBusy", "XIDeviceBusy %u"}, {"XIBadClass", "XIBadClass %u"},
};

XStatus onInputError(XResponseCall &call) {
  namespace e = xproto::RequestError;
  uint8_t *error = call.message;
  const XExtensionRecord *input = record();
  uint32_t index = input ? static_cast<uint32_t>(error[e::errorCode] - input->firstError) : 0;
  if (index >= sizeof errorRows / sizeof errorRows[0])
    return onXErrorUnsupported(call);
  error[e::majorOpcode] = majorOpcode2client(error[e::majorOpcode]);
  traceXError(call, error, errorRows[index].trace, loadField<uint32_t>(error + e::badValue));
  forwardXError(call, error, xErrorSwapFormat);
  return xOK;
}

// ---- Rows ----

#define INPUT_ROW(request, function, replyHandler, ownLength)                                      \
  {.protocol = &x::request::row, .handler = function,                                              \
   .reply = x::request::row.reply ? replyHandler : nullptr, .ownLengthCheck = ownLength, .module = "xinput"}
#define ONCE(request) INPUT_ROW(request, forwardXRequestOnce, onXReplyByRow, false)

// Minor opcode 0 and those above XInput 2's stay unsupported.
const XRequestRow inputRows[] = {
    INPUT_ROW(GetExtensionVersion, forwardXRequestOnce, onReplyGetExtensionVersion, false),
    ONCE(ListInputDevices),
    ONCE(OpenDevice),
    ONCE(CloseDevice),
    ONCE(SetDeviceMode),
    INPUT_ROW(SelectExtensionEvent, onSelectExtensionEvent, nullptr, false),
    INPUT_ROW(GetSelectedExtensionEvents, onWindowQuery, onXReplyByRow, false),
    INPUT_ROW(ChangeDeviceDontPropagateList, onChangeDeviceDontPropagateList, nullptr, false),
    INPUT_ROW(GetDeviceDontPropagateList, onWindowQuery, onXReplyByRow, false),
    ONCE(GetDeviceMotionEvents),
    ONCE(ChangeKeyboardDevice),
    ONCE(ChangePointerDevice),
    INPUT_ROW(GrabDevice, onGrabDevice, onXReplyByRow, false),
    INPUT_ROW(UngrabDevice, onUngrabDevice, nullptr, false),
    INPUT_ROW(GrabDeviceKey, onGrabDeviceKey, nullptr, false),
    INPUT_ROW(UngrabDeviceKey, onUngrabDeviceKey, nullptr, false),
    INPUT_ROW(GrabDeviceButton, onGrabDeviceButton, nullptr, false),
    INPUT_ROW(UngrabDeviceButton, onUngrabDeviceButton, nullptr, false),
    ONCE(AllowDeviceEvents),
    INPUT_ROW(GetDeviceFocus, forwardXRequestOnce, onReplyGetDeviceFocus, false),
    INPUT_ROW(SetDeviceFocus, onSetDeviceFocus, nullptr, false),
    ONCE(GetFeedbackControl),
    INPUT_ROW(ChangeFeedbackControl, onChangeFeedbackControl, nullptr, true),
    ONCE(GetDeviceKeyMapping),
    ONCE(ChangeDeviceKeyMapping),
    ONCE(GetDeviceModifierMapping),
    INPUT_ROW(SetDeviceModifierMapping, onSetDeviceModifierMapping, onXReplyByRow, true),
    ONCE(GetDeviceButtonMapping),
    ONCE(SetDeviceButtonMapping),
    ONCE(QueryDeviceState),
    INPUT_ROW(SendExtensionEvent, onSendExtensionEvent, nullptr, true),
    ONCE(DeviceBell),
    ONCE(SetDeviceValuators),
    ONCE(GetDeviceControl),
    INPUT_ROW(ChangeDeviceControl, onChangeDeviceControl, onXReplyByRow, true),
};
// From XInput 1.5 on.
const XRequestRow propertyRows[] = {
    ONCE(ListDeviceProperties),
    INPUT_ROW(ChangeDeviceProperty, onChangeDeviceProperty, nullptr, true),
    ONCE(DeleteDeviceProperty),
    ONCE(GetDeviceProperty),
};

#undef ONCE
#undef INPUT_ROW

// The requests XInput 2 added begin here.
constexpr uint8_t firstXInput2Minor = x::XIQueryPointer::opcode;
const XRequestRow xinput2Row{.handler = onXInput2Request, .module = "xinput"};

void registerXInput2Refusals(uint8_t major) {
  const XProtocolModule *module = findXProtocolModule("xinput");
  for (uint16_t i = 0; module && i < module->requestCount; ++i) {
    const XProtocolRequest *request = module->requests[i];
    if (request->opcode < firstXInput2Minor)
      continue;
    uint16_t key = xRequestKey(major, request->opcode);
    xDispatch->requestRows[key] = &xinput2Row;
    xDispatch->replyHandlers[key] = xDispatch->defaults.unexpectedReply;
    xDispatch->extensionRequestNames[major - 128][request->opcode] = request->fullName;
  }
}

// ---- Undoing a kept client's grabs and selections ----

void writeRequest(ServerConnection *connection, const uint8_t *request, uint32_t length) {
  XStatus status;
  if (!writeXRequest(connection, request, length, &status))
    logProblem(outOfMemoryError());
}

void undoOnServer(XClient *client, const ClientState &state) {
  const XExtensionRecord *input = record();
  ServerConnection *connection = client->serverConnectionCount ? client->serverConnections[0] : nullptr;
  if (!input || !connection)
    return;
  uint8_t major = input->majorOpcode;
  for (uint32_t device = 0; device < deviceCount; ++device) {
    if (!(state.grabbedDevices[device / 32] & (1u << (device % 32))))
      continue;
    namespace f = x::UngrabDevice;
    uint8_t request[f::size] = {major, f::opcode};
    storeField<uint16_t>(request + 2, f::size / 4);
    storeField<uint32_t>(request + f::time, CurrentTime);
    request[f::deviceId] = static_cast<uint8_t>(device);
    writeRequest(connection, request, sizeof request);
  }
  for (const PassiveDeviceGrab &grab : state.passiveGrabs) {
    XWindow *window = findXWindow(grab.window);
    for (XHead *head = window && window->screen ? window->screen->heads : nullptr; head; head = head->next) {
      // Both ungrab layouts hold the window, modifiers, modifier device,
      // detail and device at the same places.
      namespace k = x::UngrabDeviceKey;
      namespace b = x::UngrabDeviceButton;
      static_assert(k::size == b::size && k::modifiers == b::modifiers && k::key == b::button &&
                    k::grabbedDevice == b::grabbedDevice && k::modifierDevice == b::modifierDevice);
      uint8_t request[k::size] = {major, grab.key ? k::opcode : b::opcode};
      storeField<uint16_t>(request + 2, k::size / 4);
      storeField<uint32_t>(request + k::grabWindow, xid2server(grab.window, resourceWindow, head));
      storeField<uint16_t>(request + k::modifiers, AnyModifier);
      request[k::modifierDevice] = grab.modifierDevice;
      request[k::key] = grab.key ? AnyKey : AnyButton;
      request[k::grabbedDevice] = grab.device;
      writeRequest(connection, request, sizeof request);
    }
  }
  for (uint32_t id : state.selectionWindows) {
    XWindow *window = findXWindow(id);
    for (XHead *head = window && window->screen ? window->screen->heads : nullptr; head; head = head->next) {
      namespace f = x::SelectExtensionEvent;
      uint8_t request[f::size] = {major, f::opcode};
      storeField<uint16_t>(request + 2, f::size / 4);
      storeField<uint32_t>(request + f::window, xid2server(id, resourceWindow, head));
      writeRequest(connection, request, sizeof request);
    }
  }
}

uint32_t readFromMasterDisplay() {
  Display *display = proxy.servers ? proxy.servers->masterDisplay : nullptr;
  return display ? jixGetXIVersion(display) : 0;
}

XInputVersionReader versionReader = readFromMasterDisplay;

void resetInput() { displayContext->extensions.moduleWords[xeWordInput] = 0; }

} // namespace

void setXInputVersionReader(XInputVersionReader reader) {
  versionReader = reader ? reader : readFromMasterDisplay;
}

uint8_t getXInputMajorOpcode() {
  const XExtensionRecord *input = record();
  return input ? input->majorOpcode : 0;
}

void xinputClientGone(XClient *client, bool kept) {
  auto *state = static_cast<ClientState *>(client ? client->inputState : nullptr);
  if (!state)
    return;
  if (kept)
    undoOnServer(client, *state);
  client->inputState = nullptr;
  delete state;
}

namespace {

Error initInput(XExtensionRecord *extension) {
  XServer *server = proxy.servers;
  uint32_t serverVersion = versionReader();
  if (!serverVersion)
    return newError("Display %s does not support extension %s", server ? server->name : "(none)",
                    "XInputExtension");
  if (Error e = xeInitExtension(extension, "XInputExtension", eventCodes, sizeof errorRows / sizeof errorRows[0]))
    return e;
  xeAddAliasName(extension, "XInputDeviceEvents");
  if (serverVersion < extension->version)
    extension->version = static_cast<uint16_t>(serverVersion);
  uint8_t major = extension->majorOpcode;
  registerXExtensionRows(major, inputRows, sizeof inputRows / sizeof inputRows[0]);
  if (extension->version >= propertiesVersion)
    registerXExtensionRows(major, propertyRows, sizeof propertyRows / sizeof propertyRows[0]);
  registerXInput2Refusals(major);
  for (const EventRow &row : eventRows) {
    if (extension->version < row.fromVersion)
      break;
    uint8_t code = static_cast<uint8_t>(extension->firstEvent + row.offset);
    xDispatch->eventHandlers[code] = row.handler;
    xDispatch->eventSwapFormats[code] = eventSwapFormat(row.offset);
    extension->eventCount++;
  }
  for (const ErrorRow &row : errorRows) {
    uint8_t code = static_cast<uint8_t>(extension->firstError + extension->errorCount);
    xDispatch->errorHandlers[code] = onInputError;
    xDispatch->errorNames[code] = row.name;
    extension->errorCount++;
  }
  displayContext->extensions.moduleWords[xeWordInput] = toWord(extension);
  return nullptr;
}

} // namespace

extern const XExtensionModule xeModuleInput{"XInputExtension", xeWordInput, initInput, resetInput};
