// Log types, line templates and the log target: nowhere, standard error,
// standard output, syslog, a text file or an HTML file that a browser can
// show while it grows.
#include "Base/logging.h"

#include "Base/filesys.h"

#include "Base/fd.h"
#include "Base/valuetext.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

// ---------------------------------------------------------------- state

struct TypeSpec {
  LogType **global;
  const char *singular, *plural;
  int parent; // index into specs, -1 for none
  int priority;
  const char *textTemplate;
  bool on;
};

const TypeSpec specs[] = {
    {&logIntros, "intro", "intros", -1, 3, "INTRO\n", true},
    {&logTimes, "time", "times", -1, 3, "TIME\n", true},
    {&logFatals, "fatal", "fatals", -1, 3, "%EXITED: * (&)\n", true},
    {&logErrors, "error", "errors", 2, 3, "%ERROR @: *\n", true},
    {&logWarnings, "warning", "warnings", 3, 4, "%WARNING: *\n", true},
    {&logProblems, "problem", "problems", 3, 4, "%POTENTIAL PROBLEM: * (@)\n", true},
    {&logX11Errors, "Xerror", "Xerrors", 3, 5, "%*\n", true},
    {&logNotes, "note", "notes", 4, 5, "%*\n", true},
    {&logInfos, "info", "infos", 7, 6, "*\n", true},
    {&logVerboses, "verbose", "verboses", 8, 6, "", false},
    {&logX11Clients, "Xclient", "Xclients", 8, 6, "%*\n", false},
    {&logXHints, "Xhint", "Xhints", 8, 6, "%*\n", false},
    {&logSteps, "step", "steps", 8, 6, "%*\n", false},
    {&logTraces, "trace", "traces", 8, 7, "%*\n", true},
    {&logHints, "hint", "hints", 8, 7, "%* at @\n", true},
    {&logAPIs, "API", "APIs", 8, 7, "%*\n", true},
    {&logAssertions, "assert", "asserts", 8, 7, "%ASSERTION FAILED *\n", true},
    {&logBreakpoints, "breakpoint", "breakpoints", 8, 7, "%BREAKPOINT *\n", true},
};

// Worker threads log too, and a record lock does not exclude threads of
// one process, so one lock covers assembly, counts and writing. Recursive,
// because a line may bring its intro and a hook may log.
std::recursive_mutex logLock;
using Guard = std::lock_guard<std::recursive_mutex>;

LogType table[logTypeSlots];
bool initialised;

enum class Target { none, syslog, stream };
Target target = Target::stream;
FILE *stream = stderr;
bool ownFile;
bool htmlMode;
bool syslogOpen;
char targetName[1024] = "stderr";
char targetPath[1100]; // the file written, which may differ from a name taken
int savedStderr = -1;  // the process's own standard error while a file replaces it

constexpr int64_t never = INT64_MAX;
int64_t nextIntroTime;
int64_t lastStampSecond = -1;

unsigned processId;
char versionText[256];
char programPath[4096] = "zelvo";
char revisionText[75];
char cmdLine[8192];
uint64_t startNs;

LogSeams seams;
char syslogIdent[sizeof programPath]; // openlog keeps the pointer; the whole name fits

constexpr size_t lineSize = 16464;
constexpr size_t lineMargin = 1024; // room kept for markup after the content is cut
constexpr int maxDetailSpans = 16;

// The trailer ends every HTML log file; each line overwrites it and writes
// it anew. Numeric references in place of &nbsp; keep the byte count and let
// a parser that does not read the external DTD accept the document.
constexpr char trailer[] =
    "                                                                            \n"
    "                                                                            \n"
    "                                                                            \n"
    "                                                                            \n"
    "</dl></td></tr></table></td><td style=\"background-color:#707070\">&#160;</td></tr>"
    "<tr><td>&#160;</td><td style=\"background-color:#707070\">&#160;</td>"
    "<td style=\"background-color:#707070\">&#160;</td></tr></table></body></html>\n";
static_assert(sizeof trailer - 1 == logTrailerSize);

// The same trailer as older files carry it.
constexpr char namedEntityTrailer[] =
    "                                                                            \n"
    "                                                                            \n"
    "                                                                            \n"
    "                                                                            \n"
    "</dl></td></tr></table></td><td style=\"background-color:#707070\">&nbsp;</td></tr>"
    "<tr><td>&nbsp;</td><td style=\"background-color:#707070\">&nbsp;</td>"
    "<td style=\"background-color:#707070\">&nbsp;</td></tr></table></body></html>\n";
static_assert(sizeof namedEntityTrailer - 1 == logTrailerSize);

