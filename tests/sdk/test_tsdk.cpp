// The host camera SDK: audio sources and periods, events file, fault injection.
#include <gtest/gtest.h>
#include <cJSON.h>
#include <fcntl.h>
#include <math.h>
#include <pthread.h>
#include <signal.h>
#include <sndfile.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tsdk.h"
#include "test_support.h"

namespace {

class Tsdk : public ::testing::Test {
   protected:
    void SetUp() override {
        for (const char *v : {"TSDK_LOG", "TSDK_AUDIO", "TSDK_PERIOD_BYTES", "TSDK_REALTIME",
                              "TSDK_AT_END", "TSDK_EVENTS", "TSDK_FAIL", "TSDK_SIGUSR1"})
            unsetenv(v);
        setenv("TSDK_REALTIME", "0", 1);
        setenv("TSDK_AT_END", "wait", 1);
    }
    std::string path(const char *name) { return dir_.file(name); }
    std::string read(const std::string &p) {
        std::ifstream f(p, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // Writes a WAV of the given rate and channels from interleaved samples.
    std::string wav(const char *name, int rate, int channels, const std::vector<int16_t> &s) {
        SF_INFO info = {};
        info.samplerate = rate;
        info.channels = channels;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        std::string p = path(name);
        SNDFILE *f = sf_open(p.c_str(), SFM_WRITE, &info);
        EXPECT_NE(f, nullptr);
        sf_write_short(f, s.data(), (sf_count_t)s.size());
        sf_close(f);
        return p;
    }
    // Drains the source into bytes, one period at a time, recording period sizes.
    std::string drain(tsdk_audio_ctx *ctx, std::vector<size_t> *sizes) {
        std::string out;
        for (;;) {
            tsdk_aperiod *p = tsdk_get_aperiod(ctx);
            if (!p) break;
            size_t n = tsdk_aperiod_size(p);
            sizes->push_back(n);
            out.append((const char *)tsdk_aperiod_ptr(p), n);
            EXPECT_EQ(tsdk_free_aperiod(p), 0);
        }
        return out;
    }
    temp_dir dir_{"sonivale-sdk"};
};

TEST_F(Tsdk, SixteenKilohertzMonoArrivesBitExactInPeriods) {
    std::vector<int16_t> s(1000);
    for (size_t i = 0; i < s.size(); i++) s[i] = (int16_t)(i * 37 - 20000);
    setenv("TSDK_AUDIO", wav("a.wav", 16000, 1, s).c_str(), 1);
    setenv("TSDK_PERIOD_BYTES", "600", 1);
    tsdk_audio_ctx *ctx = tsdk_audio_init();
    ASSERT_NE(ctx, nullptr) << tsdk_strerr();
    std::vector<size_t> sizes;
    std::string bytes = drain(ctx, &sizes);
    EXPECT_STREQ(tsdk_strerr(), "end of audio source");
    EXPECT_EQ(sizes, (std::vector<size_t>{600, 600, 600, 200}));
    ASSERT_EQ(bytes.size(), 2000u);
    EXPECT_EQ(memcmp(bytes.data(), s.data(), 2000), 0);  // little-endian host
    EXPECT_EQ(tsdk_get_aperiod(ctx), nullptr);           // wait: no period, for ever
    EXPECT_EQ(tsdk_audio_deinit(ctx), 0);
}

TEST_F(Tsdk, OtherRatesAndChannelsAreMixedAndResampled) {
    // Two seconds of a 440 Hz tone of amplitude 16000 in the first channel, the
    // others silent: about 32000 mono samples of amplitude 16000 / channels.
    struct {
        int rate, channels;
    } cases[] = {{44100, 2}, {8000, 1}, {48000, 1}, {16000, 2}, {22050, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
        std::vector<int16_t> s(2 * (size_t)c.rate * (size_t)c.channels);
        for (int i = 0; i < 2 * c.rate; i++)
            s[(size_t)i * (size_t)c.channels] =
                (int16_t)(16000 * sin(2 * 3.14159265358979323846 * 440 * i / (double)c.rate));
        std::string name = "tone" + std::to_string(c.rate) + "_" + std::to_string(c.channels);
        setenv("TSDK_AUDIO", wav(name.c_str(), c.rate, c.channels, s).c_str(), 1);
        setenv("TSDK_PERIOD_BYTES", "2048", 1);
        tsdk_audio_ctx *ctx = tsdk_audio_init();
        ASSERT_NE(ctx, nullptr) << tsdk_strerr();
        std::vector<size_t> sizes;
        std::string bytes = drain(ctx, &sizes);
        size_t n = bytes.size() / 2;
        EXPECT_NEAR((double)n, 32000.0, 4.0);
        std::vector<int16_t> pcm(n);
        memcpy(pcm.data(), bytes.data(), 2 * n);
        int peak = 0;
        for (size_t i = 1000; i + 1000 < n; i++) peak = std::max(peak, abs(pcm[i]));
        EXPECT_NEAR(peak, 16000 / c.channels, 200);
        // Every period but the last is whole.
        for (size_t k = 0; k + 1 < sizes.size(); k++) ASSERT_EQ(sizes[k], 2048u) << k;
        tsdk_audio_deinit(ctx);
    }
}

TEST_F(Tsdk, LoopModeRestartsTheSourceWithoutAGap) {
    std::vector<int16_t> s = {1, 2, 3};
    setenv("TSDK_AUDIO", wav("c.wav", 16000, 1, s).c_str(), 1);
    setenv("TSDK_PERIOD_BYTES", "8", 1);
    setenv("TSDK_AT_END", "loop", 1);
    tsdk_audio_ctx *ctx = tsdk_audio_init();
    ASSERT_NE(ctx, nullptr);
    std::vector<int16_t> got;
    for (int k = 0; k < 3; k++) {
        tsdk_aperiod *p = tsdk_get_aperiod(ctx);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(tsdk_aperiod_size(p), 8u);
        got.insert(got.end(), tsdk_aperiod_ptr(p), tsdk_aperiod_ptr(p) + 4);
        tsdk_free_aperiod(p);
    }
    EXPECT_EQ(got, (std::vector<int16_t>{1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3}));
    tsdk_audio_deinit(ctx);
}

TEST_F(Tsdk, PeriodsMustBeReleasedOnceBeforeTheNext) {
    setenv("TSDK_AUDIO", wav("d.wav", 16000, 1, std::vector<int16_t>(4096)).c_str(), 1);
    tsdk_audio_ctx *ctx = tsdk_audio_init();
    ASSERT_NE(ctx, nullptr);
    tsdk_aperiod *p = tsdk_get_aperiod(ctx);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(tsdk_get_aperiod(ctx), nullptr);
    EXPECT_NE(strstr(tsdk_strerr(), "not been released"), nullptr);
    EXPECT_EQ(tsdk_free_aperiod(p), 0);
    EXPECT_NE(tsdk_free_aperiod(p), 0);
    tsdk_audio_deinit(ctx);
}

TEST_F(Tsdk, BadSourcesFailWithAReason) {
    struct {
        const char *audio;         // null: unset
        const char *period_bytes;  // null: unset
        const char *at_end;
        const char *reason;
    } cases[] = {
        {nullptr, nullptr, "wait", "no audio source"},
        {"/nonexistent/clip.wav", nullptr, "wait", "cannot read audio file /nonexistent/clip.wav"},
        {"STDIN", "abc", "wait", "TSDK_PERIOD_BYTES=abc is not a period size"},
        {"STDIN", "-5", "wait", "TSDK_PERIOD_BYTES=-5 is not a period size"},
        // Sizes that cannot work: no audio at all (which once handed out empty
        // periods as fast as they were taken), half a sample, a period whose
        // samples straddle the next one, and more than the 16 MiB bound.
        {"STDIN", "0", "wait", "TSDK_PERIOD_BYTES=0 is not a period size: an even number"},
        {"STDIN", "1", "wait", "TSDK_PERIOD_BYTES=1 is not a period size"},
        {"STDIN", "511", "wait", "TSDK_PERIOD_BYTES=511 is not a period size"},
        {"STDIN", "16777218", "wait", "TSDK_PERIOD_BYTES=16777218 is not a period size"},
        {"STDIN", nullptr, "sometimes", "TSDK_AT_END=sometimes"},
    };
    for (const auto &c : cases) {
        if (c.audio) {
            setenv("TSDK_AUDIO", strcmp(c.audio, "STDIN") == 0 ? "-" : c.audio, 1);
        } else {
            unsetenv("TSDK_AUDIO");
        }
        if (c.period_bytes) {
            setenv("TSDK_PERIOD_BYTES", c.period_bytes, 1);
        } else {
            unsetenv("TSDK_PERIOD_BYTES");
        }
        setenv("TSDK_AT_END", c.at_end, 1);
        EXPECT_EQ(tsdk_audio_init(), nullptr) << c.reason;
        EXPECT_NE(strstr(tsdk_strerr(), c.reason), nullptr) << tsdk_strerr();
    }
    EXPECT_NE(tsdk_audio_deinit(nullptr), 0);
}

TEST_F(Tsdk, PeriodSizesAtTheBoundsWork) {
    setenv("TSDK_AUDIO", wav("bounds.wav", 16000, 1, std::vector<int16_t>{5, -6, 7}).c_str(), 1);
    for (const char *bytes : {"2", "16777216"}) {
        setenv("TSDK_PERIOD_BYTES", bytes, 1);
        tsdk_audio_ctx *ctx = tsdk_audio_init();
        ASSERT_NE(ctx, nullptr) << bytes << ": " << tsdk_strerr();
        std::vector<size_t> sizes;
        std::string got = drain(ctx, &sizes);
        EXPECT_EQ(got.size(), 6u) << bytes;
        EXPECT_EQ(tsdk_audio_deinit(ctx), 0);
    }
}

TEST_F(Tsdk, FilesAreReadAsTheyArePlayedNotLoadedAtStart) {
    // 200000 silent samples; once the first period is out, samples far into the
    // file are overwritten on disk: a streamed source delivers the new values.
    std::string p = wav("stream.wav", 16000, 1, std::vector<int16_t>(200000));
    setenv("TSDK_AUDIO", p.c_str(), 1);
    tsdk_audio_ctx *ctx = tsdk_audio_init();
    ASSERT_NE(ctx, nullptr) << tsdk_strerr();
    tsdk_aperiod *first = tsdk_get_aperiod(ctx);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(tsdk_free_aperiod(first), 0);
    const int16_t marker[4] = {1234, -1234, 4321, -4321};
    {
        FILE *f = fopen(p.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fseek(f, 44 + 2 * 150000, SEEK_SET), 0);  // sample 150000 (44-byte header)
        ASSERT_EQ(fwrite(marker, sizeof marker, 1, f), 1u);
        fclose(f);
    }
    std::vector<size_t> sizes;
    std::string rest = drain(ctx, &sizes);
    ASSERT_EQ(rest.size(), 2u * 200000 - 2048);
    EXPECT_EQ(memcmp(rest.data() + 2 * 150000 - 2048, marker, sizeof marker), 0);
    tsdk_audio_deinit(ctx);
}

TEST_F(Tsdk, FaultInjectionMatchesWholeNames) {
    setenv("TSDK_AUDIO", wav("e.wav", 16000, 1, std::vector<int16_t>(100)).c_str(), 1);
    setenv("TSDK_FAIL", "get_aperiod,event_send,audio_init_x", 1);
    tsdk_audio_ctx *ctx = tsdk_audio_init();  // "audio_init_x" is not "audio_init"
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(tsdk_get_aperiod(ctx), nullptr);
    EXPECT_STREQ(tsdk_strerr(), "tsdk_get_aperiod: failure injected by TSDK_FAIL");
    EXPECT_NE(tsdk_event_send("x", 0, 1), 0);
    EXPECT_EQ(tsdk_audio_deinit(ctx), 0);
}

TEST_F(Tsdk, EventsAreAppendedAsJsonLinesWithTheExactPayload) {
    std::string log = path("app.log");
    setenv("TSDK_LOG", log.c_str(), 1);
    tsdk_settings settings = {};
    settings.log_path = "/unused.log";
    ASSERT_EQ(tsdk_init(&settings), 0);
    const char payload[] = "<a>\t\n\"x\"</a>    TRAILING";
    ASSERT_EQ(tsdk_event_send(payload, 0, strlen(payload) - 8),
              0);  // length, not the terminator, counts
    ASSERT_EQ(tsdk_event_send("second", 0, 6), 0);
    tsdk_log("line %d\n", 1);
    tsdk_errlog("error %s\n", "two");
    tsdk_deinit(&settings);

    std::istringstream events(read(log + ".events"));
    std::vector<std::string> payloads;
    for (std::string line; std::getline(events, line);) {
        cJSON *obj = cJSON_Parse(line.c_str());
        ASSERT_NE(obj, nullptr) << line;
        cJSON *t = cJSON_GetObjectItem(obj, "time");
        ASSERT_TRUE(cJSON_IsString(t));
        EXPECT_EQ(strlen(t->valuestring), 24u) << t->valuestring;  // 2026-12-11T15:00:00.123Z
        payloads.push_back(cJSON_GetObjectItem(obj, "payload")->valuestring);
        cJSON_Delete(obj);
    }
    EXPECT_EQ(payloads, (std::vector<std::string>{"<a>\t\n\"x\"</a>    ", "second"}));
    EXPECT_EQ(read(log), "line 1\nerror two\n");
}

// Sends SIGUSR1 to a thread every 10 ms until told to stop: whichever moment
// the thread starts waiting, a signal reaches it while it waits.
struct signaller {
    pthread_t target = pthread_self(), thread;
    std::atomic<bool> done{false};
    static void handler(int) {}
    signaller() {
        struct sigaction sa = {};
        sa.sa_handler = handler;  // no SA_RESTART, as the application installs its handler
        sigaction(SIGUSR1, &sa, nullptr);
        pthread_create(&thread, nullptr, run, this);
    }
    static void *run(void *arg) {
        signaller *s = (signaller *)arg;
        while (!s->done.load()) {
            pthread_kill(s->target, SIGUSR1);
            usleep(10000);
        }
        return nullptr;
    }
    ~signaller() {
        done.store(true);
        pthread_join(thread, nullptr);
        signal(SIGUSR1, SIG_DFL);
    }
};

TEST_F(Tsdk, ASignalEndsTheWaitOnAStalledStandardInput) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int saved_stdin = dup(STDIN_FILENO);
    ASSERT_EQ(dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
    close(fds[0]);
    setenv("TSDK_AUDIO", "-", 1);
    tsdk_audio_ctx *ctx = tsdk_audio_init();
    ASSERT_NE(ctx, nullptr) << tsdk_strerr();
    std::string sent(2048, '\0');
    for (size_t i = 0; i < sent.size(); i++) sent[i] = (char)(i * 13 + 1);
    // A tenth of a period arrives, then the stream stalls.
    ASSERT_EQ(write(fds[1], sent.data(), 200), 200);
    {
        signaller sig;
        EXPECT_EQ(tsdk_get_aperiod(ctx), nullptr);
        EXPECT_STREQ(tsdk_strerr(), "tsdk_get_aperiod: interrupted by a signal");
    }
    // The rest arrives: the period is whole, its first bytes kept from before.
    ASSERT_EQ(write(fds[1], sent.data() + 200, 1848), 1848);
    tsdk_aperiod *p = tsdk_get_aperiod(ctx);
    ASSERT_NE(p, nullptr) << tsdk_strerr();
    ASSERT_EQ(tsdk_aperiod_size(p), 2048u);
    EXPECT_EQ(std::string((const char *)tsdk_aperiod_ptr(p), 2048), sent);
    tsdk_free_aperiod(p);
    close(fds[1]);  // end of the stream
    EXPECT_EQ(tsdk_get_aperiod(ctx), nullptr);
    EXPECT_STREQ(tsdk_strerr(), "end of audio source");
    tsdk_audio_deinit(ctx);
    dup2(saved_stdin, STDIN_FILENO);
    close(saved_stdin);
}

volatile sig_atomic_t sigterms = 0;
void count_sigterm(int) { sigterms = sigterms + 1; }

// The end of each source under each TSDK_AT_END mode: standard input is a live
// stream, and its end (or a read that fails) under stop is a capture failure
// with its reason, sending no signal; loop falls back to stop for it. The end of
// a file under stop is no failure: the SDK sends SIGTERM, as the platform stops
// an application. Every sample is handed out before the end is reported.
TEST_F(Tsdk, TheEndOfTheLiveStreamIsACaptureFailureAndTheEndOfAFileIsNot) {
    const std::string ended = "the capture stream on standard input ended";
    struct {
        const char *name;
        const char *source;  // "STDIN", "UNREADABLE" (stdin open for writing only), or "FILE"
        const char *at_end;
        int failed;
        int sigterms;
        std::string reason;  // tsdk_strerr at the end, and at each later call
    } cases[] = {
        {"stdin_stop", "STDIN", "stop", 1, 0, ended},
        {"stdin_loop", "STDIN", "loop", 1, 0, ended},
        {"stdin_wait", "STDIN", "wait", 0, 0, "end of audio source"},
        {"stdin_unreadable", "UNREADABLE", "stop", 1, 0,
         "cannot read the capture stream on standard input: Bad file descriptor"},
        {"file_stop", "FILE", "stop", 0, 1, "end of audio source"},
        {"file_wait", "FILE", "wait", 0, 0, "end of audio source"},
    };
    struct sigaction counting = {}, previous = {};
    counting.sa_handler = count_sigterm;
    sigemptyset(&counting.sa_mask);
    ASSERT_EQ(sigaction(SIGTERM, &counting, &previous), 0);
    const int saved_stdin = dup(STDIN_FILENO);
    std::string sent(3000, '\0');
    for (size_t i = 0; i < sent.size(); i++) sent[i] = (char)(i * 7 + 3);
    std::vector<int16_t> samples(sent.size() / 2);
    memcpy(samples.data(), sent.data(), sent.size());  // little-endian host
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sigterms = 0;
        setenv("TSDK_AT_END", c.at_end, 1);
        std::string expected = sent;
        if (strcmp(c.source, "FILE") == 0) {
            setenv("TSDK_AUDIO", wav("end.wav", 16000, 1, samples).c_str(), 1);
        } else if (strcmp(c.source, "STDIN") == 0) {
            // The capture command wrote 3000 bytes and ended.
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            ASSERT_EQ(write(fds[1], sent.data(), sent.size()), (ssize_t)sent.size());
            close(fds[1]);
            ASSERT_EQ(dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
            close(fds[0]);
            setenv("TSDK_AUDIO", "-", 1);
        } else {
            int fd = open(path("write-only").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(dup2(fd, STDIN_FILENO), STDIN_FILENO);
            close(fd);
            setenv("TSDK_AUDIO", "-", 1);
            expected.clear();
        }
        tsdk_audio_ctx *ctx = tsdk_audio_init();
        ASSERT_NE(ctx, nullptr) << tsdk_strerr();
        std::vector<size_t> sizes;
        EXPECT_EQ(drain(ctx, &sizes), expected);
        EXPECT_EQ(tsdk_audio_failed(ctx), c.failed);
        EXPECT_EQ(tsdk_strerr(), c.reason);
        EXPECT_EQ(tsdk_get_aperiod(ctx), nullptr);
        EXPECT_EQ(tsdk_strerr(), c.reason);
        EXPECT_EQ(tsdk_audio_failed(ctx), c.failed);
        EXPECT_EQ((int)sigterms, c.sigterms);
        EXPECT_EQ(tsdk_audio_deinit(ctx), 0);
        dup2(saved_stdin, STDIN_FILENO);
    }
    close(saved_stdin);
    sigaction(SIGTERM, &previous, nullptr);
    EXPECT_EQ(tsdk_audio_failed(nullptr), 0);
}

TEST_F(Tsdk, ASignalCutsThePacingSleepShort) {
    // Periods of 16 MiB (524 s of audio) from a looping one-second file, paced in
    // real time: the second period is due 524 s after the first, and a signal
    // hands it out at once.
    setenv("TSDK_AUDIO", wav("pace.wav", 16000, 1, std::vector<int16_t>(16000, 3)).c_str(), 1);
    setenv("TSDK_PERIOD_BYTES", "16777216", 1);
    setenv("TSDK_AT_END", "loop", 1);
    setenv("TSDK_REALTIME", "1", 1);
    tsdk_audio_ctx *ctx = tsdk_audio_init();
    ASSERT_NE(ctx, nullptr) << tsdk_strerr();
    for (int k = 0; k < 2; k++) {
        signaller sig;
        tsdk_aperiod *p = tsdk_get_aperiod(ctx);
        ASSERT_NE(p, nullptr) << tsdk_strerr();
        EXPECT_EQ(tsdk_aperiod_size(p), 16777216u);
        EXPECT_EQ(tsdk_aperiod_ptr(p)[8388607], 3);
        tsdk_free_aperiod(p);
    }
    tsdk_audio_deinit(ctx);
}

TEST_F(Tsdk, EmptyPeriodsCanBeInjected) {
    setenv("TSDK_AUDIO", wav("empty.wav", 16000, 1, std::vector<int16_t>(3000)).c_str(), 1);
    setenv("TSDK_FAIL", "aperiod_size", 1);
    tsdk_audio_ctx *ctx = tsdk_audio_init();
    ASSERT_NE(ctx, nullptr);
    std::vector<size_t> sizes;
    drain(ctx, &sizes);
    EXPECT_EQ(sizes, (std::vector<size_t>{0, 0, 0}));  // 6000 bytes in periods of 2048
    tsdk_audio_deinit(ctx);
}

std::atomic<int> usr1_count{0};
void count_usr1(int) {
    usr1_count.fetch_add(1);
}

// Periods of 1024 samples (64 ms) from a looping 200 ms file: the periods during
// whose hand-out SIGUSR1 was raised.
std::vector<int> usr1_periods(tsdk_audio_ctx *ctx, int periods) {
    struct sigaction sa = {}, old = {};
    sa.sa_handler = count_usr1;
    sigaction(SIGUSR1, &sa, &old);
    std::vector<int> out;
    for (int k = 0; k < periods; k++) {
        int before = usr1_count.load();
        tsdk_aperiod *p = tsdk_get_aperiod(ctx);
        EXPECT_NE(p, nullptr) << tsdk_strerr();
        if (!p) break;
        if (usr1_count.load() != before) out.push_back(k);
        tsdk_free_aperiod(p);
    }
    sigaction(SIGUSR1, &old, nullptr);
    return out;
}

TEST_F(Tsdk, Sigusr1IsRaisedAtTheListedAudioPositions) {
    std::string file = wav("usr1.wav", 16000, 1, std::vector<int16_t>(3200));
    setenv("TSDK_AT_END", "loop", 1);
    setenv("TSDK_AUDIO", file.c_str(), 1);
    struct {
        const char *value;
        std::vector<int> periods;  // of the first ten, 64 ms each
    } cases[] = {
        // 0 ms lies in period 0, 64 ms starts period 1, 63 ms ends period 0, 300 ms
        // (past the first loop of the 200 ms file) lies in period 4; one raise per period.
        {"0,63,64,300", {0, 1, 4}},
        {"every:128", {2, 4, 6, 8}},  // 128, 256, 384, 512 ms; never at 0
        {"every:100", {1, 3, 4, 6, 7, 9}},
        {"640", {}},  // the start of the eleventh period
    };
    for (const auto &c : cases) {
        setenv("TSDK_SIGUSR1", c.value, 1);
        tsdk_audio_ctx *ctx = tsdk_audio_init();
        ASSERT_NE(ctx, nullptr) << c.value << ": " << tsdk_strerr();
        EXPECT_EQ(usr1_periods(ctx, 10), c.periods) << c.value;
        tsdk_audio_deinit(ctx);
    }
    for (const char *bad : {"every:0", "every:", "every:5,6", "1,,2", "-1", "1,x", "+3", "2,"}) {
        setenv("TSDK_SIGUSR1", bad, 1);
        EXPECT_EQ(tsdk_audio_init(), nullptr) << bad;
        EXPECT_NE(strstr(tsdk_strerr(), "TSDK_SIGUSR1="), nullptr) << bad << ": " << tsdk_strerr();
    }
}

TEST_F(Tsdk, PeriodsWithoutSamplesCanBeInjected) {
    setenv("TSDK_AUDIO", wav("noptr.wav", 16000, 1, std::vector<int16_t>(3000)).c_str(), 1);
    setenv("TSDK_FAIL", "aperiod_ptr", 1);
    tsdk_audio_ctx *ctx = tsdk_audio_init();
    ASSERT_NE(ctx, nullptr);
    tsdk_aperiod *p = tsdk_get_aperiod(ctx);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(tsdk_aperiod_ptr(p), nullptr);
    EXPECT_EQ(tsdk_aperiod_size(p), 2048u);  // the size stays
    EXPECT_EQ(tsdk_free_aperiod(p), 0);
    EXPECT_EQ(tsdk_audio_deinit(ctx), 0);
}

TEST_F(Tsdk, StoppingCaptureWithAPeriodUnreleasedFails) {
    setenv("TSDK_AUDIO", wav("held.wav", 16000, 1, std::vector<int16_t>(3000)).c_str(), 1);
    tsdk_audio_ctx *ctx = tsdk_audio_init();
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(tsdk_get_aperiod(ctx), nullptr);
    EXPECT_EQ(tsdk_audio_deinit(ctx), -1);
    EXPECT_STREQ(tsdk_strerr(), "tsdk_audio_deinit: a period was taken and never released");
}

TEST_F(Tsdk, LogLinesFromTwoThreadsStayWhole) {
    std::string log = path("app.log");
    setenv("TSDK_LOG", log.c_str(), 1);
    tsdk_settings settings = {};
    settings.log_path = "/unused.log";
    ASSERT_EQ(tsdk_init(&settings), 0);
    auto writer = [](void *arg) -> void * {
        for (int i = 0; i < 2000; i++)
            tsdk_log("%s %04d %s\n", (const char *)arg, i, std::string(200, 'x').c_str());
        return nullptr;
    };
    pthread_t a, b;
    pthread_create(&a, nullptr, writer, (void *)"A");
    pthread_create(&b, nullptr, writer, (void *)"B");
    pthread_join(a, nullptr);
    pthread_join(b, nullptr);
    tsdk_deinit(&settings);
    std::istringstream in(read(log));
    int lines = 0;
    for (std::string line; std::getline(in, line); lines++) ASSERT_EQ(line.size(), 207u) << line;
    EXPECT_EQ(lines, 4000);
}

}  // namespace
