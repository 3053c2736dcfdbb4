#include "XToolkit/jixdevices.h"

#include "Base/logging.h"
#include "Base/timeval.h"
#include "XToolkit/jixinput.h"
#include "XToolkit/jixlib.h"
#include "XToolkit/misc.h"
#include "XToolkit/xcontrol.h"
#include "XToolkit/xtarget.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XI2proto.h>
#include <X11/extensions/XIproto.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <string>
#include <strings.h>
#include <vector>

namespace {

// The predefined atom whose selection marks the input as grabbed.
constexpr Atom inputGrabMarker = XA_COPYRIGHT;
constexpr int noClass = -1;

template <typename Info> const Info *findClass(const XDeviceInfo *device, int classId) {
  const auto *at = reinterpret_cast<const unsigned char *>(device->inputclassinfo);
  for (int i = 0; at && i < device->num_classes; ++i) {
    const auto *any = reinterpret_cast<const XAnyClassInfo *>(at);
    if (static_cast<int>(any->c_class) == classId)
      return reinterpret_cast<const Info *>(any);
    if (any->length <= 0)
      break;
    at += any->length;
  }
  return nullptr;
}

const XDeviceInfo *findEntry(const XDeviceInfo *list, int count, unsigned device) {
  for (int i = 0; list && i < count; ++i)
    if (list[i].id == device)
      return &list[i];
  return nullptr;
}

int useOf(int xiUse) {
  switch (xiUse) {
  case IsXPointer:
    return jixUseMasterPointer;
  case IsXKeyboard:
    return jixUseMasterKeyboard;
  case IsXExtensionPointer:
    return jixUseSlavePointer;
  case IsXExtensionKeyboard:
    return jixUseSlaveKeyboard;
  default:
    return jixUseFloating;
  }
}

// A device property's first byte, or -1 when it has none of format 8.
int devicePropertyByte(Display *display, unsigned device, Atom property) {
  if (!property)
    return -1;
  XDevice handle{};
  handle.device_id = device;
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char *data = nullptr;
  ignoreXErrors(display);
  int status = XGetDeviceProperty(display, &handle, property, 0, 1, False, AnyPropertyType, &type, &format,
                                  &items, &after, &data);
  unignoreXErrors();
  int value = status == Success && format == 8 && items > 0 && data ? data[0] : -1;
  if (data)
    XFree(data);
  return value;
}

int isEnabled(JixDisplay *record, unsigned device) {
  return devicePropertyByte(record->display, device, record->deviceEnabledAtom) != 0;
}

JixDeviceInfo convert(JixDisplay *record, const XDeviceInfo &entry) {
  JixDeviceInfo info{};
  info.id = static_cast<int>(entry.id);
  info.name = entry.name;
  info.use = useOf(entry.use);
  info.attachment = info.id;
  // Without the property every device counts as enabled.
  info.enabled = isEnabled(record, static_cast<unsigned>(entry.id));
  info.classCount = entry.num_classes;
  return info;
}

bool isNamed(const char *name, std::initializer_list<const char *> names) {
  for (const char *n : names)
    if (name && strcasecmp(name, n) == 0)
      return true;
  return false;
}

unsigned buttonCount(const XDeviceInfo &entry) {
  unsigned b = static_cast<unsigned>(getXDeviceButtons(&entry));
  return b >= 256 ? ((b & 0xff) << 8) | ((b >> 8) & 0xff) : b;
}

// The two device numbers of a device-off property, "physical=%d null=%d".
bool readOffProperty(Display *display, Atom atom, unsigned *physical, unsigned *null) {
  if (!atom)
    return false;
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char *data = nullptr;
  if (XGetWindowProperty(display, RootWindow(display, 0), atom, 0, 64, False, XA_STRING, &type, &format, &items,
                         &after, &data) != Success ||
      !data) {
    return false;
  }
  std::string text(reinterpret_cast<const char *>(data), items);
  XFree(data);
  unsigned p = 0, n = 0;
  if (format != 8 || sscanf(text.c_str(), "physical=%u null=%u", &p, &n) != 2 || p > jixNoDevice ||
      n > jixNoDevice)
    return false;
  *physical = p;
  *null = n;
  return true;
}

void writeOffProperty(JixDisplay *record, Atom *atom, const char *name, unsigned physical, unsigned null) {
  Display *display = record->display;
  if (!*atom)
    *atom = XInternAtom(display, name, False);
  char text[64];
  int length = snprintf(text, sizeof text, "physical=%d null=%d", static_cast<int>(physical),
                        static_cast<int>(null));
  XChangeProperty(display, RootWindow(display, 0), *atom, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<unsigned char *>(text), length + 1);
}

Error findKeyboardDevices(JixDisplay *record) {
  Display *display = record->display;
  XDeviceInfo *list = nullptr;
  int count = 0;
  if (Error e = getXDisplayInput(display, &list, &count))
    return e;
  int minKey = 0, maxKey = 0;
  XDisplayKeycodes(display, &minKey, &maxKey);
  int keycodes = maxKey - minKey + 1;
  unsigned physical = jixNoDevice, null = jixNoDevice;
  int best = 256;
  for (int i = 0; i < count; ++i) {
    const XDeviceInfo &d = list[i];
    if (d.use == IsXKeyboard) {
      physical = static_cast<unsigned>(d.id);
      continue;
    }
    if (d.use != IsXExtensionKeyboard && d.use != IsXExtensionDevice)
      continue;
    int score = isNamed(d.name, {"Power Button"}) ? 128 : isNamed(d.name, {"Null Keyboard", "NKEYBOARD"}) ? 0 : 64;
    if (getXDeviceButtons(&d))
      score += 4;
    if (getXDeviceAxes(&d))
      score += 2;
    const auto *at = reinterpret_cast<const unsigned char *>(d.inputclassinfo);
    for (int c = 0; at && c < d.num_classes; ++c) {
      const auto *any = reinterpret_cast<const XAnyClassInfo *>(at);
      if (any->c_class != KeyClass && any->c_class != ButtonClass && any->c_class != ValuatorClass)
        score += 1;
      if (any->length <= 0)
        break;
      at += any->length;
    }
    int keys = getXDeviceKeys(&d);
    const auto *key = findClass<XKeyInfo>(&d, KeyClass);
    if (keys == 0)
      score += 256;
    else if (keys > 248)
      score += 32;
    else if (keys < keycodes)
      score += 256;
    else if (keys > keycodes)
      score += 16;
    else if (!key || key->min_keycode != minKey)
      score += 8;
    if (score < best) {
      best = score;
      null = static_cast<unsigned>(d.id);
    }
  }
  XFreeDeviceList(list);
  if (physical == jixNoDevice)
    return jixError(display, "No core keyboard device");
  if (null == jixNoDevice)
    return jixError(display, "No null keyboard device");
  record->physicalKeyboard = physical;
  record->nullKeyboard = null;
  return nullptr;
}

// ---- Switching ----

bool isXTestDevice(Display *display, unsigned device) {
  Atom atom = XInternAtom(display, "XTEST Device", True);
  return atom && devicePropertyByte(display, device, atom) == 1;
}

// "Device Enabled" on every extension device of the use, but XTEST's.
Error setDevicesEnabled(JixDisplay *record, int use, bool enabled) {
  Display *display = record->display;
  Error first = nullptr;
  for (int i = 0; i < record->deviceCount; ++i) {
    const XDeviceInfo &d = record->devices[i];
    unsigned id = static_cast<unsigned>(d.id);
    if (d.use != use || isXTestDevice(display, id))
      continue;
    unsigned char value = enabled ? 1 : 0;
    ignoreXErrors(display);
    mXIChangeDeviceProperty(display, record->xiMajorOpcode, id, record->deviceEnabledAtom, XA_INTEGER, 8,
                            PropModeReplace, &value, 1);
    XSync(display, False);
    if (unignoreXErrors() && !first)
      first = jixError(display, "Can't %s %s", enabled ? "enable" : "disable", d.name);
  }
  return first;
}

bool byProperty(const JixDisplay *record) { return record->xiVersion >= 69 && record->deviceEnabledAtom; }

const char *statusName(int status) {
  switch (status) {
  case AlreadyGrabbed:
    return "AlreadyGrabed";
  case GrabFrozen:
    return "GrabFrozen";
  case BadMatch:
    return "BadMatch";
  default:
    return "BadDevice";
  }
}

struct CoreSwitch {
  unsigned JixDisplay::*physical, JixDisplay::*null;
  Atom JixDisplay::*offAtom;
  const char *offName, *what;
  int use;
  bool pointer;
};
const CoreSwitch mouseSwitch{&JixDisplay::physicalMouse, &JixDisplay::nullMouse, &JixDisplay::mouseOffAtom,
                             "_VLN_MOUSE_OFF", "mouse", IsXExtensionPointer, true};
const CoreSwitch keyboardSwitch{&JixDisplay::physicalKeyboard, &JixDisplay::nullKeyboard,
                                &JixDisplay::keyboardOffAtom, "_VLN_KEYBOARD_OFF", "keyboard",
                                IsXExtensionKeyboard, false};

Error makeCore(JixDisplay *record, const CoreSwitch &s, unsigned device) {
  Display *display = record->display;
  int status = s.pointer ? XChangePointerDevice(display, record->slots[device].device, 0, 1)
                         : XChangeKeyboardDevice(display, record->slots[device].device);
  if (status == Success)
    return nullptr;
  const XDeviceInfo *entry = findEntry(record->devices, record->deviceCount, device);
  return jixError(display, "Can't set %s as core %s (%s)", entry && entry->name ? entry->name : "?", s.what,
                  statusName(status));
}

bool coreIs(JixDisplay *record, const CoreSwitch &s, unsigned device) {
  int count = 0;
  XDeviceInfo *list = XListInputDevices(record->display, &count);
  bool is = false;
  for (int i = 0; list && i < count; ++i)
    if (list[i].use == (s.pointer ? IsXPointer : IsXKeyboard))
      is = list[i].id == device;
  if (list)
    XFreeDeviceList(list);
  return is;
}

bool isOff(JixDisplay *record, const CoreSwitch &s) {
  if (byProperty(record)) {
    bool any = false;
    for (int i = 0; i < record->deviceCount; ++i) {
      const XDeviceInfo &d = record->devices[i];
      if (d.use != s.use || isXTestDevice(record->display, static_cast<unsigned>(d.id)))
        continue;
      if (isEnabled(record, static_cast<unsigned>(d.id)))
        return false;
      any = true;
    }
    return any;
  }
  unsigned null = record->*s.null;
  return null != jixNoDevice && coreIs(record, s, null);
}

Error switchOff(JixDisplay *record, const CoreSwitch &s) {
  if (byProperty(record))
    return setDevicesEnabled(record, s.use, false);
  if (isOff(record, s))
    return nullptr;
  unsigned null = record->*s.null, physical = record->*s.physical;
  if (Error e = jixOpenDeviceSlot(record, null))
    return e;
  if (Error e = makeCore(record, s, null)) {
    jixCloseDeviceSlot(record, null);
    return e;
  }
  if (Error e = jixOpenDeviceSlot(record, physical))
    return e;
  writeOffProperty(record, &(record->*s.offAtom), s.offName, physical, null);
  return nullptr;
}

// Both uses that switching off opened are closed again: the use counts
// stay balanced over any number of switches.
Error switchOn(JixDisplay *record, const CoreSwitch &s) {
  if (byProperty(record))
    return setDevicesEnabled(record, s.use, true);
  if (!isOff(record, s))
    return nullptr;
  unsigned null = record->*s.null, physical = record->*s.physical;
  if (Error e = jixOpenDeviceSlot(record, physical))
    return e;
  Error e = makeCore(record, s, physical);
  jixCloseDeviceSlot(record, physical);
  if (e)
    return e;
  jixCloseDeviceSlot(record, physical);
  jixCloseDeviceSlot(record, null);
  return nullptr;
}

// ---- Device events ----

struct EventKind {
  unsigned bit;
  int kind;
  int classId;
  int offset; // the event's place in its class
};
// In selection order: the focus kinds right after the key kinds.
constexpr EventKind eventKinds[] = {
    {jixSelectChangeDevice, 1, OtherClass, 2}, {jixSelectKeyPress, 2, KeyClass, 0},
    {jixSelectKeyRelease, 3, KeyClass, 1},     {jixSelectFocusIn, 9, FocusClass, 0},
    {jixSelectFocusOut, 10, FocusClass, 1},    {jixSelectButtonPress, 4, ButtonClass, 0},
    {jixSelectButtonRelease, 5, ButtonClass, 1}, {jixSelectMotion, 6, ValuatorClass, 0},
    {jixSelectProximityIn, 7, ProximityClass, 0}, {jixSelectProximityOut, 8, ProximityClass, 1},
};

bool supports(const XDeviceInfo &entry, int classId) {
  switch (classId) {
  case KeyClass:
    return getXDeviceKeys(&entry) > 0;
  case ButtonClass:
    return getXDeviceButtons(&entry) > 0;
  case ValuatorClass:
    return getXDeviceAxes(&entry) > 0;
  case ProximityClass:
    return hasXDeviceProximity(&entry);
  case FocusClass:
    return hasXDeviceFocus(&entry);
  default:
    return true;
  }
}

int eventBaseOf(const XDevice *device, int classId) {
  for (int i = 0; device && i < device->num_classes; ++i)
    if (device->classes[i].input_class == classId)
      return device->classes[i].event_type_base;
  return noClass;
}

int classCount(const JixDisplay *record) {
  int n = 0;
  while (n < jixMaxSelectedClasses && record->selectedEventClasses[n])
    ++n;
  return n;
}

void dropClasses(JixDisplay *record, unsigned device) {
  int n = classCount(record), kept = 0;
  for (int i = 0; i < n; ++i)
    if ((record->selectedEventClasses[i] >> 8) != device)
      record->selectedEventClasses[kept++] = record->selectedEventClasses[i];
  record->selectedEventClasses[kept] = 0;
}

void selectOnEveryRoot(JixDisplay *record) {
  Display *display = record->display;
  int n = classCount(record);
  std::vector<XEventClass> classes(record->selectedEventClasses, record->selectedEventClasses + n);
  for (int s = 0; s < ScreenCount(display); ++s)
    XSelectExtensionEvent(display, RootWindow(display, s), classes.data(), n);
}

// The class of one device event, or 0 when the opened device has none.
uint32_t classOf(const XDevice *device, int classId, int offset) {
  int base = eventBaseOf(device, classId);
  return base == noClass ? 0 : static_cast<uint32_t>(device->device_id << 8 | (base + offset));
}

template <typename Request> void putHeader(Request &request, int major, int minor, size_t size) {
  request.reqType = static_cast<uint8_t>(major);
  request.ReqType = static_cast<uint8_t>(minor);
  request.length = static_cast<uint16_t>(size / 4);
}

int queue(Display *display, const void *request, size_t size) {
  return jixQueueRequest(display, static_cast<const uint8_t *>(request), size);
}

} // namespace

