// PutImage and GetImage. Images go to every head of their drawable's meta
// screen as the client sent them, but for heads that serve the drawable's
// visual with another (an emulated visual, other channel masks or depth):
// those get a copy converted for them, cut into requests the server takes.
// A GetImage that one head can answer unconverted is forwarded to it; a
// rectangle spread over several heads, or one a head must convert, is read
// in parts into one client image that the parts share.
//
// Ownership: a GetImage's parts (XGetImagePart) are the reply records of
// their requests on the client's server connection, which releases them
// after their replies (or with itself); the shared client image goes with
// its last part. Converted PutImage copies are freed as soon as they are written.
// Main thread only.
#include "Proxy/requests/requests.h"

#include "Base/base.h"
#include "Base/logging.h"
#include "Proxy/model/xclient.h"
#include "Proxy/connections/responsepacket.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/context.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/translate.h"
#include "Proxy/model/translateimage.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xserver.h"
#include "Proxy/requests/drawing.h"
#include "Proxy/requests/gcs.h"
#include "Proxy/requests/images.h"
#include "Proxy/requests/pixmaps.h"
#include "Proxy/wire/xbuilders.h"
#include "XToolkit/ximage.h"

#include <X11/X.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>

#include <bit>
#include <cstdlib>
#include <cstring>

