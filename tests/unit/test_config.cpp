#include "Proxy/config/parser.h"
#include "Proxy/config/settings.h"

#include <X11/Xauth.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A directory of configuration files for one test, removed afterwards.
class ConfigFiles {
public:
  ConfigFiles() {
    char pattern[] = "/tmp/zelvo-config-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  ~ConfigFiles() {
    for (const std::string &f : files_)
      unlink(f.c_str());
    rmdir(dir_.c_str());
  }
  std::string write(const std::string &name, const std::string &text) {
    std::string path = dir_ + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    files_.push_back(path);
    return path;
  }

private:
  std::string dir_;
  std::vector<std::string> files_;
};

Error parseArgs(std::vector<std::string> args) {
  std::vector<char *> argv;
  for (std::string &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  return parseCommandLine(static_cast<int>(args.size()), argv.data(), 1);
}

// A command line and what it must leave in the settings.
struct SettingsCase {
  std::vector<std::string> args;
  std::function<void()> check;
};

void checkSettingsCase(SettingsCase &c) {
  std::string trace;
  for (const std::string &a : c.args)
    trace += "[" + a + "]";
  SCOPED_TRACE(trace);
  Error e = parseArgs(c.args);
  ASSERT_EQ(e, nullptr) << e;
  c.check();
}

// Parses `text` as the configuration file "main.conf".
Error parseText(ConfigFiles &files, const std::string &text, std::string *path = nullptr) {
  std::string p = files.write("main.conf", text);
  if (path)
    *path = p;
  return parseArgs({p});
}

std::string str(const char *text) { return text ? text : "(null)"; }

HeadConfig *head(uint32_t index) {
  HeadConfig *h = config.heads;
  while (h && index--)
    h = h->next;
  return h;
}

ConfigMetaScreen *metaScreen(uint32_t index) {
  ConfigMetaScreen *m = config.metaScreens;
  while (m && index--)
    m = m->next;
  return m;
}

std::string headNames() {
  std::string names;
  for (HeadConfig *h = config.heads; h; h = h->next)
    names += std::string(names.empty() ? "" : " ") + h->values.name + "@" + h->metaScreen->name;
  return names;
}

std::string extensionChoices() {
  std::string text;
  for (uint32_t i = 0; i < config.extensionChoiceCount; ++i)
    text += std::string(i ? " " : "") + (config.extensionChoices[i].enabled ? "+" : "-") +
            config.extensionChoices[i].name;
  return text;
}

class Config : public testing::Test {
protected:
  void TearDown() override { freeSettings(&config); }
  ConfigFiles files;
};

} // namespace

