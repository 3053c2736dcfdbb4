// The process record `proxy`, the meta display `displayContext` and the life
// cycle of the process: start-up, run, reset and exit.
//
// Ownership: both records are static and live for the whole run; the
// listener ports are made by initXProxyPort and freed by exitXProxy. Main
// thread only; the signal handlers only record what was asked for.
#pragma once

#include "Base/error.h"
#include "Base/orders.h"
#include "Proxy/model/records.h"

#include <sys/types.h>

struct XProxyPort {
  XProxyPort *next;
  XProxyPort *previous;
  XListenConnection *listener;
  Order *readableOrder;
  Order *pendingAcceptOrder;
};

using ExitHook = Word (*)(Word);
constexpr int exitHookCount = 10;

// Log detail bits, set from the logTypes setting at start-up.
enum : uint32_t {
  logDetailClients = 0x1,
  logDetailExtensions = 0x400,
  logDetailX11Errors = 0x400000,
  logDetailVisuals = 0x8000000,
  logDetailAuthorization = 0x10000000,
};

struct XProxy {
  XProxyPort *listeners;
  XClient *clients;
  XServer *servers;
  FenvoxStream *streams;
  uint16_t serverCount;
  uint32_t clientCount;
  uint8_t protocolMajorVersion;
  uint8_t protocolMinorVersion;
  uint8_t buttonCount;
  uint16_t displayNumber;
  uint8_t rendererGrab;
  uint8_t xtestOffered;
  uint16_t headsPerScreen;
  uint32_t lastInternalId;
  Order *idleOrder;
  pid_t localServerProcess;
  char vendorString[128];
  uint32_t releaseNumber;
  uint32_t logDetails;
  char *clientAuthorizationFile;
  char *serverAuthorizationFile;
  void *authorizationEntries;
  XClient *grabbingClient;
  uint32_t lastServerTime;
  uint32_t restrictedHeads;
  uint8_t readyFlag;
  uint8_t noReset;
  uint8_t sighupFlag;
  uint16_t resetDelay;
  uint16_t resetCount;
  const char *exitReason;
  ExitHook exitHooks[exitHookCount];
};

extern XProxy proxy;

// One pixmap format of the real server, offered in the set-up reply.
struct XPixmapFormat {
  uint8_t depth, bitsPerPixel, scanlinePad;
};
constexpr uint32_t maxXPixmapFormats = 32;

// The one meta display offered to clients. The dispatch tables, the
// resource table and the extension records join it with their units.
struct DisplayContext {
  uint32_t maxRequestSize;
  uint32_t maxBigRequestSize;
  XScreen *screens;
  uint32_t screenCount;
  uint16_t headCount;
  uint32_t clientIdShift;
  uint32_t resourceIdMask;
  XHead *pointerHead;
  int32_t pointerX, pointerY;
  uint32_t motionBufferSize;
  uint32_t minKeycode, maxKeycode, keycodeCount;
  XHead *focusHead;
  uint32_t focusWindow;
  uint32_t focusRevertTo;
  uint32_t focusTime;
  XFont *fonts;
  XPixmap *keptPixmaps;
  char proxyDisplayName[256];
  uint32_t pixmapFormatCount;
  XPixmapFormat pixmapFormats[maxXPixmapFormats];
};

extern DisplayContext *displayContext;

Error startXProxy(int argc, char **argv);
Error initXProxy();
Error initXProxyPort(const char *connection, int accessControl);
Error initXProxyXDMCP(unsigned mode, const char *host, unsigned port, int once,
                      const char *cookie, const char *displayClass, const char *displayId);
Error startXProxyXDMCP(int count, char **options);
Error startXServer(int count, char **words, int priority);
Word stopXServer(Word ignored);
Error openXProxyDisplay(const char *name, uint64_t timeout, struct _XDisplay **display);
const char *runXProxy();
Error reinitXProxy();
Error resetXProxy();
void markXProxyForExit(const char *reason);
void markXProxyForReset(const char *reason);
[[noreturn]] void exitXProxy(const char *reason, int code);
uint16_t getXProxyDisplayNumber();
void registerExitHook(ExitHook hook);

void onExitSignal(int signal);
void onResetSignal(int signal);
int onXDisplayIOError(struct _XDisplay *display);
Word checkRequiredProcess(Word pid);

// The signals that arrived since the main thread last looked, handled on
// the main thread (the handlers only record them). Returns true when any
// was handled.
bool handlePendingSignals();
// Sleeps up to `ms`, cut short by an exit signal.
void sleepUnlessExit(uint64_t ms);

// Applies the logTypes switches of the settings (start-up step 5).
void applyLogTypes(uint32_t switches);
// Builds the XDMCP option words; exposed for tests.
Error buildXDMCPOptions(unsigned mode, const char *host, unsigned port, int once,
                        const char *cookie, const char *displayClass, const char *displayId,
                        int *count, char ***options);
