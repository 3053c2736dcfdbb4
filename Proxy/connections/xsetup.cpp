#include "Proxy/connections/xsetup.h"
#include "Proxy/connections/xdispatch.h"

#include "Base/base.h"
#include "Base/logging.h"
#include "Proxy/connections/clientconnection.h"
#include "Proxy/model/resource.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/model/xdisplay.h"
#include "Proxy/model/context.h"
#include "Proxy/model/windowinfo.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xserver.h"
#include "Proxy/model/xvisual.h"
#include "Proxy/wire/byteswap.h"

#include <X11/X.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t pad4(uint32_t n) { return (n + 3) & ~3u; }

uint16_t load16(const uint8_t *p, bool swapped) {
  uint16_t v = loadField<uint16_t>(p);
  return swapped ? swapCard16(v) : v;
}

// Ends a client's set-up with a Failed reply; its decoding stops with the
// same text, which removes it.
void refuseXClient(XClient *client, const char *reason) {
  sendFailedXSetupReply(client, reason);
  stopXRequestDecoding(&client->decoder, reason);
}

// Set-up replies in the client's order. Counts are read before their field
// is swapped: going to a client they are still in the proxy's order, coming
// from elsewhere they are read swapped.
void swapSetupReplyLayout(bool toClient, uint8_t *start, uint8_t *end) {
  auto fits = [&](uint8_t *p, size_t n) { return p <= end && static_cast<size_t>(end - p) >= n; };
  auto get16 = [&](uint8_t *p) -> uint16_t {
    uint16_t v = loadField<uint16_t>(p);
    return toClient ? v : swapCard16(v);
  };
  auto s16 = [&](uint8_t *p) {
    if (fits(p, 2))
      storeField<uint16_t>(p, swapCard16(loadField<uint16_t>(p)));
  };
  auto s32 = [&](uint8_t *p) {
    if (fits(p, 4))
      storeField<uint32_t>(p, swapCard32(loadField<uint32_t>(p)));
  };
  if (!fits(start, 8))
    return;
  if (start[0] != 1) {
    // Failed carries the versions, Authenticate only its length.
    if (start[0] == 0) {
      s16(start + 2);
      s16(start + 4);
    }
    s16(start + 6);
    return;
  }
  if (!fits(start, 40)) {
    for (uint32_t at = 2; at + 2 <= 8; at += 2)
      s16(start + at);
    return;
  }
  uint32_t vendor = get16(start + 24);
  uint32_t formats = start[29], screens = start[28];
  for (uint32_t at : {2u, 4u, 6u, 24u, 26u})
    s16(start + at);
  for (uint32_t at : {8u, 12u, 16u, 20u})
    s32(start + at);
  uint8_t *p = start + 40;
  if (!fits(p, pad4(vendor) + 8 * formats))
    return;
  p += pad4(vendor) + 8 * formats;
  for (uint32_t s = 0; s < screens && fits(p, 40); ++s) {
    uint32_t depths = p[39];
    for (uint32_t at : {0u, 4u, 8u, 12u, 16u, 32u})
      s32(p + at);
    for (uint32_t at = 20; at < 32; at += 2)
      s16(p + at);
    p += 40;
    for (uint32_t d = 0; d < depths && fits(p, 8); ++d) {
      uint32_t visuals = get16(p + 2);
      s16(p + 2);
      p += 8;
      namespace f = xproto::VISUALTYPE;
      for (uint32_t v = 0; v < visuals && fits(p, f::size); ++v) {
        for (uint32_t at : {f::visualId, f::redMask, f::greenMask, f::blueMask})
          s32(p + at);
        s16(p + f::colormapEntries);
        p += f::size;
      }
    }
  }
}

// Writes one depth block with the screen's visuals of that depth.
uint8_t *addXDepthBlock(uint8_t *p, const XScreen *screen, uint8_t depth) {
  uint8_t *block = p;
  memset(block, 0, 8);
  block[0] = depth;
  p += 8;
  uint32_t count = 0;
  for (uint32_t i = 0; i < screen->visualCount && count < 0xffff; ++i) {
    const XVisual *v = &screen->visuals[i];
    if (v->depth != depth)
      continue;
    namespace f = xproto::VISUALTYPE;
    memset(p, 0, f::size);
    storeField<uint32_t>(p + f::visualId, v->id);
    p[f::class_] = v->visualClass;
    p[f::bitsPerRgbValue] = v->bitsPerRGB;
    storeField<uint16_t>(p + f::colormapEntries, v->colormapSize);
    // Only the decomposed classes have channels: an emulated indexed
    // visual keeps its base visual's masks for the proxy alone.
    if (v->visualClass >= TrueColor) {
      storeField<uint32_t>(p + f::redMask, v->redMask);
      storeField<uint32_t>(p + f::greenMask, v->greenMask);
      storeField<uint32_t>(p + f::blueMask, v->blueMask);
    }
    p += f::size;
    ++count;
  }
  storeField<uint16_t>(block + 2, static_cast<uint16_t>(count));
  return p;
}

