#include "XToolkit/jixkeys.h"

#include "Base/logging.h"
#include "XToolkit/jixinput.h"
#include "XToolkit/jixlib.h"
#include "XToolkit/misc.h"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

const JixKeyBitmap jixAllKeys = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const JixKeyBitmap jixNoKeys = {};

namespace {

constexpr unsigned modifierStateMask = 0x60FF; // eight modifiers and the group bits

bool bitOf(const uint8_t *keys, unsigned keycode) {
  return (keys[keycode / 8] >> (keycode % 8)) & 1;
}

struct Fallback {
  KeySym from, to;
};
constexpr Fallback fallbacks[] = {
    {XK_space, XK_KP_Space},       {XK_ISO_Level3_Shift, XK_Mode_switch},
    {XK_Mode_switch, XK_ISO_Level3_Shift},
    {XK_Tab, XK_KP_Tab},           {XK_Return, XK_KP_Enter},
    {XK_Home, XK_KP_Home},         {XK_Left, XK_KP_Left},
    {XK_Up, XK_KP_Up},             {XK_Right, XK_KP_Right},
    {XK_Down, XK_KP_Down},         {XK_Prior, XK_KP_Prior},
    {XK_Next, XK_KP_Next},         {XK_End, XK_KP_End},
    {XK_Begin, XK_KP_Begin},       {XK_Insert, XK_KP_Insert},
    {XK_Delete, XK_KP_Delete},     {XK_F1, XK_KP_F1},
    {XK_F2, XK_KP_F2},             {XK_F3, XK_KP_F3},
    {XK_F4, XK_KP_F4},             {XK_KP_Space, XK_space},
    {XK_KP_Tab, XK_Tab},           {XK_KP_Enter, XK_Return},
    {XK_KP_F1, XK_F1},             {XK_KP_F2, XK_F2},
    {XK_KP_F3, XK_F3},             {XK_KP_F4, XK_F4},
    {XK_KP_Home, XK_Home},         {XK_KP_Left, XK_Left},
    {XK_KP_Up, XK_Up},             {XK_KP_Right, XK_Right},
    {XK_KP_Down, XK_Down},         {XK_KP_Prior, XK_Prior},
    {XK_KP_Next, XK_Next},         {XK_KP_End, XK_End},
    {XK_KP_Begin, XK_Begin},       {XK_KP_Insert, XK_Insert},
    {XK_KP_Delete, XK_Delete},     {XK_Shift_L, XK_Shift_R},
    {XK_Control_L, XK_Control_R},  {XK_Meta_L, XK_Meta_R},
    {XK_Alt_L, XK_Alt_R},          {XK_Super_L, XK_Super_R},
    {XK_Hyper_L, XK_Hyper_R},      {XK_Shift_R, XK_Shift_L},
    {XK_Control_R, XK_Control_L},  {XK_Meta_R, XK_Meta_L},
    {XK_Alt_R, XK_Alt_L},          {XK_Super_R, XK_Super_L},
    {XK_Hyper_R, XK_Hyper_L},
};

constexpr KeySym lockKeysyms[] = {
    XK_Shift_Lock,          XK_Caps_Lock,           XK_Num_Lock,
    XK_Scroll_Lock,         XK_ISO_Lock,            XK_ISO_Level3_Lock,
    XK_ISO_Group_Lock,      XK_ISO_Next_Group_Lock, XK_ISO_Prev_Group_Lock,
    XK_ISO_First_Group_Lock, XK_ISO_Last_Group_Lock, XK_Kana_Lock,
};

// The keysym at one index of a keycode's row, as the server keeps it.
KeySym keysymAt(Display *display, unsigned keycode, int index) {
  int perKeycode = 0;
  KeySym *row = XGetKeyboardMapping(display, static_cast<KeyCode>(keycode), 1, &perKeycode);
  KeySym keysym = row && index < perKeycode ? row[index] : NoSymbol;
  if (row)
    XFree(row);
  return keysym;
}

// The keysym a key event yields, without the press/release memory.
KeySym lookUp(Display *display, unsigned keycode, unsigned state, bool press) {
  XKeyEvent event{};
  event.type = press ? KeyPress : KeyRelease;
  event.display = display;
  event.keycode = keycode;
  event.state = state;
  event.same_screen = True;
  char text[32];
  KeySym keysym = NoSymbol;
  XLookupString(&event, text, sizeof text, &keysym, nullptr);
  return keysym;
}

JixDeviceSlot *slotOf(JixDisplay *record, unsigned device) {
  return device < jixDeviceSlots ? &record->slots[device] : nullptr;
}

void bumpCount(int8_t *counts, unsigned keycode, int by) {
  if (!counts || keycode > 255)
    return;
  int value = counts[keycode] + by;
  counts[keycode] = static_cast<int8_t>(value > 127 ? 127 : value < -128 ? -128 : value);
}

JixTemporaryKeysym *findTemporary(JixDisplay *record, KeySym keysym) {
  for (JixTemporaryKeysym &entry : record->temporaryKeysyms)
    if (entry.keysym == keysym && keysym != NoSymbol)
      return &entry;
  return nullptr;
}

bool isTemporaryKeycode(const JixDisplay *record, unsigned keycode) {
  for (const JixTemporaryKeysym &entry : record->temporaryKeysyms)
    if (entry.keysym != NoSymbol && entry.keycode == keycode)
      return true;
  return false;
}

// Binds the keysym to a keycode without keysyms (or, when none is left,
// to the one bound longest ago) and waits until the server has it.
Error bindTemporary(JixDisplay *record, unsigned device, KeySym keysym, unsigned *keycode) {
  Display *display = record->display;
  int minKey, maxKey, perKeycode = 0;
  XDisplayKeycodes(display, &minKey, &maxKey);
  KeySym *map = XGetKeyboardMapping(display, static_cast<KeyCode>(minKey), maxKey - minKey + 1,
                                    &perKeycode);
  XModifierKeymap *modifiers = jixGetModifierMapping(display, jixKeyboardDevice);
  JixTemporaryKeysym *entry = nullptr;
  for (JixTemporaryKeysym &e : record->temporaryKeysyms)
    if (e.keysym == NoSymbol) {
      entry = &e;
      break;
    }
  unsigned chosen = 0;
  if (entry && map)
    for (int k = minKey; k <= maxKey && !chosen; ++k) {
      bool empty = true;
      for (int i = 0; i < perKeycode && empty; ++i)
        empty = map[(k - minKey) * perKeycode + i] == NoSymbol;
      bool onModifier = false;
      for (int i = 0; modifiers && i < 8 * modifiers->max_keypermod; ++i)
        onModifier = onModifier || modifiers->modifiermap[i] == k;
      if (empty && !onModifier && !bitOf(record->pressedKeys, static_cast<unsigned>(k)) &&
          !isTemporaryKeycode(record, static_cast<unsigned>(k)))
        chosen = static_cast<unsigned>(k);
    }
  if (map)
    XFree(map);
  if (!chosen) {
    // Every spare keycode is in use: take the one bound longest ago.
    entry = nullptr;
    for (JixTemporaryKeysym &e : record->temporaryKeysyms)
      if (e.keysym != NoSymbol && !bitOf(record->pressedKeys, e.keycode) &&
          (!entry || e.bound < entry->bound))
        entry = &e;
    if (!entry)
      return jixError(display, "No keysym '%s' in %s mapping", jixTranslateKeysym(keysym),
                      jixTranslateDevice(display, device));
    chosen = entry->keycode;
  }
  KeySym row[2] = {keysym, keysym};
  XChangeKeyboardMapping(display, static_cast<int>(chosen), 2, row, 1);
  XSync(display, False);
  entry->keysym = keysym;
  entry->keycode = static_cast<uint8_t>(chosen);
  entry->bound = ++record->temporaryBinds;
  *keycode = chosen;
  return nullptr;
}

// Writes only the rows that differ from the server's. A server with the
// keyboard extension turns a core row into key groups and back, which is
// not the identity: rewriting an unchanged row can widen every row.
void writeChangedRows(Display *display, int first, int count, int perKeycode, const KeySym *rows) {
  int currentPer = 0;
  KeySym *current = XGetKeyboardMapping(display, static_cast<KeyCode>(first), count, &currentPer);
  auto at = [](const KeySym *table, int per, int row, int i) {
    return i < per ? table[row * per + i] : NoSymbol;
  };
  auto same = [&](int row) {
    if (!current)
      return false;
    for (int i = 0; i < std::max(perKeycode, currentPer); ++i)
      if (at(rows, perKeycode, row, i) != at(current, currentPer, row, i))
        return false;
    return true;
  };
  for (int row = 0; row < count;) {
    if (same(row)) {
      ++row;
      continue;
    }
    int end = row + 1;
    while (end < count && !same(end))
      ++end;
    XChangeKeyboardMapping(display, first + row, perKeycode,
                           const_cast<KeySym *>(rows + row * perKeycode), end - row);
    row = end;
  }
  if (current)
    XFree(current);
}

} // namespace

