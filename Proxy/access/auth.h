// Authorization of clients and towards the real server.
#pragma once

#include "Base/error.h"

void setXClientAuthorization(const char *file);
void setXServerAuthorization(const char *file);
void ResetAuthorization();
void removeTemporaryAuthorizations();
Error newXAuthorizationFile(unsigned displayNumber, char *path);
const char *getGeneratedAuthorizationFile();
