// RENDER: the module, its format table and the queries it answers from it;
// the requests on pictures and glyph sets are renderpictures.cpp's.
#include "Xext/render.h"

#include "Base/logging.h"
#include "Proxy/connections/responsepacket.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/connections/xsetup.h"
#include "Proxy/model/colormap.h"
#include "Proxy/model/context.h"
#include "Proxy/model/translate.h"
#include "Proxy/model/xclient.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xserver.h"
#include "Proxy/model/xvisual.h"
#include "Proxy/wire/byteswap.h"
#include "Xext/modules.h"

#include <X11/X.h>
#include <X11/Xproto.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

namespace r = xext::render;

struct RenderState {
  XExtensionRecord *record;
  XPictFormat *formats;
  uint32_t formatCount;
};

RenderState *state() { return fromWord<RenderState>(displayContext->extensions.moduleWords[xeWordRender]); }

// A server format as the table is built from it: the server's record and
// the server screen it belongs to.
struct ServerFormat {
  const XPictureFormat *format;
  uint32_t screen;
  bool hasVisuals;
};

uint16_t maskOfBits(uint8_t bits) { return static_cast<uint16_t>(bits >= 16 ? 0xffff : (1u << bits) - 1); }

// What makes two server formats the same kind: type, depth and channels.
bool sameKind(const XPictureFormat &a, const XPictureFormat &b) {
  return a.type == b.type && a.depth == b.depth && a.redBits == b.redBits && a.greenBits == b.greenBits &&
         a.blueBits == b.blueBits && a.alphaBits == b.alphaBits && a.redShift == b.redShift &&
         a.greenShift == b.greenShift && a.blueShift == b.blueShift && a.alphaShift == b.alphaShift;
}

long environmentLimit(const char *name) {
  const char *text = getenv(name);
  return text ? strtol(text, nullptr, 10) : 999;
}

// The server lists its formats screen by screen, each screen's formats
// once: a format whose visuals name a screen belongs to it, one without
// visuals to the screen whose block it lies in. A block ends where a kind
// comes again or a format names a later screen.
std::vector<ServerFormat> assignScreens(const XPictureFormat *formats, uint32_t count) {
  std::vector<ServerFormat> out;
  uint32_t screen = 0;
  size_t blockStart = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const XPictureFormat &f = formats[i];
    bool hasVisuals = f.visuals[0] != 0;
    bool repeated = false;
    for (size_t j = blockStart; j < out.size() && !repeated; ++j)
      repeated = sameKind(*out[j].format, f);
    if (hasVisuals && f.screen != screen) {
      screen = f.screen;
      blockStart = out.size();
    } else if (repeated) {
      ++screen;
      blockStart = out.size();
    }
    out.push_back({&f, screen, hasVisuals});
  }
  return out;
}

const ServerFormat *findOnScreen(const std::vector<ServerFormat> &formats, const XPictureFormat &kind,
                                 uint32_t screen) {
  for (const ServerFormat &f : formats)
    if (f.screen == screen && sameKind(*f.format, kind))
      return &f;
  return nullptr;
}

bool isVisualOf(const ServerFormat &f, uint32_t serverVisual) {
  for (const uint32_t *v = f.format->visuals; *v; ++v)
    if (*v == serverVisual)
      return true;
  return false;
}

// The client's view of an indexed format's colormap.
uint32_t colormap2client(uint32_t colormap, const XHead *head) {
  if (!colormap)
    return 0;
  for (XHead *h = head->screen ? head->screen->heads : nullptr; h; h = h->next)
    if (h->serverDefaultColormap == colormap)
      return head->screen->defaultColormap;
  return xid2client(colormap, head->server);
}