bool jixIsModifierKeysym(KeySym k) {
  return (k >= XK_Shift_L && k <= XK_Hyper_R) || (k >= XK_ISO_Lock && k <= XK_ISO_Last_Group_Lock) ||
         k == XK_Mode_switch || k == XK_Num_Lock || (k >= XK_Kana_Lock && k <= XK_Eisu_Shift) ||
         k == XK_Scroll_Lock;
}

bool jixIsLockKeysym(KeySym keysym) {
  for (KeySym lock : lockKeysyms)
    if (keysym == lock)
      return true;
  return false;
}

XModifierKeymap *jixGetModifierMapping(Display *display, unsigned device) {
  if (device != jixKeyboardDevice) {
    logWIP();
    return nullptr;
  }
  JixDisplay *record = jixStartedRecord(display);
  if (!record)
    return nullptr;
  if (!record->modifierMap)
    record->modifierMap = XGetModifierMapping(display);
  return record->modifierMap;
}

KeySym jixKeycodeToKeysym(Display *display, unsigned, unsigned keycode) {
  return keycode > 255 ? NoSymbol : XkbKeycodeToKeysym(display, static_cast<KeyCode>(keycode), 0, 0);
}

unsigned jixKeysymToKeycode(Display *display, unsigned device, KeySym keysym) {
  if (keysym == NoSymbol) {
    logUNE();
    return 0;
  }
  if (jixIsModifierKeysym(keysym)) {
    JixDisplay *record;
    if (jixStartFakeInput(display, &record))
      return 0;
    if (XModifierKeymap *map = jixGetModifierMapping(display, jixKeyboardDevice))
      for (int i = 0; i < 8 * map->max_keypermod; ++i)
        if (unsigned k = map->modifiermap[i]; k && jixKeycodeToKeysym(display, device, k) == keysym)
          return k;
  }
  if (KeyCode k = XKeysymToKeycode(display, keysym))
    return k;
  for (const Fallback &f : fallbacks)
    if (f.from == keysym)
      return XKeysymToKeycode(display, f.to);
  return 0;
}

