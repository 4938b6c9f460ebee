// zutool trace: read the engine's binary trace file.
//
//   zutool trace dump [--samples] FILE      every record as one JSON line
//   zutool trace plot FILE -o OUT.png       levels and scores over time (cairo)
//
// A damaged or cut file is reported with the offset where reading stopped; what
// was read before it is still printed or drawn.
#include <cairo.h>
#include <cjson/cJSON.h>
#include <fontconfig/fontconfig.h>
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "trace_read.h"
#include "zutool.h"
#include "zutool_read.h"

namespace {

// The key names, their order and the score sentinels described here mirror what trace_dump and
// add_samples emit, so text and code have to change together.
const char trace_usage[] =
    "usage: zutool trace dump [--samples] FILE\n"
    "       zutool trace plot [--width PIXELS] FILE -o OUT.png\n"
    "\n"
    "dump prints every record of an engine trace file as one JSON object per line:\n"
    "  {\"offset\":..,\"record\":\"start\",\"version\":..,\"sample_rate\":..}\n"
    "  {\"offset\":..,\"record\":\"model\",\"threshold\":..,\"threshold_raw\":..,\"buffer_len\":..,\n"
    "   \"name\":..,\"path\":..}\n"
    "  {\"offset\":..,\"record\":\"frame\",\"frame\":t,\"frame_length\":N,\"samples\":{..},\n"
    "   \"audio_level\":..,\"peak_level\":..,\"peak_frequency\":..,\"scores\":[..]}\n"
    "frame counts the frame records since the latest start record; levels are dB;\n"
    "scores are raw 16.16 values, one per model slot (2147483647: no score or empty\n"
    "slot, -2147483648: saturated). The samples are summarised (count, min, max,\n"
    "rms, clipped) unless --samples lists them. A frame record whose front end\n"
    "failed has no levels and no scores.\n"
    "\n"
    "plot draws the audio level and the peak level, and every model slot's score\n"
    "against its threshold (as the model record gave it when it was loaded), over\n"
    "time; saturated frames are marked in red.\n"
    "\n"
    "The trace must be a regular file holding at least one record (a FIFO, a\n"
    "directory, a device or an empty file is refused, exit status 2).\n"
    "A damaged or cut file is reported on standard error with the offset where\n"
    "reading stopped (exit status 1); the records before it are still used.\n";

// Converts signed 16.16 fixed point: 98304 gives 1.5 and -32768 gives -0.5. A double holds each
// such quotient exactly.
double fix16_value(int32_t x) { return (double)x / 65536.0; }

// Opens a trace file: a regular file (of any length), opened without blocking so
// that a FIFO without writer is refused at once, holding at least one byte (an
// empty file, like /dev/null, holds no record). None after a message.
FILE *open_trace(const char *path) {
    std::string error;
    FILE *f = zutool_fopen_input(path, UINT64_MAX, &error);
    if (f == nullptr) {
        zutool_fail("%s: cannot open: %s", path, error.c_str());
        return nullptr;
    }
    // fstat looks at the stream already opened, not at the path again, so the size belongs to the
    // file that will be read.
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || st.st_size == 0) {
        fclose(f);
        zutool_fail("%s: empty file, no trace records", path);
        return nullptr;
    }
    return f;
}

// The fixed result 1 is what trace_dump uses as its exit status; read_series ignores it and raises
// its damaged flag instead, so that the plot can go on.
int report_damage(const char *path, const trace_reader &r) {
    fprintf(stderr, "zutool: %s: damaged trace: %s\n", path, r.error.c_str());
    return 1;
}

void add_samples(cJSON *obj, const std::vector<int16_t> &s, bool list) {
    if (list) {
        cJSON *arr = cJSON_AddArrayToObject(obj, "samples");
        for (int16_t v : s) cJSON_AddItemToArray(arr, cJSON_CreateNumber(v));
        return;
    }
    int lo = 0, hi = 0, clipped = 0;
    double energy = 0.0;
    for (size_t i = 0; i < s.size(); i++) {
        const int v = s[i];
        // The first sample seeds both bounds. Starting from 0 would report min 0 for a frame
        // holding 5 and 9; an empty frame keeps 0 for both.
        if (i == 0 || v < lo) lo = v;
        if (i == 0 || v > hi) hi = v;
        if (v > 32667 || v < -32668) clipped++;
        // Summed as double because two full-scale squares (32768 * 32768 each) already exceed an
        // int.
        energy += (double)v * v;
    }
    cJSON *sum = cJSON_AddObjectToObject(obj, "samples");
    cJSON_AddNumberToObject(sum, "count", (double)s.size());
    cJSON_AddNumberToObject(sum, "min", lo);
    cJSON_AddNumberToObject(sum, "max", hi);
    // Rounded to two decimals: samples 3 and 4 give energy 25, a mean of 12.5 and an rms of 3.54.
    // An empty frame is handled apart, as 0 / 0 would be NaN.
    cJSON_AddNumberToObject(sum, "rms", s.empty() ? 0.0 : round(sqrt(energy / (double)s.size()) * 100.0) / 100.0);
    cJSON_AddNumberToObject(sum, "clipped", clipped);
}

