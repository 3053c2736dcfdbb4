#include "Xext/glxpixels.h"

#include "Base/logging.h"
#include "Proxy/wire/xprotocol.h"
#include "Xext/glxdirect.h"
#include "Xext/glxrendersingle.h"
#include "Xext/glxserve.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cstring>

namespace x = xext::glx;

uint32_t glPixelFormatComponents(GLenum format) {
  switch (format) {
  case GL_COLOR_INDEX:
  case GL_STENCIL_INDEX:
  case GL_DEPTH_COMPONENT:
  case GL_RED:
  case GL_GREEN:
  case GL_BLUE:
  case GL_ALPHA:
  case GL_LUMINANCE:
  case GL_INTENSITY:
  case GL_RED_INTEGER:
  case GL_GREEN_INTEGER:
  case GL_BLUE_INTEGER:
  case GL_ALPHA_INTEGER:
    return 1;
  case GL_LUMINANCE_ALPHA:
  case 0x80CC: // GL_422_EXT
  case 0x80CD: // GL_422_REV_EXT
  case 0x80CE: // GL_422_AVERAGE_EXT
  case 0x80CF: // GL_422_REV_AVERAGE_EXT
  case GL_DEPTH_STENCIL:
  case GL_YCBCR_MESA:
  case GL_RG:
  case GL_RG_INTEGER:
    return 2;
  case GL_RGB:
  case GL_BGR:
  case GL_RGB_INTEGER:
  case GL_BGR_INTEGER:
    return 3;
  case GL_RGBA:
  case GL_ABGR_EXT:
  case GL_BGRA:
  case GL_RGBA_INTEGER:
  case GL_BGRA_INTEGER:
    return 4;
  default:
    return 0;
  }
}

uint32_t glPixelTypeBytes(GLenum type, bool *packed) {
  *packed = false;
  switch (type) {
  case GL_BYTE:
  case GL_UNSIGNED_BYTE:
    return 1;
  case GL_SHORT:
  case GL_UNSIGNED_SHORT:
  case GL_HALF_FLOAT:
    return 2;
  case GL_INT:
  case GL_UNSIGNED_INT:
  case GL_FLOAT:
    return 4;
  case GL_UNSIGNED_BYTE_3_3_2:
  case GL_UNSIGNED_BYTE_2_3_3_REV:
    *packed = true;
    return 1;
  case GL_UNSIGNED_SHORT_4_4_4_4:
  case GL_UNSIGNED_SHORT_5_5_5_1:
  case GL_UNSIGNED_SHORT_5_6_5:
  case GL_UNSIGNED_SHORT_5_6_5_REV:
  case GL_UNSIGNED_SHORT_4_4_4_4_REV:
  case GL_UNSIGNED_SHORT_1_5_5_5_REV:
  case GL_UNSIGNED_SHORT_8_8_MESA:
  case GL_UNSIGNED_SHORT_8_8_REV_MESA:
    *packed = true;
    return 2;
  case GL_UNSIGNED_INT_8_8_8_8:
  case GL_UNSIGNED_INT_10_10_10_2:
  case GL_UNSIGNED_INT_8_8_8_8_REV:
  case GL_UNSIGNED_INT_2_10_10_10_REV:
  case GL_UNSIGNED_INT_24_8:
  case GL_UNSIGNED_INT_10F_11F_11F_REV:
  case GL_UNSIGNED_INT_5_9_9_9_REV:
    *packed = true;
    return 4;
  case GL_FLOAT_32_UNSIGNED_INT_24_8_REV:
    *packed = true;
    return 8;
  default:
    return 0;
  }
}

namespace {

uint64_t padTo(uint64_t bytes, uint64_t alignment) {
  uint64_t rest = bytes % alignment;
  return rest ? bytes + alignment - rest : bytes;
}

} // namespace

