// XInputExtension, version 1 (at most 1.5, never above the server's):
// input devices belong to the real server, not to a head, so device
// requests go once over the client's first server connection. A request
// naming a window goes to that window's copies: event selections and
// passive grabs to every head of its meta screen, an active grab, the
// focus and a sent event to the head the pointer is on when the window
// lies on the pointer's meta screen, else to its screen's first head.
// Device events come back with the meta screen's root and coordinates and
// the client's windows, as core pointer events do; those a head reports
// once per selecting window copy (mapping, presence, property and device
// changes) reach the client once. XInput 2 is not offered: its requests
// are refused with BadRequest, as a server without it answers them.
//
// Ownership: the module keeps its record in its module word. A client
// gets a state record (XClient::inputState) on its first device event
// selection, grab or device event that needs one, made here and freed when
// the client goes (xinputClientGone), which for a client whose server
// connection stays also ungrabs its devices and unselects its device
// events there. Main thread only.
#pragma once

#include "Base/error.h"
#include "Proxy/wire/records.h"

#include <cstdint>

// Where the module's start reads the server's XInput version code (major
// × 64 + minor, 0 without XInput): the first server's master display;
// tests give their own, null restores it.
using XInputVersionReader = uint32_t (*)();
void setXInputVersionReader(XInputVersionReader reader);

// XInputExtension's major opcode as offered, 0 while it is not.
uint8_t getXInputMajorOpcode();

// A departing client: what the module keeps for it goes; when its server
// connection stays (`kept`), its device grabs and device event selections
// are undone on the server first.
void xinputClientGone(XClient *client, bool kept);

// Named limits of what a client may make the proxy hold: the windows with
// device event selections and the passive device grabs recorded for one
// client; a request beyond them is refused with BadAlloc.
constexpr uint32_t xinputMaxRecordedWindows = 4096;
constexpr uint32_t xinputMaxRecordedGrabs = 4096;
