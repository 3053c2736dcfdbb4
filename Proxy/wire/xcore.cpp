#include "Proxy/wire/xcore.h"

#include "Proxy/wire/byteswap.h"

#include <X11/X.h>
#include <X11/Xproto.h>

#include <array>
#include <cstdio>
#include <cstring>

namespace {

XDispatchTables tables;

constexpr bool isInvalidCoreMajor(unsigned major) { return major == 0 || (major >= 120 && major <= 126); }

} // namespace

XDispatchTables *const xDispatch = &tables;

const char *const xcoreSwapFormats[] = {xErrorSwapFormat, xReplyHeadSwapFormat, "bbs", nullptr};

const char *getXCoreEventSwapFormat(uint8_t type) {
  // Asked for every event passed on; the answers are fixed, so they are
  // looked up once.
  static const std::array<const char *, 256> formats = [] {
    std::array<const char *, 256> table{};
    for (unsigned t = 0; t < table.size(); ++t)
      if (const XProtocolMessage *event = findXCoreEvent(static_cast<uint8_t>(t))) {
        const char *special = findXSwapOverride(XMessageKind::event, "xproto", event->name);
        table[t] = special ? special : event->swapFormat;
      }
    return table;
  }();
  return formats[type];
}

const XDefaultRows &getXDefaultRows() { return tables.defaults; }

const XRequestRow *findXRequestRow(uint16_t key) { return tables.requestRows[key]; }

bool isXExtensionMajor(uint8_t major) {
  if (major < 128)
    return false;
  for (const char *name : tables.extensionRequestNames[major - 128])
    if (name)
      return true;
  return false;
}

void registerXCoreRow(const XRequestRow *row) {
  if (!row->protocol || row->protocol->opcode >= 128)
    return;
  uint8_t major = row->protocol->opcode;
  XReplyHandler reply = tables.defaults.unexpectedReply;
  if (row->protocol->reply)
    reply = row->reply ? row->reply : tables.defaults.rowReply;
  for (unsigned second = 0; second < 256; ++second) {
    uint16_t key = xRequestKey(major, static_cast<uint8_t>(second));
    tables.requestRows[key] = row;
    tables.replyHandlers[key] = reply;
  }
}

void registerXCoreRows(const XRequestRow *rows, size_t count) {
  for (size_t i = 0; i < count; ++i)
    registerXCoreRow(&rows[i]);
}

void registerXExtensionRows(uint8_t major, const XRequestRow *rows, size_t count) {
  if (major < 128)
    return;
  for (size_t i = 0; i < count; ++i) {
    const XProtocolRequest *protocol = rows[i].protocol;
    if (!protocol)
      continue;
    uint16_t key = xRequestKey(major, protocol->opcode);
    tables.requestRows[key] = &rows[i];
    // A row the proxy answers itself never sees a server's reply.
    XReplyHandler reply = tables.defaults.unexpectedReply;
    if (protocol->reply && rows[i].reply)
      reply = rows[i].reply;
    else if (protocol->reply && rows[i].route != XRoute::handler)
      reply = tables.defaults.rowReply;
    tables.replyHandlers[key] = reply;
    tables.extensionRequestNames[major - 128][protocol->opcode] = protocol->fullName;
  }
}

void unregisterXMajorOpcode(uint8_t major) {
  for (unsigned second = 0; second < 256; ++second) {
    uint16_t key = xRequestKey(major, static_cast<uint8_t>(second));
    tables.requestRows[key] = tables.defaults.unsupported;
    tables.replyHandlers[key] = tables.defaults.unsupportedReply;
  }
  if (major >= 128)
    for (const char *&name : tables.extensionRequestNames[major - 128])
      name = nullptr;
}

void registerXGenericEventHandler(uint8_t major, uint32_t eventType, XEventHandler handler) {
  if (major < 128 || eventType >= xGenericEventTypes)
    return;
  tables.genericEventHandlers[major - 128][eventType] =
      handler ? handler : tables.defaults.unsupportedEvent;
}

