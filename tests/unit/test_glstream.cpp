// GL command streams inside GLX requests: the command table's lookups and
// fixed parts, the bounded command walk, and the byte-order conversion of
// every render and vendor command, against commands written field by field
// in both byte orders (swap_message.h) and round trips over every row.
#include "Base/logging.h"
#include "Proxy/wire/byteswap.h"
#include "Proxy/wire/glcommands.h"
#include "Proxy/wire/glstream.h"
#include "Proxy/wire/swaplayouts.h"
#include "swap_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t glUnsignedByte = 0x1401, glFloat = 0x1406, glRGBA = 0x1908,
                   glTexture2D = 0x0de1, glColorBufferBit = 0x4000;
constexpr uint8_t glxMajor = 150;

std::vector<std::string> logged;
struct LogCapture {
  decltype(logHook) saved = logHook;
  LogCapture() {
    logged.clear();
    logHook = [](LogType *, const char *, int, const char *text) { logged.push_back(text); };
  }
  ~LogCapture() { logHook = saved; }
  bool has(const std::string &part) const {
    for (const std::string &line : logged)
      if (line.find(part) != std::string::npos)
        return true;
    return false;
  }
};

// One small render command: its header, then the payload the builder writes.
Message smallCommand(uint16_t opcode, const Message &payload) {
  Message m;
  m.s(static_cast<uint16_t>(payload.size() + 4)).s(opcode).append(payload);
  return m;
}
Message largeCommand(uint32_t opcode, const Message &payload) {
  Message m;
  m.i(static_cast<uint32_t>(payload.size() + 8)).i(opcode).append(payload);
  return m;
}

Message floats(std::initializer_list<float> values) {
  Message m;
  for (float v : values) {
    uint32_t bits;
    memcpy(&bits, &v, sizeof bits);
    m.i(bits);
  }
  return m;
}

// glTexImage2D of a 2 x 2 RGBA image: the pixel-store header, the image's
// parameters, then the pixels, which stay as they are.
Message texImage2D() {
  Message m;
  m.b(0).b(0).s(0).i(0).i(0).i(0).i(4);       // pixel store
  m.i(glTexture2D).i(0).i(glRGBA).i(2).i(2); // target, level, components, width, height
  m.i(0).i(glRGBA).i(glUnsignedByte);        // border, format, type
  for (uint8_t k = 0; k < 16; ++k)
    m.b(uint8_t(0xc0 + k));
  return m;
}

// A Render request's commands: clear colour, clear, a texture, call lists
// of floats, DrawArrays of one float array, a shader source.
Message renderCommands() {
  Message m;
  m.append(smallCommand(130, floats({0.25f, 0.5f, 0.75f, 1.0f})));
  Message mask;
  mask.i(glColorBufferBit);
  m.append(smallCommand(127, mask));
  m.append(smallCommand(110, texImage2D()));
  Message lists;
  lists.i(2).i(glFloat).i(0x11223344).i(0x55667788);
  m.append(smallCommand(2, lists));
  Message arrays;
  arrays.i(2).i(1).i(4).i(glFloat).i(2).i(0x8074).append(floats({1, 2, 3, 4}));
  m.append(smallCommand(193, arrays));
  Message shader;
  shader.i(0x77).i(2).i(5).i(3).text("void ").text("x;}");
  m.append(smallCommand(253, shader));
  return m;
}

