#include "XToolkit/jixtext.h"

#include "Base/logging.h"
#include "XToolkit/jixinput.h"
#include "XToolkit/jixkeys.h"
#include "XToolkit/misc.h"
#include "XToolkit/xtarget.h"

#include <X11/keysym.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

constexpr unsigned lowModifiers = 0xFF;

// A state with nothing but Shift and Control is its own lock-free state;
// any other loses the lock modifiers.
unsigned lockFree(Display *display, unsigned state) {
  if ((state & ~(ShiftMask | ControlMask)) == 0)
    return state;
  return state & ~jixGetLockModifiers(display, jixKeyboardDevice);
}

bool isModifierKey(Display *display, unsigned keycode) {
  KeySym k = jixKeycodeToKeysym(display, jixKeyboardDevice, keycode);
  return (k >= XK_Shift_L && k <= XK_Hyper_R) || k == XK_Mode_switch || k == XK_Num_Lock;
}

// Calls `grab` with every keycode, modifier state and root window that the
// hotkey's grabs cover: each lock-modifier subset added to its modifiers.
template <typename Grab> void forEachGrab(Display *display, int screen, const XHotkey *hotkey, Grab grab) {
  unsigned locks = jixGetLockModifiers(display, jixKeyboardDevice);
  unsigned lockBits[8], n = 0;
  for (unsigned m = 0; m < 8; ++m)
    if (locks & (1u << m))
      lockBits[n++] = 1u << m;
  XModifierKeymap *map = jixGetModifierMapping(display, jixKeyboardDevice);
  int first = screen == jixAllScreens ? 0 : screen;
  int last = screen == jixAllScreens ? ScreenCount(display) - 1 : screen;
  for (int s = std::max(first, 0); s <= last && s < ScreenCount(display); ++s) {
    Window root = RootWindow(display, s);
    // The protocol takes "any modifiers" alone, never with other bits.
    if (hotkey->modifiers & jixAnyModifiers) {
      if (hotkey->keycode)
        grab(hotkey->keycode, static_cast<unsigned>(AnyModifier), root);
      continue;
    }
    for (unsigned i = 0; i < (1u << n); ++i) {
      unsigned subset = 0;
      for (unsigned b = 0; b < n; ++b)
        if (i & (1u << b))
          subset |= lockBits[b];
      if (hotkey->keycode) {
        grab(hotkey->keycode, hotkey->modifiers | subset, root);
        continue;
      }
      for (unsigned m = 0; map && m < 8; ++m) {
        if (!(hotkey->modifiers & (1u << m)))
          continue;
        for (int j = 0; j < map->max_keypermod; ++j)
          if (unsigned k = map->modifiermap[m * static_cast<unsigned>(map->max_keypermod) + static_cast<unsigned>(j)])
            grab(k, (hotkey->modifiers & ~(1u << m)) | subset, root);
      }
    }
  }
}

bool isNoHotkey(const XHotkey *hotkey) { return hotkey->keycode == jixNoHotkeyKey; }

} // namespace

Error jixEnterKeysym(Display *display, unsigned device, KeySym keysym) {
  if (Error e = jixPressKeysym(display, device, keysym))
    return e;
  jixDelay(display, static_cast<uint32_t>(jixGetInt(display, jixParamKeysymDelay)));
  return jixReleaseKeysym(display, device, keysym);
}

KeySym jixUnicode2keysym(uint32_t c) {
  switch (c) {
  case 8:
    return XK_BackSpace;
  case 9:
    return XK_Tab;
  case 10:
    return XK_Return;
  case 11:
    return XK_Clear;
  default:
    break;
  }
  if (c <= 255 || (c >= 0x20A0 && c <= 0x20AC))
    return c;
  return c + 0x1000000;
}

uint32_t jixNextUnicodeFromUTF8(const char **text) {
  const auto *at = reinterpret_cast<const unsigned char *>(*text);
  unsigned lead = *at;
  if (!lead)
    return 0;
  ++at;
  uint32_t code;
  int more;
  if (lead < 0x80) {
    *text = reinterpret_cast<const char *>(at);
    return lead;
  }
  if (lead < 0xC2) {
    *text = reinterpret_cast<const char *>(at);
    return 0;
  }
  if (lead <= 0xDF) {
    code = lead & 0x1F;
    more = 1;
  } else if (lead <= 0xEF) {
    code = lead & 0x0F;
    more = 2;
  } else {
    code = lead & 0x07;
    more = 3;
  }
  for (; more > 0; --more) {
    if ((*at & 0xC0) != 0x80) {
      *text = reinterpret_cast<const char *>(at);
      return 0;
    }
    code = code << 6 | (*at++ & 0x3F);
  }
  *text = reinterpret_cast<const char *>(at);
  return code;
}

