// The extension registry and what the core asks of the extensions.
//
// Ownership: the registry (the 256 extension records indexed by major
// opcode, of which 128-255 are used, the initialised flag and the module
// words) is the DisplayContext's `extensions`; it lives for the whole run.
// A record's name is its module's constant text. Each module keeps its
// module-wide state in its own module word and frees it in its reset
// function, which the registry runs when it removes the extension (at every
// reset, and at once when the module's start failed). Each
// extension's own resource records are freed through the free functions
// below. Main thread only: the registry is built and removed between runs
// of the order loop, never while requests are being dispatched.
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

struct XDoubleBuffer;
struct XMultiBuffer;
struct XShmSegment;
struct XPicture;
struct XGlyphSet;
struct XPhotofloInfo;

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
void xeAddAliasName(XExtensionRecord *record, const char *alias);
void xeHideExtension(XExtensionRecord *record);
void xeUnhideExtension(XExtensionRecord *record);
const char *xeTranslateExtensions();
const char *xeGetStatus(const XExtensionRecord *record);

// A module's own error for a handler to return: code = its first error +
// index, counted in its record (found by the request's major opcode).
XStatus xeError(const uint8_t *request, uint32_t index, uint32_t badValue, const char *text = nullptr);

// The modules' init functions.
Error initXExtensionKeyboard(XExtensionRecord *record);
Error initXExtensionBigRequests(XExtensionRecord *record);
Error initXExtensionXCMisc(XExtensionRecord *record);
Error initXExtensionXinerama(XExtensionRecord *record);
Error initXExtensionXTEST(XExtensionRecord *record);

struct XRequestWriter;
// A BIG-REQUESTS Enable of the proxy's own on a server connection; false
// when the extension is not offered or the request does not fit.
bool sendXBigReqEnable(const XRequestWriter *writer);
// The most ids one XC-MISC GetXIDList answers.
constexpr uint32_t xcMiscMaxXIDList = 0x10000;

const char *closeMultimediaStream(MultimediaStream *stream);
const char *mmInit(void *, void *);
const char *mmGetParameter(const char *key);

int tryXShmPutImage(XClient *client, XHead *head, uint32_t drawable, uint32_t gc, int x, int y,
                    unsigned width, unsigned height, unsigned depth, unsigned format,
                    const uint8_t *data, size_t size);
// The fewest data bytes an image must have to go through MIT-SHM.
constexpr uint32_t shmPutImageMinSize = 1;

// Releasing the extensions' records when their resource ids go.
void freeXDoubleBuffer(XDoubleBuffer *buffer);
void freeXMultiBuffer(XMultiBuffer *buffer);
void unreferenceXShmSegment(XShmSegment *segment);
void unreferenceXPicture(XPicture *picture);
void unuseXGlyphSet(XGlyphSet *glyphSet);
void freePhotofloInfo(XPhotofloInfo *photoflo);
