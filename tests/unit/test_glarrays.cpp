// The renderer's vertex-array commands against a fake GL that keeps its
// arrays, buffers and glBegin state the way GL does and checks every read a
// draw makes: an array read through a client pointer must lie inside the
// command's payload, one read from a buffer inside that buffer's store. The
// payloads sit in exact-size buffers, so the sanitizer sees any byte past
// them.
#include <gtest/gtest.h>

#include "Proxy/wire/glcommandrows.h"
#include "Xext/glentrypoints.h"
#include "Xext/glxdecode.h"
#include "tests/unit/glpayload.h"

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr GLenum kinds[] = {GL_VERTEX_ARRAY, GL_NORMAL_ARRAY, GL_COLOR_ARRAY, GL_INDEX_ARRAY,
                            GL_TEXTURE_COORD_ARRAY, GL_EDGE_FLAG_ARRAY, GL_FOG_COORD_ARRAY,
                            GL_SECONDARY_COLOR_ARRAY};
constexpr int units = 4, attributes = 8;

struct FakeArray {
  bool on = false;
  GLint size = 4;
  GLenum type = GL_FLOAT;
  GLsizei stride = 0;
  const void *pointer = nullptr;
  GLuint buffer = 0;
};

struct FakeBuffer {
  std::vector<uint8_t> store;
  bool mapped = false;
};

// One GL context's array state.
struct FakeGL {
  std::map<GLenum, FakeArray> fixed;     // the standard kinds but texture coordinates
  FakeArray texture[units], generic[attributes];
  std::map<GLuint, FakeBuffer> buffers;
  GLuint arrayBuffer = 0, elementBuffer = 0;
  GLenum clientUnit = GL_TEXTURE0;
  bool insideBegin = false;
  bool core = false; // a core profile context: the fixed kinds are errors
  // The current command's payload: where client pointers may point.
  const uint8_t *payload = nullptr;
  uint32_t payloadLength = 0;
  std::vector<std::string> faults;
  std::string calls;

  FakeArray *array(GLenum kind) {
    if (kind == GL_TEXTURE_COORD_ARRAY)
      return &texture[clientUnit - GL_TEXTURE0];
    for (GLenum k : kinds)
      if (k == kind)
        return &fixed[kind];
    return nullptr;
  }
  void point(GLenum kind, GLint size, GLenum type, GLsizei stride, const void *p) {
    if (FakeArray *a = array(kind); a && !insideBegin)
      *a = {a->on, size, type, stride, p, arrayBuffer};
  }
  static uint64_t elementBytes(GLenum kind, const FakeArray &a) {
    uint64_t value = a.type == GL_DOUBLE ? 8 : a.type == GL_FLOAT || a.type == GL_INT ? 4
                   : a.type == GL_SHORT || a.type == GL_UNSIGNED_SHORT            ? 2
                                                                                 : 1;
    GLint n = kind == GL_NORMAL_ARRAY ? 3 : kind == GL_EDGE_FLAG_ARRAY ? 1 : a.size;
    return kind == GL_EDGE_FLAG_ARRAY ? 1 : value * uint64_t(n);
  }
  // A draw reading elements up to `last` of every enabled array.
  void read(int64_t last, const char *draw) {
    auto check = [&](const char *what, GLenum kind, const FakeArray &a) {
      if (!a.on || last < 0)
        return;
      uint64_t element = elementBytes(kind, a);
      uint64_t step = a.stride ? uint64_t(a.stride) : element;
      uint64_t end = uint64_t(last) * step + element;
      if (a.buffer) {
        auto b = buffers.find(a.buffer);
        uint64_t offset = reinterpret_cast<uintptr_t>(a.pointer);
        if (b == buffers.end() || b->second.mapped || offset + end > b->second.store.size())
          faults.push_back(std::string(draw) + " reads " + what + " past its buffer");
        return;
      }
      auto *p = static_cast<const uint8_t *>(a.pointer);
      if (!p || p < payload || p + end > payload + payloadLength) {
        faults.push_back(std::string(draw) + " reads " + what + " outside the payload");
        return;
      }
      const volatile uint8_t *v = p;
      unsigned sum = 0;
      for (uint64_t i = 0; i < end; ++i)
        sum += v[i];
      (void)sum;
    };
    for (auto &[kind, a] : fixed)
      check("a standard array", kind, a);
    for (const FakeArray &a : texture)
      check("texture coordinates", GL_TEXTURE_COORD_ARRAY, a);
    for (const FakeArray &a : generic)
      check("a generic attribute", 0, a);
    calls += draw;
    calls += ";";
  }
  int64_t highest(GLsizei count, GLenum type, const void *indices) {
    const uint8_t *p = static_cast<const uint8_t *>(indices);
    uint32_t bytes = type == GL_UNSIGNED_INT ? 4 : type == GL_UNSIGNED_SHORT ? 2 : 1;
    if (elementBuffer) {
      FakeBuffer &b = buffers[elementBuffer];
      uint64_t offset = reinterpret_cast<uintptr_t>(indices);
      if (offset + uint64_t(count) * bytes > b.store.size()) {
        faults.push_back("indices past their buffer");
        return -1;
      }
      p = b.store.data() + offset;
    } else if (p < payload || p + uint64_t(count) * bytes > payload + payloadLength) {
      faults.push_back("indices outside the payload");
      return -1;
    }
    int64_t h = -1;
    for (GLsizei i = 0; i < count; ++i) {
      uint32_t v = 0;
      std::memcpy(&v, p + i * bytes, bytes);
      h = std::max<int64_t>(h, v);
    }
    return h;
  }
};

