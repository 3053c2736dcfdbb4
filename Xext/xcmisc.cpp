// XC-MISC: the client's free ids come from the proxy's resource table, as
// the proxy, not the server, hands out the client's ids.
#include "Base/logging.h"
#include "Proxy/model/xclient.h"
#include "Proxy/connections/responsepacket.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/context.h"
#include "Proxy/model/resource.h"
#include "Xext/modules.h"

#include <X11/X.h>
#include <X11/Xproto.h>

#include <cstdlib>

namespace {

namespace x = xext::xc_misc;

XExtensionRecord *record() {
  return fromWord<XExtensionRecord>(displayContext->extensions.moduleWords[xeWordXCMisc]);
}

// The version is the server's answer, with the proxy's own version.
XStatus onXReplyXCMiscGetVersion(XResponseCall &call) {
  uint8_t *reply = call.message;
  if (XExtensionRecord *extension = record(); extension && call.length >= x::GetVersionReply::size) {
    storeField<uint16_t>(reply + x::GetVersionReply::serverMajorVersion,
                         static_cast<uint16_t>(extension->version >> 6));
    storeField<uint16_t>(reply + x::GetVersionReply::serverMinorVersion,
                         static_cast<uint16_t>(extension->version & 63));
  }
  forwardXReply(call, reply, call.length, x::GetVersion::row.reply->swapFormat);
  return xOK;
}

XStatus onXCMiscGetXIDRange(XCall &call) {
  uint32_t first = 0, last = 0;
  if (call.client)
    GetXIDRange(call.client->number, &first, &last);
  uint8_t reply[x::GetXIDRangeReply::size] = {};
  storeField<uint32_t>(reply + x::GetXIDRangeReply::startId, first);
  // 0, 0 is the table's answer for a range without a free id.
  storeField<uint32_t>(reply + x::GetXIDRangeReply::count, first ? last - first + 1 : 0);
  replyToXCall(call, reply, sizeof reply);
  return xOK;
}

// Answered here, not by the server: the server would name ids of the
// client's server connection, which are not the client's ids.
XStatus onXCMiscGetXIDList(XCall &call) {
  constexpr uint32_t fixed = x::GetXIDListReply::size;
  uint32_t wanted = loadField<uint32_t>(call.request + x::GetXIDList::count);
  if (wanted > xcMiscMaxXIDList)
    wanted = xcMiscMaxXIDList;
  uint8_t *reply = static_cast<uint8_t *>(calloc(1, fixed + 4ull * wanted));
  if (!reply)
    return xFailed(BadAlloc);
  uint32_t found = 0;
  uint32_t shift = displayContext->clientIdShift;
  if (call.client && shift < 32) {
    uint64_t base = uint64_t{call.client->number} << shift;
    uint64_t end = base + displayContext->resourceIdMask;
    for (uint64_t id = base; id <= end && found < wanted; ++id)
      if (!isNewClientXidInvalid(call.client, static_cast<uint32_t>(id)))
        storeField<uint32_t>(reply + fixed + 4 * found++, static_cast<uint32_t>(id));
  }
  storeField<uint32_t>(reply + x::GetXIDListReply::idsLen, found);
  replyToXCall(call, reply, fixed + 4 * found);
  free(reply);
  return xOK;
}

const XRequestRow xcMiscRows[] = {
    {.protocol = &x::GetVersion::row, .route = XRoute::firstHead, .reply = onXReplyXCMiscGetVersion,
     .module = "xc_misc"},
    {.protocol = &x::GetXIDRange::row, .handler = onXCMiscGetXIDRange, .module = "xc_misc"},
    {.protocol = &x::GetXIDList::row, .handler = onXCMiscGetXIDList, .module = "xc_misc"},
};

void resetXCMisc() { displayContext->extensions.moduleWords[xeWordXCMisc] = 0; }

Error initXCMisc(XExtensionRecord *extension) {
  if (Error e = xeInitExtension(extension, "XC-MISC", 0, 0))
    return e;
  registerXExtensionRows(extension->majorOpcode, xcMiscRows, sizeof xcMiscRows / sizeof xcMiscRows[0]);
  displayContext->extensions.moduleWords[xeWordXCMisc] = toWord(extension);
  return nullptr;
}

} // namespace

extern const XExtensionModule xeModuleXCMisc{"XC-MISC", xeWordXCMisc, initXCMisc, resetXCMisc};