// The depth blocks of a screen: depth 1 first (even without a visual), then
// each further depth in the order it first occurs among the visuals.
uint8_t *addXDepthsToSetupReply(uint8_t *p, const XScreen *screen, uint8_t *depthCount) {
  bool seen[256] = {};
  seen[1] = true;
  p = addXDepthBlock(p, screen, 1);
  uint32_t count = 1;
  for (uint32_t i = 0; i < screen->visualCount && count < 255; ++i) {
    uint8_t depth = screen->visuals[i].depth;
    if (seen[depth])
      continue;
    seen[depth] = true;
    p = addXDepthBlock(p, screen, depth);
    ++count;
  }
  *depthCount = static_cast<uint8_t>(count);
  return p;
}

uint32_t clientResourceBase(const XClient *client) {
  uint32_t shift = displayContext->clientIdShift;
  return shift < 32 ? client->number << shift : 0;
}

// An authorization name fit for a log line.
const char *sanitizedName(const XSetupMessage &setup) {
  char *text = newTempString(64);
  setXClientName(text, 64, setup.name, setup.nameLength);
  return text;
}

} // namespace

// The check.

Error parseXSetupMessage(uint8_t *message, uint32_t length, XSetupMessage *setup) {
  if (length < 12)
    return _newError("Short X connection setup (%u bytes)", length);
  if (message[0] != 'l' && message[0] != 'B')
    return _newError("Invalid byte order %d in X connection setup (size=%u)", message[0], length);
  bool swapped = (message[0] == 'B') != (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__);
  setup->swapped = swapped;
  setup->majorVersion = load16(message + 2, swapped);
  setup->minorVersion = load16(message + 4, swapped);
  setup->nameLength = load16(message + 6, swapped);
  setup->dataLength = load16(message + 8, swapped);
  uint64_t need = 12ull + pad4(setup->nameLength) + pad4(setup->dataLength);
  if (need > length)
    return _newError("X connection setup of %u bytes announces %llu", length,
                     static_cast<unsigned long long>(need));
  setup->name = message + 12;
  setup->data = message + 12 + pad4(setup->nameLength);
  return nullptr;
}

bool connectClientToAllServers(XClient *client) {
  return findUnconnectedXServer(client) == nullptr;
}

XServer *findUnconnectedXServer(XClient *client) {
  for (XServer *server = proxy.servers; server; server = server->next)
    if (!newServerConnection(client, server))
      return server;
  return nullptr;
}

void processXConnectionSetup(uint8_t *setupBytes, uint32_t length) {
  XClient *client = currentClient;
  if (!client)
    return;
  XSetupMessage setup{};
  if (Error error = parseXSetupMessage(setupBytes, length, &setup)) {
    refuseXClient(client, error);
    return;
  }
  if (setup.majorVersion != 11 || setup.minorVersion != 0) {
    refuseXClient(client, xSetupVersionMismatch);
    return;
  }
  // A number whose ids would reach the top three bits cannot be served.
  if (client->number > maxXClientNumber()) {
    refuseXClient(client, xSetupTableFull);
    return;
  }
  // Credentials and host access; a check that is not in place refuses.
  const char *refusal =
      proxy.checkClientAuthorization
          ? proxy.checkClientAuthorization(client, setup.name, setup.nameLength, setup.data,
                                           setup.dataLength)
          : xSetupNoAuthorizationCheck;
  if (refusal) {
    logNote("Access denied from %s, auth '%s': %s", getXClientHost(client), sanitizedName(setup),
            refusal);
    memset(setup.data, 0xAA, setup.dataLength);
    refuseXClient(client, refusal);
    return;
  }
  if (proxy.logDetails & logDetailAuthorization)
    logNote("Access granted (%s=<%u bytes>)", sanitizedName(setup), setup.dataLength);
  if (!proxy.servers) {
    refuseXClient(client, xSetupNotServed);
    return;
  }
  // A server that cannot be reached is named: the client is not told the
  // table is full when it is not.
  if (XServer *server = findUnconnectedXServer(client)) {
    char *reason = newTempString(300);
    snprintf(reason, 300, "Cannot connect to X server %s", server->name);
    logWarning("%s for %s", reason, translateXClient(client));
    refuseXClient(client, reason);
    return;
  }
  for (uint32_t i = 0; i < client->serverConnectionCount; ++i) {
    ServerConnection *connection = client->serverConnections[i];
    // The proxy's own credentials for the server replace the client's,
    // which then never reach the server.
    XCredentials own{};
    bool sent = getServerConnectionAuthorization(connection, &own)
                    ? sendXSetupMessage(connection, own.name, own.nameLength, own.data,
                                        own.dataLength)
                    : sendXSetupMessage(connection, reinterpret_cast<const char *>(setup.name),
                                        setup.nameLength, setup.data, setup.dataLength);
    freeXCredentials(&own);
    if (!sent) {
      // A client left waiting for a reply that never comes would hang.
      memset(setup.data, 0xAA, setup.dataLength);
      logProblem(outOfMemoryError());
      refuseXClient(client, "Out of memory");
      return;
    }
  }
  // The client's secret has no use beyond this point.
  memset(setup.data, 0xAA, setup.dataLength);
  uint32_t count = client->serverConnectionCount;
  client->setupRepliesAwaited = static_cast<uint8_t>(count < 255 ? count : 255);
  recalcXClientBandWidth(client);
}

