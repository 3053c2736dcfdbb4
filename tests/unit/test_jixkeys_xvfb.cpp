// The remote-control library's keysyms, modifiers, keyboard settings, text
// entry and hotkeys against a real Xvfb: lookups checked against the
// server's keymap as xmodmap shows it, text typed into another client's
// window and read back there as characters, and hotkey grabs probed by
// another connection.
#include "python_client.h"
#include "xserver_fixture.h"

#include "Base/logging.h"
#include "XToolkit/jixinput.h"
#include "XToolkit/jixkeys.h"
#include "XToolkit/jixtext.h"
#include "XToolkit/xtarget.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <map>
#include <sstream>

namespace {

std::string run(const std::string &command) {
  std::string out;
  if (FILE *p = popen(command.c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, p))
      out += buffer;
    pclose(p);
  }
  return out;
}

// Prints, for each key press in its focused window, the code point of the
// character the press stands for under the core keyboard rules (the
// second keysym with Shift, the first one without), following keymap
// changes as a well-behaved client does.
const char *typingReceiver = R"(
import sys
from Xlib import X, XK, display
d = display.Display(sys.argv[1])
s = d.screen()
w = s.root.create_window(0, 0, 400, 300, 0, s.root_depth, override_redirect=True,
    event_mask=X.KeyPressMask | X.ExposureMask)
w.map()
while d.next_event().type != X.Expose:
    pass
w.set_input_focus(X.RevertToParent, X.CurrentTime)
w.warp_pointer(100, 100)
d.sync()
print('ready', flush=True)
while True:
    e = d.next_event()
    if e.type == X.MappingNotify:
        d.refresh_keyboard_mapping(e)
    elif e.type == X.KeyPress:
        k0 = d.keycode_to_keysym(e.detail, 0)
        k1 = d.keycode_to_keysym(e.detail, 1) or k0
        k = k1 if e.state & X.ShiftMask else k0
        if 0xffe1 <= k <= 0xffee:
            continue
        if k >= 0x1000000:
            c = k - 0x1000000
        elif k == 0x20ac:
            c = 0x20ac
        elif 0x20 <= k <= 0xff:
            c = k
        else:
            c = -k
        print('%x' % c, flush=True)
)";

// Which modifier row holds each keysym, as xmodmap -pm prints the map.
std::map<std::string, unsigned> modifierRowsOf(const std::string &name) {
  std::map<std::string, unsigned> rows;
  std::istringstream lines(run("xmodmap -display " + name + " -pm"));
  const char *rowNames[] = {"shift", "lock", "control", "mod1", "mod2", "mod3", "mod4", "mod5"};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string row, word;
    words >> row;
    for (unsigned m = 0; m < 8; ++m)
      if (row == rowNames[m])
        while (words >> word)
          if (word[0] != '(')
            rows[word] |= 1u << m;
  }
  return rows;
}

std::vector<KeySym> keymap(Display *display) {
  int minKey, maxKey, per = 0;
  XDisplayKeycodes(display, &minKey, &maxKey);
  KeySym *map = XGetKeyboardMapping(display, static_cast<KeyCode>(minKey), maxKey - minKey + 1, &per);
  std::vector<KeySym> out(map, map + (maxKey - minKey + 1) * per);
  XFree(map);
  return out;
}

// The first keycode whose row holds the keysym, as the server keeps it.
unsigned serverKeycodeOf(Display *display, KeySym keysym) {
  int minKey, maxKey, per = 0;
  XDisplayKeycodes(display, &minKey, &maxKey);
  std::vector<KeySym> map = keymap(display);
  per = static_cast<int>(map.size()) / (maxKey - minKey + 1);
  for (int k = minKey; k <= maxKey; ++k)
    for (int i = 0; i < per; ++i)
      if (map[static_cast<size_t>((k - minKey) * per + i)] == keysym)
        return static_cast<unsigned>(k);
  return 0;
}

bool keyDown(Display *display, unsigned keycode) {
  char keys[32];
  XQueryKeymap(display, keys);
  return (keys[keycode / 8] >> (keycode % 8)) & 1;
}

