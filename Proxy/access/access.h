// Host access control.
#pragma once

void ResetHosts(const char *display);
void DefineSelf(int fd);
void defeatAccessControl();
