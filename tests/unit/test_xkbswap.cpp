// The keyboard extension's swap layouts, against messages described field by
// field from the XKB protocol: each builder writes every field in both byte
// orders, so the expected conversion never comes from the layouts.
#include "swap_message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

Message requestHead(uint8_t minor, uint16_t units) {
  Message m;
  m.b(135).b(minor).s(units);
  return m;
}

// A GetMap reply: two key types of three map entries, the second with
// preserve entries; one symbol map of two symbols; actions, behaviours,
// virtual modifiers, explicit components and the modifier map as bytes;
// two virtual modifier map entries.
Message getMapReply() {
  Message m = replyHead(0x0102);
  m.s(0).b(8).b(255).s(0xff) // present: every part
      .b(0).b(2).b(2).b(8).s(2) // types: first, count, total; first symbol map, symbols in all
      .b(1).b(9).s(2).b(1) // symbol maps; actions: first key, total, keys
      .b(10).b(1).b(1) // behaviours: first, keys, total
      .b(11).b(1).b(1) // explicit components
      .b(12).b(3).b(3) // modifier map keys
      .b(13).b(2).b(2).b(0) // virtual modifier map keys
      .s(0x0005); // virtual modifiers: two bits
  for (int type = 0; type < 2; ++type) {
    m.b(0x01).b(0x02).s(0x0304).b(2).b(3).b(type).b(0);
    for (int e = 0; e < 3; ++e)
      m.b(1).b(0x05).b(uint8_t(e)).b(0x06).s(uint16_t(0x0708 + e)).s(0);
    if (type == 1)
      for (int e = 0; e < 3; ++e)
        m.b(0x11).b(0x12).s(uint16_t(0x1314 + e));
  }
  m.bytes({0, 1, 2, 3}).b(0x21).b(2).s(2).i(0x61626364).i(0x41424344);
  m.b(2).pad().bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  m.bytes({10, 1, 2, 0});
  m.bytes({0x31, 0x32}).pad();
  m.bytes({11, 0x41}).pad();
  m.bytes({12, 1, 13, 2, 14, 4}).pad();
  m.b(13).b(0).s(0x5152).b(14).b(0).s(0x5354);
  return m.replyLength();
}

// A SetMap request: one key type of two map entries with preserve entries
// (8 + 2 × 4 + 2 × 4 bytes) and one symbol map of one symbol.
Message setMap() {
  Message m = requestHead(9, 0);
  m.s(0x0100).s(0x0003).s(0x0001) // device, present: types and symbols, flags
      .b(8).b(255).b(0).b(1).b(8).b(1).s(1) // key codes, types, symbol maps, symbols in all
      .b(0).b(0).s(0).b(0).b(0).b(0).b(0).b(0).b(0).b(0).b(0).b(0).b(0).b(0).b(0).s(0);
  m.b(0x01).b(0x01).s(0x0203).b(2).b(2).b(1).b(0);
  m.b(1).b(0x01).s(0x0405).b(2).b(0x02).s(0x0607);
  m.b(0).b(0x01).s(0x0809).b(0).b(0x02).s(0x0a0b);
  m.bytes({0, 0, 0, 0}).b(0).b(1).s(1).i(0x00000061);
  return m;
}

Message selectEvents(uint16_t affect, uint16_t clear, uint16_t all) {
  Message m = requestHead(1, 0);
  m.s(0x0100).s(affect).s(clear).s(all).s(0x0003).s(0x0001);
  return m;
}

Message getNamesReply() {
  Message m = replyHead(7);
  m.i(0x3fff) // which: everything
      .b(8).b(255).b(2).b(0x03) // key codes, types, group names (two)
      .s(0x0101).b(8).b(2) // virtual modifiers (two), first key, keys
      .i(0x80000001).b(1).b(2).s(3) // indicators (two), radio groups, aliases, levels in all
      .i(0);
  for (uint32_t atom = 0x100; atom < 0x106; ++atom)
    m.i(atom); // key codes, geometry, symbols, physical symbols, types, compat
  m.i(0x201).i(0x202);           // type names
  m.b(1).b(2).pad().i(0x301).i(0x302).i(0x303); // level counts, then their names
  m.i(0x401).i(0x402);           // indicator names
  m.i(0x501).i(0x502);           // virtual modifier names
  m.i(0x601).i(0x602);           // group names
  m.text("AE01AE02");            // key names
  m.text("LatQAC01").text("LatWAC02"); // key aliases
  m.i(0x701);                    // radio group names
  return m.replyLength();
}

Message setNames() {
  Message m = requestHead(18, 0);
  m.s(0x0100).s(0x0001).i(0x00c0 | 0x200) // device, virtual modifiers, which: type and level names, key names
      .b(0).b(1).b(0).b(1).i(0).b(0).b(0).b(8).b(1).b(0).b(0).s(2);
  m.i(0x201);                    // the type's name
  m.b(2).pad().i(0x301).i(0x302); // its level count, then the level names
  m.text("AE01");
  return m;
}

