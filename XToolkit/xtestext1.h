// Client side of the older input-synthesis extension "XTestExtension1":
// input actions packed into a 64-byte buffer and sent as fake-input
// requests, with acknowledgements so that the server's own action buffer
// never overflows.
//
// Ownership: one record per display in a process-wide list, made on the
// first call for the display and freed with the display (its extension
// data entry unlinks and frees it when the X library frees the display).
// Main thread only; the list has no lock.
#pragma once

#include "Base/base.h"

#include <X11/Xlib.h>

constexpr char xtestExt1ExtensionName[] = "XTestExtension1";

enum : uint8_t {
  xtestExt1FakeInput = 1,
  xtestExt1GetInput = 2,
  xtestExt1StopInput = 3,
  xtestExt1Reset = 4,
  xtestExt1QueryInputSize = 5,
};
constexpr size_t xtestExt1ActionBufferSize = 64;
constexpr size_t xtestExt1FakeInputSize = 8 + xtestExt1ActionBufferSize;
constexpr size_t xtestExt1EventActionsSize = 28;
// How long (ms) a flush waits for the server's acknowledgement before it
// gives up with -1.
extern uint64_t xtestExt1AckTimeout;

// Actions of XTestPressKey and XTestPressButton.
enum : int {
  xtestExt1Press = 1,
  xtestExt1Release = 2,
  xtestExt1Stroke = 4, // press, then release 10 ms later
};

// The client-side form of the extension's two events: the input-action
// event carries 28 action bytes, the acknowledgement nothing.
struct XTestExt1Event {
  int type;
  unsigned long serial;
  Bool sendEvent;
  Display *display;
  uint8_t actions[xtestExt1EventActionsSize];
};

struct XTestExt1Display {
  XTestExt1Display *next, *previous;
  Display *display;
  uint8_t majorOpcode;
  int actionEventType;
  int ackEventType;
  int32_t lastX, lastY; // the pointer position last sent
  uint8_t actions[xtestExt1ActionBufferSize];
  uint32_t used;        // bytes of actions not yet sent
  uint32_t capacity;    // actions the server holds; 0 until asked
  bool capacityKnown;
  uint32_t unacknowledged; // actions packed since the last acknowledgement
};

// Each function answers 0 on success and -1 when the extension is missing,
// an argument is out of range, no reply came or no acknowledgement came in
// time.
int XTestFakeInput(Display *display, const uint8_t *actions, int length, int acknowledge);
int XTestGetInput(Display *display, int mode);
int XTestStopInput(Display *display);
int XTestReset(Display *display);
int XTestQueryInputSize(Display *display, unsigned long *size);
int XTestPressKey(Display *display, int device, unsigned long delay, unsigned keycode,
                  unsigned action);
int XTestPressButton(Display *display, int device, unsigned long delay, unsigned button,
                     unsigned action);
int XTestMovePointer(Display *display, int device, const unsigned long *delays, const int *x,
                     const int *y, unsigned count);
int XTestFlush(Display *display);

// The display's record, made when missing; null without the extension.
XTestExt1Display *findXTestExt1Display(Display *display);
