#include "Proxy/wire/swaplayouts.h"

#include "Base/base.h"
#include "Base/logging.h"
#include "Proxy/wire/glstream.h"
#include "Proxy/wire/swapwalk.h"
#include "Proxy/wire/xcore.h"
#include "Proxy/wire/xkbwire.h"
#include "Proxy/wire/xprotocol.h"

#include <X11/extensions/XI.h>


namespace {

uint16_t load16(const uint8_t *b, uint16_t at) { return loadField<uint16_t>(b + at); }
uint32_t load32(const uint8_t *b, uint16_t at) { return loadField<uint32_t>(b + at); }

// ---- GL render commands ----

// GL data types, and the bytes of one item of each: 0 for a type the
// arrays cannot hold. The half float counts only in the proxy's own
// inline-array draws.
enum GLType : uint32_t {
  glByte = 0x1400, glUnsignedByte = 0x1401, glShort = 0x1402, glUnsignedShort = 0x1403,
  glInt = 0x1404, glUnsignedInt = 0x1405, glFloat = 0x1406, gl2Bytes = 0x1407, gl3Bytes = 0x1408,
  gl4Bytes = 0x1409, glDouble = 0x140a, glHalfFloat = 0x140b,
};

uint32_t glTypeSize(uint32_t type, bool halfFloat) {
  switch (type) {
  case glByte:
  case glUnsignedByte:
    return 1;
  case glShort:
  case glUnsignedShort:
    return 2;
  case glHalfFloat:
    return halfFloat ? 2 : 0;
  case glInt:
  case glUnsignedInt:
  case glFloat:
    return 4;
  case glDouble:
    return 8;
  default:
    return 0;
  }
}

// One vertex array's data: `items` items of `size` bytes, converted unless
// they are bytes, the block padded to a multiple of 4.
void swapArrayData(SwapWalk &data, uint64_t items, uint32_t size) {
  if (items > data.left() / size) {
    if (size > 1)
      data.items(items, size); // converts what is there and ends the walk
    data.stop();
    return;
  }
  uint64_t bytes = items * size;
  if (size > 1)
    data.items(items, size);
  else
    data.skip(bytes);
  data.skip(swapPad4(bytes) - bytes);
}

// DrawArrays: vertex count, array count, mode; a header per array (type,
// values per vertex, kind); then the arrays' data in header order.
constexpr uint16_t drawArraysHeadSize = 12, drawArraysVertices = 0, drawArraysCount = 4;
constexpr uint16_t drawArraysHeaderSize = 12, arrayHeaderType = 0, arrayHeaderValues = 4;

void swapDrawArrays(bool toClient, uint8_t *start, uint8_t *end) {
  SwapWalk w{toClient, start, end};
  if (w.left() < drawArraysHeadSize) {
    logUNE();
    return;
  }
  uint32_t vertices = 0, arrays = 0;
  w.block("iii", drawArraysHeadSize, [&](const uint8_t *b) {
    vertices = load32(b, drawArraysVertices);
    arrays = load32(b, drawArraysCount);
  });
  if (uint64_t{arrays} * drawArraysHeaderSize > w.left()) {
    logUNE();
    return;
  }
  SwapWalk data{toClient, w.p + uint64_t{arrays} * drawArraysHeaderSize, end};
  for (uint32_t a = 0; a < arrays; ++a) {
    uint32_t type = 0, values = 0;
    w.block("iii", drawArraysHeaderSize, [&](const uint8_t *b) {
      type = load32(b, arrayHeaderType);
      values = load32(b, arrayHeaderValues);
    });
    uint32_t size = glTypeSize(type, false);
    if (!size) {
      logUNE();
      size = 1;
    }
    swapArrayData(data, uint64_t{vertices} * values, size);
  }
}

// ProgramNamedParameter4fvNV and 4dvNV after the program id: the name
// length, the name, then the values.
void swapProgramNamedParameter(bool toClient, uint8_t *start, uint8_t *end, const char *values) {
  SwapWalk w{toClient, start, end};
  uint32_t nameLength = 0;
  if (w.block("i", 4, [&](const uint8_t *b) { nameLength = load32(b, 0); }) && w.skip(nameLength))
    swapf(values, w.p, end);
}
void swapProgramNamedParameterF(bool toClient, uint8_t *start, uint8_t *end) {
  swapProgramNamedParameter(toClient, start, end, "I");
}
void swapProgramNamedParameterD(bool toClient, uint8_t *start, uint8_t *end) {
  swapProgramNamedParameter(toClient, start, end, "L");
}

// CallLists: count, type, then the list names as items of that type.
constexpr uint16_t callListsType = 4, callListsHeadSize = 8;

void swapCallLists(bool toClient, uint8_t *start, uint8_t *end) {
  if (end - start < callListsHeadSize) {
    logUNE();
    return;
  }
  switch (loadCard32(start + callListsType, !toClient)) {
  case glByte:
  case glUnsignedByte:
  case gl2Bytes:
  case gl3Bytes:
  case gl4Bytes:
    swapf("ii", start, end);
    break;
  case glShort:
  case glUnsignedShort:
    swapf("iiS", start, end);
    break;
  case glInt:
  case glUnsignedInt:
  case glFloat:
    swapf("I", start, end);
    break;
  default:
    logUNE();
  }
}

// The proxy's inline-array draws: a head with the vertex and array counts,
// a 20-byte header per array (type, values per vertex, kind, index), then
// the arrays' data in header order.
struct InlineDraw {
  const char *headFormat;
  uint16_t headSize, vertices, arrays;
};
constexpr InlineDraw drawArraysInline = {"iiii", 16, 8, 12};
constexpr InlineDraw drawRangeElementsInline = {"liiiiii", 32, 20, 28};
constexpr uint16_t inlineArrayHeaderSize = 20;

void swapInlineDraw(const InlineDraw &draw, bool toClient, uint8_t *start, uint8_t *end) {
  SwapWalk w{toClient, start, end};
  uint32_t vertices = 0, arrays = 0;
  if (!w.block(draw.headFormat, draw.headSize, [&](const uint8_t *b) {
        vertices = load32(b, draw.vertices);
        arrays = load32(b, draw.arrays);
      }))
    return;
  uint64_t headers = uint64_t{arrays} * inlineArrayHeaderSize;
  uint8_t *dataStart = headers < w.left() ? w.p + headers : end;
  SwapWalk data{toClient, dataStart, end};
  w.end = dataStart;
  for (uint32_t a = 0; a < arrays && w.going(); ++a) {
    uint32_t type = 0, values = 0;
    if (!w.block("iiii", inlineArrayHeaderSize, [&](const uint8_t *b) {
          type = load32(b, arrayHeaderType);
          values = load32(b, arrayHeaderValues);
        }))
      break;
    if (uint32_t size = glTypeSize(type, true))
      swapArrayData(data, uint64_t{vertices} * values, size);
    else
      logUNE(); // the data stays where it is for the next array
  }
}
void swapDrawArraysInline(bool toClient, uint8_t *start, uint8_t *end) {
  swapInlineDraw(drawArraysInline, toClient, start, end);
}
void swapDrawRangeElementsInline(bool toClient, uint8_t *start, uint8_t *end) {
  swapInlineDraw(drawRangeElementsInline, toClient, start, end);
}

// A shader source after the shader id: the string count, the lengths, then
// the strings, which stay.
void swapShaderSource(bool toClient, uint8_t *start, uint8_t *end) {
  SwapWalk w{toClient, start, end};
  uint32_t strings = 0;
  if (w.block("i", 4, [&](const uint8_t *b) { strings = load32(b, 0); }))
    w.items(strings, 4);
}

// The GLX command streams: a Render request's small commands after its
// context tag; a vendor-private request's header, then its payload by the
// vendor code, read in the proxy's order.
namespace vendor = xext::glx::VendorPrivate;

void swapGLXRender(bool toClient, uint8_t *start, uint8_t *end) {
  glSwapSmallCommands(start, static_cast<size_t>(end - start), !toClient);
}
void swapGLXVendorPrivate(bool toClient, uint8_t *start, uint8_t *end) {
  SwapWalk w{toClient, start, end};
  uint32_t code = 0;
  if (w.block("bbsii", vendor::size, [&](const uint8_t *b) { code = load32(b, vendor::vendorCode); }))
    glSwapVendorPayload(code, w.p, end, !toClient);
}

// ---- Core messages ----

// ClientMessage: its data as units of its format; other formats keep the
// data as bytes.
void swapClientMessage(bool, uint8_t *start, uint8_t *end) {
  if (end - start <= xproto::ClientMessageEvent::format)
    return;
  switch (start[xproto::ClientMessageEvent::format]) {
  case 16:
    swapf("bbsiiS", start, end);
    break;
  case 32:
    swapf("bbsI", start, end);
    break;
  default:
    swapf("bbsii", start, end);
  }
}

// Set-up replies in the client's order, block by block with each block's
// own format. Counts are read before their field is swapped: going to a
// client they are still in the proxy's order, coming from elsewhere they
// are read swapped.
void swapSetupReply(bool toClient, uint8_t *start, uint8_t *end) {
  namespace setup = xproto::Setup;
  namespace failed = xproto::SetupFailed;
  namespace screen = xproto::SCREEN;
  namespace depth = xproto::DEPTH;
  namespace visual = xproto::VISUALTYPE;
  namespace format = xproto::FORMAT;
  constexpr uint32_t prefix = xSetupReplyPrefixSize;
  auto fits = [&](uint8_t *p, uint64_t n) { return p <= end && static_cast<uint64_t>(end - p) >= n; };
  auto get16 = [&](uint8_t *p) -> uint16_t {
    uint16_t v = loadField<uint16_t>(p);
    return toClient ? v : swapCard16(v);
  };
  if (!fits(start, prefix))
    return;
  if (start[setup::status] != xproto::SetupStatus::success) {
    // Failed carries the versions, Authenticate only its length.
    bool refused = start[failed::status] == xproto::SetupStatus::failed;
    swapf(refused ? failed::swapFormat : xproto::SetupAuthenticate::swapFormat, start, start + prefix);
    return;
  }
  if (!fits(start, setup::size)) {
    swapf(setup::swapFormat, start, start + prefix);
    return;
  }
  uint32_t vendor = get16(start + setup::vendorLen);
  uint32_t formats = start[setup::pixmapFormatsLen], screens = start[setup::rootsLen];
  swapf(setup::swapFormat, start, start + setup::size);
  uint8_t *p = start + setup::size;
  if (!fits(p, swapPad4(vendor) + uint64_t{format::size} * formats))
    return;
  p += swapPad4(vendor);
  for (uint32_t f = 0; f < formats; ++f, p += format::size)
    swapf(format::swapFormat, p, p + format::size);
  for (uint32_t s = 0; s < screens && fits(p, screen::size); ++s) {
    uint32_t depths = p[screen::allowedDepthsLen];
    swapf(screen::swapFormat, p, p + screen::size);
    p += screen::size;
    for (uint32_t d = 0; d < depths && fits(p, depth::size); ++d) {
      uint32_t visuals = get16(p + depth::visualsLen);
      swapf(depth::swapFormat, p, p + depth::size);
      p += depth::size;
      for (uint32_t v = 0; v < visuals; ++v) {
        if (!fits(p, visual::size))
          return; // cut inside the visuals: nothing after them is there
        swapf(visual::swapFormat, p, p + visual::size);
        p += visual::size;
      }
    }
  }
}

// ChangeProperty: its header words, then its data as units of its format,
// only whole units inside the request.
void swapChangeProperty(bool toClient, uint8_t *start, uint8_t *end) {
  namespace f = xproto::ChangeProperty;
  if (end - start < f::size)
    return; // too short: refused for its length, nothing to convert
  uint32_t units = loadCard32(start + f::dataLen, !toClient);
  for (uint16_t at : {f::window, f::property, f::type, f::dataLen})
    storeField<uint32_t>(start + at, swapCard32(loadField<uint32_t>(start + at)));
  storeField<uint16_t>(start + 2, swapCard16(loadField<uint16_t>(start + 2)));
  uint8_t format = start[f::format];
  if (format != 16 && format != 32)
    return;
  uint64_t unitSize = format / 8;
  uint64_t bytes = units * unitSize;
  uint64_t available = static_cast<uint64_t>(end - start - f::size);
  uint8_t *p = start + f::size;
  uint8_t *stop = p + (bytes < available ? bytes : available - available % unitSize);
  for (; p + unitSize <= stop; p += unitSize)
    if (unitSize == 2)
      storeField<uint16_t>(p, swapCard16(loadField<uint16_t>(p)));
    else
      storeField<uint32_t>(p, swapCard32(loadField<uint32_t>(p)));
}

// The ListHosts reply: its header, then host records {family, unused,
// address length, address padded to 4}.
void swapListHostsReply(bool toClient, uint8_t *start, uint8_t *end) {
  auto fits = [&](const uint8_t *p, size_t n) { return p <= end && static_cast<size_t>(end - p) >= n; };
  auto swap16 = [](uint8_t *p) { storeField<uint16_t>(p, swapCard16(loadField<uint16_t>(p))); };
  if (!fits(start, 32))
    return;
  swap16(start + 2);
  storeField<uint32_t>(start + 4, swapCard32(loadField<uint32_t>(start + 4)));
  uint16_t count = loadField<uint16_t>(start + 8);
  swap16(start + 8);
  if (!toClient)
    count = swapCard16(count);
  uint8_t *p = start + 32;
  for (uint32_t i = 0; i < count && fits(p, 4); ++i) {
    // Going to a client the length is still in the proxy's order.
    uint16_t n = loadField<uint16_t>(p + 2);
    swap16(p + 2);
    if (!toClient)
      n = swapCard16(n);
    p += 4 + ((n + 3u) & ~3u);
  }
}

// The font information of a QueryFont reply and of each ListFontsWithInfo
// reply: a 60-byte fixed part, the properties (an atom and a value each),
// then, for QueryFont alone, the character infos (six 16-bit values each).
// The font name of a ListFontsWithInfo reply stays as it is.
constexpr const char *fontInfoFixedFormat = "bbsissssssissssssissssbbbbssi";
constexpr uint32_t fontInfoFixedSize = xproto::QueryFontReply::size;
constexpr uint32_t fontPropertySize = 8;
constexpr uint32_t charInfoSize = 12;
static_assert(xproto::ListFontsWithInfoReply::size == fontInfoFixedSize &&
              xproto::ListFontsWithInfoReply::propertiesLen == xproto::QueryFontReply::propertiesLen);

void swapFontInfo(bool toClient, uint8_t *start, uint8_t *end, bool charInfos) {
  if (end - start < static_cast<ptrdiff_t>(fontInfoFixedSize)) {
    swapf(fontInfoFixedFormat, start, end);
    return;
  }
  // Counts are read in the proxy's order: before converting going to a
  // client, after converting coming from one.
  auto counts = [&](uint32_t *properties, uint32_t *infos) {
    *properties = loadField<uint16_t>(start + xproto::QueryFontReply::propertiesLen);
    *infos = loadField<uint32_t>(start + xproto::QueryFontReply::charInfosLen);
  };
  uint32_t properties = 0, infos = 0;
  if (toClient)
    counts(&properties, &infos);
  swapf(fontInfoFixedFormat, start, end);
  if (!toClient)
    counts(&properties, &infos);
  uint8_t *p = start + fontInfoFixedSize;
  uint64_t propertyBytes = uint64_t{properties} * fontPropertySize;
  uint8_t *propertiesEnd = propertyBytes < static_cast<uint64_t>(end - p) ? p + propertyBytes : end;
  swapf("I", p, propertiesEnd);
  if (!charInfos)
    return;
  p = propertiesEnd;
  uint64_t infoBytes = uint64_t{infos} * charInfoSize;
  swapf("S", p, infoBytes < static_cast<uint64_t>(end - p) ? p + infoBytes : end);
}

void swapListFontsWithInfoReply(bool toClient, uint8_t *start, uint8_t *end) {
  swapFontInfo(toClient, start, end, false);
}

void swapQueryFontReply(bool toClient, uint8_t *start, uint8_t *end) {
  swapFontInfo(toClient, start, end, true);
}

// ---- XInputExtension ----

// ListInputDevices: the device records, then every device's input class
// records (class, length, body), then the names, which stay.
enum InputClass : uint8_t { inputClassKeys = 0, inputClassButtons = 1, inputClassValuators = 2 };

void swapListInputDevicesReply(bool toClient, uint8_t *start, uint8_t *end) {
  namespace r = xext::xinput::ListInputDevicesReply;
  namespace d = xext::xinput::DeviceInfo;
  namespace c = xext::xinput::InputClassInfo;
  if (end - start < r::size) {
    logUNE();
    return;
  }
  swapf("bbsi", start, end);
  uint32_t devices = start[r::devicesLen];
  SwapWalk w{toClient, start + r::size, end};
  uint32_t classes = 0;
  for (uint32_t i = 0; i < devices && w.going(); ++i)
    w.block("i", d::size, [&](const uint8_t *b) { classes += b[d::numClassInfo]; });
  for (uint32_t i = 0; i < classes && w.left() >= c::size; ++i) {
    uint8_t length = w.p[xext::xinput::KeyInfo::len];
    if (length < c::size) {
      logUNE(); // a record that would not move the walk on
      return;
    }
    switch (w.p[c::classId]) {
    case inputClassKeys:
      w.block("bbbbs", length);
      break;
    case inputClassButtons:
      w.block("bbs", length);
      break;
    case inputClassValuators:
      w.block("bbbbI", length);
      break;
    default:
      logUNE();
      w.skip(length);
    }
  }
}

// Feedbacks, input states and device controls: records that begin with
// their class and their length, the class telling the fields after that.
namespace xi = xext::xinput;

// A record format without its leading class, id and length ("bbs").
constexpr const char *afterFeedbackHead(const char *format) {
  return format[0] == 'b' && format[1] == 'b' && format[2] == 's' ? format + 3 : nullptr;
}
// A device control's format without its leading id and length ("ss").
constexpr const char *afterControlHead(const char *format) {
  return format[0] == 's' && format[1] == 's' ? format + 2 : nullptr;
}

// The fields of a feedback after its head, by class; the keysyms of a
// string feedback and every other tail of 32-bit items end in "I".
const char *feedbackFields(uint8_t type, bool control) {
  switch (type) {
  case KbdFeedbackClass: // the state's auto-repeat bits are bytes
    return control ? afterFeedbackHead(xi::KbdFeedbackCtl::swapFormat) : "ssii";
  case PtrFeedbackClass:
    return afterFeedbackHead(control ? xi::PtrFeedbackCtl::swapFormat : xi::PtrFeedbackState::swapFormat);
  case StringFeedbackClass:
    return control ? "bbsI" : "ssI";
  case IntegerFeedbackClass:
    return afterFeedbackHead(control ? xi::IntegerFeedbackCtl::swapFormat : xi::IntegerFeedbackState::swapFormat);
  case LedFeedbackClass:
    return afterFeedbackHead(control ? xi::LedFeedbackCtl::swapFormat : xi::LedFeedbackState::swapFormat);
  case BellFeedbackClass:
    return afterFeedbackHead(control ? xi::BellFeedbackCtl::swapFormat : xi::BellFeedbackState::swapFormat);
  default:
    return nullptr;
  }
}

// Records with a 16-bit length at byte 2, which includes their head.
template <typename Fields>
void swapLengthRecords(SwapWalk &w, uint64_t count, const char *head, uint16_t headSize, Fields fields) {
  for (uint64_t i = 0; i < count && w.going(); ++i) {
    uint8_t type = 0;
    uint32_t length = 0;
    if (!w.block(head, headSize, [&](const uint8_t *b) {
          type = b[xi::FeedbackState::classId];
          length = load16(b, xi::FeedbackState::len);
        }))
      return;
    if (length < headSize) {
      logUNE(); // a record that would not move the walk on
      w.stop();
      return;
    }
    uint64_t rest = length - headSize;
    const char *format = fields(type);
    if (!format)
      logUNE();
    else
      swapf(format, w.p, rest < w.left() ? w.p + rest : w.end);
    w.skip(rest);
  }
}

void swapFeedbacks(SwapWalk &w, uint64_t count, bool control) {
  swapLengthRecords(w, count, "bbs", xi::FeedbackState::size,
                    [control](uint8_t type) { return feedbackFields(type, control); });
}

// GetFeedbackControl reply: the head, then its feedbacks' states.
void swapFeedbacksReply(bool toClient, uint8_t *start, uint8_t *end) {
  namespace r = xi::GetFeedbackControlReply;
  SwapWalk w{toClient, start, end};
  uint32_t count = 0;
  if (w.block(xi::GetFeedbackControl::row.reply->swapFormat, r::size,
              [&](const uint8_t *b) { count = load16(b, r::numFeedbacks); }))
    swapFeedbacks(w, count, false);
}

// ChangeFeedbackControl: the head, then one feedback control.
void swapFeedbackControl(bool toClient, uint8_t *start, uint8_t *end) {
  SwapWalk w{toClient, start, end};
  if (w.block(xi::ChangeFeedbackControl::row.swapFormat, xi::ChangeFeedbackControl::size))
    swapFeedbacks(w, 1, true);
}

// QueryDeviceState reply: the head, then one state per class, each with a
// byte length; only a valuator state has more than bytes.
void swapInputStatesReply(bool toClient, uint8_t *start, uint8_t *end) {
  namespace r = xi::QueryDeviceStateReply;
  namespace v = xi::ValuatorState;
  SwapWalk w{toClient, start, end};
  uint32_t count = 0;
  if (!w.block(xi::QueryDeviceState::row.reply->swapFormat, r::size,
               [&](const uint8_t *b) { count = b[r::numClasses]; }))
    return;
  for (uint32_t i = 0; i < count && w.left() >= xi::InputState::size; ++i) {
    uint8_t length = w.p[xi::InputState::len];
    if (length < xi::InputState::size) {
      logUNE();
      return;
    }
    switch (w.p[xi::InputState::classId]) {
    case KeyClass:
    case ButtonClass:
      w.skip(length);
      break;
    case ValuatorClass:
      if (length >= v::size)
        swapf("I", w.p + v::size, length < w.left() ? w.p + length : w.end);
      w.skip(length);
      break;
    default:
      logUNE();
      w.skip(length);
    }
  }
}

// The fields of a device control after its id and length, by control;
// a resolution's values are 32-bit items to its end.
const char *deviceControlFields(uint16_t control, bool change) {
  switch (control) {
  case DEVICE_RESOLUTION:
    return change ? "bbbbI" : "I";
  case DEVICE_ABS_CALIB:
    return afterControlHead(change ? xi::DeviceAbsCalibCtl::swapFormat : xi::DeviceAbsCalibState::swapFormat);
  case DEVICE_CORE:
  case DEVICE_ENABLE:
    return ""; // bytes
  case DEVICE_ABS_AREA:
    return afterControlHead(change ? xi::DeviceAbsAreaCtrl::swapFormat : xi::DeviceAbsAreaState::swapFormat);
  default:
    return nullptr;
  }
}

void swapDeviceControlRecord(SwapWalk &walk, bool change) {
  uint16_t control = 0;
  uint32_t length = 0;
  if (!walk.block("ss", xi::DeviceState::size, [&](const uint8_t *b) {
        control = load16(b, xi::DeviceState::controlId);
        length = load16(b, xi::DeviceState::len);
      }))
    return;
  const char *format = deviceControlFields(control, change);
  uint64_t rest = length >= xi::DeviceState::size ? length - xi::DeviceState::size : 0;
  if (!format || length < xi::DeviceState::size) {
    logUNE();
    return;
  }
  swapf(format, walk.p, rest < walk.left() ? walk.p + rest : walk.end);
}

// GetDeviceControl reply: the head, then the control's state.
void swapDeviceControlStateReply(bool toClient, uint8_t *start, uint8_t *end) {
  SwapWalk w{toClient, start, end};
  if (w.block(xi::GetDeviceControl::row.reply->swapFormat, xi::GetDeviceControlReply::size))
    swapDeviceControlRecord(w, false);
}

// ChangeDeviceControl: the head, then the control.
void swapDeviceControl(bool toClient, uint8_t *start, uint8_t *end) {
  SwapWalk w{toClient, start, end};
  if (w.block(xi::ChangeDeviceControl::row.swapFormat, xi::ChangeDeviceControl::size))
    swapDeviceControlRecord(w, true);
}

// The items of device property data by its format byte: 8 stays.
void swapPropertyItems(uint8_t format, uint8_t *start, uint8_t *end) {
  if (format == 16)
    swapf("S", start, end);
  else if (format == 32)
    swapf("I", start, end);
  else if (format != 8)
    logUNE();
}

// ChangeDeviceProperty: the head, then items of its format.
void swapChangeDeviceProperty(bool, uint8_t *start, uint8_t *end) {
  namespace q = xi::ChangeDeviceProperty;
  if (end - start < q::size) {
    logUNE();
    swapf("bbs", start, end);
    return;
  }
  swapf("bbsiibbbbi", start, start + q::size);
  swapPropertyItems(start[q::format], start + q::size, end);
}

// GetDeviceProperty reply: the head, then items of its format.
void swapDevicePropertyReply(bool, uint8_t *start, uint8_t *end) {
  namespace r = xi::GetDevicePropertyReply;
  if (end - start < r::size) {
    logUNE();
    swapf("bbsi", start, end);
    return;
  }
  swapf("bbsiiii", start, start + r::size);
  swapPropertyItems(start[r::format], start + r::size, end);
}

// SendExtensionEvent: the head, the events (each by its own event's
// format), then the event classes.
void swapSendExtensionEvent(bool toClient, uint8_t *start, uint8_t *end) {
  namespace q = xi::SendExtensionEvent;
  constexpr uint32_t eventSize = xproto::Event::size;
  SwapWalk w{toClient, start, end};
  uint32_t classes = 0, events = 0;
  if (!w.block(q::row.swapFormat, q::size, [&](const uint8_t *b) {
        classes = load16(b, q::numClasses);
        events = b[q::numEvents];
      }))
    return;
  for (uint32_t i = 0; i < events && w.left() >= eventSize; ++i) {
    const char *format = w.p[0] == xGenericEventType ? nullptr : xDispatch->eventSwapFormats[xEventCode(w.p[0])];
    swapf(format && *format ? format : "bbs", w.p, w.p + eventSize);
    w.skip(eventSize);
  }
  if (events * uint64_t{eventSize} > static_cast<uint64_t>(end - start) - q::size)
    return;
  w.items(classes, 4);
}

// XIChangeHierarchy: the change count, then each change's type and length
// in 4-byte units, then its fields by its type.
enum HierarchyChange : uint16_t {
  changeAddMaster = 1, changeRemoveMaster = 2, changeAttachSlave = 3, changeDetachSlave = 4,
};
constexpr uint16_t hierarchyChangeHeadSize = 4, hierarchyChangeType = 0, hierarchyChangeLength = 2;

void swapChangeHierarchy(bool toClient, uint8_t *start, uint8_t *end) {
  namespace q = xext::xinput::XIChangeHierarchy;
  uint32_t changes = end - start > q::numChanges ? start[q::numChanges] : 0;
  swapf("bbs", start, end);
  if (end - start < q::size)
    return;
  SwapWalk w{toClient, start + q::size, end};
  for (uint32_t i = 0; i < changes && w.going(); ++i) {
    uint8_t *change = w.p;
    uint32_t type = 0, units = 0;
    if (!w.block("ss", hierarchyChangeHeadSize, [&](const uint8_t *b) {
          type = load16(b, hierarchyChangeType);
          units = load16(b, hierarchyChangeLength);
        }))
      return;
    if (units == 0) {
      logUNE(); // a change that would not move the walk on
      return;
    }
    uint64_t size = uint64_t{units} * 4;
    uint8_t *changeEnd = size < static_cast<uint64_t>(end - change) ? change + size : end;
    const char *format = nullptr;
    switch (type) {
    case changeAddMaster:
      format = "s";
      break;
    case changeRemoveMaster:
      format = "sbbss";
      break;
    case changeAttachSlave:
    case changeDetachSlave:
      format = "ss";
      break;
    default:
      logUNE();
    }
    if (format)
      swapf(format, w.p, changeEnd);
    w.p = change;
    w.skip(size);
  }
}

// ---- XVideo ----

// QueryAdaptors: adaptor records (base port, name size, port count, format
// count, type), each followed by its name padded to 4 and its formats.
constexpr uint16_t adaptorHeadSize = 12, adaptorNameSize = 4, adaptorFormats = 8;

void swapQueryAdaptorsReply(bool toClient, uint8_t *start, uint8_t *end) {
  namespace r = xext::xv::QueryAdaptorsReply;
  swapf("bbsis", start, end);
  if (end - start < r::size)
    return;
  SwapWalk w{toClient, start + r::size, end};
  while (w.left() > 0) {
    uint32_t nameSize = 0, formats = 0;
    if (!w.block("isss", adaptorHeadSize, [&](const uint8_t *b) {
          nameSize = load16(b, adaptorNameSize);
          formats = load16(b, adaptorFormats);
        }))
      return;
    w.skip(swapPad4(nameSize));
    w.records(formats, "i", xext::xv::Format::size);
  }
}

// ---- RENDER ----

void swapAddGlyphs(bool toClient, uint8_t *start, uint8_t *end) {
  namespace q = xext::render::AddGlyphs;
  if (end - start < q::size) {
    logUNE();
    return;
  }
  SwapWalk w{toClient, start, end};
  uint32_t glyphs = 0;
  w.block("bbsii", q::size, [&](const uint8_t *b) { glyphs = load32(b, q::glyphsLen); });
  if (w.items(glyphs, 4))
    w.records(glyphs, "ssssss", xext::render::GLYPHINFO::size);
}

void swapSetPictureFilter(bool toClient, uint8_t *start, uint8_t *end) {
  namespace q = xext::render::SetPictureFilter;
  SwapWalk w{toClient, start, end};
  uint32_t nameLength = 0;
  if (w.block("bbsiss", q::size, [&](const uint8_t *b) { nameLength = load16(b, q::filterLen); }) &&
      w.skip(swapPad4(nameLength)))
    swapf("I", w.p, end);
}

// CompositeGlyphs: the fixed part, then glyph elements: an 8-byte head
// whose length byte counts the glyph ids after it, or marks a change of
// glyph set, whose id follows instead.
constexpr uint16_t glyphElementSize = 8, glyphElementLength = 0;
constexpr uint8_t glyphSetChange = 255;

void swapCompositeGlyphs(bool toClient, uint8_t *start, uint8_t *end, uint32_t idSize) {
  namespace q = xext::render::CompositeGlyphs8;
  static_assert(q::size == xext::render::CompositeGlyphs16::size &&
                q::size == xext::render::CompositeGlyphs32::size);
  SwapWalk w{toClient, start, end};
  if (!w.block("bbsbbsiiiiss", q::size))
    return;
  while (w.left() > glyphElementSize) {
    uint32_t glyphs = 0;
    w.block("bbsss", glyphElementSize, [&](const uint8_t *b) { glyphs = b[glyphElementLength]; });
    if (glyphs == glyphSetChange) {
      w.block("i", 4);
    } else if (idSize == 1) {
      w.skip(swapPad4(glyphs));
    } else if (w.items(glyphs, idSize)) {
      uint64_t bytes = uint64_t{glyphs} * idSize;
      w.skip(swapPad4(bytes) - bytes);
    }
  }
}
void swapCompositeGlyphs8(bool toClient, uint8_t *start, uint8_t *end) {
  swapCompositeGlyphs(toClient, start, end, 1);
}
void swapCompositeGlyphs16(bool toClient, uint8_t *start, uint8_t *end) {
  swapCompositeGlyphs(toClient, start, end, 2);
}
void swapCompositeGlyphs32(bool toClient, uint8_t *start, uint8_t *end) {
  swapCompositeGlyphs(toClient, start, end, 4);
}

// QueryPictFormats: the formats, then the screens with their depths and
// visuals, then the subpixel orders.
constexpr uint16_t pictScreenSize = 8, pictScreenDepths = 0;
constexpr uint16_t pictDepthSize = 8, pictDepthVisuals = 2;

void swapQueryPictFormatsReply(bool toClient, uint8_t *start, uint8_t *end) {
  namespace r = xext::render::QueryPictFormatsReply;
  SwapWalk w{toClient, start, end};
  uint32_t formats = 0, screens = 0, subpixels = 0;
  if (!w.block("bbsiiiiiii", r::size, [&](const uint8_t *b) {
        formats = load32(b, r::numFormats);
        screens = load32(b, r::numScreens);
        subpixels = load32(b, r::numSubpixel);
      }))
    return;
  w.records(formats, "ibbsssssssssi", xext::render::PICTFORMINFO::size);
  for (uint32_t s = 0; s < screens && w.going(); ++s) {
    uint32_t depths = 0;
    w.block("ii", pictScreenSize, [&](const uint8_t *b) { depths = load32(b, pictScreenDepths); });
    for (uint32_t d = 0; d < depths && w.going(); ++d) {
      uint32_t visuals = 0;
      w.block("bbsi", pictDepthSize, [&](const uint8_t *b) { visuals = load16(b, pictDepthVisuals); });
      w.records(visuals, "ii", xext::render::PICTVISUAL::size);
    }
  }
  w.items(subpixels, 4);
}

// ---- SYNC ----

// The SYNC ListSystemCounters reply: its header, then per counter its id,
// resolution and name length, the name padded so that each counter takes
// a multiple of 4 bytes.
void swapListSystemCountersReply(bool toClient, uint8_t *start, uint8_t *end) {
  namespace r = xext::sync::ListSystemCountersReply;
  namespace c = xext::sync::SYSTEMCOUNTER;
  SwapWalk w{toClient, start, end};
  uint32_t count = 0;
  if (!w.block("bbsii", r::countersLen + 4, [&](const uint8_t *b) { count = load32(b, r::countersLen); }) ||
      !w.skip(r::size - r::countersLen - 4))
    return;
  for (uint32_t i = 0; i < count && w.going(); ++i) {
    uint32_t length = 0;
    if (!w.block(c::swapFormat, c::size, [&](const uint8_t *b) { length = load16(b, c::nameLen); }))
      return;
    w.skip(swapPad4(c::size + uint64_t{length}) - c::size);
  }
}

} // namespace

