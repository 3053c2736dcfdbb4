// The GL commands that GLX carries inside its own requests: one row per
// render opcode (Render and RenderLarge) and one per vendor code
// (VendorPrivate and VendorPrivateWithReply), kept in glcommandrows.h. A
// render row is the one place where an opcode is written: its GL entry point, the shape of its payload,
// its swap format for a client of the other byte order, the fields the
// renderer hands to the entry point and the size rule of its fixed part.
// The byte-order walks (glstream.h), the large-command cutting and the
// renderer's decoder all look commands up here.
//
// Ownership: constants only, alive for the whole run. Any thread may read.
#pragma once

#include "Proxy/wire/xprotocol.h"

#include <cstddef>
#include <cstdint>

// How a payload is laid out, as the renderer decodes it.
enum class GLShape : uint8_t {
  none,       // no argument
  words,      // 32-bit fields in the entry point's parameter order
  array,      // one array at offset 0, the only argument
  wordsArray, // leading 32-bit fields, then an array or list to the end
  arrays,     // arrays before other fields or behind other arrays
  doubles,    // FLOAT64 values (any alignment), 32-bit fields where given
  mixed,      // bytes, 16-bit fields or widened floats among the fields
  pixels,     // a 20-byte pixel-store header, fields, then the image
  pixels3D,   // a 36-byte pixel-store header, fields, then the image
  map,        // evaluator map data
  objects,    // program and shader ids, translated before the call
  own,        // a layout of its own, told by the decoder's code
};

// The size rule of a payload's fixed part: `bytes`, plus `perCount` bytes
// for each of the n items counted by the 32-bit field at payload offset
// `countAt` (no count when `perCount` is 0). What follows the fixed part
// (images, lists to the end, strings) has the length its shape gives.
struct GLFixedPart {
  uint16_t bytes;
  uint8_t perCount = 0;
  uint8_t countAt = 0;
};

// What lies behind a payload's fixed part and how long it is, so that the
// renderer proves it inside the payload before GL reads it. Offsets are
// payload offsets; 0 stands for a field the command does not have.
enum class GLTailKind : uint8_t {
  none,      // nothing GL reads beyond the fixed part
  image,     // an image by its pixel-store header, format, type and sizes
  texture,   // an image as `image`, or none at all for a texture made empty
  bitmap,    // a GL_BITMAP image by its header and sizes (32 x 32 without sizes)
  counted,   // `count` items of `itemBytes` each (the count a signed field)
  bytes,     // `count` bytes
  lists,     // CallLists: `count` names of the size of the type at `type`
};
struct GLTail {
  GLTailKind kind = GLTailKind::none;
  uint8_t count = 0, itemBytes = 0;              // counted, bytes, lists
  uint8_t width = 0, height = 0, depth = 0;      // image, texture, bitmap
  uint8_t format = 0, type = 0;                  // image, texture; lists: type
  uint8_t empty = 0; // texture: the field that says the image is left out
  // counted: 1 when the items go to consecutive vertex attributes from the
  // index at offset 0, which must stay among the 16 GL has for them.
  uint8_t firstIndex = 0;
};

struct GLRenderCommand {
  uint16_t opcode;
  // The GL function the renderer calls; the proxy's own commands name
  // placeholders of the entry-point table, and carry a `label` for logs.
  const char *entryPoint;
  const char *label;
  GLShape shape;
  // The payload's swap format, as for data coming from a client; a special
  // layout "H<n>" in it is taken with the negative number the other way.
  const char *swap;
  // The entry point's arguments in call order, by where they lie in the
  // payload: "8" the 32-bit field at 8, "d8" a FLOAT64, "f4" a FLOAT32
  // widened, "b4" a byte, "h2"/"H4" a signed/unsigned 16-bit field, "q0" a
  // 64-bit integer, ">8" a pointer to offset 8, "prog(0)"/"shader(0)" an id
  // to translate. Empty for shapes the decoder's code lays out.
  const char *arguments;
  GLFixedPart fixed;
  GLTail tail{};
};

struct GLVendorCommand {
  uint32_t code;
  const char *name;
  const char *swap; // the payload's swap format after the 12-byte header
};

// The row of a served render opcode or vendor code; null for every other
// value. Direct lookup in the served ranges.
const GLRenderCommand *findGLRenderCommand(uint32_t opcode);
const GLVendorCommand *findGLVendorCommand(uint32_t code);
// The name a log shows for a row.
inline const char *glCommandName(const GLRenderCommand &c) {
  return c.label ? c.label : c.entryPoint;
}

