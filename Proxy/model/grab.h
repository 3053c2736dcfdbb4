// The meta display's active pointer and keyboard grabs, their freeze state,
// each client's passive grabs, what a key or button event does to them, and
// the keyboard focus as the window tree needs it: recording a grab, ending
// it, and reverting the focus when its window goes. Issuing grabs on the
// servers belongs to the request layer (Proxy/requests/pointer.h).
//
// Ownership: the two grab records and the focus live in the
// DisplayContext; a grab holds one reference on its cursor and releases it
// when it ends. Passive grabs are heap records in their client's list
// (XClient::passiveGrabs), and in the lists of their grab window and
// confine-to window (XWindow::passiveGrabs, confinedGrabs), so that a
// window that goes finds its grabs without looking at other clients'; they
// are freed by freeXClientPassiveGrabs or when one of those windows goes.
// Main thread only.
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

// No grab and no device frozen (both records are the DisplayContext's).
void resetXGrabs();

struct PassiveGrab;

// What the grab state needs of the layers above the model (client names
// for log lines, the servers' copies of a dropped passive grab) it calls
// through the upcall table (Proxy/model/upcalls.h).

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
// Server times wrap: a is later than b when the signed 32-bit difference
// a - b is positive.
int32_t xTimeDifference(uint32_t a, uint32_t b);
// A client's time that may change a grab: not earlier than `since`, not
// later than the last server time (else a hint naming the request).
bool isXGrabTimeValid(uint32_t time, uint32_t since, const char *request, XClient *client);
// Whether AllowEvents may act at the client's time: CurrentTime always; no
// time later than the last server time, none earlier than a grab the
// client holds (each refusal logged as a hint).
bool checkXAllowEventsTime(XClient *client, uint32_t time, uint32_t requestNumber);
// Ends the grabs whose windows are no longer realized, and a pointer grab
// whose confine-to window has nothing left on the screen.
void checkActiveGrabs();
// Whether the active pointer grab's confine-to window, realized, has
// nothing left on the screen.
bool isPointerGrabConfinedOffScreen();
// The state a fresh meta display starts in: neither device grabbed nor
// frozen, and both grab times at the server's time now, so that a grab
// stamped before the start is too old.
void resetXGrabStates(uint32_t serverTime);

// One GrabButton or GrabKey of a client.
struct PassiveGrab {
  PassiveGrab *next;
  PassiveGrab *previous;
  uint32_t window;
  uint32_t confineTo;
  XCursor *cursor; // holds one reference; none for a key grab
  uint16_t eventMask;
  uint16_t modifiers; // passiveAnyModifier matches every state
  uint8_t ownerEvents;
  uint8_t detail; // button or keycode, 0 = any
  uint8_t pointerMode;
  uint8_t keyboardMode;
  uint8_t key; // 1 for a key grab
  // Filled by addXPassiveGrab: whose grab it is, and its places in the
  // lists of its grab window and its confine-to window.
  XClient *client;
  XWindow *grabWindow;
  PassiveGrab *nextOnWindow, *previousOnWindow;
  XWindow *confineWindow;
  PassiveGrab *nextConfined, *previousConfined;
};
constexpr uint16_t passiveAnyModifier = 0x8000;

// Enters a copy of `grab` at the head of the client's list, replacing the
// grabs of the same kind and window that it covers (same detail or the new
// one is any, same modifiers or the new ones are AnyModifier); false when
// memory is short (nothing changed). The copy takes its own cursor
// reference.
bool addXPassiveGrab(XClient *client, const PassiveGrab &grab);
// Removes the client's grabs of that kind on the window whose detail is
// `detail` (every one for 0) and whose modifiers are `modifiers` (any for
// AnyModifier), releasing their cursors; how many went.
uint32_t removeXPassiveGrabs(XClient *client, uint32_t window, bool key, uint8_t detail,
                             uint16_t modifiers);
PassiveGrab *findPassiveButtonGrab(const XClient *client, uint32_t window, uint8_t button,
                                   uint16_t modifiers);
PassiveGrab *findPassiveKeyGrab(const XClient *client, uint32_t window, uint8_t key,
                                uint16_t modifiers);
// Frees every passive grab of the client; `visit`, when given, sees each
// first (to undo it on the servers).
void freeXClientPassiveGrabs(XClient *client, void (*visit)(XClient *client, const PassiveGrab *grab));
// A window that goes, with its inferiors, takes every passive grab on them
// or confined to them. Called before any of them is freed, while the
// inferiors are still in the tree.
void dropXPassiveGrabsOfWindow(const XWindow *window);

// What a key or button event, in the client's view and for `client`, does
// to the grabs; the caller carries out the server side.
struct XGrabActivation {
  bool drop;                   // not forwarded: the server's grab is to be undone
  bool ungrabPointerOnServer;  // a grab the proxy held on the server ended
  bool ungrabKeyboardOnServer;
  // A new grab confined to another window than its own: the pointer goes
  // to confineX, confineY (the press clipped into that window) and the grab
  // is issued on the head there.
  bool grabPointerOnServer;
  int32_t confineX, confineY;
};
XGrabActivation activateXGrabs(const uint8_t *event, XClient *client);

// The grabs a departing client leaves: ended, and the devices it froze
// thawed. Says which grabs it held, for the caller to end on the server.
void endXClientGrabs(XClient *client, bool *heldPointer, bool *heldKeyboard);

// The window tree tells the grab and focus state that a window stops being
// realized; `hints` logs why, naming the client whose request did it (null:
// none did).
void onXWindowUnrealized(XWindow *window, bool hints, XClient *client);
