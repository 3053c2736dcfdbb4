#include "Multimedia/audio.h"

#include "Base/logging.h"

namespace {

enum Request { getInfo, setInfo, drain, mixerMultipleOpen, requestCount };

const char *const requestNames[requestCount] = {"AUDIO_GETINFO", "AUDIO_SETINFO", "AUDIO_DRAIN",
                                                "AUDIO_MIXER_MULTIPLE_OPEN"};

void reportMissing(Request r) {
  static bool told[requestCount];
  if (told[r])
    return;
  told[r] = true;
  logWarning("Multimedia audio: %s is not supported on this platform; the settings stay with the stream",
             requestNames[r]);
}

} // namespace

MmAudioInfo mmDefaultAudioInfo() {
  MmAudioHalf half{};
  half.sampleRate = 8000;
  half.channels = 1;
  half.precision = 8;
  half.encoding = mmAudioULaw;
  half.gain = 128;
  half.balance = 32;
  return MmAudioInfo{half, half, 0};
}

void mmAudioGetInfo(const MmAudioInfo &kept, MmAudioInfo *info) {
  reportMissing(getInfo);
  *info = kept;
}

void mmAudioSetInfo(MmAudioInfo *kept, const MmAudioInfo &info) {
  reportMissing(setInfo);
  *kept = info;
}

void mmAudioDrain(int) { reportMissing(drain); }

void mmAudioMixerMultipleOpen(int) { reportMissing(mixerMultipleOpen); }
