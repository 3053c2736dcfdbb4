// The extension registry against a scripted server extension list, and the
// three modules it offers (BIG-REQUESTS, XC-MISC, XINERAMA) answering a
// client on a socketpair.
#include <gtest/gtest.h>

#include "Base/orders.h"
#include "Proxy/connections/clients.h"
#include "Proxy/connections/clientio.h"
#include "Proxy/model/resource.h"
#include "Proxy/connections/serverconnection.h"
#include "Proxy/config/parser.h"
#include "Proxy/model/window.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/requests/requests.h"
#include "Proxy/process/xproxy.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/model/xserver.h"
#include "Proxy/wire/byteswap.h"
#include "Proxy/registry/xext.h"
#include "Xext/modules.h"
#include "Xext/xinerama.h"

#include <X11/X.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

struct ServerExtension {
  const char *name;
  int major, firstEvent, firstError;
  bool queryFails = false;
};

std::vector<ServerExtension> serverExtensions;
// What a fixture's server has beside the Xvfb-like list.
std::vector<ServerExtension> extraServerExtensions;

char **listScripted(Word, int *count) {
  *count = static_cast<int>(serverExtensions.size());
  char **names = static_cast<char **>(calloc(serverExtensions.size() + 1, sizeof(char *)));
  for (size_t i = 0; i < serverExtensions.size(); ++i)
    names[i] = strdup(serverExtensions[i].name);
  return names;
}

void freeScripted(Word, char **names) {
  for (char **n = names; n && *n; ++n)
    free(*n);
  free(names);
}

bool codesScripted(Word, const char *name, int *major, int *event, int *error) {
  for (const ServerExtension &e : serverExtensions)
    if (strcmp(e.name, name) == 0 && !e.queryFails) {
      *major = e.major;
      *event = e.firstEvent;
      *error = e.firstError;
      return true;
    }
  return false;
}

const char *scriptedName(Word) { return ":99"; }

const XExtensionSource scriptedSource = {listScripted, freeScripted, codesScripted, scriptedName, 0};

// Codes as a server gives them, for four extensions whose modules exist
// and two whose modules do not.
const std::vector<ServerExtension> xvfbLike = {
    {"BIG-REQUESTS", 133, 0, 0}, {"Composite", 129, 64, 128}, {"XC-MISC", 136, 0, 0},
    {"MIT-SHM", 130, 65, 129},   {"XKEYBOARD", 135, 85, 137},
};

std::string listed() {
  std::vector<uint8_t> buffer(xeListExtensionsBufferSize);
  size_t length = 0;
  unsigned count = xeListExtensions(buffer.data(), &length);
  std::string text;
  for (size_t at = 0; at < length; at += 1 + buffer[at])
    text += (text.empty() ? "" : " ") +
            std::string(reinterpret_cast<char *>(buffer.data()) + at + 1, buffer[at]);
  return std::to_string(count) + ": " + text;
}

std::string codes(const char *name) {
  XExtensionRecord *r = xeFindExtensionByName(name, strlen(name));
  if (!r)
    return "absent";
  return std::to_string(r->majorOpcode) + "/" + std::to_string(r->firstEvent) + "/" +
         std::to_string(r->firstError);
}

class Registry : public ::testing::Test {
protected:
  Settings savedConfig{};
  std::vector<ExtensionChoice> choices;

  void SetUp() override {
    savedConfig = config;
    resetDisplayContext();
    serverExtensions = xvfbLike;
    serverExtensions.insert(serverExtensions.end(), extraServerExtensions.begin(),
                            extraServerExtensions.end());
    setXExtensionSource(&scriptedSource);
    choose({});
  }
  void TearDown() override {
    resetDisplayContext();
    config = savedConfig;
    unsetenv("XineramaOrdering");
  }
  // The settings' list: the two defaults, then the given words.
  void choose(std::vector<std::string> words, bool withDefaults = true) {
    choices.clear();
    if (withDefaults) {
      choices.push_back({0, const_cast<char *>("XKEYBOARD")});
      choices.push_back({0, const_cast<char *>("RANDR")});
    }
    static std::vector<std::string> kept;
    kept = words;
    for (std::string &w : kept) {
      if (w == "none") {
        choices.clear();
        continue;
      }
      bool enabled = w[0] != '-';
      const char *name = w.c_str() + (w[0] == '-' || w[0] == '+' ? 1 : 0);
      choices.push_back({enabled ? 1u : 0u, const_cast<char *>(name)});
    }
    config.extensionChoices = choices.data();
    config.extensionChoiceCount = static_cast<uint32_t>(choices.size());
  }
};

} // namespace

TEST_F(Registry, ServerCodesAreKeptAndAddedExtensionsTakeTheFirstFreeOpcode) {
  ASSERT_EQ(xeInitExtensions(), nullptr);
  // XINERAMA and DOUBLE-BUFFER are added by the proxy at the lowest free
  // majors; Composite is none the proxy knows and XKEYBOARD is deselected: neither is
  // offered.
  EXPECT_EQ(listed(), "5: XINERAMA DOUBLE-BUFFER MIT-SHM BIG-REQUESTS XC-MISC");
  EXPECT_EQ(codes("XINERAMA"), "128/0/0");
  EXPECT_EQ(codes("DOUBLE-BUFFER").substr(0, 6), "129/0/");
  EXPECT_EQ(codes("MIT-SHM"), "130/65/129");
  EXPECT_EQ(codes("BIG-REQUESTS"), "133/0/0");
  EXPECT_EQ(codes("XC-MISC"), "136/0/0");
  for (const char *absent : {"Composite", "XKEYBOARD", "xinerama", "XINERAM", ""})
    EXPECT_EQ(codes(absent), "absent") << absent;
  EXPECT_EQ(xeFindExtension("xinerama"), xeGetExtension(128)); // any case here
  EXPECT_EQ(xeGetExtension(128)->version, 65);
  EXPECT_EQ(xeGetExtension(133)->version, 128);
  EXPECT_TRUE(xeGetExtension(128)->answeredByProxy);
  EXPECT_FALSE(xeGetExtension(133)->answeredByProxy);

  // The opcode of an extension not offered answers BadRequest "unsupported".
  const XRequestRow *unsupported = getXDefaultRows().unsupported;
  EXPECT_EQ(xDispatch->requestRows[xRequestKey(135, 0)], unsupported);
  EXPECT_NE(xDispatch->requestRows[xRequestKey(133, 0)], unsupported);
  EXPECT_EQ(xDispatch->requestRows[xRequestKey(133, 1)], unsupported);
  EXPECT_STREQ(getXRequestName(136, 1), "XCMiscGetXIDRange");
  EXPECT_STREQ(getXRequestName(128, 5), "XineramaQueryScreens");

  // What QueryExtension and ListExtensions answer from.
  const XExtensionRecord *big = xeFindExtensionByName("BIG-REQUESTS", 12);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->majorOpcode, 133);
  EXPECT_EQ(big->firstEvent, 0);
  EXPECT_EQ(big->firstError, 0);
  EXPECT_EQ(xeFindExtensionByName("Composite", 9), nullptr);
  std::vector<uint8_t> names(xeListExtensionsBufferSize);
  size_t used = 0;
  EXPECT_EQ(xeListExtensions(names.data(), &used), 5u);
  const char expected[] = "\x08XINERAMA\x0d" "DOUBLE-BUFFER\x07MIT-SHM\x0c" "BIG-REQUESTS\x07XC-MISC";
  ASSERT_EQ(used, 52u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(names.data()), used), std::string(expected, 52));

  EXPECT_STREQ(xeTranslateExtensions(),
               "XINERAMA 1.1, DOUBLE-BUFFER 1.0, MIT-SHM 1.1, BIG-REQUESTS 2.0, XC-MISC 1.1");
  EXPECT_STREQ(xeGetStatus(xeGetExtension(128)), "#128, emu");
}

