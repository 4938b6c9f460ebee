// Camera events over MQTT (see tsdk_mqtt.h).
//
// Outbox: a ring of fixed slots under `lock`. The producer (the application's
// main thread) copies a message in and signals; the sender thread takes the
// oldest one out and hands it to libmosquitto, keeping a copy until the broker
// acknowledges it. Everything else (connection state, counters, the once-only
// log flags) lives under the same lock and is changed by libmosquitto's
// callbacks, which run on the network thread inside mosquitto_loop.
//
// The network thread owns the libmosquitto client: it alone runs its loop,
// connects it and replaces it with a fresh one after a TLS failure (libmosquitto
// keeps the TLS context, with the CA certificates it read, for the life of a
// client). The client is replaced, and used by the other threads, only under
// `lock`; libmosquitto's callbacks take `lock` too, and libmosquitto calls
// them holding none of the locks mosquitto_publish takes, so a publish under
// `lock` cannot deadlock with them. libmosquitto's log lines go through a lock
// of their own: it logs while holding its message lock.
#include "tsdk_mqtt.h"

#include <cJSON.h>
#include <errno.h>
#include <mosquitto.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "tsdk.h"

#define MQTT_PREFIX "[Tarvik:sonivale] MQTT: "

namespace {

constexpr int kDefaultPort = 1883;
constexpr int kDefaultTlsPort = 8883;
constexpr size_t kDefaultOutbox = 1000;
constexpr size_t kMaxOutbox = 100000;
// Messages handed to libmosquitto and not yet acknowledged: bounds what
// libmosquitto queues on its side, so that the outbox stays the one bound.
constexpr int kWindow = 16;
constexpr int kKeepaliveSeconds = 30;
// Reconnect back-off: 1 s, doubling up to this (seconds).
constexpr unsigned kBackoffMaxSeconds = 32;
// How long tsdk_mqtt_stop waits for the outbox to go out, then for "offline"
// and the disconnection to go out, then for the network thread to end.
constexpr int kStopFlushMs = 2000;
constexpr int kStopCloseMs = 2000;
constexpr int kStopJoinMs = 2000;
// libmosquitto error lines remembered, so that each is logged once an outage
// (a failed handshake gives several, repeated at every attempt).
constexpr int kRememberedErrors = 4;
constexpr char kOnline[] = "online";
constexpr char kOffline[] = "offline";
constexpr char kStateOn[] = "ON";
constexpr char kStateOff[] = "OFF";
// Longest topic prefix and discovery prefix (bytes).
constexpr size_t kPrefixMax = 256;
// Event names in a discovery table, and the longest name (bytes).
constexpr size_t kMaxKinds = 32;
constexpr size_t kNameMax = 63;

// What an outbox slot holds: an event message for the event topic, or a state
// of an event name, whose slot text is then the state topic.
enum message_kind : uint8_t { kEventMessage, kStateOnMessage, kStateOffMessage };

struct outbox_slot {
    uint32_t length;  // bytes of text (without the terminator of a state topic)
    message_kind kind;
    char text[TSDK_MQTT_MESSAGE_MAX];
};

// One event name of the discovery table.
struct described_kind {
    char name[kNameMax + 1];
    char state_topic[kPrefixMax + 8 + kNameMax + 1];  // PREFIX/state/OBJ
    char config_topic[kPrefixMax + 15 + kPrefixMax + 1 + kNameMax + 8];  // D/binary_sensor/NODE/OBJ/config
    char *config;  // JSON, malloc'ed
};
static_assert(sizeof(described_kind::state_topic) < TSDK_MQTT_MESSAGE_MAX, "a state topic fits an outbox slot");

// A message handed to libmosquitto and not yet acknowledged.
struct flight {
    int mid;
    outbox_slot message;
};

struct mqtt_client {
    mosquitto *mosq = nullptr;  // replaced by the network thread only, under lock
    pthread_t sender{};
    pthread_t network{};

    char host[256] = "";
    int port = 0;
    bool tls = false;
    char id[64] = "";
    char topic_event[320] = "";
    char topic_availability[320] = "";
    char topic_prefix[kPrefixMax + 1] = "";
    // Discovery: the hub's prefix ("" none), this device's node id, and what
    // the device is called.
    char discovery[kPrefixMax + 1] = "";
    char node_id[kPrefixMax + 1] = "";
    char program[128] = "";
    char vendor[128] = "";
    // Settings a fresh client is configured from (null: not set).
    const char *user = nullptr;
    const char *password_file = nullptr;
    const char *ca_file = nullptr;

    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t wake = PTHREAD_COND_INITIALIZER;  // sender, network thread's back-off, stop
    outbox_slot *slots = nullptr;
    size_t capacity = 0;
    size_t head = 0;   // oldest message
    size_t count = 0;  // messages in the outbox
    bool connected = false;
    bool stopping = false;     // no more attempts; the sender ends
    bool closing = false;      // "offline" and the disconnection are queued: the network thread ends
    bool network_done = false;  // the network thread has ended
    flight flights[kWindow];   // oldest first
    int in_flight = 0;         // entries of flights
    int availability_mid = -1;  // the "online" message, not counted as an event
    uint64_t queued = 0, dropped = 0, acknowledged = 0;
    described_kind *kinds = nullptr;  // the discovery table, replaced under lock
    size_t kind_count = 0;
    uint64_t dropped_told = 0;     // drops already counted in the log
    bool drop_started_logged = false;
    bool loss_logged = false;      // "lost" said for the current outage
    int refusal_logged = -1;       // CONNACK code last logged; -1 none
    int failure_logged = 0;        // connection failure (libmosquitto code) last logged; 0 none

