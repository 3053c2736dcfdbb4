// Colormaps and colours. A colormap exists once per head, but cells are
// allocated on the meta screen's colour head only; the proxy's copy of the
// colormap (Proxy/model/colormap.h) makes the same cells on the other heads.
// Where the colour head carries the colormap's visual by an emulation, the
// proxy allocates and frees the cells itself and only stores colours on the
// heads.
#include "Proxy/requests/requests.h"

#include "Base/logging.h"
#include "Proxy/connections/clients.h"
#include "Proxy/connections/clientio.h"
#include "Proxy/connections/responsepacket.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/colormap.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/translate.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xvisual.h"
#include "Proxy/wire/xbuilders.h"
#include "XToolkit/colornames.h"
#include "XToolkit/misc.h"

#include <X11/X.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// A colour item of StoreColors.
namespace colorItem = xproto::COLORITEM;

uint32_t ownerOf(const XCall &call) { return call.client ? call.client->number : 0; }

XStatus noServer() { return xFailed(BadImplementation, 0, "no X server"); }

// The copy for one head with `count` pixels from `first`, `step` bytes
// apart, translated for the head.
XStatus writeWithPixels(XCall &call, const XColormap *colormap, const XHead *head, uint32_t first,
                        uint32_t step, uint32_t count) {
  XStatus status;
  uint8_t *copy = writeXRequestForHead(call, head, &status);
  if (!copy)
    return status;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t *pixel = copy + first + step * i;
    storeField<uint32_t>(pixel, pixel2server(loadField<uint32_t>(pixel), colormap->visual, head));
  }
  return xOK;
}

// The same on every head of the colormap's screen.
XStatus writeWithPixelsToHeads(XCall &call, const XColormap *colormap, uint32_t first,
                               uint32_t step, uint32_t count) {
  for (XHead *head = colormap->screen->heads; head; head = head->next)
    if (XStatus status = writeWithPixels(call, colormap, head, first, step, count); status.error)
      return status;
  return xOK;
}

// Replies the proxy composes.
void sendXAllocColorReply(const XCall &call, const XColorItem &colour) {
  namespace f = xproto::AllocColorReply;
  uint8_t reply[f::size] = {};
  storeField<uint16_t>(reply + f::red, colour.red);
  storeField<uint16_t>(reply + f::green, colour.green);
  storeField<uint16_t>(reply + f::blue, colour.blue);
  storeField<uint32_t>(reply + f::pixel, colour.pixel);
  replyToXCall(call, reply, sizeof reply);
}

void sendXAllocNamedColorReply(const XCall &call, const XColorItem &exact, const XColorItem &visual) {
  namespace f = xproto::AllocNamedColorReply;
  uint8_t reply[f::size] = {};
  storeField<uint32_t>(reply + f::pixel, visual.pixel);
  storeField<uint16_t>(reply + f::exactRed, exact.red);
  storeField<uint16_t>(reply + f::exactGreen, exact.green);
  storeField<uint16_t>(reply + f::exactBlue, exact.blue);
  storeField<uint16_t>(reply + f::visualRed, visual.red);
  storeField<uint16_t>(reply + f::visualGreen, visual.green);
  storeField<uint16_t>(reply + f::visualBlue, visual.blue);
  replyToXCall(call, reply, sizeof reply);
}

bool sendXAllocColorCellsReply(const XCall &call, const uint32_t *pixels, uint32_t pixelCount,
                               const uint32_t *masks, uint32_t maskCount) {
  namespace f = xproto::AllocColorCellsReply;
  if (pixelCount > 0xffff || maskCount > 0xffff)
    return false;
  uint32_t size = f::size + 4 * (pixelCount + maskCount);
  auto *reply = static_cast<uint8_t *>(calloc(1, size));
  if (!reply)
    return false;
  storeField<uint16_t>(reply + f::pixelsLen, static_cast<uint16_t>(pixelCount));
  storeField<uint16_t>(reply + f::masksLen, static_cast<uint16_t>(maskCount));
  for (uint32_t i = 0; i < pixelCount; ++i)
    storeField<uint32_t>(reply + f::size + 4 * i, pixels[i]);
  for (uint32_t i = 0; i < maskCount; ++i)
    storeField<uint32_t>(reply + f::size + 4 * (pixelCount + i), masks[i]);
  replyToXCall(call, reply, size);
  free(reply);
  return true;
}

