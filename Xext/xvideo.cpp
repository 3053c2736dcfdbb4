// XVideo: the module, the adaptors common to the heads of each meta screen
// and the requests on their ports.
#include "Xext/xvideo.h"

#include "Base/base.h"
#include "Base/logging.h"
#include "Proxy/connections/responsepacket.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/colormap.h"
#include "Proxy/model/context.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/translate.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xclient.h"
#include "Proxy/model/xpointer.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xserver.h"
#include "Proxy/registry/xext.h"
#include "Proxy/wire/byteswap.h"
#include "Proxy/wire/xbuilders.h"
#include "Xext/modules.h"
#include "Xext/shm.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xvlib.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

namespace v = xext::xv;

struct XVideoState {
  XExtensionRecord *record;
  XVideoAdaptor *adaptors;
};

XVideoState *state() { return fromWord<XVideoState>(displayContext->extensions.moduleWords[xeWordXVideo]); }

constexpr uint32_t pad4(uint32_t n) { return (n + 3) & ~3u; }

// ---- Reading and matching the adaptors ----

bool readFromMasterDisplay(XHead *head, XVideoHeadAdaptor **adaptors, uint32_t *count) {
  Display *display = head->display;
  unsigned version, release, request, event, error;
  if (!display || XvQueryExtension(display, &version, &release, &request, &event, &error) != Success)
    return false;
  unsigned n = 0;
  XvAdaptorInfo *infos = nullptr;
  if (XvQueryAdaptors(display, head->serverRoot, &n, &infos) != Success)
    return false;
  *adaptors = static_cast<XVideoHeadAdaptor *>(calloc(n ? n : 1, sizeof(XVideoHeadAdaptor)));
  if (!*adaptors) {
    XvFreeAdaptorInfo(infos);
    return false;
  }
  for (unsigned i = 0; i < n; ++i)
    (*adaptors)[i] = {static_cast<uint32_t>(infos[i].base_id), static_cast<uint16_t>(infos[i].num_ports),
                      static_cast<uint8_t>(infos[i].type)};
  *count = n;
  XvFreeAdaptorInfo(infos);
  return true;
}

XVideoAdaptorReader adaptorReader = readFromMasterDisplay;

const XVideoHeadAdaptor *headAdaptors(const XHead *head) {
  return static_cast<const XVideoHeadAdaptor *>(head->videoAdaptors);
}

void freeHeadAdaptors() {
  for (XScreen *screen = displayContext->screens; screen; screen = screen->next)
    for (XHead *head = screen->heads; head; head = head->next) {
      free(head->videoAdaptors);
      head->videoAdaptors = nullptr;
      head->videoAdaptorCount = 0;
    }
}

// The adaptors of every meta screen's colour head that all its heads can
// match, in the colour head's order.
void offerAdaptors() {
  for (XScreen *screen = displayContext->screens; screen; screen = screen->next) {
    XHead *color = getXColorHead(screen);
    const XVideoHeadAdaptor *own = color ? headAdaptors(color) : nullptr;
    for (uint32_t i = 0; own && i < color->videoAdaptorCount; ++i) {
      XVideoAdaptor *adaptor = addXVideoAdaptor(screen, i, own[i].basePort, own[i].portCount, own[i].type);
      if (!adaptor)
        continue;
      for (XHead *head = screen->heads; head; head = head->next)
        if (Error e = matchXVideoAdaptor(adaptor, head)) {
          logWarning("%s", e);
          List<XVideoAdaptor>::unlink(state()->adaptors, adaptor);
          free(adaptor);
          break;
        }
    }
  }
}

// ---- Where a request goes ----

// The call's port must be an offered one: its adaptor.
XStatus locatePort(XCall &call, uint16_t offset, XVideoAdaptor **adaptor) {
  uint32_t port = loadField<uint32_t>(call.request + offset);
  *adaptor = findXVideoAdaptor(port);
  if (!*adaptor)
    return xeError(call.request, xvBadPort, port);
  if (!call.connection)
    return xFailed(BadImplementation, 0, "no X server");
  return xOK;
}

