#include "XToolkit/jixdisplay.h"

#include "Base/filesys.h"
#include "Base/logging.h"
#include "Base/rect.h"
#include "Base/timeval.h"
#include "XToolkit/jixdevices.h"
#include "XToolkit/jixinput.h"
#include "XToolkit/jixkeys.h"
#include "XToolkit/jixlib.h"
#include "XToolkit/jixtext.h"
#include "XToolkit/misc.h"
#include "XToolkit/xcontrol.h"
#include "XToolkit/xtarget.h"
#include "XToolkit/xtestext1.h"

#include <X11/extensions/XTest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

std::mutex displayListLock;
JixDisplay *jixDisplays; // first->previous is the last
uint32_t counters[jixCounterCount];

constexpr char counterLetters[jixCounterCount + 1] = "edimbhtor";

void unlinkRecord(JixDisplay *record) {
  std::lock_guard<std::mutex> guard(displayListLock);
  for (JixDisplay *r = jixDisplays; r; r = r->next)
    if (r == record) {
      List<JixDisplay>::unlink(jixDisplays, record);
      return;
    }
}

void linkRecord(JixDisplay *record) {
  std::lock_guard<std::mutex> guard(displayListLock);
  List<JixDisplay>::append(jixDisplays, record);
}

void releaseRecord(JixDisplay *record) {
  if (record->devices)
    XFreeDeviceList(record->devices);
  if (record->queryDevices)
    XFreeDeviceList(record->queryDevices);
  free(record->convertedDevices);
  if (record->modifierMap)
    XFreeModifiermap(record->modifierMap);
  // The display is going: its server frees the devices, the handles here
  // are only memory.
  for (JixDeviceSlot &slot : record->slots)
    if (slot.device)
      XFree(slot.device);
  free(record);
}

int freeJixDisplay(XExtData *data) {
  auto *record = reinterpret_cast<JixDisplay *>(data ? data->private_data : nullptr);
  if (!record) {
    logUNE();
    return 0;
  }
  unlinkRecord(record);
  releaseRecord(record);
  data->private_data = nullptr;
  return 0;
}

// Runs before the connection goes: the keycodes bound for a while get
// their empty mapping back.
int closeJixDisplay(Display *display, XExtCodes *) {
  if (findJixDisplay(display))
    jixRestoreKeymap(display, false);
  return 0;
}

// Reads the display's XInput version and devices into the record.
void readXInput(JixDisplay *record) {
  Display *display = record->display;
  int major, event, error;
  if (!XQueryExtension(display, "XInputExtension", &major, &event, &error))
    return;
  XExtensionVersion *version = XGetExtensionVersion(display, "XInputExtension");
  bool real = version && version != reinterpret_cast<XExtensionVersion *>(NoSuchExtension);
  if (real && version->present) {
    record->xiVersion = static_cast<uint32_t>(version->major_version * 64 + version->minor_version);
    record->xiMajorOpcode = major;
    if (record->xiVersion >= 69) // "Device Enabled" came with 1.5
      record->deviceEnabledAtom = XInternAtom(display, "Device Enabled", True);
    record->devices = XListInputDevices(display, &record->deviceCount);
    record->nullMouse = record->nullKeyboard = jixNoDevice;
    record->selectedEventClasses[0] = 0;
  }
  if (real)
    XFree(version);
}

Error newRecord(Display *display, JixDisplay **out) {
  XExtCodes *codes = XAddExtension(display);
  if (!codes)
    return jixError(display, "XAddExtension() failed");
  auto *record = static_cast<JixDisplay *>(calloc(1, sizeof(JixDisplay)));
  auto *data = static_cast<XExtData *>(calloc(1, sizeof(XExtData)));
  if (!record || !data) {
    free(record);
    free(data);
    return jixError(display, "Out of memory");
  }
  record->display = display;
  record->extensionNumber = codes->extension;
  record->masterMouse = jixMouseDevice;
  record->masterKeyboard = jixKeyboardDevice;
  record->physicalMouse = record->nullMouse = jixNoDevice;
  record->physicalKeyboard = record->nullKeyboard = jixNoDevice;
  linkRecord(record);
  jixResetParameters(display);
  record->pointerRedirectionAtom = XInternAtom(display, "_XPOINTER_REDIRECTION", False);
  record->keyboardRedirectionAtom =
      record->pointerRedirectionAtom ? XInternAtom(display, "_XKEYBOARD_REDIRECTION", False) : 0;
  if (!record->pointerRedirectionAtom || !record->keyboardRedirectionAtom) {
    unlinkRecord(record);
    free(record);
    free(data);
    return jixError(display, "XInternAtom() failed");
  }
  jixAttachExtensionData(display, data, codes->extension, record, freeJixDisplay);
  jixAddCloseHook(display, closeJixDisplay);
  readXInput(record);
  jixCount(jixCountDisplays);
  *out = record;
  return nullptr;
}

