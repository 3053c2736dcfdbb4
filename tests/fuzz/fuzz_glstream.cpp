// The GL command streams of GLX Render and RenderLarge on their own: the
// input is taken as render commands (small and large, in either byte
// order) and as a sequence of RenderLarge pieces. Every walk and
// conversion runs over an exact-size copy, so the sanitizer sees any read
// or write past the data; a collected command is cut again for a head, and
// every command walked goes through the renderer's decoder, whose image,
// list and data commands reach fakes that read what GL would read from
// the pointers they get, under the unpack state the decoder set.
#include "Base/logging.h"
#include "Proxy/wire/glcommands.h"
#include "Proxy/wire/glstream.h"
#include "Xext/glentrypoints.h"
#include "Xext/glxdecode.h"
#include "Xext/glxpixels.h"
#include "Xext/glxrender.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

namespace {

uint8_t *discard(Word, uint8_t, uint8_t, uint32_t length) {
  static std::vector<uint8_t> room;
  room.assign(length, 0);
  return room.data();
}

// ---- Fakes that read like GL ----

GLPixelLayout unpack;
volatile uint8_t sink;

void touch(const void *p, uint64_t bytes) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  for (uint64_t i = 0; p && i < bytes; ++i)
    sink = b[i];
}

void storePixels(GLenum name, GLint v) {
  switch (name) {
  case GL_UNPACK_ROW_LENGTH:
    unpack.rowLength = v;
    break;
  case GL_UNPACK_IMAGE_HEIGHT:
    unpack.imageHeight = v;
    break;
  case GL_UNPACK_SKIP_ROWS:
    unpack.skipRows = v;
    break;
  case GL_UNPACK_SKIP_PIXELS:
    unpack.skipPixels = v;
    break;
  case GL_UNPACK_SKIP_IMAGES:
    unpack.skipImages = v;
    break;
  case GL_UNPACK_ALIGNMENT:
    unpack.alignment = v;
    break;
  default:
    break;
  }
}

void readImage(GLenum format, GLenum type, GLsizei w, GLsizei h, GLsizei d, bool volume,
               const void *p) {
  GLImageBytes b = glImageBytes(format, type, w, h, d, unpack, volume);
  if (b.valid)
    touch(p, b.extent);
}

void readingFakes(GLEntryPoints &t) {
  t.glPixelStorei = storePixels;
  t.glTexImage1D = [](GLenum, GLint, GLint, GLsizei w, GLint, GLenum f, GLenum ty,
                      const void *p) { readImage(f, ty, w, 1, 1, false, p); };
  t.glTexImage2D = [](GLenum, GLint, GLint, GLsizei w, GLsizei h, GLint, GLenum f, GLenum ty,
                      const void *p) { readImage(f, ty, w, h, 1, false, p); };
  t.glTexImage3D = [](GLenum, GLint, GLint, GLsizei w, GLsizei h, GLsizei d, GLint, GLenum f,
                      GLenum ty, const void *p) { readImage(f, ty, w, h, d, true, p); };
  t.glTexSubImage2D = [](GLenum, GLint, GLint, GLint, GLsizei w, GLsizei h, GLenum f, GLenum ty,
                         const void *p) { readImage(f, ty, w, h, 1, false, p); };
  t.glTexSubImage3D = [](GLenum, GLint, GLint, GLint, GLint, GLsizei w, GLsizei h, GLsizei d,
                         GLenum f, GLenum ty, const void *p) { readImage(f, ty, w, h, d, true, p); };
  t.glDrawPixels = [](GLsizei w, GLsizei h, GLenum f, GLenum ty, const void *p) {
    readImage(f, ty, w, h, 1, false, p);
  };
  t.glBitmap = [](GLsizei w, GLsizei h, GLfloat, GLfloat, GLfloat, GLfloat, const GLubyte *p) {
    readImage(GL_COLOR_INDEX, GL_BITMAP, w, h, 1, false, p);
  };
  t.glPolygonStipple = [](const GLubyte *p) {
    readImage(GL_COLOR_INDEX, GL_BITMAP, 32, 32, 1, false, p);
  };
  t.glSeparableFilter2D = [](GLenum, GLenum, GLsizei w, GLsizei h, GLenum f, GLenum ty,
                             const void *row, const void *column) {
    readImage(f, ty, w, 1, 1, false, row);
    readImage(f, ty, h, 1, 1, false, column);
  };
  t.glUniform4fv = [](GLint, GLsizei n, const GLfloat *p) { touch(p, uint64_t(n) * 16); };
  t.glUniformMatrix4fv = [](GLint, GLsizei n, GLboolean, const GLfloat *p) {
    touch(p, uint64_t(n) * 64);
  };
  t.glCompressedTexImage2DARB = [](GLenum, GLint, GLenum, GLsizei, GLsizei, GLint, GLsizei n,
                                   const void *p) { touch(p, uint64_t(n)); };
  t.glBufferData = [](GLenum, GLsizeiptr n, const void *p, GLenum) { touch(p, uint64_t(n)); };
  t.glBufferSubData = [](GLenum, GLintptr, GLsizeiptr n, const void *p) { touch(p, uint64_t(n)); };
  // Outside glBegin, with units and attributes to walk, no buffers: the
  // array commands get past their gates into their payloads.
  t.glGetIntegerv = [](GLenum name, GLint *v) {
    if (name == GL_VIEWPORT)
      v[1] = v[2] = v[3] = 64;
    *v = name == GL_MAX_TEXTURE_COORDS || name == GL_MAX_VERTEX_ATTRIBS ? 8
         : name == GL_CLIENT_ACTIVE_TEXTURE                            ? GL_TEXTURE0
                                                                       : 0;
  };
  t.glMap1f = [](GLenum, GLfloat, GLfloat, GLint stride, GLint order, const GLfloat *p) {
    touch(p, uint64_t(order > 0 ? order : 0) * uint64_t(stride > 0 ? stride : 0) * 4);
  };
  t.glMap2d = [](GLenum, GLdouble, GLdouble, GLint, GLint uorder, GLdouble, GLdouble,
                 GLint vstride, GLint vorder, const GLdouble *p) {
    if (uorder > 0 && vorder > 0 && vstride > 0)
      touch(p, uint64_t(uorder) * uint64_t(vorder) * uint64_t(vstride) * 8);
  };
}

