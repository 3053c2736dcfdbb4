#include "Xext/glxrendervendor.h"

#include "Base/logging.h"
#include "Proxy/model/upcalls.h"
#include "Proxy/model/xclient.h"
#include "Proxy/wire/glcommandrows.h"
#include "Xext/glxdirect.h"
#include "Xext/glxserve.h"
#include "Xext/glxsupport.h"

#include <cstring>
#include <string_view>

namespace {

// The code of the vendor row with that name; a name with no row or with
// two does not compile.
consteval uint32_t code(std::string_view name) {
  uint32_t found = 0;
  int matches = 0;
  for (const GLVendorCommand &row : glrows::glVendorCommandRows)
    if (name == row.name) {
      found = row.code;
      ++matches;
    }
  if (matches != 1)
    throw "no vendor row, or more than one, has this name";
  return found;
}

// The payload's fields in order; a read past the end marks the reader
// failed and yields zeros and null, so a command reads all its fields and
// tests once before it calls GL.
class Reader {
public:
  Reader(const uint8_t *start, const uint8_t *end) : p(start), end(end) {}
  uint32_t word() {
    if (end - p < 4)
      return fail(), 0;
    uint32_t v;
    memcpy(&v, p, 4);
    p += 4;
    return v;
  }
  int32_t integer() { return static_cast<int32_t>(word()); }
  float real() {
    uint32_t w = word();
    float f;
    memcpy(&f, &w, 4);
    return f;
  }
  // `n` items of `size` bytes in place; null for none.
  const uint8_t *bytes(uint64_t n, uint32_t size = 1) {
    uint64_t total = n * size;
    if ((size && n > UINT32_MAX / size) || total > static_cast<uint64_t>(end - p))
      return fail(), nullptr;
    const uint8_t *at = p;
    p += total;
    return total ? at : nullptr;
  }
  // A name that ends at its first zero byte, which must lie in the payload.
  const char *string() {
    const void *zero = p < end ? memchr(p, 0, static_cast<size_t>(end - p)) : nullptr;
    if (!zero)
      return fail(), nullptr;
    const char *at = reinterpret_cast<const char *>(p);
    p = static_cast<const uint8_t *>(zero) + 1;
    return at;
  }
  bool ok() const { return good; }

private:
  void fail() {
    good = false;
    p = end;
  }
  const uint8_t *p, *end;
  bool good = true;
};

// Storage for fixed-size results: larger than any value GL writes for one
// query, zeroed, so that what the reply carries beyond GL's values is 0.
union Values {
  GLint i[16];
  GLfloat f[16];
  GLdouble d[16];
  GLboolean b[16];
  GLint64 i64;
  GLuint64 u64;
};

// Replies of the answering head.
struct Answer {
  const DGLVendorRun &run;
  bool failed = false;
  void items(const void *values, uint32_t n, uint32_t size) {
    if (run.answers && run.call)
      failed |= !glxReplyItems(*run.call, values, n, size);
  }
  void items64(uint64_t value) {
    if (run.answers && run.call)
      glxReplyItems64(*run.call, value, 1);
  }
  void array(const void *values, uint32_t n, uint32_t size) {
    if (run.answers && run.call)
      failed |= !glxReplyAlwaysArray(*run.call, values, n, size, 0);
  }
  // The active-variable replies: name length, size and type, then the name.
  void variable(uint32_t length, int32_t size, uint32_t type, const void *name) {
    if (!run.answers || !run.call)
      return;
    uint8_t fields[24] = {};
    storeField<uint32_t>(fields + 0, length);
    storeField<int32_t>(fields + 4, size);
    storeField<uint32_t>(fields + 8, type);
    failed |= !sendGLXReply(*run.call, fields, name, length, "bbsiiii");
  }
  // The info-log replies: the length, then the text.
  void text(uint32_t length, const void *bytes) {
    if (!run.answers || !run.call)
      return;
    uint8_t fields[24] = {};
    storeField<uint32_t>(fields + 0, length);
    failed |= !sendGLXReply(*run.call, fields, bytes, length, "bbsiiii");
  }
};

// The scratch buffer made `bytes` long and zeroed; null when it cannot be.
uint8_t *scratch(DGLConnection *c, uint64_t bytes) {
  if (bytes > UINT32_MAX)
    return nullptr;
  uint8_t *room = dGLReserveBuffer(c, bytes ? static_cast<uint32_t>(bytes) : 1);
  if (room)
    memset(room, 0, bytes ? bytes : 1);
  return room;
}

const char *clientName() { return describeClientForLog(dGLCurrentClient()); }

// A length GL reports for a buffer of `size` bytes: what it wrote, never
// more than the room without its terminator.
uint32_t written(GLsizei length, uint32_t size) {
  if (length <= 0 || !size)
    return 0;
  return static_cast<uint32_t>(length) < size ? static_cast<uint32_t>(length) : size - 1;
}

// How many values glGetUniform writes for a uniform of this type.
uint32_t uniformComponents(GLenum type) {
  switch (type) {
  case GL_FLOAT_VEC2:
  case GL_INT_VEC2:
  case GL_BOOL_VEC2:
  case GL_UNSIGNED_INT_VEC2:
    return 2;
  case GL_FLOAT_VEC3:
  case GL_INT_VEC3:
  case GL_BOOL_VEC3:
  case GL_UNSIGNED_INT_VEC3:
    return 3;
  case GL_FLOAT_VEC4:
  case GL_INT_VEC4:
  case GL_BOOL_VEC4:
  case GL_UNSIGNED_INT_VEC4:
  case GL_FLOAT_MAT2:
    return 4;
  case GL_FLOAT_MAT2x3:
  case GL_FLOAT_MAT3x2:
    return 6;
  case GL_FLOAT_MAT2x4:
  case GL_FLOAT_MAT4x2:
    return 8;
  case GL_FLOAT_MAT3:
    return 9;
  case GL_FLOAT_MAT3x4:
  case GL_FLOAT_MAT4x3:
    return 12;
  case GL_FLOAT_MAT4:
    return 16;
  default:
    return 1; // scalars and samplers
  }
}

// The number of values of the program's uniform at `location`: found by
// going through its active uniforms; 0 when none has that location.
uint32_t uniformValueCount(DGLConnection *c, GLuint program, GLint location) {
  const GLEntryPoints &gl = c->gl;
  GLint count = 0, longest = 0;
  gl.glGetProgramiv(program, GL_ACTIVE_UNIFORMS, &count);
  gl.glGetProgramiv(program, GL_ACTIVE_UNIFORM_MAX_LENGTH, &longest);
  if (count <= 0 || longest <= 0 || static_cast<uint32_t>(longest) > dglVendorTextLimit)
    return 0;
  uint32_t room = static_cast<uint32_t>(longest) + 1;
  auto *name = reinterpret_cast<GLchar *>(scratch(c, room));
  if (!name)
    return 0;
  for (GLint i = 0; i < count; ++i) {
    GLsizei length = 0;
    GLint size = 0;
    GLenum type = 0;
    memset(name, 0, room);
    gl.glGetActiveUniform(program, static_cast<GLuint>(i), static_cast<GLsizei>(room), &length,
                          &size, &type, name);
    if (gl.glGetUniformLocation(program, name) == location)
      return uniformComponents(type);
  }
  return 0;
}

// The bytes a mapping may be read through: its readable length, 0 for a
// mapping the client can only write (its contents are the driver's, not
// what GL wrote for the client).
uint32_t readableMapBytes(uint64_t length, bool readable) {
  if (!readable || length > dglVendorDataLimit)
    return 0;
  return static_cast<uint32_t>(length);
}

GLint bufferParameter(const GLEntryPoints &gl, GLenum target, GLenum parameter) {
  GLint value = 0;
  gl.glGetBufferParameteriv(target, parameter, &value);
  return value;
}

bool readableAccess(GLenum access) { return access == GL_READ_ONLY || access == GL_READ_WRITE; }

// ---- The commands ----

struct Command {
  DGLConnection *c;
  const GLEntryPoints &gl;
  Reader in;
  DGLVendorRun &run;
  Answer answer;

