// The proxy as an XDMCP display.
#pragma once

int XdmcpOptions(int count, char **options, int index);
void XdmcpInit();
void XdmcpReset();