FakeGL *gl_; // the context the entry points below work on

GLEntryPoints fakeEntryPoints() {
  GLEntryPoints gl;
  stubGLEntryPoints(&gl);
  gl.glGetString = [](GLenum name) -> const GLubyte * {
    const char *version = gl_->core ? "4.5 (Core Profile) fake" : "2.1 fake";
    return reinterpret_cast<const GLubyte *>(name == GL_VERSION ? version : "");
  };
  gl.glIsEnabled = [](GLenum kind) -> GLboolean {
    if (gl_->core)
      gl_->faults.push_back("a core context asked of a fixed kind");
    if (gl_->insideBegin)
      return GL_FALSE;
    FakeArray *a = gl_->array(kind);
    return a && a->on;
  };
  gl.glEnableClientState = [](GLenum kind) {
    if (FakeArray *a = gl_->array(kind))
      a->on = true;
  };
  gl.glDisableClientState = [](GLenum kind) {
    if (FakeArray *a = gl_->array(kind))
      a->on = false;
  };
  gl.glEnableVertexAttribArray = [](GLuint i) {
    if (i < attributes)
      gl_->generic[i].on = true;
  };
  gl.glDisableVertexAttribArray = [](GLuint i) {
    if (i < attributes)
      gl_->generic[i].on = false;
  };
  gl.glClientActiveTexture = [](GLenum unit) {
    if (unit >= GL_TEXTURE0 && unit < GL_TEXTURE0 + units)
      gl_->clientUnit = unit;
  };
  gl.glVertexPointer = [](GLint s, GLenum t, GLsizei st, const void *p) {
    gl_->point(GL_VERTEX_ARRAY, s, t, st, p);
  };
  gl.glColorPointer = [](GLint s, GLenum t, GLsizei st, const void *p) {
    gl_->point(GL_COLOR_ARRAY, s, t, st, p);
  };
  gl.glTexCoordPointer = [](GLint s, GLenum t, GLsizei st, const void *p) {
    gl_->point(GL_TEXTURE_COORD_ARRAY, s, t, st, p);
  };
  gl.glNormalPointer = [](GLenum t, GLsizei st, const void *p) {
    gl_->point(GL_NORMAL_ARRAY, 3, t, st, p);
  };
  gl.glVertexAttribPointer = [](GLuint i, GLint s, GLenum t, GLboolean, GLsizei st,
                                const void *p) {
    if (i < attributes)
      gl_->generic[i] = {gl_->generic[i].on, s, t, st, p, gl_->arrayBuffer};
  };
  gl.glGetPointerv = [](GLenum name, void **p) {
    if (gl_->insideBegin)
      return;
    for (GLenum k : kinds)
      if (name == k - GL_VERTEX_ARRAY + GL_VERTEX_ARRAY_POINTER ||
          (k == GL_FOG_COORD_ARRAY && name == GL_FOG_COORD_ARRAY_POINTER) ||
          (k == GL_SECONDARY_COLOR_ARRAY && name == GL_SECONDARY_COLOR_ARRAY_POINTER))
        *p = const_cast<void *>(gl_->array(k)->pointer);
  };
  gl.glGetVertexAttribPointerv = [](GLuint i, GLenum, void **p) {
    if (i < attributes && !gl_->insideBegin)
      *p = const_cast<void *>(gl_->generic[i].pointer);
  };
  gl.glGetVertexAttribiv = [](GLuint i, GLenum name, GLint *v) {
    if (i >= attributes || gl_->insideBegin)
      return;
    const FakeArray &a = gl_->generic[i];
    switch (name) {
    case GL_VERTEX_ATTRIB_ARRAY_ENABLED: *v = a.on; break;
    case GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING: *v = GLint(a.buffer); break;
    case GL_VERTEX_ATTRIB_ARRAY_SIZE: *v = a.size; break;
    case GL_VERTEX_ATTRIB_ARRAY_TYPE: *v = GLint(a.type); break;
    case GL_VERTEX_ATTRIB_ARRAY_STRIDE: *v = a.stride; break;
    }
  };
  gl.glGetIntegerv = [](GLenum name, GLint *v) {
    if (gl_->insideBegin)
      return;
    struct Names {
      GLenum kind, size, type, stride, buffer;
    } names[] = {
        {GL_VERTEX_ARRAY, GL_VERTEX_ARRAY_SIZE, GL_VERTEX_ARRAY_TYPE, GL_VERTEX_ARRAY_STRIDE,
         GL_VERTEX_ARRAY_BUFFER_BINDING},
        {GL_NORMAL_ARRAY, 0, GL_NORMAL_ARRAY_TYPE, GL_NORMAL_ARRAY_STRIDE,
         GL_NORMAL_ARRAY_BUFFER_BINDING},
        {GL_COLOR_ARRAY, GL_COLOR_ARRAY_SIZE, GL_COLOR_ARRAY_TYPE, GL_COLOR_ARRAY_STRIDE,
         GL_COLOR_ARRAY_BUFFER_BINDING},
        {GL_TEXTURE_COORD_ARRAY, GL_TEXTURE_COORD_ARRAY_SIZE, GL_TEXTURE_COORD_ARRAY_TYPE,
         GL_TEXTURE_COORD_ARRAY_STRIDE, GL_TEXTURE_COORD_ARRAY_BUFFER_BINDING},
    };
    for (const Names &n : names) {
      const FakeArray &a = *gl_->array(n.kind);
      if (name == n.size)
        *v = a.size;
      else if (name == n.type)
        *v = GLint(a.type);
      else if (name == n.stride)
        *v = a.stride;
      else if (name == n.buffer)
        *v = GLint(a.buffer);
      else
        continue;
      return;
    }
    if (gl_->core && (name == GL_MAX_TEXTURE_COORDS || name == GL_CLIENT_ACTIVE_TEXTURE))
      gl_->faults.push_back("a core context asked of texture coordinates");
    switch (name) {
    case GL_CONTEXT_PROFILE_MASK: *v = gl_->core ? GL_CONTEXT_CORE_PROFILE_BIT : 0; break;
    case GL_VIEWPORT: v[0] = v[1] = 0, v[2] = v[3] = 64; break;
    case GL_MAX_TEXTURE_COORDS: *v = units; break;
    case GL_MAX_VERTEX_ATTRIBS: *v = attributes; break;
    case GL_CLIENT_ACTIVE_TEXTURE: *v = GLint(gl_->clientUnit); break;
    case GL_ARRAY_BUFFER_BINDING: *v = GLint(gl_->arrayBuffer); break;
    case GL_ELEMENT_ARRAY_BUFFER_BINDING: *v = GLint(gl_->elementBuffer); break;
    default: break; // the kinds the tests leave alone keep their defaults
    }
  };
  gl.glBindBuffer = [](GLenum target, GLuint b) {
    if (b)
      gl_->buffers[b]; // a name bound is a buffer
    (target == GL_ARRAY_BUFFER ? gl_->arrayBuffer : gl_->elementBuffer) = b;
  };
  gl.glIsBuffer = [](GLuint b) -> GLboolean { return gl_->buffers.count(b) != 0; };
  gl.glGetBufferParameteriv = [](GLenum target, GLenum name, GLint *v) {
    GLuint b = target == GL_ARRAY_BUFFER ? gl_->arrayBuffer : gl_->elementBuffer;
    FakeBuffer &f = gl_->buffers[b];
    *v = name == GL_BUFFER_SIZE ? GLint(f.store.size()) : name == GL_BUFFER_MAPPED ? f.mapped : 0;
  };
  gl.glGetBufferSubData = [](GLenum, GLintptr offset, GLsizeiptr size, void *out) {
    FakeBuffer &f = gl_->buffers[gl_->elementBuffer];
    if (uint64_t(offset) + uint64_t(size) <= f.store.size())
      std::memcpy(out, f.store.data() + offset, size_t(size));
  };
  gl.glBegin = [](GLenum) { gl_->insideBegin = true; };
  gl.glEnd = [](void) { gl_->insideBegin = false; };
  // A display list that opens a glBegin the decoder never sees.
  gl.glCallList = [](GLuint) { gl_->insideBegin = true; };
  gl.glDrawArrays = [](GLenum, GLint first, GLsizei count) {
    gl_->read(count ? int64_t(first) + count - 1 : -1, "DrawArrays");
  };
  gl.glDrawElements = [](GLenum, GLsizei count, GLenum type, const void *indices) {
    gl_->read(gl_->highest(count, type, indices), "DrawElements");
  };
  gl.glDrawRangeElements = [](GLenum, GLuint, GLuint end, GLsizei count, GLenum type,
                              const void *indices) {
    gl_->read(std::max<int64_t>(gl_->highest(count, type, indices), count ? end : -1),
              "DrawRangeElements");
  };
  gl.glArrayElement = [](GLint i) { gl_->read(i, "ArrayElement"); };
  return gl;
}

