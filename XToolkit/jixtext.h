// The remote-control library's text entry, hotkeys and shortcuts: text
// typed as keysyms (jixkeys.h), hotkeys written as words ("Control Alt
// Delete", "Ctrl+Shift+F5") parsed into modifiers and a key, grabbed on
// root windows with every combination of the lock modifiers, matched
// against key events, and bound to callbacks in the record's table of
// twenty shortcuts.
//
// Ownership: the shortcut table lives in the display's record
// (jixdisplay.h); jixStop disables every shortcut, and the display's close
// takes the grabs with it. Hotkey texts are the caller's buffers. Calls on
// one display come from one thread; text entry sleeps on it between keys.
#pragma once

#include "XToolkit/jixdisplay.h"

// Screen argument for every screen of the display.
constexpr int jixAllScreens = -2;

Error jixEnterKeysym(Display *display, unsigned device, KeySym keysym);
KeySym jixUnicode2keysym(uint32_t codePoint);
// Advances *text past one code point; 0 at the end or for a malformed one.
uint32_t jixNextUnicodeFromUTF8(const char **text);
Error jixPressUnicode(Display *display, unsigned device, uint32_t codePoint);
Error jixReleaseUnicode(Display *display, unsigned device, uint32_t codePoint);
Error jixEnterUnicode(Display *display, unsigned device, uint32_t codePoint);
Error jixEnterLatin1(Display *display, unsigned device, const char *text);
Error jixEnterUTF8(Display *display, unsigned device, const char *text);
Error jixEnterHotkey(Display *display, unsigned device, const char *text);

Error string2XHotkey(const char *text, Display *display, XHotkey *hotkey);
// 1, or 0 when the hotkey's key yields no keysym; `text` must hold the
// whole text (16 bytes per modifier and a keysym name are always enough).
int xHotkey2string(Display *display, const XHotkey *hotkey, char *text);
int isXHotkeyInEvent(const XHotkey *hotkey, Display *display, unsigned keycode, unsigned state);
int installXHotkey(Display *display, int screen, const XHotkey *hotkey);
void uninstallXHotkey(Display *display, int screen, const XHotkey *hotkey);

Error jixEnableShortcut(Display *display, int screen, const char *text,
                        JixShortcutCallback callback, uintptr_t data);
void jixDisableShortcut(Display *display, JixShortcutCallback callback);
int jixShortcutOnKeyPress(Display *display, Window ignored, unsigned keycode, unsigned state);
int jixShortcutOnButtonPress(Display *display);
