/* Camera events over MQTT, for the host SDK: when TSDK_MQTT_URL is set, every
 * event message the application hands to tsdk_event_json (one JSON object per
 * START or END record, and one per event clip written, the same text the web
 * page receives) is published to a message broker, the way home-automation hubs
 * take camera events.
 *
 * Environment (read by tsdk_init):
 *   TSDK_MQTT_URL            mqtt://HOST[:PORT] (default port 1883) or
 *                            mqtts://HOST[:PORT] for TLS (default port 8883);
 *                            unset or empty: no broker
 *   TSDK_MQTT_TOPIC          topic prefix (default "sonivale/<program>")
 *   TSDK_MQTT_USER           user name (default: none)
 *   TSDK_MQTT_PASSWORD_FILE  file whose first line is the password
 *   TSDK_MQTT_CA_FILE        CA certificates (PEM) for mqtts (default: the
 *                            system's, /etc/ssl/certs)
 *   TSDK_MQTT_OUTBOX         events kept while the broker cannot take them,
 *                            1 to 100000 (default 1000)
 *   TSDK_MQTT_DISCOVERY      home-automation discovery under this prefix
 *                            ("homeassistant" for the widely used hub);
 *                            unset or empty: none
 *
 * Topics: PREFIX/event carries the events, QoS 1, not retained;
 * PREFIX/availability is "online" while connected and "offline" otherwise
 * (retained, QoS 1; "offline" is also the last will the broker publishes when
 * the program vanishes).
 *
 * Discovery (TSDK_MQTT_DISCOVERY=D): for each camera event name N of the
 * program (tsdk_event_names), a retained configuration message, QoS 1, on
 *   D/binary_sensor/NODE/OBJ/config
 * where NODE is the topic prefix and OBJ the event name, each with every
 * character outside [A-Za-z0-9_-] made '_'. It describes a binary sensor of
 * device class "sound" named N, unique id NODE_OBJ, with the state topic
 * PREFIX/state/OBJ ("ON", "OFF"), the availability topic ("online",
 * "offline"), an off_delay of the soundpack's minimum detection in whole
 * seconds rounded up (left out when 0), and the program as its device
 * (identifiers [NODE], name and model the program, manufacturer the vendor).
 * The configurations go out at every connection, before "online", and when
 * the table changes while connected. The states are retained, QoS 1, and go
 * through the outbox with the events, in order: each name OFF when the table
 * is set (at start-up and after every rebuild of the detection), then ON and
 * OFF as the application reports (tsdk_event_state). A name dropped from the
 * table keeps its configuration at the broker (the builds' names are fixed).
 *
 * Threads: tsdk_mqtt_publish only copies the message into the outbox under a
 * lock held for that copy, and never waits for the network. A sender thread
 * hands the outbox to libmosquitto while connected, at most a few messages
 * unacknowledged at a time. A network thread runs libmosquitto's loop and,
 * after any failure (a broker that cannot be reached, refuses the connection
 * or vanishes, a name that does not resolve, a TLS handshake or certificate
 * check that fails), tries again with exponential back-off, 1 s doubling to
 * 32 s. After a TLS failure it starts from a fresh libmosquitto client, which
 * reads the CA file again: a CA file mended while the program runs is used at
 * the next attempt. When the outbox is full the oldest message is dropped;
 * drops are counted in the log (one line when they start, one with the count
 * when the broker is back).
 */
#ifndef TSDK_MQTT_H
#define TSDK_MQTT_H

#include <stddef.h>
#include <stdint.h>

/* Longest message published, in bytes. */
#define TSDK_MQTT_MESSAGE_MAX 1024

/* Reads the environment and, when TSDK_MQTT_URL is set, starts connecting in
 * the background. program names the default topic prefix and, with vendor, the
 * device of the discovery configurations. 0 when started or not configured;
 * -1 when the settings are wrong (logged through tsdk_errlog; the program goes
 * on without a broker). Called by tsdk_init. */
int tsdk_mqtt_start(const char *program, const char *vendor);

/* Queues one event message (length bytes, at most TSDK_MQTT_MESSAGE_MAX).
 * 0 when queued or no broker is configured, -1 when the message is too long.
 * Never blocks on the network. */
int tsdk_mqtt_publish(const char *json, size_t length);

/* Gives the outbox up to two seconds to go out, publishes "offline", then
 * disconnects and stops both threads (a network thread held up longer, in a
 * name lookup for one, is left to end by itself). Called by tsdk_deinit. */
void tsdk_mqtt_stop(void);

/* Counters since start, for tests and diagnostics. */
typedef struct tsdk_mqtt_stats {
    int connected;          /* 1 while the broker has accepted the connection */
    uint64_t queued;        /* messages taken by tsdk_mqtt_publish, and states */
    uint64_t dropped;       /* oldest messages dropped from a full outbox */
    uint64_t acknowledged;  /* messages the broker acknowledged (QoS 1) */
    uint32_t waiting;       /* messages in the outbox now */
} tsdk_mqtt_stats;
void tsdk_mqtt_get_stats(tsdk_mqtt_stats *out);

#endif /* TSDK_MQTT_H */
