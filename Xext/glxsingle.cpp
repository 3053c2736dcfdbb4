#include "Xext/glxsingle.h"

#include "Base/logging.h"
#include "Proxy/connections/clients.h"
#include "Proxy/connections/xdispatch.h"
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

// One copy for a head, under the head's own tag.
XStatus forwardToHead(XCall &call, XHead *head, uint16_t tagAt = singleTag) {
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
  if (call.head && call.head->screen && call.head != getGLXHead(call.head->screen))
    return xOK;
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
  return forwardToHead(call, getGLXHead(entry->screen));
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

} // namespace

XStatus onGLXVendorTextures(XCall &call, bool *served) {
  uint32_t code = loadField<uint32_t>(call.request + vp::vendorCode);
  bool reply = call.request[1] == vpr::opcode;
  *served = reply ? code == X_GLvop_AreTexturesResidentEXT || code == X_GLvop_GenTexturesEXT ||
                        code == X_GLvop_IsTextureEXT
                  : code == X_GLvop_DeleteTexturesEXT;
  if (!*served)
    return xOK;
  swapVendorWords(call);
  if (code == X_GLvop_DeleteTexturesEXT || code == X_GLvop_AreTexturesResidentEXT) {
    if (!countedIdsFit(call, vendorFields))
      return xFailed(BadLength, call.length);
  } else if (call.length != oneWordSize) {
    return xFailed(BadLength, call.length);
  }
  if (code == X_GLvop_AreTexturesResidentEXT || code == X_GLvop_IsTextureEXT)
    return onGLXByTag(call); // a query: the GLX head
  return forwardToEveryHead(call, vp::contextTag);
}
