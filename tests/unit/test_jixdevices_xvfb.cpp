// The remote-control library's input devices against a real Xvfb, whose
// XInput devices are its core pointer and keyboard (2, 3), XTEST's pointer
// and keyboard (4, 5) and its own mouse and keyboard (6, 7): the lists and
// their conversion, the device bits of the start and the mouse-off
// property, switching the devices off and on, device events, grabs,
// focus, a touch, and the hand-built XInput requests, each checked through
// another connection to the server.
#include "xserver_fixture.h"

#include "XToolkit/jixdevices.h"
#include "XToolkit/jixinput.h"
#include "XToolkit/xtarget.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr unsigned corePointer = 2, coreKeyboard = 3, xtestPointer = 4, xtestKeyboard = 5, mouse = 6,
                   keyboard = 7;

class JixDevicesOnXvfb : public XvfbSuite {
protected:
  Display *display = nullptr, *observer = nullptr;

  void SetUp() override {
    display = XOpenDisplay(xvfb->name.c_str());
    observer = XOpenDisplay(xvfb->name.c_str());
    ASSERT_NE(display, nullptr);
    ASSERT_NE(observer, nullptr);
    XSetErrorHandler(onXCoreError);
  }
  void TearDown() override {
    for (Display *d : {display, observer})
      if (d)
        XCloseDisplay(d);
  }
  // A device's "Device Enabled" as another client reads it.
  int enabled(unsigned device) {
    Atom atom = XInternAtom(observer, "Device Enabled", True);
    XDevice handle{};
    handle.device_id = device;
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char *data = nullptr;
    if (XGetDeviceProperty(observer, &handle, atom, 0, 1, False, AnyPropertyType, &type, &format, &items,
                           &after, &data) != Success ||
        !data)
      return -1;
    int value = data[0];
    XFree(data);
    return value;
  }
  void pointerAt(int *x, int *y) {
    Window root, child;
    int wx, wy;
    unsigned mask;
    XQueryPointer(observer, DefaultRootWindow(observer), &root, &child, x, y, &wx, &wy, &mask);
  }
  // Another client's XTEST click, which Xvfb makes with its XTEST pointer.
  void clickElsewhere() {
    XTestFakeButtonEvent(observer, 1, True, 0);
    XTestFakeButtonEvent(observer, 1, False, 0);
    XSync(observer, False);
  }
};

} // namespace

TEST_F(JixDevicesOnXvfb, DevicesAreListedConvertedAndFoundByName) {
  int count = 0;
  JixDeviceInfo *list = jixListDevices(display, &count);
  ASSERT_NE(list, nullptr);
  int direct = 0;
  XDeviceInfo *entries = XListInputDevices(observer, &direct);
  ASSERT_EQ(count, direct);
  const struct {
    unsigned id;
    int use;
  } uses[] = {{corePointer, jixUseMasterPointer}, {coreKeyboard, jixUseMasterKeyboard},
              {xtestPointer, jixUseSlavePointer}, {xtestKeyboard, jixUseSlaveKeyboard},
              {mouse, jixUseSlavePointer},        {keyboard, jixUseSlaveKeyboard}};
  for (const auto &u : uses) {
    SCOPED_TRACE(u.id);
    const JixDeviceInfo *info = nullptr;
    for (int i = 0; i < count; ++i)
      if (list[i].id == static_cast<int>(u.id))
        info = &list[i];
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->use, u.use);
    EXPECT_EQ(info->attachment, info->id);
    EXPECT_EQ(info->enabled, 1);
    for (int i = 0; i < direct; ++i)
      if (entries[i].id == u.id) {
        EXPECT_STREQ(info->name, entries[i].name);
        EXPECT_EQ(info->classCount, entries[i].num_classes);
        if (u.id == keyboard) {
          EXPECT_EQ(getXDeviceKeys(&entries[i]), 248);
        }
        if (u.id == mouse) {
          EXPECT_EQ(getXDeviceAxes(&entries[i]), 2);
          EXPECT_GT(getXDeviceButtons(&entries[i]), 2);
          EXPECT_FALSE(hasXDeviceFocus(&entries[i]));
        }
      }
  }
  XFreeDeviceList(entries);
  EXPECT_EQ(jixQueryDevice(display, jixMouseDevice)->id, static_cast<int>(corePointer));
  EXPECT_EQ(jixQueryDevice(display, jixKeyboardDevice)->id, static_cast<int>(coreKeyboard));
  EXPECT_STREQ(jixQueryDevice(display, mouse)->name, "Xvfb mouse");
  EXPECT_EQ(jixQueryDevice(display, 99), nullptr);
  EXPECT_EQ(jixIsDevicePresent(display, jixKeyboardDevice), 1);
  EXPECT_EQ(jixIsDevicePresent(display, 99), 0);
  EXPECT_EQ(jixGetPairedDevice(display, jixMouseDevice), jixKeyboardDevice);
  unsigned found = 0;
  unsigned long before = XNextRequest(display);
  ASSERT_EQ(jixFindDeviceByName(display, "KEYBOARD", &found), nullptr);
  EXPECT_EQ(found, jixKeyboardDevice);
  EXPECT_EQ(XNextRequest(display), before); // no list needed
  ASSERT_EQ(jixFindDeviceByName(display, "xvfb MOUSE", &found), nullptr);
  EXPECT_EQ(found, mouse);
  Error e = jixFindDeviceByName(display, "nothing", &found);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e).rfind("No input device 'nothing' on display", 0), 0u) << e;
  EXPECT_EQ(jixMatchDeviceName("xvf*", "Xvfb mouse"), 1);
  EXPECT_EQ(jixMatchDeviceName("xvf", "Xvfb mouse"), 0);
  EXPECT_EQ(jixMatchDeviceName("xvf", "XVF"), 1);
}

