// Engine instances: creation from a JSON configuration (text or file) or from an
// explicit sample rate and frame length, deletion, instance flags and version.
#include "src/zu_instance.h"

#include <cjson/cJSON.h>
#include <stdlib.h>
#include <string.h>

#include "src/zu_file.h"
#include "src/zu_fix16.h"

// Process-wide instance number; ids are handed out in creation order and never
// reused. Instances are created from one thread (the engine has no locks).
static uint32_t zu_instance_counter = 0;

// A JSON configuration file is a few hundred bytes; anything beyond this is not
// a configuration and is refused before it is read.
static const uint32_t ZU_CONFIG_FILE_MAX = 1u << 20;

static const char ZU_DEFAULT_TRACE_BASE[] = "Quillon_trace.log";
static const uint32_t ZU_DEFAULT_LOAD_LIMIT = 60;

int zu_instance_ok(const zu_instance *instance) {
    return instance != nullptr && instance->magic == ZU_INSTANCE_MAGIC;
}

uint32_t zu_version(void) { return ZU_VERSION; }

// ---- frame durations ---------------------------------------------------------

// Whole milliseconds per frame: round(1000 * frame_length / sample_rate), keyed by
// sample_rate + 65536 * frame_length.
static const zu_frame_duration frame_duration_entries[9] = {
    {8000u + 65536u * 128u, 16},  {8000u + 65536u * 256u, 32},  {8000u + 65536u * 512u, 64},
    {16000u + 65536u * 128u, 8},  {16000u + 65536u * 256u, 16}, {16000u + 65536u * 512u, 32},
    {44100u + 65536u * 128u, 3},  {44100u + 65536u * 256u, 6},  {44100u + 65536u * 512u, 12},
};
const zu_frame_duration (&frame_duration_table)[9] = frame_duration_entries;

uint32_t zu_frame_ms(uint32_t sample_rate, uint32_t frame_length) {
    uint32_t key = sample_rate + 65536u * frame_length;
    for (const zu_frame_duration &d : frame_duration_entries) {
        if (d.key == key) return d.ms;
    }
    return 0;
}

// ---- JSON helpers --------------------------------------------------------------

// Integer part of a JSON number, saturated to the int64 range.
static int64_t json_integer(const cJSON *item) {
    double d = item->valuedouble;
    if (d != d) return 0;
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return (int64_t)d;  // truncation toward zero
}

// "on" (any case) for a text, a non-zero integer part for a number; other types off.
static bool json_switch(const cJSON *item) {
    if (cJSON_IsString(item)) return zu_strcasecmp(item->valuestring, "on") == 0;
    if (cJSON_IsNumber(item)) return json_integer(item) != 0;
    return false;
}

// Everything creation takes from a JSON configuration.
struct zu_config {
    uint32_t sample_rate;
    int32_t frame_length;  // -1 automatic; 0 stands for any unsupported JSON value
    bool spike_removal;
    uint32_t overload_action;
    uint32_t load_limit;
    bool logging;
    const char *log_base;  // inside the parse tree
    int sens_given;        // bit 0 min, bit 1 max, bit 2 nbr_points
    float sens_min, sens_max;
    uint32_t sens_points;
    const cJSON *soundpacks;  // array, or none
};

static void read_overload(const cJSON *overload, zu_config *cfg) {
    if (!cJSON_IsObject(overload)) return;
    const cJSON *action = cJSON_GetObjectItem(overload, "action");
    if (cJSON_IsString(action)) {
        if (zu_strcasecmp(action->valuestring, "disable") == 0) cfg->overload_action = ZU_OVERLOAD_DISABLE;
        else if (zu_strcasecmp(action->valuestring, "allow") == 0) cfg->overload_action = ZU_OVERLOAD_ALLOW;
        else cfg->overload_action = ZU_OVERLOAD_REJECT;
    }
    const cJSON *limit = cJSON_GetObjectItem(overload, "limit");
    if (cJSON_IsNumber(limit)) {
        int64_t v = json_integer(limit);
        cfg->load_limit = (v >= 1 && v <= 99) ? (uint32_t)v : ZU_DEFAULT_LOAD_LIMIT;
    }
}

static void read_logging(const cJSON *logging, zu_config *cfg) {
    if (cJSON_IsObject(logging)) {
        cfg->logging = json_switch(cJSON_GetObjectItem(logging, "enabled"));
        const cJSON *file = cJSON_GetObjectItem(logging, "logfile");
        if (cJSON_IsString(file)) cfg->log_base = file->valuestring;
    } else {
        cfg->logging = json_switch(logging);
    }
}

