#include "Xext/glxdecode.h"

#include "Base/base.h"
#include "Proxy/wire/glcommandrows.h"
#include "Base/logging.h"
#include "Xext/glentrypoints.h"
#include "Xext/glxpixels.h"
#include "Xext/glxserve.h"
#include "Xext/glxsupport.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace {

// The bounded reader over one payload.
struct PayloadReader {
  const uint8_t *data;
  uint32_t length;
  // The row's tail (images, counted lists, data) was proven inside the
  // payload: its pointers may be handed to GL; `nullTail` hands null for
  // a texture sent without its image.
  bool tailProven = false;
  bool nullTail = false;
  uint64_t tailCount = 0; // the items of a proven counted list
  GLXShareGroup *group = nullptr; // where the client's program and shader ids map
  bool fits(uint64_t offset, uint64_t bytes) const { return offset + bytes <= length; }
};

// A parameter vector handed to GL through a zeroed room: GL reads at most
// 16 values of a vector named by an enum.
struct VectorRoom {
  alignas(8) uint8_t bytes[16 * 8];
};

using RowCaller = GLDecodeResult (*)(const GLEntryPoints &, const GLRenderCommand &,
                                     const PayloadReader &);

// The n-th comma-separated item of a row's argument list.
constexpr std::string_view argumentItem(std::string_view list, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    size_t comma = list.find(',');
    if (comma == std::string_view::npos)
      return {};
    list.remove_prefix(comma + 1);
  }
  return list.substr(0, list.find(','));
}

constexpr size_t argumentCount(std::string_view list) {
  if (list.empty())
    return 0;
  size_t n = 1;
  for (char ch : list)
    n += ch == ',';
  return n;
}

bool parseOffset(std::string_view digits, uint32_t *offset) {
  if (digits.empty())
    return false;
  uint32_t v = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9')
      return false;
    v = v * 10 + static_cast<uint32_t>(ch - '0');
  }
  *offset = v;
  return true;
}

// One argument of C type T from an item of the list; false when the item
// does not fit the payload or the type.
// A program or shader id, "prog(k)" or "shader(k)", as the library knows it.
bool readObjectId(std::string_view item, const PayloadReader &r, uint32_t *out) {
  bool program = item.starts_with("prog(");
  if (!program && !item.starts_with("shader("))
    return false;
  item.remove_prefix(item.find('(') + 1);
  uint32_t at = 0;
  if (!item.ends_with(")") || !parseOffset(item.substr(0, item.size() - 1), &at) || !r.fits(at, 4))
    return false;
  uint32_t id = loadField<uint32_t>(r.data + at);
  *out = program ? glxProgramID2server(r.group, id) : glxShaderID2server(r.group, id);
  return true;
}

template <typename T>
bool readArgument(std::string_view item, const GLRenderCommand &row, const PayloadReader &r,
                  VectorRoom &room, T *out) {
  char kind = item.empty() ? 0 : item[0];
  if constexpr (std::is_integral_v<T>) {
    if (kind == 'p' || kind == 's') {
      uint32_t id;
      if (!readObjectId(item, r, &id))
        return false;
      *out = static_cast<T>(id);
      return true;
    }
  }
  bool digit = kind >= '0' && kind <= '9';
  uint32_t at = 0;
  // A list behind another list: ">4+4n" lies 4 bytes per counted item
  // after offset 4.
  std::string_view place = digit ? item : item.substr(1);
  uint64_t behind = 0;
  if (size_t plus = place.find('+'); plus != std::string_view::npos && r.tailProven &&
                                       place.size() > plus + 2 && place.back() == 'n') {
    uint32_t perItem = 0;
    if (!parseOffset(place.substr(plus + 1, place.size() - plus - 2), &perItem))
      return false;
    behind = uint64_t{perItem} * r.tailCount;
    place = place.substr(0, plus);
  }
  if (!parseOffset(place, &at) || at + behind > r.length)
    return false;
  at += static_cast<uint32_t>(behind);
  if constexpr (std::is_pointer_v<T>) {
    if (kind != '>')
      return false;
    using Pointee = std::remove_cv_t<std::remove_pointer_t<T>>;
    if (r.tailProven) {
      if (at > r.length)
        return false;
      *out = r.nullTail ? nullptr : reinterpret_cast<T>(r.data + at);
      return true;
    }
    if (row.shape == GLShape::wordsArray) {
      // A parameter vector to the payload's end, copied into the room.
      if (at > r.length)
        return false;
      uint32_t bytes = std::min<uint32_t>(r.length - at, sizeof room.bytes);
      std::memset(room.bytes, 0, sizeof room.bytes);
      std::memcpy(room.bytes, r.data + at, bytes);
      *out = reinterpret_cast<T>(room.bytes);
      return true;
    }
    // Arrays of a fixed length: the row's fixed part covers what GL reads,
    // which was proven inside the payload before any argument was read.
    if constexpr (std::is_void_v<Pointee>)
      return false;
    else {
      if (!r.fits(at, sizeof(Pointee)))
        return false;
      *out = reinterpret_cast<T>(r.data + at);
      return true;
    }
  } else if constexpr (std::is_arithmetic_v<T>) {
    const uint8_t *p = r.data + at;
    switch (kind) {
    case 'd':
      if (!r.fits(at, 8))
        return false;
      *out = static_cast<T>(loadField<double>(p));
      return true;
    case 'f':
      if (!r.fits(at, 4))
        return false;
      *out = static_cast<T>(loadField<float>(p));
      return true;
    case 'b':
      if (!r.fits(at, 1))
        return false;
      *out = static_cast<T>(*p);
      return true;
    case 'h':
      if (!r.fits(at, 2))
        return false;
      *out = static_cast<T>(loadField<int16_t>(p));
      return true;
    case 'H':
      if (!r.fits(at, 2))
        return false;
      *out = static_cast<T>(loadField<uint16_t>(p));
      return true;
    case 'q':
      if (!r.fits(at, 8))
        return false;
      *out = static_cast<T>(loadField<int64_t>(p));
      return true;
    default:
      if (!digit || !r.fits(at, 4))
        return false;
      if constexpr (std::is_floating_point_v<T>)
        *out = static_cast<T>(loadField<float>(p));
      else if constexpr (std::is_signed_v<T>)
        *out = static_cast<T>(loadField<int32_t>(p));
      else
        *out = static_cast<T>(loadField<uint32_t>(p));
      return true;
    }
  } else {
    return false;
  }
}

// Whether a wordsArray row's vector is one GL sizes by an enum: every
// field before the pointer is an enum or an unsigned id (a signed field is a
// count, and what it counts is not sized here yet).
template <typename... Args> constexpr bool enumSizedVector() {
  return ((std::is_pointer_v<Args> ||
           (std::is_integral_v<Args> && std::is_unsigned_v<Args>)) && ...);
}

template <typename F> struct Signature;
template <typename R, typename... Args> struct Signature<R (*)(Args...)> {
  static constexpr size_t arity = sizeof...(Args);
  template <auto Slot, size_t... I>
  static GLDecodeResult call(const GLEntryPoints &gl, const GLRenderCommand &row,
                             const PayloadReader &r, std::index_sequence<I...>) {
    if (argumentCount(row.arguments) != sizeof...(Args))
      return GLDecodeResult::notBuilt;
    if (row.shape == GLShape::wordsArray && row.tail.kind == GLTailKind::none &&
        !enumSizedVector<Args...>())
      return GLDecodeResult::notBuilt;
    std::tuple<std::decay_t<Args>...> values{};
    [[maybe_unused]] VectorRoom room;
    [[maybe_unused]] bool ok = (readArgument(argumentItem(row.arguments, I), row, r, room, &std::get<I>(values)) &&
               ...);
    if (!ok)
      return GLDecodeResult::truncated;
    std::apply(gl.*Slot, values);
    return GLDecodeResult::called;
  }
};

template <auto Slot>
GLDecodeResult callSlot(const GLEntryPoints &gl, const GLRenderCommand &row,
                        const PayloadReader &r) {
  using F = std::remove_cvref_t<decltype(std::declval<GLEntryPoints>().*Slot)>;
  return Signature<F>::template call<Slot>(gl, row, r,
                                           std::make_index_sequence<Signature<F>::arity>{});
}

// Whether a GL function is called by a row of the command table.
constexpr bool isRenderEntry(std::string_view name) {
  for (const GLRenderCommand &row : glrows::glRenderCommandRows)
    if (!row.label && name == row.entryPoint)
      return true;
  return false;
}

