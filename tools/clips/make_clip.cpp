// make_clip: writes deterministic test audio as mono 16-bit WAV files.
//
//   make_clip OUT.wav [--seconds S] [--rate HZ]
//       the scene clip: one-second scenes cycling through silence, a 1 kHz tone,
//       white-noise bursts, a 100 Hz to rate/2 chirp, an impulsive burst with a
//       decaying tail (a shot-like sound), a clipped square-ish tone, and
//       single-sample clicks on quiet noise.
//   make_clip --list
//       the names of the project's test signals, one a line.
//   make_clip --signal NAME OUT.wav [--rate HZ]
//       one test signal alone, with half a second of silence either side.
//   make_clip --mix OUT.wav [--seed N] [--seconds S] [--signals A,B,...]
//             [--background noise|speech|both|quiet] [--snr LO:HI] [--rate HZ]
//       the listed test signals (a name may repeat; an empty list gives a clip of
//       background only) placed at seeded random times over the background; one
//       line per placed signal on standard output: "NAME<TAB>ONSET_S<TAB>OFFSET_S".
//
// The same arguments always give the same bytes.
#include <math.h>
#include <sndfile.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

const double kPi = 3.14159265358979323846;

// xorshift32: a fixed, portable noise source so that clips are reproducible.
struct noise_gen {
    uint32_t state;
};

double noise_next(noise_gen *g) {  // uniform in [-1, 1)
    uint32_t x = g->state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    g->state = x;
    return (double)x / 2147483648.0 - 1.0;
}

double uniform(noise_gen *g, double lo, double hi) {
    return lo + (hi - lo) * 0.5 * (noise_next(g) + 1.0);
}

int16_t to_pcm(double v) {
    double s = round(v * 32767.0);
    if (s > 32767.0) s = 32767.0;
    if (s < -32768.0) s = -32768.0;
    return (int16_t)s;
}

void scene(int kind, int rate, int n, noise_gen *g, double *out) {
    for (int i = 0; i < n; i++) {
        double t = (double)i / rate;
        double v = 0.0;
        switch (kind) {
            case 0:  // near silence
                v = 0.0005 * noise_next(g);
                break;
            case 1:  // steady tone
                v = 0.3 * sin(2 * kPi * 1000.0 * t);
                break;
            case 2:  // noise bursts of 100 ms every 250 ms
                v = (fmod(t, 0.25) < 0.1 ? 0.5 : 0.01) * noise_next(g);
                break;
            case 3: {  // linear chirp 100 Hz .. rate/2 over the scene
                double f1 = rate / 2.0, k = (f1 - 100.0);
                v = 0.4 * sin(2 * kPi * (100.0 * t + 0.5 * k * t * t));
                break;
            }
            case 4:  // impulsive burst at 200 ms with a 60 ms decay
                v = t < 0.2 ? 0.002 * noise_next(g) : 0.95 * exp(-(t - 0.2) / 0.06) * noise_next(g);
                break;
            case 5:  // overdriven 440 Hz tone, clipped at full scale
                v = 2.5 * sin(2 * kPi * 440.0 * t);
                break;
            default:  // quiet noise with a click every 100 ms
                v = 0.01 * noise_next(g) + (i % (rate / 10) == rate / 20 ? 0.9 : 0.0);
                break;
        }
        out[i] = v;
    }
}

// ---- The test signals -------------------------------------------------------
//
// Each signal is a list of segments played one after another. A segment sweeps its
// frequency linearly from f0 to f1 Hz over its duration; the waveform is a sine or a
// rough sine (amplitude-modulated at 40 Hz). Segments with amp 0 are pauses. Every
// segment has 5 ms raised-cosine edges so that no click marks the joins. A segment
// marked with_previous is added onto the one before instead of following it.
//
// The signals use disjoint sets of the front end's quarter-octave bands (centres
// 62.5 Hz x 2^((b - 0.5)/4)), apart from the three-tone chord of aggression-test, so
// that no signal contains a piece of another.

enum wave { SINE, FUZZ };

struct segment {
    wave w;
    double f0, f1;  // Hz
    double dur;     // seconds
    double amp;     // relative amplitude, 0 = pause
    bool with_previous = false;  // sounds together with the segment before (a chord)
};

