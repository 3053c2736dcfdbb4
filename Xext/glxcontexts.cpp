// GLX contexts, GLX drawables and context tags across the heads: objects
// made on every head of their meta screen that takes copies (not the
// renderer heads of a mixed screen, whose contexts the renderer keeps)
// under the client's ids translated for each, one proxy tag per binding
// that stands for each head's own, and requests with a tag sent to the
// heads with theirs.
#include "Xext/glxhandlers.h"

#include "Base/logging.h"
#include "Proxy/connections/clients.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/context.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/translate.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xclient.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xvisual.h"
#include "Proxy/registry/xext.h"
#include "XToolkit/jixlib.h"
#include "Xext/glx.h"
#include "Xext/glxrendered.h"
#include "Xext/glxserve.h"
#include "Xext/glxsupport.h"

#include <X11/X.h>

#include <cstdlib>
#include <cstring>

namespace {

namespace x = xext::glx;

// ---- The tag table ----

constexpr uint32_t tagBlock = 1024;
// More tags than any client needs at once; the table never grows past it.
constexpr uint32_t maxTags = 64 * tagBlock;

struct TagTable {
  GLXTagEntry *entries;
  uint32_t count; // highest tag in use + 1, entry 0 included
  uint32_t room;
};
TagTable table;

// The lowest number free for the client: neither another binding's nor
// one the renderer keeps for the client on a screen whose heads all render
// (the client's tags share one numbering).
GLXTagEntry *newTag(XClient *client) {
  for (uint32_t t = 1; t < table.count; ++t)
    if (!table.entries[t].owner && !glxRendererHoldsTag(client, t)) {
      table.entries[t].owner = client;
      return &table.entries[t];
    }
  uint32_t first = table.count ? table.count : 1, n = first;
  while (n < maxTags && glxRendererHoldsTag(client, n))
    ++n;
  if (n + 1 > maxTags)
    return nullptr;
  if (n + 1 > table.room) {
    uint32_t room = (n + 1 + tagBlock - 1) / tagBlock * tagBlock;
    auto *grown = static_cast<GLXTagEntry *>(realloc(table.entries, room * sizeof(GLXTagEntry)));
    if (!grown)
      return nullptr;
    table.entries = grown;
    table.room = room;
  }
  if (!table.count)
    memset(&table.entries[0], 0, sizeof(GLXTagEntry));
  table.count = n + 1;
  memset(&table.entries[first], 0, sizeof(GLXTagEntry) * (n + 1 - first)); // those passed stay free
  table.entries[n].owner = client;
  return &table.entries[n];
}

uint32_t tagOf(const GLXTagEntry *entry) { return static_cast<uint32_t>(entry - table.entries); }

// ---- Records ----

template <typename T> T *newRecord(XScreen *screen, uint32_t id) {
  auto *record = static_cast<T *>(calloc(1, sizeof(T)));
  if (record) {
    record->screen = screen;
    record->id = id;
    record->useCount = 1;
  }
  return record;
}

template <typename T> void unreference(T *record) {
  if (record && --record->useCount == 0)
    free(record);
}

// A bound drawable's screen, with one more use of a GLX pixmap or pbuffer.
XScreen *useDrawable(uint32_t drawable) {
  if (XWindow *window = findXWindow(drawable))
    return window->screen;
  if (auto *pixmap = static_cast<GLXPixmapRecord *>(LookupIDByType(drawable, resourceGLXPixmap))) {
    pixmap->useCount++;
    return pixmap->screen;
  }
  if (auto *pbuffer = static_cast<GLXPbufferRecord *>(LookupIDByType(drawable, resourceGLXPbuffer))) {
    pbuffer->useCount++;
    return pbuffer->screen;
  }
  return nullptr;
}

void unuseDrawable(uint32_t drawable) {
  if (!drawable)
    return;
  if (auto *pixmap = static_cast<GLXPixmapRecord *>(LookupIDByType(drawable, resourceGLXPixmap)))
    unreferenceGLXPixmap(pixmap);
  else if (auto *pbuffer = static_cast<GLXPbufferRecord *>(LookupIDByType(drawable, resourceGLXPbuffer)))
    unreferenceGLXPbuffer(pbuffer);
}

// ---- Releasing a tag ----

// MakeCurrent (None, None, the head's tag) on the client's connection: its
// reply has no pending record and is dropped, its error is not the
// client's.
void releaseOnHeads(XClient *client, const GLXTagEntry *entry) {
  ServerConnection *connection =
      client && client->serverConnectionCount ? client->serverConnections[0] : nullptr;
  uint8_t major = getGLXMajorOpcode();
  if (!connection || !major || !entry->screen)
    return;
  for (XHead *head = entry->screen->heads; head; head = head->next) {
    uint32_t headTag = head->number < maxXHeads ? entry->headTags[head->number] : 0;
    if (!headTag || isRendererHead(head))
      continue;
    uint8_t request[x::MakeCurrent::size] = {major, x::MakeCurrent::opcode};
    storeField<uint16_t>(request + 2, x::MakeCurrent::size / 4);
    storeField<uint32_t>(request + x::MakeCurrent::oldContextTag, headTag);
    XStatus status;
    if (writeXRequest(connection, request, sizeof request, &status))
      keepXQuietRecord(connection);
  }
}

void releaseTag(XClient *client, GLXTagEntry *entry) {
  if (entry->context) {
    releaseOnHeads(client, entry);
    unreferenceGLXContext(entry->context);
  }
  unuseDrawable(entry->drawable);
  uint32_t tag = tagOf(entry);
  memset(entry, 0, sizeof *entry);
  while (table.count > 1 && tag == table.count - 1 && !table.entries[tag].owner) {
    --table.count;
    --tag;
  }
  if (table.count == 1)
    table.count = 0;
}

// ---- Creation ----

XStatus screenOf(XCall &call, uint16_t at, XScreen **screen) {
  uint32_t number = loadField<uint32_t>(call.request + at);
  *screen = findGLXScreen(call.client, number);
  return *screen ? xOK : xFailed(BadValue, number, "invalid screen");
}

bool isGLVisual(XScreen *screen, uint32_t id) {
  const XVisual *visual = findXVisual(screen, id);
  return visual && visual->glxVersion;
}

// Every head of the screen in order, each copy patched for its head and
// leaving the creation record, so that a head's refusal undoes the others.
// On a mixed screen the renderer makes contexts on its heads itself, but no
// GLX pixmaps, pbuffers or GLX windows: those exist on the forwarding heads
// alone, named once.
XStatus createOnHeads(XCall &call, XScreen *screen, uint32_t id, bool drawable) {
  for (XHead *head = screen->heads; head; head = head->next) {
    if (!glxForwardsTo(head)) {
      static bool warned;
      if (drawable && !warned)
        logWarning("GLX: %s on %s: GLX pixmaps, pbuffers and GLX windows are made on its "
                   "forwarding heads only, the heads that render GL in the proxy draw nothing "
                   "into them",
                   describeXRequest(call), describeXScreen(screen));
      warned = warned || drawable;
      continue;
    }
    XStatus status;
    uint8_t *copy = forwardGLXRequestToHead(call, head, &status);
    if (!copy)
      return status;
    patchGLXRequestForHead(call, copy, head);
    keepXCreationRecord(call.connection, id);
  }
  return xOK;
}

XStatus createContext(XCall &call, uint16_t contextAt, uint16_t configAt, uint16_t screenAt,
                      uint16_t shareAt, bool fbconfig) {
  XScreen *screen;
  if (XStatus s = screenOf(call, screenAt, &screen); s.error)
    return s;
  uint32_t id = loadField<uint32_t>(call.request + contextAt);
  if (isNewClientXidInvalid(call.client, id))
    return xFailed(BadIDChoice, id);
  uint32_t share = loadField<uint32_t>(call.request + shareAt);
  auto *shareList = share ? static_cast<GLXContextRecord *>(LookupIDByType(share, resourceGLXContext)) : nullptr;
  if (share && !shareList)
    return xeError(call.request, glxBadContext, share);
  uint32_t config = loadField<uint32_t>(call.request + configAt);
  if (!isGLVisual(screen, config))
    return fbconfig ? xeError(call.request, glxBadFBConfig, config, "invalid fbconfig")
                    : xFailed(BadValue, config, "invalid visual");
  auto *context = newRecord<GLXContextRecord>(screen, id);
  if (!context)
    return xFailed(BadAlloc);
  if (!(context->group = joinGLXShareGroup(shareList))) {
    free(context);
    return xFailed(BadAlloc);
  }
  context->visual = config;
  if (!AddResource(id, resourceGLXContext, context))
    return xFailed(BadAlloc);
  return createOnHeads(call, screen, id, false);
}

void readPbufferAttributes(const XCall &call, GLXPbufferRecord *pbuffer);

template <typename T>
XStatus createDrawable(XCall &call, XScreen *screen, uint32_t config, bool fbconfig, uint32_t id,
                       uint32_t type, bool window) {
  if (!isGLVisual(screen, config))
    return fbconfig ? xeError(call.request, glxBadFBConfig, config, "invalid fbconfig")
                    : xFailed(BadValue, config, "invalid visual");
  if (isNewClientXidInvalid(call.client, id))
    return xFailed(BadIDChoice, id);
  T *record = newRecord<T>(screen, id);
  if (!record)
    return xFailed(BadAlloc);
  if constexpr (std::is_same_v<T, GLXPixmapRecord>)
    record->window = window;
  if constexpr (std::is_same_v<T, GLXPbufferRecord>)
    readPbufferAttributes(call, record);
  if (!AddResource(id, type, record))
    return xFailed(BadAlloc);
  return createOnHeads(call, screen, id, true);
}

// GLX_PRESERVED_CONTENTS, GLX_LARGEST_PBUFFER, GLX_PBUFFER_HEIGHT and
// GLX_PBUFFER_WIDTH; other attributes go to the heads as they are, named in
// a warning. The pairs are checked to fit the request.
void readPbufferAttributes(const XCall &call, GLXPbufferRecord *pbuffer) {
  enum : uint32_t { preserved = 0x801B, largest = 0x801C, height = 0x8040, width = 0x8041 };
  uint32_t n = loadField<uint32_t>(call.request + x::CreatePbuffer::numAttribs);
  const uint8_t *pairs = call.request + x::CreatePbuffer::size;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t attribute = loadField<uint32_t>(pairs + 8 * size_t{i});
    uint32_t value = loadField<uint32_t>(pairs + 8 * size_t{i} + 4);
    switch (attribute) {
    case preserved:
      pbuffer->preserved = value != 0;
      break;
    case largest:
      pbuffer->largest = value != 0;
      break;
    case height:
      pbuffer->height = static_cast<uint16_t>(value);
      break;
    case width:
      pbuffer->width = static_cast<uint16_t>(value);
      break;
    default:
      logWarning("Unknown attribute: %s", glGetEnumString(attribute));
    }
  }
}