unsigned findMaster(const JixDisplay *record, int use, unsigned none) {
  for (int i = 0; i < record->deviceCount; ++i)
    if (record->devices[i].use == use)
      return static_cast<unsigned>(record->devices[i].id);
  return none;
}

bool chooseControl(JixDisplay *record, bool exclusive) {
  if (!xextHasExtension(record->display, controlExtensionName))
    return false;
  if (exclusive)
    record->capabilities |= jixExclusiveControlCapability;
  record->method = jixMethodControl;
  return true;
}

bool chooseXTest(JixDisplay *record, bool exclusive) {
  Display *display = record->display;
  if (!xextHasExtension(display, "XTEST"))
    return false;
  if (exclusive) {
    int event, error, major, minor;
    if (!XTestQueryExtension(display, &event, &error, &major, &minor) ||
        (major < 2 || (major == 2 && minor < 2)))
      return false;
    XTestGrabControl(display, True);
    jixFlushIfWanted(record);
    record->capabilities |= jixExclusiveControlCapability;
  }
  record->method = jixMethodXTest;
  return true;
}

bool chooseXTestExt1(JixDisplay *record, bool exclusive) {
  Display *display = record->display;
  if (!xextHasExtension(display, xtestExt1ExtensionName))
    return false;
  jixReadyXTestExt1(record);
  if (exclusive) {
    Window root, child;
    int x, y, wx, wy;
    unsigned mask;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &wx, &wy, &mask);
    unsigned long delay = 0;
    XTestMovePointer(display, static_cast<int>(record->masterMouse), &delay, &x, &y, 1);
    XTestFlush(display);
    if (!isXDisplayImpervious(display)) {
      // The start fails with the general message; say why here.
      logWarning("%s", jixError(display, "XTestExtension1 not impervious"));
      return false;
    }
    record->capabilities |= jixExclusiveControlCapability;
  }
  record->method = jixMethodXTestExt1;
  return true;
}

void vtrace(JixDisplay *record, const char *format, va_list args) {
  if (!record || !record->parameters[jixParamTrace])
    return;
  fputc('\n', stderr);
  vfprintf(stderr, format, args);
  fflush(stderr);
}

} // namespace

void jixCount(JixCounter counter) { counters[counter]++; }

JixDisplay *findJixDisplay(Display *display) {
  std::lock_guard<std::mutex> guard(displayListLock);
  for (JixDisplay *r = jixDisplays; r; r = r->next)
    if (r->display == display)
      return r;
  return nullptr;
}

JixDisplay *jixStartedRecord(Display *display) {
  if (JixDisplay *record = findJixDisplay(display))
    return record;
  return jixStart(display, 0) ? nullptr : findJixDisplay(display);
}

Error jixStartFakeInput(Display *display, JixDisplay **record) {
  *record = findJixDisplay(display);
  if (!*record || !((*record)->capabilities & jixFakeInputCapability)) {
    if (Error e = jixStart(display, jixFakeInputCapability))
      return e;
    *record = findJixDisplay(display);
  }
  return nullptr;
}

Error jixError(Display *display, const char *format, ...) {
  char text[4096];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  jixCount(jixCountErrors);
  if (display)
    return newError("%s on display %s", text, describeXDisplay(display));
  return newError("%s (JIX)", text);
}

void jixTrace(Display *display, const char *format, ...) {
  va_list args;
  va_start(args, format);
  vtrace(findJixDisplay(display), format, args);
  va_end(args);
}

void jixFlushIfWanted(JixDisplay *record) {
  if (record->parameters[jixParamFlush])
    XFlush(record->display);
}

