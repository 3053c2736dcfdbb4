// XTEST: fake input for clients, forwarded to the real server or carried
// out through the remote-control library; pointer motion always moves the
// proxy's logical pointer.
#include "Xext/xtest.h"

#include "Base/logging.h"
#include "Proxy/config/settings.h"
#include "Proxy/connections/clients.h"
#include "Proxy/connections/clientio.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/context.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/model/window.h"
#include "Proxy/model/eventselections.h"
#include "Proxy/model/windowsearch.h"
#include "Proxy/model/xpointer.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xserver.h"
#include "Proxy/wire/byteswap.h"
#include "Proxy/wire/xprotocol.h"
#include "XToolkit/jixinput.h"
#include "Xext/modules.h"

#include <X11/X.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>

namespace {

namespace x = xext::xtest;

// A FakeInput request holds one event; device events of the input
// extension are followed by their valuators, as whole events.
constexpr uint32_t fakeEventSize = x::FakeInput::size - 4;

XExtensionRecord *record() {
  return fromWord<XExtensionRecord>(displayContext->extensions.moduleWords[xeWordXTest]);
}

// Whether the extension is carried out here rather than by the server.
bool isFakeInputMode() { return proxy.xtestOffered != 0; }

struct _XDisplay *masterDisplay() { return proxy.servers ? proxy.servers->masterDisplay : nullptr; }

Error startLibrary(struct _XDisplay *display) { return jixStart(display, jixFakeInputCapability); }

Error fakeByLibrary(struct _XDisplay *display, uint8_t type, uint8_t detail) {
  switch (type) {
  case KeyPress:
    return jixPressKey(display, jixKeyboardDevice, detail);
  case KeyRelease:
    return jixReleaseKey(display, jixKeyboardDevice, detail);
  case ButtonPress:
    return jixPressButton(display, jixMouseDevice, detail);
  case ButtonRelease:
    return jixReleaseButton(display, jixMouseDevice, detail);
  }
  logUNE();
  return nullptr;
}

const XTestFakeInput libraryInput = {startLibrary, fakeByLibrary, jixGetDelayMilliseconds};
// The operations in use: the library's unless a test installed its own.
const XTestFakeInput &input() {
  const XTestFakeInput *installed = displayContext->extensions.fakeInput;
  return installed ? *installed : libraryInput;
}

void fakeNow(uint8_t type, uint8_t detail) {
  struct _XDisplay *display = masterDisplay();
  if (!display) {
    logProblem(newError("No master display to fake input on"));
    return;
  }
  if (Error e = input().fake(display, type, detail))
    logProblem(e);
}

// A held client's event, packed into its hold order's data: the client's
// number, the event type and its keycode or button.
Word packHeldEvent(uint32_t client, uint8_t type, uint8_t detail) {
  return Word{client & 0xffff} | Word{type} << 16 | Word{detail} << 24;
}

Word onHeldFakeInput(Word data) {
  XClient *client = findXClientByNumber(static_cast<uint32_t>(data & 0xffff));
  // The order has run and goes with the loop; a client that left has
  // cancelled it, so the number names the client that asked.
  if (client)
    client->holdOrder = nullptr;
  fakeNow(static_cast<uint8_t>(data >> 16), static_cast<uint8_t>(data >> 24));
  // The client's next requests go on its own connection (pointer motion
  // as a WarpPointer there): the faked event must have reached the server
  // first, or the motion overtakes it.
  if (struct _XDisplay *display = masterDisplay())
    XSync(display, False);
  if (client)
    recalcXClientBandWidth(client);
  return 0;
}

// A key or button event on the master display, after everything the client
// sent before has reached the server. Its delay holds only this client:
// nothing more of it is read until the event is faked.
XStatus fakeThroughLibrary(XCall &call, uint8_t type, uint8_t detail) {
  if (waitsForXServers(call))
    return xOK;
  uint32_t delay = loadField<uint32_t>(call.request + x::FakeInput::time);
  XClient *client = call.client;
  struct _XDisplay *display = masterDisplay();
  if (!delay || !display || !client || client->fd < 0 || client->holdOrder) {
    fakeNow(type, detail);
    return xOK;
  }
  uint64_t wait = input().delay(display, delay);
  client->holdOrder = newOrderWhenTimeout(wait, onHeldFakeInput, packHeldEvent(client->number, type, detail));
  stopXRequestDecoding(&client->decoder, nullptr);
  recalcXClientBandWidth(client);
  return xOK;
}

XStatus forwardUnchanged(XCall &call) {
  XStatus status;
  writeXRequest(call.connection, call.request, call.length, &status);
  return status;
}

void onServerCaughtUp(XResponseCall &, Word data) {
  if (XClient *client = findXClientByNumber(static_cast<uint32_t>(data))) {
    client->heldForServer = 0;
    recalcXClientBandWidth(client);
  }
}

// A forwarded key or button event with a delay: the server holds the
// client's connection until it is done, and the proxy holds the client
// until the server answers after it, so that nothing the proxy carries out
// itself (pointer motion above all) overtakes the event.
XStatus forwardDelayed(XCall &call) {
  XStatus status = forwardUnchanged(call);
  XClient *client = call.client;
  if (status.error || !loadField<uint32_t>(call.request + x::FakeInput::time) || !client ||
      client->fd < 0 || !call.connection)
    return status;
  if (!sendXNoOpWithReply(call.connection, onServerCaughtUp, client->number, nullptr))
    return status;
  client->heldForServer = 1;
  stopXRequestDecoding(&client->decoder, nullptr);
  recalcXClientBandWidth(client);
  return status;
}

// The valuator events after a device event, for a client of the other byte
// order, by the input extension's own description of them.
XStatus swapValuatorEvents(XCall &call) {
  static const XProtocolMessage *const valuator = [] {
    const XProtocolModule *input = findXProtocolModule("xinput");
    for (uint16_t i = 0; input && i < input->eventCount; ++i)
      if (input->events[i]->number == xext::xinput::DeviceValuatorEvent::number)
        return input->events[i];
    return static_cast<const XProtocolMessage *>(nullptr);
  }();
  if (!valuator) {
    logUNE();
    return xFailed(BadImplementation);
  }
  for (uint32_t at = x::FakeInput::size; at < call.length; at += fakeEventSize)
    swapf(valuator->swapFormat, call.request + at, call.request + at + fakeEventSize);
  return xOK;
}

// The logical pointer to a point of a meta screen: the request's root for
// absolute motion, else the screen under the pointer, relative motion
// starting where the real pointer is.
XStatus moveFakePointer(XCall &call) {
  namespace f = x::FakeInput;
  bool relative = call.request[f::detail] != 0;
  uint32_t root = loadField<uint32_t>(call.request + f::root);
  int32_t px = static_cast<int16_t>(loadField<uint16_t>(call.request + f::rootX));
  int32_t py = static_cast<int16_t>(loadField<uint16_t>(call.request + f::rootY));
  XHead *pointerHead = displayContext->pointerHead;
  XScreen *screen = nullptr;
  if (!relative && root != None) {
    screen = findXScreenByRootWindow(root);
    if (!screen)
      return xFailed(BadWindow, root);
  } else {
    screen = pointerHead ? pointerHead->screen : getFirstXScreen();
  }
  if (relative) {
    // Relative to where the pointer is once what the client sent before is
    // carried out.
    if (waitsForXServers(call))
      return xOK;
    int32_t rx, ry;
    if (pointerHead && pointerHead->server)
      if (XHead *head = queryPointerPosition(pointerHead->server, &rx, &ry)) {
        px = static_cast<int16_t>(px + rx);
        py = static_cast<int16_t>(py + ry);
        screen = head->screen;
      }
  }
  if (!screen)
    return xOK;
  if (!upcalls.movePointer) {
    logUNE();
    return xFailed(BadImplementation);
  }
  upcalls.movePointer(call.client, screen, px, py, false);
  return xOK;
}

XStatus onXTestGetVersion(XCall &call) {
  XExtensionRecord *extension = record();
  uint16_t version = extension ? extension->version : 130;
  uint8_t reply[x::GetVersionReply::size] = {};
  reply[x::GetVersionReply::majorVersion] = static_cast<uint8_t>(version >> 6);
  storeField<uint16_t>(reply + x::GetVersionReply::minorVersion, static_cast<uint16_t>(version & 63));
  replyToXCall(call, reply, sizeof reply);
  return xOK;
}

// Forwarded once: to the head under the pointer when it shows the window's
// meta screen, else to that screen's first head. None and the current
// cursor are no ids.
XStatus forwardCompareCursor(XCall &call, const XWindow *window, uint32_t cursorId) {
  XHead *head = displayContext->pointerHead;
  if (!head || head->screen != window->screen)
    head = window->screen ? window->screen->heads : nullptr;
  if (!head)
    return xFailed(BadWindow, window->id);
  // The two constants go past the check and the translation as None.
  bool constant = cursorId <= xtestCurrentCursor;
  if (constant)
    storeField<uint32_t>(call.request + x::CompareCursor::cursor, None);
  XStatus status;
  if (uint8_t *copy = writeXRequestForHead(call, head, &status); copy && constant)
    storeField<uint32_t>(copy + x::CompareCursor::cursor, cursorId);
  return status;
}

XStatus onXTestCompareCursor(XCall &call) {
  uint32_t windowId = loadField<uint32_t>(call.request + x::CompareCursor::window);
  uint32_t cursorId = loadField<uint32_t>(call.request + x::CompareCursor::cursor);
  XWindow *window = findXWindow(windowId);
  if (!window)
    return xFailed(BadWindow, windowId);
  XCursor *cursor = nullptr;
  if (cursorId > xtestCurrentCursor) {
    cursor = static_cast<XCursor *>(LookupIDByType(cursorId, resourceCursor));
    if (!cursor)
      return xFailed(BadCursor, cursorId);
  }
  if (!isFakeInputMode())
    return forwardCompareCursor(call, window, cursorId);
  bool same = cursor == window->cursor;
  // The cursor under the pointer once what the client sent before is
  // carried out.
  if (cursorId == xtestCurrentCursor && !isPointerTracking() && waitsForXServers(call))
    return xOK;
  if (cursorId == xtestCurrentCursor) {
    XHead *head = nullptr;
    int32_t px = 0, py = 0;
    if (Error e = getPointerPosition(call.client, &head, &px, &py)) {
      logProblem(e);
      same = false;
    } else {
      same = head && findXCursorOfPointer(head->screen, px, py) == window->cursor;
    }
  }
  uint8_t reply[x::CompareCursorReply::size] = {};
  reply[x::CompareCursorReply::same] = same ? 1 : 0;
  replyToXCall(call, reply, sizeof reply);
  return xOK;
}

XStatus onXTestFakeInput(XCall &call) {
  // The row checked the first event's length; the rest comes in whole
  // events, and a core event stands alone.
  if ((call.length - x::FakeInput::size) % fakeEventSize)
    return xFailed(BadLength, call.length);
  uint8_t type = xEventCode(call.request[x::FakeInput::type]);
  uint8_t detail = call.request[x::FakeInput::detail];
  bool fakeInput = isFakeInputMode();
  bool core = type >= KeyPress && type <= MotionNotify;
  if (core && call.length != x::FakeInput::size)
    return xFailed(BadLength, call.length);
  switch (type) {
  case KeyPress:
  case KeyRelease:
    if (detail < displayContext->minKeycode || detail > displayContext->maxKeycode)
      return xFailed(BadValue, detail);
    return fakeInput ? fakeThroughLibrary(call, type, detail) : forwardDelayed(call);
  case ButtonPress:
  case ButtonRelease:
    if (!fakeInput)
      return forwardDelayed(call);
    if (detail < 1 || detail > proxy.buttonCount)
      return xFailed(BadValue, detail);
    return fakeThroughLibrary(call, type, detail);
  case MotionNotify:
    // The time field is not used for motion; a delayed event before it has
    // held this client, so the motion comes after that event.
    return moveFakePointer(call);
  }
  // A server without XTEST would take the request for whatever it has at
  // this opcode: refused here, as XTEST refuses a type it does not know.
  if (fakeInput)
    return xFailed(BadValue, type);
  // Device events of the input extension go to the server as they came,
  // with their valuators; the server checks their devices and types.
  if (call.client && call.client->decoder.swapped)
    if (XStatus status = swapValuatorEvents(call); status.error)
      return status;
  return forwardDelayed(call);
}

XStatus onXTestGrabControl(XCall &call) {
  XClient *client = call.client;
  if (client) {
    client->impervious = call.request[x::GrabControl::impervious] != 0;
    // A client that gives the flag up under another's grab stops here.
    if (isXClientHeldByGrab(client))
      stopXRequestDecoding(&client->decoder, nullptr);
    recalcXClientBandWidth(client);
  }
  // The server's own XTEST makes the connection impervious to grabs made
  // on the server; one without it would not know the request.
  return isFakeInputMode() ? xOK : forwardUnchanged(call);
}

const XRequestRow xtestRows[] = {
    {.protocol = &x::GetVersion::row, .handler = onXTestGetVersion, .module = "xtest"},
    {.protocol = &x::CompareCursor::row, .handler = onXTestCompareCursor, .reply = onXReplyByRow,
     .module = "xtest"},
    {.protocol = &x::FakeInput::row, .handler = onXTestFakeInput, .ownLengthCheck = true, .module = "xtest"},
    {.protocol = &x::GrabControl::row, .handler = onXTestGrabControl, .module = "xtest"},
};
const char *const xtestRequestNames[] = {"XTestGetVersion", "XTestCompareCursor", "XTestFakeInput",
                                         "XTestGrabControl"};

void resetXTest() {
  displayContext->extensions.moduleWords[xeWordXTest] = 0;
  proxy.xtestOffered = 0;
}

} // namespace

