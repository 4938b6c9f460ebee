// The soundpack and model registry of an instance: loading and unloading,
// starting and stopping under the processing-load limit, tags, flags, ids,
// iteration and information records.
//
// Load accounting invariant, kept by every operation here: load_used equals the
// sum of model_load_figure over the models that carry ZU_ACTIVE (modulo 2^32).
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "src/zu_bytes.h"
#include "src/zu_file.h"
#include "src/zu_fix16.h"
#include "src/zu_instance.h"
#include "store/zu_trailer.h"
#include "store/zurfile.h"

// In 16.16 this is -5898240. It is the same -90 dB a JSON soundpack entry gets when it has no
// trigger_level_db.
static const fix16 ZU_TRIGGER_AFTER_LOAD = -90 * 65536;  // 16.16 dB
// Sizes the inserted[] array in zu_add_and_start_soundpack, so load_archive_models must test
// against it before it stores another pointer.
static const uint32_t ZU_SOUNDPACK_MAX_MODELS = 32;
static const uint32_t ZU_BLOB_HEADER = 12;  // "BSMF", size word, unused word: S = word + 12

// Heap copy including the terminator; the caller owns it and null means memory is short. The text
// itself must not be null, so callers with an optional string pass "" or "(nil)" in its place.
static char *copy_text(const char *text) {
    size_t n = strlen(text) + 1;
    char *c = (char *)malloc(n);
    if (c) memcpy(c, text, n);
    return c;
}

// ---- ids ---------------------------------------------------------------------------------

static zu_model *model_at(const zu_instance *instance, int32_t mid) {
    // The sign is tested before the cast, since -1 would turn into 4294967295. Ids are bounded by
    // the high-water mark, not by the capacity. A slot emptied by an unload gives null too, so
    // callers need just one null test for "out of range" and "gone".
    if (mid < 0 || (uint32_t)mid >= instance->model_slots) return nullptr;
    return instance->models[mid];
}

// Same rules as model_at, applied to the soundpack table.
static zu_soundpack *soundpack_at(const zu_instance *instance, int32_t spid) {
    if (spid < 0 || (uint32_t)spid >= instance->soundpack_slots) return nullptr;
    return instance->soundpacks[spid];
}

// Returns a model, not a soundpack: this is model_at behind the instance check, declared in the
// header for the other core units.
zu_model *get_sp(const zu_instance *instance, int32_t slot) {
    if (!zu_instance_ok(instance)) return nullptr;
    return model_at(instance, slot);
}

// ---- load accounting -----------------------------------------------------------------------

// True when adding load fits the limit (or the action lets it through).
static bool load_fits(const zu_instance *instance, uint64_t load) {
    // "Disable" gets no special treatment here, so a later start that does not fit is refused
    // under it just as under "reject".
    if (instance->overload_action == ZU_OVERLOAD_ALLOW) return true;
    // Summed in 64 bits so that a large figure cannot wrap round and appear to fit. The limit is
    // inclusive: with load_used 50 and limit 60, a load of 10 passes and 11 does not.
    return (uint64_t)instance->load_used + load <= instance->load_limit;
}

// The caller must have checked that the model is stopped and that its load fits. Calling this on
// an active model would count its load twice, while stop_counted takes it off once.
static void start_counted(zu_instance *instance, zu_model *model) {
    instance->load_used += model_load_figure(model);
    model->samples_seen = 0;  // a full buffer must pass again before it may report
    model->flags |= ZU_ACTIVE;
}

static void stop_counted(zu_instance *instance, zu_model *model) {
    // Makes stopping idempotent. Without this test a second stop would subtract the load again and
    // break the accounting invariant, wrapping load_used when it is already 0.
    if (!(model->flags & ZU_ACTIVE)) return;
    instance->load_used -= model_load_figure(model);
    model->flags &= ~ZU_ACTIVE;
}

// Drops the model's queued detection events so no name of it is handed out
// after it is gone (saturation events carry no model and stay).
static void drop_model_events(zu_instance *instance, const zu_model *model) {
    // The successor comes from zu_dlist_remove_item after a removal and from zu_dlist_next
    // otherwise, so the walk does not step through a node that has just been taken out.
    zu_dlist_node *node = zu_dlist_begin(instance->events);
    while (node) {
        zu_event ev;
        zu_dlist_item(node, &ev);
        // Slots are reused, so an event left behind would later point at whichever model takes
        // over the same mid.
        if (ev.type == 0 && ev.mid == (int32_t)model->index) {
            node = zu_dlist_remove_item(instance->events, node, &ev);
        } else {
            node = zu_dlist_next(node);
        }
    }
}

// Takes the model out of its slot and releases it, with its load and its events.
static void remove_model(zu_instance *instance, uint32_t mid) {
    // mid must be an occupied slot. The events and the load go first because both steps read the
    // model's fields; after model_free there is nothing left to read them from.
    zu_model *model = instance->models[mid];
    drop_model_events(instance, model);
    stop_counted(instance, model);
    model_free(&instance->models[mid]);
    // Scores are kept per slot, not per model. Resetting both frames keeps the next model placed
    // here from inheriting its predecessor's values.
    instance->scores[mid] = ZU_NO_SCORE;
    instance->prev_scores[mid] = ZU_NO_SCORE;
    // model_slots stays as it is: mids are slot numbers, so the remaining models must not move,
    // and the hole is refilled by a later insertion.
    instance->model_count--;
}

// ---- insertion ---------------------------------------------------------------------------

