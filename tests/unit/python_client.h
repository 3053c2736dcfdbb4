// A python3-xlib client run as a child of the test, whose standard output
// the test reads line by line; stopped by its process id.
#pragma once

#include <csignal>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

struct PythonClient {
  pid_t pid = -1;
  int out = -1;
  std::string pending;

  bool start(const std::string &script, const std::vector<std::string> &args) {
    int fds[2];
    if (pipe(fds) != 0)
      return false;
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> raw;
    for (auto &a : argv)
      raw.push_back(a.data());
    raw.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      execv(raw[0], raw.data());
      _exit(127);
    }
    close(fds[1]);
    out = fds[0];
    return pid > 0;
  }
  // The next line, or "" when none comes within the wait (the client
  // failed; the wait only keeps a broken test from hanging).
  std::string line(int waitMs = 20000) {
    for (;;) {
      size_t end = pending.find('\n');
      if (end != std::string::npos) {
        std::string l = pending.substr(0, end);
        pending.erase(0, end + 1);
        return l;
      }
      pollfd entry{out, POLLIN, 0};
      if (poll(&entry, 1, waitMs) <= 0)
        return "";
      char buffer[4096];
      ssize_t n = read(out, buffer, sizeof buffer);
      if (n <= 0)
        return "";
      pending.append(buffer, static_cast<size_t>(n));
    }
  }
  ~PythonClient() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0)
      close(out);
  }
};

// Prints "width height xhot yhot" and then each ARGB pixel in hex of the
// cursor the server shows on the display given.
inline const char *cursorImageScript = R"(
import sys
from Xlib import display
d = display.Display(sys.argv[1])
d.xfixes_query_version()
r = d.xfixes_get_cursor_image(d.screen().root)
print(r.width, r.height, r.xhot, r.yhot, ' '.join('%08x' % (p & 0xffffffff) for p in r.cursor_image), flush=True)
)";
