// Meta screens and heads.
//
// Ownership: XScreen and XHead records are made at start-up and live for
// the whole run; a reset clears and rebuilds their server-side state.
#pragma once

#include "Base/error.h"
#include "Base/rect.h"
#include "Proxy/config/settings.h"
#include "Proxy/wire/records.h"

struct _XDisplay;
// The toolkit's region (XToolkit/region.h); a unit that includes this header
// takes region.h instead of Xlib's Xutil.h, whose Region is another type.
struct Region;
struct GLFeatures;

// Head numbering: a head has two numbers. `number` is unique over all heads
// of all meta screens (the lowest one free) and is what the GLX extension and
// the per-head tables of 128 slots call the "head index among all heads".
// `index` is unique only among the heads of one XServer and is the head part
// of the server-side resource ids. With the one server this system accepts
// both are equal. The screen's `glHead` is the head the GLX code calls the
// "GLX head".

// Where the pointer crosses between heads, in units of 1/10000 mm of the
// physical space that all meta screens share.
struct XCrossing {
  uint8_t wrapX, wrapY;
  int32_t x, y;
  uint32_t width, height;
  int32_t sourceX, sourceY; // where the pointer left the head
  int32_t destX, destY;     // where it arrives on this head
};

struct XScreen {
  XScreen *next;
  XScreen *previous;
  uint32_t number;
  XHead *heads;
  XVisual *rootVisual;
  XWindow *rootWindowRecord;
  uint32_t rootWindow;
  uint32_t defaultColormap;
  uint16_t headCount;
  uint8_t backingStore;
  uint8_t saveUnders;
  uint8_t visualIdsContiguous;
  Rect rect; // x, y always 0, 0
  double physicalX, physicalY, physicalWidth, physicalHeight; // millimetres
  uint32_t blackPixel, whitePixel;
  uint32_t minInstalledMaps, maxInstalledMaps;
  char *name;
  uint32_t direction; // placement relative to another meta screen, 0-5
  uint32_t relativeScreen;
  int32_t offsetX, offsetY;
  XHead *colorHead;
  XVisual *visuals;
  uint32_t visualCount;
  XHead *glHead;
  // What GLX agreed for the screen over its heads (Xext/glx.cpp folds them at
  // every start of GLX): heap, made at the first start, kept for the run.
  GLFeatures *glFeatures;
  uint16_t glVersion; // GL version code, 0 until agreed
  int32_t keepVisibleDistance;
  // Keep-windows-visible: on while some of the meta screen lies on no head;
  // the heads' extents (grown by a negative distance) and what they leave
  // uncovered (the screen's own region).
  uint8_t keepVisibleActive;
  Rect keepVisibleRect;
  Region *keepVisibleUncovered;
};

constexpr size_t xHeadNameSize = 255;        // 254 characters and the terminator
constexpr size_t xHeadDisplayNameSize = 256; // 255 characters and the terminator

struct XHead {
  XHead *next;
  XHead *previous;
  struct _XDisplay *display; // the master display of the head's server, borrowed
  uint32_t serverScreen;
  uint32_t serverRoot, serverDefaultColormap;
  uint32_t rootBackground;
  uint32_t width, height;     // the server screen in pixels
  uint32_t widthMM, heightMM; // and in millimetres (never 0, see newXHead)
  uint32_t serverBlackPixel, serverWhitePixel;
  XScreen *screen;
  XServer *server;
  uint32_t depth;
  uint32_t rootVisualId;
  uint32_t colormap;
  uint32_t backgroundWindow, viewWindow, rootWindow;
  uint32_t optimizedDraw;
  // The head shows only what lies on it: a window background larger than
  // the head reaches it as a head-sized copy. No setting turns it on yet.
  uint8_t staticDisplay;
  XVisual *headVisuals;    // parallel to the screen's visuals
  uint32_t headVisualCount; // the screen's visual count when they were made
  uint32_t id; // proxy resource id, type 9
  uint8_t direction;
  XHead *relativeHead;
  XHead *fontHead;
  Region *damage;
  XVisual *serverVisuals; // the server's own, then the emulated ones
  uint32_t serverVisualCount;
  uint16_t emulatedVisuals; // the emulation kinds of its configuration
  Rect logicalRect; // where the head lies in the meta screen
  Rect serverRect;  // the part of the server screen it shows, inside the border
  uint32_t borderWidth;
  uint32_t invisibleCursor, headCursor;
  double pointerScaleX, pointerScaleY;
  XCrossing crossing;
  uint16_t panStepX, panStepY;
  uint8_t jump;
  uint16_t panModifiers;
  uint32_t number; // unique over all heads
  uint32_t index;  // unique per server
  uint32_t glxVersion; // 0 until the head's GL features are measured
  // The head's GL as measured once (heap, kept for the run; the server's GL
  // does not change while it runs), null until then.
  GLFeatures *glFeatures;
  char *glLibraries;
  void *rendererConnection;
  void *videoAdaptors;
  uint32_t videoAdaptorCount;
  char name[xHeadNameSize];
  char displayName[xHeadDisplayNameSize]; // canonical "%s:%d.%d"
};

