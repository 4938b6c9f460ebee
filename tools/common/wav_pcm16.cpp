/*
 * Turns a WAV file or headerless samples into a malloc'ed array of 16-bit samples.
 * wav_pcm16_read_file loads the file into one buffer and passes it to wav_pcm16_parse or, with a
 * positive raw_rate, straight to take_samples. Both entry points empty `out` before anything else,
 * so after a failure wav_pcm16_free may still be called on it. They do not release what `out` held
 * before, so free an earlier result before reusing the struct.
 */
#include "wav_pcm16.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }

uint32_t le32(const uint8_t *p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// Copies n little-endian 16-bit samples into a new array owned by `out`.
wav_pcm16_status take_samples(const uint8_t *bytes, size_t n, int32_t rate, wav_pcm16 *out) {
    // malloc(0) may return null, which would look like lack of memory, so an empty recording asks
    // for one byte.
    int16_t *s = (int16_t *)malloc(n > 0 ? n * sizeof(int16_t) : 1);
    if (s == nullptr) return WAV_PCM16_NO_MEMORY;
    // Building each sample from its two bytes works at odd addresses and on hosts of either byte
    // order.
    for (size_t i = 0; i < n; i++) s[i] = (int16_t)le16(bytes + 2 * i);
    out->samples = s;
    out->count = n;
    out->rate = rate;
    return WAV_PCM16_OK;
}

// KSDATAFORMAT_SUBTYPE_PCM: 00000001-0000-0010-8000-00aa00389b71, as stored in the file.
const uint8_t pcm_subformat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                   0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};

}  // namespace

wav_pcm16_status wav_pcm16_parse(const uint8_t *bytes, size_t len, wav_pcm16 *out) {
    out->samples = nullptr;
    out->count = 0;
    out->rate = 0;
    if (len < 12 || memcmp(bytes, "RIFF", 4) != 0 || memcmp(bytes + 8, "WAVE", 4) != 0) {
        return WAV_PCM16_NOT_RIFF;
    }
    // The RIFF size is not trusted: the chunks are walked up to the end of what is there.
    bool have_format = false;
    int32_t rate = 0;
    size_t pos = 12;
    // pos never exceeds len here, so the unsigned subtraction cannot wrap. A rest of 1 to 7 bytes
    // is too short for a chunk header and ends the walk without an error.
    while (len - pos >= 8) {
        const uint8_t *chunk = bytes + pos;
        const uint32_t size = le32(chunk + 4);
        const size_t body = pos + 8;
        // The size is compared with the bytes left instead of being added to body, a sum that
        // could wrap where size_t has 32 bits.
        if (size > len - body) return WAV_PCM16_BAD_CHUNK;
        if (memcmp(chunk, "fmt ", 4) == 0) {
            if (size < 16) return WAV_PCM16_NO_FORMAT;
            const uint8_t *f = bytes + body;
            const uint16_t tag = le16(f);
            const uint16_t channels = le16(f + 2);
            const uint32_t hz = le32(f + 4);
            const uint16_t block_align = le16(f + 12);
            const uint16_t bits = le16(f + 14);
            bool pcm = tag == 1;
            if (tag == 0xFFFE) {  // WAVE_FORMAT_EXTENSIBLE: cbSize, valid bits, mask, GUID
                // 40 bytes are the 16 basic ones, the 2 of the extension length and 22 of
                // extension, so the GUID at 24 to 39 lies inside the chunk.
                pcm = size >= 40 && le16(f + 16) >= 22 && le16(f + 18) == 16 &&
                      memcmp(f + 24, pcm_subformat, 16) == 0;
            }
            if (!pcm || channels != 1 || bits != 16 || block_align != 2) {
                return WAV_PCM16_NOT_PCM16_MONO;
            }
            if (hz == 0 || hz > WAV_PCM16_MAX_RATE) return WAV_PCM16_BAD_RATE;
            rate = (int32_t)hz;
            have_format = true;
        } else if (memcmp(chunk, "data", 4) == 0) {
            if (!have_format) return WAV_PCM16_NO_FORMAT;
            // The first data chunk ends the walk, and whatever follows it is not examined.
            return take_samples(bytes + body, size / 2, rate, out);
        }
        // Chunks are padded to an even length; the pad byte may be missing after the last.
        pos = body + size + (size & 1);
        // A 5-byte chunk at 12 has its body at 20 and the next chunk at 26. If the file ends at 25
        // without the pad byte, pos is past len and the loop condition would wrap.
        if (pos > len) break;
    }
    return have_format ? WAV_PCM16_NO_DATA : WAV_PCM16_NO_FORMAT;
}