// Stores an emulated cell's colour on every head that carries the visual
// by an emulation, in order with the client's other requests there.
bool storeEmulatedOnHeads(XCall &call, const XColormap *colormap, const XColorItem &colour) {
  for (XHead *head = colormap->screen->heads; head; head = head->next)
    if (isXVisualEmulatedOnHead(colormap->visual, head) &&
        !sendXStoreColor(call.connection->decoder.requestWriter, xid2server(colormap->id, resourceColormap, head),
                         pixel2server(colour.pixel, colormap->visual, head), colour.red,
                         colour.green, colour.blue))
      return false;
  return true;
}

// A shared colour the emulation gave: stored on the emulating heads and
// recorded in the copy, which makes its pixel on the heads that have the
// visual for real. When one of those cannot have it, the emulation gives
// it back.
bool recordEmulatedColor(XCall &call, XColormap *colormap, const XColorItem &colour) {
  if (allocSharedColor(ownerOf(call), colormap, &colour)) {
    if (storeEmulatedOnHeads(call, colormap, colour))
      return true;
    freeColorCells(ownerOf(call), colormap, &colour.pixel, 1, 0);
  }
  uint32_t bad;
  emulateXFreeColors(colormap->emulation, ownerOf(call), &colour.pixel, 1, 0, &bad);
  return false;
}

// Gives a colour head's cell back when the other heads could not have it.
void freeOnColourHead(ServerConnection *connection, const XColormap *colormap, const uint32_t *pixels,
                      uint32_t count, uint32_t planeMask) {
  namespace f = xproto::FreeColors;
  XHead *head = getXColorHead(colormap->screen);
  std::vector<uint8_t> request(f::size + 4 * count);
  request[0] = f::opcode;
  storeField<uint16_t>(request.data() + 2, static_cast<uint16_t>(request.size() / 4));
  storeField<uint32_t>(request.data() + f::cmap, xid2server(colormap->id, resourceColormap, head));
  storeField<uint32_t>(request.data() + f::planeMask, planeMask2server(planeMask, colormap->visual, head));
  for (uint32_t i = 0; i < count; ++i)
    storeField<uint32_t>(request.data() + f::size + 4 * i, pixel2server(pixels[i], colormap->visual, head));
  XStatus status;
  writeXRequest(connection, request.data(), static_cast<uint32_t>(request.size()), &status);
}

// What an allocation's reply needs: the colormap, found again by its id.
struct AllocationRecord {
  uint32_t colormap;
};

// The request goes to the colour head of the colormap's screen; an
// allocation's reply finds the colormap again by the id kept with it.
XStatus forwardToColourHead(XCall &call, XScreen *screen, bool allocation, uint32_t colormapId) {
  XHead *head = getXColorHead(screen);
  if (!call.connection || !head)
    return noServer();
  XStatus status;
  if (!writeXRequestForHead(call, head, &status))
    return status;
  if (allocation)
    keepXReplyRecord(call.connection, head, AllocationRecord{colormapId});
  return xOK;
}

XStatus onXCreateColormap(XCall &call) {
  namespace f = xproto::CreateColormap;
  uint8_t *r = call.request;
  uint32_t id = loadField<uint32_t>(r + f::mid), windowId = loadField<uint32_t>(r + f::window);
  uint32_t visualId = loadField<uint32_t>(r + f::visual);
  uint8_t alloc = r[f::alloc];
  if (isNewClientXidInvalid(call.client, id))
    return xFailed(BadIDChoice, id);
  if (alloc > AllocAll)
    return xFailed(BadValue, alloc, "invalid alloc");
  XWindow *window = findXWindow(windowId);
  if (!window || !window->screen)
    return xFailed(BadWindow, windowId);
  XScreen *screen = window->screen;
  XVisual *visual = findXVisual(screen, visualId);
  // As the X server answers: a visual the screen lacks, or AllocAll of a
  // static class, does not match.
  if (!visual)
    return xFailed(BadMatch, visualId, "invalid visual");
  if (alloc == AllocAll && !isDynamicXVisual(visual))
    return xFailed(BadMatch, alloc);
  if (!call.connection)
    return noServer();
  // The master displays use the heads' copies once they exist: the wait
  // after they are written must be for them alone.
  if (screen->headCount > 1 && waitsForXServers(call))
    return xOK;
  XColormap *colormap = newXColormap(ownerOf(call), id, screen, visual, alloc);
  if (!colormap)
    return xFailed(BadAlloc);
  if (colormap->emulation) {
    emulateXCreateColormap(nullptr, 0, colormap->emulation->visual, colormap->emulation);
    if (alloc == AllocAll)
      emulateXAllocAll(colormap->emulation, ownerOf(call));
  }
  for (XHead *head = screen->heads; head; head = head->next) {
    XStatus status;
    uint8_t *copy = writeXRequest(call.connection, r, call.length, &status);
    if (!copy) {
      FreeResource(id, 0);
      return status;
    }
    copy[f::alloc] = alloc2server(alloc, visual, head);
    storeField<uint32_t>(copy + f::mid, xid2server(id, resourceColormap, head));
    storeField<uint32_t>(copy + f::window, xid2server(windowId, resourceWindow, head));
    storeField<uint32_t>(copy + f::visual, visualID2server(visualId, head));
    keepXCreationRecord(call.connection, id);
  }
  // The other heads' copies must exist before their master displays use them.
  if (screen->headCount > 1)
    if (Error e = syncXClientRequests(call.client))
      logProblem(e);
  return xOK;
}