  GLuint program(uint32_t id) const { return glxProgramID2server(run.group, id); }
  GLuint shader(uint32_t id) const { return glxShaderID2server(run.group, id); }
  GLuint object(uint32_t id) const { return glxObjectID2server(run.group, id); }

  DGLVendorResult tooLarge(uint32_t value) {
    run.badValue = value;
    return DGLVendorResult::tooLarge;
  }
  DGLVendorResult execute(uint32_t code);
  DGLVendorResult programs(uint32_t code);
  DGLVendorResult framebuffers(uint32_t code);
  DGLVendorResult shaders(uint32_t code);
  DGLVendorResult uniforms(uint32_t code);
  DGLVendorResult buffers(uint32_t code);
  DGLVendorResult others(uint32_t code);
  DGLVendorResult shaderSource();
  DGLVendorResult generate(uint32_t code);
};

#define READ_OR_STOP                                                                             \
  if (!in.ok())                                                                                  \
  return DGLVendorResult::truncated

// The published program codes (their names are the library's own, handed
// to the client by GenProgramsARB, and pass unchanged), timer queries and
// swap interval.
DGLVendorResult Command::programs(uint32_t vendor) {
  Values v{};
  switch (vendor) {
  case code("glAreProgramsResidentNV"): {
    uint32_t n = in.word();
    const uint8_t *names = in.bytes(n, 4);
    READ_OR_STOP;
    if (n > dglVendorNameLimit)
      return tooLarge(n);
    uint8_t *resident = scratch(c, n);
    if (!resident)
      return tooLarge(n);
    gl.glAreProgramsResidentNV(static_cast<GLsizei>(n), reinterpret_cast<const GLuint *>(names),
                               resident);
    answer.items(resident, n, 1);
    break;
  }
  case code("glDeleteProgramsARB"): {
    uint32_t n = in.word();
    const uint8_t *names = in.bytes(n, 4);
    READ_OR_STOP;
    gl.glDeleteProgramsARB(static_cast<GLsizei>(n), reinterpret_cast<const GLuint *>(names));
    break;
  }
  case code("glGetProgramParameterfvNV"):
  case code("glGetProgramParameterdvNV"): {
    uint32_t target = in.word(), index = in.word(), parameter = in.word();
    READ_OR_STOP;
    bool doubles = vendor == code("glGetProgramParameterdvNV");
    if (doubles)
      gl.glGetProgramParameterdvNV(target, index, parameter, v.d);
    else
      gl.glGetProgramParameterfvNV(target, index, parameter, v.f);
    answer.items(&v, 4, doubles ? 8 : 4);
    break;
  }
  case code("glGetProgramivNV"): {
    uint32_t id = in.word(), parameter = in.word();
    READ_OR_STOP;
    gl.glGetProgramivNV(id, parameter, v.i);
    answer.items(&v, dGLProgramValueCountNV(parameter), 4);
    break;
  }
  case code("glGetProgramStringNV"):
  case code("glGetProgramStringARB"): {
    uint32_t first = in.word(), parameter = in.word();
    READ_OR_STOP;
    bool nv = vendor == code("glGetProgramStringNV");
    GLint length = 0;
    if (nv)
      gl.glGetProgramivNV(first, GL_PROGRAM_LENGTH_NV, &length);
    else
      gl.glGetProgramivARB(first, GL_PROGRAM_LENGTH_ARB, &length);
    uint32_t m = length > 0 ? static_cast<uint32_t>(length) : 0;
    if (m > dglVendorDataLimit) {
      logWarning("Vitrum: program text of %u bytes for %s is beyond the %u bytes answered", m,
                 clientName(), dglVendorDataLimit);
      m = 0;
    }
    uint8_t *text = scratch(c, m);
    if (!text)
      m = 0;
    else if (m && nv)
      gl.glGetProgramStringNV(first, parameter, text);
    else if (m)
      gl.glGetProgramStringARB(first, parameter, text);
    answer.array(text, m, 1);
    break;
  }
  case code("glGetTrackMatrixivNV"): {
    uint32_t target = in.word(), address = in.word(), parameter = in.word();
    READ_OR_STOP;
    gl.glGetTrackMatrixivNV(target, address, parameter, v.i);
    answer.items(&v, 1, 4);
    break;
  }
  case code("glGetVertexAttribdvARB"):
  case code("glGetVertexAttribfvARB"):
  case code("glGetVertexAttribivARB"): {
    uint32_t index = in.word(), parameter = in.word();
    READ_OR_STOP;
    uint32_t k = dGLVertexAttribValueCount(parameter, true);
    if (vendor == code("glGetVertexAttribdvARB")) {
      gl.glGetVertexAttribdvARB(index, parameter, v.d);
      answer.items(&v, k, 8);
    } else if (vendor == code("glGetVertexAttribfvARB")) {
      gl.glGetVertexAttribfvARB(index, parameter, v.f);
      answer.items(&v, k, 4);
    } else {
      gl.glGetVertexAttribivARB(index, parameter, v.i);
      answer.items(&v, k, 4);
    }
    break;
  }
  case code("glIsProgramARB"): {
    uint32_t id = in.word();
    READ_OR_STOP;
    v.i[0] = gl.glIsProgramARB(id);
    answer.items(&v, 1, 4);
    break;
  }
  case code("glGetProgramLocalParameterfvARB"):
  case code("glGetProgramLocalParameterdvARB"): {
    uint32_t target = in.word(), index = in.word();
    READ_OR_STOP;
    bool doubles = vendor == code("glGetProgramLocalParameterdvARB");
    if (doubles)
      gl.glGetProgramLocalParameterdvARB(target, index, v.d);
    else
      gl.glGetProgramLocalParameterfvARB(target, index, v.f);
    answer.items(&v, 4, doubles ? 8 : 4);
    break;
  }
  case code("glGetProgramivARB"): {
    uint32_t target = in.word(), parameter = in.word();
    READ_OR_STOP;
    gl.glGetProgramivARB(target, parameter, v.i);
    answer.items(&v, dGLProgramValueCount(parameter), 4);
    break;
  }
  case code("glGetProgramNamedParameterfvNV"):
  case code("glGetProgramNamedParameterdvNV"): {
    uint32_t id = in.word(), length = in.word();
    const uint8_t *name = in.bytes(length);
    READ_OR_STOP;
    if (vendor == code("glGetProgramNamedParameterdvNV")) {
      gl.glGetProgramNamedParameterdvNV(id, static_cast<GLsizei>(length), name, v.d);
      answer.array(&v, 4, 8);
    } else {
      gl.glGetProgramNamedParameterfvNV(id, static_cast<GLsizei>(length), name, v.f);
      answer.array(&v, 4, 4);
    }
    break;
  }
  case code("glGetQueryObjecti64vEXT"):
  case code("glGetQueryObjectui64vEXT"): {
    uint32_t query = in.word(), parameter = in.word();
    READ_OR_STOP;
    if (vendor == code("glGetQueryObjecti64vEXT"))
      gl.glGetQueryObjecti64vEXT(query, parameter, &v.i64);
    else
      gl.glGetQueryObjectui64vEXT(query, parameter, &v.u64);
    answer.items64(v.u64);
    break;
  }
  case code("glXBindTexImageEXT"):
  case code("glXReleaseTexImageEXT"): {
    uint32_t drawable = in.word();
    in.word();
    READ_OR_STOP;
    // The client's GLX pixmap has no renderer copy on these heads; its id
    // handed on could name another client's drawable on the server.
    logWarning("Vitrum: %s of GLX pixmap 0x%x by %s: GLX pixmaps are not rendered in the proxy "
               "yet, dropped",
               dGLVendorCodeName(vendor), drawable, clientName());
    break;
  }
  case code("glXSwapIntervalSGI"): {
    int32_t interval = in.integer();
    READ_OR_STOP;
    gl.glXSwapIntervalSGI(interval);
    break;
  }
  default:
    return framebuffers(vendor);
  }
  return DGLVendorResult::served;
}

// Names generated for the client: array(n × 4), n held to its limit.
DGLVendorResult Command::generate(uint32_t vendor) {
  uint32_t n = in.word();
  READ_OR_STOP;
  if (n > dglVendorNameLimit)
    return tooLarge(n);
  auto *names = reinterpret_cast<GLuint *>(scratch(c, uint64_t{n} * 4));
  if (!names)
    return tooLarge(n);
  GLsizei count = static_cast<GLsizei>(n);
  switch (vendor) {
  case code("glGenProgramsARB"):
    gl.glGenProgramsARB(count, names);
    break;
  case code("glGenRenderbuffers"):
    gl.glGenRenderbuffers(count, names);
    break;
  case code("glGenFramebuffers"):
    gl.glGenFramebuffers(count, names);
    break;
  default:
    gl.glGenBuffers(count, names);
    break;
  }
  answer.array(names, n, 4);
  return DGLVendorResult::served;
}

DGLVendorResult Command::framebuffers(uint32_t vendor) {
  Values v{};
  switch (vendor) {
  case code("glGenProgramsARB"):
  case code("glGenRenderbuffers"):
  case code("glGenFramebuffers"):
    return generate(vendor);
  case code("glIsRenderbuffer"):
  case code("glIsFramebuffer"): {
    uint32_t name = in.word();
    READ_OR_STOP;
    v.b[0] = vendor == code("glIsRenderbuffer") ? gl.glIsRenderbuffer(name)
                                                : gl.glIsFramebuffer(name);
    answer.items(&v, 1, 1);
    break;
  }
  case code("glGetRenderbufferParameteriv"): {
    uint32_t target = in.word(), parameter = in.word();
    READ_OR_STOP;
    gl.glGetRenderbufferParameteriv(target, parameter, v.i);
    answer.array(&v, 1, 4);
    break;
  }
  case code("glCheckFramebufferStatus"): {
    uint32_t target = in.word();
    READ_OR_STOP;
    v.i[0] = static_cast<GLint>(gl.glCheckFramebufferStatus(target));
    answer.items(&v, 1, 4);
    break;
  }
  case code("glGetFramebufferAttachmentParameteriv"): {
    uint32_t target = in.word(), attachment = in.word(), parameter = in.word();
    READ_OR_STOP;
    gl.glGetFramebufferAttachmentParameteriv(target, attachment, parameter, v.i);
    answer.array(&v, 1, 4);
    break;
  }
  default:
    return shaders(vendor);
  }
  return DGLVendorResult::served;
}

// {shader, count c, c lengths, the c strings back to back, each exactly
// its length}: the string pointers go to the scratch buffer.
DGLVendorResult Command::shaderSource() {
  uint32_t id = in.word(), count = in.word();
  const uint8_t *lengths = in.bytes(count, 4);
  READ_OR_STOP;
  if (count > dglVendorSourceLimit)
    return tooLarge(count);
  auto **strings = reinterpret_cast<const GLchar **>(scratch(c, uint64_t{count} * sizeof(GLchar *)));
  if (!strings)
    return tooLarge(count);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t length;
    memcpy(&length, lengths + 4 * size_t{i}, 4);
    // GL takes a negative length for a terminated string: none may be.
    if (length > INT32_MAX)
      return tooLarge(length);
    const uint8_t *text = in.bytes(length);
    READ_OR_STOP;
    strings[i] = text ? reinterpret_cast<const GLchar *>(text) : "";
  }
  gl.glShaderSource(shader(id), static_cast<GLsizei>(count), strings,
                    reinterpret_cast<const GLint *>(lengths));
  return DGLVendorResult::served;
}

