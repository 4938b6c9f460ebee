// zu_target_driver: the engine's per-frame reports on the camera's processor, for
// programs that cannot carry zutool's libraries (libsndfile, libsamplerate, OpenSSL).
// It prints the lines of `zutool features` and `zutool scan --raw` through the same
// formatting code (frame_report), so a clip run through both gives byte-identical output
// when the engine computes the same on both processors.
//
//   zu_target_driver features [--frame-length N] [--spike-removal] [--pcm RATE] FILE
//   zu_target_driver scan --raw [--frame-length N] [--sensitivity S] [--trigger-level DB]
//                    [--clip-detection] [--spike-removal] [--pcm RATE]
//                    (--spk FILE | --model FILE)... AUDIO...
//
// Audio is a mono 16-bit PCM WAV file, or with --pcm RATE headerless S16_LE samples; it
// is read whole (at most 64 MiB) and never resampled, so scan takes only the engine's
// rates (8000, 16000, 44100 Hz).
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dsp/zu_fe.h"
#include "dsp/zu_spike.h"
#include "frame_report.h"
#include "scan_setup.h"
#include "wav_pcm16.h"
#include "zu.h"

namespace {

const char usage[] =
    "usage: zu_target_driver features [--frame-length N] [--spike-removal] [--pcm RATE] FILE\n"
    "       zu_target_driver scan --raw [--frame-length N] [--sensitivity S]\n"
    "                        [--trigger-level DB] [--clip-detection] [--spike-removal]\n"
    "                        [--pcm RATE] (--spk FILE | --model FILE)... AUDIO...\n"
    "\n"
    "Prints the lines of 'zutool features' and 'zutool scan --raw'. Audio is a mono 16-bit\n"
    "PCM WAV file or, with --pcm RATE, headerless signed 16-bit little-endian samples.\n";

int fail(const char *message, const char *detail) {
    fprintf(stderr, "zu_target_driver: %s%s%s\n", message, detail[0] ? ": " : "", detail);
    return 2;
}

// A decimal number in [lo, hi]; false for anything else.
bool parse_int(const char *text, long lo, long hi, long *value) {
    char *end = nullptr;
    const long n = strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || n < lo || n > hi) return false;
    *value = n;
    return true;
}

bool parse_float(const char *text, float *value) {
    char *end = nullptr;
    const double v = strtod(text, &end);
    if (*text == '\0' || *end != '\0' || !isfinite(v)) return false;
    *value = (float)v;
    return true;
}

// Options of both commands; features uses frame_length, pcm_rate and engine.spike_removal.
struct options {
    long frame_length = -1;  // -1: 256 for features, by rate for scan (as zutool)
    long pcm_rate = 0;
    bool raw = false;
    scan_setup_options engine;  // the driver sets no overload action and writes no trace
    scan_source sources[64];
    int source_count = 0;
    const char *audio[64];
    int audio_count = 0;
};