static int32_t grow_model_table(zu_instance *instance) {
    // Grows the three parallel arrays together, for example from 32 to 64 entries. One capacity
    // describes them all, so they must not differ in length.
    uint32_t old = instance->model_capacity;
    uint32_t cap = old + ZU_TABLE_GROWTH;
    // calloc makes the added slots null, which is how a free slot is recognised.
    zu_model **models = (zu_model **)calloc(cap, sizeof(zu_model *));
    fix16 *scores = (fix16 *)malloc(cap * sizeof(fix16));
    fix16 *prev = (fix16 *)malloc(cap * sizeof(fix16));
    // The instance is untouched until all three allocations have succeeded, so a failure leaves
    // the old tables in use and just the new blocks are released.
    if (!models || !scores || !prev) {
        free(models);
        free(scores);
        free(prev);
        return ZU_ERR_NO_MEMORY;
    }
    memcpy(models, instance->models, old * sizeof(zu_model *));
    memcpy(scores, instance->scores, old * sizeof(fix16));
    memcpy(prev, instance->prev_scores, old * sizeof(fix16));
    for (uint32_t i = old; i < cap; i++) scores[i] = prev[i] = ZU_NO_SCORE;
    free(instance->models);
    free(instance->scores);
    free(instance->prev_scores);
    instance->models = models;
    instance->scores = scores;
    instance->prev_scores = prev;
    instance->model_capacity = cap;
    return ZU_OK;
}

// Puts a loaded model into the lowest free slot. On success the instance owns it and the result is
// the new model count, not the slot; callers take the mid from model->index. On a negative status
// the model still belongs to the caller, who must uncount and free it.
int32_t zu_insert_sound_model(zu_instance *instance, zu_model *model, const char *path) {
    if (model->sample_rate != instance->sample_rate) return ZU_ERR_SAMPLE_RATE;
    // Afterwards model_slots is below the capacity, so even when the scan finds no hole the slot
    // it ends on, model_slots itself, is a valid index.
    if (instance->model_slots == instance->model_capacity && grow_model_table(instance) != ZU_OK) {
        return ZU_ERR_NO_MEMORY;
    }
    uint32_t slot = 0;
    while (slot < instance->model_slots && instance->models[slot]) slot++;
    // The mark rises only when no hole was found. With slots 0, 1 and 2 in use and 1 emptied, the
    // next model gets slot 1 and the mark stays at 3.
    if (slot == instance->model_slots) instance->model_slots++;
    instance->models[slot] = model;
    model->index = slot;
    instance->model_count++;
    // The ring starts empty with both positions at its beginning, whatever state the loader left
    // them in.
    model->ring_len = model->ring_frames;
    model->ring_read = 0;
    model->ring_write = 0;
    zu_trace_model_record(instance, model, path);
    return (int32_t)instance->model_count;
}

// ---- loading a model file -------------------------------------------------------------------

int32_t zu_load_model(zu_instance *instance, const char *path, int32_t *mid) {
    // Loads one standalone model. The file is read whole into a heap buffer, handed to model_load
    // and released again; *mid is written on success only.
    if (!zu_instance_ok(instance)) return ZU_ERR_INSTANCE;
    if (!path) return ZU_ERR_FILE;
    if (!mid) return ZU_ERR_ARGUMENT;
    FILE *f = nullptr;
    if (zu_file_open(path, ZU_FILE_READ, &f) != 0) return ZU_ERR_OPEN;
    uint32_t size = zu_file_size(f);
    uint8_t *data = (uint8_t *)zu_file_mmap(f, size, 0);
    // The stream can be closed here because zu_file_mmap copies the bytes instead of mapping them.
    zu_file_close(f);
    if (!data) return ZU_ERR_NO_MEMORY;

    // The size word at offset 4 excludes 12 bytes: a word of 100 means a blob of 112. The sum is
    // made in 64 bits so that a word close to 2^32 cannot wrap to a small blob and pass the size
    // test. Below 8 bytes the word is not read at all.
    uint64_t blob = size >= 8 ? (uint64_t)rd_u32(data + 4) + ZU_BLOB_HEADER : UINT64_MAX;
    // The size test must stay first, as it keeps memcmp from reading past a shorter buffer. A blob
    // smaller than the file is accepted, since a trailer may follow it.
    if (size < 8 || memcmp(data, "BSMF", 4) != 0 || blob > size) {
        zu_file_munmap(data, size);
        return ZU_ERR_FORMAT;
    }
    zu_model *model = (zu_model *)calloc(1, sizeof(zu_model));
    if (!model) {
        zu_file_munmap(data, size);
        return ZU_ERR_NO_MEMORY;
    }
    // The budget carries a pointer to load_used, so the loader updates the instance's own total.
    // That is why no start_counted call follows a successful load.
    zu_load_budget budget = {instance->overload_action, instance->load_limit, &instance->load_used};
    int32_t rc = model_load(model, data, (uint32_t)blob, size, instance->frame_length, instance->sample_rate, &budget);
    zu_file_munmap(data, size);
    // A failed load is taken to have counted nothing and to own nothing, so releasing the zeroed
    // record is enough. After a success the undo is different: see the insertion failure below.
    if (rc != ZU_OK) {
        free(model);
        return rc;
    }
    rc = zu_insert_sound_model(instance, model, path);
    if (rc < 0) {
        // The loader may already have started and counted this model, so its load has to be given
        // back while its fields can still be read.
        stop_counted(instance, model);
        model_free(&model);
        return rc;
    }
    // The loader has applied the overload policy: a model it left stopped under
    // "disable" stays stopped (and uncounted).
    *mid = (int32_t)model->index;
    return ZU_OK;
}