unsigned pointerState(Display *display) {
  Window root, child;
  int x, y, wx, wy;
  unsigned mask = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &wx, &wy, &mask);
  return mask & 0xFF;
}

// Whether another connection may grab the key with these modifiers on
// every screen (it may not while someone else holds that grab).
bool canGrab(Display *other, unsigned keycode, unsigned modifiers) {
  ignoreXErrors(other);
  for (int s = 0; s < ScreenCount(other); ++s)
    XGrabKey(other, static_cast<int>(keycode), modifiers, RootWindow(other, s), True,
             GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  bool free = unignoreXErrors() == 0;
  for (int s = 0; s < ScreenCount(other); ++s)
    XUngrabKey(other, static_cast<int>(keycode), modifiers, RootWindow(other, s));
  XSync(other, False);
  return free;
}

// The next key press on the display; false when none comes in a while.
bool nextKeyPress(Display *display, XEvent *event) {
  for (;;) {
    while (XPending(display)) {
      XNextEvent(display, event);
      if (event->type == KeyPress)
        return true;
    }
    pollfd entry{ConnectionNumber(display), POLLIN, 0};
    if (poll(&entry, 1, 10000) <= 0)
      return false;
  }
}

std::vector<uintptr_t> called;
void recordCall(Display *, uintptr_t data) { called.push_back(data); }

class JixKeysOnXvfb : public XvfbSuite {
protected:
  void SetUp() override {
    XSetErrorHandler(onXCoreError);
    display = XOpenDisplay(xvfb->name.c_str());
    other = XOpenDisplay(xvfb->name.c_str());
    ASSERT_NE(display, nullptr);
    ASSERT_NE(other, nullptr);
  }
  void TearDown() override {
    if (display)
      XCloseDisplay(display);
    if (other)
      XCloseDisplay(other);
  }
  Display *display = nullptr;
  Display *other = nullptr;
};

} // namespace

TEST(JixText, CodePointsBecomeKeysymsAndUtf8IsReadOrRefused) {
  struct {
    uint32_t code;
    KeySym keysym;
  } keysyms[] = {{8, XK_BackSpace}, {9, XK_Tab},   {10, XK_Return},       {11, XK_Clear},
                 {'a', XK_a},       {0xE9, XK_eacute}, {0x20AC, XK_EuroSign}, {0x263A, 0x100263A}};
  for (const auto &c : keysyms)
    EXPECT_EQ(jixUnicode2keysym(c.code), c.keysym) << c.code;
  struct {
    const char *bytes;
    uint32_t code;
    size_t advance;
  } utf8[] = {
      {"A", 'A', 1},           {"\xC2\xA9", 0xA9, 2},          {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4}, {"\xC1\x81", 0, 1},   {"\xE2\x28\xA1", 0, 1},
      {"", 0, 0},
  };
  for (const auto &c : utf8) {
    const char *at = c.bytes;
    EXPECT_EQ(jixNextUnicodeFromUTF8(&at), c.code) << c.bytes;
    EXPECT_EQ(static_cast<size_t>(at - c.bytes), c.advance) << c.bytes;
  }
}

TEST(JixKeysyms, NamesRoundTripAndTheWalkFollowsTheKeysymSet) {
  struct {
    KeySym keysym;
    const char *name;
  } names[] = {{NoSymbol, "NoSymbol"}, {XK_a, "a"}, {XK_Return, "Return"}, {0x1E9E, "Ssharp"},
               {0x1234, "0x1234"}};
  for (const auto &c : names) {
    EXPECT_STREQ(jixTranslateKeysym(c.keysym), c.name);
    if (c.keysym && c.keysym != 0x1E9E) {
      EXPECT_EQ(jixRetranslateKeysym(c.name), c.keysym) << c.name;
    }
  }
  EXPECT_EQ(jixRetranslateKeysym("return"), static_cast<KeySym>(XK_Return));
  EXPECT_EQ(jixRetranslateKeysym("nosuchkeysym"), static_cast<KeySym>(NoSymbol));
  EXPECT_EQ(_jixNextKeysym(0), 32u);
  EXPECT_EQ(_jixNextKeysym(XK_asciitilde), static_cast<KeySym>(XK_nobreakspace));
  EXPECT_EQ(_jixNextKeysym(XK_BackSpace - 1), static_cast<KeySym>(XK_BackSpace));
  EXPECT_EQ(_jixNextKeysym(XK_Delete), 0xFFFFFFu);
}