template <auto Slot, bool used> constexpr RowCaller callerFor() {
  if constexpr (used)
    return &callSlot<Slot>;
  else
    return nullptr;
}

// Each entry's test a constant evaluation of its own.
template <bool used> constexpr bool usedEntry = used;

struct NamedCaller {
  std::string_view name;
  bool used;
  RowCaller caller;
};

constexpr NamedCaller namedCallers[] = {
#define GL_VERSION_ROW(name, version) {#name, usedEntry<isRenderEntry(#name)>, callerFor<&GLEntryPoints::name, isRenderEntry(#name)>()},
#define GL_EXTENSION_ROW(name, extension) GL_VERSION_ROW(name, 0)
#define GL_PLACEHOLDER_ROW(name)
#include "Xext/glentrylist.h"
#undef GL_VERSION_ROW
#undef GL_EXTENSION_ROW
#undef GL_PLACEHOLDER_ROW
};

constexpr size_t rowCount = std::size(glrows::glRenderCommandRows);

// The caller of each row, by the row's index in the table, matched by name
// once at start-up.
const std::array<RowCaller, rowCount> rowCallers = [] {
  std::array<RowCaller, rowCount> callers{};
  for (size_t i = 0; i < rowCount; ++i) {
    const GLRenderCommand &row = glrows::glRenderCommandRows[i];
    if (row.label)
      continue;
    for (const NamedCaller &n : namedCallers)
      if (n.used && n.name == row.entryPoint)
        callers[i] = n.caller;
  }
  return callers;
}();

bool decodedByArguments(GLShape shape) {
  switch (shape) {
  case GLShape::none:
  case GLShape::words:
  case GLShape::array:
  case GLShape::arrays:
  case GLShape::doubles:
  case GLShape::mixed:
  case GLShape::wordsArray:
  case GLShape::pixels:
  case GLShape::pixels3D:
  case GLShape::objects:
    return true;
  default:
    return false;
  }
}

int32_t signedAt(const PayloadReader &r, uint32_t at) { return loadField<int32_t>(r.data + at); }

// The pixel-store header in front of an image command's fields.
GLPixelLayout readPixelHeader(const PayloadReader &r, bool volume) {
  namespace h = glcmd::pixelHeader;
  GLPixelLayout l;
  l.swapBytes = r.data[h::swapBytes];
  l.lsbFirst = r.data[h::lsbFirst];
  l.rowLength = signedAt(r, h::rowLength);
  if (volume) {
    l.imageHeight = signedAt(r, h::volumeImageHeight);
    l.skipRows = signedAt(r, h::volumeSkipRows);
    l.skipImages = signedAt(r, h::volumeSkipImages);
    l.skipPixels = signedAt(r, h::volumeSkipPixels);
    l.alignment = signedAt(r, h::volumeAlignment);
  } else {
    l.skipRows = signedAt(r, h::skipRows);
    l.skipPixels = signedAt(r, h::skipPixels);
    l.alignment = signedAt(r, h::alignment);
  }
  return l;
}

// Where the row's first pointer argument points: the start of its tail.
bool tailOffset(const GLRenderCommand &row, uint32_t *at) {
  size_t n = argumentCount(row.arguments);
  for (size_t i = 0; i < n; ++i) {
    std::string_view item = argumentItem(row.arguments, i);
    if (item.size() > 1 && item[0] == '>')
      return parseOffset(item.substr(1), at);
  }
  return false;
}

// The image of a pixel command, proven inside the payload; its header goes
// to GL's unpack state (swap bytes not for bitmaps, whose bits have no byte
// order).
GLDecodeResult proveImage(const GLEntryPoints &gl, const GLRenderCommand &row, PayloadReader &r) {
  const GLTail &t = row.tail;
  bool volume = row.shape == GLShape::pixels3D;
  uint32_t at = 0;
  if (t.kind == GLTailKind::none || !tailOffset(row, &at))
    return GLDecodeResult::notBuilt;
  GLPixelLayout layout = readPixelHeader(r, volume);
  constexpr int32_t stippleSide = 32;
  bool bitmap = t.kind == GLTailKind::bitmap;
  int32_t width = t.width ? signedAt(r, t.width) : bitmap ? stippleSide : 1;
  int32_t height = t.height ? signedAt(r, t.height) : bitmap && !t.width ? stippleSide : 1;
  int32_t depth = t.depth ? signedAt(r, t.depth) : 1;
  GLenum format = bitmap ? GL_COLOR_INDEX : loadField<uint32_t>(r.data + t.format);
  GLenum type = bitmap ? GL_BITMAP : loadField<uint32_t>(r.data + t.type);
  GLImageBytes size = glImageBytes(format, type, width, height, depth, layout, volume);
  if (!size.valid)
    return GLDecodeResult::refused;
  bool empty = t.kind == GLTailKind::texture &&
               ((t.empty && loadField<uint32_t>(r.data + t.empty)) || at == r.length);
  if (!empty && !r.fits(at, size.extent))
    return GLDecodeResult::truncated;
  r.tailProven = true;
  r.nullTail = empty;
  glApplyPixelLayout(gl, layout, false, volume, !bitmap);
  return GLDecodeResult::called;
}

// The bytes of one value of GL's plain types; CallLists also takes bytes
// put together, client arrays doubles.
uint32_t valueBytes(GLenum type, bool lists) {
  bool packed;
  switch (type) {
  case GL_2_BYTES:
    return lists ? 2 : 0;
  case GL_3_BYTES:
    return lists ? 3 : 0;
  case GL_4_BYTES:
    return lists ? 4 : 0;
  case GL_DOUBLE:
    return lists ? 0 : 8;
  case GL_BYTE:
  case GL_UNSIGNED_BYTE:
  case GL_SHORT:
  case GL_UNSIGNED_SHORT:
  case GL_INT:
  case GL_UNSIGNED_INT:
  case GL_FLOAT:
    return glPixelTypeBytes(type, &packed);
  default:
    return 0;
  }
}

// A counted list, a block of bytes or the names of CallLists, proven
// inside the payload.
GLDecodeResult proveList(const GLRenderCommand &row, PayloadReader &r) {
  const GLTail &t = row.tail;
  uint32_t at = 0;
  if (!tailOffset(row, &at))
    return GLDecodeResult::notBuilt;
  int64_t count = signedAt(r, t.count);
  if (count < 0)
    return GLDecodeResult::refused;
  uint64_t item = t.kind == GLTailKind::lists ? valueBytes(loadField<uint32_t>(r.data + t.type), true)
                                               : t.itemBytes;
  if (t.kind == GLTailKind::lists && !item)
    return GLDecodeResult::refused; // GL refuses the type and reads nothing
  if (t.firstIndex) {
    // GL libraries write such items to their attribute table unchecked.
    uint32_t first = loadField<uint32_t>(r.data);
    if (first >= glMaxRangedAttributes || uint64_t(count) > glMaxRangedAttributes - first)
      return GLDecodeResult::refused;
  }
  if (!r.fits(at, uint64_t(count) * item))
    return GLDecodeResult::truncated;
  r.tailProven = true;
  r.tailCount = uint64_t(count);
  return GLDecodeResult::called;
}

// Values per point of an evaluator map's target; 0 for an unknown target.
uint32_t mapValuesPerPoint(GLenum target) {
  static constexpr uint8_t perPoint[] = {4, 1, 3, 1, 2, 3, 4, 3, 4};
  if (target >= GL_MAP1_COLOR_4 && target <= GL_MAP1_VERTEX_4)
    return perPoint[target - GL_MAP1_COLOR_4];
  if (target >= GL_MAP2_COLOR_4 && target <= GL_MAP2_VERTEX_4)
    return perPoint[target - GL_MAP2_COLOR_4];
  return 0;
}

// The fields of the four map commands, by payload offset.
struct MapLayout {
  uint16_t opcode;
  bool twoD, doubles;
  uint8_t target, u1, u2, uorder, v1, v2, vorder, points;
};
constexpr MapLayout mapLayouts[] = {
    {glRenderOpcode("glMap1d"), false, true, 16, 0, 8, 20, 0, 0, 0, 24},
    {glRenderOpcode("glMap1f"), false, false, 0, 4, 8, 12, 0, 0, 0, 16},
    {glRenderOpcode("glMap2d"), true, true, 32, 0, 8, 36, 16, 24, 40, 44},
    {glRenderOpcode("glMap2f"), true, false, 0, 4, 8, 12, 16, 20, 24, 28},
};