// Removes a standalone model, together with its queued detection events and its load.
int32_t zu_unload_model(zu_instance *instance, int32_t mid) {
    if (!zu_instance_ok(instance)) return ZU_ERR_INSTANCE;
    zu_model *model = model_at(instance, mid);
    if (!model) return ZU_ERR_ARGUMENT;
    // A soundpack keeps plain pointers to its models, so freeing one of them alone would leave a
    // dangling entry in sp->models. Such models leave through zu_unload_soundpack.
    if (model->soundpack) return ZU_ERR_IN_SOUNDPACK;
    remove_model(instance, (uint32_t)mid);
    return ZU_OK;
}

// ---- soundpacks ------------------------------------------------------------------------------

static void free_soundpack_record(zu_soundpack *sp) {
    // Works on a half-built record too, because it comes from calloc and free accepts null. The
    // models themselves are not released here: they belong to the instance.
    free(sp->name);
    free(sp->tag);
    free(sp->models);
    free(sp);
}

// Lowest free soundpack slot when the natural one (soundpack_count) is taken.
static uint32_t soundpack_slot(const zu_instance *instance) {
    // soundpack_count is taken when it is free, even if a lower slot is free too. With packs 0, 1
    // and 2 loaded, unloading 0 leaves count 2; slot 2 is taken, so the scan finds 0. Unloading 0
    // and 1 leaves count 1, and slot 1 is used although 0 is free.
    uint32_t spid = instance->soundpack_count;
    if (spid < instance->soundpack_slots && instance->soundpacks[spid]) {
        // The scan needs no bound: if slot number count is occupied, at most count - 1 of the
        // count slots below it can be, so one of them is free.
        spid = 0;
        while (instance->soundpacks[spid]) spid++;
    }
    return spid;
}

// The old table stays in place until the new one exists, so a failure changes nothing. calloc
// leaves the added entries null, meaning free.
static int32_t grow_soundpack_table(zu_instance *instance) {
    uint32_t old = instance->soundpack_capacity;
    uint32_t cap = old + ZU_TABLE_GROWTH;
    zu_soundpack **t = (zu_soundpack **)calloc(cap, sizeof(zu_soundpack *));
    if (!t) return ZU_ERR_NO_MEMORY;
    memcpy(t, instance->soundpacks, old * sizeof(zu_soundpack *));
    free(instance->soundpacks);
    instance->soundpacks = t;
    instance->soundpack_capacity = cap;
    return ZU_OK;
}

// ---- soundpack metadata plausibility ---------------------------------------------------------

// ZU_OK, or ZU_ERR_FILE when a field that steers detection holds a plainly broken
// value (spk_meta_check). Reported-only fields, VERSION among them, refuse nothing here.
static int32_t check_spk_meta(const spk_meta *m) {
    // The mask limits the verdict to the two fields that are copied into the record and used for
    // detection.
    const uint32_t problems = spk_meta_check(m) & (SPK_META_BAD_FLOOR_MULTIPLIER | SPK_META_BAD_MIN_DETECTION);
    return problems ? ZU_ERR_FILE : ZU_OK;
}

// Loads the archive's models into the instance (inserted[] in archive order).
// On failure the caller removes what was inserted.
static int32_t load_archive_models(zu_instance *instance, zurfile *z, uint32_t expected, zu_model **inserted,
                                   uint32_t *count) {
    // The loop ends in one good way, at the end of the archive. Each successful pass records its
    // model in inserted[] and *count at once, so both are accurate for the caller's rollback
    // whichever return is taken.
    for (;;) {
        int rc = zurfile_advance(z);
        if (rc == ZURFILE_END) break;
        if (rc != ZURFILE_OK) return ZU_ERR_FILE;
        const uint8_t *content = zurfile_get_file_contents(z);
        uint32_t size = zurfile_get_file_size(z);
        // Entries get the same checks as a standalone file in zu_load_model, but one bad entry
        // refuses the whole soundpack.
        if (!content || size < 8 || memcmp(content, "BSMF", 4) != 0) return ZU_ERR_FILE;
        uint64_t blob = (uint64_t)rd_u32(content + 4) + ZU_BLOB_HEADER;
        if (blob > size) return ZU_ERR_FILE;
        // Checked before anything is allocated for the entry: a 33rd model would have no place in
        // inserted[].
        if (*count == ZU_SOUNDPACK_MAX_MODELS) return ZU_ERR_NO_MEMORY;
        zu_model *model = (zu_model *)calloc(1, sizeof(zu_model));
        if (!model) return ZU_ERR_NO_MEMORY;
        // Rebuilt for each model, but load_used is shared, so every model is weighed against the
        // load of those loaded before it.
        zu_load_budget budget = {instance->overload_action, instance->load_limit, &instance->load_used};
        rc = model_load(model, content, (uint32_t)blob, size, instance->frame_length, instance->sample_rate, &budget);
        if (rc != ZU_OK) {
            free(model);
            return rc;
        }
        rc = zu_insert_sound_model(instance, model, zurfile_get_filename(z));
        if (rc < 0) {
            // This model is not in inserted[] yet, so the caller's rollback would miss it; its
            // load and memory are given back here.
            stop_counted(instance, model);
            model_free(&model);
            return rc;
        }
        inserted[(*count)++] = model;
    }
    // The metadata must announce the number of models really found. An archive with 5 models that
    // announces 6 is refused, and so is an empty one, which keeps model_count at 1 or more.
    if (*count == 0 || *count != expected) return ZU_ERR_FILE;
    return ZU_OK;
}