TEST_F(JixKeysOnXvfb, LookupsAgreeWithTheServersKeymap) {
  std::map<std::string, unsigned> rows = modifierRowsOf(xvfb->name);
  ASSERT_FALSE(rows.empty());
  // Keycodes: letters, shifted symbols, modifier keysyms, function keys.
  for (KeySym keysym : {XK_a, XK_A, XK_exclam, XK_1, XK_Return, XK_Delete, XK_F5, XK_Shift_R,
                        XK_Control_L, XK_Num_Lock}) {
    unsigned keycode = jixKeysymToKeycode(display, jixKeyboardDevice, keysym);
    EXPECT_EQ(keycode, serverKeycodeOf(display, keysym)) << XKeysymToString(keysym);
    std::string name = XKeysymToString(keysym);
    EXPECT_EQ(jixKeysymToModifiers(display, jixKeyboardDevice, keysym), rows[name]) << name;
  }
  unsigned a = serverKeycodeOf(display, XK_a);
  EXPECT_EQ(jixKeycodeToKeysym(display, jixKeyboardDevice, a), static_cast<KeySym>(XK_a));
  EXPECT_EQ(jixKeysToKeysym(display, jixKeyboardDevice, a, ShiftMask, true),
            static_cast<KeySym>(XK_A));
  // The release hands back what the press gave, whatever its state.
  EXPECT_EQ(jixKeysToKeysym(display, jixKeyboardDevice, a, 0, false), static_cast<KeySym>(XK_A));
  EXPECT_EQ(jixKeysToKeysym(display, jixKeyboardDevice, a, 0, false), static_cast<KeySym>(XK_a));
  // Modifier names, mapped through the keysyms the server puts on rows.
  struct {
    const char *name;
    unsigned bits;
  } modifierNames[] = {{"ctrl", ControlMask}, {"SHFT", ShiftMask}, {"mod3", Mod3Mask},
                       {"Alt", rows["Alt_L"]}, {"AltGr", rows["Mode_switch"]},
                       {"Meta", rows["Meta_L"]}, {"Super", rows["Super_L"]},
                       {"Hyper", rows["Hyper_L"]}, {"Delete", 0}};
  for (const auto &c : modifierNames)
    EXPECT_EQ(jixStringToModifiers(display, jixKeyboardDevice, c.name), c.bits) << c.name;
  EXPECT_EQ(jixGetLockModifiers(display, jixKeyboardDevice),
            static_cast<unsigned>(LockMask) | rows["Caps_Lock"] | rows["Num_Lock"]);
  // The best key of a row: ISO_Level3_Shift before Mode_switch, unless
  // counts say the library pressed the other one.
  ASSERT_EQ(rows["ISO_Level3_Shift"], static_cast<unsigned>(Mod5Mask));
  ASSERT_EQ(rows["Mode_switch"], static_cast<unsigned>(Mod5Mask));
  unsigned best = jixModifierToKeycode(display, jixKeyboardDevice, 7, nullptr);
  EXPECT_EQ(jixKeycodeToKeysym(display, jixKeyboardDevice, best),
            static_cast<KeySym>(XK_ISO_Level3_Shift));
  int8_t counts[256] = {};
  counts[jixKeysymToKeycode(display, jixKeyboardDevice, XK_Mode_switch)] = 1;
  best = jixModifierToKeycode(display, jixKeyboardDevice, 7, counts);
  EXPECT_EQ(jixKeycodeToKeysym(display, jixKeyboardDevice, best),
            static_cast<KeySym>(XK_Mode_switch));
  // Counts and ranges as xdpyinfo reports them.
  std::string range = run("xdpyinfo -display " + xvfb->name + " | grep 'keycode range'");
  int minKey = 0, maxKey = 0;
  ASSERT_EQ(sscanf(range.c_str(), " keycode range: minimum %d, maximum %d", &minKey, &maxKey), 2);
  EXPECT_EQ(jixGetMinKey(display, jixKeyboardDevice), minKey);
  EXPECT_EQ(jixGetMaxKey(display, jixKeyboardDevice), maxKey);
  EXPECT_EQ(jixGetKeyCount(display, jixKeyboardDevice), maxKey - minKey + 1);
  // A keypad keysym falls back to the main key when the keypad is gone.
  unsigned enter = serverKeycodeOf(display, XK_KP_Enter);
  ASSERT_NE(enter, 0u);
  XKeyboardSettings saved;
  ASSERT_EQ(getXKeyboardSettings(display, false, &saved), nullptr);
  KeySym none = NoSymbol;
  XChangeKeyboardMapping(display, static_cast<int>(enter), 1, &none, 1);
  XSync(display, False);
  EXPECT_EQ(jixKeysymToKeycode(display, jixKeyboardDevice, XK_KP_Enter),
            serverKeycodeOf(display, XK_Return));
  ASSERT_EQ(setXKeyboardSettings(display, false, &saved), nullptr);
  freeXKeyboardSettings(&saved);
  XSync(display, False);
  EXPECT_EQ(jixKeysymToKeycode(display, jixKeyboardDevice, XK_KP_Enter), enter);
}