GLImageBytes glImageBytes(GLenum format, GLenum type, int32_t width, int32_t height,
                          int32_t depth, const GLPixelLayout &layout, bool volume) {
  GLImageBytes r;
  const GLPixelLayout &l = layout;
  if (width < 0 || height < 0 || depth < 0 || l.rowLength < 0 || l.imageHeight < 0 ||
      l.skipRows < 0 || l.skipPixels < 0 || l.skipImages < 0)
    return r;
  if (l.alignment != 1 && l.alignment != 2 && l.alignment != 4 && l.alignment != 8)
    return r;
  bool bitmap = type == GL_BITMAP;
  uint64_t groupBytes = 0;
  if (bitmap) {
    if (format != GL_COLOR_INDEX && format != GL_STENCIL_INDEX)
      return r;
  } else {
    bool packed;
    uint64_t bytes = glPixelTypeBytes(type, &packed);
    uint64_t components = glPixelFormatComponents(format);
    if (!bytes || !components)
      return r;
    groupBytes = packed ? bytes : bytes * components;
  }
  r.valid = true;
  if (!volume)
    depth = 1;
  if (!width || !height || !depth)
    return r;
  // Every factor below is under 2^32 and each product is checked against
  // the limit before it is multiplied again, so nothing wraps.
  uint64_t groups = l.rowLength > 0 ? uint64_t(l.rowLength) : uint64_t(width);
  uint64_t alignment = uint64_t(l.alignment);
  uint64_t rowStride = bitmap ? padTo((groups + 7) / 8, alignment) : padTo(groups * groupBytes, alignment);
  uint64_t lastGroupEnd = bitmap ? (uint64_t(l.skipPixels) + uint64_t(width) + 7) / 8
                                 : (uint64_t(l.skipPixels) + uint64_t(width)) * groupBytes;
  uint64_t rowsBefore = uint64_t(l.skipRows) + uint64_t(height) - 1;
  uint64_t imageRows = volume && l.imageHeight > 0 ? uint64_t(l.imageHeight) : uint64_t(height);
  uint64_t imagesBefore = volume ? uint64_t(l.skipImages) + uint64_t(depth) - 1 : 0;
  if (rowStride > glMaxImageBytes || lastGroupEnd > glMaxImageBytes) {
    r.valid = false;
    return r;
  }
  uint64_t imageStride = imageRows * rowStride;
  uint64_t inImage = rowsBefore * rowStride;
  if (imageStride > glMaxImageBytes || inImage > glMaxImageBytes ||
      imagesBefore > glMaxImageBytes) {
    r.valid = false;
    return r;
  }
  uint64_t before = imagesBefore * imageStride;
  r.extent = before + inImage + lastGroupEnd;
  // Whole rows: the last row padded, and for a volume the last image
  // whole when its rows reach that far.
  uint64_t whole = before + inImage + rowStride;
  if (volume && imageRows > rowsBefore + 1)
    whole = before + imageStride;
  r.whole = whole > r.extent ? whole : r.extent;
  if (r.whole > glMaxImageBytes) {
    r.valid = false;
    r.extent = r.whole = 0;
  }
  return r;
}

void glApplyPixelLayout(const GLEntryPoints &gl, const GLPixelLayout &l, bool pack, bool volume,
                        bool withSwap) {
  auto set = [&](GLenum unpackName, GLenum packName, GLint value) {
    gl.glPixelStorei(pack ? packName : unpackName, value);
  };
  if (withSwap)
    set(GL_UNPACK_SWAP_BYTES, GL_PACK_SWAP_BYTES, l.swapBytes);
  set(GL_UNPACK_LSB_FIRST, GL_PACK_LSB_FIRST, l.lsbFirst);
  set(GL_UNPACK_ROW_LENGTH, GL_PACK_ROW_LENGTH, l.rowLength);
  set(GL_UNPACK_SKIP_ROWS, GL_PACK_SKIP_ROWS, l.skipRows);
  set(GL_UNPACK_SKIP_PIXELS, GL_PACK_SKIP_PIXELS, l.skipPixels);
  set(GL_UNPACK_ALIGNMENT, GL_PACK_ALIGNMENT, l.alignment);
  if (volume) {
    set(GL_UNPACK_IMAGE_HEIGHT, GL_PACK_IMAGE_HEIGHT, l.imageHeight);
    set(GL_UNPACK_SKIP_IMAGES, GL_PACK_SKIP_IMAGES, l.skipImages);
  }
}