GLDecodeResult decodeMap(const GLEntryPoints &gl, const GLRenderCommand &row,
                         const PayloadReader &r) {
  const MapLayout *m = nullptr;
  for (const MapLayout &l : mapLayouts)
    if (l.opcode == row.opcode)
      m = &l;
  if (!m)
    return GLDecodeResult::notBuilt;
  GLenum target = loadField<uint32_t>(r.data + m->target);
  uint32_t k = mapValuesPerPoint(target);
  int32_t uorder = signedAt(r, m->uorder);
  int32_t vorder = m->twoD ? signedAt(r, m->vorder) : 1;
  // GL refuses an order below 1 before it reads a point.
  uint64_t points = uorder > 0 && vorder > 0 ? uint64_t(uorder) * uint64_t(vorder) * k : 0;
  if (!r.fits(m->points, points * (m->doubles ? 8 : 4)))
    return GLDecodeResult::truncated;
  if (!k)
    logWarning("Vitrum: Unsupported %s target %s", row.entryPoint + 2, glGetEnumString(target));
  const uint8_t *p = r.data + m->points;
  auto d = [&](uint8_t at) { return loadField<double>(r.data + at); };
  auto f = [&](uint8_t at) { return loadField<float>(r.data + at); };
  GLint stride = static_cast<GLint>(k);
  GLint ustride = static_cast<GLint>(k * uint32_t(vorder > 0 ? vorder : 0));
  // The points are read in place: FLOAT64 values of a small command may lie
  // at any alignment, so they are copied to an aligned room first.
  std::vector<uint8_t> aligned;
  if (m->doubles && reinterpret_cast<uintptr_t>(p) % alignof(double)) {
    aligned.assign(p, p + points * 8);
    p = aligned.data();
  }
  if (!m->twoD && m->doubles)
    gl.glMap1d(target, d(m->u1), d(m->u2), stride, uorder, reinterpret_cast<const GLdouble *>(p));
  else if (!m->twoD)
    gl.glMap1f(target, f(m->u1), f(m->u2), stride, uorder, reinterpret_cast<const GLfloat *>(p));
  else if (m->doubles)
    gl.glMap2d(target, d(m->u1), d(m->u2), ustride, uorder, d(m->v1), d(m->v2), stride, vorder,
               reinterpret_cast<const GLdouble *>(p));
  else
    gl.glMap2f(target, f(m->u1), f(m->u2), ustride, uorder, f(m->v1), f(m->v2), stride, vorder,
               reinterpret_cast<const GLfloat *>(p));
  return GLDecodeResult::called;
}

// ---- Vertex arrays ----
//
// GL reads the enabled arrays of its current context wherever their
// pointers say: a draw runs only once every enabled array is proven to lie
// either in the draw's own payload or in the store of the buffer object it
// is bound to, for every element the draw reads. Nothing else is trusted:
// a client pointer left from an earlier request points into memory long
// reused.

// Each standard kind of client array: the values per element GL takes,
// and the names its pointer and layout are read back by (0: fixed for the
// kind: the fewest values, one byte per value).
struct ArrayKind {
  GLenum kind;
  uint8_t fewest, most;
  GLenum pointerName, sizeName, typeName, strideName, bufferName;
};
constexpr ArrayKind arrayKinds[] = {
    {GL_COLOR_ARRAY, 3, 4, GL_COLOR_ARRAY_POINTER, GL_COLOR_ARRAY_SIZE, GL_COLOR_ARRAY_TYPE,
     GL_COLOR_ARRAY_STRIDE, GL_COLOR_ARRAY_BUFFER_BINDING},
    {GL_EDGE_FLAG_ARRAY, 1, 1, GL_EDGE_FLAG_ARRAY_POINTER, 0, 0, GL_EDGE_FLAG_ARRAY_STRIDE,
     GL_EDGE_FLAG_ARRAY_BUFFER_BINDING},
    {GL_FOG_COORD_ARRAY, 1, 1, GL_FOG_COORD_ARRAY_POINTER, 0, GL_FOG_COORD_ARRAY_TYPE,
     GL_FOG_COORD_ARRAY_STRIDE, GL_FOG_COORD_ARRAY_BUFFER_BINDING},
    {GL_INDEX_ARRAY, 1, 1, GL_INDEX_ARRAY_POINTER, 0, GL_INDEX_ARRAY_TYPE, GL_INDEX_ARRAY_STRIDE,
     GL_INDEX_ARRAY_BUFFER_BINDING},
    {GL_NORMAL_ARRAY, 3, 3, GL_NORMAL_ARRAY_POINTER, 0, GL_NORMAL_ARRAY_TYPE,
     GL_NORMAL_ARRAY_STRIDE, GL_NORMAL_ARRAY_BUFFER_BINDING},
    {GL_SECONDARY_COLOR_ARRAY, 3, 3, GL_SECONDARY_COLOR_ARRAY_POINTER,
     GL_SECONDARY_COLOR_ARRAY_SIZE, GL_SECONDARY_COLOR_ARRAY_TYPE,
     GL_SECONDARY_COLOR_ARRAY_STRIDE, GL_SECONDARY_COLOR_ARRAY_BUFFER_BINDING},
    {GL_TEXTURE_COORD_ARRAY, 1, 4, GL_TEXTURE_COORD_ARRAY_POINTER, GL_TEXTURE_COORD_ARRAY_SIZE,
     GL_TEXTURE_COORD_ARRAY_TYPE, GL_TEXTURE_COORD_ARRAY_STRIDE,
     GL_TEXTURE_COORD_ARRAY_BUFFER_BINDING},
    {GL_VERTEX_ARRAY, 2, 4, GL_VERTEX_ARRAY_POINTER, GL_VERTEX_ARRAY_SIZE, GL_VERTEX_ARRAY_TYPE,
     GL_VERTEX_ARRAY_STRIDE, GL_VERTEX_ARRAY_BUFFER_BINDING},
};
// The array kind of a generic vertex attribute in the own commands.
constexpr GLenum genericAttribute = 0;
// The most texture units and generic attributes the proofs walk; a library
// with more has arrays no proof would see, and draws nothing.
constexpr GLint maxArraySlots = 64;

const ArrayKind *findArrayKind(GLenum kind) {
  for (const ArrayKind &k : arrayKinds)
    if (k.kind == kind)
      return &k;
  return nullptr;
}

// Bytes of one value of an array's type, 0 for a type no array takes.
uint32_t arrayTypeBytes(GLenum type) {
  switch (type) {
  case GL_HALF_FLOAT:
    return 2;
  case GL_INT_2_10_10_10_REV:
  case GL_UNSIGNED_INT_2_10_10_10_REV:
  case GL_UNSIGNED_INT_10F_11F_11F_REV:
    return 4;
  default:
    return valueBytes(type, false);
  }
}

// Bytes GL reads for one element: packed types hold every value in one
// word, GL_BGRA stands for four values; 0 for a layout not known.
uint64_t elementBytes(GLint size, GLenum type) {
  if (type == GL_INT_2_10_10_10_REV || type == GL_UNSIGNED_INT_2_10_10_10_REV ||
      type == GL_UNSIGNED_INT_10F_11F_11F_REV)
    return 4;
  if (size == GL_BGRA)
    size = 4;
  return size >= 1 && size <= 4 ? uint64_t{arrayTypeBytes(type)} * uint32_t(size) : 0;
}

// Bytes GL reads for one element of an array of a kind, as its pointer call
// takes it: some kinds fix their values (and an edge flag is one byte).
uint64_t elementBytesOfKind(GLenum kind, GLint size, GLenum type) {
  switch (kind) {
  case GL_EDGE_FLAG_ARRAY:
    return 1;
  case GL_NORMAL_ARRAY:
    return elementBytes(3, type);
  case GL_INDEX_ARRAY:
  case GL_FOG_COORD_ARRAY:
    return elementBytes(1, type);
  default:
    return elementBytes(size, type);
  }
}

// GL answers queries only outside glBegin/glEnd, which a display list may
// have opened without the decoder seeing it.
bool answersQueries(const GLEntryPoints &gl) {
  GLint viewport[4] = {-1, -1, -1, -1};
  gl.glGetIntegerv(GL_VIEWPORT, viewport);
  return viewport[2] != -1;
}

// A core profile context has only generic attributes: asking it of the
// other kinds would leave the client GL errors it never caused.
bool coreProfile(const GLEntryPoints &gl, GLDrawState &d) {
  if (!d.profile) {
    const char *version = reinterpret_cast<const char *>(gl.glGetString(GL_VERSION));
    int major = 0, minor = 0;
    GLint mask = 0;
    if (version && std::sscanf(version, "%d.%d", &major, &minor) == 2 &&
        (major > 3 || (major == 3 && minor >= 2)))
      gl.glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &mask);
    d.profile = mask & GL_CONTEXT_CORE_PROFILE_BIT ? GLDrawState::core : GLDrawState::compatible;
  }
  return d.profile == GLDrawState::core;
}