    pthread_mutex_t log_lock = PTHREAD_MUTEX_INITIALIZER;
    // libmosquitto's error lines logged this outage, under log_lock.
    char library_errors[kRememberedErrors][160] = {};
    int library_errors_next = 0;
};

mqtt_client client;
bool active = false;  // set up by tsdk_mqtt_start; read by the producer
// A network thread that tsdk_mqtt_stop left to end by itself still uses client.
bool abandoned = false;

// Reads the first line of path into out. False (errno kept) when unreadable.
bool read_first_line(const char *path, char *out, size_t size) {
    FILE *f = fopen(path, "r");
    if (!f) return false;
    const bool got = fgets(out, (int)size, f) != nullptr;
    fclose(f);
    if (!got) {
        out[0] = '\0';
        return true;  // an empty file: an empty password
    }
    out[strcspn(out, "\r\n")] = '\0';
    return true;
}

// mqtt://HOST[:PORT] or mqtts://HOST[:PORT], HOST possibly a bracketed IPv6
// address, with an optional final '/'.
bool parse_url(const char *url, mqtt_client *c) {
    const char *rest;
    if (strncmp(url, "mqtt://", 7) == 0) {
        rest = url + 7;
        c->tls = false;
    } else if (strncmp(url, "mqtts://", 8) == 0) {
        rest = url + 8;
        c->tls = true;
    } else {
        return false;
    }
    const char *host_end;
    const char *after;
    if (*rest == '[') {
        host_end = strchr(rest, ']');
        if (!host_end) return false;
        rest++;
        after = host_end + 1;
    } else {
        host_end = rest + strcspn(rest, ":/");
        after = host_end;
    }
    const size_t host_len = (size_t)(host_end - rest);
    if (host_len == 0 || host_len >= sizeof c->host) return false;
    memcpy(c->host, rest, host_len);
    c->host[host_len] = '\0';
    c->port = c->tls ? kDefaultTlsPort : kDefaultPort;
    if (*after == ':') {
        char *end = nullptr;
        errno = 0;
        const long port = strtol(after + 1, &end, 10);
        if (errno || end == after + 1 || port < 1 || port > 65535) return false;
        c->port = (int)port;
        after = end;
    }
    return *after == '\0' || (after[0] == '/' && after[1] == '\0');
}

bool parse_outbox(size_t *out) {
    const char *v = getenv("TSDK_MQTT_OUTBOX");
    if (!v || !*v) {
        *out = kDefaultOutbox;
        return true;
    }
    char *end = nullptr;
    errno = 0;
    const unsigned long long x = strtoull(v, &end, 10);
    if (errno || *end || v[0] == '-' || x < 1 || x > kMaxOutbox) return false;
    *out = (size_t)x;
    return true;
}

const char *refusal_text(int rc) {
    return rc == 5 ? "not authorised (user name or password)" : mosquitto_connack_string(rc);
}

// Every character outside [A-Za-z0-9_-] made '_': a valid id and topic level.
void id_of(const char *text, char *out, size_t size) {
    size_t n = 0;
    for (; text[n] && n + 1 < size; n++) {
        const char c = text[n];
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-';
        out[n] = plain ? c : '_';
    }
    out[n] = '\0';
}

// The retained discovery configurations of the table, QoS 1, not counted as
// events. Under client.lock.
void publish_configs(mosquitto *mosq) {
    for (size_t i = 0; i < client.kind_count; i++) {
        const described_kind &k = client.kinds[i];
        const int rc =
            mosquitto_publish(mosq, nullptr, k.config_topic, (int)strlen(k.config), k.config, 1, true);
        if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) {
            tsdk_errlog(MQTT_PREFIX "cannot publish the discovery configuration of %s: %s\n", k.name,
                        mosquitto_strerror(rc));
        }
    }
}

// Puts a message at the back of the outbox, dropping the oldest when it is
// full. Under client.lock.
void enqueue(message_kind kind, const char *text, size_t length) {
    if (client.count == client.capacity) {
        client.head = (client.head + 1) % client.capacity;
        client.count--;
        client.dropped++;
    }
    outbox_slot &slot = client.slots[(client.head + client.count) % client.capacity];
    memcpy(slot.text, text, length);
    if (length < sizeof slot.text) slot.text[length] = '\0';
    slot.length = (uint32_t)length;
    slot.kind = kind;
    client.count++;
    client.queued++;
    pthread_cond_broadcast(&client.wake);
}

