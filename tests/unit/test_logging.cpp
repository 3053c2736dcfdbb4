// Log types, line forms, targets and shared log files. Everything that
// moves the target to a file or to syslog runs in a forked child, because a
// file target takes the place of standard error; the parent checks what the
// child left behind.
#include "Base/logging.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

int64_t fakeNow;
uint64_t fakeMonotonic;
int64_t fakeClock() { return fakeNow; }
uint64_t fakeMonotonicClock() { return fakeMonotonic; }

std::string syslogSeen;
void recordSyslog(int priority, const char *line) {
  syslogSeen += std::to_string(priority) + ":" + line;
}

// Local noon of 2026-03-04, whatever the zone.
int64_t localNoon() {
  struct tm tm {};
  tm.tm_year = 126;
  tm.tm_mon = 2;
  tm.tm_mday = 4;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}

// Fixed clocks and host facts; the machine booted five days before noon.
void useFixedFacts(const char *host = "testhost") {
  fakeNow = localNoon();
  fakeMonotonic = 1000000000ull;
  LogSeams s{};
  s.wallClock = fakeClock;
  s.monotonicNs = fakeMonotonicClock;
  s.hostName = host;
  s.platformName = "Linux (x86_64)";
  s.platformVersion = "6.1.0";
  s.bootTime = fakeNow - 5 * 86400;
  s.syslogWriter = recordSyslog;
  setLogSeams(&s);
}

void startLogging(std::vector<const char *> args = {"/usr/bin/zelvo"}) {
  args.push_back(nullptr);
  initLogging(static_cast<int>(args.size() - 1), const_cast<char **>(args.data()), "2.1", "r42");
}

void report(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0)
      return;
    done += static_cast<size_t>(n);
  }
}

pid_t forkChild(const std::function<void(int fd)> &body, int *readEnd) {
  int p[2];
  if (pipe(p) != 0)
    return -1;
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    body(p[1]);
    _exit(0);
  }
  close(p[1]);
  *readEnd = p[0];
  return pid;
}

std::string collect(pid_t pid, int fd) {
  std::string out;
  char block[4096];
  ssize_t n;
  while ((n = read(fd, block, sizeof block)) > 0)
    out.append(block, static_cast<size_t>(n));
  close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return out;
}

// Runs body in a child and returns what it reported on its pipe.
std::string inChild(const std::function<void(int fd)> &body) {
  int fd = -1;
  pid_t pid = forkChild(body, &fd);
  EXPECT_GT(pid, 0);
  return collect(pid, fd);
}

std::string readFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// xmllint's verdict: empty when it accepts the document without a word.
std::string xmllint(const std::string &path) {
  std::string command = "/usr/bin/xmllint --noout '" + path + "' 2>&1; echo rc=$?";
  FILE *p = popen(command.c_str(), "r");
  std::string out;
  char block[1024];
  size_t n;
  while ((n = fread(block, 1, sizeof block, p)) > 0)
    out.append(block, n);
  pclose(p);
  return out == "rc=0\n" ? "" : out;
}

std::string trailerText() {
  std::string t;
  for (int i = 0; i < 4; ++i)
    t += std::string(76, ' ') + "\n";
  t += "</dl></td></tr></table></td><td style=\"background-color:#707070\">&#160;</td></tr>"
       "<tr><td>&#160;</td><td style=\"background-color:#707070\">&#160;</td>"
       "<td style=\"background-color:#707070\">&#160;</td></tr></table></body></html>\n";
  return t;
}

bool endsWith(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class LogFiles : public testing::Test {
protected:
  std::string dir;
  void SetUp() override {
    char pattern[] = "/tmp/zelvo-log-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    dir = pattern;
  }
  void TearDown() override {
    std::string command = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }
  std::string path(const std::string &name) const { return dir + "/" + name; }
};

struct TypeRow {
  LogType **global;
  const char *singular, *keyword, *parent;
  int priority;
  const char *textTemplate;
  bool on;
};

} // namespace

