// The configuration language: words, comments, quotes, expressions, files,
// the statements on the text itself, the top-level settings, and the
// metaScreen and screen blocks with their completion by finishConfig.
#include "Proxy/config/parser.h"
#include "Proxy/config/language.h"

#include "Base/base.h"
#include "Base/logging.h"
#include "Base/process.h"
#include "Base/valuetext.h"
#include "Proxy/config/files.h"

#include <X11/Xauth.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

Settings config;

using namespace configlang;

namespace configlang {

static const char commandLineName[] = "command-line parameter";

// ---- Small text helpers -------------------------------------------------

char *copyText(const char *text) { return text ? strdup(text) : nullptr; }

Error replaceText(char **slot, const char *text) {
  char *copy = nullptr;
  if (text && !(copy = strdup(text)))
    return outOfMemoryError();
  free(*slot);
  *slot = copy;
  return nullptr;
}

static bool isConfigBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

Error invalidValue(const char *value, const char *statement) {
  return newError("Invalid value '%s' for statement %s", value, statement);
}

// Reads the number at the start of `text`: hexadecimal after "0x", octal
// after "0", else decimal, with an optional sign. Arithmetic wraps at 32
// bits like the expressions do.
bool readInteger(const char *text, int32_t *value) {
  const char *p = text;
  bool negative = false;
  if (*p == '+' || *p == '-')
    negative = *p++ == '-';
  if (*p < '0' || *p > '9')
    return false;
  uint32_t base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && isxdigit(static_cast<unsigned char>(p[2]))) {
    base = 16;
    p += 2;
  } else if (p[0] == '0') {
    base = 8;
  }
  uint32_t v = 0;
  for (;; ++p) {
    uint32_t digit;
    if (*p >= '0' && *p <= '9')
      digit = static_cast<uint32_t>(*p - '0');
    else if (base == 16 && *p >= 'a' && *p <= 'f')
      digit = static_cast<uint32_t>(*p - 'a' + 10);
    else if (base == 16 && *p >= 'A' && *p <= 'F')
      digit = static_cast<uint32_t>(*p - 'A' + 10);
    else
      break;
    if (digit >= base)
      break;
    v = v * base + digit;
  }
  *value = static_cast<int32_t>(negative ? 0u - v : v);
  return true;
}

bool beginsWithNumber(const char *text) {
  if (*text == '+' || *text == '-')
    ++text;
  return *text >= '0' && *text <= '9';
}

} // namespace configlang

// ---- Keywords ------------------------------------------------------------


constexpr struct {
  const char *word;
  Kw keyword;
} keywordTable[] = {
    {"absoluteX", Kw::kAbsoluteX},
    {"absoluteY", Kw::kAbsoluteY},
    {"accessControl", Kw::kAccessControl},
    {"authorization", Kw::kAuthorization},
    {"borderWidth", Kw::kBorderWidth},
    {"broadcast", Kw::kBroadcast},
    {"connection", Kw::kConnection},
    {"connectTimeout", Kw::kConnectTimeout},
    {"control", Kw::kControl},
    {"delete", Kw::kDelete},
    {"direction", Kw::kDirection},
    {"display", Kw::kDisplay},
    {"displayGeometry", Kw::kDisplayGeometry},
    {"displayHeight", Kw::kDisplayHeight},
    {"displayWidth", Kw::kDisplayWidth},
    {"displayX", Kw::kDisplayX},
    {"displayY", Kw::kDisplayY},
    {"emulateDoubleBuffer", Kw::kEmulateDoubleBuffer},
    {"fontPathChanges", Kw::kFontPathChanges},
    {"emulateVisual", Kw::kEmulateVisual},
    {"emulateVisuals", Kw::kEmulateVisuals},
    {"extensions", Kw::kExtensions},
    {"followPointerMode", Kw::kFollowPointerMode},
    {"followPointerRestrict", Kw::kFollowPointerRestrict},
    {"followPointerX", Kw::kFollowPointerX},
    {"followPointerY", Kw::kFollowPointerY},
    {"initialX", Kw::kInitialX},
    {"initialY", Kw::kInitialY},
    {"vitrum", Kw::kInProxyRenderer},
    {"directGL", Kw::kDirectGL},
    {"directGLX", Kw::kDirectGLX},
    {"glxVendorString", Kw::kGlxVendorString},
    {"height", Kw::kHeight},
    {"indirect", Kw::kIndirect},
    {"keepWindowsVisible", Kw::kKeepWindowsVisible},
    {"lock", Kw::kLock},
    {"log", Kw::kLog},
    {"logDestination", Kw::kLogDestination},
    {"logTypes", Kw::kLogTypes},
    {"metaScreen", Kw::kMetaScreen},
    {"mod1", Kw::kMod1},
    {"mod2", Kw::kMod2},
    {"mod3", Kw::kMod3},
    {"mod4", Kw::kMod4},
    {"mod5", Kw::kMod5},
    {"nice", Kw::kNice},
    {"none", Kw::kNone},
    {"noReset", Kw::kNoReset},
    {"sameAs", Kw::kSameAs},
    {"northOf", Kw::kNorthOf},
    {"southOf", Kw::kSouthOf},
    {"westOf", Kw::kWestOf},
    {"eastOf", Kw::kEastOf},
    {"northWestOf", Kw::kNorthWestOf},
    {"northEastOf", Kw::kNorthEastOf},
    {"southWestOf", Kw::kSouthWestOf},
    {"southEastOf", Kw::kSouthEastOf},
    {"numberOfThreads", Kw::kNumberOfThreads},
    {"ofMetaScreen", Kw::kOfMetaScreen},
    {"off", Kw::kOff},
    {"offsetX", Kw::kOffsetX},
    {"offsetY", Kw::kOffsetY},
    {"on", Kw::kOn},
    {"once", Kw::kOnce},
    {"pointer", Kw::kPointer},
    {"query", Kw::kQuery},
    {"relativeTo", Kw::kRelativeTo},
    {"screen", Kw::kScreen},
    {"selectionSync", Kw::kSelectionSync},
    {"serverAuthorization", Kw::kServerAuthorization},
    {"serverCommand", Kw::kServerCommand},
    {"serverNice", Kw::kServerNice},
    {"set", Kw::kSet},
    {"setupTimeout", Kw::kSetupTimeout},
    {"shift", Kw::kShift},
    {"source", Kw::kSource},
    {"stop", Kw::kStop},
    {"tags", Kw::kTags},
    {"vendorReleaseNumber", Kw::kVendorReleaseNumber},
    {"vendorString", Kw::kVendorString},
    {"width", Kw::kWidth},
    {"workaround", Kw::kWorkaround},
    {"workarounds", Kw::kWorkarounds},
    {"xdmcpAuthorizationCookie", Kw::kXdmcpAuthorizationCookie},
    {"xdmcpDisplayClass", Kw::kXdmcpDisplayClass},
    {"xdmcpDisplayID", Kw::kXdmcpDisplayID},
    {"xdmcpHost", Kw::kXdmcpHost},
    {"xdmcpMode", Kw::kXdmcpMode},
    {"xdmcpPort", Kw::kXdmcpPort},
};

