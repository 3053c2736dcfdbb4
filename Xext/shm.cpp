// MIT-SHM: the module, its segments, the images the proxy puts and gets
// through them, and the core's images through segments of the proxy's own.
#include "Xext/shm.h"

#include "Base/base.h"
#include "Base/logging.h"
#include "Proxy/connections/clientio.h"
#include "Proxy/connections/responsepacket.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/context.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/translate.h"
#include "Proxy/model/translateimage.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xclient.h"
#include "Proxy/model/xdisplay.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xserver.h"
#include "Proxy/model/xvisual.h"
#include "Proxy/registry/xext.h"
#include "Proxy/wire/xbuilders.h"
#include "XToolkit/region.h"
#include "XToolkit/ximage.h"
#include "XToolkit/ximagescale.h"
#include "Xext/modules.h"

#include <X11/X.h>
#include <X11/Xlib.h>

#include <bit>
#include <cerrno>
#include <deque>
#include <new>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

namespace s = xext::shm;

struct ShmStage;

struct ShmState {
  XExtensionRecord *record;
  XShmSegment *segments; // the mappings, in attach order
  ShmStage *stages;      // the staging segments of connections with images in flight
  uint32_t minPutImageSize;
};

// The staging segment of a server connection; larger images travel in a
// segment of their own.
constexpr uint32_t stageSize = 4 << 20;

ShmState *state() { return fromWord<ShmState>(displayContext->extensions.moduleWords[xeWordShm]); }

// ---- Segments ----

XShmSegment *findSegmentByShmid(int32_t shmid) {
  ShmState *shm = state();
  for (XShmSegment *segment = shm ? shm->segments : nullptr; segment; segment = segment->next)
    if (segment->shmid == shmid)
      return segment;
  return nullptr;
}

void useSegment(XShmSegment *segment) { segment->extraUses++; }

// Drops one use; the last detaches the mapping.
void unuseSegment(XShmSegment *segment) {
  if (segment->extraUses) {
    segment->extraUses--;
    return;
  }
  if (shmdt(segment->address) != 0)
    logProblem(newError("shmdt() failed: %s", strerror(errno)));
  ShmState *shm = state();
  if (segment->listed && shm)
    List<XShmSegment>::unlink(shm->segments, segment);
  free(segment);
}

void releaseAttachment(void *record, uint32_t) {
  auto *attachment = static_cast<XShmAttachment *>(record);
  unuseSegment(attachment->segment);
  free(attachment);
}

// The status of a segment by its id; false when the system has none.
bool readSegmentStatus(int32_t shmid, shmid_ds *status) {
  return shmid >= 0 && shmctl(shmid, IPC_STAT, status) == 0;
}

bool inGroups(gid_t gid, const PeerCredentials &peer) {
  if (peer.gid == gid)
    return true;
  for (uint32_t i = 0; i < peer.groupCount; ++i)
    if (peer.groups[i] == gid)
      return true;
  return false;
}

// The credentials of a client, as it connected; false for one without
// local credentials.
bool clientCredentials(const XClient *client, PeerCredentials *out) {
  return client && client->local && getPeerCredentials(client->fd, out);
}

// The head whose server the proxy's requests about segments go to: the
// server's first head.
const XHead *segmentHead(const XServer *server) { return server ? server->firstHead : nullptr; }

const XServer *firstServer() { return proxy.servers; }

bool serverSharesMemory(const XServer *server) { return server && server->sharedMemory; }

// ---- Requests ----

XStatus onShmQueryVersion(XCall &call) {
  namespace f = s::QueryVersionReply;
  const ShmState *shm = state();
  uint16_t version = shm ? shm->record->version : 0;
  uint8_t reply[f::size] = {};
  reply[f::sharedPixmaps] = 0; // pixmaps in segments are not offered
  storeField<uint16_t>(reply + f::majorVersion, static_cast<uint16_t>(version >> 6));
  storeField<uint16_t>(reply + f::minorVersion, static_cast<uint16_t>(version & 63));
  storeField<uint16_t>(reply + f::uid, static_cast<uint16_t>(geteuid()));
  storeField<uint16_t>(reply + f::gid, static_cast<uint16_t>(getegid()));
  reply[f::pixmapFormat] = ZPixmap;
  replyToXCall(call, reply, sizeof reply);
  return xOK;
}