XStatus onXFreeColormap(XCall &call) {
  uint32_t id = loadField<uint32_t>(call.request + xproto::FreeColormap::cmap);
  XColormap *colormap = findXColormap(id);
  if (!colormap)
    return xFailed(BadColor, id);
  if (colormap->screen && id == colormap->screen->defaultColormap) {
    logXHint("No effect for default colormap in %s by %s", describeXScreen(colormap->screen),
             describeXClient(call.client));
    return xOK;
  }
  // The master displays free their cells in the heads' copies after this:
  // the copies must exist on the servers by then.
  if (colormap->screen && colormap->screen->headCount > 1 && waitsForXServers(call))
    return xOK;
  XStatus status = forwardXRequestToHeads(call, colormap->screen, false);
  if (!status.error)
    FreeResource(id, 0);
  return status;
}

XStatus onXCopyColormapAndFree(XCall &call) {
  namespace f = xproto::CopyColormapAndFree;
  uint32_t id = loadField<uint32_t>(call.request + f::mid);
  uint32_t sourceId = loadField<uint32_t>(call.request + f::srcCmap);
  if (isNewClientXidInvalid(call.client, id))
    return xFailed(BadIDChoice, id);
  XColormap *source = findXColormap(sourceId);
  if (!source)
    return xFailed(BadColor, sourceId, "invalid source colormap");
  // As the servers do: the copy of an AllocAll map is AllocAll, its
  // entries moved with their colours, when the caller made the source.
  // The cells are moved once the heads' copies exist: the wait after they
  // are written must be for them alone.
  bool waitAfter = source->screen && (source->screen->headCount > 1 || source->emulation);
  if (waitAfter && waitsForXServers(call))
    return xOK;
  const XColorCell *whole = source->allocAll ? findPrivateXColorCell(source, 0) : nullptr;
  bool all = whole && whole->owner == ownerOf(call);
  XColormap *copy = newXColormap(ownerOf(call), id, source->screen, source->visual,
                                 all ? AllocAll : AllocNone);
  if (!copy)
    return xFailed(BadAlloc);
  // The servers move the client's cells on the colour head; the cells the
  // proxy holds for it on the other heads are moved into their copies, which
  // must exist first.
  XStatus status = forwardXRequestToHeads(call, source->screen, false, id);
  if (status.error)
    return status;
  if (waitAfter)
    if (Error e = syncXClientRequests(call.client))
      logProblem(e);
  if (source->emulation && copy->emulation)
    emulateXCopyColormapAndFree(source->emulation, copy->emulation, ownerOf(call));
  takeBackEmulatedCells(source);
  if (!moveColorCells(ownerOf(call), source, copy)) {
    freeXColormapOnHeads(copy);
    FreeResource(id, 0);
    return xFailed(BadAlloc);
  }
  return xOK;
}

// The head asked, which the record names: its default colormap is the
// proxy's business.
struct InstalledColormapsRecord {};

XStatus onXListInstalledColormaps(XCall &call) {
  uint32_t windowId = loadField<uint32_t>(call.request + xproto::ListInstalledColormaps::window);
  XWindow *window = findXWindow(windowId);
  if (!window || !window->screen)
    return xFailed(BadWindow, windowId);
  XHead *head = getXColorHead(window->screen);
  if (!call.connection || !head)
    return noServer();
  XStatus status;
  if (!writeXRequestForHead(call, head, &status))
    return status;
  keepXReplyRecord(call.connection, head, InstalledColormapsRecord{});
  return xOK;
}

