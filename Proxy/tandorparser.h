// The configuration language and the settings it fills.
//
// Ownership: `config` owns every text and list in it; it is filled once at
// start-up and read-only afterwards. Main thread only.
#pragma once

#include "Base/error.h"
#include "Proxy/records.h"
#include "Proxy/xscreen.h"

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

struct ExtensionChoice {
  uint32_t enabled;
  char *name;
};

struct ConfigMetaScreen {
  ConfigMetaScreen *next;
  ConfigMetaScreen *previous;
  uint32_t index;
  char *name;
  XScreen *screen;
};

struct HeadConfig {
  HeadConfig *next;
  HeadConfig *previous;
  uint32_t index;
  char *display;
  char *metaScreenName;
  ConfigMetaScreen *metaScreen;
  char *glLibraries; // colon-separated, tried in order
  uint32_t vitrum;
  uint8_t emulateDoubleBuffer;
  uint32_t tags;
  int32_t referenceIndex; // the head a relation refers to, -1 for none
  HeadConfig *reference;
  XHeadValues values;
  XHead *head;
};

constexpr uint32_t headTagAnyScreen = 0x8;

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
const char *getWorkaroundNames(uint32_t bits);
HeadConfig *duplicateHeadConfig(const HeadConfig *head);