Error jixPressUnicode(Display *display, unsigned device, uint32_t c) {
  return jixPressKeysym(display, device, jixUnicode2keysym(c));
}

Error jixReleaseUnicode(Display *display, unsigned device, uint32_t c) {
  return jixReleaseKeysym(display, device, jixUnicode2keysym(c));
}

Error jixEnterUnicode(Display *display, unsigned device, uint32_t c) {
  return jixEnterKeysym(display, device, jixUnicode2keysym(c));
}

Error jixEnterLatin1(Display *display, unsigned device, const char *text) {
  JixDisplay *record;
  if (Error e = jixStartFakeInput(display, &record))
    return e;
  jixTrace(display, "Entering Latin1 text...");
  for (const char *at = text; at && *at; ++at) {
    if (Error e = jixEnterUnicode(display, device, static_cast<unsigned char>(*at)))
      return e;
    jixDelay(display, static_cast<uint32_t>(record->parameters[jixParamTextDelay]));
  }
  return nullptr;
}

Error jixEnterUTF8(Display *display, unsigned device, const char *text) {
  JixDisplay *record;
  if (Error e = jixStartFakeInput(display, &record))
    return e;
  jixTrace(display, "Entering UTF-8 text...");
  const char *at = text;
  while (uint32_t c = at ? jixNextUnicodeFromUTF8(&at) : 0) {
    if (Error e = jixEnterUnicode(display, device, c))
      return e;
    jixDelay(display, static_cast<uint32_t>(record->parameters[jixParamTextDelay]));
  }
  return nullptr;
}

Error jixEnterHotkey(Display *display, unsigned device, const char *text) {
  JixDisplay *record;
  if (Error e = jixStartFakeInput(display, &record))
    return e;
  jixTrace(display, "Entering %s hotkey '%s'...", jixTranslateDevice(display, device), text);
  XHotkey hotkey;
  if (Error e = string2XHotkey(text, display, &hotkey))
    return e;
  unsigned modifiers = hotkey.modifiers & jixAnyModifiers ? 0 : hotkey.modifiers;
  if (Error e = jixSetModifiers(display, device, modifiers, record->modifierKeyCounts))
    return e;
  if (hotkey.keycode && !isNoHotkey(&hotkey)) {
    if (Error e = jixPressKey(display, device, hotkey.keycode))
      return e;
    jixDelay(display, static_cast<uint32_t>(record->parameters[jixParamKeysymDelay]));
    if (Error e = jixReleaseKey(display, device, hotkey.keycode))
      return e;
  }
  if (Error e = jixSetModifiers(display, device, 0, record->modifierKeyCounts))
    return e;
  jixCount(jixCountHotkeys);
  return nullptr;
}

Error string2XHotkey(const char *text, Display *display, XHotkey *hotkey) {
  if (!text || !*text || strcasecmp(text, "none") == 0) {
    *hotkey = XHotkey{0, jixNoHotkeyKey};
    return nullptr;
  }
  XHotkey parsed{0, 0};
  for (const char *at = text; *at;) {
    if (!isalnum(static_cast<unsigned char>(*at)) && *at != '_') {
      ++at;
      continue;
    }
    const char *start = at;
    while (isalnum(static_cast<unsigned char>(*at)) || *at == '_')
      ++at;
    std::string word(start, at);
    if (unsigned bits = jixStringToModifiers(display, jixKeyboardDevice, word.c_str())) {
      parsed.modifiers |= bits;
      continue;
    }
    KeySym keysym = jixRetranslateKeysym(word.c_str());
    unsigned keycode = keysym ? jixKeysymToKeycode(display, jixKeyboardDevice, keysym) : 0;
    if (!keycode)
      return newError("Display %s has no %s key for hotkey '%s'", describeXDisplay(display),
                      keysym ? jixTranslateKeysym(keysym) : word.c_str(), text);
    if (jixIsModifierKeysym(keysym))
      parsed.modifiers |= jixKeycodeToModifiers(display, jixKeyboardDevice, keycode);
    else
      parsed.keycode = keycode;
  }
  *hotkey = parsed;
  return nullptr;
}

