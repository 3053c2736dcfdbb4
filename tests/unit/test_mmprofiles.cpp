#include "mm_fixture.h"

#include "Base/filesys.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using Texts = std::vector<std::string>;

TEST(MultimediaProfiles, TheFileAsRead) {
  ProfilesFixture f(
      "ignored=1\n"
      "Name=VLNdefaultSettings VLNreadSize=4096 offCondition=0 onCondition=1\n"
      "Name=empty\n"
      "Name=conditional Solaris:VLNwriteCmd=\"cat\"\n"
      "offCondition:VLNwritePath=/a VLNcontentType=dropped\n"
      "VLNcontentType=kept onCondition:VLNaudioChannels=2\n"
      "missingCondition:VLNencoder=x\n"
      "Name=base VLNcontentType=audio/pcm16le VLNaudioSampleRate=8000\n"
      "Name=derived base VLNaudioSampleRate=44100 Alias=der Alias=second Alias=third\n"
      "Name=third\n"
      "Name=loopA loopB VLNencoder=a\n"
      "Name=loopB loopA VLNencoder=b\n"
      "Name=self self VLNencoder=s\n");
  ASSERT_EQ(mmInit(), nullptr);
  EXPECT_TRUE(mmProfilesLoaded());
  EXPECT_EQ(mmGetProfileCount(), 9u);
  EXPECT_EQ(f.settings(findMmProfile("empty")), Texts{});
  EXPECT_EQ(f.settings(findMmProfile("conditional")),
            (Texts{"VLNwriteCmd=cat", "VLNcontentType=kept", "VLNaudioChannels=2"}));
  // An include copies the other profile's settings in its place; later
  // pairs override them when applied.
  EXPECT_EQ(f.settings(findMmProfile("derived")),
            (Texts{"VLNcontentType=audio/pcm16le", "VLNaudioSampleRate=8000", "VLNaudioSampleRate=44100"}));
  // Cycles end: each profile holds the other's pairs once and itself never.
  EXPECT_EQ(f.settings(findMmProfile("loopA")), (Texts{"VLNencoder=b", "VLNencoder=a"}));
  EXPECT_EQ(f.settings(findMmProfile("self")), (Texts{"VLNencoder=s"}));
  // By name before aliases, then by either alias.
  EXPECT_STREQ(findMmProfile("DER")->name, "derived");
  EXPECT_EQ(findMmProfile("second"), nullptr); // the third Alias replaced it
  EXPECT_STREQ(findMmProfile("third")->name, "third");
  EXPECT_STREQ(findMmProfile("DERIVED")->name, "derived");
  EXPECT_EQ(findMmProfile("nothing"), nullptr);
}

TEST(MultimediaProfiles, ParametersAndQueries) {
  {
    ProfilesFixture f("Name=a VLNcontentType=audio/pcm16le\nName=b VLNcontentType=image/rgb24\n"
                      "Name=c VLNcontentType=AUDIO/PCM16LE VLNencoder=e\n");
    ASSERT_EQ(mmInit(), nullptr);
    struct Case {
      const char *key, *value;
    };
    std::string count = "3";
    for (const Case &c : {Case{"VLNreadSize", "100000"}, Case{"vlnlibname", "MMLib"}, Case{"VLNlibVersion", "1.0"},
                          Case{"VLNwriteTimeout", "60000s"}, Case{"Solaris", "1"}, Case{"unknown", ""},
                          Case{"VLNprofilesCount", count.c_str()}, Case{"VLNprofilesPath", f.path.c_str()}}) {
      SCOPED_TRACE(c.key);
      EXPECT_STREQ(mmGetParameter(c.key), c.value);
    }
    EXPECT_STREQ(mmQueryStream("VLNcontentType=audio/pcm16le", 0)->name, "a");
    EXPECT_STREQ(mmQueryStream("VLNcontentType=audio/pcm16le", 1)->name, "c");
    EXPECT_EQ(mmQueryStream("VLNcontentType=audio/pcm16le", 2), nullptr);
    EXPECT_STREQ(mmQueryStream("VLNencoder", 0)->name, "c");
    char *found = mmFindParameter("vlnrate", "a VLNrate=1 VLNrate=2");
    EXPECT_STREQ(found, "2");
    free(found);
  }
  ProfilesFixture f("Name=VLNdefaultSettings VLNreadSize=4096\n");
  ASSERT_EQ(mmInit(), nullptr);
  EXPECT_STREQ(mmGetParameter("VLNreadSize"), "4096");
}