// The messages.

bool sendXSetupMessage(ServerConnection *connection, const char *authName, uint16_t nameLength,
                       const uint8_t *authData, uint16_t dataLength) {
  return writeXServerSetup(connection, authName, nameLength, authData, dataLength) == nullptr;
}

void sendFailedXSetupReply(XClient *client, const char *reason) {
  // Failed: 0, reason length, protocol version, then the padded reason.
  size_t n = strlen(reason);
  if (n > 255)
    n = 255;
  uint32_t padded = pad4(static_cast<uint32_t>(n));
  uint8_t reply[8 + 256] = {};
  reply[1] = static_cast<uint8_t>(n);
  storeField<uint16_t>(reply + 2, proxy.protocolMajorVersion ? proxy.protocolMajorVersion : 11);
  storeField<uint16_t>(reply + 4, proxy.protocolMinorVersion);
  storeField<uint16_t>(reply + 6, static_cast<uint16_t>(padded / 4));
  memcpy(reply + 8, reason, n);
  sendDataToXClient(reply, 8 + padded, "bbsss", client);
}

uint32_t getXRootWindowInputMasks(const XScreen *screen) {
  return screen->rootWindowRecord ? getXWindowAllEvents(screen->rootWindowRecord) : 0;
}

uint32_t getXProxySetupReplyBound() {
  uint64_t size = 40 + pad4(static_cast<uint32_t>(strlen(proxy.vendorString))) +
                  8ull * displayContext->pixmapFormatCount;
  for (const XScreen *screen = displayContext->screens; screen; screen = screen->next)
    size += 48 + 32ull * screen->visualCount;
  return size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
}

uint32_t buildXProxySetupReply(uint8_t *reply, uint32_t capacity, uint32_t resourceBase) {
  uint32_t bound = getXProxySetupReplyBound();
  if (capacity < bound)
    return 0;
  const DisplayContext *dc = displayContext;
  uint32_t vendor = static_cast<uint32_t>(strnlen(proxy.vendorString, sizeof proxy.vendorString));
  uint32_t formats = dc->pixmapFormatCount < maxXPixmapFormats ? dc->pixmapFormatCount : maxXPixmapFormats;
  uint32_t screens = 0;
  for (const XScreen *screen = dc->screens; screen; screen = screen->next)
    ++screens;
  if (screens > 255)
    return 0;
  memset(reply, 0, bound);
  reply[0] = 1;
  storeField<uint16_t>(reply + 2, proxy.protocolMajorVersion ? proxy.protocolMajorVersion : 11);
  storeField<uint16_t>(reply + 4, proxy.protocolMinorVersion);
  storeField<uint32_t>(reply + 8, proxy.releaseNumber);
  storeField<uint32_t>(reply + 12, resourceBase);
  storeField<uint32_t>(reply + 16, dc->resourceIdMask);
  storeField<uint32_t>(reply + 20, dc->motionBufferSize);
  storeField<uint16_t>(reply + 24, static_cast<uint16_t>(vendor));
  uint32_t units = dc->maxRequestSize / 4;
  storeField<uint16_t>(reply + 26, static_cast<uint16_t>(units < 0xffff ? units : 0xffff));
  reply[28] = static_cast<uint8_t>(screens);
  reply[29] = static_cast<uint8_t>(formats);
  const XServerImageLayout &image = proxy.serverImageFormat;
  reply[30] = static_cast<uint8_t>(image.byteOrder);
  reply[31] = static_cast<uint8_t>(image.bitmapBitOrder);
  reply[32] = static_cast<uint8_t>(image.bitmapUnit);
  reply[33] = static_cast<uint8_t>(image.bitmapPad);
  reply[34] = static_cast<uint8_t>(dc->minKeycode);
  reply[35] = static_cast<uint8_t>(dc->maxKeycode);
  memcpy(reply + 40, proxy.vendorString, vendor);
  uint8_t *p = reply + 40 + pad4(vendor);
  for (uint32_t i = 0; i < formats; ++i, p += 8) {
    p[0] = dc->pixmapFormats[i].depth;
    p[1] = dc->pixmapFormats[i].bitsPerPixel;
    p[2] = dc->pixmapFormats[i].scanlinePad;
  }
  for (const XScreen *screen = dc->screens; screen; screen = screen->next) {
    const XVisual *root = screen->rootVisual;
    storeField<uint32_t>(p, screen->rootWindow);
    storeField<uint32_t>(p + 4, screen->defaultColormap);
    storeField<uint32_t>(p + 8, screen->whitePixel);
    storeField<uint32_t>(p + 12, screen->blackPixel);
    storeField<uint32_t>(p + 16, getXRootWindowInputMasks(screen));
    storeField<uint16_t>(p + 20, static_cast<uint16_t>(screen->rect.width));
    storeField<uint16_t>(p + 22, static_cast<uint16_t>(screen->rect.height));
    storeField<uint16_t>(p + 24, static_cast<uint16_t>(Xmm2int(screen->physicalWidth)));
    storeField<uint16_t>(p + 26, static_cast<uint16_t>(Xmm2int(screen->physicalHeight)));
    storeField<uint16_t>(p + 28, static_cast<uint16_t>(screen->minInstalledMaps));
    storeField<uint16_t>(p + 30, static_cast<uint16_t>(screen->maxInstalledMaps));
    storeField<uint32_t>(p + 32, root ? root->id : 0);
    p[36] = screen->backingStore;
    p[37] = screen->saveUnders;
    p[38] = root ? root->depth : 0;
    p = addXDepthsToSetupReply(p + 40, screen, p + 39);
  }
  uint32_t length = static_cast<uint32_t>(p - reply);
  // The length field holds at most 65535 units after the first 8 bytes.
  if ((length - 8) / 4 > 0xffff)
    return 0;
  storeField<uint16_t>(reply + 6, static_cast<uint16_t>((length - 8) / 4));
  return length;
}