const char styleRules[] =
    "body{background:#ffffff;color:#000000;font-family:Verdana,Arial,Helvetica,sans-serif;"
    "font-size:10pt;margin-left:5px;margin-top:5px;margin-right:5px}"
    "dl{font-size:10pt}dt{clear:both;float:left}dd{padding-left:2em}"
    ".program-name{font-variant:small-caps;font-weight:bold}"
    ".program-version:before{content:\" - v\"}"
    ".program-revision,.cmdLine,.libPath,.pid,.src{display:none}"
    ".os:before{content:\" - \"}"
    ".fatal,.error,.assert,.breakpoint{color:red;font-weight:bold}"
    ".warning,.problem,.Xerror{color:#bd5759}"
    "dd.fatal:before{content:\" FATAL: \"}dd.error:before{content:\" ERROR: \"}"
    "dd.warning:before{content:\" WARNING: \"}dd.assert:before{content:\" ASSERTION FAILED: \"}"
    "dd.breakpoint:before{content:\" BREAKPOINT REACHED: \"}"
    ".details{color:#6f6f6f;font-weight:normal}";

// ---------------------------------------------------------------- facts

int64_t wallNow() { return seams.wallClock ? seams.wallClock() : static_cast<int64_t>(time(nullptr)); }

uint64_t monotonicNs() {
  if (seams.monotonicNs)
    return seams.monotonicNs();
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

struct tm localTime(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  return tm;
}

// Host facts from the platform module, unless a test fixes them.
const char *hostName() { return seams.hostName ? seams.hostName : getHostname(); }

const char *platformName() { return seams.platformName ? seams.platformName : getPlatformName(); }

const char *platformVersion() {
  return seams.platformVersion ? seams.platformVersion : getPlatformVersion();
}

// The boot time; 0 when unknown.
int64_t bootTime() {
  if (seams.bootTime)
    return seams.bootTime < 0 ? 0 : seams.bootTime;
  return static_cast<int64_t>(getSystemBootTime());
}

const char *programNameUnlocked() {
  const char *slash = strrchr(programPath, '/');
  const char *name = slash ? slash + 1 : programPath;
  while (*name == ' ' || *name == '_')
    ++name;
  return name;
}

// ---------------------------------------------------------------- line assembly

// Fills a line buffer: directive output stops at the content limit, while
// the template's own markup and closing tags may use the margin behind it,
// so that a cut line still ends its elements and its line feed.
struct LineWriter {
  char *out;
  char *contentEnd;
  char *end;
  bool full = false;

  LineWriter(char *buffer, size_t contentLimit, size_t size)
      : out(buffer), contentEnd(buffer + contentLimit), end(buffer + size - 1) {}

  void markup(const char *text) {
    while (*text && out < end)
      *out++ = *text++;
  }
  void markup(char c) {
    if (out < end)
      *out++ = c;
  }
  // Content goes in whole pieces (an entity, a character), or not at all.
  bool piece(const char *bytes, size_t n) {
    if (full || n > static_cast<size_t>(contentEnd - out)) {
      full = true;
      return false;
    }
    memcpy(out, bytes, n);
    out += n;
    return true;
  }
  void raw(const char *text) {
    for (; *text; ++text)
      if (!piece(text, 1))
        return;
  }
  // Text lines: a control character from outside (a client's name, a host
  // name) becomes a blank, so no text can start a forged line of its own.
  void plain(const char *text) {
    for (; *text; ++text) {
      unsigned char c = static_cast<unsigned char>(*text);
      char blank = ' ';
      if (!piece((c < 0x20 && c != '\t') || c == 0x7f ? &blank : text, 1))
        return;
    }
  }
  void escaped(const char *text, bool details, bool attribute);
  void text(const char *t, bool html) { html ? escaped(t, false, false) : plain(t); }
};

// Length of the valid UTF-8 sequence at p that XML allows, 0 for a byte to drop.
size_t xmlCharLength(const unsigned char *p) {
  unsigned char c = p[0];
  if (c < 0x80)
    return c >= 0x20 ? (c == 0x7f ? 0 : 1) : (c == '\t' || c == '\n' || c == '\r') ? 1 : 0;
  auto cont = [](unsigned char b) { return b >= 0x80 && b <= 0xbf; };
  if (c >= 0xc2 && c <= 0xdf)
    return cont(p[1]) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    unsigned char lo = c == 0xe0 ? 0xa0 : 0x80, hi = c == 0xed ? 0x9f : 0xbf;
    if (p[1] < lo || p[1] > hi || !cont(p[2]))
      return 0;
    if (c == 0xef && p[1] == 0xbf && (p[2] == 0xbe || p[2] == 0xbf))
      return 0; // U+FFFE and U+FFFF are no characters
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    unsigned char lo = c == 0xf0 ? 0x90 : 0x80, hi = c == 0xf4 ? 0x8f : 0xbf;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

// HTML text: markup characters as entities, parenthesised parts as details
// spans (balanced, so the document stays well formed whatever the text),
// and bytes XML cannot carry dropped.
void LineWriter::escaped(const char *text, bool details, bool attribute) {
  static const char openSpan[] = "<span class=\"details\">(";
  int spans = 0, deeper = 0;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  while (*p) {
    size_t n = xmlCharLength(p);
    if (n == 0) {
      ++p;
      continue;
    }
    bool ok = true;
    switch (n == 1 ? *p : 0) {
    case '&':
      ok = piece("&amp;", 5);
      break;
    case '<':
      ok = piece("&lt;", 4);
      break;
    case '>':
      ok = piece("&gt;", 4);
      break;
    case '"':
      ok = attribute ? piece("&quot;", 6) : piece("\"", 1);
      break;
    case '(':
      if (!details)
        ok = piece("(", 1);
      else if (spans < maxDetailSpans) {
        if ((ok = piece(openSpan, sizeof openSpan - 1)))
          ++spans;
      } else if ((ok = piece("(", 1)))
        ++deeper;
      break;
    case ')':
      if (!details || (spans == 0 && deeper == 0))
        ok = piece(")", 1);
      else if (deeper > 0) {
        if ((ok = piece(")", 1)))
          --deeper;
      } else if ((ok = piece(")</span>", 8)))
        --spans;
      break;
    default:
      ok = piece(reinterpret_cast<const char *>(p), n);
    }
    if (!ok)
      break;
    p += n;
  }
  while (spans-- > 0)
    markup("</span>");
}

// ---------------------------------------------------------------- statistics

void statistics(char *buffer, size_t size) {
  char *p = buffer, *end = buffer + size;
  bool any = false;
  for (const LogType &t : table) {
    if (!t.singular)
      break;
    if (t.count == 0)
      continue;
    p = sxprintf(p, end, "%s%u %s", any ? ", " : "", t.count, t.count == 1 ? t.singular : t.plural);
    any = true;
  }
  if (any)
    p = sxprintf(p, end, " logged to %s, ", ownFile ? targetPath : targetName);
  uint64_t up = getProgramUptime();
  sxprintf(p, end, "pid %u, %s up", processId,
           formatSeconds(up > INT32_MAX ? INT32_MAX : static_cast<int32_t>(up)));
}

// ---------------------------------------------------------------- HTML file

bool isHtmlName(const char *name) {
  const char *dot = strrchr(name, '.');
  const char *slash = strrchr(name, '/');
  if (!dot || (slash && slash > dot))
    return false;
  return strcasecmp(dot, ".htm") == 0 || strcasecmp(dot, ".html") == 0 ||
         strcasecmp(dot, ".xhtml") == 0;
}

enum class Tail { empty, trailer, foreign };

Tail fileTail(int fd, off_t *size) {
  struct stat st;
  if (fstat(fd, &st) != 0)
    return Tail::foreign;
  *size = st.st_size;
  if (st.st_size == 0)
    return Tail::empty;
  if (st.st_size < static_cast<off_t>(logTrailerSize))
    return Tail::foreign;
  char tail[logTrailerSize];
  if (pread(fd, tail, sizeof tail, st.st_size - static_cast<off_t>(logTrailerSize)) !=
      static_cast<ssize_t>(sizeof tail))
    return Tail::foreign;
  return memcmp(tail, trailer, sizeof tail) == 0 || memcmp(tail, namedEntityTrailer, sizeof tail) == 0
             ? Tail::trailer
             : Tail::foreign;
}

void writeAll(int fd, const char *bytes, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, bytes, n);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      return; // the log cannot report its own failures
    bytes += w;
    n -= static_cast<size_t>(w);
  }
}