TEST(LogTypes, EighteenTypesAsMadeAtStart) {
  startLogging();
  const TypeRow rows[] = {
      {&logIntros, "intro", "intros", nullptr, 3, "INTRO\n", true},
      {&logTimes, "time", "times", nullptr, 3, "TIME\n", true},
      {&logFatals, "fatal", "fatals", nullptr, 3, "%EXITED: * (&)\n", true},
      {&logErrors, "error", "errors", "fatals", 3, "%ERROR @: *\n", true},
      {&logWarnings, "warning", "warnings", "errors", 4, "%WARNING: *\n", true},
      {&logProblems, "problem", "problems", "errors", 4, "%POTENTIAL PROBLEM: * (@)\n", true},
      {&logX11Errors, "Xerror", "Xerrors", "errors", 5, "%*\n", true},
      {&logNotes, "note", "notes", "warnings", 5, "%*\n", true},
      {&logInfos, "info", "infos", "notes", 6, "*\n", true},
      {&logVerboses, "verbose", "verboses", "infos", 6, "", false},
      {&logX11Clients, "Xclient", "Xclients", "infos", 6, "%*\n", false},
      {&logXHints, "Xhint", "Xhints", "infos", 6, "%*\n", false},
      {&logSteps, "step", "steps", "infos", 6, "%*\n", false},
      {&logTraces, "trace", "traces", "infos", 7, "%*\n", true},
      {&logHints, "hint", "hints", "infos", 7, "%* at @\n", true},
      {&logAPIs, "API", "APIs", "infos", 7, "%*\n", true},
      {&logAssertions, "assert", "asserts", "infos", 7, "%ASSERTION FAILED *\n", true},
      {&logBreakpoints, "breakpoint", "breakpoints", "infos", 7, "%BREAKPOINT *\n", true},
  };
  for (const TypeRow &r : rows) {
    SCOPED_TRACE(r.keyword);
    LogType *t = *r.global;
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->singular, r.singular);
    EXPECT_STREQ(t->plural, r.keyword);
    EXPECT_EQ(t->parent, r.parent ? findLogType(r.parent) : nullptr);
    EXPECT_EQ(t->priority, r.priority);
    EXPECT_STREQ(t->textTemplate, r.textTemplate);
    EXPECT_EQ(isLogTypeOn(t), r.on);
    EXPECT_EQ(t->count, 0u);
    EXPECT_EQ(findLogType(r.keyword), t);
  }
  EXPECT_EQ(findLogType("XERRORS"), logX11Errors);
  EXPECT_EQ(findLogType("xHints"), logXHints);
  EXPECT_EQ(findLogType("error"), nullptr); // keywords are the plural names
  EXPECT_EQ(findLogType("nothing"), nullptr);
}

TEST(LogTypes, NewTypesFillTheFreeSlotsAndSavedTablesComeBack) {
  startLogging();
  static char names[12][2][16];
  int made = 0;
  for (int i = 0; i < 20; ++i) {
    snprintf(names[i % 12][0], 16, "own%d", i);
    snprintf(names[i % 12][1], 16, "owns%d", i);
    LogType *t = newLogType(names[i % 12][0], names[i % 12][1], logInfos, 6, "*\n");
    if (!t)
      break;
    EXPECT_FALSE(isLogTypeOn(t));
    ++made;
  }
  EXPECT_EQ(made, logTypeSlots - 18);
  EXPECT_EQ(findLogType("OWNS3")->parent, logInfos);

  LogType *saved = saveLogTypes();
  ASSERT_NE(saved, nullptr);
  disableAllLogTypes();
  EXPECT_FALSE(isLogTypeOn(logErrors));
  restoreLogTypes(saved);
  EXPECT_TRUE(isLogTypeOn(logErrors));
  EXPECT_FALSE(isLogTypeOn(logSteps));
  startLogging(); // the next suites find the table as made at start
}