static Kw findKeyword(const char *word) {
  for (const auto &k : keywordTable)
    if (strcasecmp(k.word, word) == 0)
      return k.keyword;
  return Kw::kNotKeyword;
}

// ---- Process-wide parse state -------------------------------------------

// Belongs to the one parse in progress (main thread, start-up only).
ParseState configlang::parse{&config.comments, nullptr, 0, {}};

char *appendConfigComment(char **slot, const char *line) {
  size_t old = *slot ? strlen(*slot) : 0;
  size_t add = strlen(line);
  char *text = static_cast<char *>(realloc(*slot, old + add + 2));
  if (!text)
    return nullptr;
  memcpy(text + old, line, add);
  text[old + add] = '\n';
  text[old + add + 1] = 0;
  *slot = text;
  return text;
}

// ---- Expressions ----------------------------------------------------------

// A hand-written precedence parser over the characters of the word with
// white space skipped everywhere; every value wraps at 32 bits.
namespace {
struct Expression {
  const char *p;
  int depth;
  bool bad;

  char peek() {
    while (isConfigBlank(*p))
      ++p;
    return *p;
  }
  void take() { ++p; }
};
} // namespace

static uint32_t parseSum(Expression &e);

static uint32_t parseNumber(Expression &e) {
  auto digitValue = [](char c) -> int {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
    return 99;
  };
  uint32_t base = 10, v = 0;
  if (e.peek() == '0') {
    e.take();
    char c = e.peek();
    if (c == 'x' || c == 'X') {
      e.take();
      if (digitValue(e.peek()) >= 16) {
        e.bad = true;
        return 0;
      }
      base = 16;
    } else if (c == '8' || c == '9') {
      base = 10; // "08" reads as decimal
    } else {
      base = 8;
    }
  }
  for (int d; (d = digitValue(e.peek())) < static_cast<int>(base); e.take())
    v = v * base + static_cast<uint32_t>(d);
  if (base == 8 && (e.peek() == '8' || e.peek() == '9'))
    e.bad = true; // "018"
  return v;
}

static uint32_t parseUnary(Expression &e) {
  if (++e.depth > maxExpressionDepth) {
    e.bad = true;
    return 0;
  }
  uint32_t v = 0;
  char c = e.peek();
  if (c == '+') {
    e.take();
    v = parseUnary(e);
  } else if (c == '-') {
    e.take();
    v = 0u - parseUnary(e);
  } else if (c == '(') {
    e.take();
    v = parseSum(e);
    if (e.peek() == ')')
      e.take();
    else
      e.bad = true;
  } else if (c >= '0' && c <= '9') {
    v = parseNumber(e);
  } else {
    e.bad = true;
  }
  --e.depth;
  return v;
}

static uint32_t parseProduct(Expression &e) {
  uint32_t v = parseUnary(e);
  for (char op; !e.bad && ((op = e.peek()) == '*' || op == '/' || op == '%');) {
    e.take();
    uint32_t r = parseUnary(e);
    if (op == '*') {
      v *= r;
      continue;
    }
    int32_t a = static_cast<int32_t>(v), b = static_cast<int32_t>(r);
    if (b == 0) {
      e.bad = true;
      return 0;
    }
    if (a == INT32_MIN && b == -1)
      v = op == '/' ? v : 0;
    else
      v = static_cast<uint32_t>(op == '/' ? a / b : a % b);
  }
  return v;
}

static uint32_t parseSum(Expression &e) {
  uint32_t v = parseProduct(e);
  for (char op; !e.bad && ((op = e.peek()) == '+' || op == '-');) {
    e.take();
    uint32_t r = parseProduct(e);
    v = op == '+' ? v + r : v - r;
  }
  return v;
}

int32_t calculateExpression(const char *text, Error *error) {
  Expression e{text, 0, false};
  uint32_t v = parseSum(e);
  if (!e.bad && e.peek() != 0)
    e.bad = true;
  *error = e.bad ? newError("syntax error in arithmetic expression") : nullptr;
  return static_cast<int32_t>(v);
}

