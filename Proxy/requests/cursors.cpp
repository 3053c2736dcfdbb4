// Cursor requests. A cursor exists on every head of every meta screen, and
// the proxy builds each copy itself from the image it reads back, so that a
// head whose pointer is scaled shows the cursor at its own scale; glyph
// cursors reach the other heads as the client sent them.
#include "Proxy/requests/requests.h"

#include "Base/logging.h"
#include "Proxy/connections/clientio.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/colormap.h"
#include "Proxy/model/context.h"
#include "Proxy/model/cursor.h"
#include "Proxy/model/cursorheads.h"
#include "Proxy/model/font.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/requests/pixmaps.h"
#include "XToolkit/xfont.h"

#include <X11/X.h>
#include <X11/Xproto.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr char allChannels = DoRed | DoGreen | DoBlue;

XColor colourAt(const uint8_t *fields) {
  XColor colour{};
  colour.red = loadField<uint16_t>(fields);
  colour.green = loadField<uint16_t>(fields + 2);
  colour.blue = loadField<uint16_t>(fields + 4);
  colour.flags = allChannels;
  return colour;
}

struct Creation {
  ServerConnection *connection;
  uint32_t cursor;
};

// A core cursor's one frame; the image takes the bit blocks.
void setCoreImage(PointerImage &image, uint16_t width, uint16_t height, uint16_t hotX, uint16_t hotY,
                  uint8_t *bits, uint8_t *mask, const uint8_t *colours) {
  image.width = width;
  image.height = height;
  image.depth = 1;
  image.hotX = hotX;
  image.hotY = hotY;
  image.image = bits;
  image.mask = mask;
  image.foreground = colourAt(colours);
  image.background = colourAt(colours + 6);
}

void noteCreation(Word context) {
  auto *creation = fromWord<Creation>(context);
  keepXCreationRecord(creation->connection, creation->cursor);
}

// The new cursor on every head. With `asSent`, a head whose pointer is not
// scaled gets the client's request itself (the server draws the same
// cursor from the glyphs, in one request instead of a rebuilt image's
// ten). A head whose copy cannot be written ends it with BadAlloc: the
// copies made so far go again, after their creation on the same
// connection, and so does the record, so that the client may use the id
// again. A server that refuses its copy later takes the record too, as for
// any created object.
XStatus buildXCursorOnHeads(XCall &call, XCursor *cursor, bool asSent = false) {
  const XRequestWriter &writer = call.connection->decoder.requestWriter;
  Creation creation = {call.connection, cursor->id};
  uint32_t made = 0;
  bool failed = false;
  for (XScreen *screen = displayContext->screens; screen && !failed; screen = screen->next)
    for (XHead *head = screen->heads; head && !failed; head = head->next, ++made) {
      if (asSent && !isXHeadPointerScaled(head)) {
        failed = forwardXRequestToHead(call, head).error != 0;
        if (!failed)
          noteCreation(toWord(&creation));
        continue;
      }
      failed = !copyXCursor(cursor, call.client, writer, xid2server(cursor->id, resourceCursor, head), head,
                            {noteCreation, toWord(&creation)});
    }
  if (!failed)
    return xOK;
  made--; // the head that failed made none
  for (XScreen *screen = displayContext->screens; screen && made; screen = screen->next)
    for (XHead *head = screen->heads; head && made; head = head->next, --made)
      if (uint8_t *r = writer.function(writer.context, xproto::FreeCursor::opcode, 0, xproto::FreeCursor::size))
        storeField<uint32_t>(r + xproto::FreeCursor::cursor, xid2server(cursor->id, resourceCursor, head));
  FreeResource(cursor->id, 0);
  return xFailed(BadAlloc);
}

// Requests on an existing cursor go to every head of every meta screen.
XStatus forwardToEveryHead(XCall &call) {
  for (XScreen *screen = displayContext->screens; screen; screen = screen->next) {
    XStatus status = forwardXRequestToHeads(call, screen, false);
    if (status.error)
      return status;
  }
  return xOK;
}

