// GLX RenderLarge: pieces collected per client and context tag, hostile
// sequences refused, and collected commands cut again into the requests a
// forwarding head receives.
#include "Base/logging.h"
#include "Proxy/wire/byteswap.h"
#include "Proxy/wire/glcommands.h"
#include "Proxy/wire/xprotocol.h"
#include "Xext/glxrender.h"

#include <gtest/gtest.h>

#include <GL/gl.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace large = xext::glx::RenderLarge;
namespace render = xext::glx::Render;
constexpr uint8_t glxMajor = 150;
constexpr uint32_t texImage2D = 110;

// A large command whose header says `length` bytes, in the proxy's order:
// its header, then bytes that count up (at most a few pieces of them).
std::vector<uint8_t> largeCommand(uint32_t opcode, uint32_t length) {
  std::vector<uint8_t> command(std::min(length, 4 * glcmd::largePieceData));
  for (uint32_t k = 0; k < command.size(); ++k)
    command[k] = uint8_t(k * 7 + 3);
  storeField<uint32_t>(command.data(), length);
  storeField<uint32_t>(command.data() + 4, opcode);
  return command;
}

struct Piece {
  uint16_t number, count;
  uint32_t length;
};

// Pieces cut from one command; a piece beyond the command carries bytes of
// its own.
struct Sender {
  std::vector<uint8_t> command;
  uint32_t at = 0;
  GLXLargeCollection collection{};
  ~Sender() { freeGLXLargeCollection(collection); }
  GLXPieceResult send(const Piece &p, uint32_t tag = 5) {
    if (p.number == 1)
      at = 0; // a first piece starts the command again
    std::vector<uint8_t> data(p.length + 3, 0xee);
    for (uint32_t k = 0; k < p.length && at + k < command.size(); ++k)
      data[k] = command[at + k];
    at += p.length;
    return addGLXLargePiece(collection, tag, p.number, p.count, data.data(), p.length,
                            data.data() + p.length, 3, false);
  }
};

// What a forwarding head's connection received.
struct Written {
  std::vector<std::vector<uint8_t>> requests;
  size_t room = SIZE_MAX; // requests the writer still takes
  static uint8_t *write(Word context, uint8_t major, uint8_t minor, uint32_t length) {
    Written *w = fromWord<Written>(context);
    if (!w->room)
      return nullptr;
    --w->room;
    w->requests.emplace_back(length, 0);
    uint8_t *r = w->requests.back().data();
    r[0] = major;
    r[1] = minor;
    storeField<uint16_t>(r + 2, static_cast<uint16_t>(length / 4));
    return r;
  }
  XRequestWriter writer() { return {write, toWord(this)}; }
};

constexpr uint32_t piece = glcmd::largePieceData;

} // namespace

