// RENDER requests on pictures, glyph sets and RENDER cursors: each goes to
// the heads of the meta screen of the object it draws on or changes, with
// every id and format translated for the head by the request's row;
// coordinates stay, as every head holds a full-size copy of each window and
// pixmap. Objects without a drawable (solid fills, gradients, glyph sets of
// a format no visual uses) exist on every head of every meta screen.
#include "Xext/render.h"

#include "Base/logging.h"
#include "Proxy/connections/clientio.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/colormap.h"
#include "Proxy/model/context.h"
#include "Proxy/model/cursor.h"
#include "Proxy/model/cursorheads.h"
#include "Proxy/model/translateimage.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/model/xclient.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/wire/byteswap.h"
#include "Proxy/wire/xbuilders.h"
#include "XToolkit/ximage.h"
#include "XToolkit/xtarget.h"
#include "Xext/modules.h"

#include <X11/X.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include <cstdlib>
#include <cstring>

namespace {

namespace r = xext::render;

constexpr uint32_t pad4(uint32_t n) { return (n + 3) & ~3u; }

XPicture *findXPicture(uint32_t id) { return static_cast<XPicture *>(LookupIDByType(id, resourcePicture)); }
XGlyphSet *findXGlyphSet(uint32_t id) { return static_cast<XGlyphSet *>(LookupIDByType(id, resourceGlyphSet)); }

XScreen *screenOfPicture(void *record) { return static_cast<XPicture *>(record)->screen; }
XScreen *screenOfGlyphSet(void *record) { return static_cast<XGlyphSet *>(record)->screen; }

// The call's request to every head of `screen`, or of every meta screen
// when it has none; with `created`, each copy leaves its creation record.
// `patch` sees each copy with its head after the row's ids are translated.
template <typename Patch>
XStatus forwardToScreens(XCall &call, XScreen *screen, uint32_t created, Patch patch) {
  if (!call.connection || !displayContext->screens)
    return xFailed(BadImplementation, 0, "no X server");
  for (XScreen *s = screen ? screen : displayContext->screens; s; s = screen ? nullptr : s->next)
    for (XHead *head = s->heads; head; head = head->next) {
      XStatus status;
      uint8_t *copy = writeXRequestForHead(call, head, &status);
      if (!copy)
        return status;
      patch(copy, head);
      if (created)
        keepXCreationRecord(call.connection, created);
    }
  return xOK;
}

XStatus forwardToScreens(XCall &call, XScreen *screen, uint32_t created = 0) {
  return forwardToScreens(call, screen, created, [](uint8_t *, const XHead *) {});
}

// The request's picture, which must exist: its meta screen.
XStatus findPictureScreen(XCall &call, uint16_t offset, XScreen **screen) {
  uint32_t id = loadField<uint32_t>(call.request + offset);
  XPicture *picture = findXPicture(id);
  if (!picture)
    return xeError(call.request, renderBadPicture, id);
  *screen = picture->screen;
  return xOK;
}

// A mask format of None, or one of the proxy's.
XStatus checkMaskFormat(XCall &call, uint16_t offset) {
  uint32_t format = loadField<uint32_t>(call.request + offset);
  if (format && !findXPictFormat(format))
    return xeError(call.request, renderBadPictFormat, format);
  return xOK;
}

// A request on an existing picture, to its heads; its list beyond the
// fixed part must be whole items of `itemSize` bytes (1: any).
XStatus forwardOnPicture(XCall &call, uint16_t pictureOffset, uint32_t itemSize = 1) {
  XScreen *screen = nullptr;
  XStatus status = findPictureScreen(call, pictureOffset, &screen);
  if (status.error)
    return status;
  if ((call.length - call.row->protocol->fixedSize) % itemSize)
    return xFailed(BadLength, call.length);
  return forwardToScreens(call, screen);
}

XStatus newPicture(XCall &call, uint32_t id, XScreen *screen, XPicture **out) {
  if (isNewClientXidInvalid(call.client, id))
    return xFailed(BadIDChoice, id);
  auto *picture = static_cast<XPicture *>(calloc(1, sizeof(XPicture)));
  if (!picture)
    return xFailed(BadAlloc);
  picture->link.id = id;
  picture->screen = screen;
  if (!AddResource(id, resourcePicture, picture))
    return xFailed(BadAlloc);
  *out = picture;
  return xOK;
}

XStatus onRenderCreatePicture(XCall &call) {
  namespace f = r::CreatePicture;
  uint32_t id = loadField<uint32_t>(call.request + f::pid);
  uint32_t drawable = loadField<uint32_t>(call.request + f::drawable);
  uint32_t formatId = loadField<uint32_t>(call.request + f::format);
  if (isNewClientXidInvalid(call.client, id))
    return xFailed(BadIDChoice, id);
  XLocatedDrawable located;
  XScreen *screen = locateDrawable(&located, drawable);
  XWindow *window = located.type == resourceWindow ? static_cast<XWindow *>(located.record) : nullptr;
  uint16_t width = 0, height = 0, depth = 0;
  bool pixmap = located.type == resourcePixmap && upcalls.getXPixmapGeometry &&
                upcalls.getXPixmapGeometry(drawable, &width, &height, &depth);
  if (!window && !pixmap)
    return xFailed(BadDrawable, drawable);
  XPictFormat *format = findXPictFormat(formatId);
  if (!format)
    return xeError(call.request, renderBadPictFormat, formatId);
  if (format->depth != (window ? window->depth : depth))
    return xFailed(BadMatch, 0);
  XPicture *picture = nullptr;
  XStatus status = newPicture(call, id, screen, &picture);
  if (status.error)
    return status;
  picture->format = format;
  if (window) {
    picture->window = window;
    List<XPictureLink>::append(window->pictures, &picture->link);
  } else {
    picture->pixmap = drawable;
    picture->width = width;
    picture->height = height;
  }
  return forwardToScreens(call, screen, id);
}

XStatus onRenderChangePicture(XCall &call) { return forwardOnPicture(call, r::ChangePicture::picture); }

XStatus onRenderSetPictureClipRectangles(XCall &call) {
  return forwardOnPicture(call, r::SetPictureClipRectangles::picture, xproto::RECTANGLE::size);
}

XStatus onRenderFreePicture(XCall &call) {
  uint32_t id = loadField<uint32_t>(call.request + r::FreePicture::picture);
  XScreen *screen = nullptr;
  XStatus status = findPictureScreen(call, r::FreePicture::picture, &screen);
  if (status.error)
    return status;
  status = forwardToScreens(call, screen);
  FreeResource(id, 0);
  return status;
}

// Drawing on a destination picture, which chooses the heads; the list
// after the fixed part must be whole items.
XStatus drawOnPicture(XCall &call, uint16_t destination, uint16_t maskFormat, uint32_t itemSize) {
  XScreen *screen = nullptr;
  XStatus status = findPictureScreen(call, destination, &screen);
  if (!status.error && maskFormat)
    status = checkMaskFormat(call, maskFormat);
  if (status.error)
    return status;
  if ((call.length - call.row->protocol->fixedSize) % itemSize)
    return xFailed(BadLength, call.length);
  return forwardToScreens(call, screen);
}

XStatus onRenderComposite(XCall &call) { return drawOnPicture(call, r::Composite::dst, 0, 1); }
XStatus onRenderTrapezoids(XCall &call) {
  return drawOnPicture(call, r::Trapezoids::dst, r::Trapezoids::maskFormat, r::TRAPEZOID::size);
}
XStatus onRenderTriangles(XCall &call) {
  return drawOnPicture(call, r::Triangles::dst, r::Triangles::maskFormat, r::TRIANGLE::size);
}
XStatus onRenderTriStrip(XCall &call) {
  return drawOnPicture(call, r::TriStrip::dst, r::TriStrip::maskFormat, r::POINTFIX::size);
}
XStatus onRenderTriFan(XCall &call) {
  return drawOnPicture(call, r::TriFan::dst, r::TriFan::maskFormat, r::POINTFIX::size);
}
XStatus onRenderFillRectangles(XCall &call) {
  return drawOnPicture(call, r::FillRectangles::dst, 0, xproto::RECTANGLE::size);
}
XStatus onRenderAddTraps(XCall &call) { return forwardOnPicture(call, r::AddTraps::picture, r::TRAP::size); }
XStatus onRenderSetPictureTransform(XCall &call) {
  return forwardOnPicture(call, r::SetPictureTransform::picture);
}

XStatus onRenderSetPictureFilter(XCall &call) {
  namespace f = r::SetPictureFilter;
  uint32_t name = loadField<uint16_t>(call.request + f::filterLen);
  if (f::size + pad4(name) > call.length || (call.length - f::size - pad4(name)) % 4)
    return xFailed(BadLength, call.length);
  return forwardOnPicture(call, f::picture);
}

// ---- Glyph sets ----

// The glyph set's heads: those of its meta screen, or every head.
XStatus findGlyphSet(XCall &call, uint16_t offset, XGlyphSet **out) {
  uint32_t id = loadField<uint32_t>(call.request + offset);
  *out = findXGlyphSet(id);
  return *out ? xOK : xeError(call.request, renderBadGlyphSet, id);
}

XStatus onRenderCreateGlyphSet(XCall &call) {
  namespace f = r::CreateGlyphSet;
  uint32_t id = loadField<uint32_t>(call.request + f::gsid);
  uint32_t formatId = loadField<uint32_t>(call.request + f::format);
  if (isNewClientXidInvalid(call.client, id))
    return xFailed(BadIDChoice, id);
  XPictFormat *format = findXPictFormat(formatId);
  if (!format)
    return xeError(call.request, renderBadPictFormat, formatId);
  auto *set = static_cast<XGlyphSet *>(calloc(1, sizeof(XGlyphSet)));
  if (!set)
    return xFailed(BadAlloc, 12);
  set->screen = getScreenOfXPictFormat(format);
  set->format = format;
  if (!AddResource(id, resourceGlyphSet, set))
    return xFailed(BadAlloc, 12);
  return forwardToScreens(call, set->screen, id);
}

// The new id names the same glyph set: it is recorded as one more use.
XStatus onRenderReferenceGlyphSet(XCall &call) {
  namespace f = r::ReferenceGlyphSet;
  uint32_t id = loadField<uint32_t>(call.request + f::gsid);
  if (isNewClientXidInvalid(call.client, id))
    return xFailed(BadIDChoice, id);
  XGlyphSet *set;
  XStatus status = findGlyphSet(call, f::existing, &set);
  if (status.error)
    return status;
  // The use first: a registration that fails gives it back.
  set->extraUses++;
  if (!AddResource(id, resourceGlyphSet, set))
    return xFailed(BadAlloc, 12);
  return forwardToScreens(call, set->screen, id);
}

XStatus onRenderFreeGlyphSet(XCall &call) {
  XGlyphSet *set;
  XStatus status = findGlyphSet(call, r::FreeGlyphSet::glyphset, &set);
  if (status.error)
    return status;
  status = forwardToScreens(call, set->screen);
  FreeResource(loadField<uint32_t>(call.request + r::FreeGlyphSet::glyphset), 0);
  return status;
}

XStatus onRenderAddGlyphs(XCall &call) {
  namespace f = r::AddGlyphs;
  XGlyphSet *set;
  XStatus status = findGlyphSet(call, f::glyphset, &set);
  if (status.error)
    return status;
  uint64_t glyphs = loadField<uint32_t>(call.request + f::glyphsLen);
  if (f::size + glyphs * (4 + r::GLYPHINFO::size) > call.length)
    return xFailed(BadLength, call.length);
  return forwardToScreens(call, set->screen);
}

XStatus onRenderFreeGlyphs(XCall &call) {
  XGlyphSet *set;
  XStatus status = findGlyphSet(call, r::FreeGlyphs::glyphset, &set);
  if (status.error)
    return status;
  return forwardToScreens(call, set->screen);
}

// The glyph items of a CompositeGlyphs request of `glyphSize`-byte glyphs:
// `visit` sees the offset of each glyph set a switching item names. Items
// that do not fit wholly end the walk; the server judges them.
template <typename Visit>
void walkGlyphItems(const uint8_t *request, uint32_t length, uint32_t glyphSize, Visit visit) {
  constexpr uint32_t itemHead = 8, switchLength = 255;
  uint32_t at = r::CompositeGlyphs8::size;
  while (length - at > itemHead) {
    uint32_t count = request[at];
    if (count == switchLength) {
      if (at + itemHead + 4 > length)
        return;
      visit(at + itemHead);
      at += itemHead + 4;
    } else {
      at += itemHead + pad4(count * glyphSize);
      if (at > length)
        return;
    }
  }
}

XStatus compositeGlyphs(XCall &call, uint32_t glyphSize) {
  namespace f = r::CompositeGlyphs8;
  static_assert(r::CompositeGlyphs16::glyphset == f::glyphset && r::CompositeGlyphs32::dst == f::dst);
  XScreen *screen = nullptr;
  XStatus status = findPictureScreen(call, f::dst, &screen);
  if (!status.error)
    status = checkMaskFormat(call, f::maskFormat);
  XGlyphSet *set;
  if (!status.error)
    status = findGlyphSet(call, f::glyphset, &set);
  walkGlyphItems(call.request, call.length, glyphSize, [&](uint32_t offset) {
    uint32_t id = loadField<uint32_t>(call.request + offset);
    if (!status.error && !findXGlyphSet(id))
      status = xeError(call.request, renderBadGlyphSet, id);
  });
  if (status.error)
    return status;
  // The glyph sets the items switch to are the client's objects on each head too.
  return forwardToScreens(call, screen, 0, [&](uint8_t *copy, const XHead *head) {
    walkGlyphItems(copy, call.length, glyphSize, [&](uint32_t offset) {
      storeField<uint32_t>(copy + offset,
                           xid2server(loadField<uint32_t>(copy + offset), resourceExtensionObject, head));
    });
  });
}

XStatus onRenderCompositeGlyphs8(XCall &call) { return compositeGlyphs(call, 1); }
XStatus onRenderCompositeGlyphs16(XCall &call) { return compositeGlyphs(call, 2); }
XStatus onRenderCompositeGlyphs32(XCall &call) { return compositeGlyphs(call, 4); }

// ---- Solid fills and gradients ----

// Their stops and colours follow the fixed part: a stop is a 32-bit value,
// a colour four 16-bit channels, and the row's format converts neither.
XStatus createSource(XCall &call, uint16_t pictureOffset, uint16_t stopsOffset) {
  uint32_t id = loadField<uint32_t>(call.request + pictureOffset);
  if (stopsOffset) {
    uint32_t fixed = call.row->protocol->fixedSize;
    uint64_t stops = loadField<uint32_t>(call.request + stopsOffset);
    if (call.length - fixed != stops * (4 + r::COLOR::size))
      return xFailed(BadLength, call.length);
    if (call.client && call.client->decoder.swapped) {
      uint8_t *colours = call.request + fixed + 4 * stops;
      swapf("I", call.request + fixed, colours);
      swapf("S", colours, call.request + call.length);
    }
  }
  XPicture *picture = nullptr;
  XStatus status = newPicture(call, id, nullptr, &picture);
  if (status.error)
    return status;
  return forwardToScreens(call, nullptr, id);
}

XStatus onRenderCreateSolidFill(XCall &call) { return createSource(call, r::CreateSolidFill::picture, 0); }
XStatus onRenderCreateLinearGradient(XCall &call) {
  return createSource(call, r::CreateLinearGradient::picture, r::CreateLinearGradient::numStops);
}
XStatus onRenderCreateRadialGradient(XCall &call) {
  return createSource(call, r::CreateRadialGradient::picture, r::CreateRadialGradient::numStops);
}
XStatus onRenderCreateConicalGradient(XCall &call) {
  return createSource(call, r::CreateConicalGradient::picture, r::CreateConicalGradient::numStops);
}

// ---- Cursors ----

struct CursorCreation {
  ServerConnection *connection;
  uint32_t cursor;
};

void noteCursorCreation(Word context) {
  auto *creation = fromWord<CursorCreation>(context);
  keepXCreationRecord(creation->connection, creation->cursor);
}

// The cursor on every head of every meta screen. A head whose copy cannot
// be written ends it with BadAlloc; the copies made go again, and the record.
XStatus buildCursorOnHeads(XCall &call, XCursor *cursor) {
  const XRequestWriter &writer = call.connection->decoder.requestWriter;
  CursorCreation creation{call.connection, cursor->id};
  uint32_t made = 0;
  bool failed = false;
  for (XScreen *screen = displayContext->screens; screen && !failed; screen = screen->next)
    for (XHead *head = screen->heads; head && !failed; head = head->next, ++made)
      failed = !copyXCursor(cursor, call.client, writer, xid2server(cursor->id, resourceCursor, head), head,
                            {noteCursorCreation, toWord(&creation)});
  if (!failed)
    return xOK;
  made--;
  for (XScreen *screen = displayContext->screens; screen && made; screen = screen->next)
    for (XHead *head = screen->heads; head && made; head = head->next, --made)
      sendXFreeCursor(writer, xid2server(cursor->id, resourceCursor, head));
  FreeResource(cursor->id, 0);
  return xFailed(BadAlloc, 64);
}

// The picture's contents as a client image of its format's depth, read on
// the colour head: on the client's connection the picture is composited
// into a pixmap of the proxy's own (the picture's own pixmap may be gone
// already: the picture holds it on the server), which the master display
// reads once the server has done so.
uint8_t *readPictureImage(XCall &call, const XPicture *picture, uint16_t width, uint16_t height,
                          const XHead *head) {
  const XRequestWriter &writer = call.connection->decoder.requestWriter;
  uint8_t major = getXRenderMajorOpcode();
  auto depth = static_cast<uint8_t>(picture->format->depth);
  if (!head->display || !major || !width || !height)
    return nullptr;
  uint32_t pixmap = xid2server(fakeNewXid(call.client), resourceExtensionObject, head);
  uint32_t own = xid2server(fakeNewXid(call.client), resourceExtensionObject, head);
  bool written = sendXCreatePixmap(writer, pixmap, head->serverRoot, width, height, depth) &&
                 sendXRenderCreatePicture(writer, major, own, pixmap, pictureFormat2server(picture->format->id, head));
  namespace c = r::Composite;
  uint8_t *composite = written ? reserveXRequest(writer, major, c::opcode, c::size) : nullptr;
  if (composite) {
    composite[c::op] = 1; // Src: the picture's pixels as they are
    storeField<uint32_t>(composite + c::src, xid2server(picture->link.id, resourceExtensionObject, head));
    storeField<uint32_t>(composite + c::dst, own);
    storeField<uint16_t>(composite + c::width, width);
    storeField<uint16_t>(composite + c::height, height);
  }
  written = composite && sendXRenderFreePicture(writer, major, own);
  // What the client drew, and the copy, must be on the server before it is read.
  if (Error e = syncServerConnection(call.connection))
    logWarning("%s", e);
  XImage *image = nullptr;
  if (written) {
    ignoreXErrors(head->display);
    image = XGetImage(head->display, pixmap, 0, 0, width, height, AllPlanes, ZPixmap);
    unignoreXErrors();
  }
  sendXFreePixmap(writer, pixmap);
  if (!image) {
    logXHint("Picture 0x%x could not be read on %s", picture->link.id, head->displayName);
    return nullptr;
  }
  fasterXInitImage(image);
  bool owned = true;
  image = image2client(image, depth, &owned, head);
  XImage *client = image ? pointerImage2client(image, depth) : nullptr;
  return client ? reinterpret_cast<uint8_t *>(client->data) : nullptr;
}

XStatus onRenderCreateCursor(XCall &call) {
  namespace f = r::CreateCursor;
  uint32_t id = loadField<uint32_t>(call.request + f::cid);
  uint32_t source = loadField<uint32_t>(call.request + f::source);
  uint16_t hotX = loadField<uint16_t>(call.request + f::x), hotY = loadField<uint16_t>(call.request + f::y);
  if (isNewClientXidInvalid(call.client, id))
    return xFailed(BadIDChoice, id);
  XPicture *picture = findXPicture(source);
  if (!picture)
    return xeError(call.request, renderBadPicture, source);
  if (!picture->format)
    return xFailed(BadDrawable, 0);
  uint16_t width = picture->window ? static_cast<uint16_t>(picture->window->width) : picture->width;
  uint16_t height = picture->window ? static_cast<uint16_t>(picture->window->height) : picture->height;
  if (hotX > width || hotY > height)
    return xFailed(BadMatch, 0);
  XHead *head = picture->screen ? getXColorHead(picture->screen) : nullptr;
  if (!call.connection || !head)
    return xFailed(BadImplementation, 0, "no X server");
  // The picture is read once the server has drawn what the client sent
  // before: the wait after the copy must be for the copy alone.
  if (waitsForXServers(call))
    return xOK;
  uint8_t *bits = readPictureImage(call, picture, width, height, head);
  if (!bits)
    return xFailed(BadAlloc, 64);
  XCursor *cursor = newXCursor(id);
  if (!cursor) {
    free(bits);
    return xFailed(BadAlloc, 64);
  }
  PointerImage &image = cursor->image;
  image.width = width;
  image.height = height;
  image.depth = picture->format->depth;
  image.hotX = hotX < width ? hotX : width;
  image.hotY = hotY < height ? hotY : height;
  image.image = bits;
  image.pictureFormat = picture->format->id;
  return buildCursorOnHeads(call, cursor);
}

// Each frame is a cursor's image with its delay; the animation is built
// from the proxy's copies on every head.
XStatus onRenderCreateAnimCursor(XCall &call) {
  namespace f = r::CreateAnimCursor;
  namespace e = r::ANIMCURSORELT;
  uint32_t id = loadField<uint32_t>(call.request + f::cid);
  if ((call.length - f::size) % e::size)
    return xFailed(BadLength, call.length);
  uint32_t count = (call.length - f::size) / e::size;
  if (isNewClientXidInvalid(call.client, id))
    return xFailed(BadIDChoice, id);
  if (!count)
    return xFailed(BadValue, 0);
  if (count > xRenderMaxAnimCursorFrames)
    return xFailed(BadAlloc, count, "too many cursor frames");
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t frame = loadField<uint32_t>(call.request + f::size + i * e::size + e::cursor);
    const XCursor *cursor = findXCursor(frame);
    if (!cursor)
      return xFailed(BadCursor, frame);
    if (cursor->frameCount)
      return xFailed(BadMatch, frame, "animated frame");
  }
  if (!call.connection)
    return xFailed(BadImplementation, 0, "no X server");
  auto *frames = static_cast<PointerImage *>(calloc(count, sizeof(PointerImage)));
  bool copied = frames != nullptr;
  for (uint32_t i = 0; copied && i < count; ++i) {
    const uint8_t *element = call.request + f::size + i * e::size;
    copied = jixCopyPointerImage(&findXCursor(loadField<uint32_t>(element + e::cursor))->image, &frames[i]);
    if (copied)
      frames[i].delay = loadField<uint32_t>(element + e::delay);
  }
  XCursor *cursor = copied ? newXCursor(id) : nullptr;
  if (!cursor || !jixReplacePointerImage(&frames[0], &cursor->image)) {
    if (frames)
      jixFreePointerImages(frames, count);
    if (cursor)
      FreeResource(id, 0);
    return xFailed(BadAlloc, 64);
  }
  PointerImage *rest = count > 1 ? jixDuplicatePointerImages(frames + 1, count - 1) : nullptr;
  jixFreePointerImages(frames, count);
  if (count > 1 && !rest) {
    FreeResource(id, 0);
    return xFailed(BadAlloc, 64);
  }
  setXCursorFrames(cursor, rest, count - 1);
  return buildCursorOnHeads(call, cursor);
}

