#include "Proxy/requests/requests.h"

#include "Proxy/requests/pointer.h"

#include "Proxy/connections/responsepacket.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/context.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/model/windowinfo.h"
#include "Proxy/requests/errors.h"
#include "Proxy/requests/events.h"
#include "Proxy/requests/drawing.h"
#include "Proxy/requests/gcs.h"
#include "Proxy/requests/pixmaps.h"
#include "Proxy/registry/xext.h"

void registerXRequestFamilies() {
  registerXPixmapRequests();
  registerXGCRequests();
  registerXDrawingRequests();
  registerXImageRequests();
  registerXWindowRequests();
  registerXPropertyRequests();
  registerXInputRequests();
  registerXGrabRequests();
  registerXMiscRequests();
  registerXCursorRequests();
  if (upcalls.registerAccessRequests)
    upcalls.registerAccessRequests();
  registerXEventHandlers();
  registerXErrorHandlers();
  registerXFontRequests();
  registerXColourRequests();
}

bool resetDisplayContext() {
  displayContext->dispatch = xDispatch;
  displayContext->resources = getClientResources(0);
  displayContext->extensions = xeRegistry;
  // Resources first: an extension's records are freed while its module,
  // whose state their free functions may need, still runs.
  FreeAllResources();
  freeKeptResponseInfos();
  xeRemoveExtensions();
  initXDispatch();
  registerXRequestFamilies();
  freeResponsePacketFreeList();
  return InitClientResources(0);
}