XStatus forwardToHead(XCall &call, const XHead *head) {
  if (!head)
    return xFailed(BadImplementation, 0, "no X server");
  XStatus status;
  writeXRequestForHead(call, head, &status);
  return status;
}

// The drawable a video request names at `at` must be a window or a pixmap;
// `screen`, when given, takes its meta screen.
XStatus checkVideoDrawable(XCall &call, uint16_t at, XScreen **screen = nullptr) {
  uint32_t drawable = loadField<uint32_t>(call.request + at);
  XLocatedDrawable located;
  XScreen *on = locateDrawable(&located, drawable);
  if (located.type != resourceWindow && located.type != resourcePixmap)
    return xFailed(BadDrawable, drawable);
  if (screen)
    *screen = on;
  return xOK;
}

// A request on a port that draws into a drawable: the port, then the drawable.
XStatus locatePortAndDrawable(XCall &call, uint16_t portAt, uint16_t drawableAt, XVideoAdaptor **adaptor) {
  XStatus status = locatePort(call, portAt, adaptor);
  return status.error ? status : checkVideoDrawable(call, drawableAt);
}

// Every head of the port's meta screen, but restricted heads a window on
// them does not reach; `patch` sees each copy with its head.
template <typename Patch>
XStatus forwardToPortHeads(XCall &call, const XVideoAdaptor *adaptor, uint16_t drawableOffset, Patch patch) {
  XWindow *window = drawableOffset ? findXWindow(loadField<uint32_t>(call.request + drawableOffset)) : nullptr;
  const XHead *last = nullptr;
  for (const XHead *head = adaptor->screen->heads; head; head = head->next)
    if (!(proxy.restrictedHeads && head->optimizedDraw && window && !isXHeadIntersectingWindow(head, window)))
      last = head;
  for (const XHead *head = adaptor->screen->heads; head; head = head->next) {
    if (proxy.restrictedHeads && head->optimizedDraw && window && !isXHeadIntersectingWindow(head, window))
      continue;
    XStatus status;
    uint8_t *copy = writeXRequestForHead(call, head, &status);
    if (!copy)
      return status;
    patch(copy, head, head == last);
  }
  return xOK;
}

XStatus onPortOnEveryHead(XCall &call) {
  XVideoAdaptor *adaptor;
  XStatus status = locatePort(call, v::UngrabPort::port, &adaptor);
  if (status.error)
    return status;
  return forwardToPortHeads(call, adaptor, 0, [](uint8_t *, const XHead *, bool) {});
}

// A drawing of video: the drawable and the GC must exist.
XStatus onVideoOnDrawable(XCall &call) {
  namespace f = v::PutVideo; // every drawing request names port, drawable and GC here
  static_assert(v::PutStill::drawable == f::drawable && v::StopVideo::drawable == f::drawable &&
                v::PutImage::drawable == f::drawable && v::PutStill::gc == f::gc && v::PutImage::gc == f::gc);
  XVideoAdaptor *adaptor;
  if (XStatus status = locatePortAndDrawable(call, f::port, f::drawable, &adaptor); status.error)
    return status;
  if (call.request[1] != v::StopVideo::opcode) {
    uint32_t gc = loadField<uint32_t>(call.request + f::gc);
    if (!findXGC(gc))
      return xFailed(BadGC, gc);
  }
  return forwardToPortHeads(call, adaptor, f::drawable, [](uint8_t *, const XHead *, bool) {});
}

XStatus onPortOnColorHead(XCall &call) {
  XVideoAdaptor *adaptor;
  XStatus status = locatePort(call, v::QueryEncodings::port, &adaptor);
  if (status.error)
    return status;
  return forwardToHead(call, getXColorHead(adaptor->screen));
}

// GetVideo and GetStill read video into a drawable of the colour head.
XStatus onVideoIntoDrawable(XCall &call) {
  namespace f = v::GetVideo;
  static_assert(v::GetStill::drawable == f::drawable && v::GetStill::gc == f::gc);
  XVideoAdaptor *adaptor;
  if (XStatus status = locatePortAndDrawable(call, f::port, f::drawable, &adaptor); status.error)
    return status;
  return forwardToHead(call, getXColorHead(adaptor->screen));
}