// A payload a row's swap format walks through whole: counts and types its
// special layout reads are set, everything else is bytes that differ
// within every field, so a conversion shows.
std::vector<uint8_t> nativePayload(const GLRenderCommand &row) {
  Message m;
  std::string format = row.swap;
  if (format == "H33") {
    m.i(3).i(glFloat).i(1).i(2).i(3);
  } else if (format == "H1") {
    m.i(2).i(1).i(4).i(glFloat).i(3).i(0x8074).append(floats({1, 2, 3, 4, 5, 6}));
  } else if (format == "H37") {
    m.i(4).i(0).i(2).i(1).i(glFloat).i(3).i(0x8074).i(0).zeros(4).append(floats({1, 2, 3, 4, 5, 6}));
  } else if (format == "H38") {
    m.l(0).i(4).i(0).i(1).i(2).i(0x1405).i(1);
    m.i(glFloat).i(3).i(0x8074).i(0).zeros(4).append(floats({1, 2, 3, 4, 5, 6}));
  } else if (format == "iH39") {
    m.i(9).i(2).i(5).i(3).text("void ").text("x;}");
  } else if (format == "iH4" || format == "iH5") {
    m.i(9).i(8).text("position");
    for (uint32_t k = 0; k < 4; ++k)
      format == "iH4" ? m.i(0x3f800000 + k) : m.l(0x3ff0000000000000ull + k);
  }
  std::vector<uint8_t> bytes = m.mine;
  size_t length = row.fixed.bytes + 4u * row.fixed.perCount + 24;
  for (size_t k = bytes.size(); k < length; ++k)
    bytes.push_back(uint8_t(k * 37 + 11));
  if (row.fixed.perCount && bytes.size() >= row.fixed.countAt + 4u) {
    uint32_t four = 4;
    if (format.find('H') == std::string::npos)
      memcpy(bytes.data() + row.fixed.countAt, &four, sizeof four);
  }
  while (bytes.size() % 4)
    bytes.push_back(0);
  return bytes;
}

// Every row's command one after the other, small or large, in the
// proxy's order.
std::vector<uint8_t> everyCommand(bool large) {
  std::vector<uint8_t> stream;
  for (size_t r = 0; r < glRenderCommandCount; ++r) {
    const GLRenderCommand &row = glRenderCommands[r];
    std::vector<uint8_t> payload = nativePayload(row);
    uint8_t header[glcmd::largeHeader];
    uint32_t headerSize = large ? glcmd::largeHeader : glcmd::smallHeader;
    uint32_t length = static_cast<uint32_t>(payload.size()) + headerSize;
    if (large) {
      storeField<uint32_t>(header, length);
      storeField<uint32_t>(header + 4, row.opcode);
    } else {
      storeField<uint16_t>(header, static_cast<uint16_t>(length));
      storeField<uint16_t>(header + 2, row.opcode);
    }
    stream.insert(stream.end(), header, header + headerSize);
    stream.insert(stream.end(), payload.begin(), payload.end());
  }
  return stream;
}

bool convertsAField(const char *format) {
  return strpbrk(format, "silSILH") != nullptr;
}

} // namespace

TEST(GLCommands, EveryRowIsFoundByItsValueAndHolesAreNot) {
  for (size_t r = 0; r < glRenderCommandCount; ++r) {
    const GLRenderCommand &row = glRenderCommands[r];
    EXPECT_EQ(findGLRenderCommand(row.opcode), &row) << row.opcode;
    EXPECT_EQ(strncmp(row.entryPoint, "gl", 2), 0) << row.opcode;
    if (r) {
      EXPECT_LT(glRenderCommands[r - 1].opcode, row.opcode) << "rows in opcode order";
    }
  }
  for (size_t r = 0; r < glVendorCommandCount; ++r)
    EXPECT_EQ(findGLVendorCommand(glVendorCommands[r].code), &glVendorCommands[r]);
  // Holes inside the served ranges and values outside them.
  for (uint32_t opcode : {0u, 140u, 220u, 234u, 289u, 302u, 2052u, 2060u, 4098u, 4116u, 4250u,
                          4279u, 4326u, 4332u, 9899u, 9902u, 65536u, 0xffffffffu})
    EXPECT_EQ(findGLRenderCommand(opcode), nullptr) << opcode;
  for (uint32_t code : {0u, 1292u, 1309u, 1320u, 1332u, 65535u, 65537u, 90067u, 90072u, 90080u})
    EXPECT_EQ(findGLVendorCommand(code), nullptr) << code;
  EXPECT_STREQ(findGLRenderCommand(130)->entryPoint, "glClearColor");
  EXPECT_STREQ(glCommandName(*findGLRenderCommand(291)), "array pointer");
}