// Attribute pairs after a count: the count must fit the request.
XStatus checkPairs(const XCall &call, uint16_t countAt, uint16_t fixed, bool exact) {
  uint32_t n = loadField<uint32_t>(call.request + countAt);
  uint64_t need = fixed + uint64_t{n} * 8;
  return (exact ? need == call.length : need <= call.length) ? xOK : xFailed(BadLength, call.length);
}

// ---- Make-current ----

struct PendingGroup {
  uint32_t outstanding; // heads still to answer
};
struct PendingMakeCurrent {
  uint32_t tag;
  XClient *client;
  PendingGroup *group;
};

void releasePending(PendingMakeCurrent &pending) {
  if (--pending.group->outstanding == 0)
    free(pending.group);
}

XStatus makeCurrent(XCall &call, uint16_t drawAt, uint16_t contextAt, uint16_t oldTagAt) {
  uint32_t drawable = loadField<uint32_t>(call.request + drawAt);
  uint32_t contextId = loadField<uint32_t>(call.request + contextAt);
  uint32_t oldTag = loadField<uint32_t>(call.request + oldTagAt);
  GLXTagEntry *old = oldTag ? findGLXTag(call.client, oldTag) : nullptr;
  // A tag of a meta screen whose heads all render is the renderer's to
  // release; the forwarding heads had nothing bound under it.
  if (oldTag && !old && !glxRendererHoldsTag(call.client, oldTag))
    return xeError(call.request, glxBadContextTag, oldTag);
  if (!contextId && !drawable) {
    // Nothing current is nothing to release.
    if (old)
      releaseTag(call.client, old);
    sendGLXMakeCurrentReply(call, 0);
    return xOK;
  }
  auto *context = static_cast<GLXContextRecord *>(LookupIDByType(contextId, resourceGLXContext));
  if (!context)
    return xeError(call.request, glxBadContext, contextId);
  XScreen *screen = useDrawable(drawable);
  if (!screen) {
    logStep("UNKNOWN DRAWABLE 0x%x ...", drawable);
    return xeError(call.request, glxBadDrawable, drawable);
  }
  GLXTagEntry *entry = old ? old : newTag(call.client);
  if (!entry) {
    unuseDrawable(drawable);
    return xFailed(BadAlloc);
  }
  // The heads are told the old binding's tags; the entry takes the new.
  uint32_t oldHeadTags[128];
  memcpy(oldHeadTags, entry->headTags, sizeof oldHeadTags);
  unuseDrawable(entry->drawable);
  if (entry->context != context) {
    if (entry->context)
      unreferenceGLXContext(entry->context);
    context->useCount++;
    entry->context = context;
  }
  entry->contextId = contextId;
  entry->drawable = drawable;
  if (entry->screen != screen)
    memset(entry->headTags, 0, sizeof entry->headTags);
  entry->screen = screen;
  uint32_t tag = tagOf(entry);
  if (GLXModuleState *glx = getGLXModuleState())
    glx->boundTag = tag; // the renderer's heads of a mixed screen bind the same
  auto *group = static_cast<PendingGroup *>(calloc(1, sizeof(PendingGroup)));
  if (!group)
    return xFailed(BadAlloc);
  for (XHead *head = screen->heads; head; head = head->next) {
    if (!glxForwardsTo(head))
      continue;
    XStatus status;
    uint8_t *copy = forwardGLXRequestToHead(call, head, &status);
    if (!copy) {
      if (!group->outstanding)
        free(group);
      return status;
    }
    patchGLXRequestForHead(call, copy, head);
    storeField<uint32_t>(copy + oldTagAt, head->number < maxXHeads ? oldHeadTags[head->number] : 0);
    group->outstanding++;
    if (!keepXReplyRecord(call.connection, head, PendingMakeCurrent{tag, call.client, group},
                          releasePending))
      group->outstanding--;
  }
  if (!group->outstanding) {
    free(group);
    sendGLXMakeCurrentReply(call, tag);
  }
  return xOK;
}