XStatus onSelectVideoNotify(XCall &call) {
  XScreen *screen = nullptr;
  if (XStatus status = checkVideoDrawable(call, v::SelectVideoNotify::drawable, &screen); status.error)
    return status;
  if (!call.connection)
    return xFailed(BadImplementation, 0, "no X server");
  return forwardToHead(call, getXColorHead(screen));
}

XStatus onShmPutVideoImage(XCall &call) {
  namespace f = v::ShmPutImage;
  XVideoAdaptor *adaptor;
  if (XStatus status = locatePortAndDrawable(call, f::port, f::drawable, &adaptor); status.error)
    return status;
  uint32_t gc = loadField<uint32_t>(call.request + f::gc);
  if (!findXGC(gc))
    return xFailed(BadGC, gc);
  uint32_t segment = loadField<uint32_t>(call.request + f::shmseg);
  if (!findXShmAttachment(segment))
    return xFailed(getXShmFirstError(), segment, "no such segment");
  // The server reads the segment itself: only one that shares memory with
  // the proxy has it attached.
  for (const XHead *head = adaptor->screen->heads; head; head = head->next)
    if (!doesXHeadShareMemory(head))
      return xFailed(BadImplementation, 0, "XvShmPutImage without shared memory on the server");
  // Only the last copy asks for the completion: the server has then read
  // the image for every head.
  uint8_t sendEvent = call.request[f::sendEvent];
  return forwardToPortHeads(call, adaptor, f::drawable, [sendEvent](uint8_t *copy, const XHead *, bool last) {
    copy[f::sendEvent] = last ? sendEvent : 0;
  });
}

// QueryAdaptors goes to the colour head of the window's meta screen.
struct AdaptorQuery {
  XScreen *screen;
};

XStatus onQueryAdaptors(XCall &call) {
  uint32_t window = loadField<uint32_t>(call.request + v::QueryAdaptors::window);
  XWindow *record = findXWindow(window);
  if (!record)
    return xFailed(BadWindow, window);
  if (!call.connection)
    return xFailed(BadImplementation, 0, "no X server");
  XHead *head = getXColorHead(record->screen);
  XStatus status = forwardToHead(call, head);
  if (!status.error && !keepXReplyRecord(call.connection, head, AdaptorQuery{record->screen}))
    return xFailed(BadAlloc);
  return status;
}

// GrabPort goes to every head; the client hears the colour head's result.
// Should the colour head refuse while others granted, those let go again.
struct GrabJob {
  ServerConnection *connection;
  const XHead *color;
  int32_t colorResult; // -1 until its reply came
  uint32_t records;
  std::vector<std::pair<const XHead *, uint32_t>> granted; // heads and their ports
};

struct GrabRecord {
  GrabJob *job;
  uint32_t serverPort;
};

void releaseGrabRecord(GrabRecord &record) {
  GrabJob *job = record.job;
  if (--job->records)
    return;
  const XVideoState *video = state();
  ServerConnection *connection = job->connection;
  if (video && job->colorResult > 0 && connection->fd >= 0 && connection->requestMemory && !connection->ended) {
    XRequestWriter own = ownXRequestWriter(connection);
    for (const auto &[head, port] : job->granted)
      sendXvUngrabPort(own, video->record->majorOpcode, port, 0);
  }
  delete job;
}

XStatus onGrabPort(XCall &call) {
  XVideoAdaptor *adaptor;
  XStatus status = locatePort(call, v::GrabPort::port, &adaptor);
  if (status.error)
    return status;
  auto *job = new (std::nothrow) GrabJob{call.connection, getXColorHead(adaptor->screen), -1, 1, {}};
  if (!job)
    return xFailed(BadAlloc);
  uint32_t port = loadField<uint32_t>(call.request + v::GrabPort::port);
  status = forwardToPortHeads(call, adaptor, 0, [&](uint8_t *, const XHead *head, bool) {
    job->records++;
    if (!keepXReplyRecord(call.connection, const_cast<XHead *>(head), GrabRecord{job, xvPort2server(port, head)},
                          releaseGrabRecord))
      job->records--;
  });
  GrabRecord holder{job, 0};
  releaseGrabRecord(holder);
  return status;
}

