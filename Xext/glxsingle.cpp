#include "Xext/glxsingle.h"

#include "Base/logging.h"
#include "Proxy/connections/clients.h"
#include "Proxy/connections/responsepacket.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/xclient.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xserver.h"
#include "Proxy/model/xvisual.h"
#include "Proxy/registry/xext.h"
#include "Proxy/wire/byteswap.h"
#include "Xext/glxhandlers.h"
#include "Xext/glxserve.h"
#include "Xext/glxsupport.h"

#include <GL/gl.h>
#include <X11/Xmd.h> // the types the protocol header uses
#include <GL/glxproto.h>
#include <X11/X.h>

#include <cstdlib>
#include <cstring>

namespace {

namespace x = xext::glx;

// Every single request carries its context tag at the same place.
static_assert(x::GenLists::contextTag == x::Finish::contextTag &&
              x::GenTextures::contextTag == x::RenderMode::contextTag &&
              x::GetString::contextTag == x::Finish::contextTag &&
              x::GenQueriesARB::contextTag == x::Finish::contextTag);
constexpr uint16_t singleTag = x::Finish::contextTag;

const GLXTagEntry *tagOf(const XCall &call, uint16_t tagAt, XStatus *status) {
  uint32_t tag = loadField<uint32_t>(call.request + tagAt);
  const GLXTagEntry *entry = findGLXTag(call.client, tag);
  if (!entry || !entry->screen) {
    *status = xeError(call.request, glxBadContextTag, tag);
    return nullptr;
  }
  *status = xOK;
  return entry;
}

// One copy for a head, under the head's own tag; nothing for a head that
// takes no copies (a renderer head of a mixed screen, or no answering head
// while the renderer answers).
XStatus forwardToHead(XCall &call, XHead *head, uint16_t tagAt = singleTag) {
  if (!head || !glxForwardsTo(head))
    return xOK;
  XStatus status;
  uint8_t *copy = forwardGLXRequestToHead(call, head, &status);
  if (!copy)
    return status;
  uint32_t tag = loadField<uint32_t>(call.request + tagAt);
  storeField<uint32_t>(copy + tagAt, glxTag2server(call.client, tag, head));
  return xOK;
}

XStatus forwardToEveryHead(XCall &call, uint16_t tagAt) {
  XStatus status;
  const GLXTagEntry *entry = tagOf(call, tagAt, &status);
  if (!entry)
    return status;
  for (XHead *head = entry->screen->heads; head; head = head->next)
    if ((status = forwardToHead(call, head, tagAt)).error)
      return status; // the heads before keep what they were sent
  return xOK;
}

} // namespace

XStatus onGLXEveryHeadOneAnswer(XCall &call) { return forwardToEveryHead(call, singleTag); }

// The copy's record names its head: only the GLX head's answer is the
// client's, the others' are dropped.
XStatus onGLXReplyOfGLXHead(XResponseCall &call) {
  if (!isGLXAnsweringReply(call))
    return xOK;
  // Servers answer generated names and residences in the generic layout,
  // their count at 12 as well, which the rows leave as padding.
  struct Generic {
    const XProtocolRequest *row;
    uint32_t itemSize;
  };
  static constexpr Generic generic[] = {
      {&x::GenTextures::row, 4}, {&x::GenQueriesARB::row, 4}, {&x::AreTexturesResident::row, 1}};
  for (const Generic &g : generic)
    if (call.row && call.row->protocol == g.row) {
      forwardXReply(call, call.message, call.length, glxItemsSwapFormat(g.itemSize));
      return xOK;
    }
  return onXReplyByRow(call);
}

// A GL error a server reports is worth a hint: indirect GL programs rarely
// look at it.
XStatus onGLXReplyGetError(XResponseCall &call) {
  if (call.length >= x::GetErrorReply::size) {
    uint32_t error = loadField<uint32_t>(call.message + x::GetErrorReply::error);
    if (error != GL_NO_ERROR)
      logXHint("<= %s in GLXGetError #%u from display %s for %s", glGetEnumString(error),
               unsigned{call.sequence}, call.server ? call.server->displayName : "?",
               describeXClient(call.client));
  }
  return onXReplyByRow(call);
}