DGLVendorResult Command::shaders(uint32_t vendor) {
  Values v{};
  switch (vendor) {
  case code("glCreateShader"): {
    uint32_t id = in.word(), type = in.word();
    READ_OR_STOP;
    GLuint made = gl.glCreateShader(type);
    if (made)
      glxRememberCreateShader(run.group, id, made);
    break;
  }
  case code("glShaderSource"):
    return shaderSource();
  case code("glCompileShader"): {
    uint32_t id = in.word();
    READ_OR_STOP;
    gl.glCompileShader(shader(id));
    break;
  }
  case code("glGetShaderiv"):
  case code("glGetProgramiv"): {
    uint32_t id = in.word(), parameter = in.word();
    READ_OR_STOP;
    if (vendor == code("glGetShaderiv"))
      gl.glGetShaderiv(shader(id), parameter, v.i);
    else
      gl.glGetProgramiv(program(id), parameter, v.i);
    answer.items(&v, 1, 4);
    break;
  }
  case code("glLinkProgram"): {
    uint32_t id = in.word();
    READ_OR_STOP;
    gl.glLinkProgram(program(id));
    break;
  }
  case code("glBindAttribLocationARB"): {
    uint32_t id = in.word(), index = in.word();
    in.word();
    const char *name = in.string();
    READ_OR_STOP;
    gl.glBindAttribLocationARB(program(id), index, name);
    break;
  }
  case code("glCreateProgram"): {
    uint32_t id = in.word();
    READ_OR_STOP;
    GLuint made = gl.glCreateProgram();
    if (made)
      glxRememberCreateProgram(run.group, id, made);
    break;
  }
  case code("glAttachObjectARB"):
  case code("glAttachShader"):
  case code("glDetachShader"): {
    uint32_t p = in.word(), s = in.word();
    READ_OR_STOP;
    GLuint onProgram = program(p), onShader = shader(s);
    if (vendor == code("glAttachObjectARB")) {
      gl.glAttachObjectARB(onProgram, onShader);
    } else if (vendor == code("glAttachShader")) {
      gl.glAttachShader(onProgram, onShader);
      glxRememberAttachShader(run.group, onProgram, onShader);
    } else {
      gl.glDetachShader(onProgram, onShader);
      glxRememberDetachShader(run.group, onProgram, onShader);
    }
    break;
  }
  case code("glUseProgram"):
  case code("glValidateProgramARB"):
  case code("glDeleteProgram"): {
    uint32_t id = in.word();
    READ_OR_STOP;
    GLuint onProgram = program(id);
    if (vendor == code("glUseProgram")) {
      gl.glUseProgram(onProgram);
    } else if (vendor == code("glValidateProgramARB")) {
      gl.glValidateProgramARB(onProgram);
    } else {
      gl.glDeleteProgram(onProgram);
      glxRememberDeleteProgram(run.group, onProgram);
    }
    break;
  }
  case code("glDeleteShader"): {
    uint32_t id = in.word();
    READ_OR_STOP;
    GLuint onShader = shader(id);
    gl.glDeleteShader(onShader);
    glxRememberDeleteShader(run.group, onShader);
    break;
  }
  case code("glGetActiveUniform"):
  case code("glGetActiveAttrib"): {
    uint32_t id = in.word(), index = in.word(), size = in.word();
    READ_OR_STOP;
    if (size > dglVendorTextLimit)
      return tooLarge(size);
    auto *name = reinterpret_cast<GLchar *>(scratch(c, size));
    if (!name)
      return tooLarge(size);
    GLsizei length = 0;
    GLint valueSize = 0;
    GLenum type = 0;
    if (vendor == code("glGetActiveUniform"))
      gl.glGetActiveUniform(program(id), index, static_cast<GLsizei>(size), &length, &valueSize,
                            &type, name);
    else
      gl.glGetActiveAttrib(program(id), index, static_cast<GLsizei>(size), &length, &valueSize,
                           &type, name);
    answer.variable(written(length, size), valueSize, type, name);
    break;
  }
  case code("glGetUniformLocation"):
  case code("glGetAttribLocation"): {
    uint32_t id = in.word();
    in.word();
    const char *name = in.string();
    READ_OR_STOP;
    v.i[0] = vendor == code("glGetUniformLocation") ? gl.glGetUniformLocation(program(id), name)
                                                    : gl.glGetAttribLocation(program(id), name);
    answer.items(&v, 1, 4);
    break;
  }
  case code("glGetShaderInfoLog"):
  case code("glGetProgramInfoLog"):
  case code("glGetShaderSource"): {
    uint32_t id = in.word(), size = in.word();
    READ_OR_STOP;
    if (size > dglVendorTextLimit)
      return tooLarge(size);
    auto *text = reinterpret_cast<GLchar *>(scratch(c, size));
    if (!text)
      return tooLarge(size);
    GLsizei length = 0;
    GLsizei room = static_cast<GLsizei>(size);
    if (vendor == code("glGetShaderInfoLog"))
      gl.glGetShaderInfoLog(shader(id), room, &length, text);
    else if (vendor == code("glGetProgramInfoLog"))
      gl.glGetProgramInfoLog(program(id), room, &length, text);
    else
      gl.glGetShaderSource(shader(id), room, &length, text);
    uint32_t n = written(length, size);
    if (vendor == code("glGetShaderSource"))
      answer.array(text, n, 1);
    else
      answer.text(n, text);
    break;
  }
  case code("glGetAttachedShaders"): {
    uint32_t id = in.word(), most = in.word();
    READ_OR_STOP;
    if (most > dglVendorNameLimit)
      return tooLarge(most);
    auto *names = reinterpret_cast<GLuint *>(scratch(c, uint64_t{most} * 4));
    if (!names)
      return tooLarge(most);
    GLsizei count = 0;
    gl.glGetAttachedShaders(program(id), static_cast<GLsizei>(most), &count, names);
    uint32_t n = count > 0 && static_cast<uint32_t>(count) <= most ? static_cast<uint32_t>(count) : 0;
    // The client knows its shaders by the ids it chose.
    for (uint32_t i = 0; i < n; ++i)
      if (const GLXShaderRecord *s = findGLXShaderRecord(run.group, names[i]))
        names[i] = s->clientId;
    answer.array(names, n, 4);
    break;
  }
  case code("glIsProgram"):
  case code("glIsShader"): {
    uint32_t id = in.word();
    READ_OR_STOP;
    v.b[0] = vendor == code("glIsProgram") ? gl.glIsProgram(program(id)) : gl.glIsShader(shader(id));
    answer.items(&v, 1, 1);
    break;
  }
  case code("glDeleteObjectARB"): {
    uint32_t id = in.word();
    READ_OR_STOP;
    gl.glDeleteObjectARB(object(id));
    break;
  }
  case code("glGetObjectParameterfvARB"):
  case code("glGetObjectParameterivARB"): {
    uint32_t id = in.word(), parameter = in.word();
    READ_OR_STOP;
    if (vendor == code("glGetObjectParameterfvARB"))
      gl.glGetObjectParameterfvARB(object(id), parameter, v.f);
    else
      gl.glGetObjectParameterivARB(object(id), parameter, v.i);
    answer.items(&v, 1, 4);
    break;
  }
  default:
    return uniforms(vendor);
  }
  return DGLVendorResult::served;
}