TEST_F(Registry, ServerXineramaKeepsItsOpcodeAndAFailedQueryIsSkipped) {
  serverExtensions = {{"XC-MISC", 136, 0, 0, true}, {"XINERAMA", 150, 0, 0}, {"BIG-REQUESTS", 133, 0, 0}};
  ASSERT_EQ(xeInitExtensions(), nullptr);
  // MIT-SHM and DOUBLE-BUFFER, which this server lacks, take the first
  // free majors; no second XINERAMA does.
  EXPECT_EQ(listed(), "4: MIT-SHM DOUBLE-BUFFER BIG-REQUESTS XINERAMA");
  EXPECT_EQ(codes("XINERAMA"), "150/0/0");
  EXPECT_EQ(codes("MIT-SHM"), "128/36/128");
  EXPECT_EQ(xeGetExtension(129), xeFindExtension("DOUBLE-BUFFER"));
}

TEST_F(Registry, ExtensionsSettingSelectsWhatIsOffered) {
  struct Case {
    std::vector<std::string> words;
    bool withDefaults;
    std::string offered;
  } cases[] = {
      {{}, true, "5: XINERAMA DOUBLE-BUFFER MIT-SHM BIG-REQUESTS XC-MISC"},
      {{}, false, "6: XINERAMA DOUBLE-BUFFER MIT-SHM BIG-REQUESTS XKEYBOARD XC-MISC"}, // an empty list deselects nothing
      {{"none", "XINERAMA"}, true, "1: XINERAMA"},
      {{"none", "+xc-misc", "big-requests"}, true, "2: BIG-REQUESTS XC-MISC"},
      {{"-BIG-REQUESTS"}, true, "4: XINERAMA DOUBLE-BUFFER MIT-SHM XC-MISC"},
      {{"-xinerama"}, true, "4: DOUBLE-BUFFER MIT-SHM BIG-REQUESTS XC-MISC"},
      {{"-XC-MISC", "+XC-MISC"}, true, "5: XINERAMA DOUBLE-BUFFER MIT-SHM BIG-REQUESTS XC-MISC"}, // the last one wins
      {{"none", "-XINERAMA"}, true, "5: DOUBLE-BUFFER MIT-SHM BIG-REQUESTS XKEYBOARD XC-MISC"},
      {{"-MIT-SHM"}, true, "4: XINERAMA DOUBLE-BUFFER BIG-REQUESTS XC-MISC"},
  };
  for (Case &c : cases) {
    std::string words;
    for (auto &w : c.words)
      words += w + " ";
    SCOPED_TRACE(words);
    choose(c.words, c.withDefaults);
    ASSERT_EQ(xeInitExtensions(), nullptr);
    EXPECT_EQ(listed(), c.offered);
    xeRemoveExtensions();
  }
  // With the defaults alone, XKEYBOARD and RANDR are the deselected ones.
  choose({});
  EXPECT_TRUE(xeIsExtensionDeselected("xkeyboard"));
  EXPECT_TRUE(xeIsExtensionDeselected("RANDR"));
  EXPECT_FALSE(xeIsExtensionDeselected("GLX"));
}

TEST_F(Registry, EventAndErrorRunsLeaveOneSpareCodeAndEndInTime) {
  XExtensionRecord *records = displayContext->extensions.records;
  // Nothing offered: the first codes.
  EXPECT_EQ(findFreeXEventBase(1), 36);
  EXPECT_EQ(findFreeXErrorBase(1), 128);
  EXPECT_EQ(findFreeXEventBase(0), 0);
  // An extension with one event at 36 blocks 36 and 37.
  records[140] = {"A", 1, 140, 64, 36, 1, 0, 0, 0, nullptr, 0};
  EXPECT_EQ(findFreeXEventBase(1), 38);
  // A first code with nothing registered still blocks it (and no more).
  records[141] = {"B", 1, 141, 64, 38, 0, 128, 0, 0, nullptr, 0};
  EXPECT_EQ(findFreeXEventBase(1), 39);
  EXPECT_EQ(findFreeXErrorBase(2), 129);
  // Runs end at 127 for events and 254 for errors.
  EXPECT_EQ(findFreeXEventBase(127 - 39 + 1), 39);
  EXPECT_EQ(findFreeXEventBase(127 - 39 + 2), 0);
  EXPECT_EQ(findFreeXErrorBase(254 - 129 + 1), 129);
  EXPECT_EQ(findFreeXErrorBase(254 - 129 + 2), 0);
  // A module asking for a run that does not fit gets the exhausted texts.
  XExtensionRecord *r = &records[142];
  EXPECT_STREQ(xeInitExtension(r, "C", 100, 0), "X extension event base exhausted");
  *r = {};
  EXPECT_STREQ(xeInitExtension(r, "C", 0, 200), "X extension error base exhausted");
  *r = {};
  // Codes preset from the server are never replaced.
  r->firstEvent = 90;
  EXPECT_EQ(xeInitExtension(r, "C", 5, 0), nullptr);
  EXPECT_EQ(r->firstEvent, 90);
  EXPECT_EQ(r->majorOpcode, 142);
  EXPECT_EQ(r->nameLength, 1);
  // Codes of server extensions the proxy does not offer are invisible.
  xeRemoveExtensions();
  ASSERT_EQ(xeInitExtensions(), nullptr); // Composite's event 64 is not offered
  EXPECT_EQ(findFreeXEventBase(29), 36);
  // MIT-SHM's 65 is, with its spare code.
  EXPECT_EQ(findFreeXEventBase(30), 67);
}

TEST_F(Registry, OpcodesExhaustedLeaveAddedExtensionsOut) {
  std::vector<ServerExtension> many;
  static std::vector<std::string> names;
  names.clear();
  for (int major = 128; major < 256; ++major)
    names.push_back("X" + std::to_string(major));
  for (int major = 128; major < 256; ++major)
    many.push_back({names[major - 128].c_str(), major, 0, 0});
  many[5] = {"BIG-REQUESTS", 133, 0, 0};
  serverExtensions = many;
  ASSERT_EQ(xeInitExtensions(), nullptr);
  // The unknown names were not offered, so their opcodes stay free: the
  // added MIT-SHM and XINERAMA find 128 and 129. With every record taken
  // none is found.
  EXPECT_EQ(codes("MIT-SHM"), "128/36/128");
  EXPECT_EQ(codes("XINERAMA"), "129/0/0");
  xeRemoveExtensions();
  for (unsigned major = 128; major < 256; ++major)
    displayContext->extensions.records[major] = {
        "T", 1, static_cast<uint8_t>(major), 64, 0, 0, 0, 0, 0, nullptr, 0};
  EXPECT_EQ(findFreeXMajorOpcode(), 0);
  for (unsigned major = 128; major < 256; ++major)
    displayContext->extensions.records[major] = {};
}