// Works in two phases. Everything that can fail (archive, metadata, models, copies, table growth)
// runs first and collects its status in rc; then either the rollback undoes it all or the record
// is linked in by steps that cannot fail. A new step that can fail belongs before the rollback
// block.
int32_t zu_add_and_start_soundpack(zu_instance *instance, const char *path, const char *tag, int32_t *spid_out) {
    if (!zu_instance_ok(instance)) return ZU_ERR_INSTANCE;
    if (!path || !spid_out) return ZU_ERR_ARGUMENT;
    zu_soundpack *sp = (zu_soundpack *)calloc(1, sizeof(zu_soundpack));
    if (!sp) return ZU_ERR_NO_MEMORY;
    zurfile *z = nullptr;
    if (zurfile_open(path, &z) != ZURFILE_OK) {
        free(sp);
        return ZU_ERR_OPEN;
    }
    sp->trigger_level = ZU_TRIGGER_AFTER_LOAD;

    zu_model *inserted[ZU_SOUNDPACK_MAX_MODELS];
    uint32_t count = 0;
    // Remembered so that a rollback can lower the high-water mark again.
    uint32_t old_slots = instance->model_slots;
    spk_meta meta;
    int32_t rc = ZU_OK;
    if (zurfile_get_spk_meta(z, &meta) != ZURFILE_OK) {
        rc = ZU_ERR_FILE;
    } else if (meta.sample_rate != instance->sample_rate) {
        rc = ZU_ERR_SAMPLE_RATE;
    } else if ((rc = check_spk_meta(&meta)) != ZU_OK) {
        // implausible metadata: nothing is loaded
    } else {
        // The record gets its own copy of the name, made while the archive is still open.
        sp->name = copy_text(meta.soundpack_name ? meta.soundpack_name : "");
        sp->buffer_len = meta.buffer_len;
        sp->floor_multiplier = meta.floor_multiplier;
        sp->min_detection = meta.min_detection;
        rc = sp->name ? load_archive_models(instance, z, meta.model_count, inserted, &count) : ZU_ERR_NO_MEMORY;
    }
    // Reached on success and failure alike; from here on nothing may read the archive's contents.
    zurfile_close(z);

    uint32_t spid = 0;
    // A null tag is valid and leaves the soundpack untagged; zu_get_spid then skips it.
    if (rc == ZU_OK && tag && !(sp->tag = copy_text(tag))) rc = ZU_ERR_NO_MEMORY;
    if (rc == ZU_OK && !(sp->models = (zu_model **)malloc(count * sizeof(zu_model *)))) rc = ZU_ERR_NO_MEMORY;
    if (rc == ZU_OK) {
        spid = soundpack_slot(instance);
        // Grows one entry early: with a capacity of 32, adding the 32nd soundpack already extends
        // the table to 64.
        if (instance->soundpack_count + 1 >= instance->soundpack_capacity || spid >= instance->soundpack_capacity) {
            rc = grow_soundpack_table(instance);
        }
    }
    if (rc != ZU_OK) {
        // All or nothing: the models already inserted leave again, with their load.
        for (uint32_t i = count; i-- > 0;) remove_model(instance, inserted[i]->index);
        // Only slots added by this call are given up, and only when they are all empty again.
        // Models that had filled older holes leave those holes behind, below the old mark.
        if (instance->model_slots > old_slots) {
            bool all_empty = true;
            for (uint32_t i = old_slots; i < instance->model_slots; i++) all_empty = all_empty && !instance->models[i];
            if (all_empty) instance->model_slots = old_slots;
        }
        // zu_end_model tests for equality with model_slots, so a position left above the lowered
        // mark would not count as the end.
        if (instance->model_iter > (int32_t)instance->model_slots) instance->model_iter = (int32_t)instance->model_slots;
        free_soundpack_record(sp);
        return rc;
    }

    // From here on nothing fails, so the instance never shows a partly linked soundpack.
    memcpy(sp->models, inserted, count * sizeof(zu_model *));
    sp->model_count = count;
    // The back pointer marks the models as owned by a soundpack: zu_unload_model refuses them from
    // now on and zu_get_spid_for_mid can name their pack.
    for (uint32_t i = 0; i < count; i++) sp->models[i]->soundpack = sp;
    instance->soundpacks[spid] = sp;
    sp->spid = (int32_t)spid;
    instance->soundpack_count++;
    if (instance->soundpack_slots < spid + 1) instance->soundpack_slots = spid + 1;
    *spid_out = (int32_t)spid;
    // The models were started (and counted) by the loader unless it left them
    // stopped under "disable"; those stay stopped.
    sp->flags |= ZU_ACTIVE;
    return ZU_OK;
}

// Removes a soundpack with its models, their loads and their queued detection events. The other
// soundpacks keep their ids.
int32_t zu_unload_soundpack(zu_instance *instance, int32_t spid) {
    if (!zu_instance_ok(instance)) return ZU_ERR_INSTANCE;
    zu_soundpack *sp = soundpack_at(instance, spid);
    if (!sp) return ZU_ERR_UNKNOWN_ID;
    if (!sp->models) return ZU_ERR_FAILED;
    // The models go before the record, because the list of them is part of the record.
    for (uint32_t i = 0; i < sp->model_count; i++) remove_model(instance, sp->models[i]->index);
    free_soundpack_record(sp);
    // soundpack_slots is not lowered: the null entry marks the slot free for soundpack_slot, and
    // lookups by this id now fail.
    instance->soundpacks[spid] = nullptr;
    instance->soundpack_count--;
    return ZU_OK;
}

// ---- starting and stopping -----------------------------------------------------------------------

