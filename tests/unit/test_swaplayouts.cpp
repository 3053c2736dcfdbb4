// The special swap layouts other than the keyboard extension's, against
// messages written field by field from their protocols in both byte orders
// (swap_message.h), and the table that names them.
#include "Base/logging.h"
#include "Proxy/wire/swaplayouts.h"
#include "Proxy/wire/xcore.h"
#include "Proxy/wire/xprotocol.h"
#include "swap_message.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// GL data types.
constexpr uint32_t glUnsignedByte = 0x1401, glShort = 0x1402, glUnsignedShort = 0x1403,
                   glInt = 0x1404, glFloat = 0x1406, gl2Bytes = 0x1407, glDouble = 0x140a,
                   glHalfFloat = 0x140b;

Message clientMessage(uint8_t format) {
  Message m;
  m.b(33 | 0x80).b(format).s(0x0102).i(0x00400001).i(0x1f);
  for (int k = 0; k < 20 * 8 / (format == 16 || format == 32 ? format : 8); ++k) {
    if (format == 16)
      m.s(uint16_t(0x1100 + k));
    else if (format == 32)
      m.i(0x22000000u + uint32_t(k));
    else
      m.b(uint8_t(0x30 + k));
  }
  return m;
}

// ListInputDevices: a keyboard with key and button classes, then a pointer
// with valuators of two axes, then their names.
Message listInputDevicesReply(bool devices) {
  Message m;
  m.b(1).b(2).s(0x0304).i(0).b(devices ? 2 : 0).zeros(23);
  if (!devices)
    return m;
  m.i(0x51).b(2).b(2).b(1).b(0);
  m.i(0x52).b(3).b(1).b(0).b(0);
  m.b(0).b(8).b(8).b(255).s(248).zeros(2);   // keys
  m.b(1).b(4).s(5);                          // buttons
  m.b(2).b(8 + 2 * 12).b(2).b(1).i(0x100);   // valuators: axes, mode, motion buffer
  m.i(1).i(0xfffffff0).i(0x7ff0).i(2).i(0).i(0x1234);
  m.b(4).text("kbd1").b(3).text("ptr").pad();
  return m.replyLength();
}

// QueryAdaptors: one adaptor with a name and two formats, one without a
// name and one format.
Message queryAdaptorsReply() {
  Message m;
  m.b(1).b(0).s(7).i(0).s(2).zeros(22);
  m.i(0x60).s(5).s(2).s(2).b(0x11).b(0).text("video").pad();
  m.i(0x21).b(24).zeros(3).i(0x22).b(32).zeros(3);
  m.i(0x62).s(0).s(1).s(1).b(0x12).b(0);
  m.i(0x23).b(24).zeros(3);
  return m.replyLength();
}

// The connection set-up reply: two pixmap formats and one screen of two
// depths, the first with two visuals.
Message setupReply() {
  Message m;
  m.b(1).b(0).s(11).s(0).s(0).i(12345).i(0x00400000).i(0x001fffff).i(256).s(5).s(0xffff);
  m.b(1).b(2).b(0).b(0).b(32).b(32).b(8).b(255).zeros(4);
  m.text("zelvo").pad();
  m.b(1).b(1).b(32).zeros(5).b(24).b(32).b(32).zeros(5);
  m.i(0x123).i(0x20).i(0xffffff).i(0).i(0x00fa8000).s(2048).s(768).s(541).s(203).s(1).s(1);
  m.i(0x21).b(0).b(0).b(24).b(2);
  m.b(24).b(0).s(2).zeros(4);
  m.i(0x21).b(4).b(8).s(256).i(0xff0000).i(0xff00).i(0xff).zeros(4);
  m.i(0x22).b(5).b(8).s(256).i(0xff0000).i(0xff00).i(0xff).zeros(4);
  m.b(1).b(0).s(0).zeros(4);
  Message units;
  units.s(static_cast<uint16_t>((m.size() - 8) / 4));
  std::copy(units.mine.begin(), units.mine.end(), m.mine.begin() + 6);
  std::copy(units.other.begin(), units.other.end(), m.other.begin() + 6);
  return m;
}

