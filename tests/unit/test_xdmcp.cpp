// The XDMCP display against a scripted manager: packets go to a recording
// socket, answers are built with libXdmcp as a manager would, and the clock
// is the test's.
#include "Base/logging.h"
#include "Base/orders.h"
#include "Proxy/access/access.h"
#include "Proxy/access/auth.h"
#include "Proxy/access/xdmcp.h"
#include "Proxy/model/context.h"

extern "C" {
#define HASXDMAUTH 1
#include <X11/Xdmcp.h>
}
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Sent {
  std::vector<uint8_t> bytes;
  sockaddr_in to;
  uint16_t opcode() const { return static_cast<uint16_t>(bytes[2] << 8 | bytes[3]); }
};

std::vector<Sent> sent;
uint64_t clockMs;
std::string exitReason;
int exitCode = -1;
std::vector<std::string> logged;

ssize_t recordSend(int, const uint8_t *data, size_t length, const sockaddr_in *to) {
  sent.push_back({std::vector<uint8_t>(data, data + length), *to});
  return static_cast<ssize_t>(length);
}
int fakeSocket() { return 77; }
uint64_t testClock() { return clockMs; }
void recordExit(const char *reason, int code) {
  exitReason = reason;
  exitCode = code;
}
void keepLine(LogType *type, const char *, int, const char *text) {
  if (type == logErrors || type == logWarnings)
    logged.push_back(text);
}

bool wasLogged(const std::string &part) {
  for (const std::string &l : logged)
    if (l.find(part) != std::string::npos)
      return true;
  return false;
}

sockaddr_in address(const char *ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A packet as a manager writes it.
struct Answer {
  BYTE data[XDM_MAX_MSGLEN];
  XdmcpBuffer b{data, XDM_MAX_MSGLEN, 0, 0};
  std::vector<uint8_t> body;
  void card8(unsigned v) { body.push_back(static_cast<uint8_t>(v)); }
  void card16(unsigned v) { card8(v >> 8), card8(v & 0xff); }
  void card32(uint32_t v) { card16(v >> 16), card16(v & 0xffff); }
  void array8(const std::string &s) {
    card16(static_cast<unsigned>(s.size()));
    body.insert(body.end(), s.begin(), s.end());
  }
  void bytes8(const uint8_t *p, size_t n) {
    card16(static_cast<unsigned>(n));
    body.insert(body.end(), p, p + n);
  }
  std::vector<uint8_t> packet(uint16_t opcode, uint16_t version = 1) const {
    std::vector<uint8_t> p = {static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version),
                              static_cast<uint8_t>(opcode >> 8), static_cast<uint8_t>(opcode),
                              static_cast<uint8_t>(body.size() >> 8),
                              static_cast<uint8_t>(body.size())};
    p.insert(p.end(), body.begin(), body.end());
    return p;
  }
};

// Reads a sent packet's fields with libXdmcp, as a manager does.
struct Reader {
  XdmcpBuffer b;
  XdmcpHeader h;
  explicit Reader(Sent &s) {
    b = {s.bytes.data(), static_cast<int>(s.bytes.size()), 0, static_cast<int>(s.bytes.size())};
    EXPECT_TRUE(XdmcpReadHeader(&b, &h));
    EXPECT_EQ(h.length + 6u, s.bytes.size()) << "the header's length is the body's";
  }
  unsigned card8() {
    CARD8 v = 0;
    EXPECT_TRUE(XdmcpReadCARD8(&b, &v));
    return v;
  }
  unsigned card16() {
    CARD16 v = 0;
    EXPECT_TRUE(XdmcpReadCARD16(&b, &v));
    return v;
  }
  uint32_t card32() {
    CARD32 v = 0;
    EXPECT_TRUE(XdmcpReadCARD32(&b, &v));
    return v;
  }
  std::string array8() {
    ARRAY8 a{};
    EXPECT_TRUE(XdmcpReadARRAY8(&b, &a));
    std::string s(reinterpret_cast<char *>(a.data), a.length);
    XdmcpDisposeARRAY8(&a);
    return s;
  }
};

const sockaddr_in manager = address("127.0.0.1", 7177);