// ---- Start ----

Error jixStartKeyboardDevices(JixDisplay *record) {
  unsigned physical, null;
  if (!record->keyboardOffAtom)
    record->keyboardOffAtom = XInternAtom(record->display, "_VLN_KEYBOARD_OFF", True);
  if (readOffProperty(record->display, record->keyboardOffAtom, &physical, &null)) {
    record->physicalKeyboard = physical;
    record->nullKeyboard = null;
    return nullptr;
  }
  return findKeyboardDevices(record);
}

Error jixStartMouseDevices(JixDisplay *record) {
  unsigned physical, null;
  int relative = 0;
  if (!record->mouseOffAtom)
    record->mouseOffAtom = XInternAtom(record->display, "_VLN_MOUSE_OFF", True);
  if (readOffProperty(record->display, record->mouseOffAtom, &physical, &null)) {
    record->physicalMouse = physical;
    record->nullMouse = null;
    return nullptr;
  }
  if (Error e = jixFindMouseDevices(record->display, &physical, &null, &relative))
    return e;
  record->physicalMouse = physical;
  record->nullMouse = null;
  return nullptr;
}

// ---- Lists ----

Error getXDisplayInput(Display *display, XDeviceInfo **list, int *count) {
  *count = 0;
  *list = XListInputDevices(display, count);
  if (!*list)
    return newError("Can't list input devices on %s", describeXDisplay(display));
  return nullptr;
}