TEST(GLCommands, FirstPartsOfLargeCommandsFollowTheirFixedFieldsAndCounts) {
  // Large commands as the GLX protocol lays them out; the count of a
  // counted first part at its place in the command.
  struct Case {
    const char *name;
    uint32_t opcode;
    std::vector<uint32_t> words; // after the 8-byte header
    uint32_t length;             // as the header and the data say
    uint32_t first;
  } cases[] = {
      {"TexImage2D: header, pixel store, parameters", 110, {}, 4096, 60},
      {"TexSubImage3D: up to its unused last field", 4115, {}, 4096, 96},
      {"CallLists: count and type", 2, {}, 4096, 16},
      {"DrawArrays of 3 arrays: their descriptors", 193, {5, 3}, 4096, 20 + 3 * 12},
      {"ShaderSource of 2 strings: their lengths", 253, {1, 2}, 4096, 16 + 2 * 4},
      {"inline DrawArrays of 2 arrays", 300, {0, 0, 0, 2}, 4096, 24 + 2 * 20},
      {"a count beyond the data counts as none", 193, {}, 12, 12},
      {"never more than the command", 110, {}, 40, 40},
      {"a command shorter than its header", 110, {}, 6, 6},
      {"an unknown opcode", 140, {}, 4096, 60},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> command(c.length);
    if (c.length >= glcmd::largeHeader) {
      storeField<uint32_t>(command.data(), c.length);
      storeField<uint32_t>(command.data() + 4, c.opcode);
    }
    for (size_t k = 0; k < c.words.size() && 8 + 4 * k + 4 <= c.length; ++k)
      storeField<uint32_t>(command.data() + 8 + 4 * k, c.words[k]);
    LogCapture capture;
    EXPECT_EQ(glLargeCommandFirstPart(command.data(), c.length), c.first);
    EXPECT_EQ(capture.has("Unknown large render command #140"), c.opcode == 140);
  }
}

