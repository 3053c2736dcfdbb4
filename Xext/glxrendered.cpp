#include "Xext/glxrendered.h"

#include "Base/logging.h"
#include "Base/valuetext.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/context.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/translate.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xclient.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xvisual.h"
#include "Proxy/wire/glcommandrows.h"
#include "Proxy/wire/glcommands.h"
#include "Proxy/wire/byteswap.h"
#include "Proxy/wire/glstream.h"
#include "Proxy/wire/xprotocol.h"
#include "Xext/glxdecode.h"
#include "Xext/glxdirect.h"
#include "Xext/glxobjects.h"
#include "Xext/glxpixels.h"
#include "Xext/glxrender.h"
#include "Xext/glxrendersingle.h"
#include "Xext/glxrendervendor.h"
#include "Xext/glxserve.h"
#include "Xext/glxsingle.h"
#include "Xext/glxsupport.h"

#include <GL/glxproto.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace x = xext::glx;

namespace {

struct RenderedContext {
  uint32_t id; // the client's
  XScreen *screen;
  uint32_t perHead[maxXHeads]; // renderer context ids by head number
  GLRenderModeState modes[maxXHeads]; // by head number
  GLXShareGroup *group;               // program and shader ids, shared with its share list's
};

struct RenderedTag {
  uint32_t tag; // the client's
  XScreen *screen;
  uint32_t context;
  uint32_t draw, read; // the client's drawables
  uint32_t perHead[maxXHeads]; // renderer tags by head number
};

struct RenderedClient {
  std::vector<RenderedContext> contexts;
  std::vector<RenderedTag> tags;
  GLXLargeCollection large{}; // a RenderLarge command being collected
  RenderedClient() = default;
  RenderedClient(const RenderedClient &) = delete;
  RenderedClient &operator=(const RenderedClient &) = delete;
  // What a client still held when the proxy ends: its share groups and an
  // unfinished large command.
  ~RenderedClient() {
    for (RenderedContext &r : contexts)
      leaveGLXShareGroup(r.group);
    freeGLXLargeCollection(large);
  }
};

std::unordered_map<XClient *, RenderedClient> clients;

DGLConnection *connectionOf(const XHead *head) {
  return static_cast<DGLConnection *>(head->rendererConnection);
}

// Every head with a server renders GL in the proxy, and one at least.
bool isRenderedScreen(const XScreen *screen) {
  bool any = false;
  for (const XHead *h = screen ? screen->heads : nullptr; h; h = h->next) {
    if (!h->display)
      continue;
    if (!h->rendererConnection || h->number >= maxXHeads)
      return false;
    any = true;
  }
  return any;
}

RenderedContext *findContext(RenderedClient &c, uint32_t id) {
  for (RenderedContext &r : c.contexts)
    if (r.id == id)
      return &r;
  return nullptr;
}

RenderedTag *findTag(RenderedClient &c, uint32_t tag) {
  for (RenderedTag &t : c.tags)
    if (t.tag == tag)
      return &t;
  return nullptr;
}

uint32_t field(const XCall &call, uint16_t offset) {
  return offset + 4u <= call.length ? loadField<uint32_t>(call.request + offset) : 0;
}

XStatus glxError(uint32_t index, uint32_t value) {
  const GLXModuleState *glx = getGLXModuleState();
  return xFailed(static_cast<uint8_t>((glx ? glx->firstError : 0) + index), value);
}

// Each head's renderer tags of a client tag go; what a new binding kept
// (`except`) stays.
void releaseTag(RenderedTag &t, const RenderedTag *except) {
  for (XHead *h = t.screen->heads; h; h = h->next) {
    uint32_t tag = t.perHead[h->number];
    if (tag && h->rendererConnection && !(except && except->perHead[h->number] == tag))
      dGLDestroyTag(connectionOf(h), tag);
  }
}

void destroyContext(RenderedContext &r) {
  for (XHead *h = r.screen->heads; h; h = h->next)
    if (h->rendererConnection && r.perHead[h->number]) {
      dGLDestroyContext(connectionOf(h), r.perHead[h->number]);
      // The library let go of the context's buffers with the context.
      freeGLRenderModeState(r.modes[h->number]);
    }
  leaveGLXShareGroup(r.group);
  r.group = nullptr;
}

// ---- Requests ----

// CreateContext (by a visual), CreateNewContext (by an fbconfig, whose ids
// the proxy gives as its visuals' ids) and CreateContextAttribsARB (by an
// fbconfig, with attribute pairs).
XStatus createContext(XCall &call, RenderedClient &c, XScreen *screen, uint8_t minor,
                      bool beside) {
  namespace n = x::CreateNewContext;
  namespace a = x::CreateContextAttribsARB;
  bool byFBConfig = minor != x::CreateContext::opcode;
  bool withAttributes = minor == a::opcode;
  uint32_t id = field(call, x::CreateContext::context);
  static_assert(n::context == x::CreateContext::context && a::context == n::context &&
                    a::fbconfig == n::fbconfig, "the ids lie alike");
  uint32_t visual = field(call, byFBConfig ? n::fbconfig : x::CreateContext::visual);
  uint32_t share = field(call, withAttributes ? a::shareList
                               : byFBConfig   ? n::shareList
                                              : x::CreateContext::shareList);
  int renderType = static_cast<int>(field(call, n::renderType));
  const uint32_t *attributes = nullptr;
  uint32_t pairs = 0;
  std::vector<uint32_t> list;
  if (withAttributes) {
    pairs = field(call, a::numAttribs);
    // The pairs must lie in the request; the renderer takes 49 at most.
    if (uint64_t{a::size} + uint64_t{pairs} * 8 > call.length)
      return xFailed(BadLength, call.length);
    if (pairs > dglMaxAttributePairs)
      return xFailed(BadValue, pairs, "too many attributes");
    for (uint32_t i = 0; i < 2 * pairs; ++i)
      list.push_back(loadField<uint32_t>(call.request + a::size + 4 * size_t{i}));
    attributes = list.data();
  }
  // Beside the forwarding heads the id is the client's resource already.
  if (!beside && isNewClientXidInvalid(call.client, id))
    return xFailed(BadIDChoice, id);
  if (findContext(c, id))
    return xFailed(BadIDChoice, id);
  if (!findXVisual(screen, visual))
    return byFBConfig ? glxError(glxBadFBConfig, visual) : xFailed(BadValue, visual, "invalid visual");
  const RenderedContext *shared = share ? findContext(c, share) : nullptr;
  if (share && !shared && !beside)
    return glxError(glxBadContext, share);
  if (share && !shared)
    logWarning("GLX: %s shares the lists of context 0x%x, which the heads that render GL in the "
               "proxy do not hold: their context shares nothing",
               describeXRequest(call), share);
  RenderedContext r{id, screen, {}, {}, nullptr};
  for (XHead *h = screen->heads; h; h = h->next) {
    if (!h->rendererConnection)
      continue;
    int serverScreen = static_cast<int>(h->serverScreen);
    uint32_t sharedOnHead = shared ? shared->perHead[h->number] : 0;
    DGLConnection *connection = connectionOf(h);
    if (withAttributes)
      r.perHead[h->number] =
          dGLCreateContext(connection, serverScreen, visualID2server(visual, h), sharedOnHead,
                           attributes, pairs);
    else if (byFBConfig)
      r.perHead[h->number] = dGLCreateNewContext(connection, serverScreen,
                                                 glxFBConfig2server(visual, h), renderType,
                                                 sharedOnHead);
    else
      r.perHead[h->number] = dGLCreateContext(connection, serverScreen, visualID2server(visual, h),
                                              sharedOnHead, nullptr, 0);
    if (!r.perHead[h->number] && beside) {
      // The forwarding heads have the context: this head draws nothing
      // for it.
      logWarning("GLX: %s: the renderer of %s made no context, nothing is drawn there with it",
                 describeXRequest(call), describeXHead(h));
    } else if (!r.perHead[h->number]) {
      destroyContext(r);
      return xFailed(BadAlloc, id, "the renderer made no context");
    }
  }
  if (!(r.group = joinGLXShareGroupOf(shared ? shared->group : nullptr))) {
    destroyContext(r);
    return xFailed(BadAlloc, id);
  }
  c.contexts.push_back(r);
  return xOK;
}

// Its tags go with it here; beside forwarding heads, whose servers keep a
// current context until it is released, a tag stays the client's without
// renderer tags, so that its later requests are still answered once.
XStatus destroyContextRequest(XCall &call, RenderedClient &c, RenderedContext *r, bool beside) {
  (void)call;
  uint32_t id = r->id;
  for (size_t i = c.tags.size(); i-- > 0;)
    if (c.tags[i].context == id) {
      releaseTag(c.tags[i], nullptr);
      if (beside)
        memset(c.tags[i].perHead, 0, sizeof c.tags[i].perHead);
      else
        c.tags.erase(c.tags.begin() + static_cast<long>(i));
    }
  destroyContext(*r);
  c.contexts.erase(c.contexts.begin() + (r - c.contexts.data()));
  return xOK;
}

// MakeCurrent and MakeContextCurrent: the client's new tag stands for one
// renderer tag per head; the old tag goes.
//
// Beside the forwarding heads of a mixed screen the tag is the one the
// forwarding side bound (the old tag, else its new one), and a binding the
// renderer cannot make is kept without renderer tags, named: the client's
// tag then still reaches the renderer, which runs nothing for it and
// answers queries with no values.
XStatus makeCurrent(XCall &call, RenderedClient &c, uint32_t context, uint32_t draw,
                    uint32_t read, uint32_t oldTag, bool beside) {
  RenderedTag *old = oldTag ? findTag(c, oldTag) : nullptr;
  if (oldTag && !old && !beside && !findGLXTag(call.client, oldTag))
    return glxError(glxBadContextTag, oldTag); // neither side's
  auto drop = [&](RenderedTag *t) {
    releaseTag(*t, nullptr);
    c.tags.erase(c.tags.begin() + (t - c.tags.data()));
  };
  if (!context) {
    if (old)
      drop(old);
    sendGLXMakeCurrentReply(call, 0);
    return xOK;
  }
  RenderedContext *r = findContext(c, context);
  if (!r) {
    if (beside && old)
      drop(old);
    return glxError(glxBadContext, context);
  }
  bool drawable = true;
  for (uint32_t d : {draw, read}) {
    XWindow *w = findXWindow(d);
    if (!w) {
      logWarning("GLX: %s names %s 0x%x: only windows are drawn into by heads that render GL in "
                 "the proxy yet",
                 describeXRequest(call), findXPixmap(d) ? "the pixmap" : "the drawable", d);
      if (!beside)
        return glxError(glxBadDrawable, d);
      drawable = false;
    } else if (w->screen != r->screen) {
      if (!beside)
        return xFailed(BadMatch, d);
      drawable = false;
    }
  }
  RenderedTag t{0, r->screen, context, draw, read, {}};
  uint32_t number = 1;
  const GLXModuleState *glx = getGLXModuleState();
  if (beside)
    number = glx ? glx->boundTag : 0; // the forwarding side's, which the client gets
  else
    while (findTag(c, number) || findGLXTag(call.client, number))
      ++number; // one numbering with the client's tags of forwarding heads
  t.tag = number;
  if (RenderedTag *stale = beside && number != oldTag ? findTag(c, number) : nullptr)
    drop(stale); // a binding the forwarding side no longer holds
  old = oldTag ? findTag(c, oldTag) : nullptr;
  for (XHead *h = r->screen->heads; h && drawable; h = h->next) {
    if (!h->rendererConnection || (beside && !r->perHead[h->number]))
      continue;
    t.perHead[h->number] =
        dGLMakeCurrent(connectionOf(h), r->perHead[h->number], window2server(draw, h, false),
                       window2server(read, h, false), t.tag);
    if (!t.perHead[h->number] && beside) {
      logWarning("GLX: %s: the renderer of %s has no tag left, nothing is drawn there for tag %u",
                 describeXRequest(call), describeXHead(h), t.tag);
    } else if (!t.perHead[h->number]) {
      releaseTag(t, old);
      return xFailed(BadAlloc, context, "no renderer tag left");
    }
  }
  if (old) {
    releaseTag(*old, &t);
    c.tags.erase(c.tags.begin() + (old - c.tags.data()));
  }
  if (!beside && oldTag)
    releaseGLXTag(call.client, oldTag); // a mixed screen's binding leaves its forwarding heads
  c.tags.push_back(t);
  sendGLXMakeCurrentReply(call, t.tag);
  return xOK;
}

// CopyContext between two of the client's contexts: a context of another
// client is no context to it. The destination must not be current.
XStatus copyContext(XCall &call, RenderedClient &c, RenderedContext *source,
                    RenderedContext *destination) {
  namespace k = x::CopyContext;
  if (call.length != k::size)
    return xFailed(BadLength, call.length);
  if (!source)
    return glxError(glxBadContext, field(call, k::src));
  if (!destination)
    return glxError(glxBadContext, field(call, k::dest));
  if (source->screen != destination->screen)
    return xFailed(BadMatch, destination->id);
  for (const RenderedTag &t : c.tags)
    if (t.context == destination->id)
      return xFailed(BadAccess, destination->id);
  uint32_t tag = field(call, k::srcContextTag);
  const RenderedTag *t = tag ? findTag(c, tag) : nullptr;
  if (tag && (!t || t->context != source->id))
    return glxError(glxBadContextTag, tag);
  return copyRendererContext(call, source->screen, source->perHead, destination->perHead,
                             t ? t->perHead : nullptr, field(call, k::mask));
}

XStatus getString(XCall &call, const RenderedTag &t, XScreen *screen) {
  uint32_t name = field(call, x::GetString::name);
  const GLFeatures *f = screen->glFeatures;
  const char *text = nullptr;
  switch (name) {
  case GL_VENDOR:
    text = f->vendor;
    break;
  case GL_RENDERER:
    text = f->renderer;
    break;
  case GL_VERSION:
    text = f->glVersion;
    break;
  case GL_EXTENSIONS:
    text = f->glExtensions;
    break;
  case GL_SHADING_LANGUAGE_VERSION:
    text = f->shadingLanguageVersion;
    break;
  default: {
    logXHint("GLXGetString(unknown name=%s)", glGetEnumString(name));
    XHead *head = getGLXHead(screen);
    DGLConnection *connection = head ? connectionOf(head) : nullptr;
    if (connection && head->number < maxXHeads && useRendererTag(connection, t.perHead[head->number]))
      text = reinterpret_cast<const char *>(connection->gl.glGetString(name));
  }
  }
  return sendGLXStringReply(call, text ? text : "") ? xOK : xFailed(BadAlloc);
}

// Each head's renderer runs `run` on the tag's context there; a head whose
// library did not make the tag current is skipped, so that nothing runs on
// a context another client left current.
template <typename F> void onEveryHead(const RenderedTag &t, XScreen *screen, F run) {
#if defined(__SANITIZE_ADDRESS__)
  // What the library's driver keeps from a draw it carries out here (a
  // finish, a swap) it loses when it unloads: not the proxy's leak.
  __lsan::ScopedDisabler libraryAllocations;
#endif
  for (XHead *h = screen->heads; h; h = h->next)
    if (DGLConnection *connection = connectionOf(h);
        connection && t.perHead[h->number] && useRendererTag(connection, t.perHead[h->number]))
      run(connection, h);
}

// What the library drew has been carried out by the real server when this
// returns (a software library hands it over as image requests on the
// proxy's connection), so the client's next X requests land after it.
void awaitRendered(XScreen *screen) {
  for (XHead *h = screen->heads; h; h = h->next)
    if (DGLConnection *connection = connectionOf(h); connection && !connection->unusable)
      XSync(connection->display, False);
}

// Each command is decoded by its row in the GL command table and called on
// every head; what is truncated or not decoded yet is named once per opcode
// and skipped.
void runCommand(const XCall &call, const RenderedTag &t, XScreen *screen, GLXShareGroup *group,
                uint32_t opcode, const uint8_t *payload, uint32_t bytes) {
  static uint8_t warned[65536 / 8];
  GLDecodeResult result = GLDecodeResult::called;
  {
#if defined(__SANITIZE_ADDRESS__)
    // The decoder allocates nothing; what the library's driver keeps from a
    // first draw (its compiled variants) it loses when it unloads, and is
    // not the proxy's leak.
    __lsan::ScopedDisabler libraryAllocations;
#endif
    // Heads may share one library connection, whose glBegin flag counts
    // each command once.
    DGLConnection *booked[maxXHeads];
    size_t bookedCount = 0;
    onEveryHead(t, screen, [&](DGLConnection *c, XHead *) {
      GLArrayScope arrays{&c->arrayEpoch, dGLCurrentDrawState(c)};
      result = glDecodeRenderCommand(c->gl, opcode, payload, bytes, group,
                                     arrays.current ? &arrays : nullptr);
      bool begin = opcode == glRenderOpcode("glBegin"), end = opcode == glRenderOpcode("glEnd");
      if (result != GLDecodeResult::called || (!begin && !end) ||
          std::find(booked, booked + bookedCount, c) != booked + bookedCount)
        return;
      if (bookedCount < maxXHeads)
        booked[bookedCount++] = c;
      (begin ? dGLOnBegin : dGLOnEnd)(c);
    });
  }
  if (result == GLDecodeResult::called || opcode >= 65536 ||
      (warned[opcode / 8] & (1u << (opcode % 8))))
    return;
  warned[opcode / 8] |= static_cast<uint8_t>(1u << (opcode % 8));
  if (result == GLDecodeResult::unknown) {
    logWarning("Vitrum: Unsupported render command #%u by %s", opcode,
               describeClientForLog(call.client));
    return;
  }
  const GLRenderCommand *row = findGLRenderCommand(opcode);
  logWarning("Vitrum: Render command #%u (%s) of %u bytes in %s: %s, skipped", opcode,
             row ? glCommandName(*row) : "no such command", bytes, describeXRequest(call),
             glDecodeResultName(result));
}

// A client whose request ends between glBegin and glEnd holds the proxy's
// grab until one of its requests ends outside the pair.
void grabOrUngrab(const RenderedTag &t, XScreen *screen) {
  onEveryHead(t, screen, [](DGLConnection *c, XHead *) { dGLGrabOrUngrab(c); });
}

// GLXRender: every command of the request, in order; a client of the other
// byte order has a copy converted first.
XStatus render(XCall &call, const RenderedTag &t, XScreen *screen, GLXShareGroup *group) {
  const uint8_t *p = call.request + x::Render::size;
  const uint8_t *end = call.request + call.length;
  std::vector<uint8_t> converted;
  if (call.client->decoder.swapped) {
    converted.assign(p, end);
    glSwapSmallCommands(converted.data(), converted.size(), true);
    p = converted.data();
    end = p + converted.size();
  }
  while (end - p >= 4) {
    uint16_t length = loadField<uint16_t>(p);
    uint16_t opcode = loadField<uint16_t>(p + 2);
    if (length < 4 || length % 4 || length > end - p)
      break;
    runCommand(call, t, screen, group, opcode, p + 4, length - 4u);
    p += length;
  }
  if (p != end)
    logWarning("Vitrum: %s undecoded in GLXRender", formatBytes(static_cast<uint64_t>(end - p)));
  grabOrUngrab(t, screen);
  return xOK;
}

// GLXRenderLarge: the pieces collected per client; the whole command, in
// the proxy's order, is run like a small one.
XStatus renderLarge(XCall &call, RenderedClient &c, const RenderedTag &t, XScreen *screen,
                    GLXShareGroup *group) {
  namespace l = x::RenderLarge;
  if (call.length < l::size)
    return xFailed(BadLength, call.length);
  uint16_t number = loadField<uint16_t>(call.request + l::requestNum);
  uint16_t count = loadField<uint16_t>(call.request + l::requestTotal);
  uint32_t length = loadField<uint32_t>(call.request + l::dataLen);
  if (length > call.length - l::size)
    return xFailed(BadLength, call.length);
  if (number < 1 || number > count)
    return glxError(glxBadLargeRequest, 0);
  const uint8_t *data = call.request + l::size;
  switch (addGLXLargePiece(c.large, t.tag, number, count, data, length, data + length,
                           call.length - l::size - length, call.client->decoder.swapped)) {
  case GLXPieceResult::more:
    return xOK;
  case GLXPieceResult::complete:
    break;
  case GLXPieceResult::badSequence:
    return glxError(glxBadLargeRequest, 0);
  case GLXPieceResult::badLength:
    return xFailed(BadLength, call.length);
  case GLXPieceResult::tooLarge:
  case GLXPieceResult::noMemory:
    return xFailed(BadAlloc);
  }
  GLXLargeCollection &whole = c.large;
  if (call.client->decoder.swapped)
    glSwapLargeCommands(whole.data.data, whole.data.used, true);
  uint32_t used = static_cast<uint32_t>(whole.data.used);
  const char *client = describeClientForLog(call.client);
  if (used < glcmd::largeHeader) {
    logWarning("Vitrum: Large render cmd too small (%u) from %s", used, client);
  } else if (uint32_t length = loadField<uint32_t>(whole.data.data + glcmd::largeLength);
             length > used || length < glcmd::largeHeader) {
    logWarning("Vitrum: Invalid large render size (%u vs. %u, #%u) from %s", used, length,
               loadField<uint32_t>(whole.data.data + glcmd::largeOpcode), client);
  } else {
    runCommand(call, t, screen, group, loadField<uint32_t>(whole.data.data + glcmd::largeOpcode),
               whole.data.data + glcmd::largeHeader, length - glcmd::largeHeader);
    if (length != used)
      logWarning("Vitrum: %s undecoded in GLXRenderLarge", formatBytes(used - length));
    grabOrUngrab(t, screen);
  }
  freeGLXLargeCollection(whole);
  return xOK;
}

// Finish answers once every head's library has finished and the server has
// what it drew; Flush hands it over without waiting for the client.
XStatus finish(XCall &call, const RenderedTag &t, XScreen *screen, bool reply) {
  onEveryHead(t, screen, [&](DGLConnection *c, XHead *) {
    if (reply)
      c->gl.glFinish();
    else
      c->gl.glFlush();
  });
  awaitRendered(screen);
  if (!reply)
    return xOK;
  return sendGLXReply(call, nullptr, nullptr, 0) ? xOK : xFailed(BadAlloc);
}

// Display lists: each head's context keeps its own, made alike on every
// head; GenLists answers with the GLX head's first name, and a head that
// gave another is named (its lists then differ from the client's names).
XStatus listRequest(XCall &call, const RenderedTag &t, XScreen *screen, uint8_t minor) {
  // The library makes (and goes through) every list of a range one by one.
  uint16_t rangeAt = minor == x::GenLists::opcode      ? x::GenLists::range
                     : minor == x::DeleteLists::opcode ? x::DeleteLists::range
                                                       : 0;
  if (int32_t range = rangeAt ? static_cast<int32_t>(field(call, rangeAt)) : 0;
      range > static_cast<int32_t>(glxListRangeLimit))
    return xFailed(BadValue, static_cast<uint32_t>(range), "beyond the renderer's list limit");
  uint32_t first = 0;
  bool differ = false;
  XHead *glxHead = getGLXHead(screen);
  onEveryHead(t, screen, [&](DGLConnection *c, XHead *h) {
    switch (minor) {
    case x::NewList::opcode:
      c->gl.glNewList(field(call, x::NewList::list), field(call, x::NewList::mode));
      break;
    case x::EndList::opcode:
      c->gl.glEndList();
      break;
    case x::DeleteLists::opcode:
      c->gl.glDeleteLists(field(call, x::DeleteLists::list),
                          static_cast<GLsizei>(field(call, x::DeleteLists::range)));
      break;
    default: {
      uint32_t got = c->gl.glGenLists(static_cast<GLsizei>(field(call, x::GenLists::range)));
      if (h == glxHead || !first)
        differ = differ || (first && got != first);
      if (h == glxHead || !first)
        first = got;
      else
        differ = differ || got != first;
    }
    }
  });
  if (minor != x::GenLists::opcode)
    return xOK;
  if (differ)
    logWarning("Vitrum: %s gave other list names on some head: its lists there differ",
               describeXRequest(call));
  uint8_t fields[24] = {};
  storeField<uint32_t>(fields + (x::GenListsReply::retVal - 8), first);
  return sendGLXReply(call, fields, nullptr, 0) ? xOK : xFailed(BadAlloc);
}

// How long a client's buffered requests wait after a swap on a renderer
// head (ms).
constexpr uint64_t rendererSwapPause = 8;

XStatus swapBuffers(XCall &call, const RenderedTag &t, XScreen *screen) {
  uint32_t drawable = field(call, x::SwapBuffers::drawable);
  if (!findXWindow(drawable))
    return glxError(glxBadDrawable, drawable);
  bool swapped = false;
  onEveryHead(t, screen, [&](DGLConnection *c, XHead *h) {
    c->gl.glXSwapBuffers(c->display, window2server(drawable, h, false));
    swapped = true;
  });
  awaitRendered(screen);
  // A client drawing frames as fast as it can leaves the others their turn
  // between two of its frames.
  if (swapped)
    interruptXClientDecoding(call.client, rendererSwapPause);
  return xOK;
}

// What the renderer does not serve yet, named: a query is answered with no
// values (GL's own answer to a query it cannot make), so that a client
// goes on; a command is dropped.
XStatus refuse(const XCall &call) {
  static uint8_t warned[256];
  uint8_t minor = call.request[1];
  bool vendor = minor == x::VendorPrivate::opcode || minor == x::VendorPrivateWithReply::opcode;
  if (vendor) {
    logWarning("GLX: %s (vendor code %u) on a head that renders GL in the proxy is not built "
               "yet: %s",
               describeXRequest(call), field(call, x::VendorPrivate::vendorCode),
               call.row->protocol->reply ? "answered with no values" : "dropped");
  } else if (!warned[minor]) {
    warned[minor] = 1;
    logWarning("GLX: %s on a head that renders GL in the proxy is not built yet: %s",
               describeXRequest(call),
               call.row->protocol->reply ? "answered with no values" : "dropped");
  }
  if (!call.row->protocol->reply)
    return xOK;
  return glxReplyItems(call, nullptr, 0, 4) ? xOK : xFailed(BadAlloc);
}

// VendorPrivate and VendorPrivateWithReply: the command runs on every head
// (in the proxy's byte order: the request's swap format converted the
// payload by its vendor code); only the GLX head answers. A request that carries a
// reply but names a command without one is answered with no values, so
// that its client does not wait for ever; a refused command is answered
// with an error whichever request carried it.
XStatus vendorPrivate(XCall &call, const RenderedClient &c, const RenderedTag &t, XScreen *screen) {
  namespace vp = x::VendorPrivate;
  uint32_t code = field(call, vp::vendorCode);
  bool withReply = call.request[1] == x::VendorPrivateWithReply::opcode;
  const uint8_t *payload = call.request + vp::size;
  const uint8_t *end = call.request + call.length;
  if (call.length < vp::size)
    return xFailed(BadLength, call.length);
  const RenderedContext *context = nullptr;
  for (const RenderedContext &r : c.contexts)
    if (r.id == t.context)
      context = &r;
  XHead *glxHead = getGLXHead(screen);
  DGLVendorResult result = DGLVendorResult::unsupported;
  DGLVendorRun run{&call, context ? context->group : nullptr, false, 0};
  {
#if defined(__SANITIZE_ADDRESS__)
    __lsan::ScopedDisabler libraryAllocations; // as for render commands
#endif
    for (XHead *h = screen->heads; h; h = h->next) {
      DGLConnection *connection = connectionOf(h);
      if (!connection || !t.perHead[h->number])
        continue;
      run.answers = h == glxHead;
      result = dGLVendorPrivate(connection, t.perHead[h->number], code, payload, end, run);
      if (result != DGLVendorResult::served)
        break; // refused alike on every head, before GL was called
    }
  }
  switch (result) {
  case DGLVendorResult::served:
    if (withReply && !dGLVendorCodeHasReply(code))
      return glxReplyItems(call, nullptr, 0, 4) ? xOK : xFailed(BadAlloc);
    return xOK;
  case DGLVendorResult::unsupported:
    logWarning("Vitrum: Unsupported vendor command #%u (%u bytes) by %s", code,
               static_cast<uint32_t>(end - payload), describeClientForLog(call.client));
    return withReply ? glxError(glxUnsupportedPrivateRequest, code) : xOK;
  case DGLVendorResult::truncated:
    logXHint("Vitrum: vendor command #%u (%s) of %u bytes in %s is shorter than its fields",
             code, dGLVendorCodeName(code), static_cast<uint32_t>(end - payload),
             describeXRequest(call));
    return xFailed(BadLength, call.length);
  case DGLVendorResult::tooLarge:
    return xFailed(BadValue, run.badValue, "beyond the renderer's limit");
  case DGLVendorResult::noContext:
    return glxError(glxBadContextTag, field(call, vp::contextTag));
  case DGLVendorResult::noMemory:
    return xFailed(BadAlloc);
  }
  return xOK;
}

// The GLX module's own vendor requests, which need no context.
bool isGLXModuleVendorCode(uint32_t code) {
  return code == glxHeadWindowsCode ||
         (code >= X_GLXvop_MakeCurrentReadSGI && code <= X_GLXvop_DestroyGLXPbufferSGIX);
}

const XProtocolField *tagField(const XCall &call) {
  if (!call.row || !call.row->protocol)
    return nullptr;
  for (const char *name : {"context_tag", "contextTag"})
    if (const XProtocolField *f = findXProtocolField(call.row->protocol, name))
      return f;
  return nullptr;
}

// The screen field of a context's creation.
uint16_t creationScreenAt(uint8_t minor) {
  return minor == x::CreateContext::opcode      ? x::CreateContext::screen
         : minor == x::CreateNewContext::opcode ? x::CreateNewContext::screen
                                                : x::CreateContextAttribsARB::screen;
}

// The meta screen of a request whose records the renderer keeps: a new
// context's screen, or the screen of the client's context or tag it names;
// null for the rest, which the forwarding handlers serve alone.
XScreen *rendererScreenOf(const XCall &call, RenderedClient *c) {
  if (call.length < 8 || isGLXVendorServedAsGLXRequest(call))
    return nullptr;
  uint8_t minor = call.request[1];
  switch (minor) {
  case x::CreateContext::opcode:
  case x::CreateNewContext::opcode:
  case x::CreateContextAttribsARB::opcode:
    return findGLXScreen(call.client, field(call, creationScreenAt(minor)));
  case x::DestroyContext::opcode: {
    RenderedContext *r = c ? findContext(*c, field(call, x::DestroyContext::context)) : nullptr;
    return r ? r->screen : nullptr;
  }
  case x::CopyContext::opcode: {
    RenderedContext *source = c ? findContext(*c, field(call, x::CopyContext::src)) : nullptr;
    RenderedContext *destination = c ? findContext(*c, field(call, x::CopyContext::dest)) : nullptr;
    return source ? source->screen : destination ? destination->screen : nullptr;
  }
  case x::MakeCurrent::opcode:
  case x::MakeContextCurrent::opcode: {
    bool plain = minor == x::MakeCurrent::opcode;
    uint32_t context = field(call, plain ? x::MakeCurrent::context : x::MakeContextCurrent::context);
    uint32_t oldTag =
        field(call, plain ? x::MakeCurrent::oldContextTag : x::MakeContextCurrent::oldContextTag);
    RenderedContext *r = c && context ? findContext(*c, context) : nullptr;
    RenderedTag *t = c && oldTag ? findTag(*c, oldTag) : nullptr;
    return r ? r->screen : t ? t->screen : nullptr;
  }
  default:
    break;
  }
  const XProtocolField *f = tagField(call);
  if (!c || !f || f->offset + 4u > call.length)
    return nullptr;
  bool vendor = minor == x::VendorPrivate::opcode || minor == x::VendorPrivateWithReply::opcode;
  if (vendor && isGLXModuleVendorCode(field(call, x::VendorPrivate::vendorCode)))
    return nullptr;
  uint32_t tag = loadField<uint32_t>(call.request + f->offset);
  RenderedTag *t = tag ? findTag(*c, tag) : nullptr;
  return t ? t->screen : nullptr;
}

// SwapIntervalEXT on each head's renderer for the client's window there
// (its words in the client's order: only the header was converted).
XStatus swapInterval(XCall &call, const RenderedTag &t, XScreen *screen) {
  namespace v = x::VendorSwapIntervalEXT;
  if (call.length != v::size)
    return xFailed(BadLength, call.length);
  bool swapped = call.client->decoder.swapped;
  uint32_t drawable = loadCard32(call.request + v::drawable, swapped);
  auto interval = static_cast<int32_t>(loadCard32(call.request + v::interval, swapped));
  if (!findXWindow(drawable))
    return glxError(glxBadDrawable, drawable);
  onEveryHead(t, screen, [&](DGLConnection *c, XHead *h) {
    if (c->gl.glXSwapIntervalEXT) {
      c->gl.glXSwapIntervalEXT(c->display, window2server(drawable, h, false), interval);
      return;
    }
    static bool warned;
    if (!warned)
      logWarning("GLX: SwapIntervalEXT on %s: its GL library has no glXSwapIntervalEXT, the "
                 "interval stays",
                 describeXHead(h));
    warned = true;
  });
  return xOK;
}

// Serves a request of the renderer's records: on a screen whose heads all
// render, the whole request (`beside` false); on a mixed screen, the
// renderer's heads' part after the forwarding side's.
bool serve(XCall &call, XStatus *status, bool beside) {
  auto found = clients.find(call.client);
  RenderedClient *c = found == clients.end() ? nullptr : &found->second;
  XScreen *of = rendererScreenOf(call, c);
  if (!of || !(beside ? isMixedGLXScreen(of) : isRenderedScreen(of)))
    return false;
  uint8_t minor = call.request[1];
  switch (minor) {
  case x::CreateContext::opcode:
  case x::CreateNewContext::opcode:
  case x::CreateContextAttribsARB::opcode: {
    if (call.length < (minor == x::CreateContext::opcode       ? x::CreateContext::size
                       : minor == x::CreateNewContext::opcode ? x::CreateNewContext::size
                                                              : x::CreateContextAttribsARB::size)) {
      *status = xFailed(BadLength, call.length);
      return true;
    }
    *status = createContext(call, clients[call.client], of, minor, beside);
    return true;
  }
  case x::DestroyContext::opcode:
    *status = destroyContextRequest(call, *c, findContext(*c, field(call, x::DestroyContext::context)),
                                    beside);
    return true;
  case x::CopyContext::opcode:
    *status = copyContext(call, *c, findContext(*c, field(call, x::CopyContext::src)),
                          findContext(*c, field(call, x::CopyContext::dest)));
    return true;
  case x::MakeCurrent::opcode:
  case x::MakeContextCurrent::opcode: {
    bool plain = minor == x::MakeCurrent::opcode;
    uint32_t context = field(call, plain ? x::MakeCurrent::context : x::MakeContextCurrent::context);
    uint32_t draw = field(call, plain ? x::MakeCurrent::drawable : x::MakeContextCurrent::drawable);
    uint32_t read = plain ? draw : field(call, x::MakeContextCurrent::readDrawable);
    uint32_t oldTag =
        field(call, plain ? x::MakeCurrent::oldContextTag : x::MakeContextCurrent::oldContextTag);
    *status = makeCurrent(call, *c, context, draw, read, oldTag, beside);
    return true;
  }
  default:
    break;
  }
  uint32_t tag = loadField<uint32_t>(call.request + tagField(call)->offset);
  RenderedTag *t = findTag(*c, tag);
  XScreen *screen = t->screen;
  switch (minor) {
  case x::GetString::opcode:
    *status = getString(call, *t, screen);
    break;
  case x::Render::opcode:
  case x::RenderLarge::opcode: {
    const RenderedContext *r = findContext(*c, t->context);
    GLXShareGroup *group = r ? r->group : nullptr;
    *status = minor == x::Render::opcode ? render(call, *t, screen, group)
                                         : renderLarge(call, *c, *t, screen, group);
    break;
  }
  case x::Finish::opcode:
  case x::Flush::opcode:
    *status = finish(call, *t, screen, minor == x::Finish::opcode);
    break;
  case x::SwapBuffers::opcode:
    *status = swapBuffers(call, *t, screen);
    break;
  case x::VendorPrivate::opcode:
  case x::VendorPrivateWithReply::opcode:
    if (minor == x::VendorPrivate::opcode &&
        field(call, x::VendorPrivate::vendorCode) == glxSwapIntervalEXTCode)
      *status = swapInterval(call, *t, screen);
    else if (isGLXTextureVendorRequest(call))
      *status = serveGLXTextureVendorAsSingle(call);
    else
      *status = vendorPrivate(call, *c, *t, screen);
    break;
  case x::NewList::opcode:
  case x::EndList::opcode:
  case x::DeleteLists::opcode:
  case x::GenLists::opcode:
    *status = listRequest(call, *t, screen, minor);
    break;
  default: {
    RenderedContext *r = findContext(*c, t->context);
    if (!r && beside) {
      // The context went while current: nothing runs here, a query is
      // answered with no values.
      bool query = call.row && call.row->protocol && call.row->protocol->reply;
      *status = !query || glxReplyItems(call, nullptr, 0, 4) ? xOK : xFailed(BadAlloc);
      break;
    }
    if (!r) {
      logUNE();
      *status = glxError(glxBadContextTag, tag);
      break;
    }
    if (isGLXObjectRequest(minor)) {
      *status = serveGLXObjectOnRenderer(call, screen, t->perHead, r->group);
      break;
    }
    if (isGLXPixelQuery(minor)) {
      XHead *head = getGLXHead(screen);
      bool answers = head && head->number < maxXHeads && connectionOf(head);
      *status = glxPixelQuery(call, answers ? connectionOf(head) : nullptr,
                              answers ? t->perHead[head->number] : 0);
      break;
    }
    RendererSingleTarget target{tag, screen, t->perHead, r->modes};
    if (!serveRendererSingle(call, target, status))
      *status = refuse(call);
    break;
  }
  }
  return true;
}

} // namespace