// ---- Words ---------------------------------------------------------------

// Expands '$NAME' and '${NAME}' and backslash escapes of [text, end) into
// `out` of `size` bytes.
static Error expandWord(const char *text, const char *end, char *out, size_t size) {
  size_t n = 0;
  auto put = [&](char c) -> bool {
    if (n + 1 >= size)
      return false;
    out[n++] = c;
    return true;
  };
  auto isNameChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  const char *tooLarge = "Configuration statement too large";
  for (const char *p = text; p < end;) {
    if (*p == '\\') {
      // A backslash makes the next character literal; a trailing one has
      // nothing to escape and is dropped.
      if (p + 1 < end && !put(p[1]))
        return newError("%s", tooLarge);
      p += 2;
      continue;
    }
    if (*p == '$' && p + 1 < end) {
      const char *name = p + 1, *nameEnd;
      bool braced = *name == '{';
      if (braced)
        ++name;
      for (nameEnd = name; nameEnd < end && isNameChar(*nameEnd); ++nameEnd)
        ;
      bool valid = nameEnd > name && (!braced || (nameEnd < end && *nameEnd == '}'));
      if (valid) {
        size_t length = static_cast<size_t>(nameEnd - name);
        if (length >= maxVariableName)
          return newError("%s", tooLarge);
        char variable[maxVariableName];
        memcpy(variable, name, length);
        variable[length] = 0;
        const char *value = getenv(variable);
        if (!value)
          return newError("Undefined variable '%s'", variable);
        for (; *value; ++value)
          if (!put(*value))
            return newError("%s", tooLarge);
        p = nameEnd + (braced ? 1 : 0);
        continue;
      }
    }
    if (!put(*p++))
      return newError("%s", tooLarge);
  }
  out[n] = 0;
  return nullptr;
}


// Consumes the character that ends a word.
static void consumeDelimiter(Lexer &lex) {
  if (*lex.p == '\n') {
    lex.lineEndPending = true;
    ++lex.p;
  } else if (*lex.p) {
    ++lex.p;
  } else {
    lex.ended = true;
  }
}

static Token lexConfigToken(Lexer &lex) {
  Token t;
  for (;;) {
    if (lex.ended || !*lex.p) {
      lex.ended = true;
      return t;
    }
    if (lex.lineEndPending) {
      ++*lex.line;
      lex.lineEndPending = false;
      lex.atLineStart = true;
    }
    while (isConfigBlank(*lex.p)) {
      if (*lex.p == '\n') {
        ++*lex.line;
        lex.atLineStart = true;
      }
      ++lex.p;
    }
    if (!*lex.p) {
      lex.ended = true;
      return t;
    }
    if (*lex.p != '#')
      break;
    char *comment = lex.p;
    while (*lex.p && *lex.p != '\n')
      ++lex.p;
    bool wholeLine = lex.atLineStart;
    if (*lex.p) {
      // The text is our own copy: end the comment in place.
      *lex.p++ = 0;
      lex.lineEndPending = true;
    } else {
      lex.ended = true;
    }
    if (wholeLine) {
      t.kind = TokenKind::comment;
      t.text = comment;
      return t;
    }
  }
  lex.atLineStart = false;

  const char *start = lex.p, *end;
  if (*lex.p == '"') {
    t.quoted = true;
    start = ++lex.p;
    while (*lex.p && !(*lex.p == '"' && lex.p[-1] != '\\')) {
      if (*lex.p == '\n')
        ++*lex.line;
      ++lex.p;
    }
    end = lex.p;
    if (*lex.p)
      ++lex.p; // the closing quote ends the word
    else
      lex.ended = true;
  } else if (*lex.p == '(') {
    size_t depth = 0;
    for (; *lex.p; ++lex.p) {
      if (*lex.p == '\n')
        ++*lex.line;
      else if (*lex.p == '(')
        ++depth;
      else if (*lex.p == ')' && --depth == 0) {
        ++lex.p;
        break;
      }
    }
    // Characters glued to the closing parenthesis stay part of the word
    // (and so make the expression invalid) rather than being eaten.
    while (*lex.p && !isConfigBlank(*lex.p))
      ++lex.p;
    end = lex.p;
    consumeDelimiter(lex);
  } else {
    while (*lex.p && !isConfigBlank(*lex.p))
      ++lex.p;
    end = lex.p;
    consumeDelimiter(lex);
  }

  if (Error e = expandWord(start, end, parse.word, sizeof parse.word)) {
    t.kind = TokenKind::error;
    t.error = e;
    return t;
  }
  if (!t.quoted && !lex.raw && parse.word[0] == '(') {
    Error e;
    int32_t value = calculateExpression(parse.word, &e);
    if (e) {
      t.kind = TokenKind::error;
      t.error = e;
      return t;
    }
    snprintf(parse.word, sizeof parse.word, "%d", value);
  }
  t.text = parse.word;
  t.sign = parse.word[0] == '+' ? 1 : parse.word[0] == '-' ? -1 : 0;
  t.kind = TokenKind::word;
  if (!lex.raw && !t.quoted && !t.sign && (t.keyword = findKeyword(parse.word)) != Kw::kNotKeyword)
    t.kind = TokenKind::keyword;
  return t;
}

// ---- Statement parsing ---------------------------------------------------

Token configlang::TextParser::next() {
  if (hasPending) {
    hasPending = false;
    return pending;
  }
  for (;;) {
    Token t = lexConfigToken(lex);
    if (t.kind != TokenKind::comment)
      return t;
    if (!appendConfigComment(parse.commentTarget, t.text)) {
      t.kind = TokenKind::error;
      t.error = outOfMemoryError();
      return t;
    }
  }
}