int parse_args(int argc, char **argv, bool scan, options *o) {
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (strcmp(arg, "--spike-removal") == 0) {
            o->engine.spike_removal = true;
        } else if (strcmp(arg, "--frame-length") == 0) {
            if (!has_value) return fail("--frame-length needs a value", "");
            if (!parse_int(argv[++i], 128, 512, &o->frame_length) ||
                (o->frame_length != 128 && o->frame_length != 256 && o->frame_length != 512)) {
                return fail("frame length must be 128, 256 or 512", argv[i]);
            }
        } else if (strcmp(arg, "--pcm") == 0) {
            if (!has_value) return fail("--pcm needs a sample rate", "");
            if (!parse_int(argv[++i], 1, (long)WAV_PCM16_MAX_RATE, &o->pcm_rate)) {
                return fail("invalid sample rate", argv[i]);
            }
        } else if (scan && strcmp(arg, "--raw") == 0) {
            o->raw = true;
        } else if (scan && strcmp(arg, "--clip-detection") == 0) {
            o->engine.clip_detection = true;
        } else if (scan && strcmp(arg, "--sensitivity") == 0) {
            float *sensitivity = &o->engine.sensitivity;
            if (!has_value || !parse_float(argv[++i], sensitivity) || *sensitivity < 0.0f ||
                *sensitivity > 100.0f) {
                return fail("sensitivity must be a number from 0 to 100", has_value ? argv[i] : "");
            }
            o->engine.have_sensitivity = true;
        } else if (scan && strcmp(arg, "--trigger-level") == 0) {
            float *level = &o->engine.trigger_level;
            if (!has_value || !parse_float(argv[++i], level) || *level > 0.0f) {
                return fail("trigger level must be a number of dB at most 0", has_value ? argv[i] : "");
            }
            o->engine.have_trigger = true;
        } else if (scan && (strcmp(arg, "--spk") == 0 || strcmp(arg, "--model") == 0)) {
            if (!has_value) return fail(arg, "needs a file");
            if (o->source_count == 64) return fail("more than 64 soundpacks and models", "");
            o->sources[o->source_count++] = {strcmp(arg, "--spk") == 0, argv[++i]};
        } else if (arg[0] == '-' && arg[1] != '\0') {
            return fail("unknown option", arg);
        } else {
            if (o->audio_count == 64 || (!scan && o->audio_count == 1)) {
                return fail("too many input files", arg);
            }
            o->audio[o->audio_count++] = arg;
        }
    }
    if (o->audio_count == 0) {
        fputs(usage, stderr);
        return 2;
    }
    if (scan && !o->raw) return fail("scan prints only the --raw lines here", "");
    if (scan && o->source_count == 0) return fail("no --spk or --model given", "");
    return 0;
}

int read_audio(const char *path, const options &o, wav_pcm16 *audio) {
    const wav_pcm16_status read = wav_pcm16_read_file(path, (int32_t)o.pcm_rate, audio);
    if (read != WAV_PCM16_OK) return fail(path, wav_pcm16_status_text(read));
    if (audio->count == 0) {
        wav_pcm16_free(audio);
        return fail(path, "no samples");
    }
    return 0;
}

// Finishes a report: flushes, frees, and turns a short write into exit status 1.
int finish(report_out *out, int status) {
    report_out_flush(out);
    const bool failed = out->failed || fflush(stdout) != 0 || ferror(stdout);
    free(out);
    if (status == 0 && failed) {
        fprintf(stderr, "zu_target_driver: write error on standard output\n");
        return 1;
    }
    return status;
}

int run_features(int argc, char **argv) {
    options o;
    if (int status = parse_args(argc, argv, false, &o)) return status;
    const int32_t n = o.frame_length > 0 ? (int32_t)o.frame_length : 256;
    wav_pcm16 audio;
    if (int status = read_audio(o.audio[0], o, &audio)) return status;
    const size_t frames = audio.count / (size_t)n;
    // The front-end record (about 12 KB) and the output block stay off the stack.
    zu_fe *fe = (zu_fe *)malloc(sizeof(zu_fe));
    report_out *out = (report_out *)malloc(sizeof(report_out));
    int status = 0;
    wd_state *detector = nullptr;
    if (fe == nullptr || out == nullptr) {
        status = fail("out of memory", "");
    } else if (frames == 0) {
        status = fail(o.audio[0], "fewer samples than one frame");
    } else if (zu_fe_init(fe, audio.rate, n) != ZU_OK) {
        status = fail(o.audio[0], "sample rate not supported by the front end");
    } else if (o.engine.spike_removal && wd_init(spike_template, spike_template_len, &detector) != ZU_OK) {
        status = fail("spike remover cannot be set up", "");
    }
    if (out != nullptr) report_out_init(out, stdout);
    int16_t frame[512];
    for (size_t t = 0; status == 0 && t < frames; t++) {
        memcpy(frame, audio.samples + t * (size_t)n, (size_t)n * sizeof(int16_t));
        if (o.engine.spike_removal) wd_classify(detector, frame, (uint32_t)n);
        zu_fe_process(fe, frame, audio.rate);
        report_features_line(out, t, fe);
    }
    if (detector != nullptr) wd_close(detector);
    free(fe);
    wav_pcm16_free(&audio);
    if (out == nullptr) return status;
    return finish(out, status);
}

