// How a GLX request reaches the heads of its meta screen: the GLX module's
// state, the screen of a request, the heads chosen, the forwarded copy and
// its ids for each head, and the replies the proxy composes itself (one
// builder per reply shape). The GLX handlers of every file (Xext/glx*.cpp)
// and the in-proxy renderer serve their requests through these.
//
// Serving scheme. A request's meta screen comes from its context tag, its
// screen number (findGLXScreen) or a context or drawable id (locateDrawable,
// which falls back to the first meta screen). State changes go to every
// head of the screen in head order, queries to the screen's GLX head
// (glxHead) only, or nobody when the proxy answers. A forwarding head gets
// a copy on the client's first server connection (forwardGLXRequestToHead),
// which the caller patches for that head; the copy's reply record names
// the head, so a reply handler knows where its answer came from (call.head)
// and keeps only the GLX head's when several heads answer. Meta screens
// whose heads all render are served by the renderer (Xext/glxrendered.h),
// which leaves what it does not keep to these handlers; on a meta screen
// mixing both kinds, the requests the renderer takes part in are served by
// both sides, these handlers copying only to forwarding heads (glxForwardsTo)
// and one side alone answering. Registration by minor opcode is the module
// start's (Xext/glx.cpp, table builtRequests); handlers of the other files
// are declared in Xext/glxhandlers.h.
//
// Ownership: the module state lives in the registry's module word
// xeWordGLX, made by initXExtensionGLX and freed by its reset, which frees
// the tag table too. Context, GLX pixmap, GLX window and pbuffer records
// belong to the resource table (types 14, 15 and 16) and to the tags bound
// to them, and go with their last use; tag entries are freed when their
// client releases them or leaves (glxFreeClient). Each client's
// GLXClientState hangs off XClient::glxState, made on its first use and
// freed by glxFreeClient when the client goes. Agreed features are the
// meta screens' (XScreen::glFeatures) and measured ones the heads'
// (XHead::glFeatures); both are heap records kept for the whole run. Reply
// builders copy what they send. Main thread only.
#pragma once

#include "Base/error.h"
#include "Proxy/wire/records.h"
#include "Proxy/wire/xcore.h"

#include <cstddef>
#include <cstdint>

struct GLFeatures;

// ---- The module ----

struct GLXModuleState {
  XExtensionRecord *record; // version = the GLX version offered
  uint8_t major;
  uint8_t firstEvent, firstError;
  // While one request of a meta screen that mixes renderer and forwarding
  // heads is served by both sides (onGLXRequest): set during the forwarding
  // side's part, so that its queries leave a renderer GLX head to the
  // renderer (unless that head's renderer keeps the binding empty).
  uint8_t besideRenderer;
  // Set during the renderer's part when another side gives the answer:
  // the reply builders then send nothing.
  uint8_t holdReplies;
  // Set during the renderer's part: a request it serves again in another
  // form (a texture vendor request as its single) stays with the renderer,
  // the forwarding side having served it already.
  uint8_t rendererPart;
  uint32_t repliesSent; // by the reply builders, for the request being served
  uint32_t boundTag;    // the proxy tag the last forwarded MakeCurrent bound
};
// Null while GLX is not offered.
GLXModuleState *getGLXModuleState();
uint8_t getGLXMajorOpcode();
uint16_t getGLXVersion(); // the offered version code, 0 while not offered

// GLX error indexes from the extension's first error code.
enum GLXErrorIndex : uint32_t {
  glxBadContext = 0,
  glxBadContextState = 1,
  glxBadDrawable = 2,
  glxBadPixmap = 3,
  glxBadContextTag = 4,
  glxBadCurrentWindow = 5,
  glxBadRenderRequest = 6,
  glxBadLargeRequest = 7,
  glxUnsupportedPrivateRequest = 8,
  glxBadFBConfig = 9,
  glxBadPbuffer = 10,
  glxBadCurrentDrawable = 11,
  glxBadWindow = 12,
  glxBadProfileARB = 13,
  glxErrorCount = 14,
};

// ---- Contexts, GLX drawables and context tags ----

// A client's GLX context (resource type 14), made on every head of its meta
// screen under the client's id translated for each head. Its use count is
// the resource's use and one per tag bound to it; the record goes with the
// last use (the servers keep their copies while they are current).
struct GLXShareGroup;
struct GLXContextRecord {
  XScreen *screen;
  uint32_t id;
  uint32_t visual; // the meta screen's visual (or fbconfig) id
  uint32_t useCount;
  GLXShareGroup *group; // shared with the contexts made with it as share list
};

