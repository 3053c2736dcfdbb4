#include "Proxy/xqueries.h"

#include "Base/base.h"
#include "Base/error.h"
#include "Proxy/clientconnection.h"
#include "Proxy/resource.h"
#include "Proxy/responsepacket.h"
#include "Proxy/serverconnection.h"
#include "Proxy/xcore.h"
#include "Xext/xext.h"

#include <X11/X.h>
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
  forwardToFirstServer(request, length);
}

void onXReplyGetKeyboardMapping(uint8_t *reply, uint32_t length) {
  answerSequence(reply);
  _forwardXReply(reply, length, "bbsI");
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
  uint8_t *names = static_cast<uint8_t *>(malloc(xExtensionListSize));
  size_t size = xExtensionListSize;
  unsigned count = names ? xeListExtensions(names, &size) : 0;
  if (!names || size > xExtensionListSize ||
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
}
