#include "Proxy/requests/queries.h"

#include "Base/base.h"
#include "Base/error.h"
#include "Base/logging.h"
#include "Proxy/connections/clientconnection.h"
#include "Proxy/model/resource.h"
#include "Proxy/connections/responsepacket.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/config/settings.h"
#include "Proxy/wire/xcore.h"
#include "Proxy/wire/xrequests.h"
#include "Proxy/model/xscreen.h"
#include "Xext/xext.h"

#include <X11/X.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include <cstdlib>
#include <cstring>

namespace {

const XRequestFormat queryExtensionFormat{"QueryExtension", 8, false, "bbss"};
const XRequestFormat listExtensionsFormat{"ListExtensions", 4, true, "bbs"};

uint16_t currentSequence(const XClient *client) {
  return static_cast<uint16_t>(client->requestCount);
}

const XRequestFormat getKeyboardMappingFormat{"GetKeyboardMapping", 8, true, "bbsbb"};
const XRequestFormat getInputFocusFormat{"GetInputFocus", 4, true, "bbs"};
const XRequestFormat getPropertyFormat{"GetProperty", 24, true, "bbsiiiii"};
const XRequestFormat queryBestSizeFormat{"QueryBestSize", 12, true, "bbsiss"};

// What a QueryBestSize reply needs of its request.
struct BestSizeContext {
  uint8_t shapeClass;
  uint32_t drawable;
  uint16_t width, height;
  XScreen *screen;
};

Word freeBestSizeContext(Word data) {
  free(fromWord<BestSizeContext>(data));
  return 0;
}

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
    if (!XQueryBestCursor(head->display, _xid2server(context->drawable, resourceDrawable, head),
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

// The keyboard is the real server's: such requests go to the client's first
// server connection, whose reply answers them.
void forwardToFirstServer(uint8_t *request, uint32_t length) {
  XClient *client = currentClient;
  if (!client || client->serverConnectionCount == 0) {
    sendXError(BadImplementation, 0, request, length, "no X server");
    return;
  }
  addRequestToServerConnection(client->serverConnections[0], request, length);
}

void answerSequence(uint8_t *reply) {
  ServerConnection *connection = currentServerConnection;
  XClient *client = connection ? connection->client : nullptr;
  storeField<uint16_t>(reply + 2, static_cast<uint16_t>(client ? client->answeredSequence : 0));
}

} // namespace

void onXGetKeyboardMapping(uint8_t *request, uint32_t length) {
  if (!beginXRequest(getKeyboardMappingFormat, request, length))
    return;
  XClient *client = currentClient;
  ServerConnection *connection = client && client->serverConnectionCount ? client->serverConnections[0] : nullptr;
  uint32_t before = connection ? connection->requestCount : 0;
  forwardToFirstServer(request, length);
  // The reply gives the client exactly the keycodes it asked for.
  if (connection && connection->requestCount != before)
    pushServerConnectionData(connection, X_GetKeyboardMapping, request[5], nullptr);
}

void onXReplyGetKeyboardMapping(uint8_t *reply, uint32_t length) {
  ServerConnection *connection = currentServerConnection;
  XClient *client = connection ? connection->client : nullptr;
  Word asked = connection ? popServerConnectionData(connection, X_GetKeyboardMapping) : 0;
  uint8_t perKeycode = reply[1];
  if (!client || !asked || !perKeycode) {
    answerSequence(reply);
    _forwardXReply(reply, length, "bbsI");
    return;
  }
  uint32_t words = (length - 32) / 4;
  uint32_t answered = words / perKeycode;
  auto *keysyms = static_cast<uint32_t *>(malloc(sizeof(uint32_t) * (words ? words : 1)));
  if (keysyms)
    memcpy(keysyms, reply + 32, 4u * words);
  auto sequence = static_cast<uint16_t>(client->answeredSequence);
  bool noNoXKB = (config.workarounds & workaroundNoNoXKB) != 0;
  if (!keysyms || !sendXGetKeyboardMappingReply(client, sequence, keysyms, perKeycode, answered,
                                                static_cast<uint32_t>(asked), noNoXKB)) {
    const uint8_t key[4] = {X_GetKeyboardMapping, 0, 1, 0};
    _sendXError(BadAlloc, 0, key, 4, sequence, nullptr, client);
  }
  free(keysyms);
}

void onXGetInputFocus(uint8_t *request, uint32_t length) {
  if (!beginXRequest(getInputFocusFormat, request, length))
    return;
  forwardToFirstServer(request, length);
}

void onXReplyGetInputFocus(uint8_t *reply, uint32_t length) {
  answerSequence(reply);
  // None (0) and PointerRoot (1) stay; a window goes back to the client's id.
  uint32_t focus = loadField<uint32_t>(reply + 8);
  if (focus > 1 && currentServerConnection)
    storeField<uint32_t>(reply + 8, resourceTransToClient(focus, currentServerConnection->server));
  _forwardXReply(reply, length, "bbsii");
}

// Properties live in the one real server, shared by its screens: the
// request goes once, to the first head of the window's screen, with the
// window id of that head.
void onXGetProperty(uint8_t *request, uint32_t length) {
  if (!beginXRequest(getPropertyFormat, request, length))
    return;
  XClient *client = currentClient;
  uint32_t window = loadField<uint32_t>(request + 4);
  XScreen *screen = findXScreenByDrawable(window);
  if (!screen)
    screen = getFirstXScreen();
  if (!client || !client->serverConnectionCount || !screen || !screen->heads) {
    sendXError(BadImplementation, 0, request, length, "no X server");
    return;
  }
  storeField<uint32_t>(request + 4, _xid2server(window, resourceWindow, screen->heads));
  addRequestToServerConnection(client->serverConnections[0], request, length);
}

void onXReplyGetProperty(uint8_t *reply, uint32_t length) {
  answerSequence(reply);
  // The data is swapped by its format; it is never translated.
  const char *format = reply[1] == 32 ? "bbsI" : reply[1] == 16 ? "bbsiiiiiiiS" : "bbsiiii";
  _forwardXReply(reply, length, format);
}

void onXQueryBestSize(uint8_t *request, uint32_t length) {
  if (!beginXRequest(queryBestSizeFormat, request, length))
    return;
  XClient *client = currentClient;
  uint32_t drawable = loadField<uint32_t>(request + 4);
  XScreen *screen = findXScreenByDrawable(drawable);
  if (!screen)
    screen = getFirstXScreen();
  if (!client || !client->serverConnectionCount || !screen || !screen->heads) {
    sendXError(BadImplementation, 0, request, length, "no X server");
    return;
  }
  ServerConnection *connection = client->serverConnections[0];
  storeField<uint32_t>(request + 4, _xid2server(drawable, resourceDrawable, screen->heads));
  uint32_t before = connection->requestCount;
  addRequestToServerConnection(connection, request, length);
  if (connection->requestCount == before)
    return; // not written: the client has its error
  auto *context = static_cast<BestSizeContext *>(malloc(sizeof(BestSizeContext)));
  if (!context) {
    logProblem(outOfMemoryError());
    return;
  }
  *context = {request[1], drawable, loadField<uint16_t>(request + 8),
              loadField<uint16_t>(request + 10), screen};
  pushServerConnectionData(connection, X_QueryBestSize, toWord(context), freeBestSizeContext);
}

void onXReplyQueryBestSize(uint8_t *reply, uint32_t length) {
  ServerConnection *connection = currentServerConnection;
  answerSequence(reply);
  auto *context = connection ? fromWord<BestSizeContext>(popServerConnectionData(connection, X_QueryBestSize))
                             : nullptr;
  if (!context) {
    logUNE();
  } else {
    uint32_t width, height;
    // Tile and stipple answers are the server's.
    if (context->shapeClass == CursorShape && queryXBestSizeOnHeads(context, &width, &height)) {
      storeField<uint16_t>(reply + 8, static_cast<uint16_t>(width < 0xffff ? width : 0xffff));
      storeField<uint16_t>(reply + 10, static_cast<uint16_t>(height < 0xffff ? height : 0xffff));
    }
    free(context);
  }
  _forwardXReply(reply, length, "bbsiss");
}

// The answers come from the proxy's registry, never from the server: a
// client must see only what the proxy offers, with the proxy's codes. They
// go out through the ordered path, behind every earlier response.
void onXQueryExtension(uint8_t *request, uint32_t length) {
  if (!beginXRequest(queryExtensionFormat, request, length))
    return;
  uint32_t n = loadField<uint16_t>(request + 4);
  if (length != 8 + ((n + 3) & ~3u)) {
    sendXError(BadLength, length, request, length);
    return;
  }
  XClient *client = currentClient;
  const XExtensionRecord *extension =
      xeFindExtensionByName(reinterpret_cast<const char *>(request + 8), n);
  uint8_t reply[32] = {};
  storeField<uint16_t>(reply + 2, currentSequence(client));
  if (extension) {
    reply[8] = 1;
    reply[9] = extension->majorOpcode;
    reply[10] = extension->firstEvent;
    reply[11] = extension->firstError;
  }
  sendReplyToXClient(reply, sizeof reply, "bbsibbbbiiiii", client);
}

void onXListExtensions(uint8_t *request, uint32_t length) {
  if (!beginXRequest(listExtensionsFormat, request, length))
    return;
  uint8_t *names = static_cast<uint8_t *>(malloc(xeListExtensionsBufferSize));
  size_t size = 0;
  unsigned count = names ? xeListExtensions(names, &size) : 0;
  if (!names || size > xeListExtensionsBufferSize ||
      !sendListExtensionsReply(currentClient, count, names, static_cast<uint32_t>(size)))
    sendXError(BadAlloc, 0, request, length);
  free(names);
}

bool sendListExtensionsReply(XClient *client, uint32_t count, const uint8_t *names,
                             uint32_t length) {
  if (!client || count > 255)
    return false;
  uint32_t size = 32 + ((length + 3) & ~3u);
  uint8_t *reply = static_cast<uint8_t *>(mallocTemp(size));
  if (!reply)
    return false;
  memset(reply, 0, size);
  reply[1] = static_cast<uint8_t>(count);
  storeField<uint16_t>(reply + 2, currentSequence(client));
  if (length)
    memcpy(reply + 32, names, length);
  sendReplyToXClient(reply, size, "bbsi", client);
  freeTemp(reply);
  return true;
}

void registerXQueryHandlers() {
  registerXMajorOpcode(X_QueryExtension, onXQueryExtension, onXReplyUnexpectedReply);
  registerXMajorOpcode(X_ListExtensions, onXListExtensions, onXReplyUnexpectedReply);
  registerXMajorOpcode(X_GetKeyboardMapping, onXGetKeyboardMapping, onXReplyGetKeyboardMapping);
  registerXMajorOpcode(X_GetInputFocus, onXGetInputFocus, onXReplyGetInputFocus);
  registerXMajorOpcode(X_GetProperty, onXGetProperty, onXReplyGetProperty);
  registerXMajorOpcode(X_QueryBestSize, onXQueryBestSize, onXReplyQueryBestSize);
}
