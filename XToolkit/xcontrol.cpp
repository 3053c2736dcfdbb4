#include "XToolkit/xcontrol.h"

#include "XToolkit/jixlib.h"

#include <X11/Xproto.h> // the wire records extutil.h names
// The header has no C++ linkage guards of its own.
extern "C" {
#include <X11/extensions/extutil.h>
}

#include <cstring>

namespace {

XExtensionInfo *controlInfo;

int closeControlDisplay(Display *display, XExtCodes *) {
  return controlInfo ? XextRemoveDisplay(controlInfo, display) : 0;
}

// Only the close-display hook: the extension has no events and no errors.
XExtensionHooks controlExtensionHooks = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, closeControlDisplay,
    nullptr, nullptr, nullptr, nullptr,
};

// The display's record, made on first use together with the XInput first
// event code it carries.
XExtDisplayInfo *findControlDisplay(Display *display) {
  if (!controlInfo && !(controlInfo = XextCreateExtension()))
    return nullptr;
  if (XExtDisplayInfo *info = XextFindDisplay(controlInfo, display))
    return info;
  int major, firstEvent = 0, firstError;
  if (!XQueryExtension(display, "XInputExtension", &major, &firstEvent, &firstError))
    firstEvent = 0;
  return XextAddDisplay(controlInfo, display, controlExtensionName, &controlExtensionHooks, 0,
                        reinterpret_cast<XPointer>(static_cast<uintptr_t>(firstEvent)));
}

// The display's record with the extension present, or null after
// reporting it missing.
XExtDisplayInfo *presentControlDisplay(Display *display) {
  XExtDisplayInfo *info = findControlDisplay(display);
  if (!XextHasExtension(info)) {
    XMissingExtension(display, controlExtensionName);
    return nullptr;
  }
  return info;
}

int inputEventBase(const XExtDisplayInfo *info) {
  return static_cast<int>(reinterpret_cast<uintptr_t>(info->data));
}

// One fake-input request: the 36-byte body and, for devices, the
// valuator events after it, each carrying up to six values.
int sendFakeInput(Display *display, const XExtDisplayInfo *info, uint8_t type, uint8_t detail,
                  unsigned long delay, uint32_t root, int x, int y, unsigned device,
                  int firstValuator, const int *valuators, int count) {
  if (count < 0 || count > xcontrolMaxValuators || (count > 0 && !valuators))
    return 0;
  int events = (count + xcontrolValuatorsPerEvent - 1) / xcontrolValuatorsPerEvent;
  uint8_t request[xcontrolFakeInputSize + (xcontrolMaxValuators / xcontrolValuatorsPerEvent + 1) *
                                              xcontrolValuatorEventSize] = {};
  request[0] = static_cast<uint8_t>(info->codes->major_opcode);
  request[1] = xcontrolFakeInput;
  request[4] = type;
  request[5] = detail;
  storeField<uint32_t>(request + 8, static_cast<uint32_t>(delay));
  storeField<uint32_t>(request + 12, root);
  storeField<int16_t>(request + 24, static_cast<int16_t>(x));
  storeField<int16_t>(request + 26, static_cast<int16_t>(y));
  request[35] = static_cast<uint8_t>(device | (events ? 0x80 : 0));
  for (int e = 0; e < events; ++e) {
    uint8_t *event = request + xcontrolFakeInputSize + e * xcontrolValuatorEventSize;
    event[0] = static_cast<uint8_t>(inputEventBase(info)); // the device valuator event
    event[1] = static_cast<uint8_t>(device);
    event[6] = static_cast<uint8_t>(count);
    event[7] = static_cast<uint8_t>(firstValuator + e * xcontrolValuatorsPerEvent);
    for (int v = 0; v < xcontrolValuatorsPerEvent; ++v) {
      int index = e * xcontrolValuatorsPerEvent + v;
      if (index < count)
        storeField<int32_t>(event + 8 + 4 * v, valuators[index]);
    }
  }
  return jixQueueRequest(display, request,
                         xcontrolFakeInputSize + static_cast<size_t>(events) *
                                                     xcontrolValuatorEventSize);
}