XStatus onGLXGetString(XCall &call) {
  XStatus status;
  const GLXTagEntry *entry = tagOf(call, singleTag, &status);
  if (!entry)
    return status;
  uint32_t name = loadField<uint32_t>(call.request + x::GetString::name);
  if (const GLFeatures *f = entry->screen->glFeatures) {
    const char *text = name == GL_VENDOR                     ? f->vendor
                       : name == GL_RENDERER                 ? f->renderer
                       : name == GL_VERSION                  ? f->glVersion
                       : name == GL_EXTENSIONS               ? f->glExtensions
                       : name == GL_SHADING_LANGUAGE_VERSION ? f->shadingLanguageVersion
                                                             : nullptr;
    if (text)
      return sendGLXStringReply(call, text) ? xOK
                                            : xFailed(BadAlloc, glxReplyLength(strlen(text) + 1));
  }
  logXHint("GLXGetString(unknown name=%s)", glGetEnumString(name));
  return forwardToHead(call, glxAnsweringHead(entry->screen));
}

// ---- Vendor-private requests ----

namespace {

namespace vp = x::VendorPrivate;
namespace vpr = x::VendorPrivateWithReply;
static_assert(vp::vendorCode == vpr::vendorCode && vp::contextTag == vpr::contextTag &&
              vp::size == vpr::size);
// The code's own fields follow the generic header, which is all the
// request's swap format covers.
constexpr uint16_t vendorFields = vp::size;
// The texture requests with one field.
constexpr uint32_t oneWordSize = vendorFields + 4;
// Published codes no header names: the 64-bit query results.
constexpr uint32_t getQueryObjecti64vCode = 1328, getQueryObjectui64vCode = 1329;
// The pbuffer attributes the SGIX request carries as fields.
enum : uint32_t { pbufferHeightAttribute = 0x8040, pbufferWidthAttribute = 0x8041 };
// Server GLX versions from which the texture-object requests are single
// requests of their own.
constexpr uint16_t glx12 = 66;

// Whether a count at `at` and its ids fit in the request.
bool countedIdsFit(const XCall &call, uint32_t at) {
  if (call.length < at + 4)
    return false;
  uint32_t n = loadField<uint32_t>(call.request + at);
  return n <= (call.length - at - 4) / 4;
}

// The words after the header in the proxy's order, for a code whose
// fields are all 32-bit words.
void swapVendorWords(XCall &call) {
  if (call.client->decoder.swapped)
    swapf("I", call.request + vendorFields, call.request + call.length);
}

// A code laid out by a struct of the protocol rows from the request's
// first byte: its header bytes stand as bytes there, already converted.
void swapVendorFields(XCall &call, const char *format) {
  if (call.client->decoder.swapped)
    swapf(format, call.request, call.request + call.length);
}

// The texture-object codes and the single requests of the same fields:
// a server of GLX 1.2 and later is sent those, each the vendor request
// without its code.
uint8_t textureSingleOf(uint32_t code) {
  switch (code) {
  case X_GLvop_AreTexturesResidentEXT:
    return x::AreTexturesResident::opcode;
  case X_GLvop_DeleteTexturesEXT:
    return x::DeleteTextures::opcode;
  case X_GLvop_GenTexturesEXT:
    return x::GenTextures::opcode;
  default:
    return x::IsTexture::opcode;
  }
}
static_assert(x::GenTextures::n - x::GenTextures::contextTag == vendorFields - vp::contextTag &&
                  x::AreTexturesResident::n - x::AreTexturesResident::contextTag ==
                      vendorFields - vp::contextTag,
              "the single requests lay out the vendor fields after their tag");

// The single request of a texture-object vendor request's fields, made
// with malloc (null when there is no room); its length in `length`.
uint8_t *textureRequestAsSingle(const XCall &call, uint32_t *length) {
  uint32_t code = loadField<uint32_t>(call.request + vp::vendorCode);
  *length = call.length - 4; // the vendor code goes
  auto *single = static_cast<uint8_t *>(malloc(*length));
  if (!single)
    return nullptr;
  single[1] = textureSingleOf(code);
  single[0] = call.request[0];
  storeField<uint16_t>(single + 2, static_cast<uint16_t>(*length / 4));
  memcpy(single + singleTag, call.request + vp::contextTag, *length - singleTag);
  return single;
}

XStatus forwardTextureRequest(XCall &call, XHead *head) {
  if (!head || head->glxVersion < glx12 || isRendererHead(head))
    return forwardToHead(call, head, vp::contextTag);
  uint32_t length;
  uint8_t *single = textureRequestAsSingle(call, &length);
  if (!single)
    return xFailed(BadAlloc);
  XCall as = call;
  as.request = single;
  as.length = length;
  XStatus status = forwardToHead(as, head, singleTag);
  free(single);
  return status;
}

// The texture-object request's words in the proxy's order, and whether its
// length fits its fields.
bool takeTextureRequest(XCall &call, uint32_t code) {
  swapVendorWords(call);
  if (code == X_GLvop_DeleteTexturesEXT || code == X_GLvop_AreTexturesResidentEXT)
    return countedIdsFit(call, vendorFields);
  return call.length == oneWordSize;
}

XStatus onVendorTextures(XCall &call, uint32_t code) {
  if (!takeTextureRequest(call, code))
    return xFailed(BadLength, call.length);
  XStatus status;
  const GLXTagEntry *entry = tagOf(call, vp::contextTag, &status);
  if (!entry)
    return status;
  // A query: the GLX head; the others change every head.
  if (code == X_GLvop_AreTexturesResidentEXT || code == X_GLvop_IsTextureEXT)
    return forwardTextureRequest(call, glxAnsweringHead(entry->screen));
  for (XHead *head = entry->screen->heads; head; head = head->next)
    if ((status = forwardTextureRequest(call, head)).error)
      return status;
  return xOK;
}

// A vendor request served as the GLX request of the same fields: bytes
// [from, from + bytes) of the vendor request become the GLX request's from
// its byte `to`.
XStatus serveAs(XCall &call, uint8_t minor, uint16_t from, uint16_t to, uint32_t bytes,
                uint32_t size) {
  uint8_t request[64] = {};
  if (size > sizeof request || to + bytes > size || from + bytes > call.length)
    return xFailed(BadImplementation, 0, "vendor request layout");
  request[1] = minor;
  memcpy(request + to, call.request + from, bytes);
  return serveGLXRequestAs(call, request, size);
}

// A published vendor request whose GLX request of the same meaning the
// offered GLX version lacks.
XStatus refuseUnoffered(XCall &call, const char *name, const char *needs, bool *warned) {
  if (!*warned)
    logWarning("GLX: %s (%s) needs %s, which the heads do not all offer: refused",
               describeXRequest(call), name, needs);
  *warned = true;
  return xeError(call.request, glxUnsupportedPrivateRequest,
                 loadField<uint32_t>(call.request + vp::vendorCode));
}

// A context by an fbconfig: the fbconfig ids are the meta screen's visual
// ids, so a server of GLX 1.2 is asked by the visual.
XStatus onCreateContextWithConfig(XCall &call) {
  namespace v = x::VendorCreateContextWithConfigSGIX;
  if (call.length != v::size)
    return xFailed(BadLength, call.length);
  swapVendorFields(call, v::swapFormat);
  namespace n = x::CreateNewContext;
  static_assert(n::fbconfig - n::context == v::fbconfig - v::context &&
                n::isDirect - n::context == v::isDirect - v::context);
  if (isGLXRequestServed(n::opcode))
    return serveAs(call, n::opcode, v::context, n::context, v::size - v::context, n::size);
  namespace c = x::CreateContext;
  uint8_t request[c::size] = {};
  request[1] = c::opcode;
  storeField<uint32_t>(request + c::context, loadField<uint32_t>(call.request + v::context));
  storeField<uint32_t>(request + c::visual, loadField<uint32_t>(call.request + v::fbconfig));
  storeField<uint32_t>(request + c::screen, loadField<uint32_t>(call.request + v::screen));
  storeField<uint32_t>(request + c::shareList, loadField<uint32_t>(call.request + v::shareList));
  request[c::isDirect] = call.request[v::isDirect];
  return serveGLXRequestAs(call, request, c::size);
}

XStatus onCreateGLXPixmapWithConfig(XCall &call) {
  namespace v = x::VendorCreateGLXPixmapWithConfigSGIX;
  namespace p = x::CreateGLXPixmap;
  static_assert(p::visual - p::screen == v::fbconfig - v::screen &&
                p::glxPixmap - p::screen == v::glxPixmap - v::screen);
  if (call.length != v::size)
    return xFailed(BadLength, call.length);
  swapVendorFields(call, v::swapFormat);
  return serveAs(call, p::opcode, v::screen, p::screen, v::size - v::screen, p::size);
}

// The width and height become the pbuffer's first attributes.
XStatus onCreateGLXPbuffer(XCall &call) {
  namespace v = x::VendorCreateGLXPbufferSGIX;
  namespace p = x::CreatePbuffer;
  if (call.length < v::size || (call.length - v::size) % 8)
    return xFailed(BadLength, call.length);
  swapVendorFields(call, v::swapFormat);
  if (call.client->decoder.swapped)
    swapf("I", call.request + v::size, call.request + call.length);
  if (static bool warned; !isGLXRequestServed(p::opcode))
    return refuseUnoffered(call, "CreateGLXPbufferSGIX", "CreatePbuffer of GLX 1.3", &warned);
  uint32_t pairs = 2 + (call.length - v::size) / 8;
  uint32_t length = p::size + 8 * pairs;
  auto *request = static_cast<uint8_t *>(calloc(1, length));
  if (!request)
    return xFailed(BadAlloc);
  request[1] = p::opcode;
  static_assert(p::pbuffer - p::screen == v::pbuffer - v::screen);
  memcpy(request + p::screen, call.request + v::screen, v::width - v::screen);
  storeField<uint32_t>(request + p::numAttribs, pairs);
  uint8_t *pair = request + p::size;
  storeField<uint32_t>(pair, pbufferWidthAttribute);
  storeField<uint32_t>(pair + 4, loadField<uint32_t>(call.request + v::width));
  storeField<uint32_t>(pair + 8, pbufferHeightAttribute);
  storeField<uint32_t>(pair + 12, loadField<uint32_t>(call.request + v::height));
  memcpy(pair + 16, call.request + v::size, call.length - v::size);
  XStatus status = serveGLXRequestAs(call, request, length);
  free(request);
  return status;
}

XStatus onDestroyGLXPbuffer(XCall &call) {
  namespace v = x::VendorDestroyGLXPbufferSGIX;
  namespace p = x::DestroyPbuffer;
  if (call.length != v::size)
    return xFailed(BadLength, call.length);
  swapVendorFields(call, v::swapFormat);
  if (static bool warned; !isGLXRequestServed(p::opcode))
    return refuseUnoffered(call, "DestroyGLXPbufferSGIX", "DestroyPbuffer of GLX 1.3", &warned);
  return serveAs(call, p::opcode, v::pbuffer, p::pbuffer, 4, p::size);
}

// MakeContextCurrent has the same fields; a server of GLX 1.2 has no read
// drawable, and is made current on the draw drawable alone.
XStatus onMakeCurrentRead(XCall &call) {
  namespace v = x::VendorMakeCurrentReadSGI;
  namespace m = x::MakeContextCurrent;
  static_assert(m::drawable - m::oldContextTag == v::drawable - v::oldContextTag &&
                m::context - m::oldContextTag == v::context - v::oldContextTag);
  if (call.length != v::size)
    return xFailed(BadLength, call.length);
  swapVendorWords(call);
  if (isGLXRequestServed(m::opcode))
    return serveAs(call, m::opcode, v::oldContextTag, m::oldContextTag, v::size - v::oldContextTag,
                   m::size);
  namespace c = x::MakeCurrent;
  uint8_t request[c::size] = {};
  request[1] = c::opcode;
  storeField<uint32_t>(request + c::drawable, loadField<uint32_t>(call.request + v::drawable));
  storeField<uint32_t>(request + c::context, loadField<uint32_t>(call.request + v::context));
  storeField<uint32_t>(request + c::oldContextTag, loadField<uint32_t>(call.request + v::oldContextTag));
  return serveGLXRequestAs(call, request, c::size);
}

// Every head of the drawable's screen, the drawable and the tag each
// head's. The renderer sets its heads' interval for the tags it holds
// (Xext/glxrendered.h); a head of a screen whose heads all render keeps
// its interval for any other tag (named).
XStatus onSwapIntervalEXT(XCall &call) {
  namespace v = x::VendorSwapIntervalEXT;
  if (call.length != v::size)
    return xFailed(BadLength, call.length);
  swapVendorWords(call);
  uint32_t drawable = loadField<uint32_t>(call.request + v::drawable);
  XLocatedDrawable located{};
  XScreen *screen = locateDrawable(&located, drawable);
  for (XHead *head = screen ? screen->heads : nullptr; head; head = head->next) {
    if (!glxForwardsTo(head))
      continue;
    if (isRendererHead(head)) {
      static bool warned;
      if (!warned)
        logWarning("GLX: SwapIntervalEXT on %s, which renders GL in the proxy, with a tag its "
                   "renderer does not hold for the client: its interval stays",
                   describeXHead(head));
      warned = true;
      continue;
    }
    XStatus status;
    uint8_t *copy = forwardGLXRequestToHead(call, head, &status);
    if (!copy)
      return status;
    storeField<uint32_t>(copy + v::contextTag,
                         glxTag2server(call.client, loadField<uint32_t>(call.request + v::contextTag), head));
    storeField<uint32_t>(copy + v::drawable, glxDrawable2server(drawable, head));
  }
  return xOK;
}

// Any other code, its fields converted by the code's row (the request's
// swap layout) and left as they are: every head of its tag's screen, or of
// the first meta screen for a VendorPrivate whose tag names none (each
// head's tag 0 then).
XStatus passOn(XCall &call, bool reply) {
  uint32_t tag = loadField<uint32_t>(call.request + vp::contextTag);
  const GLXTagEntry *entry = findGLXTag(call.client, tag);
  XScreen *screen = entry ? entry->screen : nullptr;
  if (!screen && reply)
    return xeError(call.request, glxBadContextTag, tag);
  if (!screen)
    screen = getFirstXScreen();
  for (XHead *head = screen ? screen->heads : nullptr; head; head = head->next)
    if (XStatus status = forwardToHead(call, head, vp::contextTag); status.error)
      return status;
  return xOK;
}

// The item size of a vendor reply in the generic single layout, by the
// code: 64-bit values, bytes (texts, residences), 32-bit words for the rest.
uint32_t vendorReplyItemSize(uint32_t code) {
  switch (code) {
  case X_GLvop_GetProgramEnvParameterdvARB:
  case X_GLvop_GetVertexAttribdvARB:
  case X_GLvop_GetProgramLocalParameterdvARB:
  case X_GLvop_GetProgramNamedParameter4dvNV:
  case getQueryObjecti64vCode:
  case getQueryObjectui64vCode:
    return 8;
  case X_GLvop_AreTexturesResidentEXT:
  case X_GLvop_AreProgramsResidentNV:
  case X_GLvop_GetProgramStringNV:
  case X_GLvop_GetProgramStringARB:
    return 1;
  default:
    return 4;
  }
}

} // namespace