TEST(ConfigExpression, EvaluatesWith32BitArithmeticAndRefusesBadSyntax) {
  struct Case {
    const char *text;
    bool valid;
    int32_t value;
  } cases[] = {
      {"(2*(640+320))", true, 1920},
      {"(-10)", true, -10},
      {"(0x10 + 010 + 10)", true, 34},
      {"(7 - 2 - 1)", true, 4},
      {"(2+3*4)", true, 14},
      {"(1 2)", true, 12},
      {"(0 7)", true, 7},
      {"(08)", true, 8},
      {"(0XfF)", true, 255},
      {"(-7/2)", true, -3},
      {"(-7%2)", true, -1},
      {"(7%-2)", true, 1},
      {"(- -3)", true, 3},
      {"(2147483647+1)", true, INT32_MIN},
      {"(65536*65536)", true, 0},
      {"((0-2147483647-1)/-1)", true, INT32_MIN},
      {"((0-2147483647-1)%-1)", true, 0},
      {"(1/0)", false, 0},
      {"(5%0)", false, 0},
      {"(018)", false, 0},
      {"(0x)", false, 0},
      {"(0xg1)", false, 0},
      {"()", false, 0},
      {"(1+)", false, 0},
      {"(*2)", false, 0},
      {"(1+2", false, 0},
      {"(1+2))", false, 0},
      {"(12abc)", false, 0},
      {"(1)x", false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    Error e = reinterpret_cast<Error>(1);
    int32_t v = calculateExpression(c.text, &e);
    if (c.valid) {
      EXPECT_EQ(e, nullptr);
      EXPECT_EQ(v, c.value);
    } else {
      EXPECT_STREQ(e, "syntax error in arithmetic expression");
    }
  }
}

TEST(ConfigExpression, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  Error e;
  std::string deep(maxExpressionDepth + 5, '(');
  deep += "1" + std::string(maxExpressionDepth + 5, ')');
  calculateExpression(deep.c_str(), &e);
  EXPECT_STREQ(e, "syntax error in arithmetic expression");
  std::string signs = "(" + std::string(100000, '-') + "1)";
  calculateExpression(signs.c_str(), &e);
  EXPECT_STREQ(e, "syntax error in arithmetic expression");
  std::string fits = std::string(20, '(') + "3" + std::string(20, ')');
  EXPECT_EQ(calculateExpression(fits.c_str(), &e), 3);
  EXPECT_EQ(e, nullptr);
}

TEST_F(Config, EmptyConfigurationHasTheDefaults) {
  ASSERT_EQ(parseArgs({}), nullptr);
  EXPECT_EQ(str(config.connection), ":0");
  EXPECT_NE(config.logTarget, nullptr);
  EXPECT_EQ(config.logSwitches, 0u);
  EXPECT_EQ(config.priority, 0);
  EXPECT_GE(config.workerThreads, 1u);
  EXPECT_EQ(config.connectTimeout, 20000u);
  EXPECT_EQ(config.setupTimeout, 10000u);
  EXPECT_EQ(config.accessControl, 1u);
  EXPECT_EQ(config.authorization, nullptr);
  EXPECT_EQ(config.serverCommandCount, 0);
  EXPECT_EQ(str(config.serverAuthorization), str(XauFileName()));
  EXPECT_EQ(config.workarounds, 0u);
  EXPECT_EQ(config.vendorStringMode, 0u);
  EXPECT_EQ(config.releaseNumberMode, 0u);
  EXPECT_EQ(str(config.glxVendorString), "Vorlane");
  EXPECT_EQ(config.noReset, 0);
  EXPECT_EQ(config.fontPathChanges, fontPathForward);
  EXPECT_EQ(config.xdmcpMode, 0u);
  EXPECT_EQ(str(config.xdmcpHost), "localhost");
  EXPECT_EQ(config.xdmcpPort, 177u);
  EXPECT_EQ(extensionChoices(), "-XKEYBOARD -RANDR");
  EXPECT_EQ(config.comments, nullptr);

  // Two heads of the real server in one meta screen ".0".
  ASSERT_EQ(config.metaScreenCount, 1u);
  ConfigMetaScreen *m = metaScreen(0);
  EXPECT_EQ(str(m->name), ".0");
  EXPECT_EQ(m->values.name, m->name);
  EXPECT_EQ(m->values.mask, 0x10FFu);
  EXPECT_EQ(m->values.direction, 0u);
  EXPECT_EQ(m->values.relativeScreen, -1);
  EXPECT_EQ(m->next, nullptr);
  EXPECT_EQ(headNames(), ":1.0@.0 :1.1@.0");
  HeadConfig *a = head(0), *b = head(1);
  EXPECT_EQ(str(a->display), ":1.0");
  EXPECT_EQ(str(b->display), ":1.1");
  EXPECT_EQ(a->values.direction, 0u);
  EXPECT_EQ(a->reference, nullptr);
  EXPECT_EQ(a->referenceIndex, -1);
  EXPECT_EQ(b->values.direction, 3u);
  EXPECT_EQ(b->reference, a);
  EXPECT_EQ(b->referenceIndex, 0);
  EXPECT_EQ(b->index, 1u);
  for (HeadConfig *h : {a, b}) {
    EXPECT_EQ(h->values.mask & 0x3u, 0x3u);
    EXPECT_EQ(h->metaScreen, m);
    EXPECT_EQ(str(h->glLibraries), "libGL:libGL.so.1");
    EXPECT_EQ(h->values.borderWidth, -1);
    EXPECT_EQ(h->values.tags, 0x400000u);
    EXPECT_EQ(h->values.pointerScaleX, 1.0);
    EXPECT_EQ(h->values.pointerScaleY, 1.0);
    EXPECT_EQ(h->inProxyRenderer, 0u);
  }
}

TEST_F(Config, TopLevelStatementsSetTheirSettings) {
  setenv("ZELVO_TEST_VALUE", "from-env", 1);
  SettingsCase cases[] = {
      {{":2"}, [] { EXPECT_EQ(str(config.connection), ":2"); }},
      {{"CONNECTION", ":5"}, [] { EXPECT_EQ(str(config.connection), ":5"); }},
      {{"connectTimeout", "5"}, [] { EXPECT_EQ(config.connectTimeout, 5000u); }},
      {{"connectTimeout", "250 ms"}, [] { EXPECT_EQ(config.connectTimeout, 250u); }},
      {{"setupTimeout", "2"}, [] { EXPECT_EQ(config.setupTimeout, 2000u); }},
      {{"setupTimeout", "off"}, [] { EXPECT_EQ(config.setupTimeout, 0u); }},
      {{"accessControl", "off"}, [] { EXPECT_EQ(config.accessControl, 0u); }},
      {{"ACCESSCONTROL", "ON"}, [] { EXPECT_EQ(config.accessControl, 1u); }},
      {{"authorization", "/tmp/a", "authorization", "none"}, [] { EXPECT_EQ(config.authorization, nullptr); }},
      {{"authorization", "\"none\""}, [] { EXPECT_EQ(str(config.authorization), "none"); }},
      {{"serverAuthorization", "Own"}, [] { EXPECT_EQ(str(config.serverAuthorization), "own"); }},
      {{"serverAuthorization", "off"}, [] { EXPECT_EQ(config.serverAuthorization, nullptr); }},
      {{"serverAuthorization", "/x/auth"}, [] { EXPECT_EQ(str(config.serverAuthorization), "/x/auth"); }},
      {{"log", "syslog"}, [] { EXPECT_EQ(str(config.logTarget), "syslog"); }},
      {{"logDestination", "/tmp/x.html"}, [] { EXPECT_EQ(str(config.logTarget), "/tmp/x.html"); }},
      {{"nice", "0x10"}, [] { EXPECT_EQ(config.priority, 16); }},
      {{"nice", "010"}, [] { EXPECT_EQ(config.priority, 8); }},
      {{"nice", "12abc"}, [] { EXPECT_EQ(config.priority, 12); }},
      {{"nice", "-5"}, [] { EXPECT_EQ(config.priority, -5); }},
      {{"nice", "(2*3)"}, [] { EXPECT_EQ(config.priority, 6); }},
      {{"serverNice", "3"}, [] { EXPECT_EQ(config.serverPriority, 3); }},
      {{"numberOfThreads", "4"}, [] { EXPECT_EQ(config.workerThreads, 4u); }},
      {{"noReset", "on"}, [] { EXPECT_EQ(config.noReset, 1); }},
      {{"fontPathChanges", "Absorb"}, [] { EXPECT_EQ(config.fontPathChanges, fontPathAbsorb); }},
      {{"fontPathChanges", "refuse"}, [] { EXPECT_EQ(config.fontPathChanges, fontPathRefuse); }},
      {{"fontPathChanges", "refuse", "fontPathChanges", "forward"},
       [] { EXPECT_EQ(config.fontPathChanges, fontPathForward); }},
      {{"glxVendorString", "same"}, [] { EXPECT_EQ(config.glxVendorString, nullptr); }},
      {{"glxVendorString", "Mine"}, [] { EXPECT_EQ(str(config.glxVendorString), "Mine"); }},
      {{"vendorString", "same"}, [] { EXPECT_EQ(config.vendorStringMode, 1u); }},
      {{"vendorString", "My Vendor"},
       [] {
         EXPECT_EQ(config.vendorStringMode, 2u);
         EXPECT_EQ(str(config.vendorText), "My Vendor");
       }},
      {{"vendorString", "x", "vendorString", "\"none\""}, [] { EXPECT_EQ(config.vendorStringMode, 0u); }},
      {{"vendorReleaseNumber", "same"}, [] { EXPECT_EQ(config.releaseNumberMode, 1u); }},
      {{"vendorReleaseNumber", "none"}, [] { EXPECT_EQ(config.releaseNumberMode, 0u); }},
      {{"vendorReleaseNumber", "12000"},
       [] {
         EXPECT_EQ(config.releaseNumberMode, 2u);
         EXPECT_EQ(config.releaseNumber, 12000u);
       }},
      {{"xdmcpMode", "query", "once"},
       [] {
         EXPECT_EQ(config.xdmcpMode, 3u);
         EXPECT_EQ(config.xdmcpOnce, 1u);
       }},
      {{"xdmcpMode", "query", "once", "xdmcpMode", "off"},
       [] {
         EXPECT_EQ(config.xdmcpMode, 0u);
         EXPECT_EQ(config.xdmcpOnce, 0u);
       }},
      {{"xdmcpMode", "broadcast"}, [] { EXPECT_EQ(config.xdmcpMode, 1u); }},
      {{"xdmcpMode", "indirect"}, [] { EXPECT_EQ(config.xdmcpMode, 2u); }},
      {{"xdmcpHost", "dm", "xdmcpPort", "7177", "xdmcpDisplayClass", "C", "xdmcpDisplayID", "I",
        "xdmcpAuthorizationCookie", "K"},
       [] {
         EXPECT_EQ(str(config.xdmcpHost), "dm");
         EXPECT_EQ(config.xdmcpPort, 7177u);
         EXPECT_EQ(str(config.xdmcpDisplayClass), "C");
         EXPECT_EQ(str(config.xdmcpDisplayId), "I");
         EXPECT_EQ(str(config.xdmcpAuthorizationCookie), "K");
       }},
      {{"logTypes", "Errors", "steps"}, [] { EXPECT_EQ(config.logSwitches, 0x201u); }},
      {{"logTypes", "all", "-verbose"}, [] { EXPECT_EQ(config.logSwitches, 0x7EDu & ~0x280u); }},
      {{"logTypes", "verbose", "none"}, [] { EXPECT_EQ(config.logSwitches, 0u); }},
      {{"logtypes", "+XCLIENTS", "visuals", "AuthorizationDetails", "ExtensionDetails", "Hints"},
       [] { EXPECT_EQ(config.logSwitches, 0x100u | 0x40 | 0x8 | 0x4 | 0x80); }},
      {{"logTypes", "Errors", "steps", "screen", ":1.0"},
       [] {
         EXPECT_EQ(config.logSwitches, 0x201u);
         EXPECT_EQ(headNames(), ":1.0@.0");
       }},
      {{"workarounds", "ForgetBitGravity", "-ForgetBitGravity"}, [] { EXPECT_EQ(config.workarounds, 0u); }},
      {{"workaround", "ActiveDrawInWindow", "+NoNoXKB", "SelectScreenChangeEvents"},
       [] { EXPECT_EQ(config.workarounds, 0x1u | 0x4000 | 0x10000); }},
      {{"workarounds", "GLX13", "\"none\"", "MotionCompression"}, [] { EXPECT_EQ(config.workarounds, 0x8000u); }},
      {{"extensions", "none"}, [] { EXPECT_EQ(extensionChoices(), ""); }},
      {{"extensions", "none", "extensions", "GLX", "MIT-SHM"}, [] { EXPECT_EQ(extensionChoices(), "+GLX +MIT-SHM"); }},
      {{"extensions", "-XVideo"}, [] { EXPECT_EQ(extensionChoices(), "-XKEYBOARD -RANDR -XVideo"); }},
      {{"extensions", "+XKEYBOARD"}, [] { EXPECT_EQ(extensionChoices(), "-XKEYBOARD -RANDR +XKEYBOARD"); }},
      {{"serverCommand", "Xvfb", ":9", "-screen", "0", "640x480x24", "noReset", "(1+2)", "$ZELVO_TEST_VALUE"},
       [] {
         ASSERT_EQ(config.serverCommandCount, 8);
         EXPECT_EQ(str(config.serverCommand[0]), "Xvfb");
         EXPECT_EQ(str(config.serverCommand[5]), "noReset");
         EXPECT_EQ(str(config.serverCommand[6]), "(1+2)");
         EXPECT_EQ(str(config.serverCommand[7]), "from-env");
         EXPECT_EQ(config.serverCommand[8], nullptr);
         EXPECT_EQ(config.noReset, 0);
       }},
      {{"set", "ZELVO_TEST_SET", "hello", "log", "$ZELVO_TEST_SET"},
       [] { EXPECT_EQ(str(config.logTarget), "hello"); }},
      {{"log", "${ZELVO_TEST_VALUE}-x"}, [] { EXPECT_EQ(str(config.logTarget), "from-env-x"); }},
      {{"log", "\\$ZELVO_TEST_VALUE"}, [] { EXPECT_EQ(str(config.logTarget), "$ZELVO_TEST_VALUE"); }},
      {{"log", "a b"}, [] { EXPECT_EQ(str(config.logTarget), "a b"); }},
      {{"log", "say \"hi\" now"}, [] { EXPECT_EQ(str(config.logTarget), "say \"hi\" now"); }},
      {{"log", ""}, [] { EXPECT_EQ(str(config.logTarget), ""); }},
      {{"log", "\"x", "nice", "3"},
       [] {
         EXPECT_EQ(str(config.logTarget), "\"x");
         EXPECT_EQ(config.priority, 3);
       }},
      {{"log", "a\"b"}, [] { EXPECT_EQ(str(config.logTarget), "a\"b"); }},
      {{"log", "a b\\"}, [] { EXPECT_EQ(str(config.logTarget), "a b"); }},
      // The arguments form one line, so a comment argument ends it.
      {{"nice", "1", "#x", "nice", "2"}, [] { EXPECT_EQ(config.priority, 1); }},
      {{"#x", "nice", "2"},
       [] {
         EXPECT_EQ(config.priority, 0);
         EXPECT_EQ(str(config.comments), "#x nice 2 \n");
       }},
      {{"nice", "1", "stop", "nice", "2"}, [] { EXPECT_EQ(config.priority, 1); }},
      {{"connection", "screen"}, [] { EXPECT_EQ(str(config.connection), "screen"); }},
  };
  for (SettingsCase &c : cases)
    checkSettingsCase(c);
  unsetenv("ZELVO_TEST_VALUE");
  unsetenv("ZELVO_TEST_SET");
}

TEST_F(Config, ErrorsNameTheValueTheStatementAndThePosition) {
  std::string cl = " in command-line parameter, line 1";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"accessControl", "maybe"}, "Invalid value 'maybe' for statement accessControl"},
      {{"accessControl", "\"on\""}, "Invalid value 'on' for statement accessControl"},
      {{"noReset", "yes"}, "Invalid value 'yes' for statement noReset"},
      {{"fontPathChanges", "some"}, "Invalid value 'some' for statement fontPathChanges"},
      {{"connectTimeout", "soon"}, "Invalid value 'soon' for statement connectTimeout"},
      {{"nice", "high"}, "Invalid value 'high' for statement nice"},
      {{"serverNice", "x1"}, "Invalid value 'x1' for statement serverNice"},
      {{"numberOfThreads", "many"}, "Invalid value 'many' for statement numberOfThreads"},
      {{"numberOfThreads", "0"}, "Invalid value '0' for statement numberOfThreads"},
      {{"xdmcpPort", "70000"}, "Invalid value '70000' for statement xdmcpPort"},
      {{"vendorReleaseNumber", "new"}, "Invalid value 'new' for statement vendorReleaseNumber"},
      {{"log"}, "Invalid value '' for statement log"},
      {{"widht"}, "Syntax error or no configuration file 'widht'"},
      {{"selectionSync"}, "Syntax error or no configuration file 'selectionSync'"},
      {{"logTypes", "steps", "bogus"}, "Syntax error or no configuration file 'bogus'"},
      {{"extensions", "none", "GLX"}, "Syntax error or no configuration file 'GLX'"},
      {{"source", "/nonexistent/zelvo.conf"}, "Syntax error or no configuration file '/nonexistent/zelvo.conf'"},
      {{"log", "$ZELVO_NO_SUCH_VARIABLE"}, "Undefined variable 'ZELVO_NO_SUCH_VARIABLE'"},
      {{"log", std::string(1000, 'x') + "$ZELVO_BIG" + "$ZELVO_BIG"}, "Configuration statement too large"},
      {{"log", std::string(maxArgumentLength + 1, 'x')}, "Configuration statement too large"},
      {{"nice", "(1/0)"}, "syntax error in arithmetic expression"},
      {{"nice", "(1+2)x"}, "syntax error in arithmetic expression"},
      {{"set", "A=B", "c"}, "Invalid value 'A=B' for statement set"},
      {{"metaScreen", "m", "width", "wide"}, "Invalid value 'wide' for statement metaScreen width"},
      {{"metaScreen", "m", "height", "tall"}, "Invalid value 'tall' for statement metaScreen height"},
      {{"metaScreen", "m", "offsetX", "q"}, "Invalid value 'q' for statement metaScreen offsetX"},
      {{"metaScreen", "m", "widthMM", "q"}, "Invalid value 'q' for statement metaScreen widthMM"},
      {{"metaScreen", "m", "keepWindowsVisible", "q"}, "Invalid value 'q' for statement keepWindowsVisible"},
      {{"metaScreen", "m", "direction", "up-ish"}, "Invalid value 'up-ish' for statement direction"},
      {{"metaScreen", "m", "eastOf", "nowhere"}, "Unknown meta screen 'nowhere'"},
      // Meta screens meet side by side or one above the other, never at a corner.
      {{"metaScreen", "l", "metaScreen", "r", "northEastOf", "l"}, "Invalid value 'northEastOf' for statement metaScreen"},
      {{"metaScreen", "l", "metaScreen", "r", "SouthWestOf", "l"}, "Invalid value 'SouthWestOf' for statement metaScreen"},
      {{"metaScreen", "m", "direction", "NorthWest"}, "Invalid value 'NorthWest' for statement direction"},
      {{"metaScreen", "m", "direction", "southeast"}, "Invalid value 'southeast' for statement direction"},
      {{"screen", "a", "direction", "sideways"}, "Invalid value 'sideways' for statement direction"},
      {{"screen", "a", "offsetY", "q"}, "Invalid value 'q' for statement screen offsetY"},
      {{"screen", "a", "absoluteX", "q"}, "Invalid value 'q' for statement absoluteX"},
      {{"screen", "a", "initialY", "q"}, "Invalid value 'q' for statement screen initialY"},
      {{"screen", "a", "borderWidth", "q"}, "Invalid value 'q' for statement screen borderWidth"},
      {{"screen", "a", "displayGeometry", "huge"}, "Invalid value 'huge' for statement physical geometry"},
      {{"screen", "a", "displayGeometry", "10x10-5+0"}, "Invalid value '10x10-5+0' for statement physical geometry"},
      {{"screen", "a", "displayHeight", "q"}, "Invalid value 'q' for statement convert physicalHeight"},
      {{"screen", "a", "followPointerX", "q"}, "Invalid value 'q' for statement screen followPointerX"},
      {{"screen", "a", "followPointerMode", "hop"}, "Invalid value 'hop' for statement followPointerMode"},
      {{"screen", "a", "pointer", "wrapY", "maybe"}, "Invalid value 'maybe' for statement wrapY"},
      {{"screen", "a", "pointer", "zoom", "big"}, "Invalid value 'big' for statement zoom"},
      {{"screen", "a", "northOf", "c"}, "No screen 'c' in meta screen '.0'"},
      {{"metaScreen", "l", "metaScreen", "r", "screen", "a", "ofMetaScreen", "l", "screen", "b", "westOf", "a"},
       "No screen 'a' in meta screen 'r'"},
  };
  setenv("ZELVO_BIG", std::string(1600, 'y').c_str(), 1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1].substr(0, 40) : ""));
    Error e = parseArgs(c.args);
    ASSERT_NE(e, nullptr);
    // An error text is at most 1,023 characters; the long cases are cut.
    std::string expected = (c.message + cl).substr(0, 1023);
    EXPECT_EQ(std::string(e), expected);
  }
  unsetenv("ZELVO_BIG");
}