int getXDeviceKeys(const XDeviceInfo *device) {
  const auto *keys = findClass<XKeyInfo>(device, KeyClass);
  return keys ? keys->num_keys : 0;
}
int getXDeviceButtons(const XDeviceInfo *device) {
  const auto *buttons = findClass<XButtonInfo>(device, ButtonClass);
  return buttons ? buttons->num_buttons : 0;
}
int getXDeviceAxes(const XDeviceInfo *device) {
  const auto *valuators = findClass<XValuatorInfo>(device, ValuatorClass);
  return valuators ? valuators->num_axes : 0;
}
bool hasXDeviceFocus(const XDeviceInfo *device) { return findClass<XAnyClassInfo>(device, FocusClass); }
bool hasXDeviceProximity(const XDeviceInfo *device) { return findClass<XAnyClassInfo>(device, ProximityClass); }

JixDeviceInfo *jixListDevices(Display *display, int *count) {
  *count = 0;
  JixDisplay *record = jixStartedRecord(display);
  if (!record || !record->xiVersion)
    return nullptr;
  if (record->devices)
    XFreeDeviceList(record->devices);
  record->devices = XListInputDevices(display, &record->deviceCount);
  free(record->convertedDevices);
  record->convertedDevices = nullptr;
  record->convertedCount = 0;
  if (!record->devices || record->deviceCount <= 0)
    return nullptr;
  auto *converted =
      static_cast<JixDeviceInfo *>(calloc(static_cast<size_t>(record->deviceCount), sizeof(JixDeviceInfo)));
  if (!converted)
    return nullptr;
  for (int i = 0; i < record->deviceCount; ++i)
    converted[i] = convert(record, record->devices[i]);
  record->convertedDevices = converted;
  record->convertedCount = *count = record->deviceCount;
  return converted;
}

