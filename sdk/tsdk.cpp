// Host implementation of the camera platform SDK (see tsdk.h for the environment).
//
// The log is shared by the main thread and the audio-level thread, so each line is
// formatted first and written under the SDK's own lock. Audio comes either from a
// file or from a stream on standard input, both read period by period: memory
// stays at one period and a few decoding blocks, however long the source.
#include "tsdk.h"
#include "tsdk_mqtt.h"

#include <cJSON.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <samplerate.h>
#include <signal.h>
#include <sndfile.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

tsdk_state tsdk = {nullptr};

namespace {

constexpr int kRate = 16000;                  // Hz, the platform's capture rate
constexpr size_t kDefaultPeriodBytes = 2048;  // 1024 samples = 64 ms

enum at_end_mode { AT_END_STOP, AT_END_LOOP, AT_END_WAIT };

pthread_mutex_t log_lock = PTHREAD_MUTEX_INITIALIZER;
bool log_is_stderr = false;
char events_path[512];

thread_local char last_error[256] = "no error";

void set_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void set_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(last_error, sizeof last_error, fmt, ap);
    va_end(ap);
}

// True when TSDK_FAIL lists op (an exact name between commas).
bool injected_failure(const char *op) {
    const char *list = getenv("TSDK_FAIL");
    if (!list) return false;
    size_t n = strlen(op);
    for (const char *p = list; *p;) {
        const char *end = strchr(p, ',');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        if (len == n && strncmp(p, op, n) == 0) return true;
        if (!end) break;
        p = end + 1;
    }
    return false;
}

void write_line(FILE *f, const char *text) {
    if (!f) return;
    fputs(text, f);
}

void log_v(bool error, const char *fmt, va_list ap) {
    char stack_buf[1024];
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(stack_buf, sizeof stack_buf, fmt, copy);
    va_end(copy);
    char *text = stack_buf;
    if (n >= (int)sizeof stack_buf) {  // a long line is kept whole, not cut
        text = (char *)malloc((size_t)n + 1);
        if (!text) {
            text = stack_buf;
        } else {
            vsnprintf(text, (size_t)n + 1, fmt, ap);
        }
    }
    if (n < 0) text[0] = '\0';
    pthread_mutex_lock(&log_lock);
    if (tsdk.log_file) {
        write_line(tsdk.log_file, text);
        if (error && !log_is_stderr) write_line(stderr, text);
    } else {
        write_line(stderr, text);  // before tsdk_init or after tsdk_deinit
    }
    pthread_mutex_unlock(&log_lock);
    if (text != stack_buf) free(text);
}

}  // namespace