TEST_F(Config, FailedCompletionLeavesNoHalfMadeConfiguration) {
  ASSERT_NE(parseArgs({"authorization", "/a", "xdmcpHost", "h", "screen", "a", "northOf", "c"}), nullptr);
  EXPECT_EQ(config.heads, nullptr);
  EXPECT_EQ(config.metaScreens, nullptr);
  EXPECT_EQ(config.metaScreenCount, 0u);
  EXPECT_EQ(config.connection, nullptr);
  EXPECT_EQ(config.authorization, nullptr);
  EXPECT_EQ(config.xdmcpHost, nullptr);
}

TEST_F(Config, FileTextHasCommentsQuotesAndLines) {
  setenv("ZELVO_TEST_EXPR", "(1+2)", 1);
  std::string path;
  ASSERT_EQ(parseText(files,
                      "# settings comment\n"
                      "nice 4 # trailing comment, not kept\n"
                      "vendorString \"two\n"
                      "lines \\\"quoted\\\"\"\n"
                      "glxVendorString \"(1+2)\"\n"
                      "serverNice $ZELVO_TEST_EXPR\n"
                      "xdmcpPort (\n 100 +\n 1)\n"
                      "metaScreen m\n"
                      "# meta comment\n"
                      "screen :0.0\n"
                      "   # head comment\n"
                      "connectTimeout 1",
                      &path),
            nullptr);
  EXPECT_EQ(config.priority, 4);
  EXPECT_EQ(str(config.vendorText), "two\nlines \"quoted\"");
  EXPECT_EQ(str(config.glxVendorString), "(1+2)");
  EXPECT_EQ(config.serverPriority, 3);
  EXPECT_EQ(config.xdmcpPort, 101u);
  EXPECT_EQ(config.connectTimeout, 1000u);
  EXPECT_EQ(str(config.comments), "# settings comment\n");
  EXPECT_EQ(str(metaScreen(0)->comments), "# meta comment\n");
  EXPECT_EQ(str(head(0)->comments), "# head comment\n");
  unsetenv("ZELVO_TEST_EXPR");

  // The error's line follows quotes, expressions and trailing comments.
  struct Case {
    const char *text;
    int line;
  } cases[] = {
      {"nice 1 # note\nnice bad\n", 2},
      {"log \"a\nb\nc\" nice bad", 3},
      {"nice (1 +\n\n 2)\n\n nice bad", 5},
      {"\n\n# c\n\nnice bad", 5},
      {"nice\n\nbad", 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    Error e = parseText(files, c.text, &path);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e), "Invalid value 'bad' for statement nice in " + path + ", line " + std::to_string(c.line));
  }
}

