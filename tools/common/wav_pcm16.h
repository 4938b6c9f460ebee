// Reader of mono 16-bit PCM audio for programs without libsndfile (the target driver):
// a RIFF/WAVE file (format tag 1, or WAVE_FORMAT_EXTENSIBLE with the PCM sub-format)
// or headerless signed 16-bit little-endian samples. Every size field is checked
// against the bytes actually present before anything is read.
#ifndef WAV_PCM16_H
#define WAV_PCM16_H

#include <stddef.h>
#include <stdint.h>

enum wav_pcm16_status {
    WAV_PCM16_OK = 0,
    WAV_PCM16_NOT_RIFF,         // no "RIFF" ... "WAVE" header
    WAV_PCM16_BAD_CHUNK,        // a chunk runs past the end of the data
    WAV_PCM16_NO_FORMAT,        // no "fmt " chunk before "data", or one too short
    WAV_PCM16_NOT_PCM16_MONO,   // other encoding, sample width or channel count
    WAV_PCM16_BAD_RATE,         // sample rate 0 or above WAV_PCM16_MAX_RATE
    WAV_PCM16_NO_DATA,          // no "data" chunk
    WAV_PCM16_TOO_LARGE,        // file above WAV_PCM16_MAX_BYTES
    WAV_PCM16_IO_ERROR,         // the file could not be opened or read
    WAV_PCM16_NO_MEMORY,
};

constexpr size_t WAV_PCM16_MAX_BYTES = 64u << 20;  // 64 MiB: over half an hour at 16 kHz
constexpr uint32_t WAV_PCM16_MAX_RATE = 384000;   // Hz

struct wav_pcm16 {
    int16_t *samples;  // malloc'ed; release with wav_pcm16_free
    size_t count;
    int32_t rate;      // Hz
};

// Parses a WAV image held in memory. On success `out` owns a copy of the samples
// (an odd last byte of the data chunk is dropped).
wav_pcm16_status wav_pcm16_parse(const uint8_t *bytes, size_t len, wav_pcm16 *out);

// Reads a file, at most WAV_PCM16_MAX_BYTES, as WAV, or, when raw_rate is above 0, as
// headerless S16_LE samples at raw_rate Hz.
wav_pcm16_status wav_pcm16_read_file(const char *path, int32_t raw_rate, wav_pcm16 *out);

void wav_pcm16_free(wav_pcm16 *audio);

// A short English description of a status.
const char *wav_pcm16_status_text(wav_pcm16_status status);

#endif
