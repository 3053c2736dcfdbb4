// The real X server, the master display, and the server-side state of the
// meta screens.
#pragma once

#include "Base/error.h"
#include "Proxy/records.h"

Error setupXProxyDisplay(int reset);
Error setupXProxyRootWindows(int first);
void removeXProxyResources();
const char *getXServerVendor();
uint32_t getXServerRelease();

const char *findFasterXDisplayName(const char *name);
bool getXDisplayNameValues(const char *name, char **host, int *displayNumber, int *screenNumber,
                           int *family);