KeySym jixLookupKeysym(Display *display, unsigned keycode, unsigned state) {
  return lookUp(display, keycode, state, true);
}

KeySym jixKeysToKeysym(Display *display, unsigned device, unsigned keycode, unsigned state,
                       bool press) {
  JixDisplay *record = jixStartedRecord(display);
  if (!press && record && keycode < 256 && record->lastKeysym[keycode]) {
    KeySym remembered = record->lastKeysym[keycode];
    record->lastKeysym[keycode] = NoSymbol;
    return remembered;
  }
  KeySym keysym = lookUp(display, keycode, state, press);
  if (keysym == NoSymbol)
    keysym = jixKeycodeToKeysym(display, device, keycode);
  if (press && record && keycode < 256)
    record->lastKeysym[keycode] = keysym;
  return keysym;
}

unsigned jixKeycodeToModifiers(Display *display, unsigned device, unsigned keycode) {
  XModifierKeymap *map = jixGetModifierMapping(display, device);
  unsigned modifiers = 0;
  for (int m = 0; map && keycode && m < 8; ++m)
    for (int i = 0; i < map->max_keypermod; ++i)
      if (map->modifiermap[m * map->max_keypermod + i] == keycode)
        modifiers |= 1u << m;
  return modifiers;
}

unsigned jixKeysymToModifiers(Display *display, unsigned device, KeySym keysym) {
  unsigned keycode = keysym ? jixKeysymToKeycode(display, device, keysym) : 0;
  return keycode ? jixKeycodeToModifiers(display, device, keycode) : 0;
}

