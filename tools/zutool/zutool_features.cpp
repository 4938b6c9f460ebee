// zutool features / despike: run a WAV file through the engine's signal front end.
//
//   zutool features [--frame-length N] [--spike-removal] FILE
//       one line per frame t: t spectrum_shift audio_level peak_level peak_band v[0..242]
//       (levels as raw 16.16 dB; v is the vector completed by that frame, i.e. frame t-1)
//   zutool despike IN.wav OUT.wav
//       writes the spike-repaired samples (frames of 256, a shorter last one)
//
// Both stream: the input is read one frame at a time, so memory does not grow with the
// file. A WAV file whose sample data is cut short of what its header declares, or that
// holds no samples, is refused before any output is made.
#include <errno.h>
#include <fcntl.h>
#include <sndfile.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "dsp/zu_fe.h"
#include "dsp/zu_spike.h"
#include "frame_report.h"
#include "src/zu_instance.h"
#include "zutool.h"
#include "zutool_read.h"

namespace {

const char features_usage[] =
    "usage: zutool features [--frame-length N] [--spike-removal] FILE\n"
    "\n"
    "Runs a mono 16-bit PCM WAV file through the feature front end at the file's own\n"
    "sample rate. The samples are cut into frames of N (128, 256 or 512; default 256;\n"
    "a remainder is dropped). After frame t one line of integers is printed:\n"
    "  t spectrum_shift audio_level peak_level peak_band v0 ... v242\n"
    "with the levels as raw 16.16 dB values and v the feature vector completed by the\n"
    "call (that of frame t-1).\n"
    "\n"
    "  --frame-length N   samples per frame (128, 256 or 512)\n"
    "  --spike-removal    pass each frame through the spike remover first\n";

const char despike_usage[] =
    "usage: zutool despike IN.wav OUT.wav\n"
    "\n"
    "Passes a mono 16-bit PCM WAV file through the spike remover in frames of 256\n"
    "samples (a shorter last frame for the remainder) and writes the repaired samples\n"
    "to OUT.wav (mono 16-bit PCM, same sample rate).\n";

uint32_t le32(const unsigned char *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Walks the chunks of a RIFF/WAVE file to its "data" chunk and compares the size that
// chunk declares with the bytes the file holds after its header. libsndfile quietly reads
// what is there, so a cut-off file would otherwise pass as a shorter recording. Returns 0
// (complete, or not a RIFF/WAVE file at all: the format checks report that), or the exit
// status of a reported error.
int check_wav_complete(const char *path, FILE *f, long long file_size) {
    unsigned char riff[12];
    if (fread(riff, 1, sizeof riff, f) != sizeof riff) return 0;
    if (memcmp(riff, "RIFF", 4) != 0 || memcmp(riff + 8, "WAVE", 4) != 0) return 0;
    long long pos = 12;
    for (;;) {
        unsigned char chunk[8];
        if (fseeko(f, (off_t)pos, SEEK_SET) != 0 || fread(chunk, 1, sizeof chunk, f) != 8) {
            return zutool_fail("%s: truncated WAV file: no sample data", path);
        }
        const long long size = le32(chunk + 4);
        pos += 8;
        if (memcmp(chunk, "data", 4) == 0) {
            const long long held = file_size - pos;
            if (size > held) {
                return zutool_fail(
                    "%s: truncated WAV file: %lld bytes of samples declared, %lld present", path,
                    size, held);
            }
            return 0;
        }
        pos += size + (size & 1);  // chunks are padded to an even length
    }
}

// A mono 16-bit PCM WAV input, read frame by frame.
struct wav_input {
    const char *path;
    SNDFILE *file;
    int rate;           // Hz
    sf_count_t frames;  // samples in the file
    sf_count_t read;    // samples read so far
};

// Opens and checks path: a regular file holding a complete mono 16-bit PCM WAV with at
// least one sample. Returns 0, or the exit status of a reported error (nothing open).
int wav_open(const char *path, wav_input *in) {
    memset(in, 0, sizeof *in);
    in->path = path;
    // Opened without blocking and checked on the descriptor: a FIFO without writer,
    // a directory or a device is refused at once.
    std::string error;
    FILE *raw = zutool_fopen_input(path, UINT64_MAX, &error);
    if (raw == nullptr) return zutool_fail("%s: cannot open: %s", path, error.c_str());
    struct stat st;
    if (fstat(fileno(raw), &st) != 0) {
        fclose(raw);
        return zutool_fail("%s: cannot open: %s", path, strerror(errno));
    }
    const int status = check_wav_complete(path, raw, (long long)st.st_size);
    // libsndfile reads the same file through its own descriptor, from the start.
    const int fd = status == 0 ? dup(fileno(raw)) : -1;
    fclose(raw);
    if (status != 0) return status;
    if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0) {
        if (fd >= 0) close(fd);
        return zutool_fail("%s: cannot open: %s", path, strerror(errno));
    }

    SF_INFO info;
    memset(&info, 0, sizeof info);
    SNDFILE *f = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
    if (f == nullptr) return zutool_fail("%s: cannot open: %s", path, sf_strerror(nullptr));
    const int major = info.format & SF_FORMAT_TYPEMASK;
    const int sub = info.format & SF_FORMAT_SUBMASK;
    int fail = 0;
    if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX) {
        fail = zutool_fail("%s: not a WAV file", path);
    } else if (sub != SF_FORMAT_PCM_16) {
        fail = zutool_fail("%s: samples are not 16-bit PCM", path);
    } else if (info.channels != 1) {
        fail = zutool_fail("%s: %d channels; only mono is accepted", path, info.channels);
    } else if (info.samplerate <= 0) {
        fail = zutool_fail("%s: invalid sample rate %d", path, info.samplerate);
    } else if (info.frames <= 0) {
        fail = zutool_fail("%s: no samples", path);
    }
    if (fail != 0) {
        sf_close(f);
        return fail;
    }
    in->file = f;
    in->rate = info.samplerate;
    in->frames = info.frames;
    return 0;
}