JixDeviceInfo *jixQueryDevice(Display *display, unsigned device) {
  static JixDeviceInfo info;
  JixDisplay *record = jixStartedRecord(display);
  if (!record || !record->xiVersion)
    return nullptr;
  if (record->queryDevices)
    XFreeDeviceList(record->queryDevices);
  record->queryDevices = XListInputDevices(display, &record->queryCount);
  for (int i = 0; record->queryDevices && i < record->queryCount; ++i) {
    const XDeviceInfo &d = record->queryDevices[i];
    if (d.id == device || (device == jixMouseDevice && d.use == IsXPointer) ||
        (device == jixKeyboardDevice && d.use == IsXKeyboard)) {
      info = convert(record, d);
      return &info;
    }
  }
  return nullptr;
}

int jixIsDevicePresent(Display *display, unsigned device) {
  if (device == jixMouseDevice || device == jixKeyboardDevice)
    return 1;
  return jixQueryDevice(display, device) != nullptr;
}

unsigned jixGetPairedDevice(Display *, unsigned device) {
  if (device == jixMouseDevice)
    return jixKeyboardDevice;
  if (device == jixKeyboardDevice)
    return jixMouseDevice;
  logWIP();
  return jixNoDevice;
}

int jixGetDeviceProperties(Display *display) {
  jixStartedRecord(display);
  return 0;
}

int jixMatchDeviceName(const char *pattern, const char *name) {
  for (; *pattern; ++pattern, ++name) {
    if (*pattern == '*')
      return 1;
    if (!*name || tolower(static_cast<unsigned char>(*pattern)) != tolower(static_cast<unsigned char>(*name)))
      return 0;
  }
  return *name == 0;
}

Error jixFindDeviceByName(Display *display, const char *name, unsigned *device) {
  if (strcasecmp(name, "mouse") == 0) {
    *device = jixMouseDevice;
    return nullptr;
  }
  if (strcasecmp(name, "keyboard") == 0) {
    *device = jixKeyboardDevice;
    return nullptr;
  }
  int count = 0;
  JixDeviceInfo *list = jixListDevices(display, &count);
  for (int i = 0; i < count; ++i)
    if (list[i].name && strcasecmp(list[i].name, name) == 0) {
      *device = static_cast<unsigned>(list[i].id);
      return nullptr;
    }
  return jixError(display, "No input device '%s'", name);
}

Error jixUseDevice(Display *display, unsigned device) {
  jixTrace(display, "Using %s...", jixTranslateDevice(display, device));
  if (device == jixMouseDevice || device == jixKeyboardDevice)
    return nullptr;
  JixDisplay *record = jixStartedRecord(display);
  return record ? jixOpenDeviceSlot(record, device) : jixError(display, "Can't open %s", jixTranslateDevice(display, device));
}

Error jixUnuseDevice(Display *display, unsigned device) {
  jixTrace(display, "Unusing %s...", jixTranslateDevice(display, device));
  if (device == jixMouseDevice || device == jixKeyboardDevice)
    return nullptr;
  if (JixDisplay *record = jixStartedRecord(display))
    jixCloseDeviceSlot(record, device);
  return nullptr;
}