namespace {

// The GetImage reply the proxy composes from the heads' parts, on the
// fixed part of the last part's reply (already the client's: its sequence
// and visual).
bool sendXGetImageReply(XClient *client, const uint8_t *last, uint8_t depth, const uint8_t *data,
                        uint32_t length) {
  namespace f = xproto::GetImageReply;
  if (!client || length > 0xfffffff0u - f::size)
    return false;
  uint32_t size = f::size + ((length + 3) & ~3u);
  auto *reply = static_cast<uint8_t *>(mallocTemp(size));
  if (!reply)
    return false;
  memset(reply, 0, size);
  memcpy(reply, last, f::size);
  reply[f::depth] = depth;
  if (length)
    memcpy(reply + f::size, data, length);
  sendReplyToXClient(reply, size, getXReplySwapFormat(&xproto::GetImage::row), client);
  freeTemp(reply);
  return true;
}

// The client image that the parts of one GetImage fill, in the layout the
// client is answered in.
struct XSharedClientImage {
  XClientImage image;
  uint32_t size;
  uint32_t partsPending; // replies still expected
  uint32_t useCount;     // parts holding it, and the handler while it makes them
};

struct XGetImagePart {
  XSharedClientImage *image; // none: the head's reply goes on as it is
  XHead *head;
  uint32_t drawable; // the client's id, for the visual it has
  // The drawable's visual where the head serves it with another, so that
  // the head's pixels are converted back; none where they are not.
  const XVisual *visual;
  uint32_t partWidth, partHeight; // 0 x 0: the reply's data is not the client's
  int32_t x, y;                   // where the part lies in the client's image
};

void releaseSharedClientImage(XSharedClientImage *image) {
  if (image && --image->useCount == 0) {
    free(image->image.data);
    free(image);
  }
}

void releaseXGetImagePart(XGetImagePart &part) { releaseSharedClientImage(part.image); }

Display *masterDisplayOf(const XScreen *screen) {
  return screen && screen->heads ? screen->heads->display : nullptr;
}

// The layout the real server uses for a format (XYBitmap as one plane of
// XYPixmap) and depth; an XYPixmap of `planes` planes has that depth.
XImageFormat serverLayout(Display *display, uint32_t format, uint32_t depth) {
  return getXDisplayImageFormat(display, format == ZPixmap ? ZPixmap : XYPixmap, depth, nullptr);
}

void destroyImage(XImage *image) { image->f.destroy_image(image); }

XStatus onXPutImage(XCall &call) {
  namespace f = xproto::PutImage;
  const uint8_t *request = call.request;
  uint8_t format = request[f::format];
  uint32_t drawable = loadField<uint32_t>(request + f::drawable);
  uint32_t gcId = loadField<uint32_t>(request + f::gc);
  uint32_t width = loadField<uint16_t>(request + f::width);
  uint32_t height = loadField<uint16_t>(request + f::height);
  auto x = static_cast<int16_t>(loadField<uint16_t>(request + f::dstX));
  auto y = static_cast<int16_t>(loadField<uint16_t>(request + f::dstY));
  uint8_t leftPad = request[f::leftPad], depth = request[f::depth];
  // In the order the sample server checks them.
  XScreen *screen;
  uint32_t drawableDepth;
  XVisual *visual;
  if (!getXDrawableFacts(drawable, &screen, &drawableDepth, &visual))
    return xFailed(BadDrawable, drawable);
  XGC *gc = findXGC(gcId);
  if (!gc)
    return xFailed(BadGC, gcId);
  if (gc->depth != drawableDepth || gc->screen != screen)
    return xFailed(BadMatch, 0);
  Display *display = masterDisplayOf(screen);
  if (!display || !call.connection)
    return xFailed(BadImplementation, 0, "no X server");
  uint32_t bitmapPad = static_cast<uint32_t>(BitmapPad(display));
  if (format == XYBitmap ? depth != 1 || leftPad >= bitmapPad
      : format == XYPixmap ? depth != drawableDepth || leftPad >= bitmapPad
      : format == ZPixmap  ? depth != drawableDepth || leftPad != 0
                           : false)
    return xFailed(BadMatch, depth, "invalid depth");
  if (format > ZPixmap)
    return xFailed(BadValue, format, "invalid format");
  XImageFormat layout = serverLayout(display, format, format == XYBitmap ? 1 : depth);
  uint32_t bytesPerLine = 0;
  size_t size = 0;
  if (!getXImageDataSize(&layout, width + leftPad, height, 0, &bytesPerLine, &size) ||
      call.length != f::size + ((size + 3) & ~size_t{3}))
    return xFailed(BadLength, call.length);
  Rect area = {x, y, width, height};
  XWindow *window = findXWindow(drawable);
  // The request's data as an image, made when the first head needs a
  // converted copy.
  XImage client{};
  bool described = false;
  for (XHead *head = screen->heads; head; head = head->next) {
    if (isXHeadSkippedForDrawing(head, window, &area))
      continue;
    if (!width || !height || !isXImageToConvert(depth, visual, head)) {
      // A large image without left pad goes to a server that shares memory
      // through a segment, its bytes never through the socket.
      if (width && height && !leftPad && upcalls.shmPutImage &&
          upcalls.shmPutImage(call.client, head, drawable, gcId, x, y, static_cast<uint16_t>(width),
                              static_cast<uint16_t>(height), depth, format, request + f::size, size, true))
        continue;
      XStatus status;
      if (!writeXRequestForHead(call, head, &status))
        return status;
      continue;
    }
    if (!described) {
      XImageFormat whole = serverLayout(display, format, depth);
      if (!initXImage(&client, width, height, leftPad,
                      reinterpret_cast<char *>(const_cast<uint8_t *>(request + f::size)), &whole))
        return xFailed(BadAlloc, 0);
      described = true;
    }
    XImage *converted = image2server(&client, visual, head, width, height);
    if (!converted)
      return xFailed(BadAlloc, 0);
    bool sent = sendXImage(call.connection, head, drawable, gcId, converted, x, y);
    if (converted != &client)
      destroyImage(converted);
    if (!sent)
      return xFailed(BadAlloc, 0);
  }
  return xOK;
}

// The head whose logical rectangle holds the whole rectangle, first in
// head order.
XHead *findBestXHeadForRectangle(const XScreen *screen, const Rect *rect) {
  for (XHead *head = screen->heads; head; head = head->next)
    if (rectangleInRectangle(rect, &head->logicalRect))
      return head;
  return nullptr;
}

// A part of a GetImage; it joins the shared image when there is one.
XGetImagePart newXGetImagePart(XSharedClientImage *image, XHead *head, uint32_t drawable,
                               const XVisual *visual, int32_t x, int32_t y, uint32_t width,
                               uint32_t height) {
  if (image) {
    image->useCount++;
    image->partsPending++;
  }
  return {image, head, drawable, needXPixelConversion(visual, head) ? visual : nullptr,
          width, height, x, y};
}

// The part becomes the record of the request just written for it.
XStatus keepXGetImagePart(XCall &call, XGetImagePart part) {
  if (keepXReplyRecord(call.connection, part.head, part, releaseXGetImagePart))
    return xOK;
  releaseXGetImagePart(part);
  return xFailed(BadAlloc, 0);
}

// A zero-filled client image that the caller holds one use of.
XSharedClientImage *newXSharedClientImage(Display *display, uint8_t format, uint8_t depth,
                                          uint32_t planeMask, uint32_t width, uint32_t height) {
  uint32_t planes = 1;
  if (format == XYPixmap)
    planes = static_cast<uint32_t>(std::popcount(depth >= 32 ? planeMask : planeMask & ((1u << depth) - 1)));
  auto *shared = static_cast<XSharedClientImage *>(calloc(1, sizeof(XSharedClientImage)));
  if (!shared)
    return nullptr;
  XClientImage &image = shared->image;
  image.layout = serverLayout(display, format, format == XYPixmap ? planes : depth);
  if (!planes)
    image.layout.depth = 0; // no plane of the mask lies within the depth: no data
  uint32_t bytesPerLine;
  size_t size = 0;
  if ((planes && !getXImageDataSize(&image.layout, width, height, 0, &bytesPerLine, &size)) ||
      size > 0xfffffff0u - 32) {
    free(shared);
    return nullptr;
  }
  image.data = static_cast<uint8_t *>(calloc(1, size + 1));
  if (!image.data) {
    free(shared);
    return nullptr;
  }
  shared->size = static_cast<uint32_t>(size);
  image.width = width;
  image.height = height;
  image.depth = depth;
  image.planeMask = planeMask;
  shared->useCount = 1;
  return shared;
}

// Writes a GetImage of one rectangle for the head and queues its part. A
// part the head converts asks for every plane as a ZPixmap: the client's
// planes are taken from the converted pixels.
XStatus askXHead(XCall &call, XHead *head, XGetImagePart part, int32_t x, int32_t y,
                 uint32_t width, uint32_t height, const XVisual *visual) {
  namespace f = xproto::GetImage;
  uint8_t copy[f::size];
  memcpy(copy, call.request, f::size);
  storeField<uint16_t>(copy + f::x, static_cast<uint16_t>(x));
  storeField<uint16_t>(copy + f::y, static_cast<uint16_t>(y));
  storeField<uint16_t>(copy + f::width, static_cast<uint16_t>(width));
  storeField<uint16_t>(copy + f::height, static_cast<uint16_t>(height));
  uint32_t planeMask = loadField<uint32_t>(call.request + f::planeMask);
  if (part.visual) {
    copy[f::format] = ZPixmap;
    storeField<uint32_t>(copy + f::planeMask, 0xffffffffu); // every plane
  } else {
    storeField<uint32_t>(copy + f::planeMask, planeMask2server(planeMask, visual, head));
  }
  XStatus status;
  syncRendererForGetImage(head->rendererConnection, true);
  if (!writeXRequestForHead(call, head, &status, copy, f::size)) {
    releaseXGetImagePart(part);
    return status;
  }
  status = keepXGetImagePart(call, part);
  // The reply may come while the servers are awaited: it finds its part.
  syncRendererForGetImage(head->rendererConnection, false);
  return status;
}

// Cuts out of the region what a head shows: the extents of their
// intersection, taken away from the region so that heads that overlap are
// not asked twice for the same pixels. False when the head shows none of
// it (or memory for the boxes is short: the rest then stays zero-filled).
bool takeXHeadPartOfRegion(Region *region, const XHead *head, Rect *part) {
  const Rect &r = head->logicalRect;
  Region *on = newRegionByRect(r.x, r.y, static_cast<int>(r.width), static_cast<int>(r.height));
  bool taken = on && intersectRegion(on, on, region) && !isRegionEmpty(on);
  if (taken) {
    int x, y, width, height;
    getRegionExtentRectangle(on, &x, &y, &width, &height);
    *part = {x, y, static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
    subtractRectangleFromRegion(region, region, x, y, width, height);
  }
  if (on)
    endRegion(on);
  return taken;
}

XStatus onXGetImage(XCall &call) {
  namespace f = xproto::GetImage;
  const uint8_t *request = call.request;
  uint8_t format = request[f::format];
  uint32_t drawable = loadField<uint32_t>(request + f::drawable);
  int32_t x = static_cast<int16_t>(loadField<uint16_t>(request + f::x));
  int32_t y = static_cast<int16_t>(loadField<uint16_t>(request + f::y));
  uint32_t width = loadField<uint16_t>(request + f::width);
  uint32_t height = loadField<uint16_t>(request + f::height);
  uint32_t planeMask = loadField<uint32_t>(request + f::planeMask);
  if (format != XYPixmap && format != ZPixmap)
    return xFailed(BadValue, format, "invalid pixmap format");
  XScreen *screen;
  uint32_t depth;
  XVisual *visual;
  if (!getXDrawableFacts(drawable, &screen, &depth, &visual))
    return xFailed(BadDrawable, drawable);
  XWindow *window = findXWindow(drawable);
  XPixmap *pixmap = window ? nullptr : findXPixmap(drawable);
  bool valid = window ? isGetImageGeometryValid(drawable, x, y, width, height) || !width || !height
                      : x >= 0 && y >= 0 && x + int64_t{width} <= pixmap->width &&
                            y + int64_t{height} <= pixmap->height;
  if (!valid)
    return xFailed(BadMatch, drawable, "invalid dimensions");
  Display *display = masterDisplayOf(screen);
  if (!display || !call.connection)
    return xFailed(BadImplementation, 0, "no X server");
  Rect rect = {x, y, width, height};
  if (window) {
    rect.x += window->x;
    rect.y += window->y;
  }
  XHead *single = window ? findBestXHeadForRectangle(screen, &rect) : screen->heads;
  if (!width || !height) {
    // The server judges an empty rectangle; the client is answered with the
    // drawable's depth, whatever depth the head serves it with, and no data.
    single = single ? single : screen->heads;
    XSharedClientImage *empty = newXSharedClientImage(display, format, static_cast<uint8_t>(depth),
                                                      planeMask, 0, 0);
    if (!empty)
      return xFailed(BadAlloc, 0);
    XStatus status = askXHead(call, single, newXGetImagePart(empty, single, drawable, nullptr, 0, 0, 0, 0),
                              x, y, width, height, visual);
    releaseSharedClientImage(empty);
    return status;
  }
  XSharedClientImage *image = nullptr;
  if (!single || needXPixelConversion(visual, single)) {
    image = newXSharedClientImage(display, format, static_cast<uint8_t>(depth), planeMask, width,
                                  height);
    if (!image)
      return xFailed(BadAlloc, 0);
  }
  XStatus status = xOK;
  if (single) {
    status = askXHead(call, single,
                      newXGetImagePart(image, single, drawable, visual, 0, 0, width, height), x, y,
                      width, height, visual);
    releaseSharedClientImage(image);
    return status;
  }
  Region *left = newRegionByRect(rect.x, rect.y, static_cast<int>(rect.width), static_cast<int>(rect.height));
  if (!left) {
    releaseSharedClientImage(image);
    return xFailed(BadAlloc, 0);
  }
  for (XHead *head = screen->heads; head && !status.error; head = head->next) {
    Rect piece;
    if (!takeXHeadPartOfRegion(left, head, &piece))
      continue;
    int32_t px = piece.x - window->x, py = piece.y - window->y;
    status = askXHead(call, head,
                      newXGetImagePart(image, head, drawable, visual, px - x, py - y, piece.width,
                                       piece.height),
                      px, py, piece.width, piece.height, visual);
  }
  endRegion(left);
  if (!status.error && image->partsPending == 0) {
    // No head shows any of it: a 1 x 1 read of a head's own root brings a
    // reply whose place the zero-filled image of the full size takes.
    XHead *head = screen->heads;
    XGetImagePart part = newXGetImagePart(image, head, drawable, nullptr, 0, 0, 0, 0);
    if (!sendXGetImage(call.connection->decoder.requestWriter, format,
                       xid2server(0, resourceRealRoot, head), 0, 0, 1, 1,
                       planeMask2server(planeMask, visual, head))) {
      releaseXGetImagePart(part);
      status = xFailed(BadAlloc, 0);
    } else {
      status = keepXGetImagePart(call, part);
    }
  }
  releaseSharedClientImage(image);
  return status;
}

// Puts a part's reply into the shared image: converted back where the head
// serves the drawable's visual with another, else as the head gave it. A
// reply whose depth or length does not fit what was asked is refused
// before a byte of it is copied.
bool fillXImagePart(XClientImage *image, const XGetImagePart *part, uint8_t depth, uint8_t *data,
                    uint32_t length) {
  if (!part->partWidth && !part->partHeight)
    return true;
  if (!part->visual)
    return depth == image->depth &&
           (!image->layout.depth ||
            placeXImageData(image, data, length, part->partWidth, part->partHeight, part->x, part->y));
  const XVisual *served = needXPixelConversion(part->visual, part->head);
  return served && depth == serverDepthOf(served) &&
         getImage2client(part->head, data, length, part->partWidth, part->partHeight, ZPixmap, depth,
                         image, part->x, part->y, part->visual);
}

XStatus onXReplyGetImage(XResponseCall &call) {
  namespace f = xproto::GetImageReply;
  uint8_t *reply = call.message;
  uint32_t length = call.length;
  const XGetImagePart *part = findXReplyRecord<XGetImagePart>(call);
  if (!part)
    return xOK; // a reply nobody asked for
  uint32_t visualId = loadField<uint32_t>(reply + f::visual);
  if (visualId)
    visualId = visualOfXObject2client(part->drawable, visualId, call.server, part->head);
  storeField<uint32_t>(reply + f::visual, visualId);
  const char *format = getXReplySwapFormat(&xproto::GetImage::row);
  XSharedClientImage *image = part->image;
  if (!image) {
    forwardXReply(call, reply, length, format);
    return xOK;
  }
  if (!fillXImagePart(&image->image, part, reply[f::depth], reply + f::size, length - f::size)) {
    logWarning("GetImage part of %ux%u from %s does not fit its request", part->partWidth,
               part->partHeight, describeXHead(part->head));
    image->partsPending = 0x80000000u; // the client is answered now, never again
    return xFailed(BadAlloc, 0);
  }
  if (--image->partsPending == 0 && call.client &&
      !sendXGetImageReply(call.client, reply, static_cast<uint8_t>(image->image.depth), image->image.data,
                          image->size))
    return xFailed(BadAlloc, 0);
  return xOK;
}

const XRequestRow imageRows[] = {
    {.protocol = &xproto::PutImage::row, .handler = onXPutImage, .ownLengthCheck = true},
    {.protocol = &xproto::GetImage::row, .handler = onXGetImage, .reply = onXReplyGetImage},
};

} // namespace

bool sendXImage(ServerConnection *connection, const XHead *head, uint32_t drawable, uint32_t gc,
                const XImage *image, int16_t x, int16_t y) {
  // Through shared memory where the image's rows are as the server lays
  // them out for its size.
  if (upcalls.shmPutImage && !image->xoffset && image->width > 0 && image->height > 0) {
    XImageFormat layout = getXImageFormat(image);
    uint32_t bytesPerLine = 0;
    size_t size = 0;
    if (getXImageDataSize(&layout, static_cast<uint32_t>(image->width), static_cast<uint32_t>(image->height), 0,
                          &bytesPerLine, &size) &&
        bytesPerLine == static_cast<uint32_t>(image->bytes_per_line) &&
        upcalls.shmPutImage(connection->client, head, drawable, gc, x, y, static_cast<uint16_t>(image->width),
                            static_cast<uint16_t>(image->height), static_cast<uint8_t>(image->depth),
                            static_cast<uint8_t>(image->format), reinterpret_cast<const uint8_t *>(image->data),
                            size, false))
      return true;
  }
  XPutImageData data{};
  data.format = static_cast<uint8_t>(image->format);
  data.depth = static_cast<uint8_t>(image->depth);
  data.leftPad = static_cast<uint8_t>(image->xoffset);
  data.width = static_cast<uint16_t>(image->width);
  data.height = static_cast<uint16_t>(image->height);
  data.bitsPerPixel = static_cast<uint32_t>(image->bits_per_pixel);
  data.scanlinePad = static_cast<uint32_t>(image->bitmap_pad);
  data.bytesPerLine = static_cast<uint32_t>(image->bytes_per_line);
  data.planes = image->format == XYPixmap ? static_cast<uint32_t>(image->depth) : 1;
  data.data = reinterpret_cast<const uint8_t *>(image->data);
  return sendXPutXImage(connection->decoder.requestWriter, drawable2server(drawable, head),
                        xid2server(gc, resourceGC, head), data, x, y,
                        getXServerConnectionRequestLimit(connection));
}

void registerXImageRequests() { registerXCoreRows(imageRows, sizeof imageRows / sizeof imageRows[0]); }