XStatus onShmAttach(XCall &call) {
  namespace f = s::Attach;
  uint32_t id = loadField<uint32_t>(call.request + f::shmseg);
  auto shmid = static_cast<int32_t>(loadField<uint32_t>(call.request + f::shmid));
  uint8_t readOnly = call.request[f::readOnly];
  if (isNewClientXidInvalid(call.client, id))
    return xFailed(BadIDChoice, id);
  if (readOnly > 1)
    return xFailed(BadValue, readOnly);
  ShmState *shm = state();
  if (!shm)
    return xFailed(BadImplementation);
  shmid_ds status{};
  if (!readSegmentStatus(shmid, &status))
    return xFailed(BadAccess, 0, "no such segment");
  PeerCredentials peer;
  bool local = clientCredentials(call.client, &peer);
  if (!mayAttachXShmSegment(status.shm_perm, local ? &peer : nullptr, readOnly))
    return xFailed(BadAccess, 0, "segment not accessible to the client");
  XShmSegment *segment = findSegmentByShmid(shmid);
  if (segment) {
    if (!readOnly && segment->readOnly)
      return xFailed(BadAccess, 0, "segment is read only");
    useSegment(segment);
  } else {
    segment = static_cast<XShmSegment *>(calloc(1, sizeof(XShmSegment)));
    if (!segment)
      return xFailed(BadAlloc);
    void *address = shmat(shmid, nullptr, readOnly ? SHM_RDONLY : 0);
    if (address == reinterpret_cast<void *>(-1)) {
      free(segment);
      return xFailed(BadAccess, 0, "failed shmat()");
    }
    segment->id = id;
    segment->shmid = shmid;
    segment->readOnly = readOnly;
    segment->address = static_cast<uint8_t *>(address);
    // Its size now, which a segment keeps for its life.
    segment->size = status.shm_segsz;
    segment->listed = 1;
    List<XShmSegment>::append(shm->segments, segment);
  }
  auto *attachment = static_cast<XShmAttachment *>(malloc(sizeof(XShmAttachment)));
  if (!attachment) {
    unuseSegment(segment);
    return xFailed(BadAlloc);
  }
  *attachment = {segment, readOnly};
  if (!AddResource(id, resourceShmSegment, attachment))
    return xFailed(BadAlloc);
  const XServer *server = firstServer();
  if (!serverSharesMemory(server) || !segmentHead(server))
    return xOK;
  // The server attaches it too; should it refuse, the id goes here as well.
  XStatus status2;
  bool written = writeXRequestForHead(call, segmentHead(server), &status2) != nullptr;
  return settleXCreation(call, id, written, status2);
}

XStatus onShmDetach(XCall &call) {
  uint32_t id = loadField<uint32_t>(call.request + s::Detach::shmseg);
  if (!findXShmAttachment(id))
    return xeError(call.request, shmBadSeg, id);
  XStatus status = xOK;
  const XServer *server = firstServer();
  if (serverSharesMemory(server) && segmentHead(server))
    writeXRequestForHead(call, segmentHead(server), &status);
  FreeResource(id, 0);
  return status;
}

// What a window or pixmap gives the images on it.
struct DrawableFacts {
  XScreen *screen = nullptr;
  uint32_t depth = 0;
  XVisual *visual = nullptr;
};

bool findDrawableFacts(uint32_t drawable, DrawableFacts *facts) {
  return upcalls.drawableFacts && upcalls.drawableFacts(drawable, &facts->screen, &facts->depth, &facts->visual);
}

// Whether a restricted head is left out of a drawing on the window.
bool isHeadLeftOut(const XHead *head, const XWindow *window) {
  return proxy.restrictedHeads && head->optimizedDraw && window && !isXHeadIntersectingWindow(head, window);
}

// The image layout the real server uses for a format (XYBitmap as one
// plane of XYPixmap) and a depth (of an XYPixmap: its planes).
XImageFormat serverLayout(const XScreen *screen, uint32_t format, uint32_t depth) {
  Display *display = screen && screen->heads ? screen->heads->display : nullptr;
  return getXDisplayImageFormat(display, format == ZPixmap ? ZPixmap : XYPixmap, depth, nullptr);
}

bool hasDisplay(const XScreen *screen) { return screen && screen->heads && screen->heads->display; }

void destroyImage(XImage *image) { image->f.destroy_image(image); }

// The completion a client asked for, sent by the proxy once the servers
// have carried out everything before it.
void sendCompletion(XCall &call, uint32_t drawable, uint32_t segment, uint32_t offset) {
  namespace e = s::CompletionEvent;
  const ShmState *shm = state();
  if (!shm || !call.client)
    return;
  uint8_t event[e::size] = {};
  event[0] = shm->record->firstEvent;
  storeField<uint16_t>(event + xproto::Event::sequence, static_cast<uint16_t>(call.client->requestCount));
  storeField<uint32_t>(event + e::drawable, drawable);
  storeField<uint16_t>(event + e::minorEvent, s::PutImage::opcode);
  event[e::majorEvent] = call.request[0];
  storeField<uint32_t>(event + e::shmseg, segment);
  storeField<uint32_t>(event + e::offset, offset);
  sendEventAfterServersToXClient(event, xDispatch->eventSwapFormats[event[0]], call.client, call.client);
}

