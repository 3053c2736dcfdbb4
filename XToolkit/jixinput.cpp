#include "XToolkit/jixinput.h"

#include "Base/logging.h"
#include "XToolkit/xcontrol.h"
#include "XToolkit/xtestext1.h"

#include <X11/extensions/XTest.h>

namespace {

void remember(uint8_t *bits, unsigned index, bool set) {
  if (set)
    bits[index / 8] = static_cast<uint8_t>(bits[index / 8] | 1u << (index % 8));
  else
    bits[index / 8] = static_cast<uint8_t>(bits[index / 8] & ~(1u << (index % 8)));
}

Error fakeFailed(Display *display, const char *what, unsigned device, unsigned number) {
  return jixError(display, "Can't fake %s %s #%u", jixTranslateDevice(display, device), what,
                  number);
}

Error fakeKey(Display *display, unsigned device, unsigned keycode, bool press) {
  JixDisplay *record;
  if (Error e = jixStartFakeInput(display, &record))
    return e;
  if (device != jixKeyboardDevice) {
    logWIP();
    return nullptr;
  }
  int minKey, maxKey;
  XDisplayKeycodes(display, &minKey, &maxKey);
  if (keycode < static_cast<unsigned>(minKey) || keycode > static_cast<unsigned>(maxKey))
    return jixError(display, "No %s key #%u", jixTranslateDevice(display, device), keycode);
  bool done = true;
  switch (record->method) {
  case jixMethodXTest:
    done = XTestFakeKeyEvent(display, keycode, press, CurrentTime) != 0;
    break;
  case jixMethodXTestExt1:
    jixReadyXTestExt1(record);
    done = XTestPressKey(display, static_cast<int>(record->masterKeyboard), 0, keycode,
                         press ? xtestExt1Press : xtestExt1Release) == 0 &&
           XTestFlush(display) == 0;
    break;
  case jixMethodControl:
    done = XControlFakeKeyEvent(display, keycode, press, 0) != 0;
    break;
  default:
    logUNE();
    return nullptr;
  }
  if (!done)
    return fakeFailed(display, "key", device, keycode);
  remember(record->pressedKeys, keycode, press);
  if (press && record->parameters[jixParamKeyBell] == 1)
    if (Error e = jixRingBell(display, device, 300, 30, 100))
      return e;
  jixFlushIfWanted(record);
  return nullptr;
}

Error fakeButton(Display *display, unsigned device, unsigned button, bool press) {
  JixDisplay *record;
  if (Error e = jixStartFakeInput(display, &record))
    return e;
  jixTrace(display, "%s %s button %u...", press ? "Pressing" : "Releasing",
           jixTranslateDevice(display, device), button);
  // The pressed-button memory holds 32 buttons.
  int highest = record->parameters[jixParamHighestButton];
  if (button < 1 || static_cast<int64_t>(button) > highest || button > 32)
    return jixError(display, "No %s button #%d", jixTranslateDevice(display, device),
                    static_cast<int>(button));
  if (device != jixMouseDevice) {
    logWIP();
    return nullptr;
  }
  bool done = true;
  switch (record->method) {
  case jixMethodXTest:
    done = XTestFakeButtonEvent(display, button, press, CurrentTime) != 0;
    break;
  case jixMethodXTestExt1:
    jixReadyXTestExt1(record);
    done = XTestPressButton(display, static_cast<int>(record->masterMouse), 0, button,
                            press ? xtestExt1Press : xtestExt1Release) == 0 &&
           XTestFlush(display) == 0;
    // A null warp makes the server send the pointer's state again.
    XWarpPointer(display, None, None, 0, 0, 0, 0, 0, 0);
    break;
  case jixMethodControl:
    done = XControlFakeButtonEvent(display, button, press, 0) != 0;
    break;
  default:
    logUNE();
    return nullptr;
  }
  if (!done)
    return fakeFailed(display, "button", device, button);
  if (press)
    record->pressedButtons |= 1u << (button - 1);
  else
    record->pressedButtons &= ~(1u << (button - 1));
  if (press && record->parameters[jixParamButtonBell] == 1)
    if (Error e = jixRingBell(display, jixKeyboardDevice, 600, 30, 100))
      return e;
  jixFlushIfWanted(record);
  return nullptr;
}

Error click(Display *display, unsigned device, unsigned button) {
  if (Error e = jixPressButton(display, device, button))
    return e;
  jixDelay(display, static_cast<uint32_t>(jixGetInt(display, jixParamClickDelay)));
  return jixReleaseButton(display, device, button);
}

Error clicks(Display *display, unsigned device, unsigned button, int count, int delayParameter) {
  JixDisplay *record;
  if (Error e = jixStartFakeInput(display, &record))
    return e;
  for (int i = 0; i < count; ++i) {
    if (i > 0)
      jixDelay(display, static_cast<uint32_t>(record->parameters[delayParameter]));
    if (Error e = click(display, device, button))
      return e;
  }
  return nullptr;
}

} // namespace