DGLVendorResult Command::uniforms(uint32_t vendor) {
  constexpr uint32_t vectorFirst = code("glUniform1fvARB"), vectorLast = code("glUniform4ivARB");
  constexpr uint32_t scalarFirst = code("glUniform1fARB"), scalarLast = code("glUniform4iARB");
  constexpr uint32_t matrixFirst = code("glUniformMatrix2fvARB"),
                     matrixLast = code("glUniformMatrix4fvARB");
  static_assert(vectorLast - vectorFirst == 7 && scalarLast - scalarFirst == 7 &&
                    matrixLast - matrixFirst == 2,
                "four float then four integer forms; three matrix sizes");
  if (vendor >= vectorFirst && vendor <= vectorLast) {
    uint32_t form = vendor - vectorFirst, components = form % 4 + 1;
    GLint location = in.integer();
    uint32_t count = in.word();
    const void *values = in.bytes(uint64_t{count} * components, 4);
    READ_OR_STOP;
    auto n = static_cast<GLsizei>(count);
    auto *f = static_cast<const GLfloat *>(values);
    auto *i = static_cast<const GLint *>(values);
    switch (form) {
    case 0: gl.glUniform1fvARB(location, n, f); break;
    case 1: gl.glUniform2fvARB(location, n, f); break;
    case 2: gl.glUniform3fvARB(location, n, f); break;
    case 3: gl.glUniform4fvARB(location, n, f); break;
    case 4: gl.glUniform1ivARB(location, n, i); break;
    case 5: gl.glUniform2ivARB(location, n, i); break;
    case 6: gl.glUniform3ivARB(location, n, i); break;
    default: gl.glUniform4ivARB(location, n, i); break;
    }
    return DGLVendorResult::served;
  }
  if (vendor >= scalarFirst && vendor <= scalarLast) {
    uint32_t form = vendor - scalarFirst, components = form % 4 + 1;
    GLint location = in.integer();
    uint32_t w[4] = {};
    for (uint32_t k = 0; k < components; ++k)
      w[k] = in.word();
    READ_OR_STOP;
    GLfloat f[4];
    memcpy(f, w, sizeof f);
    GLint i[4];
    memcpy(i, w, sizeof i);
    switch (form) {
    case 0: gl.glUniform1fARB(location, f[0]); break;
    case 1: gl.glUniform2fARB(location, f[0], f[1]); break;
    case 2: gl.glUniform3fARB(location, f[0], f[1], f[2]); break;
    case 3: gl.glUniform4fARB(location, f[0], f[1], f[2], f[3]); break;
    case 4: gl.glUniform1iARB(location, i[0]); break;
    case 5: gl.glUniform2iARB(location, i[0], i[1]); break;
    case 6: gl.glUniform3iARB(location, i[0], i[1], i[2]); break;
    default: gl.glUniform4iARB(location, i[0], i[1], i[2], i[3]); break;
    }
    return DGLVendorResult::served;
  }
  if (vendor >= matrixFirst && vendor <= matrixLast) {
    uint32_t side = vendor - matrixFirst + 2;
    GLint location = in.integer();
    uint32_t count = in.word();
    auto transpose = static_cast<GLboolean>(in.word() & 0xff);
    const void *values = in.bytes(uint64_t{count} * side * side, 4);
    READ_OR_STOP;
    auto n = static_cast<GLsizei>(count);
    auto *f = static_cast<const GLfloat *>(values);
    if (side == 2)
      gl.glUniformMatrix2fvARB(location, n, transpose, f);
    else if (side == 3)
      gl.glUniformMatrix3fvARB(location, n, transpose, f);
    else
      gl.glUniformMatrix4fvARB(location, n, transpose, f);
    return DGLVendorResult::served;
  }
  if (vendor == code("glGetUniformfv") || vendor == code("glGetUniformiv")) {
    uint32_t id = in.word();
    GLint location = in.integer();
    READ_OR_STOP;
    GLuint onProgram = program(id);
    uint32_t k = uniformValueCount(c, onProgram, location);
    Values v{};
    if (!k)
      logXHint("Vitrum: No uniform with location %d found", location);
    else if (vendor == code("glGetUniformfv"))
      gl.glGetUniformfv(onProgram, location, v.f);
    else
      gl.glGetUniformiv(onProgram, location, v.i);
    answer.array(&v, k, 4);
    return DGLVendorResult::served;
  }
  return buffers(vendor);
}

