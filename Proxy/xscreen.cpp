// Stand-in until the meta screens are built from the real server: screens
// are numbered records, heads are remembered by name only.
#include "Proxy/xscreen.h"

#include "Base/base.h"
#include "Base/logging.h"
#include "Proxy/xproxy.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

XScreen *createXScreen() {
  XScreen *screen = static_cast<XScreen *>(calloc(1, sizeof *screen));
  if (!screen)
    return nullptr;
  screen->number = displayContext->screenCount++;
  List<XScreen>::append(displayContext->screens, screen);
  return screen;
}

XHead *newXProxyHead(const char *displayName, XScreen *screen, XServer *server,
                     const HeadConfig *, int, unsigned, Error *error) {
  XHead *head = static_cast<XHead *>(calloc(1, sizeof *head));
  if (!head) {
    *error = outOfMemoryError();
    return nullptr;
  }
  head->displayName = strdup(displayName ? displayName : "");
  head->screen = screen;
  head->server = server;
  if (screen)
    List<XHead>::append(screen->heads, head);
  displayContext->headCount++;
  *error = nullptr;
  return head;
}

Error checkAllXScreensConfigured() { return nullptr; }
Error setXHeadValues(XClient *, XHead *, uint32_t, const XHeadValues *) { return nullptr; }
Word clearXHeadWindows(Word) { return 0; }
XHead *getSameFontHead(XHead *head) { return head; }

const char *translateXScreen(const XScreen *screen) {
  char *text = newTempString(64);
  snprintf(text, 64, "Screen #%u", screen->number);
  return text;
}

const char *translateXHead(const XHead *head) { return head->displayName; }
