// The instance's binary trace file: a start record when logging is switched on,
// a model record per inserted model and a frame record per classified frame.
// Every number is 32-bit little-endian, samples 16-bit little-endian, each record
// begins with a five-letter marker and a line feed. The file is opened for
// appending, so several logging periods follow one another in one file.
//
// Records go through the stream's buffer; write results are not checked (a full
// disk leaves the trace incomplete, never the classification failed).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "src/zu_instance.h"

namespace {

constexpr size_t marker_len = 6;

inline uint8_t *put_u32le(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
    return p + 4;
}

inline uint8_t *put_marker(uint8_t *p, const char *marker) {
    memcpy(p, marker, marker_len);
    return p + marker_len;
}

void write_bytes(zu_instance *instance, const uint8_t *p, size_t n) {
    if (n > 0) fwrite(p, 1, n, instance->log_file);
}

}  // namespace

int32_t zu_enable_logging(zu_instance *instance, const char *base) {
    if (!zu_instance_ok(instance)) return ZU_ERR_INSTANCE;
    if (instance->logging == 1) return ZU_ERR_LOG_ACTIVE;
    if (base == nullptr) return ZU_ERR_ARGUMENT;

    const int len = snprintf(nullptr, 0, "%s_%u", base, (unsigned)instance->id);
    if (len < 0) return ZU_ERR_NO_MEMORY;
    char *path = (char *)malloc((size_t)len + 1);
    if (path == nullptr) return ZU_ERR_NO_MEMORY;
    snprintf(path, (size_t)len + 1, "%s_%u", base, (unsigned)instance->id);

    FILE *f = fopen(path, "ab");
    if (f == nullptr) {
        free(path);
        return ZU_ERR_LOG_OPEN;
    }
    free(instance->log_path);  // none unless a failed close left nothing behind
    instance->log_path = path;
    instance->log_file = f;
    instance->logging = 1;

    uint8_t rec[marker_len + 8];
    uint8_t *p = put_marker(rec, "START\n");
    p = put_u32le(p, ZU_VERSION);
    p = put_u32le(p, instance->sample_rate);
    write_bytes(instance, rec, (size_t)(p - rec));
    return ZU_OK;
}

int32_t zu_close_logging(zu_instance *instance) {
    if (!zu_instance_ok(instance)) return ZU_ERR_INSTANCE;
    int failed = 0;
    if (instance->logging == 1 && instance->log_file != nullptr) failed = fclose(instance->log_file) != 0;
    instance->log_file = nullptr;
    instance->logging = 0;
    free(instance->log_path);
    instance->log_path = nullptr;
    return failed ? ZU_ERR_LOG_CLOSE : ZU_OK;
}

void zu_trace_model_record(zu_instance *instance, const zu_model *model, const char *path) {
    if (instance == nullptr || instance->logging != 1 || model == nullptr) return;
    const uint32_t name_len = (uint32_t)strnlen(model->name, sizeof model->name);
    const uint32_t path_len = path != nullptr ? (uint32_t)strlen(path) : 0;

    uint8_t head[marker_len + 12];
    uint8_t *p = put_marker(head, "SPLOD\n");
    p = put_u32le(p, (uint32_t)model->threshold);
    p = put_u32le(p, model->buffer_len);
    p = put_u32le(p, name_len);
    write_bytes(instance, head, (size_t)(p - head));
    write_bytes(instance, (const uint8_t *)model->name, name_len);
    uint8_t len[4];
    put_u32le(len, path_len);
    write_bytes(instance, len, sizeof len);
    write_bytes(instance, (const uint8_t *)path, path_len);
}

void zu_trace_frame_head(zu_instance *instance, const int16_t *samples) {
    if (instance == nullptr || instance->logging != 1) return;
    const uint32_t n = instance->frame_length;  // at most 512
    uint8_t rec[marker_len + 4 + 2 * 512];
    uint8_t *p = put_marker(rec, "CHUNK\n");
    p = put_u32le(p, n);
    for (uint32_t i = 0; i < n && i < 512; i++) {
        const uint16_t s = (uint16_t)samples[i];
        *p++ = (uint8_t)s;
        *p++ = (uint8_t)(s >> 8);
    }
    write_bytes(instance, rec, (size_t)(p - rec));
}

void zu_trace_frame_tail(zu_instance *instance) {
    if (instance == nullptr || instance->logging != 1) return;
    const int32_t band = instance->fe.peak_band;
    const uint32_t hz = band >= 0 && band < 34 ? band_frequency_table[band] : 0;
    const uint32_t slots = instance->model_slots;

    // A score for every slot below K, ZU_NO_SCORE for empty ones, so a reader
    // knows which slot each score belongs to.
    uint8_t rec[16 + 4 * 64];
    uint8_t *p = put_u32le(rec, (uint32_t)instance->fe.audio_level);
    p = put_u32le(p, (uint32_t)instance->fe.peak_level);
    p = put_u32le(p, hz);
    p = put_u32le(p, slots);
    for (uint32_t m = 0; m < slots; m++) {
        const fix16 s = instance->models[m] != nullptr ? instance->scores[m] : ZU_NO_SCORE;
        p = put_u32le(p, (uint32_t)s);
        if (p == rec + sizeof rec) {
            write_bytes(instance, rec, sizeof rec);
            p = rec;
        }
    }
    write_bytes(instance, rec, (size_t)(p - rec));
}