struct signal_def {
    const char *name;
    std::vector<segment> seg;
    int repeat;  // the segment list is played this many times
};

const std::vector<signal_def> &signals() {
    static const std::vector<signal_def> table = {
        // a chord of 771 and 6169 Hz in four 80 ms pulses
        {"gunshot-test",
         {{SINE, 771, 771, 0.08, 1}, {SINE, 6169, 6169, 0.08, 1, true}, {SINE, 0, 0, 0.15, 0}},
         4},
        // rising steps 2181, 3084, 4362 Hz, three times
        {"plate-glass-test",
         {{SINE, 2181, 2181, 0.1, 1}, {SINE, 3084, 3084, 0.1, 1}, {SINE, 4362, 4362, 0.1, 1}},
         3},
        // falling steps 7336, 5187, 3668 Hz, three times
        {"tempered-glass-test",
         {{SINE, 7336, 7336, 0.1, 1}, {SINE, 5187, 5187, 0.1, 1}, {SINE, 3668, 3668, 0.1, 1}},
         3},
        // up-sweeps 1060 -> 1330 Hz every 125 ms
        {"cleensaw-test", {{SINE, 1060, 1330, 0.125, 1}}, 8},
        // rough (40 Hz modulated) up-sweeps 300 -> 350 Hz, 100 ms on, 60 ms off
        {"fuzzedsaw-test", {{FUZZ, 300, 350, 0.1, 1}, {SINE, 0, 0, 0.06, 0}}, 7},
        // down-sweeps 1900 -> 1500 Hz every 150 ms
        {"reversesaw-test", {{SINE, 1900, 1500, 0.15, 1}}, 6},
        // 2594 Hz beeps, 120 ms on, 80 ms off
        {"singletone-test", {{SINE, 2594, 2594, 0.12, 1}, {SINE, 0, 0, 0.08, 0}}, 6},
        // three rises 440 -> 560 Hz of 350 ms, 50 ms apart
        {"tonerise-test", {{SINE, 440, 560, 0.35, 1}, {SINE, 0, 0, 0.05, 0}}, 3},
        // fast alternation of 272 and 917 Hz, 60 ms each
        {"tophat-test", {{SINE, 272, 272, 0.06, 1}, {SINE, 917, 917, 0.06, 1}}, 10},
        // slow alternation of 385 and 648 Hz, 200 ms each
        {"twotone-test", {{SINE, 385, 385, 0.2, 1}, {SINE, 648, 648, 0.2, 1}}, 3},
        // chord pulses of 545, 1297 and 3084 Hz, 150 ms on, 100 ms off
        {"aggression-test",
         {{SINE, 545, 545, 0.15, 1}, {SINE, 1297, 1297, 0.15, 1, true}, {SINE, 3084, 3084, 0.15, 1, true},
          {SINE, 0, 0, 0.1, 0}},
         5},
    };
    return table;
}

const signal_def *find_signal(const std::string &name) {
    for (const signal_def &s : signals())
        if (name == s.name) return &s;
    return nullptr;
}

// Renders a signal at peak amplitude about 0.5 (a chord up to 1.0).
std::vector<double> render_signal(const signal_def &s, int rate) {
    std::vector<double> out;
    size_t at = 0;  // where the current segment starts
    for (int r = 0; r < s.repeat; r++) {
        for (const segment &sg : s.seg) {
            const int n = (int)lround(sg.dur * rate);
            if (!sg.with_previous) at = out.size();
            if (out.size() < at + (size_t)n) out.resize(at + (size_t)n, 0.0);
            const int edge = rate / 200;  // 5 ms
            double phase = 0.0;
            for (int i = 0; i < n; i++) {
                double env = 1.0;
                if (i < edge) env = 0.5 - 0.5 * cos(kPi * i / edge);
                if (n - 1 - i < edge) env = 0.5 - 0.5 * cos(kPi * (n - 1 - i) / edge);
                const double f = sg.f0 + (sg.f1 - sg.f0) * i / n;
                phase += 2 * kPi * f / rate;
                double v = 0.0;
                switch (sg.w) {
                    case SINE:
                        v = sin(phase);
                        break;
                    case FUZZ:  // 60 % amplitude modulation at 40 Hz: a rough tone
                        v = sin(phase) * (1.0 - 0.6 * (0.5 + 0.5 * sin(2 * kPi * 40.0 * i / rate)));
                        break;
                }
                out[at + (size_t)i] += 0.5 * sg.amp * env * v;
            }
        }
    }
    return out;
}