#define RENDER_ROW(request, function) {.protocol = &r::request::row, .handler = function, .module = "render"}

} // namespace

// Length rules beyond the rows' own are the handlers'.
const XRequestRow xRenderPictureRows[] = {
    RENDER_ROW(CreatePicture, onRenderCreatePicture),
    RENDER_ROW(ChangePicture, onRenderChangePicture),
    RENDER_ROW(SetPictureClipRectangles, onRenderSetPictureClipRectangles),
    RENDER_ROW(FreePicture, onRenderFreePicture),
    RENDER_ROW(Composite, onRenderComposite),
    RENDER_ROW(Trapezoids, onRenderTrapezoids),
    RENDER_ROW(Triangles, onRenderTriangles),
    RENDER_ROW(TriStrip, onRenderTriStrip),
    RENDER_ROW(TriFan, onRenderTriFan),
    RENDER_ROW(CreateGlyphSet, onRenderCreateGlyphSet),
    RENDER_ROW(ReferenceGlyphSet, onRenderReferenceGlyphSet),
    RENDER_ROW(FreeGlyphSet, onRenderFreeGlyphSet),
    RENDER_ROW(AddGlyphs, onRenderAddGlyphs),
    RENDER_ROW(FreeGlyphs, onRenderFreeGlyphs),
    RENDER_ROW(CompositeGlyphs8, onRenderCompositeGlyphs8),
    RENDER_ROW(CompositeGlyphs16, onRenderCompositeGlyphs16),
    RENDER_ROW(CompositeGlyphs32, onRenderCompositeGlyphs32),
    RENDER_ROW(FillRectangles, onRenderFillRectangles),
    RENDER_ROW(CreateCursor, onRenderCreateCursor),
    RENDER_ROW(SetPictureTransform, onRenderSetPictureTransform),
    RENDER_ROW(SetPictureFilter, onRenderSetPictureFilter),
    RENDER_ROW(CreateAnimCursor, onRenderCreateAnimCursor),
    RENDER_ROW(AddTraps, onRenderAddTraps),
    // Longer than its fixed part passes, as the servers take it.
    {.protocol = &r::CreateSolidFill::row, .handler = onRenderCreateSolidFill, .ownLengthCheck = true,
     .module = "render"},
    RENDER_ROW(CreateLinearGradient, onRenderCreateLinearGradient),
    RENDER_ROW(CreateRadialGradient, onRenderCreateRadialGradient),
    RENDER_ROW(CreateConicalGradient, onRenderCreateConicalGradient),
};
const size_t xRenderPictureRowCount = sizeof xRenderPictureRows / sizeof xRenderPictureRows[0];

#undef RENDER_ROW

void unreferenceXPicture(XPicture *picture) {
  if (picture->extraUses > 0) {
    picture->extraUses--;
    return;
  }
  if (picture->window)
    List<XPictureLink>::unlink(picture->window->pictures, &picture->link);
  free(picture);
}

void unuseXGlyphSet(XGlyphSet *set) {
  if (set->extraUses > 0) {
    set->extraUses--;
    return;
  }
  free(set);
}

void registerXRenderResourceTypes() {
  setResourceTypeFunctions(resourcePicture,
                           {freeResourceRecordAs<XPicture, unreferenceXPicture>, screenOfPicture});
  setResourceTypeFunctions(resourceGlyphSet, {freeResourceRecordAs<XGlyphSet, unuseXGlyphSet>, screenOfGlyphSet});
}