class Xdmcp : public testing::Test {
protected:
  void SetUp() override {
    sent.clear();
    logged.clear();
    exitReason.clear();
    exitCode = -1;
    clockMs = 1000;
    XdmcpDisplay &x = displayContext->xdmcp;
    x.openSocket = fakeSocket;
    x.send = recordSend;
    x.now = testClock;
    x.exit = recordExit;
    proxy.displayNumber = 5;
    initLogging(0, nullptr, "", "");
    logHook = keepLine;
    setHostFileDirectory("/nonexistent");
    ResetHosts("5");
  }
  void TearDown() override {
    logHook = logLineAt;
    proxy.exitReason = nullptr;
    proxy.clients = nullptr;
  }

  void start(std::vector<std::string> words) {
    words.insert(words.begin(), {"-class", "TestClass", "-displayID", "seat-7"});
    std::vector<char *> v;
    for (std::string &w : words)
      v.push_back(w.data());
    for (int i = 0; i < static_cast<int>(v.size());)
      i = XdmcpOptions(static_cast<int>(v.size()), v.data(), i);
    XdmcpInit();
  }
  void query() { start({"-query", "127.0.0.1", "-port", "7177"}); }

  static void answer(const Answer &a, uint16_t opcode, const sockaddr_in &from = manager,
                     uint16_t version = 1) {
    std::vector<uint8_t> p = a.packet(opcode, version);
    XdmcpReceive(p.data(), p.size(), &from);
  }
  static void willing(const std::string &authName = "", const sockaddr_in &from = manager) {
    Answer a;
    a.array8(authName);
    a.array8("dm.example");
    a.array8("Willing to manage");
    answer(a, WILLING, from);
  }
  static void accept(uint32_t session, const std::string &authzName = "MIT-MAGIC-COOKIE-1",
                     const std::string &authzData = std::string(16, '\x5a'),
                     const sockaddr_in &from = manager) {
    Answer a;
    a.card32(session);
    a.array8("");
    a.array8("");
    a.array8(authzName);
    a.array8(authzData);
    answer(a, ACCEPT, from);
  }
  static void alive(uint8_t running, uint32_t session) {
    Answer a;
    a.card8(running);
    a.card32(session);
    answer(a, ALIVE);
  }
  // Advances the clock to the next time-out and fires it.
  static uint64_t fireNext() {
    uint64_t wait = XdmcpTimeoutTime() - clockMs;
    clockMs = XdmcpTimeoutTime();
    XdmcpTimeout();
    return wait;
  }
  // From the start through Manage to a running session on descriptor 42.
  void runSession(uint32_t session = 0x01020304) {
    query();
    willing();
    accept(session);
    ASSERT_EQ(XdmcpCurrentState(), XdmcpState::awaitManageResponse);
    XdmcpOpenDisplay(42);
    ASSERT_EQ(XdmcpCurrentState(), XdmcpState::runSession);
  }
  static bool resetAsked() {
    const char *code = reinterpret_cast<const char *>(getQuitCode());
    return code && strcmp(code, "Reset") == 0;
  }
};

TEST_F(Xdmcp, QueryIsRetransmittedWithBackOffThenGivenUpUntilAPacketComes) {
  query();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].opcode(), QUERY);
  EXPECT_EQ(ntohs(sent[0].to.sin_port), 7177);
  EXPECT_EQ(sent[0].to.sin_addr.s_addr, manager.sin_addr.s_addr);
  Reader r(sent[0]);
  EXPECT_EQ(r.card8(), 0u) << "no authentication offered without a key";
  std::vector<uint64_t> waits;
  for (int i = 0; i < 6; ++i)
    waits.push_back(fireNext());
  EXPECT_EQ(waits, (std::vector<uint64_t>{2000, 4000, 8000, 16000, 32000, 32000}));
  ASSERT_EQ(sent.size(), 7u);
  for (Sent &s : sent)
    EXPECT_EQ(s.opcode(), QUERY);
  EXPECT_EQ(fireNext(), 32000u);
  EXPECT_EQ(sent.size(), 7u);
  EXPECT_TRUE(wasLogged("XDMCP: too many retransmissions"));
  EXPECT_EQ(XdmcpCurrentState(), XdmcpState::awaitUserInput);
  EXPECT_EQ(XdmcpTimeoutTime(), 0u);
  // Any packet of the manager starts again, at the short wait.
  Answer nothing;
  answer(nothing, 99);
  ASSERT_EQ(sent.size(), 8u);
  EXPECT_EQ(sent[7].opcode(), QUERY);
  EXPECT_EQ(XdmcpTimeoutTime() - clockMs, 2000u);
}