bool serveGLXOnRenderer(XCall &call, XStatus *status) { return serve(call, status, false); }

XScreen *glxRendererMixedScreen(const XCall &call) {
  auto found = clients.find(call.client);
  XScreen *screen = rendererScreenOf(call, found == clients.end() ? nullptr : &found->second);
  return isMixedGLXScreen(screen) ? screen : nullptr;
}

bool glxRendererHoldsTag(XClient *client, uint32_t tag) {
  auto found = clients.find(client);
  return found != clients.end() && findTag(found->second, tag);
}

bool glxRendererLacksGLXHeadTag(const XCall &call, XScreen *screen) {
  XHead *head = getGLXHead(screen);
  auto found = clients.find(call.client);
  const XProtocolField *f = tagField(call);
  if (!isRendererHead(head) || head->number >= maxXHeads || found == clients.end() || !f ||
      f->offset + 4u > call.length || rendererScreenOf(call, &found->second) != screen)
    return false;
  switch (call.request[1]) {
  case x::MakeCurrent::opcode:
  case x::MakeContextCurrent::opcode:
    return false; // answered by the forwarding side in any case
  default:
    break;
  }
  const RenderedTag *t = findTag(found->second, loadField<uint32_t>(call.request + f->offset));
  return t && !t->perHead[head->number];
}

XStatus serveGLXBesideServer(XCall &call) {
  XStatus status = xOK;
  serve(call, &status, true);
  return status;
}

void glxRendererClientGone(XClient *client) {
  auto found = clients.find(client);
  if (found == clients.end())
    return;
  RenderedClient &c = found->second;
  for (RenderedTag &t : c.tags)
    releaseTag(t, nullptr);
  for (RenderedContext &r : c.contexts)
    destroyContext(r);
  freeGLXLargeCollection(c.large);
  clients.erase(found);
}