Message changeProperty(uint8_t format) {
  Message m;
  m.b(18).b(0).s(0).i(0x00400001).i(0x27).i(0x1f).b(format).zeros(3);
  switch (format) {
  case 16:
    m.i(3).s(0x1234).s(0xabcd).s(1).bytes({0xaa, 0xbb}); // the padding stays
    break;
  case 32:
    m.i(2).i(0x12345678).i(0xdeadbeef);
    break;
  default:
    m.i(5).text("abcde").pad();
  }
  return m;
}

Message addGlyphs() {
  Message m;
  m.b(139).b(20).s(0).i(0x00400010).i(2).i(0x41).i(0x42);
  m.s(5).s(7).s(1).s(6).s(6).s(0);
  m.s(3).s(4).s(0xffff).s(2).s(4).s(0);
  return m.bytes({1, 2, 3, 4, 5, 6, 7, 8});
}

Message setPictureFilter() {
  Message m;
  m.b(139).b(30).s(0).i(0x00400011).s(8).s(0).text("bilinear");
  return m.i(0x10000).i(0x8000);
}

// CompositeGlyphs of each id size: an element of three glyphs, a change of
// glyph set, then an element of one glyph.
Message compositeGlyphs(uint8_t minor, uint32_t idSize) {
  Message m;
  m.b(139).b(minor).s(0).b(3).b(0).s(0).i(0x00400020).i(0x00400021).i(0).i(0x00400022).s(10).s(20);
  auto ids = [&](uint32_t count, uint32_t first) {
    for (uint32_t k = 0; k < count; ++k)
      if (idSize == 1)
        m.b(uint8_t(first + k));
      else if (idSize == 2)
        m.s(uint16_t(0x100 * first + k));
      else
        m.i(0x01000000 * first + k);
    m.pad();
  };
  m.b(3).b(0).s(0).s(5).s(0xfffb);
  ids(3, 0x31);
  m.b(255).b(0).s(0).s(1).s(2).i(0x00400023);
  m.b(1).b(0).s(0).s(7).s(8);
  ids(1, 0x41);
  return m;
}

// QueryPictFormats: two formats, one screen with two depths, two subpixel
// orders.
Message queryPictFormatsReply() {
  Message m;
  m.b(1).b(0).s(9).i(0).i(2).i(1).i(2).i(2).i(2).i(0);
  for (uint32_t f = 0; f < 2; ++f)
    m.i(0x30 + f).b(1).b(uint8_t(24 + 8 * f)).s(0).s(16).s(0xff).s(8).s(0xff).s(0).s(0xff).s(24).s(0xff)
        .i(0);
  m.i(2).i(0x30);
  m.b(24).b(0).s(2).i(0).i(0x21).i(0x30).i(0x22).i(0x30);
  m.b(32).b(0).s(0).i(0);
  m.i(1).i(0);
  return m.replyLength();
}

// ListHosts: an IPv4 host, an IPv6 host and one whose address is padded.
Message listHostsReply() {
  Message m;
  m.b(1).b(1).s(0x0a0b).i(0).s(3).zeros(22);
  m.b(0).b(0).s(4).bytes({127, 0, 0, 1});
  m.b(6).b(0).s(16).bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  m.b(5).b(0).s(5).text("local").pad();
  return m.replyLength();
}

// SYNC ListSystemCounters: counters whose names pad them to 4 differently.
Message listSystemCountersReply() {
  Message m;
  m.b(1).b(0).s(0x0102).i(0).i(3).zeros(20);
  m.i(0x3d).i(0).i(4).s(10).text("SERVERTIME").pad();
  m.i(0x3e).i(0x01020304).i(0x05060708).s(8).text("IDLETIME").zeros(2);
  m.i(0x516).i(0).i(4).s(16).text("DEVICEIDLETIME 7").pad();
  return m.replyLength();
}