// Keys inside "sensitivity" match exactly; a later duplicate overrides an earlier one.
static void read_sensitivity(const cJSON *sens, zu_config *cfg) {
    if (!cJSON_IsObject(sens)) return;
    for (const cJSON *k = sens->child; k; k = k->next) {
        if (!k->string || !cJSON_IsNumber(k)) continue;
        if (strcmp(k->string, "min") == 0) {
            cfg->sens_min = (float)k->valuedouble;
            cfg->sens_given |= 1;
        } else if (strcmp(k->string, "max") == 0) {
            cfg->sens_max = (float)k->valuedouble;
            cfg->sens_given |= 2;
        } else if (strcmp(k->string, "nbr_points") == 0) {
            int64_t v = json_integer(k);
            cfg->sens_points = v < 0 ? 0u : v > (int64_t)UINT32_MAX ? UINT32_MAX : (uint32_t)v;
            cfg->sens_given |= 4;
        }
    }
}

static int32_t read_config(const cJSON *root, zu_config *cfg) {
    const cJSON *rate = cJSON_GetObjectItem(root, "input_sample_rate");
    if (!cJSON_IsNumber(rate)) return ZU_ERR_CONFIG;
    int64_t r = json_integer(rate);
    cfg->sample_rate = (r >= 0 && r <= (int64_t)UINT32_MAX) ? (uint32_t)r : 0;

    const cJSON *frame = cJSON_GetObjectItem(root, "frame_length");
    if (cJSON_IsNumber(frame)) {
        int64_t f = json_integer(frame);
        cfg->frame_length = (f == 128 || f == 256 || f == 512) ? (int32_t)f : 0;
    }

    const cJSON *pre = cJSON_GetObjectItem(root, "audio_preproc");
    if (cJSON_IsArray(pre)) {
        for (const cJSON *e = pre->child; e; e = e->next) {
            if (cJSON_IsString(e) && zu_strcasecmp(e->valuestring, "SPIKE_REMOVAL") == 0) cfg->spike_removal = true;
        }
    }

    const cJSON *packs = cJSON_GetObjectItem(root, "soundpacks");
    if (cJSON_IsArray(packs)) {
        if (cJSON_GetArraySize(packs) == 0) return ZU_ERR_CONFIG;
        cfg->soundpacks = packs;
    }

    read_overload(cJSON_GetObjectItem(root, "overload"), cfg);
    read_logging(cJSON_GetObjectItem(root, "logging"), cfg);
    read_sensitivity(cJSON_GetObjectItem(root, "sensitivity"), cfg);
    return ZU_OK;
}

// One entry of "soundpacks", its keys read in order (exact match, last wins).
struct zu_pack_entry {
    const char *tag;
    const char *file;
    float trigger_db;
    bool has_threshold;
    float threshold;
    bool clip_detection;
    bool bad_threshold;  // reading stopped at a "threshold" that is not a number
};

static void read_pack_entry(const cJSON *entry, zu_pack_entry *e) {
    *e = zu_pack_entry{};
    e->trigger_db = -90.0f;
    for (const cJSON *k = entry->child; k; k = k->next) {
        if (!k->string) continue;
        if (strcmp(k->string, "tag") == 0) {
            if (cJSON_IsString(k)) e->tag = k->valuestring;
        } else if (strcmp(k->string, "file") == 0) {
            if (cJSON_IsString(k)) e->file = k->valuestring;
        } else if (strcmp(k->string, "trigger_level_db") == 0) {
            if (cJSON_IsNumber(k)) e->trigger_db = (float)k->valuedouble;
        } else if (strcmp(k->string, "threshold") == 0) {
            if (!cJSON_IsNumber(k)) {
                e->bad_threshold = true;
                return;
            }
            e->has_threshold = true;
            e->threshold = (float)k->valuedouble;
        } else if (strcmp(k->string, "clip_detection") == 0) {
            if (cJSON_IsNumber(k)) e->clip_detection = json_integer(k) != 0;
            else if (cJSON_IsString(k)) e->clip_detection = strcmp(k->valuestring, "on") == 0;
        }
    }
}