DGLVendorResult Command::buffers(uint32_t vendor) {
  Values v{};
  switch (vendor) {
  case code("glBindBufferARB"): {
    uint32_t target = in.word(), buffer = in.word();
    READ_OR_STOP;
    gl.glBindBufferARB(target, buffer);
    break;
  }
  case code("glBufferDataARB"): {
    uint32_t target = in.word(), size = in.word(), usage = in.word(), count = in.word();
    const uint8_t *data = in.bytes(count);
    READ_OR_STOP;
    // GL reads `size` bytes of the data: they must all have come.
    if (count && count < size)
      return DGLVendorResult::truncated;
    if (size > dglVendorStoreLimit)
      return tooLarge(size);
    gl.glBufferDataARB(target, static_cast<GLsizeiptrARB>(size), count ? data : nullptr, usage);
    break;
  }
  case code("glBufferSubDataARB"): {
    uint32_t target = in.word(), offset = in.word(), size = in.word();
    const uint8_t *data = in.bytes(size);
    READ_OR_STOP;
    gl.glBufferSubDataARB(target, static_cast<GLintptrARB>(offset),
                          static_cast<GLsizeiptrARB>(size), data);
    break;
  }
  case code("glDeleteBuffers"): {
    uint32_t n = in.word();
    const uint8_t *names = in.bytes(n, 4);
    READ_OR_STOP;
    gl.glDeleteBuffers(static_cast<GLsizei>(n), reinterpret_cast<const GLuint *>(names));
    dGLNoteBufferDeletion(c);
    break;
  }
  case code("glGenBuffers"):
    return generate(vendor);
  case code("glGetBufferParameteriv"): {
    uint32_t target = in.word(), parameter = in.word();
    READ_OR_STOP;
    gl.glGetBufferParameteriv(target, parameter, v.i);
    answer.array(&v, 1, 4);
    break;
  }
  case code("glGetBufferPointervARB"): {
    uint32_t target = in.word(), parameter = in.word();
    READ_OR_STOP;
    void *at = nullptr;
    gl.glGetBufferPointervARB(target, parameter, &at);
    // Within the mapped range: a part mapping is shorter than the store.
    GLint mapped = bufferParameter(gl, target, GL_BUFFER_MAP_LENGTH);
    GLint whole = bufferParameter(gl, target, GL_BUFFER_SIZE);
    GLint flags = bufferParameter(gl, target, GL_BUFFER_ACCESS_FLAGS);
    bool readable = flags ? (flags & GL_MAP_READ_BIT) != 0
                          : readableAccess(static_cast<GLenum>(
                                bufferParameter(gl, target, GL_BUFFER_ACCESS)));
    uint32_t z = at ? readableMapBytes(mapped > 0 ? mapped : (whole > 0 ? whole : 0), readable)
                    : 0;
    answer.array(at, z, 1);
    break;
  }
  case code("glGetBufferSubData"): {
    uint32_t target = in.word(), offset = in.word(), size = in.word();
    READ_OR_STOP;
    if (size > dglVendorDataLimit)
      return tooLarge(size);
    uint8_t *data = scratch(c, size);
    if (!data)
      return tooLarge(size);
    gl.glGetBufferSubData(target, static_cast<GLintptr>(offset), static_cast<GLsizeiptr>(size),
                          data);
    answer.array(data, size, 1);
    break;
  }
  case code("glIsBuffer"): {
    uint32_t buffer = in.word();
    READ_OR_STOP;
    v.b[0] = gl.glIsBuffer(buffer);
    answer.items(&v, 1, 1);
    break;
  }
  case code("glMapBuffer"): {
    uint32_t target = in.word(), access = in.word();
    READ_OR_STOP;
    void *at = gl.glMapBuffer(target, access);
    GLint whole = bufferParameter(gl, target, GL_BUFFER_SIZE);
    uint32_t z = at ? readableMapBytes(whole > 0 ? whole : 0, readableAccess(access)) : 0;
    answer.array(at, z, 1);
    break;
  }
  case code("glUnmapBuffer"): {
    uint32_t target = in.word();
    READ_OR_STOP;
    v.b[0] = gl.glUnmapBuffer(target);
    answer.items(&v, 1, 1);
    break;
  }
  case code("glMapBufferRange"): {
    uint32_t target = in.word(), offset = in.word(), length = in.word(), access = in.word();
    READ_OR_STOP;
    void *at = gl.glMapBufferRange(target, static_cast<GLintptr>(offset),
                                   static_cast<GLsizeiptr>(length), access);
    uint32_t z = at ? readableMapBytes(length, access & GL_MAP_READ_BIT) : 0;
    answer.array(at, z, 1);
    break;
  }
  case code("glFlushMappedBufferRange"): {
    uint32_t target = in.word(), offset = in.word(), length = in.word();
    READ_OR_STOP;
    gl.glFlushMappedBufferRange(target, static_cast<GLintptr>(offset),
                                static_cast<GLsizeiptr>(length));
    break;
  }
  default:
    return others(vendor);
  }
  return DGLVendorResult::served;
}