unsigned jixModifierToKeycode(Display *display, unsigned device, int modifier,
                              const int8_t *counts) {
  JixDisplay *record;
  if (modifier < 0 || modifier > 7 || jixStartFakeInput(display, &record))
    return 0;
  XModifierKeymap *map = jixGetModifierMapping(display, device);
  if (!map)
    return 0;
  unsigned best = 0;
  int bestScore = 0;
  for (int i = 0; i < map->max_keypermod; ++i) {
    unsigned k = map->modifiermap[modifier * map->max_keypermod + i];
    if (!k)
      continue;
    int score = 0;
    if (jixKeycodeToModifiers(display, device, k) != (1u << modifier))
      score += 8;
    if (counts && counts[k] <= 0)
      score += 4;
    KeySym first = jixKeycodeToKeysym(display, device, k);
    score += first == XK_ISO_Level3_Shift ? 0 : first == XK_Mode_switch ? 1 : 2;
    if (!best || score < bestScore) {
      best = k;
      bestScore = score;
    }
  }
  return best;
}

unsigned jixStringToModifiers(Display *display, unsigned device, const char *name) {
  struct Named {
    const char *name;
    unsigned bits;
    KeySym from; // the modifiers of this keysym, when bits is 0
  };
  static const Named names[] = {
      {"Shift", ShiftMask, 0},    {"SHFT", ShiftMask, 0},     {"Lock", LockMask, 0},
      {"Control", ControlMask, 0}, {"Ctrl", ControlMask, 0},  {"Mod1", Mod1Mask, 0},
      {"Mod2", Mod2Mask, 0},      {"Mod3", Mod3Mask, 0},      {"Mod4", Mod4Mask, 0},
      {"Mod5", Mod5Mask, 0},      {"Alt", 0, XK_Alt_L},       {"AltGr", 0, XK_Mode_switch},
      {"Option", 0, XK_Mode_switch}, {"Meta", 0, XK_Meta_L},  {"Command", 0, XK_Meta_L},
      {"Win", 0, XK_Meta_L},      {"Super", 0, XK_Super_L},   {"Hyper", 0, XK_Hyper_L},
  };
  for (const Named &n : names)
    if (name && strcasecmp(name, n.name) == 0)
      return n.bits ? n.bits : jixKeysymToModifiers(display, device, n.from);
  return 0;
}

unsigned jixGetModifiers(Display *display, unsigned device) {
  JixDisplay *record = jixStartedRecord(display);
  JixDeviceSlot *slot = record ? slotOf(record, device) : nullptr;
  bool keep = record && record->parameters[jixParamKeepModifiers] == 1;
  if (keep && slot && slot->modifiersRead)
    return slot->modifierState;
  if (device != jixKeyboardDevice) {
    logWIP();
    return 0;
  }
  Window root, child;
  int x, y, wx, wy;
  unsigned mask = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &wx, &wy, &mask);
  mask &= modifierStateMask;
  if (slot) {
    slot->modifierState = mask;
    if (keep)
      slot->modifiersRead = 1;
  }
  return mask;
}

unsigned jixGetLockModifiers(Display *display, unsigned device) {
  XModifierKeymap *map = jixGetModifierMapping(display, device);
  unsigned locks = LockMask;
  for (int m = 0; map && m < 8; ++m)
    for (int i = 0; i < map->max_keypermod; ++i)
      if (unsigned k = map->modifiermap[m * map->max_keypermod + i];
          k && jixIsLockKeysym(jixKeycodeToKeysym(display, device, k)))
        locks |= 1u << m;
  return locks;
}