// Loads the configured soundpacks in order. A failure to load or configure one
// ends the list without failing creation; only a non-number "threshold" after
// "file" fails it (ZU_ERR_THRESHOLD_CONFIG).
static int32_t load_soundpacks(zu_instance *instance, const cJSON *packs) {
    for (const cJSON *entry = packs->child; entry; entry = entry->next) {
        if (!cJSON_IsObject(entry)) continue;
        zu_pack_entry e;
        read_pack_entry(entry, &e);
        if (!e.file) return ZU_OK;
        if (e.bad_threshold) return ZU_ERR_THRESHOLD_CONFIG;
        int32_t spid = -1;
        if (zu_add_and_start_soundpack(instance, e.file, e.tag, &spid) != ZU_OK) return ZU_OK;
        if (zu_set_trigger_level(instance, spid, e.trigger_db) != ZU_OK) return ZU_OK;
        if (e.has_threshold && zu_set_sensitivity_for_soundpack(instance, spid, e.threshold) != ZU_OK) return ZU_OK;
        if (e.clip_detection && internal_zu_set_soundpack_flags(instance, spid, ZU_CLIP_DETECTION) != ZU_OK) {
            return ZU_OK;
        }
    }
    return ZU_OK;
}

// ---- creation and deletion -------------------------------------------------------

// Releases everything an instance holds and the record itself. Used by deletion
// and by a creation that fails after the record exists.
static void instance_release(zu_instance *instance) {
    zu_close_logging(instance);
    zu_fe_close(&instance->fe);
    if (instance->detector) wd_close(instance->detector);
    if (instance->soundpacks) {
        for (uint32_t i = 0; i < instance->soundpack_slots; i++) {
            zu_soundpack *sp = instance->soundpacks[i];
            if (!sp) continue;
            free(sp->name);
            free(sp->tag);
            free(sp->models);
            free(sp);
        }
        free(instance->soundpacks);
    }
    if (instance->models) {
        for (uint32_t i = 0; i < instance->model_slots; i++) model_free(&instance->models[i]);
        free(instance->models);
    }
    zu_dlist_delete(instance->events);
    free(instance->scores);
    free(instance->prev_scores);
    free(instance->log_path);
    instance->magic = 0;  // a stale handle fails the instance check while the memory lasts
    free(instance);
}

static fix16 *new_score_array(uint32_t n) {
    fix16 *a = (fix16 *)malloc(n * sizeof(fix16));
    if (a) {
        for (uint32_t i = 0; i < n; i++) a[i] = ZU_NO_SCORE;
    }
    return a;
}

// Steps 6 to 15 of creation: a live instance with empty tables, or a status
// (nothing left allocated).
static int32_t instance_create(uint32_t sample_rate, int32_t frame_length, uint32_t overload_action,
                               uint32_t load_limit, bool spike_removal, zu_instance **out) {
    if (sample_rate != 8000 && sample_rate != 16000 && sample_rate != 44100) return ZU_ERR_SAMPLE_RATE;
    zu_instance *in = (zu_instance *)calloc(1, sizeof(zu_instance));
    if (!in) return ZU_ERR_NO_MEMORY;
    // From here on a failure releases the record and leaves *out none.
    *out = nullptr;
    in->magic = ZU_INSTANCE_MAGIC;
    in->overload_action = overload_action;
    in->load_used = 0;
    in->load_limit = load_limit;
    if (spike_removal) in->instance_flags |= ZU_SPIKE_REMOVAL;
    in->events = zu_dlist_new();
    if (!in->events) {
        instance_release(in);
        return ZU_ERR_NO_MEMORY;
    }
    if (frame_length == -1) frame_length = sample_rate < 16000 ? 128 : sample_rate < 32000 ? 256 : 512;
    if (frame_length != 128 && frame_length != 256 && frame_length != 512) {
        instance_release(in);
        return ZU_ERR_ARGUMENT;
    }
    in->frame_ms = zu_frame_ms(sample_rate, (uint32_t)frame_length);
    in->sample_rate = sample_rate;
    in->frame_length = (uint32_t)frame_length;
    in->warmup_frames = 3;
    if (zu_fe_init(&in->fe, (int32_t)sample_rate, frame_length) != 0) {
        instance_release(in);
        return ZU_ERR_FAILED;
    }
    in->models = (zu_model **)calloc(ZU_TABLE_GROWTH, sizeof(zu_model *));
    in->scores = new_score_array(ZU_TABLE_GROWTH);
    in->prev_scores = new_score_array(ZU_TABLE_GROWTH);
    in->soundpacks = (zu_soundpack **)calloc(ZU_TABLE_GROWTH, sizeof(zu_soundpack *));
    if (!in->models || !in->scores || !in->prev_scores || !in->soundpacks) {
        instance_release(in);
        return ZU_ERR_NO_MEMORY;
    }
    in->model_capacity = ZU_TABLE_GROWTH;
    in->soundpack_capacity = ZU_TABLE_GROWTH;
    in->id = zu_instance_counter++;
    if (wd_init(spike_template, spike_template_len, &in->detector) != 0) {
        in->detector = nullptr;
        instance_release(in);
        return ZU_ERR_FAILED;
    }
    *out = in;
    return ZU_OK;
}