bool configlang::isWord(const Token &t) { return t.kind == TokenKind::word || t.kind == TokenKind::keyword; }
bool configlang::isKeyword(const Token &t, Kw k) { return t.kind == TokenKind::keyword && t.keyword == k; }
bool configlang::isText(const Token &t, const char *text) { return isWord(t) && strcasecmp(t.text, text) == 0; }

// The one value of a single-valued statement: whatever word comes next.
Error configlang::takeValue(TextParser &tp, const char *statement, Token *value) {
  *value = tp.next();
  if (value->kind == TokenKind::error)
    return value->error;
  if (value->kind == TokenKind::end) {
    tp.unread(*value);
    return invalidValue("", statement);
  }
  return nullptr;
}

Error configlang::takeText(TextParser &tp, const char *statement, char **slot) {
  Token t;
  if (Error e = takeValue(tp, statement, &t))
    return e;
  return replaceText(slot, t.text);
}

Error configlang::takeInteger(TextParser &tp, const char *statement, int32_t *slot) {
  Token t;
  if (Error e = takeValue(tp, statement, &t))
    return e;
  if (!readInteger(t.text, slot))
    return invalidValue(t.text, statement);
  return nullptr;
}

// `on` or `off`, unquoted.
Error configlang::takeSwitch(TextParser &tp, const char *statement, bool *on) {
  Token t;
  if (Error e = takeValue(tp, statement, &t))
    return e;
  if (isKeyword(t, Kw::kOn))
    *on = true;
  else if (isKeyword(t, Kw::kOff))
    *on = false;
  else
    return invalidValue(t.text, statement);
  return nullptr;
}

// Ends a value list at `t`: the enclosing level reads it again.
Error configlang::endList(TextParser &tp, const Token &t) {
  if (t.kind == TokenKind::error)
    return t.error;
  tp.unread(t);
  return nullptr;
}

static constexpr struct {
  const char *word;
  uint32_t bits;
} logTypeWords[] = {
    {"XError", logSwitchXErrors},
    {"XErrors", logSwitchXErrors},
    {"X11Errors", logSwitchXErrors},
    {"ProtocolErrors", logSwitchXErrors},
    {"Errors", logSwitchXErrors},
    {"ExtensionDetails", logSwitchExtensionDetails},
    {"AuthorizationDetails", logSwitchAuthorizationDetails},
    {"ClientNames", logSwitchClientNames},
    {"visual", logSwitchVisualDetails},
    {"visuals", logSwitchVisualDetails},
    {"xvisuals", logSwitchVisualDetails},
    {"VisualDetails", logSwitchVisualDetails},
    {"XHints", logSwitchXHints},
    {"Hints", logSwitchXHints},
    {"XClients", logSwitchXClients},
    {"Clients", logSwitchXClients},
    {"progress", logSwitchSteps},
    {"steps", logSwitchSteps},
    {"verbose", logSwitchXHints | logSwitchSteps},
    {"RANDR", logSwitchRANDR},
};

static constexpr uint32_t allLogSwitches = [] {
  uint32_t all = 0;
  for (const auto &w : logTypeWords)
    all |= w.bits;
  return all;
}();

static Error parseLogTypes(TextParser &tp) {
  for (;;) {
    Token t = tp.next();
    if (isKeyword(t, Kw::kNone)) {
      config.logSwitches = 0;
      continue;
    }
    if (t.kind != TokenKind::word)
      return endList(tp, t);
    const char *name = t.text + (t.sign ? 1 : 0);
    uint32_t bits = 0;
    if (strcasecmp(name, "all") == 0)
      bits = allLogSwitches;
    else
      for (const auto &w : logTypeWords)
        if (strcasecmp(w.word, name) == 0)
          bits = w.bits;
    if (!bits)
      return endList(tp, t);
    if (t.sign < 0)
      config.logSwitches &= ~bits;
    else
      config.logSwitches |= bits;
  }
}

// Workaround names in bit order; some bits have no word in the language,
// and one word's bit has no name in the text of set bits.
static constexpr struct {
  const char *name;
  uint32_t bit;
  bool settable, named;
} workaroundNames[] = {
    {"ActiveDrawInWindow", workaroundActiveDrawInWindow, true, true},
    {"MapDiscardExpose", workaroundMapDiscardExpose, true, true},
    {"ForgetBitGravity", workaroundForgetBitGravity, true, true},
    {"RefreshBitGravity", workaroundRefreshBitGravity, true, true},
    {"ExposeInsteadOfGraphicsExpose", workaroundExposeInsteadOfGraphicsExpose, true, true},
    {"ExposeAfterGraphicsExpose", workaroundExposeAfterGraphicsExpose, true, true},
    {"ExposeBeforeGraphicsExpose", workaroundExposeBeforeGraphicsExpose, true, true},
    {"FixPointerCoordinates", workaroundFixPointerCoordinates, true, true},
    {"BogusSunKeyboard", workaroundBogusSunKeyboard, false, true},
    {"SimulateAllExtensions", workaroundSimulateAllExtensions, false, true},
    {"AbsoluteInputDeviceMode", workaroundAbsoluteInputDeviceMode, false, true},
    {"GLX13", workaroundGLX13, true, true},
    {"WMIgnoresMoveWindow", workaroundWMIgnoresMoveWindow, true, true},
    {"WMIncludesDecoration", workaroundWMIncludesDecoration, true, true},
    {"NoNoXKB", workaroundNoNoXKB, true, false},
    {"MotionCompression", workaroundMotionCompression, true, true},
    {"SelectScreenChangeEvents", workaroundSelectScreenChangeEvents, true, true},
    {"RANDREmulation", workaroundRANDREmulation, false, true},
    {"BadSequenceNumbers", workaroundBadSequenceNumbers, false, true},
    {"NoGLXCopyContext", workaroundNoGLXCopyContext, false, true},
    {"NoGLXDestroyPbuffer", workaroundNoGLXDestroyPbuffer, false, true},
};