Error jixSetModifiers(Display *display, unsigned device, unsigned wanted, int8_t *counts) {
  JixDisplay *record;
  if (Error e = jixStartFakeInput(display, &record))
    return e;
  unsigned current = jixGetModifiers(display, device);
  if ((current & 0x6000) == 0x2000) {
    unsigned level3 = jixKeysymToModifiers(display, device, XK_ISO_Level3_Shift);
    current |= level3 ? level3 : jixKeysymToModifiers(display, device, XK_Mode_switch);
  }
  for (int m = 0; m < 8; ++m) {
    unsigned bit = 1u << m;
    if (!(current & bit) || (wanted & bit))
      continue;
    unsigned k = jixModifierToKeycode(display, device, m, counts);
    if (!k) {
      logUNE();
      continue;
    }
    if (jixIsLockKeysym(jixKeycodeToKeysym(display, device, k)))
      if (Error e = jixPressKey(display, device, k))
        return e;
    if (Error e = jixReleaseKey(display, device, k))
      return e;
    current &= ~jixKeycodeToModifiers(display, device, k);
    bumpCount(counts, k, -1);
  }
  for (int m = 0; m < 8; ++m) {
    unsigned bit = 1u << m;
    if ((current & bit) || !(wanted & bit))
      continue;
    unsigned k = jixModifierToKeycode(display, device, m, counts);
    if (!k) {
      logUNE();
      continue;
    }
    if (Error e = jixPressKey(display, device, k))
      return e;
    if (jixIsLockKeysym(jixKeycodeToKeysym(display, device, k)))
      if (Error e = jixReleaseKey(display, device, k))
        return e;
    current |= jixKeycodeToModifiers(display, device, k);
    bumpCount(counts, k, 1);
  }
  if (JixDeviceSlot *slot = slotOf(record, device))
    slot->modifierState = wanted;
  return nullptr;
}

namespace {

Error fakeModifiers(Display *display, unsigned device, unsigned state, bool press) {
  for (int m = 0; m < 8; ++m)
    if (state & (1u << m))
      if (unsigned k = jixModifierToKeycode(display, device, m, nullptr))
        if (Error e = press ? jixPressKey(display, device, k) : jixReleaseKey(display, device, k))
          return e;
  return nullptr;
}

// The state under which the key yields the keysym: the requested one when
// it does, else the first of 0 to 255 that does, else the requested one.
unsigned stateFor(Display *display, unsigned keycode, KeySym keysym, unsigned requested) {
  if (lookUp(display, keycode, requested, true) == keysym)
    return requested;
  for (unsigned state = 0; state < 256; ++state)
    if (lookUp(display, keycode, state, true) == keysym)
      return state;
  return requested;
}

} // namespace

Error jixPressModifiers(Display *display, unsigned device, unsigned state) {
  return fakeModifiers(display, device, state, true);
}

Error jixReleaseModifiers(Display *display, unsigned device, unsigned state) {
  return fakeModifiers(display, device, state, false);
}

Error jixFakeKeysym(Display *display, unsigned device, KeySym keysym, bool press) {
  JixDisplay *record;
  if (Error e = jixStartFakeInput(display, &record))
    return e;
  JixDeviceSlot *slot = slotOf(record, device);
  if (!slot) {
    logWIP();
    return nullptr;
  }
  if (unsigned modifiers = jixKeysymToModifiers(display, device, keysym)) {
    if (press)
      slot->fakeModifierState |= modifiers;
    else
      slot->fakeModifierState &= ~modifiers;
    return jixSetModifiers(display, device, slot->fakeModifierState, record->modifierKeyCounts);
  }
  JixTemporaryKeysym *temporary = findTemporary(record, keysym);
  unsigned keycode = temporary ? temporary->keycode : jixKeysymToKeycode(display, device, keysym);
  if (!keycode && press && keysym != NoSymbol)
    if (Error e = bindTemporary(record, device, keysym, &keycode))
      return e;
  if (!keycode)
    return jixError(display, "No keysym '%s' in %s mapping", jixTranslateKeysym(keysym),
                    jixTranslateDevice(display, device));
  if (!press) {
    if (Error e = jixReleaseKey(display, device, keycode))
      return e;
    return jixSetModifiers(display, device, slot->fakeModifierState, record->modifierKeyCounts);
  }
  // A bound keycode yields its keysym in every state.
  unsigned state = temporary || isTemporaryKeycode(record, keycode)
                       ? slot->fakeModifierState
                       : stateFor(display, keycode, keysym, slot->fakeModifierState);
  if (Error e = jixSetModifiers(display, device, state, record->modifierKeyCounts))
    return e;
  return jixPressKey(display, device, keycode);
}

