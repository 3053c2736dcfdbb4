// The remote-control library's visible aids against a real Xvfb: what the
// crosshair, the highlights and the telepointer draw, read back with xwd
// before, during and after; the window selection driven by a faked click;
// and that none of them leaves a window, a device or a grab behind.
#include "xserver_fixture.h"

#include "XToolkit/jixpointer.h"
#include "XToolkit/jixscreen.h"
#include "XToolkit/xtarget.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

std::string run(const std::string &command) {
  std::string out;
  if (FILE *p = popen(command.c_str(), "r")) {
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
      out.append(buffer, n);
    pclose(p);
  }
  return out;
}

unsigned childCount(Display *display, Window window) {
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  XQueryTree(display, window, &root, &parent, &children, &count);
  if (children)
    XFree(children);
  return count;
}

// The names of the display's master pointers, as the server lists them.
std::vector<std::string> masterPointers(Display *display) {
  std::vector<std::string> names;
  int count = 0;
  XIDeviceInfo *devices = XIQueryDevice(display, XIAllMasterDevices, &count);
  for (int i = 0; i < count; ++i)
    if (devices[i].use == XIMasterPointer)
      names.push_back(devices[i].name);
  XIFreeDeviceInfo(devices);
  return names;
}

class JixScreenOnXvfb : public XvfbSuite {
protected:
  void SetUp() override {
    XSetErrorHandler(onXCoreError);
    display = XOpenDisplay(xvfb->name.c_str());
    other = XOpenDisplay(xvfb->name.c_str());
    ASSERT_NE(display, nullptr);
    ASSERT_NE(other, nullptr);
    rootChildren = childCount(other, RootWindow(other, 0));
  }
  void TearDown() override {
    if (display)
      XCloseDisplay(display);
    // Nothing the library made stays on the screen or holds the pointer.
    XSync(other, False);
    EXPECT_EQ(childCount(other, RootWindow(other, 0)), rootChildren);
    EXPECT_EQ(XGrabPointer(other, RootWindow(other, 0), False, ButtonPressMask, GrabModeAsync,
                           GrabModeAsync, None, None, CurrentTime),
              GrabSuccess);
    XUngrabPointer(other, CurrentTime);
    XCloseDisplay(other);
  }
  std::string screenImage(int screen = 0) {
    XSync(display, False);
    return run("xwd -root -silent -display " + xvfb->name + "." + std::to_string(screen));
  }
  // A mapped, filled window of another client, so inverting shows.
  Window paintedWindow(int x, int y, unsigned width, unsigned height, unsigned long pixel) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = pixel;
    Window w = XCreateWindow(other, RootWindow(other, 0), x, y, width, height, 0, CopyFromParent,
                             InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(other, w);
    XSync(other, False);
    return w;
  }
  Display *display = nullptr;
  Display *other = nullptr;
  unsigned rootChildren = 0;
};

} // namespace

TEST_F(JixScreenOnXvfb, CrosshairAndHighlightsUndoWhatTheyDraw) {
  Window painted = paintedWindow(100, 100, 400, 300, 0x336699);
  std::string before = screenImage();
  jixDrawCrosshair(display, RootWindow(display, 0), 200, 150);
  std::string crossed = screenImage();
  EXPECT_NE(crossed, before);
  jixDrawCrosshair(display, RootWindow(display, 0), 200, 150);
  EXPECT_EQ(screenImage(), before);

  auto start = std::chrono::steady_clock::now();
  jixHighlightPosition(display, 0, 300, 250);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(screenImage(), before);
  // Eight circles drawn and undone with their pauses.
  EXPECT_GE(took, std::chrono::milliseconds(8 * 15 + 100 + 8 * 20));
  jixHighlightGeometry(display, 0, 120, 110, 300, 200);
  EXPECT_EQ(screenImage(), before);
  // The server grab is gone: another client is served.
  EXPECT_EQ(XGrabServer(other), 1);
  XUngrabServer(other);
  XDestroyWindow(other, painted);
}