void walkAndConvert(std::vector<uint8_t> bytes, bool large) {
  for (bool incoming : {true, false}) {
    if (large)
      glSwapLargeCommands(bytes.data(), bytes.size(), incoming);
    else
      glSwapSmallCommands(bytes.data(), bytes.size(), incoming);
  }
  // The renderer's decoder over each command, on an exact-size copy of its
  // payload, calling the stubs of an entry-point table.
  static GLEntryPoints *gl = [] {
    static GLEntryPoints table;
    stubGLEntryPoints(&table);
    readingFakes(table);
    return &table;
  }();
  GLCommandWalk walk{large, bytes.data(), bytes.data() + bytes.size()};
  GLCommand command;
  while (walk.next(command)) {
    if (large)
      glLargeCommandFirstPart(command.payload - glcmd::largeHeader,
                              command.payloadLength + glcmd::largeHeader);
    std::vector<uint8_t> payload(command.payload, command.payload + command.payloadLength);
    static uint64_t epoch;
    static GLDrawState draw;
    GLArrayScope arrays{&epoch, &draw};
    glDecodeRenderCommand(*gl, command.opcode, payload.data(), command.payloadLength, nullptr,
                          &arrays);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = [] {
    logHook = [](LogType *, const char *, int, const char *) {};
    return true;
  }();
  (void)quiet;
  FuzzedDataProvider input(data, size);
  bool swapped = input.ConsumeBool();
  std::vector<uint8_t> stream = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 8192));
  walkAndConvert(stream, false);
  walkAndConvert(stream, true);
  // RenderLarge pieces, their numbers and counts from the input.
  GLXLargeCollection collection{};
  while (input.remaining_bytes()) {
    uint16_t number = input.ConsumeIntegral<uint16_t>() % 8;
    uint16_t count = input.ConsumeIntegral<uint16_t>() % 8;
    std::vector<uint8_t> piece = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 2048));
    uint8_t padding[3] = {};
    GLXPieceResult r = addGLXLargePiece(collection, 1, number, count, piece.data(),
                                        static_cast<uint32_t>(piece.size()), padding, 3, swapped);
    if (r == GLXPieceResult::complete) {
      std::vector<uint8_t> whole(collection.data.data, collection.data.data + collection.data.used);
      if (swapped)
        glSwapLargeCommands(whole.data(), whole.size(), true);
      sendGLXRenderCommands({discard, 0}, 150, 2, whole.data(), static_cast<uint32_t>(whole.size()), true);
      freeGLXLargeCollection(collection);
    }
  }
  freeGLXLargeCollection(collection);
  return 0;
}