TEST_F(JixKeysOnXvfb, ModifiersArePressedCountedAndReleased) {
  JixDisplay *record;
  ASSERT_EQ(jixStartFakeInput(display, &record), nullptr);
  unsigned shiftL = serverKeycodeOf(display, XK_Shift_L);
  unsigned controlL = serverKeycodeOf(display, XK_Control_L);
  ASSERT_EQ(jixSetModifiers(display, jixKeyboardDevice, ShiftMask | ControlMask,
                            record->modifierKeyCounts),
            nullptr);
  EXPECT_EQ(pointerState(display), static_cast<unsigned>(ShiftMask | ControlMask));
  EXPECT_TRUE(keyDown(display, shiftL));
  EXPECT_TRUE(keyDown(display, controlL));
  EXPECT_EQ(record->modifierKeyCounts[shiftL], 1);
  EXPECT_EQ(jixGetModifiers(display, jixKeyboardDevice), static_cast<unsigned>(ShiftMask | ControlMask));
  ASSERT_EQ(jixSetModifiers(display, jixKeyboardDevice, 0, record->modifierKeyCounts), nullptr);
  EXPECT_EQ(pointerState(display), 0u);
  EXPECT_FALSE(keyDown(display, shiftL));
  EXPECT_EQ(record->modifierKeyCounts[shiftL], 0);
  EXPECT_EQ(record->modifierKeyCounts[controlL], 0);
  // A lock goes on and off by a press and release of its key.
  unsigned caps = serverKeycodeOf(display, XK_Caps_Lock);
  ASSERT_EQ(jixSetModifiers(display, jixKeyboardDevice, LockMask, nullptr), nullptr);
  EXPECT_EQ(pointerState(display), static_cast<unsigned>(LockMask));
  EXPECT_FALSE(keyDown(display, caps));
  ASSERT_EQ(jixSetModifiers(display, jixKeyboardDevice, 0, nullptr), nullptr);
  EXPECT_EQ(pointerState(display), 0u);
  // An upper-case letter: Shift, then the letter; the release undoes both.
  unsigned a = serverKeycodeOf(display, XK_a);
  ASSERT_EQ(jixPressKeysym(display, jixKeyboardDevice, XK_A), nullptr);
  EXPECT_TRUE(keyDown(display, a));
  EXPECT_EQ(pointerState(display), static_cast<unsigned>(ShiftMask));
  ASSERT_EQ(jixReleaseKeysym(display, jixKeyboardDevice, XK_A), nullptr);
  EXPECT_FALSE(keyDown(display, a));
  EXPECT_EQ(pointerState(display), 0u);
  EXPECT_EQ(record->modifierKeyCounts[shiftL], 0);
  // A modifier keysym held as such, and whole key states.
  ASSERT_EQ(jixPressKeysym(display, jixKeyboardDevice, XK_Control_L), nullptr);
  EXPECT_EQ(pointerState(display), static_cast<unsigned>(ControlMask));
  EXPECT_EQ(jixGetKeyPressed(display, jixKeyboardDevice), static_cast<KeySym>(XK_Control_L));
  ASSERT_EQ(jixReleaseKeysym(display, jixKeyboardDevice, XK_Control_L), nullptr);
  JixKeyBitmap keys = {};
  keys[a / 8] = static_cast<uint8_t>(1u << (a % 8));
  ASSERT_EQ(jixSetKeys(display, jixKeyboardDevice, keys), nullptr);
  EXPECT_EQ(jixIsKeyPressed(display, jixKeyboardDevice, a), 1);
  ASSERT_EQ(jixReleaseAllKeys(display, jixKeyboardDevice), nullptr);
  EXPECT_EQ(jixIsKeyPressed(display, jixKeyboardDevice, a), 0);
  EXPECT_EQ(jixGetKeyPressed(display, jixKeyboardDevice), static_cast<KeySym>(NoSymbol));
}