int32_t zu_set_model(zu_instance *instance, int32_t mid, int32_t start) {
    if (!zu_instance_ok(instance)) return ZU_ERR_INSTANCE;
    zu_model *model = model_at(instance, mid);
    if (!model) return ZU_ERR_ARGUMENT;
    // Stopping cannot be refused, and stopping a stopped model is a success.
    if (!start) {
        stop_counted(instance, model);
        return ZU_OK;
    }
    // Starting an active model must change nothing: going on would count its load a second time
    // and reset samples_seen.
    if (model->flags & ZU_ACTIVE) return ZU_OK;
    if (!load_fits(instance, model_load_figure(model))) return ZU_ERR_OVERLOAD;
    start_counted(instance, model);
    return ZU_OK;
}

int32_t zu_start_model(zu_instance *instance, int32_t mid) { return zu_set_model(instance, mid, 1); }
int32_t zu_stop_model(zu_instance *instance, int32_t mid) { return zu_set_model(instance, mid, 0); }

// A bad handle or an unknown mid reads as "not active", so the caller gets 0 or 1 and no status.
int32_t zu_is_model_active(zu_instance *instance, int32_t mid) {
    if (!zu_instance_ok(instance)) return 0;
    zu_model *model = model_at(instance, mid);
    return model && (model->flags & ZU_ACTIVE) ? 1 : 0;
}

// Acts on the one soundpack named by spid, model by model. A start may stop halfway: with limit 60
// and three stopped models of 25 each, two start (50) and the third returns ZU_ERR_OVERLOAD. To
// start all or none, use the flag setter with ZU_ACTIVE.
int32_t zu_set_all_soundpacks(zu_instance *instance, int32_t spid, int32_t start) {
    if (!zu_instance_ok(instance)) return ZU_ERR_INSTANCE;
    zu_soundpack *sp = soundpack_at(instance, spid);
    if (!sp) return ZU_ERR_ARGUMENT;
    for (uint32_t i = 0; i < sp->model_count; i++) {
        int32_t rc = zu_set_model(instance, (int32_t)sp->models[i]->index, start);
        if (rc != ZU_OK) return rc;  // the models before it stay started
    }
    return ZU_OK;
}

int32_t zu_start_soundpack(zu_instance *instance, int32_t spid) { return zu_set_all_soundpacks(instance, spid, 1); }
int32_t zu_stop_soundpack(zu_instance *instance, int32_t spid) { return zu_set_all_soundpacks(instance, spid, 0); }

// Gives 1 as soon as one model is active. The models are asked instead of sp->flags, because
// stopping them does not clear ZU_ACTIVE in the soundpack's own flags.
int32_t zu_is_active_soundpack(zu_instance *instance, int32_t spid) {
    if (!zu_instance_ok(instance)) return ZU_ERR_INSTANCE;
    zu_soundpack *sp = soundpack_at(instance, spid);
    if (!sp) return ZU_ERR_ARGUMENT;
    for (uint32_t i = 0; i < sp->model_count; i++) {
        if (sp->models[i]->flags & ZU_ACTIVE) return 1;
    }
    return 0;
}

// Changes the rule for later loads and starts only. Models already running keep running, even when
// load_used is above the new limit.
int32_t zu_set_overload_action(zu_instance *instance, uint32_t action, uint32_t limit) {
    if (!zu_instance_ok(instance)) return ZU_ERR_INSTANCE;
    if (action > ZU_OVERLOAD_ALLOW || limit > 100) return ZU_ERR_ARGUMENT;
    // Action 0 is stored as "reject", so zu_get_overload_action reports that value and not 0.
    instance->overload_action = action == 0 ? ZU_OVERLOAD_REJECT : action;
    instance->load_limit = limit;
    return ZU_OK;
}

int32_t zu_get_overload_action(zu_instance *instance, uint32_t *action, uint32_t *limit) {
    if (!zu_instance_ok(instance)) return ZU_ERR_INSTANCE;
    if (!action || !limit) return ZU_ERR_ARGUMENT;
    *action = instance->overload_action;
    *limit = instance->load_limit;
    return ZU_OK;
}

// ---- tags and flags -------------------------------------------------------------------------------

int32_t zu_get_spid(zu_instance *instance, const char *tag) {
    if (!zu_instance_ok(instance)) return ZU_ERR_INSTANCE;
    if (!tag) return ZU_ERR_ARGUMENT;
    // The comparison is case-sensitive. Tags need not be unique; with duplicates the lowest spid
    // is returned.
    for (uint32_t i = 0; i < instance->soundpack_slots; i++) {
        const zu_soundpack *sp = instance->soundpacks[i];
        if (sp && sp->tag && strcmp(sp->tag, tag) == 0) return (int32_t)i;
    }
    return ZU_ERR_FAILED;
}

// Returns the record's own string, not a copy: it is valid until the tag is replaced or the
// soundpack unloaded. Null stands for an untagged soundpack as well as for a bad handle or id.
const char *zu_get_tag(zu_instance *instance, int32_t spid) {
    if (!zu_instance_ok(instance)) return nullptr;
    const zu_soundpack *sp = soundpack_at(instance, spid);
    return sp ? sp->tag : nullptr;
}

int32_t zu_set_tag(zu_instance *instance, int32_t spid, const char *tag) {
    if (!zu_instance_ok(instance)) return ZU_ERR_INSTANCE;
    if (!tag) return ZU_ERR_ARGUMENT;
    zu_soundpack *sp = soundpack_at(instance, spid);
    if (!sp) return ZU_ERR_UNKNOWN_ID;
    // Copied before the old tag is freed, so that a failure keeps the old tag and so that tag may
    // be the very pointer zu_get_tag returned.
    char *copy = copy_text(tag);
    if (!copy) return ZU_ERR_NO_MEMORY;
    free(sp->tag);
    sp->tag = copy;
    return ZU_OK;
}