Error jixPressKeysym(Display *display, unsigned device, KeySym keysym) {
  return jixFakeKeysym(display, device, keysym, true);
}

Error jixReleaseKeysym(Display *display, unsigned device, KeySym keysym) {
  return jixFakeKeysym(display, device, keysym, false);
}

Error jixRestoreKeymap(Display *display, bool wait) {
  JixDisplay *record = findJixDisplay(display);
  if (!record)
    return nullptr;
  bool changed = false;
  for (JixTemporaryKeysym &entry : record->temporaryKeysyms) {
    if (entry.keysym == NoSymbol)
      continue;
    if (!jixIsDisplayBroken(display)) {
      KeySym none = NoSymbol;
      XChangeKeyboardMapping(display, entry.keycode, 1, &none, 1);
      changed = true;
    }
    entry = JixTemporaryKeysym{};
  }
  if (changed && wait)
    XSync(display, False);
  return nullptr;
}

void jixGetKeys(Display *display, unsigned device, JixKeyBitmap keys) {
  if (device != jixKeyboardDevice) {
    logWIP();
    memset(keys, 0, sizeof(JixKeyBitmap));
    return;
  }
  XQueryKeymap(display, reinterpret_cast<char *>(keys));
}

Error jixSetKeys(Display *display, unsigned device, const JixKeyBitmap keys) {
  JixDisplay *record;
  if (Error e = jixStartFakeInput(display, &record))
    return e;
  JixKeyBitmap current;
  jixGetKeys(display, device, current);
  int minKey, maxKey;
  XDisplayKeycodes(display, &minKey, &maxKey);
  for (unsigned k = static_cast<unsigned>(minKey); k <= static_cast<unsigned>(maxKey); ++k) {
    bool want = bitOf(keys, k);
    if (want == bitOf(current, k))
      continue;
    if (Error e = want ? jixPressKey(display, device, k) : jixReleaseKey(display, device, k))
      return e;
  }
  if (keys == jixNoKeys)
    jixReset(display);
  return nullptr;
}

namespace {

Error fakeKeys(Display *display, unsigned device, const JixKeyBitmap keys, bool press) {
  int minKey, maxKey;
  XDisplayKeycodes(display, &minKey, &maxKey);
  for (unsigned k = static_cast<unsigned>(minKey); k <= static_cast<unsigned>(maxKey); ++k)
    if (bitOf(keys, k))
      if (Error e = press ? jixPressKey(display, device, k) : jixReleaseKey(display, device, k))
        return e;
  return nullptr;
}

} // namespace

Error jixPressKeys(Display *display, unsigned device, const JixKeyBitmap keys) {
  return fakeKeys(display, device, keys, true);
}

Error jixReleaseKeys(Display *display, unsigned device, const JixKeyBitmap keys) {
  return fakeKeys(display, device, keys, false);
}

Error jixPressAllKeys(Display *display, unsigned device) {
  return jixSetKeys(display, device, jixAllKeys);
}

Error jixReleaseAllKeys(Display *display, unsigned device) {
  return jixSetKeys(display, device, jixNoKeys);
}

int jixIsKeyPressed(Display *display, unsigned device, unsigned keycode) {
  JixKeyBitmap keys;
  jixGetKeys(display, device, keys);
  return keycode < 256 && bitOf(keys, keycode);
}

