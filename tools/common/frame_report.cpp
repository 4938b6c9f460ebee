/*
 * Turns front-end and scan results into lines of decimal text, gathered in one block before they
 * reach the stream. Each report function asks reserve() for room, writes through a raw pointer and
 * then stores the new end in `used`. A line may be split over two writes, and a short write only
 * sets `failed`, so callers need a last flush before they test it.
 */
#include "frame_report.h"

#include <string.h>

#include <charconv>

namespace {

// Longest line: a features line of 248 numbers of at most 20 characters and a separator
// each; an event line with a name is bounded separately (names are cut at the block).
constexpr size_t max_line = 248 * 21 + 1;
static_assert(sizeof(report_out::buf) > 2 * max_line);

template <class Int>
char *put_int(char *p, Int value) {
    return std::to_chars(p, p + 21, value).ptr;
}

// Room for at least `need` more characters in the block.
char *reserve(report_out *o, size_t need) {
    // Flushing resets `used`, so pointers taken earlier are stale and `used` must be up to date
    // before the call. `need` may not exceed the block.
    if (sizeof o->buf - o->used < need) report_out_flush(o);
    return o->buf + o->used;
}

}  // namespace

void report_out_init(report_out *o, FILE *stream) {
    o->stream = stream;
    o->used = 0;
    o->failed = false;
}

void report_out_flush(report_out *o) {
    if (o->used != 0 && fwrite(o->buf, 1, o->used, o->stream) != o->used) o->failed = true;
    o->used = 0;
}

void report_features_line(report_out *o, size_t t, const zu_fe *fe) {
    const int16_t *v = fe->feature_ring[(fe->feature_slot + 1) % 3];
    char *p = reserve(o, max_line);
    p = put_int(p, t);
    const int32_t head[4] = {fe->spectrum_shift, fe->audio_level, fe->peak_level, fe->peak_band};
    for (int32_t value : head) {
        *p++ = ' ';
        p = put_int(p, value);
    }
    for (int i = 0; i < 243; i++) {
        *p++ = ' ';
        p = put_int(p, (int32_t)v[i]);
    }
    *p++ = '\n';
    o->used = (size_t)(p - o->buf);
}

void report_scan_scores(report_out *o, uint64_t t, zu_instance *inst, const int32_t *mids,
                        size_t mid_count) {
    char *p = reserve(o, 24);
    *p++ = 'F';
    *p++ = ' ';
    p = put_int(p, t);
    o->used = (size_t)(p - o->buf);
    for (size_t i = 0; i < mid_count; i++) {
        fix16 score = ZU_NO_SCORE;
        zu_get_frame_score(inst, mids[i], &score);
        // A space and at most 11 characters, as in -2147483648, make 12.
        p = reserve(o, 13);
        *p++ = ' ';
        p = put_int(p, (int32_t)score);
        o->used = (size_t)(p - o->buf);
    }
    p = reserve(o, 1);
    *p++ = '\n';
    o->used = (size_t)(p - o->buf);
}

void report_scan_event(report_out *o, uint64_t t, const zu_event *e) {
    char *p = reserve(o, 12 * 21);
    *p++ = 'E';
    const int64_t fields[] = {(int64_t)e->end,   (int64_t)e->type,       (int64_t)e->mid,
                              (int64_t)e->spid,  (int64_t)e->last_score, (int64_t)e->score,
                              (int64_t)e->threshold};
    *p++ = ' ';
    p = put_int(p, t);
    for (int i = 0; i < 2; i++) {
        *p++ = ' ';
        p = put_int(p, fields[i]);
    }
    *p++ = ' ';
    // Printed from uint64_t, so it stays outside the signed table.
    p = put_int(p, (uint64_t)e->time_ms);
    for (int i = 2; i < 7; i++) {
        *p++ = ' ';
        p = put_int(p, fields[i]);
    }
    *p++ = ' ';
    o->used = (size_t)(p - o->buf);
    const char *name = e->model_name != nullptr ? e->model_name : "-";
    for (const char *c = name; *c != '\0'; c++) {
        // Room is taken per character, so a name has no length limit here. The unsigned cast keeps
        // bytes from 0x80 up from counting as control characters.
        p = reserve(o, 1);
        *p = (unsigned char)*c < 0x20 ? '?' : *c;
        o->used++;
    }
    p = reserve(o, 1);
    *p = '\n';
    o->used++;
}