// Reads one record at a time, then builds, prints and frees its JSON object, so the trace is not
// held in memory as a whole.
int trace_dump(int argc, char **argv) {
    bool list_samples = false;
    const char *path = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--samples") == 0) {
            list_samples = true;
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            return zutool_fail("trace dump: unknown option '%s'", argv[i]);
        } else if (path != nullptr) {
            return zutool_fail("trace dump: more than one file");
        } else {
            path = argv[i];
        }
    }
    if (path == nullptr) return zutool_fail("trace dump: no trace file given");
    FILE *f = open_trace(path);
    if (f == nullptr) return 2;

    trace_reader r;
    trace_reader_init(&r, f);
    trace_record rec;
    uint64_t frame = 0;
    int status = 0;
    for (;;) {
        // Positive means rec was filled in, 0 the end of the trace, negative damage described in
        // r.error.
        const int got = trace_next(&r, &rec);
        if (got == 0) break;
        if (got < 0) {
            // Pushes the records out before the message, so they appear in order when both streams
            // go to the same place.
            fflush(stdout);
            status = report_damage(path, r);
            break;
        }
        cJSON *obj = cJSON_CreateObject();
        cJSON_AddNumberToObject(obj, "offset", (double)rec.offset);
        if (rec.kind == trace_start) {
            char version[16];
            snprintf(version, sizeof version, "0x%08X", (unsigned)rec.version);
            cJSON_AddStringToObject(obj, "record", "start");
            cJSON_AddStringToObject(obj, "version", version);
            cJSON_AddNumberToObject(obj, "sample_rate", rec.sample_rate);
            // Numbering restarts here: start, frame, frame, start, frame is printed with frame
            // numbers 0, 1, 0.
            frame = 0;
        } else if (rec.kind == trace_model) {
            cJSON_AddStringToObject(obj, "record", "model");
            cJSON_AddNumberToObject(obj, "threshold", fix16_value(rec.threshold));
            cJSON_AddNumberToObject(obj, "threshold_raw", rec.threshold);
            cJSON_AddNumberToObject(obj, "buffer_len", rec.buffer_len);
            cJSON_AddStringToObject(obj, "name", rec.name.c_str());
            cJSON_AddStringToObject(obj, "path", rec.path.c_str());
        } else {
            cJSON_AddStringToObject(obj, "record", "frame");
            cJSON_AddNumberToObject(obj, "frame", (double)frame++);
            cJSON_AddNumberToObject(obj, "frame_length", (double)rec.samples.size());
            add_samples(obj, rec.samples, list_samples);
            if (rec.has_levels) {
                cJSON_AddNumberToObject(obj, "audio_level", fix16_value(rec.audio_level));
                cJSON_AddNumberToObject(obj, "peak_level", fix16_value(rec.peak_level));
                cJSON_AddNumberToObject(obj, "peak_frequency", rec.peak_frequency);
                cJSON *arr = cJSON_AddArrayToObject(obj, "scores");
                for (int32_t s : rec.scores) cJSON_AddItemToArray(arr, cJSON_CreateNumber(s));
            }
        }
        char *text = cJSON_PrintUnformatted(obj);
        if (text != nullptr) puts(text);
        free(text);
        cJSON_Delete(obj);
    }
    fclose(f);
    // The results of puts are not checked one by one: the stream's error flag is sticky, so this
    // test after the last flush also catches a write that failed earlier.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "zutool: trace dump: write error on standard output\n");
        return 1;
    }
    return status;
}

// ---- plot ------------------------------------------------------------------