KeySym jixGetKeyPressed(Display *display, unsigned device) {
  JixKeyBitmap keys;
  jixGetKeys(display, device, keys);
  for (unsigned k = 0; k < 256; ++k)
    if (bitOf(keys, k)) {
      KeySym keysym = jixKeycodeToKeysym(display, device, k);
      if (!jixIsLockKeysym(keysym))
        return keysym;
    }
  return NoSymbol;
}

const char *jixTranslateKeysym(KeySym keysym) {
  if (const char *name = XKeysymToString(keysym))
    return name;
  if (keysym == NoSymbol)
    return "NoSymbol";
  if (keysym == 0xAAE)
    return "ellipsis";
  if (keysym == 0x1E9E)
    return "Ssharp";
  char *text = newTempString(20);
  snprintf(text, 20, "0x%04lx", static_cast<unsigned long>(keysym));
  return text;
}

KeySym jixRetranslateKeysym(const char *text) {
  if (!text || !*text)
    return NoSymbol;
  if (KeySym keysym = XStringToKeysym(text))
    return keysym;
  char copy[4096];
  snprintf(copy, sizeof copy, "%s", text);
  unsigned char first = static_cast<unsigned char>(copy[0]);
  copy[0] = static_cast<char>(isupper(first) ? tolower(first) : toupper(first));
  return XStringToKeysym(copy);
}

KeySym _jixNextKeysym(KeySym keysym) {
  if (keysym < 32)
    return 32;
  for (KeySym k = keysym + 1; k <= XK_Delete; ++k)
    if (XKeysymToString(k))
      return k;
  return 0xFFFFFF;
}

XModifierKeymap *jixDuplicateModifierMap(const XModifierKeymap *map) {
  if (!map) {
    logUNE();
    return nullptr;
  }
  XModifierKeymap *copy = XNewModifiermap(map->max_keypermod);
  if (copy && map->max_keypermod > 0)
    memcpy(copy->modifiermap, map->modifiermap, static_cast<size_t>(8 * map->max_keypermod));
  return copy;
}

void jixTransformModifierMap(Display *display, XModifierKeymap *map, int offset) {
  int minKey, maxKey;
  XDisplayKeycodes(display, &minKey, &maxKey);
  for (int i = 0; map && i < 8 * map->max_keypermod; ++i) {
    if (!map->modifiermap[i])
      continue;
    int k = (map->modifiermap[i] + offset) & 0xFF;
    map->modifiermap[i] = static_cast<KeyCode>(k < minKey || k > maxKey ? 0 : k);
  }
}

int jixIsSolarisModeSwitch(Display *display, unsigned keycode, unsigned state) {
  unsigned modeSwitch = jixKeysymToModifiers(display, jixKeyboardDevice, XK_Mode_switch);
  KeySym third = keysymAt(display, keycode, 2);
  if (modeSwitch && (state & modeSwitch) && third >= XK_KP_Space && third <= XK_KP_Equal)
    return 1;
  KeySym looked = lookUp(display, keycode, state, true);
  return looked >= XK_F11 && looked <= XK_F35 && third != NoSymbol;
}

int jixIsCharInKeyEvent(char character, const XKeyEvent *event) {
  char name[2] = {character, 0};
  KeySym keysym = jixRetranslateKeysym(name);
  return keysym && jixKeysymToKeycode(event->display, jixKeyboardDevice, keysym) == event->keycode;
}

