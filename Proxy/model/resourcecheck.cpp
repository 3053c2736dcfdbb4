// The check after a failed creation: a server refused to create an object
// that the proxy had already recorded and sent to every head. The copies
// that other heads did make are freed through the heads' master displays,
// and the record goes, so that the client may use the id again at once.
#include "Proxy/model/resource.h"

#include "Base/logging.h"
#include "Proxy/model/context.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xserver.h"
#include "Proxy/wire/xprotocol.h"
#include "Proxy/model/xscreen.h"
#include "XToolkit/jixlib.h"
#include "XToolkit/xtarget.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/Xdbe.h>
#include <X11/extensions/multibuf.h>

#include <cstring>

namespace {

// FreeGC by id: the X library frees only GCs it made itself.
void freeGCById(Display *display, uint32_t gc) {
  uint8_t request[8] = {X_FreeGC, 0, 2, 0};
  memcpy(request + 4, &gc, 4);
  jixQueueRequest(display, request, sizeof request);
}

// A RENDER FreePicture or FreeGlyphSet by id; false while RENDER is not
// offered.
bool freeRenderCopy(Display *display, uint8_t minor, uint32_t id) {
  uint8_t major = upcalls.renderMajorOpcode ? upcalls.renderMajorOpcode() : 0;
  if (!major)
    return false;
  static_assert(xext::render::FreePicture::size == xext::render::FreeGlyphSet::size &&
                xext::render::FreePicture::picture == xext::render::FreeGlyphSet::glyphset);
  uint8_t request[xext::render::FreePicture::size] = {major, minor, xext::render::FreePicture::size / 4, 0};
  memcpy(request + xext::render::FreePicture::picture, &id, 4);
  jixQueueRequest(display, request, sizeof request);
  return true;
}

// Frees the object's copy on one head; false for a type whose copies this
// unit cannot free.
bool freeCopyOnHead(uint32_t id, uint32_t type, XHead *head) {
  Display *display = head->display;
  switch (type) {
  case resourceWindow:
    XDestroyWindow(display, xid2server(id, type, head));
    return true;
  case resourcePixmap:
    // Per-head backups join with the pixmap record.
    XFreePixmap(display, xid2server(id, type, head));
    return true;
  case resourceGC:
    freeGCById(display, xid2server(id, type, head));
    return true;
  case resourceColormap:
    if (id >> displayContext->clientIdShift)
      XFreeColormap(display, xid2server(id, type, head));
    return true;
  case resourceCursor:
    XFreeCursor(display, xid2server(id, type, head));
    return true;
  case resourceFont:
    if (isOwnFontHead(head))
      XUnloadFont(display, xid2server(id, type, head));
    return true;
  case resourceDoubleBuffer:
    // An emulated back buffer is the window's pair of image buffers there.
    if (head->server && head->server->emulateDoubleBuffer) {
      const auto *buffer = static_cast<XDoubleBuffer *>(LookupIDByType(id, resourceDoubleBuffer));
      if (buffer && buffer->window)
        XmbufDestroyBuffers(display, xid2server(buffer->window->id, resourceWindow, head));
      return true;
    }
    XdbeDeallocateBackBufferName(display, xid2server(id, resourceExtensionObject, head));
    return true;
  case resourceGLXContext:
  case resourceGLXPixmap:
  case resourceGLXPbuffer:
    return upcalls.destroyExtensionCopy && upcalls.destroyExtensionCopy(id, type, head);
  case resourceMultiBuffer:
    return false;
  case resourcePicture:
    return freeRenderCopy(display, xext::render::FreePicture::opcode, xid2server(id, resourceExtensionObject, head));
  case resourceGlyphSet:
    return freeRenderCopy(display, xext::render::FreeGlyphSet::opcode, xid2server(id, resourceExtensionObject, head));
  default:
    return true;
  }
}

} // namespace

void resourceCreationErrorOccurred(uint32_t id) {
  void *record;
  uint32_t type = findXidDetails(id, &record);
  if (!type)
    return;
  // Cursors and fonts exist on every head; everything else on the heads of
  // its own meta screen.
  XScreen *own = type == resourceCursor || type == resourceFont ? nullptr : findXScreenByDrawable(id);
  bool unfreed = false;
  for (XScreen *screen = displayContext->screens; screen; screen = screen->next) {
    if (own && own != screen)
      continue;
    for (XHead *head = screen->heads; head; head = head->next) {
      if (!head->display)
        continue;
      ignoreXErrors(head->display);
      unfreed |= !freeCopyOnHead(id, type, head);
      XSync(head->display, False);
      unignoreXErrors();
    }
  }
  // The extensions' own records free their server copies with their ids.
  if (unfreed)
    logWIP();
  FreeResource(id, 0);
}