// The tags of a request for one head; false when the client does not hold
// a tag it names (tag 0 passes).
bool patchTags(const XCall &call, uint8_t *copy, const XHead *head) {
  const XProtocolRequest *protocol = call.row ? call.row->protocol : nullptr;
  for (uint16_t i = 0; protocol && i < protocol->fieldCount; ++i) {
    const XProtocolField &f = protocol->fields[i];
    if (f.size != 4 || f.offset + 4u > call.length || !strstr(f.name, "context_tag"))
      continue;
    uint32_t tag = loadField<uint32_t>(call.request + f.offset);
    storeField<uint32_t>(copy + f.offset, tag ? glxTag2server(call.client, tag, head) : 0);
  }
  return true;
}

bool hasUnknownTag(const XCall &call, uint32_t *bad) {
  const XProtocolRequest *protocol = call.row ? call.row->protocol : nullptr;
  for (uint16_t i = 0; protocol && i < protocol->fieldCount; ++i) {
    const XProtocolField &f = protocol->fields[i];
    if (f.size != 4 || f.offset + 4u > call.length || !strstr(f.name, "context_tag"))
      continue;
    uint32_t tag = loadField<uint32_t>(call.request + f.offset);
    if (tag && !findGLXTag(call.client, tag)) {
      *bad = tag;
      return true;
    }
  }
  return false;
}

