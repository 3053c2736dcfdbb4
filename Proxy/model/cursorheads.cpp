#include "Proxy/model/cursorheads.h"

#include "Base/logging.h"
#include "Proxy/model/cursor.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/translateimage.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/wire/xbuilders.h"
#include "XToolkit/ximage.h"
#include "XToolkit/ximagescale.h"
#include "XToolkit/xtarget.h"

#include <X11/X.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// XDestroyImage, which a header of the proxy's own Region type cannot include.
void destroyImage(XImage *image) { image->f.destroy_image(image); }

bool isScaled(const XHead *head) { return head->pointerScaleX != 1.0 || head->pointerScaleY != 1.0; }

// A depth-1 image as one plane, written through the client's server
// connection: the GC's colours play no part.
bool sendPutBitmap(const XRequestWriter &writer, uint32_t pixmap, uint32_t gc, const XImage *image) {
  namespace f = xproto::PutImage;
  uint64_t bytes = static_cast<uint64_t>(image->bytes_per_line) * static_cast<uint64_t>(image->height);
  if (bytes > xBigRequestLimit)
    return false;
  uint32_t padded = (static_cast<uint32_t>(bytes) + 3) & ~3u;
  uint8_t *r = reserveXRequest(writer, f::opcode, XYPixmap, f::size + padded);
  if (!r)
    return false;
  storeField<uint32_t>(r + f::drawable, pixmap);
  storeField<uint32_t>(r + f::gc, gc);
  storeField<uint16_t>(r + f::width, static_cast<uint16_t>(image->width));
  storeField<uint16_t>(r + f::height, static_cast<uint16_t>(image->height));
  storeField<int16_t>(r + f::dstX, 0);
  storeField<int16_t>(r + f::dstY, 0);
  r[f::leftPad] = 0;
  r[f::depth] = 1;
  memcpy(r + f::size, image->data, static_cast<size_t>(bytes));
  memset(r + f::size + bytes, 0, padded - bytes);
  return true;
}

// A bit block of the image as the head's server takes it; none when memory
// runs out.
XImage *bitsForHead(uint8_t *bits, uint16_t width, uint16_t height, const XHead *head, bool *owned) {
  XImageFormat format = getXBitmapImageFormat();
  XImage wrapper;
  if (!initXImage(&wrapper, width, height, 0, reinterpret_cast<char *>(bits), &format))
    return nullptr;
  fasterXInitImage(&wrapper);
  *owned = false;
  XImage *image = pointerImage2server(&wrapper, true, owned, head);
  // The wrapper lives on this stack: only an image made for the head goes on.
  return image == &wrapper ? nullptr : image;
}

} // namespace

void hotspot2server(int32_t *x, int32_t *y, const XHead *head) {
  if (!isScaled(head))
    return;
  // nearbyint rounds halves to even in the default rounding mode.
  *x = static_cast<int32_t>(std::nearbyint(*x * head->pointerScaleX));
  *y = static_cast<int32_t>(std::nearbyint(*y * head->pointerScaleY));
}

XImage *pointerImage2server(XImage *image, bool convert, bool *owned, const XHead *head) {
  if (isScaled(head)) {
    if (XImage *scaled = scaleXImage(image, head->pointerScaleX, head->pointerScaleY)) {
      if (*owned)
        destroyImage(image);
      *owned = true;
      image = scaled;
    }
  }
  if (!convert)
    return image;
  XImage *converted = nullptr;
  if (head->display) {
    XImageFormat format = getXDisplayImageFormat(head->display, image->format,
                                                 static_cast<uint32_t>(image->depth), nullptr);
    converted = newXImage(&format, static_cast<uint32_t>(image->width),
                          static_cast<uint32_t>(image->height));
  }
  if (!converted) {
    logProblem(outOfMemoryError());
    if (*owned)
      destroyImage(image);
    *owned = false;
    return nullptr;
  }
  fasterXInitImage(converted);
  copyXImage(image, 0, 0, image->width, image->height, converted, 0, 0);
  if (*owned)
    destroyImage(image);
  *owned = true;
  return converted;
}