XStatus onShmPutImage(XCall &call) {
  namespace f = s::PutImage;
  const uint8_t *request = call.request;
  uint32_t drawable = loadField<uint32_t>(request + f::drawable);
  uint32_t gc = loadField<uint32_t>(request + f::gc);
  uint32_t totalWidth = loadField<uint16_t>(request + f::totalWidth);
  uint32_t totalHeight = loadField<uint16_t>(request + f::totalHeight);
  uint32_t sourceX = loadField<uint16_t>(request + f::srcX), sourceY = loadField<uint16_t>(request + f::srcY);
  uint32_t width = loadField<uint16_t>(request + f::srcWidth), height = loadField<uint16_t>(request + f::srcHeight);
  auto x = static_cast<int16_t>(loadField<uint16_t>(request + f::dstX));
  auto y = static_cast<int16_t>(loadField<uint16_t>(request + f::dstY));
  uint8_t depth = request[f::depth], format = request[f::format], sendEvent = request[f::sendEvent];
  uint32_t segmentId = loadField<uint32_t>(request + f::shmseg);
  uint32_t offset = loadField<uint32_t>(request + f::offset);
  DrawableFacts facts;
  if (!findDrawableFacts(drawable, &facts))
    return xFailed(BadDrawable, drawable);
  XScreen *screen = facts.screen;
  uint32_t drawableDepth = facts.depth;
  const XVisual *visual = facts.visual;
  if (format == XYBitmap ? depth != 1 : format <= ZPixmap ? depth != drawableDepth : false)
    return xFailed(BadMatch, depth, "invalid depth");
  if (format > ZPixmap)
    return xFailed(BadValue, format, "invalid format");
  if (!findXGC(gc))
    return xFailed(BadGC, gc);
  XShmAttachment *attachment = findXShmAttachment(segmentId);
  if (!attachment)
    return xeError(request, shmBadSeg, segmentId);
  if (sendEvent > 1)
    return xFailed(BadValue, sendEvent);
  if (sourceX + width > totalWidth)
    return xFailed(BadAccess, 0, "source width too big");
  if (sourceY + height > totalHeight)
    return xFailed(BadAccess, 0, "source height too big");
  if (!hasDisplay(screen) || !call.connection)
    return xFailed(BadImplementation, 0, "no X server");
  XImageFormat layout = serverLayout(screen, format, format == XYBitmap ? 1 : depth);
  layout.format = format; // a bitmap stays one, drawn in the GC's colours
  uint32_t bytesPerLine = 0;
  size_t size = 0;
  if ((totalWidth && totalHeight && !getXImageDataSize(&layout, totalWidth, totalHeight, 0, &bytesPerLine, &size)) ||
      !isInsideXShmSegment(attachment->segment, offset, size))
    return xFailed(BadValue, offset, "image outside the segment");
  XWindow *window = findXWindow(drawable);
  // The heads served, and how: a head whose server shares memory and
  // takes the pixels as they are gets the request itself; the last head
  // served that way carries the client's completion when no head after it
  // is served with core images.
  XHead *lastServed = nullptr;
  bool lastForwarded = false;
  auto forwarded = [&](const XHead *head) {
    return serverSharesMemory(head->server) && !isXImageToConvert(depth, visual, head);
  };
  for (XHead *head = screen->heads; head; head = head->next)
    if (!isHeadLeftOut(head, window)) {
      lastServed = head;
      lastForwarded = forwarded(head);
    }
  XImage whole{}, *source = nullptr;
  XStatus status = xOK;
  for (XHead *head = screen->heads; head && !status.error; head = head->next) {
    if (isHeadLeftOut(head, window))
      continue;
    if (forwarded(head)) {
      uint8_t *copy = writeXRequestForHead(call, head, &status);
      if (copy)
        copy[f::sendEvent] = sendEvent && head == lastServed ? 1 : 0;
      continue;
    }
    if (!width || !height)
      continue;
    if (!source) {
      // The whole image over the segment, once; a part of it copied out.
      if (!initXImage(&whole, totalWidth, totalHeight, 0,
                      reinterpret_cast<char *>(attachment->segment->address + offset), &layout)) {
        status = xFailed(BadAlloc);
        break;
      }
      source = &whole;
      if (sourceX || sourceY || width != totalWidth || height != totalHeight) {
        source = newXImage(&layout, width, height);
        if (!source || !copyXImage(&whole, static_cast<int32_t>(sourceX), static_cast<int32_t>(sourceY),
                                   static_cast<int32_t>(width), static_cast<int32_t>(height), source, 0, 0)) {
          if (source)
            destroyImage(source);
          source = nullptr;
          status = xFailed(BadAlloc);
          break;
        }
      }
    }
    XImage *converted = image2server(source, visual, head, width, height);
    bool sent = converted && upcalls.sendXImage &&
                upcalls.sendXImage(call.connection, head, drawable, gc, converted, x, y);
    if (converted && converted != source)
      destroyImage(converted);
    if (!sent)
      status = xFailed(BadAlloc);
  }
  if (source && source != &whole)
    destroyImage(source);
  if (call.client)
    recalcXClientBandWidth(call.client);
  if (!status.error && sendEvent && !(lastServed && lastForwarded))
    sendCompletion(call, drawable, segmentId, offset);
  return status;
}

// ---- ShmGetImage through core GetImage ----

// One ShmGetImage the proxy answers: the client's image in its segment,
// which the pieces fill.
struct ShmImageJob {
  XShmSegment *segment; // one use held for the job
  XClientImage image;   // its data lies in the segment
  size_t size;
  uint32_t visual; // the client's visual of the drawable; none for a pixmap
  uint32_t pending; // pieces whose reply is still to come
  uint32_t shares;  // pieces holding the job
  bool failed;
};

// A ShmGetImage the server answers itself: the drawable it asked about.
struct ServerGetImage {
  uint32_t drawable;
};

// One core GetImage of a rectangle from one head, for a job.
struct ShmImagePiece {
  ShmImageJob *job;
  const XHead *head;
  // The drawable's visual where the head serves it with another; none
  // where the head's pixels are the client's.
  const XVisual *visual;
  uint32_t width, height;
  int32_t x, y; // where the rectangle lies in the job's image
};

uint32_t planesOf(uint8_t format, uint32_t depth, uint32_t planeMask) {
  if (format != XYPixmap)
    return 1;
  return static_cast<uint32_t>(std::popcount(depth >= 32 ? planeMask : planeMask & ((1u << depth) - 1)));
}

void releasePiece(ShmImagePiece &piece) {
  ShmImageJob *job = piece.job;
  if (!job || --job->shares)
    return;
  unuseSegment(job->segment);
  free(job);
}