// What one source makes one call site write: ten lines in a window, the
// rest counted, the count written when the site logs after the window and
// when the source ends; other sources and lines without one are not held.
TEST(LogRepeats, ASourceWritesTenLinesOfASiteInAWindowAndTheCountOfTheRest) {
  startLogging();
  useFixedFacts();
  enableLogType(logWarnings);
  static std::vector<std::string> lines;
  lines.clear();
  auto savedHook = logHook;
  logHook = [](LogType *, const char *, int, const char *text) { lines.push_back(text); };
  auto warn = [](int i) { logWarning("bad request %d", i); }; // one site
  auto count = [](const std::string &prefix) {
    size_t n = 0;
    for (const std::string &line : lines)
      n += line.rfind(prefix, 0) == 0;
    return n;
  };
  int a, b;
  uintptr_t before = setLogSource(reinterpret_cast<uintptr_t>(&a));
  for (int i = 0; i < 25; ++i)
    warn(i);
  EXPECT_EQ(count("bad request"), logRepeatAllowance);
  setLogSource(reinterpret_cast<uintptr_t>(&b));
  warn(100);
  setLogSource(0);
  for (int i = 0; i < 20; ++i)
    warn(200 + i);
  EXPECT_EQ(count("bad request"), logRepeatAllowance + 1 + 20);
  // After the window the site writes again, the count of the last first.
  setLogSource(reinterpret_cast<uintptr_t>(&a));
  fakeMonotonic += logRepeatWindow * 1000000;
  warn(300);
  ASSERT_EQ(count("... 15 more like this"), 1u);
  EXPECT_NE(lines[lines.size() - 2].find("bad request 24"), std::string::npos) << lines[lines.size() - 2];
  EXPECT_EQ(lines.back(), "bad request 300");
  for (int i = 0; i < 12; ++i)
    warn(400 + i);
  endLogSource(reinterpret_cast<uintptr_t>(&a));
  EXPECT_EQ(count("... 3 more like this"), 1u);
  endLogSource(reinterpret_cast<uintptr_t>(&b)); // nothing held back: nothing written
  EXPECT_EQ(count("..."), 2u);
  setLogSource(before);
  logHook = savedHook;
  setLogSeams(nullptr);
}

TEST(LogTypes, ALoneInfoWordChoosesStandardOutput) {
  struct {
    std::vector<const char *> args;
    int result;
  } cases[] = {
      {{"zelvo", "--VERSION"}, 1}, {{"zelvo", "-Info"}, 1},       {{"zelvo", "--info"}, 1},
      {{"zelvo", "-version"}, 1},  {{"zelvo", "--version", "x"}, 0}, {{"zelvo", "-infos"}, 0},
      {{"zelvo"}, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.args.back());
    startLogging(c.args);
    std::vector<const char *> args = c.args;
    args.push_back(nullptr);
    EXPECT_EQ(initLogging(static_cast<int>(c.args.size()), const_cast<char **>(args.data()), "", ""),
              c.result);
    EXPECT_STREQ(getLogTarget(), c.result ? "stdout" : "stderr");
  }
  startLogging({"/opt/x/__zelvo", "a b", "c"});
  EXPECT_STREQ(getProgramName(), "zelvo");
  EXPECT_STREQ(getProgramCmdLine(), "/opt/x/__zelvo a b c ");
  EXPECT_STREQ(getProgramRevision(), "r42");
  EXPECT_STREQ(getProgramSharedLibs(), "");
  startLogging();
}

TEST_F(LogFiles, TextLinesFollowTheirTemplates) {
  std::string file = path("a.log");
  std::string pid = inChild([&](int fd) {
    useFixedFacts();
    startLogging();
    setLogTarget(file.c_str());
    logAt(logErrors, "Proxy/xcore.c", 812, message("first"));
    logAt(logErrors, "Proxy/xcore.c", 813, message("second"));
    fakeNow += 1;
    logAt(logWarnings, "w.c", 1, message("careful"));
    logProblemAt("bad thing", "Base/buffer.cpp", 7);
    logAt(logHints, "a/b/c.d.e", 5, message("hint"));
    logAt(logAssertions, "x.c", 1, message("x > 0"));
    logAt(logBreakpoints, "x.c", 2, message("here"));
    logAt(logInfos, "x.c", 3, message("plain"));
    logAt(logSteps, "x.c", 4, message("not shown: steps are off"));
    logAt(logErrors, "x.c", 5, nullptr);
    LogType *own = newLogType("own", "owns", logInfos, 6, "~$|*\n");
    enableLogType(own);
    logAt(own, "x.c", 6, message("m"));
    fakeMonotonic += 300ull * 1000000000ull;
    logFatalAt("x.c", 7, message("boom"));
    report(fd, std::to_string(getpid()));
  });
  std::string expected =
      "\n26-03-04 zelvo 2.1 at testhost (pid " + pid + ", Linux (x86_64) 6.1.0, 5 days up, r42)\n"
      "12:00:00 ERROR xcore812: first\n"
      "         ERROR xcore813: second\n"
      "12:00:01 WARNING: careful\n"
      "         POTENTIAL PROBLEM: bad thing (buffer7)\n"
      "         hint at c5\n"
      "         ASSERTION FAILED x > 0\n"
      "         BREAKPOINT here\n"
      "plain\n"
      "zelvo " + pid + "main threadm\n"
      "         EXITED: boom (2 errors, 1 warning, 1 problem, 1 info, 1 hint, 1 assert, 1 breakpoint, "
      "1 own logged to " + file + ", pid " + pid + ", 5 min. up)\n";
  EXPECT_EQ(readFile(file), expected);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a log file is its owner's alone";
}