// Program and shader ids of one share group: the client's id and the GL
// library's for it (renderer heads hand out their own), the shaders
// attached to each program and the shaders whose deletion waits for their
// last detachment. A group is made with its first context, counted by its
// contexts, and freed with the last (glxprograms.cpp). Ids are kept per
// group, not per head: the first pair recorded for a client id wins.
struct GLXShaderRecord {
  GLXShaderRecord *next, *previous;
  uint32_t clientId, libraryId;
  uint16_t attachCount;
  uint8_t deletePending;
};
struct GLXAttachment {
  GLXAttachment *next, *previous;
  GLXShaderRecord *shader;
};
struct GLXProgramRecord {
  GLXProgramRecord *next, *previous;
  uint32_t clientId, libraryId;
  GLXAttachment *attachments;
};
struct GLXShareGroup {
  uint32_t contexts;
  GLXProgramRecord *programs;
  GLXShaderRecord *shaders;
};
// A new context's group: its share list's, or a new one; null without memory.
GLXShareGroup *joinGLXShareGroup(GLXContextRecord *shareList);
// The same for a context whose share list's group is given (null: a new one).
GLXShareGroup *joinGLXShareGroupOf(GLXShareGroup *group);
void leaveGLXShareGroup(GLXShareGroup *group);
// The group of the client's tag, or null (another client's tag, no context).
GLXShareGroup *findGLXShareGroupOfTag(XClient *client, uint32_t tag);
void glxRememberCreateProgram(GLXShareGroup *group, uint32_t clientId, uint32_t libraryId);
void glxRememberCreateShader(GLXShareGroup *group, uint32_t clientId, uint32_t libraryId);
uint32_t glxProgramID2server(GLXShareGroup *group, uint32_t clientId);
uint32_t glxShaderID2server(GLXShareGroup *group, uint32_t clientId);
uint32_t glxObjectID2server(GLXShareGroup *group, uint32_t clientId);
GLXProgramRecord *findGLXProgramRecord(GLXShareGroup *group, uint32_t libraryId);
GLXShaderRecord *findGLXShaderRecord(GLXShareGroup *group, uint32_t libraryId);
void glxRememberAttachShader(GLXShareGroup *group, uint32_t program, uint32_t shader);
void glxRememberDetachShader(GLXShareGroup *group, uint32_t program, uint32_t shader);
void glxRememberDeleteShader(GLXShareGroup *group, uint32_t shader);
void glxRememberDeleteProgram(GLXShareGroup *group, uint32_t program);
// A GLX pixmap or GLX window (type 15) and a pbuffer (type 16): made on
// every head of their meta screen; counted like contexts.
struct GLXPixmapRecord {
  XScreen *screen;
  uint32_t id;
  uint32_t useCount;
  uint8_t window; // a GLX window rather than a GLX pixmap
};
struct GLXPbufferRecord {
  XScreen *screen;
  uint32_t id;
  uint32_t useCount;
  uint16_t width, height; // from its attributes, 0 when not given
  uint8_t largest, preserved;
};

// One context tag of the proxy's: the binding a client made current, and
// each head's own tag for it (the server's context tag, 0 until its head
// answered). One table for the whole proxy, tags reused lowest first from 1.
struct GLXTagEntry {
  XClient *owner; // null: free
  GLXContextRecord *context;
  uint32_t contextId;
  uint32_t drawable;
  XScreen *screen;
  uint32_t headTags[128];
};
// The client's entry of a tag, or null (tag 0, free, another client's).
GLXTagEntry *findGLXTag(XClient *client, uint32_t tag);
// Releases the client's tag on the forwarding heads and frees its number
// (a binding the renderer alone serves from now on); none held is nothing.
void releaseGLXTag(XClient *client, uint32_t tag);
uint32_t glxTag2server(XClient *client, uint32_t tag, const XHead *head);

// ---- Per client ----

// What the GLX module keeps of one client.
struct GLXRenderState;
struct GLXClientState {
  uint8_t xineramaNumbering; // set by the vendor request that announces it; never cleared
  GLXRenderState *render;    // Render and RenderLarge (Xext/glxrender.h), made on first use
};
// The client's state, made when `create` is set; null without memory.
GLXClientState *getGLXClientState(XClient *client, bool create);

// ---- Screens and heads ----