// A job over the segment at the offset. The caller holds the job until
// its pieces do.
ShmImageJob *newJob(XShmSegment *segment, const XScreen *screen, uint8_t format, uint32_t depth,
                    uint32_t planeMask, uint32_t width, uint32_t height, uint32_t offset, size_t size,
                    uint32_t visual) {
  auto *job = static_cast<ShmImageJob *>(calloc(1, sizeof(ShmImageJob)));
  if (!job)
    return nullptr;
  uint32_t planes = planesOf(format, depth, planeMask);
  job->image.layout = serverLayout(screen, format, format == XYPixmap ? planes : depth);
  if (!planes)
    job->image.layout.depth = 0; // no plane of the mask lies within the depth: no data
  job->image.data = segment->address + offset;
  job->image.width = width;
  job->image.height = height;
  job->image.depth = depth;
  job->image.planeMask = planeMask;
  job->segment = segment;
  job->size = size;
  job->visual = visual;
  job->shares = 1;
  useSegment(segment);
  return job;
}

// The client image's size for a format, depth and plane mask; false when
// the layout refuses it.
bool clientImageSize(const XScreen *screen, uint8_t format, uint32_t depth, uint32_t planeMask,
                     uint32_t width, uint32_t height, size_t *size) {
  *size = 0;
  uint32_t planes = planesOf(format, depth, planeMask);
  if (!planes || !width || !height)
    return true;
  XImageFormat layout = serverLayout(screen, format, format == XYPixmap ? planes : depth);
  uint32_t bytesPerLine;
  return getXImageDataSize(&layout, width, height, 0, &bytesPerLine, size);
}

// Zeros where no head shows the image: the part of the job's image at
// (x, y) of `width` x `height`.
bool clearJobArea(ShmImageJob *job, int32_t x, int32_t y, uint32_t width, uint32_t height) {
  if (!job->image.layout.depth)
    return true;
  uint32_t bytesPerLine;
  size_t size = 0;
  if (!getXImageDataSize(&job->image.layout, width, height, 0, &bytesPerLine, &size))
    return false;
  auto *zeros = static_cast<uint8_t *>(calloc(size ? size : 1, 1));
  bool done = zeros && placeXImageData(&job->image, zeros, static_cast<uint32_t>(size), width, height, x, y);
  free(zeros);
  return done;
}

// Leaves a piece for the reply to the request just written, which the
// ShmGetImage reply handler gets.
XStatus keepPiece(XCall &call, const ShmImagePiece &piece) {
  rememberXRequest(call.request, call.connection);
  piece.job->shares++;
  piece.job->pending++;
  if (!keepXReplyRecord(call.connection, const_cast<XHead *>(piece.head), piece, releasePiece)) {
    piece.job->pending--;
    ShmImagePiece dropped = piece;
    releasePiece(dropped);
    return xFailed(BadAlloc);
  }
  return xOK;
}

// Writes one piece's GetImage for the head: where the head serves the
// drawable's visual with another, every plane as a ZPixmap, whose pixels
// are converted back; otherwise as the client asks, the head's bytes taken
// as they are.
XStatus askHead(XCall &call, ShmImageJob *job, const XHead *head, uint32_t drawable, const XVisual *visual,
                int32_t x, int32_t y, uint32_t width, uint32_t height, int32_t destinationX, int32_t destinationY) {
  namespace f = s::GetImage;
  ShmImagePiece piece{job, head, needXPixelConversion(visual, head) ? visual : nullptr, width, height,
                      destinationX, destinationY};
  uint8_t format = piece.visual ? ZPixmap : call.request[f::format];
  uint32_t planeMask = piece.visual ? 0xffffffffu
                                    : planeMask2server(loadField<uint32_t>(call.request + f::planeMask), visual, head);
  syncRendererForGetImage(head->rendererConnection, true);
  if (!sendXGetImage(call.connection->decoder.requestWriter, format, drawable2server(drawable, head),
                     static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<uint16_t>(width),
                     static_cast<uint16_t>(height), planeMask))
    return xFailed(BadAlloc);
  XStatus status = keepPiece(call, piece);
  // The reply may come while the servers are awaited: it finds its piece.
  syncRendererForGetImage(head->rendererConnection, false);
  return status;
}

