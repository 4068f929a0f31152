/*
 * A recording client for the sound library's real-server tests: it keeps the
 * 16-bit stereo samples it is handed and counts chunks and error events, and
 * measures the left channel's frequency and level.
 */
#ifndef QV_TESTS_SOUNDLIB_SINECAPTURE_H
#define QV_TESTS_SOUNDLIB_SINECAPTURE_H

#include <gtest/gtest.h>
#include <math.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "soundlib/soundLib.h"
#include "support/childProcess.h"

struct SineCapture {
   std::mutex mutex;
   std::vector<int16_t> samples;
   std::atomic<int> errors{0};
   std::atomic<int> chunks{0};

   /* A SoundStreamCallback with the capture as client data. */
   static void Callback(uint32_t kind, void *data, uint64_t, void *clientData)
   {
      SineCapture *capture = static_cast<SineCapture *>(clientData);
      if (kind == SOUND_EVENT_ERROR) {
         EXPECT_EQ(1u, *static_cast<uint32_t *>(data));
         capture->errors++;
         return;
      }
      if (kind != SOUND_EVENT_DATA) {
         return;
      }
      const SoundBuffer *buffer = static_cast<const SoundBuffer *>(data);
      const int16_t *samples = static_cast<const int16_t *>(buffer->buffer);
      std::lock_guard<std::mutex> guard(capture->mutex);
      capture->samples.insert(capture->samples.end(), samples, samples + buffer->size / 2);
      capture->chunks++;
   }

   size_t Count()
   {
      std::lock_guard<std::mutex> guard(mutex);
      return samples.size();
   }
   void Clear()
   {
      std::lock_guard<std::mutex> guard(mutex);
      samples.clear();
   }
   /* Upward zero crossings per second at 48 kHz and the RMS of the left channel over the last frames. */
   void Measure(size_t frames, double *hertz, double *rms)
   {
      std::lock_guard<std::mutex> guard(mutex);
      size_t total = samples.size() / 2;
      size_t first = total > frames ? total - frames : 0;
      int crossings = 0;
      double sum = 0;
      for (size_t i = first; i < total; i++) {
         int16_t left = samples[2 * i];
         sum += (double)left * left;
         if (i > first && samples[2 * (i - 1)] < 0 && left >= 0) {
            crossings++;
         }
      }
      size_t n = total - first;
      *hertz = n != 0 ? crossings * 48000.0 / (double)n : 0;
      *rms = n != 0 ? sqrt(sum / (double)n) : 0;
   }
   /*
    * Whether the sine fills the whole of the last frames, not only their end:
    * every one of blocks equal parts has at least minRms. A window that the
    * sine entered late has a quiet part, which Measure would count in.
    */
   bool Fills(size_t frames, size_t blocks, double minRms)
   {
      std::lock_guard<std::mutex> guard(mutex);
      size_t total = samples.size() / 2;
      size_t block = frames / blocks;
      if (total < frames || block == 0) {
         return false;
      }
      for (size_t b = 0; b < blocks; b++) {
         double sum = 0;
         size_t first = total - frames + b * block;
         for (size_t i = first; i < first + block; i++) {
            sum += (double)samples[2 * i] * samples[2 * i];
         }
         if (sqrt(sum / (double)block) < minRms) {
            return false;
         }
      }
      return true;
   }
   double Rms(size_t frames)
   {
      double hertz, rms;
      Measure(frames, &hertz, &rms);
      return Count() / 2 >= frames ? rms : 0;
   }
   /* Whether a few chunks arrive within the time. */
   bool Flowing(int timeoutMs = 1500)
   {
      int before = chunks;
      return WaitUntil(timeoutMs, [&] { return chunks > before + 2; });
   }
};

/* Writes a 60 s, 1 kHz, half-scale sine as 48 kHz 16-bit stereo WAV (sox); sox's wait status. */
inline int WriteSineWav(const std::string &path)
{
   return RunCommand({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", path, "synth", "60", "sine", "1000", "vol",
                      "0.5"});
}

#endif