// One entry of the table for `kind`: on every head of the display that has
// the kind on its server screen, that format; with a screen, the visuals
// of the screen whose server visual on its colour head uses it.
bool addFormat(std::vector<XPictFormat> &table, const std::vector<ServerFormat> &formats,
               const XPictureFormat &kind, XScreen *screen) {
  XPictFormat entry{};
  entry.screen = screen;
  entry.type = kind.type;
  entry.depth = kind.depth;
  const uint8_t shifts[4] = {kind.redShift, kind.greenShift, kind.blueShift, kind.alphaShift};
  const uint8_t bits[4] = {kind.redBits, kind.greenBits, kind.blueBits, kind.alphaBits};
  for (int c = 0; c < 4; ++c) {
    entry.shifts[c] = shifts[c];
    entry.masks[c] = maskOfBits(bits[c]);
  }
  for (XScreen *s = displayContext->screens; s; s = s->next)
    for (XHead *h = s->heads; h; h = h->next) {
      if (h->number >= maxXHeads)
        continue;
      const ServerFormat *own = findOnScreen(formats, kind, h->serverScreen);
      if (own)
        entry.serverIds[h->number] = own->format->id;
      else if (!screen || s == screen)
        logXHint("Display %s does not support picture format #%u on screen %u (no head)", h->displayName,
                 kind.id, h->serverScreen);
      if (own && h == getXColorHead(s) && kind.type == 0 && (!screen || s == screen) && !entry.colormap)
        entry.colormap = colormap2client(own->format->colormap, h);
    }
  if (screen) {
    XHead *head = getXColorHead(screen);
    const ServerFormat *own = head ? findOnScreen(formats, kind, head->serverScreen) : nullptr;
    std::vector<uint32_t> visuals;
    for (uint32_t i = 0; own && i < screen->visualCount; ++i)
      if (isVisualOf(*own, visualID2server(screen->visuals[i].id, head)))
        visuals.push_back(screen->visuals[i].id);
    if (visuals.empty())
      return false;
    entry.visuals = static_cast<uint32_t *>(malloc(visuals.size() * sizeof(uint32_t)));
    if (!entry.visuals)
      return false;
    memcpy(entry.visuals, visuals.data(), visuals.size() * sizeof(uint32_t));
    entry.visualCount = static_cast<uint32_t>(visuals.size());
  }
  entry.id = fakeNewXid(nullptr);
  table.push_back(entry);
  return true;
}

// The table from the server's formats: each kind once per meta screen
// whose visuals use it, and a kind no visual of a meta screen uses once for
// all of them, in the server's order; kinds the limits leave out are not
// offered.
Error buildXPictFormats(RenderState *render, const XPictureFormat *serverFormats, uint32_t count) {
  std::vector<ServerFormat> formats = assignScreens(serverFormats, count);
  std::vector<XPictFormat> table;
  for (size_t i = 0; i < formats.size(); ++i) {
    const XPictureFormat &kind = *formats[i].format;
    bool first = true;
    for (size_t j = 0; j < i && first; ++j)
      first = !sameKind(*formats[j].format, kind);
    if (!first)
      continue;
    if (kind.depth > environmentLimit("maxPictureFormatDepth") ||
        kind.redBits > environmentLimit("maxPictureFormatBits"))
      continue;
    bool withVisuals = false;
    for (XScreen *s = displayContext->screens; s; s = s->next) {
      XHead *head = getXColorHead(s);
      const ServerFormat *own = head ? findOnScreen(formats, kind, head->serverScreen) : nullptr;
      if (own && own->hasVisuals) {
        if (addFormat(table, formats, kind, s))
          withVisuals = true;
        else
          logXHint("Display %s does not support picture format #%u (no visual)", head->displayName, kind.id);
      }
    }
    // A kind whose visuals no meta screen offers still serves pixmaps.
    if (!withVisuals)
      addFormat(table, formats, kind, nullptr);
  }
  render->formats = static_cast<XPictFormat *>(calloc(table.size() ? table.size() : 1, sizeof(XPictFormat)));
  if (!render->formats) {
    for (XPictFormat &f : table)
      free(f.visuals);
    return outOfMemoryError();
  }
  memcpy(render->formats, table.data(), table.size() * sizeof(XPictFormat));
  render->formatCount = static_cast<uint32_t>(table.size());
  for (uint32_t i = 0; i < render->formatCount; ++i)
    if (!AddResource(render->formats[i].id, resourcePictureFormat, &render->formats[i]))
      return outOfMemoryError();
  return nullptr;
}

XScreen *screenOfFormat(void *record) { return static_cast<XPictFormat *>(record)->screen; }

// ---- Queries ----

// The agreed version: the server's answer, never above the module's.
XStatus onRenderReplyQueryVersion(XResponseCall &call) {
  namespace f = r::QueryVersionReply;
  if (call.length < f::size)
    return xFailed(BadLength, call.length);
  uint8_t *reply = call.message;
  uint32_t major = loadField<uint32_t>(reply + f::majorVersion), minor = loadField<uint32_t>(reply + f::minorVersion);
  const RenderState *render = state();
  uint32_t own = render ? render->record->version : 0;
  if (render && (major > own / 64 || (major == own / 64 && minor > own % 64))) {
    major = own / 64;
    minor = own % 64;
  }
  storeField<uint32_t>(reply + f::majorVersion, major);
  storeField<uint32_t>(reply + f::minorVersion, minor);
  forwardXReply(call, reply, call.length, r::QueryVersion::row.reply->swapFormat);
  return xOK;
}