extern "C" {

int tsdk_init(tsdk_settings *settings) {
    if (!settings || !settings->log_path) {
        set_error("tsdk_init: no settings or no log path");
        return -1;
    }
    if (injected_failure("init")) {
        set_error("tsdk_init: failure injected by TSDK_FAIL");
        return -1;
    }
    const char *path = getenv("TSDK_LOG");
    if (!path || !*path) path = settings->log_path;
    FILE *f;
    if (strcmp(path, "-") == 0) {
        f = stderr;
        log_is_stderr = true;
    } else {
        f = fopen(path, "a");
        if (!f) {
            set_error("cannot open log file %s: %s", path, strerror(errno));
            return -1;
        }
        log_is_stderr = false;
    }
    const char *ev = getenv("TSDK_EVENTS");
    if (ev && *ev) {
        snprintf(events_path, sizeof events_path, "%s", ev);
    } else {
        snprintf(events_path, sizeof events_path, "%s.events",
                 log_is_stderr ? settings->log_path : path);
    }
    pthread_mutex_lock(&log_lock);
    tsdk.log_file = f;
    pthread_mutex_unlock(&log_lock);
    tsdk_mqtt_start(settings->app_name, settings->vendor_name);  // a wrong setting is logged; events still go out
    return 0;
}

int tsdk_deinit(tsdk_settings *settings) {
    (void)settings;
    tsdk_mqtt_stop();  // while the log is still open
    pthread_mutex_lock(&log_lock);
    FILE *f = tsdk.log_file;
    tsdk.log_file = nullptr;
    pthread_mutex_unlock(&log_lock);
    if (!f) return 0;
    if (f == stderr) return fflush(f) == 0 ? 0 : -1;
    return fclose(f) == 0 ? 0 : -1;
}

void tsdk_log(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_v(false, fmt, ap);
    va_end(ap);
}

void tsdk_errlog(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_v(true, fmt, ap);
    va_end(ap);
}

const char *tsdk_strerr(void) {
    return last_error;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Audio capture

struct tsdk_aperiod {
    int16_t *samples;  // period_bytes of storage: S16 mono 16 kHz, little-endian byte image
    size_t size;       // bytes of sample data in this period
    bool taken;        // handed out and not yet released
};

namespace {

// Most audio positions TSDK_SIGUSR1 may list.
constexpr size_t kMaxUsr1Positions = 256;

// Samples the file source decodes or resamples at a time.
constexpr size_t kBlockFrames = 4096;
// Room for the resampler's output of one block: 16 kHz from rates down to
// 16000 / 256 Hz (libsamplerate's largest ratio is 256) would need more, so the
// output is taken in several passes when a block yields more than this.
constexpr size_t kOutFrames = 4 * kBlockFrames;

// A file decoded period by period: 16 kHz mono files are read as integers (their
// samples arrive bit-exact); any other file is read as floats, mixed to mono by
// averaging the channels and, at another rate, resampled with libsamplerate's
// streaming interface.
struct file_source {
    SNDFILE *file;
    SF_INFO info;
    bool direct;      // 16 kHz mono: no mixing, no resampling
    SRC_STATE *src;   // null when the rate is already 16 kHz
    double ratio;     // 16000 / file rate
    float *in_block;  // kBlockFrames frames, interleaved
    float *mono;      // kBlockFrames mono samples; [in_pos, in_len) not yet resampled
    size_t in_pos, in_len;
    bool input_done;  // the file is read to its end
    float *out;       // kOutFrames samples at 16 kHz; [out_pos, out_len) not yet handed out
    size_t out_pos, out_len;
    bool output_done;  // everything has been handed out
};

}  // namespace

struct tsdk_audio_ctx {
    file_source file;  // when the source is a file
    bool from_stdin;
    size_t stdin_fill;  // bytes of the current period already read from standard input
    bool at_end;        // the source is exhausted (stop and wait modes)
    bool failed;        // the live stream ended under stop: capture is lost for good
    char failure[160];  // why, handed out again by each later tsdk_get_aperiod
    at_end_mode end_mode;
    size_t period_bytes;
    bool realtime;
    struct timespec due;  // CLOCK_MONOTONIC time at which the next period may be handed out
    tsdk_aperiod period;
    uint64_t handed_samples;  // samples handed out so far: the audio position, 16 per ms
    // TSDK_SIGUSR1: SIGUSR1 at these audio positions (samples), or every usr1_every
    // samples when that is not 0.
    uint64_t usr1_every;
    uint64_t usr1_at[kMaxUsr1Positions];
    size_t usr1_count;
};

namespace {

// Largest period: 16 MiB, about 524 s of audio.
constexpr size_t kMaxPeriodBytes = (size_t)1 << 24;

void close_file_source(file_source *fs) {
    if (fs->file) sf_close(fs->file);
    if (fs->src) src_delete(fs->src);
    free(fs->in_block);
    free(fs->mono);
    free(fs->out);
    memset(fs, 0, sizeof *fs);
}

bool open_file_source(const char *path, file_source *fs) {
    memset(fs, 0, sizeof *fs);
    fs->file = sf_open(path, SFM_READ, &fs->info);
    if (!fs->file) {
        set_error("cannot read audio file %s: %s", path, sf_strerror(nullptr));
        return false;
    }
    const SF_INFO &info = fs->info;
    if (info.frames <= 0 || info.channels <= 0 || info.samplerate <= 0) {
        close_file_source(fs);
        set_error("audio file %s holds no samples", path);
        return false;
    }
    fs->direct = info.channels == 1 && info.samplerate == kRate;
    if (fs->direct) return true;
    fs->ratio = (double)kRate / info.samplerate;
    if (info.samplerate != kRate) {
        int err = 0;
        if (!src_is_valid_ratio(fs->ratio)) {
            close_file_source(fs);
            set_error("cannot resample %s from %d Hz to %d Hz: the ratio is beyond libsamplerate's",
                      path, info.samplerate, kRate);
            return false;
        }
        fs->src = src_new(SRC_SINC_MEDIUM_QUALITY, 1, &err);
        if (!fs->src) {
            close_file_source(fs);
            set_error("cannot resample %s to %d Hz: %s", path, kRate, src_strerror(err));
            return false;
        }
    }
    fs->in_block = (float *)malloc(kBlockFrames * (size_t)info.channels * sizeof(float));
    fs->mono = (float *)malloc(kBlockFrames * sizeof(float));
    fs->out = (float *)malloc(kOutFrames * sizeof(float));
    if (!fs->in_block || !fs->mono || !fs->out) {
        close_file_source(fs);
        set_error("out of memory decoding %s", path);
        return false;
    }
    return true;
}

// Starts the file again from its first sample. False when it cannot seek.
bool rewind_file_source(file_source *fs) {
    if (sf_seek(fs->file, 0, SEEK_SET) != 0) return false;
    if (fs->src) src_reset(fs->src);
    fs->in_pos = fs->in_len = 0;
    fs->out_pos = fs->out_len = 0;
    fs->input_done = fs->output_done = false;
    return true;
}

// Reads the next block of the file into mono.
void read_mono_block(file_source *fs) {
    size_t ch = (size_t)fs->info.channels;
    size_t got = (size_t)sf_readf_float(fs->file, fs->in_block, (sf_count_t)kBlockFrames);
    for (size_t i = 0; i < got; i++) {
        float acc = 0.0f;
        for (size_t c = 0; c < ch; c++) acc += fs->in_block[i * ch + c];
        fs->mono[i] = acc / (float)ch;
    }
    fs->in_pos = 0;
    fs->in_len = got;
    if (got < kBlockFrames) fs->input_done = true;
}

// Refills out with the next 16 kHz samples. False at the end of the file.
bool refill_output(file_source *fs) {
    fs->out_pos = fs->out_len = 0;
    while (fs->out_len == 0) {
        if (fs->output_done) return false;
        if (fs->in_pos == fs->in_len && !fs->input_done) read_mono_block(fs);
        if (!fs->src) {
            size_t n = fs->in_len - fs->in_pos;
            memcpy(fs->out, fs->mono + fs->in_pos, n * sizeof(float));
            fs->in_pos = fs->in_len;
            fs->out_len = n;
            if (n == 0 && fs->input_done) fs->output_done = true;
            continue;
        }
        SRC_DATA d = {};
        d.data_in = fs->mono + fs->in_pos;
        d.input_frames = (long)(fs->in_len - fs->in_pos);
        d.data_out = fs->out;
        d.output_frames = (long)kOutFrames;
        d.src_ratio = fs->ratio;
        d.end_of_input = fs->input_done ? 1 : 0;
        int err = src_process(fs->src, &d);
        if (err) {
            set_error("resampling failed: %s", src_strerror(err));
            fs->output_done = true;
            return false;
        }
        fs->in_pos += (size_t)d.input_frames_used;
        fs->out_len = (size_t)d.output_frames_gen;
        // Flushed: all input given with end_of_input and nothing more comes out.
        if (fs->out_len == 0 && fs->input_done && fs->in_pos == fs->in_len) fs->output_done = true;
    }
    return true;
}

// Up to want samples of the file at 16 kHz mono; fewer only at its end.
size_t read_file_samples(file_source *fs, int16_t *dst, size_t want) {
    if (fs->direct) return (size_t)sf_readf_short(fs->file, dst, (sf_count_t)want);
    size_t got = 0;
    while (got < want) {
        if (fs->out_pos == fs->out_len && !refill_output(fs)) break;
        size_t n = fs->out_len - fs->out_pos;
        if (n > want - got) n = want - got;
        src_float_to_short_array(fs->out + fs->out_pos, dst + got, (int)n);
        fs->out_pos += n;
        got += n;
    }
    return got;
}

// The period size from TSDK_PERIOD_BYTES: whole 16-bit samples (an odd size
// would split a sample between two periods), at least one, at most kMaxPeriodBytes.
bool parse_period_bytes(size_t *out) {
    const char *v = getenv("TSDK_PERIOD_BYTES");
    if (!v || !*v) {
        *out = kDefaultPeriodBytes;
        return true;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long long x = strtoull(v, &end, 10);
    if (errno || *end || v[0] == '-' || v[0] == '+' || x < 2 || x > kMaxPeriodBytes || x % 2) {
        set_error(
            "TSDK_PERIOD_BYTES=%s is not a period size: an even number of bytes (whole 16-bit "
            "samples) from 2 to %zu",
            v, kMaxPeriodBytes);
        return false;
    }
    *out = (size_t)x;
    return true;
}

// TSDK_SIGUSR1: "every:MS" or a comma-separated list of positions in ms, each a
// whole number (every:0 and an empty item are refused). Unset: none.
bool parse_usr1(tsdk_audio_ctx *ctx) {
    const char *v = getenv("TSDK_SIGUSR1");
    if (!v || !*v) return true;
    const uint64_t per_ms = kRate / 1000;
    bool every = strncmp(v, "every:", 6) == 0;
    for (const char *p = every ? v + 6 : v;;) {
        char *end = nullptr;
        errno = 0;
        unsigned long long ms = strtoull(p, &end, 10);
        bool bad = errno || end == p || *p == '-' || *p == '+' || (*end && *end != ',') ||
                   (every && (*end || ms == 0)) || ms > UINT64_MAX / per_ms ||
                   (!every && ctx->usr1_count == kMaxUsr1Positions);
        if (bad) {
            set_error(
                "TSDK_SIGUSR1=%s: expected every:MS (MS above 0) or up to %zu positions in ms, "
                "comma-separated",
                v, kMaxUsr1Positions);
            return false;
        }
        if (every) {
            ctx->usr1_every = ms * per_ms;
            return true;
        }
        ctx->usr1_at[ctx->usr1_count++] = ms * per_ms;
        if (!*end) return true;
        p = end + 1;
    }
}

// True when a SIGUSR1 position lies in the samples [from, to).
bool usr1_due(const tsdk_audio_ctx *ctx, uint64_t from, uint64_t to) {
    if (ctx->usr1_every != 0) {
        uint64_t next = (from / ctx->usr1_every + 1) * ctx->usr1_every;  // first multiple above 0
        if (from != 0 && from % ctx->usr1_every == 0) next = from;
        return next < to;
    }
    for (size_t i = 0; i < ctx->usr1_count; i++) {
        if (ctx->usr1_at[i] >= from && ctx->usr1_at[i] < to) return true;
    }
    return false;
}

void timespec_add_ns(struct timespec *t, long long ns) {
    long long total = (long long)t->tv_nsec + ns;
    t->tv_sec += (time_t)(total / 1000000000LL);
    t->tv_nsec = (long)(total % 1000000000LL);
}

enum read_result { READ_DONE, READ_INTERRUPTED };

// Fills the period from standard input, continuing a period that a signal
// interrupted (its bytes are kept in stdin_fill). READ_INTERRUPTED when a signal
// arrives before the period is full: the caller returns at once, so the
// application sees its stop flag however long the stream stalls. Otherwise the
// period is full or the stream has ended (*got less than want then; *error is
// the errno of a read that failed, 0 at the end of the stream).
read_result read_stdin(tsdk_audio_ctx *ctx, uint8_t *dst, size_t want, size_t *got, int *error) {
    *error = 0;
    while (ctx->stdin_fill < want) {
        ssize_t r = read(STDIN_FILENO, dst + ctx->stdin_fill, want - ctx->stdin_fill);
        if (r > 0) {
            ctx->stdin_fill += (size_t)r;
            continue;
        }
        if (r < 0 && errno == EINTR) return READ_INTERRUPTED;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A non-blocking descriptor inherited from the caller: wait for data.
            struct pollfd p = {STDIN_FILENO, POLLIN, 0};
            if (poll(&p, 1, -1) < 0 && errno == EINTR) return READ_INTERRUPTED;
            continue;
        }
        if (r < 0) *error = errno;
        break;  // end of the stream, or a read error, which ends it too
    }
    *got = ctx->stdin_fill;
    ctx->stdin_fill = 0;
    return READ_DONE;
}

// Fills up to want bytes from a file source; returns the count (less only at the end).
size_t read_file(tsdk_audio_ctx *ctx, uint8_t *dst, size_t want) {
    int16_t *samples = (int16_t *)(void *)dst;
    size_t want_samples = want / 2, got = 0;
    bool just_rewound = false;
    while (got < want_samples) {
        size_t n = read_file_samples(&ctx->file, samples + got, want_samples - got);
        got += n;
        if (got == want_samples) break;
        // End of the file: loop mode starts it again without a gap (a file that
        // yields nothing even from its start ends the source).
        if (ctx->end_mode != AT_END_LOOP || (just_rewound && n == 0)) break;
        if (!rewind_file_source(&ctx->file)) break;
        just_rewound = true;
    }
    // Hand the samples out as the little-endian byte image the platform delivers.
    for (size_t i = 0; i < got; i++) {
        uint16_t u = (uint16_t)samples[i];
        dst[2 * i] = (uint8_t)(u & 0xFF);
        dst[2 * i + 1] = (uint8_t)(u >> 8);
    }
    return got * 2;
}

}  // namespace

extern "C" {

tsdk_audio_ctx *tsdk_audio_init(void) {
    if (injected_failure("audio_init")) {
        set_error("tsdk_audio_init: failure injected by TSDK_FAIL");
        return nullptr;
    }
    const char *src = getenv("TSDK_AUDIO");
    if (!src || !*src) {
        set_error(
            "no audio source: set TSDK_AUDIO to an audio file, or to - for raw S16_LE 16 kHz mono "
            "on standard input");
        return nullptr;
    }
    tsdk_audio_ctx *ctx = (tsdk_audio_ctx *)calloc(1, sizeof *ctx);
    if (!ctx) {
        set_error("out of memory");
        return nullptr;
    }
    const char *mode = getenv("TSDK_AT_END");
    if (!mode || !*mode || strcmp(mode, "stop") == 0) {
        ctx->end_mode = AT_END_STOP;
    } else if (strcmp(mode, "loop") == 0) {
        ctx->end_mode = AT_END_LOOP;
    } else if (strcmp(mode, "wait") == 0) {
        ctx->end_mode = AT_END_WAIT;
    } else {
        set_error("TSDK_AT_END=%s: expected stop, loop or wait", mode);
        free(ctx);
        return nullptr;
    }
    const char *rt = getenv("TSDK_REALTIME");
    ctx->realtime = !(rt && strcmp(rt, "0") == 0);
    if (!parse_period_bytes(&ctx->period_bytes) || !parse_usr1(ctx)) {
        free(ctx);
        return nullptr;
    }
    if (strcmp(src, "-") == 0) {
        ctx->from_stdin = true;
        if (ctx->end_mode == AT_END_LOOP) ctx->end_mode = AT_END_STOP;  // a stream cannot restart
    } else if (!open_file_source(src, &ctx->file)) {
        free(ctx);
        return nullptr;
    }
    ctx->period.samples = (int16_t *)malloc(ctx->period_bytes);
    if (!ctx->period.samples) {
        close_file_source(&ctx->file);
        free(ctx);
        set_error("out of memory");
        return nullptr;
    }
    clock_gettime(CLOCK_MONOTONIC, &ctx->due);
    return ctx;
}

int tsdk_audio_deinit(tsdk_audio_ctx *ctx) {
    if (!ctx) {
        set_error("tsdk_audio_deinit: no audio context");
        return -1;
    }
    // Every period taken must have been released before capture stops.
    bool unreleased = ctx->period.taken;
    free(ctx->period.samples);
    close_file_source(&ctx->file);
    free(ctx);
    if (unreleased) {
        set_error("tsdk_audio_deinit: a period was taken and never released");
        return -1;
    }
    if (injected_failure("audio_deinit")) {
        set_error("tsdk_audio_deinit: failure injected by TSDK_FAIL");
        return -1;
    }
    return 0;
}

tsdk_aperiod *tsdk_get_aperiod(tsdk_audio_ctx *ctx) {
    if (!ctx) {
        set_error("tsdk_get_aperiod: no audio context");
        return nullptr;
    }
    if (injected_failure("get_aperiod")) {
        set_error("tsdk_get_aperiod: failure injected by TSDK_FAIL");
        return nullptr;
    }
    if (ctx->period.taken) {
        set_error("tsdk_get_aperiod: the previous period has not been released");
        return nullptr;
    }
    if (ctx->at_end) {
        set_error("%s", ctx->failed ? ctx->failure : "end of audio source");
        return nullptr;
    }
    uint8_t *dst = (uint8_t *)(void *)ctx->period.samples;
    size_t got = 0;
    int read_error = 0;
    if (ctx->from_stdin) {
        if (read_stdin(ctx, dst, ctx->period_bytes, &got, &read_error) == READ_INTERRUPTED) {
            set_error("tsdk_get_aperiod: interrupted by a signal");
            return nullptr;
        }
    } else {
        got = read_file(ctx, dst, ctx->period_bytes);
    }
    if (got == 0) {
        ctx->at_end = true;
        if (ctx->from_stdin && ctx->end_mode == AT_END_STOP) {
            // The stream's writer is the capture command: when it ends, the
            // microphone is gone (unplugged, or the command died). That is a
            // failure for the caller to report, not a stop request.
            ctx->failed = true;
            if (read_error) {
                snprintf(ctx->failure, sizeof ctx->failure,
                         "cannot read the capture stream on standard input: %s", strerror(read_error));
            } else {
                snprintf(ctx->failure, sizeof ctx->failure,
                         "the capture stream on standard input ended");
            }
            set_error("%s", ctx->failure);
            return nullptr;
        }
        set_error("end of audio source");
        if (ctx->end_mode == AT_END_STOP) kill(getpid(), SIGTERM);  // as the platform stops an app
        return nullptr;
    }
    // Pacing: a period stands for its duration at 16 kHz mono S16. A signal cuts
    // the wait short and the period is handed out at once, so that the caller
    // sees its stop or reconfiguration request within one period; the periods
    // that follow wait the longer and the pace is kept.
    if (ctx->realtime) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > ctx->due.tv_sec + 1) ctx->due = now;  // after a stall, don't burst
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ctx->due, nullptr);
        timespec_add_ns(&ctx->due, (long long)got * 1000000000LL / (2 * kRate));
    }
    ctx->period.size = got;
    ctx->period.taken = true;
    // The handler runs before raise returns: the request is seen by the caller's
    // next pass, after this period, as a SIGUSR1 arriving now would be.
    uint64_t from = ctx->handed_samples;
    ctx->handed_samples += got / 2;
    if (usr1_due(ctx, from, ctx->handed_samples)) raise(SIGUSR1);
    return &ctx->period;
}