// The size of a buffer's store as bound to `target`, -1 while it is
// mapped (GL draws nothing from a mapped buffer, and its contents move).
int64_t boundStoreBytes(const GLEntryPoints &gl, GLenum target) {
  GLint size = 0, mapped = GL_TRUE;
  gl.glGetBufferParameteriv(target, GL_BUFFER_SIZE, &size);
  gl.glGetBufferParameteriv(target, GL_BUFFER_MAPPED, &mapped);
  return mapped ? -1 : size;
}

// The highest element of an array of `element` bytes every `stride` (0:
// packed) from `offset` that a store of `size` bytes holds; -1 for none.
int64_t lastInStore(uint64_t size, uint64_t offset, uint64_t element, GLint stride) {
  if (!element || stride < 0 || offset > size || element > size - offset)
    return -1;
  uint64_t step = stride ? uint64_t(stride) : element;
  return static_cast<int64_t>((size - offset - element) / step);
}

// Whether the buffer bound to `target` is the object the name was given
// to: after a buffer was deleted where this context could not see it (by
// another context of its share group, or under a pushed client state), a
// binding or an array may hold the deleted object while its name now
// names another.
bool bindingTrusted(const GLDrawState &d, GLenum target) {
  return !d.orphanRisk || (target == GL_ARRAY_BUFFER ? d.arrayRebound : d.elementRebound);
}

// Inline arrays point into the payload, so no array buffer may be bound
// while they are pointed: the binding is set aside (into *bound) and put
// back afterwards by its name, which must still be its object's. False
// when it cannot be trusted to be.
bool setArrayBufferAside(const GLEntryPoints &gl, const GLDrawState &d, GLint *bound) {
  *bound = 0;
  gl.glGetIntegerv(GL_ARRAY_BUFFER_BINDING, bound);
  if (*bound && !bindingTrusted(d, GL_ARRAY_BUFFER))
    return false;
  if (*bound)
    gl.glBindBuffer(GL_ARRAY_BUFFER, 0);
  return true;
}
void putArrayBufferBack(const GLEntryPoints &gl, GLint bound) {
  if (bound)
    gl.glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(bound));
}

// The array slots the orphan records keep: the standard kinds but texture
// coordinates, then texture units, then generic attributes.
constexpr uint32_t arraySlotBits = 8 + 2 * maxArraySlots;
uint32_t slotBit(GLenum kind, GLuint slot) {
  if (kind == genericAttribute)
    return 8 + maxArraySlots + slot;
  if (kind == GL_TEXTURE_COORD_ARRAY)
    return 8 + slot;
  return static_cast<uint32_t>(findArrayKind(kind) - arrayKinds);
}
bool repointed(const GLDrawState &d, uint32_t bit) {
  return bit < arraySlotBits && (d.repointed[bit / 64] >> (bit % 64)) & 1;
}

// Where an array lies: a client pointer is proven only inside the payload
// given (none: never), an offset only inside its buffer's store.
struct ArrayPlace {
  const uint8_t *payload;
  uint32_t length;
};

int64_t lastOfArray(const GLEntryPoints &gl, const GLDrawState &d, const ArrayPlace &place,
                    uint32_t bit, GLint buffer, const void *p, uint64_t element, GLint stride) {
  auto at = reinterpret_cast<uintptr_t>(p);
  if (!buffer) {
    auto start = reinterpret_cast<uintptr_t>(place.payload);
    if (!place.payload || at < start || at >= start + place.length)
      return -1;
    return lastInStore(place.length, at - start, element, stride);
  }
  // The store is measured through a binding of the array's name, the
  // context's own binding restored by its name after.
  if (buffer < 0 || (d.orphanRisk && !repointed(d, bit)) || !bindingTrusted(d, GL_ARRAY_BUFFER) ||
      !gl.glIsBuffer(static_cast<GLuint>(buffer)))
    return -1;
  GLint bound = 0;
  gl.glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &bound);
  gl.glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(buffer));
  int64_t size = boundStoreBytes(gl, GL_ARRAY_BUFFER);
  gl.glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(bound));
  return size < 0 ? -1 : lastInStore(uint64_t(size), at, element, stride);
}

// The highest element every enabled array holds, by the layout GL reports
// for it (a pointer GL refused leaves the older layout, which is what GL
// reads): INT64_MAX when none is enabled, -1 when one lies where nothing
// proves it.
int64_t provenLast(const GLEntryPoints &gl, const GLArrayScope *scope, const ArrayPlace &place) {
  int64_t last = INT64_MAX;
  const GLDrawState &d = *scope->current;
  bool core = coreProfile(gl, *scope->current);
  auto standard = [&](const ArrayKind &k, GLuint slot) {
    GLint buffer = 0, size = k.fewest, type = GL_UNSIGNED_BYTE, stride = -1;
    gl.glGetIntegerv(k.bufferName, &buffer);
    if (k.sizeName)
      gl.glGetIntegerv(k.sizeName, &size);
    if (k.typeName)
      gl.glGetIntegerv(k.typeName, &type);
    gl.glGetIntegerv(k.strideName, &stride);
    void *p = nullptr;
    gl.glGetPointerv(k.pointerName, &p);
    last = std::min(last, lastOfArray(gl, d, place, slotBit(k.kind, slot), buffer, p,
                                      elementBytesOfKind(k.kind, size, GLenum(type)), stride));
  };
  GLint units = 0, active = GL_TEXTURE0, attributes = 0;
  gl.glGetIntegerv(GL_MAX_VERTEX_ATTRIBS, &attributes);
  if (!core) {
    for (const ArrayKind &k : arrayKinds)
      if (k.kind != GL_TEXTURE_COORD_ARRAY && gl.glIsEnabled(k.kind))
        standard(k, 0);
    gl.glGetIntegerv(GL_MAX_TEXTURE_COORDS, &units);
    if (units > maxArraySlots)
      return -1;
    gl.glGetIntegerv(GL_CLIENT_ACTIVE_TEXTURE, &active);
    for (GLint unit = 0; unit < std::max(units, 1); ++unit) {
      gl.glClientActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + unit));
      if (gl.glIsEnabled(GL_TEXTURE_COORD_ARRAY))
        standard(*findArrayKind(GL_TEXTURE_COORD_ARRAY), static_cast<GLuint>(unit));
    }
    gl.glClientActiveTexture(static_cast<GLenum>(active));
  }
  if (attributes > maxArraySlots)
    return -1;
  for (GLuint i = 0; i < static_cast<GLuint>(std::max(attributes, 0)); ++i) {
    GLint on = 0;
    gl.glGetVertexAttribiv(i, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &on);
    if (!on)
      continue;
    GLint buffer = 0, size = 0, type = 0, stride = -1;
    gl.glGetVertexAttribiv(i, GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING, &buffer);
    gl.glGetVertexAttribiv(i, GL_VERTEX_ATTRIB_ARRAY_SIZE, &size);
    gl.glGetVertexAttribiv(i, GL_VERTEX_ATTRIB_ARRAY_TYPE, &type);
    gl.glGetVertexAttribiv(i, GL_VERTEX_ATTRIB_ARRAY_STRIDE, &stride);
    void *p = nullptr;
    gl.glGetVertexAttribPointerv(i, GL_VERTEX_ATTRIB_ARRAY_POINTER, &p);
    last = std::min(last, lastOfArray(gl, d, place, slotBit(genericAttribute, i), buffer, p,
                                      elementBytes(size, GLenum(type)), stride));
  }
  return last;
}

// Whether a draw reading elements 0 to `last` of every enabled array (-1:
// none) reads only proven memory. No draw runs between glBegin and glEnd,
// where GL answers no query.
GLDecodeResult proveDraw(const GLEntryPoints &gl, const GLArrayScope *scope,
                         const ArrayPlace &place, int64_t last) {
  if (!scope)
    return GLDecodeResult::arrays;
  if (scope->current->insideBegin || !answersQueries(gl))
    return GLDecodeResult::refused;
  return last < 0 || provenLast(gl, scope, place) >= last ? GLDecodeResult::called
                                                          : GLDecodeResult::arrays;
}

uint32_t indexBytes(GLenum type) {
  switch (type) {
  case GL_UNSIGNED_BYTE:
    return 1;
  case GL_UNSIGNED_SHORT:
    return 2;
  case GL_UNSIGNED_INT:
    return 4;
  default:
    return 0;
  }
}

