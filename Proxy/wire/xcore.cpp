#include "Proxy/wire/xcore.h"

#include "Base/logging.h"
#include "Base/valuetext.h"
#include "Proxy/connections/clientconnection.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/requests/gcs.h"
#include "Proxy/model/context.h"
#include "Proxy/model/resource.h"
#include "Proxy/requests/hosts.h"
#include "Proxy/requests/queries.h"
#include "Proxy/connections/xsetup.h"
#include "Proxy/wire/byteswap.h"

#include <X11/X.h>
#include <X11/Xproto.h>

#include <cstdarg>
#include <cstdio>

namespace {

XDispatchTables tables;

// The core requests: name, and whether the protocol gives them a reply.
struct XCoreRequest {
  const char *name;
  bool hasReply;
};

constexpr XCoreRequest coreRequests[128] = {
    {"InvalidRequest", false},        {"CreateWindow", false},
    {"ChangeWindowAttributes", false}, {"GetWindowAttributes", true},
    {"DestroyWindow", false},         {"DestroySubwindows", false},
    {"ChangeSaveSet", false},         {"ReparentWindow", false},
    {"MapWindow", false},             {"MapSubwindows", false},
    {"UnmapWindow", false},           {"UnmapSubwindows", false},
    {"ConfigureWindow", false},       {"CirculateWindow", false},
    {"GetGeometry", true},            {"QueryTree", true},
    {"InternAtom", true},             {"GetAtomName", true},
    {"ChangeProperty", false},        {"DeleteProperty", false},
    {"GetProperty", true},            {"ListProperties", true},
    {"SetSelectionOwner", false},     {"GetSelectionOwner", true},
    {"ConvertSelection", false},      {"SendEvent", false},
    {"GrabPointer", true},            {"UngrabPointer", false},
    {"GrabButton", false},            {"UngrabButton", false},
    {"ChangeActivePointerGrab", false}, {"GrabKeyboard", true},
    {"UngrabKeyboard", false},        {"GrabKey", false},
    {"UngrabKey", false},             {"AllowEvents", false},
    {"GrabServer", false},            {"UngrabServer", false},
    {"QueryPointer", true},           {"GetMotionEvents", true},
    {"TranslateCoords", true},        {"WarpPointer", false},
    {"SetInputFocus", false},         {"GetInputFocus", true},
    {"QueryKeymap", true},            {"OpenFont", false},
    {"CloseFont", false},             {"QueryFont", true},
    {"QueryTextExtents", true},       {"ListFonts", true},
    {"ListFontsWithInfo", true},      {"SetFontPath", false},
    {"GetFontPath", true},            {"CreatePixmap", false},
    {"FreePixmap", false},            {"CreateGC", false},
    {"ChangeGC", false},              {"CopyGC", false},
    {"SetDashes", false},             {"SetClipRectangles", false},
    {"FreeGC", false},                {"ClearArea", false},
    {"CopyArea", false},              {"CopyPlane", false},
    {"PolyPoint", false},             {"PolyLine", false},
    {"PolySegment", false},           {"PolyRectangle", false},
    {"PolyArc", false},               {"FillPoly", false},
    {"PolyFillRectangle", false},     {"PolyFillArc", false},
    {"PutImage", false},              {"GetImage", true},
    {"PolyText8", false},             {"PolyText16", false},
    {"ImageText8", false},            {"ImageText16", false},
    {"CreateColormap", false},        {"FreeColormap", false},
    {"CopyColormapAndFree", false},   {"InstallColormap", false},
    {"UninstallColormap", false},     {"ListInstalledColormaps", true},
    {"AllocColor", true},             {"AllocNamedColor", true},
    {"AllocColorCells", true},        {"AllocColorPlanes", true},
    {"FreeColors", false},            {"StoreColors", false},
    {"StoreNamedColor", false},       {"QueryColors", true},
    {"LookupColor", true},            {"CreateCursor", false},
    {"CreateGlyphCursor", false},     {"FreeCursor", false},
    {"RecolorCursor", false},         {"QueryBestSize", true},
    {"QueryExtension", true},         {"ListExtensions", true},
    {"ChangeKeyboardMapping", false}, {"GetKeyboardMapping", true},
    {"ChangeKeyboardControl", false}, {"GetKeyboardControl", true},
    {"Bell", false},                  {"ChangePointerControl", false},
    {"GetPointerControl", true},      {"SetScreenSaver", false},
    {"GetScreenSaver", true},         {"ChangeHosts", false},
    {"ListHosts", true},              {"SetAccessControl", false},
    {"SetCloseDownMode", false},      {"KillClient", false},
    {"RotateProperties", false},      {"ForceScreenSaver", false},
    {"SetPointerMapping", true},      {"GetPointerMapping", true},
    {"SetModifierMapping", true},     {"GetModifierMapping", true},
    {"InvalidRequest", false},        {"InvalidRequest", false},
    {"InvalidRequest", false},        {"InvalidRequest", false},
    {"InvalidRequest", false},        {"InvalidRequest", false},
    {"InvalidRequest", false},        {"NoOperation", false},
};

constexpr bool isInvalidCoreMajor(unsigned major) { return major == 0 || (major >= 120 && major <= 126); }

// The core events' swap formats by type; null outside 2..34.
constexpr const char *keyEventFormat = "bbsiiiisssss";
constexpr const char *coreEventFormats[35] = {
    nullptr,        nullptr,       keyEventFormat, keyEventFormat, keyEventFormat,
    keyEventFormat, keyEventFormat, keyEventFormat, keyEventFormat,
    "bbsi",         "bbsi",        "",             "bbsisssss",    "bbsissssss",
    "bbsis",        "bbsi",        "bbsiisssss",   "bbsii",        "bbsii",
    "bbsii",        "bbsii",       "bbsiiiss",     "bbsiiisssss",  "bbsiiissssss",
    "bbsiiss",      "bbsiss",      "bbsiii",       "bbsiii",       "bbsiii",
    "bbsiii",       "bbsiiiiii",   "bbsiiiii",     "bbsii",        "H2",
    "bbs",
};

constexpr const char *errorNamesCore[18] = {
    nullptr,      "BadRequest", "BadValue", "BadWindow", "BadPixmap",         "BadAtom",
    "BadCursor",  "BadFont",    "BadMatch", "BadDrawable", "BadAccess",        "BadAlloc",
    "BadColor",   "BadGC",      "BadIDChoice", "BadName",  "BadLength", "BadImplementation",
};

constexpr const char *errorFormat = "bbsis";
constexpr const char *replyHeadFormat = "bbsi";
constexpr const char *unsupportedEventFormat = "bbs";

uint16_t load16(const uint8_t *p, bool swapped) {
  uint16_t v = loadField<uint16_t>(p);
  return swapped ? swapCard16(v) : v;
}

uint32_t load32(const uint8_t *p, bool swapped) {
  uint32_t v = loadField<uint32_t>(p);
  return swapped ? swapCard32(v) : v;
}

constexpr uint32_t pad4(uint32_t n) { return (n + 3) & ~3u; }

// Stops a decoding run to wait for `total` bytes from `position` on: the
// decoded bytes go, and the buffer is made to hold the whole message.
void waitForMessage(Buffer *input, uint32_t position, uint64_t total) {
  shrinkBufferHead(input, position);
  if (total > input->used)
    resizeBuffer(input, static_cast<uint32_t>(total - input->used));
}

uint32_t bigRequestMaximum() {
  uint32_t limit = displayContext->maxBigRequestSize;
  return limit < xBigRequestLimit ? limit : xBigRequestLimit;
}

void countRequest() {
  if (currentClient)
    currentClient->requestCount++;
}

const char *serverName() { return currentServerConnection ? "X server" : "(NULL)"; }

// The event slot a response unit selects, or null for the unsupported row.
XEventHandler findEventHandler(const uint8_t *event) {
  if (event[0] == xGenericEventType) {
    uint32_t major = event[1];
    uint32_t type = loadField<uint16_t>(event + 8);
    if (major < 128 || type >= xGenericEventTypes)
      return nullptr;
    return tables.genericEventHandlers[major - 128][type];
  }
  return tables.eventHandlers[event[0] & 127];
}

} // namespace