// Only the colormaps the client may know: its own and the proxy's.
XStatus onXReplyListInstalledColormaps(XResponseCall &call) {
  namespace f = xproto::ListInstalledColormapsReply;
  uint8_t *reply = call.message;
  uint32_t length = call.length;
  const XHead *head = findXReplyRecord<InstalledColormapsRecord>(call) ? call.head : nullptr;
  uint32_t count = loadField<uint16_t>(reply + f::cmapsLen);
  if (!head || f::size + 4ull * count > length) {
    forwardXReply(call, reply, length, xproto::ListInstalledColormaps::row.reply->swapFormat);
    return xOK;
  }
  uint32_t kept = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t id = loadField<uint32_t>(reply + f::size + 4 * i);
    uint32_t client;
    if (id == head->serverDefaultColormap && head->colormap != head->serverDefaultColormap)
      continue;
    client = xid2client(id, call.server);
    if (!findXColormap(client))
      continue;
    storeField<uint32_t>(reply + f::size + 4 * kept++, client);
  }
  storeField<uint16_t>(reply + f::cmapsLen, static_cast<uint16_t>(kept));
  forwardXReply(call, reply, f::size + 4 * kept, xproto::ListInstalledColormaps::row.reply->swapFormat);
  return xOK;
}

// The allocations go to the colour head, or to the emulation where the
// colour head carries the visual by one.
using EmulatedAllocation = XStatus (*)(XCall &call, XColormap *colormap);
XStatus allocate(XCall &call, EmulatedAllocation emulated) {
  // The colormap field follows the request header in every allocation.
  uint32_t id = loadField<uint32_t>(call.request + xproto::AllocColor::cmap);
  XColormap *colormap = findXColormap(id);
  if (!colormap)
    return xFailed(BadColor, id);
  if (!isXColormapEmulated(colormap))
    return forwardToColourHead(call, colormap->screen, true, id);
  return emulated(call, colormap);
}

XStatus emulateAllocColor(XCall &call, XColormap *colormap) {
  namespace f = xproto::AllocColor;
  XColorItem colour{0, loadField<uint16_t>(call.request + f::red),
                    loadField<uint16_t>(call.request + f::green),
                    loadField<uint16_t>(call.request + f::blue), DoRed | DoGreen | DoBlue};
  if (!emulateXAllocColor(colormap->emulation, ownerOf(call), &colour))
    return xFailed(BadAlloc);
  if (!recordEmulatedColor(call, colormap, colour))
    return xFailed(BadAlloc);
  sendXAllocColorReply(call, colour);
  return xOK;
}

XStatus emulateAllocNamedColor(XCall &call, XColormap *colormap) {
  namespace f = xproto::AllocNamedColor;
  XHead *head = getXColorHead(colormap->screen);
  uint16_t n = loadField<uint16_t>(call.request + f::nameLen);
  const char *name = reinterpret_cast<const char *>(call.request + f::size);
  XColorItem exact{}, visual{};
  if (uint8_t error = emulateXAllocNamedColor(head->display, head->serverDefaultColormap,
                                              colormap->emulation, ownerOf(call), name, n, &exact,
                                              &visual))
    return xFailed(error);
  if (!recordEmulatedColor(call, colormap, visual))
    return xFailed(BadAlloc);
  sendXAllocNamedColorReply(call, exact, visual);
  return xOK;
}

XStatus emulateAllocColorCells(XCall &call, XColormap *colormap) {
  namespace f = xproto::AllocColorCells;
  uint16_t colours = loadField<uint16_t>(call.request + f::colors);
  uint16_t planes = loadField<uint16_t>(call.request + f::planes);
  if (colours == 0)
    return xFailed(BadValue, colours);
  uint32_t masks[emulatedCellCount], pixels[emulatedCellCount];
  if (planes >= 16 || (static_cast<uint32_t>(colours) << planes) > emulatedCellCount ||
      !emulateXAllocColorCells(colormap->emulation, ownerOf(call), call.request[f::contiguous] != 0,
                               masks, planes, pixels, colours))
    return xFailed(BadAlloc, colours);
  uint32_t mask = 0;
  for (uint32_t i = 0; i < planes; ++i)
    mask |= masks[i];
  // The copy records the cells and makes them on the heads that have the
  // visual for real.
  bool recorded = allocPrivateColors(ownerOf(call), colormap, pixels, colours, masks, planes);
  if (!recorded || !sendXAllocColorCellsReply(call, pixels, colours, masks, planes)) {
    if (recorded)
      freeColorCells(ownerOf(call), colormap, pixels, colours, mask);
    uint32_t bad;
    emulateXFreeColors(colormap->emulation, ownerOf(call), pixels, colours, mask, &bad);
    return xFailed(BadAlloc, colours);
  }
  return xOK;
}