TEST_F(JixKeysOnXvfb, KeyboardSettingsAreReadAndRestored) {
  XKeyboardSettings before;
  ASSERT_EQ(getXKeyboardSettings(display, true, &before), nullptr);
  std::vector<KeySym> mapBefore = keymap(display);
  // Change the mapping of a key, the modifier map, the bell and the repeat.
  unsigned a = serverKeycodeOf(display, XK_a);
  KeySym swapped[2] = {XK_b, XK_B};
  XChangeKeyboardMapping(display, static_cast<int>(a), 2, swapped, 1);
  XModifierKeymap *map = XGetModifierMapping(display);
  for (int i = 0; i < map->max_keypermod; ++i)
    map->modifiermap[4 * map->max_keypermod + i] = 0; // mod2 empty
  ASSERT_EQ(XSetModifierMapping(display, map), MappingSuccess);
  XFreeModifiermap(map);
  XKeyboardControl values{};
  values.bell_percent = before.control.bell_percent == 20 ? 30 : 20;
  values.key_click_percent = before.control.key_click_percent == 40 ? 50 : 40;
  values.key = static_cast<int>(a);
  values.auto_repeat_mode = AutoRepeatModeOff;
  XChangeKeyboardControl(display, KBBellPercent | KBKeyClickPercent | KBKey | KBAutoRepeatMode,
                         &values);
  XSync(display, False);
  XKeyboardSettings changed;
  ASSERT_EQ(getXKeyboardSettings(display, false, &changed), nullptr);
  EXPECT_NE(changed.control.bell_percent, before.control.bell_percent);
  EXPECT_NE(keymap(display), mapBefore);
  freeXKeyboardSettings(&changed);

  ASSERT_EQ(setXKeyboardSettings(display, true, &before), nullptr);
  XSync(display, False);
  XKeyboardSettings after;
  ASSERT_EQ(getXKeyboardSettings(display, true, &after), nullptr);
  EXPECT_EQ(keymap(display), mapBefore);
  ASSERT_EQ(after.modifierMap->max_keypermod, before.modifierMap->max_keypermod);
  EXPECT_EQ(memcmp(after.modifierMap->modifiermap, before.modifierMap->modifiermap,
                   static_cast<size_t>(8 * before.modifierMap->max_keypermod)),
            0);
  EXPECT_EQ(after.control.bell_percent, before.control.bell_percent);
  EXPECT_EQ(after.control.key_click_percent, before.control.key_click_percent);
  EXPECT_EQ(after.control.bell_pitch, before.control.bell_pitch);
  EXPECT_EQ(after.control.global_auto_repeat, before.control.global_auto_repeat);
  EXPECT_EQ(memcmp(after.control.auto_repeats, before.control.auto_repeats, 32), 0);
  EXPECT_EQ(memcmp(after.keys, before.keys, 32), 0);
  // The library's own lookups follow the restored modifier map.
  EXPECT_EQ(jixKeysymToModifiers(display, jixKeyboardDevice, XK_Num_Lock),
            modifierRowsOf(xvfb->name)["Num_Lock"]);
  EXPECT_NE(jixKeysymToModifiers(display, jixKeyboardDevice, XK_Num_Lock), 0u);
  freeXKeyboardSettings(&after);
  freeXKeyboardSettings(&before);
  EXPECT_EQ(before.keysyms, nullptr);
}

