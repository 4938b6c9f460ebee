// Camera events over MQTT (see tsdk_mqtt.h).
//
// Outbox: a ring of fixed slots under `lock`. The producer (the application's
// main thread) copies a message in and signals; the sender thread takes the
// oldest one out and hands it to libmosquitto. Everything else (connection
// state, counters, the once-only log flags) lives under the same lock and is
// changed by libmosquitto's callbacks on its own thread.
#include "tsdk_mqtt.h"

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
// How long tsdk_mqtt_stop waits for the outbox to go out.
constexpr int kStopFlushMs = 2000;
constexpr char kOnline[] = "online";
constexpr char kOffline[] = "offline";

struct outbox_slot {
    uint32_t length;
    char text[TSDK_MQTT_MESSAGE_MAX];
};

struct mqtt_client {
    mosquitto *mosq = nullptr;
    bool loop_started = false;
    pthread_t sender{};
    bool sender_started = false;

    char host[256] = "";
    int port = 0;
    bool tls = false;
    char topic_event[320] = "";
    char topic_availability[320] = "";

    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t wake = PTHREAD_COND_INITIALIZER;  // sender, and stop's flush wait
    outbox_slot *slots = nullptr;
    size_t capacity = 0;
    size_t head = 0;   // oldest message
    size_t count = 0;  // messages in the outbox
    bool connected = false;
    bool stopping = false;
    int in_flight = 0;          // handed over, not yet acknowledged
    int availability_mid = -1;  // the "online" message, not counted as an event
    uint64_t queued = 0, dropped = 0, acknowledged = 0;
    uint64_t dropped_told = 0;     // drops already counted in the log
    bool drop_started_logged = false;
    bool loss_logged = false;      // "lost" said for the current outage
    int refusal_logged = -1;       // CONNACK code last logged; -1 none
    char library_error[160] = "";  // libmosquitto's last error line logged
};

mqtt_client client;
bool active = false;  // set up by tsdk_mqtt_start; read by the producer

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
    int mid = -1;
    mosquitto_publish(mosq, &mid, client.topic_availability, (int)strlen(kOnline), kOnline, 1, true);
    pthread_mutex_lock(&client.lock);
    client.availability_mid = mid;
    client.connected = true;
    client.in_flight = 0;  // what libmosquitto still holds it sends again by itself
    client.refusal_logged = -1;
    client.library_error[0] = '\0';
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
void on_library_log(mosquitto *, void *, int level, const char *text) {
    if (!(level & MOSQ_LOG_ERR) || !text) return;
    pthread_mutex_lock(&client.lock);
    const bool tell = strncmp(client.library_error, text, sizeof client.library_error - 1) != 0;
    if (tell) snprintf(client.library_error, sizeof client.library_error, "%s", text);
    pthread_mutex_unlock(&client.lock);
    if (tell) tsdk_errlog(MQTT_PREFIX "%s:%d: %s\n", client.host, client.port, text);
}

