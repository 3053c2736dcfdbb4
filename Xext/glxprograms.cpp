// Program and shader ids per share group of GLX contexts.
#include "Xext/glxserve.h"

#include "Base/base.h"
#include "Base/logging.h"

#include <cstdlib>

namespace {

void freeShader(GLXShareGroup *group, GLXShaderRecord *shader) {
  List<GLXShaderRecord>::unlink(group->shaders, shader);
  free(shader);
}

// One attachment fewer; a deleted shader goes with its last.
void detached(GLXShareGroup *group, GLXShaderRecord *shader) {
  if (shader->attachCount)
    --shader->attachCount;
  if (!shader->attachCount && shader->deletePending)
    freeShader(group, shader);
}

template <typename T> T *byClientId(T *first, uint32_t id) {
  for (T *r = first; r; r = r->next)
    if (r->clientId == id)
      return r;
  return nullptr;
}

template <typename T> T *byLibraryId(T *first, uint32_t id) {
  for (T *r = first; r; r = r->next)
    if (r->libraryId == id)
      return r;
  return nullptr;
}

template <typename T> void remember(T *&list, uint32_t clientId, uint32_t libraryId) {
  auto *record = static_cast<T *>(calloc(1, sizeof(T)));
  if (!record) {
    logUNE();
    return;
  }
  record->clientId = clientId;
  record->libraryId = libraryId;
  List<T>::append(list, record);
}

} // namespace

GLXShareGroup *joinGLXShareGroup(GLXContextRecord *shareList) {
  return joinGLXShareGroupOf(shareList ? shareList->group : nullptr);
}

GLXShareGroup *joinGLXShareGroupOf(GLXShareGroup *group) {
  if (!group && !(group = static_cast<GLXShareGroup *>(calloc(1, sizeof(GLXShareGroup)))))
    return nullptr;
  group->contexts++;
  return group;
}

void leaveGLXShareGroup(GLXShareGroup *group) {
  if (!group || --group->contexts)
    return;
  while (GLXProgramRecord *program = group->programs) {
    while (GLXAttachment *a = program->attachments) {
      List<GLXAttachment>::unlink(program->attachments, a);
      free(a);
    }
    List<GLXProgramRecord>::unlink(group->programs, program);
    free(program);
  }
  while (GLXShaderRecord *shader = group->shaders)
    freeShader(group, shader);
  free(group);
}

GLXShareGroup *findGLXShareGroupOfTag(XClient *client, uint32_t tag) {
  const GLXTagEntry *entry = findGLXTag(client, tag);
  return entry && entry->context ? entry->context->group : nullptr;
}

void glxRememberCreateProgram(GLXShareGroup *group, uint32_t clientId, uint32_t libraryId) {
  if (group)
    remember(group->programs, clientId, libraryId);
}

void glxRememberCreateShader(GLXShareGroup *group, uint32_t clientId, uint32_t libraryId) {
  if (group)
    remember(group->shaders, clientId, libraryId);
}

uint32_t glxProgramID2server(GLXShareGroup *group, uint32_t clientId) {
  const GLXProgramRecord *program = group ? byClientId(group->programs, clientId) : nullptr;
  return program ? program->libraryId : clientId;
}

uint32_t glxShaderID2server(GLXShareGroup *group, uint32_t clientId) {
  if (!group)
    return clientId;
  if (const GLXShaderRecord *shader = byClientId(group->shaders, clientId))
    return shader->libraryId;
  logUNE();
  return clientId;
}

uint32_t glxObjectID2server(GLXShareGroup *group, uint32_t clientId) {
  if (!group)
    return clientId;
  if (const GLXProgramRecord *program = byClientId(group->programs, clientId))
    return program->libraryId;
  return glxShaderID2server(group, clientId);
}

GLXProgramRecord *findGLXProgramRecord(GLXShareGroup *group, uint32_t libraryId) {
  return group ? byLibraryId(group->programs, libraryId) : nullptr;
}

GLXShaderRecord *findGLXShaderRecord(GLXShareGroup *group, uint32_t libraryId) {
  return group ? byLibraryId(group->shaders, libraryId) : nullptr;
}

void glxRememberAttachShader(GLXShareGroup *group, uint32_t program, uint32_t shader) {
  GLXProgramRecord *p = findGLXProgramRecord(group, program);
  GLXShaderRecord *s = findGLXShaderRecord(group, shader);
  if (!p || !s)
    return;
  auto *attachment = static_cast<GLXAttachment *>(calloc(1, sizeof(GLXAttachment)));
  if (!attachment) {
    logUNE();
    return;
  }
  attachment->shader = s;
  List<GLXAttachment>::append(p->attachments, attachment);
  ++s->attachCount;
}

void glxRememberDetachShader(GLXShareGroup *group, uint32_t program, uint32_t shader) {
  GLXProgramRecord *p = findGLXProgramRecord(group, program);
  GLXShaderRecord *s = findGLXShaderRecord(group, shader);
  if (!p || !s)
    return;
  for (GLXAttachment *a = p->attachments; a; a = a->next)
    if (a->shader == s) {
      List<GLXAttachment>::unlink(p->attachments, a);
      free(a);
      detached(group, s);
      return;
    }
}

void glxRememberDeleteShader(GLXShareGroup *group, uint32_t shader) {
  GLXShaderRecord *s = findGLXShaderRecord(group, shader);
  if (!s)
    return;
  if (s->attachCount)
    s->deletePending = 1;
  else
    freeShader(group, s);
}

void glxRememberDeleteProgram(GLXShareGroup *group, uint32_t program) {
  GLXProgramRecord *p = findGLXProgramRecord(group, program);
  if (!p)
    return;
  while (GLXAttachment *a = p->attachments) {
    GLXShaderRecord *s = a->shader;
    List<GLXAttachment>::unlink(p->attachments, a);
    free(a);
    detached(group, s);
  }
  List<GLXProgramRecord>::unlink(group->programs, p);
  free(p);
}