TEST_F(JixKeysOnXvfb, TypedTextLandsAsThoseCharactersAndTheKeymapComesBack) {
  PythonClient receiver;
  ASSERT_TRUE(receiver.start(typingReceiver, {xvfb->name}));
  ASSERT_EQ(receiver.line(), "ready");
  std::vector<KeySym> mapBefore = keymap(display);
  ASSERT_EQ(jixSetInt(display, jixParamKeysymDelay, 5), nullptr);
  ASSERT_EQ(jixSetInt(display, jixParamTextDelay, 5), nullptr);
  // Mixed case, digits, shifted symbols, and characters the keyboard lacks.
  const char32_t expected[] = U"aZ9 !@~xY\u00e9\u00df\u20ac\u263a\u00e9.";
  const auto *typed = reinterpret_cast<const char *>(u8"aZ9 !@~xY\u00e9\u00df\u20ac\u263a\u00e9.");
  ASSERT_EQ(jixEnterUTF8(display, jixKeyboardDevice, typed), nullptr);
  for (const char32_t *c = expected; *c; ++c) {
    char hex[16];
    snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(*c));
    EXPECT_EQ(receiver.line(), hex) << "character " << (c - expected);
  }
  EXPECT_NE(keymap(display), mapBefore); // the lacking characters were bound
  EXPECT_EQ(pointerState(display), 0u);
  ASSERT_EQ(jixStop(display), nullptr);
  EXPECT_EQ(keymap(display), mapBefore);
  EXPECT_EQ(jixKeysymToKeycode(display, jixKeyboardDevice, XK_eacute), 0u);
  // Latin-1 text byte by byte, the same way.
  ASSERT_EQ(jixEnterLatin1(display, jixKeyboardDevice, "Hi\xe9"), nullptr);
  EXPECT_EQ(receiver.line(), "48");
  EXPECT_EQ(receiver.line(), "69");
  EXPECT_EQ(receiver.line(), "e9");
  // The display's close gives the bound keycode back too.
  XCloseDisplay(display);
  display = nullptr;
  XSync(other, False);
  EXPECT_EQ(keymap(other), mapBefore);
}

