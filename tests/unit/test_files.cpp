#include "Proxy/config/files.h"

#include "Base/logging.h"
#include "Base/process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// The three directory variables for one scope; absent ones are unset.
struct Directories {
  struct Saved {
    const char *name;
    std::optional<std::string> value;
  } saved[3] = {{"ZELVO_HOME", {}}, {"ZELVO_ETC", {}}, {"ZELVO_VAR", {}}};
  Directories(const char *home, const char *etc, const char *var) {
    const char *values[3] = {home, etc, var};
    for (int i = 0; i < 3; ++i) {
      if (const char *old = getenv(saved[i].name))
        saved[i].value = old;
      if (values[i])
        setenv(saved[i].name, values[i], 1);
      else
        unsetenv(saved[i].name);
    }
  }
  ~Directories() {
    for (const Saved &s : saved)
      if (s.value)
        setenv(s.name, s.value->c_str(), 1);
      else
        unsetenv(s.name);
  }
};

const char *const missingText =
    "Environment variable %s not set - Be sure to start the wrapper script";

std::string missing(const char *which) {
  char text[200];
  snprintf(text, sizeof text, missingText, which);
  return text;
}

} // namespace

TEST(ProgramFiles, LocateFileFormsEachKindOfPath) {
  struct Case {
    const char *home, *etc, *var;
    const char *name;
    int kind;
    const char *path;  // expected path, or null for an error
    const char *error; // expected "*_..." variable
  } cases[] = {
      {"/opt/z", "/etc/z", "/var/z", "zelvo", fileKindProgram, "/opt/z/bin/zelvo", nullptr},
      {"/opt/z/", nullptr, nullptr, "zelvo", fileKindProgram, "/opt/z/bin/zelvo", nullptr},
      {"/opt/z/", nullptr, nullptr, "de", fileKindLocale, "/opt/z/share/locale/de", nullptr},
      {"/opt/z", nullptr, nullptr, "index.html", fileKindManual, "/opt/z/share/manual/index.html",
       nullptr},
      {nullptr, "/etc/z", "/var/z", "zelvo", fileKindProgram, nullptr, "*_HOME"},
      {nullptr, "/etc/z", "/var/z", "x", fileKindManual, nullptr, "*_HOME"},
      {"/opt/z", "/etc/z/", nullptr, "zelvo.conf", fileKindSettings, "/etc/z/zelvo.conf", nullptr},
      {"/opt/z", nullptr, "/var/z", "zelvo.conf", fileKindSettings, nullptr, "*_ETC"},
      {nullptr, "/etc/z", "/var/z", "a.log", fileKindLog, "/var/z/logs/a.log", nullptr},
      {nullptr, "/etc/z/", nullptr, "a.log", fileKindLog, "/etc/z/a.log", nullptr},
      {"/opt/z", nullptr, nullptr, "a.log", fileKindLog, nullptr, "*_VAR"},
      {nullptr, "/etc/z", "/var/z/", "", fileKindVariableData, "/var/z/", nullptr},
      {nullptr, "/etc/z", nullptr, "data", fileKindVariableData, "/etc/z/data", nullptr},
      {nullptr, nullptr, nullptr, "data", fileKindVariableData, nullptr, "*_VAR"},
      // An absolute name is taken as it is, whatever the kind and the variables.
      {nullptr, nullptr, nullptr, "/tmp/x", fileKindProgram, "/tmp/x", nullptr},
      {nullptr, nullptr, nullptr, "/tmp/x", fileKindSettings, "/tmp/x", nullptr},
      {nullptr, nullptr, nullptr, "/tmp/x", fileKindLog, "/tmp/x", nullptr},
      {nullptr, nullptr, nullptr, "/tmp/x", fileKindTemporary, "/tmp/x", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " kind " + std::to_string(c.kind));
    Directories d(c.home, c.etc, c.var);
    char path[pathSize] = "unchanged";
    Error e = locateFile(c.name, c.kind, path);
    if (c.path) {
      EXPECT_EQ(e, nullptr) << e;
      EXPECT_STREQ(path, c.path);
    } else {
      EXPECT_STREQ(e, missing(c.error).c_str());
    }
  }
}