TEST(GLCommandWalk, StopsAtTheFirstHeaderThatDoesNotFitAndKeepsTheRest) {
  struct Case {
    const char *name;
    std::vector<uint8_t> tail; // after two good commands
    size_t rest;
  } cases[] = {
      {"nothing after them", {}, 0},
      {"two bytes", {1, 2}, 2},
      {"a length below the header", {2, 0, 23, 0}, 4},
      {"a length beyond the data", {12, 0, 23, 0, 0, 0, 0, 0}, 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Message good;
    good.append(smallCommand(23, Message{})).append(smallCommand(127, Message{}.i(0x4000)));
    std::vector<uint8_t> data = good.mine;
    data.insert(data.end(), c.tail.begin(), c.tail.end());
    GLCommandWalk walk{false, data.data(), data.data() + data.size()};
    GLCommand command;
    std::vector<uint32_t> opcodes;
    while (walk.next(command)) {
      opcodes.push_back(command.opcode);
      EXPECT_LE(command.payload + command.payloadLength, data.data() + data.size());
    }
    EXPECT_EQ(opcodes, (std::vector<uint32_t>{23, 127}));
    EXPECT_EQ(walk.rest(), c.rest);
  }
}

TEST(GLStreamSwap, ARenderRequestOfTheOtherOrderBecomesTheProxysOrder) {
  // The request as a big-endian client writes it and as the proxy reads
  // it: the pixels and the shader text stay, every field is converted.
  Message commands = renderCommands();
  Message request;
  request.b(glxMajor).b(1).s(static_cast<uint16_t>((commands.size() + 8) / 4)).i(0x00000003);
  request.append(commands);
  LogCapture capture;
  std::vector<uint8_t> bytes = request.other;
  swapf("bbsiH7", bytes.data(), bytes.data() + bytes.size());
  EXPECT_EQ(bytes, request.mine);
  // And back, as the proxy would write it to a server of the other order.
  swapf("bbsiH-7", bytes.data(), bytes.data() + bytes.size());
  EXPECT_EQ(bytes, request.other);
  EXPECT_EQ(logged, std::vector<std::string>{});
}

TEST(GLStreamSwap, EveryRenderCommandRoundTripsInSmallAndLargeStreams) {
  // Outgoing and back incoming gives every command as it was; the outgoing
  // form differs wherever the command's format converts a field.
  for (bool large : {false, true}) {
    SCOPED_TRACE(large ? "large" : "small");
    std::vector<uint8_t> native = everyCommand(large);
    std::vector<uint8_t> bytes = native;
    LogCapture capture;
    if (large)
      glSwapLargeCommands(bytes.data(), bytes.size(), false);
    else
      glSwapSmallCommands(bytes.data(), bytes.size(), false);
    // Every command's header is in the other order now, and its payload is
    // converted when its format has a field.
    GLCommandWalk walk{large, native.data(), native.data() + native.size()};
    GLCommand command;
    size_t walked = 0;
    while (walk.next(command)) {
      const GLRenderCommand &row = *findGLRenderCommand(command.opcode);
      size_t at = static_cast<size_t>(command.payload - native.data());
      bool changed = memcmp(bytes.data() + at, command.payload, command.payloadLength) != 0;
      EXPECT_EQ(changed, convertsAField(row.swap)) << row.opcode << " " << row.swap;
      uint32_t headerSize = large ? glcmd::largeHeader : glcmd::smallHeader;
      uint32_t opcode = large ? swapCard32(loadField<uint32_t>(bytes.data() + at - 4))
                              : swapCard16(loadField<uint16_t>(bytes.data() + at - 2));
      EXPECT_EQ(opcode, row.opcode) << "header of " << row.opcode << " of " << headerSize;
      ++walked;
    }
    EXPECT_EQ(walked, glRenderCommandCount);
    EXPECT_EQ(walk.rest(), 0u);
    if (large)
      glSwapLargeCommands(bytes.data(), bytes.size(), true);
    else
      glSwapSmallCommands(bytes.data(), bytes.size(), true);
    EXPECT_EQ(bytes, native);
    EXPECT_EQ(logged, std::vector<std::string>{});
  }
}

TEST(GLStreamSwap, EveryVendorCommandRoundTripsThroughItsRequest) {
  for (size_t r = 0; r < glVendorCommandCount; ++r) {
    const GLVendorCommand &row = glVendorCommands[r];
    SCOPED_TRACE(row.code);
    Message m;
    m.b(glxMajor).b(16).s(0).i(row.code).i(5);
    std::string format = row.swap;
    if (format == "iH39")
      m.i(9).i(2).i(5).i(3).text("void ").text("x;}");
    for (uint8_t k = 0; k < 24; ++k)
      m.b(uint8_t(k * 37 + 11));
    std::vector<uint8_t> bytes = m.mine;
    LogCapture capture;
    swapf("H-32", bytes.data(), bytes.data() + bytes.size());
    EXPECT_EQ(loadField<uint32_t>(bytes.data() + 4), swapCard32(row.code));
    EXPECT_EQ(memcmp(bytes.data() + 12, m.mine.data() + 12, m.size() - 12) != 0,
              convertsAField(row.swap));
    swapf("H32", bytes.data(), bytes.data() + bytes.size());
    EXPECT_EQ(bytes, m.mine);
    EXPECT_EQ(logged, std::vector<std::string>{});
  }
}

TEST(GLStreamSwap, MalformedAndUnknownCommandsKeepTheirBytes) {
  Message clear = smallCommand(127, Message{}.i(glColorBufferBit));
  Message end = smallCommand(23, Message{});
  Message unknown = smallCommand(140, Message{}.i(0x01020304));
  Message hint; // vendor 90066: kind and length, then the text that stays
  hint.b(glxMajor).b(16).s(0).i(90066).i(5).i(2).i(4).text("fast");
  Message unlock; // vendor 90077: nothing to convert after the header
  unlock.b(glxMajor).b(16).s(0).i(90077).i(5).bytes({1, 2, 3, 4});
  Message vendor1309;
  vendor1309.b(glxMajor).b(16).s(0).i(1309).i(5).i(0x01020304);
  struct Case {
    const char *name;
    const char *format;
    std::vector<uint8_t> input;    // the other order, as a client sent it
    std::vector<uint8_t> expected; // after conversion
    const char *warning;
  };
  auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto &p : parts)
      all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  std::vector<uint8_t> lengthTwo = {0, 2, 0, 127, 0, 0, 0x40, 0};
  std::vector<uint8_t> beyond = {0, 12, 0, 127, 0, 0, 0x40, 0};
  Case cases[] = {
      {"a second command of length 2 stays as sent", "H7", join({clear.other, lengthTwo}),
       join({clear.mine, lengthTwo}), nullptr},
      {"a command longer than the rest stays as sent", "H7", join({clear.other, beyond}),
       join({clear.mine, beyond}), nullptr},
      {"a command of 4 bytes, and the walk goes on", "H7", join({end.other, clear.other}),
       join({end.mine, clear.mine}), nullptr},
      {"an unsupported opcode keeps its payload, the walk goes on", "H7",
       join({unknown.other, clear.other}),
       join({std::vector<uint8_t>(unknown.mine.begin(), unknown.mine.begin() + 4),
             std::vector<uint8_t>(unknown.other.begin() + 4, unknown.other.end()), clear.mine}),
       "Unsupported render command #140 (4"},
      {"a vendor hint keeps its text", "H32", hint.other, hint.mine, nullptr},
      {"vendor 90077 converts its header alone", "H32", unlock.other, unlock.mine, nullptr},
      {"an unsupported vendor code keeps its payload", "H32", vendor1309.other,
       join({std::vector<uint8_t>(vendor1309.mine.begin(), vendor1309.mine.begin() + 12),
             std::vector<uint8_t>(vendor1309.other.begin() + 12, vendor1309.other.end())}),
       "Unsupported vendor command #1309 (4"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    std::vector<uint8_t> bytes = c.input;
    swapf(c.format, bytes.data(), bytes.data() + bytes.size());
    EXPECT_EQ(bytes, c.expected);
    if (c.warning) {
      EXPECT_TRUE(capture.has(c.warning)) << (logged.empty() ? "" : logged[0]);
    } else {
      EXPECT_EQ(logged, std::vector<std::string>{});
    }
  }
}

TEST(GLStreamSwap, ALargeCommandCutShortConvertsWhatItHolds) {
  // The first piece of a texture upload: the header says more than the data
  // holds; its fields convert, its header too, nothing past the data.
  Message whole = largeCommand(110, texImage2D());
  for (size_t cut = 1; cut <= whole.size(); ++cut) {
    std::vector<uint8_t> bytes(whole.other.begin(), whole.other.begin() + static_cast<long>(cut));
    glSwapLargeCommands(bytes.data(), bytes.size(), true);
    for (size_t at = 0; at < cut; ++at) {
      bool header = cut >= glcmd::largeHeader && at < glcmd::largeHeader;
      ASSERT_TRUE(bytes[at] == whole.mine[at] || (!header && bytes[at] == whole.other[at]))
          << "cut at " << cut << ", byte " << at;
    }
    if (cut == whole.size()) {
      EXPECT_EQ(bytes, whole.mine);
    }
  }
  // A length below the header: the header converts, nothing else.
  Message small;
  small.i(4).i(127).i(glColorBufferBit);
  std::vector<uint8_t> bytes = small.other;
  glSwapLargeCommands(bytes.data(), bytes.size(), true);
  std::vector<uint8_t> expected = small.mine;
  std::copy(small.other.begin() + 8, small.other.end(), expected.begin() + 8);
  EXPECT_EQ(bytes, expected);
}

TEST(GLStreamSwap, CutRenderRequestsStayInside) {
  LayoutCase render{"GLX Render commands", 7, [] { return renderCommands(); }};
  expectCutsStayInside(render);
}