void free_kinds(described_kind *kinds, size_t count) {
    if (!kinds) return;
    for (size_t i = 0; i < count; i++) free(kinds[i].config);
    free(kinds);
}

// The discovery configuration of one event name (see tsdk_mqtt.h), malloc'ed;
// null when memory runs short.
char *config_of(const char *name, const char *object_id, const char *state_topic, uint32_t min_detection_ms) {
    char unique_id[sizeof client.node_id + 1 + kNameMax + 1];
    snprintf(unique_id, sizeof unique_id, "%s_%s", client.node_id, object_id);
    cJSON *o = cJSON_CreateObject();
    cJSON *device = cJSON_CreateObject();
    cJSON *ids = cJSON_CreateArray();
    bool ok = o && device && ids && cJSON_AddStringToObject(o, "name", name) &&
              cJSON_AddStringToObject(o, "unique_id", unique_id) &&
              cJSON_AddStringToObject(o, "device_class", "sound") &&
              cJSON_AddStringToObject(o, "state_topic", state_topic) &&
              cJSON_AddStringToObject(o, "payload_on", kStateOn) &&
              cJSON_AddStringToObject(o, "payload_off", kStateOff) &&
              cJSON_AddStringToObject(o, "availability_topic", client.topic_availability) &&
              cJSON_AddStringToObject(o, "payload_available", kOnline) &&
              cJSON_AddStringToObject(o, "payload_not_available", kOffline) &&
              cJSON_AddNumberToObject(o, "qos", 1);
    // The hub takes whole seconds; a shorter minimum detection still needs one.
    if (ok && min_detection_ms > 0) {
        ok = cJSON_AddNumberToObject(o, "off_delay", (double)(((uint64_t)min_detection_ms + 999u) / 1000u)) != nullptr;
    }
    cJSON *id = ok ? cJSON_CreateString(client.node_id) : nullptr;
    ok = ok && id && cJSON_AddItemToArray(ids, id);
    if (!ok) cJSON_Delete(id);
    ok = ok && cJSON_AddItemToObject(device, "identifiers", ids);
    if (!ok) cJSON_Delete(ids);
    ok = ok && cJSON_AddStringToObject(device, "name", client.program) &&
         cJSON_AddStringToObject(device, "model", client.program) &&
         cJSON_AddStringToObject(device, "manufacturer", client.vendor) &&
         cJSON_AddItemToObject(o, "device", device);
    if (!ok) cJSON_Delete(device);
    char *text = ok ? cJSON_PrintUnformatted(o) : nullptr;
    cJSON_Delete(o);
    return text;
}

// --- libmosquitto callbacks (its thread) ------------------------------------

void on_connect(mosquitto *mosq, void *, int rc) {
    if (rc != 0) {
        // Refused (wrong password, ...). libmosquitto retries with back-off; the
        // reason is logged once, not at every attempt.
        pthread_mutex_lock(&client.lock);
        const bool tell = client.refusal_logged != rc;
        client.refusal_logged = rc;
        pthread_mutex_unlock(&client.lock);
        if (tell) {
            tsdk_errlog(MQTT_PREFIX "broker %s:%d refused the connection: %s; retrying with back-off\n",
                        client.host, client.port, refusal_text(rc));
        }
        return;
    }
    pthread_mutex_lock(&client.log_lock);
    memset(client.library_errors, 0, sizeof client.library_errors);
    pthread_mutex_unlock(&client.log_lock);
    pthread_mutex_lock(&client.lock);
    // The discovery configurations before "online", so that a hub knows the
    // sensors when they come online; in the hold of the lock that marks the
    // connection up, so that a table tsdk_event_names sets meanwhile goes out
    // either here or there.
    publish_configs(mosq);
    int mid = -1;
    mosquitto_publish(mosq, &mid, client.topic_availability, (int)strlen(kOnline), kOnline, 1, true);
    client.availability_mid = mid;
    client.connected = true;
    // The messages in flight stay recorded: libmosquitto sends them again by
    // itself, and their acknowledgements release them.
    client.refusal_logged = -1;
    client.failure_logged = 0;
    client.loss_logged = false;
    client.drop_started_logged = false;
    const uint64_t lost = client.dropped - client.dropped_told;
    client.dropped_told = client.dropped;
    const size_t waiting = client.count;
    pthread_cond_broadcast(&client.wake);
    pthread_mutex_unlock(&client.lock);
    tsdk_log(MQTT_PREFIX "connected to %s:%d, %zu events waiting\n", client.host, client.port, waiting);
    if (lost) {
        tsdk_errlog(MQTT_PREFIX "%llu events dropped from the full outbox while the broker could not take them\n",
                 (unsigned long long)lost);
    }
}