XStatus onGrabPortReply(XResponseCall &call) {
  GrabRecord *record = findXReplyRecord<GrabRecord>(call);
  if (record && call.length >= v::GrabPortReply::size) {
    GrabJob *job = record->job;
    uint8_t result = call.message[v::GrabPortReply::result];
    if (call.head != job->color) {
      if (result == Success)
        job->granted.push_back({call.head, record->serverPort});
      return xOK;
    }
    job->colorResult = result;
  }
  forwardXReply(call, call.message, call.length, v::GrabPort::row.reply->swapFormat);
  return xOK;
}

// ---- Replies ----

XStatus onQueryExtensionReply(XResponseCall &call) {
  namespace f = v::QueryExtensionReply;
  if (call.length < f::size)
    return xFailed(BadLength, call.length);
  const XVideoState *video = state();
  uint16_t version = video ? video->record->version : 0;
  storeField<uint16_t>(call.message + f::major, static_cast<uint16_t>(version >> 6));
  storeField<uint16_t>(call.message + f::minor, static_cast<uint16_t>(version & 63));
  forwardXReply(call, call.message, call.length, v::QueryExtension::row.reply->swapFormat);
  return xOK;
}

// The adaptors the proxy offers for the meta screen, their visuals the
// meta screen's; the server's others go.
XStatus onQueryAdaptorsReply(XResponseCall &call) {
  namespace f = v::QueryAdaptorsReply;
  namespace a = v::AdaptorInfo;
  const AdaptorQuery *query = findXReplyRecord<AdaptorQuery>(call);
  const uint8_t *reply = call.message;
  if (call.length < f::size) {
    logXHint("Malformed XvQueryAdaptors reply of %u bytes", call.length);
    return xFailed(BadImplementation);
  }
  std::vector<uint8_t> out(reply, reply + f::size);
  uint32_t kept = 0;
  uint32_t count = loadField<uint16_t>(reply + f::numAdaptors);
  uint64_t at = f::size;
  for (uint32_t i = 0; i < count && at + a::size <= call.length; ++i) {
    uint32_t base = loadField<uint32_t>(reply + at + a::baseId);
    uint64_t formats = loadField<uint16_t>(reply + at + a::numFormats);
    uint64_t end = at + a::size + pad4(loadField<uint16_t>(reply + at + a::nameSize)) + formats * v::Format::size;
    if (end > call.length)
      break;
    const XVideoAdaptor *adaptor = findXVideoAdaptor(base);
    if (query && adaptor && adaptor->screen == query->screen && adaptor->basePort == base) {
      out.insert(out.end(), reply + at, reply + end);
      for (uint64_t k = 0; k < formats; ++k) {
        uint8_t *format = out.data() + out.size() - (formats - k) * v::Format::size;
        uint32_t visual = loadField<uint32_t>(format + v::Format::visual);
        storeField<uint32_t>(format + v::Format::visual, visualID2client(visual, call.server, nullptr));
      }
      ++kept;
    }
    at = end;
  }
  storeField<uint16_t>(out.data() + f::numAdaptors, static_cast<uint16_t>(kept));
  storeField<uint32_t>(out.data() + 4, static_cast<uint32_t>((out.size() - f::size) / 4));
  forwardXReply(call, out.data(), static_cast<uint32_t>(out.size()), getXReplySwapFormat(&v::QueryAdaptors::row, "xv"));
  return xOK;
}

// A reply whose items follow its 32 bytes: each item's fixed part, then
// (where it has one) a name whose length a field of the item gives, padded
// to 4.
struct ItemList {
  const XProtocolRequest *request;
  uint16_t countAt;
  uint8_t countSize;
  uint16_t itemSize;
  const char *itemFormat;
  uint16_t nameLengthAt; // 0: no name
  uint8_t nameLengthSize;
};

uint32_t loadCount(const uint8_t *at, uint8_t size) {
  return size == 2 ? loadField<uint16_t>(at) : loadField<uint32_t>(at);
}