TEST_F(JixScreenOnXvfb, WindowTelepointerShowsItsPictureAndLeavesNothing) {
  ASSERT_EQ(jixStart(display, 0), nullptr);
  JixDisplay *record = findJixDisplay(display);
  // As on a server without XInput 2: the telepointer is a shaped window.
  uint32_t version = record->xiVersion;
  record->xiVersion = 0;
  JixTelepointer pointer;
  int screen = 0;
  ASSERT_EQ(jixCreateTelepointer(display, screen, "zelvo telepointer", RootWindow(display, screen),
                                 DefaultDepth(display, screen), DefaultVisual(display, screen),
                                 DefaultColormap(display, screen), 1, &pointer),
            1);
  record->xiVersion = version;
  EXPECT_EQ(pointer.kind, jixTelepointerWindow);
  EXPECT_EQ(jixIsTelepointerVisible(&pointer), 0);
  XColor red{}, white{};
  red.red = 0xFFFF;
  white.red = white.green = white.blue = 0xFFFF;
  EXPECT_EQ(jixAllocTelepointerColors(display, &pointer, &red, &white), 1);
  Window root = RootWindow(display, screen);
  Pixmap picture = XCreatePixmap(display, root, 16, 16, static_cast<unsigned>(DefaultDepth(display, screen)));
  Pixmap mask = XCreatePixmap(display, root, 16, 16, 1);
  GC gc = XCreateGC(display, picture, 0, nullptr);
  XSetForeground(display, gc, pointer.foreground);
  XFillRectangle(display, picture, gc, 0, 0, 16, 16);
  GC maskGC = XCreateGC(display, mask, 0, nullptr);
  XSetForeground(display, maskGC, 1);
  XFillRectangle(display, mask, maskGC, 0, 0, 16, 16);
  jixSetTelepointerPixmaps(display, &pointer, 16, 16, picture, mask, 8, 8);

  std::string before = screenImage(screen);
  jixShowTelepointer(display, &pointer, 300, 200);
  EXPECT_EQ(jixIsTelepointerVisible(&pointer), 1);
  XSync(display, False);
  XImage *shown = XGetImage(other, RootWindow(other, screen), 292, 192, 16, 16, AllPlanes, ZPixmap);
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(XGetPixel(shown, 0, 0), pointer.foreground);
  EXPECT_EQ(XGetPixel(shown, 15, 15), pointer.foreground);
  XDestroyImage(shown);
  EXPECT_NE(screenImage(screen), before);
  jixHideTelepointer(display, &pointer);
  jixHideTelepointer(display, &pointer); // hidden already: nothing
  EXPECT_EQ(screenImage(screen), before);
  EXPECT_EQ(childCount(other, root), rootChildren + 1);
  jixFreeTelepointer(display, &pointer);
  EXPECT_EQ(jixHasTelepointer(&pointer), 0);
  XFreeGC(display, gc);
  XFreeGC(display, maskGC);
  XFreePixmap(display, picture);
  XFreePixmap(display, mask);
}

TEST_F(JixScreenOnXvfb, MasterPointerTelepointerMovesAndIsRemoved) {
  std::vector<std::string> before = masterPointers(other);
  JixTelepointer pointer;
  ASSERT_EQ(jixCreateTelepointer(display, 0, "zelvotele", RootWindow(display, 0), 0, nullptr, 0,
                                 0, &pointer),
            1);
  ASSERT_EQ(pointer.kind, jixTelepointerMaster);
  std::vector<std::string> with = masterPointers(other);
  EXPECT_EQ(with.size(), before.size() + 1);
  EXPECT_NE(std::find(with.begin(), with.end(), "zelvotele pointer"), with.end());
  std::string image = screenImage();
  jixShowTelepointer(display, &pointer, 200, 100);
  XSync(display, False);
  Window root, child;
  double x = 0, y = 0, wx, wy;
  XIButtonState buttons{};
  XIModifierState modifiers{};
  XIGroupState group{};
  ASSERT_TRUE(XIQueryPointer(other, static_cast<int>(pointer.masterId), RootWindow(other, 0), &root,
                             &child, &x, &y, &wx, &wy, &buttons, &modifiers, &group));
  free(buttons.mask);
  EXPECT_EQ(x, 200);
  EXPECT_EQ(y, 100);
  // Its cursor is invisible: the screen shows nothing of it.
  EXPECT_EQ(screenImage(), image);
  jixHideTelepointer(display, &pointer);
  XSync(display, False);
  ASSERT_TRUE(XIQueryPointer(other, static_cast<int>(pointer.masterId), RootWindow(other, 0), &root,
                             &child, &x, &y, &wx, &wy, &buttons, &modifiers, &group));
  free(buttons.mask);
  EXPECT_EQ(x, DisplayWidth(other, 0) - 1); // parked in the far corner
  // A second telepointer of the same name finds the same master pointer.
  JixTelepointer again;
  ASSERT_EQ(jixCreateTelepointer(display, 0, "zelvotele", RootWindow(display, 0), 0, nullptr, 0, 0,
                                 &again),
            1);
  EXPECT_EQ(again.masterId, pointer.masterId);
  jixFreeTelepointer(display, &pointer);
  XSync(display, False);
  EXPECT_EQ(masterPointers(other), before);
}