TEST(MultimediaProfiles, LoadedOnceAndRetriedAfterAFailure) {
  {
    ScopedEnv unset("FENVOX_PROFILES", nullptr);
    mmForgetProfiles();
    EXPECT_STREQ(mmInit(), "Environment variable FENVOX_PROFILES not set - Be sure to start the wrapper script");
  }
  ProfilesFixture f("Name=a\nName=b VLNencoder=\\");
  EXPECT_STREQ(mmInit(), "Unexpected end of file");
  EXPECT_FALSE(mmProfilesLoaded());
  f.dir.write("profiles", "Name=a\n");
  ASSERT_EQ(mmInit(), nullptr);
  EXPECT_EQ(mmGetProfileCount(), 1u);
  f.dir.write("profiles", "Name=a\nName=b\n");
  ASSERT_EQ(mmInit(), nullptr); // read once: no reload on change
  EXPECT_EQ(mmGetProfileCount(), 1u);
}

TEST(MultimediaProfiles, ExpansionStaysWithinTheLimit) {
  std::string big = "Name=big";
  for (int i = 0; i < 30; ++i)
    big += " VLNkey" + std::to_string(i) + "=" + std::string(60, 'v');
  ProfilesFixture f(big + "\nName=twice big big last=1\n");
  ASSERT_EQ(mmInit(), nullptr);
  const MmProfile *twice = findMmProfile("twice");
  size_t size = mmPairListSize(twice->settings);
  EXPECT_LE(size, mmPairListMax);
  EXPECT_GT(size, 3000u);
  // Whole pairs only: the last one that fitted is complete.
  Texts s = f.settings(twice);
  EXPECT_EQ(s.back(), "last=1");
}

// A client's specification picks profiles and the stream keys it may set;
// nothing it says reaches a command, a path, a pipe or a child's
// environment.
TEST(MultimediaProfiles, ASpecificationSetsOnlyWhatItMay) {
  ScratchDir sinks;
  std::string out = sinks.write("out", "");
  ProfilesFixture f("Name=file VLNwritePath=" + out + " VLNcontentType=audio/pcm8\nName=other VLNencoder=fromProfile\n");
  ASSERT_EQ(mmInit(), nullptr);
  const char *forbidden[] = {"VLNwritePath", "VLNpath",        "VLNreadPath",   "VLNwriteCmd", "VLNreadCmd",
                             "VLNwritePipes", "VLNreadPipes", "VLNencoder",     "VLNsharedSink", "VLNfileSuffix",
                             "VLNoutputFormat", "PATH",       "LD_PRELOAD"};
  for (const char *key : forbidden) {
    SCOPED_TRACE(key);
    std::string spec = std::string("file ") + key + "=/tmp/evil";
    MmStream *s;
    ASSERT_EQ(mmSelectStream(spec.c_str(), nullptr, mmWrite, 1, &s), nullptr);
    char *all = mmGetStreamParameters(s);
    EXPECT_EQ(std::string(all).find("evil"), std::string::npos) << all;
    free(all);
    EXPECT_EQ(mmGetStreamParameter(s, key) ? std::string(mmGetStreamParameter(s, key)) : "",
              strcmp(key, "VLNwritePath") == 0 ? out : "");
    // The sink is still the profile's file.
    sinks.write("out", "");
    ASSERT_EQ(mmOpenStream(s), nullptr);
    MmData *d = mmDuplicateData(s, "x", 1);
    EXPECT_EQ(mmWriteData(d, 1), MmWriteStatus::taken);
    mmUnreferenceData(d);
    EXPECT_EQ(mmCloseStream(s), nullptr);
    EXPECT_EQ(ScratchDir::read(out), "x");
    mmUnuseStream(s);
    // Without a profile, no pair of a specification makes a sink.
    std::string alone = std::string(key) + "=/tmp/evil";
    EXPECT_NE(mmSelectStream(alone.c_str(), nullptr, mmWrite, 1, &s), nullptr);
  }

  // What a specification may set is set, and profile selections work by
  // bare word and by VLNname.
  MmStream *s;
  ASSERT_EQ(mmSelectStream("file VLNaudioSampleRate=44100 VLNwriteCmd=\"rm -rf /\" VLNname=other "
                           "VLNcontentType=audio/pcm16le VLNdescription_en=mine",
                           nullptr, mmWrite, 1, &s),
            nullptr);
  EXPECT_EQ(s->audioSampleRate, 44100u);
  EXPECT_EQ(s->contentType, "audio/pcm16le");
  EXPECT_EQ(s->description, "mine");
  EXPECT_STREQ(mmGetStreamParameter(s, "VLNencoder"), "fromProfile");
  EXPECT_EQ(mmGetStreamParameter(s, "VLNwriteCmd"), nullptr);
  EXPECT_TRUE(mmHasStreamParameter(s, "vlncontenttype", "AUDIO/PCM16LE"));
  mmUnuseStream(s);
}

} // namespace
