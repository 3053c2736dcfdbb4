// The description of the X protocol: one row per request, reply, event and
// error of the core protocol and of the extensions, generated at build time
// from Debian's xcb-proto XML (Proxy/wire/gen_protocol.py). Offsets and
// fixed sizes come from here and from the named constants of the generated
// xprotocol_fields.h, never from numbers in a handler: per request, reply,
// event and error its fields and size, per struct (the connection set-up's
// Setup, SCREEN, DEPTH, VISUALTYPE and FORMAT, COLORITEM, ...) its fixed
// part and swap format, and the framing the XML leaves implicit
// (xproto::Event, xproto::SetupStatus).
//
// Ownership: every row is a constant of the generated unit, alive for the
// whole run; nothing is made or freed. Any thread may read them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xprotocol_fields.h"

// Every form of the set-up reply begins with the status, the versions and
// the length, which counts the 4-byte units after this prefix.
constexpr uint32_t xSetupReplyPrefixSize = xproto::Setup::length + sizeof(uint16_t);

// What an id field names, straight from the XML's types; `other` is an
// extension's own id type without a kind of its own here.
enum class XIdKind : uint8_t {
  none, window, drawable, pixmap, gc, font, fontable, cursor, colormap, atom, visual, other,
  picture, glyphset, pictformat, // RENDER's
  counter, alarm, fence,         // SYNC's, resources of their own kinds
  shmseg,                        // MIT-SHM's
  port,                          // XVideo's (the last: xIdKindCount)
};

// How a request's length follows from its fields: exactly the fixed part;
// at least it (lists the length alone tells); the fixed part plus a list of
// `count` items padded to 4; or plus one value per set mask bit (32-bit,
// or as its row's value sizes say).
enum class XLengthRule : uint8_t { exact, atLeast, counted, valueList };

// The error an X server answers for an id of each kind that names nothing,
// indexed by the kind: a core error's code (BadWindow for a window, BadFont
// for a fontable, ...), or with the extension's name the error's number
// among that extension's (RENDER's Picture for a picture), to add to the
// first error it was given. Number 0 without extension: none.
struct XUnknownIdError {
  uint8_t number;
  const char *extension;
};
constexpr size_t xIdKindCount = static_cast<size_t>(XIdKind::port) + 1;
extern const XUnknownIdError xUnknownIdErrors[xIdKindCount];
inline const XUnknownIdError &getXUnknownIdError(XIdKind kind) {
  return xUnknownIdErrors[static_cast<size_t>(kind)];
}

struct XProtocolField {
  const char *name;
  uint16_t offset;
  uint8_t size;
  XIdKind kind;
  // An id field's values up to this one are the protocol's constants (None,
  // PointerRoot, ParentRelative, ...), not ids.
  uint8_t lastConstant;
};

// A reply or an event.
struct XProtocolMessage {
  const char *name;
  uint8_t number; // event code; 1 for a reply
  uint16_t fixedSize;
  const char *swapFormat;
  bool expressible; // the format covers the whole message
  const XProtocolField *fields;
  uint16_t fieldCount;
};

struct XProtocolRequest {
  const char *name;
  const char *fullName; // an extension's with its prefix: "XineramaQueryScreens"
  uint8_t opcode; // major of a core request, minor of an extension's
  uint16_t fixedSize;
  XLengthRule lengthRule;
  uint16_t countOffset; // counted: the field that counts the items
  uint8_t countSize;
  uint16_t itemSize;
  uint16_t maskOffset; // valueList: the mask field and the bits it may hold
  uint8_t maskSize;
  uint32_t maskBits;
  const XIdKind *valueKinds; // valueList: the kind of each bit's value, 32 entries
  const uint8_t *valueConstants; // and its last constant, as XProtocolField's
  const char *swapFormat;
  bool expressible;
  const XProtocolField *fields; // the fixed part's fields, ids with their kind
  uint16_t fieldCount;
  const XProtocolMessage *reply; // null: the request has none
  // A field or value names an id (atoms aside): the request is translated
  // for each head, and its first id chooses the meta screen.
  bool namesIds;
  // valueList: the bytes of each bit's value, 32 entries; null: 4 each.
  const uint8_t *valueSizes;
};

// The bytes of the value of one mask bit of a value-list request.
inline uint32_t getXValueSize(const XProtocolRequest *request, uint32_t bit) {
  return request->valueSizes ? request->valueSizes[bit] : 4;
}

struct XProtocolError {
  const char *name;
  int number;
  // The name texts give it: the core's as its C names ("BadColor"), an
  // extension's with its prefix.
  const char *fullName;
};

struct XProtocolModule {
  const char *name;          // the XML's header name: "xproto", "xinerama", ...
  const char *extensionName; // as QueryExtension knows it; null for the core
  const XProtocolRequest *const *requests;
  uint16_t requestCount;
  const XProtocolMessage *const *events;
  uint16_t eventCount;
  const XProtocolError *errors;
  uint16_t errorCount;
};

extern const XProtocolModule xProtocolModules[];
extern const uint32_t xProtocolModuleCount;

const XProtocolModule *findXProtocolModule(const char *name);
// The request of a module by its opcode (major for the core, minor for an
// extension); null when the module has none.
const XProtocolRequest *findXProtocolRequest(const XProtocolModule *module, uint8_t opcode);
const XProtocolRequest *findXCoreRequest(uint8_t major);
const XProtocolMessage *findXCoreEvent(uint8_t number);
const XProtocolField *findXProtocolField(const XProtocolRequest *request, const char *name);

// Whether a request of `length` bytes fits its row's length rule.
bool isXRequestLengthValid(const XProtocolRequest *request, const uint8_t *bytes, uint32_t length);

// Messages whose layout the swap letters cannot tell: the special layout
// that converts them. Null when the row's own format serves.
enum class XMessageKind : uint8_t { request, reply, event };
struct XSwapOverride {
  XMessageKind kind;
  const char *module;
  const char *name;
  const char *swapFormat;
};
extern const XSwapOverride xSwapOverrides[];
extern const size_t xSwapOverrideCount;
const char *findXSwapOverride(XMessageKind kind, const char *module, const char *name);
// The format that converts a message: its override, or the row's own.
const char *getXRequestSwapFormat(const XProtocolRequest *request, const char *module = "xproto");
const char *getXReplySwapFormat(const XProtocolRequest *request, const char *module = "xproto");
