/* Public interface of the sound-recognition engine. C99; usable from C and C++.
 *
 * Conventions
 * - Every operation returns an int32_t status: ZU_OK (0), a non-negative count
 *   or id where the operation says so, or one of the negative zu_status codes.
 * - Every operation that takes a zu_instance checks it first and refuses a null
 *   or deleted handle with ZU_ERR_INSTANCE, unless its comment names another
 *   neutral result.
 * - fix16 values are signed 16.16 fixed point (raw / 65536). The unit of each
 *   fix16 parameter is given beside it: dB for levels, score units for
 *   thresholds and scores (16.16 nats per frame, lower = more likely), plain
 *   numbers for sensitivities.
 * - Arrays and texts returned by the engine are allocated with malloc and
 *   belong to the caller, who releases them with free(), unless a comment says
 *   the text is the engine's own.
 * - The engine is driven by one thread; it has no locks.
 */
#ifndef ZU_H
#define ZU_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Signed 16.16 fixed point: value = raw / 65536. */
typedef int32_t fix16;

/* INT32_MAX: no score (model stopped, below its trigger level, warming up);
 * also the not-found result of the sensitivity getters.
 * INT32_MIN: saturated (clipped) frame; threshold of saturation events. */
#define ZU_NO_SCORE ((fix16)0x7FFFFFFF)
#define ZU_SATURATED ((fix16)(-0x7FFFFFFF - 1))

/* Engine version: major in the high 16 bits, minor in the low 16 bits. */
#define ZU_VERSION 0x00020001u

/* Status codes. There is no -16. */
typedef enum zu_status {
    ZU_OK = 0,
    ZU_ERR_FAILED = -1,             /* set-up failure, end of iteration, unknown tag */
    ZU_ERR_INSTANCE = -2,           /* null or dead instance handle */
    ZU_ERR_FILE = -3,               /* unreadable or malformed file, archive or blob */
    ZU_ERR_NO_MEMORY = -4,          /* an allocation failed */
    ZU_ERR_ARGUMENT = -5,           /* null pointer, value out of range, bad id (some calls) */
    ZU_ERR_MODEL_ID = -6,           /* zu_get_frame_score: no model in that slot */
    ZU_ERR_LOG_OPEN = -7,           /* the trace file cannot be opened */
    ZU_ERR_LOG_ACTIVE = -8,         /* trace logging is already on */
    ZU_ERR_LOG_CLOSE = -9,          /* closing the trace file failed */
    ZU_ERR_FORMAT = -10,            /* unsupported version, bad signature, incomplete blob */
    ZU_ERR_SAMPLE_RATE = -11,       /* unsupported rate, or model made for another rate */
    ZU_ERR_OPEN = -12,              /* a model file or archive cannot be opened */
    ZU_ERR_UNKNOWN_ID = -13,        /* an spid or mid that names nothing */
    ZU_ERR_SENSITIVITY_CONFIG = -14,/* JSON "sensitivity" incomplete */
    ZU_ERR_CONFIG = -15,            /* JSON unparseable, no sample rate, empty soundpacks */
    ZU_ERR_THRESHOLD_CONFIG = -17,  /* JSON soundpack "threshold" not a number */
    ZU_ERR_OVERLOAD = -18,          /* the processing-load limit would be exceeded */
    ZU_ERR_IN_SOUNDPACK = -19       /* zu_unload_model of a model of a soundpack */
} zu_status;

/* Flag bits of soundpacks and models. */
#define ZU_ACTIVE 1u          /* the model is classified every frame */
#define ZU_IN_EVENT 2u        /* a detection is open (internal; setters ignore it) */
#define ZU_CLIP_DETECTION 4u  /* clipped frames give the ZU_SATURATED score */

/* Instance flag bits. */
#define ZU_SPIKE_REMOVAL 1u   /* frames pass the spike remover first */

/* Overload actions (zu_set_overload_action). */
#define ZU_OVERLOAD_DISABLE 1u /* load the model stopped */
#define ZU_OVERLOAD_REJECT 2u  /* refuse the load with ZU_ERR_OVERLOAD */
#define ZU_OVERLOAD_ALLOW 3u   /* load it running all the same */

/* An engine instance: opaque to callers. */
typedef struct zu_instance zu_instance;

/* A detection or saturation event, as handed out by zu_get_frame_events. */
typedef struct zu_event {
    int32_t end;            /* 0: start, 1: end */
    int32_t type;           /* 0: detection, 1: saturation */
    uint64_t time_ms;       /* ms of audio since the instance was created, this frame included */
    const char *model_name; /* the engine's own text; null in saturation events */
    int32_t mid;            /* model id; 0 in saturation events */
    const char *sp_name;    /* the engine's own text; null for saturation and file models */
    int32_t spid;           /* soundpack id; -1 for saturation and file models */
    fix16 last_score;       /* score units: score of the frame before */
    fix16 score;            /* score units: score of this frame */
    fix16 threshold;        /* score units: the model's threshold; ZU_SATURATED in saturation events */
} zu_event;