XStatus onShmGetImage(XCall &call) {
  namespace f = s::GetImage;
  const uint8_t *request = call.request;
  uint32_t drawable = loadField<uint32_t>(request + f::drawable);
  auto x = static_cast<int16_t>(loadField<uint16_t>(request + f::x));
  auto y = static_cast<int16_t>(loadField<uint16_t>(request + f::y));
  uint32_t width = loadField<uint16_t>(request + f::width), height = loadField<uint16_t>(request + f::height);
  uint32_t planeMask = loadField<uint32_t>(request + f::planeMask);
  uint8_t format = request[f::format];
  uint32_t segmentId = loadField<uint32_t>(request + f::shmseg);
  uint32_t offset = loadField<uint32_t>(request + f::offset);
  DrawableFacts facts;
  if (!findDrawableFacts(drawable, &facts))
    return xFailed(BadDrawable, drawable);
  XScreen *screen = facts.screen;
  uint32_t depth = facts.depth;
  const XVisual *visual = facts.visual;
  if (format != XYPixmap && format != ZPixmap)
    return xFailed(BadValue, format, "invalid pixmap format");
  XWindow *window = findXWindow(drawable);
  uint16_t pixmapWidth = 0, pixmapHeight = 0, pixmapDepth = 0;
  bool valid = window ? isGetImageGeometryValid(drawable, x, y, width, height) || !width || !height
                      : upcalls.getXPixmapGeometry &&
                            upcalls.getXPixmapGeometry(drawable, &pixmapWidth, &pixmapHeight, &pixmapDepth) &&
                            x >= 0 && y >= 0 && x + int64_t{width} <= pixmapWidth &&
                            y + int64_t{height} <= pixmapHeight;
  if (!valid)
    return xFailed(BadMatch, drawable, "invalid dimensions");
  XShmAttachment *attachment = findXShmAttachment(segmentId);
  if (!attachment)
    return xeError(request, shmBadSeg, segmentId);
  if (attachment->readOnly || attachment->segment->readOnly)
    return xFailed(BadAccess, 0, "read only");
  if (!hasDisplay(screen) || !call.connection)
    return xFailed(BadImplementation, 0, "no X server");
  size_t size = 0;
  if (!clientImageSize(screen, format, depth, planeMask, width, height, &size) ||
      !isInsideXShmSegment(attachment->segment, offset, size))
    return xFailed(BadValue, offset, "image outside the segment");
  Rect rect = {x, y, width, height};
  if (window) {
    rect.x += window->x;
    rect.y += window->y;
  }
  XHead *single = nullptr;
  if (window) {
    for (XHead *head = screen->heads; head && !single; head = head->next)
      if (rectangleInRectangle(&rect, &head->logicalRect))
        single = head;
  } else {
    single = screen->heads;
  }
  if (single && serverSharesMemory(single->server) && !needXPixelConversion(visual, single)) {
    // The server writes the segment; its reply names the visual the
    // proxy recorded for the drawable.
    XStatus status;
    syncRendererForGetImage(single->rendererConnection, true);
    if (!writeXRequestForHead(call, single, &status))
      return status;
    if (!keepXReplyRecord(call.connection, single, ServerGetImage{drawable}))
      return xFailed(BadAlloc);
    syncRendererForGetImage(single->rendererConnection, false);
    return status;
  }
  uint32_t visualId = window && window->visual ? window->visual->id : 0;
  if (!width || !height) {
    // Nothing to read: the proxy answers at once.
    namespace r = s::GetImageReply;
    uint8_t reply[r::size] = {};
    reply[r::depth] = static_cast<uint8_t>(depth);
    storeField<uint32_t>(reply + r::visual, visualId);
    replyToXCall(call, reply, sizeof reply);
    return xOK;
  }
  ShmImageJob *job = newJob(attachment->segment, screen, format, depth, planeMask, width, height, offset, size,
                            visualId);
  if (!job)
    return xFailed(BadAlloc);
  XStatus status = xOK;
  if (single) {
    status = askHead(call, job, single, drawable, visual, x, y, width, height, 0, 0);
  } else {
    // Each head is asked for what it shows of the rectangle that no head
    // before it showed; what no head shows is zero.
    Region *left = newRegionByRect(rect.x, rect.y, static_cast<int>(rect.width), static_cast<int>(rect.height));
    if (!left)
      status = xFailed(BadAlloc);
    for (XHead *head = screen->heads; head && !status.error; head = head->next) {
      const Rect &r = head->logicalRect;
      Region *on = newRegionByRect(r.x, r.y, static_cast<int>(r.width), static_cast<int>(r.height));
      bool taken = on && intersectRegion(on, on, left) && !isRegionEmpty(on);
      int px = 0, py = 0, pw = 0, ph = 0;
      if (taken) {
        getRegionExtentRectangle(on, &px, &py, &pw, &ph);
        subtractRectangleFromRegion(left, left, px, py, pw, ph);
      }
      if (on)
        endRegion(on);
      if (!taken)
        continue;
      int32_t wx = px - window->x, wy = py - window->y;
      status = askHead(call, job, head, drawable, visual, wx, wy, static_cast<uint32_t>(pw),
                       static_cast<uint32_t>(ph), wx - x, wy - y);
    }
    for (int i = 0; left && !status.error && i < regionBoxCount(left); ++i) {
      const RegionBox &box = regionBoxes(left)[i];
      if (!clearJobArea(job, box.x1 - rect.x, box.y1 - rect.y, static_cast<uint32_t>(box.x2 - box.x1),
                        static_cast<uint32_t>(box.y2 - box.y1)))
        status = xFailed(BadAlloc);
    }
    if (left)
      endRegion(left);
    // No head shows any of it: a read of one pixel of a head's own root
    // brings a reply to carry the answer.
    if (!status.error && !job->pending) {
      XHead *head = screen->heads;
      if (!sendXGetImage(call.connection->decoder.requestWriter, ZPixmap, xid2server(0, resourceRealRoot, head),
                         0, 0, 1, 1, 0xffffffffu))
        status = xFailed(BadAlloc);
      else
        status = keepPiece(call, ShmImagePiece{job, head, nullptr, 0, 0, 0, 0});
    }
  }
  // A piece already asked answers nothing once the client has its error.
  if (status.error)
    job->failed = true;
  ShmImagePiece holder{job, nullptr, nullptr, 0, 0, 0, 0};
  releasePiece(holder);
  return status;
}

// Puts a piece's pixels into the job's image.
bool fillPiece(const ShmImagePiece &piece, uint8_t depth, const uint8_t *data, uint32_t length) {
  ShmImageJob *job = piece.job;
  if (!piece.width || !piece.height)
    return true; // a reply that only carries the answer
  if (!piece.visual)
    return depth == job->image.depth &&
           (!job->image.layout.depth ||
            placeXImageData(&job->image, data, length, piece.width, piece.height, piece.x, piece.y));
  return depth == serverDepthOf(needXPixelConversion(piece.visual, piece.head)) &&
         getImage2client(piece.head, data, length, piece.width, piece.height, ZPixmap, depth, &job->image,
                         piece.x, piece.y, piece.visual);
}