Error jixFindMouseDevices(Display *display, unsigned *physical, unsigned *null, int *relative) {
  JixDisplay *record = jixStartedRecord(display);
  *physical = *null = jixNoDevice;
  *relative = 0;
  if (!record || !record->xiVersion)
    return jixError(display, "No XInputExtension");
  unsigned core = static_cast<unsigned>(jixGetButtonCount(display, jixMouseDevice));
  int best = 16;
  for (int i = 0; i < record->deviceCount; ++i) {
    const XDeviceInfo &d = record->devices[i];
    if (d.use == IsXPointer) {
      *physical = static_cast<unsigned>(d.id);
      const auto *valuators = findClass<XValuatorInfo>(&d, ValuatorClass);
      *relative = valuators && valuators->mode == Relative;
      continue;
    }
    if (d.use != IsXExtensionPointer && d.use != IsXExtensionDevice)
      continue;
    int score = isNamed(d.name, {"Null Mouse", "NMOUSE"}) ? 0 : 8;
    unsigned b = buttonCount(d);
    score += b == 0 ? 16 : b < core ? 4 : b > core ? 1 : 0;
    int a = getXDeviceAxes(&d);
    score += a < 2 ? 16 : a > 2 ? 2 : 0;
    if (score < best) {
      best = score;
      *null = static_cast<unsigned>(d.id);
    }
  }
  if (*physical == jixNoDevice)
    return jixError(display, "No core mouse device");
  if (*null == jixNoDevice)
    return jixError(display, "No null mouse device");
  return nullptr;
}

namespace {

using SwitchStep = Error (*)(JixDisplay *record, const CoreSwitch &s);

// Both core devices switched by `step`, the mouse first; when the keyboard
// will not follow, `undo` puts the mouse back.
Error switchInput(Display *display, SwitchStep step, SwitchStep undo, const char *trace) {
  if (Error e = jixStart(display, jixKeyboardDevicesCapability | jixMouseDevicesCapability))
    return e;
  JixDisplay *record = findJixDisplay(display);
  jixTrace(display, "%s", trace);
  if (Error e = step(record, mouseSwitch))
    return e;
  if (Error e = step(record, keyboardSwitch)) {
    if (Error again = undo(record, mouseSwitch))
      logProblem(again);
    return e;
  }
  jixFlushIfWanted(record);
  return nullptr;
}

// One core device switched by `step`; `*switched` tells whether it was
// (devices other than the core two are not switched yet).
Error switchDevice(Display *display, unsigned device, SwitchStep step, const char *mouseTrace,
                   const char *keyboardTrace, bool *switched) {
  *switched = false;
  bool mouse = device == jixMouseDevice;
  if (!mouse && device != jixKeyboardDevice) {
    logWIP();
    return nullptr;
  }
  if (Error e = jixStart(display, mouse ? jixMouseDevicesCapability : jixKeyboardDevicesCapability))
    return e;
  JixDisplay *record = findJixDisplay(display);
  jixTrace(display, "%s", mouse ? mouseTrace : keyboardTrace);
  Error e = step(record, mouse ? mouseSwitch : keyboardSwitch);
  jixFlushIfWanted(record);
  *switched = !e;
  return e;
}

} // namespace

Error jixDisableInput(Display *display) {
  Error e = switchInput(display, switchOff, switchOn, "Disabling input...");
  if (!e)
    jixCount(jixCountDisables);
  return e;
}

Error jixEnableInput(Display *display) { return switchInput(display, switchOn, switchOff, "Enabling input..."); }

int jixIsInputDisabled(Display *display) {
  JixDisplay *record = jixStartedRecord(display);
  if (!record || !record->xiVersion)
    return 0;
  bool any = false;
  for (int i = 0; i < record->deviceCount; ++i) {
    int use = record->devices[i].use;
    if (use != IsXPointer && use != IsXKeyboard)
      continue;
    any = true;
    if (!jixIsDeviceDisabled(display, use == IsXPointer ? jixMouseDevice : jixKeyboardDevice))
      return 0;
  }
  return any;
}

Error jixDisableDevice(Display *display, unsigned device) {
  bool switched;
  Error e = switchDevice(display, device, switchOff, "Disabling mouse...", "Disabling keyboard...", &switched);
  if (switched)
    jixCount(jixCountDisables);
  return e;
}

Error jixEnableDevice(Display *display, unsigned device) {
  bool switched;
  return switchDevice(display, device, switchOn, "Enabling mouse...", "Enabling keyboard...", &switched);
}

// On a server with XInput 1.5 a core device counts as disabled when its
// devices are: the core device itself stays the same.
int jixIsDeviceDisabled(Display *display, unsigned device) {
  JixDisplay *record = jixStartedRecord(display);
  if (!record || !record->xiVersion)
    return 0;
  if (device == jixMouseDevice || device == jixKeyboardDevice)
    return isOff(record, device == jixMouseDevice ? mouseSwitch : keyboardSwitch);
  const JixDeviceInfo *info = jixQueryDevice(display, device);
  return info && !info->enabled;
}

char *jixGetDeviceControlHint(Display *display, unsigned device) {
  JixDisplay *record = jixStartedRecord(display);
  if (!record)
    return nullptr;
  if (device != jixMouseDevice && device != jixKeyboardDevice) {
    logWIP();
    return nullptr;
  }
  XTextProperty text{};
  Atom atom = device == jixMouseDevice ? record->pointerRedirectionAtom : record->keyboardRedirectionAtom;
  if (!XGetTextProperty(display, RootWindow(display, 0), &text, atom))
    return nullptr;
  if (text.encoding != XA_STRING || text.format != 8 || !text.nitems || !text.value) {
    if (text.value)
      XFree(text.value);
    return nullptr;
  }
  return reinterpret_cast<char *>(text.value);
}