TEST_F(Config, TextsThatEndInsideAWordEndCleanly) {
  for (const char *text : {"log \"open quote", "nice 1 # comment at the end", "# only a comment", "", "   \n\t  ",
                           "nice 1\n#"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseText(files, text), nullptr);
  }
  parseText(files, "log \"open quote");
  EXPECT_EQ(str(config.logTarget), "open quote");
  // An expression left open runs to the end and is then no expression.
  std::string path;
  Error e = parseText(files, "nice (1+2", &path);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e), "syntax error in arithmetic expression in " + path + ", line 1");
  // A file name of 1,024 characters or more is refused, not cut.
  e = parseText(files, "\nsource " + std::string(1024, 'a'), &path);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e).substr(0, 45), "Syntax error or no configuration file 'aaaaaa");
}

TEST_F(Config, SourceNestsFilesAndKeepsPositions) {
  std::string inner = files.write("inner.conf", "nice 7\nstop\nnice 8\n");
  std::string command = files.write("command.conf", "\nserverCommand Xvfb :3\n  -ac\n");
  ASSERT_EQ(parseText(files, "source " + inner + "\nserverNice 2\n" + command + "\nnoReset on\n"), nullptr);
  // `stop` ends only the included file; serverCommand takes its file's rest.
  EXPECT_EQ(config.priority, 7);
  EXPECT_EQ(config.serverPriority, 2);
  ASSERT_EQ(config.serverCommandCount, 3);
  EXPECT_EQ(str(config.serverCommand[2]), "-ac");
  EXPECT_EQ(config.noReset, 1);

  std::string bad = files.write("bad.conf", "\n\nnice high\n");
  std::string path;
  Error e = parseText(files, "nice 1\nsource " + bad + "\n", &path);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e), "Invalid value 'high' for statement nice in " + bad + ", line 3");
  e = parseText(files, "\nsource /nonexistent/x.conf\n", &path);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e), "Syntax error or no configuration file '/nonexistent/x.conf' in " + path + ", line 2");

  // After an included file the outer file's line goes on.
  e = parseText(files, "source " + inner + "\n\nnice bad\n", &path);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e), "Invalid value 'bad' for statement nice in " + path + ", line 3");
}