bool isGLXTextureVendorRequest(const XCall &call) {
  if (call.length < vendorFields)
    return false;
  uint32_t code = loadField<uint32_t>(call.request + vp::vendorCode);
  return code >= X_GLvop_AreTexturesResidentEXT && code <= X_GLvop_IsTextureEXT;
}

XStatus serveGLXTextureVendorAsSingle(XCall &call) {
  uint32_t code = loadField<uint32_t>(call.request + vp::vendorCode);
  // Only the deletion answers nothing: a request of the other kind would
  // leave its client waiting or get a reply it never asked for.
  if ((call.request[1] == vpr::opcode) != (code != X_GLvop_DeleteTexturesEXT))
    return xeError(call.request, glxUnsupportedPrivateRequest, code);
  if (!takeTextureRequest(call, code))
    return xFailed(BadLength, call.length);
  uint32_t length;
  uint8_t *single = textureRequestAsSingle(call, &length);
  if (!single)
    return xFailed(BadAlloc);
  XStatus status = serveGLXRequestAs(call, single, length);
  free(single);
  return status;
}

bool isGLXVendorServedAsGLXRequest(const XCall &call) {
  if (call.length < vendorFields)
    return false;
  uint32_t code = loadField<uint32_t>(call.request + vp::vendorCode);
  if (call.request[1] == vpr::opcode)
    return code == X_GLXvop_MakeCurrentReadSGI;
  return call.request[1] == vp::opcode &&
         (code == X_GLXvop_CreateContextWithConfigSGIX || code == X_GLXvop_CreateGLXPixmapWithConfigSGIX ||
          code == X_GLXvop_CreateGLXPbufferSGIX || code == X_GLXvop_DestroyGLXPbufferSGIX);
}

