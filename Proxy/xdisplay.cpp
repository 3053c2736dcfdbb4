// Stand-in for building the meta screens on the heads: only the master
// displays and the meta screens' settings so far.
#include "Proxy/xdisplay.h"

#include "Proxy/tandorparser.h"
#include "Proxy/xproxy.h"
#include "Proxy/xscreen.h"
#include "Proxy/xserver.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <cstring>

// Of the server-side set-up only what the heads need so far: the master
// display of every server, and the meta screens' sizes and places from their
// settings on the first run.
Error setupXProxyDisplay(int) {
  for (XServer *s = proxy.servers; s; s = s->next)
    if (Error e = openXServerDisplay(s, nullptr))
      return e;
  return nullptr;
}

Error setupXProxyRootWindows(int first) {
  if (first)
    for (ConfigMetaScreen *m = config.metaScreens; m; m = m->next)
      if (m->screen)
        if (Error e = setXScreenValues(m->screen, &m->values))
          return e;
  return nullptr;
}

void removeXProxyResources() {
  for (XServer *s = proxy.servers; s; s = s->next)
    closeMasterDisplay(s, false);
  for (XScreen *s = displayContext->screens; s; s = s->next)
    for (XHead *h = s->heads; h; h = h->next)
      h->colormap = h->backgroundWindow = h->viewWindow = h->rootWindow = 0;
}

const char *getXServerVendor() {
  XServer *s = proxy.servers;
  return s && s->masterDisplay ? ServerVendor(s->masterDisplay) : "";
}

uint32_t getXServerRelease() {
  XServer *s = proxy.servers;
  return s && s->masterDisplay ? static_cast<uint32_t>(VendorRelease(s->masterDisplay)) : 0;
}

const char *findFasterXDisplayName(const char *) { return nullptr; }

// Only the local forms ":N" and ":N.S" until the transports' parser lands.
bool getXDisplayNameValues(const char *name, char **host, int *displayNumber, int *screenNumber,
                           int *family) {
  const char *colon = name ? strrchr(name, ':') : nullptr;
  if (!colon || colon[1] < '0' || colon[1] > '9')
    return false;
  char *end;
  long number = strtol(colon + 1, &end, 10);
  if (number < 0 || number > 65535 || (*end && *end != '.'))
    return false;
  *displayNumber = static_cast<int>(number);
  if (screenNumber)
    *screenNumber = *end == '.' ? atoi(end + 1) : 0;
  if (host)
    *host = strndup(name, static_cast<size_t>(colon - name));
  if (family)
    *family = 256;
  return true;
}