namespace {

// The context's pack state, read before a pixel query and put back after
// it; the query's own layout and no pack buffer in between.
struct PackState {
  const GLEntryPoints &gl;
  GLint values[8] = {};
  GLint packBuffer = 0;
  static constexpr GLenum names[8] = {GL_PACK_SWAP_BYTES,  GL_PACK_LSB_FIRST,   GL_PACK_ROW_LENGTH,
                                      GL_PACK_IMAGE_HEIGHT, GL_PACK_SKIP_ROWS,   GL_PACK_SKIP_PIXELS,
                                      GL_PACK_SKIP_IMAGES,  GL_PACK_ALIGNMENT};
  PackState(const GLEntryPoints &g, const GLPixelLayout &layout) : gl(g) {
    for (size_t i = 0; i < 8; ++i)
      gl.glGetIntegerv(names[i], &values[i]);
    gl.glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &packBuffer);
    if (packBuffer)
      gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glApplyPixelLayout(gl, layout, true, true);
  }
  ~PackState() {
    for (size_t i = 0; i < 8; ++i)
      gl.glPixelStorei(names[i], values[i]);
    if (packBuffer)
      gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, static_cast<GLuint>(packBuffer));
  }
};

GLint levelValue(const GLEntryPoints &gl, GLenum target, GLint level, GLenum name) {
  GLint v = 0;
  gl.glGetTexLevelParameteriv(target, level, name, &v);
  return v;
}

// The zeroed reply room of `bytes` in the connection's scratch buffer, or
// null when the size is not valid or no memory is left.
uint8_t *replyRoom(DGLConnection *c, const GLImageBytes &size) {
  if (!size.valid || size.whole > glMaxImageBytes)
    return nullptr;
  uint8_t *room = dGLReserveBuffer(c, static_cast<uint32_t>(size.whole ? size.whole : 1));
  if (room)
    std::memset(room, 0, size.whole ? size.whole : 1);
  return room;
}

uint32_t u32(const XCall &call, uint16_t at) { return loadField<uint32_t>(call.request + at); }
int32_t i32(const XCall &call, uint16_t at) { return loadField<int32_t>(call.request + at); }

XStatus send(const XCall &call, const uint8_t *fields, const uint8_t *data, uint64_t bytes) {
  return sendGLXReply(call, fields, data, data ? static_cast<size_t>(bytes) : 0) ? xOK
                                                                                : xFailed(BadAlloc);
}

void put(uint8_t *fields, uint16_t replyOffset, int32_t value) {
  storeField<int32_t>(fields + (replyOffset - 8), value);
}

} // namespace

bool isGLXPixelQuery(uint8_t minor) {
  switch (minor) {
  case x::ReadPixels::opcode:
  case x::GetTexImage::opcode:
  case x::GetPolygonStipple::opcode:
  case x::GetColorTable::opcode:
  case x::GetConvolutionFilter::opcode:
  case x::GetSeparableFilter::opcode:
  case x::GetHistogram::opcode:
  case x::GetMinmax::opcode:
  case x::GetCompressedTexImageARB::opcode:
    return true;
  default:
    return false;
  }
}