void writeHtmlHeader(int fd, int64_t now) {
  char escapedName[1024], escapedHost[1024];
  {
    LineWriter w(escapedName, sizeof escapedName - 1, sizeof escapedName);
    w.escaped(programNameUnlocked(), false, true);
    *w.out = '\0';
    LineWriter h(escapedHost, sizeof escapedHost - 1, sizeof escapedHost);
    h.escaped(hostName(), false, true);
    *h.out = '\0';
  }
  struct tm tm = localTime(now);
  char date[40];
  strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  char header[8192];
  char *p = header, *end = header + sizeof header;
  p = sxprintf(p, end,
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.1//EN\" "
               "\"http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd\">\n"
               "<html xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"en\"><head>\n"
               "<title>Log file of %s at %s</title>\n"
               "<meta http-equiv=\"content-type\" content=\"text/html; charset=UTF-8\" />\n"
               "<meta http-equiv=\"refresh\" content=\"60\" />\n"
               "<meta name=\"DC.date\" content=\"%s\" />\n"
               "<meta name=\"DC.type\" content=\"Logfile\" />\n"
               "<meta name=\"DC.format\" content=\"text/html\" />\n"
               "<meta name=\"DC.language\" content=\"en\" />\n"
               "<meta name=\"DC.creator\" content=\"%s\" />\n"
               "<style type=\"text/css\">%s</style>\n",
               escapedName, escapedHost, date, escapedName, styleRules);
  p = sxprintf(p, end,
               "</head><body><table width=\"100%%\" border=\"0\" cellspacing=\"0\"><tr>"
               "<td width=\"2%%\" style=\"background-color:#003366\">&#160;</td>"
               "<td width=\"96%%\" align=\"center\" style=\"background-color:#003366;"
               "color:#ffffff;font-size:1.5em\">Log file of <span class=\"program-name\">%s</span>"
               " at %s</td><td width=\"2%%\"></td></tr>"
               "<tr><td colspan=\"2\" style=\"background-color:#003366\">"
               "<table width=\"100%%\" border=\"0\" cellspacing=\"1\" cellpadding=\"12\"><tr>"
               "<td style=\"background-color:#ffffff\"><dl>\n",
               escapedName, escapedHost);
  writeAll(fd, header, static_cast<size_t>(p - header));
  writeAll(fd, trailer, logTrailerSize);
}