struct slot_info {
    std::string name;     // from the model records, in load order
    // Stays false for a slot that has scores but no model record; trace_plot then draws no dashed
    // line and leaves the threshold out of the value range.
    bool has_threshold = false;
    double threshold = 0.0;
};

// The whole trace as parallel arrays, filled by read_series and drawn by trace_plot. audio, peak,
// saturated and each scores[m] hold one entry per frame record, so index i means the same frame in
// all of them; slots is at least as long as scores.
struct trace_series {
    std::vector<float> audio;         // dB per frame (NAN without levels)
    std::vector<float> peak;          // dB
    std::vector<uint8_t> saturated;   // any slot saturated
    std::vector<std::vector<float>> scores;  // per slot, NAN for no score
    std::vector<slot_info> slots;
    // Taken from the latest frame record; the time axis multiplies it by the frame count and so
    // treats all frames as equally long.
    double seconds_per_frame = 0.0;
};

// Per-column envelope of a series: min and max of the finite values of the frames
// that fall into each column, NAN when none.
void envelope(const std::vector<float> &v, int columns, std::vector<float> *lo, std::vector<float> *hi) {
    lo->assign((size_t)columns, NAN);
    hi->assign((size_t)columns, NAN);
    const size_t n = v.size();
    for (size_t i = 0; i < n; i++) {
        if (!isfinite(v[i])) continue;
        // With 2400 frames on 1110 columns, frame 1200 lands in column 555 and the last one, 2399,
        // in column 1109. Since i < n, c stays below columns.
        const size_t c = i * (size_t)columns / n;  // frame i covers columns [i w / n, (i + 1) w / n)
        if (!isfinite((*lo)[c]) || v[i] < (*lo)[c]) (*lo)[c] = v[i];
        if (!isfinite((*hi)[c]) || v[i] > (*hi)[c]) (*hi)[c] = v[i];
    }
}

// One graph's place in the image and its value scale. v0 and v1 must differ before py is used, or
// it divides by zero; value_range sees to that.
struct panel {
    double x, y, w, h;  // plotting area in pixels
    double v0, v1;      // value range, bottom to top
    // Pixel rows grow downwards, so v0 lies at y + h and v1 at y. With y 30, h 200 and a range of
    // -10 to 10, the value 0 maps to row 130.
    double py(double v) const { return y + h - (v - v0) / (v1 - v0) * h; }
};

// Strokes one series as a single path, in one of two ways depending on whether the frames
// outnumber the pixel columns. Values that are not finite leave a gap; pen tells whether there is
// a previous point to join to.
void draw_series(cairo_t *cr, const panel &p, const std::vector<float> &v, double r, double g, double b) {
    const int columns = (int)p.w;
    const size_t n = v.size();
    cairo_set_source_rgb(cr, r, g, b);
    cairo_set_line_width(cr, 1.0);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);  // a lone value still shows as a dot
    bool pen = false;
    if (n <= (size_t)columns) {
        // A polyline through the frames, broken where a frame has no value.
        for (size_t i = 0; i < n; i++) {
            if (!isfinite(v[i])) {
                pen = false;
                continue;
            }
            // Each point sits in the middle of its frame's share of the width: with 10 frames on
            // 1110 pixels, frame 0 is 55.5 and frame 1 is 166.5 pixels right of p.x.
            const double x = p.x + ((double)i + 0.5) * p.w / (double)n, y = p.py(v[i]);
            if (pen) {
                cairo_line_to(cr, x, y);
            } else {
                cairo_move_to(cr, x, y);
                // A line to the same point gives the zero-length segment that the round cap turns
                // into a dot; a move alone would leave an isolated value invisible.
                cairo_line_to(cr, x, y);
            }
            pen = true;
        }
    } else {
        // More frames than columns: each column spans its frames' lowest to highest value.
        std::vector<float> lo, hi;
        envelope(v, columns, &lo, &hi);
        for (int c = 0; c < columns; c++) {
            if (!isfinite(lo[(size_t)c])) {
                pen = false;
                continue;
            }
            const double x = p.x + c + 0.5;
            if (pen) {
                cairo_line_to(cr, x, p.py(hi[(size_t)c]));
            } else {
                cairo_move_to(cr, x, p.py(hi[(size_t)c]));
            }
            // Runs from the column's highest value down to its lowest, so the next column is
            // joined on at the low point.
            cairo_line_to(cr, x, p.py(lo[(size_t)c]));
            pen = true;
        }
    }
    cairo_stroke(cr);
    // The cap is state of the shared context and would lengthen the strokes of later panels.
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
}

