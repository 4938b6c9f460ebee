/*
 * Builds one engine instance from the options and sources, and collects the model slots they fill.
 * scan_setup_instance creates the instance, applies the instance-wide settings, then hands each
 * source in turn to add_soundpack or add_model, which load it, apply its settings and append its
 * slots to the shared list. The first step that does not return ZU_OK ends the run, with its
 * description recorded through failed(). The list is sorted and stripped of repeats only once all
 * sources have loaded.
 */
#include "scan_setup.h"

#include <stdlib.h>

namespace {

// Hands status back so that a caller can record and return in one statement. The two texts are
// kept as pointers, so they must outlive the failure record.
int32_t failed(scan_setup_failure *f, const char *what, const char *path, int32_t status) {
    f->what = what;
    f->path = path;
    f->status = status;
    return status;
}

bool mids_append(scan_mids *m, const int32_t *ids, size_t n) {
    // count never exceeds capacity, so this subtraction cannot wrap, whereas count + n could.
    if (n > m->capacity - m->count) {
        // Doubling from 16: with 10 slots held and 30 to add, 16 and 32 leave too little room and
        // 64 is chosen.
        size_t capacity = m->capacity > 0 ? m->capacity : 16;
        while (capacity - m->count < n) capacity *= 2;
        int32_t *grown = (int32_t *)realloc(m->ids, capacity * sizeof *grown);
        // The old block is still owned by m here, so its slots stay valid and scan_mids_free
        // releases them.
        if (grown == nullptr) return false;
        m->ids = grown;
        m->capacity = capacity;
    }
    for (size_t i = 0; i < n; i++) m->ids[m->count++] = ids[i];
    return true;
}

int compare_mids(const void *a, const void *b) {
    const int32_t x = *(const int32_t *)a, y = *(const int32_t *)b;
    // Gives -1, 0 or 1; a plain x - y could overflow for slots of opposite sign.
    return (x > y) - (x < y);
}

// Sorts the slots and drops any repeat, so that each slot is reported once.
void mids_settle(scan_mids *m) {
    // An empty list may have null ids, which must not reach qsort.
    if (m->count == 0) return;
    qsort(m->ids, m->count, sizeof *m->ids, compare_mids);
    size_t unique = 0;
    for (size_t i = 0; i < m->count; i++) {
        // Sorting puts repeats side by side, so comparing with the last kept slot is enough: 3, 1,
        // 3 becomes 1, 3, 3 and then 1, 3. unique never passes i, so no unread slot is
        // overwritten.
        if (unique == 0 || m->ids[unique - 1] != m->ids[i]) m->ids[unique++] = m->ids[i];
    }
    m->count = unique;
}

// A soundpack: loaded and started, then its settings; its models' slots go to mids.
int32_t add_soundpack(const scan_setup_options *o, zu_instance *inst, const char *path,
                      scan_mids *mids, scan_setup_failure *f) {
    int32_t spid = -1;
    int32_t s = zu_add_and_start_soundpack(inst, path, nullptr, &spid);
    if (s != ZU_OK) return failed(f, "loading the soundpack", path, s);
    // s is assigned only when the option is present; otherwise it keeps the ZU_OK of the load.
    if (o->have_sensitivity &&
        (s = zu_set_sensitivity_for_soundpack(inst, spid, o->sensitivity)) != ZU_OK) {
        return failed(f, "--sensitivity", path, s);
    }
    if (o->have_trigger && (s = zu_set_trigger_level(inst, spid, o->trigger_level)) != ZU_OK) {
        return failed(f, "--trigger-level", path, s);
    }
    if (o->clip_detection && (s = zu_set_soundpack_flags(inst, spid, ZU_CLIP_DETECTION)) != ZU_OK) {
        return failed(f, "--clip-detection", path, s);
    }
    int32_t *ids = nullptr;
    uint32_t n = 0;
    if ((s = zu_get_mids_for_spid(inst, spid, &ids, &n)) != ZU_OK) {
        return failed(f, "listing the soundpack's models", path, s);
    }
    // The slots are copied into mids, so the engine's list is freed before the result is tested
    // and neither path leaks it.
    const bool kept = mids_append(mids, ids, n);
    free(ids);
    // s is still ZU_OK at this point, so the status has to be given explicitly.
    if (!kept) return failed(f, "listing the soundpack's models", path, ZU_ERR_NO_MEMORY);
    return ZU_OK;
}

// A model file on its own: loaded, then its settings (no sensitivity: that scale
// belongs to soundpacks); its slot goes to mids.
int32_t add_model(const scan_setup_options *o, zu_instance *inst, const char *path, scan_mids *mids,
                  scan_setup_failure *f) {
    int32_t mid = -1;
    int32_t s = zu_load_model(inst, path, &mid);
    if (s != ZU_OK) return failed(f, "loading the model", path, s);
    if (o->have_trigger && (s = zu_set_trigger_level_mid(inst, mid, o->trigger_level)) != ZU_OK) {
        return failed(f, "--trigger-level", path, s);
    }
    if (o->clip_detection && (s = zu_set_model_flags(inst, mid, ZU_CLIP_DETECTION)) != ZU_OK) {
        return failed(f, "--clip-detection", path, s);
    }
    if (!mids_append(mids, &mid, 1)) return failed(f, "loading the model", path, ZU_ERR_NO_MEMORY);
    return ZU_OK;
}

}  // namespace

void scan_mids_init(scan_mids *m) {
    m->ids = nullptr;
    m->count = 0;
    m->capacity = 0;
}

void scan_mids_free(scan_mids *m) {
    free(m->ids);
    // Resetting the fields makes a second free harmless and leaves the list ready for use again.
    scan_mids_init(m);
}

int32_t scan_setup_instance(const scan_setup_options *o, const scan_source *sources,
                            size_t source_count, uint32_t rate, int32_t frame_length,
                            zu_instance **out, scan_mids *mids, scan_setup_failure *failure) {
    // Only the count is dropped; the block and its capacity serve the next file.
    mids->count = 0;
    zu_instance *inst = nullptr;
    int32_t s = zu_new_instance_input_config(rate, frame_length, &inst);
    if (s != ZU_OK) return failed(failure, "creating the engine instance", nullptr, s);
    *out = inst;
    // Instance-wide settings first (overload action, sensitivity scale, flags, trace).
    if (o->have_overload &&
        (s = zu_set_overload_action(inst, o->overload_action, o->overload_limit)) != ZU_OK) {
        return failed(failure, "--overload", nullptr, s);
    }
    // Set even without a sensitivity option, and before any soundpack is given a value on this
    // scale.
    if ((s = zu_define_sensitivity(inst, 0.0f, 100.0f, 100)) != ZU_OK) {
        return failed(failure, "sensitivity scale", nullptr, s);
    }
    if (o->spike_removal && (s = zu_set_instance_flags(inst, ZU_SPIKE_REMOVAL)) != ZU_OK) {
        return failed(failure, "--spike-removal", nullptr, s);
    }
    // Logging first, so the trace holds a record of every model loaded below.
    if (o->trace_base != nullptr && (s = zu_enable_logging(inst, o->trace_base)) != ZU_OK) {
        return failed(failure, "trace file", o->trace_base, s);
    }
    for (size_t k = 0; k < source_count; k++) {
        const scan_source &src = sources[k];
        s = src.is_spk ? add_soundpack(o, inst, src.path, mids, failure)
                       : add_model(o, inst, src.path, mids, failure);
        // The helper has already filled *failure. mids then holds the slots of the earlier
        // sources, still unsorted.
        if (s != ZU_OK) return s;
    }
    mids_settle(mids);
    return ZU_OK;
}
