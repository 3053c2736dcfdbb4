// The remote-control library's keysyms and modifiers: a keycode for a
// keysym (with keypad, function-key and left/right fallbacks), the
// modifier state under which a key yields a keysym and the modifier key
// presses that reach it, whole key states, keysym names, and a keyboard's
// mapping, modifier map and control settings read, set and copied.
//
// A keysym the keyboard lacks is typed on a keycode that has no keysyms,
// bound to it for a while (jixdisplay.h, JixTemporaryKeysym): the binding
// stays until jixRestoreKeymap, jixStop or the display's close, so that a
// receiving client still finds it when it looks its key event up late.
//
// Ownership: modifier maps handed out by jixGetModifierMapping are the
// record's (valid until the next mapping change the library sees or
// makes); jixDuplicateModifierMap's are the caller's (XFreeModifiermap).
// XKeyboardSettings blocks are freed with freeXKeyboardSettings.
// jixTranslateKeysym gives the X library's text or a TempString. Calls on
// one display come from one thread.
#pragma once

#include "XToolkit/jixdisplay.h"

// Key bitmaps: keycode k is bit k mod 8 of byte k / 8.
using JixKeyBitmap = uint8_t[32];
extern const JixKeyBitmap jixAllKeys;
extern const JixKeyBitmap jixNoKeys;

bool jixIsModifierKeysym(KeySym keysym);
bool jixIsLockKeysym(KeySym keysym);

unsigned jixKeysymToKeycode(Display *display, unsigned device, KeySym keysym);
KeySym jixKeycodeToKeysym(Display *display, unsigned device, unsigned keycode);
// The keysym a press of the key with that state yields (XLookupString),
// remembering nothing.
KeySym jixLookupKeysym(Display *display, unsigned keycode, unsigned state);
KeySym jixKeysToKeysym(Display *display, unsigned device, unsigned keycode, unsigned state,
                       bool press);
XModifierKeymap *jixGetModifierMapping(Display *display, unsigned device);
unsigned jixKeycodeToModifiers(Display *display, unsigned device, unsigned keycode);
unsigned jixKeysymToModifiers(Display *display, unsigned device, KeySym keysym);
// Modifier index 0-7; counts (per keycode) or null.
unsigned jixModifierToKeycode(Display *display, unsigned device, int modifier,
                              const int8_t *counts);
unsigned jixStringToModifiers(Display *display, unsigned device, const char *name);
unsigned jixGetModifiers(Display *display, unsigned device);
unsigned jixGetLockModifiers(Display *display, unsigned device);
Error jixSetModifiers(Display *display, unsigned device, unsigned wanted, int8_t *counts);
Error jixPressModifiers(Display *display, unsigned device, unsigned state);
Error jixReleaseModifiers(Display *display, unsigned device, unsigned state);
Error jixFakeKeysym(Display *display, unsigned device, KeySym keysym, bool press);
Error jixPressKeysym(Display *display, unsigned device, KeySym keysym);
Error jixReleaseKeysym(Display *display, unsigned device, KeySym keysym);
// Gives every keycode bound for a while its empty mapping back and, with
// `wait`, waits until the server has it (the display's close passes false:
// the close's own final sync takes the answers, and events read after it
// would stay queued).
Error jixRestoreKeymap(Display *display, bool wait = true);

void jixGetKeys(Display *display, unsigned device, JixKeyBitmap keys);
// Keys outside the display's keycode range are left alone.
Error jixSetKeys(Display *display, unsigned device, const JixKeyBitmap keys);
Error jixPressKeys(Display *display, unsigned device, const JixKeyBitmap keys);
Error jixReleaseKeys(Display *display, unsigned device, const JixKeyBitmap keys);
Error jixPressAllKeys(Display *display, unsigned device);
Error jixReleaseAllKeys(Display *display, unsigned device);
int jixIsKeyPressed(Display *display, unsigned device, unsigned keycode);
KeySym jixGetKeyPressed(Display *display, unsigned device);

// A keysym the X library cannot name is written "0x%04lx", which
// jixRetranslateKeysym reads back as the same keysym.
const char *jixTranslateKeysym(KeySym keysym);
KeySym jixRetranslateKeysym(const char *text);
// The next keysym with a name after the one given, from 32 up to Delete
// (0xFFFF); 0xFFFFFF after the last.
KeySym _jixNextKeysym(KeySym keysym);

XModifierKeymap *jixDuplicateModifierMap(const XModifierKeymap *map);
void jixTransformModifierMap(Display *display, XModifierKeymap *map, int offset);
int jixIsSolarisModeSwitch(Display *display, unsigned keycode, unsigned state);
int jixIsCharInKeyEvent(char character, const XKeyEvent *event);

struct XKeyboardSettings {
  int minKeycode, maxKeycode;
  int keysymsPerKeycode;
  KeySym *keysyms; // an X library block
  XModifierKeymap *modifierMap;
  XKeyboardState control;
  JixKeyBitmap keys;
};

Error getXKeyboardSettings(Display *display, bool withKeys, XKeyboardSettings *settings);
Error setXKeyboardSettings(Display *display, bool withKeys, const XKeyboardSettings *settings);
Error copyXKeyboardSettings(Display *from, Display *to);
void freeXKeyboardSettings(XKeyboardSettings *settings);
