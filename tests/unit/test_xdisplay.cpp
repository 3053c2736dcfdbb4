// gtest first: the X headers define macros (None, Bool) that clash with it.
#include <gtest/gtest.h>

#include "Base/filesys.h"
#include "Proxy/model/xdisplay.h"
#include "XToolkit/fbpm.h"
#include "XToolkit/misc.h"
#include "XToolkit/xtarget.h"
#include "xserver_fixture.h"

#include <X11/Xatom.h>

#include <fstream>
#include <map>
#include <sys/stat.h>

namespace {

TEST(XDisplayNames, Parts) {
  struct Case {
    const char *name;
    bool ok;
    const char *protocol, *host;
    int display, screen;
    bool decnet;
  } cases[] = {
      {":0", true, "", "", 0, 0, false},
      {"alpha:3.1", true, "", "alpha", 3, 1, false},
      {"tcp/alpha:0.1", true, "tcp", "alpha", 0, 1, false},
      {"unix:12", true, "", "unix", 12, 0, false},
      {"::1:5.2", true, "", "::1", 5, 2, false},
      {"beta::2", true, "", "beta", 2, 0, true},
      {"alpha:", false, "", "", 0, 0, false},
      {"alpha", false, "", "", 0, 0, false},
      {"alpha:x", false, "", "", 0, 0, false},
      {"alpha:1.", false, "", "", 0, 0, false},
      {"alpha:1.2.3", false, "", "", 0, 0, false},
      {"alpha:99999999999", false, "", "", 0, 0, false},
  };
  for (const Case &c : cases) {
    XDisplayNameParts p;
    ASSERT_EQ(parseXDisplayName(c.name, &p), c.ok) << c.name;
    if (!c.ok)
      continue;
    EXPECT_STREQ(p.protocol, c.protocol) << c.name;
    EXPECT_STREQ(p.host, c.host) << c.name;
    EXPECT_EQ(p.display, c.display) << c.name;
    EXPECT_EQ(p.screen, c.screen) << c.name;
    EXPECT_EQ(p.decnet, c.decnet) << c.name;
  }
  EXPECT_EQ(getPortInXDisplayName("alpha:12.0"), 12);
  EXPECT_EQ(getPortInXDisplayName("alpha"), 0);
  EXPECT_EQ(getPortInXDisplayName(nullptr), 0);
  EXPECT_STREQ(describeXResourceID(999), "999");
  EXPECT_STREQ(describeXResourceID(1000), "0x3e8");
}

TEST(XDisplayNames, ValuesAndLocalForms) {
  std::string own = getHostname();
  char *host = nullptr;
  int number = -1, screen = -1, family = -1;
  ASSERT_TRUE(getXDisplayNameValues(":7.1", &host, &number, &screen, &family));
  EXPECT_EQ(host, own);
  EXPECT_EQ(number, 7);
  EXPECT_EQ(screen, 1);
  EXPECT_EQ(family, 256);
  free(host);
  ASSERT_TRUE(getXDisplayNameValues("tcp/elsewhere.invalid:3", &host, &number, nullptr, &family));
  EXPECT_STREQ(host, "elsewhere.invalid");
  EXPECT_EQ(family, 0);
  free(host);
  EXPECT_FALSE(getXDisplayNameValues("nocolon", nullptr, &number, nullptr, nullptr));

  EXPECT_STREQ(findFasterXDisplayName((own + ":3.1").c_str()), ":3.1");
  EXPECT_EQ(findFasterXDisplayName((own + "bet:3").c_str()), nullptr);
  EXPECT_EQ(findFasterXDisplayName("beta.invalid:3"), nullptr);

  EXPECT_EQ(std::string(getXServerInXDisplayName(nullptr)), own + ":0");
  EXPECT_EQ(getXServerInXDisplayName("alpha:"), nullptr);
  EXPECT_EQ(getXServerInXDisplayName("alpha:1x"), nullptr);
  std::string canonical = resolveHostName("localhost");
  EXPECT_EQ(std::string(getXServerInXDisplayName("tcp/localhost:4.1")), canonical + ":4");
  EXPECT_TRUE(sameXServer("localhost:4.0", "LOCALHOST:4.0"));
  EXPECT_FALSE(sameXServer("localhost:4", "localhost:5"));
}

class LookupProgram : public ::testing::Test {
protected:
  void SetUp() override {
    char dir[] = "/tmp/zelvohomeXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    home = dir;
    mkdir((home + "/bin").c_str(), 0700);
    const char *old = getenv("ZELVO_HOME");
    hadHome = old != nullptr;
    if (old)
      oldHome = old;
    setenv("ZELVO_HOME", home.c_str(), 1);
  }
  void TearDown() override {
    unlink((home + "/bin/sunRayLookup").c_str());
    unlink((home + "/args").c_str());
    rmdir((home + "/bin").c_str());
    rmdir(home.c_str());
    if (hadHome)
      setenv("ZELVO_HOME", oldHome.c_str(), 1);
    else
      unsetenv("ZELVO_HOME");
  }
  void program(const std::string &body) {
    std::string path = home + "/bin/sunRayLookup";
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << home << "/args\n" << body;
    chmod(path.c_str(), 0700);
  }
  std::string arguments() {
    std::ifstream f(home + "/args");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string home, oldHome;
  bool hadHome = false;
};

TEST_F(LookupProgram, AnswersAndRefusals) {
  const char *result = nullptr;
  // Without the program, the name stays.
  EXPECT_EQ(resolveXDisplayName("desk7", &result), nullptr);
  EXPECT_STREQ(result, "desk7");

  program("echo host9:12.0\n");
  EXPECT_EQ(resolveXDisplayName("desk7", &result), nullptr);
  EXPECT_STREQ(result, "host9:12.0");
  EXPECT_EQ(arguments(), "-d\ndesk7\n");

  // Quotes and '$' reach the program unchanged, as one argument.
  EXPECT_EQ(resolveXDisplayName("a'b\"$HOME c", &result), nullptr);
  EXPECT_EQ(arguments(), "-d\na'b\"$HOME c\n");

  // A name with a ':' is never looked up.
  unlink((home + "/args").c_str());
  EXPECT_EQ(resolveXDisplayName("desk7:1", &result), nullptr);
  EXPECT_STREQ(result, "desk7:1");
  EXPECT_EQ(arguments(), "");

  program("echo 'no such desk'\nexit 1\n");
  Error e = resolveXDisplayName("desk7", &result);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e, "no such desk");