int fakeCore(Display *display, uint8_t type, unsigned detail, unsigned long delay, uint32_t root,
             int x, int y) {
  XExtDisplayInfo *info = presentControlDisplay(display);
  if (!info || detail > 255)
    return 0;
  return sendFakeInput(display, info, type, static_cast<uint8_t>(detail), delay, root, x, y, 0, 0,
                       nullptr, 0);
}

// XInput device events are numbered from the XInput first event code.
int fakeDevice(Display *display, int offset, unsigned device, unsigned detail,
               int firstValuator, const int *valuators, int count, unsigned long delay) {
  XExtDisplayInfo *info = presentControlDisplay(display);
  if (!info || !inputEventBase(info) || device > 127 || detail > 255 || firstValuator < 0 ||
      firstValuator + count > xcontrolMaxValuators + 1)
    return 0;
  return sendFakeInput(display, info, static_cast<uint8_t>(inputEventBase(info) + offset),
                       static_cast<uint8_t>(detail), delay, 0, 0, 0, device, firstValuator,
                       valuators, count);
}

} // namespace

int XControlQueryExtension(Display *display, int *firstEvent, int *firstError, int *major,
                           int *minor) {
  XExtDisplayInfo *info = findControlDisplay(display);
  if (!XextHasExtension(info))
    return 0;
  uint8_t request[8] = {static_cast<uint8_t>(info->codes->major_opcode), xcontrolQueryVersion};
  request[4] = 1; // the client's version, 1.0
  storeField<uint16_t>(request + 6, 0);
  uint8_t reply[32];
  if (!jixRoundTrip(display, request, sizeof request, reply))
    return 0;
  *firstEvent = info->codes->first_event;
  *firstError = info->codes->first_error;
  *major = reply[1];
  *minor = loadField<uint16_t>(reply + 8);
  return 1;
}

int XControlFakeKeyEvent(Display *display, unsigned keycode, Bool press, unsigned long delay) {
  return fakeCore(display, press ? xcontrolKeyPress : xcontrolKeyRelease, keycode, delay, 0, 0,
                  0);
}

int XControlFakeButtonEvent(Display *display, unsigned button, Bool press, unsigned long delay) {
  return fakeCore(display, press ? xcontrolButtonPress : xcontrolButtonRelease, button, delay, 0,
                  0, 0);
}

int XControlFakeMotionEvent(Display *display, int screen, int x, int y, unsigned long delay) {
  if (screen >= ScreenCount(display) || screen < -1)
    return 0;
  uint32_t root = screen < 0 ? 0 : static_cast<uint32_t>(RootWindow(display, screen));
  return fakeCore(display, xcontrolMotion, 0, delay, root, x, y);
}

int XControlFakeRelativeMotionEvent(Display *display, int dx, int dy, unsigned long delay) {
  return fakeCore(display, xcontrolMotion, 1, delay, 0, dx, dy);
}

int XControlFakeDeviceKeyEvent(Display *display, unsigned device, unsigned keycode, Bool press,
                               const int *valuators, int count, unsigned long delay) {
  return fakeDevice(display, press ? 1 : 2, device, keycode, 0, valuators, count, delay);
}

int XControlFakeDeviceButtonEvent(Display *display, unsigned device, unsigned button,
                                  Bool press, const int *valuators, int count,
                                  unsigned long delay) {
  return fakeDevice(display, press ? 3 : 4, device, button, 0, valuators, count, delay);
}

int XControlFakeProximityEvent(Display *display, unsigned device, Bool in, const int *valuators,
                               int count, unsigned long delay) {
  return fakeDevice(display, in ? 8 : 9, device, 0, 0, valuators, count, delay);
}

int XControlFakeDeviceMotionEvent(Display *display, unsigned device, Bool relative,
                                  int firstValuator, const int *valuators, int count,
                                  unsigned long delay) {
  return fakeDevice(display, 5, device, relative ? 1 : 0, firstValuator, valuators, count, delay);
}

int XControlDiscard(Display *display) { return jixDiscardBufferedRequests(display) > 0 ? 1 : 0; }

int xcontrolEventBase(Display *display) {
  XExtDisplayInfo *info = findControlDisplay(display);
  return XextHasExtension(info) ? inputEventBase(info) : -1;
}
