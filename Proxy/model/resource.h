// The resource table and per-head resource ids.
//
// Ownership: the table of 1024 client slots lives in the DisplayContext
// and is reached through getClientResources. A slot is prepared by
// InitClientResources when its client arrives (slot 0, the proxy itself, at
// start-up) and emptied by FreeClientResources when it goes; records
// registered with AddResource belong to the table from then on and are
// freed by their type's free function when their id goes. The per-head id
// bases of a slot live until FreeAllResources.
// Main thread only; a free function may itself free further resources.
#pragma once

#include "Base/error.h"
#include "Proxy/wire/records.h"

#include <deque>
#include <unordered_set>

constexpr uint32_t maxClientSlots = 1024;
// Server ids with any of these bits set were not made through the proxy.
constexpr uint32_t foreignXidBits = 0xe0000000;

enum ResourceType : uint32_t {
  resourceWindow = 1,
  resourcePixmap = 2,
  resourceGC = 3,
  resourceVisual = 4,
  resourceColormap = 5,
  resourceCursor = 6,
  resourceFont = 7,
  resourceDrawable = 8, // translation only: a window or pixmap id
  resourceHead = 9,
  resourceExtensionObject = 10,
  resourceRealRoot = 11,          // translation only: the head's server root
  resourceDefaultColormap = 12,   // translation only: the head's server default colormap
  resourceDoubleBuffer = 13,
  resourceGLXContext = 14,
  resourceGLXPixmap = 15,
  resourceGLXPbuffer = 16,
  resourceShmSegment = 17,
  resourceMultiBuffer = 18,
  resourcePictureFormat = 19,
  resourcePicture = 20,
  resourceGlyphSet = 21,
  resourcePhotoflo = 22,
  // SYNC's objects, which exist once on the real server: their record is
  // the meta screen whose first head's view of ids they take.
  resourceSyncCounter = 23,
  resourceSyncAlarm = 24,
  resourceSyncFence = 25,
};
constexpr uint32_t resourceTypeCount = 26; // codes 0-25; 0 is no type

// A client's entry in the list of its cells in others' colormaps
// (Proxy/model/colormap.h).
struct XColormapUse;
struct XColormapUseLink {
  XColormapUseLink *next;
  XColormapUseLink *previous;
  XColormapUse *use;
};

struct ResourceEntry {
  ResourceEntry *next;
  uint32_t id;
  uint32_t type;
  void *record;
};

struct ClientResources {
  ResourceEntry **buckets;
  int32_t entryCount;
  int32_t bucketCount; // 0 while the slot is free
  int32_t hashBits;
  uint32_t *idBases;     // per head number; client numbers above 0 only
  uint32_t *fontIdBases; // the same for fonts
  // The bases of the slot's last client that went, and the table's
  // departure count when it did (0: none went): the server destroys a
  // client's windows only once its connection has closed, so the events
  // about them come after its resources went.
  uint32_t *departedIdBases;
  uint64_t departure;
  // Our own bookkeeping beyond the fields above.
  uint32_t fakeIdCounter; // fakeNewXid counts down from the top of the range
  uint32_t changes;       // raised by every change of the chains
  // The colormaps of others in which the client holds cells; the colormap
  // module keeps it, and the client's departure empties it.
  XColormapUseLink *colormapUses;
};

// The slot of a client number, or null for a number outside the table.
ClientResources *getClientResources(uint32_t clientNumber);

// What the table does with a record of one type. A unit that builds a
// record kind registers its functions at start-up; a type without a free
// function frees nothing, one without a screen function has no screen.
// When a client's resources go, the records its `heads` function picks
// (the tops of the client's trees, whose free takes what lies under them)
// are freed first, in a pass of their own.
using ResourceFreeFunction = void (*)(void *record, uint32_t id);
using ResourceScreenFunction = XScreen *(*)(void *record);
using ResourceHeadsFunction = bool (*)(void *record, uint32_t clientNumber);
struct ResourceTypeFunctions {
  ResourceFreeFunction free;
  ResourceScreenFunction screen;
  ResourceHeadsFunction heads = nullptr;
};
// Objects of the real server's other clients whose ids the proxy handed
// to its clients unchanged (a selection's requestor, a window of the tree),
// keyed by server index and id; the oldest go first past the bound.
struct HandedOnXids {
  static constexpr size_t bound = 4096;
  std::unordered_set<uint64_t> keys;
  std::deque<uint64_t> order;
};
struct XResourceTable {
  ClientResources slots[maxClientSlots];
  ResourceTypeFunctions typeFunctions[resourceTypeCount];
  uint64_t departures; // clients whose resources went, counted
  HandedOnXids handedOn;
};
// Empties every slot (FreeAllResources) and gives every type its start
// functions back: the types register theirs again as they are made.
void resetXResourceTable();
// Returns the functions the type had before; a type outside the table is
// not changed and gives {}.
ResourceTypeFunctions setResourceTypeFunctions(uint32_t type, ResourceTypeFunctions functions);
// A free function of the table's form for a release function of one record
// type, for units that register one.
template <typename T, void (*release)(T *)> void freeResourceRecordAs(void *record, uint32_t) {
  release(static_cast<T *>(record));
}