Error jixStart(Display *display, unsigned wanted) {
  JixDisplay *record = findJixDisplay(display);
  if (record && (record->capabilities & wanted) == wanted)
    return nullptr;
  if (!record)
    if (Error e = newRecord(display, &record))
      return e;
  if (wanted & (jixFakeInputCapability | jixExclusiveControlCapability)) {
    bool wantExclusive = (wanted & jixExclusiveControlCapability) != 0;
    bool held = (record->capabilities & jixExclusiveControlCapability) != 0;
    if (!(record->capabilities & jixFakeInputCapability) || (wantExclusive && !held)) {
      bool exclusive = wantExclusive || held;
      if (!chooseControl(record, exclusive) && !chooseXTest(record, exclusive) &&
          !chooseXTestExt1(record, exclusive))
        return jixError(display, "Unsupported extension XTEST (version 2.2 or higher), "
                                 "XTestExtension1 or XTRAP");
      record->capabilities |= wanted & (jixFakeInputCapability | jixExclusiveControlCapability);
    }
  }
  for (uint8_t bit : {jixKeyboardDevicesCapability, jixMouseDevicesCapability}) {
    if (!(wanted & bit) || (record->capabilities & bit))
      continue;
    if (!record->xiVersion)
      return jixError(display, "No XInputExtension");
    if (Error e = bit == jixKeyboardDevicesCapability ? jixStartKeyboardDevices(record)
                                                      : jixStartMouseDevices(record))
      return e;
    record->capabilities |= bit;
  }
  return nullptr;
}

const char *jixGetLibName() { return "JIXLib"; }

const char *jixGetLibVersion() {
  static char text[80];
  sxprintf(text, text + sizeof text, "%u.%u.%u", 1u, 0u, getBuildNumber(__DATE__));
  return text;
}

const char *jixGetLibStatus() {
  static char text[80];
  char *at = sxprintf(text, text + sizeof text, "%ue", counters[jixCountErrors]);
  for (int i = jixCountDisplays; i < jixCounterCount; ++i)
    if (counters[i])
      at = sxprintf(at, text + sizeof text, "%u%c", counters[i], counterLetters[i]);
  return text;
}

int jixGetInt(Display *display, int index) {
  JixDisplay *record = findJixDisplay(display);
  if (!record && jixStart(display, 0))
    return 0;
  record = findJixDisplay(display);
  if (index < 0 || index >= jixParameterCount)
    return 0;
  return record->parameters[index];
}

Error jixSetInt(Display *display, int index, int value) {
  if (!findJixDisplay(display))
    if (Error e = jixStart(display, 0))
      return e;
  if (index < 0 || index >= jixParameterCount)
    return jixError(display, "No parameter #%d", index);
  findJixDisplay(display)->parameters[index] = value;
  return nullptr;
}

void jixResetParameters(Display *display) {
  JixDisplay *record = findJixDisplay(display);
  if (!record)
    return;
  static const int32_t defaults[jixParameterCount] = {1,   100, 0,  0, 0, 0,  100, 100,
                                                      100, 0,   75, 75, 0, 1, 200};
  memcpy(record->parameters, defaults, sizeof defaults);
  record->parameters[jixParamHighestButton] = jixGetButtonCount(display, jixMouseDevice);
}

uint64_t jixGetDelayMilliseconds(Display *display, uint32_t ms) {
  JixDisplay *record = findJixDisplay(display);
  int64_t speed = record ? record->parameters[jixParamSpeed] : 100;
  if (speed <= 0)
    return 0; // a speed of 0 or below means no waiting, never a wrapped wait
  uint64_t wait = static_cast<uint64_t>(ms) * static_cast<uint64_t>(speed) / 100;
  return wait < jixMaxDelay ? wait : jixMaxDelay;
}

void jixDelay(Display *display, uint32_t ms) {
  if (uint64_t wait = jixGetDelayMilliseconds(display, ms))
    sleepMilliseconds(wait);
}

Order *jixNewDelayOrder(Display *display, uint32_t ms, OrderCallback callback, Word data) {
  return newOrderWhenTimeout(jixGetDelayMilliseconds(display, ms), callback, data);
}

void jixReset(Display *display) {
  JixDisplay *record = findJixDisplay(display);
  if (!record || !(record->capabilities & jixFakeInputCapability)) {
    if (jixStart(display, jixFakeInputCapability))
      return;
    record = findJixDisplay(display);
  }
  for (JixDeviceSlot &slot : record->slots)
    slot.fakeModifierState = 0;
  memset(record->modifierKeyCounts, 0, sizeof record->modifierKeyCounts);
}

