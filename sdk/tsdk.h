/* Camera platform SDK: the operations and records the application uses.
 *
 * This is the host implementation: it runs the application on an ordinary Linux
 * machine, with audio from a file or standard input, the log in a file, and
 * camera events appended to a JSON-lines file. Environment:
 *   TSDK_LOG           log path (default: the log path of tsdk_settings); "-" = stderr
 *   TSDK_AUDIO         audio source: a file libsndfile reads, or "-" for raw S16_LE
 *                      16 kHz mono on standard input
 *   TSDK_PERIOD_BYTES  bytes per audio period: even, 2 to 16777216 (default 2048)
 *   TSDK_REALTIME      1 (default): pace periods at the audio's real rate; 0: no pacing
 *   TSDK_AT_END        stop (default): SIGTERM to the process; loop: restart the
 *                      source; wait: no period, for ever. Standard input is a live
 *                      stream, which cannot restart and has no end of its own: under
 *                      stop (and loop) its end is a capture failure (tsdk_audio_failed)
 *                      and no signal is sent; wait keeps waiting.
 *   TSDK_EVENTS        events file (default: the log path plus ".events")
 *   TSDK_SIGUSR1       SIGUSR1 raised in the process as the period holding an audio
 *                      position is handed out: positions in ms, comma-separated, or
 *                      every:MS; positions count on across loops (for reload tests)
 *   TSDK_MQTT_*        events to an MQTT broker as well (tsdk_mqtt.h)
 *   TSDK_FAIL          comma-separated operations that fail: init, audio_init,
 *                      get_aperiod, free_aperiod, event_send, audio_deinit,
 *                      aperiod_size (every period reads as empty), and aperiod_ptr
 *                      (periods keep their size but have no samples: a null pointer)
 *
 * Sources are read period by period (files through libsndfile, resampled with
 * libsamplerate's streaming interface). A signal caught while the SDK waits ends
 * the wait: a pacing sleep hands the period out at once, a read from a stalled
 * standard input returns no period ("interrupted by a signal", the bytes read so
 * far are kept for the next period), so the caller always gets back to its loop.
 */
#ifndef TSDK_H
#define TSDK_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Start-up record, filled by the application before tsdk_init. */
typedef struct tsdk_settings {
    const char *app_name;
    const char *vendor_name;
    int32_t api_level; /* the application passes 3 */
    uint8_t flags;     /* the application passes 0 */
    const char *log_path;
    const char *log_path2;
} tsdk_settings;

/* SDK state the application may read: only log_file, which it flushes. */
typedef struct tsdk_state {
    FILE *log_file;
} tsdk_state;

extern tsdk_state tsdk;

typedef struct tsdk_audio_ctx tsdk_audio_ctx;
typedef struct tsdk_aperiod tsdk_aperiod;

int tsdk_init(tsdk_settings *settings);   /* 0 on success */
int tsdk_deinit(tsdk_settings *settings); /* 0 on success */

/* printf-style lines to the log; safe from several threads (one line at a time). */
void tsdk_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* The same, also copied to standard error. */
void tsdk_errlog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Text of the calling thread's last SDK error. */
const char *tsdk_strerr(void);

tsdk_audio_ctx *tsdk_audio_init(void);               /* null on failure */
/* 0 on success; -1 also when a period taken was never released. */
int tsdk_audio_deinit(tsdk_audio_ctx *ctx);
tsdk_aperiod *tsdk_get_aperiod(tsdk_audio_ctx *ctx); /* null when no period */
/* 1 when capture has failed for good: the live stream on standard input ended
 * (its writer, the capture command, died) or could not be read, and no period
 * will come again; tsdk_get_aperiod returns null with the reason in tsdk_strerr.
 * 0 otherwise, also after the end of a file source, which is no failure. */
int tsdk_audio_failed(const tsdk_audio_ctx *ctx);
const int16_t *tsdk_aperiod_ptr(const tsdk_aperiod *period);
size_t tsdk_aperiod_size(const tsdk_aperiod *period); /* bytes of sample data */
int tsdk_free_aperiod(tsdk_aperiod *period);          /* 0 on success */

/* Raises a camera event with the payload's first length bytes; 0 on success. */
int tsdk_event_send(const char *payload, int flags, size_t length);

/* The same detection as one JSON object (length bytes), for the message broker
 * of tsdk_mqtt.h when TSDK_MQTT_URL sets one up; called for START and END
 * records alike, alongside tsdk_event_send, and for each event clip written (a
 * "clip" message naming its file). Never blocks: the message is queued.
 * 0 when queued or when no broker is set up. */
int tsdk_event_json(const char *json, size_t length);

/* Home-automation discovery over MQTT (tsdk_mqtt.h, TSDK_MQTT_DISCOVERY): one
 * camera event name of the program and the minimum detection of the soundpack
 * whose detections it names (ms; 0 when none). */
typedef struct tsdk_event_kind {
    const char *name;
    uint32_t min_detection_ms;
} tsdk_event_kind;

/* The program's camera event names, after every bring-up of its detection:
 * replaces the earlier table, publishes one discovery configuration per name
 * and queues each name's state as OFF (nothing is being detected yet). Never
 * blocks on the network. 0 when taken or when discovery is not set up; -1 when
 * the table is refused (logged). */
int tsdk_event_names(const tsdk_event_kind *kinds, size_t count);

/* The state of one event name of the table: on 1 when a detection under that
 * name starts, 0 when none is left. Queued in order with the event messages;
 * never blocks. 0 when queued, or when discovery is not set up or the name is
 * not in the table. */
int tsdk_event_state(const char *name, int on);

#ifdef __cplusplus
}
#endif

#endif /* TSDK_H */
