#include "Base/filesys.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A scratch directory, removed with everything in it.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    char name[] = "/tmp/zelvo-filesys-XXXXXX";
    path = mkdtemp(name) ? name : "";
  }
  ~ScratchDir() {
    if (!path.empty())
      removeDirectoryTree(path.c_str());
  }
  std::string at(const std::string &name) const { return path + "/" + name; }
  void write(const std::string &name, const std::string &text) const {
    std::ofstream(at(name)) << text;
  }
};

std::string contents(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Sets or unsets a variable for one scope.
struct EnvScope {
  std::string name;
  std::string saved;
  bool had;
  EnvScope(const char *n, const char *value) : name(n) {
    const char *old = getenv(n);
    had = old != nullptr;
    if (had)
      saved = old;
    if (value)
      setenv(n, value, 1);
    else
      unsetenv(n);
  }
  ~EnvScope() {
    if (had)
      setenv(name.c_str(), saved.c_str(), 1);
    else
      unsetenv(name.c_str());
  }
};

int sign(int v) { return (v > 0) - (v < 0); }

} // namespace

TEST(FileNames, SuffixesAndDirectoryParts) {
  struct {
    const char *name, *suffix, *expected;
  } suffixes[] = {
      {"dir.d/file", "log", "dir.d/file.log"}, {"file.txt", "log", "file.log"},
      {"a.b.c", "log", "a.b.log"},             {"noext", "log", "noext.log"},
      {"dir/.hidden", "x", "dir/.x"},
  };
  for (auto &c : suffixes)
    EXPECT_STREQ(changeFilenameSuffix(c.name, c.suffix), c.expected) << c.name;

  struct {
    const char *path, *withSlash, *without;
  } parts[] = {
      {"/a/b/c", "/a/b/", "/a/b"}, {"/top", "/", "/"}, {"plain", "plain", "."},
      {"dir/", "dir/", "dir"},
  };
  for (auto &c : parts) {
    EXPECT_STREQ(getDirOfPath(c.path), c.withSlash) << c.path;
    EXPECT_STREQ(directoryOfPath(c.path), c.without) << c.path;
  }
  EXPECT_STREQ(quoteFilename("/a/b"), "/a/b");
  EXPECT_STREQ(quoteFilename("/a b/c"), "\"/a b/c\"");
  EXPECT_STREQ(string2filename("a b/c:d-e+f.g_h\xc3\xa9"), "a_b_c_d-e+f.g_h__");
}