TEST(GLXRenderLarge, PiecesInOrderMakeTheCommandAndHostileSequencesAreRefused) {
  using R = GLXPieceResult;
  struct Case {
    const char *name;
    uint32_t commandLength; // the header's length
    std::vector<Piece> pieces;
    std::vector<R> results;
    std::vector<uint32_t> tags = {};
  } cases[] = {
      {"one piece", 100, {{1, 1, 100}}, {R::complete}},
      {"three pieces", 2 * piece + 40, {{1, 3, piece}, {2, 3, piece}, {3, 3, 40}},
       {R::more, R::more, R::complete}},
      {"a count that changes", 3 * piece, {{1, 3, piece}, {2, 4, piece}}, {R::more, R::badSequence}},
      {"a number skipped", 3 * piece, {{1, 3, piece}, {3, 3, piece}}, {R::more, R::badSequence}},
      {"a number repeated", 3 * piece, {{1, 3, piece}, {1, 3, piece}, {3, 3, piece}},
       {R::more, R::more, R::badSequence}},
      {"a later piece without a first", 3 * piece, {{2, 3, piece}}, {R::badSequence}},
      {"a piece of another tag", 2 * piece, {{1, 2, piece}, {2, 2, piece}}, {R::more, R::badSequence},
       {5, 6}},
      {"a piece longer than a piece carries", 2 * piece, {{1, 2, piece + 4}}, {R::badLength}},
      {"data beyond the size announced", 1000, {{1, 2, 600}, {2, 2, 600}}, {R::more, R::badLength}},
      {"count 65,535 of a small command", 1000, {{1, 65535, 600}, {2, 65535, 600}},
       {R::more, R::badLength}},
      {"a size announced beyond the limit", glxLargeCommandLimit + 4, {{1, 65535, piece}},
       {R::tooLarge}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Sender s;
    s.command = largeCommand(texImage2D, c.commandLength);
    for (size_t k = 0; k < c.pieces.size(); ++k) {
      uint32_t tag = k < c.tags.size() ? c.tags[k] : 5;
      EXPECT_EQ(s.send(c.pieces[k], tag), c.results[k]) << "piece " << k + 1;
    }
    if (c.results.back() == R::complete) {
      ASSERT_EQ(s.collection.data.used, c.commandLength);
      EXPECT_EQ(memcmp(s.collection.data.data, s.command.data(), c.commandLength), 0);
    } else if (c.results.back() != R::more) {
      EXPECT_EQ(s.collection.data.data, nullptr) << "a refused collection is freed";
      EXPECT_EQ(s.collection.received, 0u);
    }
  }
}

TEST(GLXRenderLarge, ALargeTotalStopsAtTheNamedLimit) {
  // A first piece too short to announce a size, then full pieces: the
  // collection never holds more than the limit.
  Sender s;
  s.command = largeCommand(texImage2D, 8);
  ASSERT_EQ(s.send({1, 65535, 4}), GLXPieceResult::more);
  GLXPieceResult result = GLXPieceResult::more;
  uint16_t number = 2;
  for (; result == GLXPieceResult::more && number < 65535; ++number) {
    result = s.send({number, 65535, piece});
    ASSERT_LE(s.collection.data.size, glxLargeCommandLimit);
  }
  EXPECT_EQ(result, GLXPieceResult::tooLarge);
  EXPECT_EQ(number - 2u, glxLargeCommandLimit / piece + 1) << "pieces until the limit";
  EXPECT_EQ(s.collection.data.data, nullptr);
}

TEST(GLXRenderLarge, TheLastPieceTakesPaddingToAMultipleOfFour) {
  // 10 bytes collected in all: 2 padding bytes of the request make 12.
  Sender s;
  s.command = largeCommand(texImage2D, 10);
  ASSERT_EQ(s.send({1, 2, 8}), GLXPieceResult::more);
  ASSERT_EQ(s.send({2, 2, 2}), GLXPieceResult::complete);
  EXPECT_EQ(s.collection.data.used, 12u);
}

TEST(GLXRenderLarge, ANewFirstPieceDropsAnUnfinishedCommand) {
  std::vector<std::string> logged;
  static std::vector<std::string> *into;
  into = &logged;
  auto saved = logHook;
  logHook = [](LogType *, const char *, int, const char *text) { into->push_back(text); };
  Sender s;
  s.command = largeCommand(texImage2D, 2 * piece);
  EXPECT_EQ(s.send({1, 2, piece}), GLXPieceResult::more);
  s.at = 0;
  s.command = largeCommand(4099, 64);
  EXPECT_EQ(s.send({1, 1, 64}), GLXPieceResult::complete);
  logHook = saved;
  EXPECT_EQ(s.collection.data.used, 64u);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("UNE"), std::string::npos) << logged[0];
}