XDispatchTables *xDispatch = &tables;

const char *const xcoreSwapFormats[] = {
    errorFormat, replyHeadFormat, unsupportedEventFormat, "bbs", "bbsss", "bbsiiiisssss",
    "bbsi", "bbsisssss", "bbsissssss", "bbsis", "bbsiisssss", "bbsii", "bbsiiiss",
    "bbsiiisssss", "bbsiiissssss", "bbsiiss", "bbsiss", "bbsiii", "bbsiiiiii", "bbsiiiii",
    "H2", nullptr,
};

const char *getXCoreEventSwapFormat(uint8_t type) {
  return type < 35 ? coreEventFormats[type] : nullptr;
}

void registerXMajorOpcode(uint8_t major, XRequestHandler request, XReplyHandler reply) {
  for (unsigned second = 0; second < 256; ++second) {
    uint16_t key = xRequestKey(major, static_cast<uint8_t>(second));
    tables.requestHandlers[key] = request;
    tables.replyHandlers[key] = reply;
  }
}

void registerXGenericEventHandler(uint8_t major, uint32_t eventType, XEventHandler handler) {
  if (major < 128 || eventType >= xGenericEventTypes)
    return;
  tables.genericEventHandlers[major - 128][eventType] = handler ? handler : onXEventUnsupported;
}

