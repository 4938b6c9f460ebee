// Loads arbitrary bytes as a model file the way the registry does (magic, size
// word within the bytes held, the instance's rate and frame length), then scores
// the loaded model's ring with its decoders. The fuzz build accepts every
// signature (SONIVALE_FUZZ_UNSIGNED), so the parser behind the check is reached;
// the sanitizers catch any read outside the bytes, and the load accounting must
// hold after every load: the counted load is the model's when it runs, else 0.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "src/zu_bytes.h"
#include "store/zu_model.h"

namespace {

volatile int32_t sink;

void score_ring(const zu_model *m) {
    // Long rings only cost time; the window walk is the same for every length.
    if (m->ring_frames == 0 || m->ring_frames > 256) return;
    sink = hmmdec_evaluate_frames(m->decoder, m->ring, m->ring_stride, 0, 0, m->ring_frames, 1);
    if (m->background_decoder) {
        sink = hmmdec_evaluate_frames(m->background_decoder, m->ring, m->ring_stride, 1 % m->ring_frames, 0,
                                      m->ring_frames, 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 24 || size > 0xFFFFFFFFu || memcmp(data, "BSMF", 4) != 0) return 0;
    const uint64_t blob_size = (uint64_t)rd_u32(data + 4) + 12;  // S
    if (blob_size > size) return 0;

    // An exact copy, so a read past the bytes held is a heap overflow.
    uint8_t *bytes = (uint8_t *)malloc(size);
    memcpy(bytes, data, size);
    const uint32_t rate = rd_u32(bytes + 20);  // the instance's rate: the model's own
    const uint32_t frame_length = 128u << (bytes[8] % 3);  // 128, 256 or 512 from an unread byte

    zu_model *model = (zu_model *)calloc(1, sizeof(zu_model));
    uint32_t used = 0;
    zu_load_budget budget = {ZU_OVERLOAD_DISABLE + bytes[9] % 3, 50, &used};
    const int32_t status =
        model_load(model, bytes, (uint32_t)blob_size, (uint32_t)size, frame_length, rate, &budget);
    if (status == ZU_OK) {
        const uint32_t counted = (model->flags & ZU_ACTIVE) ? model_load_figure(model) : 0;
        if (used != counted || model->curve_points > 16 || strlen(model->name) > 31) abort();
        score_ring(model);
        model_free(&model);
    } else {
        if (used != 0) abort();  // a failed load gives its load back
        free(model);
    }
    free(bytes);
    return 0;
}
