// The replies the proxy composes for GLX requests: a 32-byte header, the
// fields of the reply's shape, then the payload padded to 4.
#include "Xext/glxserve.h"

#include "Base/base.h"
#include "Base/logging.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/xclient.h"
#include "Proxy/wire/xprotocol.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t headerSize = 32;
constexpr uint32_t fieldsAt = 8, fieldsSize = headerSize - fieldsAt;

// The fields of bytes 8-31, written by offset from the reply's start.
struct Fields {
  uint8_t bytes[fieldsSize] = {};
  Fields &word(uint32_t at, uint32_t value) {
    storeField<uint32_t>(bytes + at - fieldsAt, value);
    return *this;
  }
};

} // namespace

uint32_t glxReplyLength(size_t payloadBytes) {
  size_t padded = (payloadBytes + 3) & ~size_t{3};
  return static_cast<uint32_t>(headerSize + padded);
}

bool sendGLXReply(const XCall &call, const uint8_t *fields, const void *payload, size_t bytes,
                  const char *swapFormat) {
  if (bytes > xServerResponseLimit)
    return false;
  if (GLXModuleState *glx = getGLXModuleState()) {
    if (glx->holdReplies)
      return true; // another side of a mixed meta screen answers
    glx->repliesSent++;
  }
  uint32_t length = glxReplyLength(bytes);
  uint8_t header[headerSize] = {};
  uint8_t *reply = length == headerSize ? header : static_cast<uint8_t *>(mallocTemp(length));
  if (!reply)
    return false;
  memset(reply, 0, length);
  if (fields)
    memcpy(reply + fieldsAt, fields, fieldsSize);
  if (bytes)
    memcpy(reply + headerSize, payload, bytes);
  replyToXCall(call, reply, length, swapFormat);
  if (reply != header)
    freeTemp(reply);
  return true;
}

bool sendGLXCountedStringReply(const XCall &call, const char *text, uint32_t length) {
  Fields f;
  f.word(12, length);
  // The text and its terminator; nothing for an empty one.
  if (!length)
    return sendGLXReply(call, f.bytes, nullptr, 0);
  auto *bytes = static_cast<char *>(mallocTemp(size_t{length} + 1));
  if (!bytes)
    return false;
  memcpy(bytes, text, length);
  bytes[length] = 0;
  bool sent = sendGLXReply(call, f.bytes, bytes, size_t{length} + 1);
  freeTemp(bytes);
  return sent;
}

bool sendGLXStringReply(const XCall &call, const char *text) {
  Fields f;
  if (!text)
    return sendGLXReply(call, f.bytes, nullptr, 0);
  size_t n = strlen(text) + 1;
  f.word(12, static_cast<uint32_t>(n));
  return sendGLXReply(call, f.bytes, text, n);
}

void sendGLXMakeCurrentReply(const XCall &call, uint32_t tag) {
  Fields f;
  f.word(8, tag);
  sendGLXReply(call, f.bytes, nullptr, 0);
}

void sendGLXQueryVersionReply(const XCall &call) {
  uint16_t version = getGLXVersion();
  Fields f;
  f.word(8, version / 64u).word(12, version % 64u);
  sendGLXReply(call, f.bytes, nullptr, 0);
}

void sendGLXIsDirectReply(const XCall &call) {
  Fields f; // is-direct stays 0: a client is never told a context is direct
  sendGLXReply(call, f.bytes, nullptr, 0);
}

bool sendGLXVisualConfigsReply(const XCall &call, const uint32_t *properties, uint32_t visuals,
                               uint32_t perVisual) {
  Fields f;
  f.word(8, visuals).word(12, perVisual);
  return sendGLXReply(call, f.bytes, properties, size_t{visuals} * perVisual * 4);
}

bool sendGLXFBConfigsReply(const XCall &call, const uint32_t *attributes, uint32_t configs,
                           uint32_t pairs) {
  Fields f;
  f.word(8, configs).word(12, pairs);
  // Also for the vendor request that asks the same.
  const char *format = getXReplySwapFormat(&xext::glx::GetFBConfigs::row, "glx");
  return sendGLXReply(call, f.bytes, attributes, size_t{configs} * pairs * 8, format);
}

const char *glxItemsSwapFormat(uint32_t itemSize) {
  switch (itemSize) {
  case 1:
    return "bbsiii";
  case 2:
    return "bbsiiiS";
  case 4:
    return "bbsI";
  case 8:
    return "bbsiiiL";
  default:
    logUNE();
    return "bbsiii";
  }
}

bool glxReplyItems(const XCall &call, const void *items, uint32_t n, uint32_t itemSize) {
  const char *format = glxItemsSwapFormat(itemSize);
  Fields f;
  f.word(12, n);
  if (n == 1) {
    // The one item travels in the header, at 8 (its first four bytes) and 16.
    size_t size = itemSize <= 8 ? itemSize : 8;
    memcpy(f.bytes, items, size < 4 ? size : 4);
    memcpy(f.bytes + 16 - fieldsAt, items, size);
    return sendGLXReply(call, f.bytes, nullptr, 0, format);
  }
  return sendGLXReply(call, f.bytes, items, size_t{n} * itemSize, format);
}

void glxReplyItems64(const XCall &call, uint64_t value, uint32_t n) {
  Fields f;
  f.word(12, n);
  memcpy(f.bytes + 16 - fieldsAt, &value, sizeof value);
  sendGLXReply(call, f.bytes, nullptr, 0, "bbsiiiL");
}

bool glxReplyAlwaysArray(const XCall &call, const void *items, uint32_t n, uint32_t itemSize,
                         uint32_t returnValue) {
  Fields f;
  f.word(8, returnValue).word(12, n);
  return sendGLXReply(call, f.bytes, items, size_t{n} * itemSize, glxItemsSwapFormat(itemSize));
}

bool sendGLXHeadWindowsReply(const XCall &call, uint32_t window, uint32_t heads) {
  // A fixed room of words, the first `heads` of them the window.
  constexpr uint32_t room = glxHeadWindowsRoom, inFields = (headerSize - 12) / 4;
  uint32_t n = heads < room ? heads : room;
  Fields f;
  f.word(8, n);
  uint32_t words[room - inFields] = {};
  for (uint32_t i = 0; i < n; ++i)
    if (i < inFields)
      f.word(12 + 4 * i, window);
    else
      words[i - inFields] = window;
  return sendGLXReply(call, f.bytes, words, sizeof words, glxItemsSwapFormat(4));
}