// Fills the panel white before adding bands, border, title and value grid, so it has to run before
// draw_series. The labels need p.v0 and p.v1 already set.
void draw_frame(cairo_t *cr, const panel &p, const char *title, const char *unit, const trace_series &t) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, p.x, p.y, p.w, p.h);
    cairo_fill(cr);
    // Saturated frames: a red band across the panel.
    const size_t n = t.saturated.size();
    cairo_set_source_rgba(cr, 0.9, 0.1, 0.1, 0.35);
    for (size_t i = 0; i < n; i++) {
        if (!t.saturated[i]) continue;
        const double x0 = p.x + floor((double)i * p.w / (double)n);
        const double x1 = p.x + floor((double)(i + 1) * p.w / (double)n);
        // At least 2 pixels wide, so one frame among thousands stays visible, and moved left where
        // it would stick out on the right. All bands form one path that is filled once, so
        // overlapping ones do not get darker.
        cairo_rectangle(cr, std::min(x0, p.x + p.w - 2), p.y, std::max(2.0, x1 - x0), p.h);
    }
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
    cairo_set_line_width(cr, 1.0);
    // A stroke is centred on its coordinates; the half pixel puts this 1 pixel line on whole
    // pixels instead of blurring it over two.
    cairo_rectangle(cr, p.x + 0.5, p.y + 0.5, p.w - 1, p.h - 1);
    cairo_stroke(cr);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 12);
    cairo_move_to(cr, p.x + 4, p.y - 5);
    cairo_show_text(cr, title);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 10);
    char text[64];
    for (int k = 0; k <= 4; k++) {
        // Five labels from bottom to top: a range of -2 to 2 gives -2.0, -1.0, 0.0, 1.0 and 2.0.
        const double v = p.v0 + (p.v1 - p.v0) * k / 4.0;
        snprintf(text, sizeof text, "%.1f%s", v, unit);
        cairo_text_extents_t ext;
        cairo_text_extents(cr, text, &ext);
        cairo_move_to(cr, p.x - ext.width - 6, p.py(v) + 3);
        cairo_show_text(cr, text);
        cairo_set_source_rgba(cr, 0.3, 0.3, 0.3, 0.15);
        cairo_move_to(cr, p.x, p.py(v) + 0.5);
        cairo_line_to(cr, p.x + p.w, p.py(v) + 0.5);
        cairo_stroke(cr);
        cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
    }
}

// Finds a range that fits the finite values of all given series and, if have_extra is set, one
// more value: the threshold, so that its dashed line stays inside the panel even when no score
// comes near it.
void value_range(const std::vector<const std::vector<float> *> &series, double extra, bool have_extra, double *v0,
                 double *v1) {
    double lo = INFINITY, hi = -INFINITY;
    for (const auto *s : series) {
        for (float v : *s) {
            if (!isfinite(v)) continue;
            lo = std::min(lo, (double)v);
            hi = std::max(hi, (double)v);
        }
    }
    if (have_extra) {
        lo = std::min(lo, extra);
        hi = std::max(hi, extra);
    }
    // Without any finite value lo is still infinite; -1 to 1 is used, which the margin widens to
    // -1.1 to 1.1.
    if (!isfinite(lo)) lo = -1.0, hi = 1.0;
    // A flat series would give an empty range: a constant 5 becomes 4 to 6, then 3.9 to 6.1 with
    // the margin.
    if (hi - lo < 1e-6) lo -= 1.0, hi += 1.0;
    const double margin = (hi - lo) * 0.05;
    *v0 = lo - margin;
    *v1 = hi + margin;
}

