// Client side of the system's own control extension "VORLANE CONTROL",
// through which fake key, button, pointer and device input reach a server
// that has it.
//
// Ownership: one extension record for the process, made on first use; per
// display a libXext display record holding the server's XInput first event
// code, removed by the close-display hook when the display closes. Main
// thread only.
#pragma once

#include "Base/base.h"

#include <X11/Xlib.h>

constexpr char controlExtensionName[] = "VORLANE CONTROL";

// Minor opcodes and the fake-input event types of the wire.
enum : uint8_t {
  xcontrolQueryVersion = 0,
  xcontrolFakeInput = 1,
};
enum : uint8_t {
  xcontrolKeyPress = 2,
  xcontrolKeyRelease = 3,
  xcontrolButtonPress = 4,
  xcontrolButtonRelease = 5,
  xcontrolMotion = 6,
};
constexpr size_t xcontrolFakeInputSize = 36;
constexpr size_t xcontrolValuatorEventSize = 32;
constexpr int xcontrolValuatorsPerEvent = 6;
// The most valuators one request carries: an XInput device has at most
// 255 axes.
constexpr int xcontrolMaxValuators = 255;

// One round trip: 1 with the extension's first event and error and the
// server's version, 0 without the extension (not reported) or a reply.
int XControlQueryExtension(Display *display, int *firstEvent, int *firstError, int *major,
                           int *minor);

// The fake-input functions return 1 when the request was queued, 0 when
// the server lacks the extension (reported missing) or an argument is out
// of range. The delay is in milliseconds, applied by the server.
int XControlFakeKeyEvent(Display *display, unsigned keycode, Bool press, unsigned long delay);
int XControlFakeButtonEvent(Display *display, unsigned button, Bool press, unsigned long delay);
// Screen -1 is the screen the pointer is on.
int XControlFakeMotionEvent(Display *display, int screen, int x, int y, unsigned long delay);
int XControlFakeRelativeMotionEvent(Display *display, int dx, int dy, unsigned long delay);
// Device input: 0 also when the server has no XInput. Valuator events
// follow the request when count is above 0.
int XControlFakeDeviceKeyEvent(Display *display, unsigned device, unsigned keycode, Bool press,
                               const int *valuators, int count, unsigned long delay);
int XControlFakeDeviceButtonEvent(Display *display, unsigned device, unsigned button,
                                  Bool press, const int *valuators, int count,
                                  unsigned long delay);
int XControlFakeProximityEvent(Display *display, unsigned device, Bool in, const int *valuators,
                               int count, unsigned long delay);
int XControlFakeDeviceMotionEvent(Display *display, unsigned device, Bool relative,
                                  int firstValuator, const int *valuators, int count,
                                  unsigned long delay);

// Drops every request still waiting in the display's request buffer; 1
// when something was dropped.
int XControlDiscard(Display *display);

// The server's XInput first event code as recorded for the display (0
// without XInput); -1 when the display has no control extension.
int xcontrolEventBase(Display *display);
