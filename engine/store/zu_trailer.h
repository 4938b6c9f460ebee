// The unsigned trailer behind a model blob: name, default threshold and
// sensitivity curve. One reader for every caller (the model loader's record,
// model information from a file, the tools), bounded by the bytes the caller holds.
#ifndef ZU_TRAILER_H
#define ZU_TRAILER_H

#include <stdint.h>

#include "zu.h"

#define MODEL_CURVE_MAX 16u  // curve points kept

struct model_trailer {
    int present;                              // 1 when a complete trailer was read
    char name[32];                            // first 31 name characters, terminated ("" without trailer)
    fix16 default_threshold;                  // score units (0 without trailer)
    uint32_t curve_points;                    // 0 .. 16
    fix16 curve_threshold[MODEL_CURVE_MAX];   // score units
    uint8_t curve_position[MODEL_CURVE_MAX];  // 0 .. 255 sensitivity byte scale
};

// Reads the trailer of the blob at file[0 .. available-1]: it starts 4 bytes
// after the signed blob of size bytes (S: the size word at offset 4, plus 12;
// available >= size is what the caller holds). A trailer that
// is missing or cut short by available counts as none (present 0, everything
// cleared). Curves of more than 16 entries are thinned to every step-th entry
// plus the last, step = ceil(K / 16); a thinning that yields 17 points drops the
// point before the last, so the curve keeps its first and last point.
void model_read_trailer(const uint8_t *file, uint32_t size, uint32_t available, model_trailer *out);

// The trailer lies outside the signature, so one damaged byte would silently
// move a model's decisions (a threshold of -1.2 becoming 32766.8 switches the
// model off). Values no trained model has are refused instead:
//   - every threshold (the default and each curve point) within
//     -MODEL_THRESHOLD_LIMIT .. +MODEL_THRESHOLD_LIMIT: scores are differences of
//     two log-likelihoods in nats per frame, and trained thresholds lie within a
//     few tens of nats of 0;
//   - curve positions that never decrease along the curve (the sensitivity curve
//     is a function of the position).
#define MODEL_THRESHOLD_LIMIT (256 * 65536)  // 256.0 nats, 16.16

// True when a trailer read by model_read_trailer holds only plausible values
// (a missing trailer is plausible: the loader then uses its defaults).
bool model_trailer_plausible(const model_trailer *trailer);

// The trailer behind blob[0 .. size-1], read within available bytes, is
// missing or plausible (model_read_trailer, then model_trailer_plausible).
bool model_trailer_plausible_at(const uint8_t *blob, uint32_t size, uint32_t available);

#endif