// ---- The table ----

namespace n = swaplayout;

constexpr SwapLayoutRow swapLayoutRows[] = {
    {n::drawArrays, "GL DrawArrays", swapDrawArrays},
    {n::clientMessage, "ClientMessage", swapClientMessage},
    {n::listInputDevices, "XInputExtension ListInputDevices reply", swapListInputDevicesReply},
    {n::programNamedParameterF, "GL ProgramNamedParameter4fvNV", swapProgramNamedParameterF},
    {n::programNamedParameterD, "GL ProgramNamedParameter4dvNV", swapProgramNamedParameterD},
    {n::queryAdaptors, "XVideo QueryAdaptors reply", swapQueryAdaptorsReply},
    {n::glxRender, "GLX Render", swapGLXRender},
    {n::xkbEvent, "XKEYBOARD event", xkbwire::swapEvent},
    {n::xkbGetMap, "XKEYBOARD GetMap reply", xkbwire::swapGetMapReply},
    {n::xkbSelectEvents, "XKEYBOARD SelectEvents", xkbwire::swapSelectEvents},
    {n::xkbGetKbdByName, "XKEYBOARD GetKbdByName reply", xkbwire::swapGetKbdByNameReply},
    {n::xkbListComponents, "XKEYBOARD ListComponents reply", xkbwire::swapListComponentsReply},
    {n::xkbGetNames, "XKEYBOARD GetNames reply", xkbwire::swapGetNamesReply},
    {n::xkbGetDeviceInfo, "XKEYBOARD GetDeviceInfo reply", xkbwire::swapGetDeviceInfoReply},
    {n::xkbSetDeviceInfo, "XKEYBOARD SetDeviceInfo", xkbwire::swapSetDeviceInfo},
    {n::xkbSetNames, "XKEYBOARD SetNames", xkbwire::swapSetNames},
    {n::xkbSetMap, "XKEYBOARD SetMap", xkbwire::swapSetMap},
    {n::xkbGetGeometry, "XKEYBOARD GetGeometry reply", xkbwire::swapGetGeometryReply},
    {n::xkbSetGeometry, "XKEYBOARD SetGeometry", xkbwire::swapSetGeometry},
    {n::xkbCompatMap, "XKEYBOARD GetCompatMap reply and SetCompatMap", xkbwire::swapCompatMap},
    {n::setupReply, "connection set-up reply", swapSetupReply},
    {n::changeProperty, "ChangeProperty", swapChangeProperty},
    {n::addGlyphs, "RENDER AddGlyphs", swapAddGlyphs},
    {n::setPictureFilter, "RENDER SetPictureFilter", swapSetPictureFilter},
    {n::compositeGlyphs8, "RENDER CompositeGlyphs8", swapCompositeGlyphs8},
    {n::compositeGlyphs16, "RENDER CompositeGlyphs16", swapCompositeGlyphs16},
    {n::compositeGlyphs32, "RENDER CompositeGlyphs32", swapCompositeGlyphs32},
    {n::queryPictFormats, "RENDER QueryPictFormats reply", swapQueryPictFormatsReply},
    {n::glxVendorPrivate, "GLX VendorPrivate", swapGLXVendorPrivate},
    {n::callLists, "GL CallLists", swapCallLists},
    {n::listHosts, "ListHosts reply", swapListHostsReply},
    {n::listFontsWithInfo, "ListFontsWithInfo reply", swapListFontsWithInfoReply},
    {n::queryFont, "QueryFont reply", swapQueryFontReply},
    {n::drawArraysInline, "GL inline-array DrawArrays", swapDrawArraysInline},
    {n::drawRangeElementsInline, "GL inline-array DrawRangeElements", swapDrawRangeElementsInline},
    {n::shaderSource, "GL shader source", swapShaderSource},
    {n::listSystemCounters, "SYNC ListSystemCounters reply", swapListSystemCountersReply},
    {n::inputFeedbacks, "XInputExtension GetFeedbackControl reply", swapFeedbacksReply},
    {n::inputFeedbackControl, "XInputExtension ChangeFeedbackControl", swapFeedbackControl},
    {n::inputStates, "XInputExtension QueryDeviceState reply", swapInputStatesReply},
    {n::inputDeviceControlState, "XInputExtension GetDeviceControl reply", swapDeviceControlStateReply},
    {n::inputDeviceControl, "XInputExtension ChangeDeviceControl", swapDeviceControl},
    {n::inputChangeProperty, "XInputExtension ChangeDeviceProperty", swapChangeDeviceProperty},
    {n::inputPropertyReply, "XInputExtension GetDeviceProperty reply", swapDevicePropertyReply},
    {n::inputSendEvent, "XInputExtension SendExtensionEvent", swapSendExtensionEvent},
    {n::changeHierarchy, "XInputExtension XIChangeHierarchy", swapChangeHierarchy},
};
constexpr size_t swapLayoutRowCount = sizeof swapLayoutRows / sizeof swapLayoutRows[0];

namespace {

static_assert([] {
  for (size_t i = 0; i < swapLayoutRowCount; ++i) {
    int number = swapLayoutRows[i].number;
    if (number <= 0 || number >= n::limit || (i && swapLayoutRows[i - 1].number >= number))
      return false;
  }
  return true;
}(), "layout rows in rising order of their numbers, each once");

// Row by number, fixed when the program is built: 0 for no layout, else
// the row's place plus one.
constexpr std::array<uint8_t, n::limit> rowByNumber = [] {
  std::array<uint8_t, n::limit> index{};
  for (size_t i = 0; i < swapLayoutRowCount; ++i)
    index[static_cast<size_t>(swapLayoutRows[i].number)] = static_cast<uint8_t>(i + 1);
  return index;
}();

} // namespace

const SwapLayoutRow *findSwapLayout(long number) {
  if (number <= -n::limit || number >= n::limit)
    return nullptr;
  size_t index = static_cast<size_t>(number < 0 ? -number : number);
  if (!rowByNumber[index])
    return nullptr;
  return &swapLayoutRows[rowByNumber[index] - 1];
}
