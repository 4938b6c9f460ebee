#include "app_config.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "app_audio.h"
#include "app_clips.h"
#include "app_engine.h"
#include "app_report.h"

namespace {

// A value text read as base 10 the way strtol reads it on the 32-bit target:
// leading white space, optional sign, digits up to the first other character;
// no digits reads as 0, and values beyond 32 bits saturate.
int32_t read_int(const char *text) {
    long v = strtol(text, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return (int32_t)v;
}

// The nine values in file order, by position.
int32_t app_context::*const kConfigFields[] = {
    &app_context::app_audio_level,
    &app_context::detection_threshold,
    &app_context::enable_agc,
    &app_context::volume_gain,
    &app_context::use_demo_soundpacks,
    &app_context::enable_saturation,
    &app_context::enable_audio_recording,
    &app_context::enable_zu_logging,
    &app_context::total_samples_to_record,
    &app_context::enable_event_clips,
};

// The documented element names in file order, the same order as kConfigFields.
const char *const kConfigNames[] = {
    "AppAudioLevel",        "AppdetectionThreshold", "EnableAGC",
    "VolumeGain",           "UseDemoSoundpacks",     "EnableSaturation",
    "EnableAudioRecording", "EnableZULogging",       "TotalAudioSamplesToRecord",
    "EnableEventClips",
};
// The nine values every configuration has, then the ones added since, which
// read as 0 when a file does not have them (older files keep their meaning).
constexpr int32_t kConfigCount = 10;
constexpr int32_t kConfigCountFirst = 9;
static_assert(sizeof kConfigFields / sizeof kConfigFields[0] == kConfigCount);
static_assert(sizeof kConfigNames / sizeof kConfigNames[0] == kConfigCount);

// Position (1..10) of a documented element name, or 0 for any other name.
int32_t documented_position(const char *name) {
    for (int32_t i = 0; i < kConfigCount; i++) {
        if (strcmp(name, kConfigNames[i]) == 0) return i + 1;
    }
    return 0;
}

// Values are taken by position; a documented name standing at another name's
// position (a line commented out or moved) would shift later values into the
// wrong fields. Finds the first such child of any ConfigParams in document
// order, logs it and returns -1; 0 when every documented name stands at its own
// position (other names are read by position as always).
int32_t check_config_positions(const xml_node *node) {
    if (strcmp(node->name, "ConfigParams") == 0) {
        // Among the first nine children (beyond them any name is read by position,
        // as it always was).
        int32_t n = node->count < kConfigCountFirst ? node->count : kConfigCountFirst;
        for (int32_t i = 0; i < n; i++) {
            const char *name = node->children[i]->name;
            int32_t expected = documented_position(name);
            if (expected != 0 && expected != i + 1) {
                tsdk_errlog(APP_PREFIX
                            "configuration element %s stands at position %d of ConfigParams; "
                            "it belongs at position %d\n",
                            name, (int)(i + 1), (int)expected);
                return -1;
            }
        }
    }
    for (int32_t i = 0; i < node->count; i++) {
        if (check_config_positions(node->children[i]) != 0) return -1;
    }
    return 0;
}

// Pre-order walk storing the values of every ConfigParams by position. A value
// after the first nine that the element lacks is 0.
void take_values(const xml_node *node, app_context *ctx) {
    if (strcmp(node->name, "ConfigParams") == 0) {
        int32_t n = node->count < kConfigCount ? node->count : kConfigCount;
        for (int32_t i = 0; i < n; i++) ctx->*kConfigFields[i] = read_int(node->children[i]->value);
        for (int32_t i = n < kConfigCountFirst ? kConfigCountFirst : n; i < kConfigCount; i++)
            ctx->*kConfigFields[i] = 0;
    }
    for (int32_t i = 0; i < node->count; i++) take_values(node->children[i], ctx);
}

// True when node or any element below it is named exactly "ConfigParams".
bool holds_config_params(const xml_node *node) {
    if (strcmp(node->name, "ConfigParams") == 0) return true;
    for (int32_t i = 0; i < node->count; i++) {
        if (holds_config_params(node->children[i])) return true;
    }
    return false;
}

}  // namespace

int ExtractValueFromXML(const xml_node *node, app_context *ctx) {
    if (!node) return 0;
    // Checked over the whole tree first: a refused file changes nothing.
    if (check_config_positions(node) != 0) return -1;
    take_values(node, ctx);
    return 0;
}

int App_parse_xml(const char *path, app_context *ctx) {
    tsdk_log(APP_PREFIX "Parsing XML file %s \n", path);
    struct stat st;
    if (stat(path, &st) != 0) {
        tsdk_errlog(APP_PREFIX "failed to stat file %s\n", path);
        return -1;
    }
    // Only a regular file of at most XML_MAX_DOCUMENT bytes can be a configuration
    // (a real one is a few hundred bytes): anything else is refused as unparseable
    // before it is read, so a device, a pipe or a huge file costs nothing.
    if (!S_ISREG(st.st_mode) || st.st_size > XML_MAX_DOCUMENT) {
        tsdk_log(APP_PREFIX "XML size = %lld \n", (long long)st.st_size);
        tsdk_errlog(APP_PREFIX "failed to parse xml into a tree\n");
        return -1;
    }
    size_t size = (size_t)st.st_size;
    char *buf = (char *)calloc(size + 1, 1);
    tsdk_log(APP_PREFIX "XML size = %d \n", (int)size);
    if (!buf) {
        tsdk_errlog(APP_PREFIX "Error allocating memory for xmlBuf \n");
        return -1;
    }
    FILE *f = fopen(path, "rb");
    if (!f) {
        tsdk_errlog(APP_PREFIX "Error opening file %s \n", path);
        free(buf);
        return -1;
    }
    size_t got = fread(buf, 1, size, f);
    fclose(f);
    buf[got] = '\0';  // a file that shrank since stat is read as far as it goes

    xml_node root;
    memset(&root, 0, sizeof root);
    int rc = xml2Tree(buf, &root);
    free(buf);
    // A document without ConfigParams (an empty or truncated file, or another
    // document) configures nothing: it is refused like an unparseable one, so a
    // reload cannot pass off a file that lost its content as a success.
    if (rc != 0 || !holds_config_params(&root)) {
        freeTreeChildren(&root);
        tsdk_errlog(APP_PREFIX "failed to parse xml into a tree\n");
        return -1;
    }
    rc = ExtractValueFromXML(&root, ctx);
    freeTreeChildren(&root);
    return rc;
}

void Validate_ZU_Configuration(app_context *ctx) {
    if (ctx->app_audio_level < -90 || ctx->app_audio_level > 0) {
        tsdk_log(APP_PREFIX "AudioLevel not in range ... setting to default %d\n", -90);
        ctx->app_audio_level = -90;
    }
    if (ctx->detection_threshold < 0 || ctx->detection_threshold > 100) {
        tsdk_log(APP_PREFIX "detectionThreshold not in range ... setting to default %d\n", 50);
        ctx->detection_threshold = 50;
    }
    if (ctx->enable_agc == 1) {
        ctx->volume_gain = 50;
        tsdk_log(APP_PREFIX "AGC is ON ... Setting Volume level to default %d\n", 50);
    }
    if (ctx->volume_gain < 0 || ctx->volume_gain > 100) {
        ctx->volume_gain = 50;
        tsdk_log(APP_PREFIX "Volume Gain not in Range ... seting to default %d\n", 50);
    }
    if (ctx->total_samples_to_record < 0 || ctx->total_samples_to_record > 1536) {
        ctx->total_samples_to_record = 512;
        tsdk_log(APP_PREFIX "Total Samples to record not in range ... seting to default %d\n", 512);
    }
}

int Parse_ZU_Configuration(void) {
    char path[APP_PATH_SIZE];
    App_Home_Path(path, "html/configparams.xml");
    // Values are taken only from a fully parsed file: a failed read changes nothing.
    if (App_parse_xml(path, &AppContext) != 0) {
        tsdk_errlog(APP_PREFIX "Error Parsing configuration xml file \n");
        return 0;
    }
    Validate_ZU_Configuration(&AppContext);
    tsdk_log(APP_PREFIX "AppAudioLevel             = %d \n", AppContext.app_audio_level);
    tsdk_log(APP_PREFIX "AppdetectionThreshold     = %d \n", AppContext.detection_threshold);
    tsdk_log(APP_PREFIX "EnableAGC                 = %d \n", AppContext.enable_agc);
    tsdk_log(APP_PREFIX "VolumeGain                = %d \n", AppContext.volume_gain);
    tsdk_log(APP_PREFIX "UseDemoSoundpacks         = %d \n", AppContext.use_demo_soundpacks);
    tsdk_log(APP_PREFIX "EnableSaturation          = %d \n", AppContext.enable_saturation);
    tsdk_log(APP_PREFIX "EnableAudioRecording      = %d \n", AppContext.enable_audio_recording);
    tsdk_log(APP_PREFIX "EnableZULogging           = %d \n", AppContext.enable_zu_logging);
    tsdk_log(APP_PREFIX "TotalAudioSamplesToRecord = %d \n", AppContext.total_samples_to_record);
    tsdk_log(APP_PREFIX "EnableEventClips          = %d \n", AppContext.enable_event_clips);
    return 1;
}

int Update_ZU_Configurations(void) {
    tsdk_log(APP_PREFIX " ========= DYNAMIC CONFIGURATION STARTED =========\n");
    if (!Parse_ZU_Configuration()) return 0;
    Apply_Event_Clips_Setting();
    if (ZU_Rebuild_Needed()) {
        // A fresh instance with the new values; each step logs its own failure and
        // the sequence goes on, so the program keeps running whatever happens here.
        // Whatever the old instance held (a detection in progress, its warm-up and
        // level history) goes with it.
        Deinitialize_ZU_Instance();
        int complete = Initialize_ZU_Instance();
        complete &= Define_ZU_Sensitivity();
        complete &= Initialize_ZU_Soundpacks();
        Apply_Gain_Settings();
        complete &= Enable_ZU_Logging();
        Remember_ZU_Build(complete);
        Describe_ZU_Events();
    } else {
        // Nothing the engine depends on changed: the instance, its detections in
        // progress and its trace file go on; only the gain and the recording switch
        // are applied.
        tsdk_log(APP_PREFIX "Engine settings unchanged ... keeping the engine instance\n");
        Apply_Gain_Settings();
        Switch_Audio_Recording();
    }
    Print_ZU_Table(engine_instance);
    tsdk_log(APP_PREFIX " ========= DYNAMIC CONFIGURATION ENDED =========\n");
    return 1;
}