// ---- Background material ----------------------------------------------------

// Coloured noise: colour 0 white, 1 pink-ish (one-pole low-pass mixed with white),
// 2 brown-ish (leaky integrator). RMS about 1 before scaling.
void add_noise(std::vector<double> *x, double rms, int colour, noise_gen *g) {
    double lp = 0.0, br = 0.0;
    for (double &v : *x) {
        const double w = noise_next(g) * 1.732;
        lp = 0.95 * lp + 0.05 * w;
        br = 0.995 * br + 0.05 * w;
        double n = colour == 0 ? w : colour == 1 ? 0.5 * w + 3.0 * lp : 1.4 * br;
        v += rms * n;
    }
}

// Two-pole resonator (a formant) applied in place: centre f Hz, bandwidth bw Hz.
struct resonator {
    double a1, a2, gain, y1, y2;
};

resonator make_resonator(double f, double bw, int rate) {
    const double r = exp(-kPi * bw / rate);
    resonator z;
    z.a1 = 2 * r * cos(2 * kPi * f / rate);
    z.a2 = -r * r;
    z.gain = 1 - r;
    z.y1 = z.y2 = 0;
    return z;
}

double resonate(resonator *z, double x) {
    const double y = z->gain * x + z->a1 * z->y1 + z->a2 * z->y2;
    z->y2 = z->y1;
    z->y1 = y;
    return y;
}

// Speech-like babble: voiced syllables (a glottal pulse train with a gliding pitch
// of 90..240 Hz through three formants of a random vowel) and short fricatives,
// separated by pauses, at about the given RMS.
void add_speech(std::vector<double> *x, double rms, int rate, noise_gen *g) {
    static const double vowels[][3] = {{730, 1090, 2440}, {270, 2290, 3010}, {300, 870, 2240},
                                       {530, 1840, 2480}, {570, 840, 2410},  {640, 1190, 2390}};
    size_t pos = (size_t)(uniform(g, 0.0, 0.4) * rate);
    const double base_f0 = uniform(g, 90, 220);
    std::vector<double> buf;
    while (pos < x->size()) {
        const int syllables = 2 + (int)uniform(g, 0, 6);
        for (int s = 0; s < syllables && pos < x->size(); s++) {
            const double dur = uniform(g, 0.12, 0.32);
            const int n = (int)(dur * rate);
            const double *v = vowels[(int)uniform(g, 0, 5.999)];
            resonator f1 = make_resonator(v[0] * uniform(g, 0.9, 1.1), 90, rate);
            resonator f2 = make_resonator(v[1] * uniform(g, 0.9, 1.1), 110, rate);
            resonator f3 = make_resonator(v[2] * uniform(g, 0.9, 1.1), 170, rate);
            const bool fricative = uniform(g, 0, 1) < 0.2;
            resonator fr = make_resonator(uniform(g, 3500, 6000), 1500, rate);
            const double f0a = base_f0 * uniform(g, 0.85, 1.2), f0b = base_f0 * uniform(g, 0.8, 1.15);
            double ph = 0.0;
            buf.assign((size_t)n, 0.0);
            double peak = 1e-9;
            for (int i = 0; i < n; i++) {
                double src;
                if (fricative) {
                    src = resonate(&fr, noise_next(g));
                } else {
                    const double f0 = f0a + (f0b - f0a) * i / n;
                    ph += f0 / rate;
                    double pulse = 0.0;
                    if (ph >= 1.0) {
                        ph -= 1.0;
                        pulse = 1.0;
                    }
                    const double e = pulse + 0.02 * noise_next(g);
                    src = resonate(&f1, e) + 0.6 * resonate(&f2, e) + 0.3 * resonate(&f3, e);
                }
                const double env = sin(kPi * i / n);
                buf[(size_t)i] = src * env;
                if (fabs(buf[(size_t)i]) > peak) peak = fabs(buf[(size_t)i]);
            }
            const double gain = 2.5 * rms / peak;
            for (int i = 0; i < n && pos + (size_t)i < x->size(); i++) (*x)[pos + (size_t)i] += gain * buf[(size_t)i];
            pos += (size_t)n + (size_t)(uniform(g, 0.0, 0.08) * rate);
        }
        pos += (size_t)(uniform(g, 0.2, 1.2) * rate);
    }
}

