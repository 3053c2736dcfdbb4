#include "XToolkit/jixlib.h"

#include "XToolkit/misc.h"

#include <X11/Xlibint.h>

#include <cstdlib>
#include <cstring>

bool jixIsDisplayBroken(Display *display) { return (display->flags & XlibDisplayIOError) != 0; }

XID getXIDBaseMask(Display *display) { return display->resource_base; }
XID getXIDResourceMask(Display *display) { return display->resource_mask; }

XExtCodes *jixFindInitialisedExtension(Display *display, const char *name) {
  for (_XExtension *e = display->ext_procs; e; e = e->next)
    if (e->name && strcmp(e->name, name) == 0)
      return &e->codes;
  return nullptr;
}

void jixPrepareDisplayClose(Display *display) {
  // In synchronous mode every request below would wait for the server.
  XSynchronize(display, False);
  display->flags = display->flags | XlibDisplayClosing;
  // The library's own close skips its sync once closing is marked, and the
  // events it already queued would stay allocated: take them off without
  // reading the connection.
  while (XEventsQueued(display, QueuedAlready) > 0) {
    XEvent event;
    XNextEvent(display, &event);
  }
  for (int i = 0; i < display->nscreens; ++i) {
    Screen *screen = &display->screens[i];
    if (screen->default_gc) {
      XFreeGC(display, screen->default_gc);
      screen->default_gc = nullptr;
    }
  }
  if (display->cursor_font != None) {
    XUnloadFont(display, display->cursor_font);
    display->cursor_font = None;
  }
  for (_XExtension *e = display->ext_procs; e; e = e->next) {
    if (CloseDisplayType hook = e->close_display) {
      e->close_display = nullptr; // once, even when a hook closes again
      hook(display, &e->codes);
    }
  }
  // Nothing queued so far goes out: the server frees the connection's
  // resources itself when the connection ends. The atom cache stays
  // attached, so the library's close frees it with the display.
  display->bufptr = display->buffer;
}

namespace {

void *placeRequest(Display *display, const uint8_t *request, size_t length) {
  if (length < 4 || length % 4 != 0 || length / 4 > 0xFFFF)
    return nullptr;
  if (static_cast<size_t>(display->bufmax - display->buffer) < length)
    return nullptr;
  void *place = _XGetRequest(display, request[0], length);
  if (!place)
    return nullptr;
  uint8_t *bytes = static_cast<uint8_t *>(place);
  memcpy(bytes + 1, request + 1, length - 1);
  uint16_t units = static_cast<uint16_t>(length / 4);
  memcpy(bytes + 2, &units, 2);
  return place;
}

} // namespace

int jixQueueRequest(Display *display, const uint8_t *request, size_t length) {
  if (jixIsDisplayBroken(display))
    return 0;
  LockDisplay(display);
  void *place = placeRequest(display, request, length);
  UnlockDisplay(display);
  if (display->synchandler)
    display->synchandler(display);
  return place ? 1 : 0;
}

namespace {

// One request and its reply; the reply's data beyond 32 bytes is read into
// a heap block of at most maxExtra bytes, or dropped when extra is null.
int roundTrip(Display *display, const uint8_t *request, size_t length, uint8_t reply[32],
              uint8_t **extra, size_t *extraLength, size_t maxExtra) {
  if (extra) {
    *extra = nullptr;
    *extraLength = 0;
  }
  if (jixIsDisplayBroken(display))
    return 0;
  xReply answer;
  memset(&answer, 0, sizeof answer);
  LockDisplay(display);
  int ok = 0;
  if (placeRequest(display, request, length) &&
      _XReply(display, &answer, 0, extra ? xFalse : xTrue)) {
    // The reply's length counts 4-byte units beyond the first 32 bytes.
    size_t bytes = static_cast<size_t>(answer.generic.length) * 4;
    ok = 1;
    if (extra && bytes > 0) {
      uint8_t *block = bytes <= maxExtra ? static_cast<uint8_t *>(malloc(bytes)) : nullptr;
      if (block) {
        _XRead(display, reinterpret_cast<char *>(block), static_cast<long>(bytes));
        *extra = block;
        *extraLength = bytes;
      } else {
        _XEatDataWords(display, answer.generic.length);
        ok = 0;
      }
    }
  }
  UnlockDisplay(display);
  if (display->synchandler)
    display->synchandler(display);
  static_assert(sizeof answer == 32);
  if (ok)
    memcpy(reply, &answer, 32);
  return ok;
}

} // namespace

int jixRoundTrip(Display *display, const uint8_t *request, size_t length, uint8_t reply[32]) {
  return roundTrip(display, request, length, reply, nullptr, nullptr, 0);
}

int jixRoundTripData(Display *display, const uint8_t *request, size_t length, uint8_t reply[32],
                     uint8_t **extra, size_t *extraLength, size_t maxExtra) {
  return roundTrip(display, request, length, reply, extra, extraLength, maxExtra);
}

bool jixAddCloseHook(Display *display, JixCloseHook hook) {
  XExtCodes *codes = XAddExtension(display);
  if (!codes)
    return false;
  XESetCloseDisplay(display, codes->extension, hook);
  return true;
}

void jixAttachExtensionData(Display *display, XExtData *data, int number, void *record,
                            int (*freePrivate)(XExtData *data)) {
  data->number = number;
  data->free_private = freePrivate;
  data->private_data = static_cast<XPointer>(record);
  XEDataObject object;
  object.display = display;
  XAddToExtensionList(XEHeadOfExtensionList(object), data);
}

JixWireToEvent jixSetWireToEvent(Display *display, int eventType, JixWireToEvent converter) {
  return XESetWireToEvent(display, eventType, converter);
}

void jixFillEventHeader(Display *display, XEvent *event, const xEvent *wire) {
  event->xany.type = wire->u.u.type & 0x7f;
  event->xany.serial = _XSetLastRequestRead(display, const_cast<xGenericReply *>(
                                                         reinterpret_cast<const xGenericReply *>(wire)));
  event->xany.send_event = (wire->u.u.type & 0x80) != 0;
  event->xany.display = display;
}

namespace {

// Never merged with: the request-merging code compares its opcode.
xReq neutralLastRequest = {};

} // namespace

int jixDiscardBufferedRequests(Display *display) {
  LockDisplay(display);
  int count = 0;
  for (const uint8_t *p = reinterpret_cast<const uint8_t *>(display->buffer),
                     *end = reinterpret_cast<const uint8_t *>(display->bufptr);
       p + 4 <= end; ++count) {
    uint32_t units = loadField<uint16_t>(p + 2);
    if (units == 0 && p + 8 <= end) // a big request's length follows the header
      units = loadField<uint32_t>(p + 4);
    if (units == 0)
      break; // cannot happen for a request the library built
    p += static_cast<size_t>(units) * 4;
  }
  display->request -= static_cast<unsigned long>(count);
  display->bufptr = display->buffer;
  display->last_req = reinterpret_cast<char *>(&neutralLastRequest);
  UnlockDisplay(display);
  return count;
}
