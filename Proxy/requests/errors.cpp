// Server errors per code: the bad value put back into the client's id where
// it names a resource, the major opcode the client's, then forwarded.
#include "Proxy/requests/errors.h"

#include "Proxy/model/xclient.h"
#include "Proxy/connections/responsepacket.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/translate.h"
#include "Proxy/requests/requests.h"
#include "XToolkit/misc.h"

#include <X11/X.h>
#include <X11/Xproto.h>


namespace {

// Every core error has the layout of BadRequest.
namespace e = xproto::RequestError;

// What a bad value names.
enum class ValueKind : uint8_t {
  plain,    // a number, an atom or nothing: passed on
  id,       // a resource id of the client's
  visual,   // a visual id where a creation names one, else plain
  killedId, // a resource id for KillClient, else plain
};

// How the trace line shows the value: as a number in hex or decimal, as
// the resource text, or not at all.
enum class Shown : uint8_t { none, hex, decimal, resource };

struct ErrorRow {
  uint8_t code;
  ValueKind value;
  Shown shown;
};

// BadColor names a colormap: its value is an id like any other.
constexpr ErrorRow errorRows[] = {
    {BadRequest, ValueKind::plain, Shown::none},         {BadValue, ValueKind::killedId, Shown::resource},
    {BadWindow, ValueKind::id, Shown::hex},              {BadPixmap, ValueKind::id, Shown::hex},
    {BadAtom, ValueKind::plain, Shown::decimal},         {BadCursor, ValueKind::id, Shown::hex},
    {BadFont, ValueKind::id, Shown::hex},                {BadMatch, ValueKind::visual, Shown::resource},
    {BadDrawable, ValueKind::id, Shown::hex},            {BadAccess, ValueKind::plain, Shown::resource},
    {BadAlloc, ValueKind::plain, Shown::none},           {BadColor, ValueKind::id, Shown::resource},
    {BadGC, ValueKind::id, Shown::hex},                  {BadIDChoice, ValueKind::id, Shown::resource},
    {BadName, ValueKind::plain, Shown::resource},        {BadLength, ValueKind::plain, Shown::resource},
    {BadImplementation, ValueKind::plain, Shown::none},
};

const ErrorRow *findErrorRow(uint8_t code) {
  for (const ErrorRow &row : errorRows)
    if (row.code == code)
      return &row;
  return nullptr;
}

bool namesVisual(uint8_t major) { return major == X_CreateWindow || major == X_CreateColormap; }

uint32_t badValue2client(const ErrorRow &row, uint8_t major, uint32_t value, const XServer *server) {
  switch (row.value) {
  case ValueKind::id:
    return xid2client(value, server);
  case ValueKind::killedId:
    return major == X_KillClient ? xid2client(value, server) : value;
  case ValueKind::visual: {
    if (namesVisual(major))
      return visualID2client(value, server, nullptr);
    // Elsewhere the server may name the resource that did not match (a
    // tile of another depth): it must reach the client as its own id.
    uint32_t id = value ? xid2client(value, server) : value;
    return id ? id : value;
  }
  case ValueKind::plain:
    break;
  }
  return value;
}

XStatus onXServerError(XResponseCall &call) {
  uint8_t *error = call.message;
  const ErrorRow *row = findErrorRow(error[e::errorCode]);
  if (!row)
    return onXErrorUnsupported(call);
  uint8_t major = majorOpcode2client(error[e::majorOpcode]);
  // A core request the proxy wrote in place of a client's extension
  // request (a ShmGetImage read in pieces) is refused as the client's.
  uint16_t key = call.connection ? call.connection->requestKey : 0;
  if (major < 128 && (key & 0xff) >= 128) {
    major = static_cast<uint8_t>(key & 0xff);
    storeField<uint16_t>(error + e::minorOpcode, static_cast<uint16_t>(key >> 8));
  }
  error[e::majorOpcode] = major;
  uint32_t value = loadField<uint32_t>(error + e::badValue);
  if (row->value != ValueKind::plain)
    value = badValue2client(*row, major, value, call.server);
  storeField<uint32_t>(error + e::badValue, value);
  // The proxy's own grabs leave no record: their refusal is its business.
  if (row->code == BadWindow && major == X_GrabPointer && !findXReplyRecord<XActiveGrabRecord>(call))
    return xOK;
  const char *name = getXErrorName(row->code);
  switch (row->shown) {
  case Shown::none:
    traceXError(call, error, "%s", name);
    break;
  case Shown::hex:
    traceXError(call, error, "%s 0x%x", name, value);
    break;
  case Shown::decimal:
    traceXError(call, error, "%s %u", name, value);
    break;
  case Shown::resource:
    traceXError(call, error, "%s %s", name, describeXResourceID(value));
    break;
  }
  forwardXError(call, error, xErrorSwapFormat);
  return xOK;
}

} // namespace

void registerXErrorHandlers() {
  for (const ErrorRow &row : errorRows)
    xDispatch->errorHandlers[row.code] = onXServerError;
}