void initXDispatchTables(const XDefaultRows &given) {
  tables.defaults = given;
  for (unsigned major = 0; major < 256; ++major) {
    const XRequestRow *row = tables.defaults.unsupported;
    XReplyHandler reply = tables.defaults.unsupportedReply;
    if (major < 128) {
      const XProtocolRequest *protocol = findXCoreRequest(static_cast<uint8_t>(major));
      if (isInvalidCoreMajor(major))
        row = tables.defaults.invalid;
      else if (major == X_NoOperation)
        row = tables.defaults.noOperation;
      // Until a core request has its row it is refused, and a reply to it
      // is logged and passed on.
      reply = protocol && protocol->reply ? tables.defaults.unsupportedReply
                                          : tables.defaults.unexpectedReply;
      tables.requestNames[major] = protocol ? protocol->name : "InvalidRequest";
    }
    for (unsigned second = 0; second < 256; ++second) {
      uint16_t key = xRequestKey(static_cast<uint8_t>(major), static_cast<uint8_t>(second));
      tables.requestRows[key] = row;
      tables.replyHandlers[key] = reply;
    }
  }
  for (auto &row : tables.extensionRequestNames)
    for (auto &name : row)
      name = nullptr;
  for (unsigned type = 0; type < 256; ++type) {
    const char *format = getXCoreEventSwapFormat(static_cast<uint8_t>(type));
    tables.eventSwapFormats[type] = type >= 2 && format ? format : "";
    tables.eventHandlers[type] = tables.defaults.unsupportedEvent;
  }
  // A GenericEvent never reaches the core rows; a sent one (type 163) finds
  // this slot empty and goes to the unsupported row.
  tables.eventHandlers[xGenericEventType] = nullptr;
  tables.eventSwapFormats[xGenericEventType] = nullptr;
  for (auto &row : tables.genericEventHandlers)
    for (auto &handler : row)
      handler = tables.defaults.unsupportedEvent;
  for (unsigned code = 0; code < 256; ++code) {
    tables.errorHandlers[code] = tables.defaults.unsupportedError;
    tables.errorNames[code] = "Unsupported";
  }
  const XProtocolModule *core = findXProtocolModule("xproto");
  for (uint16_t i = 0; core && i < core->errorCount; ++i)
    tables.errorNames[static_cast<uint8_t>(core->errors[i].number)] = core->errors[i].fullName;
}

bool findXReply(uint32_t sequence, uint32_t *seen, const uint8_t *data, uint32_t length, bool swapped,
                uint32_t *position, uint32_t *size) {
  uint32_t at = 0;
  while (length - at >= 32) {
    const uint8_t *unit = data + at;
    uint64_t n = 32;
    if (unit[0] == X_Reply || unit[0] == xGenericEventType) {
      n = 32 + 4ull * loadCard32(unit + 4, swapped);
      if (n > length - at)
        break;
    }
    // Every response but KeymapNotify carries the low half of its sequence;
    // responses come in request order, so each widens against the last.
    if ((unit[0] & 0x7f) != KeymapNotify) {
      uint16_t low = loadCard16(unit + 2, swapped);
      *seen += static_cast<uint16_t>(low - static_cast<uint16_t>(*seen));
    }
    if (unit[0] == X_Reply && *seen == sequence) {
      *position = at;
      *size = static_cast<uint32_t>(n);
      return true;
    }
    at += static_cast<uint32_t>(n);
  }
  *position = at;
  *size = 0;
  return false;
}

// Names.

const char *getXRequestName(uint8_t major, uint8_t minor) {
  if (major >= 1 && major < 128 && tables.requestNames[major])
    return tables.requestNames[major];
  if (major >= 128 && tables.extensionRequestNames[major - 128][minor])
    return tables.extensionRequestNames[major - 128][minor];
  char *text = newTempString(30);
  snprintf(text, 30, "request %u.%u", major, minor);
  return text;
}

const char *getXErrorName(uint8_t code) {
  return tables.errorNames[code] ? tables.errorNames[code] : "?";
}

uint32_t xpGetXid(const uint8_t *bytes) {
  return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
         static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

void xpPutXid(uint8_t *bytes, uint32_t xid) {
  bytes[0] = static_cast<uint8_t>(xid >> 24);
  bytes[1] = static_cast<uint8_t>(xid >> 16);
  bytes[2] = static_cast<uint8_t>(xid >> 8);
  bytes[3] = static_cast<uint8_t>(xid);
}

uint64_t xpImageSize(uint32_t width, uint32_t height, uint32_t format, uint32_t depth,
                     uint32_t planeMask, uint32_t bitsPerPixel, uint32_t scanlinePad) {
  if (scanlinePad == 0)
    return 0;
  uint64_t bits = static_cast<uint64_t>(width) * bitsPerPixel;
  uint64_t line = (bits + scanlinePad - 1) / scanlinePad * (scanlinePad / 8);
  uint64_t planes = 1;
  if (format == XYPixmap) {
    uint32_t mask = depth >= 32 ? 0xffffffffu : planeMask & ((1u << depth) - 1);
    planes = static_cast<uint64_t>(__builtin_popcount(mask));
  }
  return line * height * planes;
}

bool isSwapFormatAligned(const char *format) {
  size_t offset = 0;
  const char *group = nullptr;
  int rounds = 0;
  for (const char *f = format; *f; ++f) {
    switch (*f) {
    case 'b':
      offset += 1;
      break;
    case 's':
    case 'S':
      if (offset % 2)
        return false;
      if (*f == 'S')
        return true;
      offset += 2;
      break;
    case 'i':
    case 'I':
      if (offset % 4)
        return false;
      if (*f == 'I')
        return true;
      offset += 4;
      break;
    case 'l':
      offset += 8;
      break;
    case 'L':
    case 'H':
      return true; // 64-bit fields may lie anywhere; a layout checks itself
    case '[':
      group = f;
      rounds = 0;
      break;
    case ']':
      if (!group)
        return false;
      // Two rounds show whether the group keeps its own alignment.
      if (++rounds < 2)
        f = group;
      break;
    default:
      return false;
    }
  }
  return true;
}