DGLVendorResult Command::others(uint32_t vendor) {
  Values v{};
  switch (vendor) {
  case code("glStencilFuncSeparate"): {
    uint32_t face = in.word(), function = in.word();
    GLint reference = in.integer();
    uint32_t mask = in.word();
    READ_OR_STOP;
    gl.glStencilFuncSeparate(face, function, reference, mask);
    break;
  }
  case code("glStencilOpSeparate"): {
    uint32_t face = in.word(), fail = in.word(), depthFail = in.word(), depthPass = in.word();
    READ_OR_STOP;
    gl.glStencilOpSeparate(face, fail, depthFail, depthPass);
    break;
  }
  case code("glStencilMaskSeparate"): {
    uint32_t face = in.word(), mask = in.word();
    READ_OR_STOP;
    gl.glStencilMaskSeparate(face, mask);
    break;
  }
  case code("glDisableVertexAttribArrayARB"):
  case code("glEnableVertexAttribArrayARB"): {
    uint32_t index = in.word();
    READ_OR_STOP;
    if (vendor == code("glEnableVertexAttribArrayARB"))
      gl.glEnableVertexAttribArrayARB(index);
    else
      gl.glDisableVertexAttribArrayARB(index);
    break;
  }
  case code("glGetVertexAttribdv"):
  case code("glGetVertexAttribfv"):
  case code("glGetVertexAttribiv"): {
    uint32_t index = in.word(), parameter = in.word();
    READ_OR_STOP;
    uint32_t k = dGLVertexAttribValueCount(parameter, false);
    if (vendor == code("glGetVertexAttribdv")) {
      gl.glGetVertexAttribdv(index, parameter, v.d);
      answer.array(&v, k, 8);
    } else if (vendor == code("glGetVertexAttribfv")) {
      gl.glGetVertexAttribfv(index, parameter, v.f);
      answer.array(&v, k, 4);
    } else {
      gl.glGetVertexAttribiv(index, parameter, v.i);
      answer.array(&v, k, 4);
    }
    break;
  }
  case code("glGetVertexAttribPointerv"): {
    uint32_t index = in.word(), parameter = in.word();
    READ_OR_STOP;
    // Only an offset into a buffer object is the client's own value; a
    // pointer without one is an address in the proxy and answers 0.
    void *at = nullptr;
    gl.glGetVertexAttribPointerv(index, parameter, &at);
    GLint buffer = 0;
    gl.glGetVertexAttribiv(index, GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING, &buffer);
    auto offset = reinterpret_cast<uintptr_t>(at);
    v.i[0] = buffer && offset <= UINT32_MAX ? static_cast<GLint>(offset) : 0;
    answer.items(&v, 1, 4);
    break;
  }
  case code("client hint"): {
    uint32_t kind = in.word();
    in.word();
    const char *text = in.string();
    READ_OR_STOP;
    gl.doNothing1();
    if (run.answers) // once, not once per head
      dGLLogClientHint(kind, text);
    break;
  }
  case code("glLockArraysEXT"): {
    GLint first = in.integer();
    uint32_t count = in.word();
    READ_OR_STOP;
    gl.glLockArraysEXT(first, static_cast<GLsizei>(count));
    break;
  }
  case code("glUnlockArraysEXT"):
    gl.glUnlockArraysEXT();
    break;
  default:
    return DGLVendorResult::unsupported;
  }
  return DGLVendorResult::served;
}