// A client's context on one renderer connection.
struct Context {
  FakeGL fake;
  GLEntryPoints gl = fakeEntryPoints();
  uint64_t epoch = 0;
  GLDrawState draw;
  GLArrayScope scope{&epoch, &draw};

  Context() { gl_ = &fake; }
  // One command from an exact-size copy of its payload, cut by `cut` bytes.
  GLDecodeResult run(uint16_t opcode, const Payload &p, uint32_t cut = 0) {
    uint32_t length = static_cast<uint32_t>(p.bytes.size()) - cut;
    auto bytes = std::make_unique<uint8_t[]>(length ? length : 1);
    if (length)
      std::memcpy(bytes.get(), p.bytes.data(), length);
    fake.payload = bytes.get();
    fake.payloadLength = length;
    GLDecodeResult r = glDecodeRenderCommand(gl, opcode, bytes.get(), length, nullptr, &scope);
    fake.payload = nullptr;
    return r;
  }
  void buffer(GLuint name, size_t bytes, std::vector<uint8_t> store = {}) {
    store.resize(bytes);
    fake.buffers[name].store = std::move(store);
  }
};

constexpr uint16_t pointerOp = glRenderOpcode("glDummyFunc1");
constexpr uint16_t enableOp = glRenderOpcode("glDummyFunc2");
constexpr uint16_t disableOp = glRenderOpcode("glDummyFunc3");
constexpr uint16_t elementOp = glRenderOpcode("glArrayElement");
constexpr uint16_t drawElementsOp = glRenderOpcode("glDrawElements");
constexpr uint16_t drawInlineOp = glLabelledRenderOpcode("draw arrays with inline arrays");
constexpr uint16_t drawRangeOp = glRenderOpcode("glDrawRangeElements");
constexpr uint16_t bindBufferOp = glRenderOpcode("glBindBuffer");