Error getXKeyboardSettings(Display *display, bool withKeys, XKeyboardSettings *settings) {
  *settings = XKeyboardSettings{};
  XDisplayKeycodes(display, &settings->minKeycode, &settings->maxKeycode);
  settings->keysyms =
      XGetKeyboardMapping(display, static_cast<KeyCode>(settings->minKeycode),
                          settings->maxKeycode - settings->minKeycode + 1,
                          &settings->keysymsPerKeycode);
  if (!settings->keysyms)
    return newError("XGetKeyboardMapping() on %s failed", describeXDisplay(display));
  XModifierKeymap *map = XGetModifierMapping(display);
  settings->modifierMap = jixDuplicateModifierMap(map);
  if (map)
    XFreeModifiermap(map);
  if (!settings->modifierMap) {
    freeXKeyboardSettings(settings);
    return newError("Out of memory (%s:%d)", __FILE__, __LINE__);
  }
  XGetKeyboardControl(display, &settings->control);
  if (withKeys)
    jixGetKeys(display, jixKeyboardDevice, settings->keys);
  return nullptr;
}

Error setXKeyboardSettings(Display *display, bool withKeys, const XKeyboardSettings *settings) {
  if (!settings->modifierMap || !settings->keysyms)
    return nullptr;
  int minKey, maxKey;
  XDisplayKeycodes(display, &minKey, &maxKey);
  int count = std::min(maxKey - minKey, settings->maxKeycode - settings->minKeycode) + 1;
  writeChangedRows(display, minKey, count, settings->keysymsPerKeycode, settings->keysyms);
  // The library's copy of the modifier map is stale from here on.
  if (JixDisplay *record = findJixDisplay(display); record && record->modifierMap) {
    XFreeModifiermap(record->modifierMap);
    record->modifierMap = nullptr;
  }
  if (settings->minKeycode != minKey || settings->maxKeycode != maxKey) {
    XModifierKeymap *moved = jixDuplicateModifierMap(settings->modifierMap);
    if (!moved)
      return newError("Out of memory (%s:%d)", __FILE__, __LINE__);
    jixTransformModifierMap(display, moved, minKey - settings->minKeycode);
    int result = XSetModifierMapping(display, moved);
    XFreeModifiermap(moved);
    if (result != MappingSuccess)
      return newError("XSetModifierMapping() on %s failed (%d)", describeXDisplay(display),
                      result);
    return nullptr;
  }
  int result = XSetModifierMapping(display, settings->modifierMap);
  if (result != MappingSuccess)
    return newError("XSetModifierMapping() on %s failed (%d)", describeXDisplay(display), result);
  const XKeyboardState &c = settings->control;
  XKeyboardControl values{};
  values.key_click_percent = c.key_click_percent;
  values.bell_percent = c.bell_percent;
  values.bell_pitch = static_cast<int>(c.bell_pitch);
  values.bell_duration = static_cast<int>(c.bell_duration);
  values.auto_repeat_mode = c.global_auto_repeat;
  XChangeKeyboardControl(display,
                         KBKeyClickPercent | KBBellPercent | KBBellPitch | KBBellDuration |
                             KBAutoRepeatMode,
                         &values);
  for (int led = 1; led <= 32; ++led) {
    values.led = led;
    values.led_mode = (c.led_mask >> (led - 1)) & 1 ? LedModeOn : LedModeOff;
    XChangeKeyboardControl(display, KBLed | KBLedMode, &values);
  }
  for (int k = minKey; k <= maxKey; ++k) {
    values.key = k;
    values.auto_repeat_mode =
        (c.auto_repeats[k / 8] >> (k % 8)) & 1 ? AutoRepeatModeOn : AutoRepeatModeOff;
    XChangeKeyboardControl(display, KBKey | KBAutoRepeatMode, &values);
  }
  if (withKeys)
    return jixSetKeys(display, jixKeyboardDevice, settings->keys);
  return nullptr;
}

Error copyXKeyboardSettings(Display *from, Display *to) {
  if (from == to)
    return nullptr;
  XKeyboardSettings settings;
  if (Error e = getXKeyboardSettings(from, false, &settings))
    return e;
  Error e = setXKeyboardSettings(to, false, &settings);
  freeXKeyboardSettings(&settings);
  return e;
}

void freeXKeyboardSettings(XKeyboardSettings *settings) {
  if (settings->keysyms)
    XFree(settings->keysyms);
  if (settings->modifierMap)
    XFreeModifiermap(settings->modifierMap);
  settings->keysyms = nullptr;
  settings->modifierMap = nullptr;
}
