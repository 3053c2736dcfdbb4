#include "Proxy/model/cursorheads.h"

#include "Base/logging.h"
#include "Proxy/model/cursor.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/translateimage.h"
#include "Proxy/model/upcalls.h"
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

// A core cursor's frame: source and mask bitmaps, the cursor made of them.
bool copyXCoreFrame(const PointerImage *image, XClient *client, const XRequestWriter &writer,
                    uint32_t serverCursor, const XHead *head, XCursorCreated created) {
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

// The RENDER major opcode and the head's picture format of a frame; false
// when RENDER is not offered.
bool renderOfHead(const PointerImage *image, const XHead *head, uint8_t *major, uint32_t *format) {
  *major = upcalls.renderMajorOpcode ? upcalls.renderMajorOpcode() : 0;
  *format = upcalls.pictureFormat2server && image->pictureFormat
                ? upcalls.pictureFormat2server(image->pictureFormat, head)
                : 0;
  return *major && *format;
}

// One frame of a RENDER cursor on the head under `serverCursor`: its image
// in a pixmap of its depth, a picture of the head's format on it, the
// cursor made from the picture; the pixmap, GC and picture go again.
bool copyXRenderFrame(const PointerImage *image, XClient *client, const XRequestWriter &writer,
                      uint32_t serverCursor, const XHead *head, XCursorCreated created) {
  uint8_t major;
  uint32_t format;
  if (!image->image || !image->width || !image->height || !head->display ||
      !renderOfHead(image, head, &major, &format)) {
    logXHint("RENDER cursor 0x%x has no image or no picture format on head %s", serverCursor, head->name);
    return false;
  }
  XImageFormat layout = image->depth == 1 ? getXBitmapImageFormat() : getXPixmapImageFormat(image->depth);
  XImage wrapper;
  if (!initXImage(&wrapper, image->width, image->height, 0, reinterpret_cast<char *>(image->image), &layout))
    return false;
  fasterXInitImage(&wrapper);
  bool owned = false;
  XImage *ready = pointerImage2server(&wrapper, true, &owned, head);
  if (!ready || ready == &wrapper)
    return false;
  int32_t hotX = image->hotX, hotY = image->hotY;
  hotspot2server(&hotX, &hotY, head);
  hotX = hotX < ready->width ? hotX : ready->width;
  hotY = hotY < ready->height ? hotY : ready->height;
  uint32_t pixmap = xid2server(fakeNewXid(client), resourceExtensionObject, head);
  uint32_t gc = xid2server(fakeNewXid(client), resourceExtensionObject, head);
  uint32_t picture = xid2server(fakeNewXid(client), resourceExtensionObject, head);
  auto w = static_cast<uint16_t>(ready->width), h = static_cast<uint16_t>(ready->height);
  auto depth = static_cast<uint8_t>(image->depth);
  XPutImageData data{static_cast<uint8_t>(ZPixmap), depth, 0, w, h,
                     static_cast<uint32_t>(ready->bits_per_pixel), static_cast<uint32_t>(ready->bitmap_pad),
                     static_cast<uint32_t>(ready->bytes_per_line), 1,
                     reinterpret_cast<const uint8_t *>(ready->data)};
  if (depth == 1) {
    data.format = XYPixmap;
    data.bitsPerPixel = 1;
  }
  uint32_t maxRequest = static_cast<uint32_t>(XMaxRequestSize(head->display)) * 4u;
  bool ok = sendXCreatePixmap(writer, pixmap, head->serverRoot, w, h, depth) &&
            sendXCreateGC(writer, gc, pixmap, 0, {}) && sendXPutXImage(writer, pixmap, gc, data, 0, 0, maxRequest) &&
            sendXRenderCreatePicture(writer, major, picture, pixmap, format) && sendXFreeGC(writer, gc) &&
            sendXFreePixmap(writer, pixmap) &&
            sendXRenderCreateCursor(writer, major, serverCursor, picture, static_cast<uint16_t>(hotX),
                                    static_cast<uint16_t>(hotY)) &&
            (!created.function || (created.function(created.context), true)) &&
            sendXRenderFreePicture(writer, major, picture);
  if (owned)
    destroyImage(ready);
  return ok;
}

// An animated cursor: each frame as a cursor of its own under a fresh id,
// the animation of them under `serverCursor`, then the frames' cursors go
// (the animation holds them on the server).
bool copyXAnimatedCursor(const XCursor *cursor, XClient *client, const XRequestWriter &writer,
                         uint32_t serverCursor, const XHead *head, XCursorCreated created) {
  uint32_t count = cursor->frameCount + 1;
  if (count > maxXCursorFrames) {
    logWarning("Animated cursor 0x%x has %u frames, more than %u", cursor->id, count, maxXCursorFrames);
    return false;
  }
  uint8_t major = upcalls.renderMajorOpcode ? upcalls.renderMajorOpcode() : 0;
  uint32_t *cursors = static_cast<uint32_t *>(calloc(count, sizeof(uint32_t)));
  uint32_t *delays = static_cast<uint32_t *>(calloc(count, sizeof(uint32_t)));
  bool ok = major && cursors && delays;
  uint32_t made = 0;
  for (; ok && made < count; ++made) {
    const PointerImage *frame = getXCursorFrame(cursor, made);
    cursors[made] = xid2server(fakeNewXid(client), resourceExtensionObject, head);
    delays[made] = frame->delay;
    ok = frame->depth == 1 && !frame->pictureFormat
             ? copyXCoreFrame(frame, client, writer, cursors[made], head, {})
             : copyXRenderFrame(frame, client, writer, cursors[made], head, {});
  }
  if (ok)
    ok = sendXRenderCreateAnimCursor(writer, major, serverCursor, cursors, delays, count) &&
         (!created.function || (created.function(created.context), true));
  for (uint32_t i = 0; i < made; ++i)
    ok = sendXFreeCursor(writer, cursors[i]) && ok;
  free(cursors);
  free(delays);
  return ok;
}

} // namespace

bool isXHeadPointerScaled(const XHead *head) { return head->pointerScaleX != 1.0 || head->pointerScaleY != 1.0; }

void hotspot2server(int32_t *x, int32_t *y, const XHead *head) {
  if (!isXHeadPointerScaled(head))
    return;
  // nearbyint rounds halves to even in the default rounding mode.
  *x = static_cast<int32_t>(std::nearbyint(*x * head->pointerScaleX));
  *y = static_cast<int32_t>(std::nearbyint(*y * head->pointerScaleY));
}

XImage *pointerImage2server(XImage *image, bool convert, bool *owned, const XHead *head) {
  if (isXHeadPointerScaled(head)) {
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
  if (cursor->frameCount)
    return copyXAnimatedCursor(cursor, client, writer, serverCursor, head, created);
  if (image->depth != 1 || image->pictureFormat)
    return copyXRenderFrame(image, client, writer, serverCursor, head, created);
  return copyXCoreFrame(image, client, writer, serverCursor, head, created);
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
