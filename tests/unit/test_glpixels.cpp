// Image sizes under pixel-store layouts, worked out by hand from how GL
// walks an image (rows of row length or width groups, padded to the
// alignment; skipped pixels, rows and images in front), and the decoder's
// tails: images, lists and data blocks proven inside exact-size payloads
// under the sanitizer, where the fakes below read every byte GL would.
#include <gtest/gtest.h>

#include "Proxy/wire/glcommandrows.h"
#include "Xext/glentrypoints.h"
#include "Xext/glxdecode.h"
#include "tests/unit/glpayload.h"
#include "Xext/glxpixels.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

TEST(GLPixels, ImageBytesFollowTheLayout) {
  struct Case {
    const char *what;
    GLenum format, type;
    int32_t width, height, depth;
    GLPixelLayout layout;
    bool volume, valid;
    uint64_t extent, whole;
  } cases[] = {
      // 3 RGB bytes x 3 = 9, rows of 12: the last row's padding is not read.
      {"rgb rows padded", GL_RGB, GL_UNSIGNED_BYTE, 3, 2, 1, {}, false, true, 21, 24},
      {"rgba float", GL_RGBA, GL_FLOAT, 2, 2, 1, {}, false, true, 64, 64},
      {"packed", GL_RGB, GL_UNSIGNED_SHORT_5_6_5, 3, 1, 1, {}, false, true, 6, 8},
      // Row length 5, 2 pixels and 1 row skipped, alignment 1.
      {"skips", GL_LUMINANCE, GL_UNSIGNED_BYTE, 3, 2, 1, {0, 0, 5, 0, 1, 2, 0, 1}, false, true,
       2 * 5 + 5, 15},
      // Pixels skipped past the row length still end where GL stops.
      {"skip past row", GL_LUMINANCE, GL_UNSIGNED_BYTE, 3, 1, 1, {0, 0, 2, 0, 0, 4, 0, 1}, false,
       true, 7, 7},
      // Bitmaps: 10 bits need 2 bytes, rows of 4.
      {"bitmap", GL_COLOR_INDEX, GL_BITMAP, 10, 2, 1, {}, false, true, 6, 8},
      {"bitmap skip bits", GL_COLOR_INDEX, GL_BITMAP, 8, 1, 1, {0, 0, 0, 0, 0, 3, 0, 1}, false,
       true, 2, 2},
      {"stipple", GL_COLOR_INDEX, GL_BITMAP, 32, 32, 1, {}, false, true, 128, 128},
      // A volume: images of 4 rows of 5, one image and one row skipped.
      {"volume", GL_LUMINANCE, GL_UNSIGNED_BYTE, 3, 2, 2, {0, 0, 5, 4, 1, 0, 1, 1}, true, true,
       2 * 20 + 2 * 5 + 3, 60},
      // Image height and skipped images mean nothing to a flat image.
      {"flat ignores images", GL_LUMINANCE, GL_UNSIGNED_BYTE, 3, 2, 5, {0, 0, 0, 9, 0, 0, 3, 1},
       false, true, 6, 6},
      {"empty", GL_RGBA, GL_UNSIGNED_BYTE, 0, 7, 1, {}, false, true, 0, 0},
      // What a client may send and nobody may divide by or wrap.
      {"alignment 3", GL_RGBA, GL_UNSIGNED_BYTE, 1, 1, 1, {0, 0, 0, 0, 0, 0, 0, 3}, false, false,
       0, 0},
      {"alignment 0", GL_RGBA, GL_UNSIGNED_BYTE, 1, 1, 1, {0, 0, 0, 0, 0, 0, 0, 0}, false, false,
       0, 0},
      {"negative skip", GL_RGBA, GL_UNSIGNED_BYTE, 1, 1, 1, {0, 0, 0, 0, -1, 0, 0, 4}, false,
       false, 0, 0},
      {"negative width", GL_RGBA, GL_UNSIGNED_BYTE, -1, 1, 1, {}, false, false, 0, 0},
      {"unknown format", 0x1234, GL_UNSIGNED_BYTE, 1, 1, 1, {}, false, false, 0, 0},
      {"unknown type", GL_RGBA, 0x1234, 1, 1, 1, {}, false, false, 0, 0},
      {"bitmap of rgba", GL_RGBA, GL_BITMAP, 8, 8, 1, {}, false, false, 0, 0},
      {"beyond the limit", GL_RGBA, GL_FLOAT, 65536, 65536, 65536, {}, true, false, 0, 0},
      {"huge skips", GL_RGBA, GL_FLOAT, 1, 1, 1, {0, 0, 0x7fffffff, 0x7fffffff, 0x7fffffff, 0, 0x7fffffff, 8},
       true, false, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    GLImageBytes b = glImageBytes(c.format, c.type, c.width, c.height, c.depth, c.layout, c.volume);
    EXPECT_EQ(b.valid, c.valid);
    EXPECT_EQ(b.extent, c.extent);
    EXPECT_EQ(b.whole, c.whole);
  }
}

// ---- The decoder's tails ----

std::string recorded;
uint64_t touched; // bytes read by the last fake

void note(const std::string &s) { recorded += s; }

// Reads every byte GL would, for the sanitizer to see.
void touch(const void *p, uint64_t bytes) {
  const volatile uint8_t *b = static_cast<const uint8_t *>(p);
  unsigned sum = 0;
  for (uint64_t i = 0; i < bytes; ++i)
    sum += b[i];
  (void)sum;
  touched = bytes;
}

// The bytes an RGBA, unsigned-byte image of these sizes takes with
// alignment 1 and no skips: what the fakes read.
uint64_t rgba(int w, int h = 1, int d = 1) { return uint64_t(w) * h * d * 4; }

struct Fakes {
  GLEntryPoints gl;
  Fakes() {
    stubGLEntryPoints(&gl);
    gl.glPixelStorei = [](GLenum name, GLint v) {
      note("store " + std::to_string(name - GL_UNPACK_SWAP_BYTES) + "=" + std::to_string(v) + ";");
    };
    gl.glTexImage2D = [](GLenum, GLint, GLint, GLsizei w, GLsizei h, GLint, GLenum, GLenum,
                         const void *p) {
      if (p)
        touch(p, rgba(w, h));
      note(p ? "TexImage2D" : "TexImage2D null");
    };
    gl.glTexImage1D = [](GLenum, GLint, GLint, GLsizei w, GLint, GLenum, GLenum, const void *p) {
      if (p)
        touch(p, rgba(w));
      note("TexImage1D");
    };
    gl.glTexImage3D = [](GLenum, GLint, GLint, GLsizei w, GLsizei h, GLsizei d, GLint, GLenum,
                         GLenum, const void *p) {
      if (p)
        touch(p, rgba(w, h, d));
      note(p ? "TexImage3D" : "TexImage3D null");
    };
    gl.glTexSubImage1D = [](GLenum, GLint, GLint, GLsizei w, GLenum, GLenum, const void *p) {
      touch(p, rgba(w));
      note("TexSubImage1D");
    };
    gl.glTexSubImage2D = [](GLenum, GLint, GLint, GLint, GLsizei w, GLsizei h, GLenum, GLenum,
                            const void *p) {
      touch(p, rgba(w, h));
      note("TexSubImage2D");
    };
    gl.glTexSubImage3D = [](GLenum, GLint, GLint, GLint, GLint, GLsizei w, GLsizei h, GLsizei d,
                            GLenum, GLenum, const void *p) {
      touch(p, rgba(w, h, d));
      note("TexSubImage3D");
    };
    gl.glDrawPixels = [](GLsizei w, GLsizei h, GLenum, GLenum, const void *p) {
      touch(p, rgba(w, h));
      note("DrawPixels");
    };
    gl.glColorTable = [](GLenum, GLenum, GLsizei w, GLenum, GLenum, const void *p) {
      touch(p, rgba(w));
      note("ColorTable");
    };
    gl.glColorSubTable = [](GLenum, GLsizei, GLsizei w, GLenum, GLenum, const void *p) {
      touch(p, rgba(w));
      note("ColorSubTable");
    };
    gl.glConvolutionFilter1D = [](GLenum, GLenum, GLsizei w, GLenum, GLenum, const void *p) {
      touch(p, rgba(w));
      note("ConvolutionFilter1D");
    };
    gl.glConvolutionFilter2D = [](GLenum, GLenum, GLsizei w, GLsizei h, GLenum, GLenum,
                                  const void *p) {
      touch(p, rgba(w, h));
      note("ConvolutionFilter2D");
    };
    gl.glSeparableFilter2D = [](GLenum, GLenum, GLsizei w, GLsizei h, GLenum, GLenum,
                                const void *row, const void *column) {
      touch(row, rgba(w));
      touch(column, rgba(h));
      note("SeparableFilter2D");
    };
    gl.glBitmap = [](GLsizei w, GLsizei h, GLfloat, GLfloat, GLfloat, GLfloat, const GLubyte *p) {
      touch(p, uint64_t(h) * ((w + 7) / 8));
      note("Bitmap");
    };
    gl.glPolygonStipple = [](const GLubyte *p) {
      touch(p, 128);
      note("PolygonStipple");
    };
    gl.glCallLists = [](GLsizei n, GLenum type, const void *p) {
      touch(p, uint64_t(n) * (type == GL_UNSIGNED_SHORT ? 2 : type == GL_3_BYTES ? 3 : 4));
      note("CallLists " + std::to_string(n));
    };
    gl.glUniform4fv = [](GLint, GLsizei n, const GLfloat *p) {
      touch(p, uint64_t(n) * 16);
      note("Uniform4fv " + std::to_string(n));
    };
    gl.glUniformMatrix4fv = [](GLint, GLsizei n, GLboolean, const GLfloat *p) {
      touch(p, uint64_t(n) * 64);
      note("UniformMatrix4fv " + std::to_string(n));
    };
    gl.glPixelMapusv = [](GLenum, GLsizei n, const GLushort *p) {
      touch(p, uint64_t(n) * 2);
      note("PixelMapusv " + std::to_string(n));
    };
    gl.glCompressedTexImage2DARB = [](GLenum, GLint, GLenum, GLsizei, GLsizei, GLint, GLsizei n,
                                      const void *p) {
      touch(p, uint64_t(n));
      note("CompressedTexImage2D " + std::to_string(n));
    };
    gl.glProgramStringARB = [](GLenum, GLenum, GLsizei n, const void *p) {
      touch(p, uint64_t(n));
      note("ProgramString " + std::to_string(n));
    };
    gl.glPrioritizeTextures = [](GLsizei n, const GLuint *names, const GLfloat *priorities) {
      touch(names, uint64_t(n) * 4);
      touch(priorities, uint64_t(n) * 4);
      note("PrioritizeTextures " + std::to_string(names[n - 1]) + " " +
           std::to_string(int(priorities[n - 1] * 10)));
    };
    gl.glBufferData = [](GLenum, GLsizeiptr n, const void *p, GLenum) {
      if (p)
        touch(p, uint64_t(n));
      note(std::string("BufferData ") + std::to_string(n) + (p ? "" : " null"));
    };
    gl.glBufferSubData = [](GLenum, GLintptr offset, GLsizeiptr n, const void *p) {
      touch(p, uint64_t(n));
      note("BufferSubData " + std::to_string(offset) + " " + std::to_string(n));
    };
    gl.glMap1f = [](GLenum, GLfloat u1, GLfloat u2, GLint stride, GLint order, const GLfloat *p) {
      touch(p, uint64_t(order) * stride * 4);
      note("Map1f " + std::to_string(int(u1)) + " " + std::to_string(int(u2)) + " stride " +
           std::to_string(stride) + " order " + std::to_string(order));
    };
    gl.glMap2d = [](GLenum, GLdouble, GLdouble, GLint ustride, GLint uorder, GLdouble, GLdouble,
                    GLint vstride, GLint vorder, const GLdouble *p) {
      touch(p, uint64_t(uorder) * vorder * vstride * 8);
      note("Map2d " + std::to_string(ustride) + " " + std::to_string(vstride));
    };
    gl.glMap1d = [](GLenum, GLdouble, GLdouble, GLint stride, GLint order, const GLdouble *p) {
      touch(p, uint64_t(order) * stride * 8);
      note("Map1d stride " + std::to_string(stride));
    };
  }
};

// A 20-byte header with alignment 1 (or a 36-byte one).
Payload header(bool volume = false) {
  Payload p;
  p.at<int32_t>(volume ? 32 : 16, 1);
  p.bytes.resize(volume ? 36 : 20);
  return p;
}

struct TailCase {
  const char *what;
  uint16_t opcode;
  Payload payload; // whole: exactly what GL reads, nothing more
  const char *expected;
  uint64_t reads; // what GL reads: the last bytes of the payload
};

std::vector<TailCase> tailCases() {
  using namespace std::string_literals;
  const uint32_t RGBA = GL_RGBA, UB = GL_UNSIGNED_BYTE;
  std::vector<TailCase> cases;
  auto add = [&](const char *what, const char *entry, Payload p, const char *expected,
                 uint64_t reads) {
    uint16_t op = 0;
    for (const GLRenderCommand &r : glrows::glRenderCommandRows)
      if (std::string(r.entryPoint) == entry && !r.label)
        op = r.opcode;
    cases.push_back({what, op, std::move(p), expected, reads});
  };
  add("TexImage1D", "glTexImage1D", header().at(32, 5).at(44, RGBA).at(48, UB).grow(rgba(5)),
      "TexImage1D", rgba(5));
  add("TexImage2D", "glTexImage2D",
      header().at(32, 4).at(36, 3).at(44, RGBA).at(48, UB).grow(rgba(4, 3)), "TexImage2D",
      rgba(4, 3));
  add("TexImage3D", "glTexImage3D",
      header(true).at(48, 2).at(52, 3).at(56, 2).at(68, RGBA).at(72, UB).at(76, 0).grow(rgba(2, 3, 2)),
      "TexImage3D", rgba(2, 3, 2));
  add("TexSubImage1D", "glTexSubImage1D", header().at(36, 3).at(44, RGBA).at(48, UB).grow(4 + rgba(3)),
      "TexSubImage1D", rgba(3));
  add("TexSubImage2D", "glTexSubImage2D",
      header().at(36, 2).at(40, 2).at(44, RGBA).at(48, UB).grow(4 + rgba(2, 2)), "TexSubImage2D",
      rgba(2, 2));
  add("TexSubImage3D", "glTexSubImage3D",
      header(true).at(60, 2).at(64, 1).at(68, 3).at(76, RGBA).at(80, UB).grow(4 + rgba(2, 1, 3)),
      "TexSubImage3D", rgba(2, 1, 3));
  add("DrawPixels", "glDrawPixels", header().at(20, 3).at(24, 2).at(28, RGBA).at(32, UB).grow(rgba(3, 2)),
      "DrawPixels", rgba(3, 2));
  add("ColorTable", "glColorTable", header().at(28, 7).at(32, RGBA).at(36, UB).grow(rgba(7)),
      "ColorTable", rgba(7));
  add("ColorSubTable", "glColorSubTable", header().at(28, 6).at(32, RGBA).at(36, UB).grow(rgba(6)),
      "ColorSubTable", rgba(6));
  add("ConvolutionFilter1D", "glConvolutionFilter1D",
      header().at(28, 3).at(36, RGBA).at(40, UB).grow(rgba(3)), "ConvolutionFilter1D", rgba(3));
  add("ConvolutionFilter2D", "glConvolutionFilter2D",
      header().at(28, 3).at(32, 3).at(36, RGBA).at(40, UB).grow(rgba(3, 3)), "ConvolutionFilter2D",
      rgba(3, 3));
  // 9 bits a row: 2 bytes, 3 rows.
  add("Bitmap", "glBitmap", header().at(20, 9).at(24, 3).grow(16 + 6), "Bitmap", 6);
  add("PolygonStipple", "glPolygonStipple", header().grow(128), "PolygonStipple", 128);
  // Row filter of 3 RGBA pixels at 44, the column filter of 2 right behind.
  add("SeparableFilter2D", "glSeparableFilter2D",
      header().at(28, 3).at(32, 2).at(36, RGBA).at(40, UB).grow(rgba(3) + rgba(2)),
      "SeparableFilter2D", rgba(2));
  add("CallLists", "glCallLists", Payload().at(0, 3).at(4, GL_UNSIGNED_SHORT).grow(6),
      "CallLists 3", 6);
  add("CallLists 3 bytes", "glCallLists", Payload().at(0, 2).at(4, GL_3_BYTES).grow(6),
      "CallLists 2", 6);
  add("Uniform4fv", "glUniform4fv", Payload().at(0, 1).at(4, 2).grow(32), "Uniform4fv 2", 32);
  add("UniformMatrix4fv", "glUniformMatrix4fv", Payload().at(0, 1).at(4, 2).at<uint8_t>(8, 0).grow(3 + 128),
      "UniformMatrix4fv 2", 128);
  add("PixelMapusv", "glPixelMapusv", Payload().at(0, GL_PIXEL_MAP_I_TO_R).at(4, 3).grow(6),
      "PixelMapusv 3", 6);
  add("CompressedTexImage2D", "glCompressedTexImage2DARB", Payload().at(24, 10).grow(10),
      "CompressedTexImage2D 10", 10);
  // Two names, then their two priorities.
  add("PrioritizeTextures", "glPrioritizeTextures",
      Payload().at(0, 2).at(4, 5u).at(8, 6u).at(12, 0.5f).at(16, 0.7f), "PrioritizeTextures 6 7",
      8);
  add("ProgramString", "glProgramStringARB", Payload().at(8, 5).grow(5), "ProgramString 5", 5);
  add("BufferData", "glBufferData", Payload().at<int64_t>(0, 12).at(8, GL_ARRAY_BUFFER).at(16, 0).grow(12),
      "BufferData 12", 12);
  add("BufferSubData", "glBufferSubData",
      Payload().at<int64_t>(0, 4).at<int64_t>(8, 9).at(16, GL_ARRAY_BUFFER).grow(9),
      "BufferSubData 4 9", 9);
  // Four points of three floats: stride 3.
  add("Map1f", "glMap1f", Payload().at(0, GL_MAP1_VERTEX_3).at(4, 1.0f).at(8, 2.0f).at(12, 4).grow(48),
      "Map1f 1 2 stride 3 order 4", 48);
  // 2 x 3 points of 4 doubles: ustride 12, vstride 4.
  add("Map2d", "glMap2d", Payload().at(32, GL_MAP2_COLOR_4).at(36, 2).at(40, 3).grow(2 * 3 * 4 * 8),
      "Map2d 12 4", 2 * 3 * 4 * 8);
  return cases;
}

// Each tail whole is handed to GL, which reads every byte of it and no
// more; any byte short, it is skipped. Exact-size buffers under the
// sanitizer catch any read beyond.
TEST(GLDecodeTails, ProvenWholeCalledCutShortSkipped) {
  Fakes f;
  for (const TailCase &c : tailCases()) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(c.opcode, 0);
    // Whole, then cut by every length short of taking the whole tail away
    // (a texture without any image is made empty, below).
    for (uint32_t cut = 0; cut < c.reads; ++cut) {
      uint32_t length = static_cast<uint32_t>(c.payload.bytes.size()) - cut;
      auto bytes = std::make_unique<uint8_t[]>(length);
      std::memcpy(bytes.get(), c.payload.bytes.data(), length);
      recorded.clear();
      touched = 0;
      GLDecodeResult r = glDecodeRenderCommand(f.gl, c.opcode, bytes.get(), length);
      if (!cut) {
        EXPECT_EQ(r, GLDecodeResult::called);
        EXPECT_NE(recorded.find(c.expected), std::string::npos) << recorded;
        EXPECT_EQ(touched, c.reads);
      } else {
        EXPECT_EQ(r, GLDecodeResult::truncated) << cut;
        EXPECT_EQ(recorded.find(c.expected), std::string::npos) << recorded;
      }
    }
  }
}