XStatus onXCreateCursor(XCall &call) {
  namespace f = xproto::CreateCursor;
  const uint8_t *request = call.request;
  uint32_t id = loadField<uint32_t>(request + f::cid);
  uint32_t sourceId = loadField<uint32_t>(request + f::source);
  uint32_t maskId = loadField<uint32_t>(request + f::mask);
  uint16_t hotX = loadField<uint16_t>(request + f::x), hotY = loadField<uint16_t>(request + f::y);
  XPixmap *source = findXPixmap(sourceId);
  if (!source)
    return xFailed(BadPixmap, sourceId, "invalid src pixmap");
  // A hot spot on the far edge passes, as X.Org servers let it.
  if (source->depth != 1 || hotX > source->width || hotY > source->height)
    return xFailed(BadMatch, sourceId, "bad src pixmap usage");
  XPixmap *mask = maskId != None ? findXPixmap(maskId) : nullptr;
  if (maskId != None && !mask)
    return xFailed(BadPixmap, maskId, "invalid mask pixmap");
  if (mask && (mask->depth != 1 || mask->width != source->width || mask->height != source->height))
    return xFailed(BadMatch, maskId, "invalid mask pixmap usage");
  if (isNewClientXidInvalid(call.client, id))
    return xFailed(BadIDChoice, id);
  if (!call.connection || !source->screen)
    return xFailed(BadImplementation, 0, "no X server");
  // The pixmaps' contents must be on the server before they are read back.
  if (waitsForXServers(call))
    return xOK;
  XHead *head = getXColorHead(source->screen);
  if (!head)
    return xFailed(BadImplementation, 0, "no X server");
  uint8_t *bits = getXPointerPixmap(sourceId, source->width, source->height, source->depth, head);
  if (!bits)
    return xFailed(BadPixmap, sourceId, "source pixmap not readable");
  uint8_t *maskBits = bits;
  if (mask && mask != source) {
    XHead *maskHead = mask->screen ? getXColorHead(mask->screen) : nullptr;
    maskBits = maskHead ? getXPointerPixmap(maskId, mask->width, mask->height, mask->depth, maskHead) : nullptr;
    if (!maskBits)
      logUNE();
  } else if (!mask) {
    maskBits = nullptr;
  }
  XCursor *cursor = newXCursor(id);
  if (!cursor) {
    free(bits);
    if (maskBits != bits)
      free(maskBits);
    return xFailed(BadAlloc, 64);
  }
  static_assert(f::backRed == f::foreRed + 6);
  setCoreImage(cursor->image, source->width, source->height, hotX < source->width ? hotX : source->width,
               hotY < source->height ? hotY : source->height, bits, maskBits, request + f::foreRed);
  return buildXCursorOnHeads(call, cursor);
}

// A font's metrics for glyph cursors: kept on its record, or read for this
// once (*owned then true); null when the server answers none.
XFontStruct *fontMetrics(Display *display, XFont *font, uint32_t serverFont, bool *owned) {
  *owned = false;
  if (font->metrics)
    return font->metrics;
  XFontStruct *metrics = XQueryFont(display, serverFont);
  if (metrics)
    font->onServer = true; // answered: later glyphs of it need not wait
  *owned = metrics && !keepXFontMetrics(font, metrics);
  return metrics;
}

// The glyph cursor image of the request's characters, read through the
// first head's display, whose fonts are those of the head's font head.
// Null, with BadValue to send, when a glyph cannot be read.
const XGlyphImage *readXGlyphImage(const uint8_t *request, XFont *source, XFont *mask, const XHead *head,
                                   XGlyphImage *image) {
  namespace f = xproto::CreateGlyphCursor;
  const XHead *fontHead = head->fontHead ? head->fontHead : head;
  uint16_t sourceCharacter = loadField<uint16_t>(request + f::sourceChar);
  uint16_t maskCharacter = loadField<uint16_t>(request + f::maskChar);
  uint32_t serverSource = xid2server(source->id, resourceFont, fontHead);
  uint32_t serverMask = mask ? xid2server(mask->id, resourceFont, fontHead) : 0;
  bool sourceOwned = false, maskOwned = false;
  XFontStruct *sourceMetrics = fontMetrics(head->display, source, serverSource, &sourceOwned);
  XFontStruct *maskMetrics = mask == source ? sourceMetrics
                             : mask         ? fontMetrics(head->display, mask, serverMask, &maskOwned)
                                            : nullptr;
  int width = 0, height = 0, hotX = 0, hotY = 0;
  char *sourceBits = nullptr, *maskBits = nullptr;
  int read = sourceMetrics &&
             xGetGlyphCursorValues(head->display, serverSource, sourceMetrics, sourceCharacter, serverMask, maskMetrics,
                                   maskCharacter, &width, &height, &sourceBits, &maskBits, &hotX, &hotY);
  if (sourceOwned)
    XFreeFontInfo(nullptr, sourceMetrics, 1);
  if (maskOwned)
    XFreeFontInfo(nullptr, maskMetrics, 1);
  if (!read)
    return nullptr;
  // The server answered for both fonts: later glyphs of theirs need not
  // wait for the client's connection.
  source->onServer = true;
  if (mask)
    mask->onServer = true;
  *image = {static_cast<uint16_t>(width), static_cast<uint16_t>(height), static_cast<uint16_t>(hotX),
            static_cast<uint16_t>(hotY), reinterpret_cast<uint8_t *>(sourceBits),
            reinterpret_cast<uint8_t *>(maskBits)};
  if (keepXGlyphImage(source, sourceCharacter, mask, maskCharacter, *image))
    return findXGlyphImage(source, sourceCharacter, mask, maskCharacter);
  return image; // not kept: the caller's to hand on
}

