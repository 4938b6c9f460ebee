// Reader of the engine's binary trace file, one record at a time from a stream.
//
// Records: "START\n" version rate; "SPLOD\n" threshold buffer_len name path;
// "CHUNK\n" N samples[N] and, unless the front end failed on that frame, the
// levels and one score per model slot. Numbers are 32-bit little-endian.
// The reader never trusts a length: names, paths, frame lengths and slot counts
// are bounded, and a cut or damaged file ends with an error naming the offset
// where reading stopped.
#ifndef TRACE_READ_H
#define TRACE_READ_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

enum trace_kind { trace_start, trace_model, trace_frame };

struct trace_record {
    trace_kind kind;
    uint64_t offset;               // bytes from the start of the file to the marker
    // trace_start
    uint32_t version;              // major << 16 | minor
    uint32_t sample_rate;          // Hz
    // trace_model
    int32_t threshold;             // 16.16 score units, as loaded
    uint32_t buffer_len;           // samples
    std::string name;
    std::string path;              // archive entry name or model file path
    // trace_frame
    std::vector<int16_t> samples;  // the frame as the front end received it
    bool has_levels;               // false when the record ends after the samples
    int32_t audio_level;           // 16.16 dB
    int32_t peak_level;            // 16.16 dB
    uint32_t peak_frequency;       // Hz
    std::vector<int32_t> scores;   // one per model slot; INT32_MAX none, INT32_MIN saturated
};

struct trace_reader {
    FILE *in;
    uint64_t offset;    // bytes consumed so far
    std::string error;  // why reading stopped, when trace_next returned -1
    uint8_t ahead[6];   // bytes looked at past a frame record's samples, not yet consumed
    size_t ahead_len;
};

// Limits that no trace written by the engine exceeds.
constexpr uint32_t trace_max_text = 1u << 16;   // bytes of a name or path
constexpr uint32_t trace_max_slots = 1u << 16;  // model slots of a frame record

void trace_reader_init(trace_reader *r, FILE *in);

// Reads the next record into rec. Returns 1 for a record, 0 at a clean end of
// the file (between records), -1 for a damaged or cut file: r->error then says
// what was wrong and r->offset is where reading stopped.
int trace_next(trace_reader *r, trace_record *rec);

#endif
