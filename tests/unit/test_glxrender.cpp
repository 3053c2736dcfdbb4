// GLX Render and RenderLarge: pieces collected per client and context tag,
// hostile sequences refused, collected commands cut again into the requests
// a forwarding head receives, and what a scripted head gets of a client of
// the other byte order.
#include <gtest/gtest.h>

#include "Base/logging.h"
#include "Proxy/wire/byteswap.h"
#include "Proxy/wire/glcommands.h"
#include "Proxy/wire/xprotocol.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xvisual.h"
#include "Proxy/registry/xext.h"
#include "Xext/glx.h"
#include "Xext/glxrender.h"
#include "Xext/glxserve.h"
#include "served_fixture.h"
#include "swap_message.h"

#include <GL/gl.h>
#include <X11/Xmd.h> // the types the protocol header uses
#include <GL/glxproto.h>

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

// ---- Served to a scripted head ----

namespace {

// A client with a context current on both heads of a meta screen (each
// head's own tag 7 and 8 for the proxy's tag 1), which then turns to the
// other byte order; GLX offered under `glxMajor`.
class ServedGLXRender : public ServedRequests {
protected:
  static constexpr uint32_t tag = 1;
  static constexpr uint8_t firstEvent = 95, firstError = 160;
  static constexpr uint32_t headTags[2] = {7, 8};
  XVisual visual{};

  void SetUp() override {
    ServedRequests::SetUp();
    heads->screen.rect = {0, 0, 2048, 768};
    for (int k = 0; k < 2; ++k)
      heads->heads[static_cast<size_t>(k)].logicalRect = {1024 * k, 0, 1024, 768};
    visual.id = 0x21;
    visual.depth = 24;
    visual.visualClass = TrueColor;
    visual.glxVersion = 68;
    heads->screen.visuals = &visual;
    heads->screen.visualCount = 1;
    XWindow *root = createRootWindowRecord(&heads->screen, heads->screen.rootWindow);
    ASSERT_NE(root, nullptr);
    XWindow *window = CreateWindow(id(5), root, 900, 100, 300, 100, 0, InputOutput, 0, client);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(AddResource(id(5), resourceWindow, window));
    registerGLXResourceTypes();
    ASSERT_NE(initXExtension("GLX", offeredVersion(), glxMajor, firstEvent, firstError), nullptr);
    ServedRequests::run(
        words(glxMajor, xext::glx::CreateContext::opcode, {id(6), uint32_t{visual.id}, 0, 0, 0}));
    size_t before = servers[0].requests.size();
    ServedRequests::run(words(glxMajor, xext::glx::MakeCurrent::opcode, {id(5), id(6), 0}));
    ASSERT_EQ(servers[0].requests.size(), before + 2);
    for (size_t k = 0; k < 2; ++k)
      servers[0].reply(static_cast<uint16_t>(servers[0].requests[before + k].sequence), headTags[k]);
    servers[0].deliver();
    settle();
    ASSERT_FALSE(clientReceived().empty()) << "the MakeCurrent reply";
    client->decoder.swapped = 1;
  }
  // The GLX version code the extension is started with; 0 for its default.
  virtual uint16_t offeredVersion() const { return 0; }
  void TearDown() override {
    ServedRequests::TearDown();
    free(heads->screen.glFeatures);
    heads->screen.glFeatures = nullptr;
  }
  // Answers the proxy's own round trips until nothing more comes.
  void settle() {
    for (int round = 0; round < 4; ++round) {
      pump(servers[0]);
      for (; answered < servers[0].requests.size(); ++answered)
        if (ScriptedServer::isNoOp(servers[0].requests[answered].bytes))
          servers[0].reply(static_cast<uint16_t>(servers[0].requests[answered].sequence));
      servers[0].deliver();
    }
  }
  size_t answered = 0;
  // A request as a client of the other order sends it, run as the decoder
  // runs it: the GLX requests the server got since.
  std::vector<Bytes> run(const Message &request, XStatus * = nullptr) {
    Bytes bytes = request.other;
    size_t before = servers[0].requests.size();
    dispatchXRequest(client, bytes.data(), static_cast<uint32_t>(bytes.size()));
    pump(servers[0]);
    std::vector<Bytes> sent;
    for (size_t i = before; i < servers[0].requests.size(); ++i)
      if (servers[0].requests[i].bytes[0] == glxMajor)
        sent.push_back(servers[0].requests[i].bytes);
    return sent;
  }
  // The errors the client got since the set-up: (code, bad value).
  std::vector<std::pair<uint8_t, uint32_t>> errors() {
    settle();
    Bytes all = clientReceived();
    std::vector<std::pair<uint8_t, uint32_t>> found;
    for (size_t at = 0; at + 32 <= all.size();) {
      bool reply = all[at] == X_Reply;
      if (all[at] == X_Error)
        found.emplace_back(all[at + 1], swapCard32(loadField<uint32_t>(&all[at + 4])));
      at += 32 + (reply ? 4 * size_t{swapCard32(loadField<uint32_t>(&all[at + 4]))} : 0);
    }
    return found;
  }
  static Message header(uint8_t minor, size_t bodyLength) {
    Message m;
    m.b(glxMajor).b(minor).s(static_cast<uint16_t>((4 + bodyLength) / 4));
    return m;
  }
  static Message clearColour(bool large) {
    Message m;
    large ? m.i(24).i(130) : m.s(20).s(130);
    for (uint32_t bits : {0x3e800000u, 0x3f000000u, 0x3f400000u, 0x3f800000u})
      m.i(bits);
    return m;
  }
  // A RenderLarge piece of `data` (a part of a command written in both
  // orders) as its number of its count.
  static Message piece(const Message &data, size_t from, size_t to, uint16_t number,
                       uint16_t count, uint32_t pieceTag = tag) {
    Message body;
    body.i(pieceTag).s(number).s(count).i(static_cast<uint32_t>(to - from));
    for (size_t k = from; k < to; ++k) {
      body.mine.push_back(data.mine[k]);
      body.other.push_back(data.other[k]);
    }
    body.pad();
    return header(large::opcode, body.size()).append(body);
  }
};

} // namespace

