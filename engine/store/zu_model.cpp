// Model loader: see zu_model.h. Blob layout (big-endian; S = signed blob size):
//   0 "BSMF" | 4 S - 12 | 8 unread | 12 version | 16 L | 20 sample rate (Hz) |
//   24 buffer length (samples) | 28 N | start[N] u16 | len[N] u16 | weight[W] i16 Q15
//   20 + L: decoder section 1 | decoder section 2 (optional)      (A = S - 84 - L bytes)
//   S - 64: r (32) | S - 32: s (32) | S: 4 unread | S + 4: trailer (unsigned)
// Trailer: k u8, k name bytes, default threshold i32 (16.16 score units),
//   K u8, K x (position u8, threshold i32 16.16).
#include "store/zu_model.h"

#include <stdlib.h>
#include <string.h>

#include "src/zu_bytes.h"
#include "store/zu_ecdsa.h"
#include "store/zu_sha256.h"
#include "store/zu_trailer.h"

namespace {

constexpr uint32_t kVersionMajor = 0x0002u;     // upper 16 bits of a loadable version
constexpr uint32_t kVersionNewest = 0x00020001u;
constexpr uint32_t kHeaderBytes = 20;           // up to and including L
constexpr uint32_t kSignatureBytes = 64;        // r and s
constexpr uint32_t kMinBlob = kHeaderBytes + kSignatureBytes;  // 84: header, L word, signature
constexpr uint32_t kMatrixFixed = 10;           // sample rate, buffer length, N
constexpr uint32_t kFeatureCount = 243;         // values of the front end's feature vector
constexpr fix16 kTriggerLevelDefault = (fix16)0xFFA60000;  // -90.0 dB in 16.16
constexpr fix16 kNoTrailerThreshold = -1;                  // raw value

// A model ring larger than this is treated as a failed allocation: no real model
// comes near it, and it bounds ring_frames x feature_dim x 2 below 2^32 (size_t on
// 32-bit ARM).
constexpr uint64_t kMaxRingBytes = 64u << 20;

// 1 when the signature at S - 64 verifies SHA-256 of bytes 0 .. S - 65 under key.
int signature_valid(const uint8_t *blob, uint32_t size, const ecdsa_public_key *key) {
#ifdef SONIVALE_FUZZ_UNSIGNED
    // Fuzz build only: every blob counts as signed, so the parser behind the check is reached.
    (void)blob;
    (void)size;
    (void)key;
    return 1;
#else
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, blob, size - kSignatureBytes);
    uint32_t z[8];
    set_copy(z, sha256_finalise(&ctx));
    uint32_t r[8], s[8];
    set_from_be(r, blob + size - kSignatureBytes);
    set_from_be(s, blob + size - kSignatureBytes / 2);
    return ecdsa_verify(z, &ecdsa_secp256k1, key, r, s);
#endif
}

// Checks the feature-matrix section (offsets 20 .. 20 + L) before it is copied:
// N >= 1, the start and len arrays and the W weights inside it, every row of at
// least one weight within the 243 features. *weights receives W.
int32_t check_matrix(const uint8_t *blob, uint32_t matrix_len, uint32_t *weights) {
    if (matrix_len < kMatrixFixed) return ZU_ERR_FILE;
    const uint32_t rows = rd_u16(blob + 28);
    if (rows == 0) return ZU_ERR_FILE;
    const uint8_t *start = blob + 30;
    const uint8_t *len = start + 2 * rows;
    if (kMatrixFixed + 4 * (uint64_t)rows > matrix_len) return ZU_ERR_FILE;
    uint64_t total = 0;
    for (uint32_t i = 0; i < rows; i++) {
        const uint32_t first = rd_u16(start + 2 * i);
        const uint32_t count = rd_u16(len + 2 * i);
        if (count == 0 || first + count > kFeatureCount) return ZU_ERR_FILE;
        total += count;
    }
    if (kMatrixFixed + 4 * (uint64_t)rows + 2 * total > matrix_len) return ZU_ERR_FILE;
    *weights = (uint32_t)total;
    return ZU_OK;
}