namespace {
int resetRuns = 0;
void countingReset() { ++resetRuns; }
} // namespace

TEST_F(Registry, ResetRemovesEveryExtensionAndOffersThemAgainUnderTheSameOpcodes) {
  ASSERT_EQ(xeInitExtensions(), nullptr);
  std::string before = listed() + " " + codes("XINERAMA") + " " + codes("BIG-REQUESTS") + " " +
                       codes("XC-MISC");
  // A second build without a reset changes nothing.
  ASSERT_EQ(xeInitExtensions(), nullptr);
  EXPECT_EQ(listed() + " " + codes("XINERAMA") + " " + codes("BIG-REQUESTS") + " " +
                codes("XC-MISC"),
            before);
  EXPECT_NE(displayContext->extensions.moduleWords[xeWordXinerama], 0u);
  EXPECT_NE(displayContext->extensions.moduleWords[xeWordBigRequests], 0u);
  EXPECT_NE(displayContext->extensions.moduleWords[xeWordXCMisc], 0u);
  // Every record's reset function runs as it is removed.
  resetRuns = 0;
  XExtensionRecord *records = displayContext->extensions.records;
  void (*xineramaReset)() = records[128].reset;
  ASSERT_NE(xineramaReset, nullptr);
  for (unsigned major : {128u, 133u, 136u})
    ASSERT_NE(records[major].reset, nullptr);
  records[128].reset = countingReset; // stands in for XINERAMA's own
  xeRemoveExtensions();
  EXPECT_EQ(resetRuns, 1);
  EXPECT_EQ(listed(), "0: ");
  EXPECT_EQ(displayContext->extensions.initialised, 0);
  EXPECT_EQ(displayContext->extensions.moduleWords[xeWordBigRequests],
            0u); // by their own reset functions
  EXPECT_EQ(displayContext->extensions.moduleWords[xeWordXCMisc], 0u);
  for (unsigned major : {128u, 133u, 136u}) {
    EXPECT_EQ(xDispatch->requestRows[xRequestKey(static_cast<uint8_t>(major), 0)],
              getXDefaultRows().unsupported);
    EXPECT_EQ(xDispatch->replyHandlers[xRequestKey(static_cast<uint8_t>(major), 0)],
              onXReplyUnsupportedReply);
  }
  EXPECT_EQ(xDispatch->extensionRequestNames[8][1], nullptr);
  ASSERT_EQ(xeInitExtensions(), nullptr);
  EXPECT_EQ(listed() + " " + codes("XINERAMA") + " " + codes("BIG-REQUESTS") + " " +
                codes("XC-MISC"),
            before);
}

// The table of modules: one entry per extension, each under a word of its
// own (two sharing one would overwrite each other's state), and the word an
// offered module's start fills is the one its reset clears.
TEST_F(Registry, EachModuleHasItsOwnNameAndWordWhichItsStartFillsAndItsResetClears) {
  std::vector<std::string> names;
  std::vector<uint32_t> words;
  for (size_t i = 0; i < xeModules.count; ++i) {
    const XExtensionModule *m = xeModules.modules[i];
    ASSERT_NE(m->init, nullptr) << m->name;
    names.push_back(m->name);
    words.push_back(m->word);
  }
  for (size_t i = 0; i < names.size(); ++i)
    for (size_t j = i + 1; j < names.size(); ++j) {
      EXPECT_NE(names[i], names[j]);
      EXPECT_NE(words[i], words[j]) << names[i] << " and " << names[j];
    }

  ASSERT_EQ(xeInitExtensions(), nullptr);
  for (const char *name : {"XINERAMA", "DOUBLE-BUFFER", "MIT-SHM", "BIG-REQUESTS", "XC-MISC"}) {
    const XExtensionModule *module = nullptr;
    for (size_t i = 0; i < xeModules.count; ++i)
      if (strcmp(xeModules.modules[i]->name, name) == 0)
        module = xeModules.modules[i];
    ASSERT_NE(module, nullptr) << name;
    XExtensionRecord *record = xeFindExtensionByName(name, strlen(name));
    ASSERT_NE(record, nullptr) << name;
    EXPECT_NE(displayContext->extensions.moduleWords[module->word], 0u) << name;
    xeRemoveExtension(record);
    EXPECT_EQ(displayContext->extensions.moduleWords[module->word], 0u) << name;
  }
}

namespace {
std::vector<std::string> resetSteps;
void recordModuleReset() { resetSteps.push_back("module reset"); }
void recordResourceFree(void *, uint32_t id) { resetSteps.push_back("freed " + std::to_string(id)); }
} // namespace

// A resource of an extension's type goes while its module still runs: its
// free function may need the module's state.
TEST_F(Registry, TheResetFreesResourcesBeforeTheExtensionsGo) {
  ASSERT_EQ(xeInitExtensions(), nullptr);
  ASSERT_NE(displayContext->extensions.records[128].reset, nullptr);
  displayContext->extensions.records[128].reset = recordModuleReset;
  ResourceTypeFunctions before = setResourceTypeFunctions(resourcePicture, {recordResourceFree, nullptr});
  static int record;
  resetSteps.clear();
  ASSERT_TRUE(AddResource(0x40, resourcePicture, &record));
  EXPECT_TRUE(resetDisplayContext());
  setResourceTypeFunctions(resourcePicture, before);
  EXPECT_EQ(resetSteps, (std::vector<std::string>{"freed 64", "module reset"}));
  EXPECT_EQ(listed(), "0: ");
}

TEST_F(Registry, KeyboardIsOfferedOnlyWhenEnabledUnderTheServersCodes) {
  constexpr uint8_t major = 135, event = 85, error = 137;
  ASSERT_EQ(xeInitExtensions(), nullptr);
  EXPECT_EQ(codes("XKEYBOARD"), "absent"); // the defaults deselect it
  EXPECT_EQ(xDispatch->requestRows[xRequestKey(major, 0)], getXDefaultRows().unsupported);
  xeRemoveExtensions();

  choose({"+XKEYBOARD"});
  ASSERT_EQ(xeInitExtensions(), nullptr);
  EXPECT_EQ(codes("XKEYBOARD"), "135/85/137");
  EXPECT_NE(displayContext->extensions.moduleWords[xeWordKeyboard], 0u);
  XExtensionRecord *keyboard = xeGetExtension(major);
  ASSERT_NE(keyboard, nullptr);
  EXPECT_EQ(keyboard->version, 64);
  EXPECT_EQ(keyboard->eventCount, 1);
  EXPECT_EQ(keyboard->errorCount, 1);
  EXPECT_STREQ(xDispatch->eventSwapFormats[event], "H8");
  EXPECT_NE(xDispatch->eventHandlers[event], getXDefaultRows().unsupportedEvent);
  EXPECT_STREQ(getXErrorName(error), "xkbBadKeyboard");
  // Every minor of the table, by its name; 2 and the numbers beyond stay
  // unsupported.
  const std::pair<uint8_t, const char *> named[] = {
      {0, "xkbUseExtension"}, {3, "xkbBell"},          {8, "xkbGetMap"},
      {19, "xkbGetGeometry"}, {20, "xkbSetGeometry"},  {25, "xkbSetDeviceInfo"},
      {101, "xkbSetDebuggingFlags"},
  };
  for (auto [minor, name] : named)
    EXPECT_STREQ(getXRequestName(major, minor), name);
  for (unsigned minor = 0; minor < 256; ++minor) {
    bool served = minor <= 25 ? minor != 2 : minor == 101;
    EXPECT_EQ(xDispatch->requestRows[xRequestKey(major, static_cast<uint8_t>(minor))] !=
                  getXDefaultRows().unsupported,
              served)
        << minor;
  }
}