TEST_F(ServedGLXRender, ARenderOfTheOtherOrderReachesEachHeadInItsOrderUnderItsTag) {
  Message commands = clearColour(false);
  commands.s(8).s(127).i(0x4000);
  Message body;
  body.i(tag).append(commands);
  Message request = header(render::opcode, body.size()).append(body);
  std::vector<Bytes> sent = run(request);
  ASSERT_EQ(sent.size(), 2u) << "one copy per head, in head order";
  for (size_t k = 0; k < 2; ++k) {
    Bytes expected = request.mine;
    storeField<uint32_t>(expected.data() + render::contextTag, headTags[k]);
    EXPECT_EQ(sent[k], expected) << "head " << k;
  }
  EXPECT_EQ(errors(), (std::vector<std::pair<uint8_t, uint32_t>>{}));
}

TEST_F(ServedGLXRender, RenderLargeOfTheOtherOrderIsCollectedConvertedAndCutAgain) {
  // glClearColor in three pieces, cut inside its fields: each head gets it
  // as one small command in its order.
  Message small = clearColour(true);
  std::vector<size_t> cuts = {0, 12, 16, 24};
  std::vector<Bytes> sent;
  for (uint16_t k = 1; k <= 3; ++k) {
    sent = run(piece(small, cuts[k - 1], cuts[k], k, 3));
    if (k < 3) {
      EXPECT_TRUE(sent.empty()) << "nothing before the last piece";
    }
  }
  ASSERT_EQ(sent.size(), 2u);
  for (size_t k = 0; k < 2; ++k) {
    Message expected = header(render::opcode, 4 + 20);
    expected.i(headTags[k]).append(clearColour(false));
    EXPECT_EQ(sent[k], expected.mine) << "head " << k;
  }

  // A texture of 600,000 bytes in three pieces: fields converted, pixels
  // as they came, cut again by the first part and the largest piece, for
  // one head after the other.
  Message texture;
  texture.i(600000).i(texImage2D).b(0).b(0).s(0).i(0).i(0).i(0).i(4);
  texture.i(0x0de1).i(0).i(GL_RGBA).i(512).i(292).i(0).i(GL_RGBA).i(GL_UNSIGNED_BYTE);
  while (texture.size() < 600000)
    texture.b(uint8_t(texture.size() * 13));
  std::vector<size_t> at = {0, glcmd::largePieceData, 2 * glcmd::largePieceData, 600000};
  for (uint16_t k = 1; k <= 3; ++k)
    sent = run(piece(texture, at[k - 1], at[k], k, 3));
  ASSERT_EQ(sent.size(), 8u);
  for (size_t h = 0; h < 2; ++h) {
    Bytes joined;
    for (size_t k = 4 * h; k < 4 * h + 4; ++k) {
      const Bytes &r = sent[k];
      EXPECT_EQ(r[1], large::opcode);
      EXPECT_EQ(loadField<uint32_t>(r.data() + large::contextTag), headTags[h]);
      EXPECT_EQ(loadField<uint16_t>(r.data() + large::requestNum), k - 4 * h + 1);
      uint32_t bytes = loadField<uint32_t>(r.data() + large::dataLen);
      joined.insert(joined.end(), r.begin() + large::size, r.begin() + large::size + bytes);
    }
    EXPECT_EQ(joined, texture.mine) << "head " << h;
  }
  EXPECT_EQ(errors(), (std::vector<std::pair<uint8_t, uint32_t>>{}));
}