void on_disconnect(mosquitto *, void *, int rc) {
    pthread_mutex_lock(&client.lock);
    const bool was = client.connected;
    client.connected = false;
    const bool tell = rc != 0 && was && !client.loss_logged && !client.stopping;
    if (tell) client.loss_logged = true;
    pthread_cond_broadcast(&client.wake);
    pthread_mutex_unlock(&client.lock);
    if (tell) {
        tsdk_errlog(MQTT_PREFIX "connection to %s:%d lost (%s); events wait in the outbox, retrying with back-off\n",
                    client.host, client.port, mosquitto_strerror(rc));
    }
}

// libmosquitto's own error lines (a TLS handshake that fails, for one, never
// reaches on_connect): each distinct line once until a connection succeeds.
// libmosquitto may log while holding its message lock, which a publish under
// client.lock waits for: this takes only log_lock.
void on_library_log(mosquitto *, void *, int level, const char *text) {
    if (!(level & MOSQ_LOG_ERR) || !text) return;
    pthread_mutex_lock(&client.log_lock);
    bool tell = true;
    for (const char *seen : client.library_errors) {
        if (strncmp(seen, text, sizeof client.library_errors[0] - 1) == 0) tell = false;
    }
    if (tell) {
        char *slot = client.library_errors[client.library_errors_next];
        snprintf(slot, sizeof client.library_errors[0], "%s", text);
        client.library_errors_next = (client.library_errors_next + 1) % kRememberedErrors;
    }
    pthread_mutex_unlock(&client.log_lock);
    if (tell) tsdk_errlog(MQTT_PREFIX "%s:%d: %s\n", client.host, client.port, text);
}

void on_publish(mosquitto *, void *, int mid) {
    pthread_mutex_lock(&client.lock);
    if (mid == client.availability_mid) {
        client.availability_mid = -1;
    } else {
        // The sender records a message's mid before this can run (it publishes
        // under the lock); a mid not found is not an event ("offline", say).
        for (int i = 0; i < client.in_flight; i++) {
            if (client.flights[i].mid != mid) continue;
            memmove(&client.flights[i], &client.flights[i + 1],
                    (size_t)(client.in_flight - i - 1) * sizeof(flight));
            client.in_flight--;
            client.acknowledged++;
            break;
        }
    }
    pthread_cond_broadcast(&client.wake);
    pthread_mutex_unlock(&client.lock);
}

// Puts back at the front of the outbox, in their order, the messages a client
// held unacknowledged when it is replaced; a message older than a full outbox
// is the one to drop. Under client.lock.
void requeue_flights(void) {
    for (int i = client.in_flight - 1; i >= 0; i--) {
        if (client.count == client.capacity) {
            client.dropped++;
            continue;
        }
        client.head = (client.head + client.capacity - 1) % client.capacity;
        client.slots[client.head] = client.flights[i].message;
        client.count++;
    }
    client.in_flight = 0;
}

// --- Sender thread -----------------------------------------------------------

void *sender_main(void *) {
    outbox_slot message;
    pthread_mutex_lock(&client.lock);
    for (;;) {
        if (client.dropped != client.dropped_told && !client.drop_started_logged) {
            client.drop_started_logged = true;
            const size_t capacity = client.capacity;
            pthread_mutex_unlock(&client.lock);
            tsdk_errlog(MQTT_PREFIX "outbox full (%zu events): dropping the oldest until the broker takes them\n",
                        capacity);
            pthread_mutex_lock(&client.lock);
            continue;
        }
        const bool can_send = client.connected && client.count > 0 && client.in_flight < kWindow;
        if (!can_send) {
            if (client.stopping) break;
            pthread_cond_wait(&client.wake, &client.lock);
            continue;
        }
        message = client.slots[client.head];
        client.head = (client.head + 1) % client.capacity;
        client.count--;
        // Under the lock: the network thread does not replace the client
        // meanwhile, and the acknowledgement finds the mid recorded. With the
        // client in threaded mode this only queues the message.
        int mid = -1;
        int rc;
        if (message.kind == kEventMessage) {
            rc = mosquitto_publish(client.mosq, &mid, client.topic_event, (int)message.length, message.text, 1,
                                   false);
        } else {
            const char *state = message.kind == kStateOnMessage ? kStateOn : kStateOff;
            rc = mosquitto_publish(client.mosq, &mid, message.text, (int)strlen(state), state, 1, true);
        }
        if (rc == MOSQ_ERR_SUCCESS) {
            client.flights[client.in_flight].mid = mid;
            client.flights[client.in_flight].message = message;
            client.in_flight++;
        } else {
            if (rc == MOSQ_ERR_NO_CONN) {
                // Lost in the meantime: the message goes back to the front (the
                // lock was held throughout, so its slot is still free).
                client.connected = false;
                client.head = (client.head + client.capacity - 1) % client.capacity;
                client.slots[client.head] = message;
                client.count++;
            } else {
                client.dropped++;
                pthread_mutex_unlock(&client.lock);
                tsdk_errlog(MQTT_PREFIX "cannot publish an event: %s\n", mosquitto_strerror(rc));
                pthread_mutex_lock(&client.lock);
            }
        }
        pthread_cond_broadcast(&client.wake);
    }
    pthread_mutex_unlock(&client.lock);
    return nullptr;
}

