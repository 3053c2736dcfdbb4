// GLX over three heads of one meta screen on a scripted server, forwarding
// heads (and, in one test, a middle head rendering in the proxy, to which
// no copy goes): a context made on every head, MakeCurrent answered once with the proxy's
// tag while each head keeps its own (also when a middle head refuses), tags
// reused lowest first, tagged requests sent with each head's tag, and a
// drawable one head refuses given up, so that its id serves again.
#include "heads_fixture.h"
#include "serverconn_fixture.h"

#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/window.h"
#include "Proxy/model/xvisual.h"
#include "Proxy/registry/xext.h"
#include "Xext/glx.h"
#include "Xext/glxserve.h"

#include <X11/X.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

namespace x = xext::glx;

constexpr uint8_t glxMajor = 149, firstEvent = 95, firstError = 158;
constexpr uint32_t glVisual = 0x21;

class GLXHeads : public ServerConnectionTest {
protected:
  std::unique_ptr<Heads> heads;
  XVisual visual{};
  XExtensionRecord *record = nullptr;
  size_t answered = 0;

  void SetUp() override {
    ServerConnectionTest::SetUp();
    heads = std::make_unique<Heads>(0x1fffff, 3);
    heads->screen.rect = {0, 0, 3072, 768};
    for (int k = 0; k < 3; ++k)
      heads->heads[static_cast<size_t>(k)].logicalRect = {1024 * k, 0, 1024, 768};
    visual.id = glVisual;
    visual.depth = 24;
    visual.visualClass = TrueColor;
    visual.glxVersion = 68;
    heads->screen.visuals = &visual;
    heads->screen.visualCount = 1;
    connect(1);
    for (XHead &h : heads->heads)
      resourceTransSet(client->number, &h, 0x400000);
    servers[0].connection->server = heads->server;
    XWindow *root = createRootWindowRecord(&heads->screen, heads->screen.rootWindow);
    ASSERT_NE(root, nullptr);
    XWindow *window = CreateWindow(id(5), root, 900, 100, 1300, 100, 0, InputOutput, 0, client);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(AddResource(id(5), resourceWindow, window));
    registerGLXResourceTypes();
    record = initXExtension("GLX", 0, glxMajor, firstEvent, firstError);
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(record->name, std::string("GLX"));
  }
  void TearDown() override {
    servers[0].connection->server = nullptr;
    ServerConnectionTest::TearDown();
    free(heads->screen.glFeatures);
    heads->screen.glFeatures = nullptr;
  }
  uint32_t id(uint32_t low) const { return client->number << displayContext->clientIdShift | low; }
  // A request as the decoder runs it: the GLX requests the server got.
  std::vector<ScriptedServer::Request> run(Bytes request) {
    request[0] = glxMajor;
    storeField<uint16_t>(request.data() + 2, static_cast<uint16_t>(request.size() / 4));
    size_t before = servers[0].requests.size();
    dispatchXRequest(client, request.data(), static_cast<uint32_t>(request.size()));
    pump(servers[0]);
    std::vector<ScriptedServer::Request> got;
    for (size_t i = before; i < servers[0].requests.size(); ++i)
      if (servers[0].requests[i].bytes[0] == glxMajor)
        got.push_back(servers[0].requests[i]);
    return got;
  }
  Bytes makeCurrent(uint32_t drawable, uint32_t context, uint32_t oldTag) {
    Bytes r(x::MakeCurrent::size, 0);
    r[1] = x::MakeCurrent::opcode;
    storeField<uint32_t>(r.data() + x::MakeCurrent::drawable, drawable);
    storeField<uint32_t>(r.data() + x::MakeCurrent::context, context);
    storeField<uint32_t>(r.data() + x::MakeCurrent::oldContextTag, oldTag);
    return r;
  }
  Bytes createContext(uint32_t context) {
    Bytes r(x::CreateContext::size, 0);
    r[1] = x::CreateContext::opcode;
    storeField<uint32_t>(r.data() + x::CreateContext::context, context);
    storeField<uint32_t>(r.data() + x::CreateContext::visual, glVisual);
    return r;
  }
  // Every head's answer to the copies: a reply with its tag, or an error.
  void answer(const std::vector<ScriptedServer::Request> &copies, const std::vector<int> &tags) {
    for (size_t k = 0; k < copies.size(); ++k) {
      uint16_t sequence = static_cast<uint16_t>(copies[k].sequence);
      if (tags[k] < 0)
        servers[0].unit(X_Error, static_cast<uint8_t>(firstError + glxBadCurrentWindow), sequence, 0x77);
      else
        servers[0].reply(sequence, static_cast<uint32_t>(tags[k]));
    }
    servers[0].deliver();
  }
  // Everything the client got, message by message.
  std::vector<Bytes> messages() {
    ScriptedServer &s = servers[0];
    pump(s);
    for (; answered < s.requests.size(); ++answered)
      if (ScriptedServer::isNoOp(s.requests[answered].bytes))
        s.reply(static_cast<uint16_t>(s.requests[answered].sequence));
    s.deliver();
    Bytes all = clientReceived();
    std::vector<Bytes> out;
    size_t at = 0;
    while (at + 32 <= all.size()) {
      size_t n = 32 + (all[at] == X_Reply ? 4 * size_t{loadField<uint32_t>(&all[at + 4])} : 0);
      out.emplace_back(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + n));
      at += n;
    }
    return out;
  }
  // What the client got: (type, the word at 8 for a reply, the code for an error).
  std::vector<std::pair<uint8_t, uint32_t>> received() {
    ScriptedServer &s = servers[0];
    pump(s);
    for (; answered < s.requests.size(); ++answered)
      if (ScriptedServer::isNoOp(s.requests[answered].bytes))
        s.reply(static_cast<uint16_t>(s.requests[answered].sequence));
    s.deliver();
    Bytes all = clientReceived();
    std::vector<std::pair<uint8_t, uint32_t>> units;
    size_t at = 0;
    while (at + 32 <= all.size()) {
      bool reply = all[at] == X_Reply;
      units.emplace_back(all[at], reply ? loadField<uint32_t>(&all[at + 8]) : all[at + 1]);
      // Events and errors are 32 bytes; a reply counts its further units.
      at += 32 + (reply ? 4 * size_t{loadField<uint32_t>(&all[at + 4])} : 0);
    }
    return units;
  }
};