// Loads the whole trace into t. Returns 2 if the file cannot be opened, otherwise 0: damage is
// told only through *damaged, and the frames before it are kept.
int read_series(const char *path, trace_series *t, bool *damaged) {
    FILE *f = open_trace(path);
    if (f == nullptr) return 2;
    trace_reader r;
    trace_reader_init(&r, f);
    trace_record rec;
    size_t next_slot = 0;
    // Holds until a start record gives a non-zero rate, so the division by rate below never meets
    // zero.
    uint32_t rate = 16000;
    *damaged = false;
    for (;;) {
        const int got = trace_next(&r, &rec);
        if (got == 0) break;
        if (got < 0) {
            report_damage(path, r);
            *damaged = true;
            break;
        }
        if (rec.kind == trace_start) {
            next_slot = 0;  // models are recorded again after each start (slots from 0)
            if (rec.sample_rate > 0) rate = rec.sample_rate;
        } else if (rec.kind == trace_model) {
            if (t->slots.size() <= next_slot) t->slots.resize(next_slot + 1);
            // After a second start the slots are filled from 0 again, so the name and threshold of
            // the later load replace the earlier ones for the whole plot.
            slot_info &s = t->slots[next_slot++];
            s.name = rec.name;
            s.has_threshold = true;
            s.threshold = fix16_value(rec.threshold);
        } else {
            const size_t i = t->audio.size();
            t->seconds_per_frame = (double)rec.samples.size() / rate;
            t->audio.push_back(rec.has_levels ? (float)fix16_value(rec.audio_level) : NAN);
            t->peak.push_back(rec.has_levels ? (float)fix16_value(rec.peak_level) : NAN);
            uint8_t sat = 0;
            // The number of scores may differ between frames; the list only grows, to the largest
            // count seen so far.
            if (t->scores.size() < rec.scores.size()) t->scores.resize(rec.scores.size());
            for (size_t m = 0; m < t->scores.size(); m++) {
                std::vector<float> &s = t->scores[m];
                // Backfills a slot first seen in this frame: one that appears at i = 5 gets five
                // NAN values before its own. Slots already known hold i entries and do not change.
                s.resize(i, NAN);
                // A slot this frame does not list counts as having no score, so its vector still
                // grows by one and stays aligned.
                const int32_t v = m < rec.scores.size() ? rec.scores[m] : INT32_MAX;
                if (v == INT32_MIN) sat = 1;
                // Both sentinels become NAN, so a saturated frame leaves a gap in the score line
                // and shows through the red band instead.
                s.push_back(v == INT32_MAX || v == INT32_MIN ? NAN : (float)fix16_value(v));
            }
            t->saturated.push_back(sat);
        }
    }
    fclose(f);
    for (auto &s : t->scores) s.resize(t->audio.size(), NAN);
    // trace_plot looks up slots[m] for every score vector, so each needs an entry even without a
    // model record.
    if (t->slots.size() < t->scores.size()) t->slots.resize(t->scores.size());
    return 0;
}