XStatus onGLXVendorRequest(XCall &call) {
  uint32_t code = loadField<uint32_t>(call.request + vp::vendorCode);
  bool reply = call.request[1] == vpr::opcode;
  switch (code) {
  case X_GLvop_AreTexturesResidentEXT:
  case X_GLvop_GenTexturesEXT:
  case X_GLvop_IsTextureEXT:
    if (reply)
      return onVendorTextures(call, code);
    break;
  case X_GLvop_DeleteTexturesEXT:
    if (!reply)
      return onVendorTextures(call, code);
    break;
  case X_GLXvop_MakeCurrentReadSGI:
    if (reply)
      return onMakeCurrentRead(call);
    break;
  case glxSwapIntervalEXTCode:
    if (!reply)
      return onSwapIntervalEXT(call);
    break;
  case X_GLXvop_CreateContextWithConfigSGIX:
    if (!reply)
      return onCreateContextWithConfig(call);
    break;
  case X_GLXvop_CreateGLXPixmapWithConfigSGIX:
    if (!reply)
      return onCreateGLXPixmapWithConfig(call);
    break;
  case X_GLXvop_CreateGLXPbufferSGIX:
    if (!reply)
      return onCreateGLXPbuffer(call);
    break;
  case X_GLXvop_DestroyGLXPbufferSGIX:
    if (!reply)
      return onDestroyGLXPbuffer(call);
    break;
  default:
    break;
  }
  return passOn(call, reply);
}

// Only the GLX head's answer is the client's; its items converted by the
// vendor code's item size.
XStatus onGLXReplyVendorPrivate(XResponseCall &call) {
  if (!isGLXAnsweringReply(call))
    return xOK;
  forwardXReply(call, call.message, call.length,
                glxItemsSwapFormat(vendorReplyItemSize(glxVendorCodeOfReply(call))));
  return xOK;
}