TEST_F(GLXHeads, MakeCurrentIsAnsweredOnceWithTheProxysTagAndEachHeadKeepsItsOwn) {
  std::vector<ScriptedServer::Request> made = run(createContext(id(6)));
  ASSERT_EQ(made.size(), 3u);
  for (size_t k = 0; k < 3; ++k)
    EXPECT_EQ(loadField<uint32_t>(made[k].bytes.data() + x::CreateContext::context),
              xid2server(id(6), resourceExtensionObject, &heads->heads[k]));

  std::vector<ScriptedServer::Request> copies = run(makeCurrent(id(5), id(6), 0));
  ASSERT_EQ(copies.size(), 3u);
  for (size_t k = 0; k < 3; ++k)
    EXPECT_EQ(loadField<uint32_t>(copies[k].bytes.data() + x::MakeCurrent::drawable),
              xid2server(id(5), resourceWindow, &heads->heads[k]));
  answer(copies, {7, 8, 9});
  using Units = std::vector<std::pair<uint8_t, uint32_t>>;
  EXPECT_EQ(received(), (Units{{X_Reply, 1}}));

  // A tagged request reaches every head with that head's tag.
  Bytes wait(x::WaitGL::size, 0);
  wait[1] = x::WaitGL::opcode;
  storeField<uint32_t>(wait.data() + x::WaitGL::contextTag, 1);
  std::vector<ScriptedServer::Request> waits = run(wait);
  ASSERT_EQ(waits.size(), 3u);
  for (size_t k = 0; k < 3; ++k)
    EXPECT_EQ(loadField<uint32_t>(waits[k].bytes.data() + x::WaitGL::contextTag), 7 + k);

  // A middle head refuses: its error, then the last head's reply with the
  // new proxy tag; the first head's reply is dropped.
  run(createContext(id(7)));
  copies = run(makeCurrent(id(5), id(7), 0));
  ASSERT_EQ(copies.size(), 3u);
  answer(copies, {11, -1, 13});
  Units got = received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::pair<uint8_t, uint32_t>{X_Error, firstError + glxBadCurrentWindow}));
  EXPECT_EQ(got[1], (std::pair<uint8_t, uint32_t>{X_Reply, 2}));

  // Releasing tag 1: answered at once with tag 0; each head is told its own
  // tag, and its answer never reaches the client.
  copies = run(makeCurrent(0, 0, 1));
  ASSERT_EQ(copies.size(), 3u);
  for (size_t k = 0; k < 3; ++k)
    EXPECT_EQ(loadField<uint32_t>(copies[k].bytes.data() + x::MakeCurrent::oldContextTag), 7 + k);
  answer(copies, {0, 0, 0});
  EXPECT_EQ(received(), (Units{{X_Reply, 0}}));

  // The lowest free tag is taken again.
  copies = run(makeCurrent(id(5), id(6), 0));
  answer(copies, {21, 22, 23});
  EXPECT_EQ(received(), (Units{{X_Reply, 1}}));

  // A tag the client does not hold: the proxy's GLXBadContextTag.
  storeField<uint32_t>(wait.data() + x::WaitGL::contextTag, 5);
  EXPECT_TRUE(run(wait).empty());
  EXPECT_EQ(received(), (Units{{X_Error, firstError + glxBadContextTag}}));
}

