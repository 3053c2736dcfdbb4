// Internals of the configuration language shared by its two units: the
// lexer and statement parser (parser.cpp) and the metaScreen and
// screen blocks (blocks.cpp). Main thread only, start-up only.
#pragma once

#include "Proxy/config/parser.h"

namespace configlang {

// The keywords of the language; a word in this table is a keyword everywhere.
enum class Kw : uint8_t {
  kNotKeyword,
  kAbsoluteX,
  kAbsoluteY,
  kAccessControl,
  kAuthorization,
  kBorderWidth,
  kBroadcast,
  kConnection,
  kConnectTimeout,
  kControl,
  kDelete,
  kDirection,
  kDisplay,
  kDisplayGeometry,
  kDisplayHeight,
  kDisplayWidth,
  kDisplayX,
  kDisplayY,
  kEmulateDoubleBuffer,
  kFontPathChanges,
  kEmulateVisual,
  kEmulateVisuals,
  kExtensions,
  kFollowPointerMode,
  kFollowPointerRestrict,
  kFollowPointerX,
  kFollowPointerY,
  kInitialX,
  kInitialY,
  kInProxyRenderer,
  kDirectGL,
  kDirectGLX,
  kGlxVendorString,
  kHeight,
  kIndirect,
  kKeepWindowsVisible,
  kLock,
  kLog,
  kLogDestination,
  kLogTypes,
  kMetaScreen,
  kMod1,
  kMod2,
  kMod3,
  kMod4,
  kMod5,
  kNice,
  kNone,
  kNoReset,
  kSameAs,
  kNorthOf,
  kSouthOf,
  kWestOf,
  kEastOf,
  kNorthWestOf,
  kNorthEastOf,
  kSouthWestOf,
  kSouthEastOf,
  kNumberOfThreads,
  kOfMetaScreen,
  kOff,
  kOffsetX,
  kOffsetY,
  kOn,
  kOnce,
  kPointer,
  kQuery,
  kRelativeTo,
  kScreen,
  kSelectionSync,
  kServerAuthorization,
  kServerCommand,
  kServerNice,
  kSet,
  kSetupTimeout,
  kShift,
  kSource,
  kStop,
  kTags,
  kVendorReleaseNumber,
  kVendorString,
  kWidth,
  kWorkaround,
  kWorkarounds,
  kXdmcpAuthorizationCookie,
  kXdmcpDisplayClass,
  kXdmcpDisplayID,
  kXdmcpHost,
  kXdmcpMode,
  kXdmcpPort,
};

enum class TokenKind { end, comment, error, word, keyword };

struct Token {
  TokenKind kind = TokenKind::end;
  Kw keyword = Kw::kNotKeyword;
  int sign = 0;
  bool quoted = false;
  const char *text = ""; // the word buffer, or the comment in the text
  Error error = nullptr;
};

// The lexer's position in one text.
struct Lexer {
  char *p;
  int *line;
  bool raw = false;
  bool lineEndPending = false;
  bool ended = false;
  bool atLineStart = true;
};

// One text being parsed: its lexer, one word of look-back (a list ends at
// the first word that is not its value, and the enclosing level reads that
// word again, unchanged), and the nesting level and position slots.
struct TextParser {
  Lexer lex;
  int level;
  char **fileSlot;
  int *lineSlot;
  Token pending;
  bool hasPending = false;

  Token next();
  void unread(const Token &t) {
    pending = t;
    hasPending = true;
  }
};

// Belongs to the one parse in progress.
struct ParseState {
  char **commentTarget;
  ConfigMetaScreen *currentMetaScreen;
  uint32_t headCount; // heads configured: raised by `screen`, lowered by `delete`
  char word[configWordSize];
};
extern ParseState parse;

char *copyText(const char *text);
Error replaceText(char **slot, const char *text);
Error invalidValue(const char *value, const char *statement);
bool readInteger(const char *text, int32_t *value);
bool beginsWithNumber(const char *text);

bool isWord(const Token &t);
bool isKeyword(const Token &t, Kw k);
bool isText(const Token &t, const char *text);
Error takeValue(TextParser &tp, const char *statement, Token *value);
Error takeText(TextParser &tp, const char *statement, char **slot);
Error takeInteger(TextParser &tp, const char *statement, int32_t *slot);
Error takeSwitch(TextParser &tp, const char *statement, bool *on);
Error endList(TextParser &tp, const Token &t);

Error parseMetaScreenBlock(TextParser &tp, const char *name);
Error parseScreenBlock(TextParser &tp, const char *name);

} // namespace configlang