TEST_F(JixDevicesOnXvfb, TheDeviceBitsFindThePhysicalAndNullDevicesOrReadTheMouseOffProperty) {
  ASSERT_EQ(jixStart(display, jixKeyboardDevicesCapability | jixMouseDevicesCapability), nullptr);
  JixDisplay *record = findJixDisplay(display);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->capabilities & 12, 12);
  EXPECT_EQ(record->physicalMouse, corePointer);
  EXPECT_EQ(record->nullMouse, xtestPointer); // the first of the best score
  EXPECT_EQ(record->physicalKeyboard, coreKeyboard);
  EXPECT_EQ(record->nullKeyboard, xtestKeyboard);
  unsigned physical, null;
  int relative;
  ASSERT_EQ(jixFindMouseDevices(display, &physical, &null, &relative), nullptr);
  EXPECT_EQ(relative, 1);
  // A later start takes the devices a switch wrote down.
  Atom off = XInternAtom(observer, "_VLN_MOUSE_OFF", False);
  const char text[] = "physical=2 null=6";
  XChangeProperty(observer, RootWindow(observer, 0), off, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char *>(text), sizeof text);
  XSync(observer, False);
  Display *later = XOpenDisplay(xvfb->name.c_str());
  ASSERT_NE(later, nullptr);
  ASSERT_EQ(jixStart(later, jixMouseDevicesCapability), nullptr);
  EXPECT_EQ(findJixDisplay(later)->nullMouse, mouse);
  XCloseDisplay(later);
  XDeleteProperty(observer, RootWindow(observer, 0), off);
  XSync(observer, False);
}

TEST_F(JixDevicesOnXvfb, SwitchingOffDisablesTheDevicesButXTestsAndFakeInputStillMoves) {
  ASSERT_EQ(jixDisableDevice(display, jixMouseDevice), nullptr);
  XSync(display, False);
  EXPECT_EQ(enabled(mouse), 0);
  EXPECT_EQ(enabled(xtestPointer), 1);
  EXPECT_EQ(enabled(keyboard), 1);
  EXPECT_EQ(jixIsDeviceDisabled(display, jixMouseDevice), 1);
  EXPECT_EQ(jixIsDeviceDisabled(display, jixKeyboardDevice), 0);
  EXPECT_EQ(jixIsDeviceDisabled(display, mouse), 1);
  ASSERT_EQ(jixMovePointer(display, jixMouseDevice, 0, 321, 123), nullptr);
  XSync(display, False);
  int x, y;
  pointerAt(&x, &y);
  EXPECT_EQ(x, 321);
  EXPECT_EQ(y, 123);
  ASSERT_EQ(jixEnableDevice(display, jixMouseDevice), nullptr);
  XSync(display, False);
  EXPECT_EQ(enabled(mouse), 1);
  // Both at once.
  ASSERT_EQ(jixDisableInput(display), nullptr);
  XSync(display, False);
  EXPECT_EQ(enabled(mouse), 0);
  EXPECT_EQ(enabled(keyboard), 0);
  EXPECT_EQ(jixIsInputDisabled(display), 1);
  ASSERT_EQ(jixEnableInput(display), nullptr);
  XSync(display, False);
  EXPECT_EQ(enabled(mouse), 1);
  EXPECT_EQ(enabled(keyboard), 1);
  EXPECT_EQ(jixIsInputDisabled(display), 0);
  EXPECT_NE(std::string(jixGetLibStatus()).find("o"), std::string::npos);
}