wav_pcm16_status wav_pcm16_read_file(const char *path, int32_t raw_rate, wav_pcm16 *out) {
    out->samples = nullptr;
    out->count = 0;
    out->rate = 0;
    if (raw_rate < 0 || (uint32_t)raw_rate > WAV_PCM16_MAX_RATE) return WAV_PCM16_BAD_RATE;
    FILE *f = fopen(path, "rb");
    if (f == nullptr) return WAV_PCM16_IO_ERROR;
    // Read in growing steps up to one byte past the limit, so an oversized file is
    // refused without trusting its reported length.
    size_t cap = 1u << 16, len = 0;
    uint8_t *buf = (uint8_t *)malloc(cap);
    wav_pcm16_status status = WAV_PCM16_OK;
    while (buf != nullptr) {
        len += fread(buf + len, 1, cap - len, f);
        if (len < cap) break;
        // Reached only with a full buffer. The last size is one byte above the limit, so filling
        // it proves the file is too large.
        if (cap > WAV_PCM16_MAX_BYTES) {
            status = WAV_PCM16_TOO_LARGE;
            break;
        }
        // Doubling from 64 KiB reaches exactly 64 MiB, and the next step adds a single byte. A
        // file of exactly 64 MiB then reads nothing more, leaves that byte unfilled and is
        // accepted.
        const size_t grown = cap * 2 > WAV_PCM16_MAX_BYTES + 1 ? WAV_PCM16_MAX_BYTES + 1 : cap * 2;
        uint8_t *bigger = (uint8_t *)realloc(buf, grown);
        if (bigger == nullptr) {
            // A failed realloc leaves the old block allocated, so it is freed here. The null
            // pointer then ends the loop and becomes the out-of-memory status below.
            free(buf);
            buf = nullptr;
            break;
        }
        buf = bigger;
        cap = grown;
    }
    // A short fread means either the end of the file or an error, and only ferror tells them
    // apart, so it is asked before the stream is closed.
    if (buf == nullptr) {
        status = WAV_PCM16_NO_MEMORY;
    } else if (status == WAV_PCM16_OK && ferror(f)) {
        status = WAV_PCM16_IO_ERROR;
    }
    fclose(f);
    if (status == WAV_PCM16_OK) {
        status = raw_rate > 0 ? take_samples(buf, len / 2, raw_rate, out)
                              : wav_pcm16_parse(buf, len, out);
    }
    // take_samples made its own copy, so the file image can go whatever the result was.
    free(buf);
    return status;
}

void wav_pcm16_free(wav_pcm16 *audio) {
    free(audio->samples);
    audio->samples = nullptr;
    audio->count = 0;
}

// There is no default label, so compilers can warn when a new status lacks a text; the last return
// serves values outside the enum.
const char *wav_pcm16_status_text(wav_pcm16_status status) {
    switch (status) {
        case WAV_PCM16_OK: return "ok";
        case WAV_PCM16_NOT_RIFF: return "not a RIFF/WAVE file";
        case WAV_PCM16_BAD_CHUNK: return "a chunk runs past the end of the file";
        case WAV_PCM16_NO_FORMAT: return "no usable format chunk before the data";
        case WAV_PCM16_NOT_PCM16_MONO: return "not mono 16-bit PCM";
        case WAV_PCM16_BAD_RATE: return "sample rate out of range";
        case WAV_PCM16_NO_DATA: return "no data chunk";
        case WAV_PCM16_TOO_LARGE: return "file larger than 64 MiB";
        case WAV_PCM16_IO_ERROR: return "cannot read the file";
        case WAV_PCM16_NO_MEMORY: return "out of memory";
    }
    return "unknown error";
}
