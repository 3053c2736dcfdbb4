#include "Proxy/xsetup.h"

#include "Base/base.h"
#include "Proxy/clientconnection.h"
#include "Proxy/resource.h"
#include "Proxy/xproxy.h"

#include <cstring>

void sendFailedXSetupReply(XClient *client, const char *reason) {
  // Failed: 0, reason length, protocol version, then the padded reason.
  size_t n = strlen(reason);
  if (n > 255)
    n = 255;
  uint32_t padded = static_cast<uint32_t>((n + 3) & ~size_t(3));
  uint8_t reply[8 + 256] = {};
  reply[1] = static_cast<uint8_t>(n);
  storeField<uint16_t>(reply + 2, proxy.protocolMajorVersion ? proxy.protocolMajorVersion : 11);
  storeField<uint16_t>(reply + 4, proxy.protocolMinorVersion);
  storeField<uint16_t>(reply + 6, static_cast<uint16_t>(padded / 4));
  memcpy(reply + 8, reason, n);
  sendDataToXClient(reply, 8 + padded, "bbsss", client);
}

void processXConnectionSetup(uint8_t *, uint32_t) {
  XClient *client = currentClient;
  if (!client)
    return;
  // A number whose ids would reach the top three bits cannot be served.
  const char *reason = client->number > maxXClientNumber() ? xSetupTableFull : xSetupNotServed;
  sendFailedXSetupReply(client, reason);
  stopXRequestDecoding(&client->decoder, reason);
}