Error jixPressKey(Display *display, unsigned device, unsigned keycode) {
  return fakeKey(display, device, keycode, true);
}

Error jixReleaseKey(Display *display, unsigned device, unsigned keycode) {
  return fakeKey(display, device, keycode, false);
}

Error jixPressButton(Display *display, unsigned device, unsigned button) {
  return fakeButton(display, device, button, true);
}

Error jixReleaseButton(Display *display, unsigned device, unsigned button) {
  return fakeButton(display, device, button, false);
}

Error jixFakeMotion(JixDisplay *record, unsigned device, int screen, int x, int y) {
  Display *display = record->display;
  if (screen < 0 || screen >= ScreenCount(display))
    return jixError(display, "No screen #%d", screen);
  if (device == jixMouseDevice) {
    if (record->method == jixMethodControl) {
      if (!XControlFakeMotionEvent(display, screen, x, y, 0))
        return fakeFailed(display, "motion on screen", device, static_cast<unsigned>(screen));
    } else {
      XWarpPointer(display, None, RootWindow(display, screen), 0, 0, 0, 0, x, y);
    }
  } else if (device < 256) {
    int axes[2] = {x, y};
    bool done = true;
    switch (record->method) {
    case jixMethodXTest:
    case jixMethodControl:
      if (Error e = jixOpenDeviceSlot(record, device))
        return e;
      if (record->method == jixMethodXTest)
        done = XTestFakeDeviceMotionEvent(display, record->slots[device].device, False, 0, axes,
                                          2, CurrentTime) != 0;
      else
        done = XControlFakeDeviceMotionEvent(display, device, False, 0, axes, 2, 0) != 0;
      jixCloseDeviceSlot(record, device);
      break;
    case jixMethodXTestExt1: {
      unsigned long delay = 0;
      done = XTestMovePointer(display, static_cast<int>(device), &delay, &x, &y, 1) == 0;
      break;
    }
    default:
      logUNE();
      return nullptr;
    }
    if (!done)
      return fakeFailed(display, "motion of", device, device);
  } else {
    logWIP();
    return nullptr;
  }
  jixFlushIfWanted(record);
  jixCount(jixCountMotions);
  return nullptr;
}

Error jixMovePointer(Display *display, unsigned device, int screen, int x, int y) {
  JixDisplay *record;
  if (Error e = jixStartFakeInput(display, &record))
    return e;
  jixTrace(display, "Moving %s to %d,%d...", jixTranslateDevice(display, device), x, y);
  if (screen < 0 || screen >= ScreenCount(display))
    return jixError(display, "No screen #%d", screen);
  int step = record->parameters[jixParamPointerStepDelay];
  Window root, child;
  int px = 0, py = 0, wx, wy;
  unsigned mask;
  if (step == 0 ||
      !XQueryPointer(display, RootWindow(display, screen), &root, &child, &px, &py, &wx, &wy,
                     &mask))
    return jixFakeMotion(record, device, screen, x, y);
  // One pixel per step in each coordinate not yet reached: diagonal first,
  // then straight; a move to where the pointer is still fakes one motion.
  do {
    px += px < x ? 1 : px > x ? -1 : 0;
    py += py < y ? 1 : py > y ? -1 : 0;
    if (Error e = jixFakeMotion(record, device, screen, px, py))
      return e;
    jixDelay(display, static_cast<uint32_t>(step));
  } while (px != x || py != y);
  return nullptr;
}

Error jixMovePointerToCenter(Display *display, unsigned device, int screen) {
  if (screen < 0 || screen >= ScreenCount(display))
    return jixError(display, "No screen #%d", screen);
  return jixMovePointer(display, device, screen, DisplayWidth(display, screen) / 2,
                        DisplayHeight(display, screen) / 2);
}

Error jixMovePointerToWindow(Display *display, unsigned device, Window window, int x, int y) {
  if (device != jixMouseDevice) {
    logWIP();
    return nullptr;
  }
  XWarpPointer(display, None, window, 0, 0, 0, 0, x, y);
  if (JixDisplay *record = jixStartedRecord(display))
    jixFlushIfWanted(record);
  return nullptr;
}

Error jixMovePointerRelative(Display *display, unsigned device, int dx, int dy) {
  if (device != jixMouseDevice) {
    logWIP();
    return nullptr;
  }
  XWarpPointer(display, None, None, 0, 0, 0, 0, dx, dy);
  if (JixDisplay *record = jixStartedRecord(display))
    jixFlushIfWanted(record);
  return nullptr;
}

Error jixClick(Display *display, unsigned device, unsigned button) {
  jixTrace(display, "Clicking %s button %u...", jixTranslateDevice(display, device), button);
  if (Error e = clicks(display, device, button, 1, jixParamClickDelay))
    return e;
  jixCount(jixCountClicks);
  return nullptr;
}

Error jixDoubleClick(Display *display, unsigned device, unsigned button) {
  jixTrace(display, "Double-clicking %s button %u...", jixTranslateDevice(display, device),
           button);
  return clicks(display, device, button, 2, jixParamDoubleClickDelay);
}

