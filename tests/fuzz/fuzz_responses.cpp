// The response decoder and the reply handlers: the client makes its objects
// and sends requests of every family whose reply a handler of its own
// translates, the extensions' among them; then the server answers what it
// got (replies of fuzzed length and body, errors, events) with the right
// sequence numbers, or sends raw bytes: replies, events, errors and
// GenericEvents of any length, in any order.
#include "fuzz_fixture.h"

#include <X11/Xproto.h>

namespace {

namespace x = xproto;
namespace bigreq = xext::bigreq;
namespace xcmisc = xext::xc_misc;
namespace xkb = xext::xkb;
namespace xtest = xext::xtest;
namespace xinerama = xext::xinerama;
namespace render = xext::render;
namespace mbuf = xext::multibuf;

constexpr uint8_t requestKinds = 61;

// The requests, one per entry; `which` picks one.
Bytes requestOf(uint8_t which, bool swapped) {
  const uint32_t window = fuzzId(fuzzWindow), pixmap = fuzzId(fuzzPixmap), font = fuzzId(fuzzFont),
                 colormap = fuzzId(fuzzColormap), root = fuzzRoot(), defaultColormap = fuzzDefaultColormap();
  auto core = [&](const XProtocolRequest &row, std::initializer_list<FuzzField> fields,
                  const std::string &tail = "") { return fuzzRequest(row, 0, fields, tail, swapped); };
  auto ext = [&](const char *name, const char *module, const XProtocolRequest &row,
                 std::initializer_list<FuzzField> fields) {
    return fuzzRequest(row, fuzzExtension(name).majorOpcode, fields, "", swapped, module);
  };
  const uint16_t device = 0x100; // XKB's core keyboard
  switch (which % requestKinds) {
  case 0: return core(x::GetWindowAttributes::row, {{x::GetWindowAttributes::window, window}});
  case 1: return core(x::GetGeometry::row, {{x::GetGeometry::drawable, window}});
  case 2: return core(x::QueryTree::row, {{x::QueryTree::window, root}});
  case 3: return core(x::InternAtom::row, {{x::InternAtom::nameLen, 7, 2}}, "WM_NAME");
  case 4: return core(x::GetAtomName::row, {{x::GetAtomName::atom, 39}});
  case 5: return core(x::GetProperty::row, {{x::GetProperty::window, window}, {x::GetProperty::property, 39},
                                            {x::GetProperty::longLength, 100}});
  case 6: return core(x::ListProperties::row, {{x::ListProperties::window, root}});
  case 7: return core(x::GetSelectionOwner::row, {{x::GetSelectionOwner::selection, 1}});
  case 8: return core(x::GrabPointer::row, {{x::GrabPointer::grabWindow, window},
                                            {x::GrabPointer::eventMask, ButtonPressMask, 2},
                                            {x::GrabPointer::pointerMode, GrabModeAsync, 1},
                                            {x::GrabPointer::keyboardMode, GrabModeAsync, 1}});
  case 9: return core(x::GrabKeyboard::row, {{x::GrabKeyboard::grabWindow, window},
                                             {x::GrabKeyboard::pointerMode, GrabModeAsync, 1},
                                             {x::GrabKeyboard::keyboardMode, GrabModeAsync, 1}});
  case 10: return core(x::QueryPointer::row, {{x::QueryPointer::window, window}});
  case 11: return core(x::GetMotionEvents::row, {{x::GetMotionEvents::window, window}});
  case 12: return core(x::TranslateCoordinates::row, {{x::TranslateCoordinates::srcWindow, window},
                                                      {x::TranslateCoordinates::dstWindow, root}});
  case 13: return core(x::GetInputFocus::row, {});
  case 14: return core(x::QueryKeymap::row, {});
  case 15: return core(x::QueryFont::row, {{x::QueryFont::font, font}});
  case 16: return core(x::QueryTextExtents::row, {{x::QueryTextExtents::font, font}}, std::string("\0a\0b", 4));
  case 17: return core(x::ListFonts::row, {{x::ListFonts::maxNames, 10, 2}, {x::ListFonts::patternLen, 1, 2}}, "*");
  case 18: return core(x::ListFontsWithInfo::row, {{x::ListFontsWithInfo::maxNames, 2, 2},
                                                   {x::ListFontsWithInfo::patternLen, 1, 2}}, "*");
  case 19: return core(x::GetFontPath::row, {});
  case 20: return core(x::GetImage::row, {{x::GetImage::format, ZPixmap, 1}, {x::GetImage::drawable, pixmap},
                                          {x::GetImage::width, 4, 2}, {x::GetImage::height, 4, 2},
                                          {x::GetImage::planeMask, 0xffffffff}});
  case 21: return core(x::ListInstalledColormaps::row, {{x::ListInstalledColormaps::window, root}});
  case 22: return core(x::AllocColor::row, {{x::AllocColor::cmap, defaultColormap}, {x::AllocColor::red, 0xffff, 2}});
  case 23: return core(x::AllocNamedColor::row, {{x::AllocNamedColor::cmap, colormap},
                                                 {x::AllocNamedColor::nameLen, 3, 2}}, "red");
  case 24: return core(x::AllocColorCells::row, {{x::AllocColorCells::cmap, colormap},
                                                 {x::AllocColorCells::colors, 2, 2}, {x::AllocColorCells::planes, 1, 2}});
  case 25: return core(x::AllocColorPlanes::row, {{x::AllocColorPlanes::cmap, colormap}, {x::AllocColorPlanes::colors, 2, 2},
                                                  {x::AllocColorPlanes::reds, 1, 2}, {x::AllocColorPlanes::greens, 1, 2},
                                                  {x::AllocColorPlanes::blues, 1, 2}});
  case 26: return core(x::QueryColors::row, {{x::QueryColors::cmap, defaultColormap}}, std::string("\0\0\0\0\1\0\0\0", 8));
  case 27: return core(x::LookupColor::row, {{x::LookupColor::cmap, defaultColormap}, {x::LookupColor::nameLen, 3, 2}}, "red");
  case 28: return core(x::QueryBestSize::row, {{x::QueryBestSize::class_, 0, 1}, {x::QueryBestSize::drawable, root},
                                               {x::QueryBestSize::width, 16, 2}, {x::QueryBestSize::height, 16, 2}});
  case 29: return core(x::GetKeyboardMapping::row, {{x::GetKeyboardMapping::firstKeycode, 8, 1},
                                                    {x::GetKeyboardMapping::count, 20, 1}});
  case 30: return core(x::GetKeyboardControl::row, {});
  case 31: return core(x::GetPointerControl::row, {});
  case 32: return core(x::GetScreenSaver::row, {});
  case 33: return core(x::ListHosts::row, {});
  case 34: return core(x::SetPointerMapping::row, {{x::SetPointerMapping::mapLen, 3, 1}}, std::string("\1\2\3", 3));
  case 35: return core(x::GetPointerMapping::row, {});
  case 36: return core(x::SetModifierMapping::row, {{x::SetModifierMapping::keycodesPerModifier, 1, 1}},
                       std::string("\x32\x42\x25\0\0\0\0\0", 8));
  case 37: return core(x::GetModifierMapping::row, {});
  case 38: return ext("BIG-REQUESTS", "bigreq", bigreq::Enable::row, {});
  case 39: return ext("XC-MISC", "xc_misc", xcmisc::GetVersion::row, {{xcmisc::GetVersion::clientMajorVersion, 1, 2}});
  case 40: return ext("XC-MISC", "xc_misc", xcmisc::GetXIDRange::row, {});
  case 41: return ext("XC-MISC", "xc_misc", xcmisc::GetXIDList::row, {{xcmisc::GetXIDList::count, 8}});
  case 42: return ext("XTEST", "xtest", xtest::GetVersion::row, {{xtest::GetVersion::majorVersion, 2, 1}});
  case 43: return ext("XTEST", "xtest", xtest::CompareCursor::row, {{xtest::CompareCursor::window, window}});
  case 44: return ext("XKEYBOARD", "xkb", xkb::UseExtension::row, {{xkb::UseExtension::wantedMajor, 1, 2}});
  case 45: return ext("XKEYBOARD", "xkb", xkb::GetState::row, {{xkb::GetState::deviceSpec, device, 2}});
  case 46: return ext("XKEYBOARD", "xkb", xkb::GetControls::row, {{xkb::GetControls::deviceSpec, device, 2}});
  case 47: return ext("XKEYBOARD", "xkb", xkb::GetMap::row, {{xkb::GetMap::deviceSpec, device, 2},
                                                              {xkb::GetMap::full, 0xff, 2}});
  case 48: return ext("XKEYBOARD", "xkb", xkb::GetNames::row, {{xkb::GetNames::deviceSpec, device, 2},
                                                                {xkb::GetNames::which, 0x3fff}});
  case 49: return ext("XKEYBOARD", "xkb", xkb::GetIndicatorState::row, {{xkb::GetIndicatorState::deviceSpec, device, 2}});
  case 50: return ext("XINERAMA", "xinerama", xinerama::QueryScreens::row, {});
  case 51: return ext("XINERAMA", "xinerama", xinerama::GetScreenSize::row, {{xinerama::GetScreenSize::window, window}});
  case 52: return ext("RENDER", "render", render::QueryVersion::row, {{render::QueryVersion::clientMinorVersion, 11}});
  case 53: return ext("RENDER", "render", render::QueryPictFormats::row, {});
  case 54: return ext("RENDER", "render", render::QueryPictIndexValues::row, {{render::QueryPictIndexValues::format, 0x30}});
  case 55: return ext("RENDER", "render", render::QueryFilters::row, {{render::QueryFilters::drawable, window}});
  case 56: return ext("Multi-Buffering", "multibuf", mbuf::GetBufferVersion::row, {});
  case 57: return ext("Multi-Buffering", "multibuf", mbuf::GetBufferInfo::row, {{mbuf::GetBufferInfo::drawable, window}});
  case 58: return ext("Multi-Buffering", "multibuf", mbuf::GetMBufferAttributes::row,
                      {{mbuf::GetMBufferAttributes::window, window}});
  case 59: return ext("Multi-Buffering", "multibuf", mbuf::GetBufferAttributes::row,
                      {{mbuf::GetBufferAttributes::buffer, fuzzId(0x30)}});
  default: return ext("Multi-Buffering", "multibuf", mbuf::CreateImageBuffers::row,
                      {{mbuf::CreateImageBuffers::window, window}, {mbuf::CreateImageBuffers::size, fuzzId(0x30)}});
  }
}

// Gives every whole unit of `piece` (a reply or GenericEvent as long as its
// length says) the sequence number `sequence`.
void stampXUnits(Bytes &piece, uint16_t sequence) {
  for (size_t at = 0; piece.size() - at >= xproto::Reply::size;) {
    uint8_t *unit = piece.data() + at;
    storeField<uint16_t>(unit + xproto::Reply::sequence, sequence);
    uint64_t length = xproto::Reply::size;
    if (unit[0] == X_Reply || xEventCode(unit[0]) == xGenericEventType)
      length += 4ull * loadField<uint32_t>(unit + xproto::Reply::length);
    if (length > piece.size() - at)
      break;
    at += length;
  }
}

// The seeds: each request answered by replies of four units, in both byte
// orders; and the server's events on the client's window, one of each core
// type and of each XKB type, with a GenericEvent, in one raw piece.
void writeSeeds(const std::string &dir) {
  for (uint8_t which = 0; which < requestKinds; ++which)
    for (bool swapped : {false, true}) {
      FuzzSeed seed;
      seed.integral(swapped, 0, 255);
      seed.integral(1, 0, 16);
      seed.integral(which, 0, 255);
      seed.integral(1, 0, 255); // answers to what the server got
      for (int k = 0; k < 3; ++k) {
        seed.integral(0, 0, 255); // a reply
        seed.integral(4, 0, 64);
        seed.bytes(Bytes(32 + 16, 0));
      }
      seed.save(dir + "/reply-" + std::to_string(which) + (swapped ? "-msb" : "-lsb"));
    }
  FuzzSeed seed;
  seed.integral(0, 0, 255);
  seed.integral(0, 0, 16);
  seed.integral(0, 0, 255); // a raw piece
  seed.integral(1, 0, 255); // in order
  const uint32_t window = xid2server(fuzzId(fuzzWindow), resourceWindow, &fuzzHeads().heads[0]);
  Bytes events;
  auto event = [&](uint8_t type, uint8_t detail) {
    Bytes e(32, 0);
    e[0] = type;
    e[1] = detail;
    storeField<uint32_t>(e.data() + 4, window);
    storeField<uint32_t>(e.data() + 8, window);
    events.insert(events.end(), e.begin(), e.end());
  };
  for (uint8_t type = KeyPress; type < LASTEvent; ++type)
    event(type, 1);
  for (uint8_t type = 0; type < 12; ++type) // XKB's one event code, its types in byte 1
    event(fuzzExtension("XKEYBOARD").firstEvent, type);
  Bytes generic(32 + 8, 0);
  generic[0] = xGenericEventType;
  generic[1] = fuzzExtension("XKEYBOARD").majorOpcode;
  storeField<uint32_t>(generic.data() + xproto::Event::genericLength, 2);
  events.insert(events.end(), generic.begin(), generic.end());
  seed.integral(events.size(), 1, 8192);
  seed.bytes(events);
  seed.save(dir + "/events");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  writeFuzzSeedsIfAsked(writeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider input(data, size);
  uint8_t flags = input.ConsumeIntegral<uint8_t>();
  bool swapped = flags & 1;
  FuzzSession session(swapped, true);
  session.makeObjects();
  uint8_t count = input.ConsumeIntegralInRange<uint8_t>(0, 16);
  for (uint8_t i = 0; i < count && session.alive(); ++i) {
    Bytes r = requestOf(input.ConsumeIntegral<uint8_t>(), swapped);
    session.clientSends(r.data(), r.size());
  }
  while (input.remaining_bytes() && session.alive()) {
    session.serverTakes();
    Bytes piece;
    if (input.ConsumeBool()) {
      for (const ScriptedServer::Request &r : session.takeUnanswered()) {
        Bytes answer = fuzzedAnswer(input, static_cast<uint16_t>(r.sequence));
        piece.insert(piece.end(), answer.begin(), answer.end());
      }
    } else {
      bool inOrder = input.ConsumeBool();
      piece = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(1, 8192));
      // Events as a server sends them, with the last request's sequence,
      // reach their handlers; any other sequence ends the connection.
      if (inOrder)
        stampXUnits(piece, static_cast<uint16_t>(session.server.sequence));
    }
    session.serverSends(piece.data(), piece.size());
    session.clientReads();
  }
  return 0;
}