XStatus onShmReplyGetImage(XResponseCall &call) {
  namespace r = s::GetImageReply;
  uint8_t *reply = call.message;
  ShmImagePiece *piece = findXReplyRecord<ShmImagePiece>(call);
  if (!piece) {
    // The server's own ShmGetImage reply.
    const ServerGetImage *asked = findXReplyRecord<ServerGetImage>(call);
    uint32_t visual = call.length >= r::size ? loadField<uint32_t>(reply + r::visual) : 0;
    if (!asked || !visual || !call.server)
      return onXReplyByRow(call);
    storeField<uint32_t>(reply + r::visual, visualOfXObject2client(asked->drawable, visual, call.server, call.head));
    forwardXReply(call, reply, call.length, getXReplySwapFormat(&s::GetImage::row, "shm"));
    return xOK;
  }
  ShmImageJob *job = piece->job;
  if (job->pending)
    job->pending--;
  if (job->failed)
    return xOK;
  if (call.length < r::size ||
      !fillPiece(*piece, reply[r::depth], reply + r::size, call.length - r::size)) {
    logWarning("ShmGetImage part of %ux%u from %s does not fit its request", piece->width, piece->height,
               describeXHead(piece->head));
    job->failed = true; // the client is answered now, never again
    return xFailed(BadAlloc);
  }
  if (job->pending)
    return xOK;
  uint8_t answer[r::size] = {};
  memcpy(answer, reply, 8);
  answer[r::depth] = static_cast<uint8_t>(job->image.depth);
  storeField<uint32_t>(answer + 4, 0);
  storeField<uint32_t>(answer + r::visual, job->visual);
  storeField<uint32_t>(answer + r::sizeField, static_cast<uint32_t>(job->size));
  forwardXReply(call, answer, sizeof answer, getXReplySwapFormat(&s::GetImage::row, "shm"));
  return xOK;
}

// Pixmaps in segments are not offered: the version reply says so.
XStatus onShmCreatePixmap(XCall &) { return xFailed(BadImplementation, 0, "unsupported feature"); }

const XRequestRow shmRows[] = {
    {.protocol = &s::QueryVersion::row, .handler = onShmQueryVersion, .module = "shm"},
    {.protocol = &s::Attach::row, .handler = onShmAttach, .module = "shm"},
    {.protocol = &s::Detach::row, .handler = onShmDetach, .module = "shm"},
    {.protocol = &s::PutImage::row, .handler = onShmPutImage, .module = "shm"},
    {.protocol = &s::GetImage::row, .handler = onShmGetImage, .reply = onShmReplyGetImage, .module = "shm"},
    {.protocol = &s::CreatePixmap::row, .handler = onShmCreatePixmap, .module = "shm"},
};

// ---- Events and errors ----

// A server's ShmCompletion: drawable and segment in the client's view.
XStatus onShmCompletion(XResponseCall &call) {
  namespace e = s::CompletionEvent;
  uint8_t *event = call.message;
  if (!(event[0] & xSendEventBit) && call.server) {
    storeField<uint32_t>(event + e::drawable, xid2client(loadField<uint32_t>(event + e::drawable), call.server));
    storeField<uint32_t>(event + e::shmseg, xid2client(loadField<uint32_t>(event + e::shmseg), call.server));
    event[e::majorEvent] = majorOpcode2client(event[e::majorEvent]);
  }
  forwardXEvent(call, event, call.length, xDispatch->eventSwapFormats[xEventCode(event[0])], 0);
  return xOK;
}

XStatus onShmError(XResponseCall &call) {
  namespace e = s::BadSegError;
  static_assert(e::majorOpcode == xproto::RequestError::majorOpcode && e::badValue == xproto::RequestError::badValue,
                "BadShmSeg is laid out as any request error");
  return forwardXIdError(call, "BadShmSeg", e::swapFormat);
}

// ShmCompletion's format, from the protocol's module.
const char *completionSwapFormat() {
  const XProtocolModule *module = findXProtocolModule("shm");
  return module && module->eventCount ? module->events[s::CompletionEvent::number]->swapFormat : "bbsisbbii";
}

uint32_t minimumFromEnvironment() {
  const char *text = getenv("shmPutImageMinSize");
  if (!text || !*text)
    return 1;
  char *end = nullptr;
  unsigned long value = strtoul(text, &end, 10);
  return value > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(value);
}

// ---- The proxy's own segments ----

// Images for a server that shares memory are copied into a staging
// segment of the client's server connection, which the server attaches
// while images are in flight: each image costs one copy and a ShmPutImage.
// Each ShmPutImage leaves a record that holds its region of the stage;
// the record goes once an answer to a later request came (the server has
// read the image then) or with the connection, so a region is reused only
// when the server is done with it, and the stage goes (detached on a
// server connection still open) once no region is held. A round trip
// after every quarter of the stage keeps answers coming. An image too
// large for the stage travels in a segment of its own.
struct StageRegion {
  uint32_t start, end;
  uint32_t holds; // ShmPutImage requests reading it that the server may not have read yet
};

struct ShmStage {
  ShmStage *next;
  ShmStage *previous;
  ServerConnection *connection;
  XSharedMem *memory;
  uint32_t size;
  uint32_t serverSegment; // its id on the server
  uint32_t head;          // where the next region starts
  uint32_t sinceRoundTrip; // bytes staged since the last round trip
  bool listed;            // on the module's list (not after a reset)
  std::deque<StageRegion> regions; // in flight, oldest first
  // The last image staged, which the next head of the same request reuses.
  const uint8_t *lastData;
  size_t lastSize;
  uint32_t lastRequest;
};