// Occasional knocks and thumps (short decaying low noise bursts), confusable
// with impulsive test signals.
void add_knocks(std::vector<double> *x, double rms, int rate, noise_gen *g) {
    size_t pos = (size_t)(uniform(g, 0.5, 4.0) * rate);
    while (pos < x->size()) {
        const double amp = rms * uniform(g, 2.0, 8.0), tau = uniform(g, 0.01, 0.06);
        double lp = 0.0;
        const double c = uniform(g, 0.05, 0.5);
        for (size_t i = 0; i < (size_t)(0.3 * rate) && pos + i < x->size(); i++) {
            lp += c * (noise_next(g) - lp);
            (*x)[pos + i] += amp * exp(-(double)i / rate / tau) * lp / sqrt(c);
        }
        pos += (size_t)(uniform(g, 2.0, 8.0) * rate);
    }
}

int write_wav(const char *path, int rate, const std::vector<double> &x) {
    std::vector<int16_t> pcm(x.size());
    for (size_t i = 0; i < x.size(); i++) pcm[i] = to_pcm(x[i]);
    SF_INFO info = {};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path, SFM_WRITE, &info);
    if (!f) {
        fprintf(stderr, "make_clip: cannot write %s: %s\n", path, sf_strerror(nullptr));
        return 1;
    }
    sf_count_t n = sf_write_short(f, pcm.data(), (sf_count_t)pcm.size());
    sf_close(f);
    if (n != (sf_count_t)pcm.size()) {
        fprintf(stderr, "make_clip: short write to %s\n", path);
        return 1;
    }
    return 0;
}

std::vector<std::string> split_names(const char *list) {
    std::vector<std::string> out;
    std::string cur;
    for (const char *p = list;; p++) {
        if (*p == ',' || *p == '\0') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
            if (*p == '\0') break;
        } else {
            cur += *p;
        }
    }
    return out;
}

const char usage[] =
    "usage: make_clip OUT.wav [--seconds S] [--rate HZ]\n"
    "       make_clip --list\n"
    "       make_clip --signal NAME OUT.wav [--rate HZ]\n"
    "       make_clip --mix OUT.wav [--seed N] [--seconds S] [--signals A,B,...]\n"
    "                 [--background noise|speech|both|quiet] [--snr LO:HI] [--rate HZ]\n";

int mix_clip(const char *path, int rate, int seconds, uint32_t seed, const char *names,
             const char *background, double snr_lo, double snr_hi) {
    std::vector<const signal_def *> todo;
    for (const std::string &n : split_names(names)) {
        const signal_def *s = find_signal(n);
        if (!s) {
            fprintf(stderr, "make_clip: unknown signal %s (see --list)\n", n.c_str());
            return 2;
        }
        todo.push_back(s);
    }
    const std::string bg = background;
    if (bg != "noise" && bg != "speech" && bg != "both" && bg != "quiet") {
        fputs(usage, stderr);
        return 2;
    }
    noise_gen g = {seed * 2654435761u + 0x2545F491u};
    if (g.state == 0) g.state = 1;
    std::vector<double> x((size_t)seconds * (size_t)rate, 0.0);
    const double bg_rms = bg == "quiet" ? 0.0005 : pow(10.0, uniform(&g, -45, -25) / 20.0);
    add_noise(&x, bg == "quiet" ? bg_rms : (bg == "speech" ? 0.15 : 1.0) * bg_rms,
              (int)uniform(&g, 0, 2.999), &g);
    if (bg == "speech" || bg == "both") add_speech(&x, 2.0 * bg_rms, rate, &g);
    if (bg != "quiet") add_knocks(&x, bg_rms, rate, &g);

    // Placement: the signals in the order given, each after a random gap of 1.5 to
    // 4 s (the first after at least 2 s, so that every model is ready).
    double t = 0.5;
    for (const signal_def *s : todo) {
        std::vector<double> sig = render_signal(*s, rate);
        const double dur = (double)sig.size() / rate;
        t += uniform(&g, 1.5, 4.0);
        if (t + dur + 0.5 > seconds) {
            fprintf(stderr, "make_clip: %d s are too short for the signals asked\n", seconds);
            return 2;
        }
        double e = 0.0;
        for (double v : sig) e += v * v;
        const double sig_rms = sqrt(e / (double)sig.size());
        const double ref = bg == "quiet" ? 0.01 : bg_rms;
        double gain = ref * pow(10.0, uniform(&g, snr_lo, snr_hi) / 20.0) / sig_rms;
        if (gain * 0.5 > 0.9) gain = 0.9 / 0.5;
        const size_t at = (size_t)(t * rate);
        for (size_t i = 0; i < sig.size(); i++) x[at + i] += gain * sig[i];
        printf("%s\t%.3f\t%.3f\n", s->name, (double)at / rate, (double)at / rate + dur);
        t += dur;
    }
    return write_wav(path, rate, x);
}

}  // namespace

