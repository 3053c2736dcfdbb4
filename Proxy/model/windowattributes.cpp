#include "Proxy/model/windowattributes.h"

#include "Base/logging.h"
#include "Proxy/model/cursor.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xscreen.h"

#include <X11/X.h>

void setXWindowBackgroundPixel(XWindow *window) { window->backgroundState = 2; }

void setXWindowBackgroundPixmap(XWindow *window, uint32_t pixmap, XClient *client) {
  if (pixmap == None) {
    window->backgroundState = 0;
    return;
  }
  if (pixmap == ParentRelative) {
    window->backgroundState = window->parent ? 1 : 3;
    return;
  }
  // The depth joins the check once pixmaps have their record; until then
  // the heads' servers judge it.
  if (!findXPixmap(pixmap) || findXScreenByDrawable(pixmap) != window->screen) {
    logXHint("Invalid background pixmap 0x%x for window 0x%x by %s", pixmap, window->id,
             describeClientForLog(client));
    return;
  }
  window->backgroundState = 3;
}

void setXWindowCursor(XWindow *window, uint32_t cursor, XClient *client) {
  XCursor *record = cursor ? findXCursor(cursor) : nullptr;
  if (cursor && !record) {
    logXHint("Unknown cursor 0x%x for window 0x%x by %s", cursor, window->id, describeClientForLog(client));
    return;
  }
  if (record == window->cursor)
    return;
  if (record)
    record->extraReferences++;
  XCursor *old = window->cursor;
  window->cursor = record;
  if (old)
    unreferenceXCursor(old);
}