void release_client(void) {
    if (client.mosq) mosquitto_destroy(client.mosq);
    client.mosq = nullptr;
    free(client.slots);
    client.slots = nullptr;
    free((void *)client.user);
    free((void *)client.password_file);
    free((void *)client.ca_file);
    client.user = client.password_file = client.ca_file = nullptr;
    free_kinds(client.kinds, client.kind_count);
    client.kinds = nullptr;
    client.kind_count = 0;
    mosquitto_lib_cleanup();
}

// Sets a new client up from the settings. False when a setting cannot be
// applied; the reason is logged when tell is set.
bool configure(mosquitto *mosq, bool tell) {
    const char *user = client.user, *password_file = client.password_file, *ca_file = client.ca_file;
    char password[256] = "";
    if (password_file && !read_first_line(password_file, password, sizeof password)) {
        if (tell) tsdk_errlog(MQTT_PREFIX "cannot read TSDK_MQTT_PASSWORD_FILE %s: %s\n", password_file, strerror(errno));
        return false;
    }
    if (user) {
        const int rc = mosquitto_username_pw_set(mosq, user, password_file ? password : nullptr);
        memset(password, 0, sizeof password);
        if (rc != MOSQ_ERR_SUCCESS) {
            if (tell) tsdk_errlog(MQTT_PREFIX "cannot set the user name: %s\n", mosquitto_strerror(rc));
            return false;
        }
    }
    if (client.tls) {
        // libmosquitto reads the certificates when it first connects, and keeps
        // them for the life of the client.
        const int rc = mosquitto_tls_set(mosq, ca_file, ca_file ? nullptr : "/etc/ssl/certs", nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            if (tell) {
                tsdk_errlog(MQTT_PREFIX "cannot set up TLS with %s: %s\n", ca_file ? ca_file : "/etc/ssl/certs",
                            mosquitto_strerror(rc));
            }
            return false;
        }
    }
    // Threaded: a publish from the sender thread only queues; the network
    // thread does all the writing.
    int rc = mosquitto_threaded_set(mosq, true);
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_will_set(mosq, client.topic_availability, (int)strlen(kOffline), kOffline, 1, true);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        if (tell) tsdk_errlog(MQTT_PREFIX "cannot set up the client: %s\n", mosquitto_strerror(rc));
        return false;
    }
    mosquitto_connect_callback_set(mosq, on_connect);
    mosquitto_disconnect_callback_set(mosq, on_disconnect);
    mosquitto_publish_callback_set(mosq, on_publish);
    mosquitto_log_callback_set(mosq, on_library_log);
    return true;
}

// A client set up from the settings, or null (the reason logged when tell is set).
mosquitto *new_client(bool tell) {
    mosquitto *mosq = mosquitto_new(client.id, true, nullptr);
    if (!mosq) {
        if (tell) tsdk_errlog(MQTT_PREFIX "cannot create the client: %s\n", strerror(errno));
        return nullptr;
    }
    if (!configure(mosq, tell)) {
        mosquitto_destroy(mosq);
        return nullptr;
    }
    return mosq;
}

// --- Network thread ----------------------------------------------------------

// Failures that say nothing new: the broker cannot be reached, or went away
// (on_disconnect says so), or refused the connection (on_connect says so).
bool quiet_failure(int rc, int err) {
    return (rc == MOSQ_ERR_ERRNO && err != EPROTO) || rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST ||
           rc == MOSQ_ERR_KEEPALIVE || rc == MOSQ_ERR_CONN_REFUSED;
}

// A failed TLS handshake or certificate check: libmosquitto reports it as a TLS
// error, or as EPROTO from the socket layer, and would give up on it.
bool tls_failure(int rc, int err) {
    return rc == MOSQ_ERR_TLS || (rc == MOSQ_ERR_ERRNO && err == EPROTO);
}

// Logs a failed attempt, each kind once an outage.
void tell_failure(int rc, int err) {
    if (quiet_failure(rc, err)) return;
    pthread_mutex_lock(&client.lock);
    const bool tell = client.failure_logged != rc;
    client.failure_logged = rc;
    pthread_mutex_unlock(&client.lock);
    if (tell) {
        tsdk_errlog(MQTT_PREFIX "connection to %s:%d failed: %s; retrying with back-off\n", client.host, client.port,
                    rc == MOSQ_ERR_ERRNO ? strerror(err) : mosquitto_strerror(rc));
    }
}

