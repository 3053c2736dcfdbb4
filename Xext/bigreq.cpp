// BIG-REQUESTS: forwarded, but enabling it changes how the proxy frames the
// client's requests, and the server's answer can lower the proxy's limit.
#include "Base/logging.h"
#include "Proxy/connections/clientconnection.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/wire/xcore.h"
#include "Proxy/model/context.h"
#include "Xext/xext.h"

#include <X11/X.h>
#include <X11/Xproto.h>

namespace {

constexpr XRequestFormat bigReqEnableFormat = {"BigReqEnable", 4, true, "bbs"};

XExtensionRecord *record() {
  return fromWord<XExtensionRecord>(xeRegistry->moduleWords[xeWordBigRequests]);
}

void onXBigReqEnable(uint8_t *request, uint32_t length) {
  if (!beginXRequest(bigReqEnableFormat, request, length))
    return;
  if (!xeForwardRequest(request, length)) {
    sendXError(BadAlloc, 0, request, length);
    return;
  }
  // From now on a request with length 0 carries a 32-bit length, even
  // before the server's reply has come back.
  if (currentClient)
    currentClient->bigRequests = 1;
}

void onXReplyBigReqEnable(uint8_t *reply, uint32_t length) {
  ServerConnection *connection = currentServerConnection;
  XClient *client = connection ? connection->client : currentClient;
  storeField<uint16_t>(reply + 2, static_cast<uint16_t>(client ? client->answeredSequence : 0));
  if (length >= 12) {
    // In 64 bits: the server's count of 4-byte units may exceed 32 bits as bytes.
    uint64_t bytes = 4ull * loadField<uint32_t>(reply + 8);
    if (bytes < displayContext->maxBigRequestSize)
      displayContext->maxBigRequestSize = static_cast<uint32_t>(bytes);
    // Clients are told no more than the proxy accepts, so none sends a
    // request the proxy has to refuse.
    uint64_t limit = displayContext->maxBigRequestSize < xBigRequestLimit
                         ? displayContext->maxBigRequestSize
                         : xBigRequestLimit;
    if (bytes > limit)
      storeField<uint32_t>(reply + 8, static_cast<uint32_t>(limit / 4));
  }
  _forwardXReply(reply, length, "bbsii");
}

void resetBigRequests() { xeRegistry->moduleWords[xeWordBigRequests] = 0; }

} // namespace

Error initXExtensionBigRequests(XExtensionRecord *extension) {
  extension->reset = resetBigRequests;
  if (Error e = xeInitExtension(extension, "BIG-REQUESTS", 0, 0))
    return e;
  uint8_t major = extension->majorOpcode;
  uint16_t key = xRequestKey(major, 0);
  xDispatch->requestHandlers[key] = onXBigReqEnable;
  xDispatch->replyHandlers[key] = onXReplyBigReqEnable;
  xDispatch->extensionRequestNames[major - 128][0] = bigReqEnableFormat.name;
  xeRegistry->moduleWords[xeWordBigRequests] = toWord(extension);
  return nullptr;
}

bool sendXBigReqEnable(const XRequestWriter *writer) {
  XExtensionRecord *extension = record();
  if (!extension || !writer->function)
    return false;
  return writer->function(writer->context, extension->majorOpcode, 0, 4) != nullptr;
}