const char *getWorkaroundNames(uint32_t bits) {
  static char text[1024];
  char *p = text, *end = text + sizeof text;
  *p = 0;
  for (const auto &w : workaroundNames)
    if (w.named && (bits & w.bit))
      p = sxprintf(p, end, "%s%s", p == text ? "" : " ", w.name);
  return p == text ? "none" : text;
}

static Error parseWorkarounds(TextParser &tp) {
  for (;;) {
    Token t = tp.next();
    if (isText(t, "none")) {
      config.workarounds = 0;
      continue;
    }
    if (t.kind != TokenKind::word)
      return endList(tp, t);
    const char *name = t.text + (t.sign ? 1 : 0);
    uint32_t bit = 0;
    for (const auto &w : workaroundNames)
      if (w.settable && strcasecmp(w.name, name) == 0)
        bit = w.bit;
    if (!bit)
      return endList(tp, t);
    if (t.sign < 0)
      config.workarounds &= ~bit;
    else
      config.workarounds |= bit;
  }
}

static void clearExtensionChoices(Settings *s) {
  for (uint32_t i = 0; i < s->extensionChoiceCount; ++i)
    free(s->extensionChoices[i].name);
  free(s->extensionChoices);
  s->extensionChoices = nullptr;
  s->extensionChoiceCount = 0;
}

static Error appendExtensionChoice(Settings *s, uint32_t enabled, const char *name) {
  auto *choices = static_cast<ExtensionChoice *>(
      realloc(s->extensionChoices, (s->extensionChoiceCount + 1) * sizeof(ExtensionChoice)));
  if (!choices)
    return outOfMemoryError();
  s->extensionChoices = choices;
  char *copy = strdup(name);
  if (!copy)
    return outOfMemoryError();
  choices[s->extensionChoiceCount++] = {enabled, copy};
  return nullptr;
}

bool xeIsExtensionDeselected(const char *name) {
  if (config.extensionChoiceCount == 0)
    return false;
  bool deselected = config.extensionChoices[0].enabled != 0;
  for (uint32_t i = 0; i < config.extensionChoiceCount; ++i)
    if (strcasecmp(config.extensionChoices[i].name, name) == 0)
      deselected = config.extensionChoices[i].enabled == 0;
  return deselected;
}

static Error parseExtensions(TextParser &tp) {
  for (;;) {
    Token t = tp.next();
    if (isKeyword(t, Kw::kNone)) {
      clearExtensionChoices(&config);
      return nullptr;
    }
    if (t.kind != TokenKind::word || !t.text[t.sign ? 1 : 0])
      return endList(tp, t);
    if (Error e = appendExtensionChoice(&config, t.sign >= 0, t.text + (t.sign ? 1 : 0)))
      return e;
  }
}

static Error parseXdmcpMode(TextParser &tp) {
  for (;;) {
    Token t = tp.next();
    if (isKeyword(t, Kw::kBroadcast))
      config.xdmcpMode = 1;
    else if (isKeyword(t, Kw::kIndirect))
      config.xdmcpMode = 2;
    else if (isKeyword(t, Kw::kQuery))
      config.xdmcpMode = 3;
    else if (isKeyword(t, Kw::kOff))
      config.xdmcpMode = config.xdmcpOnce = 0;
    else if (isKeyword(t, Kw::kOnce))
      config.xdmcpOnce = 1;
    else
      return endList(tp, t);
  }
}

// Every remaining word of this text, read raw, joins the server command.
static Error parseServerCommand(TextParser &tp) {
  tp.lex.raw = true;
  for (;;) {
    Token t = tp.next();
    if (t.kind == TokenKind::error)
      return t.error;
    if (t.kind == TokenKind::end)
      return nullptr;
    auto *words = static_cast<char **>(
        realloc(config.serverCommand, (static_cast<size_t>(config.serverCommandCount) + 2) * sizeof(char *)));
    if (!words)
      return outOfMemoryError();
    config.serverCommand = words;
    if (!(words[config.serverCommandCount] = strdup(t.text)))
      return outOfMemoryError();
    words[++config.serverCommandCount] = nullptr;
  }
}


static Error includeFile(TextParser &tp, const char *name) {
  char *copy = strdup(name);
  if (!copy)
    return outOfMemoryError();
  Error e = readConfigFile(copy, tp.level + 1, tp.fileSlot, tp.lineSlot);
  free(copy);
  return e;
}