TEST_F(LogFiles, StatisticsWithNothingLoggedAndIntroOncePerDay) {
  std::string file = path("b.log");
  std::string out = inChild([&](int fd) {
    useFixedFacts();
    startLogging();
    report(fd, std::string(getLogStatistics()) + "|");
    setLogTarget(file.c_str());
    logAt(logInfos, "x.c", 1, message("one"));
    fakeNow += 3600; // still the same day: no intro
    logAt(logInfos, "x.c", 2, message("two"));
    fakeNow = localNoon() + 12 * 3600 - 1; // 23:59:59
    logAt(logInfos, "x.c", 3, message("three"));
    fakeNow += 10; // the next day already has its intro
    logAt(logInfos, "x.c", 4, message("four"));
    disableLogType(logIntros);
    fakeNow += 86400;
    logAt(logInfos, "x.c", 5, message("five"));
    report(fd, std::to_string(getpid()));
  });
  std::string pid = out.substr(out.find('|') + 1);
  EXPECT_EQ(out.substr(0, out.find('|')), "pid " + pid + ", 0 sec. up");
  std::string intro = " zelvo 2.1 at testhost (pid " + pid + ", Linux (x86_64) 6.1.0, ";
  EXPECT_EQ(readFile(file), "\n26-03-04" + intro + "5 days up, r42)\none\ntwo\n"
                            "\n26-03-04" + intro + "5 days up, r42)\nthree\nfour\nfive\n");
}

TEST_F(LogFiles, SyslogTakesPrioritiesAndNoTimesAndPrintsTheExitLine) {
  std::string exitLine = path("stdout.txt");
  std::string file = path("after.log");
  std::string out = inChild([&](int fd) {
    int out = open(exitLine.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, STDOUT_FILENO);
    close(out);
    useFixedFacts();
    startLogging();
    setLogTarget("syslog");
    logAt(logErrors, "Proxy/xcore.c", 812, message("e"));
    logAt(logWarnings, "x.c", 1, message("w"));
    logProblemAt("p", "x.c", 2);
    logAt(logX11Errors, "x.c", 3, message("x"));
    logAt(logNotes, "x.c", 4, message("n"));
    logAt(logInfos, "x.c", 5, message("i"));
    logAt(logTraces, "x.c", 6, message("t"));
    LogType *own = newLogType("own", "owns", logInfos, 7, "~$*\n");
    enableLogType(own);
    logAt(own, "x.c", 7, message("o"));
    logFatalAt("x.c", 8, message("gone"));
    report(fd, syslogSeen + "|" + std::to_string(getpid()) + "|" +
                   (isLogTypeOn(logTimes) ? "times on" : "times off"));
    // Times stay off when a file follows.
    setLogTarget(file.c_str());
    logAt(logErrors, "x.c", 9, message("later"));
  });
  std::string pid = out.substr(out.find('|') + 1, out.rfind('|') - out.find('|') - 1);
  std::string stats = "1 error, 1 warning, 1 problem, 1 Xerror, 1 note, 1 info, 1 trace, 1 own "
                      "logged to syslog, pid " + pid + ", 0 sec. up";
  EXPECT_EQ(out.substr(0, out.find('|')), "3:ERROR xcore812: e\n4:WARNING: w\n"
                                          "4:POTENTIAL PROBLEM: p (x2)\n5:x\n5:n\n6:i\n7:t\n7:" +
                                              pid + "o\n3:EXITED: gone (" + stats + ")\n");
  EXPECT_EQ(out.substr(out.rfind('|') + 1), "times off");
  EXPECT_EQ(readFile(exitLine), "zelvo exited: gone (" + stats + ")\n");
  std::string after = readFile(file);
  EXPECT_TRUE(endsWith(after, "\nERROR x9: later\n")) << after;
}