void jixSetDeviceControlHint(Display *display, unsigned device, const char *text) {
  JixDisplay *record = jixStartedRecord(display);
  if (!record)
    return;
  if (device != jixMouseDevice && device != jixKeyboardDevice) {
    logWIP();
    return;
  }
  Atom atom = device == jixMouseDevice ? record->pointerRedirectionAtom : record->keyboardRedirectionAtom;
  if (text)
    XChangeProperty(display, RootWindow(display, 0), atom, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(text), static_cast<int>(strlen(text) + 1));
  else
    XDeleteProperty(display, RootWindow(display, 0), atom);
  jixFlushIfWanted(record);
}

void jixGrabInput(Display *display, Window window) {
  XMapRaised(display, window);
  XSetSelectionOwner(display, inputGrabMarker, window, CurrentTime);
  if (JixDisplay *record = jixStartedRecord(display))
    jixFlushIfWanted(record);
}

int jixIsInputGrabbed(Display *display) { return XGetSelectionOwner(display, inputGrabMarker) != None; }

void jixUngrabInput(Display *display, Window window) {
  XUnmapWindow(display, window);
  XLowerWindow(display, window);
  XSetSelectionOwner(display, inputGrabMarker, None, CurrentTime);
  if (JixDisplay *record = jixStartedRecord(display))
    jixFlushIfWanted(record);
}

// ---- Device events, grabs, focus, touches ----

Error jixSelectDeviceEvents(Display *display, unsigned device, unsigned bits) {
  JixDisplay *record = jixStartedRecord(display);
  if (!record)
    return jixError(display, "No XInputExtension");
  jixTrace(display, "Selecting %s events...", jixTranslateDevice(display, device));
  const JixDeviceInfo *info = jixQueryDevice(display, device);
  if (!info)
    return jixError(display, "%s not present", jixTranslateDevice(display, device));
  if (info->use == jixUseMasterPointer || info->use == jixUseMasterKeyboard)
    return nullptr;
  XDeviceInfo *list = nullptr;
  int count = 0;
  if (Error e = getXDisplayInput(display, &list, &count))
    return e;
  const XDeviceInfo *entry = findEntry(list, count, device);
  Error e = entry ? jixOpenDeviceSlot(record, device) : jixError(display, "%s not present", jixTranslateDevice(display, device));
  if (!e) {
    dropClasses(record, device);
    int n = classCount(record);
    const XDevice *opened = record->slots[device].device;
    for (const EventKind &k : eventKinds) {
      if (!(bits & k.bit) || !supports(*entry, k.classId) || n >= jixMaxSelectedClasses)
        continue;
      if (uint32_t cls = classOf(opened, k.classId, k.offset)) {
        record->selectedEventClasses[n++] = cls;
        record->eventKinds[cls & 0xff] = static_cast<uint8_t>(k.kind);
      }
    }
    record->selectedEventClasses[n] = 0;
  }
  XFreeDeviceList(list);
  if (e)
    return e;
  selectOnEveryRoot(record);
  jixFlushIfWanted(record);
  return nullptr;
}

Error jixUnselectDeviceEvents(Display *display, unsigned device, bool keepOpen) {
  JixDisplay *record = jixStartedRecord(display);
  jixTrace(display, "Unselecting %s events...", jixTranslateDevice(display, device));
  if (!record || device >= jixDeviceSlots || !record->slots[device].openCount)
    return nullptr;
  dropClasses(record, device);
  if (keepOpen)
    return nullptr;
  selectOnEveryRoot(record);
  jixCloseDeviceSlot(record, device);
  jixFlushIfWanted(record);
  return nullptr;
}

int jixGetEventType(const XEvent *event) {
  JixDisplay *record = findJixDisplay(event->xany.display);
  return record && event->type >= 0 && event->type < 256 ? record->eventKinds[event->type] : 0;
}

int jixCountDeviceEvents(Display *display, unsigned device, uint32_t ms) {
  if (Error e = jixSelectDeviceEvents(display, device, jixSelectAll)) {
    logProblem(e);
    return 0;
  }
  sleepMilliseconds(ms);
  if (Error e = jixUnselectDeviceEvents(display, device, false))
    logProblem(e);
  int count = 0;
  while (XEventsQueued(display, QueuedAfterFlush) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    ++count;
  }
  return count;
}

Error jixGrabDeviceEvents(Display *display, unsigned device) {
  JixDisplay *record = jixStartedRecord(display);
  jixTrace(display, "Grabbing %s events...", jixTranslateDevice(display, device));
  if (!record)
    return jixError(display, "No XInputExtension");
  if (Error e = jixOpenDeviceSlot(record, device))
    return e;
  if (XGrabDevice(display, record->slots[device].device, DefaultRootWindow(display), True, 0, nullptr,
                  GrabModeAsync, GrabModeAsync, CurrentTime) != Success) {
    jixCloseDeviceSlot(record, device);
    return jixError(display, "Can't grab %s", jixTranslateDevice(display, device));
  }
  return nullptr;
}

Error jixUngrabDeviceEvents(Display *display, unsigned device) {
  JixDisplay *record = jixStartedRecord(display);
  jixTrace(display, "Ungrab %s events...", jixTranslateDevice(display, device));
  if (!record || device >= jixDeviceSlots || !record->slots[device].openCount)
    return nullptr;
  Error e = nullptr;
  if (XUngrabDevice(display, record->slots[device].device, CurrentTime) != Success)
    e = jixError(display, "Can't ungrab %s", jixTranslateDevice(display, device));
  jixCloseDeviceSlot(record, device);
  jixFlushIfWanted(record);
  return e;
}