TEST_F(JixDevicesOnXvfb, DeviceEventsAreSelectedToldApartAndCounted) {
  // The core pointer needs no selection.
  ASSERT_EQ(jixSelectDeviceEvents(display, jixMouseDevice, jixSelectAll), nullptr);
  EXPECT_EQ(findJixDisplay(display)->selectedEventClasses[0], 0u);
  ASSERT_EQ(jixSelectDeviceEvents(display, xtestPointer, jixSelectButtonPress | jixSelectButtonRelease), nullptr);
  XSync(display, False);
  clickElsewhere();
  XEvent press, release;
  XNextEvent(display, &press);
  XNextEvent(display, &release);
  EXPECT_EQ(jixGetEventType(&press), 4);
  EXPECT_EQ(jixGetEventType(&release), 5);
  EXPECT_EQ(static_cast<XDeviceButtonEvent *>(static_cast<void *>(&press))->deviceid, xtestPointer);
  ASSERT_EQ(jixUnselectDeviceEvents(display, xtestPointer, false), nullptr);
  XEvent core{};
  core.type = KeyPress;
  core.xany.display = display;
  EXPECT_EQ(jixGetEventType(&core), 0);
  // Counting: a click during the count is two events; none after it.
  std::string command = "(sleep 0.2; DISPLAY=" + xvfb->name + " xdotool click 1) &";
  ASSERT_EQ(system(command.c_str()), 0);
  EXPECT_EQ(jixCountDeviceEvents(display, xtestPointer, 1500), 2);
  clickElsewhere();
  XSync(display, False);
  EXPECT_EQ(XEventsQueued(display, QueuedAfterFlush), 0);
}

