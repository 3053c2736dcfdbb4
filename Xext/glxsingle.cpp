#include "Xext/glxsingle.h"

#include "Base/logging.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xvisual.h"
#include "Proxy/registry/xext.h"
#include "Xext/glxserve.h"
#include "Xext/glxsupport.h"

#include <GL/gl.h>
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

const GLXTagEntry *tagOf(const XCall &call, XStatus *status) {
  uint32_t tag = loadField<uint32_t>(call.request + singleTag);
  const GLXTagEntry *entry = findGLXTag(call.client, tag);
  if (!entry || !entry->screen) {
    *status = xeError(call.request, glxBadContextTag, tag);
    return nullptr;
  }
  *status = xOK;
  return entry;
}

// One copy for a head, under the head's own tag.
XStatus forwardToHead(XCall &call, XHead *head) {
  XStatus status;
  uint8_t *copy = forwardGLXRequestToHead(call, head, &status);
  if (!copy)
    return status;
  uint32_t tag = loadField<uint32_t>(call.request + singleTag);
  storeField<uint32_t>(copy + singleTag, glxTag2server(call.client, tag, head));
  return xOK;
}

} // namespace

XStatus onGLXEveryHeadOneAnswer(XCall &call) {
  XStatus status;
  const GLXTagEntry *entry = tagOf(call, &status);
  if (!entry)
    return status;
  for (XHead *head = entry->screen->heads; head; head = head->next)
    if ((status = forwardToHead(call, head)).error)
      return status; // the heads before keep what they were sent
  return xOK;
}

// The copy's record names its head: only the GLX head's answer is the
// client's, the others' are dropped.
XStatus onGLXReplyOfGLXHead(XResponseCall &call) {
  if (call.head && call.head->screen && call.head != getGLXHead(call.head->screen))
    return xOK;
  return onXReplyByRow(call);
}

XStatus onGLXGetString(XCall &call) {
  XStatus status;
  const GLXTagEntry *entry = tagOf(call, &status);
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
