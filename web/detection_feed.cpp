/* Detection feed of the web service (see detection_feed.h). */
#include "detection_feed.h"

#include <cJSON.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "audio_level_service.h"

/* Longest message: the fixed text (keys, quotes, "detection", "start", the
 * date) is under 200 bytes; four names of at most DETECTION_NAME_MAX printable
 * ASCII bytes, each at most doubled by escaping (\" and \\); three 64-bit
 * integers of at most 20 digits and three numbers of at most 24 characters. */
static_assert(200 + 4 * 2 * DETECTION_NAME_MAX + 3 * 20 + 3 * 24 < DETECTION_JSON_BYTES,
              "a message always fits DETECTION_JSON_BYTES");
static_assert((DETECTION_INBOX & (DETECTION_INBOX - 1)) == 0, "inbox indexes wrap by masking");
static_assert(DETECTION_REPLAY <= DETECTION_HISTORY, "the replay comes from the history");

/* Kernel send buffer asked for each events connection (bytes; Linux doubles
 * it and no longer grows it). A client that stops reading then holds at most
 * this much in the kernel, some two hundred messages, instead of the megabytes
 * autotuning may allow; the rest of its backlog stays in the bounded queue,
 * where it is counted. */
static constexpr int EVENTS_SNDBUF_BYTES = 32768;

