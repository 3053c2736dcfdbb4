// The real X server and the proxy's own connection to it, the master display.
//
// Ownership: an XServer is made by newXServer when its first head is made and
// lives for the whole run in proxy.servers (removeXServer frees one whose
// making failed). Its master display is opened by openXServerDisplay and
// closed by closeMasterDisplay at every reset; the heads only borrow it. The
// count of open master displays and the order reading their events are the
// DisplayContext's.
// Main thread only: the master display's events are handled from the order
// loop, never inside a request handler.
#pragma once

#include "Base/error.h"
#include "Base/orders.h"
#include "Proxy/model/context.h"
#include "Proxy/wire/records.h"
#include "XToolkit/misc.h"

#include <X11/X.h>

#include <cstdint>

struct _XDisplay;
union _XEvent;

constexpr size_t xServerNameSize = 255; // 254 characters and the terminator

struct XServer {
  XServer *next;
  XServer *previous;
  struct _XDisplay *masterDisplay; // null while closed
  uint32_t index;
  uint32_t headCount;
  XHead *firstHead;
  Order *readableOrder;
  // Layout of the proxy's ids on this server (set when the display is set up).
  uint32_t headBits, spareBits, clientShift, headShift;
  uint8_t buttonCount;
  uint8_t sharedMemory;
  uint8_t emulateDoubleBuffer; // set from the heads' settings; cleared where it cannot be
  // The server's Multi-Buffering major opcode while DOUBLE-BUFFER is
  // emulated on it, 0 otherwise.
  uint8_t multiBufferingMajor;
  uint8_t lackOfGLXLogged; // said once: the heads are rebuilt at every reset
  void *pictureFormats; // the server's RENDER picture formats, owned here
  XServerImageLayout imageLayout;
  uint64_t connectTimeout;
  XScreenSaverSettings screenSaver;
  char name[xServerNameSize];        // "%s:%d" host and display: how heads find their server
  char displayName[xServerNameSize]; // what the master display is opened with
};

// Why newXServer or openXServerDisplay failed.
enum : int {
  xServerFailureNone = 0,
  xServerFailureOpen = 1,
  xServerFailureSecondServer = 2,
  xServerFailureTooLimited = 3,
  xServerFailureImageLayout = 4,
};

// No master display open and none read (the display context's part).
void resetXMasterDisplays();

XServer *newXServer(const char *name, const char *displayName, uint64_t connectTimeout, bool list,
                    int *failureKind, Error *error);
void removeXServer(XServer *server);
void referenceXServer(XServer *server);
void unreferenceXServer(XServer *server);
XServer *findXServer(const char *name);
Error openXServerDisplay(XServer *server, int *failureKind);
void closeMasterDisplay(XServer *server, bool offline);
// Whenever a master display closes (and at a reset) the upcall table's
// dropKeptResponsePackets runs: what the layers above recycle from the
// server's answers goes.
int getOpenMasterDisplayCount();

// The server's own limits as the proxy takes them over (exposed for tests).
struct XServerLimits {
  int protocolMajor, protocolMinor;
  uint32_t maxRequestLength; // in 4-byte units, as the server reports it
  uint32_t motionBufferSize;
  uint32_t buttonCount;
  uint32_t keyCount;
};
Error applyXServerLimits(const XServerLimits *limits, const char *serverName, bool clientsConnected);

// Event pump. `mode` is QueuedAlready or QueuedAfterReading.
void processMasterDisplayEvents(struct _XDisplay *display, int mode);
Word processAllMasterDisplayEvents(Word data);
Word onMasterDisplayReadable(Word data);
// What the view windows report to the master display: the pointer leaving
// a head (into its border band, or by a server's own move), and entering
// one, which tells of the server moving the pointer onto another of its
// screens by itself.
constexpr long xViewWindowEvents = EnterWindowMask | LeaveWindowMask;
void onMasterLeaveNotify(XHead *head, const union _XEvent *event);
// The server moved the ungrabbed pointer onto this head's screen by itself:
// the proxy's record follows, and the windows the pointer left on the
// other screen are told as one server tells them.
void onMasterEnterNotify(XHead *head, const union _XEvent *event);
// A LeaveNotify of a pannable head's view window pans the head by one
// step; whether it did.
bool tryToPanXHead(XHead *head, const union _XEvent *event);
