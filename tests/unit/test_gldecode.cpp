// The renderer's decoder of GL render commands: arguments taken by the
// types of the entry points from where the command table puts them, and
// every row's payload cut short, in exact-size buffers under the sanitizer.
#include <gtest/gtest.h>

#include "Proxy/wire/glcommandrows.h"
#include "Xext/glentrypoints.h"
#include "Xext/glxdecode.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string recorded;

void note(const char *format, auto... values) {
  char line[200];
  std::snprintf(line, sizeof line, format, values...);
  recorded += line;
}

struct RecordingTable {
  GLEntryPoints gl;
  RecordingTable() {
    stubGLEntryPoints(&gl);
    gl.glColor3f = [](GLfloat r, GLfloat g, GLfloat b) { note("Color3f %g %g %g", r, g, b); };
    gl.glFrustum = [](GLdouble l, GLdouble r, GLdouble b, GLdouble t, GLdouble n, GLdouble f) {
      note("Frustum %g %g %g %g %g %g", l, r, b, t, n, f);
    };
    gl.glLightfv = [](GLenum light, GLenum name, const GLfloat *v) {
      note("Lightfv %x %x %g %g %g %g", light, name, v[0], v[1], v[2], v[3]);
    };
    gl.glRectsv = [](const GLshort *a, const GLshort *b) {
      note("Rectsv %d %d %d %d", a[0], a[1], b[0], b[1]);
    };
    gl.glColorMask = [](GLboolean r, GLboolean g, GLboolean b, GLboolean a) {
      note("ColorMask %u %u %u %u", r, g, b, a);
    };
    gl.glLineStipple = [](GLint factor, GLushort pattern) {
      note("LineStipple %d %x", factor, pattern);
    };
    gl.glVertex2s = [](GLshort x, GLshort y) { note("Vertex2s %d %d", x, y); };
    gl.glColor4ubv = [](const GLubyte *v) { note("Color4ubv %u %u %u %u", v[0], v[1], v[2], v[3]); };
    gl.glCallList = [](GLuint list) { note("CallList %u", list); };
  }
};

template <typename... T> std::vector<uint8_t> payload(T... values) {
  std::vector<uint8_t> bytes;
  (
      [&](auto v) {
        uint8_t b[sizeof v];
        std::memcpy(b, &v, sizeof v);
        bytes.insert(bytes.end(), b, b + sizeof v);
      }(values),
      ...);
  return bytes;
}

// Each argument kind, from a payload of its own, into the entry point's types.
TEST(GLDecode, ArgumentsReachTheEntryPointsAsTheirTypes) {
  RecordingTable t;
  struct Case {
    uint16_t opcode;
    std::vector<uint8_t> bytes;
    const char *expected;
  } cases[] = {
      {glRenderOpcode("glColor3f"), payload(0.5f, 1.0f, 0.25f), "Color3f 0.5 1 0.25"},
      {glRenderOpcode("glFrustum"), payload(-1.0, 1.0, -2.0, 2.0, 5.0, 60.0),
       "Frustum -1 1 -2 2 5 60"},
      // A parameter vector shorter than GL may read is padded with zeros.
      {glRenderOpcode("glLightfv"), payload(0x4000u, 0x1203u, 5.0f, 6.0f),
       "Lightfv 4000 1203 5 6 0 0"},
      {glRenderOpcode("glRectsv"), payload(int16_t{1}, int16_t{-2}, int16_t{3}, int16_t{4}),
       "Rectsv 1 -2 3 4"},
      {glRenderOpcode("glColorMask"), payload(uint8_t{1}, uint8_t{0}, uint8_t{1}, uint8_t{0}),
       "ColorMask 1 0 1 0"},
      {glRenderOpcode("glLineStipple"), payload(3, uint16_t{0xf0f0}, uint16_t{0}),
       "LineStipple 3 f0f0"},
      {glRenderOpcode("glVertex2s"), payload(int16_t{-7}, int16_t{9}), "Vertex2s -7 9"},
      {glRenderOpcode("glColor4ubv"), payload(uint8_t{1}, uint8_t{2}, uint8_t{3}, uint8_t{255}),
       "Color4ubv 1 2 3 255"},
      {glRenderOpcode("glCallList"), payload(42u), "CallList 42"},
  };
  for (const Case &c : cases) {
    recorded.clear();
    EXPECT_EQ(glDecodeRenderCommand(t.gl, c.opcode, c.bytes.data(),
                                    static_cast<uint32_t>(c.bytes.size())),
              GLDecodeResult::called)
        << c.expected;
    EXPECT_EQ(recorded, c.expected);
  }
}

