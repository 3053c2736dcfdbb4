#include "Proxy/connections/xsetup.h"
#include "Proxy/connections/xdispatch.h"

#include "Base/base.h"
#include "Base/logging.h"
#include "Proxy/connections/clients.h"
#include "Proxy/connections/clientio.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/connections/serverpool.h"
#include "Proxy/model/xdisplay.h"
#include "Proxy/model/context.h"
#include "Proxy/model/eventselections.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xserver.h"
#include "Proxy/model/xvisual.h"
#include "Proxy/wire/byteswap.h"
#include "Proxy/wire/swaplayouts.h"

#include <X11/X.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t pad4(uint32_t n) { return (n + 3) & ~3u; }

uint16_t load16(const uint8_t *p, bool swapped) {
  uint16_t v = loadField<uint16_t>(p);
  return swapped ? swapCard16(v) : v;
}

// Ends a client's set-up with a Failed reply; its decoding stops with the
// same text, which removes it. Its server connections decode nothing more
// meanwhile: a set-up reply still to come on one (taken from the pool, or
// opened before a later server failed) would reach the client behind this
// one, or set up a client that is going.
void refuseXClient(XClient *client, const char *reason) {
  sendFailedXSetupReply(client, reason);
  stopXRequestDecoding(&client->decoder, reason);
  client->setupRepliesAwaited = 0;
  for (uint32_t i = 0; i < client->serverConnectionCount; ++i)
    if (ServerConnection *connection = client->serverConnections[i])
      stopXResponseDecoding(&connection->decoder);
}

namespace setupReply = xproto::Setup;
namespace screenBlock = xproto::SCREEN;
namespace depthBlock = xproto::DEPTH;
namespace visualBlock = xproto::VISUALTYPE;
namespace formatBlock = xproto::FORMAT;
namespace failedReply = xproto::SetupFailed;
namespace setupStatus = xproto::SetupStatus;