// The 60-byte font information of QueryFont (`infos` character infos) and
// of ListFontsWithInfo (with its name), then the two properties.
Message fontInfo(bool queryFont) {
  Message m;
  m.b(1).b(queryFont ? 0 : 5).s(0x0203).i(0);
  m.s(1).s(2).s(3).s(4).s(5).s(6).i(0);
  m.s(7).s(8).s(9).s(10).s(11).s(12).i(0);
  m.s(32).s(126).s(32).s(2).b(0).b(0).b(0).b(1).s(11).s(3).i(queryFont ? 2 : 100);
  m.i(0x18).i(0x1234).i(0x43).i(0x00050006);
  if (queryFont)
    for (uint16_t c = 0; c < 2; ++c)
      m.s(1).s(uint16_t(6 + c)).s(7).s(9).s(0xfffe).s(uint16_t(0x300 + c));
  else
    m.text("fixed").pad();
  return m.replyLength();
}

// GL render command bodies.

// DrawArrays: three vertices of short values, float pairs and colours of
// another type, each block padded to 4.
Message drawArrays(uint32_t colourType) {
  Message m;
  m.i(3).i(3).i(4);
  m.i(glShort).i(1).i(0x8075).i(glFloat).i(2).i(0x8074).i(colourType).i(3).i(0x8076);
  m.s(0x101).s(0x202).s(0x303).bytes({0xaa, 0xbb});
  for (uint32_t k = 0; k < 6; ++k)
    m.i(0x3f800000 + k);
  for (uint32_t k = 0; k < 9; ++k)
    if (colourType == glDouble)
      m.l(0x4000000000000000ull + k);
    else
      m.b(uint8_t(0x80 + k));
  return m.pad();
}

Message programNamedParameter(bool doubles) {
  Message m;
  m.i(8).text("position");
  for (uint32_t k = 0; k < 4; ++k)
    if (doubles)
      m.l(0x3ff0000000000000ull + k);
    else
      m.i(0x3f800000 + k);
  return m;
}

Message callLists(uint32_t type) {
  Message m;
  m.i(3).i(type);
  if (type == glShort || type == glUnsignedShort)
    m.s(0x101).s(0x202).s(0x303).s(0);
  else if (type == glInt || type == glFloat)
    m.i(0x10001).i(0x20002).i(0x30003);
  else
    m.bytes({1, 2, 3, 4, 5, 6}).pad();
  return m;
}

// The inline-array draws: two vertices, arrays of unsigned bytes, half
// floats and floats, with their headers' four bytes that stay.
Message inlineArrays(Message head) {
  head.i(glUnsignedByte).i(3).i(0x8076).i(2).bytes({9, 10, 11, 12});
  head.i(glHalfFloat).i(1).i(0x8078).i(1).bytes({5, 6, 7, 8});
  head.i(glFloat).i(3).i(0x8074).i(0).bytes({1, 2, 3, 4});
  head.bytes({0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0xaa, 0xbb});
  head.s(0x3c00).s(0x3c01);
  for (uint32_t k = 0; k < 6; ++k)
    head.i(0x40000000 + k);
  return head;
}

Message shaderSource() {
  Message m;
  m.i(2).i(5).i(3).text("void ").text("x;}").pad();
  return m;
}

// XIChangeHierarchy: one change of each type.
Message changeHierarchy() {
  Message m;
  m.b(131).b(43).s(0).b(4).zeros(3);
  m.s(1).s(3).s(4).b(1).b(1).text("seat");
  m.s(2).s(3).s(5).b(1).b(0).s(2).s(3);
  m.s(3).s(2).s(6).s(2);
  m.s(4).s(2).s(7).s(0);
  return m;
}

