// XC-MISC: the client's free ids come from the proxy's resource table, as
// the proxy, not the server, hands out the client's ids.
#include "Base/logging.h"
#include "Proxy/connections/clientconnection.h"
#include "Proxy/model/resource.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/wire/xcore.h"
#include "Proxy/model/context.h"
#include "Xext/xext.h"

#include <X11/X.h>
#include <X11/Xproto.h>

#include <cstdlib>

namespace {

constexpr XRequestFormat getVersionFormat = {"XCMiscGetVersion", 8, true, "bbsss"};
constexpr XRequestFormat getXIDRangeFormat = {"XCMiscGetXIDRange", 4, true, "bbs"};
constexpr XRequestFormat getXIDListFormat = {"XCMiscGetXIDList", 8, true, "bbsi"};
// Count at 8 and the pad words before the ids at 32.
constexpr const char *xidListReplyFormat = "bbsiiiiiiiI";

XExtensionRecord *record() { return fromWord<XExtensionRecord>(xeRegistry->moduleWords[xeWordXCMisc]); }

void onXCMiscGetVersion(uint8_t *request, uint32_t length) {
  if (!beginXRequest(getVersionFormat, request, length))
    return;
  if (!xeForwardRequest(request, length))
    sendXError(BadAlloc, 0, request, length);
}

void onXReplyXCMiscGetVersion(uint8_t *reply, uint32_t length) {
  ServerConnection *connection = currentServerConnection;
  XClient *client = connection ? connection->client : currentClient;
  storeField<uint16_t>(reply + 2, static_cast<uint16_t>(client ? client->answeredSequence : 0));
  if (XExtensionRecord *extension = record(); extension && length >= 12) {
    storeField<uint16_t>(reply + 8, static_cast<uint16_t>(extension->version >> 6));
    storeField<uint16_t>(reply + 10, static_cast<uint16_t>(extension->version & 63));
  }
  _forwardXReply(reply, length, "bbsiss");
}

void onXCMiscGetXIDRange(uint8_t *request, uint32_t length) {
  if (!beginXRequest(getXIDRangeFormat, request, length))
    return;
  XClient *client = currentClient;
  uint32_t first = 0, last = 0;
  if (client)
    GetXIDRange(client->number, &first, &last);
  uint8_t reply[32] = {};
  storeField<uint16_t>(reply + 2, static_cast<uint16_t>(client ? client->requestCount : 0));
  storeField<uint32_t>(reply + 8, first);
  // 0, 0 is the table's answer for a range without a free id.
  storeField<uint32_t>(reply + 12, first ? last - first + 1 : 0);
  xeSendReply(reply, sizeof reply, "bbsiii");
}

// Answered here, not by the server: the server would name ids of the
// client's server connection, which are not the client's ids.
void onXCMiscGetXIDList(uint8_t *request, uint32_t length) {
  if (!beginXRequest(getXIDListFormat, request, length))
    return;
  XClient *client = currentClient;
  uint32_t wanted = loadField<uint32_t>(request + 4);
  if (wanted > xcMiscMaxXIDList)
    wanted = xcMiscMaxXIDList;
  uint8_t *reply = static_cast<uint8_t *>(calloc(1, 32 + 4ull * wanted));
  if (!reply) {
    sendXError(BadAlloc, 0, request, length);
    return;
  }
  uint32_t found = 0;
  uint32_t shift = displayContext->clientIdShift;
  if (client && shift < 32) {
    uint64_t base = uint64_t{client->number} << shift;
    uint64_t end = base + displayContext->resourceIdMask;
    for (uint64_t id = base; id <= end && found < wanted; ++id)
      if (!isNewClientXidInvalid(static_cast<uint32_t>(id)))
        storeField<uint32_t>(reply + 32 + 4 * found++, static_cast<uint32_t>(id));
  }
  storeField<uint16_t>(reply + 2, static_cast<uint16_t>(client ? client->requestCount : 0));
  storeField<uint32_t>(reply + 8, found);
  xeSendReply(reply, 32 + 4 * found, xidListReplyFormat);
  free(reply);
}

void resetXCMisc() { xeRegistry->moduleWords[xeWordXCMisc] = 0; }

} // namespace

Error initXExtensionXCMisc(XExtensionRecord *extension) {
  extension->reset = resetXCMisc;
  if (Error e = xeInitExtension(extension, "XC-MISC", 0, 0))
    return e;
  uint8_t major = extension->majorOpcode;
  struct Row {
    const XRequestFormat *format;
    XRequestHandler request;
    XReplyHandler reply;
  } rows[] = {
      {&getVersionFormat, onXCMiscGetVersion, onXReplyXCMiscGetVersion},
      // Never forwarded, so no server reply comes for these.
      {&getXIDRangeFormat, onXCMiscGetXIDRange, onXReplyUnexpectedReply},
      {&getXIDListFormat, onXCMiscGetXIDList, onXReplyUnexpectedReply},
  };
  for (uint8_t minor = 0; minor < 3; ++minor) {
    uint16_t key = xRequestKey(major, minor);
    xDispatch->requestHandlers[key] = rows[minor].request;
    xDispatch->replyHandlers[key] = rows[minor].reply;
    xDispatch->extensionRequestNames[major - 128][minor] = rows[minor].format->name;
  }
  xeRegistry->moduleWords[xeWordXCMisc] = toWord(extension);
  return nullptr;
}