TEST_F(Config, CyclicSourceStopsAtTheRecursionLimit) {
  std::string self = files.write("self.conf", "");
  files.write("self.conf", "source " + self + "\n");
  Error e = parseArgs({self});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e),
            "Maximum recursion level reached (possible cyclic source command) in " + self + ", line 1");
}

TEST_F(Config, FilesMustHoldText) {
  std::string withNul = files.write("nul.conf", std::string("nice 1\n\0\n", 9));
  Error e = parseArgs({"nice", "2", withNul});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e), "No UTF-8 text in configuration file '" + withNul + "' in " + withNul + ", line 1");
  std::string control = files.write("control.conf", "nice \x01\n");
  EXPECT_NE(parseArgs({control}), nullptr);
  // Tabs, carriage returns and form feeds are white space.
  std::string blank = files.write("blank.conf", "nice\t3\r\n\f");
  EXPECT_EQ(parseArgs({blank}), nullptr);
  EXPECT_EQ(config.priority, 3);
  std::string empty = files.write("empty.conf", "");
  EXPECT_EQ(parseArgs({empty, "nice", "5"}), nullptr);
  EXPECT_EQ(config.priority, 5);
  char dir[] = "/tmp";
  e = parseArgs({dir});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e).rfind("Can't read file '/tmp': ", 0), 0u) << e;
}