TEST_F(Xdmcp, SessionRunsFromWillingThroughManageAndKeepsAlive) {
  query();
  willing();
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(sent[1].opcode(), REQUEST);
  {
    Reader r(sent[1]);
    EXPECT_EQ(r.card16(), 5u);
    unsigned types = r.card8();
    for (unsigned i = 0; i < types; ++i)
      EXPECT_EQ(r.card16(), 0u) << "Internet connections";
    EXPECT_EQ(r.card8(), types);
    for (unsigned i = 0; i < types; ++i)
      EXPECT_EQ(r.array8().size(), 4u);
    EXPECT_EQ(r.array8(), "");
    EXPECT_EQ(r.array8(), "");
    ASSERT_EQ(r.card8(), 3u);
    EXPECT_EQ(r.array8(), "MIT-MAGIC-COOKIE-1");
    EXPECT_EQ(r.array8(), "XDM-AUTHORIZATION-1");
    EXPECT_EQ(r.array8(), "SUN-DES-1");
    EXPECT_EQ(r.array8(), "seat-7");
  }
  EXPECT_EQ(XdmcpCurrentState(), XdmcpState::awaitRequestResponse);
  accept(0xabcdef01);
  ASSERT_EQ(sent.size(), 3u);
  ASSERT_EQ(sent[2].opcode(), MANAGE);
  {
    Reader r(sent[2]);
    EXPECT_EQ(r.card32(), 0xabcdef01u);
    EXPECT_EQ(r.card16(), 5u);
    EXPECT_EQ(r.array8(), "TestClass");
  }
  // The manager's cookie admits its clients; the local hosts stay closed.
  std::string cookie(16, '\x5a');
  EXPECT_GE(AuthorizationToID(18, "MIT-MAGIC-COOKIE-1", 16,
                              reinterpret_cast<const uint8_t *>(cookie.data())),
            0);
  EXPECT_EQ(InvalidHost(nullptr, 0, nullptr), 1);
  // Manage is sent again until the manager's client connects.
  EXPECT_EQ(fireNext(), 2000u);
  EXPECT_EQ(sent.back().opcode(), MANAGE);
  XdmcpOpenDisplay(42);
  EXPECT_EQ(XdmcpCurrentState(), XdmcpState::runSession);
  XdmcpOpenDisplay(43);
  // Dormant for 180 s, then KeepAlive; Alive keeps the session.
  size_t before = sent.size();
  EXPECT_EQ(fireNext(), 180000u);
  ASSERT_EQ(sent.size(), before + 1);
  ASSERT_EQ(sent.back().opcode(), KEEPALIVE);
  {
    Reader r(sent.back());
    EXPECT_EQ(r.card16(), 5u);
    EXPECT_EQ(r.card32(), 0xabcdef01u);
  }
  alive(1, 0xabcdef01);
  EXPECT_EQ(XdmcpCurrentState(), XdmcpState::runSession);
  EXPECT_EQ(XdmcpTimeoutTime() - clockMs, 180000u);
  EXPECT_FALSE(resetAsked());
  // Unanswered KeepAlives: again after 2, 4 and 8 s, dead 16 s later.
  fireNext();
  std::vector<uint64_t> waits;
  for (int i = 0; i < 4; ++i)
    waits.push_back(fireNext());
  EXPECT_EQ(waits, (std::vector<uint64_t>{2000, 4000, 8000, 16000}));
  EXPECT_TRUE(wasLogged("XDMCP: too many keepalive retransmissions, declaring session dead"));
  EXPECT_TRUE(resetAsked());
  EXPECT_EQ(sent.back().opcode(), QUERY) << "the protocol starts again";
  EXPECT_EQ(XdmcpCurrentState(), XdmcpState::collectQuery);
}

TEST_F(Xdmcp, SessionEndsWhenItsConnectionCloses) {
  for (bool once : {false, true}) {
    SCOPED_TRACE(once);
    resetXdmcp();
    SetUp();
    quitOrderLoop(0);
    proxy.exitReason = nullptr;
    if (once)
      start({"-query", "127.0.0.1", "-port", "7177", "-once"});
    else
      query();
    willing();
    accept(9);
    XdmcpOpenDisplay(42);
    XdmcpCloseDisplay(41);
    EXPECT_EQ(XdmcpCurrentState(), XdmcpState::runSession) << "another client";
    XdmcpCloseDisplay(42);
    EXPECT_EQ(XdmcpCurrentState(), XdmcpState::query);
    if (once) {
      ASSERT_NE(proxy.exitReason, nullptr);
      EXPECT_STREQ(proxy.exitReason, "XDMCP close display");
    } else {
      EXPECT_EQ(proxy.exitReason, nullptr);
      EXPECT_TRUE(resetAsked());
      // The proxy's reset starts the protocol again.
      XdmcpReset();
      EXPECT_EQ(sent.back().opcode(), QUERY);
    }
  }
}