// Reads exactly count samples. Returns 0, or the exit status of a reported error.
int wav_read(wav_input *in, int16_t *samples, sf_count_t count) {
    const sf_count_t got = sf_read_short(in->file, samples, count);
    in->read += got > 0 ? got : 0;
    if (got != count) {
        return zutool_fail("%s: read %lld of %lld samples: %s", in->path, (long long)in->read,
                           (long long)in->frames, sf_strerror(in->file));
    }
    return 0;
}

void wav_close(wav_input *in) {
    if (in->file != nullptr) sf_close(in->file);
    in->file = nullptr;
}

}  // namespace

int zutool_features(int argc, char **argv) {
    if (zutool_wants_help(argc, argv)) {
        fputs(features_usage, stdout);
        return 0;
    }
    int32_t frame_length = 256;
    bool spike_removal = false;
    const char *path = nullptr;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        const char *value = nullptr;
        if (strcmp(arg, "--frame-length") == 0) {
            if (i + 1 >= argc) return zutool_fail("features: --frame-length needs a value");
            value = argv[++i];
        } else if (strncmp(arg, "--frame-length=", 15) == 0) {
            value = arg + 15;
        } else if (strcmp(arg, "--spike-removal") == 0) {
            spike_removal = true;
            continue;
        } else if (arg[0] == '-' && arg[1] != '\0') {
            return zutool_fail("features: unknown option '%s' (see 'zutool features --help')", arg);
        } else if (path != nullptr) {
            return zutool_fail("features: more than one input file");
        } else {
            path = arg;
            continue;
        }
        char *end = nullptr;
        const long n = strtol(value, &end, 10);
        if (*value == '\0' || *end != '\0' || (n != 128 && n != 256 && n != 512)) {
            return zutool_fail("features: frame length must be 128, 256 or 512, not '%s'", value);
        }
        frame_length = (int32_t)n;
    }
    if (path == nullptr) {
        fputs(features_usage, stderr);
        return zutool_fail("features: no input file");
    }

    wav_input in;
    if (int status = wav_open(path, &in)) return status;
    const sf_count_t frames = in.frames / frame_length;
    if (frames == 0) {
        wav_close(&in);
        return zutool_fail("%s: %lld samples, fewer than one frame of %d", path,
                           (long long)in.frames, (int)frame_length);
    }

    // The front-end record (about 12 KB) and the output block stay off the stack.
    zu_fe *fe = (zu_fe *)malloc(sizeof(zu_fe));
    report_out *out = (report_out *)malloc(sizeof(report_out));
    if (fe == nullptr || out == nullptr) {
        free(fe);
        free(out);
        wav_close(&in);
        return zutool_fail("features: out of memory");
    }
    report_out_init(out, stdout);
    int status = 0;
    wd_state *detector = nullptr;
    // The front end runs at the engine's rates only (an instance refuses others),
    // though its set-up alone would take some of them.
    if (zu_fe_init(fe, in.rate, frame_length) != ZU_OK || zu_frame_ms((uint32_t)in.rate, (uint32_t)frame_length) == 0) {
        status = zutool_fail("%s: sample rate %d Hz is not supported by the front end (8000, 16000 or 44100)", path,
                             in.rate);
    } else if (spike_removal && wd_init(spike_template, spike_template_len, &detector) != ZU_OK) {
        status = zutool_fail("features: spike remover cannot be set up");
    }

    int16_t frame[512];
    for (sf_count_t t = 0; status == 0 && t < frames; t++) {
        status = wav_read(&in, frame, frame_length);
        if (status != 0) break;
        if (spike_removal) wd_classify(detector, frame, (uint32_t)frame_length);
        zu_fe_process(fe, frame, in.rate);
        report_features_line(out, (size_t)t, fe);
    }
    report_out_flush(out);
    const bool write_failed = out->failed;
    if (detector != nullptr) wd_close(detector);
    zu_fe_close(fe);
    free(fe);
    free(out);
    wav_close(&in);
    if (status != 0) return status;
    if (write_failed || fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "zutool: features: write error on standard output\n");
        return 1;
    }
    return 0;
}

