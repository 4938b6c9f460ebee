// zutool features / despike run as processes: output format and values against the
// engine routines called directly, and refusal of unsuitable input.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/zu_fe.h"
#include "dsp/zu_spike.h"
#include "test_support.h"

namespace {

// Standard error is merged by default so that tests can look for messages; with false, only
// standard output is returned, for comparing lines. args reaches the shell unquoted, so paths in
// it must have no spaces.
command_result run_zutool(const std::string &args, bool merge_stderr = true) {
    return run_command(std::string(ZUTOOL_PATH) + " " + args + (merge_stderr ? " 2>&1" : ""));
}

// GoogleTest builds a new fixture object for each test, so each has its own directory, removed
// with its files when the test ends.
class ZutoolFeatures : public ::testing::Test {
   protected:
    std::string path(const char *name) const { return dir_.file(name); }

    // Writes samples (interleaved when channels > 1) with the given format.
    std::string write_wav(const char *name, const std::vector<int16_t> &x, int rate,
                          int channels = 1, int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16) {
        SF_INFO info = {};
        info.samplerate = rate;
        info.channels = channels;
        info.format = format;
        const std::string p = path(name);
        SNDFILE *f = sf_open(p.c_str(), SFM_WRITE, &info);
        EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
        if (f == nullptr) return p;
        // Counts single samples, not frames, so with two channels 2048 values make 1024 frames and
        // x must hold whole frames.
        EXPECT_EQ(sf_write_short(f, x.data(), (sf_count_t)x.size()), (sf_count_t)x.size());
        // Closing completes the header and flushes the data, so it must come before the tool reads
        // the file.
        sf_close(f);
        return p;
    }

    static std::vector<int16_t> read_wav(const std::string &p, int *rate) {
        SF_INFO info = {};
        SNDFILE *f = sf_open(p.c_str(), SFM_READ, &info);
        EXPECT_NE(f, nullptr);
        if (f == nullptr) return {};
        // Sized by frames, which equals the number of samples for mono only.
        std::vector<int16_t> x((size_t)info.frames);
        sf_read_short(f, x.data(), info.frames);
        *rate = info.samplerate;
        sf_close(f);
        return x;
    }