TEST_F(LogFiles, HtmlLinesAreEscapedAndTheDocumentStaysWellFormed) {
  std::string file = path("a.html");
  std::string pid = inChild([&](int fd) {
    setenv("LD_LIBRARY_PATH", "/opt/<lib>&", 1);
    useFixedFacts("host<&>\"");
    startLogging({"/usr/bin/zelvo", "key=<secret>", "\"q\""});
    setLogTarget(file.c_str());
    logAt(logErrors, "Proxy/xcore.c", 812, message("first"));
    logAt(logErrors, "Proxy/xcore.c", 813, message("a<b (c & d) e"));
    fakeNow += 1;
    logAt(logWarnings, "x.c", 1, message("x)y(z\x01\xff\xc3\xa9 \xed\xa0\x80!"));
    logAt(logInfos, "x.c", 2, message("((((((((((((((((((((deep"));
    logFatalAt("x.c", 3, message("boom (now)"));
    report(fd, std::to_string(getpid()));
  });
  std::string html = readFile(file);
  EXPECT_EQ(xmllint(file), "");
  EXPECT_EQ(html.compare(0, 39, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"), 0);
  EXPECT_NE(html.find("<title>Log file of zelvo at host&lt;&amp;&gt;&quot;</title>"), std::string::npos);
  EXPECT_TRUE(endsWith(html, trailerText()));
  std::string dd = "<span class=\"pid\">" + pid + "</span>";
  std::string expected =
      "\n</dl><h4><span class=\"date\">2026-03-04</span><span class=\"program-version\">2.1</span>"
      "<span class=\"program-revision\">r42</span><span class=\"os\">Linux (x86_64) 6.1.0</span>"
      "<span class=\"cmdLine\">/usr/bin/zelvo key=&lt;secret&gt; \"q\" </span>"
      "<span class=\"libPath\">/opt/&lt;lib&gt;&amp;</span></h4><dl>\n"
      "<dt class=\"error\">12:00:00 </dt><dd class=\"error\">" + dd +
      "<span class=\"src\">xcore812</span>first</dd>\n"
      "<dt class=\"error\"></dt><dd class=\"error\">" + dd +
      "<span class=\"src\">xcore813</span>a&lt;b <span class=\"details\">(c &amp; d)</span> e</dd>\n"
      "<dt class=\"warning\">12:00:01 </dt><dd class=\"warning\">" + dd +
      "<span class=\"src\">x1</span>x)y<span class=\"details\">(z\xc3\xa9 !</span></dd>\n";
  EXPECT_NE(html.find(expected), std::string::npos) << html;
  EXPECT_NE(html.find("<dt class=\"fatal\"></dt><dd class=\"fatal\">" + dd +
                      "<span class=\"src\">x3</span>boom <span class=\"details\">(now)</span> "
                      "(2 errors, 1 warning, 1 info logged to " + file + ", pid " + pid +
                      ", 0 sec. up)</dd>\n"),
            std::string::npos)
      << html.substr(html.find("<dt class=\"fatal"), 400);
}

TEST_F(LogFiles, RunsAppendingToOneHtmlLogKeepItWellFormed) {
  std::string file = path("runs.html");
  for (int run = 0; run < 3; ++run)
    inChild([&](int) {
      startLogging();
      setLogTarget(file.c_str());
      for (int i = 0; i < 20; ++i)
        logError("run %d line %d <%s>", run, i, i % 2 ? "(odd)" : "even&");
    });
  std::string html = readFile(file);
  EXPECT_EQ(xmllint(file), "");
  EXPECT_TRUE(endsWith(html, trailerText()));
  EXPECT_EQ(html.find(trailerText()), html.size() - trailerText().size()) << "one trailer only";
  int lines = 0, intros = 0;
  for (size_t at = 0; (at = html.find("<dd class=\"error\">", at)) != std::string::npos; ++at)
    ++lines;
  for (size_t at = 0; (at = html.find("<h4>", at)) != std::string::npos; ++at)
    ++intros;
  EXPECT_EQ(lines, 60);
  EXPECT_EQ(intros, 3);
  EXPECT_EQ(html.find("<?xml", 1), std::string::npos) << "one header only";
}

TEST_F(LogFiles, AFileWithAnHtmlNameThatIsNoLogIsLeftAlone) {
  struct {
    const char *name, *content;
  } cases[] = {{"data.html", "precious data that is no log, long enough to pass 532 bytes? no"},
               {"short.htm", "<p>"},
               {"big.xhtml", nullptr}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = path(c.name);
    std::string content = c.content ? c.content : std::string(2000, 'x') + "\n";
    {
      std::ofstream f(file, std::ios::binary);
      f << content;
    }
    inChild([&](int) {
      startLogging();
      setLogTarget(file.c_str());
      logError("first line");
    });
    EXPECT_EQ(readFile(file), content) << "nothing of the old file may be lost";
    std::string stem(c.name, strchr(c.name, '.'));
    std::string beside = path(stem + "-1" + strchr(c.name, '.'));
    std::string html = readFile(beside);
    EXPECT_EQ(xmllint(beside), "");
    EXPECT_NE(html.find("first line"), std::string::npos);
    EXPECT_NE(html.find("holds no log of"), std::string::npos);
    // The next run finds the log beside it and goes on there.
    inChild([&](int) {
      startLogging();
      setLogTarget(file.c_str());
      logError("second run");
    });
    EXPECT_EQ(readFile(file), content);
    EXPECT_EQ(xmllint(beside), "");
    EXPECT_NE(readFile(beside).find("second run"), std::string::npos);
    EXPECT_NE(access(path(stem + "-2" + strchr(c.name, '.')).c_str(), F_OK), 0);
  }
}

TEST_F(LogFiles, TargetNamesChooseTheFormAndTheSameNameChangesNothing) {
  struct {
    const char *name;
    bool html;
  } cases[] = {{"a.HTML", true}, {"b.html.txt", false}, {"c.xhtml", true}, {"d.Htm", true},
               {"e.log", false}, {"f", false}};
  inChild([&](int) {
    startLogging();
    for (auto &c : cases) {
      setLogTarget(path(c.name).c_str());
      logError("in %s", c.name);
    }
    // The same name again does nothing, even when the file went away.
    std::string last = path(cases[5].name);
    unlink(last.c_str());
    setLogTarget(last.c_str());
    logError("into the removed file");
    setLogTarget("none");
    logError("nowhere");
  });
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string content = readFile(path(c.name));
    if (c.html) {
      EXPECT_EQ(content.compare(0, 5, "<?xml"), 0);
      EXPECT_EQ(xmllint(path(c.name)), "");
    } else if (&c != &cases[5]) {
      EXPECT_NE(content.find("ERROR test_logging"), std::string::npos) << content;
      EXPECT_EQ(content.find("<"), std::string::npos);
    }
  }
  EXPECT_NE(access(path("f").c_str(), F_OK), 0);
}

// A file that can be neither opened nor made leaves the log on standard
// error, and the exit line says so instead of naming the file.
TEST_F(LogFiles, AFileThatCannotBeMadeLeavesTheLogOnStandardError) {
  struct {
    const char *what;
    std::string target;
  } cases[] = {{"folder missing", path("logs/zelvo-ann-0.log")},
               {"html in a missing folder", path("logs/zelvo.html")},
               {"a folder by that name", dir}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string captured = path("stderr.txt");
    std::string out = inChild([&](int fd) {
      useFixedFacts();
      startLogging();
      int err = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, STDERR_FILENO);
      close(err);
      setLogTarget(c.target.c_str());
      report(fd, std::string(getLogTarget()) + "|" + std::to_string(isLogTargetReadable()) + "|");
      logWarning("on standard error");
      logFatalAt("x.c", 7, message("done"));
      fflush(stderr);
      report(fd, std::to_string(getpid()));
    });
    std::string pid = out.substr(out.rfind('|') + 1);
    EXPECT_EQ(out.substr(0, out.rfind('|') + 1), "stderr|0|");
    std::string text = readFile(captured);
    EXPECT_NE(text.find("WARNING: on standard error\n"), std::string::npos) << text;
    EXPECT_NE(text.find("EXITED: done (1 warning logged to stderr, pid " + pid + ", "),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find('<'), std::string::npos) << "text mode on standard error";
    EXPECT_NE(access(path("logs").c_str(), F_OK), 0);
    unlink(captured.c_str());
  }
}