TEST_F(JixDevicesOnXvfb, GrabsAreSeenFromAnotherClientAndTheFocusIsRead) {
  EXPECT_EQ(jixIsDeviceGrabbed(observer, mouse), 0);
  Error grabbed = jixGrabDeviceEvents(display, mouse);
  ASSERT_EQ(grabbed, nullptr) << grabbed;
  XSync(display, False);
  EXPECT_EQ(jixIsDeviceGrabbed(observer, mouse), 1);
  ASSERT_EQ(jixUngrabDeviceEvents(display, mouse), nullptr);
  XSync(display, False);
  EXPECT_EQ(jixIsDeviceGrabbed(observer, mouse), 0);
  XGrabPointer(display, DefaultRootWindow(display), True, 0, GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
  XSync(display, False);
  EXPECT_EQ(jixIsDeviceGrabbed(observer, jixMouseDevice), 1);
  XUngrabPointer(display, CurrentTime);
  XSync(display, False);
  EXPECT_EQ(jixIsDeviceGrabbed(observer, jixMouseDevice), 0);
  EXPECT_EQ(jixIsDeviceFrozen(display, jixMouseDevice), 0);
  unsigned long before = XNextRequest(display);
  EXPECT_EQ(jixIsDeviceFrozen(display, mouse), 0);
  EXPECT_EQ(XNextRequest(display), before);
  Window focus;
  int revert;
  XGetInputFocus(observer, &focus, &revert);
  EXPECT_EQ(jixGetKeyFocus(display, jixKeyboardDevice), focus);
  EXPECT_EQ(jixGetKeyFocus(display, keyboard), focus);
}

TEST_F(JixDevicesOnXvfb, ATouchPressesAndReleasesTheTouchButtonWithItsAxes) {
  ASSERT_EQ(jixSetInt(display, jixParamTouchDelay, 10), nullptr);
  XDevice *xtest = XOpenDevice(observer, xtestPointer);
  ASSERT_NE(xtest, nullptr);
  int pressType = 0;
  XEventClass pressClass = 0;
  DeviceButtonPress(xtest, pressType, pressClass);
  XSelectExtensionEvent(observer, RootWindow(observer, 0), &pressClass, 1);
  XSync(observer, False);
  ASSERT_EQ(jixSingleTouch(display, xtestPointer, 200, 100), nullptr);
  XSync(display, False);
  XEvent event;
  XNextEvent(observer, &event);
  ASSERT_EQ(event.type, pressType);
  const auto *press = static_cast<XDeviceButtonEvent *>(static_cast<void *>(&event));
  EXPECT_EQ(press->button, 1u);
  ASSERT_EQ(press->axes_count, 2);
  EXPECT_EQ(press->first_axis, 0);
  EXPECT_EQ(press->axis_data[0], 200);
  EXPECT_EQ(press->axis_data[1], 100);
  EXPECT_NE(std::string(jixGetLibStatus()).find("t"), std::string::npos);
  XCloseDevice(observer, xtest);
}

TEST_F(JixDevicesOnXvfb, HandBuiltRequestsReachTheServer) {
  JixDisplay *record = nullptr;
  ASSERT_EQ(jixStart(display, 0), nullptr);
  record = findJixDisplay(display);
  int major = record->xiMajorOpcode, wantMajor = 2, wantMinor = 2;
  ASSERT_EQ(mXIQueryVersion(display, major, &wantMajor, &wantMinor), Success);
  EXPECT_EQ(wantMajor, 2);
  EXPECT_GE(wantMinor, 2);
  EXPECT_EQ(jixToFixed1616(16384.0), 1 << 30);
  EXPECT_EQ(jixToFixed1616(-1.75), -114688);
  mXIWarpPointer(display, major, corePointer, None, RootWindow(display, 0), 0, 0, 0, 0, 400.9, 300.2);
  XSync(display, False);
  int x, y;
  pointerAt(&x, &y);
  EXPECT_EQ(x, 400);
  EXPECT_EQ(y, 300);
  Cursor cursor = XCreateFontCursor(display, 68);
  ignoreXErrors(display);
  mXIDefineCursor(display, major, corePointer, RootWindow(display, 0), cursor);
  XSync(display, False);
  EXPECT_EQ(unignoreXErrors(), 0);
  // A change of an unknown type sends nothing; a master added and removed.
  XIAnyHierarchyChangeInfo changes[2] = {};
  changes[0].type = 5;
  unsigned long before = XNextRequest(display);
  EXPECT_EQ(mXIChangeHierarchy(display, major, changes, 1), BadValue);
  EXPECT_EQ(XNextRequest(display), before);
  changes[0].add = {XIAddMaster, const_cast<char *>("zelvo"), True, True};
  ASSERT_EQ(mXIChangeHierarchy(display, major, changes, 1), Success);
  XSync(display, False);
  // XInput 1 lists the new master's XTEST devices, XInput 2 the master.
  unsigned added = 0;
  ASSERT_EQ(jixFindDeviceByName(display, "zelvo XTEST pointer", &added), nullptr);
  int count = 0, master = 0;
  XIDeviceInfo *devices = XIQueryDevice(observer, XIAllMasterDevices, &count);
  for (int i = 0; i < count; ++i)
    if (strcmp(devices[i].name, "zelvo pointer") == 0)
      master = devices[i].deviceid;
  XIFreeDeviceInfo(devices);
  ASSERT_NE(master, 0);
  changes[0].remove = {XIRemoveMaster, master, XIFloating, 0, 0};
  ASSERT_EQ(mXIChangeHierarchy(display, major, changes, 1), Success);
  XSync(display, False);
  EXPECT_NE(jixFindDeviceByName(display, "zelvo XTEST pointer", &added), nullptr);
}

TEST_F(JixDevicesOnXvfb, HintsAndTheInputGrabMarker) {
  EXPECT_EQ(jixGetDeviceControlHint(display, jixMouseDevice), nullptr);
  jixSetDeviceControlHint(display, jixMouseDevice, "to head 1");
  XSync(display, False);
  char *hint = jixGetDeviceControlHint(observer, jixMouseDevice);
  ASSERT_NE(hint, nullptr);
  EXPECT_STREQ(hint, "to head 1");
  XFree(hint);
  jixSetDeviceControlHint(display, jixMouseDevice, nullptr);
  XSync(display, False);
  EXPECT_EQ(jixGetDeviceControlHint(observer, jixMouseDevice), nullptr);
  Window w = XCreateSimpleWindow(display, RootWindow(display, 0), 0, 0, 10, 10, 0, 0, 0);
  EXPECT_EQ(jixIsInputGrabbed(observer), 0);
  jixGrabInput(display, w);
  XSync(display, False);
  EXPECT_EQ(jixIsInputGrabbed(observer), 1);
  jixUngrabInput(display, w);
  XSync(display, False);
  EXPECT_EQ(jixIsInputGrabbed(observer), 0);
}