uint8_t *getXPointerPixmap(uint32_t pixmap, uint16_t width, uint16_t height, uint32_t depth,
                           const XHead *head) {
  Display *display = head->display;
  if (!display || !width || !height)
    return nullptr;
  ignoreXErrors(display);
  XImage *image = XGetImage(display, xid2server(pixmap, resourcePixmap, head), 0, 0, width, height,
                            AllPlanes, ZPixmap);
  unignoreXErrors();
  if (!image) {
    logXHint("XGetImage(display=%s pixmap=0x%x) failed", head->displayName, pixmap);
    return nullptr;
  }
  fasterXInitImage(image);
  bool owned = true;
  image = image2client(image, depth, &owned, head);
  XImage *client = image ? pointerImage2client(image, depth) : nullptr;
  return client ? reinterpret_cast<uint8_t *>(client->data) : nullptr;
}

bool copyXCursor(const XCursor *cursor, XClient *client, const XRequestWriter &writer,
                 uint32_t serverCursor, const XHead *head, XCursorCreated created) {
  const PointerImage *image = &cursor->image;
  if (cursor->frameCount || image->depth != 1 || image->pictureFormat) {
    logWarning("RENDER and animated cursors are not built on the heads yet (cursor 0x%x)", cursor->id);
    return false;
  }
  // A side of 0 counts as 1: the server makes no empty pixmap.
  uint16_t width = image->width ? image->width : 1;
  uint16_t height = image->height ? image->height : 1;
  size_t size = static_cast<size_t>((width + 7) / 8) * height;
  auto *blank = static_cast<uint8_t *>(calloc(size, 1));
  auto bitsOf = [&](uint8_t *bits) { return image->width && image->height ? bits : blank; };
  bool sourceOwned = false, maskOwned = false;
  XImage *source = blank && image->image ? bitsForHead(bitsOf(image->image), width, height, head, &sourceOwned)
                                         : nullptr;
  bool maskIsSource = image->mask == image->image;
  XImage *mask = blank && image->mask && !maskIsSource
                     ? bitsForHead(bitsOf(image->mask), width, height, head, &maskOwned)
                     : nullptr;
  bool ok = source && (!image->mask || maskIsSource || mask);
  if (ok) {
    int32_t hotX = image->hotX, hotY = image->hotY;
    hotspot2server(&hotX, &hotY, head);
    // Rounding must not carry the hot spot out of the scaled image.
    hotX = hotX < source->width ? hotX : source->width;
    hotY = hotY < source->height ? hotY : source->height;
    uint32_t root = head->serverRoot;
    uint32_t pixmap = xid2server(fakeNewXid(client), resourceExtensionObject, head);
    uint32_t maskPixmap = mask ? xid2server(fakeNewXid(client), resourceExtensionObject, head) : 0;
    uint32_t gc = xid2server(fakeNewXid(client), resourceExtensionObject, head);
    auto w = static_cast<uint16_t>(source->width), h = static_cast<uint16_t>(source->height);
    const XColor &fore = image->foreground, &back = image->background;
    ok = sendXCreatePixmap(writer, pixmap, root, w, h, 1) && sendXCreateGC(writer, gc, pixmap, 0, {}) &&
         sendPutBitmap(writer, pixmap, gc, source) &&
         (!mask || (sendXCreatePixmap(writer, maskPixmap, root, w, h, 1) &&
                    sendPutBitmap(writer, maskPixmap, gc, mask))) &&
         sendXCreateCursor(writer, serverCursor, pixmap, maskIsSource && image->mask ? pixmap : maskPixmap,
                           static_cast<uint16_t>(hotX), static_cast<uint16_t>(hotY), fore.red,
                           fore.green, fore.blue, back.red, back.green, back.blue) &&
         (!created.function || (created.function(created.context), true)) &&
         sendXFreeGC(writer, gc) && sendXFreePixmap(writer, pixmap) &&
         (!mask || sendXFreePixmap(writer, maskPixmap));
  }
  if (sourceOwned)
    destroyImage(source);
  if (maskOwned)
    destroyImage(mask);
  free(blank);
  return ok;
}

uint32_t createTemporaryXCursor(const XCursor *cursor, XClient *client, const XRequestWriter &writer,
                                const XHead *head) {
  uint32_t id = fakeNewXid(client);
  if (!id)
    return 0;
  uint32_t serverCursor = xid2server(id, resourceExtensionObject, head);
  // A cursor that was made is freed by the caller even when a later
  // request of the copy could not be written.
  bool made = false;
  XCursorCreated created{[](Word context) { *fromWord<bool>(context) = true; }, toWord(&made)};
  copyXCursor(cursor, client, writer, serverCursor, head, created);
  return made ? serverCursor : 0;
}