TEST_F(Xdmcp, ManagerAnswersThatEndOrRedoTheSession) {
  struct Case {
    const char *name;
    void (*play)();
    const char *exit; // null: no exit
    XdmcpState state;
    uint16_t lastSent = 0; // 0: whatever
  };
  const Case cases[] = {
      {"Unwilling with its status",
       [] {
         Answer a;
         a.array8("dm.example");
         a.array8("Go away");
         answer(a, UNWILLING);
       },
       "XDMCP: Manager unwilling Go away", XdmcpState::collectQuery},
      {"Decline",
       [] {
         willing();
         Answer a;
         a.array8("No valid address");
         a.array8("");
         a.array8("");
         answer(a, DECLINE);
       },
       "XDMCP: Session declined No valid address", XdmcpState::awaitRequestResponse},
      {"Failed of this session",
       [] {
         willing();
         accept(7);
         Answer a;
         a.card32(7);
         a.array8("Cannot open display");
         answer(a, FAILED);
       },
       "XDMCP: Session failed Cannot open display", XdmcpState::awaitManageResponse},
      {"Failed of another session",
       [] {
         willing();
         accept(7);
         Answer a;
         a.card32(8);
         a.array8("x");
         answer(a, FAILED);
       },
       nullptr, XdmcpState::awaitManageResponse},
      {"Refuse asks again",
       [] {
         willing();
         accept(7);
         Answer a;
         a.card32(7);
         answer(a, REFUSE);
       },
       nullptr, XdmcpState::awaitRequestResponse, REQUEST},
      {"a Willing of another version",
       [] {
         Answer a;
         a.array8("");
         a.array8("dm");
         a.array8("ok");
         answer(a, WILLING, manager, 2);
       },
       nullptr, XdmcpState::collectQuery},
      {"a Willing longer than its fields",
       [] {
         Answer a;
         a.array8("");
         a.array8("dm");
         a.array8("ok");
         a.card8(0);
         answer(a, WILLING);
       },
       nullptr, XdmcpState::collectQuery},
      {"an Accept before any Request",
       [] { accept(3); }, nullptr, XdmcpState::collectQuery},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    resetXdmcp();
    SetUp();
    query();
    c.play();
    EXPECT_EQ(exitReason, c.exit ? c.exit : "");
    if (c.exit) {
      EXPECT_EQ(exitCode, 1);
    }
    EXPECT_EQ(XdmcpCurrentState(), c.state);
    if (c.lastSent) {
      EXPECT_EQ(sent.back().opcode(), c.lastSent);
    }
  }
}

TEST_F(Xdmcp, OnlyTheManagerTalkedToIsHeard) {
  const sockaddr_in stranger = address("127.0.0.9", 7177);
  const sockaddr_in otherPort = address("127.0.0.1", 40000);
  query();
  // Before an answer: a Willing or Unwilling of anyone else counts for nothing.
  Answer unwilling;
  unwilling.array8("evil");
  unwilling.array8("Host unwilling");
  answer(unwilling, UNWILLING, stranger);
  answer(unwilling, UNWILLING, otherPort);
  willing("", stranger);
  EXPECT_EQ(exitReason, "");
  EXPECT_EQ(XdmcpCurrentState(), XdmcpState::collectQuery);
  willing();
  // After: a Decline, Accept or Unwilling from elsewhere is dropped.
  Answer decline;
  decline.array8("spoofed");
  decline.array8("");
  decline.array8("");
  answer(decline, DECLINE, stranger);
  accept(5, "MIT-MAGIC-COOKIE-1", std::string(16, 'e'), stranger);
  answer(unwilling, UNWILLING, manager);
  EXPECT_EQ(exitReason, "");
  EXPECT_EQ(XdmcpCurrentState(), XdmcpState::awaitRequestResponse);
  // A stranger's packets do not reset the back-off either.
  EXPECT_EQ(fireNext(), 2000u);
  accept(5, "MIT-MAGIC-COOKIE-1", std::string(16, 'e'), stranger);
  EXPECT_EQ(fireNext(), 4000u);
}