int64_t highestIndex(const uint8_t *p, uint32_t count, uint32_t bytes) {
  int64_t highest = -1;
  for (uint32_t i = 0; i < count; ++i, p += bytes)
    highest = std::max<int64_t>(highest, bytes == 1   ? *p
                                         : bytes == 2 ? loadField<uint16_t>(p)
                                                      : loadField<uint32_t>(p));
  return highest;
}

// The highest index of `count` indices of `type` at `offset` into the
// bound element buffer, read back from its store.
GLDecodeResult highestIndexInBuffer(const GLEntryPoints &gl, uint64_t offset, int32_t count,
                                    GLenum type, int64_t *highest) {
  uint32_t bytes = indexBytes(type);
  if (!bytes || count < 0 || uint32_t(count) > glMaxDrawIndices)
    return GLDecodeResult::refused;
  GLint buffer = 0;
  gl.glGetIntegerv(GL_ELEMENT_ARRAY_BUFFER_BINDING, &buffer);
  // With no element buffer the offset would be taken for an address.
  if (buffer <= 0)
    return GLDecodeResult::refused;
  int64_t size = boundStoreBytes(gl, GL_ELEMENT_ARRAY_BUFFER);
  uint64_t need = uint64_t(count) * bytes;
  if (size < 0 || offset > uint64_t(size) || need > uint64_t(size) - offset)
    return GLDecodeResult::arrays;
  std::vector<uint8_t> indices(need);
  if (need)
    gl.glGetBufferSubData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLintptr>(offset),
                          static_cast<GLsizeiptr>(need), indices.data());
  *highest = highestIndex(indices.data(), uint32_t(count), bytes);
  return GLDecodeResult::called;
}

void pointArray(const GLEntryPoints &gl, GLenum kind, GLint size, GLenum type, GLsizei stride,
                const void *p) {
  switch (kind) {
  case GL_VERTEX_ARRAY:
    gl.glVertexPointer(size, type, stride, p);
    break;
  case GL_NORMAL_ARRAY:
    gl.glNormalPointer(type, stride, p);
    break;
  case GL_COLOR_ARRAY:
    gl.glColorPointer(size, type, stride, p);
    break;
  case GL_INDEX_ARRAY:
    gl.glIndexPointer(type, stride, p);
    break;
  case GL_TEXTURE_COORD_ARRAY:
    gl.glTexCoordPointer(size, type, stride, p);
    break;
  case GL_EDGE_FLAG_ARRAY:
    gl.glEdgeFlagPointer(stride, p);
    break;
  case GL_FOG_COORD_ARRAY:
    gl.glFogCoordPointer(type, stride, p);
    break;
  default:
    gl.glSecondaryColorPointer(size, type, stride, p);
  }
}

// One array of a kind (a generic attribute by its index, texture
// coordinates by their unit; the client unit is GL_TEXTURE0 afterwards
// when it was switched) as one of the own commands names it. Runs `call`
// on it and answers whether GL's pointer for it is `p` afterwards.
struct ArraySlot {
  GLenum kind;
  GLuint slot;
};

// Whether the slot names an array this library has.
bool slotExists(const GLEntryPoints &gl, ArraySlot a) {
  GLint most = 0;
  if (a.kind == genericAttribute)
    gl.glGetIntegerv(GL_MAX_VERTEX_ATTRIBS, &most);
  else if (a.kind == GL_TEXTURE_COORD_ARRAY)
    gl.glGetIntegerv(GL_MAX_TEXTURE_COORDS, &most);
  else
    return a.slot == 0;
  return a.slot < static_cast<GLuint>(std::max(most, 0));
}

template <typename F> void onSlot(const GLEntryPoints &gl, ArraySlot a, F call) {
  bool unit = a.kind == GL_TEXTURE_COORD_ARRAY && a.slot;
  if (unit)
    gl.glClientActiveTexture(GL_TEXTURE0 + a.slot);
  call();
  if (unit)
    gl.glClientActiveTexture(GL_TEXTURE0);
}

bool pointSlot(const GLEntryPoints &gl, ArraySlot a, GLint size, GLenum type, GLboolean normalized,
               GLsizei stride, const void *p) {
  void *got = nullptr;
  if (a.kind == genericAttribute) {
    gl.glVertexAttribPointer(a.slot, size, type, normalized, stride, p);
    gl.glGetVertexAttribPointerv(a.slot, GL_VERTEX_ATTRIB_ARRAY_POINTER, &got);
    return got == p;
  }
  onSlot(gl, a, [&] {
    pointArray(gl, a.kind, size, type, stride, p);
    gl.glGetPointerv(findArrayKind(a.kind)->pointerName, &got);
  });
  return got == p;
}

// GLX DrawArrays: count vertices of n interleaved components, each
// component's values padded to 4 bytes. The arrays are pointed into the
// payload with no array buffer bound (which would take the pointers for
// offsets into it), drawn only when GL took every pointer (a pointer GL
// refused would leave an older one) and every other enabled array is
// proven, and disabled again after the draw.
GLDecodeResult decodeDrawArrays(const GLEntryPoints &gl, const PayloadReader &r,
                                const GLArrayScope *scope) {
  namespace d = glcmd::drawArrays;
  int32_t count = signedAt(r, d::count);
  uint32_t n = loadField<uint32_t>(r.data + d::components);
  GLenum mode = loadField<uint32_t>(r.data + d::mode);
  if (count < 0 || n > glMaxDrawComponents)
    return GLDecodeResult::refused;
  struct Component {
    const ArrayKind *kind;
    GLenum type;
    GLint values;
    uint32_t offset;
  } components[glMaxDrawComponents];
  uint64_t stride = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t at = d::descriptors + i * d::descriptorBytes;
    Component &c = components[i];
    c.type = loadField<uint32_t>(r.data + at);
    c.values = signedAt(r, at + 4);
    GLenum kind = loadField<uint32_t>(r.data + at + 8);
    c.kind = findArrayKind(kind);
    uint32_t bytes = valueBytes(c.type, false);
    if (!bytes || c.values < 1 || c.values > 4 ||
        (c.kind && (c.values < c.kind->fewest || c.values > c.kind->most)))
      return GLDecodeResult::refused;
    if (!c.kind)
      logWarning("Vitrum: Unsupported component %s", glGetEnumString(kind));
    c.offset = static_cast<uint32_t>(stride);
    stride += (uint64_t{bytes} * uint32_t(c.values) + 3) & ~uint64_t{3};
  }
  uint64_t data = d::descriptors + uint64_t{n} * d::descriptorBytes;
  if (!r.fits(data, uint64_t(count) * stride))
    return GLDecodeResult::truncated;
  ArrayPlace place{r.data, r.length};
  if (GLDecodeResult gate = proveDraw(gl, scope, place, -1); gate != GLDecodeResult::called)
    return gate;
  GLint arrayBuffer;
  if (!setArrayBufferAside(gl, *scope->current, &arrayBuffer))
    return GLDecodeResult::refused;
  bool enabled[std::size(arrayKinds)] = {};
  for (uint32_t i = 0; i < n; ++i) {
    const Component &c = components[i];
    if (!c.kind)
      continue;
    gl.glEnableClientState(c.kind->kind);
    enabled[c.kind - arrayKinds] = true;
    pointArray(gl, c.kind->kind, c.values, c.type, static_cast<GLsizei>(stride),
               r.data + data + c.offset);
  }
  bool drawn = provenLast(gl, scope, place) >= int64_t{count} - 1;
  if (drawn)
    gl.glDrawArrays(mode, 0, count);
  for (size_t k = 0; k < std::size(arrayKinds); ++k)
    if (enabled[k])
      gl.glDisableClientState(arrayKinds[k].kind);
  putArrayBufferBack(gl, arrayBuffer);
  return drawn ? GLDecodeResult::called : GLDecodeResult::arrays;
}