// GetFeedbackControl reply: a state of every feedback class.
Message feedbacksReply() {
  Message m;
  m.b(1).b(22).s(5).i(0).s(6).zeros(22);
  m.b(0).b(1).s(52).s(400).s(100).i(0x3).i(0x1).b(1).b(0).b(50).b(0).zeros(32); // keyboard
  m.b(1).b(2).s(12).zeros(2).s(3).s(2).s(5);                                     // pointer
  m.b(2).b(3).s(16).s(4).s(2).i(0x61).i(0x62);                                   // string
  m.b(3).b(4).s(16).i(10).i(0xfffffff0).i(0x7ff0);                               // integer
  m.b(4).b(5).s(12).i(0x7).i(0x2);                                               // leds
  m.b(5).b(6).s(12).b(50).zeros(3).s(440).s(100);                                // bell
  return m.replyLength();
}

// ChangeFeedbackControl of a string feedback.
Message feedbackControl() {
  Message m;
  m.b(131).b(23).s(7).i(0x1).b(6).b(2).zeros(2);
  m.b(2).b(3).s(16).zeros(2).s(2).i(0x61).i(0x62);
  return m;
}

// QueryDeviceState reply: keys, buttons and two valuators.
Message inputStatesReply() {
  Message m;
  m.b(1).b(30).s(5).i(0).b(3).zeros(23);
  m.b(0).b(36).b(248).b(0).zeros(31).b(0x80);
  m.b(1).b(36).b(5).b(0).b(0x02).zeros(31);
  m.b(2).b(12).b(2).b(1).i(300).i(0xfffffffe);
  return m.replyLength();
}

// GetDeviceControl reply: a resolution of two valuators.
Message deviceControlStateReply() {
  Message m;
  m.b(1).b(34).s(5).i(0).b(0).zeros(23);
  m.s(1).s(32).i(2).i(100).i(200).i(1).i(2).i(1000).i(2000);
  return m.replyLength();
}

// ChangeDeviceControl of an absolute calibration.
Message deviceControl() {
  Message m;
  m.b(131).b(35).s(11).s(2).b(6).b(0);
  m.s(2).s(36).i(1).i(2).i(3).i(4).i(0).i(1).i(90).i(5);
  return m;
}

// ChangeDeviceProperty and the GetDeviceProperty reply, by format.
Message changeDeviceProperty(uint8_t format) {
  Message m;
  m.b(131).b(37).s(7).i(0x70).i(19).b(6).b(format).b(0).b(0).i(format == 8 ? 8 : 32 / format * 2);
  if (format == 16)
    m.s(1).s(2).s(3).s(4);
  else if (format == 32)
    m.i(1).i(0xfffffffe);
  else
    m.text("abcdefgh");
  return m;
}
Message devicePropertyReply(uint8_t format) {
  Message m;
  m.b(1).b(39).s(5).i(0).i(19).i(0).i(2).b(format).b(6).zeros(10);
  if (format == 16)
    m.s(1).s(0xfffe);
  else
    m.i(1).i(0xfffffffe);
  return m.replyLength();
}

// SendExtensionEvent of a core button press to the client's window, with
// two event classes.
Message sendExtensionEvent() {
  Message m;
  m.b(131).b(31).s(14).i(0x00400005).b(6).b(0).s(2).b(1).zeros(3);
  m.b(4).b(1).s(0).i(1234).i(0x20).i(0x00400005).i(0).s(10).s(20).s(3).s(4).s(0x100).b(1).b(0);
  m.i(0x0643).i(0x0644);
  return m;
}

