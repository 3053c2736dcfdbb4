// PutImage and GetImage. Images go to every head of their drawable's meta
// screen as the client sent them; a GetImage that one head can answer is
// forwarded to it, and a window rectangle spread over several heads is
// read from each in parts and joined into one buffer that the parts share.
// Heads whose visual differs from the drawable's would need the pixels
// converted: that conversion is not built, and such requests are refused
// with a warning that says so.
//
// Ownership: a GetImage's parts are queued with their requests on the
// client's server connection, which frees them with their replies (or
// with itself); the joined image goes with its last part. Main thread only.
#include "Proxy/requests/requests.h"

#include "Base/base.h"
#include "Base/logging.h"
#include "Proxy/connections/clientconnection.h"
#include "Proxy/connections/responsepacket.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/context.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/translate.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xserver.h"
#include "Proxy/requests/drawing.h"
#include "Proxy/requests/gcs.h"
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

// The GetImage reply the proxy composes from the heads' parts.
bool sendXGetImageReply(XClient *client, uint16_t sequence, uint32_t visual, uint8_t depth,
                        const uint8_t *data, uint32_t length) {
  namespace f = xproto::GetImageReply;
  if (!client || length > 0xfffffff0u - f::size)
    return false;
  uint32_t size = f::size + ((length + 3) & ~3u);
  auto *reply = static_cast<uint8_t *>(mallocTemp(size));
  if (!reply)
    return false;
  memset(reply, 0, size);
  reply[f::depth] = depth;
  storeField<uint16_t>(reply + 2, sequence);
  storeField<uint32_t>(reply + f::visual, visual);
  if (length)
    memcpy(reply + f::size, data, length);
  sendReplyToXClient(reply, size, getXReplySwapFormat(&xproto::GetImage::row), client);
  freeTemp(reply);
  return true;
}

// The image that the parts of one GetImage fill.
struct SharedImage {
  uint8_t *data;
  uint32_t size;
  XImageFormat layout;
  uint32_t width, height;
  uint8_t depth; // the drawable's
  uint32_t partsPending;
  uint32_t useCount;
};

struct GetImagePart {
  SharedImage *image; // none: the head's reply goes on as it is
  XHead *head;
  uint32_t drawable;  // the client's id, for the visual it has
  uint32_t partWidth, partHeight;
  int32_t x, y; // where the part lies in the client's image
};

void releaseSharedImage(SharedImage *image) {
  if (image && --image->useCount == 0) {
    free(image->data);
    free(image);
  }
}

Word freeGetImagePart(Word data) {
  auto *part = fromWord<GetImagePart>(data);
  if (part)
    releaseSharedImage(part->image);
  free(part);
  return 0;
}

Display *masterDisplayOf(const XScreen *screen) {
  return screen && screen->heads ? screen->heads->display : nullptr;
}

// The layout the real server uses for a format (XYBitmap as one plane of
// XYPixmap) and depth; an XYPixmap of `planes` planes has that depth.
XImageFormat serverLayout(Display *display, uint32_t format, uint32_t depth) {
  return getXDisplayImageFormat(display, format == ZPixmap ? ZPixmap : XYPixmap, depth, nullptr);
}

bool needsConversion(const XScreen *screen, const XVisual *visual) {
  for (const XHead *head = screen->heads; head; head = head->next)
    if (needXPixelConversion(visual, head))
      return true;
  return false;
}

XStatus conversionNotBuilt(const char *request) {
  logWarning("%s on a head whose visual differs from the drawable's needs a pixel conversion, "
             "which is not built",
             request);
  return xFailed(BadImplementation, 0, "pixel conversion not built");
}