// The fallback format and sub-pixel order of each server screen, from the
// server's own reply; the sub-pixel list is absent when the server leaves
// it out for the client's version.
struct ServerScreenFacts {
  std::vector<uint32_t> fallbacks;
  std::vector<uint32_t> subpixels;
  bool hasSubpixels;
};

bool readServerScreens(const uint8_t *reply, uint32_t length, ServerScreenFacts *facts) {
  namespace f = r::QueryPictFormatsReply;
  if (length < f::size)
    return false;
  uint64_t formats = loadField<uint32_t>(reply + f::numFormats);
  uint32_t screens = loadField<uint32_t>(reply + f::numScreens);
  uint32_t subpixels = loadField<uint32_t>(reply + f::numSubpixel);
  uint64_t at = f::size + formats * r::PICTFORMINFO::size;
  for (uint32_t s = 0; s < screens; ++s) {
    if (at + r::PICTSCREEN::size > length)
      return false;
    uint32_t depths = loadField<uint32_t>(reply + at + r::PICTSCREEN::numDepths);
    facts->fallbacks.push_back(loadField<uint32_t>(reply + at + r::PICTSCREEN::fallback));
    at += r::PICTSCREEN::size;
    for (uint32_t d = 0; d < depths; ++d) {
      if (at + r::PICTDEPTH::size > length)
        return false;
      at += r::PICTDEPTH::size + uint64_t{loadField<uint16_t>(reply + at + r::PICTDEPTH::numVisuals)} *
                                     r::PICTVISUAL::size;
    }
  }
  facts->hasSubpixels = subpixels != 0;
  for (uint32_t s = 0; s < subpixels && at + 4 <= length; ++s, at += 4)
    facts->subpixels.push_back(loadField<uint32_t>(reply + at));
  return at <= length;
}

// The proxy format a meta screen's visual uses: the one of the screen whose
// id on the colour head is the format of the visual's server visual there.
const XPictFormat *formatOfVisual(const XScreen *screen, uint32_t visual) {
  const RenderState *render = state();
  for (uint32_t i = 0; render && i < render->formatCount; ++i) {
    const XPictFormat &f = render->formats[i];
    if (f.screen == screen)
      for (uint32_t v = 0; v < f.visualCount; ++v)
        if (f.visuals[v] == visual)
          return &f;
  }
  return nullptr;
}

void putFormatInfo(uint8_t *p, const XPictFormat &f) {
  namespace i = r::PICTFORMINFO;
  namespace d = r::DIRECTFORMAT;
  storeField<uint32_t>(p + i::id, f.id);
  p[i::type] = f.type;
  p[i::depth] = f.depth;
  const uint16_t at[4][2] = {{d::redShift, d::redMask}, {d::greenShift, d::greenMask},
                             {d::blueShift, d::blueMask}, {d::alphaShift, d::alphaMask}};
  for (int c = 0; c < 4; ++c) {
    storeField<uint16_t>(p + i::direct + at[c][0], f.shifts[c]);
    storeField<uint16_t>(p + i::direct + at[c][1], f.masks[c]);
  }
  storeField<uint32_t>(p + i::colormap, f.colormap);
}