// Where the next line goes in an own HTML file, under its lock: over the
// trailer, or, when someone else's bytes end the file, after them, so that
// nothing written there is lost.
void positionHtml(int64_t now) {
  int fd = fileno(stream);
  off_t size = 0;
  switch (fileTail(fd, &size)) {
  case Tail::empty:
    writeHtmlHeader(fd, now);
    fseeko(stream, -static_cast<off_t>(logTrailerSize), SEEK_END);
    break;
  case Tail::trailer:
    fseeko(stream, size - static_cast<off_t>(logTrailerSize), SEEK_SET);
    break;
  case Tail::foreign:
    fseeko(stream, 0, SEEK_END);
    break;
  }
}

// ---------------------------------------------------------------- writing

void writeIntro(int64_t now) {
  if (isLogTypeOn(logIntros)) {
    struct tm tm = localTime(now);
    char date[40];
    char line[lineSize + lineMargin];
    char *end = line + sizeof line;
    char *p;
    if (htmlMode) {
      strftime(date, sizeof date, "%Y-%m-%d", &tm);
      const char *libPath = getenv("LD_LIBRARY_PATH");
      const char *fields[] = {date, versionText, revisionText, platformName(), platformVersion(),
                              cmdLine, libPath ? libPath : ""};
      const char *before[] = {"\n</dl><h4><span class=\"date\">", "</span><span class=\"program-version\">",
                              "</span><span class=\"program-revision\">", "</span><span class=\"os\">",
                              " ", "</span><span class=\"cmdLine\">", "</span><span class=\"libPath\">"};
      LineWriter w(line, lineSize - 1, sizeof line);
      for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i) {
        w.markup(before[i]);
        w.full = false; // each field gets what room is left
        w.escaped(fields[i], false, false);
      }
      w.markup("</span></h4><dl>\n");
      p = w.out;
    } else {
      strftime(date, sizeof date, "%y-%m-%d", &tm);
      int64_t boot = bootTime();
      int64_t sinceBoot = boot > 0 && now > boot ? now - boot : 0;
      p = sxprintf(line, end, "\n%s %s %s at %s (pid %u, %s %s, %s up, %s)\n", date,
                   programNameUnlocked(), versionText, hostName(), processId, platformName(),
                   platformVersion(),
                   formatSeconds(sinceBoot > INT32_MAX ? INT32_MAX : static_cast<int32_t>(sinceBoot)),
                   revisionText);
    }
    fwrite(line, 1, static_cast<size_t>(p - line), stream);
  }
  // From 23:59:59 of the day that holds the moment 100 s from now.
  struct tm next = localTime(now + 100);
  next.tm_hour = 23;
  next.tm_min = 59;
  next.tm_sec = 59;
  next.tm_isdst = -1;
  nextIntroTime = static_cast<int64_t>(mktime(&next));
}

// Writes to a stream target: for an own file under the whole-file lock,
// at its end or over the HTML trailer, with the trailer after the text.
void writeToStreamTarget(const char *text, size_t n, int64_t now, bool introOnly) {
  bool locked = false;
  if (ownFile) {
    fflush(stream);
    locked = lockStream(stream);
    if (htmlMode)
      positionHtml(now);
    else
      fseeko(stream, 0, SEEK_END);
  }
  if (introOnly || now >= nextIntroTime)
    writeIntro(now);
  if (n)
    fwrite(text, 1, n, stream);
  if (htmlMode)
    fwrite(trailer, 1, logTrailerSize, stream);
  fflush(stream);
  if (locked)
    unlockStream(stream);
}