Error jixTripleClick(Display *display, unsigned device, unsigned button) {
  jixTrace(display, "Triple-clicking %s button %u...", jixTranslateDevice(display, device),
           button);
  return clicks(display, device, button, 3, jixParamMultiClickDelay);
}

Error jixQuadrupleClick(Display *display, unsigned device, unsigned button) {
  jixTrace(display, "Quadruple-clicking %s button %u...", jixTranslateDevice(display, device),
           button);
  return clicks(display, device, button, 4, jixParamMultiClickDelay);
}

int jixGetButtonCount(Display *display, unsigned device) {
  if (device != jixMouseDevice)
    return 0;
  unsigned char map[32];
  return XGetPointerMapping(display, map, sizeof map);
}

int jixGetMinButton() { return 1; }

int jixGetMaxButton(Display *display, unsigned device) { return jixGetButtonCount(display, device); }

unsigned jixGetButtons(Display *display, unsigned device) {
  if (device != jixMouseDevice) {
    logWIP();
    return 0;
  }
  Window root, child;
  int x, y, wx, wy;
  unsigned mask = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &wx, &wy, &mask);
  unsigned buttons = mask & 0x1F00;
  if (JixDisplay *record = findJixDisplay(display))
    for (unsigned b = 6; b <= jixMaxMaskButton; ++b)
      if (record->pressedButtons & (1u << (b - 1)))
        buttons |= jixButtonMask(b);
  return buttons;
}

Error jixSetButtons(Display *display, unsigned device, unsigned mask) {
  JixDisplay *record;
  if (Error e = jixStartFakeInput(display, &record))
    return e;
  unsigned current = jixGetButtons(display, device);
  if (current == mask)
    return nullptr;
  // Only the buttons the server has: a higher one could never be pressed.
  int highest = record->parameters[jixParamHighestButton];
  for (unsigned b = 1; b <= jixMaxMaskButton && static_cast<int64_t>(b) <= highest; ++b) {
    unsigned bit = jixButtonMask(b);
    Error e = nullptr;
    if ((mask & bit) && !(current & bit))
      e = jixPressButton(display, device, b);
    else if (!(mask & bit) && (current & bit))
      e = jixReleaseButton(display, device, b);
    if (e)
      return e;
  }
  return nullptr;
}

Error jixPressButtons(Display *display, unsigned device, unsigned mask) {
  for (unsigned b = 1; b <= jixMaxMaskButton; ++b)
    if (mask & jixButtonMask(b))
      if (Error e = jixPressButton(display, device, b))
        return e;
  return nullptr;
}

Error jixReleaseButtons(Display *display, unsigned device, unsigned mask) {
  for (unsigned b = 1; b <= jixMaxMaskButton; ++b)
    if (mask & jixButtonMask(b))
      if (Error e = jixReleaseButton(display, device, b))
        return e;
  return nullptr;
}

Error jixPressAllButtons(Display *display, unsigned device) {
  unsigned all = 0;
  for (unsigned b = 1; b <= jixMaxMaskButton; ++b)
    all |= jixButtonMask(b);
  return jixSetButtons(display, device, all);
}

Error jixReleaseAllButtons(Display *display, unsigned device) {
  return jixSetButtons(display, device, 0);
}

Error jixRingBell(Display *display, unsigned device, int pitch, int duration, int volume) {
  jixTrace(display, "Ringing %s bell...", jixTranslateDevice(display, device));
  if (device != jixKeyboardDevice) {
    logWIP();
    return nullptr;
  }
  XGrabServer(display);
  XKeyboardState state;
  XGetKeyboardControl(display, &state);
  XKeyboardControl values;
  values.bell_pitch = pitch;
  values.bell_duration = duration;
  XChangeKeyboardControl(display, KBBellPitch | KBBellDuration, &values);
  XBell(display, volume);
  values.bell_pitch = static_cast<int>(state.bell_pitch);
  values.bell_duration = static_cast<int>(state.bell_duration);
  XChangeKeyboardControl(display, KBBellPitch | KBBellDuration, &values);
  XUngrabServer(display);
  if (JixDisplay *record = jixStartedRecord(display))
    jixFlushIfWanted(record);
  return nullptr;
}

int jixGetKeyCount(Display *display, unsigned device) {
  if (device != jixKeyboardDevice) {
    logWIP();
    return 0;
  }
  int minKey, maxKey;
  XDisplayKeycodes(display, &minKey, &maxKey);
  return maxKey - minKey + 1;
}

int jixGetMinKey(Display *display, unsigned device) {
  if (device != jixKeyboardDevice) {
    logWIP();
    return 0;
  }
  int minKey, maxKey;
  XDisplayKeycodes(display, &minKey, &maxKey);
  return minKey;
}

int jixGetMaxKey(Display *display, unsigned device) {
  if (device != jixKeyboardDevice) {
    logWIP();
    return 0;
  }
  int minKey, maxKey;
  XDisplayKeycodes(display, &minKey, &maxKey);
  return maxKey;
}