/* Levels of the latest classified frame (zu_get_audio_levels). */
typedef struct zu_audio_levels {
    fix16 audio_level;       /* 16.16 dB: mean level over the level window; compared with trigger levels */
    fix16 peak_level;        /* 16.16 dB: strongest band of the latest frame */
    uint32_t peak_frequency; /* Hz: centre of that band */
} zu_audio_levels;

/* Soundpack information. name and tag are malloc'ed copies: the caller frees both. */
typedef struct zu_soundpack_info {
    uint32_t sample_rate;  /* Hz */
    uint32_t buffer_len;   /* the archive's BUFFER_LEN */
    char *name;            /* SOUNDPACK_NAME */
    char *tag;             /* the tag, or "(nil)" */
    float trigger_level;   /* dB; +infinity from a file */
    float sensitivity;     /* +infinity from a file */
    uint32_t model_count;
    uint32_t memory_usage; /* bytes, from a file; 0 for a loaded soundpack */
} zu_soundpack_info;

/* Model information. The caller sets name_size and name_buffer (or null). */
typedef struct zu_model_info {
    uint32_t sample_rate;        /* Hz */
    fix16 threshold;             /* score units: default threshold (-1 raw without trailer) */
    uint32_t buffer_len;         /* samples */
    int32_t name_size;           /* bytes of name_buffer */
    char *name_buffer;           /* receives the name, always terminated */
    uint32_t curve_points;       /* 0 to 16 */
    fix16 curve_threshold[16];   /* score units */
    uint8_t curve_position[16];  /* 0 to 255 on the sensitivity byte scale */
} zu_model_info;

/* ---- Instances ---------------------------------------------------------- */

/* config: "\n" followed by a JSON text, or the path of a JSON file, or null
 * (16000 Hz, frame length 256, defaults). *out receives the handle. */
int32_t zu_new_instance(const char *config, zu_instance **out);
/* frame_length: 128, 256, 512, or -1 for automatic (128 below 16 kHz, 256 below 32 kHz, else 512). */
int32_t zu_new_instance_input_config(uint32_t sample_rate, int32_t frame_length, zu_instance **out);
int32_t zu_delete_instance(zu_instance *instance);
int32_t zu_close(zu_instance *instance); /* the same as zu_delete_instance */
uint32_t zu_version(void);               /* ZU_VERSION */
int32_t zu_get_instance_flags(zu_instance *instance, uint32_t *flags);
int32_t zu_set_instance_flags(zu_instance *instance, uint32_t flags); /* replaces all bits */

/* ---- Soundpacks and models --------------------------------------------- */

int32_t zu_add_and_start_soundpack(zu_instance *instance, const char *path, const char *tag, int32_t *spid);
int32_t zu_unload_soundpack(zu_instance *instance, int32_t spid);
int32_t zu_load_model(zu_instance *instance, const char *path, int32_t *mid);
int32_t zu_unload_model(zu_instance *instance, int32_t mid);

int32_t zu_start_model(zu_instance *instance, int32_t mid);
int32_t zu_stop_model(zu_instance *instance, int32_t mid);
int32_t zu_is_model_active(zu_instance *instance, int32_t mid); /* 1 or 0 (0 also for bad handle or id) */
int32_t zu_start_soundpack(zu_instance *instance, int32_t spid);
int32_t zu_stop_soundpack(zu_instance *instance, int32_t spid);
int32_t zu_is_active_soundpack(zu_instance *instance, int32_t spid);
/* action: ZU_OVERLOAD_* (0 is stored as reject); limit: 0 to 100. */
int32_t zu_set_overload_action(zu_instance *instance, uint32_t action, uint32_t limit);
int32_t zu_get_overload_action(zu_instance *instance, uint32_t *action, uint32_t *limit);

int32_t zu_get_spid(zu_instance *instance, const char *tag); /* spid, or -1 */
const char *zu_get_tag(zu_instance *instance, int32_t spid); /* the engine's own text, or null */
int32_t zu_set_tag(zu_instance *instance, int32_t spid, const char *tag);
/* The flag setters add bits and never clear one. Adding ZU_ACTIVE starts the
 * stopped models as zu_start_model does (ZU_ERR_OVERLOAD, nothing changed, when
 * the load limit does not allow it), so the load accounting stays exact. */
int32_t zu_set_soundpack_flags(zu_instance *instance, int32_t spid, uint32_t flags); /* adds bits */
int32_t zu_get_soundpack_flags(zu_instance *instance, int32_t spid, uint32_t *flags);
int32_t zu_set_model_flags(zu_instance *instance, int32_t mid, uint32_t flags); /* adds bits */
int32_t zu_get_model_flags(zu_instance *instance, int32_t mid, uint32_t *flags);
/* *mids: malloc'ed array of *count ids; the caller frees it. */
int32_t zu_get_mids_for_spid(zu_instance *instance, int32_t spid, int32_t **mids, uint32_t *count);
int32_t zu_get_spid_for_mid(zu_instance *instance, int32_t mid, int32_t *spid);
/* *spids: malloc'ed array (null when *count is 0); the caller frees it. */
int32_t zu_get_all_spids(zu_instance *instance, int32_t **spids, uint32_t *count);

