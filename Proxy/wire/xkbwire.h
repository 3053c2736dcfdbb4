// XKEYBOARD wire facts beside the generated rows: the two geometry
// requests, which the XML description leaves out, and the special swap
// layouts of the keyboard extension's messages whose layout follows counts,
// masks and lengths inside them.
//
// Layouts (number: message): 8 every XKB event (by its XKB type); 9 GetMap
// reply; 10 SelectEvents; 11 GetKbdByName reply; 12 ListComponents reply;
// 13 GetNames reply; 14 GetDeviceInfo reply; 15 SetDeviceInfo; 16 SetNames;
// 17 SetMap; 18 GetGeometry reply; 19 SetGeometry; 20 GetCompatMap reply and
// SetCompatMap. Each converts 16- and 32-bit fields only (key names, key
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

constexpr int firstLayout = 8;
constexpr int lastLayout = 20;
// The converter of a layout number from firstLayout to lastLayout, else null.
SwapLayout findLayout(int number);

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