// Setting ZU_ACTIVE through a flag setter starts the stopped models under the
// same rule as zu_start_model (so the load stays counted), all of them or none.
int32_t internal_zu_set_soundpack_flags(zu_instance *instance, int32_t spid, uint32_t flags) {
    if (!zu_instance_ok(instance)) return ZU_ERR_INSTANCE;
    zu_soundpack *sp = soundpack_at(instance, spid);
    if (!sp) return ZU_ERR_UNKNOWN_ID;
    if (flags > (ZU_ACTIVE | ZU_IN_EVENT | ZU_CLIP_DETECTION)) return ZU_ERR_ARGUMENT;
    if (flags & ZU_ACTIVE) {
        // Adds up the stopped models only, as the running ones are already part of load_used.
        // Testing the sum once, before any flag changes, is what makes the start all or nothing.
        uint64_t needed = 0;
        for (uint32_t i = 0; i < sp->model_count; i++) {
            if (!(sp->models[i]->flags & ZU_ACTIVE)) needed += model_load_figure(sp->models[i]);
        }
        if (!load_fits(instance, needed)) return ZU_ERR_OVERLOAD;
    }
    // Flags are added, not replaced: bits missing from the argument stay set on the soundpack and
    // its models.
    sp->flags |= flags;
    for (uint32_t i = 0; i < sp->model_count; i++) {
        zu_model *model = sp->models[i];
        // Must come before the OR below. Once that has set ZU_ACTIVE, the model would look started
        // though its load was never counted.
        if ((flags & ZU_ACTIVE) && !(model->flags & ZU_ACTIVE)) start_counted(instance, model);
        model->flags |= flags;
    }
    return ZU_OK;
}

int32_t zu_set_soundpack_flags(zu_instance *instance, int32_t spid, uint32_t flags) {
    // ZU_IN_EVENT is dropped silently, so callers cannot set it from outside; the internal setter
    // does accept it.
    return internal_zu_set_soundpack_flags(instance, spid, flags & ~ZU_IN_EVENT);
}

int32_t zu_get_soundpack_flags(zu_instance *instance, int32_t spid, uint32_t *flags) {
    if (!zu_instance_ok(instance)) return ZU_ERR_INSTANCE;
    if (!flags) return ZU_ERR_ARGUMENT;
    const zu_soundpack *sp = soundpack_at(instance, spid);
    if (!sp) return ZU_ERR_UNKNOWN_ID;
    *flags = sp->flags;
    return ZU_OK;
}

int32_t zu_set_model_flags(zu_instance *instance, int32_t mid, uint32_t flags) {
    if (!zu_instance_ok(instance)) return ZU_ERR_INSTANCE;
    zu_model *model = model_at(instance, mid);
    if (!model) return ZU_ERR_UNKNOWN_ID;
    // Cleared before the range check, so passing ZU_IN_EVENT is ignored and not an error.
    flags &= ~ZU_IN_EVENT;
    if (flags > (ZU_ACTIVE | ZU_CLIP_DETECTION)) return ZU_ERR_ARGUMENT;
    // Keeps the load accounting right: the OR below would otherwise activate the model without
    // counting it. When the load does not fit, none of the flags are set.
    if ((flags & ZU_ACTIVE) && !(model->flags & ZU_ACTIVE)) {
        if (!load_fits(instance, model_load_figure(model))) return ZU_ERR_OVERLOAD;
        start_counted(instance, model);
    }
    model->flags |= flags;
    return ZU_OK;
}

int32_t zu_get_model_flags(zu_instance *instance, int32_t mid, uint32_t *flags) {
    if (!zu_instance_ok(instance)) return ZU_ERR_INSTANCE;
    if (!flags) return ZU_ERR_ARGUMENT;
    const zu_model *model = model_at(instance, mid);
    if (!model) return ZU_ERR_UNKNOWN_ID;
    *flags = model->flags;
    return ZU_OK;
}

// ---- ids ------------------------------------------------------------------------------------------------

int32_t zu_get_mids_for_spid(zu_instance *instance, int32_t spid, int32_t **mids, uint32_t *count) {
    if (!zu_instance_ok(instance)) return ZU_ERR_INSTANCE;
    if (!mids || !count) return ZU_ERR_ARGUMENT;
    const zu_soundpack *sp = soundpack_at(instance, spid);
    if (!sp) return ZU_ERR_UNKNOWN_ID;
    // The array passes to the caller, who must free it; nothing here keeps it. It is a snapshot in
    // archive order and goes stale once the soundpack is unloaded.
    int32_t *a = (int32_t *)malloc(sp->model_count * sizeof(int32_t));
    if (!a) {
        *mids = nullptr;
        *count = 0;
        return ZU_ERR_NO_MEMORY;
    }
    for (uint32_t i = 0; i < sp->model_count; i++) a[i] = (int32_t)sp->models[i]->index;
    *mids = a;
    *count = sp->model_count;
    return ZU_OK;
}

// A standalone model is a success with *spid set to -1, distinct from an unknown mid, which
// returns a status and leaves *spid alone.
int32_t zu_get_spid_for_mid(zu_instance *instance, int32_t mid, int32_t *spid) {
    if (!zu_instance_ok(instance)) return ZU_ERR_INSTANCE;
    if (!spid) return ZU_ERR_ARGUMENT;
    const zu_model *model = model_at(instance, mid);
    if (!model) return ZU_ERR_UNKNOWN_ID;
    *spid = model->soundpack ? model->soundpack->spid : -1;
    return ZU_OK;
}