Error jixStop(Display *display) {
  JixDisplay *record = findJixDisplay(display);
  if (!record)
    return nullptr;
  // A stopped library holds no hotkey grabs.
  for (JixShortcut &entry : record->shortcuts)
    if (entry.callback)
      jixDisableShortcut(display, entry.callback);
  if (!(record->capabilities & jixFakeInputCapability))
    return nullptr;
  Error first = nullptr;
  for (unsigned button = 1; button <= 32; ++button)
    if (record->pressedButtons & (1u << (button - 1)))
      if (Error e = jixReleaseButton(display, jixMouseDevice, button); e && !first)
        first = e;
  for (unsigned key = 0; key < 256; ++key)
    if (record->pressedKeys[key / 8] & (1u << (key % 8)))
      if (Error e = jixReleaseKey(display, jixKeyboardDevice, key); e && !first)
        first = e;
  // Every key is up: no modifier press of the library is left to undo.
  jixReset(display);
  if (Error e = jixRestoreKeymap(display); e && !first)
    first = e;
  return first;
}

int jixIncrementReference(Display *display) {
  if (!findJixDisplay(display) && jixStart(display, 0))
    return 0;
  return ++findJixDisplay(display)->referenceCount;
}

int jixDecrementReference(Display *display) {
  if (!findJixDisplay(display) && jixStart(display, 0))
    return 0;
  return --findJixDisplay(display)->referenceCount;
}

const char *jixTranslateDevice(Display *, unsigned device) {
  if (device == jixMouseDevice)
    return "mouse";
  if (device == jixKeyboardDevice)
    return "keyboard";
  char *text = newTempString(30);
  snprintf(text, 30, "input device #%u", device);
  return text;
}

Error jixOpenDeviceSlot(JixDisplay *record, unsigned device) {
  if (device >= jixDeviceSlots)
    return jixError(record->display, "Can't open %s",
                    jixTranslateDevice(record->display, device));
  JixDeviceSlot &slot = record->slots[device];
  if (slot.openCount++ > 0)
    return nullptr;
  if (!record->xiVersion) {
    slot.openCount = 0;
    return jixError(record->display, "No XInputExtension");
  }
  slot.device = XOpenDevice(record->display, device);
  if (!slot.device) {
    slot.openCount = 0;
    return jixError(record->display, "Can't open %s",
                    jixTranslateDevice(record->display, device));
  }
  jixCount(jixCountDevicesOpened);
  return nullptr;
}

void jixCloseDeviceSlot(JixDisplay *record, unsigned device) {
  if (device >= jixDeviceSlots)
    return;
  JixDeviceSlot &slot = record->slots[device];
  if (slot.openCount == 0 || --slot.openCount > 0)
    return;
  if (XCloseDevice(record->display, slot.device) != Success)
    (void)jixError(record->display, "Can't close %s",
                   jixTranslateDevice(record->display, device));
  slot.device = nullptr;
}

uint32_t jixGetXIVersion(Display *display) {
  if (!findJixDisplay(display) && jixStart(display, 0))
    return 0;
  return findJixDisplay(display)->xiVersion;
}

void jixReadyXTestExt1(JixDisplay *record) {
  if (record->xtestExt1Ready)
    return;
  record->masterMouse = findMaster(record, IsXPointer, jixMouseDevice);
  record->masterKeyboard = findMaster(record, IsXKeyboard, jixKeyboardDevice);
  record->xtestExt1Ready = 1;
}

unsigned jixFindMasterMouse(Display *display) {
  if (!findJixDisplay(display) && jixStart(display, 0))
    return jixMouseDevice;
  return findMaster(findJixDisplay(display), IsXPointer, jixMouseDevice);
}

unsigned jixFindMasterKeyboard(Display *display) {
  if (!findJixDisplay(display) && jixStart(display, 0))
    return jixKeyboardDevice;
  return findMaster(findJixDisplay(display), IsXKeyboard, jixKeyboardDevice);
}

void jixUndoScreenCrossingOfPointer(Display *display, int fromHead, int fromX0, int fromY0,
                                    int x, int y, int toScreen, int toX0, int toY0, int *outX,
                                    int *outY) {
  if (toScreen < 0 || toScreen >= ScreenCount(display)) {
    logUNE();
    *outX = x;
    *outY = y;
    return;
  }
  int32_t px = fromX0 + x, py = fromY0 + y;
  Rect to = {toX0, toY0, static_cast<uint32_t>(DisplayWidth(display, toScreen)),
             static_cast<uint32_t>(DisplayHeight(display, toScreen))};
  clipPointToEdgeOfRectangle(&px, &py, &to);
  *outX = px - toX0;
  *outY = py - toY0;
  logStep("Undo screen crossing from head %d %d,%d to head %d %d,%d ...", fromHead, x, y,
          toScreen, *outX, *outY);
}
