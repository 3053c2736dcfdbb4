// XKEYBOARD: the proxy has one keyboard, the real server's, so every request
// goes once over the client's server connection with device specifications,
// maps, names and geometry as the server knows them. Only xkbBell names a
// window; on the way back event times, request opcodes and the window of a
// bell are given the client's view.
#include "Base/logging.h"
#include "Proxy/model/xclient.h"
#include "Proxy/connections/responsepacket.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/context.h"
#include "Proxy/model/translate.h"
#include "Proxy/model/xpointer.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/wire/swaplayouts.h"
#include "Proxy/wire/xkbwire.h"
#include "Xext/modules.h"

#include <X11/X.h>

namespace {

namespace x = xext::xkb;

// SetControls ends with the per-key repeat bits, one bit for each of 256 keys.
constexpr uint32_t perKeyRepeatSize = 32;
constexpr const char *eventSwapFormat = swapLayoutFormat<swaplayout::xkbEvent>;
constexpr const char *errorName = "xkbBadKeyboard";

// The bell's window is translated as the first head of the first meta
// screen sees it: the keyboard exists once on the real server.
XStatus onXkbBell(XCall &call) {
  XScreen *first = getFirstXScreen();
  if (!call.connection || !first || !first->heads)
    return xFailed(BadImplementation, 0, "no X server");
  return forwardXRequestToHead(call, first->heads);
}

XStatus onXkbSetControls(XCall &call) {
  if (call.length != x::SetControls::size + perKeyRepeatSize)
    return xFailed(BadLength, call.length);
  return forwardXRequestOnce(call);
}

#define XKB_ROW(request, function, ownLength)                                                      \
  {.protocol = &request::row, .handler = function,                                                 \
   .reply = request::row.reply ? onXReplyByRow : nullptr, .ownLengthCheck = ownLength, .module = "xkb"}

// Minor opcode 2 and every number not here stay unsupported. ListComponents
// and GetKbdByName carry component names after the part the description
// knows.
const XRequestRow keyboardRows[] = {
    XKB_ROW(x::UseExtension, forwardXRequestOnce, false),
    XKB_ROW(x::SelectEvents, forwardXRequestOnce, false),
    XKB_ROW(x::Bell, onXkbBell, false),
    XKB_ROW(x::GetState, forwardXRequestOnce, false),
    XKB_ROW(x::LatchLockState, forwardXRequestOnce, false),
    XKB_ROW(x::GetControls, forwardXRequestOnce, false),
    XKB_ROW(x::SetControls, onXkbSetControls, false),
    XKB_ROW(x::GetMap, forwardXRequestOnce, false),
    XKB_ROW(x::SetMap, forwardXRequestOnce, false),
    XKB_ROW(x::GetCompatMap, forwardXRequestOnce, false),
    XKB_ROW(x::SetCompatMap, forwardXRequestOnce, false),
    XKB_ROW(x::GetIndicatorState, forwardXRequestOnce, false),
    XKB_ROW(x::GetIndicatorMap, forwardXRequestOnce, false),
    XKB_ROW(x::SetIndicatorMap, forwardXRequestOnce, false),
    XKB_ROW(x::GetNamedIndicator, forwardXRequestOnce, false),
    XKB_ROW(x::SetNamedIndicator, forwardXRequestOnce, false),
    XKB_ROW(x::GetNames, forwardXRequestOnce, false),
    XKB_ROW(x::SetNames, forwardXRequestOnce, false),
    XKB_ROW(xkbwire::GetGeometry, forwardXRequestOnce, false),
    XKB_ROW(xkbwire::SetGeometry, forwardXRequestOnce, false),
    XKB_ROW(x::PerClientFlags, forwardXRequestOnce, false),
    XKB_ROW(x::ListComponents, forwardXRequestOnce, true),
    XKB_ROW(x::GetKbdByName, forwardXRequestOnce, true),
    XKB_ROW(x::GetDeviceInfo, forwardXRequestOnce, false),
    XKB_ROW(x::SetDeviceInfo, forwardXRequestOnce, false),
    XKB_ROW(x::SetDebuggingFlags, forwardXRequestOnce, false),
};

#undef XKB_ROW

// Where each XKB event type names a request's major opcode; 0: nowhere.
uint16_t requestMajorOf(uint8_t type) {
  switch (type) {
  case x::NewKeyboardNotifyEvent::number:
    return x::NewKeyboardNotifyEvent::requestMajor;
  case x::StateNotifyEvent::number:
    return x::StateNotifyEvent::requestMajor;
  case x::ControlsNotifyEvent::number:
    return x::ControlsNotifyEvent::requestMajor;
  default:
    return 0;
  }
}

constexpr uint8_t lastEventType = x::ExtensionDeviceNotifyEvent::number;

XStatus onXkbEvent(XResponseCall &call) {
  uint8_t *event = call.message;
  if (!(event[0] & xSendEventBit)) {
    uint8_t type = event[x::NewKeyboardNotifyEvent::xkbType];
    // Every XKB event has its time in the same place.
    constexpr uint16_t timeAt = x::NewKeyboardNotifyEvent::time;
    storeField<uint32_t>(event + timeAt, time2client(loadField<uint32_t>(event + timeAt)));
    if (uint16_t major = requestMajorOf(type))
      event[major] = majorOpcode2client(event[major]);
    if (type == x::BellNotifyEvent::number) {
      constexpr uint16_t windowAt = x::BellNotifyEvent::window;
      storeField<uint32_t>(event + windowAt, xid2client(loadField<uint32_t>(event + windowAt), call.server));
    }
    if (type > lastEventType)
      logUNE();
  }
  forwardXEvent(call, event, call.length, eventSwapFormat, 0);
  return xOK;
}

XStatus onXkbError(XResponseCall &call) {
  uint8_t *error = call.message;
  namespace e = x::KeyboardError;
  error[e::majorOpcode] = majorOpcode2client(error[e::majorOpcode]);
  traceXError(call, error, "BadKeyboard 0x%x", loadField<uint32_t>(error + e::value));
  forwardXError(call, error, e::swapFormat);
  return xOK;
}

void resetKeyboard() { displayContext->extensions.moduleWords[xeWordKeyboard] = 0; }

Error initKeyboard(XExtensionRecord *extension) {
  if (Error e = xeInitExtension(extension, "XKEYBOARD", 1, 1))
    return e;
  registerXExtensionRows(extension->majorOpcode, keyboardRows, sizeof keyboardRows / sizeof keyboardRows[0]);
  uint8_t event = static_cast<uint8_t>(extension->firstEvent + extension->eventCount);
  xDispatch->eventHandlers[event] = onXkbEvent;
  xDispatch->eventSwapFormats[event] = eventSwapFormat;
  extension->eventCount++;
  uint8_t error = static_cast<uint8_t>(extension->firstError + extension->errorCount);
  xDispatch->errorHandlers[error] = onXkbError;
  xDispatch->errorNames[error] = errorName;
  extension->errorCount++;
  displayContext->extensions.moduleWords[xeWordKeyboard] = toWord(extension);
  return nullptr;
}

} // namespace

extern const XExtensionModule xeModuleKeyboard{"XKEYBOARD", xeWordKeyboard, initKeyboard, resetKeyboard};