TEST_F(GLXHeads, ServerEventsAndErrorsReachTheClientInItsIds) {
  std::vector<ScriptedServer::Request> made = run(createContext(id(6)));
  ASSERT_EQ(made.size(), 3u);
  uint16_t sequence = static_cast<uint16_t>(made[0].sequence);
  const XHead *head = &heads->heads[1];
  uint32_t pbuffer = id(9);
  struct Case {
    uint8_t code;
    uint16_t drawableAt;
  } events[] = {{firstEvent + x::PbufferClobberEvent::number, x::PbufferClobberEvent::drawable},
                {firstEvent + x::BufferSwapCompleteEvent::number, x::BufferSwapCompleteEvent::drawable}};
  for (const Case &c : events) {
    Bytes event(32, 0);
    event[0] = c.code;
    storeField<uint16_t>(event.data() + 2, sequence);
    storeField<uint32_t>(event.data() + c.drawableAt, xid2server(pbuffer, resourceExtensionObject, head));
    servers[0].pendingOut.insert(servers[0].pendingOut.end(), event.begin(), event.end());
  }
  // GLXBadPbuffer names the client's pbuffer; GLXBadContextTag a tag as
  // the server gave it.
  servers[0].unit(X_Error, firstError + glxBadPbuffer, sequence,
                  xid2server(pbuffer, resourceExtensionObject, head));
  servers[0].deliver();
  made = run(createContext(id(7)));
  servers[0].unit(X_Error, firstError + glxBadContextTag, static_cast<uint16_t>(made[0].sequence), 77);
  servers[0].deliver();
  std::vector<Bytes> got = messages();
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i][0], events[i].code);
    EXPECT_EQ(loadField<uint32_t>(got[i].data() + events[i].drawableAt), pbuffer);
  }
  EXPECT_EQ(got[2][1], firstError + glxBadPbuffer);
  EXPECT_EQ(loadField<uint32_t>(got[2].data() + 4), pbuffer);
  EXPECT_EQ(got[3][1], firstError + glxBadContextTag);
  EXPECT_EQ(loadField<uint32_t>(got[3].data() + 4), 77u);
}


TEST_F(GLXHeads, ADrawableOneHeadRefusesIsGivenUpAndItsIdServesAgain) {
  Bytes create(x::CreatePbuffer::size, 0);
  create[1] = x::CreatePbuffer::opcode;
  storeField<uint32_t>(create.data() + x::CreatePbuffer::fbconfig, glVisual);
  storeField<uint32_t>(create.data() + x::CreatePbuffer::pbuffer, id(9));
  std::vector<ScriptedServer::Request> copies = run(create);
  ASSERT_EQ(copies.size(), 3u);
  // The middle head refuses: the client hears its error once, with its id.
  servers[0].unit(X_Error, BadAlloc, static_cast<uint16_t>(copies[1].sequence), 0);
  servers[0].deliver();
  std::vector<Bytes> got = messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][0], X_Error);
  EXPECT_EQ(got[0][1], BadAlloc);
  // (The other heads' copies go through the heads' own displays, which
  // this fixture has none of.)
  // The id is free: the same creation reaches every head again.
  EXPECT_EQ(run(create).size(), 3u);
  EXPECT_TRUE(messages().empty());
}