Payload enable(GLenum kind, uint32_t slot = 0) { return Payload().at(0, kind).at(4, slot); }
Payload bind(GLenum target, GLuint b) { return Payload().at(0, target).at(4, b); }
// An array pointer at a buffer offset: kind, index or unit, size, type,
// stride.
Payload pointer(uint64_t offset, GLenum kind, uint32_t slot, GLint size, GLenum type,
                GLsizei stride) {
  return Payload().at(0, offset).at(8, kind).at(12, slot).at(16, size).at(20, type).at(24, stride)
      .at<uint8_t>(29, 0);
}
Payload drawElements(uint64_t offset, GLsizei count, GLenum type) {
  return Payload().at(0, offset).at(8, GL_TRIANGLES).at(12, count).at(16, type);
}
struct Inline {
  GLenum type;
  GLint size;
  GLenum kind;
  uint32_t slot;
};
// DrawArrays with inline arrays of `count` elements each.
Payload drawInline(GLint first, GLsizei count, std::vector<Inline> arrays) {
  Payload p = Payload().at(0, GL_TRIANGLES).at(4, first).at(8, count).at(12, uint32_t(arrays.size()));
  size_t at = 16;
  size_t data = 0;
  for (const Inline &a : arrays) {
    p.at(at, a.type).at(at + 4, a.size).at(at + 8, a.kind).at(at + 12, a.slot).at<uint32_t>(at + 16, 0);
    at += 20;
    data += size_t(a.size) * (a.type == GL_FLOAT ? 4 : a.type == GL_UNSIGNED_SHORT ? 2 : 1) * size_t(count);
  }
  return p.grow(data);
}
Payload drawRange(uint64_t offset, GLuint start, GLuint end, GLsizei count, GLenum type,
                  std::vector<Inline> arrays) {
  Payload p = Payload().at(0, offset).at(8, GL_TRIANGLES).at(12, start).at(16, end).at(20, count)
                  .at(24, type).at(28, uint32_t(arrays.size()));
  size_t at = 32, data = 0;
  for (const Inline &a : arrays) {
    p.at(at, a.type).at(at + 4, a.size).at(at + 8, a.kind).at(at + 12, a.slot).at<uint32_t>(at + 16, 0);
    at += 20;
    data += size_t(a.size) * (a.type == GL_FLOAT ? 4 : a.type == GL_UNSIGNED_SHORT ? 2 : 1) * size_t(count);
  }
  return p.grow(data);
}

std::vector<uint8_t> shorts(std::initializer_list<uint16_t> v) {
  std::vector<uint8_t> out(v.size() * 2);
  std::memcpy(out.data(), std::data(v), out.size());
  return out;
}