// Replaces the client with a fresh one, which reads the certificates again.
// The messages the old one held unacknowledged go back to the outbox. When no
// fresh client can be set up (a CA file gone, say) the old one stays, for the
// next attempt; the reason is logged once an outage.
void renew_client(bool *renew_failure_told) {
    mosquitto *fresh = new_client(!*renew_failure_told);
    if (!fresh) {
        *renew_failure_told = true;
        return;
    }
    pthread_mutex_lock(&client.lock);
    mosquitto *old = client.mosq;
    client.mosq = fresh;
    requeue_flights();
    pthread_mutex_unlock(&client.lock);
    mosquitto_destroy(old);  // its loop runs on this thread only: nothing else uses it now
}

// Waits the back-off that follows the given number of failed attempts in a row
// (1 s doubling to kBackoffMaxSeconds), cut short by a stop. False on a stop.
bool back_off(unsigned failures) {
    unsigned seconds = 1;
    for (unsigned i = 0; i < failures && seconds < kBackoffMaxSeconds; i++) seconds *= 2;
    if (seconds > kBackoffMaxSeconds) seconds = kBackoffMaxSeconds;
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += seconds;
    pthread_mutex_lock(&client.lock);
    while (!client.stopping) {
        if (pthread_cond_timedwait(&client.wake, &client.lock, &until) == ETIMEDOUT) break;
    }
    const bool go_on = !client.stopping;
    pthread_mutex_unlock(&client.lock);
    return go_on;
}

// After tsdk_mqtt_stop queued "offline" and the disconnection on a live
// connection: lets them go out, for at most kStopCloseMs.
void finish_connection(void) {
    struct timespec until, now;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += kStopCloseMs / 1000;
    while (mosquitto_socket(client.mosq) >= 0) {
        if (mosquitto_loop(client.mosq, 100, 1) != MOSQ_ERR_SUCCESS) break;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > until.tv_sec || (now.tv_sec == until.tv_sec && now.tv_nsec >= until.tv_nsec)) break;
    }
}

// Connects, runs libmosquitto's loop while the connection lasts, and after any
// failure waits the back-off and tries again, until tsdk_mqtt_stop.
void *network_main(void *) {
    unsigned failures = 0;  // failed attempts since the last connection
    bool renew_failure_told = false;
    for (;;) {
        int rc = mosquitto_connect_async(client.mosq, client.host, client.port, kKeepaliveSeconds);
        int err = errno;
        bool closing = false, stopping = false;
        while (rc == MOSQ_ERR_SUCCESS) {
            pthread_mutex_lock(&client.lock);
            const bool up = client.connected;
            closing = client.closing;
            pthread_mutex_unlock(&client.lock);
            if (up) {
                failures = 0;
                renew_failure_told = false;
            }
            if (closing) {
                if (up) finish_connection();
                break;
            }
            // While connected, a stop wakes the loop by queueing "offline";
            // while a connection is being made it looks at the flags often.
            rc = mosquitto_loop(client.mosq, up ? kKeepaliveSeconds * 1000 : 250, 1);
            err = errno;
        }
        pthread_mutex_lock(&client.lock);
        closing = closing || client.closing;
        stopping = client.stopping;
        pthread_mutex_unlock(&client.lock);
        if (closing || stopping) break;
        tell_failure(rc, err);
        if (tls_failure(rc, err)) renew_client(&renew_failure_told);
        if (!back_off(failures)) break;
        failures++;
    }
    pthread_mutex_lock(&client.lock);
    client.network_done = true;
    pthread_cond_broadcast(&client.wake);
    pthread_mutex_unlock(&client.lock);
    return nullptr;
}

// A copy of a setting from the environment; null when unset or empty.
const char *setting(const char *name) {
    const char *v = getenv(name);
    return v && *v ? strdup(v) : nullptr;
}

}  // namespace

