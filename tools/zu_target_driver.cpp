// zu_target_driver: the engine's per-frame reports on the camera's processor, for
// programs that cannot carry zutool's libraries (libsndfile, OpenSSL). It prints
// the same lines as `zutool features` through the same code (frame_report), so a
// clip run through both gives byte-identical output when the engine computes the
// same on both processors.
//
//   zu_target_driver features [--frame-length N] [--spike-removal] [--pcm RATE] FILE
//
// FILE is a mono 16-bit PCM WAV file, or with --pcm RATE headerless S16_LE samples.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "frame_report.h"
#include "wav_pcm16.h"

namespace {

const char usage[] =
    "usage: zu_target_driver features [--frame-length N] [--spike-removal] [--pcm RATE] FILE\n"
    "\n"
    "Prints the lines of 'zutool features' for FILE, a mono 16-bit PCM WAV file or, with\n"
    "--pcm RATE, headerless signed 16-bit little-endian samples at RATE Hz.\n";

int fail(const char *message, const char *detail) {
    fprintf(stderr, "zu_target_driver: %s%s%s\n", message, detail[0] ? ": " : "", detail);
    return 2;
}

// Parses a decimal number in [lo, hi]; false for anything else.
bool parse_int(const char *text, long lo, long hi, long *value) {
    char *end = nullptr;
    const long n = strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || n < lo || n > hi) return false;
    *value = n;
    return true;
}

int run_features(int argc, char **argv) {
    long frame_length = 256, pcm_rate = 0;
    bool spike_removal = false;
    const char *path = nullptr;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (strcmp(arg, "--spike-removal") == 0) {
            spike_removal = true;
        } else if (strcmp(arg, "--frame-length") == 0) {
            if (i + 1 >= argc) return fail("--frame-length needs a value", "");
            if (!parse_int(argv[++i], 128, 512, &frame_length) ||
                (frame_length != 128 && frame_length != 256 && frame_length != 512)) {
                return fail("frame length must be 128, 256 or 512", argv[i]);
            }
        } else if (strcmp(arg, "--pcm") == 0) {
            if (i + 1 >= argc) return fail("--pcm needs a sample rate", "");
            if (!parse_int(argv[++i], 1, (long)WAV_PCM16_MAX_RATE, &pcm_rate)) {
                return fail("invalid sample rate", argv[i]);
            }
        } else if (arg[0] == '-' && arg[1] != '\0') {
            return fail("unknown option", arg);
        } else if (path != nullptr) {
            return fail("more than one input file", arg);
        } else {
            path = arg;
        }
    }
    if (path == nullptr) {
        fputs(usage, stderr);
        return 2;
    }
    wav_pcm16 audio;
    const wav_pcm16_status read = wav_pcm16_read_file(path, (int32_t)pcm_rate, &audio);
    if (read != WAV_PCM16_OK) return fail(path, wav_pcm16_status_text(read));
    const frame_report_status status = frame_report_features(
        stdout, audio.samples, audio.count, audio.rate, (int32_t)frame_length, spike_removal);
    wav_pcm16_free(&audio);
    switch (status) {
        case FRAME_REPORT_OK: return 0;
        case FRAME_REPORT_NO_MEMORY: return fail("out of memory", "");
        case FRAME_REPORT_FE_INIT: return fail(path, "sample rate not supported by the front end");
        case FRAME_REPORT_SPIKE_SETUP: return fail("spike remover cannot be set up", "");
        case FRAME_REPORT_WRITE_ERROR: break;
    }
    fprintf(stderr, "zu_target_driver: write error on standard output\n");
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && strcmp(argv[1], "features") == 0) return run_features(argc - 1, argv + 1);
    if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(usage, stdout);
        return 0;
    }
    fputs(usage, stderr);
    return 2;
}