// The reply from the proxy's table: every format, one screen entry per
// meta screen with its depths as its set-up reply lists them and every
// visual of each depth with the format it uses; the fallback and sub-pixel
// order are those of the meta screen's colour head's server screen.
XStatus onRenderReplyQueryPictFormats(XResponseCall &call) {
  ServerScreenFacts facts;
  const RenderState *render = state();
  if (!render || !readServerScreens(call.message, call.length, &facts)) {
    logXHint("Malformed RenderQueryPictFormats reply of %u bytes", call.length);
    return xFailed(BadImplementation);
  }
  namespace f = r::QueryPictFormatsReply;
  std::vector<uint8_t> reply(f::size, 0);
  auto append = [&](size_t n) {
    reply.resize(reply.size() + n, 0);
    return reply.size() - n;
  };
  memcpy(reply.data(), call.message, 8);
  uint32_t screens = 0, depthsTotal = 0, visualsTotal = 0;
  for (uint32_t i = 0; i < render->formatCount; ++i) {
    size_t at = append(r::PICTFORMINFO::size);
    putFormatInfo(reply.data() + at, render->formats[i]);
  }
  std::vector<uint32_t> subpixels;
  for (XScreen *s = displayContext->screens; s; s = s->next, ++screens) {
    XHead *head = getXColorHead(s);
    uint32_t serverScreen = head ? head->serverScreen : 0;
    size_t entry = append(r::PICTSCREEN::size);
    uint32_t fallback = serverScreen < facts.fallbacks.size() ? facts.fallbacks[serverScreen] : 0;
    const XPictFormat *own = head ? findXPictFormatByServerID(fallback, head) : nullptr;
    storeField<uint32_t>(reply.data() + entry + r::PICTSCREEN::fallback, own ? own->id : 0);
    uint8_t depths[256];
    uint32_t depthCount = getXScreenDepths(s, depths);
    storeField<uint32_t>(reply.data() + entry + r::PICTSCREEN::numDepths, depthCount);
    for (uint32_t d = 0; d < depthCount; ++d, ++depthsTotal) {
      size_t depthEntry = append(r::PICTDEPTH::size);
      reply[depthEntry + r::PICTDEPTH::depth] = depths[d];
      uint16_t visuals = 0;
      for (uint32_t v = 0; v < s->visualCount; ++v) {
        const XVisual &visual = s->visuals[v];
        const XPictFormat *format = visual.depth == depths[d] ? formatOfVisual(s, visual.id) : nullptr;
        if (!format)
          continue;
        size_t at = append(r::PICTVISUAL::size);
        storeField<uint32_t>(reply.data() + at + r::PICTVISUAL::visual, visual.id);
        storeField<uint32_t>(reply.data() + at + r::PICTVISUAL::format, format->id);
        ++visuals;
      }
      storeField<uint16_t>(reply.data() + depthEntry + r::PICTDEPTH::numVisuals, visuals);
      visualsTotal += visuals;
    }
    subpixels.push_back(serverScreen < facts.subpixels.size() ? facts.subpixels[serverScreen] : 0);
  }
  if (facts.hasSubpixels)
    for (uint32_t value : subpixels) {
      size_t at = append(4);
      storeField<uint32_t>(reply.data() + at, value);
    }
  storeField<uint32_t>(reply.data() + f::numFormats, render->formatCount);
  storeField<uint32_t>(reply.data() + f::numScreens, screens);
  storeField<uint32_t>(reply.data() + f::numDepths, depthsTotal);
  storeField<uint32_t>(reply.data() + f::numVisuals, visualsTotal);
  storeField<uint32_t>(reply.data() + f::numSubpixel, facts.hasSubpixels ? screens : 0);
  storeField<uint32_t>(reply.data() + 4, static_cast<uint32_t>((reply.size() - 32) / 4));
  forwardXReply(call, reply.data(), static_cast<uint32_t>(reply.size()),
                getXReplySwapFormat(&r::QueryPictFormats::row, "render"));
  return xOK;
}

XStatus onRenderQueryPictIndexValues(XCall &call) {
  uint32_t format = loadField<uint32_t>(call.request + r::QueryPictIndexValues::format);
  if (!findXPictFormat(format))
    return xeError(call.request, renderBadPictFormat, format);
  return forwardXRequestToHeads(call, getFirstXScreen(), true);
}

// The filter names are bytes; the aliases before them 16-bit values, which
// the reply's own format cannot reach.
XStatus onRenderReplyQueryFilters(XResponseCall &call) {
  namespace f = r::QueryFiltersReply;
  uint8_t *reply = call.message;
  if (call.length >= f::size && call.client && call.client->decoder.swapped) {
    uint64_t aliases = loadField<uint32_t>(reply + f::numAliases);
    uint64_t end = f::size + 2 * aliases;
    swapf("S", reply + f::size, reply + (end < call.length ? end : call.length));
  }
  forwardXReply(call, reply, call.length, r::QueryFilters::row.reply->swapFormat);
  return xOK;
}

// Requests of the protocol that the server's description leaves out, by
// minor opcode, all answered BadImplementation.
struct UnimplementedRequest {
  uint8_t minor;
  const char *name;
};
constexpr UnimplementedRequest unimplementedRequests[] = {
    {3, "RenderQueryDithers"},
    {9, "RenderScale"}, // the servers answer these two so too
    {16, "RenderTransform"},
    {14, "RenderColorTrapezoids"},
    {15, "RenderColorTriangles"},
    {21, "RenderAddGlyphsFromPicture"},
};