TEST(ProgramFiles, PathsThatDoNotFitAreErrorsNotCutNames) {
  std::string longDir = "/" + std::string(pathSize - 10, 'd');
  Directories d(longDir.c_str(), longDir.c_str(), longDir.c_str());
  char path[pathSize];
  EXPECT_NE(locateFile("a-rather-long-name", fileKindSettings, path), nullptr);
  EXPECT_NE(locateFile("a.log", fileKindLog, path), nullptr);
  std::string longName = "/" + std::string(pathSize, 'n');
  EXPECT_NE(locateFile(longName.c_str(), fileKindLog, path), nullptr);
  // A name of exactly 1,023 characters still fits.
  std::string fitting = "/" + std::string(pathSize - 2, 'n');
  EXPECT_EQ(locateFile(fitting.c_str(), fileKindLog, path), nullptr);
  EXPECT_EQ(strlen(path), pathSize - 1);
  EXPECT_STREQ(getProgramDefaultLogTarget(0), "stderr");
}

TEST(ProgramFiles, TemporaryFilesAreNewAndUnique) {
  char dir[] = "/tmp/zelvo-files-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string var = std::string(dir) + "/var", etc = std::string(dir) + "/etc";
  mkdir(var.c_str(), 0755);
  mkdir(etc.c_str(), 0755);
  struct Case {
    const char *etc, *var;
    std::string where;
  } cases[] = {{etc.c_str(), var.c_str(), var + "/"}, {etc.c_str(), nullptr, etc + "/"}};
  for (const Case &c : cases) {
    Directories d(nullptr, c.etc, c.var);
    char a[pathSize], b[pathSize];
    ASSERT_EQ(locateFile("zelvo", fileKindTemporary, a), nullptr);
    ASSERT_EQ(locateFile("zelvo", fileKindTemporary, b), nullptr);
    EXPECT_EQ(std::string(a).rfind(c.where + "zelvo", 0), 0u) << a;
    EXPECT_STRNE(a, b);
    // The name is taken: the file exists, private, before anyone else can make it.
    struct stat st;
    ASSERT_EQ(stat(a, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    unlink(a);
    unlink(b);
  }
  Directories d(nullptr, "/nonexistent/etc", "/nonexistent/var");
  char path[pathSize];
  EXPECT_STREQ(locateFile("zelvo", fileKindTemporary, path), "tempnam() failed");
  rmdir(var.c_str());
  rmdir(etc.c_str());
  rmdir(dir);
}

TEST(ProgramFiles, DefaultLogTargetNamesProgramUserAndDisplay) {
  std::string base = std::string(getProgramName()) + "-" + getProcessUsername() + "-";
  struct Case {
    const char *etc, *var;
    unsigned display;
    std::string expected;
  } cases[] = {
      {nullptr, "/var/opt/z", 0, "/var/opt/z/logs/" + base + "0.log"},
      {"/etc/z/", "/var/opt/z", 2, "/var/opt/z/logs/" + base + "2.log"},
      {"/etc/z/", nullptr, 0, "/etc/z/" + base + "0.log"},
      {"/etc/z", nullptr, 17, "/etc/z/" + base + "17.log"},
      {nullptr, nullptr, 0, "stderr"},
  };
  for (const Case &c : cases) {
    Directories d("/opt/z", c.etc, c.var);
    EXPECT_EQ(getProgramDefaultLogTarget(c.display), c.expected);
  }
}

TEST(ProgramFiles, VersionManualAndUnknownKinds) {
  std::string version = getProgramVersion();
  ASSERT_EQ(version.rfind("8.1.", 0), 0u);
  EXPECT_EQ(version.size(), 4u + 8u); // the build number is yyyymmdd
  EXPECT_STREQ(getProductName(), "Zelvo");
  {
    Directories d("/opt/z/", nullptr, nullptr);
    EXPECT_STREQ(getProgramManual(), "/opt/z/share/manual/index.html");
    EXPECT_STREQ(getProgramHomeDir(), "/opt/z/");
  }
  Directories d(nullptr, nullptr, nullptr);
  EXPECT_EQ(std::string(getProgramManual()).rfind("https://", 0), 0u);
  EXPECT_EQ(getProgramHomeDir(), nullptr);
  EXPECT_EQ(getProgramSettingsDir(), nullptr);
  char path[pathSize];
  EXPECT_EQ(locateFile("plain", 99, path), nullptr);
  EXPECT_STREQ(path, "plain");
}