namespace {
std::string readBack;
void collectBlock(const char *block, size_t count) {
  readBack.append(block, count);
  logError("logged while reading: lost on purpose");
}
} // namespace

TEST_F(LogFiles, ReadingTheLogTargetHandsOutTheFileWithTypesOff) {
  std::string file = path("read.log");
  std::string out = inChild([&](int fd) {
    startLogging();
    if (isLogTargetReadable() || readFromLogTarget(collectBlock))
      report(fd, "stderr readable|");
    setLogTarget(file.c_str());
    for (int i = 0; i < 2000; ++i)
      logError("line %d of a log that spans several blocks", i);
    int read = readFromLogTarget(collectBlock);
    report(fd, std::to_string(read) + std::to_string(isLogTargetReadable()) +
                   (isLogTypeOn(logErrors) ? "on|" : "off|") + readBack);
  });
  EXPECT_EQ(out.substr(0, 5), "11on|");
  EXPECT_GT(out.size(), 16384u * 3);
  EXPECT_EQ(out.substr(5), readFile(file));
}

namespace {

// The lines two writers left in one file, each checked against the form
// its writer uses.
void expectWholeLines(const std::vector<std::string> &lines, const std::regex &form, int writers,
                      int perWriter) {
  std::set<std::pair<std::string, int>> seen;
  int bad = 0;
  for (const std::string &l : lines) {
    std::smatch m;
    if (std::regex_match(l, m, form))
      seen.insert({m[1].str(), std::stoi(m[2].str())});
    else if (++bad < 5)
      ADD_FAILURE() << "broken line: " << l.substr(0, 200);
  }
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(seen.size(), static_cast<size_t>(writers * perWriter));
}

std::vector<std::string> splitLines(const std::string &text, const std::string &only) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l))
    if (l.find(only) != std::string::npos)
      lines.push_back(l);
  return lines;
}