TEST_F(Xdmcp, AliveThatSaysTheSessionStoppedEndsIt) {
  for (uint8_t running : {0, 1}) {
    for (uint32_t session : {0x01020304u, 0x01020305u}) {
      SCOPED_TRACE(testing::Message() << int(running) << " " << session);
      resetXdmcp();
      SetUp();
      quitOrderLoop(0);
      runSession();
      fireNext();
      ASSERT_EQ(XdmcpCurrentState(), XdmcpState::awaitAliveResponse);
      alive(running, session);
      bool live = running && session == 0x01020304u;
      EXPECT_EQ(XdmcpCurrentState(), live ? XdmcpState::runSession : XdmcpState::collectQuery);
      EXPECT_EQ(resetAsked(), !live);
      EXPECT_EQ(wasLogged("Alive response indicates session dead, declaring session dead"),
                !live);
    }
  }
}

TEST_F(Xdmcp, AuthorizationThatCannotBeAddedKeepsAccessClosed) {
  query();
  willing();
  // A 7-byte MIT cookie is fine; an unknown protocol is not.
  accept(3, "NO-SUCH-PROTOCOL", "abc");
  EXPECT_EQ(XdmcpCurrentState(), XdmcpState::awaitManageResponse);
  EXPECT_TRUE(wasLogged("could not be added: access stays closed"));
  EXPECT_EQ(InvalidHost(nullptr, 0, nullptr), 1) << "a local client without credentials";
  const sockaddr_in local = address("127.0.0.1", 5000);
  EXPECT_EQ(InvalidHost(reinterpret_cast<const sockaddr *>(&local), sizeof local, nullptr), 1);
  // A later empty authority file does not open the local hosts either.
  EnableLocalHost();
  EXPECT_EQ(InvalidHost(nullptr, 0, nullptr), 1);
}

TEST_F(Xdmcp, TimeOutsGoPastTheThirtyTwoBitClock) {
  clockMs = (1ull << 32) - 500;
  runSession();
  EXPECT_GT(XdmcpTimeoutTime(), 1ull << 32);
  clockMs += 179999;
  XdmcpTimeout();
  EXPECT_EQ(XdmcpCurrentState(), XdmcpState::runSession) << "not yet due";
  clockMs += 1;
  XdmcpTimeout();
  EXPECT_EQ(XdmcpCurrentState(), XdmcpState::awaitAliveResponse);
}

TEST_F(Xdmcp, BroadcastAndIndirectQueries) {
  // Broadcast: every registered address, with the port given after them.
  sockaddr_in b1 = address("10.1.255.255", 1), b2 = address("192.168.7.255", 2);
  XdmcpRegisterBroadcastAddress(&b1);
  XdmcpRegisterBroadcastAddress(&b2);
  for (int i = 0; i < 12; ++i)
    XdmcpRegisterBroadcastAddress(&b2);
  start({"-broadcast", "-port", "7177"});
  ASSERT_EQ(sent.size(), 10u) << "at most ten broadcast addresses";
  EXPECT_EQ(sent[0].opcode(), BROADCAST_QUERY);
  EXPECT_EQ(sent[0].to.sin_addr.s_addr, b1.sin_addr.s_addr);
  EXPECT_EQ(sent[1].to.sin_addr.s_addr, b2.sin_addr.s_addr);
  for (Sent &s : sent)
    EXPECT_EQ(ntohs(s.to.sin_port), 7177);
  // Any manager may answer; the first Willing wins, an Unwilling ends nothing.
  const sockaddr_in dm1 = address("10.1.0.3", 7177), dm2 = address("10.1.0.4", 7177);
  Answer unwilling;
  unwilling.array8("dm0");
  unwilling.array8("Busy");
  answer(unwilling, UNWILLING, dm1);
  EXPECT_EQ(exitReason, "");
  willing("", dm1);
  willing("", dm2);
  ASSERT_EQ(sent.back().opcode(), REQUEST);
  EXPECT_EQ(sent.back().to.sin_addr.s_addr, dm1.sin_addr.s_addr);
  EXPECT_EQ(sent.size(), 11u);
  EXPECT_EQ(fireNext(), 2000u);
  EXPECT_EQ(sent.back().to.sin_addr.s_addr, dm1.sin_addr.s_addr);

  // Indirect: an IndirectQuery to the host named; the answer may come from another.
  resetXdmcp();
  SetUp();
  start({"-indirect", "127.0.0.1", "-port", "7177"});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].opcode(), INDIRECT_QUERY);
  EXPECT_EQ(sent[0].to.sin_addr.s_addr, manager.sin_addr.s_addr);
  EXPECT_EQ(fireNext(), 2000u);
  EXPECT_EQ(sent.back().opcode(), INDIRECT_QUERY);
  willing("", dm2);
  EXPECT_EQ(sent.back().opcode(), REQUEST);
  EXPECT_EQ(sent.back().to.sin_addr.s_addr, dm2.sin_addr.s_addr);
}