void setXTestFakeInput(const XTestFakeInput *operations) {
  displayContext->extensions.fakeInput = operations;
}

void offerXTestByFakeInput() {
  if (xeIsExtensionDeselected("XTEST"))
    return;
  struct _XDisplay *display = masterDisplay();
  if (!display) {
    logProblem(newError("No master display for the fake input of XTEST"));
    return;
  }
  if (Error e = input().start(display)) {
    logProblem(e);
    return;
  }
  uint8_t major = findFreeXMajorOpcode();
  if (!major)
    return;
  XExtensionRecord *extension = initXExtension("XTEST", 0, major, 0, 0);
  if (extension && extension->name)
    proxy.xtestOffered = 1;
}

namespace {

Error initXTEST(XExtensionRecord *extension) {
  if (Error e = xeInitExtension(extension, "XTEST", 0, 0))
    return e;
  uint8_t major = extension->majorOpcode;
  registerXExtensionRows(major, xtestRows, sizeof xtestRows / sizeof xtestRows[0]);
  for (const XRequestRow &row : xtestRows)
    xDispatch->extensionRequestNames[major - 128][row.protocol->opcode] =
        xtestRequestNames[row.protocol->opcode];
  displayContext->extensions.moduleWords[xeWordXTest] = toWord(extension);
  return nullptr;
}

} // namespace

extern const XExtensionModule xeModuleXTEST{"XTEST", xeWordXTest, initXTEST, resetXTest};