Message ledFeedback() {
  Message m;
  m.s(0x0300).s(0x0001).i(0x5).i(0x1).i(0x7).i(0x2);
  m.i(0x801).i(0x803);
  m.b(1).b(2).b(3).b(4).b(5).b(6).s(0x0708).i(0x090a0b0c);
  return m;
}

Message getDeviceInfoReply() {
  Message m = replyHead(9);
  m.s(0x0007).s(0x0003).s(0x0004).s(1) // present, supported, unsupported, LED feedbacks
      .b(0).b(1).b(0).b(1).b(1).b(0) // buttons wanted and returned
      .s(0x0100).s(0x0200).s(0).i(0x0000abcd);
  m.counted("abc");
  m.bytes({1, 2, 3, 4, 5, 6, 7, 8}); // the button action
  m.append(ledFeedback());
  return m.replyLength();
}

Message setDeviceInfo() {
  Message m = requestHead(25, 0);
  m.s(0x0100).b(0).b(1).s(0x0007).s(1);
  m.bytes({1, 2, 3, 4, 5, 6, 7, 8});
  m.append(ledFeedback());
  return m;
}

Message doodads() {
  Message m;
  m.i(0x901).b(1).b(1).s(1).s(2).s(3).b(4).b(5).zeros(6);        // outline
  m.i(0x902).b(3).b(2).s(1).s(2).s(3).s(4).s(5).b(6).zeros(3);   // text
  m.counted("label").counted("fixed");
  m.i(0x903).b(5).b(3).s(1).s(2).s(3).b(4).b(5).zeros(6);        // logo
  m.counted("logo");
  return m;
}

Message geometryBody() {
  Message m;
  m.counted("font");
  m.counted("name").counted("value");
  m.counted("grey");
  m.i(0xa01).b(1).b(0).b(0).b(0); // a shape of one outline
  m.b(2).b(0).s(0).s(0xfff0).s(0x0010).s(0x0020).s(0xffe0);
  m.i(0xb01).s(1).s(2).s(3).s(4).s(5).b(6).b(1).b(3).b(1).s(0); // a section
  m.s(0x0010).s(0x0020).b(2).b(0).s(0); // one row of two keys
  m.text("AE01").s(0x0102).b(0).b(1);
  m.text("AE02").s(0x0304).b(0).b(1);
  m.append(doodads());
  m.i(0xc01).b(1).zeros(3); // an overlay of one row of one key
  m.b(0).b(1).s(0).text("AE01AB01");
  m.i(0x904).b(4).b(1).s(1).s(2).s(3).b(4).b(5).b(6).zeros(5); // the geometry's own indicator
  m.text("LatQAC01");
  return m;
}

Message getGeometryReply() {
  Message m = replyHead(11);
  m.i(0xd01).b(1).b(0).s(470).s(180).s(1).s(1).s(1).s(1).s(1).s(1).b(0).b(1);
  m.append(geometryBody());
  return m.replyLength();
}

Message setGeometry() {
  Message m = requestHead(20, 0);
  m.s(0x0100).b(1).b(1).i(0xd01).s(470).s(180).s(1).s(1).s(1).s(1).b(0).b(1).s(0);
  m.append(geometryBody());
  return m;
}

Message listComponentsReply() {
  Message m = replyHead(13);
  m.s(1).s(0).s(1).s(0).s(0).s(1).s(0).s(0).i(0).i(0);
  m.s(0x0001).s(3).text("abc").b(0);
  m.s(0x0002).s(4).text("defg");
  m.s(0x0003).s(1).text("h").b(0);
  return m.replyLength();
}

Message compatInterpretations(Message m) {
  m.i(0xff61).b(1).b(2).b(3).b(4).bytes({1, 2, 3, 4, 5, 6, 7, 8});
  m.i(0xff62).b(5).b(6).b(7).b(8).bytes({9, 10, 11, 12, 13, 14, 15, 16});
  m.b(1).b(2).s(0x0304).b(5).b(6).s(0x0708); // the maps of groups 1 and 3
  return m;
}

Message getCompatMapReply() {
  Message m = replyHead(15);
  m.b(0x05).b(0).s(0).s(2).s(2).zeros(16);
  return compatInterpretations(m).replyLength();
}

Message setCompatMap() {
  Message m = requestHead(11, 0);
  m.s(0x0100).b(0).b(1).b(0).b(0x05).s(0).s(2).s(0);
  return compatInterpretations(m);
}

Message getIndicatorMapReply() {
  Message m = replyHead(17);
  m.i(0x3).i(0x1).b(2).zeros(15);
  m.b(1).b(2).b(3).b(4).b(5).b(6).s(0x0708).i(0x090a0b0c);
  m.b(1).b(2).b(3).b(4).b(5).b(6).s(0x1718).i(0x191a1b1c);
  return m.replyLength();
}