int trace_plot(int argc, char **argv) {
    const char *path = nullptr;
    const char *out = nullptr;
    int width = 1200;
    for (int i = 1; i < argc; i++) {
        // As the last argument, -o or --width fails its test and falls through to the missing
        // value error.
        if (strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
            out = argv[++i];
        } else if (strcmp(argv[i], "--width") == 0 && i + 1 < argc) {
            char *end = nullptr;
            const long w = strtol(argv[++i], &end, 10);
            // strtol gives 0 for text without digits and a clamped value on overflow, both out of
            // range; *end rejects trailing text as in 800px.
            if (*end != '\0' || w < 300 || w > 20000) return zutool_fail("trace plot: width must be 300 to 20000");
            width = (int)w;
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            return zutool_fail("trace plot: unknown option or missing value '%s'", argv[i]);
        } else if (path != nullptr) {
            return zutool_fail("trace plot: more than one file");
        } else {
            path = argv[i];
        }
    }
    if (path == nullptr || out == nullptr) return zutool_fail("trace plot: expected FILE -o OUT.png");

    trace_series t;
    bool damaged = false;
    if (int status = read_series(path, &t, &damaged)) return status;
    if (t.audio.empty()) {
        fprintf(stderr, "zutool: %s: no frame records to plot\n", path);
        return 1;
    }

    const double left = 70, right = 20, top = 30, gap = 40, level_h = 200, score_h = 140, axis_h = 40;
    const int slots = (int)t.scores.size();
    // The image grows with the slot count: two slots give 30 + 200 + 2 * (40 + 140) + 40 = 630
    // pixels.
    const int height = (int)(top + level_h + slots * (gap + score_h) + axis_h);
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t *cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0.96, 0.96, 0.96);
    cairo_paint(cr);

    const double plot_w = width - left - right;
    panel levels{left, top, plot_w, level_h, 0, 0};
    value_range({&t.audio, &t.peak}, 0, false, &levels.v0, &levels.v1);
    draw_frame(cr, levels, "audio level (blue) and peak level (orange)", " dB", t);
    draw_series(cr, levels, t.peak, 0.95, 0.55, 0.1);
    draw_series(cr, levels, t.audio, 0.1, 0.3, 0.85);

    // y is the bottom edge of the last panel drawn; after the loop the time labels hang below it.
    double y = top + level_h;
    for (int m = 0; m < slots; m++) {
        const slot_info &s = t.slots[(size_t)m];
        panel p{left, y + gap, plot_w, score_h, 0, 0};
        value_range({&t.scores[(size_t)m]}, s.threshold, s.has_threshold, &p.v0, &p.v1);
        std::string title = "slot " + std::to_string(m) + (s.name.empty() ? "" : ": " + s.name) + " score";
        if (s.has_threshold) {
            char text[64];
            snprintf(text, sizeof text, " (threshold %.4g as loaded, dashed)", s.threshold);
            title += text;
        }
        draw_frame(cr, p, title.c_str(), "", t);
        if (s.has_threshold) {
            const double dash[] = {6.0, 4.0};
            cairo_set_dash(cr, dash, 2, 0);
            cairo_set_source_rgb(cr, 0.8, 0.1, 0.1);
            cairo_move_to(cr, p.x, p.py(s.threshold));
            cairo_line_to(cr, p.x + p.w, p.py(s.threshold));
            cairo_stroke(cr);
            // Dashing persists in the context and would break up the score line drawn next.
            cairo_set_dash(cr, nullptr, 0, 0);
        }
        draw_series(cr, p, t.scores[(size_t)m], 0.1, 0.5, 0.2);
        y += gap + score_h;
    }

    // Time axis (seconds of audio in the trace).
    const double total = (double)t.audio.size() * t.seconds_per_frame;
    cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
    cairo_set_font_size(cr, 10);
    const double raw_step = total / 10.0;
    // The label step is 1, 2 or 5 times a power of ten, at most about a tenth of the total: 36 s
    // gives raw_step 3.6, mag 1 and step 2; 60 s gives 6, 1 and 5. A total of 0 uses 1.0 instead,
    // as log10(0) is minus infinity.
    const double mag = pow(10.0, floor(log10(raw_step > 0 ? raw_step : 1.0)));
    const double step = raw_step / mag < 2 ? mag : raw_step / mag < 5 ? 2 * mag : 5 * mag;
    // The small tolerance keeps the last label when repeated addition of a step such as 0.1 ends
    // slightly above total.
    for (double sec = 0; sec <= total + 1e-9 && step > 0; sec += step) {
        const double x = left + (total > 0 ? sec / total * (plot_w - 1) : 0);
        char text[32];
        snprintf(text, sizeof text, "%g s", sec);
        cairo_text_extents_t ext;
        cairo_text_extents(cr, text, &ext);
        cairo_move_to(cr, std::min(x, (double)width - ext.width - 4), y + 15);
        cairo_show_text(cr, text);
    }

    cairo_destroy(cr);
    // The status is kept and checked only after the clean-up, so a failed write releases
    // everything too. cairo's static data may be reset only once no cairo object is left, hence
    // the surface goes first.
    const cairo_status_t written = cairo_surface_write_to_png(surface, out);
    cairo_surface_destroy(surface);
    // Release the font caches cairo and fontconfig keep for the process, so a
    // leak checker sees only what this program still holds.
    cairo_debug_reset_static_data();
    // Comes after the cairo reset, because cairo's font caches can still refer to fontconfig
    // objects.
    FcFini();
    if (written != CAIRO_STATUS_SUCCESS) {
        fprintf(stderr, "zutool: %s: cannot write: %s\n", out, cairo_status_to_string(written));
        return 1;
    }
    // A damaged trace still yields a picture of the frames before the damage, but the exit status
    // is 1.
    return damaged ? 1 : 0;
}

}  // namespace

// Passes the arguments on shifted by one, so the subcommand name becomes argv[0] and the option
// loops start at 1. A missing subcommand prints the usage to stderr with status 2; a help request
// prints it to stdout with 0.
int zutool_trace(int argc, char **argv) {
    if (argc < 2 || zutool_wants_help(argc, argv)) {
        fputs(trace_usage, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    if (strcmp(argv[1], "dump") == 0) return trace_dump(argc - 1, argv + 1);
    if (strcmp(argv[1], "plot") == 0) return trace_plot(argc - 1, argv + 1);
    return zutool_fail("trace: unknown subcommand '%s' (dump or plot)", argv[1]);
}
