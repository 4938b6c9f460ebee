#include "app_report.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "app_build.h"
#include "app_clips.h"
#include "app_context.h"
#include "app_engine.h"
#include "detection_feed.h"
#include "tsdk.h"

namespace {

// The payload has tabs before two line ends and four spaces after the closing tag;
// it is sent exactly as formatted, without its terminator.
const char kPayloadTemplate[] =
    "<CameraAppEventPayload>\n"
    "<vendorName>Tarvik Systems,Inc</vendorName>\t\n"
    "<eventName>%s</eventName>\n"
    "<eventState>1</eventState>\n"
    "<severity>info</severity>\n"
    "<description>Tarvik %s App</description>\t\n"
    "</CameraAppEventPayload>    ";

// The saturation payload always takes the build's second event name.
constexpr int32_t kSaturationNameIndex = 1;
constexpr int32_t kSaturationType = 1;

// fix16 (16.16) to float the engine's way: to single precision, then times 2^-16.
float fix16_value(fix16 x) {
    return (float)x * (1.0f / 65536.0f);
}

// Saturation records, and models loaded outside a soundpack, carry no name.
const char *name_or_dash(const char *name) {
    return name ? name : "-";
}

// Formats the payload for index and sends it. An index outside the build's table
// names nothing: one error line, and no camera event for this payload.
void send_payload(char *payload, int32_t index) {
    if (!fillAppXmlData(payload, index)) {
        tsdk_errlog(APP_PREFIX "No event name at index %d in the %s event table ... camera event not sent\n",
                    (int)index, app_build.app_name);
        return;
    }
    if (tsdk_event_send(payload, 0, strlen(payload)) != 0) {
        tsdk_errlog("[Event] Error sending APP event\n");
    }
}

int32_t event_name_index(const zu_event *e) {
    return app_build.event_key == APP_EVENT_KEY_SPID ? e->spid : e->mid;
}

// Detections open under each event name, for the name's state on the broker:
// ON while any is open. A detection record is keyed by its model (bit mid, bit
// 62 shared by the models from 62 on), a saturation record by bit 63 (it
// carries mid 0 and names no model). An END without its START (the engine may
// raise one) finds nothing open and leaves the name OFF.
constexpr int32_t kMaxStateNames = 32;
constexpr int32_t kSharedModelBit = 62;
constexpr int32_t kSaturationBit = 63;
uint64_t open_detections[kMaxStateNames];

uint64_t bit_of(const zu_event *e) {
    int32_t bit = e->mid < 0 || e->mid > kSharedModelBit ? kSharedModelBit : e->mid;
    if (e->type == kSaturationType) bit = kSaturationBit;
    return (uint64_t)1 << bit;
}

// The state of the event name at index after record e under it.
void report_state(int32_t index, const zu_event *e) {
    if (index < 0 || index >= app_build.event_name_count || index >= kMaxStateNames) return;
    uint64_t &open = open_detections[index];
    if (e->end == 0) {
        open |= bit_of(e);
        tsdk_event_state(app_build.event_names[index], 1);
    } else {
        open &= ~bit_of(e);
        if (open == 0) tsdk_event_state(app_build.event_names[index], 0);
    }
}

// MIN_DETECTION of the build's soundpack i (ms) as the engine loaded it; 0 when
// it is not loaded.
uint32_t soundpack_min_detection(int32_t i) {
    const int32_t ms = zu_get_soundpack_min_detection(engine_instance, AppContext.spids[i]);
    return ms > 0 ? (uint32_t)ms : 0;
}

// Every record, START and END, also goes out as one JSON message: to the web
// page's detection feed and, through the SDK, to a message broker when one is
// set up. Neither waits; the camera event payloads are not affected.
void publish_record(const zu_event *e) {
    const int32_t index = event_name_index(e);
    detection_report r;
    r.end = e->end;
    r.saturation = e->type == kSaturationType;
    r.program = app_build.app_name;
    r.event_name = index >= 0 && index < app_build.event_name_count ? app_build.event_names[index] : nullptr;
    r.soundpack = e->sp_name;
    r.model = e->model_name;
    r.score = e->score;
    r.threshold = e->threshold;
    r.audio_ms = e->time_ms;
    char json[DETECTION_JSON_BYTES];
    const size_t n = Detection_Feed_Publish(&r, json, sizeof json);
    if (n != 0) tsdk_event_json(json, n);
    // A clip is named by the feed's run and the START record's number: a record
    // that could not be published has none, and keeps no clip.
    if (n != 0)
        Event_Clips_Record(e->end != 0, r.saturation, e->spid, e->mid, e->time_ms, Detection_Feed_Run(),
                           Detection_Feed_Last_Seq(), r.event_name);
}

}  // namespace

void Describe_ZU_Events(void) {
    memset(open_detections, 0, sizeof open_detections);
    // Names are selected by spid in the demo build (one soundpack each) and by
    // mid in the others (every model of the one soundpack).
    uint32_t min_detection[APP_MAX_SOUNDPACKS] = {};
    for (int32_t i = 0; i < AppContext.num_soundpacks && i < APP_MAX_SOUNDPACKS; i++)
        min_detection[i] = soundpack_min_detection(i);
    tsdk_event_kind kinds[kMaxStateNames];
    int32_t count = 0;
    for (int32_t i = 0; i < app_build.event_name_count && i < kMaxStateNames; i++) {
        const int32_t soundpack = app_build.event_key == APP_EVENT_KEY_SPID ? i : 0;
        kinds[count].name = app_build.event_names[i];
        kinds[count].min_detection_ms = soundpack < APP_MAX_SOUNDPACKS ? min_detection[soundpack] : 0;
        count++;
    }
    tsdk_event_names(kinds, (size_t)count);
}

void App_Format_UTC_Now(char *out, size_t size) {
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(out, size, "%m/%d/%Y %H:%M:%S", &tm);
}

int fillAppXmlData(char *payload, int32_t index) {
    if (index < 0 || index >= app_build.event_name_count) {
        payload[0] = '\0';
        return 0;
    }
    snprintf(payload, APP_PAYLOAD_SIZE, kPayloadTemplate, app_build.event_names[index],
             app_build.app_name);
    return 1;
}

void Report_ZU_Events(char *payload, const zu_event *events, uint32_t count) {
    for (uint32_t i = 0; i < count; i++) {
        const zu_event *e = &events[i];
        char when[64];
        App_Format_UTC_Now(when, sizeof when);
        tsdk_log(APP_PREFIX "%s : %llu,%s,%s sp_name = %s last_score = %f score = %f  mid = %d spid = %d type = %s\n",
                 when, (unsigned long long)e->time_ms, name_or_dash(e->model_name),
                 e->end == 0 ? "START" : "END", name_or_dash(e->sp_name),
                 (double)fix16_value(e->last_score), (double)fix16_value(e->score), (int)e->mid,
                 (int)e->spid, e->type == kSaturationType ? "SATURATION" : "DETECTION");
        if (AppContext.enable_saturation == 1 && e->type == kSaturationType) {
            tsdk_log(APP_PREFIX "Audio Saturated ......  Might trigger as gunshot\n");
            send_payload(payload, kSaturationNameIndex);
        }
        // An END record raises no camera event.
        if (e->end == 0) send_payload(payload, event_name_index(e));
        publish_record(e);
        // The names' states on the broker follow the camera events: the
        // saturation name from a saturation START to its END, the record's own
        // name from its START to its END.
        if (AppContext.enable_saturation == 1 && e->type == kSaturationType) report_state(kSaturationNameIndex, e);
        report_state(event_name_index(e), e);
    }
}
