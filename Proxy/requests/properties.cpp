// Properties live in the one real server, shared by its screens: their
// requests go once, to the first head of the window's meta screen, with the
// window id of that head.
#include "Proxy/requests/requests.h"

#include "Proxy/connections/responsepacket.h"
#include "Proxy/connections/xdispatch.h"

namespace {

// The data is swapped by its format byte; it is never translated.
void onXReplyGetProperty(uint8_t *reply, uint32_t length) {
  beginXReply(reply);
  uint8_t format = reply[xproto::GetPropertyReply::format];
  _forwardXReply(reply, length, format == 32 ? "bbsI" : format == 16 ? "bbsiiiiiiiS" : "bbsiiii");
}

const XRequestRow propertyRows[] = {
    {&xproto::DeleteProperty::row, XRoute::firstHead, nullptr, nullptr, nullptr, false, nullptr},
    {&xproto::GetProperty::row, XRoute::firstHead, nullptr, onXReplyGetProperty, nullptr, false, nullptr},
};

} // namespace

void registerXPropertyRequests() { registerXCoreRows(propertyRows, sizeof propertyRows / sizeof propertyRows[0]); }