int engine_fail(const char *what, const char *path, int32_t s) {
    fprintf(stderr, "zu_target_driver: %s%s%s: engine status %d\n", path != nullptr ? path : "",
            path != nullptr ? ": " : "", what, (int)s);
    return 2;
}

// One instance for a file, set up as `zutool scan` sets up its own (scan_setup). mids
// receives the occupied model slots in slot order.
int make_instance(const options &o, uint32_t rate, zu_instance **out, scan_mids *mids) {
    scan_setup_failure f;
    const int32_t s = scan_setup_instance(&o.engine, o.sources, (size_t)o.source_count, rate,
                                          (int32_t)o.frame_length, out, mids, &f);
    return s == ZU_OK ? 0 : engine_fail(f.what, f.path, f.status);
}

int scan_file(const options &o, const char *path, report_out *out) {
    wav_pcm16 audio;
    if (int status = read_audio(path, o, &audio)) return status;
    if (audio.rate != 8000 && audio.rate != 16000 && audio.rate != 44100) {
        wav_pcm16_free(&audio);
        return fail(path, "sample rate is not 8000, 16000 or 44100 Hz (no resampling here)");
    }
    const size_t n = o.frame_length > 0 ? (size_t)o.frame_length
                     : audio.rate < 16000 ? 128
                     : audio.rate < 32000 ? 256
                                          : 512;
    zu_instance *inst = nullptr;
    scan_mids mids;
    scan_mids_init(&mids);
    int status = make_instance(o, (uint32_t)audio.rate, &inst, &mids);
    int16_t frame[512];
    const size_t frames = audio.count / n;
    for (size_t t = 0; status == 0 && t < frames; t++) {
        memcpy(frame, audio.samples + t * n, n * sizeof(int16_t));
        int32_t s = zu_classify_sound_frame(inst, frame, (uint32_t)n);
        if (s != ZU_OK) {
            status = engine_fail("classifying a frame", path, s);
            break;
        }
        zu_event *events = nullptr;
        uint32_t count = 0;
        if ((s = zu_get_frame_events(inst, &events, &count)) != ZU_OK) {
            status = engine_fail("taking the frame's events", path, s);
            break;
        }
        report_scan_scores(out, t, inst, mids.ids, mids.count);
        for (uint32_t i = 0; i < count; i++) report_scan_event(out, t, &events[i]);
        free(events);
    }
    if (inst != nullptr) {
        const int32_t closed = zu_delete_instance(inst);
        if (status == 0 && closed != ZU_OK) status = engine_fail("closing the instance", path, closed);
    }
    scan_mids_free(&mids);
    wav_pcm16_free(&audio);
    return status;
}

int run_scan(int argc, char **argv) {
    options o;
    if (int status = parse_args(argc, argv, true, &o)) return status;
    report_out *out = (report_out *)malloc(sizeof(report_out));
    if (out == nullptr) return fail("out of memory", "");
    report_out_init(out, stdout);
    int status = 0;
    for (int i = 0; i < o.audio_count && status == 0; i++) status = scan_file(o, o.audio[i], out);
    return finish(out, status);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && strcmp(argv[1], "features") == 0) return run_features(argc - 1, argv + 1);
    if (argc >= 2 && strcmp(argv[1], "scan") == 0) return run_scan(argc - 1, argv + 1);
    if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(usage, stdout);
        return 0;
    }
    fputs(usage, stderr);
    return 2;
}
