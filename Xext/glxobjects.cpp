#include "Xext/glxobjects.h"

#include "Base/logging.h"
#include "Proxy/model/xscreen.h"
#include "Proxy/wire/records.h"
#include "Proxy/wire/xprotocol.h"
#include "Xext/glxdirect.h"
#include "Xext/glxserve.h"

#include <cstdlib>
#include <cstring>

namespace x = xext::glx;

namespace {

// Which heads a request runs on: the GLX head alone, every head without an
// answer, or every head with the GLX head's result answered.
enum class Heads : uint8_t { query, change, everyOneAnswer };
// How a renderer head reads the request's first id.
enum class Ids : uint8_t { none, object, program, shader };

struct ObjectRow {
  uint8_t minor;
  Heads heads;
  Ids ids;
};

constexpr ObjectRow rows[] = {
    {x::GetHandle::opcode, Heads::query, Ids::none},
    {x::CreateShaderObject::opcode, Heads::everyOneAnswer, Ids::none},
    {x::CreateProgramObject::opcode, Heads::everyOneAnswer, Ids::none},
    {x::GetObjectParameterfv::opcode, Heads::query, Ids::object},
    {x::GetObjectParameteriv::opcode, Heads::query, Ids::object},
    {x::GetInfoLog::opcode, Heads::query, Ids::object},
    {x::GetAttachedObjects::opcode, Heads::query, Ids::object},
    {x::GetUniformLocation::opcode, Heads::query, Ids::program},
    {x::GetActiveUniform::opcode, Heads::query, Ids::program},
    {x::GetShaderSource::opcode, Heads::query, Ids::shader},
    {x::GetActiveAttrib::opcode, Heads::query, Ids::program},
    {x::GetAttribLocation::opcode, Heads::query, Ids::program},
    {x::DeleteBuffers::opcode, Heads::change, Ids::none},
    {x::GenBuffers::opcode, Heads::query, Ids::none},
    {x::IsBuffer::opcode, Heads::query, Ids::none},
    {x::GetBufferSubData::opcode, Heads::query, Ids::none},
    {x::GetBufferParameteriv::opcode, Heads::query, Ids::none},
    {x::GetElementRange::opcode, Heads::query, Ids::none},
    {x::GetBufferPointerv::opcode, Heads::query, Ids::none},
    {x::MapBuffer::opcode, Heads::everyOneAnswer, Ids::none},
    {x::UnmapBuffer::opcode, Heads::everyOneAnswer, Ids::none},
    {x::DeleteShader::opcode, Heads::change, Ids::shader},
    {x::IsProgram::opcode, Heads::everyOneAnswer, Ids::program},
    {x::GetShaderiv::opcode, Heads::everyOneAnswer, Ids::shader},
    {x::GetProgramiv::opcode, Heads::everyOneAnswer, Ids::program},
    {x::GetShaderInfoLog::opcode, Heads::everyOneAnswer, Ids::shader},
    {x::GetProgramInfoLog::opcode, Heads::everyOneAnswer, Ids::program},
    {x::DeleteProgram::opcode, Heads::everyOneAnswer, Ids::program},
};

const ObjectRow *findRow(uint8_t minor) {
  for (const ObjectRow &r : rows)
    if (r.minor == minor)
      return &r;
  return nullptr;
}

// Every request names its context tag, then its first field, at the same
// places; the second and third fields follow.
namespace shape = x::GetActiveUniform;
static_assert(shape::contextTag == x::GetHandle::contextTag && shape::program == x::GetInfoLog::objectId &&
              shape::index == x::GetInfoLog::maxLength && x::GetShaderiv::pname == shape::index &&
              x::GetBufferParameteriv::target == shape::program);
constexpr uint16_t firstAt = shape::program, secondAt = shape::index, thirdAt = shape::maxLength;

uint32_t word(const XCall &call, uint16_t at) {
  return at + 4u <= call.length ? loadField<uint32_t>(call.request + at) : 0;
}
uint64_t word64(const XCall &call, uint16_t at) {
  return at + 8u <= call.length ? loadField<uint64_t>(call.request + at) : 0;
}

DGLConnection *connectionOf(const XHead *head) {
  return head ? static_cast<DGLConnection *>(head->rendererConnection) : nullptr;
}

// A client's count or length as GL takes it: negative ones as 0, large
// ones held to `limit` (false past it).
bool bounded(uint32_t value, uint32_t limit, uint32_t *out) {
  int32_t asGL = static_cast<int32_t>(value);
  *out = asGL < 0 ? 0 : value;
  return *out <= limit;
}

// The return-value reply: the value at 8 and at 16, one item.
bool sendRetval(const XCall &call, uint32_t value) {
  uint8_t fields[24] = {};
  storeField<uint32_t>(fields + 0, value);
  storeField<uint32_t>(fields + 4, 1);
  storeField<uint32_t>(fields + 8, value);
  return sendGLXReply(call, fields, nullptr, 0);
}

// The active-variable reply: name length, size and type, then the name and
// its terminator.
bool sendActiveVariable(const XCall &call, const char *name, uint32_t length, int32_t size,
                        uint32_t type) {
  namespace r = x::GetActiveUniformReply;
  static_assert(r::nameLength == x::GetActiveAttribReply::nameLength &&
                r::type == x::GetActiveAttribReply::type);
  uint8_t fields[24] = {};
  storeField<uint32_t>(fields + r::nameLength - 8, length);
  storeField<uint32_t>(fields + r::variableSize - 8, static_cast<uint32_t>(size));
  storeField<uint32_t>(fields + r::type - 8, type);
  return sendGLXReply(call, fields, name, length ? length + 1 : 0);
}

struct Run {
  XCall &call;
  GLXShareGroup *group;
  uint32_t id; // the first field, translated for renderer heads
};

uint32_t translated(const ObjectRow &row, GLXShareGroup *group, uint32_t id) {
  switch (row.ids) {
  case Ids::object:
    return glxObjectID2server(group, id);
  case Ids::program:
    return glxProgramID2server(group, id);
  case Ids::shader:
    return glxShaderID2server(group, id);
  case Ids::none:
    break;
  }
  return id;
}

// A name from byte 12 that must end within the request.
const char *nameOf(const XCall &call) {
  constexpr uint16_t at = x::GetUniformLocation::size;
  static_assert(x::GetAttribLocation::size == at);
  if (call.length <= at || !memchr(call.request + at, 0, call.length - at))
    return nullptr;
  return reinterpret_cast<const char *>(call.request + at);
}

// A text the library writes into a scratch buffer of `limit` + 1 bytes.
template <typename F> XStatus answerText(const XCall &call, DGLConnection *c, uint32_t max, bool counted,
                                         F get) {
  uint32_t bound;
  if (!bounded(max, glxObjectTextLimit, &bound))
    bound = glxObjectTextLimit;
  char *text = reinterpret_cast<char *>(dGLReserveBuffer(c, bound + 1));
  if (!text)
    return xFailed(BadAlloc);
  GLsizei length = 0;
  text[0] = 0;
  if (bound)
    get(static_cast<GLsizei>(bound), &length, text);
  // What the library says it wrote, within what it was given.
  uint32_t n = length > 0 ? static_cast<uint32_t>(length) : 0;
  if (n >= bound)
    n = bound ? bound - 1 : 0;
  text[n] = 0;
  bool sent = counted ? sendGLXCountedStringReply(call, text, n)
                      : glxReplyAlwaysArray(call, text, n ? n + 1 : 0, 1, 0);
  return sent ? xOK : xFailed(BadAlloc);
}

XStatus answerVariable(const XCall &call, DGLConnection *c, uint32_t program, bool uniform) {
  uint32_t bound;
  if (!bounded(word(call, thirdAt), glxObjectTextLimit, &bound))
    bound = glxObjectTextLimit;
  char *name = reinterpret_cast<char *>(dGLReserveBuffer(c, bound + 1));
  if (!name)
    return xFailed(BadAlloc);
  GLsizei length = 0;
  GLint size = 0;
  GLenum type = 0;
  name[0] = 0;
  (uniform ? c->gl.glGetActiveUniform : c->gl.glGetActiveAttrib)(
      program, word(call, secondAt), static_cast<GLsizei>(bound), &length, &size, &type, name);
  uint32_t n = length > 0 && static_cast<uint32_t>(length) < bound ? static_cast<uint32_t>(length) : 0;
  name[n] = 0;
  return sendActiveVariable(call, name, n, size, type) ? xOK : xFailed(BadAlloc);
}

// A mapping's address means nothing in the client's process and would tell
// it where the proxy's memory lies: the client learns only whether there
// is one.
uint32_t addressToken(const void *address) { return address ? 1 : 0; }

// One head's part; `answer` for the head whose result the client gets.
XStatus runOnHead(const ObjectRow &row, const Run &run, DGLConnection *c, bool answer) {
  XCall &call = run.call;
  GLEntryPoints &gl = c->gl;
  uint32_t id = run.id;
  uint32_t second = word(call, secondAt);
  switch (row.minor) {
  case x::GetHandle::opcode:
    return sendRetval(call, gl.glGetHandleARB(id)) ? xOK : xFailed(BadAlloc);
  case x::CreateShaderObject::opcode: {
    uint32_t shader = dGLCreateShader(c, run.group, id);
    return !answer || sendRetval(call, shader) ? xOK : xFailed(BadAlloc);
  }
  case x::CreateProgramObject::opcode: {
    uint32_t program = dGLCreateProgram(c, run.group);
    return !answer || sendRetval(call, program) ? xOK : xFailed(BadAlloc);
  }
  case x::GetObjectParameterfv::opcode: {
    GLfloat value = 0;
    gl.glGetObjectParameterfvARB(id, second, &value);
    return glxReplyItems(call, &value, 1, 4) ? xOK : xFailed(BadAlloc);
  }
  case x::GetObjectParameteriv::opcode:
  case x::GetShaderiv::opcode:
  case x::GetProgramiv::opcode:
  case x::GetBufferParameteriv::opcode: {
    GLint value = 0;
    if (row.minor == x::GetObjectParameteriv::opcode)
      gl.glGetObjectParameterivARB(id, second, &value);
    else if (row.minor == x::GetShaderiv::opcode)
      gl.glGetShaderiv(id, second, &value);
    else if (row.minor == x::GetProgramiv::opcode)
      gl.glGetProgramiv(id, second, &value);
    else
      gl.glGetBufferParameteriv(id, second, &value);
    return !answer || glxReplyItems(call, &value, 1, 4) ? xOK : xFailed(BadAlloc);
  }
  case x::GetInfoLog::opcode:
    return answerText(call, c, second, false, [&](GLsizei max, GLsizei *length, char *text) {
      gl.glGetInfoLogARB(id, max, length, text);
    });
  case x::GetShaderSource::opcode:
    return answerText(call, c, second, true, [&](GLsizei max, GLsizei *length, char *text) {
      gl.glGetShaderSource(id, max, length, text);
    });
  case x::GetShaderInfoLog::opcode:
  case x::GetProgramInfoLog::opcode: {
    if (!answer)
      return xOK; // the other heads' logs are not the client's
    bool shader = row.minor == x::GetShaderInfoLog::opcode;
    return answerText(call, c, second, true, [&](GLsizei max, GLsizei *length, char *text) {
      (shader ? gl.glGetShaderInfoLog : gl.glGetProgramInfoLog)(id, max, length, text);
    });
  }
  case x::GetAttachedObjects::opcode: {
    uint32_t bound;
    if (!bounded(second, glxObjectCountLimit, &bound))
      return xFailed(BadAlloc);
    auto *ids = reinterpret_cast<GLhandleARB *>(dGLReserveBuffer(c, 4 * bound + 4));
    if (!ids)
      return xFailed(BadAlloc);
    GLsizei count = 0;
    if (bound)
      gl.glGetAttachedObjectsARB(id, static_cast<GLsizei>(bound), &count, ids);
    uint32_t n = count > 0 && static_cast<uint32_t>(count) <= bound ? static_cast<uint32_t>(count) : 0;
    return glxReplyItems(call, ids, n, 4) ? xOK : xFailed(BadAlloc);
  }
  case x::GetUniformLocation::opcode:
  case x::GetAttribLocation::opcode: {
    const char *name = nameOf(call);
    if (!name)
      return xFailed(BadLength, call.length);
    GLint location = row.minor == x::GetUniformLocation::opcode ? gl.glGetUniformLocation(id, name)
                                                                : gl.glGetAttribLocation(id, name);
    return sendRetval(call, static_cast<uint32_t>(location)) ? xOK : xFailed(BadAlloc);
  }
  case x::GetActiveUniform::opcode:
  case x::GetActiveAttrib::opcode:
    return answerVariable(call, c, id, row.minor == x::GetActiveUniform::opcode);
  case x::DeleteBuffers::opcode: {
    namespace d = x::DeleteBuffers;
    uint32_t n = word(call, d::n);
    if (n > (call.length - d::size) / 4)
      return xFailed(BadLength, call.length);
    if (n)
      gl.glDeleteBuffers(static_cast<GLsizei>(n), reinterpret_cast<const GLuint *>(call.request + d::size));
    dGLNoteBufferDeletion(c);
    return xOK;
  }
  case x::GenBuffers::opcode: {
    uint32_t n;
    if (!bounded(id, glxObjectCountLimit, &n))
      return xFailed(BadAlloc);
    auto *names = reinterpret_cast<GLuint *>(dGLReserveBuffer(c, 4 * n + 4));
    if (!names)
      return xFailed(BadAlloc);
    memset(names, 0, 4 * size_t{n});
    if (n)
      gl.glGenBuffers(static_cast<GLsizei>(n), names);
    return glxReplyAlwaysArray(call, names, n, 4, 0) ? xOK : xFailed(BadAlloc);
  }
  case x::IsBuffer::opcode:
    return sendRetval(call, gl.glIsBuffer(id)) ? xOK : xFailed(BadAlloc);
  case x::IsProgram::opcode: {
    uint32_t is = gl.glIsProgram(id);
    return !answer || sendRetval(call, is) ? xOK : xFailed(BadAlloc);
  }
  case x::UnmapBuffer::opcode: {
    uint32_t done = gl.glUnmapBuffer(id);
    return !answer || sendRetval(call, done) ? xOK : xFailed(BadAlloc);
  }
  case x::GetBufferSubData::opcode: {
    namespace b = x::GetBufferSubData;
    uint64_t size = word64(call, b::dataSize);
    auto bytes = static_cast<uint32_t>(size);
    if (bytes > glxBufferDataLimit)
      return xFailed(BadAlloc);
    uint8_t *data = dGLReserveBuffer(c, bytes + 4);
    if (!data)
      return xFailed(BadAlloc);
    memset(data, 0, bytes);
    if (bytes)
      gl.glGetBufferSubData(word(call, b::target), static_cast<GLintptr>(word64(call, b::offset)),
                            static_cast<GLsizeiptr>(bytes), data);
    return glxReplyAlwaysArray(call, data, bytes, 1, 0) ? xOK : xFailed(BadAlloc);
  }
  case x::GetBufferPointerv::opcode: {
    void *address = nullptr;
    gl.glGetBufferPointerv(id, second, &address);
    glxReplyItems64(call, addressToken(address), 1);
    return xOK;
  }
  case x::MapBuffer::opcode: {
    void *address = gl.glMapBuffer(id, second);
    if (answer)
      glxReplyItems64(call, addressToken(address), address ? 1 : 0);
    return xOK;
  }
  case x::DeleteShader::opcode:
    dGLDeleteShader(c, run.group, id);
    return xOK;
  case x::DeleteProgram::opcode:
    dGLDeleteProgram(c, run.group, id);
    return !answer || sendRetval(call, 1) ? xOK : xFailed(BadAlloc);
  case x::GetElementRange::opcode:
    if (!dGLGetElementRange(c, word64(call, x::GetElementRange::offset),
                            word(call, x::GetElementRange::first), word(call, x::GetElementRange::second)))
      return xFailed(BadImplementation, 0, "GetElementRange");
    return xOK;
  default:
    return xFailed(BadImplementation, 0, "object request");
  }
}

} // namespace

