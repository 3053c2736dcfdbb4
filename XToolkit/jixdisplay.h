// The remote-control library: one record per X display through which the
// library fakes key, button and pointer input the way a remote user would,
// chosen among XTEST, "XTestExtension1" and the system's own control
// extension; its tuning parameters, counters, traces and errors.
//
// Ownership: jixStart makes a display's record on first use and attaches it
// to the display as extension data; the X library frees it (freeJixDisplay)
// when the display is closed, so callers never free one. The record's
// close hook first gives keycodes the library bound to keysyms for a while
// their empty mapping back, and the close drops its cached modifier map. The display list
// has a mutex; a record is used by the one thread that uses its display.
// Texts from jixGetLibVersion and jixGetLibStatus are static buffers that
// the next call overwrites; jixTranslateDevice gives a TempString.
#pragma once

#include "Base/error.h"
#include "Base/orders.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>

// Device numbers: 0-255 are XInput device ids.
constexpr unsigned jixMouseDevice = 256;
constexpr unsigned jixKeyboardDevice = 257;
constexpr unsigned jixNoDevice = 258;
constexpr unsigned jixDeviceSlots = 258;

enum : uint8_t {
  jixFakeInputCapability = 1,
  jixExclusiveControlCapability = 2,
  jixKeyboardDevicesCapability = 4,
  jixMouseDevicesCapability = 8,
};

enum : uint8_t {
  jixMethodXTest = 0,
  jixMethodXTestExt1 = 1,
  jixMethodControl = 2,
};

// Parameters, by index.
enum : int {
  jixParamFlush = 0,
  jixParamSpeed = 1,
  jixParamTrace = 2,
  jixParamKeepModifiers = 3,
  jixParamPointerStepDelay = 4,
  jixParamHighestButton = 5,
  jixParamClickDelay = 6,
  jixParamDoubleClickDelay = 7,
  jixParamMultiClickDelay = 8,
  jixParamButtonBell = 9,
  jixParamKeysymDelay = 10,
  jixParamTextDelay = 11,
  jixParamKeyBell = 12,
  jixParamTouchButton = 13,
  jixParamTouchDelay = 14,
};
constexpr int jixParameterCount = 15;

// The longest wait the library takes for one delay, whatever it is asked.
constexpr uint64_t jixMaxDelay = 60000;
// Buttons the library counts in masks and presses in bulk: 1 to 20.
constexpr unsigned jixMaxMaskButton = 20;

struct JixDeviceSlot {
  XDevice *device;
  uint16_t openCount;
  uint8_t modifiersRead;
  uint32_t modifierState;
  uint32_t fakeModifierState;
};

// The library's description of an input device, in the order of an
// XInput 2 device description. Its name points into the list it came from.
struct JixDeviceInfo {
  int id;
  const char *name;
  int use; // a jixUse value
  int attachment;
  int enabled;
  int classCount;
};
enum : int {
  jixUseMasterPointer = 1,
  jixUseMasterKeyboard = 2,
  jixUseSlavePointer = 3,
  jixUseSlaveKeyboard = 4,
  jixUseFloating = 10,
};

// A hotkey: modifiers (jixAnyModifiers for any) and a key (keycode 0 for
// modifiers alone, jixNoHotkeyKey for no hotkey at all).
struct XHotkey {
  uint32_t modifiers;
  uint32_t keycode;
};
constexpr uint32_t jixAnyModifiers = 0x8000;
constexpr uint32_t jixNoHotkeyKey = 1;

using JixShortcutCallback = void (*)(Display *display, uintptr_t data);
struct JixShortcut {
  XHotkey hotkey;
  JixShortcutCallback callback; // none: the entry is free
  uintptr_t data;
};
constexpr int jixShortcutCount = 20;

// A keycode without keysyms that the library bound to a keysym the
// keyboard lacks, so that the keysym can be typed; it gets its empty
// mapping back at jixStop, jixRestoreKeymap or the display's close.
struct JixTemporaryKeysym {
  KeySym keysym;  // NoSymbol: the entry is free
  uint8_t keycode;
  uint32_t bound; // when it was bound, in the record's bind count
};
constexpr int jixTemporaryKeysymCount = 16;

