/*
 * Splits a binary trace stream into records without ever seeking. trace_next reads a six-byte
 * marker and picks the field layout from it; the fields go through take, which advances the
 * offset, and failures go through fail or cut, which store the message and return -1. Nothing in a
 * frame record says whether levels follow the samples, so read_frame_tail looks six bytes ahead
 * and parks them in the reader, where read_some finds them before it touches the file. Call
 * trace_reader_init first, and keep one reader per stream, since parked bytes have already left
 * the stream.
 */
#include "trace_read.h"

#include <string.h>

namespace {

// Each marker is five letters and a newline. The ahead array in trace_reader has this same size,
// so the two must change together.
constexpr size_t marker_len = 6;

bool is_marker(const uint8_t *p, const char *marker) { return memcmp(p, marker, marker_len) == 0; }

uint32_t le32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Up to n bytes, the looked-ahead ones first; returns how many were read.
size_t read_some(trace_reader *r, uint8_t *out, size_t n) {
    size_t got = 0;
    while (got < n && r->ahead_len > 0) {
        out[got++] = r->ahead[0];
        // The length drops before the move, so with 6 bytes held exactly the 5 remaining ones
        // shift down.
        memmove(r->ahead, r->ahead + 1, --r->ahead_len);
    }
    if (got < n) got += fread(out + got, 1, n - got, r->in);
    return got;
}

// Reads exactly n bytes; false at a short read (the offset then counts what was read).
bool take(trace_reader *r, void *out, size_t n) {
    const size_t got = read_some(r, (uint8_t *)out, n);
    r->offset += got;
    return got == n;
}

// The message quotes r->offset as it is now, so a caller that wants to point at a bad field moves
// the offset back first.
int fail(trace_reader *r, const std::string &what) {
    r->error = what + "; reading stopped at offset " + std::to_string(r->offset);
    return -1;
}

int cut(trace_reader *r, const trace_record *rec, const char *what) {
    return fail(r, std::string("file ends inside the ") + what + " of the record starting at offset " +
                       std::to_string(rec->offset));
}

bool take_u32(trace_reader *r, uint32_t *v) {
    uint8_t b[4];
    if (!take(r, b, 4)) return false;
    *v = le32(b);
    return true;
}

int read_text(trace_reader *r, trace_record *rec, std::string *out, const char *what) {
    uint32_t len = 0;
    if (!take_u32(r, &len)) return cut(r, rec, what);
    if (len > trace_max_text) {
        // Step back over the length field so the error points at it: a bad length at offset 100
        // has moved the offset to 104, and the message says 100.
        r->offset -= 4;
        return fail(r, std::string(what) + " length " + std::to_string(len) + " is not plausible");
    }
    out->assign(len, '\0');
    if (len > 0 && !take(r, out->data(), len)) return cut(r, rec, what);
    return 1;
}

// The levels and scores of a frame record, or none: the record ends after its
// samples when the next bytes are a marker or the end of the file.
int read_frame_tail(trace_reader *r, trace_record *rec) {
    uint8_t head[16];
    // This uses read_some and not take because the bytes are only looked at. The offset stays at
    // the end of the samples, and take counts them later when they come out of the ahead buffer.
    const size_t got = read_some(r, head, marker_len);
    if (got == 0) return 1;  // clean end right after the samples
    const bool marker = got == marker_len && (is_marker(head, "START\n") || is_marker(head, "SPLOD\n") ||
                                              is_marker(head, "CHUNK\n"));
    // Keep the bytes for the next record (or for reading the levels).
    memcpy(r->ahead, head, got);
    r->ahead_len = got;
    if (marker) return 1;
    // Stray bytes too few for a marker also land here: with 3 left, take gets 3 of 16 and the
    // record is reported as cut inside the levels.
    if (!take(r, head, 16)) return cut(r, rec, "levels");
    rec->has_levels = true;
    rec->audio_level = (int32_t)le32(head);
    rec->peak_level = (int32_t)le32(head + 4);
    rec->peak_frequency = le32(head + 8);
    const uint32_t slots = le32(head + 12);
    // Checked before the resize, so a damaged count can ask for at most 65536 scores, 256 KiB.
    if (slots > trace_max_slots) {
        r->offset -= 4;
        return fail(r, "slot count " + std::to_string(slots) + " is not plausible");
    }
    rec->scores.resize(slots);
    for (uint32_t m = 0; m < slots; m++) {
        uint32_t v = 0;
        if (!take_u32(r, &v)) return cut(r, rec, "scores");
        rec->scores[m] = (int32_t)v;
    }
    return 1;
}

}  // namespace

void trace_reader_init(trace_reader *r, FILE *in) {
    r->in = in;
    r->offset = 0;
    r->error.clear();
    r->ahead_len = 0;
}

// version, sample_rate, threshold and buffer_len are not reset here, so read them only when kind
// is the one that sets them.
int trace_next(trace_reader *r, trace_record *rec) {
    rec->offset = r->offset;
    rec->name.clear();
    rec->path.clear();
    rec->samples.clear();
    rec->scores.clear();
    rec->has_levels = false;
    rec->audio_level = rec->peak_level = 0;
    rec->peak_frequency = 0;

    uint8_t marker[marker_len];
    const size_t got = read_some(r, marker, marker_len);
    if (got == 0) return 0;
    // Zero bytes at a record boundary is a clean end, while 1 to 5 bytes is a cut marker.
    if (got < marker_len) {
        r->offset += got;
        return fail(r, "file ends inside a record marker");
    }
    if (is_marker(marker, "START\n")) {
        r->offset += marker_len;
        rec->kind = trace_start;
        if (!take_u32(r, &rec->version) || !take_u32(r, &rec->sample_rate)) return cut(r, rec, "start fields");
        return 1;
    }
    if (is_marker(marker, "SPLOD\n")) {
        r->offset += marker_len;
        rec->kind = trace_model;
        uint32_t threshold = 0;
        if (!take_u32(r, &threshold) || !take_u32(r, &rec->buffer_len)) return cut(r, rec, "model fields");
        rec->threshold = (int32_t)threshold;
        if (read_text(r, rec, &rec->name, "model name") < 0) return -1;
        if (read_text(r, rec, &rec->path, "model path") < 0) return -1;
        return 1;
    }
    if (is_marker(marker, "CHUNK\n")) {
        r->offset += marker_len;
        rec->kind = trace_frame;
        uint32_t n = 0;
        if (!take_u32(r, &n)) return cut(r, rec, "frame length");
        if (n != 128 && n != 256 && n != 512) {
            r->offset -= 4;
            return fail(r, "frame length " + std::to_string(n) + " is not 128, 256 or 512");
        }
        uint8_t bytes[2 * 512];
        // The buffer fits the largest length accepted above, so a new frame length needs both
        // places changed.
        if (!take(r, bytes, 2 * (size_t)n)) return cut(r, rec, "samples");
        rec->samples.resize(n);
        for (uint32_t i = 0; i < n; i++) rec->samples[i] = (int16_t)(uint16_t)(bytes[2 * i] | bytes[2 * i + 1] << 8);
        return read_frame_tail(r, rec);
    }
    // The offset was not advanced, so the message names the start of the unknown marker although
    // its six bytes are already read.
    return fail(r, "unknown record marker");
}