int zutool_despike(int argc, char **argv) {
    if (zutool_wants_help(argc, argv)) {
        fputs(despike_usage, stdout);
        return 0;
    }
    for (int i = 1; i < argc; i++) {
        if (argv[i][0] == '-' && argv[i][1] != '\0') {
            return zutool_fail("despike: unknown option '%s' (see 'zutool despike --help')",
                               argv[i]);
        }
    }
    if (argc != 3) {
        fputs(despike_usage, stderr);
        return zutool_fail("despike: expected IN.wav and OUT.wav");
    }
    const char *in_path = argv[1];
    const char *out_path = argv[2];

    wav_input in;
    if (int status = wav_open(in_path, &in)) return status;

    // The repaired samples go to a temporary file beside OUT.wav that replaces it only when
    // complete: a failure leaves OUT.wav as it was, and OUT.wav may be IN.wav itself.
    std::string tmp_path = std::string(out_path) + ".XXXXXX";
    const int fd = mkstemp(tmp_path.data());
    if (fd < 0) {
        const int err = errno;
        wav_close(&in);
        return zutool_fail("%s: cannot create: %s", out_path, strerror(err));
    }
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);  // the mode a newly created OUT.wav would have
    SF_INFO info;
    memset(&info, 0, sizeof info);
    info.samplerate = in.rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *out = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (out == nullptr) {
        close(fd);
        unlink(tmp_path.c_str());
        wav_close(&in);
        return zutool_fail("%s: cannot create: %s", out_path, sf_strerror(nullptr));
    }

    wd_state *detector = nullptr;
    int status = 0;
    if (wd_init(spike_template, spike_template_len, &detector) != ZU_OK) {
        status = zutool_fail("despike: spike remover cannot be set up");
    }
    bool write_failed = false;
    int16_t frame[256];
    for (sf_count_t done = 0; status == 0 && done < in.frames; done += 256) {
        const sf_count_t count = in.frames - done < 256 ? in.frames - done : 256;
        status = wav_read(&in, frame, count);
        if (status != 0) break;
        wd_classify(detector, frame, (uint32_t)count);
        if (sf_write_short(out, frame, count) != count) {
            write_failed = true;
            break;
        }
    }
    if (detector != nullptr) wd_close(detector);
    wav_close(&in);
    if (sf_close(out) != 0) write_failed = true;
    if (status == 0 && !write_failed && rename(tmp_path.c_str(), out_path) != 0) {
        write_failed = true;
    }
    if (status != 0 || write_failed) {
        unlink(tmp_path.c_str());
        if (status != 0) return status;
        fprintf(stderr, "zutool: %s: write failed\n", out_path);
        return 1;
    }
    return 0;
}