bool isGLXObjectRequest(uint8_t minor) { return findRow(minor) != nullptr; }

XStatus serveGLXObjectOnRenderer(XCall &call, XScreen *screen, const uint32_t *headTags,
                                 GLXShareGroup *group) {
  const ObjectRow *row = findRow(call.request[1]);
  XHead *glxHead = getGLXHead(screen);
  if (!row || !glxHead)
    return xFailed(BadImplementation, 0, "object request");
  Run run{call, group, translated(*row, group, word(call, firstAt))};
  auto serve = [&](XHead *h) {
    DGLConnection *c = connectionOf(h);
    if (!c || h->number >= maxXHeads || !headTags[h->number])
      return xOK;
    dGLSwitchTag(c, headTags[h->number]);
    return runOnHead(*row, run, c, h == glxHead);
  };
  // The GLX head answers first, so that a refusal stops the others; the
  // other heads follow unless the request is a query.
  if (XStatus status = serve(glxHead); status.error || row->heads == Heads::query)
    return status;
  for (XHead *h = screen->heads; h; h = h->next)
    if (h != glxHead)
      if (XStatus status = serve(h); status.error)
        return status;
  return xOK;
}

uint32_t dGLCreateShader(DGLConnection *connection, GLXShareGroup *group, uint32_t type) {
  uint32_t shader = connection->gl.glCreateShader(type);
  if (shader)
    glxRememberCreateShader(group, shader, shader);
  return shader;
}

uint32_t dGLCreateProgram(DGLConnection *connection, GLXShareGroup *group) {
  uint32_t program = connection->gl.glCreateProgram();
  if (program)
    glxRememberCreateProgram(group, program, program);
  return program;
}

void dGLDeleteShader(DGLConnection *connection, GLXShareGroup *group, uint32_t shader) {
  connection->gl.glDeleteShader(shader);
  glxRememberDeleteShader(group, shader);
}

void dGLDeleteProgram(DGLConnection *connection, GLXShareGroup *group, uint32_t program) {
  connection->gl.glDeleteProgram(program);
  glxRememberDeleteProgram(group, program);
}

bool dGLGetElementRange(DGLConnection *connection, uint64_t offset, uint32_t first, uint32_t second) {
  static bool warned;
  if (!warned)
    logWarning("Vitrum: GetElementRange (offset %llu, %u, %u) on %s is not built: refused",
               static_cast<unsigned long long>(offset), first, second, describeDGLDisplay(connection));
  warned = true;
  return false;
}