XStatus onXAllocColor(XCall &call) { return allocate(call, emulateAllocColor); }
XStatus onXAllocNamedColor(XCall &call) {
  return allocate(call, emulateAllocNamedColor);
}
XStatus onXAllocColorCells(XCall &call) {
  return allocate(call, emulateAllocColorCells);
}

// Planes in an emulated PseudoColor map are cells with reds + greens +
// blues planes, the mask split as an X server splits it for PseudoColor:
// its lowest bits red, the next green, then blue.
XStatus emulateAllocColorPlanes(XCall &call, XColormap *colormap) {
  namespace f = xproto::AllocColorPlanes;
  namespace r = xproto::AllocColorPlanesReply;
  uint16_t colours = loadField<uint16_t>(call.request + f::colors);
  const uint16_t counts[3] = {loadField<uint16_t>(call.request + f::reds),
                              loadField<uint16_t>(call.request + f::greens),
                              loadField<uint16_t>(call.request + f::blues)};
  uint8_t contiguous = call.request[f::contiguous];
  if (colours == 0)
    return xFailed(BadValue, colours);
  if (contiguous > 1)
    return xFailed(BadValue, contiguous);
  uint32_t planes = uint32_t{counts[0]} + counts[1] + counts[2];
  uint32_t masks[emulatedCellCount], pixels[emulatedCellCount];
  if (planes >= 16 || (static_cast<uint32_t>(colours) << planes) > emulatedCellCount ||
      !emulateXAllocColorCells(colormap->emulation, ownerOf(call), contiguous != 0, masks, planes,
                               pixels, colours))
    return xFailed(BadAlloc, colours);
  uint32_t channelMasks[3] = {};
  for (uint32_t c = 0, next = 0; c < 3; ++c)
    for (uint32_t k = 0; k < counts[c]; ++k)
      channelMasks[c] |= masks[next++];
  // The copy records the cells and makes them on the heads that have the
  // visual for real.
  if (!allocPrivatePlanes(ownerOf(call), colormap, pixels, colours, channelMasks[0], channelMasks[1],
                          channelMasks[2])) {
    uint32_t bad;
    emulateXFreeColors(colormap->emulation, ownerOf(call), pixels, colours,
                       channelMasks[0] | channelMasks[1] | channelMasks[2], &bad);
    return xFailed(BadAlloc, colours);
  }
  uint32_t size = r::size + 4u * colours;
  std::vector<uint8_t> reply(size);
  storeField<uint16_t>(reply.data() + r::pixelsLen, colours);
  storeField<uint32_t>(reply.data() + r::redMask, channelMasks[0]);
  storeField<uint32_t>(reply.data() + r::greenMask, channelMasks[1]);
  storeField<uint32_t>(reply.data() + r::blueMask, channelMasks[2]);
  for (uint32_t i = 0; i < colours; ++i)
    storeField<uint32_t>(reply.data() + r::size + 4 * i, pixels[i]);
  replyToXCall(call, reply.data(), size);
  return xOK;
}

XStatus onXAllocColorPlanes(XCall &call) {
  return allocate(call, emulateAllocColorPlanes);
}