int jixIsDeviceGrabbed(Display *display, unsigned device) {
  JixDisplay *record = jixStartedRecord(display);
  if (!record)
    return 0;
  Window root = DefaultRootWindow(display);
  if (device == jixMouseDevice || device == record->masterMouse) {
    if (XGrabPointer(display, root, True, 0, GrabModeAsync, GrabModeAsync, None, None, CurrentTime) != GrabSuccess)
      return 1;
    XUngrabPointer(display, CurrentTime);
    jixFlushIfWanted(record);
    return 0;
  }
  if (device == jixKeyboardDevice || device == record->masterKeyboard) {
    if (XGrabKeyboard(display, root, True, GrabModeAsync, GrabModeAsync, CurrentTime) != GrabSuccess)
      return 1;
    XUngrabKeyboard(display, CurrentTime);
    jixFlushIfWanted(record);
    return 0;
  }
  if (jixOpenDeviceSlot(record, device))
    return 0;
  XDevice *opened = record->slots[device].device;
  XEventClass change = classOf(opened, OtherClass, 2);
  int grabbed = 1;
  if (XGrabDevice(display, opened, root, True, change ? 1 : 0, &change, GrabModeAsync, GrabModeAsync,
                  CurrentTime) == Success) {
    grabbed = 0;
    if (XUngrabDevice(display, opened, CurrentTime) != Success)
      logUNE();
  }
  jixCloseDeviceSlot(record, device);
  // The trial grab must not outlast the question for other clients.
  jixFlushIfWanted(record);
  return grabbed;
}

int jixIsDeviceFrozen(Display *display, unsigned device) {
  JixDisplay *record = jixStartedRecord(display);
  if (!record || device != jixMouseDevice)
    return 0;
  Window root = None, child;
  int x = 0, y = 0, wx, wy;
  unsigned mask;
  XGrabServer(display);
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &wx, &wy, &mask);
  XWarpPointer(display, None, root, 0, 0, 0, 0, x - 1 < 1 ? 1 : x - 1, y - 1 < 1 ? 1 : y - 1);
  Window again = None;
  int ax = 0, ay = 0;
  XQueryPointer(display, root, &again, &child, &ax, &ay, &wx, &wy, &mask);
  XWarpPointer(display, None, root, 0, 0, 0, 0, x, y);
  XUngrabServer(display);
  jixFlushIfWanted(record);
  return again == root && ax == x && ay == y;
}

Window jixGetKeyFocus(Display *display, unsigned device) {
  JixDisplay *record = jixStartedRecord(display);
  Window focus = None;
  int revert = 0;
  if (device == jixKeyboardDevice || (record && device == record->masterKeyboard)) {
    XGetInputFocus(display, &focus, &revert);
    return focus;
  }
  if (!record || jixOpenDeviceSlot(record, device))
    return None;
  Time time = 0;
  if (XGetDeviceFocus(display, record->slots[device].device, &focus, &revert, &time) != Success)
    focus = None;
  jixCloseDeviceSlot(record, device);
  return focus;
}

Error jixSingleTouch(Display *display, unsigned device, int x, int y) {
  if (Error e = jixStart(display, jixFakeInputCapability))
    return e;
  JixDisplay *record = findJixDisplay(display);
  jixTrace(display, "Single touch at %d,%d...", x, y);
  if (Error e = jixOpenDeviceSlot(record, device))
    return e;
  unsigned button = static_cast<unsigned>(record->parameters[jixParamTouchButton]);
  int axes[2] = {x, y};
  for (bool press : {true, false}) {
    if (!press)
      jixDelay(display, static_cast<uint32_t>(record->parameters[jixParamTouchDelay]));
    if (record->method == jixMethodXTest)
      XTestFakeDeviceButtonEvent(display, record->slots[device].device, button, press, axes, 2, 0);
    else if (record->method == jixMethodControl)
      XControlFakeDeviceButtonEvent(display, device, button, press, axes, 2, 0);
    else
      logUNE();
  }
  jixCloseDeviceSlot(record, device);
  jixFlushIfWanted(record);
  jixCount(jixCountTouches);
  return nullptr;
}

Bool _jixHasNewerMotionEvent(Display *display, XEvent *, XPointer type) {
  XEvent next;
  XPeekEvent(display, &next);
  return next.type == static_cast<int>(reinterpret_cast<intptr_t>(type));
}

void jixRemovePointerMotionEvents(Display *display) {
  XEvent event;
  while (XCheckTypedEvent(display, MotionNotify, &event)) {
  }
}

// ---- Hand-built requests ----

int32_t jixToFixed1616(double value) { return static_cast<int32_t>(value * 65536.0); }

int mXIChangeDeviceProperty(Display *display, int major, unsigned device, Atom property, Atom type, int format,
                            int mode, const unsigned char *data, int count) {
  static_assert(sizeof(xChangeDevicePropertyReq) == sz_xChangeDevicePropertyReq);
  size_t bytes = count > 0 ? static_cast<size_t>(count) * static_cast<size_t>(format / 8) : 0;
  std::vector<uint8_t> request(sz_xChangeDevicePropertyReq + ((bytes + 3) & ~size_t{3}), 0);
  xChangeDevicePropertyReq head{};
  putHeader(head, major, X_ChangeDeviceProperty, request.size());
  head.property = static_cast<CARD32>(property);
  head.type = static_cast<CARD32>(type);
  head.deviceid = static_cast<CARD8>(device);
  head.format = static_cast<CARD8>(format);
  head.mode = static_cast<CARD8>(mode);
  head.nUnits = static_cast<CARD32>(count > 0 ? count : 0);
  memcpy(request.data(), &head, sizeof head);
  if (bytes)
    memcpy(request.data() + sizeof head, data, bytes);
  return queue(display, request.data(), request.size()) ? 0 : BadAlloc;
}