Message getKbdByNameReply() {
  Message m = replyHead(19);
  m.b(8).b(255).b(1).b(0).s(0x00ff).s(0x00d3).zeros(16); // found; reported: types, compat, indicators, other names, geometry
  m.append(getMapReply()).append(getCompatMapReply()).append(getIndicatorMapReply());
  m.append(getNamesReply()).append(getGeometryReply());
  return m.replyLength();
}

Message xkbEvent(uint8_t type) {
  Message m;
  m.b(85).b(type).s(0x0102);
  switch (type) {
  case 2: // StateNotify
    m.i(0x11223344).b(3).b(1).b(2).b(3).b(4).b(5).s(0x0607).s(0x0708).b(1).b(2).b(3).b(4).b(5).b(6);
    m.s(0x0b0c).s(0x0d0e).b(9).b(2).b(135).b(5);
    break;
  case 8: // BellNotify
    m.i(0x11223344).b(3).b(1).b(2).b(50).s(440).s(100).i(0x0a0b0c0d).i(0x00400001).b(0).zeros(7);
    break;
  default: // an unknown type: only the header's sequence is converted
    for (uint8_t v = 4; v < 32; ++v)
      m.b(v);
    break;
  }
  return m;
}

const LayoutCase layoutCases[] = {
    {"StateNotify event", 8, [] { return xkbEvent(2); }},
    {"BellNotify event", 8, [] { return xkbEvent(8); }},
    {"event of unknown XKB type 12", 8, [] { return xkbEvent(12); }},
    {"GetMap reply", -9, getMapReply},
    {"SelectEvents AccessX and extension device details", 10,
     [] { return selectEvents(0xc00, 0, 0).s(0x0001).s(0x0002).s(0x0003).s(0x0004); }},
    {"SelectEvents less cleared and select-all kinds", 10,
     [] {
       // New keyboard, state, indicator map, names, compat, bell, action:
       // controls cleared, indicator state selected whole.
       return selectEvents(0x3ff, 0x008, 0x010)
           .s(1).s(2).s(3).s(4).i(5).i(6).s(7).s(8).b(9).b(10).b(11).b(12).b(13).b(14).pad();
     }},
    {"GetKbdByName reply", -11, getKbdByNameReply},
    {"ListComponents reply", -12, listComponentsReply},
    {"GetNames reply", -13, getNamesReply},
    {"GetDeviceInfo reply", -14, getDeviceInfoReply},
    {"SetDeviceInfo", 15, setDeviceInfo},
    {"SetNames", 16, setNames},
    {"SetMap", 17, setMap},
    {"GetGeometry reply", -18, getGeometryReply},
    {"SetGeometry", 19, setGeometry},
    {"GetCompatMap reply", -20, getCompatMapReply},
    {"SetCompatMap", 20, setCompatMap},
};

} // namespace

TEST(XkbSwapLayouts, ConvertEveryFieldInBothDirections) {
  for (const LayoutCase &c : layoutCases)
    expectConvertsBothWays(c);
}

TEST(XkbSwapLayouts, CutMessagesStayInsideAndConvertOnlyWhatTheyHold) {
  for (const LayoutCase &c : layoutCases)
    expectCutsStayInside(c);
}

TEST(XkbSwapLayouts, CountsFarBeyondTheEndEndTheWalk) {
  // Counts at their largest in a message that holds none of what they name.
  struct Case {
    const char *name;
    int layout;
    Message message;
  } cases[] = {
      {"GetMap reply", -9,
       replyHead(1).s(0).b(8).b(255).s(0xff).b(0).b(255).b(255).b(8).s(0xffff).b(255).b(9).s(0xffff)
           .b(255).b(0).b(255).b(255).b(0).b(255).b(255).b(0).b(255).b(255).b(0).b(255).b(255).b(0)
           .s(0xffff).b(0x01).b(0x02).s(0x0304).b(1).b(255).b(1).b(0)},
      {"GetGeometry reply", -18,
       replyHead(1).i(1).b(1).b(0).s(1).s(1).s(0xffff).s(0xffff).s(0xffff).s(0xffff).s(0xffff)
           .s(0xffff).b(0).b(0).s(0xfffe)},
      {"GetKbdByName reply", -11,
       replyHead(1).b(8).b(255).b(1).b(0).s(0xff).s(0xff).zeros(16).b(1).b(3).s(1).i(0x3fffffff)},
      {"GetDeviceInfo reply", -14,
       replyHead(1).s(7).s(0).s(0).s(0xffff).b(0).b(0).b(0).b(255).b(0).b(0).s(0).s(0).s(0).i(0)
           .s(0xfff0)},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = c.message.mine;
    convertByLayout(c.layout, bytes);
    // The fixed part is converted; what the counts name is not there.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 32),
              std::vector<uint8_t>(c.message.other.begin(), c.message.other.begin() + 32));
  }
}
