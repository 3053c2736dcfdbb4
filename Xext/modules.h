// The extension modules as a whole: the table of the modules built, which
// the process plugs into the registry at start-up (each module's file
// defines its own entry, with its start and reset kept to the file), and
// what the rest of the proxy asks of the extensions.
//
// Ownership: the table and the stand-ins below keep no state; each module
// keeps its own in its module word of the registry (Proxy/registry/xext.h).
// Main thread only.
#pragma once

#include "Base/error.h"
#include "Proxy/registry/xext.h"
#include "Proxy/wire/records.h"

#include <cstddef>
#include <cstdint>

// The modules built and their steps of building the offered set. Each
// module's file defines its entry (xeModule<Name>); modules.cpp lists them.
extern const XExtensionModules xeModules;

// Back buffers as resources of their kind, drawables of their window's screen.
void registerXDoubleBufferResourceType();
// The image buffer a back buffer is drawn into where its server emulates
// double buffering (the client's id of it); 0 for no back buffer.
uint32_t emulatedXBackBuffer(uint32_t drawable);
// SYNC's counters, alarms and fences as resources of their kinds.
void registerXSyncResourceTypes();

// The in-proxy GL renderer's ordering hooks for the core, on a head's
// renderer connection (Xext/glxdirect.h).
void rendererCheckForXSync(void *connection, uint32_t window);
void rendererSyncGL(void *connection);
void dGLSyncX();

// A departing client leaves the extension modules (`kept`: its server
// connection stays open).
void xeClientGone(XClient *client, bool kept);

// A version reply of a module that answers with its own version: the two
// 16-bit fields at the offsets become the record's major and minor (all of
// it when `capped` is false, only where the server's is higher when true),
// then the reply goes on by its row.
XStatus onXReplyModuleVersion(XResponseCall &call, XExtensionModuleWord word, uint16_t majorAt,
                              uint16_t minorAt, bool capped = false);

// The start of a module of rows alone (its reset is in the record already):
// its record named with `events` event codes, its rows under its opcode,
// its module word.
Error initXExtensionOfRows(XExtensionRecord *extension, const char *name, XExtensionModuleWord word,
                           const XRequestRow *rows, size_t count, uint32_t events = 0);

// A creation request of an id the proxy has registered, once written (or
// not) to the server: one not written takes the id with it and answers
// `status`; one written keeps the creation record, so that a server's
// refusal takes the id later.
XStatus settleXCreation(XCall &call, uint32_t id, bool written, XStatus status);

// A server's error naming one of an extension's ids: that id and the major
// opcode in the client's view, traced as `name`, forwarded by `swapFormat`.
XStatus forwardXIdError(XResponseCall &call, const char *name, const char *swapFormat);

struct XRequestWriter;
// A BIG-REQUESTS Enable of the proxy's own on a server connection; false
// when the extension is not offered or the request does not fit.
bool sendXBigReqEnable(const XRequestWriter *writer);
// The most ids one XC-MISC GetXIDList answers.
constexpr uint32_t xcMiscMaxXIDList = 0x10000;

// The proxy's own multimedia extension: closes one client stream record
// (its close error, or null), and all of a departing client's.
const char *closeMultimediaStream(MultimediaStream *stream);
void multimediaClientGone(XClient *client);

struct XDoubleBuffer;
struct XMultiBuffer;
struct XPicture;
struct XGlyphSet;
struct XPhotofloInfo;

// Releasing the extensions' records when their resource ids go.
void freeXDoubleBuffer(XDoubleBuffer *buffer);
void freeXMultiBuffer(XMultiBuffer *buffer);
void unreferenceXPicture(XPicture *picture);
void unuseXGlyphSet(XGlyphSet *glyphSet);
void freePhotofloInfo(XPhotofloInfo *photoflo);