bool sendXProxySetupReply(XClient *client) {
  if (!client || client->fd < 0)
    return false;
  registerXSetupSwapLayout();
  uint32_t bound = getXProxySetupReplyBound();
  uint8_t *room = allocOutBuffer(&client->output, bound);
  if (!room)
    return false;
  uint32_t length = buildXProxySetupReply(room, bound, clientResourceBase(client));
  if (length == 0) {
    removeFromOutBuffer(room, bound, &client->output);
    return false;
  }
  if (client->decoder.swapped)
    swapf("H-23", room, room + length);
  if (length < bound)
    removeFromOutBuffer(room + length, bound - length, &client->output);
  return true;
}

void registerXSetupSwapLayout() { registerSwapLayout(xSetupSwapLayout, swapSetupReplyLayout); }

// The server's answer.

void onXSetupReply(uint8_t *reply, uint32_t length) {
  ServerConnection *connection = currentServerConnection;
  if (!connection)
    return;
  XClient *client = connection->client;
  if (length >= 8 && reply[0] == 1) {
    if (Error error = takeXServerSetupReply(connection, reply, length)) {
      logError("%s for %s", error, translateXClient(client));
      stopXResponseDecoding(&connection->decoder);
      if (client) {
        sendFailedXSetupReply(client, error);
        removeXClient(client, error, 0);
      }
      return;
    }
    if (!client || !displayContext)
      return;
    displayContext->minKeycode = reply[34];
    displayContext->maxKeycode = reply[35];
    for (XScreen *screen = displayContext->screens; screen; screen = screen->next)
      for (XHead *head = screen->heads; head; head = head->next)
        if (head->server == connection->server)
          resourceTransSet(client->number, head, connection->resourceBase);
    if (client->setupRepliesAwaited == 0 || --client->setupRepliesAwaited != 0)
      return;
    // Only a client that got the proxy's reply counts as established: one
    // refused on the way never ends the last session.
    if (!sendXProxySetupReply(client)) {
      Error error = outOfMemoryError();
      logProblem(error);
      stopXResponseDecoding(&connection->decoder);
      removeXClient(client, error, 0);
      return;
    }
    client->established = 1;
    // Reading resumes, and requests that came with the set-up message are
    // decoded by the buffered-input order.
    recalcXClientBandWidth(client);
    return;
  }
  // Refused (Failed or Authenticate): the client gets the server's reason.
  char reason[256] = "";
  if (length >= 8) {
    uint32_t n = reply[1] < length - 8 ? reply[1] : length - 8;
    setXClientName(reason, sizeof reason, reply + 8, n);
  }
  logWarning("%s on display %s", reason[0] ? reason : "Connection refused", "X server");
  stopXResponseDecoding(&connection->decoder);
  if (!client)
    return;
  registerXSetupSwapLayout();
  sendDataToXClient(reply, length, "H-23", client);
  removeXClient(client, xSetupFailed, 0);
}