int xHotkey2string(Display *display, const XHotkey *hotkey, char *text) {
  static const struct {
    unsigned bit;
    const char *word;
  } words[] = {{ControlMask, "Control "}, {ShiftMask, "Shift "}, {LockMask, "Lock "},
               {Mod1Mask, "Mod1 "},       {Mod2Mask, "Mod2 "},   {Mod3Mask, "Mod3 "},
               {Mod4Mask, "Mod4 "},       {Mod5Mask, "Mod5 "}};
  std::string out;
  for (const auto &w : words)
    if (hotkey->modifiers & w.bit)
      out += w.word;
  if (hotkey->keycode && !isNoHotkey(hotkey)) {
    KeySym keysym = jixLookupKeysym(display, hotkey->keycode, hotkey->modifiers & lowModifiers);
    const char *name = keysym ? XKeysymToString(keysym) : nullptr;
    if (!name)
      return 0;
    size_t at = out.size();
    out += name;
    out[at] = static_cast<char>(toupper(static_cast<unsigned char>(out[at])));
  } else if (out.empty()) {
    out = "none";
  } else {
    out.pop_back();
  }
  memcpy(text, out.c_str(), out.size() + 1);
  return 1;
}

int isXHotkeyInEvent(const XHotkey *hotkey, Display *display, unsigned keycode, unsigned state) {
  unsigned low = state & lowModifiers;
  auto matches = [&](unsigned s) {
    return hotkey->modifiers == jixAnyModifiers || hotkey->modifiers == s ||
           hotkey->modifiers == lockFree(display, s);
  };
  if (hotkey->keycode) {
    if (isNoHotkey(hotkey) || hotkey->keycode != keycode)
      return 0;
    return matches(low);
  }
  if (matches(low))
    return 1;
  unsigned own = jixKeycodeToModifiers(display, jixKeyboardDevice, keycode);
  if (!own || !isModifierKey(display, keycode))
    return 0;
  return hotkey->modifiers == (low | own) || hotkey->modifiers == lockFree(display, low | own);
}

int installXHotkey(Display *display, int screen, const XHotkey *hotkey) {
  if (isNoHotkey(hotkey))
    return 1;
  ignoreXErrors(display);
  forEachGrab(display, screen, hotkey, [&](unsigned keycode, unsigned modifiers, Window root) {
    XGrabKey(display, static_cast<int>(keycode), modifiers, root, True, GrabModeAsync,
             GrabModeAsync);
  });
  XSync(display, False);
  return unignoreXErrors() ? 0 : 1;
}

void uninstallXHotkey(Display *display, int screen, const XHotkey *hotkey) {
  if (isNoHotkey(hotkey))
    return;
  forEachGrab(display, screen, hotkey, [&](unsigned keycode, unsigned modifiers, Window root) {
    XUngrabKey(display, static_cast<int>(keycode), modifiers, root);
  });
}

Error jixEnableShortcut(Display *display, int screen, const char *text,
                        JixShortcutCallback callback, uintptr_t data) {
  JixDisplay *record = jixStartedRecord(display);
  if (!record)
    return jixError(display, "Can't start");
  JixShortcut *entry = nullptr;
  for (JixShortcut &e : record->shortcuts)
    if (!e.callback) {
      entry = &e;
      break;
    }
  if (!entry) {
    logUNE();
    return nullptr;
  }
  XHotkey hotkey;
  if (Error e = string2XHotkey(text, display, &hotkey))
    return e;
  if (!installXHotkey(display, screen, &hotkey)) {
    // Take back the grabs that were made; another client's stay its own.
    uninstallXHotkey(display, screen, &hotkey);
    jixFlushIfWanted(record);
    return newError("Hotkey '%s' is already occupied on %s", text, describeXDisplay(display));
  }
  *entry = JixShortcut{hotkey, callback, data};
  return nullptr;
}

void jixDisableShortcut(Display *display, JixShortcutCallback callback) {
  JixDisplay *record = findJixDisplay(display);
  if (!record || !callback)
    return;
  for (JixShortcut &entry : record->shortcuts)
    if (entry.callback == callback) {
      uninstallXHotkey(display, jixAllScreens, &entry.hotkey);
      entry = JixShortcut{};
    }
  jixFlushIfWanted(record);
}

int jixShortcutOnKeyPress(Display *display, Window, unsigned keycode, unsigned state) {
  JixDisplay *record = findJixDisplay(display);
  for (int i = 0; record && i < jixShortcutCount; ++i) {
    JixShortcut &entry = record->shortcuts[i];
    if (entry.callback && isXHotkeyInEvent(&entry.hotkey, display, keycode, state)) {
      entry.callback(display, entry.data);
      return 1;
    }
  }
  return 0;
}

int jixShortcutOnButtonPress(Display *display) {
  jixStartedRecord(display);
  return 0;
}
