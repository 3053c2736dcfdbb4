// XINERAMA: every request is answered from the proxy's model of the meta
// screens and their heads; nothing is forwarded.
#include "Xext/xinerama.h"

#include "Base/logging.h"
#include "Base/rect.h"
#include "Proxy/model/xclient.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/context.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/wire/byteswap.h"
#include "Xext/modules.h"

#include <X11/X.h>
#include <X11/Xproto.h>

#include <cstdlib>
#include <strings.h>

namespace {

namespace x = xext::xinerama;

constexpr uint32_t layoutEntries = 16;
constexpr uint32_t layoutReplySize = 12 + layoutEntries * 7 * 4; // 460

XExtensionRecord *record() {
  return fromWord<XExtensionRecord>(displayContext->extensions.moduleWords[xeWordXinerama]);
}

bool isReverseOrder() {
  const char *ordering = getenv("XineramaOrdering");
  return ordering && strcasecmp(ordering, "reverse") == 0;
}

// The heads of one meta screen in Xinerama order: calls `visit` with each
// until it returns true; that head is the result.
template <typename Visit> XHead *walkHeads(XScreen *screen, Visit visit) {
  XHead *first = screen->heads;
  if (!first)
    return nullptr;
  if (isReverseOrder()) {
    XHead *last = first->previous;
    XHead *h = last;
    do {
      if (visit(h))
        return h;
      h = h->previous;
    } while (h != last);
  } else {
    for (XHead *h = first; h; h = h->next)
      if (visit(h))
        return h;
  }
  return nullptr;
}

XStatus onXineramaQueryVersion(XCall &call) {
  XExtensionRecord *extension = record();
  uint16_t version = extension ? extension->version : 65;
  uint8_t reply[x::QueryVersionReply::size] = {};
  storeField<uint16_t>(reply + x::QueryVersionReply::major, static_cast<uint16_t>(version / 64));
  storeField<uint16_t>(reply + x::QueryVersionReply::minor, static_cast<uint16_t>(version % 64));
  replyToXCall(call, reply, sizeof reply);
  return xOK;
}

XStatus onXineramaGetState(XCall &call) {
  uint32_t window = loadField<uint32_t>(call.request + x::GetState::window);
  XScreen *screen = nullptr;
  Rect rect;
  if (!getXWindowGeometry(window, &screen, &rect))
    return xFailed(BadWindow, window);
  uint8_t reply[x::GetStateReply::size] = {};
  reply[x::GetStateReply::state] = isXineramaActive(screen) ? 1 : 0;
  storeField<uint32_t>(reply + x::GetStateReply::window, window);
  replyToXCall(call, reply, sizeof reply);
  return xOK;
}

XStatus onXineramaGetScreenCount(XCall &call) {
  uint32_t window = loadField<uint32_t>(call.request + x::GetScreenCount::window);
  XScreen *screen = nullptr;
  Rect rect;
  if (!getXWindowGeometry(window, &screen, &rect))
    screen = nullptr; // all meta screens
  uint32_t count = getXineramaHeads(screen);
  uint8_t reply[x::GetScreenCountReply::size] = {};
  reply[x::GetScreenCountReply::screenCount] = static_cast<uint8_t>(count > 255 ? 255 : count);
  storeField<uint32_t>(reply + x::GetScreenCountReply::window, window);
  replyToXCall(call, reply, sizeof reply);
  return xOK;
}

XStatus onXineramaGetScreenSize(XCall &call) {
  uint32_t window = loadField<uint32_t>(call.request + x::GetScreenSize::window);
  uint32_t number = loadField<uint32_t>(call.request + x::GetScreenSize::screen);
  XScreen *screen = nullptr;
  Rect rect;
  if (!getXWindowGeometry(window, &screen, &rect))
    return xFailed(BadWindow, window);
  XHead *head = findXHeadByXineramaNumber(screen, number);
  if (!head)
    return xFailed(BadValue, number);
  namespace f = x::GetScreenSizeReply;
  uint8_t reply[f::size] = {};
  storeField<uint32_t>(reply + f::width, head->logicalRect.width);
  storeField<uint32_t>(reply + f::height, head->logicalRect.height);
  storeField<uint32_t>(reply + f::window, window);
  storeField<uint32_t>(reply + f::screen, number);
  replyToXCall(call, reply, sizeof reply);
  return xOK;
}

// The part of a window on each head of its meta screen, relative to the
// head's origin; a head the window misses shows width 0. The proxy's own
// form of IsActive, with a window: a window and 16 entries of 7 words.
XStatus sendHeadLayout(XCall &call) {
  constexpr uint32_t windowAt = 8, entriesAt = 12;
  // The protocol row knows only the plain form, so its format stopped
  // before the window.
  if (call.client && call.client->decoder.swapped)
    swapf("i", call.request + x::IsActive::size, call.request + call.length);
  uint32_t window = loadField<uint32_t>(call.request + x::IsActive::size);
  XScreen *screen = nullptr;
  Rect rect;
  if (!getXWindowGeometry(window, &screen, &rect))
    return xFailed(BadWindow, window);
  uint8_t reply[layoutReplySize] = {};
  storeField<uint32_t>(reply + windowAt, window);
  uint32_t entry = 0;
  walkHeads(screen, [&](XHead *head) {
    uint8_t *words = reply + entriesAt + entry * 28;
    Rect part;
    intersectRectangle(&part, &rect, &head->logicalRect);
    if (part.width == 0) {
      // No overlap: the window's own place and height stand, as the
      // intersection leaves them.
      part.x = rect.x;
      part.y = rect.y;
      part.height = rect.height;
    }
    uint32_t values[7] = {window,
                          static_cast<uint32_t>(head->logicalRect.x),
                          static_cast<uint32_t>(head->logicalRect.y),
                          static_cast<uint32_t>(part.x - head->logicalRect.x),
                          static_cast<uint32_t>(part.y - head->logicalRect.y),
                          part.width,
                          part.height};
    for (uint32_t i = 0; i < 7; ++i)
      storeField<uint32_t>(words + 4 * i, values[i]);
    return ++entry == layoutEntries;
  });
  replyToXCall(call, reply, sizeof reply, "bbsI");
  return xOK;
}

XStatus onXineramaIsActive(XCall &call) {
  if (call.length == x::IsActive::size + 4)
    return sendHeadLayout(call);
  if (call.length != x::IsActive::size)
    return xFailed(BadLength, call.length);
  XScreen *first = getFirstXScreen();
  uint8_t reply[x::IsActiveReply::size] = {};
  storeField<uint32_t>(reply + x::IsActiveReply::state, first && isXineramaActive(first) ? 1 : 0);
  replyToXCall(call, reply, sizeof reply);
  return xOK;
}

XStatus onXineramaQueryScreens(XCall &call) {
  namespace info = x::ScreenInfo;
  constexpr uint32_t fixed = x::QueryScreensReply::size, entrySize = info::size;
  uint32_t count = getXineramaHeads(nullptr);
  uint32_t size = fixed + entrySize * count;
  uint8_t *reply = static_cast<uint8_t *>(calloc(1, size));
  if (!reply)
    return xFailed(BadAlloc);
  storeField<uint32_t>(reply + x::QueryScreensReply::number, count);
  uint32_t n = 0;
  for (XScreen *s = displayContext->screens; s; s = s->next)
    walkHeads(s, [&](XHead *head) {
      if (n == count)
        return true; // the heads changed under the count: never past the reply
      uint8_t *entry = reply + fixed + entrySize * n++;
      const Rect &r = head->logicalRect;
      storeField<uint16_t>(entry + info::xOrg, static_cast<uint16_t>(r.x));
      storeField<uint16_t>(entry + info::yOrg, static_cast<uint16_t>(r.y));
      storeField<uint16_t>(entry + info::width, static_cast<uint16_t>(r.width));
      storeField<uint16_t>(entry + info::height, static_cast<uint16_t>(r.height));
      return false;
    });
  replyToXCall(call, reply, size);
  free(reply);
  return xOK;
}

// Every request is answered here; nothing reaches a server.
const XRequestRow xineramaRows[] = {
    {.protocol = &x::QueryVersion::row, .handler = onXineramaQueryVersion, .module = "xinerama"},
    {.protocol = &x::GetState::row, .handler = onXineramaGetState, .module = "xinerama"},
    {.protocol = &x::GetScreenCount::row, .handler = onXineramaGetScreenCount, .module = "xinerama"},
    {.protocol = &x::GetScreenSize::row, .handler = onXineramaGetScreenSize, .module = "xinerama"},
    {.protocol = &x::IsActive::row, .handler = onXineramaIsActive, .ownLengthCheck = true,
     .module = "xinerama"},
    {.protocol = &x::QueryScreens::row, .handler = onXineramaQueryScreens, .module = "xinerama"},
};

void resetXinerama() { displayContext->extensions.moduleWords[xeWordXinerama] = 0; }

} // namespace