XStatus onXFreeColors(XCall &call) {
  namespace f = xproto::FreeColors;
  uint32_t id = loadField<uint32_t>(call.request + f::cmap);
  uint32_t planeMask = loadField<uint32_t>(call.request + f::planeMask);
  XColormap *colormap = findXColormap(id);
  if (!colormap)
    return xFailed(BadColor, id);
  uint32_t count = (call.length - f::size) / 4;
  std::vector<uint32_t> pixels(count);
  for (uint32_t i = 0; i < count; ++i)
    pixels[i] = loadField<uint32_t>(call.request + f::size + 4 * i);
  if (isXColormapEmulated(colormap)) {
    // As a server answers: the cells of a whole map are not freed one by one.
    if (colormap->allocAll)
      return xFailed(BadAccess, id);
    uint32_t bad = 0;
    uint8_t error = emulateXFreeColors(colormap->emulation, ownerOf(call), pixels.data(), count,
                                       planeMask, &bad);
    freeColorCells(ownerOf(call), colormap, pixels.data(), count, planeMask);
    return error ? xFailed(error, bad) : xOK;
  }
  if (!call.connection || !getXColorHead(colormap->screen))
    return noServer();
  // The plane mask is translated as the pixels are.
  XStatus status = writeWithPixels(call, colormap, getXColorHead(colormap->screen), f::planeMask, 4,
                                   count + 1);
  if (status.error)
    return status;
  freeColorCells(ownerOf(call), colormap, pixels.data(), count, planeMask);
  return xOK;
}

// The colormap of a store: only the dynamic classes have writable cells.
XColormap *findWritableColormap(const XCall &call, uint16_t at, XStatus *refused) {
  uint32_t id = loadField<uint32_t>(call.request + at);
  XColormap *colormap = findXColormap(id);
  *refused = !colormap                              ? xFailed(BadColor, id)
             : !isDynamicXVisual(colormap->visual) ? xFailed(BadAccess, id)
             : !call.connection                    ? noServer()
                                                   : xOK;
  return refused->error ? nullptr : colormap;
}

XStatus onXStoreColors(XCall &call) {
  namespace f = xproto::StoreColors;
  if ((call.length - f::size) % colorItem::size)
    return xFailed(BadLength, call.length);
  XStatus refused;
  XColormap *colormap = findWritableColormap(call, f::cmap, &refused);
  if (!colormap)
    return refused;
  uint32_t count = (call.length - f::size) / colorItem::size;
  uint8_t *items = call.request + f::size;
  if (!call.connection || !colormap->screen->heads)
    return noServer();
  if (isXColormapEmulated(colormap)) {
    std::vector<uint32_t> pixels(count);
    for (uint32_t i = 0; i < count; ++i)
      pixels[i] = loadField<uint32_t>(items + colorItem::size * i + colorItem::pixel);
    uint32_t bad = 0;
    if (!mayStoreEmulatedColors(colormap->emulation, ownerOf(call), pixels.data(), count, &bad))
      return xFailed(BadAccess, bad);
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t *item = items + colorItem::size * i;
      storeEmulatedColor(colormap->emulation, pixels[i], loadField<uint16_t>(item + colorItem::red),
                         loadField<uint16_t>(item + colorItem::green),
                         loadField<uint16_t>(item + colorItem::blue), item[colorItem::flags]);
    }
    // Every emulating head gets the colours in order with the client's
    // own requests; the proxy's copy records them too.
    if (XStatus status =
            writeWithPixelsToHeads(call, colormap, f::size + colorItem::pixel, colorItem::size, count);
        status.error)
      return status;
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t *item = items + colorItem::size * i;
      setRGB16(colormap, pixels[i], loadField<uint16_t>(item + colorItem::red),
               loadField<uint16_t>(item + colorItem::green), loadField<uint16_t>(item + colorItem::blue),
               item[colorItem::flags]);
    }
    return xOK;
  }
  XStatus status = writeWithPixels(call, colormap, getXColorHead(colormap->screen),
                                   f::size + colorItem::pixel, colorItem::size, count);
  if (status.error)
    return status;
  std::vector<uint8_t> native(items, items + colorItem::size * count);
  if (!storePrivateColors(colormap, native.data(), count))
    logProblem(outOfMemoryError());
  return xOK;
}