void writeLine(LogType *type, const char *line, size_t n, int64_t now) {
  switch (target) {
  case Target::syslog:
    if (seams.syslogWriter)
      seams.syslogWriter(type->priority, line);
    else
      syslog(type->priority, "%s", line);
    break;
  case Target::none:
    break;
  case Target::stream:
    writeToStreamTarget(line, n, now, false);
    break;
  }
}

void buildHtmlTemplate(LogType *type) {
  // The class name goes into markup: only plain name characters, so a type
  // made at run time cannot break the document.
  char cls[48];
  size_t k = 0;
  for (const char *s = type->singular; *s && k < sizeof cls - 1; ++s)
    if ((*s >= 'a' && *s <= 'z') || (*s >= 'A' && *s <= 'Z') || (*s >= '0' && *s <= '9') ||
        *s == '-' || *s == '_')
      cls[k++] = *s;
  cls[k] = '\0';
  snprintf(type->htmlTemplate, sizeof type->htmlTemplate,
           "<dt class=\"%s\">%%</dt><dd class=\"%s\"><span class=\"pid\">%u</span>"
           "<span class=\"src\">@</span>*%s</dd>\n",
           cls, cls, processId, type == logFatals ? " (&)" : "");
}

void enableUnlocked(LogType *type) {
  if (htmlMode) {
    buildHtmlTemplate(type);
    type->activeTemplate = type->htmlTemplate;
  } else {
    type->activeTemplate = type->textTemplate;
  }
}

void closeTarget() {
  if (syslogOpen) {
    if (!seams.syslogWriter)
      closelog();
    syslogOpen = false;
  }
  if (ownFile) {
    fflush(stream);
    // The file gives standard error back to the process.
    if (savedStderr >= 0)
      dup2(savedStderr, STDERR_FILENO);
    clearerr(stderr);
    ownFile = false;
  }
}

// Puts the file at `path` in place of standard error. An HTML name whose
// file holds something other than a log of ours is left alone and the log
// goes to the first free or matching name beside it ("x-1.html", ...).
bool openLogFile(const char *path, bool html) {
  char candidate[sizeof targetPath];
  snprintf(candidate, sizeof candidate, "%s", path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (attempt > 0) {
      const char *dot = strrchr(path, '.');
      int stem = static_cast<int>(dot - path);
      if (snprintf(candidate, sizeof candidate, "%.*s-%d%s", stem, path, attempt, dot) >=
          static_cast<int>(sizeof candidate))
        return false;
    }
    int fd = open(candidate, O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      // Created for the owner alone: the log may hold what a group member
      // must not read or forge.
      fd = open(candidate, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 && errno == EEXIST)
        fd = open(candidate, O_RDWR | O_CLOEXEC);
    }
    if (fd < 0)
      return false;
    if (html) {
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      while (fcntl(fd, F_SETLKW, &lock) != 0 && errno == EINTR) {
      }
      off_t size = 0;
      Tail tail = fileTail(fd, &size);
      if (tail == Tail::empty)
        writeHtmlHeader(fd, wallNow());
      lock.l_type = F_UNLCK;
      fcntl(fd, F_SETLK, &lock);
      if (tail == Tail::foreign) {
        close(fd);
        continue;
      }
    }
    fflush(stderr);
    if (savedStderr < 0)
      savedStderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (dup2(fd, STDERR_FILENO) < 0) {
      close(fd);
      return false;
    }
    close(fd);
    clearerr(stderr);
    snprintf(targetPath, sizeof targetPath, "%s", candidate);
    return true;
  }
  return false;
}

void setTargetUnlocked(const char *name) {
  snprintf(targetName, sizeof targetName, "%s", name);
  closeTarget();
  htmlMode = false;
  stream = nullptr;
  if (strcmp(name, "none") == 0 || strcmp(name, "null") == 0) {
    target = Target::none;
    nextIntroTime = never;
  } else if (strcmp(name, "stderr") == 0 || strcmp(name, "stdout") == 0) {
    target = Target::stream;
    stream = name[3] == 'e' ? stderr : stdout;
    nextIntroTime = 0;
  } else if (strcmp(name, "syslog") == 0) {
    target = Target::syslog;
    snprintf(syslogIdent, sizeof syslogIdent, "%s", programNameUnlocked());
    if (!seams.syslogWriter)
      openlog(syslogIdent, 0, LOG_USER);
    syslogOpen = true;
    nextIntroTime = never;
    disableLogType(logTimes);
  } else {
    target = Target::stream;
    stream = stderr;
    nextIntroTime = 0;
    bool html = isHtmlName(targetName);
    if (openLogFile(targetName, html)) {
      ownFile = true;
      htmlMode = html;
    } else {
      // Standard error takes the file's place, so the statistics name it
      // and not a file that holds nothing.
      snprintf(targetName, sizeof targetName, "%s", "stderr");
    }
  }
  for (LogType &t : table)
    if (t.singular && t.activeTemplate)
      enableUnlocked(&t);
  if (ownFile && strcmp(targetPath, targetName) != 0)
    logWarning("Log file '%s' holds no log of %s - Logging to '%s'", targetName,
               programNameUnlocked(), targetPath);
}

