#include "Proxy/requests/requests.h"

#include "Proxy/requests/pointer.h"

#include "Proxy/connections/clientio.h"
#include "Proxy/connections/responsepacket.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/context.h"
#include "Proxy/model/emulation.h"
#include "Proxy/model/font.h"
#include "Proxy/model/grab.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/model/windowinfo.h"
#include "Proxy/model/eventselections.h"
#include "Proxy/model/xpointer.h"
#include "Proxy/model/xserver.h"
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

bool resetDisplayContext(XDisplayReset scope) {
  // Resources first: an extension's records are freed while its module,
  // whose state their free functions may need, still runs. The types get
  // their start functions back before the families register theirs again.
  FreeAllResources();
  resetXFonts();
  freeKeptResponseInfos();
  xeRemoveExtensions();
  resetXResourceTable();
  displayContext->dispatch = xDispatch;
  initXDispatch();
  registerXRequestFamilies();
  resetXResponsePackets();
  resetXGrabs();
  resetPointerTracking();
  proxy.lastInternalId = 0x1f;
  if (scope == XDisplayReset::all) {
    displayContext->extensions = {};
    resetXMetaDisplay();
    resetXMasterDisplays();
    freeEmulatedColorNames();
    resetXClientOutputs();
    if (upcalls.resetAccess)
      upcalls.resetAccess();
  }
  return InitClientResources(0);
}