XStatus onRenderUnimplemented(XCall &call) { return xFailed(BadImplementation, call.request[1]); }

const XRequestRow unimplementedRow{.handler = onRenderUnimplemented, .module = "render"};

const XRequestRow queryRows[] = {
    {.protocol = &r::QueryVersion::row, .handler = forwardXRequestOnce, .reply = onRenderReplyQueryVersion,
     .module = "render"},
    {.protocol = &r::QueryPictFormats::row, .handler = forwardXRequestOnce,
     .reply = onRenderReplyQueryPictFormats, .module = "render"},
    // Longer than its fixed part passes, as the servers take it.
    {.protocol = &r::QueryPictIndexValues::row, .handler = onRenderQueryPictIndexValues,
     .reply = onXReplyByRow, .ownLengthCheck = true, .module = "render"},
    {.protocol = &r::QueryFilters::row, .route = XRoute::firstHead, .reply = onRenderReplyQueryFilters,
     .module = "render"},
};

// The version code from which each minor opcode is served; those not here
// are served from the first version on.
struct RequestVersion {
  uint8_t minor;
  uint16_t version;
};
constexpr RequestVersion requestVersions[] = {
    {r::QueryPictIndexValues::opcode, 7}, {r::Trapezoids::opcode, 4},
    {r::Triangles::opcode, 4},            {r::TriStrip::opcode, 4},
    {r::TriFan::opcode, 4},               {r::FreeGlyphs::opcode, 3},
    {r::CreateCursor::opcode, 5},         {r::SetPictureTransform::opcode, 6},
    {r::QueryFilters::opcode, 6},         {r::SetPictureFilter::opcode, 6},
    {r::CreateAnimCursor::opcode, 8},     {r::AddTraps::opcode, 9},
    {r::CreateSolidFill::opcode, 10},     {r::CreateLinearGradient::opcode, 10},
    {r::CreateRadialGradient::opcode, 10}, {r::CreateConicalGradient::opcode, 10},
};

bool isServedAt(uint8_t minor, uint16_t version) {
  for (const RequestVersion &v : requestVersions)
    if (v.minor == minor)
      return version >= v.version;
  return true;
}

void registerRows(uint8_t major, uint16_t version, const XRequestRow *rows, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (isServedAt(rows[i].protocol->opcode, version))
      registerXExtensionRows(major, &rows[i], 1);
}

// ---- Errors ----

struct ErrorRow {
  const char *name;
  const char *trace;
};
constexpr ErrorRow errorRows[] = {
    {"BadPictFormat", "BadPictFormat 0x%x"}, {"BadPicture", "BadPicture 0x%x"},
    {"BadPictOp", "BadPictOp %u"},           {"BadGlyphSet", "BadGlyphSet 0x%x"},
    {"BadGlyph", "BadGlyph 0x%x"},
};

// The bad value in the client's view: ids of pictures and glyph sets are
// the client's, formats the proxy's; operators and glyphs are numbers.
XStatus onRenderError(XResponseCall &call) {
  uint8_t *error = call.message;
  namespace e = xproto::RequestError;
  const RenderState *render = state();
  uint32_t index = render ? static_cast<uint32_t>(error[e::errorCode] - render->record->firstError) : 0;
  if (index >= sizeof errorRows / sizeof errorRows[0])
    return onXErrorUnsupported(call);
  error[e::majorOpcode] = majorOpcode2client(error[e::majorOpcode]);
  uint32_t value = loadField<uint32_t>(error + e::badValue);
  if (index == renderBadPicture || index == renderBadGlyphSet) {
    value = xid2client(value, call.server);
  } else if (index == renderBadPictFormat) {
    // The head the request went to, else the first of the server's that
    // knows the format.
    const XPictFormat *own = call.head ? findXPictFormatByServerID(value, call.head) : nullptr;
    for (XScreen *s = displayContext->screens; s && !own; s = s->next)
      for (XHead *h = s->heads; h && !own; h = h->next)
        if (h->server == call.server)
          own = findXPictFormatByServerID(value, h);
    if (own)
      value = own->id;
  }
  storeField<uint32_t>(error + e::badValue, value);
  traceXError(call, error, errorRows[index].trace, value);
  forwardXError(call, error, xErrorSwapFormat);
  return xOK;
}