void ensureInit() {
  if (!initialised)
    initLogging(0, nullptr, "", "");
}

} // namespace

// Bound to their slots from the start, so that a line logged before
// initLogging (a unit test, a static constructor) finds its type and starts
// the logging itself instead of being dropped.
LogType *logIntros = &table[0],
        *logTimes = &table[1],
        *logFatals = &table[2],
        *logErrors = &table[3],
        *logWarnings = &table[4],
        *logProblems = &table[5],
        *logX11Errors = &table[6],
        *logNotes = &table[7],
        *logInfos = &table[8],
        *logVerboses = &table[9],
        *logX11Clients = &table[10],
        *logXHints = &table[11],
        *logSteps = &table[12],
        *logTraces = &table[13],
        *logHints = &table[14],
        *logAPIs = &table[15],
        *logAssertions = &table[16],
        *logBreakpoints = &table[17];

void (*logHook)(LogType *type, const char *file, int line, const char *text) = logLineAt;

// ---------------------------------------------------------------- start

int initLogging(int argc, char **argv, const char *version, const char *revision) {
  Guard guard(logLock);
  closeTarget();
  startNs = monotonicNs();
  processId = static_cast<unsigned>(getpid());
  snprintf(versionText, sizeof versionText, "%s", version ? version : "");
  snprintf(revisionText, sizeof revisionText, "%s", revision ? revision : "");
  memset(table, 0, sizeof table);
  for (size_t i = 0; i < sizeof specs / sizeof specs[0]; ++i) {
    LogType &t = table[i];
    t.singular = specs[i].singular;
    t.plural = specs[i].plural;
    t.parent = specs[i].parent >= 0 ? &table[specs[i].parent] : nullptr;
    t.priority = specs[i].priority;
    t.textTemplate = specs[i].textTemplate;
    t.activeTemplate = specs[i].on ? t.textTemplate : nullptr;
    *specs[i].global = &t;
  }
  snprintf(programPath, sizeof programPath, "%s", argc > 0 && argv && argv[0] ? argv[0] : "zelvo");
  char *p = cmdLine, *end = cmdLine + sizeof cmdLine;
  *p = '\0';
  // The values of secret settings never reach the log.
  bool secretNext = false;
  for (int i = 0; i < argc && argv; ++i) {
    const char *word = argv[i] ? argv[i] : "";
    p = sxprintf(p, end, "%s ", secretNext ? "***" : word);
    secretNext = strcasecmp(word, "xdmcpAuthorizationCookie") == 0 || strcasecmp(word, "-cookie") == 0;
  }
  initialised = true;
  htmlMode = false;
  lastStampSecond = -1;
  target = Target::stream;
  nextIntroTime = 0;
  int info = 0;
  if (argc == 2 && argv && argv[1])
    for (const char *w : {"-info", "--info", "-version", "--version"})
      if (strcasecmp(argv[1], w) == 0)
        info = 1;
  stream = info ? stdout : stderr;
  snprintf(targetName, sizeof targetName, "%s", info ? "stdout" : "stderr");
  return info;
}

// ---------------------------------------------------------------- targets and types

void setLogTarget(const char *name) {
  if (!name)
    return;
  Guard guard(logLock);
  ensureInit();
  if (strncmp(name, targetName, sizeof targetName - 1) == 0)
    return;
  setTargetUnlocked(name);
}

const char *getLogTarget() {
  Guard guard(logLock);
  return targetName;
}

int isLogTargetReadable() {
  Guard guard(logLock);
  return ownFile;
}

int readFromLogTarget(void (*callback)(const char *block, size_t count)) {
  Guard guard(logLock);
  if (!ownFile || !callback)
    return 0;
  FILE *f = strcmp(targetPath, "-") == 0 ? stdin : fopen(targetPath, "rbe");
  if (!f)
    return 0;
  // Nothing logged while the file is handed out may land in it.
  LogType *saved = saveLogTypes();
  if (saved)
    disableAllLogTypes();
  char block[16384];
  size_t n;
  while ((n = fread(block, 1, sizeof block, f)) > 0)
    callback(block, n);
  if (saved)
    restoreLogTypes(saved);
  if (f != stdin)
    fclose(f);
  return 1;
}

