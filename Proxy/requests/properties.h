// Atoms, properties, selections and SendEvent: the handlers that need more
// than their rows, and the steps they share, exposed for tests. The family's
// rows are registered by registerXPropertyRequests (requests.h).
//
// Ownership: nothing here keeps state beyond the client names it records
// into the XClient (set once each) and the window's keep-visible exemption.
// Main thread only.
#pragma once

#include "Proxy/wire/records.h"
#include "Proxy/wire/xcore.h"

#include <cstdint>

// Records what a property tells of the client: its machine (WM_CLIENT_MACHINE),
// window name (WM_NAME) and class name (the class part of WM_CLASS), each
// once, sanitised as log texts; a WM_CLASS instance "KeepWindowsVisible"
// exempts the window's tree from keep-windows-visible instead.
void noteXClientProperty(XClient *client, XWindow *window, uint32_t property, uint32_t type,
                         uint8_t format, const uint8_t *data, uint32_t units);
// Mode, format and the length the units make (in 64 bits); the units on
// success.
XStatus checkXChangeProperty(const uint8_t *request, uint32_t length, uint32_t *units);
XStatus onXChangeProperty(XCall &call);

// The format that converts the event of a SendEvent from a client of the
// other byte order; null when only the request's own fields are converted.
const char *getXSendEventSwapFormat(uint8_t type);
XStatus onXSendEvent(XCall &call);
