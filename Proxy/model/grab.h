// The meta display's active pointer and keyboard grabs, their freeze state,
// and the keyboard focus as the window tree needs them: recording a grab,
// ending it, and reverting the focus when its window goes.
//
// Ownership: the two grab records are static here and live for the whole
// run; a grab holds one reference on its cursor and releases it when it
// ends. The focus lives in the DisplayContext. Main thread only.
#pragma once

#include "Proxy/wire/records.h"

#include <cstdint>

// Freeze modes of a device.
enum : uint8_t {
  xFreezeNone = 0,
  xFreezeThawedSync = 1,      // AllowEvents SyncPointer or SyncKeyboard
  xFreezeThawedSyncBoth = 2,  // AllowEvents SyncBoth
  xFreezePointerGrab = 3,     // by a synchronous active pointer grab
  xFreezeKeyboardGrab = 4,    // by a synchronous active keyboard grab
  xFreezePassive = 5,         // by a passive grab, or again after 1 or 2
};

constexpr uint32_t xPointerDevice = 256;
constexpr uint32_t xKeyboardDevice = 257;

// Which grab froze a device, so that its end thaws the device whatever the
// mode number says.
enum : uint8_t { xFrozenByNone = 0, xFrozenByPointerGrab = 1, xFrozenByKeyboardGrab = 2 };

struct PointerGrab {
  XClient *client; // none: no grab
  XWindow *confineTo;
  XCursor *cursor;
  uint32_t window;
  uint32_t eventMask;
  uint32_t time;
  uint8_t ownerEvents;
  uint8_t passive;
  uint8_t onServer;
  XClient *freezingClient;
  uint8_t freezeMode;
  uint8_t frozenBy;
};

struct KeyboardGrab {
  XClient *client;
  uint32_t window;
  uint32_t key;
  uint32_t time;
  uint8_t ownerEvents;
  uint8_t passive;
  uint8_t onServer;
  XClient *freezingClient;
  uint8_t freezeMode;
  uint8_t frozenBy;
};

extern PointerGrab pointerGrab;
extern KeyboardGrab keyboardGrab;

// What the grab state needs of the layers above the model, set by them.
struct XGrabServices {
  // The name of a client for log lines.
  const char *(*clientName)(XClient *client);
  // A cursor held by a grab is let go (the cursor record's own release).
  void (*releaseCursor)(XCursor *cursor);
};
extern XGrabServices grabServices;

// Pointer and keyboard modes: Synchronous is 0, Asynchronous 1.
bool pointerGrabbed(uint32_t device, XClient *client, uint32_t window, uint32_t confineTo,
                    bool ownerEvents, uint32_t eventMask, uint8_t pointerMode,
                    uint8_t keyboardMode, XCursor *cursor, uint32_t time, bool passive);
bool keyboardGrabbed(uint32_t device, XClient *client, uint32_t window, bool ownerEvents,
                     uint8_t pointerMode, uint8_t keyboardMode, uint32_t key, uint32_t time,
                     bool passive);
// With no client and time 0 the grab ends unconditionally.
bool pointerUngrabbed(uint32_t device, XClient *client, uint32_t time);
bool keyboardUngrabbed(uint32_t device, XClient *client, uint32_t time);
bool isPointerToUngrab(uint32_t device, XClient *client, uint32_t time);
bool isKeyboardToUngrab(uint32_t device, XClient *client, uint32_t time);
void pointerFrozen(uint32_t device, XClient *client, uint8_t mode);
void keyboardFrozen(uint32_t device, XClient *client, uint8_t mode);
void pointerThawed();
void keyboardThawed();
bool isXWindowRealized(uint32_t window, uint32_t secondWindow);
// Ends the grabs whose windows are no longer realized.
void checkActiveGrabs();

// The window tree tells the grab and focus state that a window stops being
// realized; `hints` logs why, naming the client whose request did it.
void onXWindowUnrealized(XWindow *window, bool hints, const char *clientName);