constexpr ItemList encodingList{&v::QueryEncodings::row, v::QueryEncodingsReply::numEncodings, 2,
                                v::EncodingInfo::size, v::EncodingInfo::swapFormat, v::EncodingInfo::nameSize, 2};
constexpr ItemList attributeList{&v::QueryPortAttributes::row, v::QueryPortAttributesReply::numAttributes, 4,
                                 v::AttributeInfo::size, v::AttributeInfo::swapFormat, v::AttributeInfo::sizeField, 4};
constexpr ItemList imageFormatList{&v::ListImageFormats::row, v::ListImageFormatsReply::numFormats, 4,
                                   v::ImageFormatInfo::size, v::ImageFormatInfo::swapFormat, 0, 0};

// For a client of the other byte order each item is converted by its
// format, its counts and lengths read before, as the reply is in the
// proxy's order; the names stay.
template <const ItemList &list> XStatus onItemListReply(XResponseCall &call) {
  uint8_t *reply = call.message;
  if (call.length >= list.request->reply->fixedSize && call.client && call.client->decoder.swapped) {
    uint32_t count = loadCount(reply + list.countAt, list.countSize);
    uint64_t at = list.request->reply->fixedSize;
    for (uint32_t i = 0; i < count && at + list.itemSize <= call.length; ++i) {
      uint64_t name = list.nameLengthAt ? loadCount(reply + at + list.nameLengthAt, list.nameLengthSize) : 0;
      swapf(list.itemFormat, reply + at, reply + at + list.itemSize);
      at += list.itemSize + ((name + 3) & ~uint64_t{3});
    }
  }
  forwardXReply(call, reply, call.length, getXReplySwapFormat(list.request, "xv"));
  return xOK;
}

#define XV_ROW(request, function, replyFunction)                                                   \
  {.protocol = &v::request::row, .handler = function, .reply = replyFunction, .module = "xv"}

const XRequestRow videoRows[] = {
    XV_ROW(QueryExtension, forwardXRequestOnce, onQueryExtensionReply),
    XV_ROW(QueryAdaptors, onQueryAdaptors, onQueryAdaptorsReply),
    XV_ROW(QueryEncodings, onPortOnColorHead, onItemListReply<encodingList>),
    XV_ROW(GrabPort, onGrabPort, onGrabPortReply),
    XV_ROW(UngrabPort, onPortOnEveryHead, nullptr),
    XV_ROW(PutVideo, onVideoOnDrawable, nullptr),
    XV_ROW(PutStill, onVideoOnDrawable, nullptr),
    XV_ROW(GetVideo, onVideoIntoDrawable, nullptr),
    XV_ROW(GetStill, onVideoIntoDrawable, nullptr),
    XV_ROW(StopVideo, onVideoOnDrawable, nullptr),
    XV_ROW(SelectVideoNotify, onSelectVideoNotify, nullptr),
    XV_ROW(SelectPortNotify, onPortOnColorHead, nullptr),
    XV_ROW(QueryBestSize, onPortOnColorHead, onXReplyByRow),
    XV_ROW(SetPortAttribute, onPortOnEveryHead, nullptr),
    XV_ROW(GetPortAttribute, onPortOnColorHead, onXReplyByRow),
    XV_ROW(QueryPortAttributes, onPortOnColorHead, onItemListReply<attributeList>),
    XV_ROW(ListImageFormats, onPortOnColorHead, onItemListReply<imageFormatList>),
    XV_ROW(QueryImageAttributes, onPortOnColorHead, onXReplyByRow),
    XV_ROW(PutImage, onVideoOnDrawable, nullptr),
    XV_ROW(ShmPutImage, onShmPutVideoImage, nullptr),
};

#undef XV_ROW

// Every request names its port at the same place.
static_assert(v::QueryEncodings::port == v::GrabPort::port && v::UngrabPort::port == v::GrabPort::port &&
              v::SelectPortNotify::port == v::GrabPort::port && v::QueryBestSize::port == v::GrabPort::port &&
              v::SetPortAttribute::port == v::GrabPort::port && v::GetPortAttribute::port == v::GrabPort::port &&
              v::QueryPortAttributes::port == v::GrabPort::port && v::ListImageFormats::port == v::GrabPort::port &&
              v::QueryImageAttributes::port == v::GrabPort::port && v::PutVideo::port == v::GrabPort::port &&
              v::GetVideo::port == v::GrabPort::port && v::ShmPutImage::port == v::GrabPort::port);

