// A profiles file in a scratch directory, loaded as the process's profiles
// for one test.
#pragma once

#include "Base/threadpool.h"
#include "Multimedia/profiles.h"
#include "Multimedia/streams.h"

#include "scratch_dir.h"

#include <string>
#include <vector>

struct ProfilesFixture {
  ScratchDir dir;
  std::string path;
  std::unique_ptr<ScopedEnv> env;
  explicit ProfilesFixture(const std::string &text) {
    setMainThread();
    path = dir.write("profiles", text);
    env = std::make_unique<ScopedEnv>("FENVOX_PROFILES", path.c_str());
    mmForgetProfiles();
  }
  ~ProfilesFixture() {
    while (MmStream *s = mmFirstStream())
      mmUnuseStream(s);
    mmForgetProfiles();
  }
  // The settings of a profile as key=value texts.
  static std::vector<std::string> settings(const MmProfile *p) {
    std::vector<std::string> out;
    const char *k, *v;
    for (const char *q = p->settings; (q = mmNextPair(q, &k, &v));)
      out.push_back(std::string(k) + "=" + v);
    return out;
  }
};