TEST_F(Registry, KeyboardRequestLengths) {
  choose({"+XKEYBOARD"});
  ASSERT_EQ(xeInitExtensions(), nullptr);
  struct Case {
    uint8_t minor;
    uint16_t messageLength; // SetDebuggingFlags' message
    uint32_t length;
    bool fits;
  } cases[] = {
      {101, 5, 32, true},   {101, 5, 28, false}, {101, 5, 36, false}, {101, 0, 24, true},
      {101, 0, 20, false},  {101, 8, 32, true},  {7, 0, 100, true},   {7, 0, 68, false},
      {7, 0, 104, false},   {22, 0, 8, true},    {22, 0, 20, true},   {23, 0, 24, true},
      {23, 0, 8, false},    {19, 0, 12, true},   {19, 0, 16, false},  {20, 0, 24, false},
      {20, 0, 60, true},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> request(c.length + 4);
    request[0] = 135;
    request[1] = c.minor;
    storeField<uint16_t>(request.data() + 2, static_cast<uint16_t>(c.length / 4));
    storeField<uint16_t>(request.data() + 4, c.messageLength);
    XCall call{nullptr, nullptr, request.data(), c.length,
               xDispatch->requestRows[xRequestKey(135, c.minor)]};
    const XRequestRow *row = call.row;
    ASSERT_NE(row->protocol, nullptr);
    // What the dispatcher checks by the row, then what the handler checks;
    // without a server connection a request that fits ends at the forward.
    bool rowFits = row->ownLengthCheck ? c.length >= row->protocol->fixedSize
                                       : isXRequestLengthValid(row->protocol, request.data(), c.length);
    XStatus status = rowFits ? row->handler(call) : xFailed(BadLength, c.length);
    EXPECT_EQ(status.error != BadLength, c.fits)
        << "minor " << int(c.minor) << ", " << c.length << " bytes";
  }
}

// ---- The modules, answering a client ----

namespace {

std::vector<std::vector<uint8_t>> forwarded;
uint8_t writerRoom[65536];
bool writerFull = false;

uint8_t *recordingWriter(Word, uint8_t major, uint8_t second, uint32_t length) {
  if (writerFull || length > sizeof writerRoom)
    return nullptr;
  writerRoom[0] = major;
  writerRoom[1] = second;
  storeField<uint16_t>(writerRoom + 2, static_cast<uint16_t>(length / 4));
  forwarded.emplace_back(); // filled from the room when the test looks
  forwarded.back().assign(writerRoom, writerRoom + length);
  return writerRoom;
}

char fakeDisplayByte;
struct _XDisplay *const fakeDisplay = reinterpret_cast<struct _XDisplay *>(&fakeDisplayByte);

class Modules : public Registry {
protected:
  XServer server{};
  std::vector<XHead *> heads;
  XProxy savedProxy{};
  ServerConnection connection{};
  ServerConnection *connections[1] = {&connection};
  XClient *client = nullptr;
  int peer = -1;
  XScreen *screen = nullptr;
  std::vector<uint32_t> roots;

  void SetUp() override {
    Registry::SetUp();
    savedProxy = proxy;
    initOrders();
    displayContext->clientIdShift = 21;
    displayContext->resourceIdMask = 0x1fffff;
    proxy.clientCount = 0;
    server.masterDisplay = fakeDisplay;
    forwarded.clear();
    writerFull = false;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer = fds[1];
    fcntl(peer, F_SETFL, O_NONBLOCK);
    client = newXClientOnDescriptor(fds[0], nullptr, true);
    ASSERT_NE(client, nullptr);
    connection.client = client;
    connection.decoder.requestWriter = {recordingWriter, 0};
    client->serverConnections = connections;
    client->serverConnectionCount = 1;
    ASSERT_EQ(xeInitExtensions(), nullptr);
  }
  void TearDown() override {
    client->serverConnections = nullptr;
    client->serverConnectionCount = 0;
    client->removedForReset = 1;
    removeXClient(client, "test over", 0);
    close(peer);
    for (uint32_t id : roots)
      FreeResource(id, 0);
    for (XHead *h : heads)
      free(h);
    while (XScreen *s = displayContext->screens) {
      List<XScreen>::unlink(displayContext->screens, s);
      free(s->name);
      free(s);
    }
    resetDisplayContext();
    freeOrders();
    proxy = savedProxy;
    Registry::TearDown();
  }

  XScreen *newScreen(uint32_t root) {
    XScreen *s = createXScreen();
    s->rootWindow = root;
    return s;
  }
  XHead *newHead(XScreen *s, const char *name) {
    XHead *h = nullptr;
    EXPECT_EQ(newXHead(name, name, nullptr, 0, 0, &h), nullptr);
    setXHeadScreenSize(h, 1024, 768, 260, 195);
    h->serverRect = {0, 0, 1024, 768};
    h->logicalRect = {0, 0, 1024, 768};
    linkXHeadToServer(h, &server);
    linkXHeadToScreen(h, s);
    h->id = 0x20 + static_cast<uint32_t>(heads.size());
    heads.push_back(h);
    return h;
  }
  void place(XHead *h, uint32_t direction, XHead *relative) {
    XHeadValues v{};
    v.direction = direction;
    v.relativeHead = relative ? relative->id : 0;
    uint32_t mask = headValueDirection | headValueRelativeHead | headValueOffsetX | headValueOffsetY;
    // Placed as at start-up: with clients connected the heads stay put.
    uint32_t clients = proxy.clientCount;
    proxy.clientCount = 0;
    ASSERT_EQ(setXHeadValues(nullptr, h, mask, &v), nullptr);
    proxy.clientCount = clients;
  }
  void sizeScreen(XScreen *s) {
    XScreenValues v{};
    v.mask = screenValueWidth | screenValueHeight;
    uint32_t clients = proxy.clientCount;
    proxy.clientCount = 0;
    ASSERT_EQ(setXScreenValues(s, &v), nullptr);
    proxy.clientCount = clients;
    // The root window as start-up makes it, of the screen's size, in the
    // proxy's own slot.
    if (ClientResources *own = getClientResources(0); own && own->bucketCount == 0)
      InitClientResources(0);
    ASSERT_NE(createRootWindowRecord(s, s->rootWindow), nullptr);
    roots.push_back(s->rootWindow);
  }
  // The default configuration: two heads side by side on one meta screen.
  void twoHeads(uint32_t direction = 3) {
    screen = newScreen(0x25);
    XHead *a = newHead(screen, ":1.0");
    XHead *b = newHead(screen, ":1.1");
    place(a, 0, nullptr);
    place(b, direction, a);
    sizeScreen(screen);
  }