int main(int argc, char **argv) {
    const char *path = nullptr, *signal = nullptr, *names = "", *background = "both";
    int seconds = -1, rate = 16000;
    uint32_t seed = 1;
    double snr_lo = 10.0, snr_hi = 20.0;
    bool list = false, mix = false, bad = false;
    for (int i = 1; i < argc && !bad; i++) {
        const char *a = argv[i];
        const bool has = i + 1 < argc;
        if (strcmp(a, "--seconds") == 0 && has) {
            seconds = atoi(argv[++i]);
        } else if (strcmp(a, "--rate") == 0 && has) {
            rate = atoi(argv[++i]);
        } else if (strcmp(a, "--list") == 0) {
            list = true;
        } else if (strcmp(a, "--signal") == 0 && has) {
            signal = argv[++i];
        } else if (strcmp(a, "--mix") == 0) {
            mix = true;
        } else if (strcmp(a, "--seed") == 0 && has) {
            seed = (uint32_t)strtoul(argv[++i], nullptr, 10);
        } else if (strcmp(a, "--signals") == 0 && has) {
            names = argv[++i];
        } else if (strcmp(a, "--background") == 0 && has) {
            background = argv[++i];
        } else if (strcmp(a, "--snr") == 0 && has) {
            bad = sscanf(argv[++i], "%lf:%lf", &snr_lo, &snr_hi) != 2 || snr_lo > snr_hi;
        } else if (a[0] != '-' && !path) {
            path = a;
        } else {
            bad = true;
        }
    }
    if (list && !bad) {
        for (const signal_def &s : signals()) printf("%s\n", s.name);
        return 0;
    }
    if (bad || !path || rate < 8000 || rate > 192000 || (signal && mix)) {
        fputs(usage, stderr);
        return 2;
    }
    if (signal) {
        const signal_def *s = find_signal(signal);
        if (!s) {
            fprintf(stderr, "make_clip: unknown signal %s (see --list)\n", signal);
            return 2;
        }
        std::vector<double> x((size_t)(rate / 2), 0.0);
        std::vector<double> sig = render_signal(*s, rate);
        x.insert(x.end(), sig.begin(), sig.end());
        x.insert(x.end(), (size_t)(rate / 2), 0.0);
        return write_wav(path, rate, x);
    }
    if (mix) {
        if (seconds < 0) seconds = 30;
        if (seconds == 0) {
            fputs(usage, stderr);
            return 2;
        }
        return mix_clip(path, rate, seconds, seed, names, background, snr_lo, snr_hi);
    }
    if (seconds < 0) seconds = 7;
    if (seconds <= 0) {
        fputs(usage, stderr);
        return 2;
    }
    std::vector<double> x((size_t)seconds * (size_t)rate);
    noise_gen g = {0x2545F491u};
    for (int s = 0; s < seconds; s++) scene(s % 7, rate, rate, &g, &x[(size_t)s * (size_t)rate]);
    return write_wav(path, rate, x);
}
