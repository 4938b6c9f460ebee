// zutool scan: run soundpacks and model files over recordings with the engine,
// frame by frame, and print every score and event (--raw) or the events as JSON.
//
// Input is streamed: the file is read in blocks, mixed to mono and (for rates the
// engine does not take) resampled to 16000 Hz on the way, so memory does not grow
// with the length of a recording.
#include <cjson/cJSON.h>
#include <math.h>
#include <samplerate.h>
#include <sndfile.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "frame_report.h"
#include "scan_setup.h"
#include "zu.h"
#include "zutool.h"
#include "zutool_read.h"
#include "zutool_status.h"

namespace {

// The ranges named here are written again as literals in parse_args and parse_overload, so a
// changed limit has to be edited in both places.
const char scan_usage[] =
    "usage: zutool scan [--frame-length N] [--sensitivity S] [--trigger-level DB]\n"
    "                   [--clip-detection] [--spike-removal] [--overload ACTION,LIMIT]\n"
    "                   [--trace BASE] [--raw] (--spk FILE | --model FILE)... AUDIO...\n"
    "\n"
    "Classifies every AUDIO file (anything libsndfile reads) with a fresh engine\n"
    "instance at the file's sample rate (8000, 16000 or 44100 Hz; other rates are\n"
    "resampled to 16000 Hz, several channels mixed to mono, both said on standard\n"
    "error). The samples are cut into frames of N (a remainder is dropped), each\n"
    "frame is classified and the events handed out after it are reported.\n"
    "\n"
    "  --frame-length N        128, 256 or 512 (default: automatic for the rate)\n"
    "  --sensitivity S         sensitivity of each soundpack, on the scale 0.0 .. 100.0\n"
    "  --trigger-level DB      trigger level (dB, at most 0) of each soundpack and model file\n"
    "  --clip-detection        clipped frames score as saturated (each soundpack and model)\n"
    "  --spike-removal         frames pass the spike remover first\n"
    "  --overload ACTION,LIMIT disable|reject|allow (or 1..3), limit 0..100\n"
    "  --trace BASE            write the engine trace to BASE_<instance id> (one per file)\n"
    "  --raw                   print the machine-readable lines below instead of JSON\n"
    "  --spk FILE              load a soundpack archive (repeatable, in order)\n"
    "  --model FILE            load a model file (repeatable, in order)\n"
    "\n"
    "--raw prints, after frame t (from 0):\n"
    "  F t s0 s1 ...   the score of every occupied model slot, in slot order (raw 16.16)\n"
    "and one line per event handed out after that frame:\n"
    "  E t end type time_ms mid spid last_score score threshold model_name\n"
    "(integers; '-' for a missing name).\n"
    "\n"
    "Without --raw: one JSON object per event, and one summary object per file with\n"
    "the events per model, frames, audio seconds, processing seconds and the\n"
    "real-time factor (processing time / audio time). A progress bar goes to\n"
    "standard error when it is a terminal.\n";

// Filled once by parse_args and then only read, by scan_file for each recording. The audio names
// point into argv and are not copied.
struct scan_options {
    // -1 stands for automatic. It is passed to scan_setup_instance as it is, while scan_file works
    // out the matching number of samples for itself.
    int32_t frame_length = -1;
    scan_setup_options engine;  // instance and per-source settings, --overload and --trace too
    bool raw = false;
    std::vector<scan_source> sources;
    std::vector<const char *> audio;
};

// Accepts a number only if it uses up the whole text, so "50" passes and "50dB" fails. Refusing
// infinities and NaN matters to the callers: NaN compares false with both ends of a range and
// would slip through their checks.
bool parse_float(const char *s, float *out) {
    char *end = nullptr;
    const double v = strtod(s, &end);
    if (*s == '\0' || *end != '\0' || !isfinite(v)) return false;
    *out = (float)v;
    return true;
}

// Decimal only, with nothing allowed after the digits, and *out keeps its value on failure. strtol
// clamps numbers too large for a long, and the callers' own range checks then refuse them.
bool parse_long(const char *s, long *out) {
    char *end = nullptr;
    const long v = strtol(s, &end, 10);
    if (*s == '\0' || *end != '\0') return false;
    *out = v;
    return true;
}

// Splits the value at the first comma: "reject,80" sets the action to reject and the limit to 80,
// and "2,80" gives the action by number. Returns 0, or the status from zutool_fail that parse_args
// hands on.
int parse_overload(const char *value, scan_setup_options *o) {
    const char *comma = strchr(value, ',');
    if (comma == nullptr) return zutool_fail("scan: --overload expects ACTION,LIMIT, not '%s'", value);
    // The action is not zero-terminated inside the argument, so it is copied out before it is
    // compared and parsed.
    const std::string action(value, (size_t)(comma - value));
    long n = 0;
    if (action == "disable") {
        o->overload_action = ZU_OVERLOAD_DISABLE;
    } else if (action == "reject") {
        o->overload_action = ZU_OVERLOAD_REJECT;
    } else if (action == "allow") {
        o->overload_action = ZU_OVERLOAD_ALLOW;
    } else if (parse_long(action.c_str(), &n) && n >= 1 && n <= 3) {
        o->overload_action = (uint32_t)n;
    } else {
        return zutool_fail("scan: overload action must be disable, reject or allow, not '%s'", action.c_str());
    }
    // n is reused for the limit. An empty limit, as in "reject,", fails in parse_long.
    if (!parse_long(comma + 1, &n) || n < 0 || n > 100) {
        return zutool_fail("scan: overload limit must be 0 to 100, not '%s'", comma + 1);
    }
    o->overload_limit = (uint32_t)n;
    // Set only after both parts have been accepted, so the flag never stands for half an option.
    o->have_overload = true;
    return 0;
}

// Options, sources and recordings may come in any order, so whether enough of them were given is
// checked after the loop. A result other than 0 ends the command before any recording is opened.
int parse_args(int argc, char **argv, scan_options *o) {
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        // Takes the next word as the option's value and moves the loop's own i past it. At the end
        // of the line it returns false and leaves i where it was. arg keeps pointing at the
        // option, so messages can still name it.
        auto value = [&](const char **out) -> bool {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        const char *v = nullptr;
        if (strcmp(arg, "--raw") == 0) {
            o->raw = true;
        } else if (strcmp(arg, "--clip-detection") == 0) {
            o->engine.clip_detection = true;
        } else if (strcmp(arg, "--spike-removal") == 0) {
            o->engine.spike_removal = true;
        } else if (strcmp(arg, "--frame-length") == 0) {
            long n = 0;
            if (!value(&v)) return zutool_fail("scan: %s needs a value", arg);
            if (!parse_long(v, &n) || (n != 128 && n != 256 && n != 512)) {
                return zutool_fail("scan: frame length must be 128, 256 or 512, not '%s'", v);
            }
            o->frame_length = (int32_t)n;
        } else if (strcmp(arg, "--sensitivity") == 0) {
            if (!value(&v)) return zutool_fail("scan: %s needs a value", arg);
            float *sensitivity = &o->engine.sensitivity;
            // The number goes straight into the options and is checked there. A refused value does
            // no harm, because the command ends with the error.
            if (!parse_float(v, sensitivity) || *sensitivity < 0.0f || *sensitivity > 100.0f) {
                return zutool_fail("scan: sensitivity must be a number from 0 to 100, not '%s'", v);
            }
            o->engine.have_sensitivity = true;
        } else if (strcmp(arg, "--trigger-level") == 0) {
            if (!value(&v)) return zutool_fail("scan: %s needs a value", arg);
            float *level = &o->engine.trigger_level;
            if (!parse_float(v, level) || *level > 0.0f) {
                return zutool_fail("scan: trigger level must be a number of dB at most 0, not '%s'", v);
            }
            o->engine.have_trigger = true;
        } else if (strcmp(arg, "--overload") == 0) {
            if (!value(&v)) return zutool_fail("scan: %s needs a value", arg);
            if (int status = parse_overload(v, &o->engine)) return status;
        } else if (strcmp(arg, "--trace") == 0) {
            if (!value(&o->engine.trace_base)) return zutool_fail("scan: %s needs a value", arg);
        } else if (strcmp(arg, "--spk") == 0 || strcmp(arg, "--model") == 0) {
            if (!value(&v)) return zutool_fail("scan: %s needs a file", arg);
            // The flag is true for a soundpack and false for a model file. Both kinds go into one
            // list, which keeps their command-line order across the two options.
            o->sources.push_back({strcmp(arg, "--spk") == 0, v});
        } else if (arg[0] == '-' && arg[1] != '\0') {
            return zutool_fail("scan: unknown option '%s' (see 'zutool scan --help')", arg);
        } else {
            // A lone "-" ends up here as a file name, since the option test above asks for at
            // least one character after the dash.
            o->audio.push_back(arg);
        }
    }
    if (o->sources.empty()) return zutool_fail("scan: no --spk or --model given");
    if (o->audio.empty()) return zutool_fail("scan: no audio file given");
    // Soundpacks and model files as the other subcommands take them (the engine
    // refuses the same files, but without saying why).
    for (const auto &src : o->sources) {
        std::string error;
        if (!zutool_check_input(src.path, ZUTOOL_INPUT_MAX, &error)) return zutool_fail("%s", error.c_str());
    }
    return 0;
}

// Streams a sound file as mono 16-bit samples at a rate the engine takes.
struct audio_stream {
    SNDFILE *file = nullptr;
    // Zeroed because libsndfile expects the format field to be 0 when a file is opened for
    // reading.
    SF_INFO info{};
    int out_rate = 0;                 // Hz: the file's rate, or 16000 when resampled
    SRC_STATE *resampler = nullptr;   // only when the file's rate is not taken
    std::vector<float> in_block;      // interleaved frames read from the file
    std::vector<float> mono;          // mixed to mono, not yet consumed by the resampler
    // Index of the first sample in mono that the resampler has not taken. It is needed because
    // src_process may use only part of the input it is offered.
    size_t mono_used = 0;
    // Set when the file gives no more samples. The resampler can still hold some at that point, so
    // the stream is not finished yet.
    bool at_end = false;
    // Resampled floats, before their conversion to 16 bits in pcm.
    std::vector<float> out_block;
    std::vector<short> pcm;           // mono 16-bit samples not yet handed out
    // audio_frame moves this forward as it copies; when it reaches the size of pcm, the next
    // refill is due.
    size_t pcm_used = 0;
};

// Counted in frames, with one sample per channel in each: a block of a stereo file takes 8192
// floats.
constexpr sf_count_t block_frames = 4096;

bool engine_rate(int rate) { return rate == 8000 || rate == 16000 || rate == 44100; }

// Opens the file and picks one of the three ways audio_refill can deliver samples. After a failure
// that follows a successful sf_open_fd, the file is closed again, so the caller has nothing to
// clean up. quiet holds back the two notes about mixing and resampling, not the errors.
int audio_open(audio_stream *a, const char *path, bool quiet) {
    // A regular file of any length, opened without blocking (a FIFO without
    // writer is refused at once); libsndfile reads the checked descriptor.
    std::string open_error;
    const int fd = zutool_open_input(path, UINT64_MAX, &open_error);
    if (fd < 0) return zutool_fail("%s", open_error.c_str());
    // SF_TRUE gives the descriptor to libsndfile, so sf_close closes it too and it must not be
    // closed separately.
    a->file = sf_open_fd(fd, SFM_READ, &a->info, SF_TRUE);
    // There is no handle after a failed open; with a null pointer sf_strerror describes the latest
    // such failure.
    if (a->file == nullptr) return zutool_fail("%s: cannot open: %s", path, sf_strerror(nullptr));
    // Both values are divisors later on: the channel count in read_mono_block and the sample rate
    // in the resampling ratio.
    if (a->info.channels < 1 || a->info.samplerate <= 0) {
        sf_close(a->file);
        a->file = nullptr;
        return zutool_fail("%s: no audio channels or no sample rate", path);
    }
    a->out_rate = engine_rate(a->info.samplerate) ? a->info.samplerate : 16000;
    if (!quiet && a->info.channels > 1) {
        fprintf(stderr, "zutool: %s: %d channels mixed down to mono\n", path, a->info.channels);
    }
    if (a->out_rate != a->info.samplerate) {
        int error = 0;
        // One channel is enough, because the samples are mixed to mono before they reach the
        // resampler.
        a->resampler = src_new(SRC_SINC_MEDIUM_QUALITY, 1, &error);
        if (a->resampler == nullptr) {
            sf_close(a->file);
            a->file = nullptr;
            return zutool_fail("%s: resampler: %s", path, src_strerror(error));
        }
        if (!quiet) {
            fprintf(stderr, "zutool: %s: resampled from %d Hz to 16000 Hz\n", path, a->info.samplerate);
        }
    }
    a->in_block.resize((size_t)block_frames * (size_t)a->info.channels);
    // Eight blocks give room for upsampling: a full block at 2000 Hz becomes about 32768 samples
    // at 16000 Hz. If the output does not fit, the unused input stays in mono for the next call.
    a->out_block.resize((size_t)block_frames * 8);
    return 0;
}

// Copes with a stream that has no resampler or no file, and clears both pointers so that a second
// call does nothing.
void audio_close(audio_stream *a) {
    if (a->resampler != nullptr) src_delete(a->resampler);
    if (a->file != nullptr) sf_close(a->file);
    a->resampler = nullptr;
    a->file = nullptr;
}

// Reads the next block of file frames, mixed to mono floats. Returns the count (0 at the end).
size_t read_mono_block(audio_stream *a, std::vector<float> *mono) {
    // Counts whole frames, not single samples, so in_block needs block_frames times the channel
    // count.
    const sf_count_t got = sf_readf_float(a->file, a->in_block.data(), block_frames);
    const int ch = a->info.channels;
    // A count of zero or below leaves the vector empty, which callers take as the end of the file.
    mono->resize(got > 0 ? (size_t)got : 0);
    for (sf_count_t f = 0; f < got; f++) {
        float sum = 0.0f;
        // Samples are interleaved: in a stereo file, frame 3 of channel 1 is at index 3 * 2 + 1 =
        // 7. Dividing the sum by the channel count keeps the mix within the range of its inputs,
        // so 0.5 and 0.25 give 0.375.
        for (int c = 0; c < ch; c++) sum += a->in_block[(size_t)f * (size_t)ch + (size_t)c];
        (*mono)[(size_t)f] = sum / (float)ch;
    }
    return mono->size();
}

// Refills a->pcm. Returns false when the stream is exhausted.
bool audio_refill(audio_stream *a, int *status, const char *path) {
    // Nothing is lost here, since audio_frame asks for a refill only after it has copied all of
    // pcm.
    a->pcm.clear();
    a->pcm_used = 0;
    // Only the resampling path goes round more than once: the resampler can take input without
    // giving any output yet.
    while (a->pcm.empty()) {
        if (a->resampler == nullptr && a->info.channels == 1) {
            // The engine's rate, mono: 16-bit samples straight from the file (exact).
            a->pcm.resize((size_t)block_frames);
            // The vector is sized before the read, as libsndfile writes into its storage, and then
            // cut down to what arrived. With one channel, items and frames are the same count.
            const sf_count_t got = sf_read_short(a->file, a->pcm.data(), block_frames);
            a->pcm.resize(got > 0 ? (size_t)got : 0);
            return !a->pcm.empty();
        }
        if (a->resampler == nullptr) {
            if (read_mono_block(a, &a->mono) == 0) return false;
            a->pcm.resize(a->mono.size());
            // Scales floats from -1.0 to 1.0 up to the 16-bit range and clips what lies beyond it.
            src_float_to_short_array(a->mono.data(), a->pcm.data(), (int)a->mono.size());
            return true;
        }
        // A new block replaces mono, so it may be read only after the resampler has used up the
        // old one.
        if (a->mono_used >= a->mono.size() && !a->at_end) {
            a->mono_used = 0;
            // At the end mono is left empty, so the calls that follow offer no input and only
            // collect what the resampler still holds.
            if (read_mono_block(a, &a->mono) == 0) a->at_end = true;
        }
        SRC_DATA d{};
        d.data_in = a->mono.data() + a->mono_used;
        d.input_frames = (long)(a->mono.size() - a->mono_used);
        d.data_out = a->out_block.data();
        d.output_frames = (long)a->out_block.size();
        // Tells the resampler to give out the samples it was holding back for its filter; without
        // it the end of the recording would be missing.
        d.end_of_input = a->at_end ? 1 : 0;
        // Output rate over input rate: for a 48000 Hz file this is 1/3, so a block of 4096 samples
        // becomes about 1365.
        d.src_ratio = 16000.0 / (double)a->info.samplerate;
        const int error = src_process(a->resampler, &d);
        if (error != 0) {
            *status = zutool_fail("%s: resampler: %s", path, src_strerror(error));
            // False means both "finished" and "failed". Only *status, set just above, tells the
            // caller which.
            return false;
        }
        // Moves on by what was really used, which may be less than what was offered.
        a->mono_used += (size_t)d.input_frames_used;
        if (d.output_frames_gen > 0) {
            a->pcm.resize((size_t)d.output_frames_gen);
            src_float_to_short_array(a->out_block.data(), a->pcm.data(), (int)d.output_frames_gen);
        } else if (a->at_end) {
            // The stream is over only when the file has ended and the resampler gives nothing
            // more.
            return false;
        }
    }
    return true;
}

// Fills frame with n samples. Returns false when fewer than n remain (the remainder is dropped).
bool audio_frame(audio_stream *a, int16_t *frame, size_t n, int *status, const char *path) {
    // A frame may be pieced together from several refills. With 256-sample frames, a refill of
    // 1365 samples fills five and leaves 85, and the next refill adds the missing 171.
    size_t have = 0;
    while (have < n) {
        // The samples already copied into an incomplete frame are given up here, so a classified
        // frame is always full.
        if (a->pcm_used >= a->pcm.size() && !audio_refill(a, status, path)) return false;
        const size_t take = std::min(n - have, a->pcm.size() - a->pcm_used);
        memcpy(frame + have, a->pcm.data() + a->pcm_used, take * sizeof(int16_t));
        a->pcm_used += take;
        have += take;
    }
    return true;
}

// Plain words for an engine status, printed by engine_fail in front of the status name and number.
// A code without a case of its own becomes "error".
const char *status_text(int32_t s) {
    switch (s) {
        case ZU_ERR_FAILED: return "failed";
        case ZU_ERR_INSTANCE: return "bad instance";
        case ZU_ERR_FILE: return "unreadable or malformed file";
        case ZU_ERR_NO_MEMORY: return "out of memory";
        case ZU_ERR_ARGUMENT: return "invalid argument";
        case ZU_ERR_MODEL_ID: return "no such model";
        case ZU_ERR_LOG_OPEN: return "trace file cannot be opened";
        case ZU_ERR_LOG_ACTIVE: return "trace already on";
        case ZU_ERR_LOG_CLOSE: return "trace file close failed";
        case ZU_ERR_FORMAT: return "unsupported version, bad signature or incomplete model";
        case ZU_ERR_SAMPLE_RATE: return "sample rate not supported or not the model's";
        case ZU_ERR_OPEN: return "cannot open";
        case ZU_ERR_UNKNOWN_ID: return "unknown id";
        case ZU_ERR_OVERLOAD: return "processing-load limit exceeded";
        default: return "error";
    }
}

// Builds "path: what: reason (name, number)" and leaves out the path and its colon when path is
// null. Returns the status from zutool_fail, so callers can pass it straight up.
int engine_fail(const char *what, const char *path, int32_t s) {
    return zutool_fail("%s%s%s: %s (%s, %d)", path != nullptr ? path : "", path != nullptr ? ": " : "", what,
                       status_text(s), zutool_status_name(s), (int)s);
}

// Sets up one instance for a file at rate (Hz) with every soundpack and model
// (scan_setup, shared with the target driver). mids receives the occupied model slots
// in slot order.
int make_instance(const scan_options &o, uint32_t rate, zu_instance **out, scan_mids *mids) {
    scan_setup_failure f;
    const int32_t s = scan_setup_instance(&o.engine, o.sources.data(), o.sources.size(), rate,
                                          o.frame_length, out, mids, &f);
    // On failure, f says which step went wrong and for which file.
    return s == ZU_OK ? 0 : engine_fail(f.what, f.path, f.status);
}

// Measures processor time of the whole process, not elapsed time, so waiting for the disk does not
// count. The difference of two calls is what matters.
double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

double fix16_value(fix16 x) { return (double)x / 65536.0; }

// Takes over obj and deletes it, so the caller must not use it afterwards. The object is printed
// unformatted, which keeps each one on its own line of output.
void print_json(cJSON *obj) {
    char *text = cJSON_PrintUnformatted(obj);
    if (text != nullptr) {
        puts(text);
        free(text);
    }
    cJSON_Delete(obj);
}

// ZU_NO_SCORE and ZU_SATURATED are markers and not measurements, so they become null instead of a
// misleading number. Thresholds go through the same conversion.
cJSON *score_json(fix16 x) {
    if (x == ZU_NO_SCORE || x == ZU_SATURATED) return cJSON_CreateNull();
    return cJSON_CreateNumber(fix16_value(x));
}

// Counts for one name in scan_file's summary. Start and end events are counted apart, so the two
// can differ.
struct event_tally {
    long starts = 0;
    long ends = 0;
};

// Redraws only when the whole percentage differs from *shown, which keeps the terminal quiet; the
// caller sets *shown to -1 to force a redraw. A fraction of 0.5 gives 50 percent and 20 of the 40
// marks. The fraction must not be above 1.0, which the caller sees to with std::min.
void progress(const char *path, double fraction, int *shown) {
    const int percent = (int)(fraction * 100.0);
    if (percent == *shown) return;
    *shown = percent;
    char bar[41];
    const int filled = percent * 40 / 100;
    for (int i = 0; i < 40; i++) bar[i] = i < filled ? '#' : ' ';
    bar[40] = '\0';
    fprintf(stderr, "\r[%s] %3d%% %s", bar, percent, path);
    fflush(stderr);
}

// Handles one recording from opening to summary. The audio has to be opened first, because the
// instance is made for the stream's output rate. From then on the loop repeats one cycle: fill a
// frame, classify it, take its events and report them. Errors inside the loop only set status and
// leave it, so they pass through the shared clean-up at the end.
int scan_file(const scan_options &o, const char *path, bool tty) {
    audio_stream a;
    if (int status = audio_open(&a, path, false)) return status;
    zu_instance *inst = nullptr;
    scan_mids mids;
    scan_mids_init(&mids);
    if (int status = make_instance(o, (uint32_t)a.out_rate, &inst, &mids)) {
        // A failed set-up can leave an instance behind, so the pointer is tested and not assumed
        // to be null.
        if (inst != nullptr) zu_delete_instance(inst);
        scan_mids_free(&mids);
        audio_close(&a);
        return status;
    }
    size_t n = 0;
    // The automatic length must agree with the engine's own choice, as frames of n samples are
    // handed to zu_classify_sound_frame: 8000 Hz gives 128, 16000 Hz gives 256 and 44100 Hz gives
    // 512.
    switch (o.frame_length) {
        case -1: n = a.out_rate < 16000 ? 128 : a.out_rate < 32000 ? 256 : 512; break;
        default: n = (size_t)o.frame_length; break;
    }
    std::vector<int16_t> frame(n);
    // --raw lines are gathered in blocks (the same formatting as the target driver's).
    report_out *raw = o.raw ? (report_out *)malloc(sizeof(report_out)) : nullptr;
    if (o.raw && raw == nullptr) {
        zu_delete_instance(inst);
        scan_mids_free(&mids);
        audio_close(&a);
        return zutool_fail("scan: out of memory");
    }
    // From here on, a non-null raw is what selects the line output over JSON.
    if (raw != nullptr) report_out_init(raw, stdout);
    std::map<std::string, event_tally> tally;
    // Estimates the frames to come, at the output rate: 480000 samples at 48000 Hz become 160000
    // at 16000 Hz, or 625 frames of 256. It is 0 when the file does not state its length, and the
    // progress bar then stays off.
    const double expected_frames =
        a.info.frames > 0 ? (double)a.info.frames * a.out_rate / a.info.samplerate / (double)n : 0.0;
    const bool show_progress = tty && !o.raw && expected_frames > 0.0;
    int shown = -1;
    // Taken after the set-up, so loading the models is not counted, while decoding and resampling
    // the audio are.
    const double cpu_start = cpu_seconds();
    int status = 0;
    uint64_t t = 0;
    // t goes up only after a frame has been dealt with completely, so at the end it is also the
    // number of frames for the summary.
    for (;; t++) {
        if (!audio_frame(&a, frame.data(), n, &status, path)) break;
        int32_t s = zu_classify_sound_frame(inst, frame.data(), (uint32_t)n);
        if (s != ZU_OK) {
            status = engine_fail("classifying a frame", path, s);
            break;
        }
        zu_event *events = nullptr;
        uint32_t count = 0;
        // Runs after every frame, so an event is reported with the number of the frame it was
        // handed out after.
        s = zu_get_frame_events(inst, &events, &count);
        if (s != ZU_OK) {
            status = engine_fail("taking the frame's events", path, s);
            break;
        }
        // Written for each frame, with or without events, and ahead of the event lines for that
        // frame.
        if (raw != nullptr) report_scan_scores(raw, t, inst, mids.ids, mids.count);
        for (uint32_t i = 0; i < count; i++) {
            const zu_event &e = events[i];
            if (raw != nullptr) {
                report_scan_event(raw, t, &e);
                continue;
            }
            // Events and the bar may share one terminal, so the bar is erased before an event is
            // printed. Setting shown to -1 makes the next call draw it again.
            if (show_progress) fputs("\r\033[K", stderr), shown = -1;
            // Saturation events are counted under a name of their own, and events without a model
            // name under "-". Models with the same name share one entry.
            const std::string key = e.type == 1 ? std::string("(saturation)") : e.model_name ? e.model_name : "-";
            (e.end ? tally[key].ends : tally[key].starts)++;
            cJSON *obj = cJSON_CreateObject();
            cJSON_AddStringToObject(obj, "file", path);
            cJSON_AddNumberToObject(obj, "frame", (double)t);
            cJSON_AddNumberToObject(obj, "time", (double)e.time_ms / 1000.0);
            cJSON_AddStringToObject(obj, "event", e.end ? "end" : "start");
            cJSON_AddStringToObject(obj, "type", e.type == 1 ? "saturation" : "detection");
            cJSON_AddItemToObject(obj, "model", e.model_name ? cJSON_CreateString(e.model_name) : cJSON_CreateNull());
            cJSON_AddNumberToObject(obj, "mid", e.mid);
            cJSON_AddItemToObject(obj, "soundpack", e.sp_name ? cJSON_CreateString(e.sp_name) : cJSON_CreateNull());
            cJSON_AddNumberToObject(obj, "spid", e.spid);
            cJSON_AddItemToObject(obj, "score", score_json(e.score));
            cJSON_AddItemToObject(obj, "last_score", score_json(e.last_score));
            cJSON_AddItemToObject(obj, "threshold", score_json(e.threshold));
            print_json(obj);
        }
        // The event array belongs to the caller and is released for each frame, after its last use
        // above.
        free(events);
        // Looks at the bar once every 64 frames. The frame count is an estimate, so the fraction
        // is capped at 1.0.
        if (show_progress && (t & 63) == 0) progress(path, std::min(1.0, (double)t / expected_frames), &shown);
    }
    const double cpu = cpu_seconds() - cpu_start;
    if (raw != nullptr) {
        report_out_flush(raw);  // a short write leaves stdout's error flag, checked at the end
        free(raw);
    }
    if (show_progress) fputs("\r\033[K", stderr);
    // A recording that failed gets no summary, although events printed before the failure remain
    // in the output.
    if (status == 0 && !o.raw) {
        // Covers only the classified frames, without the dropped remainder: 625 frames of 256 at
        // 16000 Hz are 10 seconds.
        const double audio_seconds = (double)t * (double)n / (double)a.out_rate;
        cJSON *obj = cJSON_CreateObject();
        cJSON_AddStringToObject(obj, "file", path);
        cJSON *summary = cJSON_AddObjectToObject(obj, "summary");
        cJSON *per_model = cJSON_AddObjectToObject(summary, "events");
        for (const auto &[name, c] : tally) {
            cJSON *m = cJSON_AddObjectToObject(per_model, name.c_str());
            cJSON_AddNumberToObject(m, "starts", (double)c.starts);
            cJSON_AddNumberToObject(m, "ends", (double)c.ends);
        }
        cJSON_AddNumberToObject(summary, "frames", (double)t);
        cJSON_AddNumberToObject(summary, "sample_rate", a.out_rate);
        cJSON_AddNumberToObject(summary, "frame_length", (double)n);
        cJSON_AddNumberToObject(summary, "audio_seconds", audio_seconds);
        cJSON_AddNumberToObject(summary, "processing_seconds", cpu);
        // A recording shorter than one frame has no audio time, so the factor is set to 0 to avoid
        // dividing by zero. Half a second of processing for 10 seconds of audio gives 0.05.
        cJSON_AddNumberToObject(summary, "real_time_factor", audio_seconds > 0.0 ? cpu / audio_seconds : 0.0);
        print_json(obj);
    }
    const int32_t closed = zu_delete_instance(inst);
    // An error on closing counts only if nothing failed before it, so the first failure's status
    // is kept.
    if (status == 0 && closed != ZU_OK) status = engine_fail("closing the instance", path, closed);
    scan_mids_free(&mids);
    audio_close(&a);
    return status;
}

}  // namespace

// Parses the command line once and scans the recordings in the order given, stopping at the first
// that fails. Help is checked first, so it works without sources or audio files.
int zutool_scan(int argc, char **argv) {
    if (zutool_wants_help(argc, argv)) {
        fputs(scan_usage, stdout);
        return 0;
    }
    scan_options o;
    if (int status = parse_args(argc, argv, &o)) return status;
    // Tests standard error, where the bar is drawn; sending standard output to a file does not
    // turn it off.
    const bool tty = isatty(STDERR_FILENO) != 0;
    int status = 0;
    for (const char *path : o.audio) {
        status = scan_file(o, path, tty);
        if (status != 0) break;
    }
    // Output is buffered, so a full disk may show up only at this flush; ferror also catches
    // writes that failed earlier. Such an error takes the place of the scan's own status, and this
    // code runs after a failed recording too.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "zutool: scan: write error on standard output\n");
        return 1;
    }
    return status;
}
