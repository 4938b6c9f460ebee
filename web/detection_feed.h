/* Detection feed: every detection record the program reports, as one small JSON
 * message to each browser connected on the WebSocket protocol "sonivale-events"
 * of the web service, with the most recent ones replayed when a browser connects.
 *
 * Road of a message:
 *   main thread     Detection_Feed_Publish formats the record and copies the text
 *                   into a single-producer, single-consumer ring (the inbox). It
 *                   never waits: no lock, no system call; a full inbox drops the
 *                   newest message and counts it.
 *   service thread  Detection_Feed_Service moves the inbox into the history, where
 *                   every message gets the next number, and asks libwebsockets to
 *                   write to the clients. Each client keeps its own position in the
 *                   history: its queue is the messages from that position on, at
 *                   most DETECTION_HISTORY of them. A client that falls further
 *                   behind (it stopped reading) loses its oldest messages and is
 *                   told how many with {"type":"dropped","count":N}.
 *
 * Message of a record (one line, keys in this order):
 *   {"type":"event","run":R,"seq":N,"program":"sonivaleDemo","state":"start",
 *    "kind":"detection","event":"Demo_Gunshot","soundpack":"gunshot_test",
 *    "model":"gunshot","score":-2.5,"threshold":-1,"margin":1.5,"audio_ms":1234,
 *    "time":"2026-12-13T14:05:38.123Z"}
 *   run       wall-clock ms of the program's first message: tells runs apart
 *   seq       1, 2, ... in publishing order within a run
 *   state     "start" or "end"; kind "detection" or "saturation" (clipping)
 *   event     the camera event name the record is reported under, null if none
 *   soundpack, model   null when the record carries none (saturation records)
 *   score, threshold   in score units (nats, 16.16 values / 65536), null for
 *                      the engine's "no score" and "saturated" markers
 *   margin    threshold - score in nats, from the 16.16 values: how far past
 *             its threshold the record's score went in the direction of
 *             detection (a detection is a score at or below its threshold, so
 *             lower is surer). At or above 0 at a start, at or below 0 at an
 *             end (the score rose back to or through the threshold); null when
 *             either is null
 *   audio_ms  the engine's time of the record, ms of audio since it started
 *   time      when the program reported it, UTC
 *
 * Message of an event clip, once its file is written (the record's own message
 * went out long before: a clip ends 2 s after its detection's END):
 *   {"type":"clip","run":R,"seq":N,"clip":"R-N.flac","duration_ms":8016,
 *    "start_ms":3000,"time":"2026-12-13T14:05:48.210Z"}
 *   run, seq     those of the START record the clip belongs to; the message
 *                takes no sequence number of its own
 *   clip         the file's name, served as /events/<clip>
 *   duration_ms  length of the audio
 *   start_ms     where in the clip the START record's time falls (3000 unless
 *                the clip had to begin later, at the first audio kept)
 *   time         when the clip was announced, UTC
 * The same text goes to a message broker (tsdk_event_json). Consumers that know
 * only records keep to "type":"event".
 */
#ifndef SONIVALE_DETECTION_FEED_H
#define SONIVALE_DETECTION_FEED_H

#include <libwebsockets.h>

#include <cstddef>
#include <cstdint>

/* One reported detection record, as the application hands it over. */
struct detection_report {
    int32_t end;            /* 0: the detection starts; otherwise it ends */
    int32_t saturation;     /* non-zero: a saturation (clipping) record */
    const char *program;    /* the program's name */
    const char *event_name; /* camera event name; null when the build has none for it */
    const char *soundpack;  /* null when none */
    const char *model;      /* null when none */
    int32_t score;          /* 16.16 score units; INT32_MAX none, INT32_MIN saturated */
    int32_t threshold;      /* 16.16 score units; same markers */
    uint64_t audio_ms;
};

/* Room for one message with its terminator. Names are cut to
 * DETECTION_NAME_MAX bytes, so a record always fits (see the static_assert in
 * detection_feed.cpp). */
constexpr size_t DETECTION_JSON_BYTES = 1024;
constexpr size_t DETECTION_NAME_MAX = 64;
/* Messages each client may have queued; also the length of the history. */
constexpr size_t DETECTION_HISTORY = 64;
/* Messages replayed to a client when it connects. */
constexpr size_t DETECTION_REPLAY = 50;
/* Messages the inbox holds between two passes of the service thread. */
constexpr size_t DETECTION_INBOX = 32;

/* Formats r as its message with the given run, sequence number and wall-clock
 * time (ms since 1970) into json (size bytes). Returns the length without the
 * terminator, 0 when it does not fit (json is then empty). Any thread. */
size_t Detection_Feed_Format(const detection_report *r, uint64_t run, uint64_t seq,
                             int64_t wall_ms, char *json, size_t size);

/* Main thread (a single producer): numbers and formats r, queues the message for
 * the service thread and copies it to json (size bytes) for other consumers.
 * Returns its length, or 0 when it could not be formatted. A message the full
 * inbox cannot take is counted in Detection_Feed_Inbox_Dropped and still
 * returned. Never blocks. */
size_t Detection_Feed_Publish(const detection_report *r, char *json, size_t size);

/* The run id of the messages (0 before the first), and the sequence number of
 * the last record published (0 before the first). Main thread. */
uint64_t Detection_Feed_Run(void);
uint64_t Detection_Feed_Last_Seq(void);

/* Formats the clip message (above) into json (size bytes); its length, 0 when it
 * does not fit. Any thread. */
size_t Detection_Feed_Format_Clip(uint64_t run, uint64_t seq, const char *clip,
                                  uint32_t duration_ms, uint32_t start_ms, int64_t wall_ms,
                                  char *json, size_t size);
/* Main thread: queues the clip message as Detection_Feed_Publish queues a
 * record's, and copies it to json for other consumers. Its length, or 0. */
size_t Detection_Feed_Publish_Clip(uint64_t run, uint64_t seq, const char *clip,
                                   uint32_t duration_ms, uint32_t start_ms, char *json,
                                   size_t size);

/* Messages the inbox refused since start (it was full). Any thread. */
uint64_t Detection_Feed_Inbox_Dropped(void);
/* Messages in the inbox that the service thread has not taken yet. Any thread. */
uint32_t Detection_Feed_Inbox_Waiting(void);

/* Service thread, once per pass: moves queued messages into the history and
 * asks for a writable callback on every client of protocol that has something to
 * send. */
void Detection_Feed_Service(lws_context *context, const lws_protocols *protocol);

/* Service thread, when its context is gone: forgets the history, so that a
 * service started again replays only what was published after. */
void Detection_Feed_Reset_History(void);

/* libwebsockets callback of "sonivale-events"; its per-connection data is a
 * detection_client. 0 goes on, -1 closes the connection. */
struct detection_client {
    uint64_t next;    /* number of the next history message to send (0-based) */
    uint64_t dropped; /* messages lost since the last notice, not yet told */
};
int callback_sonivale_events(struct lws *wsi, enum lws_callback_reasons reason, void *user,
                             void *in, size_t len);

#endif /* SONIVALE_DETECTION_FEED_H */