// The request to `head` alone, or to every head of `screen` that takes
// copies.
XStatus sendToHeads(XCall &call, XScreen *screen, XHead *only) {
  for (XHead *head = only ? only : screen->heads; head; head = only ? nullptr : head->next) {
    if (!only && !glxForwardsTo(head))
      continue;
    XStatus status;
    uint8_t *copy = forwardGLXRequestToHead(call, head, &status);
    if (!copy)
      return status;
    patchGLXRequestForHead(call, copy, head);
    patchTags(call, copy, head);
  }
  return xOK;
}

uint32_t idOfRequest(const XCall &call) {
  const XProtocolRequest *protocol = call.row ? call.row->protocol : nullptr;
  for (uint16_t i = 0; protocol && i < protocol->fieldCount; ++i) {
    const XProtocolField &f = protocol->fields[i];
    if (f.size == 4 && f.offset + 4u <= call.length &&
        (f.kind == XIdKind::drawable || f.kind == XIdKind::other))
      return loadField<uint32_t>(call.request + f.offset);
  }
  return 0;
}

} // namespace

// ---- Shared entry points ----

GLXTagEntry *findGLXTag(XClient *client, uint32_t tag) {
  if (!tag || tag >= table.count || !client || table.entries[tag].owner != client)
    return nullptr;
  return &table.entries[tag];
}