TEST_F(ServedGLXRender, RefusalsNameTheGLXErrorsAndLeaveTheHeadsUntouched) {
  Message data = clearColour(true);
  Message huge;
  huge.i(glxLargeCommandLimit + 8).i(texImage2D).i(0);
  using Errors = std::vector<std::pair<uint8_t, uint32_t>>;
  struct Case {
    const char *name;
    std::vector<Message> pieces; // the last one is refused
    uint8_t error;
    uint32_t badValue;
  } cases[] = {
      {"a number beyond the count", {piece(data, 0, 24, 3, 2)}, firstError + 7, 0},
      {"number 0", {piece(data, 0, 24, 0, 1)}, firstError + 7, 0},
      {"a number skipped", {piece(data, 0, 12, 1, 3), piece(data, 12, 24, 3, 3)}, firstError + 7, 0},
      {"a count that changes", {piece(data, 0, 12, 1, 3), piece(data, 12, 24, 2, 2)}, firstError + 7, 0},
      {"a tag not the client's", {piece(data, 0, 24, 1, 1, 99)}, firstError + 4, 99},
      {"a command announced beyond the limit", {piece(huge, 0, 12, 1, 2)}, BadAlloc, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> sent;
    for (const Message &p : c.pieces)
      sent = run(p);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(errors(), (Errors{{c.error, c.badValue}}));
  }
  Message body;
  body.i(99).append(clearColour(false));
  EXPECT_TRUE(run(header(render::opcode, body.size()).append(body)).empty());
  EXPECT_EQ(errors(), (Errors{{firstError + 4, 99}}));
}

// ---- Single requests with one answer, and the strings the proxy answers ----

TEST_F(ServedGLXRender, GenListsReachesEveryHeadAndOnlyTheGLXHeadsAnswerTheClient) {
  client->decoder.swapped = 0;
  size_t before = servers[0].requests.size();
  ServedRequests::run(words(glxMajor, xext::glx::GenLists::opcode, {tag, 3}));
  ASSERT_EQ(servers[0].requests.size(), before + 2) << "one copy per head";
  for (size_t k = 0; k < 2; ++k) {
    const Bytes &copy = servers[0].requests[before + k].bytes;
    EXPECT_EQ(loadField<uint32_t>(copy.data() + xext::glx::GenLists::contextTag), headTags[k]);
    // Each head names its own lists; the first is the screen's GLX head.
    servers[0].reply(static_cast<uint16_t>(servers[0].requests[before + k].sequence),
                     k == 0 ? 100 : 200);
  }
  servers[0].deliver();
  settle();
  Bytes got = clientReceived();
  std::vector<uint32_t> replies;
  for (size_t at = 0; at + 32 <= got.size(); at += 32 + 4 * size_t{loadField<uint32_t>(&got[at + 4])})
    if (got[at] == X_Reply)
      replies.push_back(loadField<uint32_t>(&got[at + 8]));
  EXPECT_EQ(replies, std::vector<uint32_t>{100});
}

TEST_F(ServedGLXRender, GetStringOfTheAgreedStringsIsAnsweredWithoutAskingAHead) {
  client->decoder.swapped = 0;
  ASSERT_NE(heads->screen.glFeatures, nullptr);
  snprintf(heads->screen.glFeatures->vendor, sizeof heads->screen.glFeatures->vendor, "%s",
           "agreed vendor");
  size_t before = servers[0].requests.size();
  ServedRequests::run(words(glxMajor, xext::glx::GetString::opcode, {tag, GL_VENDOR}));
  settle();
  for (size_t i = before; i < servers[0].requests.size(); ++i)
    EXPECT_NE(servers[0].requests[i].bytes[0], glxMajor) << "no head asked";
  Bytes got = clientReceived();
  ASSERT_GE(got.size(), 32u + 14);
  EXPECT_EQ(got[0], X_Reply);
  EXPECT_EQ(loadField<uint32_t>(&got[12]), 14u) << "the text with its NUL";
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&got[32])), "agreed vendor");
  // Another name goes to the GLX head with its tag.
  before = servers[0].requests.size();
  ServedRequests::run(words(glxMajor, xext::glx::GetString::opcode, {tag, 0x8874}));
  ASSERT_EQ(servers[0].requests.size(), before + 1);
  EXPECT_EQ(loadField<uint32_t>(servers[0].requests[before].bytes.data() + 4), headTags[0]);
}