// Inline arrays are pointed where their descriptors put them (two
// descriptors: vertices at 16 + 2 x 20, the element array behind six of
// them), drawn from element 0 whatever the first element says, and an
// array left pointing into an earlier request is never read again.
TEST(GLArrays, InlineArraysAreDrawnFromThePayloadOnly) {
  Context c;
  EXPECT_EQ(c.run(enableOp, enable(GL_VERTEX_ARRAY)), GLDecodeResult::called);
  Payload p = drawInline(5, 6, {{GL_FLOAT, 3, GL_VERTEX_ARRAY, 0},
                                {GL_UNSIGNED_SHORT, 1, GL_ELEMENT_ARRAY_ATI, 0}});
  EXPECT_EQ(c.run(drawInlineOp, p), GLDecodeResult::called);
  EXPECT_EQ(c.fake.calls, "DrawArrays;");
  EXPECT_EQ(c.fake.faults, std::vector<std::string>{});
  // The pointer GL kept is into that request (now gone).
  EXPECT_EQ(c.run(drawInlineOp, drawInline(0, 3, {})), GLDecodeResult::arrays);
  // Arrays the command does not carry must be proven too: a colour array
  // enabled with nothing behind it stops the draw.
  EXPECT_EQ(c.run(enableOp, enable(GL_COLOR_ARRAY)), GLDecodeResult::called);
  EXPECT_EQ(c.run(drawInlineOp, drawInline(0, 3, {{GL_FLOAT, 3, GL_VERTEX_ARRAY, 0}})),
            GLDecodeResult::arrays);
  EXPECT_EQ(c.run(drawInlineOp, drawInline(0, 3, {{GL_FLOAT, 3, GL_VERTEX_ARRAY, 0},
                                                  {GL_UNSIGNED_BYTE, 4, GL_COLOR_ARRAY, 0}})),
            GLDecodeResult::called);
  // Texture coordinates of unit 2 and a generic attribute, each by its slot.
  EXPECT_EQ(c.run(enableOp, enable(GL_TEXTURE_COORD_ARRAY, 2)), GLDecodeResult::called);
  EXPECT_TRUE(c.fake.texture[2].on);
  EXPECT_EQ(c.fake.clientUnit, GLenum(GL_TEXTURE0));
  EXPECT_EQ(c.run(enableOp, enable(0, 5)), GLDecodeResult::called);
  EXPECT_EQ(c.run(drawInlineOp, drawInline(0, 4, {{GL_FLOAT, 3, GL_VERTEX_ARRAY, 0},
                                                  {GL_UNSIGNED_BYTE, 4, GL_COLOR_ARRAY, 0},
                                                  {GL_FLOAT, 2, GL_TEXTURE_COORD_ARRAY, 2},
                                                  {GL_FLOAT, 4, 0, 5}})),
            GLDecodeResult::called);
  EXPECT_EQ(c.fake.faults, std::vector<std::string>{});
  EXPECT_EQ(c.fake.calls, "DrawArrays;DrawArrays;DrawArrays;");
}

// Arrays pointed at buffer offsets are drawn only as far as the buffer's
// store holds them; an element draw reads its indices back for the highest
// vertex it names.
TEST(GLArrays, BufferArraysAreDrawnAsFarAsTheirStoreHolds) {
  Context c;
  // No array buffer: the offset would be an address.
  EXPECT_EQ(c.run(pointerOp, pointer(0x41414140, GL_VERTEX_ARRAY, 0, 3, GL_FLOAT, 0)),
            GLDecodeResult::refused);
  EXPECT_EQ(c.run(enableOp, enable(GL_VERTEX_ARRAY)), GLDecodeResult::called);
  EXPECT_EQ(c.run(drawInlineOp, drawInline(0, 3, {})), GLDecodeResult::arrays);
  // 4 vertices of 3 floats from offset 12 of a 60-byte store.
  c.buffer(7, 60);
  EXPECT_EQ(c.run(bindBufferOp, bind(GL_ARRAY_BUFFER, 7)), GLDecodeResult::called);
  EXPECT_EQ(c.run(pointerOp, pointer(12, GL_VERTEX_ARRAY, 0, 3, GL_FLOAT, 0)),
            GLDecodeResult::called);
  EXPECT_EQ(c.run(bindBufferOp, bind(GL_ARRAY_BUFFER, 0)), GLDecodeResult::called);
  struct Case {
    GLint first;
    GLsizei count;
    GLDecodeResult expected;
  } cases[] = {
      {0, 4, GLDecodeResult::called}, {1, 3, GLDecodeResult::called},
      {0, 5, GLDecodeResult::arrays}, {3, 2, GLDecodeResult::arrays},
      {0, 0, GLDecodeResult::called}, {-1, 2, GLDecodeResult::refused},
  };
  for (const Case &k : cases)
    EXPECT_EQ(c.run(drawInlineOp, drawInline(k.first, k.count, {})), k.expected)
        << k.first << " " << k.count;
  // Indices 0..3 are in the store; index 4 is not.
  c.buffer(9, 8, shorts({0, 3, 1, 2}));
  EXPECT_EQ(c.run(drawElementsOp, drawElements(0, 4, GL_UNSIGNED_SHORT)), GLDecodeResult::refused)
      << "no element buffer: the offset would be an address";
  EXPECT_EQ(c.run(bindBufferOp, bind(GL_ELEMENT_ARRAY_BUFFER, 9)), GLDecodeResult::called);
  EXPECT_EQ(c.run(drawElementsOp, drawElements(0, 4, GL_UNSIGNED_SHORT)), GLDecodeResult::called);
  EXPECT_EQ(c.run(drawElementsOp, drawElements(2, 3, GL_UNSIGNED_SHORT)), GLDecodeResult::called);
  EXPECT_EQ(c.run(drawElementsOp, drawElements(2, 4, GL_UNSIGNED_SHORT)), GLDecodeResult::arrays)
      << "indices past their store";
  EXPECT_EQ(c.run(drawElementsOp, drawElements(0, 4, GL_FLOAT)), GLDecodeResult::refused);
  c.buffer(9, 8, shorts({0, 3, 4, 2}));
  EXPECT_EQ(c.run(drawElementsOp, drawElements(0, 4, GL_UNSIGNED_SHORT)), GLDecodeResult::arrays);
  // DrawRangeElements by offset: GL may read up to the range's end too.
  c.buffer(9, 8, shorts({0, 1, 2, 1}));
  EXPECT_EQ(c.run(drawRangeOp, drawRange(0, 0, 3, 4, GL_UNSIGNED_SHORT, {})),
            GLDecodeResult::called);
  EXPECT_EQ(c.run(drawRangeOp, drawRange(0, 0, 9, 4, GL_UNSIGNED_SHORT, {})),
            GLDecodeResult::arrays);
  EXPECT_EQ(c.run(drawRangeOp, drawRange(0, 3, 1, 4, GL_UNSIGNED_SHORT, {})),
            GLDecodeResult::refused)
      << "a range ending before its start";
  // A mapped store, and a store made smaller after the pointer, stop it.
  c.fake.buffers[7].mapped = true;
  EXPECT_EQ(c.run(drawInlineOp, drawInline(0, 1, {})), GLDecodeResult::arrays);
  c.fake.buffers[7].mapped = false;
  c.buffer(7, 20);
  EXPECT_EQ(c.run(drawInlineOp, drawInline(0, 1, {})), GLDecodeResult::arrays);
  // A buffer deleted while an array held it.
  c.buffer(7, 60);
  c.fake.buffers.erase(7);
  EXPECT_EQ(c.run(drawInlineOp, drawInline(0, 1, {})), GLDecodeResult::arrays);
  EXPECT_EQ(c.fake.faults, std::vector<std::string>{});
  EXPECT_EQ(c.fake.calls, "DrawArrays;DrawArrays;DrawArrays;DrawElements;DrawElements;"
                          "DrawRangeElements;");
}