int tsdk_mqtt_start(const char *program, const char *vendor) {
    const char *url = getenv("TSDK_MQTT_URL");
    if (!url || !*url || active) return 0;
    if (abandoned) {
        // A network thread of an earlier start may still use the client.
        pthread_mutex_lock(&client.lock);
        const bool done = client.network_done;
        pthread_mutex_unlock(&client.lock);
        if (!done) {
            tsdk_errlog(MQTT_PREFIX "the previous network thread has not ended; no events to a broker\n");
            return -1;
        }
        release_client();
        abandoned = false;
    }
    if (!parse_url(url, &client)) {
        tsdk_errlog(MQTT_PREFIX "TSDK_MQTT_URL=%s: expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT]; no events to a broker\n",
                    url);
        return -1;
    }
    size_t capacity;
    if (!parse_outbox(&capacity)) {
        tsdk_errlog(MQTT_PREFIX "TSDK_MQTT_OUTBOX=%s: expected a count from 1 to %zu; no events to a broker\n",
                    getenv("TSDK_MQTT_OUTBOX"), kMaxOutbox);
        return -1;
    }
    const char *prefix = getenv("TSDK_MQTT_TOPIC");
    char default_prefix[kPrefixMax + 1];  // "sonivale/" and a program name of the build data
    if (!prefix || !*prefix) {
        snprintf(default_prefix, sizeof default_prefix, "sonivale/%s", program ? program : "sonivale");
        prefix = default_prefix;
    }
    if (strlen(prefix) > kPrefixMax || strpbrk(prefix, "#+")) {
        tsdk_errlog(MQTT_PREFIX "TSDK_MQTT_TOPIC=%s: expected a topic of at most 256 bytes without wildcards\n",
                    prefix);
        return -1;
    }
    const char *discovery = getenv("TSDK_MQTT_DISCOVERY");
    if (discovery && (strlen(discovery) > kPrefixMax || strpbrk(discovery, "#+"))) {
        tsdk_errlog(MQTT_PREFIX "TSDK_MQTT_DISCOVERY=%s: expected a topic prefix of at most %zu bytes without "
                                "wildcards\n",
                    discovery, kPrefixMax);
        return -1;
    }
    snprintf(client.discovery, sizeof client.discovery, "%s", discovery ? discovery : "");
    snprintf(client.topic_prefix, sizeof client.topic_prefix, "%s", prefix);
    id_of(prefix, client.node_id, sizeof client.node_id);
    snprintf(client.program, sizeof client.program, "%s", program ? program : "sonivale");
    snprintf(client.vendor, sizeof client.vendor, "%s", vendor ? vendor : "");
    snprintf(client.topic_event, sizeof client.topic_event, "%s/event", prefix);
    snprintf(client.topic_availability, sizeof client.topic_availability, "%s/availability", prefix);

    client.slots = (outbox_slot *)calloc(capacity, sizeof(outbox_slot));
    if (!client.slots) {
        tsdk_errlog(MQTT_PREFIX "no memory for an outbox of %zu events\n", capacity);
        return -1;
    }
    client.capacity = capacity;
    client.head = client.count = 0;
    client.connected = client.stopping = client.closing = client.network_done = false;
    client.in_flight = 0;
    client.availability_mid = -1;
    client.queued = client.dropped = client.acknowledged = client.dropped_told = 0;
    client.drop_started_logged = client.loss_logged = false;
    client.refusal_logged = -1;
    client.failure_logged = 0;
    memset(client.library_errors, 0, sizeof client.library_errors);
    client.user = setting("TSDK_MQTT_USER");
    client.password_file = setting("TSDK_MQTT_PASSWORD_FILE");
    client.ca_file = setting("TSDK_MQTT_CA_FILE");
    snprintf(client.id, sizeof client.id, "%.40s-%d", program ? program : "sonivale", (int)getpid());

    mosquitto_lib_init();
    // The first connection is made by the network thread, like every later one:
    // a name lookup or an unreachable broker never holds the program's start.
    client.mosq = new_client(true);
    if (!client.mosq) {
        release_client();
        return -1;
    }
    if (pthread_create(&client.network, nullptr, network_main, nullptr) != 0) {
        tsdk_errlog(MQTT_PREFIX "cannot start the client threads\n");
        release_client();
        return -1;
    }
    if (pthread_create(&client.sender, nullptr, sender_main, nullptr) != 0) {
        tsdk_errlog(MQTT_PREFIX "cannot start the client threads\n");
        pthread_mutex_lock(&client.lock);
        client.stopping = client.closing = true;
        pthread_cond_broadcast(&client.wake);
        pthread_mutex_unlock(&client.lock);
        pthread_join(client.network, nullptr);
        release_client();
        return -1;
    }
    active = true;
    tsdk_log(MQTT_PREFIX "events to %s://%s:%d, topic %s, availability %s, outbox %zu\n",
             client.tls ? "mqtts" : "mqtt", client.host, client.port, client.topic_event,
             client.topic_availability, capacity);
    if (client.discovery[0]) {
        tsdk_log(MQTT_PREFIX "discovery under %s/binary_sensor/%s/, states under %s/state/\n", client.discovery,
                 client.node_id, client.topic_prefix);
    }
    return 0;
}

int tsdk_mqtt_publish(const char *json, size_t length) {
    if (!active) return 0;
    if (!json || length > TSDK_MQTT_MESSAGE_MAX) return -1;
    pthread_mutex_lock(&client.lock);
    enqueue(kEventMessage, json, length);
    pthread_mutex_unlock(&client.lock);
    return 0;
}