TEST(GLXRenderLarge, ACollectedCommandIsCutAgainForAForwardingHead) {
  struct Case {
    const char *name;
    uint32_t opcode, length;
    std::vector<uint32_t> pieces; // data bytes of each piece written
  } cases[] = {
      {"a texture of 600,000 bytes from three pieces", texImage2D, 600000,
       {60, piece, piece, 600000 - 60 - 2 * piece}},
      {"a command with a ragged end", texImage2D, 70, {60, 10}},
      {"a command just past one piece", texImage2D, 60 + piece + 1, {60, piece, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> command = largeCommand(c.opcode, c.length);
    if (command.size() < c.length)
      command.resize(c.length, 0x5a);
    Written w;
    ASSERT_TRUE(sendGLXRenderCommands(w.writer(), glxMajor, 0x77, command.data(), c.length, true));
    ASSERT_EQ(w.requests.size(), c.pieces.size());
    std::vector<uint8_t> joined;
    for (size_t k = 0; k < w.requests.size(); ++k) {
      const std::vector<uint8_t> &r = w.requests[k];
      EXPECT_EQ(r[1], large::opcode);
      EXPECT_EQ(loadField<uint32_t>(r.data() + large::contextTag), 0x77u);
      EXPECT_EQ(loadField<uint16_t>(r.data() + large::requestNum), k + 1);
      EXPECT_EQ(loadField<uint16_t>(r.data() + large::requestTotal), c.pieces.size());
      uint32_t bytes = loadField<uint32_t>(r.data() + large::dataLen);
      EXPECT_EQ(bytes, c.pieces[k]) << "piece " << k + 1;
      EXPECT_EQ(r.size(), large::size + (bytes + 3) / 4 * 4);
      joined.insert(joined.end(), r.begin() + large::size, r.begin() + large::size + bytes);
    }
    EXPECT_EQ(joined, command);
  }
  // A command no larger than its first part would be a single piece, which
  // a server never carries out: it goes as a small command of a Render.
  for (uint32_t length : {60u, 24u}) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> command = largeCommand(texImage2D, length);
    Written w;
    ASSERT_TRUE(sendGLXRenderCommands(w.writer(), glxMajor, 0x79, command.data(), length, true));
    ASSERT_EQ(w.requests.size(), 1u);
    const std::vector<uint8_t> &r = w.requests[0];
    EXPECT_EQ(r[1], render::opcode);
    EXPECT_EQ(loadField<uint32_t>(r.data() + render::contextTag), 0x79u);
    ASSERT_EQ(r.size(), render::size + 4 + length - 8);
    EXPECT_EQ(loadField<uint16_t>(r.data() + render::size), length - 4);
    EXPECT_EQ(loadField<uint16_t>(r.data() + render::size + 2), texImage2D);
    EXPECT_EQ(std::vector<uint8_t>(r.begin() + render::size + 4, r.end()),
              std::vector<uint8_t>(command.begin() + 8, command.end()));
  }
  // A batch of small commands goes as one Render request.
  std::vector<uint8_t> batch = {8, 0, 127, 0, 0, 0x40, 0, 0};
  Written w;
  ASSERT_TRUE(sendGLXRenderCommands(w.writer(), glxMajor, 0x78, batch.data(), 8, false));
  ASSERT_EQ(w.requests.size(), 1u);
  EXPECT_EQ(w.requests[0][1], render::opcode);
  EXPECT_EQ(loadField<uint32_t>(w.requests[0].data() + render::contextTag), 0x78u);
  EXPECT_EQ(std::vector<uint8_t>(w.requests[0].begin() + render::size, w.requests[0].end()), batch);
  // A writer out of room: false, the pieces written stay.
  std::vector<uint8_t> command = largeCommand(texImage2D, 600000);
  Written full;
  full.room = 2;
  EXPECT_FALSE(sendGLXRenderCommands(full.writer(), glxMajor, 1, command.data(), 600000, true));
  EXPECT_EQ(full.requests.size(), 2u);
}

TEST(GLXRenderLarge, OnlyBackBufferSelectionsAreKeptFromEmulatingHeads) {
  struct Case {
    uint32_t opcode, mode, length;
    bool back;
  } cases[] = {
      {126, GL_BACK, 4, true},        {126, GL_BACK_LEFT, 4, true},  {171, GL_BACK_RIGHT, 4, true},
      {126, GL_FRONT_AND_BACK, 4, false}, {126, GL_FRONT, 4, false}, {171, GL_BACK, 2, false},
      {127, GL_BACK, 4, false},
  };
  for (const Case &c : cases) {
    uint8_t payload[4];
    storeField<uint32_t>(payload, c.mode);
    EXPECT_EQ(selectsBackBuffer(c.opcode, payload, c.length), c.back) << c.opcode << " " << c.mode;
  }
}