// DrawRangeElements with its arrays inline: the one element array draws
// with the element buffer unbound (else its pointer is an offset) and every
// enabled array proven up to the highest index; other arrays draw in order.
TEST(GLArrays, InlineElementsDrawWithTheirOwnIndices) {
  Context c;
  c.buffer(7, 4 * 12);
  c.buffer(9, 64);
  c.run(bindBufferOp, bind(GL_ARRAY_BUFFER, 7));
  c.run(pointerOp, pointer(0, GL_VERTEX_ARRAY, 0, 3, GL_FLOAT, 0));
  c.run(enableOp, enable(GL_VERTEX_ARRAY));
  c.run(bindBufferOp, bind(GL_ELEMENT_ARRAY_BUFFER, 9));
  auto indices = [](std::initializer_list<uint16_t> v) {
    Payload p = drawRange(0, 0, 0, GLsizei(v.size()), GL_UNSIGNED_SHORT,
                          {{GL_UNSIGNED_SHORT, 1, GL_ELEMENT_ARRAY_ATI, 0}});
    std::vector<uint8_t> s = shorts(v);
    std::memcpy(p.bytes.data() + 52, s.data(), s.size());
    return p;
  };
  EXPECT_EQ(c.run(drawRangeOp, indices({0, 3, 2})), GLDecodeResult::called);
  EXPECT_EQ(c.fake.elementBuffer, 9u) << "the element buffer bound again";
  EXPECT_EQ(c.run(drawRangeOp, indices({0, 4, 2})), GLDecodeResult::arrays);
  // An element array of another type than the draw's holds fewer bytes.
  Payload wide = indices({0, 1, 2});
  wide.at(24, GL_UNSIGNED_INT);
  EXPECT_EQ(c.run(drawRangeOp, wide), GLDecodeResult::truncated);
  // Two inline arrays: DrawArrays from element 0.
  EXPECT_EQ(c.run(drawRangeOp, drawRange(0, 0, 2, 3, GL_UNSIGNED_SHORT,
                                         {{GL_FLOAT, 3, GL_VERTEX_ARRAY, 0},
                                          {GL_UNSIGNED_SHORT, 1, GL_ELEMENT_ARRAY_ATI, 0}})),
            GLDecodeResult::called);
  EXPECT_EQ(c.fake.faults, std::vector<std::string>{});
  EXPECT_EQ(c.fake.calls, "DrawRangeElements;DrawArrays;");
}

// Kinds the proofs do not know are never switched on; a generic attribute
// or texture unit the library does not have is refused.
TEST(GLArrays, OnlyKnownArraysAreSwitchedOn) {
  Context c;
  for (GLenum kind : {GLenum(GL_ELEMENT_ARRAY_ATI), GLenum(GL_PRIMITIVE_RESTART_NV), GLenum(0x1234)})
    EXPECT_EQ(c.run(enableOp, enable(kind)), GLDecodeResult::called) << kind;
  EXPECT_EQ(c.run(enableOp, enable(GL_TEXTURE_COORD_ARRAY, units)), GLDecodeResult::refused);
  c.buffer(7, 64);
  c.run(bindBufferOp, bind(GL_ARRAY_BUFFER, 7));
  EXPECT_EQ(c.run(pointerOp, pointer(0, GL_TEXTURE_COORD_ARRAY, units, 2, GL_FLOAT, 0)),
            GLDecodeResult::refused);
  EXPECT_EQ(c.run(pointerOp, pointer(0, GL_ELEMENT_ARRAY_ATI, 0, 2, GL_FLOAT, 0)),
            GLDecodeResult::called)
      << "warned about, nothing pointed";
  EXPECT_EQ(c.run(drawInlineOp, drawInline(0, 3, {})), GLDecodeResult::called);
  EXPECT_EQ(c.run(disableOp, enable(GL_VERTEX_ARRAY)), GLDecodeResult::called);
  EXPECT_EQ(c.fake.faults, std::vector<std::string>{});
}