XStatus onXStoreNamedColor(XCall &call) {
  namespace f = xproto::StoreNamedColor;
  XStatus refused;
  XColormap *colormap = findWritableColormap(call, f::cmap, &refused);
  if (!colormap)
    return refused;
  uint32_t pixel = loadField<uint32_t>(call.request + f::pixel);
  uint8_t flags = call.request[f::flags];
  uint16_t n = loadField<uint16_t>(call.request + f::nameLen);
  const char *name = reinterpret_cast<const char *>(call.request + f::size);
  XHead *colour = getXColorHead(colormap->screen);
  if (!call.connection || !colour)
    return noServer();
  if (isXColormapEmulated(colormap)) {
    uint32_t bad = 0;
    if (!mayStoreEmulatedColors(colormap->emulation, ownerOf(call), &pixel, 1, &bad))
      return xFailed(BadAccess, bad);
    uint16_t red, green, blue;
    if (!OsLookupColor(0, name, n, &red, &green, &blue))
      return xFailed(BadName);
    storeEmulatedColor(colormap->emulation, pixel, red, green, blue, flags);
    setRGB16(colormap, pixel, red, green, blue, flags);
    return writeWithPixelsToHeads(call, colormap, f::pixel, 0, 1);
  }
  if (XStatus status = writeWithPixels(call, colormap, colour, f::pixel, 0, 1); status.error)
    return status;
  if (!storePrivateColorName(colormap, pixel, flags, name, n))
    logProblem(outOfMemoryError());
  return xOK;
}

XStatus onXQueryColors(XCall &call) {
  namespace f = xproto::QueryColors;
  uint32_t id = loadField<uint32_t>(call.request + f::cmap);
  XColormap *colormap = findXColormap(id);
  if (!colormap)
    return xFailed(BadColor, id);
  if (!call.connection || !getXColorHead(colormap->screen))
    return noServer();
  constexpr uint32_t pixelSize = sizeof(uint32_t);
  return writeWithPixels(call, colormap, getXColorHead(colormap->screen), f::size, pixelSize,
                         (call.length - f::size) / pixelSize);
}

XStatus onXLookupColor(XCall &call) {
  uint32_t id = loadField<uint32_t>(call.request + xproto::LookupColor::cmap);
  XColormap *colormap = findXColormap(id);
  if (!colormap)
    return xFailed(BadColor, id);
  return forwardToColourHead(call, colormap->screen, false, id);
}

// The reply of an allocation: pixels back in the client's view and the
// cells recorded; a colormap gone meanwhile leaves the reply as it is.
struct AllocReply {
  XColormap *colormap;
  XHead *head;
};

AllocReply findAllocReply(const XResponseCall &call) {
  const AllocationRecord *record = findXReplyRecord<AllocationRecord>(call);
  // A client may free the colormap before the reply comes: nothing unusual.
  XColormap *colormap = record ? findXColormap(record->colormap) : nullptr;
  return {colormap, colormap ? getXColorHead(colormap->screen) : nullptr};
}

constexpr XStatus refusedAllocation = xFailed(BadAlloc, 0, "the other heads could not have the cells");

// AllocColor and AllocNamedColor: one shared colour, its pixel and the
// colour the server gives at the offsets named.
XStatus recordSharedColorReply(XResponseCall &call, uint16_t pixelAt, uint16_t redAt,
                               const char *swapFormat) {
  uint8_t *reply = call.message;
  AllocReply a = findAllocReply(call);
  if (a.colormap) {
    uint32_t pixel = pixel2client(loadField<uint32_t>(reply + pixelAt), a.colormap->visual, a.head);
    storeField<uint32_t>(reply + pixelAt, pixel);
    XColorItem colour{pixel, loadField<uint16_t>(reply + redAt), loadField<uint16_t>(reply + redAt + 2),
                      loadField<uint16_t>(reply + redAt + 4), DoRed | DoGreen | DoBlue};
    uint32_t owner = call.client ? call.client->number : 0;
    if (isDynamicXVisual(a.colormap->visual) && owner && !allocSharedColor(owner, a.colormap, &colour)) {
      freeOnColourHead(call.connection, a.colormap, &pixel, 1, 0);
      return refusedAllocation;
    }
  }
  forwardXReply(call, reply, call.length, swapFormat);
  return xOK;
}

XStatus onXReplyAllocColor(XResponseCall &call) {
  namespace f = xproto::AllocColorReply;
  return recordSharedColorReply(call, f::pixel, f::red, xproto::AllocColor::row.reply->swapFormat);
}

XStatus onXReplyAllocNamedColor(XResponseCall &call) {
  namespace f = xproto::AllocNamedColorReply;
  return recordSharedColorReply(call, f::pixel, f::visualRed, xproto::AllocNamedColor::row.reply->swapFormat);
}

