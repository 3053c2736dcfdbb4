// BIG-REQUESTS: forwarded, but enabling it changes how the proxy frames the
// client's requests, and the server's answer can lower the proxy's limit.
#include "Base/logging.h"
#include "Proxy/model/xclient.h"
#include "Proxy/connections/responsepacket.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/context.h"
#include "Xext/modules.h"

#include <X11/X.h>
#include <X11/Xproto.h>

namespace {

namespace x = xext::bigreq;

XExtensionRecord *record() {
  return fromWord<XExtensionRecord>(displayContext->extensions.moduleWords[xeWordBigRequests]);
}

XStatus onXBigReqEnable(XCall &call) {
  XStatus status = forwardXRequest(call);
  // From now on a request with length 0 carries a 32-bit length, even
  // before the server's reply has come back.
  if (!status.error && call.client)
    call.client->bigRequests = 1;
  return status;
}

XStatus onXReplyBigReqEnable(XResponseCall &call) {
  uint8_t *reply = call.message;
  uint32_t length = call.length;
  constexpr uint32_t field = x::EnableReply::maximumRequestLength;
  if (length >= field + 4) {
    // In 64 bits: the server's count of 4-byte units may exceed 32 bits as bytes.
    uint64_t bytes = 4ull * loadField<uint32_t>(reply + field);
    if (bytes < displayContext->maxBigRequestSize)
      displayContext->maxBigRequestSize = static_cast<uint32_t>(bytes);
    // Clients are told no more than the proxy accepts, so none sends a
    // request the proxy has to refuse.
    uint64_t limit = displayContext->maxBigRequestSize < xBigRequestLimit
                         ? displayContext->maxBigRequestSize
                         : xBigRequestLimit;
    if (bytes > limit)
      storeField<uint32_t>(reply + field, static_cast<uint32_t>(limit / 4));
  }
  forwardXReply(call, reply, length, x::Enable::row.reply->swapFormat);
  return xOK;
}

const XRequestRow bigRequestsRows[] = {
    {.protocol = &x::Enable::row, .handler = onXBigReqEnable, .reply = onXReplyBigReqEnable,
     .module = "bigreq"},
};

void resetBigRequests() { displayContext->extensions.moduleWords[xeWordBigRequests] = 0; }

Error initBigRequests(XExtensionRecord *extension) {
  if (Error e = xeInitExtension(extension, "BIG-REQUESTS", 0, 0))
    return e;
  registerXExtensionRows(extension->majorOpcode, bigRequestsRows, 1);
  displayContext->extensions.moduleWords[xeWordBigRequests] = toWord(extension);
  return nullptr;
}

} // namespace

extern const XExtensionModule xeModuleBigRequests{"BIG-REQUESTS", xeWordBigRequests,
                                                  initBigRequests, resetBigRequests};

bool sendXBigReqEnable(const XRequestWriter *writer) {
  XExtensionRecord *extension = record();
  if (!extension || !writer->function)
    return false;
  return writer->function(writer->context, extension->majorOpcode, 0, 4) != nullptr;
}