const LayoutCase layoutCases[] = {
    {"ClientMessage of format 8", 2, [] { return clientMessage(8); }},
    {"ClientMessage of format 16", 2, [] { return clientMessage(16); }},
    {"ClientMessage of format 32", 2, [] { return clientMessage(32); }},
    {"ClientMessage of format 0, data as bytes", 2, [] { return clientMessage(0); }},
    {"ListInputDevices reply", -3, [] { return listInputDevicesReply(true); }},
    {"ListInputDevices reply without devices", -3, [] { return listInputDevicesReply(false); }},
    {"QueryAdaptors reply", -6, queryAdaptorsReply},
    {"set-up reply", -23, setupReply},
    {"set-up reply Failed", -23,
     [] {
       Message m;
       m.b(0).b(3).s(11).s(0).s(1).text("bad").pad();
       return m;
     }},
    {"set-up reply Authenticate", -23,
     [] {
       Message m;
       m.b(2).zeros(5).s(1).text("more");
       return m;
     }},
    {"ChangeProperty of format 8", 24, [] { return changeProperty(8); }},
    {"ChangeProperty of format 16", 24, [] { return changeProperty(16); }},
    {"ChangeProperty of format 32", 24, [] { return changeProperty(32); }},
    {"AddGlyphs", 25, addGlyphs},
    {"SetPictureFilter", 26, setPictureFilter},
    {"CompositeGlyphs8", 27, [] { return compositeGlyphs(23, 1); }},
    {"CompositeGlyphs16", 28, [] { return compositeGlyphs(24, 2); }},
    {"CompositeGlyphs32", 29, [] { return compositeGlyphs(25, 4); }},
    {"QueryPictFormats reply", -30, queryPictFormatsReply},
    {"ListHosts reply", -34, listHostsReply},
    {"ListFontsWithInfo reply", -35, [] { return fontInfo(false); }},
    {"QueryFont reply", -36, [] { return fontInfo(true); }},
    {"DrawArrays with unsigned bytes", 1, [] { return drawArrays(glUnsignedByte); }},
    {"DrawArrays with doubles", 1, [] { return drawArrays(glDouble); }},
    {"ProgramNamedParameter4fvNV", 4, [] { return programNamedParameter(false); }},
    {"ProgramNamedParameter4dvNV", 5, [] { return programNamedParameter(true); }},
    {"CallLists of unsigned bytes", 33, [] { return callLists(glUnsignedByte); }},
    {"CallLists of 2-byte names", 33, [] { return callLists(gl2Bytes); }},
    {"CallLists of shorts", 33, [] { return callLists(glUnsignedShort); }},
    {"CallLists of floats", 33, [] { return callLists(glFloat); }},
    {"inline-array DrawArrays", 37,
     [] {
       Message head;
       return inlineArrays(head.i(5).i(0).i(2).i(3));
     }},
    {"inline-array DrawRangeElements", 38,
     [] {
       Message head;
       return inlineArrays(head.l(0x0102030405060708ull).i(4).i(0).i(1).i(2).i(7).i(3));
     }},
    {"shader source", 39, shaderSource},
    {"SYNC ListSystemCounters reply", -40, listSystemCountersReply},
    {"XIChangeHierarchy", 99, changeHierarchy},
    {"GetFeedbackControl reply", -90, feedbacksReply},
    {"ChangeFeedbackControl", 91, feedbackControl},
    {"QueryDeviceState reply", -92, inputStatesReply},
    {"GetDeviceControl reply", -93, deviceControlStateReply},
    {"ChangeDeviceControl", 94, deviceControl},
    {"ChangeDeviceProperty of format 8", 95, [] { return changeDeviceProperty(8); }},
    {"ChangeDeviceProperty of format 16", 95, [] { return changeDeviceProperty(16); }},
    {"ChangeDeviceProperty of format 32", 95, [] { return changeDeviceProperty(32); }},
    {"GetDeviceProperty reply of format 16", -96, [] { return devicePropertyReply(16); }},
    {"GetDeviceProperty reply of format 32", -96, [] { return devicePropertyReply(32); }},
    {"SendExtensionEvent", 97, sendExtensionEvent},
};

// Problems logged while a conversion runs.
std::vector<std::string> logged;
void captureLog(LogType *, const char *, int, const char *text) { logged.push_back(text); }

struct LogCapture {
  decltype(logHook) saved = logHook;
  LogCapture() {
    logged.clear();
    logHook = captureLog;
  }
  ~LogCapture() { logHook = saved; }
};

bool loggedUNE() {
  for (const std::string &line : logged)
    if (line.find("UNE") != std::string::npos)
      return true;
  return false;
}

} // namespace

TEST(SwapLayouts, ConvertEveryFieldInBothDirections) {
  LogCapture capture;
  for (const LayoutCase &c : layoutCases)
    expectConvertsBothWays(c);
  EXPECT_EQ(logged, std::vector<std::string>{}) << "well-formed messages log nothing";
}

