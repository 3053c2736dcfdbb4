#include "Proxy/access/hosts.h"

#include "Base/base.h"
#include "Proxy/access/access.h"
#include "Proxy/model/xclient.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/wire/xcore.h"
#include "Proxy/wire/xprotocol.h"

#include <X11/X.h>
#include <X11/Xproto.h>

#include <cstdlib>
#include <cstring>

XStatus onXChangeHosts(XCall &call) {
  const uint8_t *request = call.request;
  uint8_t mode = request[xproto::ChangeHosts::mode];
  if (mode > HostDelete)
    return xFailed(BadValue, mode);
  uint16_t addressLength = loadField<uint16_t>(request + xproto::ChangeHosts::addressLen);
  AccessControlClient client = getAccessControlClient(call.client);
  uint8_t family = request[xproto::ChangeHosts::family];
  const uint8_t *address = request + xproto::ChangeHosts::size;
  int error = mode == HostInsert ? AddHost(&client, family, addressLength, address)
                                 : RemoveHost(&client, family, addressLength, address);
  return error ? xFailed(static_cast<uint8_t>(error)) : xOK;
}

XStatus onXListHosts(XCall &call) {
  uint8_t *hosts = nullptr;
  uint32_t count = 0, size = 0;
  int enabled = 0;
  if (GetHosts(&hosts, &count, &size, &enabled) != 0 || count > 0xffff) {
    free(hosts);
    return xFailed(BadAlloc);
  }
  uint32_t total = xproto::ListHostsReply::size + ((size + 3) & ~3u);
  auto *reply = static_cast<uint8_t *>(calloc(1, total));
  if (!reply) {
    free(hosts);
    return xFailed(BadAlloc);
  }
  reply[xproto::ListHostsReply::mode] = enabled ? EnableAccess : DisableAccess;
  storeField<uint16_t>(reply + xproto::ListHostsReply::hostsLen, static_cast<uint16_t>(count));
  if (size)
    memcpy(reply + xproto::ListHostsReply::size, hosts, size);
  replyToXCall(call, reply, total, getXReplySwapFormat(&xproto::ListHosts::row));
  free(reply);
  free(hosts);
  return xOK;
}

XStatus onXSetAccessControl(XCall &call) {
  uint8_t mode = call.request[xproto::SetAccessControl::mode];
  if (mode > EnableAccess)
    return xFailed(BadValue, mode, "invalid mode");
  AccessControlClient client = getAccessControlClient(call.client);
  return ChangeAccessControl(&client, mode) != 0 ? xFailed(BadAccess) : xOK;
}

namespace {

const XRequestRow hostRows[] = {
    {.protocol = &xproto::ChangeHosts::row, .handler = onXChangeHosts},
    {.protocol = &xproto::ListHosts::row, .handler = onXListHosts},
    {.protocol = &xproto::SetAccessControl::row, .handler = onXSetAccessControl},
};

} // namespace

void registerXHostRequests() {
  registerXCoreRows(hostRows, sizeof hostRows / sizeof hostRows[0]);
}
