#include "Xext/glxrendersingle.h"

#include "Base/logging.h"
#include "Proxy/connections/xdispatch.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/wire/xprotocol.h"
#include "Xext/glxdirect.h"
#include "Xext/glxserve.h"
#include "Xext/glxsupport.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace x = xext::glx;

namespace {

// What the library's driver allocates for selection and feedback it keeps
// until it unloads: not the proxy's leak.
struct LibraryAllocations {
#if defined(__SANITIZE_ADDRESS__)
  __lsan::ScopedDisabler disabled;
#endif
  LibraryAllocations() {} // a scope guard, also where it guards nothing
};

// Room beyond a query's count: a parameter the count rules do not know
// writes a few values more than counted, never past the buffer.
constexpr uint32_t querySlack = 32;

DGLConnection *connectionOf(const XHead *head) {
  return head ? static_cast<DGLConnection *>(head->rendererConnection) : nullptr;
}

uint32_t word(const XCall &call, uint16_t at) {
  return at + 4u <= call.length ? loadField<uint32_t>(call.request + at) : 0;
}

int32_t signedWord(const XCall &call, uint16_t at) { return static_cast<int32_t>(word(call, at)); }

float floatWord(const XCall &call, uint16_t at) {
  uint32_t bits = word(call, at);
  float value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

XStatus glxError(uint32_t index, uint32_t value) {
  const GLXModuleState *glx = getGLXModuleState();
  return xFailed(static_cast<uint8_t>((glx ? glx->firstError : 0) + index), value);
}

// A head whose tag cannot be made current answers the tag's error, unless
// the GLX head forwards (a mixed meta screen): its server answers then.
XStatus noTag(const RendererSingleTarget &t) {
  if (!isRendererHead(getGLXHead(t.screen)))
    return xOK;
  return glxError(glxBadContextTag, t.tag);
}

XStatus retval(const XCall &call, uint32_t value) {
  uint8_t fields[24] = {};
  storeField<uint32_t>(fields, value);
  return sendGLXReply(call, fields, nullptr, 0) ? xOK : xFailed(BadAlloc);
}

// One head of the target, made current.
struct Current {
  XHead *head = nullptr;
  DGLConnection *c = nullptr;
  GLRenderModeState *modes = nullptr;
  explicit operator bool() const { return c; }
};

Current makeCurrent(const RendererSingleTarget &t, XHead *head) {
  DGLConnection *c = connectionOf(head);
  if (!c || head->number >= maxXHeads || !t.perHead[head->number] ||
      !useRendererTag(c, t.perHead[head->number]))
    return {};
  return {head, c, &t.modes[head->number]};
}

// The GLX head, which alone answers; empty when its tag cannot be made
// current (nothing may run then).
Current glxHead(const RendererSingleTarget &t) { return makeCurrent(t, getGLXHead(t.screen)); }

// `run` on every renderer head of the screen in head order; false when a
// head's tag could not be made current (that head is skipped).
template <typename F> bool everyHead(const RendererSingleTarget &t, F run) {
  bool all = true;
  for (XHead *h = t.screen->heads; h; h = h->next) {
    if (!connectionOf(h))
      continue;
    Current here = makeCurrent(t, h);
    if (!here) {
      all = false;
      continue;
    }
    run(here);
  }
  return all;
}

// ---- How many values a query gives ----

uint32_t libraryCount(DGLConnection *c, GLenum name) {
  return static_cast<uint32_t>(std::max(0, dGLQueryInt(c, name)));
}

uint32_t stateValueCount(DGLConnection *c, uint32_t name) {
  switch (name) {
  case GL_MODELVIEW_MATRIX:
  case GL_PROJECTION_MATRIX:
  case GL_TEXTURE_MATRIX:
  case GL_COLOR_MATRIX:
  case GL_TRANSPOSE_MODELVIEW_MATRIX:
  case GL_TRANSPOSE_PROJECTION_MATRIX:
  case GL_TRANSPOSE_TEXTURE_MATRIX:
  case GL_TRANSPOSE_COLOR_MATRIX:
  case GL_CURRENT_MATRIX_ARB:
  case GL_TRANSPOSE_CURRENT_MATRIX_ARB:
    return 16;
  case GL_CURRENT_COLOR:
  case GL_CURRENT_TEXTURE_COORDS:
  case GL_CURRENT_RASTER_COLOR:
  case GL_CURRENT_RASTER_TEXTURE_COORDS:
  case GL_CURRENT_RASTER_POSITION:
  case GL_LIGHT_MODEL_AMBIENT:
  case GL_FOG_COLOR:
  case GL_ACCUM_CLEAR_VALUE:
  case GL_VIEWPORT:
  case GL_SCISSOR_BOX:
  case GL_COLOR_CLEAR_VALUE:
  case GL_COLOR_WRITEMASK:
  case GL_MAP2_GRID_DOMAIN:
  case GL_BLEND_COLOR:
  case GL_CURRENT_SECONDARY_COLOR:
  case GL_CURRENT_RASTER_SECONDARY_COLOR:
    return 4;
  case GL_CURRENT_NORMAL:
  case GL_POINT_DISTANCE_ATTENUATION:
    return 3;
  case GL_POINT_SIZE_RANGE:
  case GL_LINE_WIDTH_RANGE:
  case GL_POLYGON_MODE:
  case GL_DEPTH_RANGE:
  case GL_MAX_VIEWPORT_DIMS:
  case GL_MAP1_GRID_DOMAIN:
  case GL_MAP2_GRID_SEGMENTS:
  case GL_ALIASED_POINT_SIZE_RANGE:
  case GL_ALIASED_LINE_WIDTH_RANGE:
  case GL_DEPTH_BOUNDS_EXT:
    return 2;
  case GL_COMPRESSED_TEXTURE_FORMATS:
    return libraryCount(c, GL_NUM_COMPRESSED_TEXTURE_FORMATS);
  case GL_PROGRAM_BINARY_FORMATS:
    return libraryCount(c, GL_NUM_PROGRAM_BINARY_FORMATS);
  case GL_SHADER_BINARY_FORMATS:
    return libraryCount(c, GL_NUM_SHADER_BINARY_FORMATS);
  default:
    return 1;
  }
}

uint32_t lightValueCount(uint32_t name) {
  switch (name) {
  case GL_AMBIENT:
  case GL_DIFFUSE:
  case GL_SPECULAR:
  case GL_POSITION:
    return 4;
  case GL_SPOT_DIRECTION:
    return 3;
  case GL_SPOT_EXPONENT:
  case GL_SPOT_CUTOFF:
  case GL_CONSTANT_ATTENUATION:
  case GL_LINEAR_ATTENUATION:
  case GL_QUADRATIC_ATTENUATION:
    return 1;
  default:
    logWarning("Vitrum: Unsupported light value %s", glGetEnumString(name));
    return 1;
  }
}

uint32_t materialValueCount(uint32_t name) {
  switch (name) {
  case GL_AMBIENT:
  case GL_DIFFUSE:
  case GL_SPECULAR:
  case GL_EMISSION:
    return 4;
  case GL_SHININESS:
    return 1;
  case GL_COLOR_INDEXES:
    return 3;
  default:
    logWarning("Vitrum: Unsupported material %s", glGetEnumString(name));
    return 4;
  }
}

// Values per point of an evaluator map; 0 for a target that is none.
uint32_t mapPointValues(uint32_t target) {
  switch (target) {
  case GL_MAP1_INDEX:
  case GL_MAP2_INDEX:
  case GL_MAP1_TEXTURE_COORD_1:
  case GL_MAP2_TEXTURE_COORD_1:
    return 1;
  case GL_MAP1_TEXTURE_COORD_2:
  case GL_MAP2_TEXTURE_COORD_2:
    return 2;
  case GL_MAP1_NORMAL:
  case GL_MAP2_NORMAL:
  case GL_MAP1_TEXTURE_COORD_3:
  case GL_MAP2_TEXTURE_COORD_3:
  case GL_MAP1_VERTEX_3:
  case GL_MAP2_VERTEX_3:
    return 3;
  case GL_MAP1_COLOR_4:
  case GL_MAP2_COLOR_4:
  case GL_MAP1_TEXTURE_COORD_4:
  case GL_MAP2_TEXTURE_COORD_4:
  case GL_MAP1_VERTEX_4:
  case GL_MAP2_VERTEX_4:
    return 4;
  default:
    return 0;
  }
}

// 64 bits: orders the library reports are multiplied before the limit is
// applied.
uint64_t mapValueCount(DGLConnection *c, uint32_t target, uint32_t query) {
  bool two = target >= GL_MAP2_COLOR_4 && target <= GL_MAP2_VERTEX_4;
  if (!two && !(target >= GL_MAP1_COLOR_4 && target <= GL_MAP1_VERTEX_4))
    logWarning("Vitrum: Unsupported map target %s", glGetEnumString(target));
  switch (query) {
  case GL_COEFF: {
    GLint orders[10] = {};
    c->gl.glGetMapiv(target, GL_ORDER, orders);
    uint64_t u = static_cast<uint32_t>(std::max(0, orders[0]));
    uint64_t v = two ? static_cast<uint32_t>(std::max(0, orders[1])) : 1;
    return u * v * mapPointValues(target);
  }
  case GL_ORDER:
    return two ? 2 : 1;
  case GL_DOMAIN:
    return two ? 4 : 2;
  default:
    logWarning("Vitrum: Unsupported map query %s", glGetEnumString(query));
    return 0;
  }
}

uint32_t pixelMapSize(DGLConnection *c, uint32_t map) {
  if (map >= GL_PIXEL_MAP_I_TO_I && map <= GL_PIXEL_MAP_A_TO_A)
    return libraryCount(c, map - GL_PIXEL_MAP_I_TO_I + GL_PIXEL_MAP_I_TO_I_SIZE);
  logWarning("Vitrum: Unsupported pixel map %s", glGetEnumString(map));
  return 0;
}

uint32_t texGenValueCount(uint32_t name) {
  switch (name) {
  case GL_TEXTURE_GEN_MODE:
    return 1;
  case GL_OBJECT_PLANE:
  case GL_EYE_PLANE:
    return 4;
  default:
    logWarning("Vitrum: Unsupported tex gen %s", glGetEnumString(name));
    return 0;
  }
}

uint32_t texEnvValueCount(uint32_t name) { return name == GL_TEXTURE_ENV_COLOR ? 4 : 1; }

uint32_t texParameterValueCount(uint32_t name) {
  return name == GL_TEXTURE_BORDER_COLOR || name == GL_TEXTURE_SWIZZLE_RGBA ? 4 : 1;
}

// The imaging subset's parameters: four values for its colours, scales
// and biases, one for the rest.
uint32_t colorTableValueCount(uint32_t name) {
  return name == GL_COLOR_TABLE_SCALE || name == GL_COLOR_TABLE_BIAS ? 4 : 1;
}

uint32_t convolutionValueCount(uint32_t name) {
  return name == GL_CONVOLUTION_BORDER_COLOR || name == GL_CONVOLUTION_FILTER_SCALE ||
                 name == GL_CONVOLUTION_FILTER_BIAS
             ? 4
             : 1;
}

// ---- Answers ----

// Zeroed scratch storage for `count` items and the slack; null when over
// the limit or without memory.
uint8_t *valueStorage(DGLConnection *c, uint64_t count, uint32_t itemSize) {
  if (count > rendererMaxQueryValues)
    return nullptr;
  uint32_t bytes = static_cast<uint32_t>(std::max<uint64_t>(count, querySlack)) * itemSize;
  uint8_t *storage = dGLReserveBuffer(c, bytes);
  if (storage)
    memset(storage, 0, bytes);
  return storage;
}

// The GLX head's library writes `count` values of `itemSize` bytes with
// `read`, answered as the generic single reply.
template <typename Count, typename Read>
XStatus answerValues(const XCall &call, const RendererSingleTarget &t, uint32_t itemSize,
                     Count count, Read read) {
  Current g = glxHead(t);
  if (!g)
    return noTag(t);
  uint64_t n = count(g.c);
  uint8_t *values = valueStorage(g.c, n, itemSize);
  if (!values)
    return xFailed(BadAlloc, 0, n > rendererMaxQueryValues ? "more values than answered" : nullptr);
  // Also for none: a parameter the library refuses gives the client its
  // error, and the slack holds what a library writes all the same.
  read(g.c->gl, values);
  return glxReplyItems(call, values, static_cast<uint32_t>(n), itemSize) ? xOK
                                                                          : xFailed(BadAlloc);
}

template <typename Test>
XStatus answerBoolean(const XCall &call, const RendererSingleTarget &t, Test test) {
  Current g = glxHead(t);
  if (!g)
    return noTag(t);
  return retval(call, test(g.c->gl) ? 1 : 0);
}

// The names the GLX head made, every head making as many (GenTextures,
// GenQueries); a head that made others is named.
template <typename Make>
XStatus makeNames(const XCall &call, const RendererSingleTarget &t, Make make) {
  int32_t n = signedWord(call, 8);
  if (n > 0 && static_cast<uint32_t>(n) > rendererMaxNewNames)
    return xFailed(BadAlloc, 0, "more names than made at once");
  uint32_t count = static_cast<uint32_t>(std::max(0, n));
  XHead *answering = getGLXHead(t.screen);
  uint32_t *names = count ? static_cast<uint32_t *>(calloc(count, 4)) : nullptr;
  uint32_t *other = count ? static_cast<uint32_t *>(calloc(count, 4)) : nullptr;
  if (count && (!names || !other)) {
    free(names);
    free(other);
    return xFailed(BadAlloc);
  }
  bool answered = false, differ = false;
  everyHead(t, [&](Current &h) {
    bool glx = h.head == answering;
    uint32_t *into = glx ? names : other;
    if (count)
      memset(into, 0, size_t{count} * 4);
    // A negative count reaches the library, which refuses it.
    make(h.c->gl, n, into);
    if (glx)
      answered = true;
    else if (count && memcmp(names, other, size_t{count} * 4) && answered)
      differ = true;
  });
  if (differ)
    logWarning("Vitrum: %s gave other names on some head: its objects there differ",
               describeXRequest(call));
  XStatus status = !answered ? noTag(t)
                   : glxReplyAlwaysArray(call, names, count, 4, 0) ? xOK
                                                                   : xFailed(BadAlloc);
  free(names);
  free(other);
  return status;
}

// A count n at byte 8 and n ids from byte 12 that must lie in the request.
bool countedIdsFit(const XCall &call) {
  return call.length >= 12 && word(call, 8) <= (call.length - 12) / 4;
}

// The ids' bytes: the request need not be aligned for GL, they are copied.
const uint8_t *countedIds(const XCall &call) { return call.request + 12; }

XStatus areTexturesResident(const XCall &call, const RendererSingleTarget &t) {
  uint32_t n = word(call, 8);
  Current g = glxHead(t);
  if (!g)
    return noTag(t);
  uint8_t *storage = valueStorage(g.c, uint64_t{n} * 5, 1);
  if (!storage)
    return xFailed(BadAlloc);
  auto *ids = reinterpret_cast<GLuint *>(storage);
  memcpy(ids, countedIds(call), size_t{n} * 4);
  GLboolean *resident = storage + size_t{n} * 4;
  GLboolean all = n ? g.c->gl.glAreTexturesResident(static_cast<GLsizei>(n), ids, resident)
                    : GL_TRUE;
  return glxReplyAlwaysArray(call, resident, n, 1, all ? 1 : 0) ? xOK : xFailed(BadAlloc);
}

// DeleteTextures and DeleteQueries on every head.
template <typename Delete>
XStatus deleteNames(const XCall &call, const RendererSingleTarget &t, Delete erase) {
  uint32_t n = word(call, 8);
  GLuint *ids = n ? static_cast<GLuint *>(malloc(size_t{n} * 4)) : nullptr;
  if (n && !ids)
    return xFailed(BadAlloc);
  if (n)
    memcpy(ids, countedIds(call), size_t{n} * 4);
  bool all = everyHead(t, [&](Current &h) { erase(h.c->gl, static_cast<GLsizei>(n), ids); });
  free(ids);
  return all ? xOK : noTag(t);
}

XStatus getError(const XCall &call, const RendererSingleTarget &t) {
  // Every head's error is taken, so that the heads keep one error state;
  // the GLX head's is answered.
  XHead *answering = getGLXHead(t.screen);
  GLenum error = GL_NO_ERROR;
  const DGLConnection *where = nullptr;
  bool answered = false;
  everyHead(t, [&](Current &h) {
    GLenum got = h.c->gl.glGetError();
    if (h.head == answering) {
      error = got;
      where = h.c;
      answered = true;
    }
  });
  if (!answered)
    return noTag(t);
  if (error != GL_NO_ERROR)
    logTo(logX11Errors, "<= GL error %s using tag %u from display %s for %s",
          glGetEnumString(error), t.tag, describeDGLDisplay(where),
          describeClientForLog(call.client));
  return retval(call, error);
}

// ---- Selection and feedback ----

// Whether the library holds `fresh` as its buffer after it was offered,
// read back from the library; `expected` decides for a library that
// answers no pointer.
bool libraryHolds(DGLConnection *c, GLenum pointer, const uint32_t *fresh, const uint32_t *old,
                  bool expected) {
  void *held = nullptr;
  c->gl.glGetPointerv(pointer, &held);
  if (held == fresh && fresh)
    return true;
  if (held || old)
    return false;
  return expected;
}

// SelectBuffer and FeedbackBuffer on every head.
XStatus offerBuffer(const XCall &call, const RendererSingleTarget &t, bool feedback) {
  int32_t size = signedWord(call, 8);
  GLenum type = word(call, 12);
  if (size > 0 && static_cast<uint32_t>(size) > rendererMaxBufferEntries)
    return xFailed(BadAlloc, 0, "a larger buffer than the renderer gives");
  bool memory = true;
  bool all = everyHead(t, [&](Current &h) {
    memory = offerGLModeBuffer(h.c, *h.modes, feedback, size, type) && memory;
  });
  if (!memory)
    return xFailed(BadAlloc);
  return all ? xOK : noTag(t);
}

// The entries of a selection buffer that `hits` records fill, within its
// size.
uint32_t selectionWords(const uint32_t *buffer, uint32_t size, int32_t hits) {
  if (hits < 0)
    return size;
  uint64_t at = 0;
  for (int32_t i = 0; i < hits && at < size; ++i)
    at += 3 + uint64_t{buffer[at]};
  return static_cast<uint32_t>(std::min<uint64_t>(at, size));
}

// RenderMode: every head switches; the GLX head's answer carries what its
// library filled in the mode it leaves, only the entries it wrote.
XStatus renderMode(const XCall &call, const RendererSingleTarget &t) {
  GLenum mode = word(call, 8);
  XHead *answering = getGLXHead(t.screen);
  bool answered = false;
  int32_t result = 0;
  uint32_t now = GL_RENDER, words = 0;
  const uint32_t *data = nullptr;
  everyHead(t, [&](Current &h) {
    GLRenderModeState &s = *h.modes;
    uint32_t before = s.mode ? s.mode : GL_RENDER;
    GLint got;
    {
      LibraryAllocations library;
      got = h.c->gl.glRenderMode(mode);
    }
    // The mode the library is in now: a refused switch leaves the old one.
    GLint current = static_cast<GLint>(before);
    h.c->gl.glGetIntegerv(GL_RENDER_MODE, &current);
    s.mode = static_cast<uint32_t>(current);
    if (h.head != answering)
      return;
    answered = true;
    result = got;
    now = s.mode;
    if (before == GL_SELECT && s.selection)
      data = s.selection, words = selectionWords(s.selection, s.selectionSize, got);
    else if (before == GL_FEEDBACK && s.feedback)
      data = s.feedback, words = got < 0 ? s.feedbackSize
                                         : std::min(static_cast<uint32_t>(got), s.feedbackSize);
    else if (before != GL_RENDER)
      logUNE();
  });
  if (!answered)
    return noTag(t);
  uint8_t fields[24] = {};
  storeField<uint32_t>(fields + (x::RenderModeReply::retVal - 8), static_cast<uint32_t>(result));
  storeField<uint32_t>(fields + (x::RenderModeReply::n - 8), words);
  storeField<uint32_t>(fields + (x::RenderModeReply::newMode - 8), now);
  return sendGLXReply(call, fields, data, size_t{words} * 4, glxItemsSwapFormat(4))
             ? xOK
             : xFailed(BadAlloc);
}

// ---- The members ----

struct SingleShape {
  uint8_t minor;
  uint16_t size; // exact length; 0: a count of ids from byte 12
};

constexpr SingleShape shapes[] = {
    {x::FeedbackBuffer::opcode, x::FeedbackBuffer::size},
    {x::SelectBuffer::opcode, x::SelectBuffer::size},
    {x::RenderMode::opcode, x::RenderMode::size},
    {x::PixelStoref::opcode, x::PixelStoref::size},
    {x::PixelStorei::opcode, x::PixelStorei::size},
    {x::GetBooleanv::opcode, x::GetBooleanv::size},
    {x::GetClipPlane::opcode, x::GetClipPlane::size},
    {x::GetDoublev::opcode, x::GetDoublev::size},
    {x::GetError::opcode, x::GetError::size},
    {x::GetFloatv::opcode, x::GetFloatv::size},
    {x::GetIntegerv::opcode, x::GetIntegerv::size},
    {x::GetLightfv::opcode, x::GetLightfv::size},
    {x::GetLightiv::opcode, x::GetLightiv::size},
    {x::GetMapdv::opcode, x::GetMapdv::size},
    {x::GetMapfv::opcode, x::GetMapfv::size},
    {x::GetMapiv::opcode, x::GetMapiv::size},
    {x::GetMaterialfv::opcode, x::GetMaterialfv::size},
    {x::GetMaterialiv::opcode, x::GetMaterialiv::size},
    {x::GetPixelMapfv::opcode, x::GetPixelMapfv::size},
    {x::GetPixelMapuiv::opcode, x::GetPixelMapuiv::size},
    {x::GetPixelMapusv::opcode, x::GetPixelMapusv::size},
    {x::GetTexEnvfv::opcode, x::GetTexEnvfv::size},
    {x::GetTexEnviv::opcode, x::GetTexEnviv::size},
    {x::GetTexGendv::opcode, x::GetTexGendv::size},
    {x::GetTexGenfv::opcode, x::GetTexGenfv::size},
    {x::GetTexGeniv::opcode, x::GetTexGeniv::size},
    {x::GetTexParameterfv::opcode, x::GetTexParameterfv::size},
    {x::GetTexParameteriv::opcode, x::GetTexParameteriv::size},
    {x::GetTexLevelParameterfv::opcode, x::GetTexLevelParameterfv::size},
    {x::GetTexLevelParameteriv::opcode, x::GetTexLevelParameteriv::size},
    {x::GetColorTableParameterfv::opcode, x::GetColorTableParameterfv::size},
    {x::GetColorTableParameteriv::opcode, x::GetColorTableParameteriv::size},
    {x::GetConvolutionParameterfv::opcode, x::GetConvolutionParameterfv::size},
    {x::GetConvolutionParameteriv::opcode, x::GetConvolutionParameteriv::size},
    {x::GetHistogramParameterfv::opcode, x::GetHistogramParameterfv::size},
    {x::GetHistogramParameteriv::opcode, x::GetHistogramParameteriv::size},
    {x::GetMinmaxParameterfv::opcode, x::GetMinmaxParameterfv::size},
    {x::GetMinmaxParameteriv::opcode, x::GetMinmaxParameteriv::size},
    {x::IsEnabled::opcode, x::IsEnabled::size},
    {x::IsList::opcode, x::IsList::size},
    {x::AreTexturesResident::opcode, 0},
    {x::DeleteTextures::opcode, 0},
    {x::GenTextures::opcode, x::GenTextures::size},
    {x::IsTexture::opcode, x::IsTexture::size},
    {x::DeleteQueriesARB::opcode, 0},
    {x::GenQueriesARB::opcode, x::GenQueriesARB::size},
    {x::IsQueryARB::opcode, x::IsQueryARB::size},
    {x::GetQueryivARB::opcode, x::GetQueryivARB::size},
    {x::GetQueryObjectivARB::opcode, x::GetQueryObjectivARB::size},
    {x::GetQueryObjectuivARB::opcode, x::GetQueryObjectuivARB::size},
};

const SingleShape *findShape(uint8_t minor) {
  for (const SingleShape &s : shapes)
    if (s.minor == minor)
      return &s;
  return nullptr;
}

uint32_t oneValue(uint32_t) { return 1; }

// The queries of (target, parameter) in a float and an integer form, whose
// count follows from the parameter.
using GL = GLEntryPoints;
using FloatQuery = void (*GL::*)(GLenum, GLenum, GLfloat *);
using IntQuery = void (*GL::*)(GLenum, GLenum, GLint *);
struct PairQuery {
  uint8_t floats, ints; // the two forms' single codes
  FloatQuery f;
  IntQuery i;
  uint32_t (*count)(uint32_t parameter);
};

const PairQuery pairQueries[] = {
    {x::GetLightfv::opcode, x::GetLightiv::opcode, &GL::glGetLightfv, &GL::glGetLightiv,
     lightValueCount},
    {x::GetMaterialfv::opcode, x::GetMaterialiv::opcode, &GL::glGetMaterialfv,
     &GL::glGetMaterialiv, materialValueCount},
    {x::GetTexEnvfv::opcode, x::GetTexEnviv::opcode, &GL::glGetTexEnvfv, &GL::glGetTexEnviv,
     texEnvValueCount},
    {x::GetTexParameterfv::opcode, x::GetTexParameteriv::opcode, &GL::glGetTexParameterfv,
     &GL::glGetTexParameteriv, texParameterValueCount},
    {x::GetColorTableParameterfv::opcode, x::GetColorTableParameteriv::opcode,
     &GL::glGetColorTableParameterfv, &GL::glGetColorTableParameteriv, colorTableValueCount},
    {x::GetConvolutionParameterfv::opcode, x::GetConvolutionParameteriv::opcode,
     &GL::glGetConvolutionParameterfv, &GL::glGetConvolutionParameteriv, convolutionValueCount},
    {x::GetHistogramParameterfv::opcode, x::GetHistogramParameteriv::opcode,
     &GL::glGetHistogramParameterfv, &GL::glGetHistogramParameteriv, oneValue},
    {x::GetMinmaxParameterfv::opcode, x::GetMinmaxParameteriv::opcode,
     &GL::glGetMinmaxParameterfv, &GL::glGetMinmaxParameteriv, oneValue},
};

XStatus serve(const XCall &call, const RendererSingleTarget &t, uint8_t minor) {
  // The arguments from byte 8 in the request's order.
  uint32_t a = word(call, 8), b = word(call, 12), c3 = word(call, 16);
  auto one = [](DGLConnection *) -> uint64_t { return 1; };
  for (const PairQuery &q : pairQueries)
    if (minor == q.floats || minor == q.ints)
      return answerValues(call, t, 4, [&](DGLConnection *) -> uint64_t { return q.count(b); },
                          [&](GL &gl, uint8_t *v) {
                            if (minor == q.floats)
                              (gl.*q.f)(a, b, reinterpret_cast<GLfloat *>(v));
                            else
                              (gl.*q.i)(a, b, reinterpret_cast<GLint *>(v));
                          });
  switch (minor) {
  case x::FeedbackBuffer::opcode:
  case x::SelectBuffer::opcode:
    return offerBuffer(call, t, minor == x::FeedbackBuffer::opcode);
  case x::RenderMode::opcode:
    return renderMode(call, t);
  case x::PixelStoref::opcode:
  case x::PixelStorei::opcode: {
    bool f = minor == x::PixelStoref::opcode;
    float value = floatWord(call, 12);
    bool all = everyHead(t, [&](Current &h) {
      if (f)
        h.c->gl.glPixelStoref(a, value);
      else
        h.c->gl.glPixelStorei(a, static_cast<GLint>(b));
    });
    return all ? xOK : noTag(t);
  }
  case x::GetError::opcode:
    return getError(call, t);
  case x::GetBooleanv::opcode:
    return answerValues(call, t, 1, [&](DGLConnection *c) -> uint64_t { return stateValueCount(c, a); },
                        [&](GL &gl, uint8_t *v) { gl.glGetBooleanv(a, v); });
  case x::GetIntegerv::opcode:
    return answerValues(call, t, 4, [&](DGLConnection *c) -> uint64_t { return stateValueCount(c, a); },
                        [&](GL &gl, uint8_t *v) { gl.glGetIntegerv(a, reinterpret_cast<GLint *>(v)); });
  case x::GetFloatv::opcode:
    return answerValues(call, t, 4, [&](DGLConnection *c) -> uint64_t { return stateValueCount(c, a); },
                        [&](GL &gl, uint8_t *v) { gl.glGetFloatv(a, reinterpret_cast<GLfloat *>(v)); });
  case x::GetDoublev::opcode:
    return answerValues(call, t, 8, [&](DGLConnection *c) -> uint64_t { return stateValueCount(c, a); },
                        [&](GL &gl, uint8_t *v) { gl.glGetDoublev(a, reinterpret_cast<GLdouble *>(v)); });
  case x::GetClipPlane::opcode: {
    Current g = glxHead(t);
    if (!g)
      return noTag(t);
    GLdouble plane[4] = {};
    g.c->gl.glGetClipPlane(a, plane);
    return glxReplyAlwaysArray(call, plane, 4, 8, 0) ? xOK : xFailed(BadAlloc);
  }
  case x::GetMapdv::opcode:
  case x::GetMapfv::opcode:
  case x::GetMapiv::opcode: {
    uint32_t size = minor == x::GetMapdv::opcode ? 8 : 4;
    return answerValues(call, t, size, [&](DGLConnection *c) { return mapValueCount(c, a, b); },
                        [&](GL &gl, uint8_t *v) {
                          if (minor == x::GetMapdv::opcode)
                            gl.glGetMapdv(a, b, reinterpret_cast<GLdouble *>(v));
                          else if (minor == x::GetMapfv::opcode)
                            gl.glGetMapfv(a, b, reinterpret_cast<GLfloat *>(v));
                          else
                            gl.glGetMapiv(a, b, reinterpret_cast<GLint *>(v));
                        });
  }
  case x::GetPixelMapfv::opcode:
  case x::GetPixelMapuiv::opcode:
  case x::GetPixelMapusv::opcode: {
    uint32_t size = minor == x::GetPixelMapusv::opcode ? 2 : 4;
    return answerValues(call, t, size, [&](DGLConnection *c) -> uint64_t { return pixelMapSize(c, a); },
                        [&](GL &gl, uint8_t *v) {
                          if (minor == x::GetPixelMapfv::opcode)
                            gl.glGetPixelMapfv(a, reinterpret_cast<GLfloat *>(v));
                          else if (minor == x::GetPixelMapuiv::opcode)
                            gl.glGetPixelMapuiv(a, reinterpret_cast<GLuint *>(v));
                          else
                            gl.glGetPixelMapusv(a, reinterpret_cast<GLushort *>(v));
                        });
  }
  case x::GetTexGendv::opcode:
  case x::GetTexGenfv::opcode:
  case x::GetTexGeniv::opcode: {
    uint32_t size = minor == x::GetTexGendv::opcode ? 8 : 4;
    // The library is asked also for a parameter counted as none.
    return answerValues(call, t, size, [&](DGLConnection *) -> uint64_t { return texGenValueCount(b); },
                        [&](GL &gl, uint8_t *v) {
                          if (minor == x::GetTexGendv::opcode)
                            gl.glGetTexGendv(a, b, reinterpret_cast<GLdouble *>(v));
                          else if (minor == x::GetTexGenfv::opcode)
                            gl.glGetTexGenfv(a, b, reinterpret_cast<GLfloat *>(v));
                          else
                            gl.glGetTexGeniv(a, b, reinterpret_cast<GLint *>(v));
                        });
  }
  case x::GetTexLevelParameterfv::opcode:
  case x::GetTexLevelParameteriv::opcode: {
    bool f = minor == x::GetTexLevelParameterfv::opcode;
    return answerValues(call, t, 4, one, [&](GL &gl, uint8_t *v) {
      if (f)
        gl.glGetTexLevelParameterfv(a, static_cast<GLint>(b), c3, reinterpret_cast<GLfloat *>(v));
      else
        gl.glGetTexLevelParameteriv(a, static_cast<GLint>(b), c3, reinterpret_cast<GLint *>(v));
    });
  }
  case x::GetQueryivARB::opcode:
    return answerValues(call, t, 4, one, [&](GL &gl, uint8_t *v) {
      gl.glGetQueryiv(a, b, reinterpret_cast<GLint *>(v));
    });
  case x::GetQueryObjectivARB::opcode:
    return answerValues(call, t, 4, one, [&](GL &gl, uint8_t *v) {
      gl.glGetQueryObjectiv(a, b, reinterpret_cast<GLint *>(v));
    });
  case x::GetQueryObjectuivARB::opcode:
    return answerValues(call, t, 4, one, [&](GL &gl, uint8_t *v) {
      gl.glGetQueryObjectuiv(a, b, reinterpret_cast<GLuint *>(v));
    });
  case x::IsEnabled::opcode:
    return answerBoolean(call, t, [&](GL &gl) { return gl.glIsEnabled(a); });
  case x::IsList::opcode:
    return answerBoolean(call, t, [&](GL &gl) { return gl.glIsList(a); });
  case x::IsTexture::opcode:
    return answerBoolean(call, t, [&](GL &gl) { return gl.glIsTexture(a); });
  case x::IsQueryARB::opcode:
    return answerBoolean(call, t, [&](GL &gl) { return gl.glIsQuery(a); });
  case x::AreTexturesResident::opcode:
    return areTexturesResident(call, t);
  case x::DeleteTextures::opcode:
    return deleteNames(call, t, [](GL &gl, GLsizei n, const GLuint *ids) {
      gl.glDeleteTextures(n, ids);
    });
  case x::DeleteQueriesARB::opcode:
    return deleteNames(call, t, [](GL &gl, GLsizei n, const GLuint *ids) {
      gl.glDeleteQueries(n, ids);
    });
  case x::GenTextures::opcode:
    return makeNames(call, t, [](GL &gl, GLsizei n, uint32_t *names) { gl.glGenTextures(n, names); });
  case x::GenQueriesARB::opcode:
    return makeNames(call, t, [](GL &gl, GLsizei n, uint32_t *names) { gl.glGenQueries(n, names); });
  default:
    logUNE();
    return xFailed(BadImplementation);
  }
}

} // namespace

// The old buffer goes only once the library holds the new one; while it
// still holds the old one (a refused size or type, or the mode that fills
// it), the old one stays.
bool offerGLModeBuffer(DGLConnection *c, GLRenderModeState &s, bool feedback, int32_t size,
                       uint32_t type) {
  uint32_t *&buffer = feedback ? s.feedback : s.selection;
  uint32_t &entries = feedback ? s.feedbackSize : s.selectionSize;
  uint32_t *fresh = nullptr;
  if (size >= 0) {
    fresh = static_cast<uint32_t *>(calloc(size_t(size) + 1, 4));
    if (!fresh) {
      logProblem(newError("Vitrum: No memory for a %s buffer of %d entries",
                          feedback ? "feedback" : "selection", size));
      return false;
    }
  }
  GLenum fills = feedback ? GL_FEEDBACK : GL_SELECT;
  bool expected = fresh && (s.mode ? s.mode : GL_RENDER) != fills && !c->insideBegin &&
                  (!feedback || (type >= GL_2D && type <= GL_4D_COLOR_TEXTURE));
  {
    LibraryAllocations library;
    if (feedback)
      c->gl.glFeedbackBuffer(size, type, reinterpret_cast<GLfloat *>(fresh));
    else
      c->gl.glSelectBuffer(size, fresh);
  }
  if (libraryHolds(c, feedback ? GL_FEEDBACK_BUFFER_POINTER : GL_SELECTION_BUFFER_POINTER, fresh,
                   buffer, expected)) {
    free(buffer);
    buffer = fresh;
    entries = static_cast<uint32_t>(size);
  } else {
    free(fresh);
  }
  return true;
}

void freeGLRenderModeState(GLRenderModeState &state) {
  free(state.selection);
  free(state.feedback);
  state = GLRenderModeState{};
}

bool useRendererTag(DGLConnection *connection, uint32_t tag) {
  dGLSwitchTag(connection, tag);
  return tag && connection->currentTag == tag && !connection->unusable;
}

bool serveRendererSingle(XCall &call, const RendererSingleTarget &target, XStatus *status) {
  const SingleShape *shape = findShape(call.request[1]);
  if (!shape)
    return false;
  if (shape->size ? call.length != shape->size : !countedIdsFit(call)) {
    *status = xFailed(BadLength, call.length);
    return true;
  }
  *status = serve(call, target, shape->minor);
  return true;
}

XStatus copyRendererContext(XCall &call, XScreen *screen, const uint32_t *sourcePerHead,
                            const uint32_t *destinationPerHead, const uint32_t *tagPerHead,
                            uint32_t mask) {
  for (XHead *h = screen->heads; h; h = h->next) {
    DGLConnection *c = connectionOf(h);
    if (!c || h->number >= maxXHeads || c->unusable)
      continue;
    // The source's commands so far reach its state before it is copied.
    if (tagPerHead && !useRendererTag(c, tagPerHead[h->number]))
      return glxError(glxBadContextTag, word(call, x::CopyContext::srcContextTag));
    GLXContext source = dGLLookupContext(c, sourcePerHead[h->number]);
    GLXContext destination = dGLLookupContext(c, destinationPerHead[h->number]);
    if (!source || !destination) {
      logUNE();
      continue;
    }
    if (tagPerHead)
      c->gl.glFlush();
    // The library's contexts are direct ones, between which a library may
    // copy nothing: said once, since the client is not told.
    static bool named;
    if (!named && c->gl.glXIsDirect(c->display, source)) {
      named = true;
      logWarning("Vitrum: %s copies between direct contexts of %s: the GL library may leave "
                 "the destination as it was",
                 describeXRequest(call), describeDGLDisplay(c));
    }
    c->gl.glXCopyContext(c->display, source, destination, mask);
  }
  return xOK;
}