// ArrayElement between glBegin and glEnd names only elements proven at the
// glBegin, while nothing that may change arrays or buffers has run since;
// a glBegin a display list opened unseen proves nothing, and no draw runs
// inside the pair.
TEST(GLArrays, ArrayElementsNameWhatTheGlBeginProved) {
  Context c;
  c.buffer(7, 3 * 12);
  c.run(bindBufferOp, bind(GL_ARRAY_BUFFER, 7));
  c.run(pointerOp, pointer(0, GL_VERTEX_ARRAY, 0, 3, GL_FLOAT, 0));
  c.run(enableOp, enable(GL_VERTEX_ARRAY));
  auto element = [](int32_t i) { return Payload().at(0, i); };
  EXPECT_EQ(c.run(elementOp, element(2)), GLDecodeResult::called) << "outside the pair";
  EXPECT_EQ(c.run(elementOp, element(3)), GLDecodeResult::arrays);
  EXPECT_EQ(c.run(glRenderOpcode("glBegin"), Payload().at(0, GL_TRIANGLES)), GLDecodeResult::called);
  EXPECT_TRUE(c.draw.insideBegin);
  EXPECT_EQ(c.run(glRenderOpcode("glVertex3f"), Payload().at(0, 1.0f).at(4, 2.0f).at(8, 3.0f)),
            GLDecodeResult::called);
  for (int32_t i : {0, 2})
    EXPECT_EQ(c.run(elementOp, element(i)), GLDecodeResult::called) << i;
  for (int32_t i : {3, -1})
    EXPECT_EQ(c.run(elementOp, element(i)), GLDecodeResult::arrays) << i;
  EXPECT_EQ(c.run(drawInlineOp, drawInline(0, 3, {})), GLDecodeResult::refused);
  // Another request (a buffer's data by a vendor command) may have shrunk
  // the store.
  glForgetArrayProofs(&c.epoch);
  EXPECT_EQ(c.run(elementOp, element(0)), GLDecodeResult::arrays);
  EXPECT_EQ(c.run(glRenderOpcode("glEnd"), Payload()), GLDecodeResult::called);
  EXPECT_FALSE(c.draw.insideBegin);
  EXPECT_EQ(c.run(glRenderOpcode("glBegin"), Payload().at(0, GL_TRIANGLES)), GLDecodeResult::called);
  EXPECT_EQ(c.run(bindBufferOp, bind(GL_ARRAY_BUFFER, 7)), GLDecodeResult::called);
  EXPECT_EQ(c.run(elementOp, element(0)), GLDecodeResult::arrays) << "after a command that may change arrays";
  c.run(glRenderOpcode("glEnd"), Payload());
  // A list that opens a glBegin.
  EXPECT_EQ(c.run(glRenderOpcode("glCallList"), Payload().at(0, 1u)), GLDecodeResult::called);
  EXPECT_EQ(c.run(elementOp, element(0)), GLDecodeResult::arrays);
  EXPECT_EQ(c.run(drawInlineOp, drawInline(0, 1, {})), GLDecodeResult::refused);
  EXPECT_EQ(c.fake.faults, std::vector<std::string>{});
  EXPECT_EQ(c.fake.calls, "ArrayElement;ArrayElement;ArrayElement;");
  // Without an array scope nothing that reads arrays runs.
  EXPECT_EQ(glDecodeRenderCommand(c.gl, elementOp, element(0).bytes.data(), 4),
            GLDecodeResult::arrays);
}

// A core profile context has generic attributes only, and is asked of
// nothing else.
TEST(GLArrays, CoreContextsAreProvenByTheirAttributes) {
  Context c;
  c.fake.core = true;
  c.buffer(7, 3 * 16);
  c.run(bindBufferOp, bind(GL_ARRAY_BUFFER, 7));
  EXPECT_EQ(c.run(pointerOp, pointer(0, 0, 1, 4, GL_FLOAT, 0)), GLDecodeResult::called);
  EXPECT_EQ(c.run(enableOp, enable(0, 1)), GLDecodeResult::called);
  EXPECT_EQ(c.run(drawInlineOp, drawInline(0, 3, {})), GLDecodeResult::called);
  EXPECT_EQ(c.run(drawInlineOp, drawInline(0, 4, {})), GLDecodeResult::arrays);
  EXPECT_EQ(c.fake.faults, std::vector<std::string>{});
  EXPECT_EQ(c.fake.calls, "DrawArrays;");
}