ShmStage *findStage(const ServerConnection *connection) {
  ShmState *shm = state();
  for (ShmStage *stage = shm ? shm->stages : nullptr; stage; stage = stage->next)
    if (stage->connection == connection)
      return stage;
  return nullptr;
}

void dropStage(ShmStage *stage, bool detachOnServer) {
  ShmState *shm = state();
  if (detachOnServer && shm)
    sendXShmDetach(stage->connection->decoder.requestWriter, shm->record->majorOpcode, stage->serverSegment);
  if (shm && stage->listed)
    List<ShmStage>::unlink(shm->stages, stage);
  freeXSharedMem(stage->memory);
  delete stage;
}

// A stage of `size` bytes for the connection, attached on its server.
ShmStage *newStage(XClient *client, ServerConnection *connection, const XServer *server, uint32_t size) {
  ShmState *shm = state();
  XSharedMem *memory = allocXSharedMem(size, false);
  if (!memory)
    return nullptr;
  // The system frees it once the server and the proxy have let it go.
  removeXSharedMemId(memory);
  uint32_t serverSegment = xid2server(fakeNewXid(client), resourceShmSegment, segmentHead(server));
  if (!sendXShmAttach(connection->decoder.requestWriter, shm->record->majorOpcode, serverSegment,
                      static_cast<uint32_t>(memory->id), true)) {
    freeXSharedMem(memory);
    return nullptr;
  }
  auto *stage = new (std::nothrow) ShmStage{};
  if (!stage) {
    sendXShmDetach(connection->decoder.requestWriter, shm->record->majorOpcode, serverSegment);
    freeXSharedMem(memory);
    return nullptr;
  }
  stage->connection = connection;
  stage->memory = memory;
  stage->size = size;
  stage->serverSegment = serverSegment;
  stage->listed = true;
  List<ShmStage>::append(shm->stages, stage);
  return stage;
}

// Room for `size` bytes in the stage: after the newest region, else from
// the start when the oldest region begins beyond it; false when full.
bool placeInStage(ShmStage *stage, uint32_t size, uint32_t *at) {
  if (stage->regions.empty())
    stage->head = 0;
  uint32_t tail = stage->regions.empty() ? 0 : stage->regions.front().start;
  bool wrapped = !stage->regions.empty() && stage->head <= tail;
  if (!wrapped && stage->size - stage->head >= size) {
    *at = stage->head;
  } else if (!wrapped && tail >= size) {
    *at = 0;
  } else if (wrapped && tail - stage->head >= size) {
    *at = stage->head;
  } else {
    return false;
  }
  stage->head = *at + size;
  stage->regions.push_back({*at, *at + size, 0});
  return true;
}

// What a ShmPutImage from the stage leaves for its region.
struct StageHold {
  ShmStage *stage;
};

// The oldest regions no request holds are free again; the stage goes when
// none is held.
void releaseStageHold(StageHold &hold) {
  ShmStage *stage = hold.stage;
  for (StageRegion &region : stage->regions)
    if (region.holds) {
      region.holds--;
      break;
    }
  while (!stage->regions.empty() && !stage->regions.front().holds)
    stage->regions.pop_front();
  if (stage->regions.empty()) {
    const ServerConnection *connection = stage->connection;
    dropStage(stage, connection->fd >= 0 && connection->requestMemory && !connection->ended);
  }
}

// A segment of its own for one image, freed once the server has answered
// the round trip after the requests that read it.
Word freeOwnSegment(Word segment) {
  freeXSharedMem(fromWord<XSharedMem>(segment));
  return 0;
}

bool putThroughOwnSegment(XClient *client, ServerConnection *connection, const XHead *head,
                          const XShmPutImageArea &area, uint32_t drawable, uint32_t gc, uint8_t depth,
                          uint8_t format, const uint8_t *data, size_t size) {
  const ShmState *shm = state();
  XSharedMem *segment = allocXSharedMem(size, false);
  if (!segment)
    return false;
  memcpy(segment->address, data, size);
  removeXSharedMemId(segment);
  uint32_t serverSegment = xid2server(fakeNewXid(client), resourceShmSegment, segmentHead(head->server));
  uint8_t major = shm->record->majorOpcode;
  const XRequestWriter &writer = connection->decoder.requestWriter;
  if (!sendXShmAttach(writer, major, serverSegment, static_cast<uint32_t>(segment->id), true)) {
    freeXSharedMem(segment);
    return false;
  }
  bool written = sendXShmPutImage(writer, major, drawable2server(drawable, head), xid2server(gc, resourceGC, head),
                                  area, depth, format, false, serverSegment, 0);
  sendXShmDetach(writer, major, serverSegment);
  // Without the round trip nothing tells when the server is done with it:
  // it stays attached in the proxy then.
  if (!sendXNoOpWithReply(connection, nullptr, toWord(segment), freeOwnSegment))
    logWarning("A segment of an image stays attached for %s", describeClientForLog(client));
  return written;
}

void resetShm() {
  ShmState *shm = state();
  displayContext->extensions.moduleWords[xeWordShm] = 0;
  if (!shm)
    return;
  // Mappings still named go with their last use.
  while (XShmSegment *segment = shm->segments) {
    List<XShmSegment>::unlink(shm->segments, segment);
    segment->listed = 0;
  }
  // Stages go with their last round trip.
  while (ShmStage *stage = shm->stages) {
    List<ShmStage>::unlink(shm->stages, stage);
    stage->listed = false;
  }
  free(shm);
}

} // namespace