  program("exit 0\n");
  EXPECT_EQ(resolveXDisplayName("desk7", &result), nullptr);
  EXPECT_STREQ(result, "desk7");
}

class RealDisplay : public XvfbSuite {
protected:
  void SetUp() override { display = open(xvfb->name); }
  void TearDown() override {
    if (display)
      XfsCloseDisplay(display);
  }
  Display *open(const std::string &name) {
    XDisplayTarget t;
    initXDisplayTarget(&t);
    t.displayName = name.c_str();
    t.connectTimeout = 5000;
    Display *d = nullptr;
    EXPECT_EQ(XfsOpenDisplay(&t, nullptr, &d), nullptr);
    return d;
  }
  static std::string run(const std::string &command) {
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
      char buffer[4096];
      size_t n;
      while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
      pclose(p);
    }
    return out;
  }
  Display *display = nullptr;
};

TEST_F(RealDisplay, NamesOfTheConnection) {
  ASSERT_NE(display, nullptr);
  EXPECT_EQ(std::string(describeXDisplay(display)), xvfb->name);
  EXPECT_EQ(std::string(getXDisplayName(display)), getHostname() + xvfb->name);
  EXPECT_EQ(getXDisplayNumber(display), xvfb->number);
  Display *viaUnix = open("unix" + xvfb->name + ".1");
  ASSERT_NE(viaUnix, nullptr);
  EXPECT_EQ(std::string(describeXDisplay(viaUnix)), xvfb->name + ".1");
  EXPECT_EQ(DefaultScreen(viaUnix), 1);
  EXPECT_EQ(getXDisplayScreenNumber(viaUnix, RootWindow(viaUnix, 1)), 1);
  EXPECT_EQ(getXDisplayScreenNumber(viaUnix, 12345), -1);
  EXPECT_EQ(getXIDBaseMask(viaUnix) & getXIDResourceMask(viaUnix), 0u);
  EXPECT_NE(getXIDResourceMask(viaUnix), 0u);
  XfsCloseDisplay(viaUnix);
  EXPECT_FALSE(isXDisplayRemote(display));
}