LogType *newLogType(const char *singular, const char *plural, LogType *parent, int priority,
                    const char *textTemplate) {
  Guard guard(logLock);
  ensureInit();
  if (!singular || !plural)
    return nullptr;
  for (LogType &t : table)
    if (!t.singular) {
      t = LogType{};
      t.singular = singular;
      t.plural = plural;
      t.parent = parent;
      t.priority = priority;
      t.textTemplate = textTemplate ? textTemplate : "";
      return &t;
    }
  return nullptr;
}

void enableLogType(LogType *type) {
  if (!type)
    return;
  Guard guard(logLock);
  enableUnlocked(type);
}

void disableLogType(LogType *type) {
  if (!type)
    return;
  Guard guard(logLock);
  type->activeTemplate = nullptr;
}

void disableAllLogTypes() {
  Guard guard(logLock);
  for (LogType &t : table)
    t.activeTemplate = nullptr;
}

bool isLogTypeOn(const LogType *type) { return type && type->activeTemplate; }

LogType *findLogType(const char *keyword) {
  if (!keyword)
    return nullptr;
  Guard guard(logLock);
  ensureInit();
  for (LogType &t : table)
    if (t.singular && strcasecmp(t.plural, keyword) == 0)
      return &t;
  return nullptr;
}

LogType *saveLogTypes() {
  Guard guard(logLock);
  LogType *copy = static_cast<LogType *>(malloc(sizeof table));
  if (copy)
    memcpy(static_cast<void *>(copy), table, sizeof table);
  return copy;
}

void restoreLogTypes(LogType *copy) {
  if (!copy)
    return;
  Guard guard(logLock);
  memcpy(static_cast<void *>(table), copy, sizeof table);
  free(copy);
}

void setLogSeams(const LogSeams *s) {
  Guard guard(logLock);
  seams = s ? *s : LogSeams{};
}

// ---------------------------------------------------------------- repeats

namespace {

thread_local uintptr_t logSource;

struct RepeatSite {
  const char *file;
  int line;
  bool operator==(const RepeatSite &other) const { return file == other.file && line == other.line; }
};
struct RepeatSiteHash {
  size_t operator()(const RepeatSite &site) const {
    return std::hash<const void *>()(site.file) ^ static_cast<size_t>(site.line) * 0x9e3779b1u;
  }
};
struct Repeats {
  uint64_t windowStart; // ns
  uint32_t written;
  uint32_t dropped;
  LogType *type;
  const char *file; // where the count's line says it comes from
  int line;
  std::string last; // the text of the last line dropped
};
using SourceRepeats = std::unordered_map<RepeatSite, Repeats, RepeatSiteHash>;
// Heap-held, so that logging at exit never meets a destroyed table.
std::unordered_map<uintptr_t, SourceRepeats> &repeatTable() {
  static auto *table = new std::unordered_map<uintptr_t, SourceRepeats>;
  return *table;
}

constexpr size_t repeatTextKept = 240;

void writeDroppedCount(Repeats &repeats) {
  if (!repeats.dropped || !repeats.type)
    return;
  char text[repeatTextKept + 96];
  snprintf(text, sizeof text, "... %u more like this within %llu s, not logged: %s", repeats.dropped,
           static_cast<unsigned long long>(logRepeatWindow / 1000), repeats.last.c_str());
  logHook(repeats.type, repeats.file, repeats.line, text);
  repeats.type->count++;
  repeats.dropped = 0;
}

// Whether a line of the current source may be written (the lock is held);
// `site` tells lines apart, `file` and `line` are what the line names.
bool admitLine(LogType *type, RepeatSite site, const char *file, int line, const char *text) {
  if (!logSource)
    return true;
  Repeats &repeats = repeatTable()[logSource][site];
  uint64_t now = monotonicNs();
  if (repeats.written == 0 || now - repeats.windowStart >= logRepeatWindow * 1000000) {
    writeDroppedCount(repeats);
    repeats.windowStart = now;
    repeats.written = 0;
  }
  if (repeats.written < logRepeatAllowance) {
    ++repeats.written;
    return true;
  }
  ++repeats.dropped;
  repeats.type = type;
  repeats.file = file;
  repeats.line = line;
  repeats.last.assign(text ? text : "", 0, repeatTextKept);
  return false;
}

} // namespace

uintptr_t setLogSource(uintptr_t source) {
  uintptr_t previous = logSource;
  logSource = source;
  return previous;
}