XStatus glxPixelQuery(XCall &call, DGLConnection *c, uint32_t tag) {
  uint8_t minor = call.request[1];
  if (!call.row || !call.row->protocol || call.length < call.row->protocol->fixedSize)
    return xFailed(BadLength, call.length);
  uint8_t fields[24] = {};
  if (!c || c->unusable)
    return send(call, fields, nullptr, 0);
  if (!useRendererTag(c, tag))
    return send(call, fields, nullptr, 0);
#if defined(__SANITIZE_ADDRESS__)
  // What the library's driver keeps from a first read it loses when it
  // unloads; it is not the proxy's leak.
  __lsan::ScopedDisabler libraryAllocations;
#endif
  const GLEntryPoints &gl = c->gl;
  GLPixelLayout layout; // what every reply is sized for
  switch (minor) {
  case x::ReadPixels::opcode: {
    namespace r = x::ReadPixels;
    GLenum format = u32(call, r::format), type = u32(call, r::type);
    int32_t width = i32(call, r::width), height = i32(call, r::height);
    layout.swapBytes = call.request[r::swapBytes];
    layout.lsbFirst = call.request[r::lsbFirst];
    GLImageBytes size = glImageBytes(format, type, width, height, 1, layout, false);
    uint8_t *room = replyRoom(c, size);
    if (!room)
      return send(call, fields, nullptr, 0);
    {
      PackState packed(gl, layout);
      gl.glReadPixels(i32(call, r::x), i32(call, r::y), width, height, format, type, room);
    }
    return send(call, fields, room, size.whole);
  }
  case x::GetTexImage::opcode: {
    namespace r = x::GetTexImage;
    GLenum target = u32(call, r::target), format = u32(call, r::format), type = u32(call, r::type);
    GLint level = i32(call, r::level);
    layout.swapBytes = call.request[r::swapBytes];
    GLint width = levelValue(gl, target, level, GL_TEXTURE_WIDTH);
    GLint height = levelValue(gl, target, level, GL_TEXTURE_HEIGHT);
    GLint depth = levelValue(gl, target, level, GL_TEXTURE_DEPTH);
    GLImageBytes size = glImageBytes(format, type, width, height, depth, layout, true);
    uint8_t *room = replyRoom(c, size);
    if (!room)
      return send(call, fields, nullptr, 0);
    {
      PackState packed(gl, layout);
      gl.glGetTexImage(target, level, format, type, room);
    }
    put(fields, x::GetTexImageReply::width, width);
    put(fields, x::GetTexImageReply::height, height);
    put(fields, x::GetTexImageReply::depth, depth);
    return send(call, fields, room, size.whole);
  }
  case x::GetPolygonStipple::opcode: {
    layout.lsbFirst = call.request[x::GetPolygonStipple::lsbFirst];
    constexpr int32_t stippleSide = 32;
    GLImageBytes size =
        glImageBytes(GL_COLOR_INDEX, GL_BITMAP, stippleSide, stippleSide, 1, layout, false);
    uint8_t *room = replyRoom(c, size);
    if (!room)
      return send(call, fields, nullptr, 0);
    {
      PackState packed(gl, layout);
      gl.glGetPolygonStipple(room);
    }
    return send(call, fields, room, size.whole);
  }
  case x::GetColorTable::opcode:
  case x::GetConvolutionFilter::opcode:
  case x::GetSeparableFilter::opcode:
  case x::GetHistogram::opcode:
  case x::GetMinmax::opcode: {
    static_assert(x::GetColorTable::format == x::GetConvolutionFilter::format &&
                      x::GetColorTable::format == x::GetSeparableFilter::format &&
                      x::GetColorTable::format == x::GetHistogram::format &&
                      x::GetColorTable::format == x::GetMinmax::format &&
                      x::GetColorTable::type == x::GetMinmax::type &&
                      x::GetColorTable::type == x::GetHistogram::type &&
                      x::GetColorTable::type == x::GetSeparableFilter::type &&
                      x::GetColorTable::type == x::GetConvolutionFilter::type &&
                      x::GetColorTable::swapBytes == x::GetMinmax::swapBytes &&
                      x::GetColorTable::swapBytes == x::GetHistogram::swapBytes &&
                      x::GetColorTable::swapBytes == x::GetSeparableFilter::swapBytes &&
                      x::GetColorTable::swapBytes == x::GetConvolutionFilter::swapBytes &&
                      x::GetHistogram::reset == x::GetMinmax::reset,
                  "the table and filter queries lie alike");
    namespace r = x::GetColorTable;
    GLenum target = u32(call, r::target), format = u32(call, r::format), type = u32(call, r::type);
    layout.swapBytes = call.request[r::swapBytes];
    GLint width = 0, height = 1;
    bool reset = call.request[x::GetHistogram::reset] != 0;
    if (minor == x::GetColorTable::opcode) {
      gl.glGetColorTableParameteriv(target, GL_COLOR_TABLE_WIDTH, &width);
    } else if (minor == x::GetHistogram::opcode) {
      gl.glGetHistogramParameteriv(target, GL_HISTOGRAM_WIDTH, &width);
    } else if (minor == x::GetMinmax::opcode) {
      width = 2; // the minimum and the maximum
    } else {
      gl.glGetConvolutionParameteriv(target, GL_CONVOLUTION_WIDTH, &width);
      gl.glGetConvolutionParameteriv(target, GL_CONVOLUTION_HEIGHT, &height);
    }
    bool separable = minor == x::GetSeparableFilter::opcode;
    GLImageBytes size = glImageBytes(format, type, width, separable ? 1 : height, 1, layout, false);
    GLImageBytes column = glImageBytes(format, type, height, 1, 1, layout, false);
    uint64_t rowBytes = size.whole;
    if (separable) {
      size.valid = size.valid && column.valid;
      size.whole += column.whole;
    }
    uint8_t *room = replyRoom(c, size);
    if (!room)
      return send(call, fields, nullptr, 0);
    {
      PackState packed(gl, layout);
      switch (minor) {
      case x::GetColorTable::opcode:
        gl.glGetColorTable(target, format, type, room);
        break;
      case x::GetHistogram::opcode:
        gl.glGetHistogram(target, reset, format, type, room);
        break;
      case x::GetMinmax::opcode:
        gl.glGetMinmax(target, reset, format, type, room);
        break;
      case x::GetConvolutionFilter::opcode:
        gl.glGetConvolutionFilter(target, format, type, room);
        break;
      default:
        gl.glGetSeparableFilter(target, format, type, room, room + rowBytes, nullptr);
      }
    }
    static_assert(x::GetColorTableReply::width == x::GetConvolutionFilterReply::width &&
                      x::GetColorTableReply::width == x::GetHistogramReply::width &&
                      x::GetColorTableReply::width == x::GetSeparableFilterReply::rowW &&
                      x::GetConvolutionFilterReply::height == x::GetSeparableFilterReply::colH,
                  "the sizes lie alike");
    if (minor != x::GetMinmax::opcode)
      put(fields, x::GetColorTableReply::width, width);
    if (minor == x::GetConvolutionFilter::opcode || separable)
      put(fields, x::GetConvolutionFilterReply::height, height);
    return send(call, fields, room, size.whole);
  }
  default: { // GetCompressedTexImage
    namespace r = x::GetCompressedTexImageARB;
    GLenum target = u32(call, r::target);
    GLint level = i32(call, r::level);
    GLint bytes = levelValue(gl, target, level, GL_TEXTURE_COMPRESSED_IMAGE_SIZE);
    GLint compressed = levelValue(gl, target, level, GL_TEXTURE_COMPRESSED);
    GLImageBytes size;
    size.valid = bytes >= 0 && uint64_t(bytes) <= glMaxImageBytes;
    size.whole = size.extent = compressed && size.valid ? uint64_t(bytes) : 0;
    uint8_t *room = size.whole ? replyRoom(c, size) : nullptr;
    if (!room)
      return send(call, fields, nullptr, 0);
    {
      PackState packed(gl, layout);
      gl.glGetCompressedTexImageARB(target, level, room);
    }
    put(fields, x::GetCompressedTexImageARBReply::sizeField, bytes);
    return send(call, fields, room, size.whole);
  }
  }
}
