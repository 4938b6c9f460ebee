/*
 * Parses the unsigned trailer behind a signed blob and judges whether its values are believable.
 * The reader clears its output, bounds-checks the whole trailer and only then copies fields,
 * setting present last. The plausibility test works on that parsed record, so it sees the thinned
 * curve and not the entries thinning dropped.
 */
#include "store/zu_trailer.h"

#include <string.h>

#include "src/zu_bytes.h"

void model_read_trailer(const uint8_t *file, uint32_t size, uint32_t available, model_trailer *out) {
    memset(out, 0, sizeof *out);
    if (!file) return;
    // 64-bit positions keep size + 4 and the sums below from wrapping when size is near 2^32.
    uint64_t pos = (uint64_t)size + 4;
    uint64_t end = available;
    if (pos + 1 > end) return;
    uint32_t k = file[pos];
    uint64_t name_at = pos + 1;
    uint64_t threshold_at = name_at + k;
    if (threshold_at + 5 > end) return;  // threshold word and entry count
    uint32_t count = file[threshold_at + 4];
    uint64_t entries_at = threshold_at + 5;
    if (entries_at + 5ull * count > end) return;

    uint32_t keep = k < 31 ? k : 31;
    memcpy(out->name, file + name_at, keep);
    out->name[keep] = '\0';
    out->default_threshold = rd_i32(file + threshold_at);

    // Sample entries 0, step, 2 step, ... and the last one.
    uint32_t step = count <= MODEL_CURVE_MAX ? 1 : (count + 15) / 16;
    uint32_t taken[MODEL_CURVE_MAX + 1];
    uint32_t n = 0;
    // t may overshoot the last index by less than one step and is then clamped to it: 20 entries
    // give step 2 and indices 0, 2, ... 18, 19.
    for (uint32_t t = 0; count > 0 && t < step + count - 1 && n < MODEL_CURVE_MAX + 1; t += step) {
        taken[n++] = t < count - 1 ? t : count - 1;
    }
    // 32 entries give step 2 and 17 indices, 0, 2, ... 30, 31; here 31 overwrites 30.
    if (n == MODEL_CURVE_MAX + 1) {
        taken[n - 2] = taken[n - 1];
        n--;
    }
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t *e = file + entries_at + 5ull * taken[i];
        out->curve_position[i] = e[0];
        out->curve_threshold[i] = rd_i32(e + 1);
    }
    out->curve_points = n;
    out->present = 1;
}

static bool threshold_plausible(fix16 t) { return t >= -MODEL_THRESHOLD_LIMIT && t <= MODEL_THRESHOLD_LIMIT; }

bool model_trailer_plausible(const model_trailer *trailer) {
    if (!trailer->present) return true;
    if (!threshold_plausible(trailer->default_threshold)) return false;
    for (uint32_t i = 0; i < trailer->curve_points; i++) {
        if (!threshold_plausible(trailer->curve_threshold[i])) return false;
        // Equal neighbouring positions pass.
        if (i > 0 && trailer->curve_position[i] < trailer->curve_position[i - 1]) return false;
    }
    return true;
}

bool model_trailer_plausible_at(const uint8_t *blob, uint32_t size, uint32_t available) {
    model_trailer trailer;
    model_read_trailer(blob, size, available, &trailer);
    return model_trailer_plausible(&trailer);
}