// Every row, its payload cut at every length below its fixed part and a
// little beyond, each in a buffer of exactly that size: a command is called
// only when its fixed part is whole, and no read leaves the buffer.
TEST(GLDecode, EveryRowCutShortIsSkipped) {
  RecordingTable t;
  for (const GLRenderCommand &row : glrows::glRenderCommandRows) {
    for (uint32_t length = 0; length <= row.fixed.bytes + 8u; ++length) {
      auto bytes = std::make_unique<uint8_t[]>(length ? length : 1);
      std::memset(bytes.get(), 0, length ? length : 1);
      GLDecodeResult r = glDecodeRenderCommand(t.gl, row.opcode, bytes.get(), length);
      if (length < row.fixed.bytes) {
        EXPECT_NE(r, GLDecodeResult::called) << glCommandName(row) << " at " << length;
      }
      EXPECT_NE(r, GLDecodeResult::unknown) << glCommandName(row);
    }
  }
  // A count that reaches beyond the payload.
  for (const GLRenderCommand &row : glrows::glRenderCommandRows) {
    if (!row.fixed.perCount)
      continue;
    std::vector<uint8_t> bytes(row.fixed.bytes, 0);
    std::memset(bytes.data() + row.fixed.countAt, 0xff, 4);
    EXPECT_NE(glDecodeRenderCommand(t.gl, row.opcode, bytes.data(),
                                    static_cast<uint32_t>(bytes.size())),
              GLDecodeResult::called)
        << glCommandName(row);
  }
  uint8_t none = 0;
  EXPECT_EQ(glDecodeRenderCommand(t.gl, 0xfff0, &none, 0), GLDecodeResult::unknown);
  // An element of arrays a client enabled with no memory behind them.
  std::vector<uint8_t> element{5, 0, 0, 0};
  EXPECT_EQ(glDecodeRenderCommand(t.gl, glRenderOpcode("glArrayElement"), element.data(), 4),
            GLDecodeResult::arrays);
}

// The common commands of a first program are all decoded.
TEST(GLDecode, CommonCommandsAreServed) {
  RecordingTable t;
  for (const char *name : {"glBegin", "glEnd", "glVertex3f", "glNormal3fv", "glColor3f",
                           "glClear", "glClearColor", "glViewport", "glMatrixMode",
                           "glLoadIdentity", "glFrustum", "glTranslatef", "glRotatef",
                           "glPushMatrix", "glPopMatrix", "glEnable", "glShadeModel",
                           "glMaterialfv", "glLightfv", "glCallList", "glDrawBuffer"}) {
    const GLRenderCommand *row = nullptr;
    for (const GLRenderCommand &r : glrows::glRenderCommandRows)
      if (std::string(r.entryPoint) == name)
        row = &r;
    ASSERT_NE(row, nullptr) << name;
    std::vector<uint8_t> bytes(row->fixed.bytes + 16u, 0);
    EXPECT_EQ(glDecodeRenderCommand(t.gl, row->opcode, bytes.data(),
                                    static_cast<uint32_t>(bytes.size())),
              GLDecodeResult::called)
        << name;
  }
}

} // namespace