// One top-level statement starting with `t`; sets *stop for `stop`.
static Error parseTopLevel(TextParser &tp, const Token &t, bool *stop) {
  Token v;
  if (t.kind != TokenKind::keyword)
    return includeFile(tp, t.text);
  noteSettingGiven(&config, t.text);
  switch (t.keyword) {
  case Kw::kAccessControl: {
    bool on;
    if (Error e = takeSwitch(tp, "accessControl", &on))
      return e;
    config.accessControl = on;
    return nullptr;
  }
  case Kw::kFontPathChanges:
    if (Error e = takeValue(tp, "fontPathChanges", &v))
      return e;
    if (isText(v, "forward"))
      config.fontPathChanges = fontPathForward;
    else if (isText(v, "absorb"))
      config.fontPathChanges = fontPathAbsorb;
    else if (isText(v, "refuse"))
      config.fontPathChanges = fontPathRefuse;
    else
      return invalidValue(v.text, "fontPathChanges");
    return nullptr;
  case Kw::kNoReset: {
    bool on;
    if (Error e = takeSwitch(tp, "noReset", &on))
      return e;
    config.noReset = on;
    return nullptr;
  }
  case Kw::kAuthorization:
    if (Error e = takeValue(tp, "authorization", &v))
      return e;
    return replaceText(&config.authorization,
                             isKeyword(v, Kw::kNone) || isKeyword(v, Kw::kOff) ? nullptr : v.text);
  case Kw::kServerAuthorization:
    if (Error e = takeValue(tp, "serverAuthorization", &v))
      return e;
    return replaceText(&config.serverAuthorization,
                             isKeyword(v, Kw::kNone) || isKeyword(v, Kw::kOff) ? nullptr
                             : isText(v, "own")                                 ? "own"
                                                                                : v.text);
  case Kw::kConnection:
    return takeText(tp, "connection", &config.connection);
  case Kw::kConnectTimeout: {
    if (Error e = takeValue(tp, "connectTimeout", &v))
      return e;
    uint64_t ms;
    if (!parseMilliseconds(v.text, &ms) || ms > UINT32_MAX)
      return invalidValue(v.text, "connectTimeout");
    config.connectTimeout = static_cast<uint32_t>(ms);
    return nullptr;
  }
  case Kw::kSetupTimeout: {
    if (Error e = takeValue(tp, "setupTimeout", &v))
      return e;
    uint64_t ms = 0;
    if (!isKeyword(v, Kw::kOff) && (!parseMilliseconds(v.text, &ms) || ms > UINT32_MAX))
      return invalidValue(v.text, "setupTimeout");
    config.setupTimeout = static_cast<uint32_t>(ms);
    return nullptr;
  }
  case Kw::kExtensions:
    return parseExtensions(tp);
  case Kw::kGlxVendorString:
    if (Error e = takeValue(tp, "glxVendorString", &v))
      return e;
    return replaceText(&config.glxVendorString, isText(v, "same") ? nullptr : v.text);
  case Kw::kLog:
    return takeText(tp, "log", &config.logTarget);
  case Kw::kLogDestination:
    return takeText(tp, "logDestination", &config.logTarget);
  case Kw::kLogTypes:
    return parseLogTypes(tp);
  case Kw::kMetaScreen:
    if (Error e = takeValue(tp, "metaScreen", &v))
      return e;
    return parseMetaScreenBlock(tp, v.text);
  case Kw::kScreen:
    if (Error e = takeValue(tp, "screen", &v))
      return e;
    return parseScreenBlock(tp, v.text);
  case Kw::kNice:
    return takeInteger(tp, "nice", &config.priority);
  case Kw::kServerNice:
    return takeInteger(tp, "serverNice", &config.serverPriority);
  case Kw::kNumberOfThreads: {
    if (Error e = takeValue(tp, "numberOfThreads", &v))
      return e;
    int32_t n;
    // A pool needs a worker, and a hostile count must not ask for millions.
    if (!readInteger(v.text, &n) || n < 1 || n > 1024)
      return invalidValue(v.text, "numberOfThreads");
    config.workerThreads = static_cast<uint32_t>(n);
    return nullptr;
  }
  case Kw::kXdmcpPort: {
    if (Error e = takeValue(tp, "xdmcpPort", &v))
      return e;
    int32_t port;
    if (!readInteger(v.text, &port) || port < 1 || port > 65535)
      return invalidValue(v.text, "xdmcpPort");
    config.xdmcpPort = static_cast<uint32_t>(port);
    return nullptr;
  }
  case Kw::kServerCommand:
    return parseServerCommand(tp);
  case Kw::kVendorReleaseNumber: {
    if (Error e = takeValue(tp, "vendorReleaseNumber", &v))
      return e;
    int32_t number;
    if (isText(v, "same")) {
      config.releaseNumberMode = 1;
    } else if (isText(v, "none")) {
      config.releaseNumberMode = 0;
    } else if (readInteger(v.text, &number)) {
      config.releaseNumberMode = 2;
      config.releaseNumber = static_cast<uint32_t>(number);
    } else {
      return invalidValue(v.text, "vendorReleaseNumber");
    }
    return nullptr;
  }
  case Kw::kVendorString:
    if (Error e = takeValue(tp, "vendorString", &v))
      return e;
    if (isText(v, "same")) {
      config.vendorStringMode = 1;
    } else if (isText(v, "none")) {
      config.vendorStringMode = 0;
    } else {
      config.vendorStringMode = 2;
      return replaceText(&config.vendorText, v.text);
    }
    return nullptr;
  case Kw::kWorkaround:
  case Kw::kWorkarounds:
    return parseWorkarounds(tp);
  case Kw::kXdmcpAuthorizationCookie:
    return takeText(tp, "xdmcpAuthorizationCookie", &config.xdmcpAuthorizationCookie);
  case Kw::kXdmcpDisplayClass:
    return takeText(tp, "xdmcpDisplayClass", &config.xdmcpDisplayClass);
  case Kw::kXdmcpDisplayID:
    return takeText(tp, "xdmcpDisplayID", &config.xdmcpDisplayId);
  case Kw::kXdmcpHost:
    return takeText(tp, "xdmcpHost", &config.xdmcpHost);
  case Kw::kXdmcpMode:
    return parseXdmcpMode(tp);
  case Kw::kSource:
    if (Error e = takeValue(tp, "source", &v))
      return e;
    return includeFile(tp, v.text);
  case Kw::kSet: {
    if (Error e = takeValue(tp, "set", &v))
      return e;
    char *name = strdup(v.text);
    if (!name)
      return outOfMemoryError();
    Error e = takeValue(tp, "set", &v);
    // setenv refuses an empty name or one with "="; say so instead of
    // reporting it as a lack of memory.
    if (!e && (!*name || strchr(name, '=')))
      e = invalidValue(name, "set");
    if (!e && setEnv(name, v.text) != 0)
      e = outOfMemoryError();
    free(name);
    return e;
  }
  case Kw::kStop:
    *stop = true;
    return nullptr;
  default:
    // A keyword that is no top-level statement names a file, like any word.
    return includeFile(tp, t.text);
  }
}

