// The settings: what the command line and the configuration files ask for,
// as plain records. Readers of a setting include this header alone; the
// language that fills them is in parser.h.
//
// Ownership: `config` owns every text and list in it; the parser fills it
// once at start-up and it is read-only afterwards (start-up only stores the
// XScreen and XHead it makes, and appends the additional heads of
// `anyScreen`). Main thread only.
#pragma once

#include <cstdint>

// The records of the model that start-up stores here.
struct XScreen;
struct XHead;

// Placement settings of one head; the mask tells which fields are given.
struct XHeadValues {
  uint32_t mask;
  char *name;
  uint32_t direction;    // 0 absolute, 1 same place, 2-9 the compass relations
  uint32_t relativeHead; // proxy id of the head the direction refers to, 0 for none
  int32_t offsetX, offsetY;
  uint32_t panStepX, panStepY;
  uint32_t followFlags; // low byte: modifier mask; headFollowJump
  int32_t serverX, serverY;
  int32_t serverWidth, serverHeight; // 0 all but the border, negative from the far edge
  int32_t borderWidth;               // -1 for the default
  int32_t logicalX, logicalY;
  uint32_t tags;
  uint8_t wrapX, wrapY;
  double pointerScaleX, pointerScaleY;
};

enum : uint32_t {
  headValueName = 0x1,
  headValueConfigured = 0x2, // no field: every configured head carries it
  headValueDirection = 0x4,
  headValueRelativeHead = 0x8,
  headValueOffsetX = 0x10,
  headValueOffsetY = 0x20,
  headValuePanStepX = 0x40,
  headValuePanStepY = 0x80,
  headValueFollowFlags = 0x100,
  headValueServerX = 0x200,
  headValueServerY = 0x400,
  headValueServerWidth = 0x800,
  headValueServerHeight = 0x1000,
  headValueBorderWidth = 0x2000,
  headValueLogicalX = 0x4000,
  headValueLogicalY = 0x8000,
  headValueTags = 0x80000,
  headValueWrapX = 0x2000000,
  headValueWrapY = 0x4000000,
  headValuePointerScale = 0x10000000,
};

constexpr uint32_t headFollowJump = 0x8000;

// Head tags.
enum : uint32_t {
  headTagColor = 0x2,
  headTagOptimizedDraw = 0x20,
  headTagGLX = 0x40,
  headTagDefault = 0x400000, // set on every configured head, read by nothing
  headTagAnyScreen = 0x10000000,
  headTagBuggyRANDR = 0x20000000,
};

// Placement settings of one meta screen; the mask tells which fields are given.
struct XScreenValues {
  uint32_t mask;
  char *name;
  int32_t width, height; // 0 the extent of the heads, -10 twice it, -11 three times it
  uint32_t direction;    // 0-5 as for heads
  int32_t relativeScreen; // number of the meta screen the direction refers to, -1 for none
  int32_t offsetX, offsetY;
  int32_t keepVisibleDistance;
  int32_t widthMM, heightMM;
};

enum : uint32_t {
  screenValueName = 0x1,
  screenValueWidth = 0x2,
  screenValueHeight = 0x4,
  screenValueDirection = 0x8,
  screenValueRelativeScreen = 0x10,
  screenValueOffsetX = 0x20,
  screenValueOffsetY = 0x40,
  screenValueKeepVisible = 0x80,
  screenValueWidthMM = 0x400,
  screenValueHeightMM = 0x800,
};

constexpr int32_t screenSizeDouble = -10;
constexpr int32_t screenSizeTriple = -11;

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

// The workarounds that something reads; start-up warns about any other one
// that is set. A bit joins when its reader lands.
constexpr uint32_t workaroundsRead = workaroundExposeInsteadOfGraphicsExpose |
                                     workaroundExposeAfterGraphicsExpose |
                                     workaroundExposeBeforeGraphicsExpose | workaroundNoNoXKB |
                                     workaroundForgetBitGravity | workaroundWMIgnoresMoveWindow |
                                     workaroundWMIncludesDecoration;

// Emulated visual kinds of a head.
enum : uint16_t {
  emulatePseudoColor4 = 0x1,
  emulatePseudoColor8 = 0x2,
  emulateOnly = 0x2000,
};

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
  uint32_t inProxyRenderer;
  char *glLibraries; // colon-separated, tried in order
  XHead *head;
  char *comments;
  uint32_t tags; // the same as values.tags, set by finishConfig
};

// What a client's SetFontPath does: the real server's font path is shared
// by every user of that server.
enum : uint8_t {
  fontPathForward = 0, // sent to the server unchanged
  fontPathAbsorb = 1,  // answered as done, the server's path stays
  fontPathRefuse = 2,  // BadAccess, the server's path stays
};

struct Settings {
  char *logTarget;
  uint32_t logSwitches;
  int32_t priority;
  uint32_t workerThreads;
  char *connection;
  uint32_t connectTimeout;
  uint32_t setupTimeout; // ms a client has for its set-up message; 0: no limit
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
  uint8_t fontPathChanges;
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
  uint32_t givenUnbuilt; // which entries of the table in unbuilt.cpp were written
};

extern Settings config;

// Whether the `extensions` choices of `config` turn the named extension off:
// a list whose first choice turns one on leaves every unnamed one off.
bool xeIsExtensionDeselected(const char *name);
