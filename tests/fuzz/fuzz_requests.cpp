// The request decoder and the handlers behind it, on a client past its
// set-up that made its objects, with a scripted server: the first byte
// chooses the byte order, BIG-REQUESTS, whether the server shares memory
// with the proxy and whether it emulates DOUBLE-BUFFER by Multi-Buffering,
// then comes the request stream in pieces, each followed by
// the server's fuzzed answers to what the proxy wrote.
#include "fuzz_fixture.h"

#include <X11/Xatom.h>
#include <X11/Xproto.h>

#include <vector>

namespace {

namespace x = xproto;
namespace xkb = xext::xkb;
namespace xtest = xext::xtest;
namespace xcmisc = xext::xc_misc;
namespace xinerama = xext::xinerama;
namespace mm = xext::multimedia;

// The request streams the seeds start from: every family naming the
// client's objects, and every request of the extensions.
std::vector<std::vector<Bytes>> seedStreams(bool swapped) {
  const uint32_t window = fuzzId(fuzzWindow), pixmap = fuzzId(fuzzPixmap), gc = fuzzId(fuzzGC),
                 font = fuzzId(fuzzFont), colormap = fuzzId(fuzzColormap), bitmap = fuzzId(fuzzBitmap);
  const uint32_t child = fuzzId(0x10), cursor = fuzzId(0x11), glyphCursor = fuzzId(0x12),
                 copy = fuzzId(0x13), other = fuzzId(0x14);
  auto core = [&](const XProtocolRequest &row, std::initializer_list<FuzzField> fields,
                  const std::string &tail = "") { return fuzzRequest(row, 0, fields, tail, swapped); };
  auto ext = [&](uint8_t major, const char *module, const XProtocolRequest &row,
                 std::initializer_list<FuzzField> fields, const std::string &tail = "") {
    return fuzzRequest(row, major, fields, tail, swapped, module);
  };
  // Lists in the host's order: the row's swap format turns the whole
  // request, lists included, for a client of the other byte order.
  auto words = [](std::initializer_list<uint32_t> values) {
    std::string s;
    for (uint32_t v : values)
      s.append(reinterpret_cast<const char *>(&v), 4);
    return s;
  };
  auto halves = [](std::initializer_list<uint16_t> values) {
    std::string s;
    for (uint16_t v : values)
      s.append(reinterpret_cast<const char *>(&v), 2);
    return s;
  };
  std::string event(32, '\0');
  event[0] = ClientMessage;
  event[1] = 32;
  const uint32_t root = fuzzRoot(), defaultColormap = fuzzDefaultColormap();
  const uint8_t xkbMajor = fuzzExtension("XKEYBOARD").majorOpcode, xtestMajor = fuzzExtension("XTEST").majorOpcode,
                xcmiscMajor = fuzzExtension("XC-MISC").majorOpcode, xineramaMajor = fuzzExtension("XINERAMA").majorOpcode,
                mmMajor = fuzzExtension("VORLANE MULTIMEDIA").majorOpcode;
  const uint16_t device = 0x100; // XKB's core keyboard
  return {
      {// windows
       core(x::CreateWindow::row, {{x::CreateWindow::wid, child}, {x::CreateWindow::parent, window},
                                   {x::CreateWindow::width, 50, 2}, {x::CreateWindow::height, 40, 2},
                                   {x::CreateWindow::class_, InputOutput, 2},
                                   {x::CreateWindow::valueMask, CWBackPixel | CWEventMask}},
            words({0xff00ff, ExposureMask | ButtonPressMask})),
       core(x::ChangeWindowAttributes::row, {{x::ChangeWindowAttributes::window, child},
                                             {x::ChangeWindowAttributes::valueMask, CWBackPixmap | CWColormap}},
            words({pixmap, defaultColormap})),
       core(x::GetWindowAttributes::row, {{x::GetWindowAttributes::window, child}}),
       core(x::MapSubwindows::row, {{x::MapSubwindows::window, window}}),
       core(x::ConfigureWindow::row, {{x::ConfigureWindow::window, child},
                                      {x::ConfigureWindow::valueMask, CWX | CWWidth | CWStackMode, 2}},
            words({20, 80, Above})),
       core(x::CirculateWindow::row, {{x::CirculateWindow::direction, RaiseLowest, 1},
                                      {x::CirculateWindow::window, window}}),
       core(x::ReparentWindow::row, {{x::ReparentWindow::window, child}, {x::ReparentWindow::parent, root},
                                     {x::ReparentWindow::x, 5, 2}}),
       core(x::ChangeSaveSet::row, {{x::ChangeSaveSet::window, child}}),
       core(x::GetGeometry::row, {{x::GetGeometry::drawable, child}}),
       core(x::QueryTree::row, {{x::QueryTree::window, window}}),
       core(x::TranslateCoordinates::row, {{x::TranslateCoordinates::srcWindow, child},
                                           {x::TranslateCoordinates::dstWindow, root}}),
       core(x::UnmapSubwindows::row, {{x::UnmapSubwindows::window, window}}),
       core(x::UnmapWindow::row, {{x::UnmapWindow::window, child}}),
       core(x::DestroySubwindows::row, {{x::DestroySubwindows::window, window}}),
       core(x::DestroyWindow::row, {{x::DestroyWindow::window, child}}),
       core(x::ClearArea::row, {{x::ClearArea::exposures, 1, 1}, {x::ClearArea::window, window}})},
      {// properties, selections, events
       core(x::InternAtom::row, {{x::InternAtom::nameLen, 10, 2}}, "ZELVO_FUZZ"),
       core(x::GetAtomName::row, {{x::GetAtomName::atom, XA_WM_NAME}}),
       core(x::ChangeProperty::row, {{x::ChangeProperty::window, window}, {x::ChangeProperty::property, XA_WM_NAME},
                                     {x::ChangeProperty::type, XA_STRING}, {x::ChangeProperty::format, 8, 1},
                                     {x::ChangeProperty::dataLen, 4}},
            "name"),
       core(x::ChangeProperty::row, {{x::ChangeProperty::mode, PropModeAppend, 1},
                                     {x::ChangeProperty::window, window}, {x::ChangeProperty::property, XA_WM_HINTS},
                                     {x::ChangeProperty::type, XA_INTEGER}, {x::ChangeProperty::format, 32, 1},
                                     {x::ChangeProperty::dataLen, 2}},
            words({1, 2})),
       core(x::GetProperty::row, {{x::GetProperty::window, window}, {x::GetProperty::property, XA_WM_NAME},
                                  {x::GetProperty::longLength, 10}}),
       core(x::ListProperties::row, {{x::ListProperties::window, window}}),
       core(x::RotateProperties::row, {{x::RotateProperties::window, window}, {x::RotateProperties::atomsLen, 2, 2},
                                       {x::RotateProperties::delta, 1, 2}},
            words({XA_WM_NAME, XA_WM_HINTS})),
       core(x::DeleteProperty::row, {{x::DeleteProperty::window, window}, {x::DeleteProperty::property, XA_WM_NAME}}),
       core(x::SetSelectionOwner::row, {{x::SetSelectionOwner::owner, window},
                                        {x::SetSelectionOwner::selection, XA_PRIMARY}}),
       core(x::GetSelectionOwner::row, {{x::GetSelectionOwner::selection, XA_PRIMARY}}),
       core(x::ConvertSelection::row, {{x::ConvertSelection::requestor, window},
                                       {x::ConvertSelection::selection, XA_PRIMARY},
                                       {x::ConvertSelection::target, XA_STRING},
                                       {x::ConvertSelection::property, XA_CUT_BUFFER0}}),
       core(x::SendEvent::row, {{x::SendEvent::destination, window}}, event),
       core(x::SendEvent::row, {{x::SendEvent::destination, InputFocus}}, event)},
      {// grabs, pointer, focus
       core(x::GrabPointer::row, {{x::GrabPointer::grabWindow, window}, {x::GrabPointer::eventMask, ButtonPressMask, 2},
                                  {x::GrabPointer::pointerMode, GrabModeAsync, 1},
                                  {x::GrabPointer::keyboardMode, GrabModeAsync, 1},
                                  {x::GrabPointer::confineTo, window}}),
       core(x::ChangeActivePointerGrab::row, {{x::ChangeActivePointerGrab::eventMask, ButtonReleaseMask, 2}}),
       core(x::UngrabPointer::row, {}),
       core(x::GrabButton::row, {{x::GrabButton::grabWindow, window}, {x::GrabButton::eventMask, ButtonPressMask, 2},
                                 {x::GrabButton::pointerMode, GrabModeSync, 1},
                                 {x::GrabButton::keyboardMode, GrabModeAsync, 1}, {x::GrabButton::button, 1, 1},
                                 {x::GrabButton::modifiers, AnyModifier, 2}}),
       core(x::UngrabButton::row, {{x::UngrabButton::button, 1, 1}, {x::UngrabButton::grabWindow, window},
                                   {x::UngrabButton::modifiers, AnyModifier, 2}}),
       core(x::GrabKeyboard::row, {{x::GrabKeyboard::grabWindow, window},
                                   {x::GrabKeyboard::pointerMode, GrabModeAsync, 1},
                                   {x::GrabKeyboard::keyboardMode, GrabModeSync, 1}}),
       core(x::AllowEvents::row, {{x::AllowEvents::mode, AsyncKeyboard, 1}}),
       core(x::UngrabKeyboard::row, {}),
       core(x::GrabKey::row, {{x::GrabKey::grabWindow, window}, {x::GrabKey::modifiers, ShiftMask, 2},
                              {x::GrabKey::key, 38, 1}, {x::GrabKey::pointerMode, GrabModeAsync, 1},
                              {x::GrabKey::keyboardMode, GrabModeAsync, 1}}),
       core(x::UngrabKey::row, {{x::UngrabKey::key, 38, 1}, {x::UngrabKey::grabWindow, window},
                                {x::UngrabKey::modifiers, ShiftMask, 2}}),
       core(x::GrabServer::row, {}),
       core(x::UngrabServer::row, {}),
       core(x::QueryPointer::row, {{x::QueryPointer::window, window}}),
       core(x::GetMotionEvents::row, {{x::GetMotionEvents::window, window}}),
       core(x::WarpPointer::row, {{x::WarpPointer::dstWindow, window}, {x::WarpPointer::dstX, 10, 2},
                                  {x::WarpPointer::dstY, 10, 2}}),
       core(x::SetInputFocus::row, {{x::SetInputFocus::revertTo, RevertToParent, 1},
                                    {x::SetInputFocus::focus, window}}),
       core(x::GetInputFocus::row, {}),
       core(x::QueryKeymap::row, {})},
      {// GCs, drawing, images, fonts
       core(x::ChangeGC::row, {{x::ChangeGC::gc, gc}, {x::ChangeGC::valueMask, GCForeground | GCFont | GCTile}},
            words({0x123456, font, pixmap})),
       core(x::CreateGC::row, {{x::CreateGC::cid, other}, {x::CreateGC::drawable, window},
                               {x::CreateGC::valueMask, GCFunction | GCClipMask}},
            words({GXxor, bitmap})),
       core(x::CopyGC::row, {{x::CopyGC::srcGc, gc}, {x::CopyGC::dstGc, other},
                             {x::CopyGC::valueMask, GCForeground | GCFont}}),
       core(x::SetDashes::row, {{x::SetDashes::gc, other}, {x::SetDashes::dashesLen, 2, 2}}, std::string("\3\1", 2)),
       core(x::SetClipRectangles::row, {{x::SetClipRectangles::gc, other}}, halves({0, 0, 10, 10})),
       core(x::PolyLine::row, {{x::PolyLine::drawable, window}, {x::PolyLine::gc, other}}, halves({0, 0, 100, 50})),
       core(x::PolyFillRectangle::row, {{x::PolyFillRectangle::drawable, pixmap}, {x::PolyFillRectangle::gc, gc}},
            halves({1, 1, 8, 8})),
       core(x::PolyText8::row, {{x::PolyText8::drawable, window}, {x::PolyText8::gc, other}, {x::PolyText8::x, 5, 2},
                                {x::PolyText8::y, 20, 2}},
            std::string("\2\0ab", 4)),
       core(x::ImageText8::row, {{x::ImageText8::stringLen, 2, 1}, {x::ImageText8::drawable, window},
                                 {x::ImageText8::gc, other}, {x::ImageText8::y, 20, 2}},
            "ab"),
       core(x::CopyArea::row, {{x::CopyArea::srcDrawable, pixmap}, {x::CopyArea::dstDrawable, window},
                               {x::CopyArea::gc, other}, {x::CopyArea::width, 16, 2}, {x::CopyArea::height, 16, 2}}),
       core(x::CopyPlane::row, {{x::CopyPlane::srcDrawable, bitmap}, {x::CopyPlane::dstDrawable, window},
                                {x::CopyPlane::gc, other}, {x::CopyPlane::width, 16, 2},
                                {x::CopyPlane::height, 16, 2}, {x::CopyPlane::bitPlane, 1}}),
       core(x::PutImage::row, {{x::PutImage::format, ZPixmap, 1}, {x::PutImage::drawable, pixmap},
                               {x::PutImage::gc, gc}, {x::PutImage::width, 2, 2}, {x::PutImage::height, 2, 2},
                               {x::PutImage::depth, 24, 1}},
            std::string(16, '\x7f')),
       core(x::GetImage::row, {{x::GetImage::format, ZPixmap, 1}, {x::GetImage::drawable, window},
                               {x::GetImage::width, 8, 2}, {x::GetImage::height, 8, 2},
                               {x::GetImage::planeMask, 0xffffffff}}),
       core(x::QueryFont::row, {{x::QueryFont::font, font}}),
       core(x::QueryTextExtents::row, {{x::QueryTextExtents::font, gc}}, std::string("\0a", 2) + std::string(2, '\0')),
       core(x::ListFonts::row, {{x::ListFonts::maxNames, 5, 2}, {x::ListFonts::patternLen, 1, 2}}, "*"),
       core(x::FreeGC::row, {{x::FreeGC::gc, other}}),
       core(x::CloseFont::row, {{x::CloseFont::font, font}})},
      {// colours, cursors, the rest
       core(x::AllocColor::row, {{x::AllocColor::cmap, colormap}, {x::AllocColor::red, 0x8000, 2}}),
       core(x::AllocColorCells::row, {{x::AllocColorCells::cmap, colormap}, {x::AllocColorCells::colors, 2, 2}}),
       core(x::StoreColors::row, {{x::StoreColors::cmap, colormap}}, words({1, 0xffff0000, 0x0700ffff})),
       core(x::StoreNamedColor::row, {{x::StoreNamedColor::flags, 7, 1}, {x::StoreNamedColor::cmap, colormap},
                                      {x::StoreNamedColor::pixel, 2}, {x::StoreNamedColor::nameLen, 4, 2}},
            "blue"),
       core(x::QueryColors::row, {{x::QueryColors::cmap, colormap}}, words({0, 1, 2})),
       core(x::FreeColors::row, {{x::FreeColors::cmap, colormap}}, words({1, 2})),
       core(x::InstallColormap::row, {{x::InstallColormap::cmap, colormap}}),
       core(x::ListInstalledColormaps::row, {{x::ListInstalledColormaps::window, root}}),
       core(x::CopyColormapAndFree::row, {{x::CopyColormapAndFree::mid, copy},
                                          {x::CopyColormapAndFree::srcCmap, colormap}}),
       core(x::UninstallColormap::row, {{x::UninstallColormap::cmap, colormap}}),
       core(x::FreeColormap::row, {{x::FreeColormap::cmap, copy}}),
       core(x::CreateCursor::row, {{x::CreateCursor::cid, cursor}, {x::CreateCursor::source, bitmap},
                                   {x::CreateCursor::foreRed, 0xffff, 2}, {x::CreateCursor::x, 3, 2}}),
       core(x::CreateGlyphCursor::row, {{x::CreateGlyphCursor::cid, glyphCursor},
                                        {x::CreateGlyphCursor::sourceFont, font},
                                        {x::CreateGlyphCursor::sourceChar, 68, 2}}),
       core(x::RecolorCursor::row, {{x::RecolorCursor::cursor, cursor}, {x::RecolorCursor::backBlue, 0xffff, 2}}),
       core(x::ChangeWindowAttributes::row, {{x::ChangeWindowAttributes::window, window},
                                             {x::ChangeWindowAttributes::valueMask, CWCursor}},
            words({cursor})),
       core(x::FreeCursor::row, {{x::FreeCursor::cursor, cursor}}),
       core(x::QueryBestSize::row, {{x::QueryBestSize::drawable, window}, {x::QueryBestSize::width, 32, 2},
                                    {x::QueryBestSize::height, 32, 2}}),
       core(x::QueryExtension::row, {{x::QueryExtension::nameLen, 9, 2}}, "XKEYBOARD"),
       core(x::ListExtensions::row, {}),
       core(x::GetKeyboardMapping::row, {{x::GetKeyboardMapping::firstKeycode, 8, 1},
                                         {x::GetKeyboardMapping::count, 4, 1}}),
       core(x::ChangeKeyboardControl::row, {{x::ChangeKeyboardControl::valueMask, KBBellPercent}}, words({50})),
       core(x::Bell::row, {{x::Bell::percent, 20, 1}}),
       core(x::ChangePointerControl::row, {{x::ChangePointerControl::accelerationNumerator, 2, 2},
                                           {x::ChangePointerControl::accelerationDenominator, 1, 2},
                                           {x::ChangePointerControl::doAcceleration, 1, 1}}),
       core(x::SetScreenSaver::row, {}),
       core(x::ListHosts::row, {}),
       core(x::SetCloseDownMode::row, {{x::SetCloseDownMode::mode, RetainTemporary, 1}}),
       core(x::ForceScreenSaver::row, {}),
       core(x::GetPointerMapping::row, {}),
       core(x::GetModifierMapping::row, {})},
      {// BIG-REQUESTS, XC-MISC, XINERAMA, XTEST
       ext(fuzzExtension("BIG-REQUESTS").majorOpcode, "bigreq", xext::bigreq::Enable::row, {}),
       ext(xcmiscMajor, "xc_misc", xcmisc::GetVersion::row, {{xcmisc::GetVersion::clientMajorVersion, 1, 2}}),
       ext(xcmiscMajor, "xc_misc", xcmisc::GetXIDRange::row, {}),
       ext(xcmiscMajor, "xc_misc", xcmisc::GetXIDList::row, {{xcmisc::GetXIDList::count, 5}}),
       ext(xineramaMajor, "xinerama", xinerama::QueryVersion::row, {{xinerama::QueryVersion::major, 1, 1}}),
       ext(xineramaMajor, "xinerama", xinerama::GetState::row, {{xinerama::GetState::window, window}}),
       ext(xineramaMajor, "xinerama", xinerama::GetScreenCount::row, {{xinerama::GetScreenCount::window, window}}),
       ext(xineramaMajor, "xinerama", xinerama::GetScreenSize::row, {{xinerama::GetScreenSize::window, window},
                                                                     {xinerama::GetScreenSize::screen, 1}}),
       ext(xineramaMajor, "xinerama", xinerama::IsActive::row, {}),
       ext(xineramaMajor, "xinerama", xinerama::IsActive::row, {}, words({window})),
       ext(xineramaMajor, "xinerama", xinerama::QueryScreens::row, {}),
       ext(xtestMajor, "xtest", xtest::GetVersion::row, {{xtest::GetVersion::majorVersion, 2, 1}}),
       ext(xtestMajor, "xtest", xtest::CompareCursor::row, {{xtest::CompareCursor::window, window},
                                                            {xtest::CompareCursor::cursor, 1}}),
       ext(xtestMajor, "xtest", xtest::GrabControl::row, {{xtest::GrabControl::impervious, 1, 1}}),
       ext(xtestMajor, "xtest", xtest::FakeInput::row, {{xtest::FakeInput::type, MotionNotify, 1},
                                                        {xtest::FakeInput::root, root},
                                                        {xtest::FakeInput::rootX, 1500, 2},
                                                        {xtest::FakeInput::rootY, 300, 2}}),
       ext(xtestMajor, "xtest", xtest::FakeInput::row, {{xtest::FakeInput::type, MotionNotify, 1},
                                                        {xtest::FakeInput::detail, 1, 1},
                                                        {xtest::FakeInput::rootX, 5, 2}}),
       ext(xtestMajor, "xtest", xtest::FakeInput::row, {{xtest::FakeInput::type, KeyPress, 1},
                                                        {xtest::FakeInput::detail, 38, 1}}),
       ext(xtestMajor, "xtest", xtest::FakeInput::row, {{xtest::FakeInput::type, KeyRelease, 1},
                                                        {xtest::FakeInput::detail, 38, 1},
                                                        {xtest::FakeInput::time, 5}}),
       ext(xtestMajor, "xtest", xtest::FakeInput::row, {{xtest::FakeInput::type, ButtonPress, 1},
                                                        {xtest::FakeInput::detail, 1, 1}}),
       ext(xtestMajor, "xtest", xtest::FakeInput::row, {{xtest::FakeInput::type, ButtonRelease, 1},
                                                        {xtest::FakeInput::detail, 1, 1}})},
      {// XKEYBOARD
       ext(xkbMajor, "xkb", xkb::UseExtension::row, {{xkb::UseExtension::wantedMajor, 1, 2}}),
       ext(xkbMajor, "xkb", xkb::SelectEvents::row, {{xkb::SelectEvents::deviceSpec, device, 2},
                                                     {xkb::SelectEvents::affectWhich, 0xfff, 2},
                                                     {xkb::SelectEvents::selectAll, 0xfff, 2}}),
       ext(xkbMajor, "xkb", xkb::Bell::row, {{xkb::Bell::deviceSpec, device, 2}, {xkb::Bell::percent, 10, 1},
                                             {xkb::Bell::window, window}}),
       ext(xkbMajor, "xkb", xkb::GetState::row, {{xkb::GetState::deviceSpec, device, 2}}),
       ext(xkbMajor, "xkb", xkb::LatchLockState::row, {{xkb::LatchLockState::deviceSpec, device, 2}}),
       ext(xkbMajor, "xkb", xkb::GetControls::row, {{xkb::GetControls::deviceSpec, device, 2}}),
       ext(xkbMajor, "xkb", xkb::SetControls::row, {{xkb::SetControls::deviceSpec, device, 2}},
           std::string(32, '\0')),
       ext(xkbMajor, "xkb", xkb::GetMap::row, {{xkb::GetMap::deviceSpec, device, 2}, {xkb::GetMap::full, 0xff, 2}}),
       ext(xkbMajor, "xkb", xkb::GetCompatMap::row, {{xkb::GetCompatMap::deviceSpec, device, 2},
                                                     {xkb::GetCompatMap::getAllSI, 1, 1}}),
       ext(xkbMajor, "xkb", xkb::GetIndicatorState::row, {{xkb::GetIndicatorState::deviceSpec, device, 2}}),
       ext(xkbMajor, "xkb", xkb::GetIndicatorMap::row, {{xkb::GetIndicatorMap::deviceSpec, device, 2},
                                                        {xkb::GetIndicatorMap::which, 1}}),
       ext(xkbMajor, "xkb", xkb::GetNamedIndicator::row, {{xkb::GetNamedIndicator::deviceSpec, device, 2},
                                                          {xkb::GetNamedIndicator::indicator, XA_STRING}}),
       ext(xkbMajor, "xkb", xkb::GetNames::row, {{xkb::GetNames::deviceSpec, device, 2},
                                                 {xkb::GetNames::which, 0x3fff}}),
       ext(xkbMajor, "xkb", xkb::PerClientFlags::row, {{xkb::PerClientFlags::deviceSpec, device, 2}}),
       ext(xkbMajor, "xkb", xkb::ListComponents::row, {{xkb::ListComponents::deviceSpec, device, 2},
                                                       {xkb::ListComponents::maxNames, 4, 2}},
           std::string("\1*\1*\1*\1*\1*\1*", 12)),
       ext(xkbMajor, "xkb", xkb::GetDeviceInfo::row, {{xkb::GetDeviceInfo::deviceSpec, device, 2},
                                                      {xkb::GetDeviceInfo::wanted, 0xff, 2}})},
      {// the multimedia extension: streams opened, written (a pad count of 3),
       // refused and closed, one by number and all at once
       ext(mmMajor, "multimedia", mm::GetVersion::row, {}),
       ext(mmMajor, "multimedia", mm::OpenStream::row, {{mm::OpenStream::stream, 1, 1}, {mm::OpenStream::flags, 2, 2}},
           std::string("null\0\0\0\0", 8)),
       ext(mmMajor, "multimedia", mm::WriteStream::row,
           {{mm::WriteStream::stream, 1, 1}, {mm::WriteStream::padCount, 3, 1}}, std::string("hello\0\0\0", 8)),
       ext(mmMajor, "multimedia", mm::OpenStream::row, {{mm::OpenStream::stream, 2, 1}, {mm::OpenStream::flags, 2, 2}},
           std::string("off\0", 4)),
       ext(mmMajor, "multimedia", mm::WriteStream::row, {{mm::WriteStream::stream, 2, 1}}, "abcd"),
       ext(mmMajor, "multimedia", mm::OpenStream::row, {{mm::OpenStream::stream, 3, 1}, {mm::OpenStream::flags, 3, 2}},
           std::string("off\0", 4)),
       ext(mmMajor, "multimedia", mm::OpenStream::row, {{mm::OpenStream::stream, 4, 1}, {mm::OpenStream::flags, 2, 2}},
           "nosuch_profile_name_long"),
       ext(mmMajor, "multimedia", mm::CloseStream::row, {{mm::CloseStream::stream, 1, 1}}),
       ext(mmMajor, "multimedia", mm::CloseStream::row, {{mm::CloseStream::stream, 0, 1}})},
  };
}

// One seed per stream and byte order: the stream as one piece (so the
// input's integers stay where the target takes them), the server's answers
// left to the end of the input.
void writeSeeds(const std::string &dir) {
  for (bool swapped : {false, true}) {
    std::vector<std::vector<Bytes>> streams = seedStreams(swapped);
    for (size_t i = 0; i < streams.size(); ++i) {
      Bytes stream;
      for (const Bytes &r : streams[i])
        stream.insert(stream.end(), r.begin(), r.end());
      if (stream.size() > 4096) {
        fprintf(stderr, "fuzz: seed stream %zu is longer than a piece\n", i);
        exit(1);
      }
      FuzzSeed seed;
      seed.integral(swapped, 0, 255);
      seed.integral(stream.size(), 0, 4096);
      seed.bytes(stream);
      seed.save(dir + "/family-" + std::to_string(i) + (swapped ? "-msb" : "-lsb"));
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  writeFuzzSeedsIfAsked(writeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider input(data, size);
  uint8_t flags = input.ConsumeIntegral<uint8_t>();
  FuzzSession session(flags & 1, true, (flags & 4) != 0, (flags & 8) != 0);
  session.client->bigRequests = (flags & 2) != 0;
  session.makeObjects();
  while (input.remaining_bytes() && session.alive()) {
    size_t piece = input.ConsumeIntegralInRange<size_t>(0, 4096);
    Bytes requests = input.ConsumeBytes<uint8_t>(piece);
    session.clientSends(requests.data(), requests.size());
    session.serverTakes();
    Bytes answers;
    for (const ScriptedServer::Request &r : session.takeUnanswered()) {
      Bytes answer = fuzzedAnswer(input, static_cast<uint16_t>(r.sequence));
      answers.insert(answers.end(), answer.begin(), answer.end());
    }
    session.serverSends(answers.data(), answers.size());
    session.clientReads();
  }
  return 0;
}
