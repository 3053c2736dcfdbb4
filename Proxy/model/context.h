// The process record `proxy` and the meta display `displayContext`: the
// state every layer reads.
//
// Ownership: both records are static and live for the whole run; the
// process life cycle (Proxy/process/xproxy.h) fills them at start-up and
// clears them at a reset. Main thread only.
#pragma once

#include "Base/base.h"
#include "Base/orders.h"
#include "Proxy/wire/records.h"

#include <sys/types.h>

struct XProxyPort;

using ExitHook = Word (*)(Word);

// An authorization name and data as sent in a connection set-up: heap
// copies owned by whoever holds the record, wiped when freed.
struct XCredentials {
  char *name;
  uint16_t nameLength;
  uint8_t *data;
  uint16_t dataLength;
};
void freeXCredentials(XCredentials *credentials);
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
  MultimediaStream *streams;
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

struct XDispatchTables;
struct ClientResources;
struct XExtensionRegistry;

// The one meta display offered to clients, with what its clients' requests
// run on: the dispatch tables, the resource table and the extension
// registry (each static in its own unit and reached from here) and the
// delivered response packets kept for reuse. One reset
// (resetDisplayContext, Proxy/requests/requests.h) brings them all back to
// the start.
struct DisplayContext {
  XDispatchTables *dispatch;
  ClientResources *resources; // the slot of client 0; the others follow it
  XExtensionRegistry *extensions;
  ResponsePacket *freeResponsePackets;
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

// Ask the order loop to end the run: for good, or for a reset.
void markXProxyForExit(const char *reason);
void markXProxyForReset(const char *reason);
// Ends the process at once, through the life cycle's own exit (the upcall
// table's).
[[noreturn]] void exitXProxyNow(const char *reason, int code);