// An array pointer at an offset into the bound array buffer.
GLDecodeResult decodeArrayPointer(const GLEntryPoints &gl, const PayloadReader &r,
                                  const GLArrayScope *scope) {
  namespace a = glcmd::arrayPointer;
  uint64_t offset = loadField<uint64_t>(r.data + a::offset);
  ArraySlot slot{loadField<uint32_t>(r.data + a::kind), loadField<uint32_t>(r.data + a::slot)};
  gl.glDummyFunc1(slot.slot);
  if (slot.kind != genericAttribute && !findArrayKind(slot.kind)) {
    logWarning("Vitrum: Unsupported array %s", glGetEnumString(slot.kind));
    return GLDecodeResult::called;
  }
  GLint buffer = 0;
  gl.glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &buffer);
  // With no array buffer the offset would be taken for an address.
  if (buffer <= 0 || offset > UINTPTR_MAX || !slotExists(gl, slot))
    return GLDecodeResult::refused;
  pointSlot(gl, slot, signedAt(r, a::size), loadField<uint32_t>(r.data + a::type),
            r.data[a::normalized], signedAt(r, a::stride),
            reinterpret_cast<const void *>(static_cast<uintptr_t>(offset)));
  // An array pointed through a binding made since a buffer was deleted
  // unseen holds a live object again.
  if (scope) {
    GLDrawState &d = *scope->current;
    uint32_t bit = slotBit(slot.kind, slot.slot);
    uint64_t mask = uint64_t{1} << (bit % 64);
    if (bindingTrusted(d, GL_ARRAY_BUFFER))
      d.repointed[bit / 64] |= mask;
    else
      d.repointed[bit / 64] &= ~mask;
  }
  return GLDecodeResult::called;
}

// One array switched on or off by kind. A kind the proofs do not know is
// never switched on: GL would read it unseen.
GLDecodeResult decodeArraySwitch(const GLEntryPoints &gl, const PayloadReader &r, bool on) {
  namespace s = glcmd::arraySwitch;
  ArraySlot slot{loadField<uint32_t>(r.data + s::kind), loadField<uint32_t>(r.data + s::slot)};
  (on ? gl.glDummyFunc2 : gl.glDummyFunc3)(slot.slot);
  if (slot.kind != genericAttribute && !findArrayKind(slot.kind)) {
    logWarning("Vitrum: Unsupported array %s", glGetEnumString(slot.kind));
    return GLDecodeResult::called;
  }
  if (slot.kind == genericAttribute) {
    (on ? gl.glEnableVertexAttribArray : gl.glDisableVertexAttribArray)(slot.slot);
    return GLDecodeResult::called;
  }
  if (!slotExists(gl, slot))
    return GLDecodeResult::refused;
  onSlot(gl, slot, [&] { (on ? gl.glEnableClientState : gl.glDisableClientState)(slot.kind); });
  return GLDecodeResult::called;
}

// ArrayElement between glBegin and glEnd names an element the proof made at
// the glBegin covers (GL answers no query there); outside the pair it is
// proven on the spot.
GLDecodeResult decodeArrayElement(const GLEntryPoints &gl, const PayloadReader &r,
                                  const GLArrayScope *scope) {
  int32_t index = signedAt(r, 0);
  if (!scope || index < 0)
    return GLDecodeResult::arrays;
  const GLDrawState &d = *scope->current;
  bool proven = d.insideBegin ? d.provenAt == *scope->epoch && index <= d.elementLast
                              : answersQueries(gl) &&
                                    provenLast(gl, scope, {r.data, r.length}) >= index;
  if (!proven)
    return GLDecodeResult::arrays;
  gl.glArrayElement(index);
  return GLDecodeResult::called;
}

GLDecodeResult decodeDrawElements(const GLEntryPoints &gl, const PayloadReader &r,
                                  const GLArrayScope *scope) {
  namespace e = glcmd::drawElements;
  uint64_t offset = loadField<uint64_t>(r.data + e::offset);
  int32_t count = signedAt(r, e::count);
  GLenum type = loadField<uint32_t>(r.data + e::type);
  ArrayPlace place{r.data, r.length};
  if (GLDecodeResult gate = proveDraw(gl, scope, place, -1); gate != GLDecodeResult::called)
    return gate;
  int64_t highest = -1;
  if (GLDecodeResult read = highestIndexInBuffer(gl, offset, count, type, &highest);
      read != GLDecodeResult::called)
    return read;
  if (GLDecodeResult proof = proveDraw(gl, scope, place, highest); proof != GLDecodeResult::called)
    return proof;
  gl.glDrawElements(loadField<uint32_t>(r.data + e::mode), count, type,
                    reinterpret_cast<const void *>(static_cast<uintptr_t>(offset)));
  return GLDecodeResult::called;
}

// The n inline arrays of an own draw, pointed into the payload (with no
// array buffer bound) once all of them are proven inside it; the element
// array, when one is given, is found, not pointed. Nothing is enabled.
struct InlineArrays {
  const uint8_t *elements = nullptr;
  uint64_t elementBytes = 0;
};

GLDecodeResult setupInlineArrays(const GLEntryPoints &gl, const GLArrayScope *scope,
                                 const PayloadReader &r, uint32_t at, uint32_t n, int32_t count,
                                 InlineArrays *out) {
  namespace a = glcmd::inlineArray;
  if (n > glMaxInlineArrays || count < 0)
    return GLDecodeResult::refused;
  struct Array {
    ArraySlot slot;
    GLint size;
    GLenum type;
    GLboolean normalized;
    uint64_t offset;
    bool pointed;
  } arrays[glMaxInlineArrays];
  uint64_t data = at + uint64_t{n} * a::bytes;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t *d = r.data + at + i * a::bytes;
    Array &x = arrays[i];
    x.type = loadField<uint32_t>(d + a::type);
    x.size = loadField<int32_t>(d + a::size);
    x.slot = {loadField<uint32_t>(d + a::kind), loadField<uint32_t>(d + a::slot)};
    x.normalized = d[a::normalized];
    x.offset = data;
    uint32_t bytes = arrayTypeBytes(x.type);
    if (!bytes || x.size < 1 || x.size > 4)
      return GLDecodeResult::refused;
    uint64_t held = uint64_t{bytes} * uint32_t(x.size) * uint32_t(count);
    if (!r.fits(data, held))
      return GLDecodeResult::truncated;
    data += held;
    x.pointed = x.slot.kind == genericAttribute || findArrayKind(x.slot.kind);
    if (x.pointed) {
      // GL reads its own element size, which a kind may fix.
      if (!r.fits(x.offset, elementBytesOfKind(x.slot.kind, x.size, x.type) * uint32_t(count)))
        return GLDecodeResult::truncated;
      if (!slotExists(gl, x.slot))
        return GLDecodeResult::refused;
    } else if (x.slot.kind == GL_ELEMENT_ARRAY_ATI) {
      out->elements = r.data + x.offset;
      out->elementBytes = held;
    } else if (x.slot.kind == GL_VERTEX_WEIGHT_ARRAY_EXT || x.slot.kind == GL_WEIGHT_ARRAY_ARB ||
               x.slot.kind == GL_MATRIX_INDEX_ARRAY_ARB) {
      logWarning("Vitrum: %s arrays are not drawn, skipped", glGetEnumString(x.slot.kind));
    } else {
      logWarning("Vitrum: Unsupported array type %s", glGetEnumString(x.slot.kind));
    }
  }
  GLint arrayBuffer;
  if (!setArrayBufferAside(gl, *scope->current, &arrayBuffer))
    return GLDecodeResult::refused;
  for (uint32_t i = 0; i < n; ++i)
    if (const Array &x = arrays[i]; x.pointed)
      pointSlot(gl, x.slot, x.size, x.type, x.normalized, 0, r.data + x.offset);
  putArrayBufferBack(gl, arrayBuffer);
  return GLDecodeResult::called;
}

// DrawArrays with its arrays inline (none: the arrays pointed before, from
// the first element given).
GLDecodeResult decodeDrawInline(const GLEntryPoints &gl, const PayloadReader &r,
                                const GLArrayScope *scope) {
  namespace d = glcmd::drawInline;
  GLenum mode = loadField<uint32_t>(r.data + d::mode);
  int32_t first = signedAt(r, d::first), count = signedAt(r, d::count);
  uint32_t n = loadField<uint32_t>(r.data + d::arrays);
  if (count < 0 || first < 0)
    return GLDecodeResult::refused;
  ArrayPlace place{r.data, r.length};
  if (GLDecodeResult gate = proveDraw(gl, scope, place, -1); gate != GLDecodeResult::called)
    return gate;
  InlineArrays arrays;
  if (n) {
    if (GLDecodeResult s = setupInlineArrays(gl, scope, r, d::descriptors, n, count, &arrays);
        s != GLDecodeResult::called)
      return s;
    first = 0;
  }
  int64_t last = count ? int64_t{first} + count - 1 : -1;
  if (GLDecodeResult proof = proveDraw(gl, scope, place, last);
      proof != GLDecodeResult::called)
    return proof;
  gl.glDrawArrays(mode, first, count);
  return GLDecodeResult::called;
}