// The texture-object vendor requests reach a head whose server has GLX 1.2
// as the single requests of the same fields, each under the head's tag, and
// an older server as the vendor request itself; queries reach the GLX head
// alone.
TEST_F(ServedGLXRender, TextureVendorRequestsAreSingleRequestsForAGLX12Server) {
  namespace vp = xext::glx::VendorPrivate;
  namespace vpr = xext::glx::VendorPrivateWithReply;
  client->decoder.swapped = 0;
  struct Case {
    uint32_t code;
    uint8_t minor, single;
    std::vector<uint32_t> fields; // after the tag
    size_t copies;
  };
  const Case cases[] = {
      {X_GLvop_GenTexturesEXT, vpr::opcode, xext::glx::GenTextures::opcode, {3}, 2},
      {X_GLvop_DeleteTexturesEXT, vp::opcode, xext::glx::DeleteTextures::opcode, {2, 11, 12}, 2},
      {X_GLvop_AreTexturesResidentEXT, vpr::opcode, xext::glx::AreTexturesResident::opcode, {2, 11, 12}, 1},
      {X_GLvop_IsTextureEXT, vpr::opcode, xext::glx::IsTexture::opcode, {11}, 1},
  };
  for (uint16_t version : {66, 65})
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << "code " << c.code << ", server GLX code " << version);
      for (XHead &h : heads->heads)
        h.glxVersion = version;
      std::vector<uint32_t> values{c.code, tag};
      values.insert(values.end(), c.fields.begin(), c.fields.end());
      Bytes request = words(glxMajor, c.minor, {});
      for (uint32_t v : values)
        for (int k = 0; k < 4; ++k)
          request.push_back(static_cast<uint8_t>(v >> (8 * k)));
      storeField<uint16_t>(request.data() + 2, static_cast<uint16_t>(request.size() / 4));
      size_t before = servers[0].requests.size();
      ServedRequests::run(request);
      ASSERT_EQ(servers[0].requests.size(), before + c.copies);
      for (size_t k = 0; k < c.copies; ++k) {
        const Bytes &copy = servers[0].requests[before + k].bytes;
        bool single = version >= 66;
        ASSERT_EQ(copy.size(), request.size() - (single ? 4 : 0));
        EXPECT_EQ(copy[1], single ? c.single : c.minor);
        uint16_t tagAt = single ? xext::glx::GenTextures::contextTag : vp::contextTag;
        EXPECT_EQ(loadField<uint32_t>(copy.data() + tagAt), headTags[k]);
        for (size_t f = 0; f < c.fields.size(); ++f)
          EXPECT_EQ(loadField<uint32_t>(copy.data() + tagAt + 4 + 4 * f), c.fields[f]);
      }
      for (size_t k = 0; k < c.copies && c.minor == vpr::opcode; ++k)
        servers[0].reply(static_cast<uint16_t>(servers[0].requests[before + k].sequence));
      servers[0].deliver();
      settle();
      clientReceived();
    }
}