// Counts and sizes that no payload holds: skipped, never handed on.
TEST(GLDecodeTails, WildCountsAreSkipped) {
  Fakes f;
  struct Case {
    const char *what, *entry;
    Payload payload;
  } cases[] = {
      {"negative list count", "glCallLists", Payload().at(0, -1).at(4, GL_UNSIGNED_BYTE).grow(8)},
      {"huge list count", "glCallLists", Payload().at(0, 0x7fffffff).at(4, GL_INT).grow(8)},
      {"unknown list type", "glCallLists", Payload().at(0, 1).at(4, 0x1234).grow(8)},
      {"negative uniform count", "glUniform4fv", Payload().at(0, 1).at(4, -2).grow(32)},
      {"negative compressed size", "glCompressedTexImage2DARB", Payload().at(24, -10).grow(10)},
      {"negative buffer size", "glBufferData", Payload().at<int64_t>(0, -1).grow(16)},
      {"huge buffer size", "glBufferData", Payload().at<int64_t>(0, int64_t{1} << 40).at(16, 1).grow(4)},
      {"buffer offset past the data", "glBufferSubData", Payload().at<int64_t>(8, 100).grow(8)},
      {"image wider than the payload", "glTexImage2D",
       header().at(32, 0x10000).at(36, 0x10000).at(44, GL_RGBA).at(48, GL_FLOAT).grow(64)},
      {"alignment 3", "glDrawPixels",
       header().at(16, 3).at(20, 1).at(24, 1).at(28, GL_RGBA).at(32, GL_UNSIGNED_BYTE).grow(4)},
      {"map order huge", "glMap1f", Payload().at(0, GL_MAP1_VERTEX_3).at(12, 0x10000000).grow(48)},
      // Attributes past the 16 a GL library keeps.
      {"attribute index past the table", "glVertexAttribs1svNV", Payload().at(0, 40u).at(4, 1).grow(4)},
      {"attributes running past the table", "glVertexAttribs4fvNV",
       Payload().at(0, 10u).at(4, 7).grow(7 * 16)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const GLRenderCommand *row = nullptr;
    for (const GLRenderCommand &r : glrows::glRenderCommandRows)
      if (std::string(r.entryPoint) == c.entry && !r.label)
        row = &r;
    ASSERT_NE(row, nullptr);
    auto bytes = std::make_unique<uint8_t[]>(c.payload.bytes.size());
    std::memcpy(bytes.get(), c.payload.bytes.data(), c.payload.bytes.size());
    touched = 0;
    GLDecodeResult r = glDecodeRenderCommand(f.gl, row->opcode, bytes.get(),
                                             static_cast<uint32_t>(c.payload.bytes.size()));
    EXPECT_TRUE(r == GLDecodeResult::truncated || r == GLDecodeResult::refused)
        << glDecodeResultName(r);
    EXPECT_EQ(touched, 0u);
  }
}

// The header's values go to GL's unpack state before the image does:
// volumes with their image height and skipped images, bitmaps without
// their swap byte; a texture sent without its image is made empty.
TEST(GLDecodeTails, HeadersBecomeTheUnpackState) {
  Fakes f;
  auto run = [&](const char *entry, Payload p) {
    uint16_t op = 0;
    for (const GLRenderCommand &r : glrows::glRenderCommandRows)
      if (std::string(r.entryPoint) == entry && !r.label)
        op = r.opcode;
    recorded.clear();
    GLDecodeResult r =
        glDecodeRenderCommand(f.gl, op, p.bytes.data(), static_cast<uint32_t>(p.bytes.size()));
    EXPECT_EQ(r, GLDecodeResult::called) << entry;
    return recorded;
  };
  // Swap bytes 1, lsb first 0, row length 6, skip rows 1, skip pixels 2,
  // alignment 2; GL reads from the start of the image (its skips inside it).
  Payload drawn = Payload().at<uint8_t>(0, 1).at(4, 6).at(8, 1).at(12, 2).at(16, 2);
  drawn.at(20, 2).at(24, 2).at(28, GL_LUMINANCE).at(32, GL_UNSIGNED_BYTE).grow(2 * 6 + 4);
  EXPECT_EQ(run("glDrawPixels", drawn), "store 0=1;store 1=0;store 2=6;store 3=1;store 4=2;"
                                        "store 5=2;DrawPixels");
  Payload volume = header(true).at(4, 0).at(8, 5).at(16, 0).at(20, 1).at(28, 0);
  volume.at(48, 1).at(52, 1).at(56, 1).at(68, GL_RGBA).at(72, GL_UNSIGNED_BYTE).grow(5 * 4 + 4);
  std::string stored = run("glTexImage3D", volume);
  EXPECT_NE(stored.find("store " + std::to_string(GL_UNPACK_IMAGE_HEIGHT - GL_UNPACK_SWAP_BYTES) + "=5;"),
            std::string::npos) << stored;
  EXPECT_NE(stored.find("store " + std::to_string(GL_UNPACK_SKIP_IMAGES - GL_UNPACK_SWAP_BYTES) + "=1;"),
            std::string::npos) << stored;
  Payload bitmap = header().at<uint8_t>(0, 1).at(20, 8).at(24, 1).grow(24 + 1);
  EXPECT_EQ(run("glBitmap", bitmap).find("store 0="), std::string::npos);
  EXPECT_EQ(run("glTexImage2D", header().at(32, 64).at(36, 64).at(44, GL_RGBA).at(48, GL_UNSIGNED_BYTE))
                .substr(recorded.size() - std::strlen("TexImage2D null")),
            "TexImage2D null");
  Payload emptyVolume = header(true).at(48, 64).at(52, 64).at(56, 4).at(68, GL_RGBA).at(72, GL_UNSIGNED_BYTE).at(76, 1);
  std::string empty = run("glTexImage3D", emptyVolume);
  EXPECT_NE(empty.find("TexImage3D null"), std::string::npos) << empty;
  // A map of a target GL does not know still reaches GL, with stride 0.
  EXPECT_NE(run("glMap1d", Payload().at(16, 0x1234).at(20, 2).grow(0)).find("Map1d stride 0"),
            std::string::npos);
}

} // namespace