TEST_F(Config, DashReadsStandardInput) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const char text[] = "nice 9\nlog piped\n";
  ASSERT_EQ(write(pipeFds[1], text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
  close(pipeFds[1]);
  int savedStdin = dup(0);
  dup2(pipeFds[0], 0);
  close(pipeFds[0]);
  Error e = parseArgs({"source", "-", "serverNice", "1"});
  dup2(savedStdin, 0);
  close(savedStdin);
  ASSERT_EQ(e, nullptr) << e;
  EXPECT_EQ(config.priority, 9);
  EXPECT_EQ(str(config.logTarget), "piped");
  EXPECT_EQ(config.serverPriority, 1);
}

TEST_F(Config, ScreenBlocksBuildHeadsAndMetaScreens) {
  SettingsCase cases[] = {
      {{"screen", ":0.0", "screen", ":0.1"},
       [] {
         EXPECT_EQ(headNames(), ":0.0@.0 :0.1@.0");
         EXPECT_EQ(config.metaScreenCount, 1u);
         EXPECT_EQ(head(0)->values.direction, 0u);
         EXPECT_EQ(head(1)->values.direction, 3u);
         EXPECT_EQ(head(1)->reference, head(0));
       }},
      {{"metaScreen", "left", "metaScreen", "right", "screen", ":0.0", "ofMetaScreen", "left", "screen", ":0.1"},
       [] {
         EXPECT_EQ(headNames(), ":0.0@left :0.1@right");
         EXPECT_EQ(metaScreen(0)->values.direction, 0u);
         EXPECT_EQ(metaScreen(1)->values.direction, 3u);
         EXPECT_EQ(metaScreen(1)->reference, metaScreen(0));
         EXPECT_EQ(metaScreen(1)->values.relativeScreen, 0);
         EXPECT_EQ(head(1)->metaScreenIndex, 1u);
         EXPECT_EQ(head(0)->values.direction, 0u);
         EXPECT_EQ(head(1)->values.direction, 0u); // first of its own meta screen
       }},
      {{"screen", "a", "display", ":0.0", "screen", "b", "display", ":0.1", "northOf", "a", "0", "10"},
       [] {
         HeadConfig *b = head(1);
         EXPECT_EQ(str(b->display), ":0.1");
         EXPECT_EQ(b->values.direction, 4u);
         EXPECT_EQ(b->reference, head(0));
         EXPECT_EQ(b->referenceIndex, 0);
         EXPECT_EQ(b->values.offsetX, 0);
         EXPECT_EQ(b->values.offsetY, 10);
         EXPECT_EQ(b->values.mask & 0x3Fu, 0x3Fu);
       }},
      {{"screen", "a", "screen", "b", "relativeTo", "A", "-0x10", "(2*4)", "direction", "southEast"},
       [] {
         HeadConfig *b = head(1);
         EXPECT_EQ(b->values.direction, 9u);
         EXPECT_EQ(b->reference, head(0));
         EXPECT_EQ(b->values.offsetX, -16);
         EXPECT_EQ(b->values.offsetY, 8);
       }},
      {{"screen", "a", "screen", "b", "westOf", "a", "5", "screen", "c"},
       [] {
         EXPECT_EQ(head(1)->values.offsetX, 5);
         EXPECT_EQ(head(1)->values.mask & 0x20u, 0u);
         EXPECT_EQ(headNames(), "a@.0 b@.0 c@.0");
         EXPECT_EQ(head(2)->reference, head(1));
       }},
      {{"screen", ":0.0", "delete"}, [] { EXPECT_EQ(headNames(), ":1.0@.0 :1.1@.0"); }},
      {{"screen", "a", "screen", "b", "screen", "A", "offsetX", "3"},
       [] {
         EXPECT_EQ(headNames(), "a@.0 b@.0");
         EXPECT_EQ(head(0)->values.offsetX, 0); // no reference: offsets dropped
       }},
      {{"screen", "a", "initialX", "100", "absoluteY", "0x20", "borderWidth", "3"},
       [] {
         XHeadValues &v = head(0)->values;
         EXPECT_EQ(v.logicalX, 100);
         EXPECT_EQ(v.logicalY, 32);
         EXPECT_EQ(v.borderWidth, 3);
         EXPECT_EQ(v.mask & (0x4000u | 0x8000 | 0x2000 | 0x4), 0x4000u | 0x8000 | 0x2000 | 0x4);
       }},
      {{"screen", ":0.0", "displayGeometry", "1024x768+0+0", "tags", "color", "-color", "glx"},
       [] {
         XHeadValues &v = head(0)->values;
         EXPECT_EQ(v.serverWidth, 1024);
         EXPECT_EQ(v.serverHeight, 768);
         EXPECT_EQ(v.mask & 0x1E00u, 0x1E00u);
         EXPECT_EQ(v.tags, 0x400000u | 0x40);
         EXPECT_EQ(head(0)->tags, v.tags);
         EXPECT_NE(v.mask & 0x80000u, 0u);
       }},
      {{"screen", "a", "displayGeometry", "800x600", "displayX", "5"},
       [] {
         XHeadValues &v = head(0)->values;
         EXPECT_EQ(v.serverX, 5);
         EXPECT_EQ(v.serverWidth, 800);
         EXPECT_EQ(v.mask & 0x1E00u, 0x1A00u);
       }},
      {{"screen", "a", "tags", "none", "anyScreen", "OpenGL", "optimizedDraw", "buggyRANDR"},
       [] { EXPECT_EQ(head(0)->values.tags, 0x10000000u | 0x40 | 0x20 | 0x20000000); }},
      {{"screen", ":0.0", "pointer", "wrapX", "on", "zoom", "1.5"},
       [] {
         XHeadValues &v = head(0)->values;
         EXPECT_EQ(v.wrapX, 1);
         EXPECT_EQ(v.wrapY, 0);
         EXPECT_EQ(v.pointerScaleX, 1.5);
         EXPECT_EQ(v.pointerScaleY, 1.5);
         EXPECT_EQ(v.mask & (0x2000000u | 0x10000000), 0x2000000u | 0x10000000);
       }},
      {{"screen", ":0.0", "vitrum", "off", "on", "libraryPath", "/opt/gl/libGL.so.1"},
       [] {
         EXPECT_EQ(head(0)->inProxyRenderer, 1u);
         EXPECT_EQ(str(head(0)->glLibraries), "/opt/gl/libGL.so.1");
       }},
      {{"screen", "a", "followPointerX", "100", "followPointerMode", "jump", "followPointerRestrict", "shift",
        "mod4", "followPointerY", "7"},
       [] {
         XHeadValues &v = head(0)->values;
         EXPECT_EQ(v.panStepX, 100u);
         EXPECT_EQ(v.panStepY, 7u);
         EXPECT_EQ(v.followFlags, 0x8000u | 0x1 | 0x40);
         EXPECT_EQ(v.mask & 0x1C0u, 0x1C0u);
       }},
      {{"screen", "a", "emulateVisuals", "PseudoColor:4", "PseudoColor8", "only", "emulateDoubleBuffer", "on"},
       [] {
         EXPECT_EQ(head(0)->emulatedVisuals, 0x2003);
         EXPECT_EQ(head(0)->emulateDoubleBuffer, 1);
       }},
      {{"metaScreen", "m", "width", "double", "height", "triple", "widthMM", "300", "heightMM", "200",
        "keepWindowsVisible", "20", "offsetX", "4"},
       [] {
         XScreenValues &v = metaScreen(0)->values;
         EXPECT_EQ(v.width, -10);
         EXPECT_EQ(v.height, -11);
         EXPECT_EQ(v.widthMM, 300);
         EXPECT_EQ(v.heightMM, 200);
         EXPECT_EQ(v.keepVisibleDistance, 20);
         EXPECT_EQ(v.mask, 0x10FFu | 0x400 | 0x800);
         EXPECT_EQ(v.offsetX, 0); // the first meta screen is placed absolutely
         EXPECT_EQ(headNames(), ":1.0@m :1.1@m");
       }},
      {{"metaScreen", "a", "metaScreen", "b", "\"belowOf\"", "a", "0", "-20"},
       [] {
         XScreenValues &v = metaScreen(1)->values;
         EXPECT_EQ(v.direction, 5u);
         EXPECT_EQ(v.offsetY, -20);
         EXPECT_EQ(metaScreen(1)->reference, metaScreen(0));
       }},
      {{"metaScreen", "a", "metaScreen", "gone", "delete", "screen", "x", "ofMetaScreen", "other"},
       [] {
         EXPECT_EQ(config.metaScreenCount, 2u);
         EXPECT_EQ(str(metaScreen(1)->name), "other");
         EXPECT_EQ(metaScreen(1)->index, 1u);
         EXPECT_EQ(headNames(), "x@other");
       }},
      {{"metaScreen", "m", "logTypes", "steps"},
       [] {
         EXPECT_EQ(config.logSwitches, 0x200u);
         EXPECT_EQ(headNames(), ":1.0@m :1.1@m");
       }},
  };
  for (SettingsCase &c : cases)
    checkSettingsCase(c);
}

TEST_F(Config, ReferenceErrorsCarryThePositionOfTheirStatement) {
  std::string path;
  Error e = parseText(files, "screen a\n\n  screen b\n  northOf\n c\n", &path);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e), "No screen 'c' in meta screen '.0' in " + path + ", line 4");
  e = parseText(files, "metaScreen a\nmetaScreen b\n\nrelativeTo z\n", &path);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e), "Unknown meta screen 'z' in " + path + ", line 4");
}