// Reads the configuration file named by path (bounded). ZU_ERR_ARGUMENT when it
// cannot be opened or read whole.
static int32_t read_config_file(const char *path, char **text, uint32_t *size) {
    FILE *f = nullptr;
    if (zu_file_open(path, ZU_FILE_READ, &f) != 0) return ZU_ERR_ARGUMENT;
    uint32_t n = zu_file_size(f);
    void *data = n <= ZU_CONFIG_FILE_MAX ? zu_file_mmap(f, n, 0) : nullptr;
    zu_file_close(f);
    if (!data) return ZU_ERR_ARGUMENT;
    *text = (char *)data;
    *size = n;
    return ZU_OK;
}

static int32_t new_instance_from_json(const char *config, zu_instance **out) {
    cJSON_Hooks hooks = {malloc, free};
    cJSON_InitHooks(&hooks);

    char *file_text = nullptr;
    uint32_t file_size = 0;
    const char *text = config;
    size_t text_len = strlen(config);
    if (config[0] != '\n') {
        int32_t rc = read_config_file(config, &file_text, &file_size);
        if (rc != ZU_OK) return rc;
        text = file_text;
        text_len = file_size;
    }
    cJSON *root = cJSON_ParseWithLength(text, text_len);
    if (!root) {
        free(file_text);
        return ZU_ERR_CONFIG;
    }

    zu_config cfg{};
    cfg.frame_length = -1;
    cfg.overload_action = ZU_OVERLOAD_REJECT;
    cfg.load_limit = ZU_DEFAULT_LOAD_LIMIT;
    cfg.log_base = ZU_DEFAULT_TRACE_BASE;
    int32_t rc = cJSON_IsObject(root) ? read_config(root, &cfg) : ZU_ERR_CONFIG;

    zu_instance *in = nullptr;
    if (rc == ZU_OK) {
        rc = instance_create(cfg.sample_rate, cfg.frame_length, cfg.overload_action, cfg.load_limit,
                             cfg.spike_removal, &in);
    }
    if (rc == ZU_OK) {
        // A trace file that cannot be opened does not stop creation.
        if (cfg.logging) (void)zu_enable_logging(in, cfg.log_base);
        if (cfg.sens_given == 7) {
            rc = zu_define_sensitivity(in, cfg.sens_min, cfg.sens_max, cfg.sens_points);
        } else if (cfg.sens_given != 0) {
            rc = ZU_ERR_SENSITIVITY_CONFIG;
        }
        if (rc == ZU_OK && cfg.soundpacks) rc = load_soundpacks(in, cfg.soundpacks);
        if (rc != ZU_OK) {
            instance_release(in);
            in = nullptr;
            *out = nullptr;
        }
    }
    cJSON_Delete(root);
    free(file_text);
    if (rc == ZU_OK) *out = in;
    return rc;
}

int32_t zu_new_instance_internal(const char *config, uint32_t sample_rate, int32_t frame_length, zu_instance **out) {
    if (!out) return ZU_ERR_ARGUMENT;
    if (config) return new_instance_from_json(config, out);
    return instance_create(sample_rate, frame_length, ZU_OVERLOAD_REJECT, ZU_DEFAULT_LOAD_LIMIT, false, out);
}

int32_t zu_new_instance(const char *config, zu_instance **out) {
    return zu_new_instance_internal(config, 16000, -1, out);
}

int32_t zu_new_instance_input_config(uint32_t sample_rate, int32_t frame_length, zu_instance **out) {
    return zu_new_instance_internal(nullptr, sample_rate, frame_length, out);
}

int32_t zu_delete_instance(zu_instance *instance) {
    if (!zu_instance_ok(instance)) return ZU_ERR_INSTANCE;
    instance_release(instance);
    return ZU_OK;
}

int32_t zu_close(zu_instance *instance) { return zu_delete_instance(instance); }

// ---- instance flags ------------------------------------------------------------------

int32_t zu_get_instance_flags(zu_instance *instance, uint32_t *flags) {
    if (!zu_instance_ok(instance)) return ZU_ERR_INSTANCE;
    if (!flags) return ZU_ERR_ARGUMENT;
    *flags = instance->instance_flags;
    return ZU_OK;
}

int32_t zu_set_instance_flags(zu_instance *instance, uint32_t flags) {
    if (!zu_instance_ok(instance)) return ZU_ERR_INSTANCE;
    if (flags > ZU_SPIKE_REMOVAL) return ZU_ERR_ARGUMENT;
    instance->instance_flags = flags;
    return ZU_OK;
}