int tsdk_audio_failed(const tsdk_audio_ctx *ctx) {
    return ctx && ctx->failed ? 1 : 0;
}

const int16_t *tsdk_aperiod_ptr(const tsdk_aperiod *period) {
    // "aperiod_ptr" in TSDK_FAIL hands out periods with a size but no samples
    // (a null pointer), which the engine refuses to classify.
    if (!period || injected_failure("aperiod_ptr")) return nullptr;
    return period->samples;
}

size_t tsdk_aperiod_size(const tsdk_aperiod *period) {
    // "aperiod_size" in TSDK_FAIL makes every period read as empty, the way a
    // platform may hand out a period without data.
    if (!period || injected_failure("aperiod_size")) return 0;
    return period->size;
}

int tsdk_free_aperiod(tsdk_aperiod *period) {
    if (!period || !period->taken) {
        set_error("tsdk_free_aperiod: period not taken or released twice");
        return -1;
    }
    period->taken = false;
    if (injected_failure("free_aperiod")) {
        set_error("tsdk_free_aperiod: failure injected by TSDK_FAIL");
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Camera events: one JSON object per line, {"time": ISO-8601 UTC, "payload": text}.

int tsdk_event_send(const char *payload, int flags, size_t length) {
    (void)flags;
    if (injected_failure("event_send")) {
        set_error("tsdk_event_send: failure injected by TSDK_FAIL");
        return -1;
    }
    if (!payload) {
        set_error("tsdk_event_send: no payload");
        return -1;
    }
    char *text = (char *)malloc(length + 1);
    if (!text) {
        set_error("tsdk_event_send: out of memory");
        return -1;
    }
    memcpy(text, payload, length);
    text[length] = '\0';

    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    gmtime_r(&tv.tv_sec, &tm);
    char when[40], stamp[64];  // room for "%03d" of any int: the check cannot bound it
    strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
    snprintf(stamp, sizeof stamp, "%s.%03dZ", when, (int)(tv.tv_usec / 1000));

    cJSON *obj = cJSON_CreateObject();
    char *line = nullptr;
    if (obj && cJSON_AddStringToObject(obj, "time", stamp) &&
        cJSON_AddStringToObject(obj, "payload", text)) {
        line = cJSON_PrintUnformatted(obj);
    }
    cJSON_Delete(obj);
    free(text);
    if (!line) {
        set_error("tsdk_event_send: out of memory");
        return -1;
    }
    int rc = 0;
    FILE *f = fopen(events_path[0] ? events_path : "tsdk.events", "a");
    if (!f || fprintf(f, "%s\n", line) < 0) {
        set_error("cannot write events file %s: %s", events_path, strerror(errno));
        rc = -1;
    }
    if (f && fclose(f) != 0) rc = -1;
    cJSON_free(line);
    return rc;
}

}  // extern "C"