bool InitClientResources(uint32_t clientNumber);
// The lowest free client number that keeps every id of the client clear of
// the top three bits; 0 when none is free.
uint32_t newXClientNumber();
// The highest client number the current client-id shift allows.
uint32_t maxXClientNumber();
bool AddResource(uint32_t id, uint32_t type, void *record);
void *LookupIDByType(uint32_t id, uint32_t type);
XWindow *findXWindow(uint32_t id);
XPixmap *findXPixmap(uint32_t id);
XGC *findXGC(uint32_t id);
XFont *findXFont(uint32_t id);
void *findXidData(uint32_t id);
uint32_t findXidDetails(uint32_t id, void **record);
// Whether a client may not take the id for a new resource: outside its id
// range, or in use.
bool isNewClientXidInvalid(const XClient *client, uint32_t id);
void FreeResource(uint32_t id, uint32_t skipType);
void FreeClientResources(uint32_t clientNumber);
void FreeAllResources();
void GetXIDRange(uint32_t clientNumber, uint32_t *first, uint32_t *last);
uint32_t fakeNewXid(XClient *client);
XScreen *findXScreenByDrawable(uint32_t id);
XScreen *findXScreenByWindow(uint32_t id);
// With one meta screen always that one; otherwise the id's own screen, or
// the first meta screen when the id names none.
XScreen *findXScreenByXid(uint32_t id);
// What an id names, for a handler that goes on to read it: an unknown id
// has type 0 and the first meta screen (its record is then meaningless).
struct XLocatedDrawable {
  uint32_t type;
  void *record;
  XScreen *screen;
};
XScreen *locateDrawable(XLocatedDrawable *located, uint32_t id);
// The visual of a window; none for any other id (pixmaps, back buffers and
// multi-buffers join with their records).
XVisual *findVisualByDrawable(uint32_t id);
// A server refused to create the object of `id`: its copies on every head
// are freed through the heads' master displays, then the id goes from the
// table, so the client may use it again at once. An unknown id does nothing.
void resourceCreationErrorOccurred(uint32_t id);

// The layout of the proxy's ids on one real server.
struct XServerIdLayout {
  uint32_t resourceMask; // the server's resource-id mask
  uint32_t headBits;     // the head-index field
  uint32_t spareBits;    // bits of the mask the proxy leaves unused
  uint32_t clientShift;  // where a client id's low part starts
  uint32_t headShift;    // where the head index starts
  uint32_t ownIdMask;    // base and head index: what tells whose id it is
};

// The proxy's resource-id mask that one server with `headCount` heads
// allows (the display's mask is the smallest over the servers); 0 when the
// server's mask is unusable.
uint32_t xidMaskForServer(uint32_t serverMask, uint32_t headCount);
Error initXServerIdLayout(XServerIdLayout *layout, uint32_t serverMask, uint32_t proxyMask);
// Gives the display its resource-id mask and the client-id shift from it.
void setXProxyIdMask(uint32_t proxyMask);

// Gives a server the layout's fields that the translation reads.
void setXServerIdLayout(XServer *server, const XServerIdLayout *layout);
// The bits of a server id that tell whose id it is (its base) and on which
// head (the head index), from the server's layout and the display's mask.
uint32_t getXServerOwnIdMask(const XServer *server);

// The translation reads the heads' number (the base tables' index), index
// (the head field of server ids), font head, server and meta screen, and
// the meta screens' root window and default colormap ids.
void resourceTransSet(uint32_t clientNumber, const XHead *head, uint32_t base);
uint32_t xid2server(uint32_t id, uint32_t type, const XHead *head);
// Whether a client may name `id` in a request that goes to `head`: an id of
// a client in the table whose ids the head's server knows (the server
// answers for the objects of that range), a meta screen's root window or
// default colormap, or a counter of the server's own (SYNC's system
// counters), or an object of the server's other clients the proxy handed
// on (noteHandedOnXid). Nothing else names anything through the proxy: not
// the real server's own objects nor its other clients' unseen ones, not the
// ids of a client that went or has not been set up on the head, not the
// proxy's other ids.
bool isXidNameable(uint32_t id, uint32_t type, const XHead *head);
// A server id that reached a client as it is: the client may name it back
// (a selection's requestor answered with ChangeProperty and SendEvent).
void noteHandedOnXid(uint32_t serverId, const XServer *server);
// The reverse: the head a client's server id was made for, and the
// client's id; an id of no known client passes unchanged. This is the
// resource table's part of xid2client (Proxy/model/translate.h), which
// every caller uses.
XHead *resourceTransToClientScreen(uint32_t serverId, const XServer *server);
uint32_t resourceTransToClient(uint32_t serverId, const XServer *server);
// The same through the bases of clients that went: the client's id from
// the latest departure whose id `accept` takes; the id unchanged when
// none. A departed base may already be a newer connection's on the server,
// so only the caller can tell which departed object is meant.
uint32_t resourceTransToDepartedClient(uint32_t serverId, const XServer *server,
                                       bool (*accept)(uint32_t clientId));