XStatus onXReplyAllocColorCells(XResponseCall &call) {
  namespace f = xproto::AllocColorCellsReply;
  uint8_t *reply = call.message;
  uint32_t length = call.length;
  AllocReply a = findAllocReply(call);
  uint32_t n = loadField<uint16_t>(reply + f::pixelsLen), m = loadField<uint16_t>(reply + f::masksLen);
  if (a.colormap && f::size + 4ull * (n + m) <= length) {
    std::vector<uint32_t> values(n + m);
    for (uint32_t i = 0; i < n + m; ++i) {
      values[i] = pixel2client(loadField<uint32_t>(reply + f::size + 4 * i), a.colormap->visual, a.head);
      storeField<uint32_t>(reply + f::size + 4 * i, values[i]);
    }
    uint32_t owner = call.client ? call.client->number : 0;
    if (owner && !allocPrivateColors(owner, a.colormap, values.data(), n, values.data() + n, m)) {
      uint32_t mask = 0;
      for (uint32_t i = 0; i < m; ++i)
        mask |= values[n + i];
      freeOnColourHead(call.connection, a.colormap, values.data(), n, mask);
      return refusedAllocation;
    }
  }
  forwardXReply(call, reply, length, xproto::AllocColorCells::row.reply->swapFormat);
  return xOK;
}

XStatus onXReplyAllocColorPlanes(XResponseCall &call) {
  namespace f = xproto::AllocColorPlanesReply;
  uint8_t *reply = call.message;
  uint32_t length = call.length;
  AllocReply a = findAllocReply(call);
  uint32_t n = loadField<uint16_t>(reply + f::pixelsLen);
  if (a.colormap && f::size + 4ull * n <= length) {
    uint32_t masks[3];
    const uint16_t at[3] = {f::redMask, f::greenMask, f::blueMask};
    for (int i = 0; i < 3; ++i) {
      masks[i] = planeMask2client(loadField<uint32_t>(reply + at[i]), a.colormap->visual, a.head);
      storeField<uint32_t>(reply + at[i], masks[i]);
    }
    std::vector<uint32_t> pixels(n);
    for (uint32_t i = 0; i < n; ++i) {
      pixels[i] = pixel2client(loadField<uint32_t>(reply + f::size + 4 * i), a.colormap->visual, a.head);
      storeField<uint32_t>(reply + f::size + 4 * i, pixels[i]);
    }
    uint32_t owner = call.client ? call.client->number : 0;
    if (owner && !allocPrivatePlanes(owner, a.colormap, pixels.data(), n, masks[0], masks[1], masks[2])) {
      freeOnColourHead(call.connection, a.colormap, pixels.data(), n, masks[0] | masks[1] | masks[2]);
      return refusedAllocation;
    }
  }
  forwardXReply(call, reply, length, xproto::AllocColorPlanes::row.reply->swapFormat);
  return xOK;
}

const XRequestRow colourRows[] = {
    {.protocol = &xproto::CreateColormap::row, .handler = onXCreateColormap},
    {.protocol = &xproto::FreeColormap::row, .handler = onXFreeColormap},
    {.protocol = &xproto::CopyColormapAndFree::row, .handler = onXCopyColormapAndFree},
    {.protocol = &xproto::InstallColormap::row, .route = XRoute::perHead},
    {.protocol = &xproto::UninstallColormap::row, .route = XRoute::perHead},
    {.protocol = &xproto::ListInstalledColormaps::row, .handler = onXListInstalledColormaps,
     .reply = onXReplyListInstalledColormaps},
    {.protocol = &xproto::AllocColor::row, .handler = onXAllocColor, .reply = onXReplyAllocColor},
    {.protocol = &xproto::AllocNamedColor::row, .handler = onXAllocNamedColor,
     .reply = onXReplyAllocNamedColor},
    {.protocol = &xproto::AllocColorCells::row, .handler = onXAllocColorCells,
     .reply = onXReplyAllocColorCells},
    {.protocol = &xproto::AllocColorPlanes::row, .handler = onXAllocColorPlanes,
     .reply = onXReplyAllocColorPlanes},
    {.protocol = &xproto::FreeColors::row, .handler = onXFreeColors},
    {.protocol = &xproto::StoreColors::row, .handler = onXStoreColors},
    {.protocol = &xproto::StoreNamedColor::row, .handler = onXStoreNamedColor},
    {.protocol = &xproto::QueryColors::row, .handler = onXQueryColors},
    {.protocol = &xproto::LookupColor::row, .handler = onXLookupColor},
};

} // namespace

void registerXColourRequests() {
  registerXColormapType();
  registerXCoreRows(colourRows, sizeof colourRows / sizeof colourRows[0]);
}