// GLX 1.2 offered: make-current-read and the fbconfig context are the GLX
// 1.2 requests of the same meaning on every head; a pbuffer, which GLX 1.2
// cannot make, is refused.
class ServedGLX12 : public ServedGLXRender {
protected:
  uint16_t offeredVersion() const override { return 66; }
};

TEST_F(ServedGLX12, VendorRequestsBecomeTheOlderRequestsOfTheirMeaning) {
  namespace vp = xext::glx::VendorPrivate;
  namespace vpr = xext::glx::VendorPrivateWithReply;
  namespace mc = xext::glx::MakeCurrent;
  namespace cc = xext::glx::CreateContext;
  client->decoder.swapped = 0;
  size_t before = servers[0].requests.size();
  ServedRequests::run(words(glxMajor, vpr::opcode, {X_GLXvop_MakeCurrentReadSGI, tag, id(5), id(5), id(6)}));
  ASSERT_EQ(servers[0].requests.size(), before + 2) << "one MakeCurrent per head";
  for (size_t k = 0; k < 2; ++k) {
    const Bytes &copy = servers[0].requests[before + k].bytes;
    ASSERT_EQ(copy.size(), size_t{mc::size});
    EXPECT_EQ(copy[1], mc::opcode);
    EXPECT_EQ(loadField<uint32_t>(copy.data() + mc::drawable), onHead(id(5), resourceWindow, static_cast<int>(k)));
    EXPECT_EQ(loadField<uint32_t>(copy.data() + mc::context),
              onHead(id(6), resourceExtensionObject, static_cast<int>(k)));
    EXPECT_EQ(loadField<uint32_t>(copy.data() + mc::oldContextTag), headTags[k]);
  }
  before = servers[0].requests.size();
  ServedRequests::run(words(glxMajor, vp::opcode,
                            {X_GLXvop_CreateContextWithConfigSGIX, 0, id(9), uint32_t{visual.id}, 0,
                             0x8014, 0, 0}));
  ASSERT_EQ(servers[0].requests.size(), before + 2) << "one CreateContext per head";
  for (size_t k = 0; k < 2; ++k) {
    const Bytes &copy = servers[0].requests[before + k].bytes;
    ASSERT_EQ(copy.size(), size_t{cc::size});
    EXPECT_EQ(copy[1], cc::opcode);
    EXPECT_EQ(loadField<uint32_t>(copy.data() + cc::context),
              onHead(id(9), resourceExtensionObject, static_cast<int>(k)));
  }
  before = servers[0].requests.size();
  ServedRequests::run(words(glxMajor, vp::opcode,
                            {X_GLXvop_CreateGLXPbufferSGIX, 0, 0, uint32_t{visual.id}, id(10), 32, 16}));
  for (size_t i = before; i < servers[0].requests.size(); ++i)
    EXPECT_NE(servers[0].requests[i].bytes[0], glxMajor) << "no head asked";
  auto refused = errors();
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused.back().first, firstError + 8) << "GLXUnsupportedPrivateRequest";
}