  // Runs a request through the dispatch table as the decoder would.
  std::vector<uint8_t> request(std::vector<uint8_t> bytes) {
    storeField<uint16_t>(bytes.data() + 2, static_cast<uint16_t>(bytes.size() / 4));
    dispatchXRequest(client, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return take();
  }
  // Hands a server's reply to the reply row of `key` as the decoder would,
  // matched to the client's `sequence`.
  void answer(std::vector<uint8_t> &reply, uint16_t key, uint16_t sequence) {
    storeField<uint16_t>(reply.data() + 2, sequence);
    XResponseCall call{client, &connection, nullptr, nullptr, findXRequestRow(key), nullptr,
                       reply.data(), static_cast<uint32_t>(reply.size()), sequence};
    xDispatch->replyHandlers[key](call);
  }
  std::vector<uint8_t> take() {
    std::vector<uint8_t> out;
    uint8_t chunk[65536];
    // Written and read in turns, as a large reply does not fit the socket.
    for (int idle = 0; idle < 3;) {
      flushXClientResponses(client, 1);
      ssize_t n = read(peer, chunk, sizeof chunk);
      if (n > 0) {
        out.insert(out.end(), chunk, chunk + n);
        idle = 0;
      } else {
        ++idle;
      }
    }
    return out;
  }
};

uint32_t u32(const std::vector<uint8_t> &m, size_t at) { return loadField<uint32_t>(m.data() + at); }
uint16_t u16(const std::vector<uint8_t> &m, size_t at) { return loadField<uint16_t>(m.data() + at); }

std::vector<uint8_t> le32(std::vector<uint8_t> head, std::vector<uint32_t> words) {
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i)
      head.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return head;
}

// "WxH @ X,Y" of every QueryScreens entry.
std::string screensOf(const std::vector<uint8_t> &reply) {
  std::string text;
  for (uint32_t i = 0; i < u32(reply, 8) && 32 + 8 * i + 8 <= reply.size(); ++i) {
    size_t e = 32 + 8 * i;
    text += (text.empty() ? "" : "; ") + std::to_string(u16(reply, e + 4)) + "x" +
            std::to_string(u16(reply, e + 6)) + " @ " +
            std::to_string(static_cast<int16_t>(u16(reply, e))) + "," +
            std::to_string(static_cast<int16_t>(u16(reply, e + 2)));
  }
  return text;
}

} // namespace

TEST_F(Modules, XineramaShowsTheDefaultTwoHeads) {
  twoHeads();
  std::vector<uint8_t> reply = request({128, 5, 0, 0});
  ASSERT_EQ(reply.size(), 48u);
  EXPECT_EQ(reply[0], 1);
  EXPECT_EQ(u16(reply, 2), client->requestCount & 0xffff);
  EXPECT_EQ(u32(reply, 4), 4u);
  EXPECT_EQ(screensOf(reply), "1024x768 @ 0,0; 1024x768 @ 1024,0");

  reply = request({128, 0, 0, 0, 1, 1, 0, 0});
  ASSERT_EQ(reply.size(), 32u);
  EXPECT_EQ(u16(reply, 8), 1);
  EXPECT_EQ(u16(reply, 10), 1);
  EXPECT_EQ(request({128, 4, 0, 0})[8], 1); // IsActive: heads differ from the screen
  EXPECT_EQ(request(le32({128, 1, 0, 0}, {0x25}))[1], 1);  // GetState
  EXPECT_EQ(request(le32({128, 2, 0, 0}, {0x25}))[1], 2);  // GetScreenCount
  EXPECT_EQ(request(le32({128, 2, 0, 0}, {0x999}))[1], 2); // unknown window: all heads
  reply = request(le32({128, 3, 0, 0}, {0x25, 1}));
  EXPECT_EQ(u32(reply, 8), 1024u);
  EXPECT_EQ(u32(reply, 12), 768u);

  // Errors: a head number equal to the count, an unknown window, and the
  // lengths request 4 does not have.
  reply = request(le32({128, 3, 0, 0}, {0x25, 2}));
  ASSERT_EQ(reply.size(), 32u);
  EXPECT_EQ(reply[0], 0);
  EXPECT_EQ(reply[1], BadValue);
  EXPECT_EQ(u32(reply, 4), 2u);
  reply = request(le32({128, 1, 0, 0}, {0x999}));
  EXPECT_EQ(reply[1], BadWindow);
  EXPECT_EQ(u32(reply, 4), 0x999u);
  reply = request(le32({128, 4, 0, 0}, {0x25, 0}));
  EXPECT_EQ(reply[1], BadLength);
  EXPECT_EQ(u32(reply, 4), 12u);
  EXPECT_EQ(request({128, 1, 0, 0})[1], BadLength);
}

TEST_F(Modules, XineramaHeadLayoutOfAWindow) {
  twoHeads();
  std::vector<uint8_t> reply = request(le32({128, 4, 0, 0}, {0x25}));
  ASSERT_EQ(reply.size(), 460u);
  EXPECT_EQ(u32(reply, 4), 107u);
  EXPECT_EQ(u32(reply, 8), 0x25u);
  auto entry = [&](uint32_t i) {
    std::vector<uint32_t> words;
    for (uint32_t w = 0; w < 7; ++w)
      words.push_back(u32(reply, 12 + 28 * i + 4 * w));
    return words;
  };
  EXPECT_EQ(entry(0), (std::vector<uint32_t>{0x25, 0, 0, 0, 0, 1024, 768}));
  EXPECT_EQ(entry(1), (std::vector<uint32_t>{0x25, 1024, 0, 0, 0, 1024, 768}));
  EXPECT_EQ(entry(2), std::vector<uint32_t>(7, 0));
}

TEST_F(Modules, XineramaOrderAndPlacementNorthOf) {
  // The second head placed below the first (the first north of it).
  twoHeads(5);
  EXPECT_EQ(screensOf(request({128, 5, 0, 0})), "1024x768 @ 0,0; 1024x768 @ 0,768");
  setenv("XineramaOrdering", "REVERSE", 1);
  EXPECT_EQ(screensOf(request({128, 5, 0, 0})), "1024x768 @ 0,768; 1024x768 @ 0,0");
  EXPECT_EQ(findXHeadByXineramaNumber(screen, 0), heads[1]);
  std::vector<uint8_t> size = request(le32({128, 3, 0, 0}, {0x25, 0}));
  EXPECT_EQ(u32(size, 8), 1024u);
  setenv("XineramaOrdering", "forwards", 1);
  EXPECT_EQ(findXHeadByXineramaNumber(screen, 0), heads[0]);
  EXPECT_EQ(findXHeadByXineramaNumber(nullptr, 2), nullptr);
}

TEST_F(Modules, XineramaOverMetaScreensAndInactiveScreens) {
  // Two meta screens of two heads: four entries, each screen's in its order.
  twoHeads();
  XScreen *second = newScreen(0x45);
  XHead *c = newHead(second, ":1.2");
  XHead *d = newHead(second, ":1.3");
  place(c, 0, nullptr);
  place(d, 5, c);
  sizeScreen(second);
  setenv("XineramaOrdering", "reverse", 1);
  EXPECT_EQ(screensOf(request({128, 5, 0, 0})),
            "1024x768 @ 1024,0; 1024x768 @ 0,0; 1024x768 @ 0,768; 1024x768 @ 0,0");
  EXPECT_EQ(findXHeadByXineramaNumber(nullptr, 2), d);
  EXPECT_EQ(getXineramaHeads(nullptr), 4u);
  EXPECT_EQ(request(le32({128, 2, 0, 0}, {0x45}))[1], 2);
  // A meta screen whose one head covers it is inactive.
  XScreen *single = newScreen(0x65);
  newHead(single, ":1.4");
  sizeScreen(single);
  EXPECT_FALSE(isXineramaActive(single));
  EXPECT_EQ(request(le32({128, 1, 0, 0}, {0x65}))[1], 0);
  EXPECT_EQ(request(le32({128, 2, 0, 0}, {0x65}))[1], 1);
}