TEST_F(JixKeysOnXvfb, HotkeysParsePrintAndMatchKeyEvents) {
  std::map<std::string, unsigned> rows = modifierRowsOf(xvfb->name);
  unsigned del = serverKeycodeOf(display, XK_Delete);
  unsigned a = serverKeycodeOf(display, XK_a);
  unsigned shiftL = serverKeycodeOf(display, XK_Shift_L);
  struct {
    const char *text;
    uint32_t modifiers, keycode;
  } parsed[] = {{"Ctrl+Alt+Delete", ControlMask | rows["Alt_L"], del},
                {"none", 0, jixNoHotkeyKey},
                {"", 0, jixNoHotkeyKey},
                {"shift_L control", ShiftMask | ControlMask, 0},
                {"Shift-a, b a", ShiftMask, a}};
  for (const auto &c : parsed) {
    XHotkey hotkey{9, 9};
    ASSERT_EQ(string2XHotkey(c.text, display, &hotkey), nullptr) << c.text;
    EXPECT_EQ(hotkey.modifiers, c.modifiers) << c.text;
    EXPECT_EQ(hotkey.keycode, c.keycode) << c.text;
  }
  XHotkey unused;
  Error e = string2XHotkey("Control+Nosuchkey", display, &unused);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e), "Display " + xvfb->name + " has no Nosuchkey key for hotkey "
                            "'Control+Nosuchkey'");
  struct {
    XHotkey hotkey;
    const char *text;
  } printed[] = {{{ShiftMask | ControlMask, 0}, "Control Shift"},
                 {{0, 0}, "none"},
                 {{ControlMask | Mod1Mask, del}, "Control Mod1 Delete"},
                 {{ShiftMask, a}, "Shift A"},
                 {{0, a}, "A"}};
  for (const auto &c : printed) {
    char text[128];
    ASSERT_EQ(xHotkey2string(display, &c.hotkey, text), 1);
    EXPECT_STREQ(text, c.text);
  }
  unsigned numLock = rows["Num_Lock"];
  struct {
    XHotkey hotkey;
    unsigned keycode, state;
    int in;
  } events[] = {
      {{ControlMask, a}, a, ControlMask, 1},
      {{ControlMask, a}, a, ControlMask | LockMask, 1},
      {{ControlMask, a}, a, ControlMask | numLock, 1},
      {{ControlMask, a}, a, ControlMask | ShiftMask, 0},
      {{ControlMask, a}, del, ControlMask, 0},
      {{jixAnyModifiers, a}, a, Mod4Mask | ShiftMask, 1},
      {{0, jixNoHotkeyKey}, jixNoHotkeyKey, 0, 0},
      {{ControlMask | ShiftMask, 0}, shiftL, ControlMask, 1},
      {{ControlMask | ShiftMask, 0}, a, ControlMask, 0},
  };
  for (const auto &c : events)
    EXPECT_EQ(isXHotkeyInEvent(&c.hotkey, display, c.keycode, c.state), c.in)
        << c.hotkey.modifiers << " " << c.keycode << " " << c.state;
}

TEST_F(JixKeysOnXvfb, ShortcutsGrabWithEveryLockReachTheirCallbackAndGoAtStop) {
  std::map<std::string, unsigned> rows = modifierRowsOf(xvfb->name);
  unsigned alt = rows["Alt_L"];
  unsigned numLock = rows["Num_Lock"];
  // Not a function key: with Control and Alt those switch terminals.
  unsigned hKey = serverKeycodeOf(display, XK_h);
  unsigned f6 = serverKeycodeOf(display, XK_F6);
  called.clear();
  ASSERT_EQ(jixEnableShortcut(display, jixAllScreens, "Control+Alt+h", recordCall, 7), nullptr);
  XSync(display, False);
  // Four grabs per screen: with no lock, Caps Lock, Num Lock and both.
  for (unsigned locks : {0u, static_cast<unsigned>(LockMask), numLock, LockMask | numLock})
    EXPECT_FALSE(canGrab(other, hKey, ControlMask | alt | locks)) << locks;
  EXPECT_TRUE(canGrab(other, hKey, ControlMask | alt | ShiftMask));
  EXPECT_TRUE(canGrab(other, hKey, ControlMask));

  // The hotkey typed from elsewhere reaches this display and its callback.
  ASSERT_EQ(jixEnterHotkey(other, jixKeyboardDevice, "Ctrl Alt H"), nullptr);
  XSync(other, False);
  XEvent event;
  ASSERT_TRUE(nextKeyPress(display, &event));
  EXPECT_EQ(event.xkey.keycode, hKey);
  EXPECT_EQ(jixShortcutOnKeyPress(display, 0, event.xkey.keycode, event.xkey.state), 1);
  EXPECT_EQ(called, std::vector<uintptr_t>{7});
  EXPECT_EQ(jixShortcutOnKeyPress(display, 0, f6, event.xkey.state), 0);
  EXPECT_EQ(pointerState(other), 0u);

  // A hotkey another client holds is refused and takes no entry.
  for (int s = 0; s < ScreenCount(other); ++s)
    XGrabKey(other, static_cast<int>(f6), ControlMask | ShiftMask, RootWindow(other, s), True,
             GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  Error e = jixEnableShortcut(display, jixAllScreens, "Ctrl+Shift+F6", recordCall, 8);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e), "Hotkey 'Ctrl+Shift+F6' is already occupied on " + xvfb->name);
  JixDisplay *record = findJixDisplay(display);
  int used = 0;
  for (const JixShortcut &entry : record->shortcuts)
    used += entry.callback != nullptr;
  EXPECT_EQ(used, 1);
  for (int s = 0; s < ScreenCount(other); ++s)
    XUngrabKey(other, static_cast<int>(f6), ControlMask | ShiftMask, RootWindow(other, s));
  XSync(other, False);
  // The refused one left none of its lock combinations grabbed either.
  EXPECT_TRUE(canGrab(other, f6, ControlMask | ShiftMask | LockMask));

  ASSERT_EQ(jixStop(display), nullptr);
  XSync(display, False);
  for (unsigned locks : {0u, static_cast<unsigned>(LockMask), numLock, LockMask | numLock})
    EXPECT_TRUE(canGrab(other, hKey, ControlMask | alt | locks)) << locks;
  EXPECT_EQ(jixShortcutOnKeyPress(display, 0, hKey, ControlMask | alt), 0);
}