// A meta screen whose middle head renders GL in the proxy (a stand-in
// connection: nothing here reaches the renderer, whose records hold none of
// these objects): the forwarding handlers copy only to the forwarding heads,
// a query of a renderer GLX head goes to the first forwarding head, and a
// reply held for the other side reaches nobody.
TEST_F(GLXHeads, OnAMixedScreenCopiesGoToTheForwardingHeadsAlone) {
  std::vector<ScriptedServer::Request> copies;
  ASSERT_EQ(run(createContext(id(6))).size(), 3u);
  copies = run(makeCurrent(id(5), id(6), 0));
  ASSERT_EQ(copies.size(), 3u);
  answer(copies, {7, 8, 9});
  using Units = std::vector<std::pair<uint8_t, uint32_t>>;
  EXPECT_EQ(received(), (Units{{X_Reply, 1}}));

  static char renderer, display;
  auto *server = reinterpret_cast<struct _XDisplay *>(&display);
  for (XHead &h : heads->heads)
    h.display = server;
  XHead &middle = heads->heads[1];
  EXPECT_FALSE(isMixedGLXScreen(&heads->screen));
  middle.rendererConnection = &renderer;
  EXPECT_TRUE(isMixedGLXScreen(&heads->screen));
  EXPECT_TRUE(glxForwardsTo(&heads->heads[0]));
  EXPECT_FALSE(glxForwardsTo(&middle));
  heads->screen.glHead = &middle;
  EXPECT_EQ(glxAnsweringHead(&heads->screen), &heads->heads[0]);
  getGLXModuleState()->besideRenderer = 1; // the renderer answers
  EXPECT_EQ(glxAnsweringHead(&heads->screen), nullptr);
  getGLXModuleState()->besideRenderer = 0;

  // A state change: heads 0 and 2 with their own tags.
  Bytes wait(x::WaitGL::size, 0);
  wait[1] = x::WaitGL::opcode;
  storeField<uint32_t>(wait.data() + x::WaitGL::contextTag, 1);
  copies = run(wait);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(loadField<uint32_t>(copies[0].bytes.data() + x::WaitGL::contextTag), 7u);
  EXPECT_EQ(loadField<uint32_t>(copies[1].bytes.data() + x::WaitGL::contextTag), 9u);
  // A query of the renderer GLX head: the first forwarding head answers.
  Bytes error(x::GetError::size, 0);
  error[1] = x::GetError::opcode;
  storeField<uint32_t>(error.data() + x::GetError::contextTag, 1);
  copies = run(error);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(loadField<uint32_t>(copies[0].bytes.data() + x::GetError::contextTag), 7u);
  servers[0].reply(static_cast<uint16_t>(copies[0].sequence), 0);
  servers[0].deliver();
  EXPECT_EQ(received().size(), 1u);
  // A GLX pbuffer exists on the forwarding heads only.
  Bytes create(x::CreatePbuffer::size, 0);
  create[1] = x::CreatePbuffer::opcode;
  storeField<uint32_t>(create.data() + x::CreatePbuffer::fbconfig, glVisual);
  storeField<uint32_t>(create.data() + x::CreatePbuffer::pbuffer, id(9));
  copies = run(create);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(loadField<uint32_t>(copies[1].bytes.data() + x::CreatePbuffer::pbuffer),
            xid2server(id(9), resourceExtensionObject, &heads->heads[2]));

  // Replies held while the other side answers are not sent nor counted.
  XCall call{client, servers[0].connection, wait.data(), x::WaitGL::size, nullptr};
  getGLXModuleState()->repliesSent = 0;
  getGLXModuleState()->holdReplies = 1;
  sendGLXMakeCurrentReply(call, 1);
  EXPECT_TRUE(received().empty());
  getGLXModuleState()->holdReplies = 0;
  sendGLXMakeCurrentReply(call, 1);
  EXPECT_EQ(received(), (Units{{X_Reply, 1}}));
  EXPECT_EQ(getGLXModuleState()->repliesSent, 1u);

  heads->screen.glHead = nullptr;
  middle.rendererConnection = nullptr;
  for (XHead &h : heads->heads)
    h.display = nullptr;
}

} // namespace
