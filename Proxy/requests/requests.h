// The request families: one unit per family (gcs, properties, input,
// misc, fonts), each entering its rows into the dispatch tables, and the display
// context's one reset.
//
// Ownership: the rows are constants of their units. Main thread only.
#pragma once

#include <cstdint>

struct XRequestRow;

// Every family's rows; called by the display context's reset.
void registerXRequestFamilies();
void registerXPropertyRequests();
void registerXHostRequests();
void registerXInputRequests();
void registerXGrabRequests();
void registerXMiscRequests();
void registerXCursorRequests();
void registerXFontRequests();
void registerXColourRequests();
void registerXImageRequests();
void registerXWindowRequests();

// What a reset of the display context keeps: nothing (start-up and every
// test fixture), or what outlives a run of the proxy (its own reset: the
// meta screens and heads, the pointer and focus, the master displays, the
// host list and authorization, closed clients' last output).
enum class XDisplayReset { all, run };

// Brings the display context back to its start, each unit's part through
// that unit's reset: the dispatch tables hold the default rows and every
// family's, the resource table is empty with the proxy's own slot prepared,
// no extension is registered, no response packet, kept info, grab or
// pointer tracking is left, and internal ids start again; `all` also
// returns the meta display, the access lists and every seam tests install
// to their start. False when the proxy's slot cannot be prepared.
bool resetDisplayContext(XDisplayReset scope = XDisplayReset::all);

// The rows as the client receives them (exposed for tests): `rows` holds
// `asked` rows of `perKeycode` keysyms afterwards.
void buildXKeyboardMappingRows(uint32_t *rows, const uint32_t *keysyms, uint8_t perKeycode,
                               uint32_t answered, uint32_t asked, bool noNoXKB);
