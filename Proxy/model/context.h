// The process record `proxy` and the one state record `displayContext`:
// the meta display and everything a run of the proxy changes, one
// sub-record per owning unit.
//
// Ownership: both records are static and live for the whole run. The
// process life cycle (Proxy/process/xproxy.h) fills `proxy` at start-up;
// its listeners, servers and settings outlive every reset. The display
// context is brought back to its start by one reset (resetDisplayContext,
// Proxy/requests/requests.h), which calls each owner's reset of its
// sub-record (the access layer's through the upcall table). Sub-records of
// units above the model are typed here with their own records only
// declared, so that the model holds them without knowing those layers.
// Main thread only.
#pragma once

#include "Base/base.h"
#include "Base/error.h"
#include "Base/orders.h"
#include "Proxy/config/files.h"
#include "Proxy/model/grab.h"
#include "Proxy/model/resource.h"
#include "Proxy/wire/records.h"

#include <chrono>
#include <ctime>
#include <unordered_map>
#include <vector>
#include <netinet/in.h>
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

// An image record without data: the layout of the server's images for
// screen 0's root depth and visual.
struct XServerImageLayout {
  int byteOrder;
  int bitmapUnit;
  int bitmapBitOrder;
  int bitmapPad;
  int depth;
  int bitsPerPixel;
  unsigned long redMask, greenMask, blueMask;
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
  // The first server's image layout, used in the set-up reply to clients.
  XServerImageLayout serverImageFormat;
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

// The pointer's parts (Proxy/model/xpointer.cpp).
// While a client grabs the pointer the view windows report no crossing, so
// the pointer is polled instead. Nested starts keep the smallest interval
// asked for; each stop undoes one start.
constexpr uint32_t xPointerTrackingDepth = 16;
constexpr uint32_t xGrabTrackingInterval = 60; // ms
struct XPointerTracking {
  uint32_t count;    // intervals pushed
  uint32_t interval; // ms between steps
  uint8_t replied;   // a tracking reply came since tracking started
  Order *timer;
  uint32_t intervals[xPointerTrackingDepth];
};
// What a pointer move leaves for the next one: the pointer already paused
// at the edge of a pannable head (cleared once it is back inside a head),
// how often the pointer went to another head (so that a poll asked before
// a move is known for stale), where the server itself put the pointer
// while the pointer is taken there, and how the last move onto another
// server screen is to be reported.
struct XPointerMoves {
  bool pausedAtEdge;
  uint32_t headChanges; // counts the pointer's moves to another head
  struct {
    const XHead *head;
    int32_t x, y;
  } realPointerAlreadyAt;
  // The last move onto another server screen, whose server reports the
  // pointer entering windows as if it came from its root: the head and
  // point arrived at, the window arrived in, the lowest window the pointer
  // stayed in (ids, 0 for none) and how the two windows of the move lie.
  struct {
    const XHead *head; // none once another crossing of that head came
    int32_t x, y;
    uint32_t to, common;
    bool down, up; // `to` an inferior of the window left; the window left an inferior of `to`
  } screenEntry;
};

// The extension registry's part (Proxy/registry/xext.cpp): the offered
// extensions, indexed by major opcode (128-255 used), the initialised flag
// and the module words in which each module keeps its module-wide state.
struct XExtensionRecord {
  const char *name; // null marks a free record
  uint8_t nameLength;
  uint8_t majorOpcode;
  uint16_t version; // major × 64 + minor
  uint8_t firstEvent;
  uint8_t eventCount; // event codes the module entered into the event rows
  uint8_t firstError;
  uint8_t errorCount; // error codes the module entered into the error rows
  uint16_t errorsSent;
  void (*reset)();
  uint8_t answeredByProxy;
};
constexpr uint32_t xeModuleWordCount = 32;
struct XExtensionSource;
struct XTestFakeInput;
struct XExtensionRegistry {
  XExtensionRecord records[256];
  uint8_t initialised;
  Word moduleWords[xeModuleWordCount];
  // Where the real server's extensions are read, and where XTEST's fake
  // input goes; null: the master display and the X library.
  const XExtensionSource *source;
  const XTestFakeInput *fakeInput;
};

// The response packets' part (Proxy/connections/responsepacket.cpp).
struct XResponsePackets {
  ResponsePacket *free; // delivered packets kept for reuse
  uint32_t serial;      // the last packet's serial
  Order *settledOrder;  // drains packets that no round trip will settle
};

// The client connections' part (Proxy/connections/clients.cpp, clientio.cpp).
struct ClosingOutput;
struct XClientOutputs {
  // The client whose requests, or whose server's responses, are being
  // handled: its output is written when that ends.
  XClient *batchClient;
  // Closed clients' sockets with their last output, written until empty
  // or their deadline passes.
  ClosingOutput *closing;
  // Removes the clients whose sockets ended, a few in each pass of the
  // loop (clients marked departing), each step once the real server has
  // answered a round trip sent after the step before: the round trip's
  // number, so that an older answer is not taken for it.
  Order *departures;
  uint32_t departurePacer;
  // Until when a client that leaves waits its turn: a departure at once
  // leaves the loop to the others for as long as it took.
  std::chrono::steady_clock::time_point departuresBusyUntil;
  // The last serial given to the round trips of a request that waits for
  // its servers (XSuspendedRequest).
  uint32_t waitSerial;
};

// The master displays' part (Proxy/model/xserver.cpp, xdisplay.cpp).
struct DefaultGCs;
struct XMasterDisplays {
  int openCount;
  Order *eventsOrder;     // reads every open master display's events
  DefaultGCs *defaultGCs; // per display and screen, freed as the display closes
};

// The host access list's part (Proxy/access/access.cpp).
struct HostEntry;
struct XHostAccess {
  HostEntry *validHosts;
  HostEntry *selfHosts;
  uint32_t validHostCount;
  uint32_t accessEnabled = 1;
  bool localHostEnabled;
  bool localHostRequested;
  bool accessDefeated;
  bool usingXdmcp; // a display manager's authorization decides, not local-host access
  char hostFileDirectory[512] = "/etc";
};

// The XDMCP display's part (Proxy/access/xdmcp.cpp). It outlives the
// proxy's own resets: a reset restarts the protocol from its first packet.
enum class XdmcpState : uint8_t {
  query, broadcast, indirect, collectQuery, collectBroadcastQuery, collectIndirectQuery,
  startConnection, awaitRequestResponse, manage, awaitManageResponse, runSession, off,
  awaitUserInput, keepalive, awaitAliveResponse
};
constexpr uint32_t xdmcpMaxBroadcasts = 10;
constexpr uint32_t xdmcpMaxConnections = 32;
constexpr uint32_t xdmcpMaxAuthentications = 2;
// An authentication a display may offer: its name, its data and what
// generates, checks and adds for it (all three may be null).
struct XdmcpAuthentication {
  const char *name;
  uint16_t nameLength;
  uint8_t data[8];
  uint16_t dataLength;
  // The data to send in a packet of `opcode` (length 0: none).
  void (*generate)(const uint8_t *authData, uint16_t authLength, uint16_t opcode,
                   uint8_t *out, uint16_t *outLength);
  bool (*validate)(const uint8_t *authData, uint16_t authLength, const uint8_t *data,
                   uint16_t length, uint16_t opcode);
  bool (*addAuthorization)(uint16_t nameLength, const char *name, uint16_t dataLength,
                           uint8_t *data);
};
struct XdmcpConnection {
  uint16_t type;
  uint16_t length;
  uint8_t address[16];
};
struct XdmcpDisplay {
  XdmcpState state = XdmcpState::off;
  XdmcpState initialState = XdmcpState::off;
  bool once;
  uint32_t retransmits;
  uint64_t timeoutTime; // loop clock ms, 0: none
  int fd = -1;
  Order *readOrder, *beforeWaitOrder, *timeoutOrder;
  int sessionFd = -1;
  uint32_t sessionId;
  uint16_t port = 177;
  uint16_t displayNumber;
  bool haveManager;
  sockaddr_in manager;
  sockaddr_in request; // the manager that answered Willing
  uint32_t broadcastCount;
  sockaddr_in broadcasts[xdmcpMaxBroadcasts];
  uint32_t connectionCount;
  uint16_t connectionsReset; // the reset count when the list was last built
  XdmcpConnection connections[xdmcpMaxConnections];
  uint32_t authorizationCount;
  const char *authorizationNames[4];
  uint16_t authorizationLengths[4];
  char displayClass[128];
  char displayId[128];
  char *keyText; // wiped before it is freed
  bool keyRequired; // a key was configured: the manager must authenticate
  uint32_t authenticationCount;
  XdmcpAuthentication authentications[xdmcpMaxAuthentications];
  int current = -1; // the authentication in use, -1: none
  // Seams of the tests; null: the real UDP socket, the loop clock and the
  // process's own exit.
  int (*openSocket)();
  ssize_t (*send)(int fd, const uint8_t *data, size_t length, const sockaddr_in *to);
  uint64_t (*now)();
  void (*exit)(const char *reason, int code);
};

// The client authorization's part (Proxy/access/auth.cpp).
struct MitEntry;
struct XdmEntry;
struct XdmReplay;
struct SecureRpcCredential;
// Verifies a SUN-DES-1 credential (Proxy/access/auth.h): 0 with the
// client's network name, or an RPC authentication status.
using SecureRpcVerifier = int (*)(const SecureRpcCredential *credential, char *netname,
                                  size_t netnameSize);
struct XAuthorization {
  // Set while the client authority file is being loaded: such entries are
  // replaced by the next load.
  bool loadingFile;
  // Set while a key received from a display manager is added.
  bool addingFromXdmcp;
  uint8_t xdmcpRho[8];
  bool haveXdmcpRho;
  uint8_t xdmAuthenticationKey[8]; // the XDM-AUTHENTICATION-1 key shared with a display manager
  MitEntry *mitEntries;
  XdmEntry *xdmEntries;
  XdmReplay *xdmReplays;
  int64_t xdmClockOffset;
  bool xdmClockKnown;
  int64_t secureRpcId = -1;
  SecureRpcVerifier secureRpcVerifier; // null: no credential can be verified
  // The client authority file.
  char *authorityFile;
  timespec authorityFileTime; // 0: none remembered
  bool loadWanted = true;
  bool loadEverFound;
};

// The proxy's own credentials towards servers (Proxy/access/serverauth.cpp).
struct XAuthorizationEntry;
struct XServerAuthorization {
  XAuthorizationEntry *ownEntries;
  char generatedFile[pathSize];
  // Local connections carry a counter in their XDM-AUTHORIZATION-1 block,
  // as the X library does.
  uint32_t localBlockCounter = 0xffffffff;
};

// The infos of destroyed windows (Proxy/model/windowinfo.cpp), oldest
// first: one time-out order frees those whose time is up, and the index
// finds the newest kept info of an id. The index has one part per client
// number: a departing client's windows fill only its own part, so that
// growing the index never rehashes the infos of others.
constexpr uint32_t keptInfoIndexParts = maxClientSlots;
struct XKeptWindowInfos {
  ResponseWindowInfo *list;
  uint32_t count;
  Order *timer;
  std::unordered_map<uint32_t, ResponseWindowInfo *> newestById[keptInfoIndexParts];
};

// Batched window removals (Proxy/model/window.cpp): their depth and the
// parents whose children are validated when the outermost batch ends.
struct XWindowRemovals {
  uint32_t depth;
  std::vector<XWindow *> uncovered;
};

// Server connections opened and set up ahead of the clients that will take
// them (Proxy/connections/serverpool.cpp): the waiting ones, oldest first,
// the before-select order that refills them, the servers not served ahead this run
// (their answer to a connection made ahead was a refusal, or their
// credentials are made for one connection alone), and whether the pool is
// open (between the display's set-up and the end of the run).
struct PooledServerConnection;
struct XServerConnectionPool {
  PooledServerConnection *entries;
  Order *refill;
  std::vector<XServer *> notAhead;
  uint8_t open;
};

// The named-colour cache of emulated colormaps (Proxy/model/emulation.cpp).
struct XColorNameCache;

// The one meta display offered to clients and everything a run changes:
// what its clients' requests run on (the dispatch tables, the resource
// table, the extension registry), the grabs, the pointer and its tracking,
// the focus, and each unit's own part. The dispatch tables belong to the
// wire layer below and are reached from here.
//
// The proxy's own reset keeps what outlives a run: the meta screens and
// heads with the limits read from the servers, the pointer and the focus
// (the servers keep theirs), the master displays, the host list and the
// authorization (which the reset reads again itself), the XDMCP display
// (which the reset restarts), and the outputs of closed clients still being
// written.
// The server connections made ahead are closed when a run ends and made
// again once the next run's display is ready (Proxy/connections/serverpool.h).
struct DisplayContext {
  XDispatchTables *dispatch;
  XResourceTable resources;
  XExtensionRegistry extensions;
  XResponsePackets responses;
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
  PointerGrab pointerGrab;
  XPointerTracking pointerTracking;
  XPointerMoves pointerMoves;
  uint32_t minKeycode, maxKeycode, keycodeCount;
  XHead *focusHead;
  uint32_t focusWindow;
  uint32_t focusRevertTo;
  uint32_t focusTime;
  KeyboardGrab keyboardGrab;
  XFont *fonts;
  uint64_t fontOpenings; // numbers each opened font record, so a kept glyph image sees a reopening
  XNamedGlyphImage *namedGlyphImages; // most recently used first
  uint32_t namedGlyphImageCount;
  XPixmap *keptPixmaps;
  XKeptWindowInfos keptInfos;
  XWindowRemovals windowRemovals;
  char proxyDisplayName[256];
  uint32_t pixmapFormatCount;
  XPixmapFormat pixmapFormats[maxXPixmapFormats];
  XClientOutputs clientOutputs;
  XServerConnectionPool serverPool;
  XMasterDisplays masterDisplays;
  XColorNameCache *colorNames;
  XHostAccess hostAccess;
  XAuthorization authorization;
  XServerAuthorization serverAuthorization;
  XdmcpDisplay xdmcp;
};

extern DisplayContext *const displayContext;

// The meta display as before any configuration or server: no screens or
// heads (none counted in the process record either), the limits offered to
// clients before a server lowers them, no server image layout, the pointer
// and focus unknown.
void resetXMetaDisplay();

// Ask the order loop to end the run: for good, or for a reset.
void markXProxyForExit(const char *reason);
void markXProxyForReset(const char *reason);
// Ends the process at once, through the life cycle's own exit (the upcall
// table's).
[[noreturn]] void exitXProxyNow(const char *reason, int code);