#undef READ_OR_STOP

DGLVendorResult Command::execute(uint32_t vendor) { return programs(vendor); }

// The codes that answer: every query, by its entry point.
constexpr uint32_t replyCodes[] = {
    code("glAreProgramsResidentNV"), code("glGenProgramsARB"), code("glGetProgramParameterfvNV"),
    code("glGetProgramParameterdvNV"), code("glGetProgramivNV"), code("glGetProgramStringNV"),
    code("glGetTrackMatrixivNV"), code("glGetVertexAttribdvARB"), code("glGetVertexAttribfvARB"),
    code("glGetVertexAttribivARB"), code("glIsProgramARB"),
    code("glGetProgramLocalParameterfvARB"), code("glGetProgramLocalParameterdvARB"),
    code("glGetProgramivARB"), code("glGetProgramStringARB"),
    code("glGetProgramNamedParameterfvNV"), code("glGetProgramNamedParameterdvNV"),
    code("glGetQueryObjecti64vEXT"), code("glGetQueryObjectui64vEXT"), code("glIsRenderbuffer"),
    code("glGenRenderbuffers"), code("glGetRenderbufferParameteriv"), code("glIsFramebuffer"),
    code("glGenFramebuffers"), code("glCheckFramebufferStatus"),
    code("glGetFramebufferAttachmentParameteriv"), code("glGetShaderiv"), code("glGetProgramiv"),
    code("glGetActiveUniform"), code("glGetUniformLocation"), code("glGetActiveAttrib"),
    code("glGetAttribLocation"), code("glGetShaderInfoLog"), code("glGetProgramInfoLog"),
    code("glGetAttachedShaders"), code("glGetShaderSource"), code("glGetUniformfv"),
    code("glGetUniformiv"), code("glGetVertexAttribdv"), code("glGetVertexAttribfv"),
    code("glGetVertexAttribiv"), code("glGetVertexAttribPointerv"), code("glIsProgram"),
    code("glIsShader"), code("glGenBuffers"), code("glGetBufferParameteriv"),
    code("glGetBufferPointervARB"), code("glGetBufferSubData"), code("glIsBuffer"),
    code("glMapBuffer"), code("glUnmapBuffer"), code("glGetObjectParameterfvARB"),
    code("glGetObjectParameterivARB"), code("glMapBufferRange"),
};

} // namespace