// DrawRangeElements: indices at an offset into the element buffer, or
// inline as the one array the command carries; with other inline arrays it
// draws them in order. GL may read every vertex up to `end` as well as
// every one an index names.
GLDecodeResult decodeDrawRangeInline(const GLEntryPoints &gl, const PayloadReader &r,
                                     const GLArrayScope *scope) {
  namespace d = glcmd::drawRangeInline;
  uint64_t offset = loadField<uint64_t>(r.data + d::offset);
  GLenum mode = loadField<uint32_t>(r.data + d::mode);
  GLuint start = loadField<uint32_t>(r.data + d::start), end = loadField<uint32_t>(r.data + d::end);
  int32_t count = signedAt(r, d::count);
  GLenum type = loadField<uint32_t>(r.data + d::type);
  uint32_t n = loadField<uint32_t>(r.data + d::arrays);
  if (count < 0 || end < start)
    return GLDecodeResult::refused;
  ArrayPlace place{r.data, r.length};
  if (GLDecodeResult gate = proveDraw(gl, scope, place, -1); gate != GLDecodeResult::called)
    return gate;
  int64_t highest = -1;
  GLDecodeResult result = GLDecodeResult::called;
  if (!n) {
    result = highestIndexInBuffer(gl, offset, count, type, &highest);
    if (result == GLDecodeResult::called)
      result = proveDraw(gl, scope, place, count ? std::max<int64_t>(highest, end) : -1);
    if (result == GLDecodeResult::called)
      gl.glDrawRangeElements(mode, start, end, count, type,
                             reinterpret_cast<const void *>(static_cast<uintptr_t>(offset)));
  } else {
    InlineArrays arrays;
    result = setupInlineArrays(gl, scope, r, d::descriptors, n, count, &arrays);
    if (result == GLDecodeResult::called && n == 1 && arrays.elements) {
      uint32_t bytes = indexBytes(type);
      if (!bytes || uint32_t(count) > glMaxDrawIndices)
        result = GLDecodeResult::refused;
      else if (uint64_t{bytes} * uint32_t(count) > arrays.elementBytes)
        result = GLDecodeResult::truncated;
      else
        highest = highestIndex(arrays.elements, uint32_t(count), bytes);
      if (result == GLDecodeResult::called)
        result = proveDraw(gl, scope, place, count ? std::max<int64_t>(highest, end) : -1);
      // A bound element buffer would take the pointer for an offset, and is
      // put back by its name.
      GLint elementBuffer = 0;
      if (result == GLDecodeResult::called)
        gl.glGetIntegerv(GL_ELEMENT_ARRAY_BUFFER_BINDING, &elementBuffer);
      if (elementBuffer && !bindingTrusted(*scope->current, GL_ELEMENT_ARRAY_BUFFER))
        result = GLDecodeResult::refused;
      if (result == GLDecodeResult::called) {
        if (elementBuffer)
          gl.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
        gl.glDrawRangeElements(mode, start, end, count, type, arrays.elements);
        if (elementBuffer)
          gl.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLuint>(elementBuffer));
      }
    } else if (result == GLDecodeResult::called) {
      result = proveDraw(gl, scope, place, int64_t{count} - 1);
      if (result == GLDecodeResult::called)
        gl.glDrawArrays(mode, 0, count);
    }
  }
  gl.glDummyFunc5(0);
  return result;
}

// ArrayElement proofs made at a glBegin hold until a command that may
// change arrays or buffers: only the commands GL takes between glBegin and
// glEnd that change neither keep them.
bool keepsArrays(const GLRenderCommand &row) {
  static constexpr std::string_view kept[] = {
      "glVertex",   "glColor",     "glSecondaryColor", "glIndex",    "glNormal",
      "glFogCoord", "glTexCoord",  "glMultiTexCoord",  "glEvalCoord", "glEvalPoint",
      "glMaterial", "glEdgeFlag",  "glArrayElement",   "glBegin",    "glEnd",
      "glVertexAttrib", "glVertexAttribs"};
  std::string_view name = row.entryPoint;
  if (row.label)
    return false;
  for (std::string_view suffix : {"ARB", "EXT", "NV"})
    if (name.ends_with(suffix))
      name.remove_suffix(suffix.size());
  // The name itself, or its forms by count and type of values.
  for (std::string_view prefix : kept)
    if (name.starts_with(prefix) &&
        name.substr(prefix.size()).find_first_not_of("1234dfisbuvN") == std::string_view::npos)
      return true;
  return false;
}

// The same by row, worked out once: it is asked for every command.
bool rowKeepsArrays(const GLRenderCommand *row) {
  static const std::vector<uint8_t> kept = [] {
    std::vector<uint8_t> rows(glRenderCommandCount);
    for (size_t i = 0; i < glRenderCommandCount; ++i)
      rows[i] = keepsArrays(glRenderCommands[i]);
    return rows;
  }();
  return kept[static_cast<size_t>(row - glRenderCommands)];
}

// The commands of layouts of their own that the decoder serves: GLX
// DrawArrays, the two filters of SeparableFilter2D and buffer data.
GLDecodeResult decodeOwn(const GLEntryPoints &gl, const GLRenderCommand &row,
                         const PayloadReader &r, const GLArrayScope *arrays) {
  if (!row.label && std::string_view(row.entryPoint) == "glDrawArrays")
    return decodeDrawArrays(gl, r, arrays);
  switch (row.opcode) {
  case glRenderOpcode("glDummyFunc1"):
    return decodeArrayPointer(gl, r, arrays);
  case glRenderOpcode("glDummyFunc2"):
  case glRenderOpcode("glDummyFunc3"):
    return decodeArraySwitch(gl, r, row.opcode == glRenderOpcode("glDummyFunc2"));
  case glRenderOpcode("glDrawElements"):
    return decodeDrawElements(gl, r, arrays);
  case glLabelledRenderOpcode("draw arrays with inline arrays"):
    return decodeDrawInline(gl, r, arrays);
  case glRenderOpcode("glDrawRangeElements"):
    return decodeDrawRangeInline(gl, r, arrays);
  case glRenderOpcode("glDummyFunc6"): {
    // The name is the client's; the library is asked for one of its own,
    // which is not kept.
    GLuint name = 0;
    gl.glDummyFunc6(loadField<uint32_t>(r.data));
    gl.glGenRenderbuffers(1, &name);
    return GLDecodeResult::called;
  }
  case glRenderOpcode("glDummyFunc7"): {
    GLuint name = 0;
    gl.glDummyFunc7(loadField<uint32_t>(r.data));
    gl.glGenFramebuffers(1, &name);
    return GLDecodeResult::called;
  }
  case glRenderOpcode("glSeparableFilter2D"): {
    namespace s = glcmd::separableFilter;
    GLPixelLayout layout = readPixelHeader(r, false);
    GLenum target = loadField<uint32_t>(r.data + s::target);
    GLenum internal = loadField<uint32_t>(r.data + s::internalFormat);
    int32_t width = signedAt(r, s::width), height = signedAt(r, s::height);
    GLenum format = loadField<uint32_t>(r.data + s::format);
    GLenum type = loadField<uint32_t>(r.data + s::type);
    GLImageBytes rowFilter = glImageBytes(format, type, width, 1, 1, layout, false);
    GLImageBytes columnFilter = glImageBytes(format, type, height, 1, 1, layout, false);
    if (!rowFilter.valid || !columnFilter.valid)
      return GLDecodeResult::refused;
    uint64_t column = s::rowFilter + ((rowFilter.whole + 3) & ~uint64_t{3});
    if (!r.fits(s::rowFilter, rowFilter.extent) || !r.fits(column, columnFilter.extent))
      return GLDecodeResult::truncated;
    glApplyPixelLayout(gl, layout, false, false);
    gl.glSeparableFilter2D(target, internal, width, height, format, type, r.data + s::rowFilter,
                           r.data + column);
    return GLDecodeResult::called;
  }
  case glRenderOpcode("glBufferData"): {
    namespace b = glcmd::bufferData;
    int64_t size = loadField<int64_t>(r.data + b::size);
    bool noData = r.data[b::noData] != 0;
    if (size < 0 || uint64_t(size) > glMaxBufferDataBytes)
      return GLDecodeResult::refused;
    if (!noData && !r.fits(b::data, uint64_t(size)))
      return GLDecodeResult::truncated;
    gl.glBufferData(loadField<uint32_t>(r.data + b::target), static_cast<GLsizeiptr>(size),
                    noData ? nullptr : r.data + b::data, loadField<uint32_t>(r.data + b::usage));
    return GLDecodeResult::called;
  }
  case glRenderOpcode("glBufferSubData"): {
    namespace b = glcmd::bufferSubData;
    int64_t offset = loadField<int64_t>(r.data + b::offset);
    int64_t size = loadField<int64_t>(r.data + b::size);
    if (size < 0 || offset < 0)
      return GLDecodeResult::refused;
    if (!r.fits(b::data, uint64_t(size)))
      return GLDecodeResult::truncated;
    gl.glBufferSubData(loadField<uint32_t>(r.data + b::target), static_cast<GLintptr>(offset),
                       static_cast<GLsizeiptr>(size), r.data + b::data);
    return GLDecodeResult::called;
  }
  default:
    return GLDecodeResult::notBuilt;
  }
}