TEST_F(Modules, XineramaRepliesAreSwappedForAClientOfTheOtherOrder) {
  twoHeads();
  client->decoder.swapped = 1;
  std::vector<uint8_t> bytes = {128, 3, 0, 3, 0, 0, 0, 0x25, 0, 0, 0, 1}; // big-endian
  dispatchXRequest(client, bytes.data(), 12);
  std::vector<uint8_t> reply = take();
  ASSERT_EQ(reply.size(), 32u);
  EXPECT_EQ(swapCard32(u32(reply, 8)), 1024u);
  EXPECT_EQ(swapCard32(u32(reply, 12)), 768u);
  bytes = {128, 4, 0, 2, 0, 0, 0, 0x25};
  dispatchXRequest(client, bytes.data(), 8);
  reply = take();
  ASSERT_EQ(reply.size(), 460u);
  EXPECT_EQ(swapCard32(u32(reply, 4)), 107u);
  EXPECT_EQ(swapCard32(u32(reply, 12 + 28 + 4)), 1024u); // second head's x
  bytes = {128, 5, 0, 1};
  dispatchXRequest(client, bytes.data(), 4);
  reply = take();
  ASSERT_EQ(reply.size(), 48u);
  EXPECT_EQ(swapCard16(u16(reply, 32 + 8)), 1024); // second entry's x
  EXPECT_EQ(swapCard16(u16(reply, 32 + 12)), 1024); // its width
}

TEST_F(Modules, BigReqEnableIsForwardedAndLetsTheNextRequestBeBig) {
  std::vector<uint8_t> out = request({133, 0, 0, 0});
  EXPECT_TRUE(out.empty()); // the server answers
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0], (std::vector<uint8_t>{133, 0, 1, 0}));
  EXPECT_TRUE(client->bigRequests);

  // The next request may come in the big form before the reply is back:
  // XC-MISC GetXIDRange with length 0 and a 32-bit length of 2 units.
  const uint8_t big[8] = {136, 1, 0, 0, 2, 0, 0, 0};
  client->decoder.need = 4; // past the set-up
  addBytesToBuffer(big, sizeof big, &client->input);
  ASSERT_EQ(decodeXRequests(client, &client->decoder, &client->input), nullptr);
  out = take();
  ASSERT_EQ(out.size(), 32u);
  EXPECT_EQ(out[0], 1); // a reply, not BadLength

  // The reply lowers the proxy's limit to a smaller server's, and tells the
  // client no more than the proxy takes.
  struct Case {
    uint32_t serverUnits;
    uint32_t limitBefore, limitAfter, unitsToClient;
  } cases[] = {
      {0x100000, 0xffffffff, 0x400000, 0x100000},
      {0x200000, 0x400000, 0x400000, 0x100000},  // larger: nothing changes but the cap
      {0x80000000, 0xffffffff, 0xffffffff, xBigRequestLimit / 4}, // 8 GiB: no 32-bit wrap
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.serverUnits);
    displayContext->maxBigRequestSize = c.limitBefore;
    std::vector<uint8_t> reply = le32({1, 0, 9, 9, 0, 0, 0, 0}, {c.serverUnits, 0, 0, 0, 0, 0});
    answer(reply, xRequestKey(133, 0), 1);
    EXPECT_EQ(displayContext->maxBigRequestSize, c.limitAfter);
    out = take();
    ASSERT_EQ(out.size(), 32u);
    EXPECT_EQ(u16(out, 2), 1);
    EXPECT_EQ(u32(out, 8), c.unitsToClient);
  }
}