uint32_t glxTag2server(XClient *client, uint32_t tag, const XHead *head) {
  const GLXTagEntry *entry = findGLXTag(client, tag);
  return entry && head && head->number < maxXHeads ? entry->headTags[head->number] : 0;
}

void unreferenceGLXContext(GLXContextRecord *context) {
  if (context && context->useCount == 1)
    leaveGLXShareGroup(context->group);
  unreference(context);
}
void unreferenceGLXPixmap(GLXPixmapRecord *pixmap) { unreference(pixmap); }
void unreferenceGLXPbuffer(GLXPbufferRecord *pbuffer) { unreference(pbuffer); }

void releaseGLXTag(XClient *client, uint32_t tag) {
  if (GLXTagEntry *entry = findGLXTag(client, tag))
    releaseTag(client, entry);
}

void releaseGLXClientTags(XClient *client) {
  for (uint32_t t = 1; t < table.count; ++t)
    if (table.entries[t].owner == client)
      releaseTag(client, &table.entries[t]);
  if (!table.count)
    freeGLXTagTable();
}

void freeGLXTagTable() {
  // Entries still owned (a reset that found clients holding tags) give
  // their uses back.
  for (uint32_t t = 1; t < table.count; ++t)
    if (table.entries[t].owner) {
      if (table.entries[t].context)
        unreferenceGLXContext(table.entries[t].context);
      unuseDrawable(table.entries[t].drawable);
    }
  free(table.entries);
  table = {};
}

namespace {

// The destroy request of an object's kind, 8 bytes, on a display's own
// request buffer.
bool queueDestroy(XHead *head, uint8_t minor, uint32_t serverId) {
  uint8_t major = getGLXMajorOpcode();
  if (!major || !head->display)
    return false;
  uint8_t request[8] = {major, minor};
  storeField<uint16_t>(request + 2, 2);
  storeField<uint32_t>(request + 4, serverId);
  return jixQueueRequest(head->display, request, sizeof request) != 0;
}

} // namespace

void xGLXDestroyContext(XHead *head, uint32_t id) { queueDestroy(head, x::DestroyContext::opcode, id); }
void xGLXDestroyPixmap(XHead *head, uint32_t id) { queueDestroy(head, x::DestroyGLXPixmap::opcode, id); }
void xGLXDestroyPbuffer(XHead *head, uint32_t id) { queueDestroy(head, x::DestroyPbuffer::opcode, id); }

bool destroyGLXCopyOnHead(uint32_t id, uint32_t type, XHead *head) {
  switch (type) {
  case resourceGLXContext:
    xGLXDestroyContext(head, glxContext2server(id, head));
    return true;
  case resourceGLXPixmap: {
    auto *pixmap = static_cast<GLXPixmapRecord *>(LookupIDByType(id, resourceGLXPixmap));
    uint32_t serverId = xid2server(id, pixmap && pixmap->window ? resourceWindow : resourcePixmap, head);
    queueDestroy(head, pixmap && pixmap->window ? x::DeleteWindow::opcode : x::DestroyGLXPixmap::opcode,
                 serverId);
    return true;
  }
  case resourceGLXPbuffer:
    xGLXDestroyPbuffer(head, glxPbuffer2server(id, head));
    return true;
  default:
    return false;
  }
}