// Copies start[N], len[N] and weight[W] into one allocation, in host byte order.
int32_t copy_matrix(zu_model *model, const uint8_t *blob, uint32_t rows, uint32_t weights) {
    uint16_t *arrays = (uint16_t *)malloc((size_t)(2 * rows + weights) * 2);
    if (!arrays) return ZU_ERR_NO_MEMORY;
    model->matrix_start = arrays;
    model->matrix_len = arrays + rows;
    model->matrix_weights = (int16_t *)(arrays + 2 * rows);
    const uint8_t *p = blob + 30;
    for (uint32_t i = 0; i < rows; i++, p += 2) model->matrix_start[i] = rd_u16(p);
    for (uint32_t i = 0; i < rows; i++, p += 2) model->matrix_len[i] = rd_u16(p);
    for (uint32_t i = 0; i < weights; i++, p += 2) model->matrix_weights[i] = rd_i16(p);
    return ZU_OK;
}

// Section 2 is present when its length word lies inside the decoder area and
// the section does not reach past it (M1 + 8 < A, M1 + 4 + M2 <= A).
bool has_background(const uint8_t *area, uint32_t area_len, uint32_t m1) {
    if ((uint64_t)m1 + 8 >= area_len) return false;
    const uint64_t m2 = rd_u32(area + m1 + 4);
    return (uint64_t)m1 + 4 + m2 <= area_len;
}

// Keeps the trailer (name, default threshold, thinned curve) read by the one
// trailer reader the engine and the tools share; false when it is missing or
// cut short (nothing is kept then).
bool read_trailer(zu_model *model, const uint8_t *blob, uint32_t size, uint32_t available) {
    model_trailer trailer;
    model_read_trailer(blob, size, available, &trailer);
    if (!trailer.present) return false;
    static_assert(sizeof model->name == sizeof trailer.name, "name buffers differ");
    memcpy(model->name, trailer.name, sizeof model->name);
    model->default_threshold = trailer.default_threshold;
    model->threshold = trailer.default_threshold;
    model->curve_points = trailer.curve_points;
    memcpy(model->curve_position, trailer.curve_position, sizeof model->curve_position);
    memcpy(model->curve_threshold, trailer.curve_threshold, sizeof model->curve_threshold);
    return true;
}

// Builds the target decoder, the background decoder (section2 none: no background)
// and the cleared ring of ring_frames x feature_dim values.
int32_t build_decoders_and_ring(zu_model *model, const uint8_t *section1, uint32_t available1,
                                const uint8_t *section2, uint32_t available2) {
    const uint32_t dim = model->feature_dim;
    model->decoder = hmmdec_init(section1, available1, dim, &model->decoder_params);
    if (!model->decoder) return ZU_ERR_NO_MEMORY;
    if (section2) {
        hmmdec_params scratch = {};
        model->background_decoder = hmmdec_init(section2, available2, dim, &scratch);
        if (!model->background_decoder) return ZU_ERR_NO_MEMORY;
    }
    model->ring_stride = dim;
    const uint64_t ring_bytes = (uint64_t)model->ring_frames * dim * 2;
    if (ring_bytes > kMaxRingBytes) return ZU_ERR_NO_MEMORY;
    // At least one value, so a ring of 0 frames is still a real allocation.
    model->ring = (int16_t *)calloc(ring_bytes ? (size_t)ring_bytes : 2, 1);
    if (!model->ring) return ZU_ERR_NO_MEMORY;
    return ZU_OK;
}

// Frees what a failed load built and clears the record.
void release_parts(zu_model *model) {
    free(model->matrix_start);
    hmmdec_close(model->decoder);
    hmmdec_close(model->background_decoder);
    free(model->ring);
    memset(model, 0, sizeof *model);
}

}  // namespace

int32_t model_load(zu_model *model, const uint8_t *blob, uint32_t size, uint32_t available, uint32_t frame_length,
                   uint32_t sample_rate, zu_load_budget *budget) {
    return model_load_with_key(model, blob, size, available, frame_length, sample_rate, budget, &model_public_key);
}

