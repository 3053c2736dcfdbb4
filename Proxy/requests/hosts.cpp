#include "Proxy/requests/hosts.h"

#include "Base/base.h"
#include "Proxy/access/access.h"
#include "Proxy/connections/clientconnection.h"
#include "Proxy/connections/responsepacket.h"
#include "Proxy/wire/byteswap.h"
#include "Proxy/wire/xcore.h"

#include <X11/X.h>
#include <X11/Xproto.h>

#include <cstdlib>
#include <cstring>

namespace {

const XRequestFormat changeHostsFormat{"ChangeHosts", 8, false, "bbsbbs"};
const XRequestFormat listHostsFormat{"ListHosts", 4, true, "bbs"};
const XRequestFormat setAccessControlFormat{"SetAccessControl", 4, true, "bbs"};

// The ListHosts reply: its header, then host records {family, unused,
// address length, address padded to 4}.
constexpr int listHostsSwapLayout = 34;
constexpr const char *listHostsReplyFormat = "H-34";

void swapListHostsReply(bool toClient, uint8_t *start, uint8_t *end) {
  auto fits = [&](const uint8_t *p, size_t n) { return p <= end && static_cast<size_t>(end - p) >= n; };
  auto swap16 = [](uint8_t *p) { storeField<uint16_t>(p, swapCard16(loadField<uint16_t>(p))); };
  if (!fits(start, 32))
    return;
  swap16(start + 2);
  storeField<uint32_t>(start + 4, swapCard32(loadField<uint32_t>(start + 4)));
  uint16_t count = loadField<uint16_t>(start + 8);
  swap16(start + 8);
  if (!toClient)
    count = swapCard16(count);
  uint8_t *p = start + 32;
  for (uint32_t i = 0; i < count && fits(p, 4); ++i) {
    // Going to a client the length is still in the proxy's order.
    uint16_t n = loadField<uint16_t>(p + 2);
    swap16(p + 2);
    if (!toClient)
      n = swapCard16(n);
    p += 4 + ((n + 3u) & ~3u);
  }
}

uint16_t currentSequence(const XClient *client) {
  return static_cast<uint16_t>(client->requestCount);
}

} // namespace

void onXChangeHosts(uint8_t *request, uint32_t length) {
  if (!beginXRequest(changeHostsFormat, request, length))
    return;
  uint16_t addressLength = loadField<uint16_t>(request + 6);
  if (length != 8 + ((addressLength + 3u) & ~3u)) {
    sendXError(BadLength, length, request, length);
    return;
  }
  uint8_t mode = request[1];
  if (mode > HostDelete) {
    sendXError(BadValue, mode, request, length);
    return;
  }
  AccessControlClient client = getAccessControlClient(currentClient);
  uint8_t family = request[4];
  int error = mode == HostInsert ? AddHost(&client, family, addressLength, request + 8)
                                 : RemoveHost(&client, family, addressLength, request + 8);
  if (error)
    sendXError(static_cast<uint8_t>(error), 0, request, length);
}

void onXListHosts(uint8_t *request, uint32_t length) {
  if (!beginXRequest(listHostsFormat, request, length))
    return;
  uint8_t *hosts = nullptr;
  uint32_t count = 0, size = 0;
  int enabled = 0;
  if (GetHosts(&hosts, &count, &size, &enabled) != 0 || count > 0xffff) {
    free(hosts);
    sendXError(BadAlloc, 0, request, length);
    return;
  }
  uint32_t total = 32 + ((size + 3) & ~3u);
  auto *reply = static_cast<uint8_t *>(calloc(1, total));
  if (!reply) {
    free(hosts);
    sendXError(BadAlloc, 0, request, length);
    return;
  }
  registerSwapLayout(listHostsSwapLayout, swapListHostsReply);
  reply[1] = enabled ? EnableAccess : DisableAccess;
  storeField<uint16_t>(reply + 2, currentSequence(currentClient));
  storeField<uint16_t>(reply + 8, static_cast<uint16_t>(count));
  if (size)
    memcpy(reply + 32, hosts, size);
  sendReplyToXClient(reply, total, listHostsReplyFormat, currentClient);
  free(reply);
  free(hosts);
}

void onXSetAccessControl(uint8_t *request, uint32_t length) {
  if (!beginXRequest(setAccessControlFormat, request, length))
    return;
  uint8_t mode = request[1];
  if (mode > EnableAccess) {
    sendXError(BadValue, mode, request, length, "invalid mode");
    return;
  }
  AccessControlClient client = getAccessControlClient(currentClient);
  if (ChangeAccessControl(&client, mode) != 0)
    sendXError(BadAccess, 0, request, length);
}

void registerXHostHandlers() {
  registerXMajorOpcode(X_ChangeHosts, onXChangeHosts, onXReplyUnexpectedReply);
  registerXMajorOpcode(X_ListHosts, onXListHosts, onXReplyUnexpectedReply);
  registerXMajorOpcode(X_SetAccessControl, onXSetAccessControl, onXReplyUnexpectedReply);
}