void initXCore() {
  for (unsigned major = 0; major < 256; ++major) {
    XRequestHandler request = onXUnsupportedRequest;
    XReplyHandler reply = onXReplyUnsupportedReply;
    if (major < 128) {
      // Until a core request has its handler it is refused, and a reply
      // to it is logged and passed on.
      if (isInvalidCoreMajor(major))
        request = onXInvalidRequest;
      else if (major == X_NoOperation)
        request = onXNoOperation;
      reply = coreRequests[major].hasReply ? onXReplyUnsupportedReply : onXReplyUnexpectedReply;
      tables.requestNames[major] = coreRequests[major].name;
    }
    registerXMajorOpcode(static_cast<uint8_t>(major), request, reply);
  }
  for (auto &row : tables.extensionRequestNames)
    for (auto &name : row)
      name = nullptr;
  for (unsigned type = 0; type < 256; ++type) {
    const char *format = type < 35 ? coreEventFormats[type] : "";
    tables.eventSwapFormats[type] = format ? format : "";
    tables.eventHandlers[type] = onXEventUnsupported;
  }
  // A GenericEvent never reaches the core rows; a sent one (type 163) finds
  // this slot empty and goes to the unsupported row.
  registerServerConnectionReplies();
  registerXQueryHandlers();
  registerXGCHandlers();
  registerXHostHandlers();
  tables.eventHandlers[xGenericEventType] = nullptr;
  tables.eventSwapFormats[xGenericEventType] = nullptr;
  for (auto &row : tables.genericEventHandlers)
    for (auto &handler : row)
      handler = onXEventUnsupported;
  for (unsigned code = 0; code < 256; ++code) {
    tables.errorHandlers[code] = onXErrorUnsupported;
    tables.errorNames[code] = code < 18 && errorNamesCore[code] ? errorNamesCore[code] : "Unsupported";
  }
}

// Request decoding.

void stopXRequestDecoding(XDecodeState *state, const char *reason) {
  if (state->need == xDecodeStopped)
    return;
  state->need = xDecodeStopped;
  state->stopReason = reason ? reason : "";
}