int32_t zu_get_all_spids(zu_instance *instance, int32_t **spids, uint32_t *count) {
    if (!zu_instance_ok(instance)) return ZU_ERR_INSTANCE;
    if (!spids || !count) return ZU_ERR_ARGUMENT;
    *spids = nullptr;
    *count = 0;
    // Without this exit malloc(0) could return null and an instance without soundpacks would
    // report a memory failure.
    if (instance->soundpack_count == 0) return ZU_OK;
    int32_t *a = (int32_t *)malloc(instance->soundpack_count * sizeof(int32_t));
    if (!a) return ZU_ERR_NO_MEMORY;
    uint32_t n = 0;
    // Walks the slots up to the high-water mark, skipping holes. It fills the array exactly, since
    // soundpack_count is the number of occupied slots; ids come out in ascending order and the
    // caller frees the array.
    for (uint32_t i = 0; i < instance->soundpack_slots; i++) {
        if (instance->soundpacks[i]) a[n++] = (int32_t)i;
    }
    *spids = a;
    *count = n;
    return ZU_OK;
}

// ---- counting and iteration -------------------------------------------------------------------------------

int32_t zu_get_number_of_soundpacks(zu_instance *instance) {
    if (!zu_instance_ok(instance)) return ZU_ERR_INSTANCE;
    return (int32_t)instance->soundpack_count;
}

int32_t zu_get_number_of_models(zu_instance *instance) {
    if (!zu_instance_ok(instance)) return ZU_ERR_INSTANCE;
    return (int32_t)instance->model_count;
}

// Moves *iter to the first occupied slot at or above from; -1 (and *iter = slots) when none.
template <typename T>
static int32_t iterate_from(T *const *table, uint32_t slots, int32_t from, int32_t *iter) {
    // With slots 0 and 3 occupied and a mark of 4, from 1 skips the holes and yields 3; from 4
    // finds nothing, leaves the position at 4 and returns the failure status.
    uint32_t i = from < 0 ? 0u : (uint32_t)from;
    while (i < slots && !table[i]) i++;
    *iter = (int32_t)i;
    return i < slots ? (int32_t)i : ZU_ERR_FAILED;
}

int32_t zu_get_first_spid(zu_instance *instance) {
    if (!zu_instance_ok(instance)) return ZU_ERR_INSTANCE;
    return iterate_from(instance->soundpacks, instance->soundpack_slots, 0, &instance->soundpack_iter);
}

int32_t zu_get_next_spid(zu_instance *instance) {
    if (!zu_instance_ok(instance)) return ZU_ERR_INSTANCE;
    // At the end the position stays at the mark instead of moving beyond it, which the equality
    // test in zu_end_spid depends on. As the position is a slot number, the current soundpack may
    // be unloaded during an iteration without disturbing the next step.
    int32_t from = instance->soundpack_iter >= (int32_t)instance->soundpack_slots ? (int32_t)instance->soundpack_slots
                                                                                  : instance->soundpack_iter + 1;
    return iterate_from(instance->soundpacks, instance->soundpack_slots, from, &instance->soundpack_iter);
}

int32_t zu_end_spid(zu_instance *instance) {
    if (!zu_instance_ok(instance)) return 0;  // "at the end": an iteration loop on a bad handle stops
    // The result is 1 while the position is short of the end and 0 once it is reached, so a loop
    // runs as long as this is non-zero.
    return instance->soundpack_iter != (int32_t)instance->soundpack_slots ? 1 : 0;
}

int32_t zu_get_first_model(zu_instance *instance) {
    if (!zu_instance_ok(instance)) return ZU_ERR_INSTANCE;
    return iterate_from(instance->models, instance->model_slots, 0, &instance->model_iter);
}

int32_t zu_get_next_model(zu_instance *instance) {
    if (!zu_instance_ok(instance)) return ZU_ERR_INSTANCE;
    // Same stepping rule as zu_get_next_spid, on the model table and its own position, so the two
    // iterations can be nested.
    int32_t from = instance->model_iter >= (int32_t)instance->model_slots ? (int32_t)instance->model_slots
                                                                          : instance->model_iter + 1;
    return iterate_from(instance->models, instance->model_slots, from, &instance->model_iter);
}

int32_t zu_end_model(zu_instance *instance) {
    if (!zu_instance_ok(instance)) return 0;
    // As in zu_end_spid, 1 means there is still a model at the position.
    return instance->model_iter != (int32_t)instance->model_slots ? 1 : 0;
}

// ---- information ----------------------------------------------------------------------------------------------

int32_t zu_get_soundpack_info_from_spid(zu_instance *instance, int32_t spid, zu_soundpack_info *info) {
    if (!zu_instance_ok(instance)) return ZU_ERR_INSTANCE;
    if (!info) return ZU_ERR_ARGUMENT;
    const zu_soundpack *sp = soundpack_at(instance, spid);
    if (!sp) return ZU_ERR_UNKNOWN_ID;
    // Both strings are fresh copies owned by the caller, so they outlive the soundpack. They are
    // made before info is touched, so a memory failure leaves info as it was.
    char *name = copy_text(sp->name ? sp->name : "");
    // An untagged soundpack is reported with the text "(nil)", not with a null pointer.
    char *tag = copy_text(sp->tag ? sp->tag : "(nil)");
    if (!name || !tag) {
        free(name);
        free(tag);
        return ZU_ERR_NO_MEMORY;
    }
    info->sample_rate = instance->sample_rate;
    info->buffer_len = sp->buffer_len;
    info->name = name;
    info->tag = tag;
    info->trigger_level = fix16_to_float(sp->trigger_level);
    info->sensitivity = fix16_to_float(sp->sensitivity);
    info->model_count = sp->model_count;
    info->memory_usage = 0;
    return ZU_OK;
}