// The object commands whose arguments the row alone does not bound: the
// shader source's string list, run here (notBuilt then means done), and
// the attribute name, which GL reads to its end.
GLDecodeResult proveObjectCommand(const GLEntryPoints &gl, const GLRenderCommand &row,
                                  const PayloadReader &r) {
  switch (row.opcode) {
  case glRenderOpcode("glShaderSource"): {
    namespace s = glcmd::shaderSource;
    uint32_t count = loadField<uint32_t>(r.data + s::count);
    if (count > glMaxShaderStrings)
      return GLDecodeResult::refused;
    if (!r.fits(s::lengths, uint64_t{count} * 4))
      return GLDecodeResult::truncated;
    std::vector<const GLchar *> strings(count);
    uint64_t at = s::lengths + uint64_t{count} * 4;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t length = loadField<uint32_t>(r.data + s::lengths + 4 * size_t{i});
      // A negative length would have GL read to a terminator.
      if (length > INT32_MAX)
        return GLDecodeResult::refused;
      if (!r.fits(at, length))
        return GLDecodeResult::truncated;
      strings[i] = reinterpret_cast<const GLchar *>(r.data + at);
      at += length;
    }
    uint32_t shader = 0;
    if (!readObjectId("shader(0)", r, &shader))
      return GLDecodeResult::truncated;
    gl.glShaderSource(shader, static_cast<GLsizei>(count), strings.data(),
                      reinterpret_cast<const GLint *>(r.data + s::lengths));
    return GLDecodeResult::notBuilt;
  }
  case glRenderOpcode("glBindAttribLocation"): {
    namespace b = glcmd::bindAttribLocation;
    if (r.length <= b::name || !std::memchr(r.data + b::name, 0, r.length - b::name))
      return GLDecodeResult::truncated;
    return GLDecodeResult::called;
  }
  default:
    return GLDecodeResult::called;
  }
}

GLDecodeResult decodeCommand(const GLEntryPoints &gl, const GLRenderCommand *row,
                             const uint8_t *payload, uint32_t length, GLXShareGroup *group,
                             const GLArrayScope *arrays) {
  uint32_t opcode = row->opcode;
  size_t index = static_cast<size_t>(row - glRenderCommands);
  // The fixed part, with what a count adds, lies in the payload before any
  // argument is read: this is the extent of every fixed-length array.
  uint64_t fixed = row->fixed.bytes;
  if (row->fixed.perCount) {
    if (uint64_t{row->fixed.countAt} + 4 > length)
      return GLDecodeResult::truncated;
    fixed += uint64_t{row->fixed.perCount} * loadField<uint32_t>(payload + row->fixed.countAt);
  }
  bool served = decodedByArguments(row->shape) || row->shape == GLShape::map ||
                row->shape == GLShape::own;
  if (!served)
    return GLDecodeResult::notBuilt;
  if (fixed > length)
    return GLDecodeResult::truncated;
  PayloadReader reader{payload, length};
  if (opcode == glRenderOpcode("glArrayElement"))
    return decodeArrayElement(gl, reader, arrays);
  if (row->shape == GLShape::map)
    return decodeMap(gl, *row, reader);
  if (row->shape == GLShape::own)
    return decodeOwn(gl, *row, reader, arrays);
  reader.group = group;
  if (row->shape == GLShape::objects)
    if (GLDecodeResult r = proveObjectCommand(gl, *row, reader); r != GLDecodeResult::called)
      return r == GLDecodeResult::notBuilt ? GLDecodeResult::called : r;
  RowCaller caller = index < rowCount ? rowCallers[index] : nullptr;
  if (!caller)
    return GLDecodeResult::notBuilt;
  GLDecodeResult proven = GLDecodeResult::called;
  switch (row->tail.kind) {
  case GLTailKind::none:
    if (row->shape == GLShape::pixels || row->shape == GLShape::pixels3D)
      proven = GLDecodeResult::notBuilt;
    break;
  case GLTailKind::image:
  case GLTailKind::texture:
  case GLTailKind::bitmap:
    proven = proveImage(gl, *row, reader);
    break;
  case GLTailKind::counted:
  case GLTailKind::bytes:
  case GLTailKind::lists:
    proven = proveList(*row, reader);
    break;
  }
  if (proven != GLDecodeResult::called)
    return proven;
  GLDecodeResult result = caller(gl, *row, reader);
  if (result == GLDecodeResult::called && opcode == glRenderOpcode("glAttachShader")) {
    uint32_t program = 0, shader = 0;
    if (readObjectId(argumentItem(row->arguments, 0), reader, &program) &&
        readObjectId(argumentItem(row->arguments, 1), reader, &shader))
      glxRememberAttachShader(group, program, shader);
  }
  return result;
}

} // namespace

GLDecodeResult glDecodeRenderCommand(const GLEntryPoints &gl, uint32_t opcode,
                                     const uint8_t *payload, uint32_t length,
                                     GLXShareGroup *group, const GLArrayScope *arrays) {
  const GLRenderCommand *row = findGLRenderCommand(opcode);
  if (!row)
    return GLDecodeResult::unknown;
  bool begin = opcode == glRenderOpcode("glBegin"), end = opcode == glRenderOpcode("glEnd");
  if (arrays) {
    if (!rowKeepsArrays(row))
      ++*arrays->epoch;
    // GL answers queries before its glBegin, not after.
    if (GLDrawState &d = *arrays->current; begin && !d.insideBegin) {
      d.elementLast = answersQueries(gl) ? provenLast(gl, arrays, {}) : -1;
      d.provenAt = *arrays->epoch;
    }
  }
  GLDecodeResult result = decodeCommand(gl, row, payload, length, group, arrays);
  if (!arrays || result != GLDecodeResult::called)
    return result;
  GLDrawState &d = *arrays->current;
  switch (opcode) {
  case glRenderOpcode("glBegin"):
  case glRenderOpcode("glEnd"):
    d.insideBegin = begin;
    if (end)
      d.elementLast = -1;
    break;
  case glRenderOpcode("glBindBuffer"): {
    GLenum target = loadField<uint32_t>(payload);
    d.arrayRebound |= target == GL_ARRAY_BUFFER;
    d.elementRebound |= target == GL_ELEMENT_ARRAY_BUFFER;
    break;
  }
  case glRenderOpcode("glPushClientAttrib"):
    d.pushDepth = static_cast<uint8_t>(std::min(d.pushDepth + 1, 255));
    break;
  case glRenderOpcode("glPopClientAttrib"):
    d.pushDepth = static_cast<uint8_t>(std::max(d.pushDepth - 1, 0));
    // What comes back was pointed and bound before.
    if (d.orphanRisk) {
      d.arrayRebound = d.elementRebound = 0;
      std::fill(std::begin(d.repointed), std::end(d.repointed), 0);
    }
    break;
  default:
    break;
  }
  return result;
}

void glForgetArrayProofs(uint64_t *epoch) { ++*epoch; }

void glNoteBufferDeletion(GLDrawState *const *contexts, size_t count, const GLDrawState *current) {
  for (size_t i = 0; i < count; ++i)
    if (GLDrawState &d = *contexts[i]; &d != current || d.pushDepth) {
      d.orphanRisk = 1;
      d.arrayRebound = d.elementRebound = 0;
      std::fill(std::begin(d.repointed), std::end(d.repointed), 0);
    }
}

const char *glDecodeResultName(GLDecodeResult r) {
  switch (r) {
  case GLDecodeResult::called:
    return "called";
  case GLDecodeResult::truncated:
    return "truncated";
  case GLDecodeResult::refused:
    return "refused (a size or layout the proxy does not hand to GL)";
  case GLDecodeResult::notBuilt:
    return "not built yet";
  case GLDecodeResult::unknown:
    return "unknown";
  case GLDecodeResult::arrays:
    return "reads vertex arrays no payload or bound buffer is proven to hold";
  }
  return "?";
}