ssize_t refuseRequests(int fd, const uint8_t *data, size_t length, const sockaddr_in *to) {
  if (length > 3 && data[3] == REQUEST) {
    recordSend(fd, data, length, to);
    return -1;
  }
  return recordSend(fd, data, length, to);
}

TEST_F(Xdmcp, RequestThatCannotBeSentIsTriedAgainAtTheTimeOut) {
  displayContext->xdmcp.send = refuseRequests;
  query();
  willing();
  EXPECT_EQ(XdmcpCurrentState(), XdmcpState::startConnection);
  EXPECT_EQ(fireNext(), 2000u);
  EXPECT_EQ(sent.back().opcode(), REQUEST);
  displayContext->xdmcp.send = recordSend;
  fireNext();
  EXPECT_EQ(XdmcpCurrentState(), XdmcpState::awaitRequestResponse);
}

TEST_F(Xdmcp, ConnectionsRegisteredAnewAfterAReset) {
  const uint8_t a[4] = {10, 0, 0, 1}, b[4] = {10, 0, 0, 2};
  XdmcpRegisterConnection(0, a, 4);
  XdmcpRegisterConnection(0, b, 4);
  EXPECT_EQ(displayContext->xdmcp.connectionCount, 2u);
  proxy.resetCount++;
  XdmcpRegisterConnection(0, b, 4);
  proxy.resetCount--;
  EXPECT_EQ(displayContext->xdmcp.connectionCount, 1u);
}

TEST_F(Xdmcp, ManagerThatCannotBeFoundEndsTheStart) {
  start({"-query"});
  EXPECT_EQ(exitReason, "Xserver: missing host name in command line");
  resetXdmcp();
  SetUp();
  start({"-query", "no-such-host.invalid"});
  EXPECT_EQ(exitReason, "Xserver: unknown host: no-such-host.invalid");
  EXPECT_EQ(exitCode, 1);
}