// Head tags as getXHeadTags reports them.
enum : uint32_t {
  headTagFirstHead = 0x1,
  headTagFirstHeadToo = 0x8,
};

// Change bits of a head beyond its value mask bits.
constexpr uint32_t headChangedLogicalWidth = 0x10000;
constexpr uint32_t headChangedLogicalHeight = 0x20000;

// The per-head tables have this many slots.
constexpr uint32_t maxXHeads = 128;

// ---- Meta screens and heads ----

XScreen *createXScreen();
// `connection` gives the connection parameters of a new server (its display
// name is used when set; the settings' connect time-out always).
XHead *newXProxyHead(const char *displayName, XScreen *screen, XServer *server,
                     const HeadConfig *connection, int borderWidth, unsigned emulation,
                     Error *error);
Error newXHead(const char *name, const char *displayName, struct _XDisplay *display,
               uint32_t serverScreen, unsigned emulation, XHead **head);
// Fills the pixel and millimetre size of a head; a screen reporting no
// physical size is taken at 96 dpi (and noted in the log).
void setXHeadScreenSize(XHead *head, uint32_t width, uint32_t height, uint32_t widthMM,
                        uint32_t heightMM);
void linkXHeadToServer(XHead *head, XServer *server);
void linkXHeadToScreen(XHead *head, XScreen *screen);
XScreen *findXScreen(uint32_t number);
XScreen *findXScreenByRootWindow(uint32_t rootWindow);
XScreen *getFirstXScreen();
XHead *findXHeadById(uint32_t id);
XHead *getSameFontHead(XHead *head);
// Whether the head holds the fonts of its group: the server copies of
// fonts exist once per such head.
bool isOwnFontHead(const XHead *head);
Error checkAllXScreensConfigured();
uint32_t getXHeadTags(const XHead *head);
// Whether the window's rectangle in root coordinates overlaps the head's
// logical rectangle; touching edges do not count.
bool isXHeadIntersectingWindow(const XHead *head, const XWindow *window);

const char *describeXScreen(const XScreen *screen);
const char *describeXHead(const XHead *head);
const char *describeXScreenFeatures(const XScreen *screen);
const char *describeXHeadFeatures(const XHead *head);

int32_t getXHeadXInMM(const XHead *head);
int32_t getXHeadYInMM(const XHead *head);
int32_t getXHeadGlobalX(const XHead *head);
int32_t getXHeadGlobalY(const XHead *head);

bool isXScreenResizable(const XScreen *screen);
inline uint32_t getXScreenMinWidth(const XScreen *) { return 1; }
inline uint32_t getXScreenMinHeight(const XScreen *) { return 1; }
inline uint32_t getXScreenMaxWidth(const XScreen *) { return 65535; }
inline uint32_t getXScreenMaxHeight(const XScreen *) { return 65535; }
inline uint32_t getXScreenRotation(const XScreen *) { return 1; }
inline uint32_t getXScreenRotations(const XScreen *) { return 1; }
inline uint32_t getXScreenSubPixelOrder(const XScreen *) { return 0; }

void zelvoGrabServer();
void zelvoUngrabServer();
Word clearXHeadWindows(Word data);

// ---- Placement and geometry ----

// Applies a head's settings. Once its windows exist on the server they
// follow: the view and root windows through the client's first server
// connection when a client is given (behind its own requests), else, like
// the background window always, through the master display; a pointer on
// the head's server is put back where it was and its head found anew.
Error setXHeadValues(XClient *client, XHead *head, uint32_t mask, const XHeadValues *values);
// A head changed by a client (null: by the proxy itself): its derived
// geometry and the log line; a change of the pointer head's logical
// rectangle puts the pointer at its meta-screen position on whichever head
// shows it.
void onXHeadChanged(XHead *head, bool created, uint32_t changes, const XClient *client);
void updateXHeadGeometry(XHead *head);
void updateXHeadRootWindow(XHead *head, XClient *client, bool moveOnly);
void moveResizeXHeadWindows(XHead *head, XClient *client);
bool setXHeadBorder(XHead *head, int32_t width);
bool isXHeadPlacementConfigured();
Error changeXHeadTags(XHead *head, uint32_t tags, bool *changed);
Error setXScreenValues(XScreen *screen, const XScreenValues *values);
Error onXScreenChanged(XScreen *screen, uint32_t changes, const XClient *client);
// The physical place of every meta screen, then of every head.
Error updateXScreensGeometry();