Error decodeXRequests(XDecodeState *state, Buffer *input) {
  XClient *client = currentClient;
  uint32_t position = 0;
  if (state->need == 0) {
    if (input->used < 12)
      return nullptr;
    uint8_t order = input->data[0];
    if (order == 'B')
      state->swapped = 1;
    else if (order == 'l')
      state->swapped = 0;
    else
      return _newError("Invalid byte order %d in X connection setup (size=%u)", order,
                       input->used);
    bool swapped = state->swapped;
    uint32_t length = 12 + pad4(load16(input->data + 6, swapped)) + pad4(load16(input->data + 8, swapped));
    if (input->used < length) {
      waitForMessage(input, 0, length);
      return nullptr;
    }
    state->need = 4;
    processXConnectionSetup(input->data, length);
    position = length;
  }
  // Requests sent before the proxy's set-up reply wait for it: until then
  // their ids have no translation for the heads.
  if (client && client->setupRepliesAwaited)
    stopXRequestDecoding(state, nullptr);
  while (state->need != xDecodeStopped) {
    uint32_t available = input->used - position;
    if (state->skip) {
      // The rest of a refused request goes as it arrives, never held.
      uint32_t n = state->skip < available ? static_cast<uint32_t>(state->skip) : available;
      position += n;
      state->skip -= n;
      if (state->skip)
        break;
      continue;
    }
    if (available < state->need)
      break;
    uint8_t *request = input->data + position;
    bool swapped = state->swapped;
    XRequestHandler handler = tables.requestHandlers[xRequestKey(request[0], request[1])];
    uint32_t length = 4u * load16(request + 2, swapped);
    if (length) {
      if (available < length) {
        waitForMessage(input, position, length);
        return nullptr;
      }
      position += length;
      handler(request, length);
      continue;
    }
    if (!client || !client->bigRequests) {
      position += 4;
      handler(request, 0);
      continue;
    }
    if (available < 8) {
      waitForMessage(input, position, 8);
      return nullptr;
    }
    uint32_t units = load32(request + 4, swapped);
    uint64_t bytes = units < 2 ? 8 : 4ull * units;
    if (bytes > bigRequestMaximum()) {
      client->requestCount++;
      uint32_t bad = bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
      sendXError(BadLength, bad, request, bad);
      uint32_t n = bytes < available ? static_cast<uint32_t>(bytes) : available;
      position += n;
      state->skip = bytes - n;
      continue;
    }
    if (available < bytes) {
      waitForMessage(input, position, bytes);
      return nullptr;
    }
    // The handler sees the request as if its length field were the whole
    // header: the first four bytes move over the extended length.
    memmove(request + 4, request, 4);
    position += static_cast<uint32_t>(bytes);
    handler(request + 4, static_cast<uint32_t>(bytes - 4));
  }
  shrinkBufferHead(input, position);
  if (state->need != xDecodeStopped)
    return nullptr;
  state->need = 4;
  const char *reason = state->stopReason;
  state->stopReason = nullptr;
  return reason && *reason ? reason : nullptr;
}

void interruptXClientDecoding(XClient *client) {
  stopXRequestDecoding(&client->decoder, nullptr);
  cancelOrder(client->readOrder);
  client->readOrder = _newOrderWhenTimeout(bufferedDecodeDelay, onXRequestsInBufferToDecode,
                                           toWord(client));
}

// Response decoding.

void stopXResponseDecoding(XDecodeState *state) { state->need = xDecodeStopped; }