TEST(SwapLayouts, CutMessagesStayInsideAndConvertOnlyWhatTheyHold) {
  LogCapture capture;
  for (const LayoutCase &c : layoutCases)
    expectCutsStayInside(c);
}

TEST(SwapLayouts, CountsFarBeyondTheEndEndTheWalk) {
  // Each message's fixed part with counts at their largest and a few bytes
  // after it: only the fixed part is known, and nothing past the end moves.
  struct Case {
    const char *name;
    int layout;
    Message message;
    size_t fixed; // the bytes whose conversion is certain
  } cases[] = {
      {"ListHosts reply", -34, Message(replyHead(1)).s(0xffff).zeros(22).b(0).b(0).s(0xfff0).i(7), 36},
      {"AddGlyphs", 25, Message().b(139).b(20).s(0).i(1).i(0xffffffff).i(0x41).s(1), 16},
      {"QueryPictFormats reply", -30,
       Message().b(1).b(0).s(1).i(0).i(0xffffffff).i(0xffffffff).i(0).i(0).i(0xffffffff).i(0).i(9), 36},
      {"DrawArrays", 1, Message().i(0xffffffff).i(1).i(4).i(glFloat).i(0xffffffff).i(0).i(0x3f800000), 28},
      {"inline-array DrawArrays", 37,
       Message().i(0).i(0).i(0xffffffff).i(1).i(glDouble).i(0xffffffff).i(0).i(0).bytes({1, 2, 3, 4}).l(1),
       44},
      {"shader source", 39, Message().i(0xffffffff).i(3).i(4), 12},
      {"CompositeGlyphs16", 28,
       Message().b(139).b(24).s(0).b(3).b(0).s(0).i(1).i(2).i(0).i(3).s(0).s(0).b(254).b(0).s(0).s(1).s(2)
           .s(0x101).s(0x202),
       40},
      {"XIChangeHierarchy", 99, Message().b(131).b(43).s(0).b(255).zeros(3).s(3).s(0xffff).s(6).s(2), 16},
      {"ListInputDevices reply", -3,
       Message().b(1).b(2).s(1).i(0).b(255).zeros(23).i(0x51).b(2).b(255).b(1).b(0).b(1).b(4).s(5), 40},
      {"ProgramNamedParameter4fvNV", 4, Message().i(0xfffffff0).i(1).i(2), 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.fixed, c.message.size());
    std::vector<uint8_t> bytes = c.layout < 0 ? c.message.mine : c.message.other;
    const std::vector<uint8_t> &converted = c.layout < 0 ? c.message.other : c.message.mine;
    bytes.push_back(0xee); // past the end
    std::string format = "H" + std::to_string(c.layout);
    swapf(format.c_str(), bytes.data(), bytes.data() + bytes.size() - 1);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(c.fixed)),
              std::vector<uint8_t>(converted.begin(), converted.begin() + static_cast<long>(c.fixed)));
    EXPECT_EQ(bytes.back(), 0xee);
  }
}

