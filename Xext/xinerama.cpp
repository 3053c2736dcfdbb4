// XINERAMA: every request is answered from the proxy's model of the meta
// screens and their heads; nothing is forwarded.
#include "Xext/xinerama.h"

#include "Base/logging.h"
#include "Base/rect.h"
#include "Proxy/connections/clientconnection.h"
#include "Proxy/model/window.h"
#include "Proxy/wire/xcore.h"
#include "Proxy/model/context.h"
#include "Proxy/model/xscreen.h"
#include "Xext/xext.h"

#include <X11/X.h>
#include <X11/Xproto.h>

#include <cstdlib>
#include <strings.h>

namespace {

constexpr XRequestFormat queryVersionFormat = {"XineramaQueryVersion", 8, true, "bbsbbs"};
constexpr XRequestFormat getStateFormat = {"XineramaGetState", 8, true, "bbsi"};
constexpr XRequestFormat getScreenCountFormat = {"XineramaGetScreenCount", 8, true, "bbsi"};
constexpr XRequestFormat getScreenSizeFormat = {"XineramaGetScreenSize", 12, true, "bbsii"};
// 4 bytes: the state; 8 bytes: a window's head layout.
constexpr XRequestFormat isActiveFormat = {"XineramaIsActive", 4, false, "bbsi"};
constexpr XRequestFormat queryScreensFormat = {"XineramaQueryScreens", 4, true, "bbs"};

constexpr uint32_t layoutEntries = 16;
constexpr uint32_t layoutReplySize = 12 + layoutEntries * 7 * 4; // 460

XExtensionRecord *record() { return fromWord<XExtensionRecord>(xeRegistry->moduleWords[xeWordXinerama]); }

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

uint16_t sequence() { return static_cast<uint16_t>(currentClient ? currentClient->requestCount : 0); }

void startReply(uint8_t *reply) { storeField<uint16_t>(reply + 2, sequence()); }

void onXineramaQueryVersion(uint8_t *request, uint32_t length) {
  if (!beginXRequest(queryVersionFormat, request, length))
    return;
  XExtensionRecord *extension = record();
  uint16_t version = extension ? extension->version : 65;
  uint8_t reply[32] = {};
  startReply(reply);
  storeField<uint16_t>(reply + 8, static_cast<uint16_t>(version / 64));
  storeField<uint16_t>(reply + 10, static_cast<uint16_t>(version % 64));
  xeSendReply(reply, sizeof reply, "bbsiss");
}

void onXineramaGetState(uint8_t *request, uint32_t length) {
  if (!beginXRequest(getStateFormat, request, length))
    return;
  uint32_t window = loadField<uint32_t>(request + 4);
  XScreen *screen = nullptr;
  Rect rect;
  if (!getXWindowGeometry(window, &screen, &rect)) {
    sendXError(BadWindow, window, request, length);
    return;
  }
  uint8_t reply[32] = {};
  startReply(reply);
  reply[1] = isXineramaActive(screen) ? 1 : 0;
  xeSendReply(reply, sizeof reply, "bbsi");
}

void onXineramaGetScreenCount(uint8_t *request, uint32_t length) {
  if (!beginXRequest(getScreenCountFormat, request, length))
    return;
  XScreen *screen = nullptr;
  Rect rect;
  if (!getXWindowGeometry(loadField<uint32_t>(request + 4), &screen, &rect))
    screen = nullptr; // all meta screens
  uint32_t count = getXineramaHeads(screen);
  uint8_t reply[32] = {};
  startReply(reply);
  reply[1] = static_cast<uint8_t>(count > 255 ? 255 : count);
  xeSendReply(reply, sizeof reply, "bbsi");
}

void onXineramaGetScreenSize(uint8_t *request, uint32_t length) {
  if (!beginXRequest(getScreenSizeFormat, request, length))
    return;
  uint32_t window = loadField<uint32_t>(request + 4);
  uint32_t number = loadField<uint32_t>(request + 8);
  XScreen *screen = nullptr;
  Rect rect;
  if (!getXWindowGeometry(window, &screen, &rect)) {
    sendXError(BadWindow, window, request, length);
    return;
  }
  XHead *head = findXHeadByXineramaNumber(screen, number);
  if (!head) {
    sendXError(BadValue, number, request, length);
    return;
  }
  uint8_t reply[32] = {};
  startReply(reply);
  storeField<uint32_t>(reply + 8, head->logicalRect.width);
  storeField<uint32_t>(reply + 12, head->logicalRect.height);
  xeSendReply(reply, sizeof reply, "bbsiii");
}

// The part of a window on each head of its meta screen, relative to the
// head's origin; a head the window misses shows width 0.
void sendHeadLayout(uint8_t *request, uint32_t length) {
  uint32_t window = loadField<uint32_t>(request + 4);
  XScreen *screen = nullptr;
  Rect rect;
  if (!getXWindowGeometry(window, &screen, &rect)) {
    sendXError(BadWindow, window, request, length);
    return;
  }
  uint8_t reply[layoutReplySize] = {};
  startReply(reply);
  storeField<uint32_t>(reply + 8, window);
  uint32_t entry = 0;
  walkHeads(screen, [&](XHead *head) {
    uint8_t *words = reply + 12 + entry * 28;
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
  xeSendReply(reply, sizeof reply, "bbsI");
}

void onXineramaIsActive(uint8_t *request, uint32_t length) {
  if (!beginXRequest(isActiveFormat, request, length))
    return;
  if (length == 8) {
    sendHeadLayout(request, length);
    return;
  }
  if (length != 4) {
    sendXError(BadLength, length, request, length);
    return;
  }
  XScreen *first = getFirstXScreen();
  uint8_t reply[32] = {};
  startReply(reply);
  storeField<uint32_t>(reply + 8, first && isXineramaActive(first) ? 1 : 0);
  xeSendReply(reply, sizeof reply, "bbsii");
}

void onXineramaQueryScreens(uint8_t *request, uint32_t length) {
  if (!beginXRequest(queryScreensFormat, request, length))
    return;
  uint32_t count = getXineramaHeads(nullptr);
  uint32_t size = 32 + 8 * count;
  uint8_t *reply = static_cast<uint8_t *>(calloc(1, size));
  if (!reply) {
    sendXError(BadAlloc, 0, request, length);
    return;
  }
  startReply(reply);
  storeField<uint32_t>(reply + 8, count);
  uint32_t n = 0;
  for (XScreen *s = displayContext->screens; s; s = s->next)
    walkHeads(s, [&](XHead *head) {
      if (n == count)
        return true; // the heads changed under the count: never past the reply
      uint8_t *entry = reply + 32 + 8 * n++;
      const Rect &r = head->logicalRect;
      storeField<uint16_t>(entry, static_cast<uint16_t>(r.x));
      storeField<uint16_t>(entry + 2, static_cast<uint16_t>(r.y));
      storeField<uint16_t>(entry + 4, static_cast<uint16_t>(r.width));
      storeField<uint16_t>(entry + 6, static_cast<uint16_t>(r.height));
      return false;
    });
  xeSendReply(reply, size, "bbsiiS");
  free(reply);
}

void resetXinerama() { xeRegistry->moduleWords[xeWordXinerama] = 0; }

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

Error initXExtensionXinerama(XExtensionRecord *extension) {
  extension->reset = resetXinerama;
  if (Error e = xeInitExtension(extension, "XINERAMA", 0, 0))
    return e;
  extension->answeredByProxy = 1;
  uint8_t major = extension->majorOpcode;
  struct Row {
    const XRequestFormat *format;
    XRequestHandler handler;
  } rows[] = {
      {&queryVersionFormat, onXineramaQueryVersion},
      {&getStateFormat, onXineramaGetState},
      {&getScreenCountFormat, onXineramaGetScreenCount},
      {&getScreenSizeFormat, onXineramaGetScreenSize},
      {&isActiveFormat, onXineramaIsActive},
      {&queryScreensFormat, onXineramaQueryScreens},
  };
  for (uint8_t minor = 0; minor < 6; ++minor) {
    uint16_t key = xRequestKey(major, minor);
    xDispatch->requestHandlers[key] = rows[minor].handler;
    // Nothing is forwarded, so no server reply ever comes for these.
    xDispatch->replyHandlers[key] = onXReplyUnexpectedReply;
    xDispatch->extensionRequestNames[major - 128][minor] = rows[minor].format->name;
  }
  xeRegistry->moduleWords[xeWordXinerama] = toWord(extension);
  return nullptr;
}