void decodeXResponses(ServerConnection *connection) {
  XDecodeState *state = &connection->decoder;
  Buffer *input = &connection->input;
  if (state->need == xDecodeStopped)
    return;
  if (state->need == 0) {
    if (input->used < 8)
      return;
    uint32_t length = 8 + 4u * loadField<uint16_t>(input->data + 6);
    if (input->used < length) {
      waitForMessage(input, 0, length);
      return;
    }
    state->need = 32;
    connection->readPosition = length;
    onXSetupReply(input->data, length);
    if (state->need == xDecodeStopped)
      return;
    if (input->used - connection->readPosition < 32) {
      shrinkBufferHead(input, connection->readPosition);
      connection->readPosition = 0;
      return;
    }
  }
  if (input->used - connection->readPosition < 32)
    return;
  // The position moves past a unit before its handler runs, and the fill
  // is read again after each: a handler's synchronous round trip reads into
  // this buffer and cuts its own reply out of it.
  while (input->used - connection->readPosition >= 32) {
    uint32_t remaining = input->used - connection->readPosition;
    uint8_t *unit = input->data + connection->readPosition;
    if (unit[0] == X_Error) {
      connection->readPosition += 32;
      tables.errorHandlers[unit[1]](unit);
      if (state->need == xDecodeStopped)
        return;
      if (Word data = popServerConnectionData(connection, serverDataCreation))
        resourceCreationErrorOccurred(static_cast<uint32_t>(data));
      else
        popUnusedServerConnectionData(connection);
      continue;
    }
    uint64_t size = 32;
    if (unit[0] == X_Reply || unit[0] == xGenericEventType) {
      size = 32 + 4ull * loadField<uint32_t>(unit + 4);
      if (size > xServerResponseLimit) {
        char *text = newTempString(100);
        snprintf(text, 100, "X server sent a %s of %llu bytes; closing its connection",
                 unit[0] == X_Reply ? "reply" : "GenericEvent",
                 static_cast<unsigned long long>(size));
        breakServerConnection(connection, text);
        return;
      }
      if (size > remaining) {
        uint32_t position = connection->readPosition;
        connection->readPosition = 0;
        waitForMessage(input, position, size);
        return;
      }
    }
    if (unit[0] == X_Reply) {
      identifyXRequest(connection, loadField<uint16_t>(unit + 2));
      connection->readPosition += static_cast<uint32_t>(size);
      tables.replyHandlers[connection->requestKey](unit, static_cast<uint32_t>(size));
    } else {
      XEventHandler handler = findEventHandler(unit);
      connection->readPosition += static_cast<uint32_t>(size);
      (handler ? handler : onXEventUnsupported)(unit, static_cast<uint32_t>(size));
    }
    if (state->need == xDecodeStopped)
      return;
  }
  shrinkBufferHead(input, connection->readPosition);
  connection->readPosition = 0;
  state->need = 32;
}