TEST_F(RealDisplay, ExtensionsMatchXdpyinfo) {
  ASSERT_NE(display, nullptr);
  std::string listing = run("xdpyinfo -display " + xvfb->name + " -queryExtensions");
  std::map<std::string, int> opcodes;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find("  (opcode: ");
    if (at == std::string::npos)
      continue;
    size_t start = line.find_first_not_of(' ');
    opcodes[line.substr(start, at - start)] = atoi(line.c_str() + at + 11);
  }
  ASSERT_GT(opcodes.size(), 10u);
  for (auto &[name, opcode] : opcodes) {
    XExtCodes *codes = xextHasExtension(display, name.c_str());
    ASSERT_NE(codes, nullptr) << name;
    EXPECT_EQ(codes->major_opcode, opcode) << name;
  }
  for (const char *absent : {"DPMS", "FBPM", "Multi-Buffering", "VORLANE CONTROL"})
    EXPECT_EQ(xextHasExtension(display, absent), nullptr) << absent;
  int event, error;
  EXPECT_EQ(FBPMQueryExtension(display, &event, &error), 0);
  EXPECT_EQ(FBPMCapable(display), 0);
  EXPECT_EQ(isXDisplaySupportingMultiBuffering(display), 0);
  int major = 0, minor = 0;
  EXPECT_TRUE(isXDisplaySupportingDoubleBuffering(display, &major, &minor));
  EXPECT_EQ(major, 1);

  // A known extension is asked for once; an absent one every time.
  unsigned long before = XNextRequest(display);
  xextHasExtension(display, "SHAPE");
  EXPECT_EQ(XNextRequest(display), before);
  xextHasExtension(display, "DPMS");
  EXPECT_EQ(XNextRequest(display), before + 1);
}

TEST_F(RealDisplay, ScreenSaverSettingsMatchXset) {
  ASSERT_NE(display, nullptr);
  auto xset = [&] { return run("xset -display " + xvfb->name + " q"); };
  XScreenSaverSettings s;
  ASSERT_EQ(getXScreenSaverSettings(display, &s), nullptr);
  std::string q = xset();
  char expected[128];
  snprintf(expected, sizeof expected, "timeout:  %d    cycle:  %d", s.timeout, s.interval);
  EXPECT_NE(q.find(expected), std::string::npos) << q;
  EXPECT_NE(q.find("Server does not have the DPMS Extension"), std::string::npos);
  EXPECT_EQ(s.dpmsPresent, 0);
  EXPECT_EQ(s.fbpmPresent, 0);

  // Copy 300/60 from one connection to another; xset sees the result.
  Display *other = open(xvfb->name);
  XScreenSaverSettings changed = s;
  changed.timeout = 300;
  changed.interval = 60;
  setXScreenSaverSettings(other, &changed);
  XSync(other, False);
  ASSERT_EQ(copyXScreenSaverSettings(other, display), nullptr);
  XSync(display, False);
  EXPECT_NE(xset().find("timeout:  300    cycle:  60"), std::string::npos) << xset();
  unsigned long before = XNextRequest(display);
  EXPECT_EQ(copyXScreenSaverSettings(display, display), nullptr);
  EXPECT_EQ(XNextRequest(display), before);
  setXScreenSaverSettings(display, &s);
  resetXScreenSaverAndPowerManagement(display, nullptr);
  EXPECT_EQ(jixResetScreenSaverAndPowerManagement(display), nullptr);
  XSync(display, False);
  XfsCloseDisplay(other);
}

TEST_F(RealDisplay, SharedMemoryOnlyWithMitShm) {
  ASSERT_NE(display, nullptr);
  EXPECT_EQ(isXDisplaySupportingSharedMem(display), nullptr);
  TestXvfb without;
  ASSERT_TRUE(without.start({"-extension", "MIT-SHM"}));
  Display *d = open(without.name);
  ASSERT_NE(d, nullptr);
  Error e = isXDisplaySupportingSharedMem(d);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e, "No MIT-SHM extension");
  XfsCloseDisplay(d);
}

