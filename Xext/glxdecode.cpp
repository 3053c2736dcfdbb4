#include "Xext/glxdecode.h"

#include "Base/base.h"
#include "Proxy/wire/glcommandrows.h"
#include "Xext/glentrypoints.h"

#include <array>
#include <cstring>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace {

// The bounded reader over one payload.
struct PayloadReader {
  const uint8_t *data;
  uint32_t length;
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
template <typename T>
bool readArgument(std::string_view item, const GLRenderCommand &row, const PayloadReader &r,
                  VectorRoom &room, T *out) {
  char kind = item.empty() ? 0 : item[0];
  bool digit = kind >= '0' && kind <= '9';
  uint32_t at = 0;
  if (!parseOffset(digit ? item : item.substr(1), &at))
    return false;
  if constexpr (std::is_pointer_v<T>) {
    if (kind != '>')
      return false;
    using Pointee = std::remove_cv_t<std::remove_pointer_t<T>>;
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
    if (row.shape == GLShape::wordsArray && !enumSizedVector<Args...>())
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
    return true;
  default:
    return false;
  }
}

} // namespace

GLDecodeResult glDecodeRenderCommand(const GLEntryPoints &gl, uint32_t opcode,
                                     const uint8_t *payload, uint32_t length) {
  const GLRenderCommand *row = findGLRenderCommand(opcode);
  if (!row)
    return GLDecodeResult::unknown;
  // The arrays an element names lie wherever the context's pointers say,
  // and a client can enable arrays without giving them any memory.
  if (opcode == glRenderOpcode("glArrayElement"))
    return GLDecodeResult::arrays;
  size_t index = static_cast<size_t>(row - glRenderCommands);
  RowCaller caller = index < rowCount ? rowCallers[index] : nullptr;
  if (!caller || !decodedByArguments(row->shape))
    return GLDecodeResult::notBuilt;
  // The fixed part, with what a count adds, lies in the payload before any
  // argument is read: this is the extent of every fixed-length array.
  uint64_t fixed = row->fixed.bytes;
  if (row->fixed.perCount) {
    if (uint64_t{row->fixed.countAt} + 4 > length)
      return GLDecodeResult::truncated;
    fixed += uint64_t{row->fixed.perCount} * loadField<uint32_t>(payload + row->fixed.countAt);
  }
  if (fixed > length)
    return GLDecodeResult::truncated;
  return caller(gl, *row, PayloadReader{payload, length});
}

const char *glDecodeResultName(GLDecodeResult r) {
  switch (r) {
  case GLDecodeResult::called:
    return "called";
  case GLDecodeResult::truncated:
    return "truncated";
  case GLDecodeResult::notBuilt:
    return "not built yet";
  case GLDecodeResult::unknown:
    return "unknown";
  case GLDecodeResult::arrays:
    return "reads arrays the renderer does not hold";
  }
  return "?";
}