TEST(SwapLayouts, MalformedMessagesLogAndConvertOnlyWhatTheRuleSays) {
  struct Case {
    const char *name;
    int layout;
    Message message;
    size_t converted; // leading bytes that convert; the rest stays
  } cases[] = {
      {"DrawArrays shorter than its head", 1, Message().i(1).i(2), 0},
      {"DrawArrays whose array headers pass the end", 1, Message().i(1).i(3).i(4).i(glFloat).i(2).i(0), 12},
      {"DrawArrays of an unknown type, its data as bytes", 1,
       Message().i(2).i(1).i(4).i(0x1234).i(2).i(0).bytes({1, 2, 3, 4}), 24},
      {"DrawArrays of half floats, which only the inline-array draws know", 1,
       Message().i(1).i(1).i(4).i(glHalfFloat).i(2).i(0).s(0x3c00).s(0x3c01), 24},
      {"CallLists of an unknown type", 33, Message().i(2).i(0x1234).i(1).i(2), 0},
      {"CallLists shorter than its head", 33, Message().i(2).s(0x1400), 0},
      {"ListInputDevices reply shorter than its head", -3, Message().b(1).b(2).s(1).i(0).b(0).zeros(15), 0},
      {"ListInputDevices reply with a class of unknown kind", -3,
       Message().b(1).b(2).s(1).i(0).b(1).zeros(23).i(0x51).b(2).b(1).b(1).b(0).b(7).b(4).s(5), 40},
      {"XIChangeHierarchy with a change of unknown type", 99,
       Message().b(131).b(43).s(0).b(1).zeros(3).s(9).s(2).s(6).s(2), 12},
      {"AddGlyphs shorter than its head", 25, Message().b(139).b(20).s(0).i(1), 0},
      {"inline-array DrawArrays of an unknown type", 37,
       Message().i(0).i(0).i(1).i(1).i(0x1234).i(1).i(0).i(0).bytes({1, 2, 3, 4}).i(0x01020304), 36},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    std::vector<uint8_t> bytes = c.layout < 0 ? c.message.mine : c.message.other;
    std::vector<uint8_t> expected = c.layout < 0 ? c.message.other : c.message.mine;
    std::copy(bytes.begin() + static_cast<long>(c.converted), bytes.end(),
              expected.begin() + static_cast<long>(c.converted));
    convertByLayout(c.layout, bytes);
    EXPECT_EQ(bytes, expected);
    EXPECT_TRUE(loggedUNE());
  }
}

TEST(SwapLayouts, NumbersThatNameNoLayoutLogAndConvertNothing) {
  for (const char *format : {"bbsH0", "bbsH21", "bbsH-22", "bbsH31", "bbsH41", "bbsH98", "bbsH100",
                             "bbsH-99999999999999999999"}) {
    SCOPED_TRACE(format);
    LogCapture capture;
    Message m = clientMessage(32);
    std::vector<uint8_t> bytes = m.other;
    swapf(format, bytes.data(), bytes.data() + bytes.size());
    std::vector<uint8_t> expected = m.other;
    std::copy(m.mine.begin() + 2, m.mine.begin() + 4, expected.begin() + 2); // "bbs" alone
    EXPECT_EQ(bytes, expected);
    EXPECT_TRUE(loggedUNE());
  }
}

TEST(SwapLayouts, TheTableHasARowForEveryNumberAFormatCanName) {
  // Numbers a format names: the core's, the extensions' and GL's.
  std::vector<int> named;
  for (int n = 1; n <= 40; ++n)
    if (n != 21 && n != 22 && n != 31)
      named.push_back(n);
  for (int n = 90; n <= 97; ++n)
    named.push_back(n);
  named.push_back(99);
  for (int n : named) {
    const SwapLayoutRow *row = findSwapLayout(n);
    ASSERT_TRUE(row) << n;
    EXPECT_EQ(row, findSwapLayout(-n));
    EXPECT_EQ(row->number, n);
    EXPECT_TRUE(row->name && *row->name && row->convert) << n;
  }
  EXPECT_EQ(swapLayoutRowCount, named.size());
  EXPECT_STREQ(swapLayoutFormat<-swaplayout::listHosts>, "H-34");
  EXPECT_STREQ(swapLayoutFormat<swaplayout::changeHierarchy>, "H99");
  EXPECT_STREQ(swapLayoutFormat<swaplayout::clientMessage>, "H2");
  // Every special format of the override table names a row; the plain
  // ones keep their fields aligned.
  for (size_t i = 0; i < xSwapOverrideCount; ++i) {
    const char *format = strchr(xSwapOverrides[i].swapFormat, 'H');
    if (format)
      EXPECT_TRUE(findSwapLayout(strtol(format + 1, nullptr, 10))) << xSwapOverrides[i].name;
    else
      EXPECT_TRUE(isSwapFormatAligned(xSwapOverrides[i].swapFormat)) << xSwapOverrides[i].name;
  }
}
