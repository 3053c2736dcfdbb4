// Fonts belong to the real server, not to a screen: the heads that reach it
// through one display connection share them, and each group of such heads
// holds its copy of a client's font on its font head. Opening and closing
// go once to every font head; the queries go to the first head; listing
// and the font path go to the server as they came.
#include "Proxy/requests/requests.h"

#include "Base/base.h"
#include "Base/logging.h"
#include "Proxy/config/settings.h"
#include "Proxy/connections/clients.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/context.h"
#include "Proxy/model/font.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/xscreen.h"

#include <X11/X.h>

namespace {

// Sends the request to every font head over all meta screens, the font id
// translated for each; after each copy of a creation, the check that drops
// the font when that server refuses it.
XStatus forwardXFontRequest(XCall &call, uint32_t createdFont) {
  for (XScreen *screen = displayContext->screens; screen; screen = screen->next)
    for (XHead *head = screen->heads; head; head = head->next) {
      if (!isOwnFontHead(head))
        continue;
      XStatus status = forwardXRequestToHead(call, head);
      if (status.error)
        return status;
      if (createdFont)
        keepXCreationRecord(call.connection, createdFont);
    }
  return xOK;
}

XStatus onXOpenFont(XCall &call) {
  namespace f = xproto::OpenFont;
  uint32_t id = loadField<uint32_t>(call.request + f::fid);
  uint16_t nameLength = loadField<uint16_t>(call.request + f::nameLen);
  if (isNewClientXidInvalid(call.client, id))
    return xFailed(BadIDChoice, id);
  XFont *font = openXFont(id, reinterpret_cast<const char *>(call.request + f::size), nameLength);
  if (!font)
    return xFailed(BadAlloc, nameLength);
  // A failed registration has freed the record.
  if (!AddResource(id, resourceFont, font))
    return xFailed(BadAlloc);
  XStatus status = forwardXFontRequest(call, id);
  if (status.error)
    FreeResource(id, 0);
  return status;
}

XStatus onXCloseFont(XCall &call) {
  uint32_t id = loadField<uint32_t>(call.request + xproto::CloseFont::font);
  if (!findXFont(id))
    return xFailed(BadFont, id);
  XStatus status = forwardXFontRequest(call, 0);
  // Graphics contexts that hold the font keep its record until they let go.
  if (!status.error)
    FreeResource(id, 0);
  return status;
}

// The server's path is every user's: the setting decides whether a client
// may change it.
XStatus onXSetFontPath(XCall &call) {
  switch (config.fontPathChanges) {
  case fontPathAbsorb:
    logXHint("SetFontPath by %s absorbed: the server's font path stays", describeXClient(call.client));
    return xOK;
  case fontPathRefuse:
    return xFailed(BadAccess, 0, "font path changes are refused");
  default:
    // The same names may find other fonts now.
    forgetNamedXGlyphImages();
    return forwardXRequest(call);
  }
}

// QueryFont and QueryTextExtents name a font or a GC: either is translated
// as what it is, for the first head (a font for its font head).
const XRequestRow fontRows[] = {
    {.protocol = &xproto::OpenFont::row, .handler = onXOpenFont},
    {.protocol = &xproto::CloseFont::row, .handler = onXCloseFont},
    {.protocol = &xproto::QueryFont::row, .route = XRoute::firstHead},
    {.protocol = &xproto::QueryTextExtents::row, .route = XRoute::firstHead},
    {.protocol = &xproto::ListFonts::row, .route = XRoute::firstHead},
    {.protocol = &xproto::ListFontsWithInfo::row, .route = XRoute::firstHead},
    {.protocol = &xproto::SetFontPath::row, .handler = onXSetFontPath},
    {.protocol = &xproto::GetFontPath::row, .route = XRoute::firstHead},
};

} // namespace

void registerXFontRequests() { registerXCoreRows(fontRows, sizeof fontRows / sizeof fontRows[0]); }