int mXIQueryVersion(Display *display, int major, int *majorVersion, int *minorVersion) {
  static_assert(sizeof(xXIQueryVersionReq) == sz_xXIQueryVersionReq);
  xXIQueryVersionReq request{};
  putHeader(request, major, X_XIQueryVersion, sizeof request);
  request.major_version = static_cast<uint16_t>(*majorVersion);
  request.minor_version = static_cast<uint16_t>(*minorVersion);
  uint8_t reply[32];
  if (!jixRoundTrip(display, reinterpret_cast<const uint8_t *>(&request), sizeof request, reply))
    return BadImplementation;
  xXIQueryVersionReply answer;
  static_assert(sizeof answer == sizeof reply);
  memcpy(&answer, reply, sizeof answer);
  *majorVersion = answer.major_version;
  *minorVersion = answer.minor_version;
  return Success;
}

int mXIChangeHierarchy(Display *display, int major, const XIAnyHierarchyChangeInfo *changes, int count) {
  if (count < 1)
    return Success;
  std::vector<uint8_t> body;
  auto append = [&](const void *part, size_t size) {
    const auto *p = static_cast<const uint8_t *>(part);
    body.insert(body.end(), p, p + size);
  };
  for (int i = 0; i < count; ++i) {
    const XIAnyHierarchyChangeInfo &change = changes[i];
    switch (change.type) {
    case XIAddMaster: {
      const XIAddMasterInfo &c = change.add;
      size_t name = c.name ? strlen(c.name) : 0;
      xXIAddMasterInfo info{};
      info.type = XIAddMaster;
      info.length = static_cast<uint16_t>((sizeof info + ((name + 3) & ~size_t{3})) / 4);
      info.name_len = static_cast<uint16_t>(name);
      info.send_core = static_cast<uint8_t>(c.send_core);
      info.enable = static_cast<uint8_t>(c.enable);
      append(&info, sizeof info);
      append(c.name, name);
      body.resize(body.size() + ((4 - name % 4) % 4), 0);
      break;
    }
    case XIRemoveMaster: {
      const XIRemoveMasterInfo &c = change.remove;
      xXIRemoveMasterInfo info{};
      info.type = XIRemoveMaster;
      info.length = sizeof info / 4;
      info.deviceid = static_cast<uint16_t>(c.deviceid);
      info.return_mode = static_cast<uint8_t>(c.return_mode);
      if (c.return_mode == XIAttachToMaster) {
        info.return_pointer = static_cast<uint16_t>(c.return_pointer);
        info.return_keyboard = static_cast<uint16_t>(c.return_keyboard);
      }
      append(&info, sizeof info);
      break;
    }
    case XIAttachSlave: {
      xXIAttachSlaveInfo info{};
      info.type = XIAttachSlave;
      info.length = sizeof info / 4;
      info.deviceid = static_cast<uint16_t>(change.attach.deviceid);
      info.new_master = static_cast<uint16_t>(change.attach.new_master);
      append(&info, sizeof info);
      break;
    }
    case XIDetachSlave: {
      xXIDetachSlaveInfo info{};
      info.type = XIDetachSlave;
      info.length = sizeof info / 4;
      info.deviceid = static_cast<uint16_t>(change.detach.deviceid);
      append(&info, sizeof info);
      break;
    }
    default:
      return BadValue; // nothing sent
    }
  }
  xXIChangeHierarchyReq head{};
  std::vector<uint8_t> request(sizeof head + body.size());
  putHeader(head, major, X_XIChangeHierarchy, request.size());
  head.num_changes = static_cast<uint8_t>(count);
  memcpy(request.data(), &head, sizeof head);
  memcpy(request.data() + sizeof head, body.data(), body.size());
  return queue(display, request.data(), request.size()) ? Success : BadAlloc;
}

int mXIWarpPointer(Display *display, int major, unsigned device, Window source, Window destination,
                   double sourceX, double sourceY, unsigned sourceWidth, unsigned sourceHeight,
                   double destinationX, double destinationY) {
  static_assert(sizeof(xXIWarpPointerReq) == sz_xXIWarpPointerReq);
  xXIWarpPointerReq request{};
  putHeader(request, major, X_XIWarpPointer, sizeof request);
  request.src_win = static_cast<uint32_t>(source);
  request.dst_win = static_cast<uint32_t>(destination);
  request.src_x = jixToFixed1616(sourceX);
  request.src_y = jixToFixed1616(sourceY);
  request.src_width = static_cast<uint16_t>(sourceWidth);
  request.src_height = static_cast<uint16_t>(sourceHeight);
  request.dst_x = jixToFixed1616(destinationX);
  request.dst_y = jixToFixed1616(destinationY);
  request.deviceid = static_cast<uint16_t>(device);
  queue(display, &request, sizeof request);
  return Success;
}

int mXIDefineCursor(Display *display, int major, unsigned device, Window window, Cursor cursor) {
  static_assert(sizeof(xXIChangeCursorReq) == sz_xXIChangeCursorReq);
  xXIChangeCursorReq request{};
  putHeader(request, major, X_XIChangeCursor, sizeof request);
  request.win = static_cast<uint32_t>(window);
  request.cursor = static_cast<uint32_t>(cursor);
  request.deviceid = static_cast<uint16_t>(device);
  queue(display, &request, sizeof request);
  return Success;
}