XHead *findXHeadByXineramaNumber(XScreen *screen, uint32_t number) {
  for (XScreen *s = displayContext->screens; s; s = s->next) {
    if (screen && s != screen)
      continue;
    if (XHead *found = walkHeads(s, [&](XHead *) { return number-- == 0; }))
      return found;
  }
  return nullptr;
}

uint32_t getXineramaHeads(XScreen *screen) {
  uint32_t count = 0;
  for (XScreen *s = displayContext->screens; s; s = s->next)
    if (!screen || s == screen)
      for (XHead *h = s->heads; h; h = h->next)
        ++count;
  return count;
}

bool isXineramaActive(const XScreen *screen) {
  for (const XHead *h = screen->heads; h; h = h->next) {
    const Rect &a = h->logicalRect;
    const Rect &b = screen->rect;
    if (a.x != b.x || a.y != b.y || a.width != b.width || a.height != b.height)
      return true;
  }
  return false;
}

namespace {

Error initXinerama(XExtensionRecord *extension) {
  if (Error e = xeInitExtension(extension, "XINERAMA", 0, 0))
    return e;
  extension->answeredByProxy = 1;
  registerXExtensionRows(extension->majorOpcode, xineramaRows, sizeof xineramaRows / sizeof xineramaRows[0]);
  displayContext->extensions.moduleWords[xeWordXinerama] = toWord(extension);
  return nullptr;
}

} // namespace

extern const XExtensionModule xeModuleXinerama{"XINERAMA", xeWordXinerama, initXinerama, resetXinerama};