void on_publish(mosquitto *, void *, int mid) {
    pthread_mutex_lock(&client.lock);
    if (mid == client.availability_mid) {
        client.availability_mid = -1;
    } else {
        client.acknowledged++;
        if (client.in_flight > 0) client.in_flight--;
    }
    pthread_cond_broadcast(&client.wake);
    pthread_mutex_unlock(&client.lock);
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
        client.in_flight++;
        pthread_mutex_unlock(&client.lock);
        const int rc = mosquitto_publish(client.mosq, nullptr, client.topic_event, (int)message.length,
                                         message.text, 1, false);
        pthread_mutex_lock(&client.lock);
        if (rc != MOSQ_ERR_SUCCESS) {
            client.in_flight--;
            if (rc == MOSQ_ERR_NO_CONN) {
                // Lost in the meantime: the message goes back to the front, unless
                // newer ones have filled the outbox, which makes it the one to drop.
                client.connected = false;
                if (client.count < client.capacity) {
                    client.head = (client.head + client.capacity - 1) % client.capacity;
                    client.slots[client.head] = message;
                    client.count++;
                } else {
                    client.dropped++;
                }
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
    mosquitto_lib_cleanup();
}

bool configure(mosquitto *mosq, const char *user, const char *password_file, const char *ca_file) {
    char password[256] = "";
    if (password_file && *password_file && !read_first_line(password_file, password, sizeof password)) {
        tsdk_errlog(MQTT_PREFIX "cannot read TSDK_MQTT_PASSWORD_FILE %s: %s\n", password_file, strerror(errno));
        return false;
    }
    if (user && *user) {
        const int rc = mosquitto_username_pw_set(mosq, user, password_file && *password_file ? password : nullptr);
        memset(password, 0, sizeof password);
        if (rc != MOSQ_ERR_SUCCESS) {
            tsdk_errlog(MQTT_PREFIX "cannot set the user name: %s\n", mosquitto_strerror(rc));
            return false;
        }
    }
    if (client.tls) {
        const bool own_ca = ca_file && *ca_file;
        const int rc = mosquitto_tls_set(mosq, own_ca ? ca_file : nullptr, own_ca ? nullptr : "/etc/ssl/certs",
                                         nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            tsdk_errlog(MQTT_PREFIX "cannot set up TLS with %s: %s\n", own_ca ? ca_file : "/etc/ssl/certs",
                        mosquitto_strerror(rc));
            return false;
        }
    }
    int rc = mosquitto_will_set(mosq, client.topic_availability, (int)strlen(kOffline), kOffline, 1, true);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_reconnect_delay_set(mosq, 1, kBackoffMaxSeconds, true);
    if (rc != MOSQ_ERR_SUCCESS) {
        tsdk_errlog(MQTT_PREFIX "cannot set up the client: %s\n", mosquitto_strerror(rc));
        return false;
    }
    mosquitto_connect_callback_set(mosq, on_connect);
    mosquitto_disconnect_callback_set(mosq, on_disconnect);
    mosquitto_publish_callback_set(mosq, on_publish);
    mosquitto_log_callback_set(mosq, on_library_log);
    return true;
}

}  // namespace

int tsdk_mqtt_start(const char *program) {
    const char *url = getenv("TSDK_MQTT_URL");
    if (!url || !*url || active) return 0;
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
    char default_prefix[300];
    if (!prefix || !*prefix) {
        snprintf(default_prefix, sizeof default_prefix, "sonivale/%s", program ? program : "sonivale");
        prefix = default_prefix;
    }
    if (strlen(prefix) > 256 || strpbrk(prefix, "#+")) {
        tsdk_errlog(MQTT_PREFIX "TSDK_MQTT_TOPIC=%s: expected a topic of at most 256 bytes without wildcards\n",
                    prefix);
        return -1;
    }
    snprintf(client.topic_event, sizeof client.topic_event, "%s/event", prefix);
    snprintf(client.topic_availability, sizeof client.topic_availability, "%s/availability", prefix);

    client.slots = (outbox_slot *)calloc(capacity, sizeof(outbox_slot));
    if (!client.slots) {
        tsdk_errlog(MQTT_PREFIX "no memory for an outbox of %zu events\n", capacity);
        return -1;
    }
    client.capacity = capacity;
    client.head = client.count = 0;
    client.connected = client.stopping = false;
    client.in_flight = 0;
    client.availability_mid = -1;
    client.queued = client.dropped = client.acknowledged = client.dropped_told = 0;
    client.drop_started_logged = client.loss_logged = false;
    client.refusal_logged = -1;
    client.library_error[0] = '\0';

    mosquitto_lib_init();
    char id[64];
    snprintf(id, sizeof id, "%.40s-%d", program ? program : "sonivale", (int)getpid());
    client.mosq = mosquitto_new(id, true, nullptr);
    if (!client.mosq || !configure(client.mosq, getenv("TSDK_MQTT_USER"), getenv("TSDK_MQTT_PASSWORD_FILE"),
                                   getenv("TSDK_MQTT_CA_FILE"))) {
        if (!client.mosq) tsdk_errlog(MQTT_PREFIX "cannot create the client: %s\n", strerror(errno));
        release_client();
        return -1;
    }
    // A broker that cannot be reached now is tried again by the loop thread.
    const int rc = mosquitto_connect_async(client.mosq, client.host, client.port, kKeepaliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_ERRNO) {
        // A TLS failure (an untrusted certificate) lands here: libmosquitto
        // would not retry it either.
        tsdk_errlog(MQTT_PREFIX "cannot connect to %s:%d: %s; no events to a broker\n", client.host, client.port,
                    mosquitto_strerror(rc));
        release_client();
        return -1;
    }
    if (mosquitto_loop_start(client.mosq) != MOSQ_ERR_SUCCESS ||
        pthread_create(&client.sender, nullptr, sender_main, nullptr) != 0) {
        tsdk_errlog(MQTT_PREFIX "cannot start the client threads\n");
        if (client.mosq) mosquitto_loop_stop(client.mosq, true);
        release_client();
        return -1;
    }
    client.loop_started = true;
    client.sender_started = true;
    active = true;
    tsdk_log(MQTT_PREFIX "events to %s://%s:%d, topic %s, availability %s, outbox %zu\n",
             client.tls ? "mqtts" : "mqtt", client.host, client.port, client.topic_event,
             client.topic_availability, capacity);
    return 0;
}

int tsdk_mqtt_publish(const char *json, size_t length) {
    if (!active) return 0;
    if (!json || length > TSDK_MQTT_MESSAGE_MAX) return -1;
    pthread_mutex_lock(&client.lock);
    if (client.count == client.capacity) {
        client.head = (client.head + 1) % client.capacity;
        client.count--;
        client.dropped++;
    }
    outbox_slot &slot = client.slots[(client.head + client.count) % client.capacity];
    memcpy(slot.text, json, length);
    slot.length = (uint32_t)length;
    client.count++;
    client.queued++;
    pthread_cond_broadcast(&client.wake);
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
    const bool connected = client.connected;
    const size_t unsent = client.count + (size_t)client.in_flight;
    client.stopping = true;
    pthread_cond_broadcast(&client.wake);
    pthread_mutex_unlock(&client.lock);

    if (connected) {
        mosquitto_publish(client.mosq, nullptr, client.topic_availability, (int)strlen(kOffline), kOffline, 1,
                          true);
    }
    pthread_join(client.sender, nullptr);
    client.sender_started = false;
    // disconnect flushes what is queued (the "offline" message) before closing.
    // Without a connection the loop thread may be in its back-off wait or in a
    // connection attempt: it is cancelled rather than waited for.
    mosquitto_disconnect(client.mosq);
    mosquitto_loop_stop(client.mosq, !connected);
    client.loop_started = false;
    if (unsent) tsdk_log(MQTT_PREFIX "%zu events not sent at shutdown\n", unsent);
    release_client();
    active = false;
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