void tsdk_mqtt_stop(void) {
    if (!active) return;
    // Give what is waiting a moment to go out while the connection is up.
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += kStopFlushMs / 1000;
    pthread_mutex_lock(&client.lock);
    while (client.connected && (client.count > 0 || client.in_flight > 0)) {
        if (pthread_cond_timedwait(&client.wake, &client.lock, &until) == ETIMEDOUT) break;
    }
    client.stopping = true;  // the sender ends, the network thread tries no more
    pthread_cond_broadcast(&client.wake);
    pthread_mutex_unlock(&client.lock);
    pthread_join(client.sender, nullptr);

    // "offline" after the last event, then the disconnection; the network
    // thread lets them out. The client is touched only while connected: then
    // the network thread is in its loop, not in a connection attempt.
    pthread_mutex_lock(&client.lock);
    if (client.connected) {
        mosquitto_publish(client.mosq, nullptr, client.topic_availability, (int)strlen(kOffline), kOffline, 1,
                          true);
        mosquitto_disconnect(client.mosq);
    }
    client.closing = true;
    pthread_cond_broadcast(&client.wake);
    pthread_mutex_unlock(&client.lock);

    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += (kStopCloseMs + kStopJoinMs) / 1000;
    active = false;
    if (pthread_timedjoin_np(client.network, nullptr, &until) != 0) {
        // Held in a name lookup, say: it ends by itself, and the client stays
        // until then (a later start releases it).
        pthread_detach(client.network);
        abandoned = true;
        tsdk_errlog(MQTT_PREFIX "the network thread did not end in time; left to end by itself\n");
        return;
    }
    const size_t unsent = client.count + (size_t)client.in_flight;
    if (unsent) tsdk_log(MQTT_PREFIX "%zu events not sent at shutdown\n", unsent);
    release_client();
}

void tsdk_mqtt_get_stats(tsdk_mqtt_stats *out) {
    pthread_mutex_lock(&client.lock);
    out->connected = client.connected ? 1 : 0;
    out->queued = client.queued;
    out->dropped = client.dropped;
    out->acknowledged = client.acknowledged;
    out->waiting = (uint32_t)client.count;
    pthread_mutex_unlock(&client.lock);
}

extern "C" int tsdk_event_json(const char *json, size_t length) {
    return tsdk_mqtt_publish(json, length);
}

extern "C" int tsdk_event_names(const tsdk_event_kind *kinds, size_t count) {
    if (!active || !client.discovery[0]) return 0;
    if (count > kMaxKinds || (count > 0 && !kinds)) {
        tsdk_errlog(MQTT_PREFIX "%zu event names: at most %zu; no discovery\n", count, kMaxKinds);
        return -1;
    }
    described_kind *table = (described_kind *)calloc(count > 0 ? count : 1, sizeof *table);
    if (!table) {
        tsdk_errlog(MQTT_PREFIX "no memory for the discovery of %zu event names\n", count);
        return -1;
    }
    for (size_t i = 0; i < count; i++) {
        const char *name = kinds[i].name;
        const size_t n = name ? strlen(name) : 0;
        char object_id[kNameMax + 1] = "";
        if (n > 0 && n <= kNameMax) id_of(name, object_id, sizeof object_id);
        bool unique = n > 0 && n <= kNameMax;
        for (size_t j = 0; unique && j < i; j++) {
            char other[kNameMax + 1];
            id_of(table[j].name, other, sizeof other);
            unique = strcmp(other, object_id) != 0;
        }
        if (!unique) {
            tsdk_errlog(MQTT_PREFIX "event name \"%s\": expected 1 to %zu bytes, and distinct from the others "
                                    "in [A-Za-z0-9_-]; no discovery\n",
                        name ? name : "(none)", kNameMax);
            free_kinds(table, count);
            return -1;
        }
        described_kind &k = table[i];
        snprintf(k.name, sizeof k.name, "%s", name);
        snprintf(k.state_topic, sizeof k.state_topic, "%s/state/%s", client.topic_prefix, object_id);
        snprintf(k.config_topic, sizeof k.config_topic, "%s/binary_sensor/%s/%s/config", client.discovery,
                 client.node_id, object_id);
        k.config = config_of(name, object_id, k.state_topic, kinds[i].min_detection_ms);
        if (!k.config) {
            tsdk_errlog(MQTT_PREFIX "no memory for the discovery of %zu event names\n", count);
            free_kinds(table, count);
            return -1;
        }
    }
    pthread_mutex_lock(&client.lock);
    described_kind *old = client.kinds;
    const size_t old_count = client.kind_count;
    client.kinds = table;
    client.kind_count = count;
    // While connected the new configurations go out now; otherwise at the
    // next connection. The network thread replaces the client only under lock.
    if (client.connected) publish_configs(client.mosq);
    for (size_t i = 0; i < count; i++) {
        enqueue(kStateOffMessage, table[i].state_topic, strlen(table[i].state_topic));
    }
    pthread_mutex_unlock(&client.lock);
    free_kinds(old, old_count);
    return 0;
}

extern "C" int tsdk_event_state(const char *name, int on) {
    if (!active || !client.discovery[0] || !name) return 0;
    pthread_mutex_lock(&client.lock);
    for (size_t i = 0; i < client.kind_count; i++) {
        const described_kind &k = client.kinds[i];
        if (strcmp(k.name, name) != 0) continue;
        enqueue(on ? kStateOnMessage : kStateOffMessage, k.state_topic, strlen(k.state_topic));
        break;
    }
    pthread_mutex_unlock(&client.lock);
    return 0;
}
