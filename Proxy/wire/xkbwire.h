// XKEYBOARD wire facts beside the generated rows: the two geometry
// requests, which the XML description leaves out, and the conversions
// between byte orders of the keyboard extension's messages whose layout
// follows counts, masks and lengths inside them. The special layout table
// (swaplayouts.h) names each of them with its number.
//
// Each conversion converts 16- and 32-bit fields only (key names, key
// actions and texts stay) and never reads or writes at or past the message
// end; a count that points beyond it ends the walk.
//
// Ownership: constants only; the layouts keep no state. Main thread only
// (the problem log of a malformed message).
#pragma once

#include "Proxy/wire/byteswap.h"
#include "Proxy/wire/xprotocol.h"

#include <cstdint>

namespace xkbwire {

// Every XKB event, by its XKB type.
void swapEvent(bool toClient, uint8_t *start, uint8_t *end);
void swapGetMapReply(bool toClient, uint8_t *start, uint8_t *end);
void swapSelectEvents(bool toClient, uint8_t *start, uint8_t *end);
void swapGetKbdByNameReply(bool toClient, uint8_t *start, uint8_t *end);
void swapListComponentsReply(bool toClient, uint8_t *start, uint8_t *end);
void swapGetNamesReply(bool toClient, uint8_t *start, uint8_t *end);
void swapGetDeviceInfoReply(bool toClient, uint8_t *start, uint8_t *end);
void swapSetDeviceInfo(bool toClient, uint8_t *start, uint8_t *end);
void swapSetNames(bool toClient, uint8_t *start, uint8_t *end);
void swapSetMap(bool toClient, uint8_t *start, uint8_t *end);
void swapGetGeometryReply(bool toClient, uint8_t *start, uint8_t *end);
void swapSetGeometry(bool toClient, uint8_t *start, uint8_t *end);
// The GetCompatMap reply and the SetCompatMap request, told apart by the
// first byte.
void swapCompatMap(bool toClient, uint8_t *start, uint8_t *end);

// The fixed parts of the geometry requests and the reply.
namespace GetGeometry {
constexpr uint16_t deviceSpec = 4;
constexpr uint16_t name = 8;
constexpr uint16_t size = 12;
constexpr uint8_t opcode = 19;
extern const XProtocolRequest row;
} // namespace GetGeometry
namespace GetGeometryReply {
constexpr uint16_t name = 8;
constexpr uint16_t found = 12;
constexpr uint16_t nProperties = 18;
constexpr uint16_t nColors = 20;
constexpr uint16_t nShapes = 22;
constexpr uint16_t nSections = 24;
constexpr uint16_t nDoodads = 26;
constexpr uint16_t nKeyAliases = 28;
constexpr uint16_t size = 32;
} // namespace GetGeometryReply
namespace SetGeometry {
constexpr uint16_t deviceSpec = 4;
constexpr uint16_t nShapes = 6;
constexpr uint16_t nSections = 7;
constexpr uint16_t name = 8;
constexpr uint16_t nProperties = 16;
constexpr uint16_t nColors = 18;
constexpr uint16_t nDoodads = 20;
constexpr uint16_t nKeyAliases = 22;
constexpr uint16_t size = 28;
constexpr uint8_t opcode = 20;
extern const XProtocolRequest row;
} // namespace SetGeometry

} // namespace xkbwire