Error parseConfigText(char *text, int level, char **fileSlot, int *lineSlot) {
  if (level > maxSourceLevel)
    return newError("Maximum recursion level reached (possible cyclic source command)");
  *lineSlot = 1;
  TextParser tp{Lexer{text, lineSlot}, level, fileSlot, lineSlot, Token{}, false};
  for (;;) {
    Token t = tp.next();
    if (t.kind == TokenKind::end)
      return nullptr;
    if (t.kind == TokenKind::error)
      return t.error;
    bool stop = false;
    if (Error e = parseTopLevel(tp, t, &stop))
      return e;
    if (stop)
      return nullptr;
  }
}

// ---- Files ---------------------------------------------------------------

// White space is the only control text a configuration may hold.
static bool isConfigText(const char *block, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    unsigned char c = static_cast<unsigned char>(block[i]);
    if ((c < 0x20 && !isConfigBlank(static_cast<char>(c))) || c == 0x7f)
      return false;
  }
  return true;
}

Error readConfigFile(const char *name, int level, char **fileSlot, int *lineSlot) {
  bool standardInput = strcmp(name, "-") == 0;
  int fd = 0;
  if (strlen(name) >= maxConfigFileName ||
      (!standardInput && (fd = open(name, O_RDONLY | O_CLOEXEC)) < 0))
    return newError("Syntax error or no configuration file '%s'", name);
  char *outerFile = *fileSlot;
  int outerLine = *lineSlot;
  if (!(*fileSlot = strdup(name))) {
    *fileSlot = outerFile;
    if (!standardInput)
      close(fd);
    return outOfMemoryError();
  }
  *lineSlot = 1;

  Error e = nullptr;
  char *block = nullptr;
  size_t size = 0;
  for (;;) {
    char *grown = static_cast<char *>(realloc(block, size + 1024 + 1));
    if (!grown) {
      e = outOfMemoryError();
      break;
    }
    block = grown;
    ssize_t n = read(fd, block + size, 1024);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      e = newError("Can't read file '%s': %s", name, describeErrno(errno));
      break;
    }
    if (n == 0)
      break;
    if (!isConfigText(block + size, static_cast<size_t>(n))) {
      e = newError("No UTF-8 text in configuration file '%s'", name);
      break;
    }
    size += static_cast<size_t>(n);
    if (size > maxConfigFileSize) {
      e = newError("Can't read file '%s': %s", name, describeErrno(EFBIG));
      break;
    }
  }
  if (!standardInput)
    close(fd);
  if (!e) {
    block[size] = 0;
    if (size == 0)
      logWarning("Configuration file '%s' is empty", name);
    e = parseConfigText(block, level, fileSlot, lineSlot);
  }
  free(block);
  if (e) {
    // The error keeps the position inside this file.
    free(outerFile);
    return e;
  }
  free(*fileSlot);
  *fileSlot = outerFile;
  *lineSlot = outerLine;
  return nullptr;
}

// ---- The command line ----------------------------------------------------

// Appends one argument as one word. An argument without white space goes in
// unchanged when it holds no double quote or is one quoted word; any other
// (empty, with white space or with stray quotes) is put between double
// quotes with its own quotes escaped, so that no argument can turn into
// several words or swallow the ones after it.
static bool appendArgument(char **text, size_t *length, const char *argument) {
  size_t n = strlen(argument), quotes = 0;
  bool blank = false;
  for (size_t i = 0; i < n; ++i) {
    blank = blank || isConfigBlank(argument[i]);
    quotes += argument[i] == '"';
  }
  bool oneQuotedWord = n >= 2 && quotes == 2 && argument[0] == '"' && argument[n - 1] == '"' &&
                       argument[n - 2] != '\\';
  bool quote = n == 0 || blank || (quotes > 0 && !oneQuotedWord);
  char *grown = static_cast<char *>(realloc(*text, *length + 2 * n + 4));
  if (!grown)
    return false;
  *text = grown;
  char *p = grown + *length;
  if (quote)
    *p++ = '"';
  for (size_t i = 0; i < n; ++i) {
    // A backslash right before the closing quote would escape it.
    if (quote && argument[i] == '\\' && i + 1 == n)
      break;
    if (quote && argument[i] == '"')
      *p++ = '\\';
    *p++ = argument[i];
  }
  if (quote)
    *p++ = '"';
  *p++ = ' ';
  *p = 0;
  *length = static_cast<size_t>(p - grown);
  return true;
}