void twoWriters(const std::string &file) {
  int fds[2];
  pid_t pids[2];
  for (int w = 0; w < 2; ++w)
    pids[w] = forkChild(
        [&, w](int) {
          startLogging();
          setLogTarget(file.c_str());
          std::string pad(150, w ? 'b' : 'a');
          for (int i = 0; i < 5000; ++i)
            logError("writer %c line %d %s", 'A' + w, i, pad.c_str());
        },
        &fds[w]);
  for (int w = 0; w < 2; ++w)
    collect(pids[w], fds[w]);
}

} // namespace

TEST_F(LogFiles, TwoProcessesShareOneTextLog) {
  std::string file = path("shared.log");
  twoWriters(file);
  std::string text = readFile(file);
  std::regex form("(?:\\d\\d:\\d\\d:\\d\\d |         )ERROR test_logging\\d+: writer ([AB]) line "
                  "(\\d+) (a{150}|b{150})");
  expectWholeLines(splitLines(text, "ERROR"), form, 2, 5000);
}

TEST_F(LogFiles, TwoProcessesShareOneHtmlLog) {
  std::string file = path("shared.html");
  twoWriters(file);
  std::string html = readFile(file);
  EXPECT_EQ(xmllint(file), "");
  EXPECT_TRUE(endsWith(html, trailerText()));
  std::regex form("<dt class=\"error\">(?:\\d\\d:\\d\\d:\\d\\d )?</dt><dd class=\"error\">"
                  "<span class=\"pid\">\\d+</span><span class=\"src\">test_logging\\d+</span>"
                  "writer ([AB]) line (\\d+) (?:a{150}|b{150})</dd>");
  expectWholeLines(splitLines(html, "<dt"), form, 2, 5000);
}

TEST_F(LogFiles, ThreadsOfOneProcessWriteWholeLines) {
  std::string file = path("threads.log");
  inChild([&](int) {
    startLogging();
    setLogTarget(file.c_str());
    enableLogType(logSteps);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([t] {
        std::string pad(120, static_cast<char>('a' + t));
        for (int i = 0; i < 1000; ++i)
          logStep("thread %c line %d %s", 'A' + t, i, pad.c_str());
      });
    for (auto &t : threads)
      t.join();
  });
  std::regex form("(?:\\d\\d:\\d\\d:\\d\\d |         )thread ([ABCD]) line (\\d+) "
                  "(?:a{120}|b{120}|c{120}|d{120})");
  expectWholeLines(splitLines(readFile(file), "thread"), form, 4, 1000);
}