bool mayAttachXShmSegment(const ipc_perm &permission, const PeerCredentials *peer, bool readOnly) {
  unsigned needed = readOnly ? 4 : 6; // read; read and write
  unsigned granted = permission.mode & 7; // what others may
  if (peer) {
    if (peer->uid == 0)
      return true;
    if (peer->uid == permission.uid || peer->uid == permission.cuid)
      granted = (permission.mode >> 6) & 7;
    else if (inGroups(permission.gid, *peer) || inGroups(permission.cgid, *peer))
      granted = (permission.mode >> 3) & 7;
  }
  return (needed & ~granted) == 0;
}

XShmAttachment *findXShmAttachment(uint32_t id) {
  return static_cast<XShmAttachment *>(LookupIDByType(id, resourceShmSegment));
}

bool isInsideXShmSegment(const XShmSegment *segment, uint32_t offset, uint64_t size) {
  return segment && uint64_t{offset} <= segment->size && size <= segment->size - offset;
}

uint64_t getXSharedMemorySize(int32_t shmid) {
  shmid_ds status{};
  return readSegmentStatus(shmid, &status) ? status.shm_segsz : 0;
}

uint8_t getXShmMajorOpcode() {
  const ShmState *shm = state();
  return shm ? shm->record->majorOpcode : 0;
}

uint8_t getXShmFirstEvent() {
  const ShmState *shm = state();
  return shm ? shm->record->firstEvent : 0;
}

uint8_t getXShmFirstError() {
  const ShmState *shm = state();
  return shm ? shm->record->firstError : static_cast<uint8_t>(BadImplementation);
}

bool doesXHeadShareMemory(const XHead *head) { return head && serverSharesMemory(head->server); }

uint32_t getShmPutImageMinSize() {
  const ShmState *shm = state();
  return shm ? shm->minPutImageSize : minimumFromEnvironment();
}

bool tryXShmPutImage(XClient *client, const XHead *head, uint32_t drawable, uint32_t gc, int16_t x,
                     int16_t y, uint16_t width, uint16_t height, uint8_t depth, uint8_t format,
                     const uint8_t *data, size_t size, bool forEveryHead) {
  const ShmState *shm = state();
  ServerConnection *connection =
      client && client->serverConnectionCount ? client->serverConnections[0] : nullptr;
  if (!shm || !head || !doesXHeadShareMemory(head) || !size || size < shm->minPutImageSize || !connection ||
      !connection->established || connection->fd < 0 || !segmentHead(head->server))
    return false;
  XShmPutImageArea area{width, height, 0, 0, width, height, x, y};
  if (size > stageSize / 2)
    return putThroughOwnSegment(client, connection, head, area, drawable, gc, depth, format, data, size);
  ShmStage *stage = findStage(connection);
  if (!stage && !(stage = newStage(client, connection, head->server, stageSize)))
    return false;
  uint32_t at = 0;
  bool again = forEveryHead && stage->lastData == data && stage->lastSize == size &&
               stage->lastRequest == client->requestCount && !stage->regions.empty();
  if (again) {
    at = stage->regions.back().start;
  } else if (placeInStage(stage, static_cast<uint32_t>(size), &at)) {
    memcpy(static_cast<uint8_t *>(stage->memory->address) + at, data, size);
  } else {
    return false; // full: the socket takes it
  }
  stage->lastData = forEveryHead ? data : nullptr;
  stage->lastSize = size;
  stage->lastRequest = client->requestCount;
  bool written = sendXShmPutImage(connection->decoder.requestWriter, shm->record->majorOpcode,
                                  drawable2server(drawable, head), xid2server(gc, resourceGC, head), area, depth,
                                  format, false, stage->serverSegment, at);
  if (written) {
    // Without its record the region is not held: only memory so short that
    // the record failed lets a later image overwrite it early.
    if (keepXReplyRecord(connection, const_cast<XHead *>(head), StageHold{stage}, releaseStageHold))
      stage->regions.back().holds++;
  } else if (!stage->regions.back().holds) {
    stage->regions.pop_back();
    if (stage->regions.empty())
      dropStage(stage, true);
    return false;
  }
  if (!again && (stage->sinceRoundTrip += static_cast<uint32_t>(size)) >= stage->size / 4) {
    stage->sinceRoundTrip = 0;
    sendXNoOpWithReply(connection, nullptr, 0, nullptr);
  }
  return written;
}

namespace {

Error initShm(XExtensionRecord *extension) {
  if (Error e = xeInitExtension(extension, "MIT-SHM", 1, 1))
    return e;
  auto *shm = static_cast<ShmState *>(calloc(1, sizeof(ShmState)));
  if (!shm)
    return outOfMemoryError();
  shm->record = extension;
  shm->minPutImageSize = minimumFromEnvironment();
  displayContext->extensions.moduleWords[xeWordShm] = toWord(shm);
  setResourceTypeFunctions(resourceShmSegment, {releaseAttachment, nullptr});
  registerXExtensionRows(extension->majorOpcode, shmRows, sizeof shmRows / sizeof shmRows[0]);
  uint8_t event = static_cast<uint8_t>(extension->firstEvent + extension->eventCount);
  xDispatch->eventHandlers[event] = onShmCompletion;
  xDispatch->eventSwapFormats[event] = completionSwapFormat();
  extension->eventCount++;
  uint8_t error = static_cast<uint8_t>(extension->firstError + extension->errorCount);
  xDispatch->errorHandlers[error] = onShmError;
  xDispatch->errorNames[error] = "BadShmSeg";
  extension->errorCount++;
  return nullptr;
}

} // namespace

extern const XExtensionModule xeModuleShm{"MIT-SHM", xeWordShm, initShm, resetShm};
