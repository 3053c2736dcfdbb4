// Stand-in until the master display is opened: nothing on the server side.
#include "Proxy/xdisplay.h"

#include <cstdlib>
#include <cstring>

Error setupXProxyDisplay(int) { return nullptr; }
Error setupXProxyRootWindows(int) { return nullptr; }
void removeXProxyResources() {}
const char *getXServerVendor() { return ""; }
uint32_t getXServerRelease() { return 0; }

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