TEST(FileNames, AbsoluteNames) {
  std::string cwd = getCurrentDir();
  ASSERT_EQ(cwd.back(), '/');
  {
    EnvScope home("HOME", nullptr);
    EXPECT_STREQ(getAbsoluteFilename("~/a"), "//a");
  }
  EnvScope home("HOME", "/home/u");
  struct {
    const char *name;
    std::string expected;
  } cases[] = {
      {"/x/y", "/x/y"}, {"~/a", "/home/u/a"}, {"./a", cwd + "a"}, {"a/b", cwd + "a/b"},
      {"~a", cwd + "~a"},
  };
  for (auto &c : cases)
    EXPECT_STREQ(getAbsoluteFilename(c.name), c.expected.c_str()) << c.name;
  std::string huge(fileNameSize, 'n');
  EXPECT_EQ(getAbsoluteFilename(huge.c_str()), nullptr);

  char buffer[16];
  EXPECT_TRUE(makeDirectoryAbsolute("/tmp", buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "/tmp/");
  EXPECT_TRUE(makeDirectoryAbsolute("~/", buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "/home/u/");
  EXPECT_FALSE(makeDirectoryAbsolute("/a/very/long/directory", buffer, sizeof buffer));
  EXPECT_EQ(strlen(buffer), sizeof buffer - 1);
  EXPECT_EQ(buffer[sizeof buffer - 2], '/');
}

TEST(FileNames, NumbersAndPercentages) {
  EXPECT_STREQ(bytes2string(18446744073709551615ull), "18446744073709551615");
  struct {
    const char *text;
    uint64_t value;
  } numbers[] = {{"  42x", 42}, {"\t7", 7}, {"x42", 0}, {"", 0},
                 {"99999999999999999999999", UINT64_MAX}};
  for (auto &c : numbers)
    EXPECT_EQ(string2bytes(c.text), c.value) << c.text;
  EXPECT_EQ(sizeDifferenceInPercentage(100, 150), 50);
  EXPECT_EQ(sizeDifferenceInPercentage(200, 100), -50);
  EXPECT_EQ(sizeDifferenceInPercentage(0, 100), 0);
  EXPECT_EQ(sizeDifferenceInPercentage(1, 1ull << 60), static_cast<int64_t>((1ull << 60) * 100 / 1 - 100));
}

TEST(FileNames, TemplatesResolveNumbersThenTheDate) {
  EnvScope tz("TZ", "UTC");
  tzset();
  time_t when = 1780315200; // 2026-06-01 12:00:00 UTC
  struct {
    const char *format, *expected;
  } cases[] = {
      {"log-%03n-%Y", "log-007-2026"}, {"%n", "7"},     {"%N.%m", "7.06"},
      {"%-4n|", "7   |"},            {"%5.3n", "  007"}, {"%%n", "%n"},
      {"100%% %H", "100% 12"},
  };
  char out[fileNameSize];
  for (auto &c : cases)
    EXPECT_STREQ(resolveString(c.format, 7, when, out), c.expected) << c.format;
  std::string cwd = getCurrentDir();
  EXPECT_EQ(std::string(resolveFilename("x-%n", 3, when, out)), cwd + "x-3");
  tzset();
}

TEST(FileNames, VersionsAndBuildNumbers) {
  struct {
    const char *a, *b;
    int expected;
  } cases[] = {
      {"1.10", "1.9", 1},  {"2.0", "2", 0},   {"2", "2.0.0", 0},   {"1.0a", "1.0B", -1},
      {"1.2", "1.2.1", -1}, {"8.1", "8.1", 0}, {"1.002", "1.2", 0}, {"2.0 ", "2", 0},
      {"1.99999999999999999999", "1.100000000000000000000", -1},
  };
  for (auto &c : cases) {
    EXPECT_EQ(sign(compareVersionString(c.a, c.b)), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(sign(compareVersionString(c.b, c.a)), -c.expected) << c.b << " vs " << c.a;
  }
  EXPECT_EQ(getBuildNumber("Dec  5 2026"), 2026u * 10000 + 12 * 100 + 5);
  EXPECT_EQ(getBuildNumber("jan 31 2025"), 20250131u);
  EXPECT_EQ(getBuildNumber("Dec"), 0u);
}

TEST(FileNames, SearchPathsAndPatterns) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path.empty());
  ASSERT_EQ(mkdir(dir.at("with:colon").c_str(), 0755), 0);
  std::string list = "/nonexistent/a:\"" + dir.at("with:colon") + "\":/tmp";
  EXPECT_STREQ(resolveSearchPath(list.c_str()), dir.at("with:colon").c_str());
  EXPECT_STREQ(resolveSearchPath("/nonexistent/a::/tmp"), "/tmp");
  EXPECT_EQ(resolveSearchPath("/nonexistent/a:/nonexistent/b"), nullptr);

  for (const char *name : {"b.txt", "a.txt", "c.log"})
    dir.write(name, "x");
  ASSERT_EQ(mkdir(dir.at("d.txt").c_str(), 0755), 0);
  dir.write("d.txt/inner.txt", "x");
  std::vector<std::string> found;
  auto add = [](Word data, const char *path) {
    fromWord<std::vector<std::string>>(data)->push_back(path);
    return 1;
  };
  std::string pattern = dir.at("*.txt");
  EXPECT_EQ(expandFilePattern(pattern.c_str(), add, toWord(&found)), 1);
  EXPECT_EQ(found, (std::vector<std::string>{dir.at("a.txt"), dir.at("b.txt"), dir.at("d.txt")}));
  found.clear();
  std::string none = dir.at("*.none");
  expandFilePattern(none.c_str(), add, toWord(&found));
  expandFilePattern("-", add, toWord(&found));
  EXPECT_EQ(found, (std::vector<std::string>{none, "-"}));
  auto refuse = [](Word, const char *) { return 0; };
  EXPECT_EQ(expandFilePattern(pattern.c_str(), refuse, 0), 0);
}

TEST(Files, CopyGhostAndLargeFiles) {
  ScratchDir dir;
  std::string data;
  for (int i = 0; i < 40000; ++i)
    data += static_cast<char>('a' + i % 26);
  dir.write("source", data);
  EXPECT_EQ(copyFile(dir.at("source").c_str(), dir.at("copy").c_str()), nullptr);
  EXPECT_EQ(contents(dir.at("copy")), data);
  std::string missing = dir.at("missing");
  EXPECT_STREQ(copyFile(missing.c_str(), dir.at("x").c_str()),
               ("Can't read file '" + missing + "': No such file or directory (errno 2)").c_str());
  std::string badTarget = dir.at("no/such/dir");
  EXPECT_STREQ(copyFile(dir.at("source").c_str(), badTarget.c_str()),
               ("Can't write file '" + badTarget + "': No such file or directory (errno 2)").c_str());

  std::string ghost = dir.at("ghost");
  dir.write("ghost", "old contents");
  EXPECT_EQ(createGhostFile(ghost.c_str(), 0, 0), nullptr);
  EXPECT_TRUE(isFileExisting(ghost.c_str()));
  EXPECT_EQ(getFileSize(ghost.c_str()), 0u);
  EXPECT_EQ(createGhostFile(ghost.c_str(), 1048576, 1000000000), nullptr);
  EXPECT_EQ(getFileSize(ghost.c_str()), 1048576u);
  std::string bytes = contents(ghost);
  ASSERT_EQ(bytes.size(), 1048576u);
  EXPECT_EQ(bytes.back(), 'X');
  EXPECT_EQ(bytes.find_first_not_of('\0'), bytes.size() - 1);
  struct stat st;
  ASSERT_EQ(stat(ghost.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
  EXPECT_NE(createGhostFile(dir.at("no/ghost").c_str(), 10, 0), nullptr);

  EXPECT_EQ(checkLargeFileSupport(), nullptr);
}

TEST(Files, TestsOnKindsOfFiles) {
  ScratchDir dir;
  dir.write("f", "12345");
  ASSERT_EQ(mkfifo(dir.at("fifo").c_str(), 0600), 0);
  EXPECT_TRUE(isFileExisting(dir.at("f").c_str()));
  EXPECT_FALSE(isFileExisting(dir.path.c_str()));
  EXPECT_FALSE(isFileExisting(dir.at("none").c_str()));
  EXPECT_TRUE(isFilenamePipe(dir.at("fifo").c_str()));
  EXPECT_FALSE(isFilenamePipe(dir.at("f").c_str()));
  EXPECT_EQ(getFileSize(dir.at("f").c_str()), 5u);
  EXPECT_EQ(getFileSize(dir.at("none").c_str()), 0u);
  EXPECT_TRUE(isDirectoryExisting(dir.path.c_str()));
  EXPECT_FALSE(isDirectoryExisting(dir.at("f").c_str()));
}

TEST(Files, LogfileLinesAreStampedAndAppended) {
  ScratchDir dir;
  std::string log = dir.at("log");
  EXPECT_EQ(toLogfile(log.c_str(), "first %d", 1), nullptr);
  EXPECT_EQ(toLogfile(log.c_str(), "second"), nullptr);
  std::istringstream lines(contents(log));
  std::string line;
  std::vector<std::string> texts;
  while (std::getline(lines, line)) {
    // "[Mmm.dd HH:MM] text"
    ASSERT_GE(line.size(), 15u) << line;
    EXPECT_EQ(line[0], '[');
    EXPECT_EQ(line[4], '.');
    EXPECT_EQ(line.substr(13, 2), "] ");
    texts.push_back(line.substr(15));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"first 1", "second"}));
  EXPECT_NE(toLogfile(dir.at("no/log").c_str(), "x"), nullptr);
}

TEST(Directories, ContentsTimesAndRandomNames) {
  ScratchDir dir;
  EXPECT_TRUE(isDirectoryEmpty(dir.path.c_str()));
  EXPECT_EQ(returnFilenameInDirectory(dir.path.c_str()), nullptr);
  EXPECT_FALSE(isDirectoryEmpty(dir.at("none").c_str()));
  dir.write("x", "1");
  dir.write("y", "2");
  dir.write(".hidden", "3");
  ASSERT_EQ(mkdir(dir.at("sub").c_str(), 0755), 0);
  EXPECT_FALSE(isDirectoryEmpty(dir.path.c_str()));
  EXPECT_NE(returnFilenameInDirectory(dir.path.c_str()), nullptr);

  struct {
    const char *name;
    time_t access, modified;
  } times[] = {{"x", 1000, 2000}, {"y", 5000, 3000}, {".hidden", 9000, 9000}, {"sub", 100, 100}};
  uint32_t expectedChanges = 0;
  for (auto &t : times) {
    timeval tv[2] = {{t.access, 0}, {t.modified, 0}};
    ASSERT_EQ(utimes(dir.at(t.name).c_str(), tv), 0);
  }
  for (const char *name : {"x", "y", "sub"}) {
    struct stat st;
    stat(dir.at(name).c_str(), &st);
    expectedChanges += static_cast<uint32_t>(st.st_ctime) + static_cast<uint32_t>(st.st_mtime);
  }
  uint32_t changes = 1, access = 1;
  getDirectoryTime(dir.path.c_str(), &changes, &access);
  EXPECT_EQ(changes, expectedChanges);
  EXPECT_EQ(access, 5000u); // the dot file does not count
  getDirectoryTime(dir.at("none").c_str(), &changes, &access);
  EXPECT_EQ(changes, 0u);
  EXPECT_EQ(access, 0u);

  EXPECT_EQ(deleteAllFilesInDirectory(dir.path.c_str()), nullptr);
  EXPECT_STREQ(returnFilenameInDirectory(dir.path.c_str()), "sub");
  EXPECT_NE(deleteAllFilesInDirectory(dir.at("none").c_str()), nullptr);

  const char *name = nullptr;
  ASSERT_EQ(createRandomDirectory(dir.path.c_str(), "run-", &name), nullptr);
  std::string first = name;
  ASSERT_EQ(first.size(), dir.path.size() + 1 + 4 + 8);
  EXPECT_EQ(first.rfind(dir.at("run-"), 0), 0u);
  for (char c : first.substr(first.size() - 8))
    EXPECT_TRUE(isalnum(static_cast<unsigned char>(c))) << first;
  struct stat st;
  ASSERT_EQ(stat(first.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string parentWithSlash = dir.path + "/";
  ASSERT_EQ(createRandomDirectory(parentWithSlash.c_str(), "", &name), nullptr);
  EXPECT_NE(first, name);
  EXPECT_EQ(std::string(name).find("//"), std::string::npos);
  EXPECT_NE(createRandomDirectory(dir.at("none").c_str(), "x", &name), nullptr);
}

TEST(Directories, TreesAreCopiedAndRemovedWithoutFollowingLinks) {
  ScratchDir dir, outside;
  outside.write("precious", "keep me");
  ASSERT_EQ(mkdir(dir.at("src").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.at("src/sub").c_str(), 0755), 0);
  dir.write("src/a", "A");
  dir.write("src/sub/b", "B");
  ASSERT_EQ(symlink(outside.path.c_str(), dir.at("src/link").c_str()), 0);

  EXPECT_EQ(copyDirectoryTree(dir.at("src").c_str(), dir.at("dst").c_str()), nullptr);
  EXPECT_EQ(contents(dir.at("dst/a")), "A");
  EXPECT_EQ(contents(dir.at("dst/sub/b")), "B");
  struct stat st;
  ASSERT_EQ(lstat(dir.at("dst/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  std::string noParent = dir.at("no/parent");
  Error e = copyDirectoryTree(dir.at("src").c_str(), noParent.c_str());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e).rfind("Can't copy directory from '" + dir.at("src") + "' to '" +
                                     noParent + "': ",
                                 0),
            0u)
      << e;

  EXPECT_EQ(removeDirectoryTree(dir.at("src").c_str()), nullptr);
  EXPECT_FALSE(isDirectoryExisting(dir.at("src").c_str()));
  EXPECT_EQ(contents(outside.at("precious")), "keep me"); // the link was removed, not followed
  dir.write("single", "x");
  EXPECT_EQ(removeDirectoryTree(dir.at("single").c_str()), nullptr);
  EXPECT_FALSE(isFileExisting(dir.at("single").c_str()));
  std::string none = dir.at("none");
  EXPECT_STREQ(removeDirectoryTree(none.c_str()),
               ("Can't remove file '" + none + "': No such file or directory (errno 2)").c_str());
}

TEST(Host, NamesAddressesAndPlatform) {
  char own[256] = {};
  gethostname(own, sizeof own - 1);
  EXPECT_STREQ(getHostname(), own);
  std::string upper = own;
  for (char &c : upper)
    c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  struct {
    const char *host;
    int local;
  } cases[] = {
      {"localhost", 1}, {"LOCALHOST", 1},  {own, 1},          {upper.c_str(), 1},
      {"127.0.0.1", 1}, {"127.0.1.1", 1},  {"::1", 1},        {"192.0.2.1", 0},
      {"", 0},          {"zelvo-no-such-host.invalid", 0},    {"2001:db8::1", 0},
  };
  for (auto &c : cases)
    EXPECT_EQ(isLocalHost(c.host), c.local) << c.host;

  utsname u;
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(std::string(getPlatformName()), std::string(u.sysname) + " (" + u.machine + ")");
  EXPECT_STREQ(getPlatformVersion(), u.release);
  EXPECT_STREQ(getProgramTarget(), "Linux (x86_64)");
  time_t boot = getSystemBootTime();
  EXPECT_GT(boot, 0);
  EXPECT_LE(boot, time(nullptr));
}
