#include "app_engine.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app_audio.h"
#include "app_build.h"
#include "app_clips.h"
#include "app_context.h"
#include "app_report.h"
#include "audio_level_service.h"

zu_instance *engine_instance = nullptr;

namespace {

constexpr size_t kEngineConfigSize = 128;  // bytes of the engine's JSON configuration text
constexpr int32_t kModelNameSize = 100;    // bytes for a model name in the model table
constexpr int32_t kMaxFrameLength = 512;   // the longest frame the engine accepts, samples

// Sensitivity scale shown to the user: 0..100 in 100 steps.
constexpr float kSensitivityMin = 0.0f;
constexpr float kSensitivityMax = 100.0f;
constexpr uint32_t kSensitivityPoints = 100;

// What the current engine instance was built with. A reload that leaves all of
// it as it was keeps the instance, so a detection in progress goes on undisturbed.
struct soundpack_file_id {
    bool present;
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime;
};

struct engine_build {
    bool complete;  // every bring-up step succeeded; otherwise the next reload rebuilds
    bool demo_soundpacks;
    int32_t detection_threshold;
    int32_t app_audio_level;
    bool clip_detection;
    bool engine_logging;
    soundpack_file_id files[APP_MAX_SOUNDPACKS];  // a soundpack replaced on disk is reloaded
};

engine_build built = {};

// The build's selected soundpack file i under the home.
const char *selected_soundpack(int32_t i) {
    return AppContext.use_demo_soundpacks != 0 ? app_build.demo_sound_packs[i]
                                               : app_build.sound_packs[i];
}

soundpack_file_id file_id(const char *file) {
    char path[APP_PATH_SIZE];
    App_Home_Path(path, file);
    soundpack_file_id id = {};
    struct stat st;
    if (stat(path, &st) != 0) return id;
    id.present = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime = st.st_mtim;
    return id;
}

bool same_file(const soundpack_file_id &a, const soundpack_file_id &b) {
    return a.present == b.present && a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
           a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

// The engine-facing settings as AppContext asks for them now.
engine_build wanted_build(void) {
    engine_build b = {};
    b.complete = true;
    b.demo_soundpacks = AppContext.use_demo_soundpacks != 0;
    b.detection_threshold = AppContext.detection_threshold;
    b.app_audio_level = AppContext.app_audio_level;
    b.clip_detection = AppContext.enable_saturation == 1;
    b.engine_logging = AppContext.enable_zu_logging == 1;
    for (int32_t i = 0; i < AppContext.num_soundpacks && i < APP_MAX_SOUNDPACKS; i++)
        b.files[i] = file_id(selected_soundpack(i));
    return b;
}

// Engine trace files "sonivaleLog_<n>" kept in the home, the one being written
// included: every instance that logs opens a new one, and a camera's flash must
// not fill up with them.
constexpr int32_t kTraceFilesKept = 4;
constexpr char kTraceBase[] = "sonivaleLog";

struct trace_file {
    struct timespec mtime;
    unsigned long long n;  // the instance id in the name
};

// The number after "sonivaleLog_" when name is that prefix and decimal digits only.
bool trace_file_number(const char *name, unsigned long long *n) {
    size_t base = sizeof kTraceBase - 1;
    if (strncmp(name, kTraceBase, base) != 0 || name[base] != '_') return false;
    const char *digits = name + base + 1;
    // As the engine writes it: no sign, no leading zero, fits 64 bits.
    if (*digits == '\0' || strlen(digits) > 19 || (digits[0] == '0' && digits[1] != '\0'))
        return false;
    for (const char *p = digits; *p; p++)
        if (*p < '0' || *p > '9') return false;
    *n = strtoull(digits, nullptr, 10);
    return true;
}

// Newest first: later modification, then the larger instance id.
int newer_first(const void *a, const void *b) {
    const trace_file *x = (const trace_file *)a, *y = (const trace_file *)b;
    if (x->mtime.tv_sec != y->mtime.tv_sec) return x->mtime.tv_sec > y->mtime.tv_sec ? -1 : 1;
    if (x->mtime.tv_nsec != y->mtime.tv_nsec) return x->mtime.tv_nsec > y->mtime.tv_nsec ? -1 : 1;
    if (x->n != y->n) return x->n > y->n ? -1 : 1;
    return 0;
}

// fix16 (16.16) to float the engine's way: to single precision, then times 2^-16.
float fix16_value(fix16 x) {
    return (float)x * (1.0f / 65536.0f);
}

}  // namespace

int Initialize_ZU_Instance(void) {
    char config[kEngineConfigSize];
    // A leading line end tells the engine the text is JSON, not a file name.
    snprintf(config, sizeof config, "\n{\"input_sample_rate\":%d,\"frame_length\":%d}",
             (int)AppContext.sample_rate, (int)AppContext.frame_length);
    engine_instance = nullptr;
    int32_t rc = zu_new_instance(config, &engine_instance);
    if (rc != 0) {
        engine_instance = nullptr;
        tsdk_errlog(APP_PREFIX "Cannot initialise Harkline error : %d ", (int)rc);
        return 0;
    }
    uint32_t version = zu_version();
    tsdk_log(APP_PREFIX "Sonivale library initialized version : %d.%d \n", (int)(version >> 16),
             (int)(version & 0xFFFFu));
    // The new instance's event times count from the next frame.
    Event_Clips_Instance_Started();
    return 1;
}

int Define_ZU_Sensitivity(void) {
    int32_t rc = zu_define_sensitivity(engine_instance, kSensitivityMin, kSensitivityMax,
                                       kSensitivityPoints);
    if (rc != 0) {
        tsdk_errlog(APP_PREFIX "Could not set sensitivity error : %d\n", (int)rc);
        return 0;
    }
    return 1;
}

int Initialize_ZU_Soundpacks(void) {
    for (int32_t i = 0; i < AppContext.num_soundpacks && i < APP_MAX_SOUNDPACKS; i++) {
        const char *file = selected_soundpack(i);
        char path[APP_PATH_SIZE];
        App_Home_Path(path, file);

        int32_t rc = zu_add_and_start_soundpack(engine_instance, path, nullptr, &AppContext.spids[i]);
        if (rc != 0) {
            tsdk_errlog(APP_PREFIX "Unable to load the sound pack %s  error : %d\n", path, (int)rc);
            return 0;
        }
        rc = zu_set_sensitivity_for_soundpack(engine_instance, AppContext.spids[i],
                                              (float)AppContext.detection_threshold);
        if (rc != 0) {
            tsdk_errlog(APP_PREFIX "Error setting sensitivity %d  for soundpack %s error : %d \n",
                        (int)AppContext.detection_threshold, file, (int)rc);
            return 0;
        }
        tsdk_log(APP_PREFIX "Sensitivity set as %d  for soundpack %s \n",
                 (int)AppContext.detection_threshold, file);
        rc = zu_set_trigger_level(engine_instance, AppContext.spids[i],
                                  (float)AppContext.app_audio_level);
        if (rc != 0) {
            tsdk_errlog(APP_PREFIX "Error setting trigger level for soundpack %s error : %d \n", file,
                        (int)rc);
            return 0;
        }
        tsdk_log(APP_PREFIX "Trigger level set as %d  for soundpack %s \n",
                 (int)AppContext.app_audio_level, file);
        if (AppContext.enable_saturation == 1) {
            if (zu_set_soundpack_flags(engine_instance, AppContext.spids[i], ZU_CLIP_DETECTION) != 0) {
                tsdk_errlog(APP_PREFIX "Error setting soundpack flag to ZU_CLIP_DETECTION\n");
                return 0;
            }
            tsdk_log(APP_PREFIX "Soundpack Flag set to ZU_CLIP_DETECTION\n");
        }
    }
    return 1;
}

int Enable_ZU_Logging(void) {
    Switch_Audio_Recording();
    if (AppContext.enable_zu_logging == 1) {
        // The engine appends "_<instance id>" to this base name. Each instance
        // that logs writes its own file; only the newest are kept.
        Remove_Old_ZU_Traces(kTraceFilesKept - 1);
        App_Home_Path(AppContext.zu_log_path, "sonivaleLog");
        int32_t rc = zu_enable_logging(engine_instance, AppContext.zu_log_path);
        if (rc != 0) {
            tsdk_errlog(APP_PREFIX "Cannot enable Harkline logging error : %d ", (int)rc);
            return 0;
        }
        tsdk_log(APP_PREFIX "Sonivale harkline logging is enabled ... file located at %s \n",
                 AppContext.zu_log_path);
    } else {
        // Never switched off explicitly: a new instance logs only when asked again.
        tsdk_log(APP_PREFIX "Sonivale harkline logging is disabled\n");
    }
    return 1;
}

int Deinitialize_ZU_Instance(void) {
    int32_t rc = zu_delete_instance(engine_instance);
    if (rc != 0) tsdk_errlog(APP_PREFIX "Cannot delete Harkline instance error : %d \n", (int)rc);
    // The handle is dead either way; a null one is refused by every engine call.
    engine_instance = nullptr;
    built.complete = false;
    return 1;
}

void Remove_Old_ZU_Traces(int32_t keep) {
    const char *home = getenv("TK_APP_HOME");
    DIR *dir = home ? opendir(home) : nullptr;
    if (!dir) return;
    trace_file *files = nullptr;
    size_t count = 0, room = 0;
    for (struct dirent *e; (e = readdir(dir)) != nullptr;) {
        unsigned long long n;
        if (!trace_file_number(e->d_name, &n)) continue;
        char path[APP_PATH_SIZE];
        App_Home_Path(path, e->d_name);
        struct stat st;
        // Only regular files: a link or anything else of that name is left alone.
        if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (count == room) {
            size_t grown = room ? 2 * room : 16;
            trace_file *more = (trace_file *)realloc(files, grown * sizeof *files);
            if (!more) break;  // out of memory: prune what was found
            files = more;
            room = grown;
        }
        files[count++] = {st.st_mtim, n};
    }
    closedir(dir);
    if (count > 0) qsort(files, count, sizeof *files, newer_first);
    for (size_t i = keep > 0 ? (size_t)keep : 0; i < count; i++) {
        char name[APP_PATH_SIZE], path[APP_PATH_SIZE];
        snprintf(name, sizeof name, "%s_%llu", kTraceBase, files[i].n);
        App_Home_Path(path, name);
        if (unlink(path) == 0) {
            tsdk_log(APP_PREFIX "Removed old engine trace file %s \n", path);
        } else {
            tsdk_errlog(APP_PREFIX "Cannot remove old engine trace file %s: %s\n", path,
                        strerror(errno));
        }
    }
    free(files);
}

void Remember_ZU_Build(int complete) {
    built = wanted_build();
    built.complete = complete != 0;
}

int ZU_Rebuild_Needed(void) {
    if (!built.complete || engine_instance == nullptr) return 1;
    engine_build now = wanted_build();
    if (now.demo_soundpacks != built.demo_soundpacks ||
        now.detection_threshold != built.detection_threshold ||
        now.app_audio_level != built.app_audio_level ||
        now.clip_detection != built.clip_detection || now.engine_logging != built.engine_logging)
        return 1;
    for (int32_t i = 0; i < AppContext.num_soundpacks && i < APP_MAX_SOUNDPACKS; i++) {
        if (!same_file(now.files[i], built.files[i])) return 1;
    }
    return 0;
}

void Print_ZU_Table(zu_instance *instance) {
    zu_model_info *info = (zu_model_info *)calloc(1, sizeof *info);
    char *name = (char *)calloc(kModelNameSize, 1);
    if (!info || !name) {
        free(info);
        free(name);
        return;
    }
    info->name_buffer = name;
    info->name_size = kModelNameSize;
    tsdk_log(APP_PREFIX "threshold    buffer-seconds     model-name\n");
    for (int32_t mid = zu_get_first_model(instance); zu_end_model(instance);
         mid = zu_get_next_model(instance)) {
        name[0] = '\0';  // a failed query shows an empty name, never stale text
        zu_get_model_info_from_mid(instance, mid, info);
        tsdk_log(APP_PREFIX "%8.2f %10.2f \"%s\"\n", (double)fix16_value(info->threshold),
                 (double)info->buffer_len / (double)AppContext.sample_rate, name);
    }
    free(name);
    free(info);
}

int32_t Whole_dB(fix16 level) {
    const uint32_t magnitude = level < 0 ? 0u - (uint32_t)level : (uint32_t)level;
    const int32_t whole = (int32_t)(magnitude >> 16);
    return level < 0 ? -whole : whole;
}

int Process_ZU_Frame(const int16_t *samples, char *payload) {
    // The engine may repair clicks in place: it works on a copy, never on the
    // SDK's period.
    int16_t frame[kMaxFrameLength];
    uint32_t n = (uint32_t)AppContext.frame_length;
    if (n > (uint32_t)kMaxFrameLength) n = (uint32_t)kMaxFrameLength;
    if (samples) memcpy(frame, samples, n * sizeof frame[0]);
    // The audio as heard, before the engine repairs anything, for event clips.
    Event_Clips_Frame(samples, n);

    int32_t rc = zu_classify_sound_frame(engine_instance, samples ? frame : nullptr, n);
    if (rc != 0) {
        tsdk_log(APP_PREFIX "Cannot classify sound frames error : %d ", (int)rc);
        return 0;
    }
    zu_audio_levels levels;
    memset(&levels, 0, sizeof levels);
    zu_get_audio_levels(engine_instance, &levels);
    // Whole dB, truncated toward zero (-45.7 dB is published as -45).
    audioLevel.store(Whole_dB(levels.peak_level), std::memory_order_relaxed);

    zu_event *events = nullptr;
    uint32_t count = 0;
    rc = zu_get_frame_events(engine_instance, &events, &count);
    if (rc != 0) tsdk_log(APP_PREFIX "Cannot get frame events error : %d\n", (int)rc);
    if (count != 0) {
        Report_ZU_Events(payload, events, count);
        free(events);
    }
    Event_Clips_After_Frame();
    return 1;
}