// ---- Events and errors ----

const char *eventFormat(uint8_t index) {
  const XProtocolModule *module = findXProtocolModule("xv");
  return module && index < module->eventCount ? module->events[index]->swapFormat : "bbsiii";
}

XStatus onVideoNotify(XResponseCall &call) {
  namespace e = v::VideoNotifyEvent;
  uint8_t *event = call.message;
  if (!(event[0] & xSendEventBit)) {
    storeField<uint32_t>(event + e::time, time2client(loadField<uint32_t>(event + e::time)));
    if (call.server)
      storeField<uint32_t>(event + e::drawable, xid2client(loadField<uint32_t>(event + e::drawable), call.server));
    storeField<uint32_t>(event + e::port, xvPort2client(loadField<uint32_t>(event + e::port)));
  }
  forwardXEvent(call, event, call.length, eventFormat(e::number), 0);
  return xOK;
}

XStatus onPortNotify(XResponseCall &call) {
  namespace e = v::PortNotifyEvent;
  uint8_t *event = call.message;
  if (!(event[0] & xSendEventBit)) {
    storeField<uint32_t>(event + e::time, time2client(loadField<uint32_t>(event + e::time)));
    storeField<uint32_t>(event + e::port, xvPort2client(loadField<uint32_t>(event + e::port)));
  }
  forwardXEvent(call, event, call.length, eventFormat(e::number), 0);
  return xOK;
}

struct ErrorRow {
  const char *name;
  const char *trace;
};
constexpr ErrorRow errorRows[] = {
    {"XvBadPort", "xvBadPort %u"}, {"XvBadEncoding", "xvBadEncoding 0x%x"}, {"XvBadControl", "xvBadControl 0x%x"}};

XStatus onVideoError(XResponseCall &call) {
  uint8_t *error = call.message;
  namespace e = xproto::RequestError;
  const XVideoState *video = state();
  uint32_t index = video ? static_cast<uint32_t>(error[e::errorCode] - video->record->firstError) : 0;
  if (index >= sizeof errorRows / sizeof errorRows[0])
    return onXErrorUnsupported(call);
  error[e::majorOpcode] = majorOpcode2client(error[e::majorOpcode]);
  uint32_t value = loadField<uint32_t>(error + e::badValue);
  if (index == xvBadPort) {
    value = xvPort2client(value);
    storeField<uint32_t>(error + e::badValue, value);
  }
  traceXError(call, error, errorRows[index].trace, value);
  forwardXError(call, error, xErrorSwapFormat);
  return xOK;
}

void resetVideo() {
  XVideoState *video = state();
  displayContext->extensions.moduleWords[xeWordXVideo] = 0;
  freeHeadAdaptors();
  if (!video)
    return;
  while (XVideoAdaptor *adaptor = video->adaptors) {
    List<XVideoAdaptor>::unlink(video->adaptors, adaptor);
    free(adaptor);
  }
  free(video);
}

} // namespace

void setXVideoAdaptorReader(XVideoAdaptorReader reader) {
  adaptorReader = reader ? reader : readFromMasterDisplay;
}

XVideoAdaptor *addXVideoAdaptor(XScreen *screen, uint32_t index, uint32_t basePort, uint16_t portCount,
                                uint8_t type) {
  XVideoState *video = state();
  if (!video)
    return nullptr;
  for (XVideoAdaptor *adaptor = video->adaptors; adaptor; adaptor = adaptor->next)
    if (adaptor->basePort == basePort)
      return adaptor;
  auto *adaptor = static_cast<XVideoAdaptor *>(calloc(1, sizeof(XVideoAdaptor)));
  if (!adaptor)
    return nullptr;
  adaptor->screen = screen;
  adaptor->index = index;
  adaptor->basePort = basePort;
  adaptor->portCount = portCount;
  adaptor->type = type;
  List<XVideoAdaptor>::append(video->adaptors, adaptor);
  return adaptor;
}