// Every row, in opcode (code) order.
// Every row, in opcode (code) order; glcommandrows.h has them as constants
// for the compiler.
extern const GLRenderCommand *const glRenderCommands;
extern const size_t glRenderCommandCount;
extern const GLVendorCommand *const glVendorCommands;
extern const size_t glVendorCommandCount;

// Command headers: a small command {u16 length, u16 opcode} in a Render
// request, a large one {u32 length, u32 opcode} reassembled from
// RenderLarge pieces. Lengths count the header.
namespace glcmd {
constexpr uint32_t smallLength = 0, smallOpcode = 2, smallHeader = 4;
constexpr uint32_t largeLength = 0, largeOpcode = 4, largeHeader = 8;
// The most data one RenderLarge piece carries: the largest request without
// BIG-REQUESTS less the RenderLarge header.
constexpr uint32_t largePieceData = 0xffffu * 4 - xext::glx::RenderLarge::size;

// The pixel-store header of an image command's payload: 20 bytes, or 36
// for a volume (with image height, depth, skipped images and volumes).
namespace pixelHeader {
constexpr uint32_t swapBytes = 0, lsbFirst = 1, rowLength = 4;
constexpr uint32_t skipRows = 8, skipPixels = 12, alignment = 16, bytes = 20;
constexpr uint32_t volumeImageHeight = 8, volumeSkipRows = 16, volumeSkipImages = 20;
constexpr uint32_t volumeSkipPixels = 28, volumeAlignment = 32, volumeBytes = 36;
} // namespace pixelHeader
// SeparableFilter2D after its 20-byte header: the column filter follows
// the row filter at the next multiple of 4.
namespace separableFilter {
constexpr uint32_t target = 20, internalFormat = 24, width = 28, height = 32, format = 36;
constexpr uint32_t type = 40, rowFilter = 44;
} // namespace separableFilter
// GLX DrawArrays: the vertex count, the component count and the mode, then
// one descriptor {type, values, kind} per component, then the vertices.
namespace drawArrays {
constexpr uint32_t count = 0, components = 4, mode = 8, descriptors = 12, descriptorBytes = 12;
} // namespace drawArrays
// The proxy's own array commands: a pointer at an offset into the bound
// array buffer; one array switched on or off by kind (0: a generic
// attribute) and its attribute index or texture unit; an element draw at
// an offset into the bound element buffer.
namespace arrayPointer {
constexpr uint32_t offset = 0, kind = 8, slot = 12, size = 16, type = 20, stride = 24;
constexpr uint32_t normalized = 29;
} // namespace arrayPointer
namespace arraySwitch {
constexpr uint32_t kind = 0, slot = 4;
} // namespace arraySwitch
namespace drawElements {
constexpr uint32_t offset = 0, mode = 8, count = 12, type = 16;
} // namespace drawElements
// The own draws carrying their arrays inline: n descriptors {type, values,
// kind, index or unit, normalized byte} of 20 bytes, then the n arrays of
// count elements each, back to back.
namespace inlineArray {
constexpr uint32_t type = 0, size = 4, kind = 8, slot = 12, normalized = 16, bytes = 20;
} // namespace inlineArray
namespace drawInline {
constexpr uint32_t mode = 0, first = 4, count = 8, arrays = 12, descriptors = 16;
} // namespace drawInline
namespace drawRangeInline {
constexpr uint32_t offset = 0, mode = 8, start = 12, end = 16, count = 20, type = 24;
constexpr uint32_t arrays = 28, descriptors = 32;
} // namespace drawRangeInline
// A shader source: the shader, the count of strings, their lengths, then
// the strings back to back. An attribute binding names its attribute by
// a terminated string.
namespace shaderSource {
constexpr uint32_t shader = 0, count = 4, lengths = 8;
} // namespace shaderSource
namespace bindAttribLocation {
constexpr uint32_t program = 0, index = 4, name = 8;
} // namespace bindAttribLocation
// Buffer data and sub-data; 64-bit sizes and offsets at any alignment.
namespace bufferData {
constexpr uint32_t size = 0, target = 8, usage = 12, noData = 16, data = 20;
} // namespace bufferData
namespace bufferSubData {
constexpr uint32_t offset = 0, size = 8, target = 16, data = 20;
} // namespace bufferSubData
} // namespace glcmd

// The bytes of a large command's header and fixed part, which the first
// RenderLarge piece sent to a server must carry whole. `command` holds
// `length` bytes in the proxy's order. A count read for the rule lies inside
// the command or counts as 0; an opcode without a row gives the largest
// first part any row has. Never more than `length`.
uint32_t glLargeCommandFirstPart(const uint8_t *command, uint32_t length);
