#include "Proxy/requests/requests.h"

#include "Proxy/connections/responsepacket.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/context.h"
#include "Proxy/model/resource.h"
#include "Proxy/requests/gcs.h"
#include "Xext/xext.h"

void registerXRequestFamilies() {
  registerXGCRequests();
  registerXPropertyRequests();
  registerXInputRequests();
  registerXMiscRequests();
  registerXHostRequests();
}

bool resetDisplayContext() {
  displayContext->dispatch = xDispatch;
  displayContext->resources = getClientResources(0);
  displayContext->extensions = xeRegistry;
  xeRemoveExtensions();
  initXDispatch();
  registerXRequestFamilies();
  FreeAllResources();
  freeResponsePacketFreeList();
  return InitClientResources(0);
}