int32_t zu_get_number_of_soundpacks(zu_instance *instance);
int32_t zu_get_number_of_models(zu_instance *instance);
/* Iteration: for (id = first; end; id = next). first/next give -1 at the end;
 * end gives 1 while the iteration runs, 0 at its end and for a bad handle. */
int32_t zu_get_first_spid(zu_instance *instance);
int32_t zu_get_next_spid(zu_instance *instance);
int32_t zu_end_spid(zu_instance *instance);
int32_t zu_get_first_model(zu_instance *instance);
int32_t zu_get_next_model(zu_instance *instance);
int32_t zu_end_model(zu_instance *instance);

int32_t zu_get_soundpack_info_from_spid(zu_instance *instance, int32_t spid, zu_soundpack_info *info);
int32_t zu_get_soundpack_info_from_file(const char *path, zu_soundpack_info *info);
/* A loaded soundpack's minimum detection time (its MIN_DETECTION), in ms: how
 * long a detection must last before its START is handed out. A negative status
 * for a bad handle (-2) or an spid that names nothing (-13). */
int32_t zu_get_soundpack_min_detection(zu_instance *instance, int32_t spid);
int32_t zu_get_model_info_from_mid(zu_instance *instance, int32_t mid, zu_model_info *info);
int32_t zu_get_model_info(const char *path, zu_model_info *info);

/* ---- Sensitivity and trigger levels ------------------------------------ */

/* min, max: sensitivity scale ends (16.16 numbers); nbr_points: 1 .. 32767. */
int32_t zu_define_sensitivity_fx(zu_instance *instance, fix16 min, fix16 max, uint32_t nbr_points);
/* The float forms refuse NaN and values outside -32768.0 .. 32767.0 with ZU_ERR_ARGUMENT. */
int32_t zu_define_sensitivity(zu_instance *instance, float min, float max, uint32_t nbr_points);
/* s: sensitivity on the defined scale (16.16 number). */
int32_t zu_set_sensitivity_for_soundpack_fx(zu_instance *instance, int32_t spid, fix16 s);
int32_t zu_set_sensitivity_for_soundpack(zu_instance *instance, int32_t spid, float s);
/* 16.16 numbers; ZU_NO_SCORE (+infinity in the float forms) for a bad handle or spid. */
fix16 zu_get_default_sensitivity_for_soundpack_fx(zu_instance *instance, int32_t spid);
fix16 zu_get_current_sensitivity_for_soundpack_fx(zu_instance *instance, int32_t spid);
float zu_get_default_sensitivity_for_soundpack(zu_instance *instance, int32_t spid);
float zu_get_current_sensitivity_for_soundpack(zu_instance *instance, int32_t spid);
/* level: 16.16 dB, at most 0. */
int32_t zu_set_trigger_level_fx(zu_instance *instance, int32_t spid, fix16 level);
int32_t zu_set_trigger_level(zu_instance *instance, int32_t spid, float level);
int32_t zu_set_trigger_level_mid_fx(zu_instance *instance, int32_t mid, fix16 level);
int32_t zu_set_trigger_level_mid(zu_instance *instance, int32_t mid, float level);
int32_t zu_get_trigger_level_mid_fx(zu_instance *instance, int32_t mid, fix16 *level);
int32_t zu_get_trigger_level_mid(zu_instance *instance, int32_t mid, float *level);

/* ---- Classification and events ----------------------------------------- */

/* samples: frame_length signed 16-bit samples, writable (spike removal repairs
 * them in place); count must equal the instance's frame length. */
int32_t zu_classify_sound_frame(zu_instance *instance, int16_t *samples, uint32_t count);
int32_t zu_reset_buffer(zu_instance *instance);
int32_t zu_reset_frame_buffer(zu_instance *instance);
int32_t zu_get_audio_levels(zu_instance *instance, zu_audio_levels *levels);
/* *score: score units, ZU_NO_SCORE or ZU_SATURATED. */
int32_t zu_get_frame_score(zu_instance *instance, int32_t mid, fix16 *score);
/* *events: malloc'ed array of *count records (null when 0); the caller frees
 * it. The names inside stay the engine's and die with their model/soundpack. */
int32_t zu_get_frame_events(zu_instance *instance, zu_event **events, uint32_t *count);

/* ---- Trace file -------------------------------------------------------- */

/* Appends to the file named base + "_" + the instance id. */
int32_t zu_enable_logging(zu_instance *instance, const char *base);
int32_t zu_close_logging(zu_instance *instance);

#ifdef __cplusplus
}
#endif

#endif /* ZU_H */