int32_t model_load_with_key(zu_model *model, const uint8_t *blob, uint32_t size, uint32_t available,
                            uint32_t frame_length, uint32_t sample_rate, zu_load_budget *budget,
                            const ecdsa_public_key *key) {
    if (!model) return ZU_ERR_ARGUMENT;
    memset(model, 0, sizeof *model);
    if (!blob || !key || frame_length == 0 || (budget && !budget->load_used)) return ZU_ERR_ARGUMENT;
    if (size < kMinBlob || size > available) return ZU_ERR_FORMAT;

    const uint32_t version = rd_u32(blob + 12);
    if ((version >> 16) != kVersionMajor || version > kVersionNewest) return ZU_ERR_FORMAT;
    // Nothing past the version is trusted before the signature holds.
    if (!signature_valid(blob, size, key)) return ZU_ERR_FORMAT;
    if (rd_u32(blob + 20) != sample_rate) return ZU_ERR_SAMPLE_RATE;
    // The trailer is not signed: implausible values are a damaged file.
    if (!model_trailer_plausible_at(blob, size, available)) return ZU_ERR_FILE;

    // Every count below is checked against the blob before the read it guards.
    const uint32_t matrix_len = rd_u32(blob + 16);  // L
    if ((uint64_t)matrix_len + kMinBlob > size) return ZU_ERR_FILE;
    uint32_t weights = 0;
    int32_t status = check_matrix(blob, matrix_len, &weights);
    if (status != ZU_OK) return status;
    const uint8_t *area = blob + kHeaderBytes + matrix_len;  // the decoder sections
    const uint32_t area_len = size - kMinBlob - matrix_len;  // A
    if (area_len < 4) return ZU_ERR_FILE;
    const uint32_t m1 = rd_u32(area);
    if ((uint64_t)m1 + 4 > area_len) return ZU_ERR_FILE;
    const uint32_t dim = rd_u16(blob + 28);
    // An unknown transition format is a section the decoder refuses (as for a failed
    // build); a section whose tables leave it is a malformed file.
    const int32_t check1 = hmmdec_check_section(area, area_len, dim);
    if (check1 == HMMDEC_SECTION_FORMAT) return ZU_ERR_NO_MEMORY;
    if (check1 != HMMDEC_SECTION_OK) return ZU_ERR_FILE;
    const bool background = has_background(area, area_len, m1);
    const uint8_t *area2 = area + m1 + 4;
    const uint32_t area2_len = area_len - (m1 + 4);
    if (background) {
        const int32_t check2 = hmmdec_check_section(area2, area2_len, dim);
        if (check2 == HMMDEC_SECTION_MALFORMED) return ZU_ERR_FILE;
        if (check2 != HMMDEC_SECTION_OK) return ZU_ERR_NO_MEMORY;  // too long or unknown format
    }

    model->sample_rate = sample_rate;
    model->buffer_len = rd_u32(blob + 24);
    model->feature_dim = dim;
    status = copy_matrix(model, blob, dim, weights);
    if (status != ZU_OK) {
        release_parts(model);
        return status;
    }

    model->ring_frames = model->buffer_len / frame_length;
    model->decoder_params.ring_frames = model->ring_frames;
    const uint32_t load = hmmdec_cpu_load(area, area_len, dim, &model->decoder_params);
    model->flags = ZU_ACTIVE;
    uint32_t counted = 0;  // load added to the budget, taken back if the load fails
    if (budget) {
        if ((uint64_t)*budget->load_used + load > budget->load_limit) {
            if (budget->overload_action == ZU_OVERLOAD_DISABLE) {
                model->flags = 0;
            } else if (budget->overload_action != ZU_OVERLOAD_ALLOW) {
                release_parts(model);
                return ZU_ERR_OVERLOAD;
            }
        }
        if (model->flags & ZU_ACTIVE) {
            *budget->load_used += load;
            counted = load;
        }
    }

    status = build_decoders_and_ring(model, area, area_len, background ? area2 : nullptr, area2_len);
    if (status != ZU_OK) {
        if (budget) *budget->load_used -= counted;
        release_parts(model);
        return status;
    }

    if ((uint64_t)matrix_len + 12 < size && read_trailer(model, blob, size, available)) {
        model->flags &= ~ZU_CLIP_DETECTION;
    } else {
        model->threshold = kNoTrailerThreshold;
        model->default_threshold = 0;
        model->curve_points = 0;
        model->name[0] = '\0';
        model->flags &= ~ZU_CLIP_DETECTION;
    }
    model->trigger_level = kTriggerLevelDefault;
    return ZU_OK;
}

uint32_t model_load_figure(const zu_model *model) {
    if (!model) return 0;
    return (uint32_t)hmmdec_calculate_load(&model->decoder_params);
}

void model_free(zu_model **slot) {
    if (!slot || !*slot) return;
    zu_model *model = *slot;
    free(model->matrix_start);
    hmmdec_close(model->decoder);
    if (model->background_decoder) hmmdec_close(model->background_decoder);
    free(model->ring);
    free(model);
    *slot = nullptr;
}