TEST_F(Modules, BigReqEnableErrorsLeaveTheFlagClear) {
  std::vector<uint8_t> out = request({133, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(out.size(), 32u);
  EXPECT_EQ(out[1], BadLength);
  EXPECT_EQ(u32(out, 4), 8u);
  writerFull = true;
  out = request({133, 0, 0, 0});
  ASSERT_EQ(out.size(), 32u);
  EXPECT_EQ(out[1], BadAlloc);
  EXPECT_EQ(u32(out, 4), 0u);
  EXPECT_FALSE(client->bigRequests);
  EXPECT_TRUE(forwarded.empty());
}

TEST_F(Modules, XCMiscAnswersFromTheProxysResourceTable) {
  uint32_t base = client->number << 21;
  // A fresh client: its whole range.
  std::vector<uint8_t> reply = request({136, 1, 0, 0});
  ASSERT_EQ(reply.size(), 32u);
  EXPECT_EQ(u16(reply, 2), client->requestCount & 0xffff);
  EXPECT_EQ(u32(reply, 8), base);
  EXPECT_EQ(u32(reply, 12), 0x200000u);
  EXPECT_TRUE(forwarded.empty()); // never asked of the server

  // Ids in use narrow the range and are skipped by the list.
  static int record;
  ASSERT_TRUE(AddResource(base + 1, resourceExtensionObject, &record));
  ASSERT_TRUE(AddResource(base + 3, resourceExtensionObject, &record));
  reply = request({136, 1, 0, 0});
  EXPECT_EQ(u32(reply, 8), base + 4);
  EXPECT_EQ(u32(reply, 12), 0x200000u - 4);
  reply = request(le32({136, 2, 0, 0}, {4}));
  ASSERT_EQ(reply.size(), 48u);
  EXPECT_EQ(u32(reply, 4), 4u);
  EXPECT_EQ(u32(reply, 8), 4u);
  std::vector<uint32_t> ids;
  for (int i = 0; i < 4; ++i)
    ids.push_back(u32(reply, 32 + 4 * i));
  EXPECT_EQ(ids, (std::vector<uint32_t>{base, base + 2, base + 4, base + 5}));
  EXPECT_TRUE(forwarded.empty());
  // A huge count is capped, never allocated as asked.
  reply = request(le32({136, 2, 0, 0}, {0xffffffff}));
  EXPECT_EQ(u32(reply, 8), xcMiscMaxXIDList);
  EXPECT_EQ(reply.size(), 32u + 4u * xcMiscMaxXIDList);
  FreeResource(base + 1, 0);
  FreeResource(base + 3, 0);

  EXPECT_EQ(request({136, 2, 0, 0})[1], BadLength);
  EXPECT_EQ(request({136, 1, 0, 0, 0, 0, 0, 0})[1], BadLength);

  // GetVersion is forwarded; its reply carries the proxy's version.
  EXPECT_TRUE(request({136, 0, 0, 0, 1, 0, 1, 0}).empty());
  ASSERT_EQ(forwarded.size(), 1u);
  std::vector<uint8_t> server = le32({1, 0, 9, 0, 0, 0, 0, 0}, {0x00070003, 0, 0, 0, 0, 0});
  answer(server, xRequestKey(136, 0), 5);
  reply = take();
  ASSERT_EQ(reply.size(), 32u);
  EXPECT_EQ(u16(reply, 2), 5);
  EXPECT_EQ(u16(reply, 8), 1);
  EXPECT_EQ(u16(reply, 10), 1);
}

// ---- Power management and screen savers of the server as a whole ----

namespace {

constexpr uint8_t dpmsMajor = 150, fbpmMajor = 151, sgiMajor = 152, sgiFirstEvent = 90, allPlanesMajor = 153;

class PowerModules : public Modules {
protected:
  void SetUp() override {
    extraServerExtensions = {{"DPMS", dpmsMajor, 0, 0},
                             {"FBPM", fbpmMajor, 0, 0},
                             {"SCREEN-SAVER", sgiMajor, sgiFirstEvent, 0},
                             {"SUN_ALLPLANES", allPlanesMajor, 0, 0}};
    Modules::SetUp();
  }
  void TearDown() override {
    Modules::TearDown();
    extraServerExtensions.clear();
  }
  // A request of 16-bit words after its header, in the client's order.
  std::vector<uint8_t> build(uint8_t major, uint8_t minor, std::vector<uint16_t> words, bool swapped) {
    std::vector<uint8_t> r = {major, minor, 0, 0};
    for (uint16_t w : words) {
      uint16_t v = swapped ? swapCard16(w) : w;
      r.push_back(static_cast<uint8_t>(v));
      r.push_back(static_cast<uint8_t>(v >> 8));
    }
    r.resize((r.size() + 3) / 4 * 4);
    uint16_t units = static_cast<uint16_t>(r.size() / 4);
    storeField<uint16_t>(r.data() + 2, swapped ? swapCard16(units) : units);
    return r;
  }
  // What the client gets for the request; the server's copy, when one was
  // written, in `copy`.
  std::vector<uint8_t> send(std::vector<uint8_t> bytes, std::vector<uint8_t> *copy = nullptr) {
    size_t before = forwarded.size();
    dispatchXRequest(client, bytes.data(), static_cast<uint32_t>(bytes.size()));
    if (copy) {
      copy->clear();
      if (forwarded.size() == before + 1)
        copy->assign(writerRoom, writerRoom + forwarded.back().size());
      EXPECT_LE(forwarded.size(), before + 1) << "more than one copy";
    }
    return take();
  }
};

} // namespace

TEST_F(PowerModules, RequestsGoOnceAsTheyCameInEitherOrder) {
  struct Case {
    uint8_t major, minor;
    std::vector<uint16_t> words;
  } cases[] = {
      {dpmsMajor, 0, {1, 1}},          {dpmsMajor, 1, {}},     {dpmsMajor, 2, {}},
      {dpmsMajor, 3, {60, 120, 180, 0}}, {dpmsMajor, 4, {}},    {dpmsMajor, 5, {}},
      {dpmsMajor, 6, {3, 0}},          {dpmsMajor, 7, {}},     {fbpmMajor, 0, {1, 1}},
      {fbpmMajor, 1, {}},              {fbpmMajor, 4, {2, 0}}, {fbpmMajor, 5, {}},
      {fbpmMajor, 6, {1, 0}},          {fbpmMajor, 7, {}},
  };
  for (bool swapped : {false, true}) {
    client->decoder.swapped = swapped;
    for (const Case &c : cases) {
      SCOPED_TRACE(std::to_string(c.major) + "/" + std::to_string(c.minor) + (swapped ? " swapped" : ""));
      std::vector<uint8_t> copy;
      EXPECT_TRUE(send(build(c.major, c.minor, c.words, swapped), &copy).empty());
      EXPECT_EQ(copy, build(c.major, c.minor, c.words, false));
    }
    // SgiScreenSaverQueryVersion's versions are bytes.
    std::vector<uint8_t> copy;
    std::vector<uint8_t> query = {sgiMajor, 0, 0, 0, 1, 0, 0, 0};
    query[swapped ? 3 : 2] = 2;
    EXPECT_TRUE(send(query, &copy).empty());
    EXPECT_EQ(copy, (std::vector<uint8_t>{sgiMajor, 0, 2, 0, 1, 0, 0, 0}));
  }
}

TEST_F(PowerModules, WrongLengthsAndMinorsNotServedAreRefusedUnforwarded) {
  struct Case {
    const char *name;
    uint8_t major, minor;
    std::vector<uint16_t> words;
    uint8_t error;
    uint32_t value; // of a BadLength
  } cases[] = {
      {"DPMSSetTimeouts of 8 bytes", dpmsMajor, 3, {60, 120}, BadLength, 8},
      {"DPMSGetVersion of 4 bytes", dpmsMajor, 0, {}, BadLength, 4},
      {"DPMSCapable of 8 bytes", dpmsMajor, 1, {0, 0}, BadLength, 8},
      {"DPMSSelectInput, of a later version", dpmsMajor, 8, {1, 0}, BadRequest, 8},
      {"FBPM minor 2", fbpmMajor, 2, {}, BadRequest, 2},
      {"FBPM minor 3", fbpmMajor, 3, {}, BadRequest, 3},
      {"FBPMEnable of 4 bytes", fbpmMajor, 4, {}, BadLength, 4},
      {"SgiScreenSaverEnable of 4 bytes", sgiMajor, 1, {}, BadLength, 4},
      {"SgiScreenSaverQueryVersion of 12 bytes", sgiMajor, 0, {1, 0, 0, 0}, BadLength, 12},
      {"SCREEN-SAVER minor 3", sgiMajor, 3, {}, BadRequest, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> copy;
    std::vector<uint8_t> got = send(build(c.major, c.minor, c.words, false), &copy);
    EXPECT_TRUE(copy.empty());
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(got[1], c.error);
    if (c.error == BadLength) {
      EXPECT_EQ(u32(got, 4), c.value);
    }
    EXPECT_EQ(u16(got, 8), c.minor);
    EXPECT_EQ(got[10], c.major);
  }
}

TEST_F(PowerModules, VersionsAreTheProxysAndScreenSaverKeepsALowerOne) {
  struct Case {
    const char *name;
    uint8_t major, minor;
    uint16_t serverMajor, serverMinor, wantMajor, wantMinor;
  } cases[] = {
      {"DPMS of 1.2", dpmsMajor, 0, 1, 2, 1, 1},
      {"DPMS of 1.0", dpmsMajor, 0, 1, 0, 1, 1},
      {"FBPM of 2.0", fbpmMajor, 0, 2, 0, 1, 1},
      {"SCREEN-SAVER of 1.2", sgiMajor, 0, 1, 2, 1, 0},
      {"SCREEN-SAVER of 0.9", sgiMajor, 0, 0, 9, 0, 9},
  };
  for (bool swapped : {false, true}) {
    client->decoder.swapped = swapped;
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (swapped ? " swapped" : ""));
      std::vector<uint8_t> reply(32, 0);
      reply[0] = 1;
      storeField<uint16_t>(reply.data() + 8, c.serverMajor);
      storeField<uint16_t>(reply.data() + 10, c.serverMinor);
      answer(reply, xRequestKey(c.major, c.minor), 7);
      std::vector<uint8_t> got = take();
      ASSERT_EQ(got.size(), 32u);
      auto order = [&](uint16_t v) { return swapped ? swapCard16(v) : v; };
      EXPECT_EQ(order(u16(got, 2)), 7);
      EXPECT_EQ(order(u16(got, 8)), c.wantMajor);
      EXPECT_EQ(order(u16(got, 10)), c.wantMinor);
    }
  }
}

TEST_F(PowerModules, RepliesComeBackInTheClientsOrder) {
  client->decoder.swapped = 1;
  // DPMSGetTimeouts: standby, suspend, off.
  std::vector<uint8_t> reply(32, 0);
  reply[0] = 1;
  storeField<uint16_t>(reply.data() + 8, 0x0102);
  storeField<uint16_t>(reply.data() + 10, 0x0304);
  storeField<uint16_t>(reply.data() + 12, 0x0506);
  answer(reply, xRequestKey(dpmsMajor, 2), 3);
  std::vector<uint8_t> got = take();
  ASSERT_EQ(got.size(), 32u);
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 8, got.begin() + 14),
            (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  // FBPMInfo: the power level.
  reply.assign(32, 0);
  reply[0] = 1;
  storeField<uint16_t>(reply.data() + 8, 0x0203);
  reply[10] = 1;
  answer(reply, xRequestKey(fbpmMajor, 7), 4);
  got = take();
  ASSERT_EQ(got.size(), 32u);
  EXPECT_EQ(got[8], 2);
  EXPECT_EQ(got[9], 3);
  EXPECT_EQ(got[10], 1);
}

TEST_F(PowerModules, ScreenSaverEnableNamesTheFirstHeadsServerScreen) {
  twoHeads();
  heads[0]->serverScreen = 0;
  heads[1]->serverScreen = 1;
  for (bool swapped : {false, true}) {
    client->decoder.swapped = swapped;
    for (uint8_t minor : {1, 2}) {
      SCOPED_TRACE(std::to_string(minor) + (swapped ? " swapped" : ""));
      std::vector<uint8_t> copy;
      // The client asks for its screen 1.
      EXPECT_TRUE(send(build(sgiMajor, minor, swapped ? std::vector<uint16_t>{0, 1}
                                                      : std::vector<uint16_t>{1, 0},
                             swapped),
                       &copy)
                      .empty());
      ASSERT_EQ(copy.size(), 8u);
      EXPECT_EQ(u32(copy, 4), 0u);
    }
  }
}

TEST_F(PowerModules, ScreenSaverEventsNameTheMetaScreensRoot) {
  twoHeads();
  heads[0]->serverRoot = 0x9f6;
  heads[1]->serverRoot = 0x9f8;
  server.masterDisplay = nullptr; // the fake one has no ids to tell apart
  for (uint8_t type : {sgiFirstEvent, static_cast<uint8_t>(sgiFirstEvent + 1)})
    for (bool sent : {false, true}) {
      SCOPED_TRACE(std::to_string(type) + (sent ? " sent" : ""));
      std::vector<uint8_t> event(32, 0);
      event[0] = static_cast<uint8_t>(type | (sent ? 0x80 : 0));
      storeField<uint32_t>(event.data() + 4, 0x9f8);
      storeField<uint32_t>(event.data() + 8, 0x1234);
      XResponseCall call{client, &connection, &server, nullptr, nullptr, nullptr,
                         event.data(), 32, 5};
      ASSERT_NE(xDispatch->eventHandlers[type], nullptr);
      xDispatch->eventHandlers[type](call);
      std::vector<uint8_t> got = take();
      ASSERT_EQ(got.size(), 32u);
      EXPECT_EQ(u32(got, 4), sent ? 0x9f8u : screen->rootWindow);
      EXPECT_EQ(u32(got, 8), 0x1234u);
    }
}

namespace {

std::vector<uint8_t> words16(std::vector<uint8_t> head, std::vector<int16_t> words) {
  for (int16_t w : words) {
    head.push_back(static_cast<uint8_t>(w));
    head.push_back(static_cast<uint8_t>(static_cast<uint16_t>(w) >> 8));
  }
  return head;
}

std::vector<int16_t> words16Of(const std::vector<uint8_t> &m, size_t from) {
  std::vector<int16_t> w;
  for (size_t at = from; at + 2 <= m.size(); at += 2)
    w.push_back(static_cast<int16_t>(u16(m, at)));
  return w;
}

} // namespace

TEST_F(PowerModules, AllPlanesDrawsOnEachHeadsRootAtTheWindowsPlace) {
  twoHeads();
  // The client's ids are known on the heads' server: its window may be named.
  for (XHead *head : heads)
    resourceTransSet(client->number, head, 0x400000);
  heads[0]->serverRoot = 0x9f6;
  heads[1]->serverRoot = 0x9f8;
  const uint32_t id = client->number << 21 | 5;
  XWindow *window = CreateWindow(id, findXWindow(screen->rootWindow), 1300, 50, 100, 80, 0, InputOutput, 24,
                                 client);
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(AddResource(id, resourceWindow, window));
  int16_t second = static_cast<int16_t>(heads[1]->logicalRect.x);
  struct Case {
    const char *name;
    std::vector<uint8_t> request;
    std::vector<int16_t> secondHead; // the items on the second head's root
    size_t itemsAt;
  } cases[] = {
      {"points in previous mode", words16(le32({allPlanesMajor, 1, 0, 0}, {id, 1}), {10, 10, 5, -3, 1, 1}),
       {static_cast<int16_t>(1310 - second), 60, 5, -3, 1, 1}, 12},
      {"lines in origin mode", words16(le32({allPlanesMajor, 2, 0, 0}, {id, 0}), {0, 0, 20, 30}),
       {static_cast<int16_t>(1300 - second), 50, static_cast<int16_t>(1320 - second), 80},
       12},
      {"segments", words16(le32({allPlanesMajor, 3, 0, 0}, {id}), {1, 2, 3, 4}),
       {static_cast<int16_t>(1301 - second), 52, static_cast<int16_t>(1303 - second), 54}, 8},
      {"filled rectangles keep their size", words16(le32({allPlanesMajor, 5, 0, 0}, {id}), {2, 3, 20, 10}),
       {static_cast<int16_t>(1302 - second), 53, 20, 10}, 8},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    forwarded.clear();
    std::vector<uint8_t> got = request(c.request);
    EXPECT_TRUE(got.empty());
    ASSERT_EQ(forwarded.size(), 2u);
    // The room holds the last copy, the second head's.
    std::vector<uint8_t> last(writerRoom, writerRoom + forwarded[1].size());
    EXPECT_EQ(u32(last, 4), 0x9f8u);
    EXPECT_EQ(words16Of(last, c.itemsAt), c.secondHead);
  }
  // A head that draws only what it shows gets nothing of a window elsewhere.
  heads[0]->optimizedDraw = 1;
  forwarded.clear();
  request(words16(le32({allPlanesMajor, 5, 0, 0}, {id}), {2, 3, 20, 10}));
  EXPECT_EQ(forwarded.size(), 1u);
  heads[0]->optimizedDraw = 0;
  // A segment list that is not whole segments is BadLength, unforwarded.
  forwarded.clear();
  std::vector<uint8_t> got = request(words16(le32({allPlanesMajor, 3, 0, 0}, {id}), {1, 2}));
  ASSERT_EQ(got.size(), 32u);
  EXPECT_EQ(got[1], BadLength);
  EXPECT_TRUE(forwarded.empty());
  FreeResource(id, 0);
}