int32_t zu_get_soundpack_min_detection(zu_instance *instance, int32_t spid) {
    if (!zu_instance_ok(instance)) return ZU_ERR_INSTANCE;
    const zu_soundpack *sp = soundpack_at(instance, spid);
    if (!sp) return ZU_ERR_UNKNOWN_ID;
    // At most SPK_MIN_DETECTION_MAX: larger values are refused when the soundpack is added.
    return (int32_t)sp->min_detection;
}

// Reads the metadata without an instance and without loading any model. The strings in info are
// heap copies owned by the caller, and info is written on success only.
int32_t zu_get_soundpack_info_from_file(const char *path, zu_soundpack_info *info) {
    if (!path || !info) return ZU_ERR_ARGUMENT;
    zurfile *z = nullptr;
    if (zurfile_open(path, &z) != ZURFILE_OK) return ZU_ERR_ARGUMENT;
    spk_meta m;
    int32_t rc = zurfile_get_spk_meta(z, &m) == ZURFILE_OK ? ZU_OK : ZU_ERR_ARGUMENT;
    // A bad version is refused here, whereas adding the soundpack ignores that field.
    if (rc == ZU_OK && (spk_meta_check(&m) & SPK_META_BAD_VERSION)) rc = ZU_ERR_FORMAT;
    char *name = nullptr, *tag = nullptr;
    if (rc == ZU_OK) {
        name = copy_text(m.soundpack_name ? m.soundpack_name : "");
        tag = copy_text("(nil)");
        if (!name || !tag) rc = ZU_ERR_NO_MEMORY;
    }
    zurfile_close(z);
    // Either copy may have succeeded alone; free accepts the null one.
    if (rc != ZU_OK) {
        free(name);
        free(tag);
        return rc;
    }
    info->sample_rate = m.sample_rate;
    info->buffer_len = m.buffer_len;
    info->name = name;
    info->tag = tag;
    // A file has no trigger level or sensitivity of its own until it is loaded; infinity marks
    // both as not available.
    info->trigger_level = INFINITY;
    info->sensitivity = INFINITY;
    info->model_count = m.model_count;
    info->memory_usage = m.memory_usage;
    return ZU_OK;
}

// Copies name into the caller's buffer: at most name_size - 1 characters, the rest
// of the buffer's bytes cleared. Nothing is written without a buffer or with size 0.
static void copy_name(zu_model_info *info, const char *name) {
    if (!info->name_buffer || info->name_size <= 0) return;
    size_t cap = (size_t)info->name_size - 1;
    // With name_size 8 and a name of 10 characters, cap is 7, so 7 characters are copied and the
    // last byte is cleared. n is at most name_size - 1, so the memset always writes a terminator.
    size_t n = strnlen(name, cap);
    memcpy(info->name_buffer, name, n);
    memset(info->name_buffer + n, 0, (size_t)info->name_size - n);
}

// The caller must set name_buffer and name_size in info beforehand; the name is written into that
// buffer, while the other fields are plain outputs.
int32_t zu_get_model_info_from_mid(zu_instance *instance, int32_t mid, zu_model_info *info) {
    if (!zu_instance_ok(instance)) return ZU_ERR_INSTANCE;
    if (!info) return ZU_ERR_ARGUMENT;
    const zu_model *model = model_at(instance, mid);
    if (!model) return ZU_ERR_UNKNOWN_ID;
    info->sample_rate = model->sample_rate;
    info->threshold = model->default_threshold;
    info->buffer_len = model->buffer_len;
    copy_name(info, model->name);
    info->curve_points = model->curve_points;
    memcpy(info->curve_threshold, model->curve_threshold, sizeof info->curve_threshold);
    memcpy(info->curve_position, model->curve_position, sizeof info->curve_position);
    return ZU_OK;
}

// Reads the same kind of information from a model file, without an instance. The signal fields
// come from the fixed header, the threshold, name and curve from the trailer.
int32_t zu_get_model_info(const char *path, zu_model_info *info) {
    if (!path || !info) return ZU_ERR_ARGUMENT;
    FILE *f = nullptr;
    if (zu_file_open(path, ZU_FILE_READ, &f) != 0) return ZU_ERR_FILE;
    uint32_t size = zu_file_size(f);
    uint8_t *data = (uint8_t *)zu_file_mmap(f, size, 0);
    zu_file_close(f);
    if (!data) return ZU_ERR_FILE;
    // The header fields read here end at offset 28.
    if (size < 28 || memcmp(data, "BSMF", 4) != 0) {
        zu_file_munmap(data, size);
        return ZU_ERR_FILE;
    }
    // The trailer follows the signed blob of S = size word + 12 bytes.
    uint64_t blob = (uint64_t)rd_u32(data + 4) + ZU_BLOB_HEADER;
    model_trailer trailer;
    // The blob size is clamped, not cut to 32 bits: a size word of 0xFFFFFFFA gives 0x100000006,
    // which a bare cast would turn into 6, placing the trailer inside the header.
    model_read_trailer(data, blob > UINT32_MAX ? UINT32_MAX : (uint32_t)blob, size, &trailer);
    info->sample_rate = rd_u32(data + 20);
    info->buffer_len = rd_u32(data + 24);
    zu_file_munmap(data, size);
    // A file without a trailer has no default threshold; -1 says so.
    info->threshold = trailer.present ? trailer.default_threshold : -1;
    copy_name(info, trailer.name);
    info->curve_points = trailer.curve_points;
    memcpy(info->curve_threshold, trailer.curve_threshold, sizeof info->curve_threshold);
    memcpy(info->curve_position, trailer.curve_position, sizeof info->curve_position);
    return ZU_OK;
}