// ---- Handlers ----

XStatus onGLXCreateContext(XCall &call) {
  namespace f = x::CreateContext;
  return createContext(call, f::context, f::visual, f::screen, f::shareList, false);
}

XStatus onGLXCreateNewContext(XCall &call) {
  namespace f = x::CreateNewContext;
  if (call.request[f::isDirect])
    logXHint("Direct rendering in GLXCreateNewContext requested by %s", describeXClient(call.client));
  return createContext(call, f::context, f::fbconfig, f::screen, f::shareList, true);
}

XStatus onGLXCreateContextAttribs(XCall &call) {
  namespace f = x::CreateContextAttribsARB;
  if (XStatus s = checkPairs(call, f::numAttribs, f::size, false); s.error)
    return s;
  return createContext(call, f::context, f::fbconfig, f::screen, f::shareList, true);
}

XStatus onGLXCreateGLXPixmap(XCall &call) {
  namespace f = x::CreateGLXPixmap;
  XScreen *screen;
  if (XStatus s = screenOf(call, f::screen, &screen); s.error)
    return s;
  uint32_t pixmap = loadField<uint32_t>(call.request + f::pixmap);
  if (!findXPixmap(pixmap))
    return xFailed(BadPixmap, pixmap);
  return createDrawable<GLXPixmapRecord>(call, screen, loadField<uint32_t>(call.request + f::visual),
                                         false, loadField<uint32_t>(call.request + f::glxPixmap),
                                         resourceGLXPixmap, false);
}

XStatus onGLXCreatePixmap(XCall &call) {
  namespace f = x::CreatePixmap;
  if (XStatus s = checkPairs(call, f::numAttribs, f::size, false); s.error)
    return s;
  uint32_t pixmap = loadField<uint32_t>(call.request + f::pixmap);
  XPixmap *own = findXPixmap(pixmap);
  if (!own)
    return xFailed(BadPixmap, pixmap);
  // The X pixmap's meta screen, whatever the screen field says.
  XLocatedDrawable located{};
  XScreen *screen = locateDrawable(&located, pixmap);
  return createDrawable<GLXPixmapRecord>(call, screen, loadField<uint32_t>(call.request + f::fbconfig),
                                         true, loadField<uint32_t>(call.request + f::glxPixmap),
                                         resourceGLXPixmap, false);
}

XStatus onGLXCreatePbuffer(XCall &call) {
  namespace f = x::CreatePbuffer;
  if (XStatus s = checkPairs(call, f::numAttribs, f::size, true); s.error)
    return s;
  XScreen *screen;
  if (XStatus s = screenOf(call, f::screen, &screen); s.error)
    return s;
  return createDrawable<GLXPbufferRecord>(call, screen, loadField<uint32_t>(call.request + f::fbconfig),
                                          true, loadField<uint32_t>(call.request + f::pbuffer),
                                          resourceGLXPbuffer, false);
}

XStatus onGLXCreateWindow(XCall &call) {
  namespace f = x::CreateWindow;
  if (XStatus s = checkPairs(call, f::numAttribs, f::size, false); s.error)
    return s;
  uint32_t windowId = loadField<uint32_t>(call.request + f::window);
  XWindow *window = findXWindow(windowId);
  if (!window)
    return xFailed(BadWindow, windowId);
  return createDrawable<GLXPixmapRecord>(call, window->screen,
                                         loadField<uint32_t>(call.request + f::fbconfig), true,
                                         loadField<uint32_t>(call.request + f::glxWindow),
                                         resourceGLXPixmap, true);
}

XStatus onGLXDestroyContext(XCall &call) {
  uint32_t id = loadField<uint32_t>(call.request + x::DestroyContext::context);
  auto *context = static_cast<GLXContextRecord *>(LookupIDByType(id, resourceGLXContext));
  if (!context)
    return xeError(call.request, glxBadContext, id);
  XScreen *screen = context->screen;
  FreeResource(id, 0);
  return sendToHeads(call, screen, nullptr);
}