// Writes one depth block with the screen's visuals of that depth.
uint8_t *addXDepthBlock(uint8_t *p, const XScreen *screen, uint8_t depth) {
  uint8_t *block = p;
  memset(block, 0, depthBlock::size);
  block[depthBlock::depth] = depth;
  p += depthBlock::size;
  uint32_t count = 0;
  for (uint32_t i = 0; i < screen->visualCount && count < 0xffff; ++i) {
    const XVisual *v = &screen->visuals[i];
    if (v->depth != depth)
      continue;
    namespace f = visualBlock;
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
  storeField<uint16_t>(block + depthBlock::visualsLen, static_cast<uint16_t>(count));
  return p;
}

// The depth blocks of a screen, in the order getXScreenDepths gives.
uint8_t *addXDepthsToSetupReply(uint8_t *p, const XScreen *screen, uint8_t *depthCount) {
  uint8_t depths[256];
  uint32_t count = getXScreenDepths(screen, depths);
  for (uint32_t i = 0; i < count; ++i)
    p = addXDepthBlock(p, screen, depths[i]);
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

// Depth 1 first (even without a visual), then each further depth in the
// order it first occurs among the visuals, then every other depth a pixmap
// may have, without visuals: a client learns from this list which depths
// CreatePixmap takes.
uint32_t getXScreenDepths(const XScreen *screen, uint8_t depths[256]) {
  bool seen[256] = {};
  uint32_t count = 0;
  auto add = [&](uint8_t depth) {
    if (seen[depth] || count >= 255)
      return;
    seen[depth] = true;
    depths[count++] = depth;
  };
  add(1);
  for (uint32_t i = 0; i < screen->visualCount; ++i)
    add(screen->visuals[i].depth);
  for (uint32_t i = 0; i < displayContext->pixmapFormatCount && i < maxXPixmapFormats; ++i)
    add(displayContext->pixmapFormats[i].depth);
  return count;
}

// The check.

Error parseXSetupMessage(uint8_t *message, uint32_t length, XSetupMessage *setup) {
  namespace f = xproto::SetupRequest;
  if (length < f::size)
    return newError("Short X connection setup (%u bytes)", length);
  uint8_t order = message[f::byteOrder];
  if (order != 'l' && order != 'B')
    return newError("Invalid byte order %d in X connection setup (size=%u)", order, length);
  bool swapped = (order == 'B') != (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__);
  setup->swapped = swapped;
  setup->majorVersion = load16(message + f::protocolMajorVersion, swapped);
  setup->minorVersion = load16(message + f::protocolMinorVersion, swapped);
  setup->nameLength = load16(message + f::authorizationProtocolNameLen, swapped);
  setup->dataLength = load16(message + f::authorizationProtocolDataLen, swapped);
  uint64_t need = uint64_t{f::size} + pad4(setup->nameLength) + pad4(setup->dataLength);
  if (need > length)
    return newError("X connection setup of %u bytes announces %llu", length,
                     static_cast<unsigned long long>(need));
  setup->name = message + f::size;
  setup->data = message + f::size + pad4(setup->nameLength);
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

void processXConnectionSetup(XClient *client, uint8_t *setupBytes, uint32_t length) {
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
      upcalls.checkClientAuthorization
          ? upcalls.checkClientAuthorization(client, setup.name, setup.nameLength, setup.data,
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
  // A connection made ahead whose set-up message was this one serves as
  // the client's own; the others are opened now. A server that cannot be
  // reached is named: the client is not told the table is full when it is
  // not.
  std::vector<uint8_t> setUpAhead;
  for (XServer *server = proxy.servers; server; server = server->next) {
    bool ahead = takePooledServerConnection(client, server, setup) != nullptr;
    if (!ahead && !newServerConnection(client, server)) {
      char *reason = newTempString(300);
      snprintf(reason, 300, "Cannot connect to X server %s", server->name);
      logWarning("%s for %s", reason, describeXClient(client));
      memset(setup.data, 0xAA, setup.dataLength);
      refuseXClient(client, reason);
      return;
    }
    setUpAhead.push_back(ahead);
  }
  for (uint32_t i = 0; i < client->serverConnectionCount; ++i) {
    if (i < setUpAhead.size() && setUpAhead[i])
      continue;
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
  // The reason's length is one byte: a longer text is cut.
  size_t n = strlen(reason);
  if (n > 255)
    n = 255;
  uint32_t padded = pad4(static_cast<uint32_t>(n));
  uint8_t reply[failedReply::size + 256] = {};
  reply[failedReply::status] = setupStatus::failed;
  reply[failedReply::reasonLen] = static_cast<uint8_t>(n);
  storeField<uint16_t>(reply + failedReply::protocolMajorVersion,
                       proxy.protocolMajorVersion ? proxy.protocolMajorVersion : X_PROTOCOL);
  storeField<uint16_t>(reply + failedReply::protocolMinorVersion, proxy.protocolMinorVersion);
  storeField<uint16_t>(reply + failedReply::length, static_cast<uint16_t>(padded / 4));
  memcpy(reply + failedReply::size, reason, n);
  sendDataToXClient(reply, failedReply::size + padded, failedReply::swapFormat, client);
}

uint32_t getXRootWindowInputMasks(const XScreen *screen) {
  return screen->rootWindowRecord ? getXWindowAllEvents(screen->rootWindowRecord) : 0;
}

uint32_t getXProxySetupReplyBound() {
  uint64_t size = setupReply::size + pad4(static_cast<uint32_t>(strlen(proxy.vendorString))) +
                  uint64_t{formatBlock::size} * displayContext->pixmapFormatCount;
  // A screen's depth-1 block, at most one more block for each visual and
  // one for each pixmap format.
  for (const XScreen *screen = displayContext->screens; screen; screen = screen->next)
    size += screenBlock::size + depthBlock::size +
            uint64_t{depthBlock::size} * displayContext->pixmapFormatCount +
            uint64_t{depthBlock::size + visualBlock::size} * screen->visualCount;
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
  namespace f = setupReply;
  reply[f::status] = setupStatus::success;
  storeField<uint16_t>(reply + f::protocolMajorVersion,
                       proxy.protocolMajorVersion ? proxy.protocolMajorVersion : X_PROTOCOL);
  storeField<uint16_t>(reply + f::protocolMinorVersion, proxy.protocolMinorVersion);
  storeField<uint32_t>(reply + f::releaseNumber, proxy.releaseNumber);
  storeField<uint32_t>(reply + f::resourceIdBase, resourceBase);
  storeField<uint32_t>(reply + f::resourceIdMask, dc->resourceIdMask);
  storeField<uint32_t>(reply + f::motionBufferSize, dc->motionBufferSize);
  storeField<uint16_t>(reply + f::vendorLen, static_cast<uint16_t>(vendor));
  uint32_t units = dc->maxRequestSize / 4;
  storeField<uint16_t>(reply + f::maximumRequestLength,
                       static_cast<uint16_t>(units < 0xffff ? units : 0xffff));
  reply[f::rootsLen] = static_cast<uint8_t>(screens);
  reply[f::pixmapFormatsLen] = static_cast<uint8_t>(formats);
  const XServerImageLayout &image = proxy.serverImageFormat;
  reply[f::imageByteOrder] = static_cast<uint8_t>(image.byteOrder);
  reply[f::bitmapFormatBitOrder] = static_cast<uint8_t>(image.bitmapBitOrder);
  reply[f::bitmapFormatScanlineUnit] = static_cast<uint8_t>(image.bitmapUnit);
  reply[f::bitmapFormatScanlinePad] = static_cast<uint8_t>(image.bitmapPad);
  reply[f::minKeycode] = static_cast<uint8_t>(dc->minKeycode);
  reply[f::maxKeycode] = static_cast<uint8_t>(dc->maxKeycode);
  memcpy(reply + f::size, proxy.vendorString, vendor);
  uint8_t *p = reply + f::size + pad4(vendor);
  for (uint32_t i = 0; i < formats; ++i, p += formatBlock::size) {
    p[formatBlock::depth] = dc->pixmapFormats[i].depth;
    p[formatBlock::bitsPerPixel] = dc->pixmapFormats[i].bitsPerPixel;
    p[formatBlock::scanlinePad] = dc->pixmapFormats[i].scanlinePad;
  }
  for (const XScreen *screen = dc->screens; screen; screen = screen->next) {
    namespace b = screenBlock;
    const XVisual *root = screen->rootVisual;
    storeField<uint32_t>(p + b::root, screen->rootWindow);
    storeField<uint32_t>(p + b::defaultColormap, screen->defaultColormap);
    storeField<uint32_t>(p + b::whitePixel, screen->whitePixel);
    storeField<uint32_t>(p + b::blackPixel, screen->blackPixel);
    storeField<uint32_t>(p + b::currentInputMasks, getXRootWindowInputMasks(screen));
    storeField<uint16_t>(p + b::widthInPixels, static_cast<uint16_t>(screen->rect.width));
    storeField<uint16_t>(p + b::heightInPixels, static_cast<uint16_t>(screen->rect.height));
    storeField<uint16_t>(p + b::widthInMillimeters, static_cast<uint16_t>(Xmm2int(screen->physicalWidth)));
    storeField<uint16_t>(p + b::heightInMillimeters, static_cast<uint16_t>(Xmm2int(screen->physicalHeight)));
    storeField<uint16_t>(p + b::minInstalledMaps, static_cast<uint16_t>(screen->minInstalledMaps));
    storeField<uint16_t>(p + b::maxInstalledMaps, static_cast<uint16_t>(screen->maxInstalledMaps));
    storeField<uint32_t>(p + b::rootVisual, root ? root->id : 0);
    p[b::backingStores] = screen->backingStore;
    p[b::saveUnders] = screen->saveUnders;
    p[b::rootDepth] = root ? root->depth : 0;
    p = addXDepthsToSetupReply(p + b::size, screen, p + b::allowedDepthsLen);
  }
  uint32_t length = static_cast<uint32_t>(p - reply);
  // The length field has 16 bits.
  uint32_t lengthUnits = (length - xSetupReplyPrefixSize) / 4;
  if (lengthUnits > 0xffff)
    return 0;
  storeField<uint16_t>(reply + f::length, static_cast<uint16_t>(lengthUnits));
  return length;
}

bool sendXProxySetupReply(XClient *client) {
  if (!client || client->fd < 0)
    return false;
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
    swapf(swapLayoutFormat<-swaplayout::setupReply>, room, room + length);
  if (length < bound)
    removeFromOutBuffer(room + length, bound - length, &client->output);
  return true;
}

// The server's answer.

void onXSetupReply(ServerConnection *connection, uint8_t *reply, uint32_t length) {
  if (!connection)
    return;
  XClient *client = connection->client;
  if (length >= xSetupReplyPrefixSize && reply[setupReply::status] == setupStatus::success) {
    if (Error error = takeXServerSetupReply(connection, reply, length)) {
      logError("%s for %s", error, describeXClient(client));
      stopXResponseDecoding(&connection->decoder);
      if (client) {
        sendFailedXSetupReply(client, error);
        removeXClient(client, error, 0);
      }
      return;
    }
    if (!client || !displayContext)
      return;
    displayContext->minKeycode = reply[setupReply::minKeycode];
    displayContext->maxKeycode = reply[setupReply::maxKeycode];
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
  if (length >= xSetupReplyPrefixSize) {
    uint32_t n = std::min<uint32_t>(reply[failedReply::reasonLen], length - failedReply::size);
    setXClientName(reason, sizeof reason, reply + failedReply::size, n);
  }
  logWarning("%s on display %s", reason[0] ? reason : "Connection refused", "X server");
  stopXResponseDecoding(&connection->decoder);
  if (!client)
    return;
  sendDataToXClient(reply, length, swapLayoutFormat<-swaplayout::setupReply>, client);
  removeXClient(client, xSetupFailed, 0);
}
