// The shared-library loader, on two small libraries the tests build
// (libzelvotest_a.so and libzelvotest_b.so in the test program's run path)
// and on the system's GL library.
#include <gtest/gtest.h>

#include "Xext/plugin.h"

#include <string>

namespace {

using NameFunction = const char *(*)();

std::string libraryPath(const char *file) { return std::string(ZELVO_TEST_LIBS) + "/" + file; }

const char *nameOf(Plugin *plugin) {
  PluginFunction f;
  EXPECT_EQ(getPluginFunction(plugin, "testLibraryName", &f), nullptr);
  return reinterpret_cast<NameFunction>(f)();
}

size_t loadedCount() {
  size_t n = 0;
  for (Plugin *p = getPlugins(); p; p = p->next)
    ++n;
  return n;
}

TEST(PluginNames, ListItemsBecomeFileNames) {
  // (list, the names it yields in order)
  const struct {
    const char *list;
    std::vector<std::string> names;
  } cases[] = {
      {"libGL:libGL.so.1", {"libGL", "libGL.so.1"}},
      {"GL", {"libGL.so"}},
      {"GL.1:x.SO:/opt/gl", {"libGL.1.so", "x.SO", "/opt/gl"}},
      {"a::b", {"liba.so", "lib.so", "libb.so"}},
      {"", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.list);
    const char *rest = c.list;
    char name[pluginNameSize];
    std::vector<std::string> got;
    while (nextPluginName(&rest, name))
      got.emplace_back(name);
    EXPECT_EQ(got, c.names);
  }
  // An item longer than a name may be is cut, not overrun.
  std::string longItem = "/" + std::string(3000, 'x');
  const char *rest = longItem.c_str();
  char name[pluginNameSize];
  ASSERT_TRUE(nextPluginName(&rest, name));
  EXPECT_EQ(strlen(name), pluginNameSize - 1);
  EXPECT_EQ(*rest, 0);
}

TEST(Plugin, TheFirstLoadableCandidateIsSharedByEveryUser) {
  size_t before = loadedCount();
  Plugin *a = nullptr, *again = nullptr, *byPath = nullptr;
  // The first candidate fails; the second, a short name without "lib" and
  // extension, is found as libzelvotest_a.so.
  ASSERT_EQ(openPlugin("nosuchlibrary:zelvotest_a", 0, &a), nullptr);
  EXPECT_STREQ(getPluginFilename(a), "libzelvotest_a.so");
  EXPECT_STREQ(nameOf(a), "a");
  // The same list, and the same file under its full path: one record, one
  // handle held.
  ASSERT_EQ(openPlugin("nosuchlibrary:zelvotest_a", 0, &again), nullptr);
  EXPECT_EQ(again, a);
  ASSERT_EQ(openPlugin(libraryPath("libzelvotest_a.so").c_str(), 0, &byPath), nullptr);
  EXPECT_EQ(byPath, a);
  EXPECT_EQ(a->extraUses, 2u);
  EXPECT_EQ(loadedCount(), before + 1);
  // Another file is another record.
  Plugin *b = nullptr;
  ASSERT_EQ(openPlugin("libzelvotest_b.so", 0, &b), nullptr);
  EXPECT_NE(b, a);
  EXPECT_STREQ(nameOf(b), "b");
  // Closes drop uses; the last unloads and forgets.
  EXPECT_EQ(closePlugin(a), nullptr);
  EXPECT_EQ(closePlugin(a), nullptr);
  EXPECT_EQ(loadedCount(), before + 2);
  EXPECT_EQ(closePlugin(a), nullptr);
  EXPECT_EQ(closePlugin(b), nullptr);
  EXPECT_EQ(loadedCount(), before);
}

TEST(Plugin, FailuresNameTheFileAndLeaveNothingLoaded) {
  size_t before = loadedCount();
  Plugin *p = nullptr;
  Error e = openPlugin("nosuchone:nosuchtwo", 0, &p);
  ASSERT_NE(e, nullptr);
  // The last candidate's error, under the name it was tried as.
  EXPECT_EQ(std::string(e).rfind("Can't open library 'libnosuchtwo.so': ", 0), 0u) << e;
  EXPECT_NE(std::string(e).find("libnosuchtwo.so"), std::string::npos);
  EXPECT_EQ(p, nullptr);
  EXPECT_STREQ(openPlugin("", 0, &p), "No library name given");
  EXPECT_EQ(loadedCount(), before);
}

TEST(Plugin, AMissingFunctionIsNamedAndHarmless) {
  Plugin *p = nullptr;
  ASSERT_EQ(openPlugin("zelvotest_b", pluginResolveNow, &p), nullptr);
  PluginFunction f = nullptr;
  Error e = getPluginFunction(p, "noSuchFunction", &f);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e).rfind("No noSuchFunction() in libzelvotest_b.so (", 0), 0u) << e;
  EXPECT_NE(std::string(e).find("undefined symbol"), std::string::npos) << e;
  ASSERT_EQ(f, pluginDoNothing);
  f(); // callable, does nothing
  ASSERT_EQ(getPluginFunction(p, "testLibraryAdd", &f), nullptr);
  EXPECT_EQ(reinterpret_cast<int (*)(int, int)>(f)(2, 3), 5);
  EXPECT_EQ(closePlugin(p), nullptr);
}

TEST(Plugin, ALibraryNeverToBeUnloadedStaysForTheNextOpen) {
  size_t before = loadedCount();
  Plugin *p = nullptr, *again = nullptr;
  ASSERT_EQ(openPlugin("zelvotest_b", pluginNeverUnload, &p), nullptr);
  EXPECT_EQ(closePlugin(p), nullptr);
  EXPECT_EQ(loadedCount(), before + 1);
  EXPECT_STREQ(nameOf(p), "b"); // still mapped
  ASSERT_EQ(openPlugin("zelvotest_b", 0, &again), nullptr);
  EXPECT_EQ(again, p);
  EXPECT_EQ(closePlugin(again), nullptr);
}

TEST(Plugin, TheSystemGLLibraryResolvesItsProcAddressLookup) {
  Plugin *gl = nullptr;
  ASSERT_EQ(openPlugin("libGL:libGL.so.1", pluginNeverUnload, &gl), nullptr);
  // "libGL" is tried as it stands (no such file), then libGL.so.1.
  EXPECT_STREQ(getPluginFilename(gl), "libGL.so.1");
  PluginFunction f = nullptr;
  EXPECT_EQ(getPluginFunction(gl, "glXGetProcAddressARB", &f), nullptr);
  EXPECT_NE(f, pluginDoNothing);
  auto lookup = reinterpret_cast<void *(*)(const unsigned char *)>(f);
  EXPECT_NE(lookup(reinterpret_cast<const unsigned char *>("glClear")), nullptr);
  EXPECT_EQ(closePlugin(gl), nullptr);
}

} // namespace