XStatus onXCreateGlyphCursor(XCall &call) {
  namespace f = xproto::CreateGlyphCursor;
  const uint8_t *request = call.request;
  uint32_t id = loadField<uint32_t>(request + f::cid);
  uint32_t sourceFont = loadField<uint32_t>(request + f::sourceFont);
  uint32_t maskFont = loadField<uint32_t>(request + f::maskFont);
  XFont *source = findXFont(sourceFont);
  if (!source)
    return xFailed(BadFont, sourceFont);
  XFont *mask = maskFont != None ? findXFont(maskFont) : nullptr;
  if (maskFont != None && !mask)
    return xFailed(BadFont, maskFont);
  if (isNewClientXidInvalid(call.client, id))
    return xFailed(BadIDChoice, id);
  XScreen *screen = getFirstXScreen();
  XHead *head = screen ? screen->heads : nullptr;
  if (!call.connection || !head || !head->display)
    return xFailed(BadImplementation, 0, "no X server");
  XGlyphImage read{};
  const XGlyphImage *image = findXGlyphImage(source, loadField<uint16_t>(request + f::sourceChar), mask,
                                             loadField<uint16_t>(request + f::maskChar));
  bool taken = false; // the read image's blocks are the cursor's
  if (!image) {
    // The fonts were opened on the client's connection: until the server
    // has answered for them, they must exist before the head's display
    // asks for their glyphs.
    if ((!source->onServer || (mask && !mask->onServer)) && waitsForXServers(call))
      return xOK;
    image = readXGlyphImage(request, source, mask, head, &read);
    if (!image)
      return xFailed(BadValue, 0);
    taken = image == &read;
  }
  uint8_t *sourceBits = taken ? read.source : copyXGlyphBits(image->source, *image);
  uint8_t *maskBits = taken ? read.mask : copyXGlyphBits(image->mask, *image);
  XCursor *cursor = sourceBits && (maskBits || !image->mask) ? newXCursor(id) : nullptr;
  if (!cursor) {
    free(sourceBits);
    free(maskBits);
    return xFailed(BadAlloc, 64);
  }
  static_assert(f::backRed == f::foreRed + 6);
  setCoreImage(cursor->image, image->width, image->height, image->hotX, image->hotY, sourceBits, maskBits,
               request + f::foreRed);
  return buildXCursorOnHeads(call, cursor, true);
}

XStatus onXFreeCursor(XCall &call) {
  uint32_t id = loadField<uint32_t>(call.request + xproto::FreeCursor::cursor);
  if (!findXCursor(id))
    return xFailed(BadCursor, id);
  XStatus status = forwardToEveryHead(call);
  FreeResource(id, 0);
  return status;
}

XStatus onXRecolorCursor(XCall &call) {
  namespace f = xproto::RecolorCursor;
  uint32_t id = loadField<uint32_t>(call.request + f::cursor);
  XCursor *cursor = findXCursor(id);
  if (!cursor)
    return xFailed(BadCursor, id);
  static_assert(f::backRed == f::foreRed + 6);
  XColor foreground = colourAt(call.request + f::foreRed);
  XColor background = colourAt(call.request + f::backRed);
  for (uint32_t i = 0; i <= cursor->frameCount; ++i) {
    auto *frame = const_cast<PointerImage *>(getXCursorFrame(cursor, i));
    frame->foreground = foreground;
    frame->background = background;
  }
  return forwardToEveryHead(call);
}

const XRequestRow cursorRows[] = {
    {.protocol = &xproto::CreateCursor::row, .handler = onXCreateCursor},
    {.protocol = &xproto::CreateGlyphCursor::row, .handler = onXCreateGlyphCursor},
    {.protocol = &xproto::FreeCursor::row, .handler = onXFreeCursor},
    {.protocol = &xproto::RecolorCursor::row, .handler = onXRecolorCursor},
};

} // namespace

void registerXCursorRequests() { registerXCoreRows(cursorRows, sizeof cursorRows / sizeof cursorRows[0]); }
