// The configuration language and the settings it fills.
//
// Ownership: `config` owns every text and list in it; it is filled once at
// start-up and read-only afterwards (start-up only stores the XScreen and
// XHead it makes, and appends the additional heads of `anyScreen`). Main
// thread only: the parse state (word buffer, comment target, current meta
// screen) is process-wide and belongs to the one parse in progress.
#pragma once

#include "Base/error.h"
#include "Proxy/wire/records.h"
#include "Proxy/model/xscreen.h"

// logTypes switches of the settings.
enum : uint32_t {
  logSwitchXErrors = 0x1,
  logSwitchExtensionDetails = 0x4,
  logSwitchAuthorizationDetails = 0x8,
  logSwitchClientNames = 0x20,
  logSwitchVisualDetails = 0x40,
  logSwitchXHints = 0x80,
  logSwitchXClients = 0x100,
  logSwitchSteps = 0x200,
  logSwitchRANDR = 0x400,
};

// workarounds bits.
enum : uint32_t {
  workaroundActiveDrawInWindow = 0x1,
  workaroundMapDiscardExpose = 0x2,
  workaroundForgetBitGravity = 0x4,
  workaroundRefreshBitGravity = 0x8,
  workaroundExposeInsteadOfGraphicsExpose = 0x10,
  workaroundExposeAfterGraphicsExpose = 0x20,
  workaroundExposeBeforeGraphicsExpose = 0x40,
  workaroundFixPointerCoordinates = 0x80,
  workaroundBogusSunKeyboard = 0x100,
  workaroundSimulateAllExtensions = 0x200,
  workaroundAbsoluteInputDeviceMode = 0x400,
  workaroundGLX13 = 0x800,
  workaroundWMIgnoresMoveWindow = 0x1000,
  workaroundWMIncludesDecoration = 0x2000,
  workaroundNoNoXKB = 0x4000,
  workaroundMotionCompression = 0x8000,
  workaroundSelectScreenChangeEvents = 0x10000,
  workaroundRANDREmulation = 0x20000,
  workaroundBadSequenceNumbers = 0x40000,
  workaroundNoGLXCopyContext = 0x80000,
  workaroundNoGLXDestroyPbuffer = 0x100000,
};

// Emulated visual kinds of a head.
enum : uint16_t {
  emulatePseudoColor4 = 0x1,
  emulatePseudoColor8 = 0x2,
  emulateOnly = 0x2000,
};

// Limits on what a configuration text may ask for.
constexpr int maxSourceLevel = 1000;          // nesting of `source`
constexpr size_t configWordSize = 4096;       // one word after expansion, terminator included
constexpr size_t maxConfigFileName = 1024;    // a file name of this length or more is refused
constexpr size_t maxArgumentLength = 1020;    // one command-line argument
constexpr size_t maxConfigFileSize = 16 << 20; // one configuration file
constexpr int maxExpressionDepth = 100;       // nesting of parentheses and unary signs
constexpr uint32_t maxConfiguredHeads = 128;  // the per-head tables have 128 slots
constexpr size_t maxVariableName = 256;

struct ExtensionChoice {
  uint32_t enabled;
  char *name;
};

struct ConfigMetaScreen {
  ConfigMetaScreen *next;
  ConfigMetaScreen *previous;
  uint32_t index;
  char *referenceName;
  ConfigMetaScreen *reference;
  XScreenValues values; // values.name is `name`, not a copy
  char *positionFile;   // where the relation or relativeTo was written
  uint32_t positionLine;
  XScreen *screen;
  char *comments;
  char *name; // the block's name; owned here
};

struct HeadConfig {
  HeadConfig *next;
  HeadConfig *previous;
  uint32_t index;
  char *display;
  char *metaScreenName;
  int32_t referenceIndex; // the head a relation refers to, -1 for none
  char *referenceName;
  char *positionFile;
  uint32_t positionLine;
  HeadConfig *reference;
  ConfigMetaScreen *metaScreen;
  uint32_t metaScreenIndex;
  XHeadValues values; // values.mask is the mask of the given fields; values.name the block's name
  uint16_t emulatedVisuals;
  uint8_t emulateDoubleBuffer;
  uint32_t vitrum;
  char *glLibraries; // colon-separated, tried in order
  XHead *head;
  char *comments;
  uint32_t tags; // the same as values.tags, set by finishConfig
};

struct Settings {
  char *logTarget;
  uint32_t logSwitches;
  int32_t priority;
  uint32_t workerThreads;
  char *connection;
  uint32_t connectTimeout;
  uint32_t accessControl;
  char *authorization;
  int serverCommandCount;
  char **serverCommand;
  int32_t serverPriority;
  char *serverAuthorization;
  uint32_t workarounds;
  uint32_t metaScreenCount;
  uint32_t vendorStringMode;
  uint32_t releaseNumberMode;
  char *vendorText;
  uint32_t releaseNumber;
  char *glxVendorString;
  uint8_t noReset;
  uint32_t xdmcpMode;
  uint32_t xdmcpOnce;
  char *xdmcpHost;
  uint32_t xdmcpPort;
  char *xdmcpDisplayClass;
  char *xdmcpDisplayId;
  char *xdmcpAuthorizationCookie;
  ConfigMetaScreen *metaScreens;
  HeadConfig *heads;
  ExtensionChoice *extensionChoices;
  uint32_t extensionChoiceCount;
  char *comments;
};

extern Settings config;

void initSettings(Settings *settings);
Settings *freeSettings(Settings *settings);

Error parseCommandLine(int argc, char **argv, int finish);
Error readConfigFile(const char *name, int level, char **fileSlot, int *lineSlot);
Error parseConfigText(char *text, int level, char **fileSlot, int *lineSlot);
int32_t calculateExpression(const char *text, Error *error);
char *appendConfigComment(char **slot, const char *line);
bool finishConfig(int defaults, char **fileSlot, int *lineSlot, Error *error);

const char *getWorkaroundNames(uint32_t bits);
void logSettings(const Settings *settings);

ConfigMetaScreen *newConfigMetaScreen(ConfigMetaScreen *&list);
HeadConfig *newHeadConfig(HeadConfig *&list);
HeadConfig *duplicateHeadConfig(const HeadConfig *head);
void freeConfigMetaScreen(ConfigMetaScreen *screen);
void freeHeadConfig(HeadConfig *head);
void freeConfigMetaScreens(ConfigMetaScreen *&list);
void freeHeadConfigs(HeadConfig *&list);

const char *translatePlacementDirection(uint32_t direction);
const char *translatePlacementDirectionKeyword(uint32_t direction);
bool retranslatePlacementDirection(const char *text, uint32_t *direction);