    // A copy of the first keep bytes of the file at from.
    std::string cut_copy(const std::string &from, const char *name, size_t keep) {
        // The header is copied unchanged, so it goes on declaring the full sample length; that is
        // what makes the copy a truncated WAV. A keep beyond the file's end is limited to its
        // size.
        std::ifstream in(from, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string p = path(name);
        std::ofstream(p, std::ios::binary)
            .write(bytes.data(), (std::streamsize)std::min(keep, bytes.size()));
        return p;
    }

    // A file that cannot be opened gives an empty string, not an error.
    static std::string file_bytes(const std::string &p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    temp_dir dir_{"zutool_features"};
};

// A fixed seed gives the same samples in every run: noise from -2000 to 2000, with 25000 at
// indexes 150, 450, 750 and so on. Taking the upper half of r avoids the short cycles in the low
// bits of such a generator.
std::vector<int16_t> test_samples(size_t n) {
    std::vector<int16_t> x(n);
    uint32_t r = 99;
    for (size_t i = 0; i < n; i++) {
        r = r * 1103515245u + 12345u;
        x[i] = (int16_t)((int)((r >> 16) % 4001) - 2000);
        if (i % 300 == 150) x[i] = 25000;  // clicks for the spike remover
    }
    return x;
}

// The spike remover's state is process-wide; 64 zeros empty its window, which is the
// state a fresh zutool process starts from.
wd_state *fresh_spike_state() {
    wd_state *st = nullptr;
    EXPECT_EQ(wd_init(spike_template, spike_template_len, &st), 0);
    std::vector<int16_t> zeros(64, 0);
    wd_classify(st, zeros.data(), 64);
    return st;
}

TEST_F(ZutoolFeatures, LinesMatchTheFrontEnd) {
    struct {
        int rate, n;
        bool spike;
    } cases[] = {{16000, 256, false}, {8000, 128, true}, {44100, 512, false}, {16000, 256, true}};
    for (const auto &c : cases) {
        // Five whole frames and 77 samples more, fewer than the shortest frame of 128, so five
        // lines are due: 1357 samples at n 256.
        const std::vector<int16_t> x = test_samples((size_t)c.n * 5 + 77);  // remainder dropped
        const std::string wav = write_wav("in.wav", x, c.rate);
        std::string args = "features --frame-length " + std::to_string(c.n) + " ";
        if (c.spike) args += "--spike-removal ";
        const command_result r = run_zutool(args + wav, false);
        ASSERT_EQ(r.status, 0) << r.out;

        zu_fe fe;
        ASSERT_EQ(zu_fe_init(&fe, c.rate, c.n), 0);
        wd_state *st = c.spike ? fresh_spike_state() : nullptr;
        std::istringstream lines(r.out);
        std::string line;
        int t = 0;
        for (; std::getline(lines, line); t++) {
            // Frame t is copied because wd_classify changes samples in place. Spikes are removed
            // before the front end sees the frame, and frames go in order, since the spike state
            // carries over from one to the next.
            std::vector<int16_t> frame(x.begin() + (long)t * c.n, x.begin() + (long)(t + 1) * c.n);
            if (st) wd_classify(st, frame.data(), (uint32_t)c.n);
            zu_fe_process(&fe, frame.data(), c.rate);
            std::vector<long> want = {t, fe.spectrum_shift, fe.audio_level, fe.peak_level,
                                      fe.peak_band};
            // The row read is the one after feature_slot in a ring of three, so slot 2 wraps to
            // row 0.
            const int16_t *v = fe.feature_ring[(fe.feature_slot + 1) % 3];
            for (int i = 0; i < 243; i++) want.push_back(v[i]);
            std::istringstream fields(line);
            // Reading stops at the first field that is not a number, so a garbled or missing one
            // leaves got shorter than the 248 values wanted.
            std::vector<long> got;
            long value;
            while (fields >> value) got.push_back(value);
            ASSERT_EQ(got, want) << c.rate << " Hz, n " << c.n << ", line " << t;
        }
        // Without this, empty output would pass, as the loop body would not run at all.
        EXPECT_EQ(t, 5) << c.rate << " Hz, n " << c.n;
    }
}

// The printed text, byte for byte, against the golden files of the front end's reference
// model (tests/dsp/reference), which are written in the same line format.
TEST_F(ZutoolFeatures, TextMatchesTheReferenceGoldenFiles) {
    const std::string ref = DSP_REFERENCE_DIR "/";
    struct {
        int rate, n;
        bool spike;
    } cases[] = {{8000, 128, false}, {16000, 256, false}, {44100, 512, false}, {16000, 256, true}};
    for (const auto &c : cases) {
        // For example golden/fe_16000_256_despiked.txt; both 16000 Hz cases read the same
        // clip_16000.wav.
        const std::string golden = ref + "golden/fe_" + std::to_string(c.rate) + "_" +
                                   std::to_string(c.n) + (c.spike ? "_despiked" : "") + ".txt";
        const std::string want = file_bytes(golden);
        // file_bytes returns an empty string for a missing file, so this tells a wrong path from a
        // difference in text.
        ASSERT_FALSE(want.empty()) << golden;
        const command_result r = run_zutool("features --frame-length " + std::to_string(c.n) +
                                                (c.spike ? " --spike-removal " : " ") + ref +
                                                "clip_" + std::to_string(c.rate) + ".wav",
                                            false);
        ASSERT_EQ(r.status, 0) << golden;
        // Comparing inside EXPECT_TRUE reports just the file name on a mismatch, not both whole
        // texts.
        EXPECT_TRUE(r.out == want) << golden;
    }
}

TEST_F(ZutoolFeatures, DespikeWritesRepairedSamples) {
    // Four blocks of 256 and one of 100: despike keeps the remainder that features drops.
    const std::vector<int16_t> x = test_samples(256 * 4 + 100);
    const std::string in = write_wav("in.wav", x, 16000);
    const std::string out = path("out.wav");
    const command_result r = run_zutool("despike " + in + " " + out);
    ASSERT_EQ(r.status, 0) << r.out;
    int rate = 0;
    const std::vector<int16_t> got = read_wav(out, &rate);
    EXPECT_EQ(rate, 16000);

    std::vector<int16_t> want = x;
    wd_state *st = fresh_spike_state();
    for (size_t off = 0; off < want.size(); off += 256) {
        wd_classify(st, want.data() + off, (uint32_t)std::min<size_t>(256, want.size() - off));
    }
    EXPECT_EQ(got, want);
    EXPECT_NE(got, x);  // some clicks were repaired

    // In place: the input is read to its end before the output replaces it.
    ASSERT_EQ(run_zutool("despike " + in + " " + in).status, 0);
    // in held the original samples until this run, so the result must equal the first one.
    EXPECT_EQ(read_wav(in, &rate), want);
}

// Truncated, empty and too-short inputs are errors that name the fault; a failed despike
// leaves an existing output file as it was and no temporary file behind.
TEST_F(ZutoolFeatures, RefusesTruncatedAndEmptyInput) {
    const std::vector<int16_t> x = test_samples(4096);
    const std::string good = write_wav("good.wav", x, 16000);
    const size_t size = file_bytes(good).size();
    // Fixes the header at 44 bytes, which the cut lengths and expected messages count on: size -
    // 1000 leaves 8192 - 1000 = 7192 bytes of samples.
    ASSERT_EQ(size, 44u + 2 * 4096);
    const std::string cut_data = cut_copy(good, "cut_data.wav", size - 1000);
    const std::string cut_odd = cut_copy(good, "cut_odd.wav", size - 1);
    const std::string header_only = cut_copy(good, "header_only.wav", 44);
    // Ends inside the fmt chunk, before the data chunk begins, so there is no declared length to
    // quote.
    const std::string cut_header = cut_copy(good, "cut_header.wav", 30);
    const std::string empty_file = cut_copy(good, "empty_file.wav", 0);
    // Unlike header_only, this file itself declares zero samples.
    const std::string no_samples = write_wav("no_samples.wav", {}, 16000);
    // One sample short of 256, the frame length used when no option is given.
    const std::string short_wav = write_wav("short.wav", test_samples(255), 16000);
    struct {
        std::string file;
        const char *message;
        // False only for the short file, which despike accepts, as the last line of the test
        // shows.
        bool despike_too;
    } cases[] = {
        {cut_data, "truncated WAV file: 8192 bytes of samples declared, 7192 present", true},
        {cut_odd, "truncated WAV file: 8192 bytes of samples declared, 8191 present", true},
        {header_only, "truncated WAV file: 8192 bytes of samples declared, 0 present", true},
        {cut_header, "truncated WAV file: no sample data", true},
        {empty_file, "cannot open", true},
        {no_samples, "no samples", true},
        {short_wav, "255 samples, fewer than one frame of 256", false},
        {dir_.path, "not a regular file", true},
    };
    const std::string out = path("out.wav");
    const std::string before = "an existing output file";
    for (const auto &c : cases) {
        command_result r = run_zutool("features " + c.file);
        // Exactly 2 is wanted, so a crash or a missing program does not count as a refusal.
        EXPECT_EQ(r.status, 2) << c.file << "\n" << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.file << "\n" << r.out;
        if (!c.despike_too) continue;
        // Written afresh for each case; the unnamed stream closes at the end of the statement,
        // before the tool starts.
        std::ofstream(out, std::ios::binary) << before;
        r = run_zutool("despike " + c.file + " " + out);
        EXPECT_EQ(r.status, 2) << c.file << "\n" << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.file << "\n" << r.out;
        EXPECT_EQ(file_bytes(out), before) << c.file;
    }
    // Nothing but the files made above is left in the directory.
    DIR *d = opendir(dir_.path.c_str());
    ASSERT_NE(d, nullptr);
    int entries = 0;
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        entries++;
        EXPECT_EQ(name.find("out.wav."), std::string::npos) << "left behind: " << name;
    }
    closedir(d);
    // Eight input files and out.wav. The count also catches a leftover with a name the check above
    // does not look for.
    EXPECT_EQ(entries, 9);
    // A short file is still a valid despike input.
    EXPECT_EQ(run_zutool("despike " + short_wav + " " + out).status, 0);
}

TEST_F(ZutoolFeatures, RefusesUnsuitableInput) {
    const std::vector<int16_t> x = test_samples(2048);
    const std::string stereo = write_wav("stereo.wav", x, 16000, 2);
    const std::string pcm8 = write_wav("pcm8.wav", x, 16000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_U8);
    const std::string flt = write_wav("float.wav", x, 16000, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    // Mono and 16-bit, so the container is all that is wrong.
    const std::string aiff = write_wav("pcm.aiff", x, 16000, 1, SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
    const std::string slow = write_wav("slow.wav", x, 4000);
    const std::string good = write_wav("good.wav", x, 16000);
    FILE *f = fopen(path("text.wav").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("not audio at all\n", f);
    fclose(f);
    // Where --frame-length is followed directly by the file name, that name is taken as its value
    // and refused; with nothing after it the value is missing.
    struct {
        std::string args;
        const char *message;
    } cases[] = {
        {"features " + stereo, "mono"},
        {"features " + pcm8, "16-bit"},
        {"features " + flt, "16-bit"},
        {"features " + aiff, "not a WAV"},
        {"features " + path("text.wav"), "cannot open"},
        {"features " + path("missing.wav"), "cannot open"},
        {"features " + slow, "not supported"},
        {"features --frame-length 300 " + good, "128, 256 or 512"},
        {"features --frame-length " + good, "128, 256 or 512"},
        {"features --frame-length", "needs a value"},
        {"features --bogus " + good, "unknown option"},
        {"features " + good + " " + good, "more than one"},
        {"features", "no input file"},
        {"despike " + stereo + " " + path("o.wav"), "mono"},
        {"despike " + good, "expected IN.wav and OUT.wav"},
        {"despike " + good + " " + path("nodir/o.wav"), "cannot create"},
    };
    for (const auto &c : cases) {
        const command_result r = run_zutool(c.args);
        EXPECT_EQ(r.status, 2) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
    }
    // Asking for help is not a refusal: it exits 0, even with no input file.
    for (const char *cmd : {"features --help", "despike --help", "--help"}) {
        const command_result r = run_zutool(cmd);
        EXPECT_EQ(r.status, 0) << cmd;
        EXPECT_NE(r.out.find("usage"), std::string::npos) << cmd;
    }
    EXPECT_NE(run_zutool("--help").out.find("features"), std::string::npos);
}

}  // namespace