TEST_F(RealDisplay, DefaultGCsPropertiesAndTime) {
  ASSERT_NE(display, nullptr);
  GC gc1 = getXDefaultGC(display, 0, 1);
  GC gc24 = getXDefaultGC(display, 0, 24);
  EXPECT_NE(gc1, nullptr);
  EXPECT_NE(gc24, nullptr);
  EXPECT_EQ(getXDefaultGC(display, 0, 1), gc1);
  EXPECT_EQ(getXDefaultGC(display, 0, 3), nullptr); // no such depth
  Window root = DefaultRootWindow(display);
  Window w = XCreateSimpleWindow(display, root, 0, 0, 10, 10, 0, 0, 0);
  xwmSetWindowName(display, w, "copy %d", 7);
  copyXWindowProperties(display, w, display, root);
  uint8_t *data = nullptr;
  unsigned long count = 0;
  Atom type;
  int format;
  ASSERT_EQ(getXWindowProperty(display, root, XA_WM_NAME, &data, &count, &type, &format),
            nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(data), count), "copy 7");
  XFree(data);
  XDeleteProperty(display, root, XA_WM_NAME);
  Time first = getXDisplayTime(display);
  EXPECT_GE(getXDisplayTime(display), first);
  EXPECT_EQ(Xmm2int(2.5), 3);
  EXPECT_EQ(Xmm2int(-2.5), -3);
  EXPECT_EQ(Xmm2int(2.4), 2);
}

// The server exposes exactly the rectangles asked for, where they lie on
// the window beneath, and keeps none of the windows that made it do so.
TEST_F(RealDisplay, RefreshExposesTheRectanglesOfTheWindowsBeneath) {
  ASSERT_NE(display, nullptr);
  Window root = DefaultRootWindow(display);
  const int x0 = 100, y0 = 100, width = 200, height = 150;
  XSetWindowAttributes a{};
  a.event_mask = ExposureMask;
  a.bit_gravity = NorthWestGravity;
  Window w = XCreateWindow(display, root, x0, y0, width, height, 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWEventMask | CWBitGravity, &a);
  XMapWindow(display, w);
  XSync(display, False);
  XEvent e;
  while (XCheckWindowEvent(display, w, ExposureMask, &e)) {
  }
  auto children = [&] {
    Window r, p, *list = nullptr;
    unsigned n = 0;
    XQueryTree(display, root, &r, &p, &list, &n);
    if (list)
      XFree(list);
    return n;
  };
  unsigned before = children();
  // What the window got exposed, pixel by pixel.
  auto exposed = [&] {
    XSync(display, False);
    std::vector<bool> area(width * height, false);
    while (XCheckWindowEvent(display, w, ExposureMask, &e))
      for (int y = e.xexpose.y; y < e.xexpose.y + e.xexpose.height; ++y)
        for (int x = e.xexpose.x; x < e.xexpose.x + e.xexpose.width; ++x)
          area[y * width + x] = true;
    return area;
  };
  struct Case {
    const char *name;
    std::vector<XRectangle> asked;
    std::vector<XRectangle> expected; // in the window's coordinates
  } cases[] = {
      {"none", {}, {}},
      {"inside", {{150, 120, 40, 30}}, {{50, 20, 40, 30}}},
      {"an empty one among others", {{0, 0, 0, 5}, {280, 230, 50, 50}, {90, 90, 20, 20}},
       {{180, 130, 20, 20}, {0, 0, 10, 10}}},
      {"the whole window and more", {{50, 50, 400, 300}}, {{0, 0, width, height}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    refreshXWindow(display, root, c.asked.data(), static_cast<int>(c.asked.size()));
    std::vector<bool> want(width * height, false);
    for (const XRectangle &r : c.expected)
      for (int y = r.y; y < r.y + r.height; ++y)
        for (int x = r.x; x < r.x + r.width; ++x)
          want[y * width + x] = true;
    EXPECT_TRUE(exposed() == want);
    EXPECT_EQ(children(), before);
  }
  XDestroyWindow(display, w);
  XSync(display, False);
}

} // namespace