TEST_F(Config, TooManyHeadsAreRefused) {
  std::vector<std::string> args;
  for (uint32_t i = 0; i <= maxConfiguredHeads; ++i)
    args.insert(args.end(), {"screen", "s" + std::to_string(i)});
  Error e = parseArgs(args);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(std::string(e).find("Too many screens configured"), std::string::npos) << e;
}

TEST_F(Config, DuplicatedHeadOwnsItsTexts) {
  ASSERT_EQ(parseArgs({"screen", "a", "ofMetaScreen", "m", "vitrum", "on", "libraryPath", "x.so"}), nullptr);
  HeadConfig *copy = duplicateHeadConfig(head(0));
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->display, head(0)->display);
  EXPECT_NE(copy->values.name, head(0)->values.name);
  EXPECT_NE(copy->glLibraries, head(0)->glLibraries);
  EXPECT_EQ(str(copy->glLibraries), "x.so");
  EXPECT_EQ(copy->metaScreen, head(0)->metaScreen);
  // Freed with the list like any other head: no double free.
  List<HeadConfig>::append(config.heads, copy);
}

TEST(ConfigTexts, WorkaroundNamesAndDirections) {
  EXPECT_STREQ(getWorkaroundNames(0), "none");
  EXPECT_STREQ(getWorkaroundNames(0x4), "ForgetBitGravity");
  EXPECT_STREQ(getWorkaroundNames(0x1 | 0x100 | 0x4000 | 0x100000),
               "ActiveDrawInWindow BogusSunKeyboard NoGLXDestroyPbuffer");
  EXPECT_STREQ(getWorkaroundNames(0x4000), "none");

  EXPECT_STREQ(describePlacementDirection(7), "NorthEast");
  EXPECT_STREQ(describePlacementDirectionKeyword(0), "direction none relativeTo");
  EXPECT_STREQ(describePlacementDirectionKeyword(9), "southEastOf");
  uint32_t d = 99;
  EXPECT_TRUE(parsePlacementDirection("ABOVE", &d));
  EXPECT_EQ(d, 4u);
  EXPECT_TRUE(parsePlacementDirection("clone", &d));
  EXPECT_EQ(d, 1u);
  EXPECT_FALSE(parsePlacementDirection("upwards", &d));
}

TEST_F(Config, ExtensionChoicesSelectTheOfferedExtensions) {
  struct Case {
    std::vector<std::string> args;
    std::string deselected; // of GLX MIT-SHM XKEYBOARD RANDR XVideo
  } cases[] = {
      {{}, "XKEYBOARD RANDR"},
      {{"extensions", "none"}, ""},
      {{"extensions", "none", "extensions", "GLX", "MIT-SHM"}, "XKEYBOARD RANDR XVideo"},
      {{"extensions", "-XVideo"}, "XKEYBOARD RANDR XVideo"},
      {{"extensions", "+xkeyboard"}, "RANDR"},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.deselected);
    ASSERT_EQ(parseArgs(c.args), nullptr);
    std::string deselected;
    for (const char *name : {"GLX", "MIT-SHM", "XKEYBOARD", "RANDR", "XVideo"})
      if (xeIsExtensionDeselected(name))
        deselected += std::string(deselected.empty() ? "" : " ") + name;
    EXPECT_EQ(deselected, c.deselected);
  }
}