void endLogSource(uintptr_t source) {
  Guard guard(logLock);
  // Whatever is logged in its name later starts afresh, never under a
  // record that another source may take over.
  if (logSource == source)
    logSource = 0;
  auto found = repeatTable().find(source);
  if (found == repeatTable().end())
    return;
  for (auto &entry : found->second)
    writeDroppedCount(entry.second);
  repeatTable().erase(found);
}

// ---------------------------------------------------------------- lines

void logLineAt(LogType *type, const char *file, int line, const char *text) {
  Guard guard(logLock);
  const char *t = type ? type->activeTemplate : nullptr;
  if (!t)
    return;
  int64_t now = wallNow();
  bool html = htmlMode;
  char buffer[lineSize + lineMargin];
  LineWriter w(buffer, lineSize - 1, sizeof buffer);
  char number[24];
  for (; *t; ++t) {
    switch (*t) {
    case '%':
      if (!isLogTypeOn(logTimes))
        break;
      if (now != lastStampSecond) {
        struct tm tm = localTime(now);
        char stamp[16];
        strftime(stamp, sizeof stamp, "%H:%M:%S ", &tm);
        w.raw(stamp);
        lastStampSecond = now;
      } else if (!html) {
        w.raw("         ");
      }
      break;
    case '*':
      if (html)
        w.escaped(text ? text : "", true, false);
      else
        w.plain(text ? text : "");
      break;
    case '@': {
      const char *slash = file ? strrchr(file, '/') : nullptr;
      const char *base = slash ? slash + 1 : (file ? file : "");
      size_t stem = strcspn(base, ".");
      char name[256];
      snprintf(name, sizeof name, "%.*s%d", static_cast<int>(stem < 200 ? stem : 200), base, line);
      w.text(name, html);
      break;
    }
    case '&': {
      char stats[4096];
      statistics(stats, sizeof stats);
      w.text(stats, html);
      break;
    }
    case '$':
      snprintf(number, sizeof number, "%u", processId);
      w.raw(number);
      break;
    case '|':
      w.raw("main thread");
      break;
    case '~':
      if (target != Target::syslog) {
        w.text(programNameUnlocked(), html);
        w.raw(" ");
      }
      break;
    default:
      w.markup(*t);
    }
  }
  *w.out = '\0';
  writeLine(type, buffer, static_cast<size_t>(w.out - buffer), now);
}

void logAt(LogType *type, const char *file, int line, char *text) {
  {
    Guard guard(logLock);
    ensureInit();
    if (type && type->activeTemplate && text && admitLine(type, {file, line}, file, line, text)) {
      logHook(type, file, line, text);
      type->count++;
    }
  }
  if (text)
    freeTemp(text);
}

void logStep(const char *format, ...) {
  Guard guard(logLock);
  ensureInit();
  if (!isLogTypeOn(logSteps))
    return;
  char text[messageSize];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // Steps have no site of their own: the format stands for it.
  if (!admitLine(logSteps, {format, 0}, __FILE__, __LINE__, text))
    return;
  logHook(logSteps, __FILE__, __LINE__, text);
  logSteps->count++;
}

void logProblemAt(Error error, const char *file, int line) {
  Guard guard(logLock);
  ensureInit();
  if (!error || !isLogTypeOn(logProblems) || !admitLine(logProblems, {file, line}, file, line, error))
    return;
  logHook(logProblems, file, line, error);
  logProblems->count++;
}

void logFatalAt(const char *file, int line, char *reason) {
  {
    Guard guard(logLock);
    ensureInit();
    if (reason && target == Target::syslog) {
      char stats[4096];
      statistics(stats, sizeof stats);
      fprintf(stdout, "%s exited: %s (%s)\n", programNameUnlocked(), reason, stats);
      fflush(stdout);
    }
  }
  logAt(logFatals, file, line, reason);
}

void logIntro() {
  Guard guard(logLock);
  ensureInit();
  if (target == Target::stream)
    writeToStreamTarget(nullptr, 0, wallNow(), true);
}

const char *getLogStatistics() {
  Guard guard(logLock);
  ensureInit();
  char stats[4096];
  statistics(stats, sizeof stats);
  size_t n = strlen(stats) + 1;
  char *copy = newTempString(n);
  memcpy(copy, stats, n);
  return copy;
}

// ---------------------------------------------------------------- program facts

const char *getProgramName() {
  Guard guard(logLock);
  return programNameUnlocked();
}

const char *getProgramRevision() { return revisionText; }
const char *getProgramCmdLine() { return cmdLine; }
const char *getProgramSharedLibs() { return ""; }

uint64_t getProgramUptimeInMs() {
  uint64_t now = monotonicNs();
  return now > startNs ? (now - startNs) / 1000000u : 0;
}
uint64_t getProgramUptime() { return getProgramUptimeInMs() / 1000; }
