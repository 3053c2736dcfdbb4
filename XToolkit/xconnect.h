// The toolkit's own connector under the X library's display open: it makes
// the transport connection and the set-up handshake itself, so that a
// fail-safe open keeps its deadline and can carry the connection marker,
// then hands the finished connection to the library.
//
// Ownership: a request is the caller's, set for the duration of one
// XOpenDisplay call on the calling thread only; the connector copies
// nothing from it. Opens on other threads, or without a request, are the
// library's own.
#pragma once

#include "Base/base.h"

struct XConnectRequest {
  uint64_t deadline; // monotonic milliseconds (getMonotonicMilliseconds)
  bool marker;       // ask to pass other connections' server grabs
  // Authorization for this open; null name = look it up as the library does.
  const char *authorizationName;
  int authorizationNameLength;
  const char *authorizationData;
  int authorizationDataLength;
};

constexpr size_t xConnectionPrefixSize = 12;

// Routes this thread's display opens through the connector (null: back to
// the library's own).
void setXConnectRequest(const XConnectRequest *request);
// The set-up prefix in the host's byte order.
void buildXConnectionPrefix(uint8_t prefix[xConnectionPrefixSize], bool marker,
                            uint16_t nameLength, uint16_t dataLength);