// GLX DrawArrays: components pointed among interleaved vertices (stride 16
// for 3 floats and 4 bytes), drawn from a payload of exactly the vertices,
// every component's array disabled after; other enabled arrays must be
// proven like any draw's.
TEST(GLArrays, GLXDrawArraysPointsInterleavedComponents) {
  Context c;
  uint16_t op = 0;
  for (const GLRenderCommand &r : glrows::glRenderCommandRows)
    if (std::string(r.entryPoint) == "glDrawArrays" && !r.label)
      op = r.opcode;
  auto command = [](int32_t count, uint32_t colorValues, uint64_t vertices = 3) {
    return Payload()
        .at(0, count)
        .at(4, 2u)
        .at(8, GL_TRIANGLES)
        .at(12, GL_FLOAT).at(16, 3).at(20, GL_VERTEX_ARRAY)
        .at(24, GL_UNSIGNED_BYTE).at(28, colorValues).at(32, GL_COLOR_ARRAY)
        .grow(vertices * 16);
  };
  EXPECT_EQ(c.run(op, command(3, 4)), GLDecodeResult::called);
  EXPECT_EQ(c.fake.array(GL_VERTEX_ARRAY)->stride, 16);
  EXPECT_FALSE(c.fake.array(GL_VERTEX_ARRAY)->on);
  EXPECT_FALSE(c.fake.array(GL_COLOR_ARRAY)->on);
  for (uint32_t cut : {1u, 4u, 16u})
    EXPECT_EQ(c.run(op, command(3, 4), cut), GLDecodeResult::truncated) << cut;
  EXPECT_EQ(c.run(op, command(-1, 4)), GLDecodeResult::refused);
  EXPECT_EQ(c.run(op, command(3, 7)), GLDecodeResult::refused) << "a colour of 7 values";
  EXPECT_EQ(c.run(op, command(0x7fffffff, 4)), GLDecodeResult::truncated);
  // A normal array switched on with nothing behind it; then one in a
  // buffer that holds 3 normals.
  c.run(enableOp, enable(GL_NORMAL_ARRAY));
  EXPECT_EQ(c.run(op, command(3, 4)), GLDecodeResult::arrays);
  c.buffer(7, 3 * 12);
  c.run(bindBufferOp, bind(GL_ARRAY_BUFFER, 7));
  c.run(pointerOp, pointer(0, GL_NORMAL_ARRAY, 0, 3, GL_FLOAT, 0));
  EXPECT_EQ(c.run(op, command(3, 4)), GLDecodeResult::called);
  EXPECT_EQ(c.fake.arrayBuffer, 7u) << "the array buffer bound again";
  EXPECT_EQ(c.run(op, command(4, 4, 4)), GLDecodeResult::arrays);
  EXPECT_EQ(c.fake.faults, std::vector<std::string>{});
  EXPECT_EQ(c.fake.calls, "DrawArrays;DrawArrays;");
}

// Every own array command cut at every length reads nothing past its
// payload.
TEST(GLArrays, CutPayloadsAreNeverReadPast) {
  Payload commands[] = {
      pointer(0, GL_VERTEX_ARRAY, 0, 3, GL_FLOAT, 0),
      enable(GL_VERTEX_ARRAY),
      drawElements(0, 3, GL_UNSIGNED_SHORT),
      drawInline(0, 3, {{GL_FLOAT, 3, GL_VERTEX_ARRAY, 0}, {GL_UNSIGNED_BYTE, 4, GL_COLOR_ARRAY, 0}}),
      drawRange(0, 0, 2, 3, GL_UNSIGNED_SHORT, {{GL_UNSIGNED_SHORT, 1, GL_ELEMENT_ARRAY_ATI, 0}}),
  };
  uint16_t ops[] = {pointerOp, enableOp, drawElementsOp, drawInlineOp, drawRangeOp};
  for (size_t i = 0; i < std::size(ops); ++i)
    for (uint32_t cut = 1; cut <= commands[i].bytes.size(); ++cut) {
      Context c;
      c.buffer(7, 64);
      c.run(bindBufferOp, bind(GL_ARRAY_BUFFER, 7));
      c.run(bindBufferOp, bind(GL_ELEMENT_ARRAY_BUFFER, 7));
      EXPECT_EQ(c.run(ops[i], commands[i], cut), GLDecodeResult::truncated) << ops[i] << " " << cut;
      EXPECT_EQ(c.fake.faults, std::vector<std::string>{});
    }
  // Counts GL would turn into huge reads.
  Context c;
  c.buffer(7, 64);
  c.run(bindBufferOp, bind(GL_ELEMENT_ARRAY_BUFFER, 7));
  EXPECT_EQ(c.run(drawElementsOp, drawElements(0, 0x7fffffff, GL_UNSIGNED_INT)), GLDecodeResult::refused);
  EXPECT_EQ(c.run(drawElementsOp, drawElements(UINT64_MAX - 1, 2, GL_UNSIGNED_BYTE)),
            GLDecodeResult::arrays);
  Payload many = drawInline(0, 1, {});
  many.at(12, 0xffffffffu);
  EXPECT_EQ(c.run(drawInlineOp, many), GLDecodeResult::truncated);
  Payload huge = drawInline(0, 4, {{GL_FLOAT, 4, GL_VERTEX_ARRAY, 0}});
  huge.at(8, 0x7fffffff);
  EXPECT_EQ(c.run(drawInlineOp, huge), GLDecodeResult::truncated);
  EXPECT_EQ(c.fake.faults, std::vector<std::string>{});
}

} // namespace
