// Adds arbitrary bytes as a soundpack to a fresh engine instance, as the
// registry does for a file named in the configuration: archive reader, entry
// checks, model loader (signature check bypassed in the fuzz build so the
// parser behind it is reached), insertion and the all-or-nothing removal. On
// success the soundpack's settings are exercised and it is unloaded again.
// The load accounting must hold after every step; the sanitizers catch any
// read outside the archive or the blobs.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string.h>

#include <vector>

#include "src/zu_bytes.h"
#include "src/zu_instance.h"
#include "store/zurfile.h"

namespace {

// The registry takes a path: each input goes through one scratch file.
const char *scratch_path() {
    static char path[64] = "";
    if (!path[0]) {
        const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        snprintf(path, sizeof path, "%s/fuzz_spk_add_XXXXXX", dir);
        int fd = mkstemp(path);
        if (fd < 0) abort();
        close(fd);
        atexit([] { unlink(scratch_path()); });
    }
    return path;
}

// load_used must equal the summed loads of the running models, and the counts
// must match the occupied slots.
void check_accounting(const zu_instance *in) {
    uint32_t load = 0, models = 0;
    for (uint32_t i = 0; i < in->model_slots; i++) {
        const zu_model *m = in->models[i];
        if (!m) continue;
        models++;
        if (m->flags & ZU_ACTIVE) load += model_load_figure(m);
    }
    if (load != in->load_used || models != in->model_count) abort();
}

void put_u32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// Most mutations break an Adler-32 sum and stop at the archive reader; make the
// entry sums and the table sum right again (where the records lie inside the
// bytes) so the mutations reach the entry checks and the model loader.
void fix_sums(std::vector<uint8_t> &a) {
    const size_t n = a.size();
    if (n < ZURFILE_HEADER_SIZE) return;
    const size_t table = ZURFILE_HEADER_SIZE + (rd_u16(&a[16]) & ZURFILE_METADATA_LEN_MASK);
    const size_t table_len = rd_u16(&a[12]);
    if (table + table_len > n) return;
    size_t rec = table;
    for (uint32_t e = 0; e < rd_u16(&a[14]); e++) {
        if (rec + ZURFILE_RECORD_FIXED_SIZE >= n) break;
        const uint64_t size = rd_u32(&a[rec + 4]), offset = rd_u32(&a[rec + 12]);
        if (offset + size <= n) put_u32(&a[rec + 8], adler32(&a[offset], (uint32_t)size));
        const uint8_t *end = (const uint8_t *)memchr(&a[rec + ZURFILE_RECORD_FIXED_SIZE], 0, n - rec - ZURFILE_RECORD_FIXED_SIZE);
        if (!end) break;
        rec = (size_t)(end - a.data()) + 1;
    }
    put_u32(&a[8], adler32(&a[table], (uint32_t)table_len));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The last byte (a trailer byte of the last model in a well-formed archive)
    // picks whether the sums are repaired and the overload policy and limit.
    const uint8_t knob = size ? data[size - 1] : 0;
    std::vector<uint8_t> bytes(data, data + size);
    if (knob & 0x80) fix_sums(bytes);
    FILE *f = fopen(scratch_path(), "wb");
    if (!f) abort();
    if (size && fwrite(bytes.data(), 1, size, f) != size) abort();
    fclose(f);

    zu_instance *in = nullptr;
    if (zu_new_instance_input_config(16000, 256, &in) != ZU_OK) abort();
    zu_set_overload_action(in, knob % 4, (knob >> 2) % 101);
    int32_t spid = -1;
    int32_t rc = zu_add_and_start_soundpack(in, scratch_path(), "fuzz", &spid);
    check_accounting(in);
    if (rc == ZU_OK) {
        zu_define_sensitivity(in, 0.0f, 100.0f, 100);
        static const float sensitivities[] = {1.0f, 50.0f, 99.9f, 100.0f};
        for (float s : sensitivities) zu_set_sensitivity_for_soundpack(in, spid, s);
        zu_set_trigger_level(in, spid, -40.0f);
        zu_soundpack_info info;
        if (zu_get_soundpack_info_from_spid(in, spid, &info) == ZU_OK) {
            free(info.name);
            free(info.tag);
        }
        zu_stop_soundpack(in, spid);
        check_accounting(in);
        zu_start_soundpack(in, spid);
        check_accounting(in);
        if (zu_unload_soundpack(in, spid) != ZU_OK) abort();
        check_accounting(in);
        if (in->model_count != 0 || in->load_used != 0) abort();
    } else if (in->model_count != 0 || in->soundpack_count != 0) {
        abort();  // a failed add leaves nothing behind
    }
    zu_delete_instance(in);
    return 0;
}
