// The remote-control library's input devices: the display's XInput 1
// device list and the library's view of it, the physical and "null"
// pointer and keyboard, switching the core devices off and on (on servers
// with XInput 1.5 by the devices' "Device Enabled" property, XTEST's own
// devices left alone, since fake input comes from them and the server
// refuses to disable them), device-control hints and the input-grab
// marker; device event selection and counting, device grabs, focus and
// touches; and the XInput requests the XInput client library does not
// build, made in the display's request buffer.
//
// Ownership: lists and converted lists belong to the display's record
// (jixdisplay.h) and stay valid until the next call that lists again or
// the display's close; jixQueryDevice's result is one static record. Hint
// texts are X library blocks the caller frees with XFree. Calls on one
// display come from one thread.
#pragma once

#include "XToolkit/jixdisplay.h"

#include <X11/extensions/XInput2.h>

// Starting the keyboard and mouse device capabilities (jixStart).
Error jixStartKeyboardDevices(JixDisplay *record);
Error jixStartMouseDevices(JixDisplay *record);

JixDeviceInfo *jixListDevices(Display *display, int *count);
JixDeviceInfo *jixQueryDevice(Display *display, unsigned device);
int jixIsDevicePresent(Display *display, unsigned device);
unsigned jixGetPairedDevice(Display *display, unsigned device);
int jixGetDeviceProperties(Display *display);
int jixMatchDeviceName(const char *pattern, const char *name);
Error jixFindDeviceByName(Display *display, const char *name, unsigned *device);
Error jixUseDevice(Display *display, unsigned device);
Error jixUnuseDevice(Display *display, unsigned device);
Error jixFindMouseDevices(Display *display, unsigned *physical, unsigned *null, int *relative);
Error jixDisableInput(Display *display);
Error jixEnableInput(Display *display);
int jixIsInputDisabled(Display *display);
Error jixDisableDevice(Display *display, unsigned device);
Error jixEnableDevice(Display *display, unsigned device);
int jixIsDeviceDisabled(Display *display, unsigned device);
char *jixGetDeviceControlHint(Display *display, unsigned device);
void jixSetDeviceControlHint(Display *display, unsigned device, const char *text);
void jixGrabInput(Display *display, Window window);
int jixIsInputGrabbed(Display *display);
void jixUngrabInput(Display *display, Window window);

Error getXDisplayInput(Display *display, XDeviceInfo **list, int *count);
int getXDeviceKeys(const XDeviceInfo *device);
int getXDeviceButtons(const XDeviceInfo *device);
int getXDeviceAxes(const XDeviceInfo *device);
bool hasXDeviceFocus(const XDeviceInfo *device);
bool hasXDeviceProximity(const XDeviceInfo *device);

// Device event kinds and the selection bits that ask for them.
enum : unsigned {
  jixSelectChangeDevice = 2,
  jixSelectKeyPress = 4,
  jixSelectKeyRelease = 8,
  jixSelectButtonPress = 16,
  jixSelectButtonRelease = 32,
  jixSelectMotion = 64,
  jixSelectProximityIn = 128,
  jixSelectProximityOut = 256,
  jixSelectFocusIn = 512,
  jixSelectFocusOut = 1024,
  jixSelectAll = 2046,
};
// The most event classes the library keeps selected.
constexpr int jixMaxSelectedClasses = 400;

Error jixSelectDeviceEvents(Display *display, unsigned device, unsigned bits);
Error jixUnselectDeviceEvents(Display *display, unsigned device, bool keepOpen);
int jixGetEventType(const XEvent *event);
int jixCountDeviceEvents(Display *display, unsigned device, uint32_t ms);
Error jixGrabDeviceEvents(Display *display, unsigned device);
Error jixUngrabDeviceEvents(Display *display, unsigned device);
int jixIsDeviceGrabbed(Display *display, unsigned device);
int jixIsDeviceFrozen(Display *display, unsigned device);
Window jixGetKeyFocus(Display *display, unsigned device);
Error jixSingleTouch(Display *display, unsigned device, int x, int y);
Bool _jixHasNewerMotionEvent(Display *display, XEvent *event, XPointer type);
void jixRemovePointerMotionEvents(Display *display);

// Hand-built XInput requests.
int mXIChangeDeviceProperty(Display *display, int major, unsigned device, Atom property, Atom type,
                            int format, int mode, const unsigned char *data, int count);
int mXIQueryVersion(Display *display, int major, int *majorVersion, int *minorVersion);
int mXIChangeHierarchy(Display *display, int major, const XIAnyHierarchyChangeInfo *changes, int count);
int mXIWarpPointer(Display *display, int major, unsigned device, Window source, Window destination,
                   double sourceX, double sourceY, unsigned sourceWidth, unsigned sourceHeight,
                   double destinationX, double destinationY);
int mXIDefineCursor(Display *display, int major, unsigned device, Window window, Cursor cursor);
// The 16.16 fixed-point form of a value, truncated toward zero.
int32_t jixToFixed1616(double value);