bool findXReply(uint16_t sequence, const uint8_t *data, uint32_t length, bool swapped,
                uint32_t *position, uint32_t *size) {
  uint32_t at = 0;
  while (length - at >= 32) {
    const uint8_t *unit = data + at;
    uint64_t n = 32;
    if (unit[0] == X_Reply || unit[0] == xGenericEventType) {
      n = 32 + 4ull * load32(unit + 4, swapped);
      if (n > length - at)
        break;
      if (unit[0] == X_Reply && load16(unit + 2, swapped) == sequence) {
        *position = at;
        *size = static_cast<uint32_t>(n);
        return true;
      }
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

const char *translateXRequest(const uint8_t *request) {
  static char text[256];
  snprintf(text, sizeof text, "%s%s #%u", loadField<uint16_t>(request + 2) == 0 ? "big " : "",
           getXRequestName(request[0], request[1]), currentClient ? currentClient->requestCount : 0);
  return text;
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

// Errors for clients.

void _sendXError(uint8_t code, uint32_t badValue, const uint8_t *request, uint32_t length,
                 uint32_t sequence, const char *text, XClient *client) {
  logTo(logX11Errors, "X error %s 0x%x%s%s%s detected in %s%s #%u (%u bytes) by %s",
        getXErrorName(code), badValue, text ? " (" : "", text ? text : "", text ? ")" : "",
        loadField<uint16_t>(request + 2) == 0 ? "big " : "", getXRequestName(request[0], request[1]),
        sequence, length, translateXClient(client));
  uint8_t error[32] = {};
  error[0] = X_Error;
  error[1] = code;
  storeField<uint16_t>(error + 2, static_cast<uint16_t>(sequence));
  storeField<uint32_t>(error + 4, badValue);
  storeField<uint16_t>(error + 8, request[1]);
  error[10] = request[0];
  sendResponseToXClient(error, sizeof error, errorFormat, client);
  if (client)
    client->errorsSent++;
}

void sendXError(uint8_t code, uint32_t badValue, const uint8_t *request, uint32_t length,
                const char *text) {
  _sendXError(code, badValue, request, length, currentClient ? currentClient->requestCount : 0,
              text, currentClient);
}

void traceXError(const uint8_t *error, const char *format, ...) {
  if (proxy.logDetails & logDetailX11Errors) {
    va_list args;
    va_start(args, format);
    char text[512];
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    logTo(logX11Errors, "X error %s in %s %u from %s to %s", text,
          getXRequestName(error[10], static_cast<uint8_t>(loadField<uint16_t>(error + 8))),
          loadField<uint16_t>(error + 2), serverName(), translateXClient(currentClient));
  }
  if (currentClient)
    currentClient->serverErrors++;
}

// The default rows.

void onXInvalidRequest(uint8_t *request, uint32_t length) {
  countRequest();
  sendXError(BadRequest, request[0], request, length, "invalid request");
}

void onXUnsupportedRequest(uint8_t *request, uint32_t length) {
  countRequest();
  sendXError(BadRequest, request[1], request, length, "unsupported");
}

void onXNoOperation(uint8_t *, uint32_t) { countRequest(); }

namespace {

void forwardUnknownReply(const char *what, uint8_t *reply, uint32_t length) {
  ServerConnection *connection = currentServerConnection;
  XClient *client = connection ? connection->client : currentClient;
  uint32_t sequence = client ? client->answeredSequence : 0;
  storeField<uint16_t>(reply + 2, static_cast<uint16_t>(sequence));
  uint16_t key = connection ? connection->requestKey : 0;
  logWarning("%s X reply (%u bytes) of %s #%u from %s #%u for %s", what, length,
             getXRequestName(static_cast<uint8_t>(key), static_cast<uint8_t>(key >> 8)), sequence,
             serverName(), connection ? connection->answeredSequence : 0u, translateXClient(client));
  _forwardXReply(reply, length, replyHeadFormat);
}

} // namespace

void onXReplyUnexpectedReply(uint8_t *reply, uint32_t length) {
  forwardUnknownReply("Unexpected", reply, length);
}

void onXReplyUnsupportedReply(uint8_t *reply, uint32_t length) {
  forwardUnknownReply("Unsupported", reply, length);
}

void onXEventUnsupported(uint8_t *event, uint32_t length) {
  ServerConnection *connection = currentServerConnection;
  XClient *client = connection ? connection->client : currentClient;
  // KeymapNotify has no sequence number: its bytes 1-31 are key bits.
  bool sequenced = (event[0] & 0x7f) != KeymapNotify;
  if (connection && sequenced)
    identifyXRequest(connection, loadField<uint16_t>(event + 2));
  uint32_t sequence = client ? client->answeredSequence : 0;
  if (sequenced)
    storeField<uint16_t>(event + 2, static_cast<uint16_t>(sequence));
  uint32_t index = event[0] == xGenericEventType ? loadField<uint32_t>(event + 8) : event[0] & 127u;
  logWarning("UNSUPPORTED event type %u, detail %u serial %u for %s: %s", index, event[1],
             sequence, translateXClient(client), translateData(event, length));
  _forwardXEvent(event, length, unsupportedEventFormat, 0);
}

void onXErrorUnsupported(uint8_t *error) {
  ServerConnection *connection = currentServerConnection;
  XClient *client = connection ? connection->client : currentClient;
  if (connection)
    identifyXRequest(connection, loadField<uint16_t>(error + 2));
  storeField<uint16_t>(error + 2, static_cast<uint16_t>(client ? client->answeredSequence : 0));
  traceXError(error, "Unsupported #%u (0x%x)", error[1], loadField<uint32_t>(error + 4));
  _forwardXError(error, errorFormat);
}

// The handler template.

bool beginXRequest(const XRequestFormat &format, uint8_t *request, uint32_t length) {
  countRequest();
  if (currentClient && currentClient->decoder.swapped && format.swapFormat)
    swapf(format.swapFormat, request, request + length);
  if (length < format.fixedLength || (format.exact && length != format.fixedLength)) {
    sendXError(BadLength, length, request, length);
    return false;
  }
  return true;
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