XVideoAdaptor *findXVideoAdaptor(uint32_t port) {
  XVideoState *video = state();
  for (XVideoAdaptor *adaptor = video ? video->adaptors : nullptr; adaptor; adaptor = adaptor->next)
    if (port >= adaptor->basePort && port - adaptor->basePort < adaptor->portCount)
      return adaptor;
  return nullptr;
}

Error matchXVideoAdaptor(XVideoAdaptor *adaptor, const XHead *head) {
  const XVideoHeadAdaptor *own = headAdaptors(head);
  if (!own || !head->videoAdaptorCount)
    return newError("Display %s has no X-Video adaptors", head->displayName);
  if (head->number >= maxXHeads)
    return newError("Display %s lies beyond the heads' tables", head->displayName);
  for (uint32_t i = 0; i < head->videoAdaptorCount; ++i)
    if ((own[i].type & adaptor->type) == adaptor->type && own[i].portCount >= adaptor->portCount) {
      adaptor->serverBasePorts[head->number] = own[i].basePort;
      return nullptr;
    }
  return newError("Display %s does not support X-Video adaptor #%u, type %d", head->displayName, adaptor->index,
                  adaptor->type);
}

uint32_t xvPort2server(uint32_t port, const XHead *head) {
  const XVideoAdaptor *adaptor = findXVideoAdaptor(port);
  if (!adaptor || !head || head->number >= maxXHeads) {
    logXHint("Unknown video port #%u in xvPort2server(%s)", port, head ? head->displayName : "(none)");
    return port;
  }
  return adaptor->serverBasePorts[head->number] + (port - adaptor->basePort);
}

uint32_t xvPort2client(uint32_t serverPort) {
  XVideoState *video = state();
  for (XVideoAdaptor *adaptor = video ? video->adaptors : nullptr; adaptor; adaptor = adaptor->next)
    for (const XHead *head = adaptor->screen->heads; head; head = head->next) {
      if (head->number >= maxXHeads)
        continue;
      uint32_t base = adaptor->serverBasePorts[head->number];
      if (serverPort >= base && serverPort - base < adaptor->portCount)
        return adaptor->basePort + (serverPort - base);
    }
  return serverPort;
}

namespace {

Error initXVideo(XExtensionRecord *extension) {
  if (Error e = xeInitExtension(extension, "XVideo", 2, sizeof errorRows / sizeof errorRows[0]))
    return e;
  auto *video = static_cast<XVideoState *>(calloc(1, sizeof(XVideoState)));
  if (!video)
    return outOfMemoryError();
  video->record = extension;
  displayContext->extensions.moduleWords[xeWordXVideo] = toWord(video);
  for (XScreen *screen = displayContext->screens; screen; screen = screen->next)
    for (XHead *head = screen->heads; head; head = head->next) {
      XVideoHeadAdaptor *adaptors = nullptr;
      uint32_t count = 0;
      if (adaptorReader(head, &adaptors, &count)) {
        head->videoAdaptors = adaptors;
        head->videoAdaptorCount = count;
      }
    }
  offerAdaptors();
  registerXExtensionRows(extension->majorOpcode, videoRows, sizeof videoRows / sizeof videoRows[0]);
  XEventHandler events[] = {onVideoNotify, onPortNotify};
  for (uint8_t i = 0; i < 2; ++i) {
    uint8_t code = static_cast<uint8_t>(extension->firstEvent + extension->eventCount);
    xDispatch->eventHandlers[code] = events[i];
    xDispatch->eventSwapFormats[code] = eventFormat(i);
    extension->eventCount++;
  }
  for (const ErrorRow &row : errorRows) {
    uint8_t code = static_cast<uint8_t>(extension->firstError + extension->errorCount);
    xDispatch->errorHandlers[code] = onVideoError;
    xDispatch->errorNames[code] = row.name;
    extension->errorCount++;
  }
  return nullptr;
}

} // namespace

extern const XExtensionModule xeModuleXVideo{"XVideo", xeWordXVideo, initXVideo, resetVideo};
