// Stand-in until XDMCP lands: options are consumed, nothing is sent.
#include "Proxy/access/xdmcp.h"

int XdmcpOptions(int count, char **, int index) { return index < count ? index + 1 : count; }
void XdmcpInit() {}
void XdmcpReset() {}
void XdmcpOpenDisplay(int) {}
