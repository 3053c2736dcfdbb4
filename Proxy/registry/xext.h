// The extension registry: the records of the extensions the proxy offers,
// their codes, the start of the modules that serve them and their removal
// at a reset.
//
// It is a layer of its own, below the request families (QueryExtension and
// ListExtensions answer from it) and the extension modules (Xext/, which
// plug into it), and above the model: it reads the settings and the real
// server's extensions through the master display, and calls nothing of the
// connections. The modules reach it, never the other way round: their
// starts and the steps of the building that are theirs come in through the
// upcall table (Proxy/model/upcalls.h), which the process fills at
// start-up.
//
// Ownership: the registry (the 256 extension records indexed by major
// opcode, of which 128-255 are used, the initialised flag and the module
// words) is the DisplayContext's `extensions`; it lives for the whole run.
// A record's name is its module's constant text. Each module keeps its
// module-wide state in its own module word and frees it in its reset
// function, which the registry runs when it removes the extension (at every
// reset, and at once when the module's start failed). Main thread only: the
// registry is built and removed between runs of the order loop, never while
// requests are being dispatched.
#pragma once

#include "Base/base.h"
#include "Base/error.h"
#include "Proxy/model/context.h"
#include "Proxy/wire/records.h"
#include "Proxy/wire/xcore.h"

// Each module's word of the registry's module words.
enum XExtensionModuleWord : uint32_t {
  xeWordXinerama = 0,
  xeWordXTest = 1,
  xeWordDoubleBuffer = 2,
  xeWordBigRequests = 3,
  xeWordXCMisc = 4,
  xeWordKeyboard = 5,
  xeWordRender = 6,
  xeWordShape = 7,
  xeWordSync = 8,
  xeWordGenericEvent = 9,
  xeWordMITScreenSaver = 10,
  xeWordDPMS = 11,
  xeWordFBPM = 12,
  xeWordSunAllPlanes = 13,
  xeWordScreenSaver = 14,
  xeWordInput = 15,
  xeWordGLX = 16,
  xeWordShm = 20,
  xeWordXVideo = 21,
  xeWordMultiBuffering = 22,
  xeWordPrint = 23,
  xeWordXIE = 24,
  xeWordMultimedia = 25,
};

// An extension module as it plugs into the registry: the record name of
// the known extension it serves, its module word, its start and its reset.
// The registry puts the reset in the record before the start runs; the
// start follows the module contract (xeInitExtension first, its rows
// entered, its record in its module word). A null reset leaves the record's
// to the start.
using XExtensionInit = Error (*)(XExtensionRecord *record);
struct XExtensionModule {
  const char *name;
  XExtensionModuleWord word;
  XExtensionInit init;
  void (*reset)();
};

// What the extension modules give the registry: the modules built, and the
// steps of building the offered set that are theirs. A known extension
// without a module is not offered; a null step is skipped.
struct XExtensionModules {
  const XExtensionModule *const *modules;
  size_t count;
  // Before any extension is offered: the extensions' resource types.
  void (*registerResourceTypes)();
  // When neither the server nor a module offers XTEST: the offer by fake
  // input on the master display.
  void (*offerXTestByFakeInput)();
  // Last, unless GLX is deselected: the GL probe of the heads; its error
  // is logged, never fatal.
  Error (*probeGL)();
};

// Where the registry reads the real server's extensions: its list, and the
// codes of one of them (false when the server's query does not confirm
// it). The default source asks the first server's master display; tests
// give their own.
struct XExtensionSource {
  char **(*list)(Word context, int *count);
  void (*freeList)(Word context, char **names);
  bool (*codes)(Word context, const char *name, int *major, int *firstEvent, int *firstError);
  const char *(*displayName)(Word context);
  Word context;
};
// Installs a source, which the caller keeps; null restores the master
// display's.
void setXExtensionSource(const XExtensionSource *source);

Error xeInitExtensions();
void xeRemoveExtensions();
void xeRemoveExtension(XExtensionRecord *extension);
XExtensionRecord *xeFindExtensionByName(const char *name, size_t length);
// The buffer must hold xeListExtensionsBufferSize bytes.
unsigned xeListExtensions(uint8_t *buffer, size_t *length);
constexpr size_t xeListExtensionsBufferSize = 128 * 256;

XExtensionRecord *initXExtension(const char *name, uint16_t version, uint8_t major,
                                 uint8_t firstEvent, uint8_t firstError);
// A module's first call: names the record and allocates the codes it wants.
// A module stores its reset function in the record before this call and
// before it makes anything, so a failed start frees what it made.
Error xeInitExtension(XExtensionRecord *record, const char *name, uint32_t events,
                      uint32_t errors);
uint8_t findFreeXMajorOpcode();
uint8_t findFreeXEventBase(uint32_t count);
uint8_t findFreeXErrorBase(uint32_t count);
XExtensionRecord *xeFindExtension(const char *name);
XExtensionRecord *xeGetExtension(uint8_t major); // null unless it holds an extension
bool checkXExtensionOnServer(const XExtensionRecord *record, XServer *server);
// Lowers the record's version to the lowest that every server's master
// display answers through `query` (major × 64 + minor; 0 when it lacks the
// extension, which fails the start: "Display %s does not support extension
// %s").
Error agreeXExtensionVersion(XExtensionRecord *record, uint16_t (*query)(struct _XDisplay *display));
void xeAddAliasName(XExtensionRecord *record, const char *alias);
void xeHideExtension(XExtensionRecord *record);
void xeUnhideExtension(XExtensionRecord *record);
const char *xeTranslateExtensions();
const char *xeGetStatus(const XExtensionRecord *record);

// A module's own error for a handler to return: code = its first error +
// index, counted in its record (found by the request's major opcode).
XStatus xeError(const uint8_t *request, uint32_t index, uint32_t badValue, const char *text = nullptr);