// DestroyGLXPixmap, DestroyPixmap, DestroyPbuffer and DestroyWindow.
XStatus onGLXDestroyDrawable(XCall &call) {
  static_assert(x::DestroyGLXPixmap::glxPixmap == x::DestroyPbuffer::pbuffer &&
                    x::DestroyPixmap::glxPixmap == x::DeleteWindow::glxwindow &&
                    x::DestroyPbuffer::pbuffer == x::DeleteWindow::glxwindow,
                "the destroy requests name their object in one place");
  uint32_t id = loadField<uint32_t>(call.request + x::DestroyPbuffer::pbuffer);
  uint8_t minor = call.request[1];
  XScreen *screen = nullptr;
  if (minor == x::DestroyPbuffer::opcode) {
    if (auto *pbuffer = static_cast<GLXPbufferRecord *>(LookupIDByType(id, resourceGLXPbuffer)))
      screen = pbuffer->screen;
    if (!screen)
      return xeError(call.request, glxBadPbuffer, id);
  } else {
    auto *pixmap = static_cast<GLXPixmapRecord *>(LookupIDByType(id, resourceGLXPixmap));
    bool window = minor == x::DeleteWindow::opcode;
    if (pixmap && pixmap->window == window)
      screen = pixmap->screen;
    if (!screen)
      return xeError(call.request, window ? glxBadWindow : glxBadPixmap, id);
  }
  FreeResource(id, 0);
  return sendToHeads(call, screen, nullptr);
}

XStatus onGLXMakeCurrent(XCall &call) {
  namespace f = x::MakeCurrent;
  return makeCurrent(call, f::drawable, f::context, f::oldContextTag);
}

XStatus onGLXMakeContextCurrent(XCall &call) {
  namespace f = x::MakeContextCurrent;
  return makeCurrent(call, f::drawable, f::context, f::oldContextTag);
}

// Each head's tag kept; the client hears the last head's reply, with the
// proxy's tag. A reply without its pending record answers the proxy's own
// release and is dropped.
XStatus onGLXReplyMakeCurrent(XResponseCall &call) {
  static_assert(x::MakeCurrentReply::contextTag == x::MakeContextCurrentReply::contextTag,
                "both replies carry the tag in one place");
  const PendingMakeCurrent *pending = findXReplyRecord<PendingMakeCurrent>(call);
  if (!pending || call.length < x::MakeCurrentReply::size)
    return xOK;
  uint8_t *reply = call.message;
  GLXTagEntry *entry = findGLXTag(pending->client, pending->tag);
  if (entry && call.head && call.head->number < maxXHeads)
    entry->headTags[call.head->number] = loadField<uint32_t>(reply + x::MakeCurrentReply::contextTag);
  if (pending->group->outstanding > 1)
    return xOK;
  storeField<uint32_t>(reply + x::MakeCurrentReply::contextTag, pending->tag);
  return onXReplyByRow(call);
}

XStatus onGLXByTag(XCall &call) {
  const XProtocolField *field = call.row && call.row->protocol
                                    ? findXProtocolField(call.row->protocol, "context_tag")
                                    : nullptr;
  uint32_t tag = field && field->offset + 4u <= call.length ? loadField<uint32_t>(call.request + field->offset) : 0;
  const GLXTagEntry *entry = findGLXTag(call.client, tag);
  if (!entry || !entry->screen)
    return xeError(call.request, glxBadContextTag, tag);
  if (call.row->protocol->reply == nullptr)
    return sendToHeads(call, entry->screen, nullptr);
  XHead *head = glxAnsweringHead(entry->screen);
  return head ? sendToHeads(call, entry->screen, head) : xOK;
}

XStatus onGLXEveryHeadOfId(XCall &call) {
  uint32_t bad = 0;
  if (hasUnknownTag(call, &bad))
    return xeError(call.request, glxBadContextTag, bad);
  XLocatedDrawable located{};
  XScreen *screen = locateDrawable(&located, idOfRequest(call));
  return sendToHeads(call, screen, nullptr);
}

XStatus onGLXGLXHeadOfId(XCall &call) {
  XLocatedDrawable located{};
  XScreen *screen = locateDrawable(&located, idOfRequest(call));
  XHead *head = glxAnsweringHead(screen);
  return head ? sendToHeads(call, screen, head) : xOK;
}