Error parseCommandLine(int argc, char **argv, int finish) {
  freeSettings(&config);
  initSettings(&config);
  int first = 0;
  unsigned displayNumber = 0;
  if (argc > 0 && argv[0][0] == ':' && argv[0][1] >= '0' && argv[0][1] <= '9') {
    if (Error e = replaceText(&config.connection, argv[0]))
      return e;
    displayNumber = static_cast<unsigned>(strtoul(argv[0] + 1, nullptr, 10));
    first = 1;
  }
  if (Error e = replaceText(&config.logTarget, getProgramDefaultLogTarget(displayNumber)))
    return e;

  char *text = static_cast<char *>(calloc(1, 1));
  char *file = strdup(commandLineName);
  int line = 1;
  if (!text || !file) {
    free(text);
    free(file);
    return outOfMemoryError();
  }
  size_t length = 0;
  Error e = nullptr;
  for (int i = first; i < argc && !e; ++i) {
    if (strlen(argv[i]) > maxArgumentLength)
      e = newError("Configuration statement too large");
    else if (!appendArgument(&text, &length, argv[i])) {
      free(text);
      free(file);
      return outOfMemoryError();
    }
  }
  if (!e)
    e = parseConfigText(text, 0, &file, &line);
  if (!e)
    finishConfig(finish, &file, &line, &e);
  if (e)
    e = newError("%s in %s, line %d", e, file, line);
  free(text);
  free(file);
  return e;
}

// ---- Settings --------------------------------------------------------------

void initSettings(Settings *s) {
  *s = Settings{};
  long processors = sysconf(_SC_NPROCESSORS_ONLN);
  s->workerThreads = processors > 0 ? static_cast<uint32_t>(processors) : 1;
  s->connection = copyText(":0");
  s->connectTimeout = 20000;
  s->setupTimeout = 10000;
  s->accessControl = 1;
  s->serverAuthorization = copyText(XauFileName());
  s->glxVendorString = copyText(getMakerName());
  s->xdmcpHost = copyText("localhost");
  s->xdmcpPort = 177;
  for (const char *name : {"XKEYBOARD", "RANDR"})
    appendExtensionChoice(s, 0, name);
  parse.commentTarget = &s->comments;
  parse.currentMetaScreen = nullptr;
  parse.headCount = 0;
}

Settings *freeSettings(Settings *s) {
  for (char **text : {&s->logTarget, &s->connection, &s->authorization, &s->serverAuthorization,
                      &s->vendorText, &s->glxVendorString, &s->xdmcpHost, &s->xdmcpDisplayClass,
                      &s->xdmcpDisplayId, &s->xdmcpAuthorizationCookie, &s->comments}) {
    free(*text);
    *text = nullptr;
  }
  for (int i = 0; i < s->serverCommandCount; ++i)
    free(s->serverCommand[i]);
  free(s->serverCommand);
  s->serverCommand = nullptr;
  s->serverCommandCount = 0;
  freeConfigMetaScreens(s->metaScreens);
  freeHeadConfigs(s->heads);
  s->metaScreenCount = 0;
  clearExtensionChoices(s);
  if (s == &config) {
    // The comment target may have pointed into a freed record.
    parse.commentTarget = &config.comments;
    parse.currentMetaScreen = nullptr;
    parse.headCount = 0;
  }
  return s;
}


// One step line for the top-level settings and one per block, so that the
// settings a run works with can be seen, and compared, in its log. Secret
// values are never shown.
void logSettings(const Settings *s) {
  if (!isLogTypeOn(logSteps))
    return;
  auto text = [](const char *t) { return t ? t : "(none)"; };
  logStep("Settings: connection=%s connectTimeout=%u setupTimeout=%u accessControl=%u noReset=%u nice=%d "
          "logTypes=0x%x workarounds=0x%x authorization=%s serverAuthorization=%s "
          "serverCommand=%d serverNice=%d vendorString=%u:%s vendorReleaseNumber=%u:%u "
          "xdmcpMode=%u once=%u xdmcpHost=%s xdmcpPort=%u xdmcpAuthorizationCookie=%s "
          "numberOfThreads=%u fontPathChanges=%u",
          text(s->connection), s->connectTimeout, s->setupTimeout, s->accessControl, s->noReset, s->priority,
          s->logSwitches, s->workarounds, text(s->authorization), text(s->serverAuthorization),
          s->serverCommandCount, s->serverPriority, s->vendorStringMode, text(s->vendorText),
          s->releaseNumberMode, s->releaseNumber, s->xdmcpMode, s->xdmcpOnce, text(s->xdmcpHost),
          s->xdmcpPort, s->xdmcpAuthorizationCookie ? "***" : "(none)", s->workerThreads,
          s->fontPathChanges);
  for (uint32_t i = 0; i < s->extensionChoiceCount; ++i)
    logStep("Settings: extension %c%s", s->extensionChoices[i].enabled ? '+' : '-',
            s->extensionChoices[i].name);
  for (const ConfigMetaScreen *m = s->metaScreens; m; m = m->next)
    logStep("Settings: metaScreen %s #%u direction=%s relativeTo=%s offset=%d,%d size=%dx%d",
            text(m->name), m->index, describePlacementDirection(m->values.direction),
            m->reference ? text(m->reference->name) : "(none)", m->values.offsetX,
            m->values.offsetY, m->values.width, m->values.height);
  for (const HeadConfig *h = s->heads; h; h = h->next)
    logStep("Settings: screen %s #%u display=%s ofMetaScreen=%s direction=%s relativeTo=%s "
            "offset=%d,%d tags=0x%x mask=0x%x vitrum=%u",
            text(h->values.name), h->index, text(h->display),
            h->metaScreen ? text(h->metaScreen->name) : "(none)",
            describePlacementDirection(h->values.direction),
            h->reference ? text(h->reference->values.name) : "(none)", h->values.offsetX,
            h->values.offsetY, h->values.tags, h->values.mask, h->inProxyRenderer);
}
