// The special swap layouts: the byte-order conversions of messages whose
// layout follows counts, lengths, types or flags inside them. A swap format
// selects one with "H<number>" (negative: the message goes to a client);
// the number names a row of one constant table, which gives the layout's
// name and its conversion function. Every conversion is a walk bounded by
// the message end: nothing at or past it is read or written, and a count
// that points beyond it ends the walk.
//
// The GL render command layouts (DrawArrays, ProgramNamedParameter, CallLists,
// the inline-array draws and shader sources) convert one render command's
// body; the GLX Render and VendorPrivate layouts hand whole command streams
// to the GL command swapper (glstream.h).
//
// Ownership: constants only; the layouts keep no state. Main thread only
// (the problem log of a malformed message).
#pragma once

#include "Proxy/wire/byteswap.h"

#include <array>
#include <cstdint>

namespace swaplayout {

// The layout numbers, as the formats of the messages write them.
enum Number : int {
  drawArrays = 1,              // GL render command DrawArrays
  clientMessage = 2,           // core event ClientMessage
  listInputDevices = 3,        // XInputExtension ListInputDevices reply
  programNamedParameterF = 4,  // GL ProgramNamedParameter4fvNV, after the program id
  programNamedParameterD = 5,  // GL ProgramNamedParameter4dvNV, after the program id
  queryAdaptors = 6,           // XVideo QueryAdaptors reply
  glxRender = 7,               // GLX Render: the render commands after the context tag
  xkbEvent = 8,                // every XKEYBOARD event
  xkbGetMap = 9,               // XKEYBOARD GetMap reply
  xkbSelectEvents = 10,        // XKEYBOARD SelectEvents
  xkbGetKbdByName = 11,        // XKEYBOARD GetKbdByName reply
  xkbListComponents = 12,      // XKEYBOARD ListComponents reply
  xkbGetNames = 13,            // XKEYBOARD GetNames reply
  xkbGetDeviceInfo = 14,       // XKEYBOARD GetDeviceInfo reply
  xkbSetDeviceInfo = 15,       // XKEYBOARD SetDeviceInfo
  xkbSetNames = 16,            // XKEYBOARD SetNames
  xkbSetMap = 17,              // XKEYBOARD SetMap
  xkbGetGeometry = 18,         // XKEYBOARD GetGeometry reply
  xkbSetGeometry = 19,         // XKEYBOARD SetGeometry
  xkbCompatMap = 20,           // XKEYBOARD GetCompatMap reply and SetCompatMap
  setupReply = 23,             // connection set-up reply
  changeProperty = 24,         // core request ChangeProperty
  addGlyphs = 25,              // RENDER AddGlyphs
  setPictureFilter = 26,       // RENDER SetPictureFilter
  compositeGlyphs8 = 27,       // RENDER CompositeGlyphs8
  compositeGlyphs16 = 28,      // RENDER CompositeGlyphs16
  compositeGlyphs32 = 29,      // RENDER CompositeGlyphs32
  queryPictFormats = 30,       // RENDER QueryPictFormats reply
  glxVendorPrivate = 32,       // GLX VendorPrivate and VendorPrivateWithReply
  callLists = 33,              // GL render command CallLists
  listHosts = 34,              // core ListHosts reply
  listFontsWithInfo = 35,      // core ListFontsWithInfo reply (each of them)
  queryFont = 36,              // core QueryFont reply
  drawArraysInline = 37,       // the proxy's GL render command 300
  drawRangeElementsInline = 38, // the proxy's GL render command 301
  shaderSource = 39,           // GL shader source, after the shader id
  listSystemCounters = 40,     // SYNC ListSystemCounters reply
  inputFeedbacks = 90,         // XInputExtension GetFeedbackControl reply
  inputFeedbackControl = 91,   // XInputExtension ChangeFeedbackControl
  inputStates = 92,            // XInputExtension QueryDeviceState reply
  inputDeviceControlState = 93, // XInputExtension GetDeviceControl reply
  inputDeviceControl = 94,     // XInputExtension ChangeDeviceControl
  inputChangeProperty = 95,    // XInputExtension ChangeDeviceProperty
  inputPropertyReply = 96,     // XInputExtension GetDeviceProperty reply
  inputSendEvent = 97,         // XInputExtension SendExtensionEvent
  changeHierarchy = 99,        // XInputExtension XIChangeHierarchy
};
// One past the largest number.
constexpr int limit = 100;

} // namespace swaplayout

struct SwapLayoutRow {
  int number;
  const char *name;
  SwapLayout convert;
};

// The table, in number order, and the row of a number (its sign aside);
// null for a number that names no layout.
extern const SwapLayoutRow swapLayoutRows[];
extern const size_t swapLayoutRowCount;
const SwapLayoutRow *findSwapLayout(long number);

// The format "H<number>" that selects a layout, built from its constant:
// swapLayoutFormat<-swaplayout::listHosts> is "H-34".
namespace swaplayout {
template <int number> struct FormatText {
  static_assert(number > -limit && number < limit && number != 0);
  static constexpr std::array<char, 5> text = [] {
    std::array<char, 5> t{};
    size_t at = 0;
    t[at++] = 'H';
    int n = number;
    if (n < 0) {
      t[at++] = '-';
      n = -n;
    }
    if (n >= 10)
      t[at++] = static_cast<char>('0' + n / 10);
    t[at] = static_cast<char>('0' + n % 10);
    return t;
  }();
};
} // namespace swaplayout
template <int number> inline constexpr const char *swapLayoutFormat = swaplayout::FormatText<number>::text.data();