// XDM-AUTHENTICATION-1: the manager who knows the key.
class XdmAuthentication : public Xdmcp {
protected:
  uint8_t key[8] = {0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  uint8_t rho[8] = {};

  // Starts with the key and answers up to the Request; rho is read from it.
  void request(const std::string &authName = "XDM-AUTHENTICATION-1") {
    start({"-query", "127.0.0.1", "-port", "7177", "-cookie", "0x0011223344556677"});
    ASSERT_EQ(sent.size(), 1u);
    {
      Reader r(sent[0]);
      ASSERT_EQ(r.card8(), 1u);
      EXPECT_EQ(r.array8(), "XDM-AUTHENTICATION-1");
    }
    willing(authName);
  }
  void readRho() {
    ASSERT_EQ(sent.back().opcode(), REQUEST);
    Reader r(sent.back());
    r.card16();
    unsigned n = r.card8();
    for (unsigned i = 0; i < n; ++i)
      r.card16();
    r.card8();
    for (unsigned i = 0; i < n; ++i)
      r.array8();
    EXPECT_EQ(r.array8(), "XDM-AUTHENTICATION-1");
    std::string wrapped = r.array8();
    ASSERT_EQ(wrapped.size(), 8u);
    XdmcpUnwrap(reinterpret_cast<uint8_t *>(wrapped.data()), key, rho, 8);
  }
  // An Accept whose authentication is `answer` and whose authorization is
  // an XDM-AUTHORIZATION-1 key, both under the shared key.
  void acceptWith(const uint8_t answerPlain[8], const uint8_t sessionKey[8]) {
    uint8_t answerWrapped[8], authz[16] = {}, authzWrapped[16];
    XdmcpWrap(const_cast<uint8_t *>(answerPlain), key, answerWrapped, 8);
    memcpy(authz, sessionKey, 8);
    XdmcpWrap(authz, key, authzWrapped, 16);
    Answer a;
    a.card32(21);
    a.array8("XDM-AUTHENTICATION-1");
    a.bytes8(answerWrapped, 8);
    a.array8("XDM-AUTHORIZATION-1");
    a.bytes8(authzWrapped, 16);
    answer(a, ACCEPT);
  }
  // The 24-byte block a session client sends, under the session key.
  std::vector<uint8_t> clientBlock(const uint8_t sessionKey[8], uint32_t time) {
    uint8_t plain[24] = {}, wrapped[24];
    memcpy(plain, rho, 8);
    plain[8] = 127, plain[11] = 1, plain[12] = 0x12, plain[13] = 0x34;
    for (int i = 0; i < 4; ++i)
      plain[14 + i] = static_cast<uint8_t>(time >> (24 - 8 * i));
    XdmcpWrap(plain, const_cast<uint8_t *>(sessionKey), wrapped, 24);
    return {wrapped, wrapped + 24};
  }
};

TEST_F(XdmAuthentication, KeyTextsGiveTheirBytes) {
  struct Case {
    const char *text;
    uint8_t key[8];
  } cases[] = {
      {"0x0123456789abcdef", {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
      {"0XFFEE", {0xff, 0xee}},
      {"0x12g4", {0x12}},
      {"seven77", {0, 's', 'e', 'v', 'e', 'n', '7', '7'}},
      {"longer-than-seven", {0, 'l', 'o', 'n', 'g', 'e', 'r', '-'}},
      {"ab", {0, 'a', 'b'}},
  };
  for (const Case &c : cases) {
    uint8_t key[8];
    parseXdmAuthenticationKey(c.text, strlen(c.text), key);
    EXPECT_EQ(memcmp(key, c.key, 8), 0) << c.text;
  }
}

TEST_F(XdmAuthentication, SessionAuthenticatedWithTheKeyAdmitsOnlyItsClients) {
  request();
  readRho();
  uint8_t next[8];
  memcpy(next, rho, 8);
  XdmcpIncrementKey(reinterpret_cast<XdmAuthKeyPtr>(next));
  const uint8_t sessionKey[8] = {0, 9, 8, 7, 6, 5, 4, 3};
  acceptWith(next, sessionKey);
  EXPECT_EQ(exitReason, "");
  ASSERT_EQ(XdmcpCurrentState(), XdmcpState::awaitManageResponse);
  EXPECT_EQ(sent.back().opcode(), MANAGE);
  // A client with the session's key gets in; one with another key does not.
  std::vector<uint8_t> good = clientBlock(sessionKey, static_cast<uint32_t>(time(nullptr)));
  EXPECT_GE(AuthorizationToID(19, "XDM-AUTHORIZATION-1", 24, good.data()), 0);
  const uint8_t otherKey[8] = {0, 1, 1, 1, 1, 1, 1, 1};
  std::vector<uint8_t> bad = clientBlock(otherKey, static_cast<uint32_t>(time(nullptr)));
  EXPECT_EQ(AuthorizationToID(19, "XDM-AUTHORIZATION-1", 24, bad.data()), -1);
  EXPECT_EQ(InvalidHost(nullptr, 0, nullptr), 1) << "no local host admitted without it";
  EXPECT_FALSE(wasLogged("0x0011223344556677"));
}

TEST_F(XdmAuthentication, ManagerThatDoesNotProveTheKeyIsRefused) {
  // A Willing without authentication is not taken.
  request("");
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(XdmcpCurrentState(), XdmcpState::collectQuery);
  EXPECT_TRUE(wasLogged("does not authenticate itself"));
  // An Accept whose answer is not rho + 1 ends the display.
  willing("XDM-AUTHENTICATION-1");
  readRho();
  const uint8_t sessionKey[8] = {0, 9, 8, 7, 6, 5, 4, 3};
  acceptWith(rho, sessionKey);
  EXPECT_EQ(exitReason, "XDMCP: Authentication Failure XDM-AUTHENTICATION-1");
  // An Accept without authentication, likewise.
  exitReason.clear();
  accept(4);
  EXPECT_EQ(exitReason, "XDMCP: Authentication Failure ");
  // A Decline nobody authenticated ends nothing.
  exitReason.clear();
  Answer d;
  d.array8("declined");
  d.array8("");
  d.array8("");
  answer(d, DECLINE);
  EXPECT_EQ(exitReason, "");
}

} // namespace