namespace {

struct feed_message {
    uint32_t length;
    char text[DETECTION_JSON_BYTES];
};

/* Inbox: written by the main thread only, read by the service thread only.
 * inbox_head counts messages put in, inbox_tail messages taken out; slot
 * i & (DETECTION_INBOX - 1). The release store of a counter publishes the slot
 * it covers. */
feed_message inbox[DETECTION_INBOX];
std::atomic<uint32_t> inbox_head{0};
std::atomic<uint32_t> inbox_tail{0};
/* Written by the main thread only (a load and a store, no read-modify-write):
 * 32-bit counters, whose loads and stores are single instructions on every
 * target, ARMv5 included, where no wider or read-modify-write atomic is free of
 * locks or kernel helpers. The service thread takes differences modulo 2^32. */
std::atomic<uint32_t> inbox_dropped{0};

/* Main thread (publisher) only. */
uint64_t run_id;
uint64_t next_seq = 1;
uint64_t last_seq; /* of the last record published; 0 before the first */

/* Service thread only. Message m (0-based) of the history is in slot
 * m % DETECTION_HISTORY; history_count messages were stored so far. */
feed_message history[DETECTION_HISTORY];
uint64_t history_count;
uint32_t inbox_dropped_told;

/* A name as sent: printable ASCII only (anything else becomes '?', so the text
 * is valid UTF-8 whatever the soundpack carried), at most DETECTION_NAME_MAX
 * bytes. */
void clean_name(const char *name, char out[DETECTION_NAME_MAX + 1]) {
    size_t n = 0;
    for (; name[n] && n < DETECTION_NAME_MAX; n++) {
        const unsigned char c = (unsigned char)name[n];
        out[n] = (c >= 0x20 && c < 0x7F) ? (char)c : '?';
    }
    out[n] = '\0';
}

bool add_name(cJSON *obj, const char *key, const char *name) {
    if (!name) return cJSON_AddNullToObject(obj, key) != nullptr;
    char clean[DETECTION_NAME_MAX + 1];
    clean_name(name, clean);
    return cJSON_AddStringToObject(obj, key, clean) != nullptr;
}

/* A 16.16 quantity (held in 64 bits) as a number rounded to 0.001; a value
 * that rounds to nothing is 0, not -0. */
bool add_thousandths(cJSON *obj, const char *key, int64_t value) {
    const double rounded = std::round((double)value * 1000.0 / 65536.0) / 1000.0;
    return cJSON_AddNumberToObject(obj, key, rounded + 0.0) != nullptr;
}

bool is_marker(int32_t value) {
    return value == INT32_MAX || value == INT32_MIN;
}

/* 16.16 score units to a number rounded to 0.001, or null for the markers. */
bool add_score(cJSON *obj, const char *key, int32_t value) {
    if (is_marker(value)) return cJSON_AddNullToObject(obj, key) != nullptr;
    return add_thousandths(obj, key, value);
}

/* threshold - score (both 16.16), or null when either is a marker. The
 * difference is taken in 64 bits: it spans up to 2^33. */
bool add_margin(cJSON *obj, int32_t threshold, int32_t score) {
    if (is_marker(threshold) || is_marker(score)) return cJSON_AddNullToObject(obj, "margin") != nullptr;
    return add_thousandths(obj, "margin", (int64_t)threshold - (int64_t)score);
}

/* Integers up to 2^53 print exactly through cJSON's double. */
bool add_count(cJSON *obj, const char *key, uint64_t value) {
    return cJSON_AddNumberToObject(obj, key, (double)value) != nullptr;
}

void format_utc(int64_t wall_ms, char *out, size_t size) {
    const time_t seconds = (time_t)(wall_ms / 1000);
    struct tm tm;
    gmtime_r(&seconds, &tm);
    char day[32];
    strftime(day, sizeof day, "%Y-%m-%dT%H:%M:%S", &tm);
    snprintf(out, size, "%s.%03dZ", day, (int)(wall_ms % 1000));
}

int64_t wall_clock_ms(void) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (int64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

void store_in_history(const char *text, uint32_t length) {
    feed_message &slot = history[history_count % DETECTION_HISTORY];
    memcpy(slot.text, text, length);
    slot.length = length;
    history_count++;
}

/* {"type":"dropped","count":N}: N messages this client (or every client, when
 * the inbox overflowed) will never see. */
uint32_t format_dropped(uint64_t count, char *out, size_t size) {
    const int n = snprintf(out, size, "{\"type\":\"dropped\",\"count\":%llu}",
                           (unsigned long long)count);
    return n > 0 && (size_t)n < size ? (uint32_t)n : 0;
}

bool stop_requested(void) {
    return force_exit_webserver.load(std::memory_order_relaxed) != 0;
}

/* Main thread: copies a message of n bytes into the inbox, or counts it dropped
 * when the inbox is full. */
void queue_message(const char *json, size_t n) {
    const uint32_t head = inbox_head.load(std::memory_order_relaxed);
    const uint32_t tail = inbox_tail.load(std::memory_order_acquire);
    if (head - tail >= DETECTION_INBOX) {
        inbox_dropped.store(inbox_dropped.load(std::memory_order_relaxed) + 1,
                            std::memory_order_relaxed);
        return;
    }
    feed_message &slot = inbox[head & (DETECTION_INBOX - 1)];
    memcpy(slot.text, json, n);
    slot.length = (uint32_t)n;
    inbox_head.store(head + 1, std::memory_order_release);
}

// Prints obj (when built) into json as one line and deletes it; the length, or
// 0 with json empty when it was not built or does not fit.
size_t print_message(cJSON *obj, bool built, char *json, size_t size) {
    const bool printed = built && cJSON_PrintPreallocated(obj, json, (int)size, false);
    cJSON_Delete(obj);
    if (!printed) {
        json[0] = '\0';
        return 0;
    }
    return strlen(json);
}

}  // namespace

size_t Detection_Feed_Format(const detection_report *r, uint64_t run, uint64_t seq,
                             int64_t wall_ms, char *json, size_t size) {
    if (size == 0) return 0;
    json[0] = '\0';
    char when[48];
    format_utc(wall_ms, when, sizeof when);
    cJSON *obj = cJSON_CreateObject();
    const bool built =
        obj && cJSON_AddStringToObject(obj, "type", "event") && add_count(obj, "run", run) &&
        add_count(obj, "seq", seq) && add_name(obj, "program", r->program) &&
        cJSON_AddStringToObject(obj, "state", r->end == 0 ? "start" : "end") &&
        cJSON_AddStringToObject(obj, "kind", r->saturation ? "saturation" : "detection") &&
        add_name(obj, "event", r->event_name) && add_name(obj, "soundpack", r->soundpack) &&
        add_name(obj, "model", r->model) && add_score(obj, "score", r->score) &&
        add_score(obj, "threshold", r->threshold) && add_margin(obj, r->threshold, r->score) &&
        add_count(obj, "audio_ms", r->audio_ms) &&
        cJSON_AddStringToObject(obj, "time", when);
    return print_message(obj, built, json, size);
}

size_t Detection_Feed_Publish(const detection_report *r, char *json, size_t size) {
    const int64_t now = wall_clock_ms();
    if (run_id == 0) run_id = (uint64_t)now;
    const size_t n = Detection_Feed_Format(r, run_id, next_seq, now, json, size);
    if (n == 0 || n >= DETECTION_JSON_BYTES) return 0;
    last_seq = next_seq;
    next_seq++;
    queue_message(json, n);
    return n;
}

size_t Detection_Feed_Format_Clip(uint64_t run, uint64_t seq, const char *clip,
                                  uint32_t duration_ms, uint32_t start_ms, int64_t wall_ms,
                                  char *json, size_t size) {
    if (size == 0) return 0;
    json[0] = '\0';
    char when[48];
    format_utc(wall_ms, when, sizeof when);
    cJSON *obj = cJSON_CreateObject();
    const bool built = obj && cJSON_AddStringToObject(obj, "type", "clip") &&
                       add_count(obj, "run", run) && add_count(obj, "seq", seq) &&
                       add_name(obj, "clip", clip) && add_count(obj, "duration_ms", duration_ms) &&
                       add_count(obj, "start_ms", start_ms) &&
                       cJSON_AddStringToObject(obj, "time", when);
    return print_message(obj, built, json, size);
}

size_t Detection_Feed_Publish_Clip(uint64_t run, uint64_t seq, const char *clip,
                                   uint32_t duration_ms, uint32_t start_ms, char *json,
                                   size_t size) {
    const size_t n =
        Detection_Feed_Format_Clip(run, seq, clip, duration_ms, start_ms, wall_clock_ms(), json, size);
    if (n == 0 || n >= DETECTION_JSON_BYTES) return 0;
    queue_message(json, n);
    return n;
}

uint64_t Detection_Feed_Run(void) {
    return run_id;
}

uint64_t Detection_Feed_Last_Seq(void) {
    return last_seq;
}

uint64_t Detection_Feed_Inbox_Dropped(void) {
    return inbox_dropped.load(std::memory_order_relaxed);
}

uint32_t Detection_Feed_Inbox_Waiting(void) {
    return inbox_head.load(std::memory_order_acquire) - inbox_tail.load(std::memory_order_acquire);
}

void Detection_Feed_Service(lws_context *context, const lws_protocols *protocol) {
    const uint64_t stored_before = history_count;

    const uint32_t dropped = inbox_dropped.load(std::memory_order_relaxed);
    if (dropped != inbox_dropped_told) {
        char text[64];
        const uint32_t n = format_dropped((uint32_t)(dropped - inbox_dropped_told), text, sizeof text);
        if (n) store_in_history(text, n);
        inbox_dropped_told = dropped;
    }

    uint32_t tail = inbox_tail.load(std::memory_order_relaxed);
    const uint32_t head = inbox_head.load(std::memory_order_acquire);
    for (; tail != head; tail++) {
        const feed_message &slot = inbox[tail & (DETECTION_INBOX - 1)];
        store_in_history(slot.text, slot.length);
    }
    inbox_tail.store(tail, std::memory_order_release);

    if (history_count != stored_before && context)
        lws_callback_on_writable_all_protocol(context, protocol);
}

void Detection_Feed_Reset_History(void) {
    /* Messages still in the inbox are kept: they are newer than the history. */
    history_count = 0;
    inbox_dropped_told = inbox_dropped.load(std::memory_order_relaxed);
}

/* Messages written to one client in one writable callback at most, so that a
 * client with a long queue does not hold the others back. */
static constexpr int WRITES_PER_CALLBACK = 16;

/* Writes this client's next messages: first a notice of what it lost, then the
 * history in order, while the connection takes more without buffering (a write
 * only after lws_send_pipe_choked said the socket is free, so no write ever
 * meets a partly sent one). Asks for another writable callback while messages
 * remain. */
static int write_pending(struct lws *wsi, detection_client *client) {
    unsigned char buffer[LWS_PRE + DETECTION_JSON_BYTES];
    char *text = reinterpret_cast<char *>(buffer + LWS_PRE);
    for (int i = 0; i < WRITES_PER_CALLBACK; i++) {
        const uint64_t oldest =
            history_count > DETECTION_HISTORY ? history_count - DETECTION_HISTORY : 0;
        if (client->next < oldest) {
            client->dropped += oldest - client->next;
            client->next = oldest;
        }
        if (client->dropped == 0 && client->next >= history_count) return 0;
        if (i > 0 && lws_send_pipe_choked(wsi)) break;
        uint32_t n;
        if (client->dropped) {
            n = format_dropped(client->dropped, text, DETECTION_JSON_BYTES);
            client->dropped = 0;
        } else {
            const feed_message &m = history[client->next % DETECTION_HISTORY];
            memcpy(text, m.text, m.length);
            n = m.length;
            client->next++;
        }
        if (n == 0) continue;
        const int written = lws_write(wsi, buffer + LWS_PRE, n, LWS_WRITE_TEXT);
        if (written < (int)n) {
            lwsl_err("ERROR %d writing to events socket\n", (int)n);
            return -1;
        }
    }
    if (client->dropped || client->next < history_count) lws_callback_on_writable(wsi);
    return 0;
}

int callback_sonivale_events(struct lws *wsi, enum lws_callback_reasons reason, void *user,
                             void *in, size_t len) {
    (void)in;
    (void)len;
    detection_client *client = static_cast<detection_client *>(user);
    switch (reason) {
        case LWS_CALLBACK_ESTABLISHED: {
            if (stop_requested() || !client) return -1;
            const int fd = (int)lws_get_socket_fd(wsi);
            if (fd >= 0)
                setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &EVENTS_SNDBUF_BYTES, sizeof EVENTS_SNDBUF_BYTES);
            client->next = history_count > DETECTION_REPLAY ? history_count - DETECTION_REPLAY : 0;
            client->dropped = 0;
            if (client->next < history_count) lws_callback_on_writable(wsi);
            return 0;
        }

        case LWS_CALLBACK_SERVER_WRITEABLE:
            if (stop_requested() || !client) return -1;
            return write_pending(wsi, client);

        default:
            /* Messages from the browser change nothing. */
            return 0;
    }
}