TEST_F(JixScreenOnXvfb, TheUserPicksAWindowByClickingIt) {
  Window frame = paintedWindow(500, 400, 200, 150, 0x808080);
  XSetWindowAttributes a{};
  a.background_pixel = 0x404040;
  Window app = XCreateWindow(other, frame, 10, 10, 100, 100, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWBackPixel, &a);
  long state[2] = {NormalState, 0};
  Atom wmState = XInternAtom(other, "WM_STATE", False);
  XChangeProperty(other, app, wmState, wmState, 32, PropModeReplace,
                  reinterpret_cast<unsigned char *>(state), 2);
  XMapWindow(other, app);
  XWarpPointer(other, None, RootWindow(other, 0), 0, 0, 0, 0, 550, 450);
  XSync(other, False);

  Window hidden = XCreateWindow(other, RootWindow(other, 0), 0, 0, 1, 1, 0, CopyFromParent,
                                InputOutput, CopyFromParent, 0, nullptr);
  for (bool application : {false, true}) {
    Window picked = 0;
    std::thread user([&] {
      picked = application ? jixLetUserSelectAppWindow(display, 0, 1)
                           : jixLetUserSelectWindow(display, 0, 1);
    });
    // Click once the library holds the pointer. The probe grabs on an
    // unmapped window: refused as already grabbed while the library holds
    // the pointer, as not viewable otherwise, so it never takes the grab.
    bool grabbed = false;
    for (int i = 0; i < 500 && !grabbed; ++i) {
      grabbed = XGrabPointer(other, hidden, False, ButtonPressMask, GrabModeAsync, GrabModeAsync,
                             None, None, CurrentTime) == AlreadyGrabbed;
      if (!grabbed)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(grabbed);
    // Another button first: the selection waits for button 1.
    for (unsigned button : {3u, 1u}) {
      XTestFakeButtonEvent(other, button, True, CurrentTime);
      XTestFakeButtonEvent(other, button, False, CurrentTime);
    }
    XSync(other, False);
    user.join();
    EXPECT_EQ(picked, application ? app : frame);
  }
  XDestroyWindow(other, frame);
  XDestroyWindow(other, hidden);
}

TEST_F(JixScreenOnXvfb, InputOnlyWindowsAndMappingRefreshes) {
  Window w = jixCreateInputOnlyWindow(display, RootWindow(display, 0), 5, 6, 70, 80,
                                      KeyPressMask | ButtonPressMask);
  XWindowAttributes attributes;
  ASSERT_TRUE(XGetWindowAttributes(display, w, &attributes));
  EXPECT_EQ(attributes.c_class, InputOnly);
  EXPECT_EQ(attributes.override_redirect, True);
  EXPECT_EQ(attributes.your_event_mask, KeyPressMask | ButtonPressMask);
  EXPECT_EQ(attributes.width, 70);
  EXPECT_EQ(attributes.border_width, 0);
  XDestroyWindow(display, w);

  ASSERT_EQ(jixStart(display, 0), nullptr);
  XMappingEvent event{};
  event.type = MappingNotify;
  event.display = display;
  event.request = MappingModifier;
  event.send_event = True;
  std::string status = jixGetLibStatus();
  jixRefreshMapping(&event); // sent by a client: passed over
  EXPECT_EQ(jixGetLibStatus(), status);
  event.send_event = False;
  jixRefreshMapping(&event);
  EXPECT_NE(jixGetLibStatus(), status);
  EXPECT_NE(std::string(jixGetLibStatus()).find('r'), std::string::npos);
}