DGLVendorResult dGLVendorPrivate(DGLConnection *connection, uint32_t tag, uint32_t vendor,
                                 const uint8_t *payload, const uint8_t *end, DGLVendorRun &run) {
  if (!findGLVendorCommand(vendor))
    return DGLVendorResult::unsupported;
  dGLSwitchTag(connection, tag);
  // A tag that could not be made current leaves another context current:
  // nothing may run there.
  if (connection->currentTag != tag || connection->unusable)
    return DGLVendorResult::noContext;
  Command command{connection, connection->gl, Reader{payload, end}, run, Answer{run}};
  DGLVendorResult result = command.execute(vendor);
  return result == DGLVendorResult::served && command.answer.failed ? DGLVendorResult::noMemory
                                                                    : result;
}

bool dGLVendorCodeHasReply(uint32_t vendor) {
  for (uint32_t c : replyCodes)
    if (c == vendor)
      return true;
  return false;
}

const char *dGLVendorCodeName(uint32_t vendor) {
  const GLVendorCommand *row = findGLVendorCommand(vendor);
  return row ? row->name : nullptr;
}

int32_t dGLGetBufferParameteriv(DGLConnection *connection, uint32_t tag, uint32_t target,
                                uint32_t parameter) {
  dGLSwitchTag(connection, tag);
  if (connection->currentTag != tag || connection->unusable)
    return 0;
  return bufferParameter(connection->gl, target, parameter);
}

void dGLGenOneRenderbuffer(DGLConnection *connection) {
  GLuint name = 0;
  connection->gl.glGenRenderbuffers(1, &name);
}

void dGLGenOneFramebuffer(DGLConnection *connection) {
  GLuint name = 0;
  connection->gl.glGenFramebuffers(1, &name);
}

uint32_t dGLProgramValueCount(uint32_t parameter) {
  bool listed = parameter == 0x8620 || parameter == GL_PROGRAM_LENGTH_ARB || parameter == 0x8677 ||
                (parameter >= 0x8805 && parameter <= 0x8810) || parameter == 0x8871 ||
                parameter == 0x8872 || parameter == 0x8876 ||
                (parameter >= 0x88A0 && parameter <= 0x88B6) ||
                (parameter >= 0x88F4 && parameter <= 0x88F8);
  if (!listed)
    logWarning("Unsupported enum %s in nGetProgramValues()", glGetEnumString(parameter));
  return 1;
}

uint32_t dGLProgramValueCountNV(uint32_t parameter) {
  switch (parameter) {
  case GL_PROGRAM_LENGTH_NV:
  case GL_PROGRAM_TARGET_NV:
  case GL_PROGRAM_RESIDENT_NV:
    return 1;
  default:
    logUNE();
    return 0;
  }
}

uint32_t dGLVertexAttribValueCount(uint32_t parameter, bool logUnlisted) {
  switch (parameter) {
  case GL_VERTEX_PROGRAM_ARB:
  case GL_VERTEX_ATTRIB_ARRAY_ENABLED:
  case GL_VERTEX_ATTRIB_ARRAY_SIZE:
  case GL_VERTEX_ATTRIB_ARRAY_STRIDE:
  case GL_VERTEX_ATTRIB_ARRAY_TYPE:
    return 1;
  case GL_CURRENT_VERTEX_ATTRIB:
    return 4;
  default:
    if (logUnlisted)
      logUNE();
    return 0;
  }
}

void dGLLogClientHint(uint32_t kind, const char *text) {
  switch (kind) {
  case 0:
    logTo(logX11Errors, "Vitrum: Unimplemented function: %s", text);
    break;
  case 1:
    logTo(logX11Errors, "Vitrum: Missing feature: %s", text);
    break;
  case 2:
    logNote("Vitrum: error %s", text);
    break;
  case 3:
    logTo(logX11Errors, "Vitrum: version %s", text);
    break;
  default:
    logWarning("Vitrum: Unsupported hint type %s", glGetEnumString(kind));
    break;
  }
}