struct JixDisplay {
  JixDisplay *next, *previous;
  Display *display;
  uint8_t capabilities;
  uint8_t method;
  uint8_t xtestExt1Ready;
  int16_t referenceCount;
  Atom pointerRedirectionAtom;
  Atom mouseOffAtom;
  Atom keyboardRedirectionAtom;
  Atom keyboardOffAtom;
  int8_t modifierKeyCounts[256];
  KeySym lastKeysym[256];
  uint32_t xiVersion; // major * 64 + minor; 0 without XInput
  int xiMajorOpcode;
  XDeviceInfo *devices;
  int deviceCount;
  JixDeviceInfo *convertedDevices; // jixListDevices's, owned here
  int convertedCount;
  XDeviceInfo *queryDevices; // the list of the last jixQueryDevice
  int queryCount;
  unsigned masterMouse, masterKeyboard;
  unsigned physicalMouse, nullMouse, physicalKeyboard, nullKeyboard;
  Atom deviceEnabledAtom;
  uint32_t selectedEventClasses[401]; // with an end marker
  uint8_t eventKinds[256];
  JixDeviceSlot slots[jixDeviceSlots];
  int32_t parameters[jixParameterCount];
  // What the library pressed and has not released, so that jixStop
  // releases exactly those: buttons of the core pointer (bit b - 1 for
  // button b) and keys of the core keyboard (bit per keycode).
  uint32_t pressedButtons;
  uint8_t pressedKeys[32];
  int extensionNumber;
  JixShortcut shortcuts[jixShortcutCount];
  // The display's modifier map as last read (XGetModifierMapping), owned
  // here; dropped when the library sees or makes a mapping change.
  XModifierKeymap *modifierMap;
  JixTemporaryKeysym temporaryKeysyms[jixTemporaryKeysymCount];
  uint32_t temporaryBinds;
};

Error jixStart(Display *display, unsigned wanted);
const char *jixGetLibName();
const char *jixGetLibVersion();
const char *jixGetLibStatus();
int jixGetInt(Display *display, int index);
// An index outside the table is refused with an error.
Error jixSetInt(Display *display, int index, int value);
void jixResetParameters(Display *display);
// The milliseconds jixDelay waits for `ms` at the display's speed, capped
// at jixMaxDelay.
uint64_t jixGetDelayMilliseconds(Display *display, uint32_t ms);
// Sleeps on the calling thread: for the library's own walks and clicks.
// A request path never sleeps for a client: it takes jixNewDelayOrder and
// holds that client's later requests until the order runs.
void jixDelay(Display *display, uint32_t ms);
Order *jixNewDelayOrder(Display *display, uint32_t ms, OrderCallback callback, Word data);
void jixReset(Display *display);
Error jixStop(Display *display);
int jixIncrementReference(Display *display);
int jixDecrementReference(Display *display);
const char *jixTranslateDevice(Display *display, unsigned device);

// Library-internal services.
Error jixError(Display *display, const char *format, ...) ZELVO_PRINTF(2, 3);
void jixTrace(Display *display, const char *format, ...) ZELVO_PRINTF(2, 3);
JixDisplay *findJixDisplay(Display *display);
// The record, started with no capabilities when there is none; null when
// it cannot be had.
JixDisplay *jixStartedRecord(Display *display);
// Starts fake input unless it is on and hands back the record.
Error jixStartFakeInput(Display *display, JixDisplay **record);
// Opens (closes) one use of a device slot.
Error jixOpenDeviceSlot(JixDisplay *record, unsigned device);
void jixCloseDeviceSlot(JixDisplay *record, unsigned device);
void jixFlushIfWanted(JixDisplay *record);

enum JixCounter : int {
  jixCountErrors,
  jixCountDisplays,
  jixCountDevicesOpened,
  jixCountMotions,
  jixCountClicks,
  jixCountHotkeys,
  jixCountTouches,
  jixCountDisables,
  jixCountRefreshes,
  jixCounterCount,
};
void jixCount(JixCounter counter);

// The display's XInput version code (major * 64 + minor); 0 without
// XInput or when the record cannot be started.
uint32_t jixGetXIVersion(Display *display);

// Where a pointer that left the "from" screen at (x, y) comes back onto
// the "to" screen: the point in the plane of both screens, clipped onto
// the nearest edge of the to screen's rectangle, relative to its origin.
void jixUndoScreenCrossingOfPointer(Display *display, int fromHead, int fromX0, int fromY0,
                                    int x, int y, int toScreen, int toX0, int toY0, int *outX,
                                    int *outY);
