// The proxy as an XDMCP display.
#pragma once

int XdmcpOptions(int count, char **options, int index);
void XdmcpInit();
void XdmcpReset();
// A client connection was admitted (a session starts with the manager's).
void XdmcpOpenDisplay(int fd);