// The meta screen of a screen number in the client's numbering (Xinerama
// head numbers after the client announced them), or null.
XScreen *findGLXScreen(XClient *client, uint32_t number);
// The screen's GLX head: its head tagged glx, else its first head.
XHead *getGLXHead(XScreen *screen);
bool isRendererHead(const XHead *head);
// A meta screen with both kinds of head: the renderer serves its heads'
// contexts and tags, the real server the others'.
bool isMixedGLXScreen(const XScreen *screen);
// Whether the forwarding handlers send a copy to the head: a forwarding
// head, or a renderer head of a screen whose heads all render (requests
// the renderer leaves to the server); never a renderer head of a mixed
// screen, whose objects the renderer keeps.
bool glxForwardsTo(const XHead *head);
// The head that answers a query the forwarding handlers send once: the
// GLX head when copies go to it; on a mixed screen with a renderer GLX
// head, none while the renderer answers (besideRenderer), else the first
// forwarding head.
XHead *glxAnsweringHead(XScreen *screen);

// ---- Ids for one head ----

uint32_t glxContext2server(uint32_t context, const XHead *head);
uint32_t glxPbuffer2server(uint32_t pbuffer, const XHead *head);
uint32_t glxDrawable2server(uint32_t drawable, const XHead *head);
// The proxy offers its meta screen's visual ids as fbconfig ids; both ways
// search the visuals from the last; an id not found passes unchanged.
uint32_t glxFBConfig2server(uint32_t fbconfig, const XHead *head);
uint32_t glxFBConfig2client(uint32_t serverFBConfig, const XHead *head);
// GLX_FBCONFIG_ID values of (attribute, value) pairs back to the proxy's.
void glxFBConfigAttribs2client(uint8_t *pairs, uint32_t count, const XHead *head);

// ---- Forwarding ----

// A copy of the call's request for one forwarding head on the client's
// server connection, remembered so that its answer names the head; the
// caller patches the copy. Null with the status the client gets.
uint8_t *forwardGLXRequestToHead(XCall &call, XHead *head, XStatus *status);
// Patches a copy's fields for one head by their names in the request's
// protocol row: context tags (server tags pass as they are), contexts,
// drawables, GLX objects being made, pixmaps, windows, fonts, visuals,
// fbconfigs, screen numbers, and the is-direct flag (always 0).
void patchGLXRequestForHead(const XCall &call, uint8_t *copy, const XHead *head);

// ---- Replies the proxy composes (for the call's client, swapped by the
// call's reply format unless a builder names its own) ----

// A reply of 32 bytes and `payload` bytes after them: the header fields
// from `fields` (bytes 8-31, 24 bytes, may be null), then the payload
// padded to 4. False when no memory is left: the handler then answers
// BadAlloc with the reply's length (glxReplyLength) as bad value.
bool sendGLXReply(const XCall &call, const uint8_t *fields, const void *payload, size_t bytes,
                  const char *swapFormat = nullptr);
bool sendGLXStringReply(const XCall &call, const char *text);
bool sendGLXCountedStringReply(const XCall &call, const char *text, uint32_t length);
void sendGLXMakeCurrentReply(const XCall &call, uint32_t tag);
void sendGLXQueryVersionReply(const XCall &call);
void sendGLXIsDirectReply(const XCall &call);
bool sendGLXVisualConfigsReply(const XCall &call, const uint32_t *properties, uint32_t visuals,
                               uint32_t perVisual);
bool sendGLXFBConfigsReply(const XCall &call, const uint32_t *attributes, uint32_t configs,
                           uint32_t pairs);
// The head-windows reply: the head count (at most the room) and a room of
// words from byte 12, the first of them the window, the rest 0.
constexpr uint32_t glxHeadWindowsRoom = 16;
// The proxy's own vendor code of that request: the client numbers GLX
// screens by Xinerama head from then on.
constexpr uint32_t glxHeadWindowsCode = 2053;
bool sendGLXHeadWindowsReply(const XCall &call, uint32_t window, uint32_t heads);
// The generic single replies: one item in the header, or n items after it.
bool glxReplyItems(const XCall &call, const void *items, uint32_t n, uint32_t itemSize);
void glxReplyItems64(const XCall &call, uint64_t value, uint32_t n);
bool glxReplyAlwaysArray(const XCall &call, const void *items, uint32_t n, uint32_t itemSize,
                         uint32_t returnValue);
uint32_t glxReplyLength(size_t payloadBytes);
// The swap format of a generic reply by its item size.
const char *glxItemsSwapFormat(uint32_t itemSize);