XStatus onXPutImage(XCall &call) {
  namespace f = xproto::PutImage;
  const uint8_t *request = call.request;
  uint8_t format = request[f::format];
  uint32_t drawable = loadField<uint32_t>(request + f::drawable);
  uint32_t gcId = loadField<uint32_t>(request + f::gc);
  uint32_t width = loadField<uint16_t>(request + f::width);
  uint32_t height = loadField<uint16_t>(request + f::height);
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
    return xFailed(BadMatch, 0, "invalid depth");
  if (format > ZPixmap)
    return xFailed(BadValue, format, "invalid format");
  XImageFormat layout = serverLayout(display, format, format == XYBitmap ? 1 : depth);
  uint32_t bytesPerLine = 0;
  size_t size = 0;
  if (!getXImageDataSize(&layout, width + leftPad, height, 0, &bytesPerLine, &size) ||
      call.length != f::size + ((size + 3) & ~size_t{3}))
    return xFailed(BadLength, call.length);
  if (format != XYBitmap && needsConversion(screen, visual))
    return conversionNotBuilt("PutImage");
  Rect area = {static_cast<int16_t>(loadField<uint16_t>(request + f::dstX)),
               static_cast<int16_t>(loadField<uint16_t>(request + f::dstY)), width, height};
  XWindow *window = findXWindow(drawable);
  for (XHead *head = screen->heads; head; head = head->next) {
    if (isXHeadSkippedForDrawing(head, window, &area))
      continue;
    XStatus status;
    if (!writeXRequestForHead(call, head, &status))
      return status;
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

GetImagePart *newGetImagePart(SharedImage *image, XHead *head, uint32_t drawable, int32_t x,
                              int32_t y, uint32_t width, uint32_t height) {
  auto *part = static_cast<GetImagePart *>(calloc(1, sizeof(GetImagePart)));
  if (!part)
    return nullptr;
  *part = {image, head, drawable, width, height, x, y};
  if (image) {
    image->useCount++;
    image->partsPending++;
  }
  return part;
}

SharedImage *newSharedImage(Display *display, uint8_t format, uint8_t depth, uint32_t planeMask,
                            uint32_t width, uint32_t height) {
  uint32_t planes = 1;
  if (format == XYPixmap)
    planes = static_cast<uint32_t>(std::popcount(depth >= 32 ? planeMask : planeMask & ((1u << depth) - 1)));
  auto *image = static_cast<SharedImage *>(calloc(1, sizeof(SharedImage)));
  if (!image)
    return nullptr;
  image->layout = serverLayout(display, format, format == XYPixmap ? planes : depth);
  uint32_t bytesPerLine;
  size_t size = 0;
  if ((planes && !getXImageDataSize(&image->layout, width, height, 0, &bytesPerLine, &size)) ||
      size > 0xfffffff0u - 32) {
    free(image);
    return nullptr;
  }
  image->data = static_cast<uint8_t *>(calloc(1, size + 1));
  if (!image->data) {
    free(image);
    return nullptr;
  }
  image->size = static_cast<uint32_t>(size);
  image->width = width;
  image->height = height;
  image->depth = depth;
  return image;
}

// Writes a GetImage of one rectangle for the head and queues its part.
XStatus askXHead(XCall &call, XHead *head, GetImagePart *part, int32_t x, int32_t y,
                 uint32_t width, uint32_t height, const XVisual *visual) {
  namespace f = xproto::GetImage;
  if (!part)
    return xFailed(BadAlloc, 0);
  uint8_t copy[f::size];
  memcpy(copy, call.request, f::size);
  storeField<uint16_t>(copy + f::x, static_cast<uint16_t>(x));
  storeField<uint16_t>(copy + f::y, static_cast<uint16_t>(y));
  storeField<uint16_t>(copy + f::width, static_cast<uint16_t>(width));
  storeField<uint16_t>(copy + f::height, static_cast<uint16_t>(height));
  uint32_t planeMask = loadField<uint32_t>(call.request + f::planeMask);
  storeField<uint32_t>(copy + f::planeMask, planeMask2server(planeMask, visual, head));
  XStatus status;
  if (!writeXRequestForHead(call, head, &status, copy, f::size)) {
    freeGetImagePart(toWord(part));
    return status;
  }
  pushServerConnectionData(call.connection, X_GetImage, toWord(part), freeGetImagePart);
  return xOK;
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
    return xFailed(BadMatch, 0, "invalid dimensions");
  Display *display = masterDisplayOf(screen);
  if (!display || !call.connection)
    return xFailed(BadImplementation, 0, "no X server");
  if (needsConversion(screen, visual))
    return conversionNotBuilt("GetImage");
  Rect rect = {x, y, width, height};
  if (window) {
    rect.x += window->x;
    rect.y += window->y;
  }
  XHead *single = window ? findBestXHeadForRectangle(screen, &rect) : screen->heads;
  if (single || !width || !height) {
    if (!single)
      single = screen->heads;
    return askXHead(call, single, newGetImagePart(nullptr, single, drawable, 0, 0, width, height),
                    x, y, width, height, visual);
  }
  SharedImage *image = newSharedImage(display, format, static_cast<uint8_t>(depth), planeMask,
                                      width, height);
  if (!image)
    return xFailed(BadAlloc, 0);
  // The image lives while a part or this handler holds it.
  image->useCount = 1;
  XStatus status = xOK;
  for (XHead *head = screen->heads; head && !status.error; head = head->next) {
    Rect piece;
    intersectRectangle(&piece, &rect, &head->logicalRect);
    if (isRectEmpty(&piece))
      continue;
    int32_t px = piece.x - window->x, py = piece.y - window->y;
    status = askXHead(call, head,
                      newGetImagePart(image, head, drawable, px - x, py - y, piece.width, piece.height),
                      px, py, piece.width, piece.height, visual);
  }
  if (!status.error && image->partsPending == 0) {
    // No head shows any of it: a 1 x 1 read of a head's own root brings a
    // reply whose place the zero-filled image of the full size takes.
    XHead *head = screen->heads;
    GetImagePart *part = newGetImagePart(image, head, drawable, 0, 0, 1, 1);
    if (!part) {
      status = xFailed(BadAlloc, 0);
    } else if (!sendXGetImage(call.connection->decoder.requestWriter, format, _xid2server(0, resourceRealRoot, head), 0, 0,
                              1, 1, planeMask2server(planeMask, visual, head))) {
      freeGetImagePart(toWord(part));
      status = xFailed(BadAlloc, 0);
    } else {
      part->partWidth = part->partHeight = 0; // its data is not the client's
      pushServerConnectionData(call.connection, X_GetImage, toWord(part), freeGetImagePart);
    }
  }
  releaseSharedImage(image);
  return status;
}

// Copies a part's pixels into the shared image.
bool placeXImagePart(SharedImage *image, const GetImagePart *part, uint8_t *data, uint32_t length) {
  XImage from{}, to{};
  XImageFormat layout = image->layout;
  if (!initXImage(&from, part->partWidth, part->partHeight, 0, reinterpret_cast<char *>(data), &layout) ||
      getXImageDataBytes(&from) != length ||
      !initXImage(&to, image->width, image->height, 0, reinterpret_cast<char *>(image->data), &layout))
    return false;
  fasterXInitImage(&from);
  fasterXInitImage(&to);
  uint32_t bytesPerPixel = layout.format == ZPixmap && layout.bitsPerPixel % 8 == 0 ? layout.bitsPerPixel / 8 : 0;
  for (uint32_t row = 0; row < part->partHeight; ++row) {
    int32_t ty = part->y + static_cast<int32_t>(row);
    if (ty < 0 || ty >= static_cast<int32_t>(image->height))
      continue;
    if (bytesPerPixel && part->x >= 0 && part->x + part->partWidth <= image->width) {
      memcpy(image->data + static_cast<size_t>(ty) * to.bytes_per_line + static_cast<size_t>(part->x) * bytesPerPixel,
             data + static_cast<size_t>(row) * from.bytes_per_line, part->partWidth * bytesPerPixel);
      continue;
    }
    for (uint32_t column = 0; column < part->partWidth; ++column) {
      int32_t tx = part->x + static_cast<int32_t>(column);
      if (tx >= 0 && tx < static_cast<int32_t>(image->width))
        XPutPixel(&to, tx, ty, XGetPixel(&from, static_cast<int>(column), static_cast<int>(row)));
    }
  }
  return true;
}

void onXReplyGetImage(uint8_t *reply, uint32_t length) {
  namespace f = xproto::GetImageReply;
  XReplyCall call = beginXReply(reply);
  auto *part = call.connection ? fromWord<GetImagePart>(popServerConnectionData(call.connection, X_GetImage)) : nullptr;
  if (!part)
    return; // a reply nobody asked for
  XServer *server = call.connection->server;
  uint32_t visualId = loadField<uint32_t>(reply + f::visual);
  if (visualId)
    visualId = visualOfXObject2client(part->drawable, visualId, server, part->head);
  storeField<uint32_t>(reply + f::visual, visualId);
  const char *format = getXReplySwapFormat(&xproto::GetImage::row);
  SharedImage *image = part->image;
  if (!image) {
    _forwardXReply(reply, length, format);
    freeGetImagePart(toWord(part));
    return;
  }
  // A part whose data does not fit what was asked is refused before a byte
  // of it is copied.
  uint32_t dataLength = length - f::size;
  if ((part->partWidth || part->partHeight) &&
      (reply[f::depth] != image->depth || !placeXImagePart(image, part, reply + f::size, dataLength))) {
    logWarning("GetImage part of %ux%u from %s does not fit its request", part->partWidth,
               part->partHeight, translateXHead(part->head));
    image->partsPending = 0x80000000u; // the client is answered now, never again
    uint8_t error[32] = {X_GetImage};
    _sendXError(BadAlloc, 0, error, 32, call.client ? call.client->answeredSequence : 0, nullptr,
                call.client);
    freeGetImagePart(toWord(part));
    return;
  }
  if (--image->partsPending == 0 && call.client &&
      !sendXGetImageReply(call.client, static_cast<uint16_t>(call.client->answeredSequence), visualId,
                          image->depth, image->data, image->size)) {
    uint8_t error[32] = {X_GetImage};
    _sendXError(BadAlloc, 0, error, 32, call.client->answeredSequence, nullptr, call.client);
  }
  freeGetImagePart(toWord(part));
}

const XRequestRow imageRows[] = {
    {&xproto::PutImage::row, XRoute::handler, onXPutImage, nullptr, nullptr, true, nullptr},
    {&xproto::GetImage::row, XRoute::handler, onXGetImage, onXReplyGetImage, nullptr, false, nullptr},
};

} // namespace

void registerXImageRequests() { registerXCoreRows(imageRows, sizeof imageRows / sizeof imageRows[0]); }
