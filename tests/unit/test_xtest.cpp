// How the registry offers XTEST: under the server's codes when the server
// has it, otherwise only once fake input has started on the master display,
// and then in the mode the XTEST handlers read.
#include <gtest/gtest.h>

#include "Proxy/config/settings.h"
#include "Proxy/model/context.h"
#include "Proxy/model/xserver.h"
#include "Proxy/requests/requests.h"
#include "Proxy/registry/xext.h"
#include "Xext/xtest.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int serverXTestMajor = 132;
bool serverHasXTest;
int starts;
const char *startError;

char **listNames(Word, int *count) {
  *count = serverHasXTest ? 2 : 1;
  char **names = static_cast<char **>(calloc(3, sizeof(char *)));
  names[0] = strdup("BIG-REQUESTS");
  if (serverHasXTest)
    names[1] = strdup("XTEST");
  return names;
}

void freeNames(Word, char **names) {
  for (char **n = names; *n; ++n)
    free(*n);
  free(names);
}

bool codesOf(Word, const char *name, int *major, int *event, int *error) {
  *event = *error = 0;
  *major = strcmp(name, "XTEST") == 0 ? serverXTestMajor : 133;
  return true;
}

const char *sourceName(Word) { return ":99"; }

const XExtensionSource source = {listNames, freeNames, codesOf, sourceName, 0};

Error countStart(struct _XDisplay *) {
  ++starts;
  return startError;
}
Error fakeNothing(struct _XDisplay *, uint8_t, uint8_t) { return nullptr; }
uint64_t noDelay(struct _XDisplay *, uint32_t) { return 0; }
const XTestFakeInput countingInput = {countStart, fakeNothing, noDelay};

char displayByte;

class XTestRegistry : public ::testing::Test {
protected:
  Settings savedConfig{};
  XProxy savedProxy{};
  XServer server{};
  ExtensionChoice choice{};

  void SetUp() override {
    savedConfig = config;
    savedProxy = proxy;
    resetDisplayContext();
    setXExtensionSource(&source);
    setXTestFakeInput(&countingInput);
    server.masterDisplay = reinterpret_cast<struct _XDisplay *>(&displayByte);
    proxy.servers = &server;
    config.extensionChoices = nullptr;
    config.extensionChoiceCount = 0;
    starts = 0;
  }
  void TearDown() override {
    resetDisplayContext();
    config = savedConfig;
    proxy = savedProxy;
  }
};

} // namespace

TEST_F(XTestRegistry, ModeFollowsTheServerAndTheLibrary) {
  struct Case {
    const char *name;
    bool serverHas;
    const char *startError;
    bool deselected;
    bool offered;
    bool serverCodes;
    int starts;
    uint8_t fakeInput;
  } cases[] = {
      {"server's own", true, nullptr, false, true, true, 0, 0},
      {"through the library", false, nullptr, false, true, false, 1, 1},
      {"library cannot start", false, "No fake input", false, false, false, 1, 0},
      {"deselected", false, nullptr, true, false, false, 0, 0},
      {"deselected on the server", true, nullptr, true, false, false, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    serverHasXTest = c.serverHas;
    startError = c.startError;
    starts = 0;
    choice = {0, const_cast<char *>("xtest")};
    config.extensionChoices = c.deselected ? &choice : nullptr;
    config.extensionChoiceCount = c.deselected ? 1 : 0;
    ASSERT_EQ(xeInitExtensions(), nullptr);
    XExtensionRecord *r = xeFindExtensionByName("XTEST", 5);
    EXPECT_EQ(r != nullptr, c.offered);
    if (r) {
      if (c.serverCodes)
        EXPECT_EQ(r->majorOpcode, serverXTestMajor);
      else
        EXPECT_NE(r->majorOpcode, serverXTestMajor); // a free one of the proxy's
    }
    EXPECT_EQ(starts, c.starts);
    EXPECT_EQ(proxy.xtestOffered, c.fakeInput);
    // Removal at a reset ends the mode with the extension.
    xeRemoveExtensions();
    EXPECT_EQ(proxy.xtestOffered, 0);
    EXPECT_EQ(xeFindExtensionByName("XTEST", 5), nullptr);
  }
}
