// The target driver's WAV reader: accepted layouts, every refusal, and the size bound.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "wav_pcm16.h"

namespace {

using bytes = std::vector<uint8_t>;

// Appends v low byte first, the order RIFF uses: 0x1234 goes out as 34 12. Bits above the low 16
// are dropped by the casts.
void put16(bytes *b, uint32_t v) {
    b->push_back((uint8_t)v);
    b->push_back((uint8_t)(v >> 8));
}
// Low half first, so the four bytes stay little-endian: 80000 (0x00013880) goes out as 80 38 01
// 00.
void put32(bytes *b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
// The size field counts the body alone, without the zero that brings an odd body to an even
// length: three bytes give size 3 and 12 bytes in all. Exactly four characters of id are copied,
// so it must have that many; passing false for pad leaves the zero out.
void chunk(bytes *b, const char *id, const bytes &body, bool pad = true) {
    b->insert(b->end(), id, id + 4);
    put32(b, (uint32_t)body.size());
    b->insert(b->end(), body.begin(), body.end());
    if (pad && (body.size() & 1)) b->push_back(0);
}
bytes fmt_body(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
    bytes f;
    put16(&f, tag);
    put16(&f, channels);
    put32(&f, rate);
    // Bytes per second, then bytes per sample frame: 16000 Hz mono at 16 bits gives 32000 and 2.
    put32(&f, rate * channels * bits / 8);
    put16(&f, (uint16_t)(channels * bits / 8));
    put16(&f, bits);
    return f;
}
// The extensible form appends 24 bytes to the 16 of the plain one; tag 0xFFFE means the real
// format is in the GUID, not in the tag.
bytes extensible_body(uint32_t rate, bool pcm_guid) {
    bytes f = fmt_body(0xFFFE, 1, rate, 16);
    put16(&f, 22);  // cbSize
    put16(&f, 16);  // valid bits
    put32(&f, 4);   // channel mask: front centre
    // Just the first byte differs between the two GUIDs: 1 for PCM, 3 for IEEE float.
    const uint8_t guid[16] = {pcm_guid ? (uint8_t)1 : (uint8_t)3, 0, 0, 0, 0, 0, 0x10, 0,
                              0x80, 0, 0, 0xaa, 0, 0x38, 0x9b, 0x71};
    f.insert(f.end(), guid, guid + 16);
    return f;
}
bytes data_body(const std::vector<int16_t> &s) {
    bytes d;
    for (int16_t v : s) put16(&d, (uint16_t)v);
    return d;
}
// "RIFF" size "WAVE" followed by the given chunks (already encoded).
bytes riff(const bytes &chunks) {
    bytes b = {'R', 'I', 'F', 'F'};
    // Counts what follows the size field: the four letters of WAVE plus the chunks.
    put32(&b, (uint32_t)(chunks.size() + 4));
    b.insert(b.end(), {'W', 'A', 'V', 'E'});
    b.insert(b.end(), chunks.begin(), chunks.end());
    return b;
}

// Both ends of the 16-bit range, zero and small values of either sign, so that swapped bytes or a
// lost sign change the result.
const std::vector<int16_t> some = {0, 1, -1, 32767, -32768, 1234, -4321};

bytes plain_wav(uint32_t rate, const std::vector<int16_t> &s) {
    bytes c;
    chunk(&c, "fmt ", fmt_body(1, 1, rate, 16));
    chunk(&c, "data", data_body(s));
    return riff(c);
}

TEST(WavPcm16, AcceptedLayoutsGiveTheSamplesAndRate) {
    bytes with_list;  // an odd-sized chunk (with its pad byte) before the data
    chunk(&with_list, "fmt ", fmt_body(1, 1, 8000, 16));
    chunk(&with_list, "LIST", bytes{'a', 'b', 'c'});
    chunk(&with_list, "data", data_body(some));
    bytes extensible;
    chunk(&extensible, "fmt ", extensible_body(44100, true));
    chunk(&extensible, "data", data_body(some));
    bytes odd_data;  // a last odd byte of the data is dropped; a missing final pad is fine
    chunk(&odd_data, "fmt ", fmt_body(1, 1, 16000, 16));
    bytes d = data_body(some);
    d.push_back(0x7f);
    // 15 bytes of data, declared as 15 and written without the pad, so the image ends on an odd
    // length.
    chunk(&odd_data, "data", d, false);
    bytes trailing;  // chunks after the data are not looked at
    chunk(&trailing, "fmt ", fmt_body(1, 1, 16000, 16));
    chunk(&trailing, "data", data_body(some));
    chunk(&trailing, "junk", bytes(9, 0));

    struct {
        const char *name;
        bytes image;
        int32_t rate;
    } cases[] = {
        {"plain", plain_wav(16000, some), 16000},
        {"list chunk first", riff(with_list), 8000},
        {"extensible PCM", riff(extensible), 44100},
        {"odd data length", riff(odd_data), 16000},
        {"chunk after data", riff(trailing), 16000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        wav_pcm16 w;
        ASSERT_EQ(wav_pcm16_parse(c.image.data(), c.image.size(), &w), WAV_PCM16_OK);
        EXPECT_EQ(w.rate, c.rate);
        EXPECT_EQ(std::vector<int16_t>(w.samples, w.samples + w.count), some);
        wav_pcm16_free(&w);
    }
}

TEST(WavPcm16, RefusalsNameTheFault) {
    bytes data_first;
    chunk(&data_first, "data", data_body(some));
    chunk(&data_first, "fmt ", fmt_body(1, 1, 16000, 16));
    bytes short_fmt;
    // Two bytes less than the 16 that the plain format fields take.
    chunk(&short_fmt, "fmt ", bytes(14, 0));
    bytes no_data;
    chunk(&no_data, "fmt ", fmt_body(1, 1, 16000, 16));
    bytes no_fmt;
    chunk(&no_fmt, "LIST", bytes(4, 0));
    bytes past_end = plain_wav(16000, some);
    // Offset 40 is 12 bytes of RIFF header, 24 of fmt chunk and 4 of data id; the size goes from
    // 14 to 255.
    past_end[40] = 0xFF;  // data chunk size, low byte: now larger than what follows
    // Puts valid sample data behind the given fmt body, so that the format is the one reason to
    // refuse.
    auto with_fmt = [](const bytes &fmt) {
        bytes c;
        chunk(&c, "fmt ", fmt);
        chunk(&c, "data", data_body(some));
        return riff(c);
    };
    bytes not_wave = plain_wav(16000, some);
    not_wave[8] = 'X';

    struct {
        const char *name;
        bytes image;
        wav_pcm16_status status;
    } cases[] = {
        {"empty", {}, WAV_PCM16_NOT_RIFF},
        {"header cut short", bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A'}, WAV_PCM16_NOT_RIFF},
        {"not WAVE", not_wave, WAV_PCM16_NOT_RIFF},
        {"data before fmt", riff(data_first), WAV_PCM16_NO_FORMAT},
        {"fmt too short", riff(short_fmt), WAV_PCM16_NO_FORMAT},
        {"no chunks at all", riff({}), WAV_PCM16_NO_FORMAT},
        {"no fmt", riff(no_fmt), WAV_PCM16_NO_FORMAT},
        {"no data", riff(no_data), WAV_PCM16_NO_DATA},
        {"data size past the end", past_end, WAV_PCM16_BAD_CHUNK},
        {"stereo", with_fmt(fmt_body(1, 2, 16000, 16)), WAV_PCM16_NOT_PCM16_MONO},
        {"8-bit", with_fmt(fmt_body(1, 1, 16000, 8)), WAV_PCM16_NOT_PCM16_MONO},
        {"24-bit", with_fmt(fmt_body(1, 1, 16000, 24)), WAV_PCM16_NOT_PCM16_MONO},
        {"IEEE float", with_fmt(fmt_body(3, 1, 16000, 16)), WAV_PCM16_NOT_PCM16_MONO},
        {"extensible float", with_fmt(extensible_body(16000, false)), WAV_PCM16_NOT_PCM16_MONO},
        {"extensible cut short", with_fmt(fmt_body(0xFFFE, 1, 16000, 16)),
         WAV_PCM16_NOT_PCM16_MONO},
        {"rate 0", with_fmt(fmt_body(1, 1, 0, 16)), WAV_PCM16_BAD_RATE},
        {"rate above the limit", with_fmt(fmt_body(1, 1, WAV_PCM16_MAX_RATE + 1, 16)),
         WAV_PCM16_BAD_RATE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // w starts out uninitialised, so the null pointer and zero count checked below have to be
        // set by the parser on refusal too.
        wav_pcm16 w;
        EXPECT_EQ(wav_pcm16_parse(c.image.data(), c.image.size(), &w), c.status);
        EXPECT_EQ(w.samples, nullptr);
        EXPECT_EQ(w.count, 0u);
        EXPECT_STRNE(wav_pcm16_status_text(c.status), "unknown error");
    }
}

// A failed ASSERT returns from this helper only, so the calling test goes on with the failure
// recorded. Such macros also need a void return type.
void write_file(const std::string &path, const bytes &b) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // An empty vector may have a null data(), so fwrite is skipped and the file is left at length
    // 0.
    if (!b.empty()) {
        ASSERT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
    }
    ASSERT_EQ(fclose(f), 0);
}

TEST(WavPcm16, FilesAsWavOrRawAndTheSizeBound) {
    temp_dir dir("wav_pcm16");
    const std::string wav = dir.path + "/clip.wav";
    const std::string raw = dir.path + "/clip.pcm";
    write_file(wav, plain_wav(8000, some));
    bytes raw_bytes = data_body(some);
    raw_bytes.push_back(0x55);  // a dangling byte is dropped
    write_file(raw, raw_bytes);

    wav_pcm16 w;
    // Rate 0 goes with a WAV file, whose header supplies the 8000; the positive rate in the next
    // read makes the file raw samples at that rate.
    ASSERT_EQ(wav_pcm16_read_file(wav.c_str(), 0, &w), WAV_PCM16_OK);
    EXPECT_EQ(w.rate, 8000);
    EXPECT_EQ(std::vector<int16_t>(w.samples, w.samples + w.count), some);
    wav_pcm16_free(&w);
    ASSERT_EQ(wav_pcm16_read_file(raw.c_str(), 22050, &w), WAV_PCM16_OK);
    EXPECT_EQ(w.rate, 22050);
    EXPECT_EQ(std::vector<int16_t>(w.samples, w.samples + w.count), some);
    wav_pcm16_free(&w);

    EXPECT_EQ(wav_pcm16_read_file((dir.path + "/missing.wav").c_str(), 0, &w),
              WAV_PCM16_IO_ERROR);
    EXPECT_EQ(wav_pcm16_read_file(raw.c_str(), -1, &w), WAV_PCM16_BAD_RATE);

    // Exactly at the bound a raw file is read; one byte more is refused (sparse files).
    const std::string big = dir.path + "/big.pcm";
    write_file(big, {});
    // Growing the empty file with truncate writes no data; the new length reads back as zeros.
    ASSERT_EQ(truncate(big.c_str(), (off_t)WAV_PCM16_MAX_BYTES), 0);
    ASSERT_EQ(wav_pcm16_read_file(big.c_str(), 16000, &w), WAV_PCM16_OK);
    EXPECT_EQ(w.count, WAV_PCM16_MAX_BYTES / 2);
    wav_pcm16_free(&w);
    ASSERT_EQ(truncate(big.c_str(), (off_t)WAV_PCM16_MAX_BYTES + 1), 0);
    EXPECT_EQ(wav_pcm16_read_file(big.c_str(), 16000, &w), WAV_PCM16_TOO_LARGE);
    EXPECT_EQ(w.samples, nullptr);
}

}  // namespace
