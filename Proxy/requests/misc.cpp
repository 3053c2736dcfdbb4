// Queries about the display itself: the extensions the proxy offers, which
// it answers from its registry, and the best cursor, tile and stipple sizes;
// the screen saver, which is the real server's; and the lives of clients,
// close-down modes and KillClient, which are the proxy's alone.
#include "Proxy/requests/requests.h"

#include "Base/logging.h"
#include "Proxy/connections/clients.h"
#include "Proxy/connections/responsepacket.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/context.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/xclient.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/registry/xext.h"

#include <X11/X.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include <cstdlib>
#include <cstring>

namespace {

// What a QueryBestSize reply needs of its request.
struct BestSizeContext {
  uint8_t shapeClass;
  uint32_t drawable;
  uint16_t width, height;
  XScreen *screen;
};

// A cursor must suit every head it may be shown on: the smallest of the
// heads' answers, each scaled by its head's pointer scale. False when a
// head cannot be asked.
bool queryXBestSizeOnHeads(const BestSizeContext *context, uint32_t *width, uint32_t *height) {
  XScreen *screen = context->screen;
  if (!screen || !screen->heads)
    return false;
  uint32_t w = screen->rect.width, h = screen->rect.height;
  for (XHead *head = screen->heads; head; head = head->next) {
    if (!head->display)
      return false;
    unsigned int bestWidth = 0, bestHeight = 0;
    if (!XQueryBestCursor(head->display, xid2server(context->drawable, resourceDrawable, head),
                          context->width, context->height, &bestWidth, &bestHeight))
      return false;
    auto scaledWidth = static_cast<uint32_t>(bestWidth * head->pointerScaleX);
    auto scaledHeight = static_cast<uint32_t>(bestHeight * head->pointerScaleY);
    w = scaledWidth < w ? scaledWidth : w;
    h = scaledHeight < h ? scaledHeight : h;
  }
  *width = w;
  *height = h;
  return true;
}

XStatus onXQueryBestSize(XCall &call) {
  namespace f = xproto::QueryBestSize;
  uint32_t before = call.connection ? call.connection->requestCount : 0;
  XScreen *screen = findXRequestScreen(call);
  BestSizeContext context = {call.request[f::class_], loadField<uint32_t>(call.request + f::drawable),
                             loadField<uint16_t>(call.request + f::width),
                             loadField<uint16_t>(call.request + f::height), screen};
  XStatus status = forwardXRequestToHeads(call, screen, true);
  if (status.error || call.connection->requestCount == before)
    return status;
  keepXReplyRecord(call.connection, screen ? screen->heads : nullptr, context);
  return xOK;
}

XStatus onXReplyQueryBestSize(XResponseCall &call) {
  namespace f = xproto::QueryBestSizeReply;
  uint8_t *reply = call.message;
  const BestSizeContext *context = findXReplyRecord<BestSizeContext>(call);
  if (!context) {
    logUNE();
  } else {
    uint32_t width, height;
    // Tile and stipple answers are the server's.
    if (context->shapeClass == CursorShape && queryXBestSizeOnHeads(context, &width, &height)) {
      storeField<uint16_t>(reply + f::width, static_cast<uint16_t>(width < 0xffff ? width : 0xffff));
      storeField<uint16_t>(reply + f::height, static_cast<uint16_t>(height < 0xffff ? height : 0xffff));
    }
  }
  forwardXReply(call, reply, call.length, xproto::QueryBestSize::row.reply->swapFormat);
  return xOK;
}

// The answers come from the proxy's registry, never from the server: a
// client must see only what the proxy offers, with the proxy's codes.
XStatus onXQueryExtension(XCall &call) {
  namespace f = xproto::QueryExtensionReply;
  uint16_t n = loadField<uint16_t>(call.request + xproto::QueryExtension::nameLen);
  const XExtensionRecord *extension =
      xeFindExtensionByName(reinterpret_cast<const char *>(call.request + xproto::QueryExtension::size), n);
  uint8_t reply[f::size] = {};
  if (extension) {
    reply[f::present] = 1;
    reply[f::majorOpcode] = extension->majorOpcode;
    reply[f::firstEvent] = extension->firstEvent;
    reply[f::firstError] = extension->firstError;
  }
  replyToXCall(call, reply, sizeof reply);
  return xOK;
}

XStatus onXListExtensions(XCall &call) {
  const uint32_t fixed = xproto::ListExtensionsReply::size;
  auto *reply = static_cast<uint8_t *>(calloc(1, fixed + xeListExtensionsBufferSize));
  if (!reply)
    return xFailed(BadAlloc);
  size_t size = 0;
  unsigned count = xeListExtensions(reply + fixed, &size);
  reply[xproto::ListExtensionsReply::namesLen] = static_cast<uint8_t>(count);
  if (count <= 255 && size <= xeListExtensionsBufferSize)
    replyToXCall(call, reply, fixed + ((static_cast<uint32_t>(size) + 3) & ~3u));
  free(reply);
  return count <= 255 && size <= xeListExtensionsBufferSize ? xOK : xFailed(BadAlloc);
}

// The proxy keeps a departing client's resources itself (its server
// connections stay open), so the mode stays with the proxy.
XStatus onXSetCloseDownMode(XCall &call) {
  uint8_t mode = call.request[xproto::SetCloseDownMode::mode];
  if (mode > closeDownRetainTemporary)
    return xFailed(BadValue, mode, "invalid mode");
  if (call.client)
    call.client->closeDownMode = mode;
  return xOK;
}

XStatus onXKillClient(XCall &call) {
  uint32_t id = loadField<uint32_t>(call.request + xproto::KillClient::resource);
  if (id == AllTemporary) {
    for (XClient *client = proxy.clients, *next; client; client = next) {
      next = client->next;
      if (client->closeDownMode == closeDownRetainTemporary && client->fd < 0) {
        client->closeDownMode = closeDownDestroyAll;
        removeXClient(client, "KillClient", 0);
      }
    }
    return xOK;
  }
  uint32_t shift = displayContext->clientIdShift;
  uint32_t number = shift < 32 ? id >> shift : 0;
  // The proxy's own ids (roots, default colormaps) are nobody's to kill.
  if (number == 0 || !findXidData(id))
    return xFailed(BadValue, id);
  XClient *owner = findXClientByNumber(number);
  if (owner && owner == call.client) {
    // Ends the client after this request, as its own end of file would.
    stopXRequestDecoding(&owner->decoder, "client killed");
  } else if (owner) {
    // A client kept for its retained resources goes with them, server
    // connections and all, so the servers forget its objects too.
    owner->closeDownMode = closeDownDestroyAll;
    removeXClient(owner, "KillClient", 0);
  } else {
    FreeClientResources(number);
  }
  return xOK;
}

const XRequestRow miscRows[] = {
    {.protocol = &xproto::QueryBestSize::row, .handler = onXQueryBestSize, .reply = onXReplyQueryBestSize},
    {.protocol = &xproto::QueryExtension::row, .handler = onXQueryExtension},
    {.protocol = &xproto::ListExtensions::row, .handler = onXListExtensions},
    // The screen saver is the real server's, one for all its screens.
    {.protocol = &xproto::GetScreenSaver::row, .route = XRoute::firstHead},
    {.protocol = &xproto::SetScreenSaver::row, .route = XRoute::firstHead},
    {.protocol = &xproto::ForceScreenSaver::row, .route = XRoute::firstHead},
    {.protocol = &xproto::SetCloseDownMode::row, .handler = onXSetCloseDownMode},
    {.protocol = &xproto::KillClient::row, .handler = onXKillClient},
};

} // namespace

void registerXMiscRequests() { registerXCoreRows(miscRows, sizeof miscRows / sizeof miscRows[0]); }