void resetRender() {
  RenderState *render = state();
  displayContext->extensions.moduleWords[xeWordRender] = 0;
  if (!render)
    return;
  for (uint32_t i = 0; i < render->formatCount; ++i) {
    FreeResource(render->formats[i].id, 0);
    free(render->formats[i].visuals);
  }
  free(render->formats);
  free(render);
}

} // namespace

uint32_t pictureFormat2server(uint32_t format, const XHead *head) {
  const XPictFormat *own = findXPictFormat(format);
  return own && head && head->number < maxXHeads ? own->serverIds[head->number] : format;
}

XPictFormat *findXPictFormat(uint32_t id) {
  return id ? static_cast<XPictFormat *>(LookupIDByType(id, resourcePictureFormat)) : nullptr;
}

XPictFormat *findXPictFormatByServerID(uint32_t serverFormat, const XHead *head) {
  RenderState *render = state();
  if (!render || !head || head->number >= maxXHeads || !serverFormat)
    return nullptr;
  XPictFormat *found = nullptr;
  for (uint32_t i = 0; i < render->formatCount && !found; ++i) {
    XPictFormat &f = render->formats[i];
    // The head's own meta screen's entry before one of all of them.
    if (f.serverIds[head->number] == serverFormat && (f.screen == head->screen))
      found = &f;
  }
  for (uint32_t i = 0; i < render->formatCount && !found; ++i)
    if (render->formats[i].serverIds[head->number] == serverFormat && !render->formats[i].screen)
      found = &render->formats[i];
  return found;
}

XScreen *getScreenOfXPictFormat(const XPictFormat *format) { return format ? format->screen : nullptr; }

uint8_t getXRenderMajorOpcode() {
  const RenderState *render = state();
  return render ? render->record->majorOpcode : 0;
}

namespace {

XPictureFormat *readFromMasterDisplay(int *major, int *minor, uint32_t *count) {
  Display *display = proxy.servers ? proxy.servers->masterDisplay : nullptr;
  return display ? getXPictureFormats(display, major, minor, count) : nullptr;
}

XRenderFormatReader formatReader = readFromMasterDisplay;

} // namespace

void setXRenderFormatReader(XRenderFormatReader reader) {
  formatReader = reader ? reader : readFromMasterDisplay;
}

namespace {

Error initRender(XExtensionRecord *extension) {
  XServer *server = proxy.servers;
  int major = 0, minor = 0;
  uint32_t count = 0;
  XPictureFormat *formats = formatReader(&major, &minor, &count);
  if (!formats)
    return newError("Display %s does not support extension %s", server ? server->name : "(none)", "RENDER");
  if (Error e = xeInitExtension(extension, "RENDER", 0, sizeof errorRows / sizeof errorRows[0])) {
    freeXPictureFormats(formats);
    return e;
  }
  uint32_t serverVersion = static_cast<uint32_t>(major) * 64 + static_cast<uint32_t>(minor);
  if (serverVersion < extension->version)
    extension->version = static_cast<uint16_t>(serverVersion);
  auto *render = static_cast<RenderState *>(calloc(1, sizeof(RenderState)));
  if (!render) {
    freeXPictureFormats(formats);
    return outOfMemoryError();
  }
  render->record = extension;
  displayContext->extensions.moduleWords[xeWordRender] = toWord(render);
  setResourceTypeFunctions(resourcePictureFormat, {nullptr, screenOfFormat});
  registerXRenderResourceTypes();
  Error e = buildXPictFormats(render, formats, count);
  freeXPictureFormats(formats);
  if (e)
    return e;
  uint8_t opcode = extension->majorOpcode;
  registerRows(opcode, extension->version, queryRows, sizeof queryRows / sizeof queryRows[0]);
  registerRows(opcode, extension->version, xRenderPictureRows, xRenderPictureRowCount);
  for (const UnimplementedRequest &u : unimplementedRequests) {
    uint16_t key = xRequestKey(opcode, u.minor);
    xDispatch->requestRows[key] = &unimplementedRow;
    xDispatch->replyHandlers[key] = xDispatch->defaults.unexpectedReply;
    xDispatch->extensionRequestNames[opcode - 128][u.minor] = u.name;
  }
  for (const ErrorRow &row : errorRows) {
    uint8_t code = static_cast<uint8_t>(extension->firstError + extension->errorCount);
    xDispatch->errorHandlers[code] = onRenderError;
    xDispatch->errorNames[code] = row.name;
    extension->errorCount++;
  }
  return nullptr;
}

} // namespace

extern const XExtensionModule xeModuleRender{"RENDER", xeWordRender, initRender, resetRender};