TEST_F(JixKeysOnXvfb, KeyEventsModifierMapsAndSettingsCopiedToAnotherServer) {
  // Which character a key event carries, by the keymap.
  XKeyEvent event{};
  event.display = display;
  event.keycode = serverKeycodeOf(display, XK_a);
  EXPECT_EQ(jixIsCharInKeyEvent('a', &event), 1);
  EXPECT_EQ(jixIsCharInKeyEvent('A', &event), 1);
  EXPECT_EQ(jixIsCharInKeyEvent('b', &event), 0);
  // The keypad's third keysym counts only with the mode switch held;
  // a function key from F11 on counts by itself.
  std::map<std::string, unsigned> rows = modifierRowsOf(xvfb->name);
  unsigned keypad = serverKeycodeOf(display, XK_KP_Delete);
  EXPECT_EQ(jixIsSolarisModeSwitch(display, keypad, rows["Mode_switch"]), 1);
  EXPECT_EQ(jixIsSolarisModeSwitch(display, keypad, 0), 0);
  EXPECT_EQ(jixIsSolarisModeSwitch(display, serverKeycodeOf(display, XK_F11), 0), 1);
  EXPECT_EQ(jixIsSolarisModeSwitch(display, serverKeycodeOf(display, XK_F5), 0), 0);
  // Moved keycodes that leave the range are cleared.
  XModifierKeymap *map = XNewModifiermap(2);
  map->modifiermap[0] = 10;
  map->modifiermap[1] = 250;
  map->modifiermap[2] = 0;
  XModifierKeymap *copy = jixDuplicateModifierMap(map);
  jixTransformModifierMap(display, copy, 10);
  EXPECT_EQ(copy->modifiermap[0], 20);
  EXPECT_EQ(copy->modifiermap[1], 0);
  EXPECT_EQ(copy->modifiermap[2], 0);
  EXPECT_EQ(map->modifiermap[1], 250); // the original is untouched
  XFreeModifiermap(copy);
  XFreeModifiermap(map);

  // A second server whose keymap and bell differ takes this one's.
  TestXvfb second;
  ASSERT_TRUE(second.start());
  Display *there = XOpenDisplay(second.name.c_str());
  ASSERT_NE(there, nullptr);
  unsigned a = serverKeycodeOf(there, XK_a);
  KeySym swapped[2] = {XK_q, XK_Q};
  XChangeKeyboardMapping(there, static_cast<int>(a), 2, swapped, 1);
  XKeyboardControl values{};
  XKeyboardState here;
  XGetKeyboardControl(display, &here);
  values.bell_percent = here.bell_percent == 20 ? 30 : 20;
  XChangeKeyboardControl(there, KBBellPercent, &values);
  XSync(there, False);
  EXPECT_NE(keymap(there), keymap(display));
  ASSERT_EQ(copyXKeyboardSettings(display, there), nullptr);
  XSync(there, False);
  EXPECT_EQ(keymap(there), keymap(display));
  XKeyboardState copied;
  XGetKeyboardControl(there, &copied);
  EXPECT_EQ(copied.bell_percent, here.bell_percent);
  EXPECT_EQ(copyXKeyboardSettings(display, display), nullptr);
  XCloseDisplay(there);
}
