/* Audio-level web service: a thread running a small HTTP and WebSocket server
 * (libwebsockets) on TCP port 7681. It serves the operator page and a few static
 * files, pushes the current audio level as text to every client of the
 * "audio-level-reporter" protocol, and the program's detections as JSON to every
 * client of "sonivale-events" (detection_feed.h).
 *
 * Use from the application:
 *   start-up:  if (!Initilize_websockets()) log and go on without the service;
 *   main loop: audioLevel.store(level_db, std::memory_order_relaxed);
 *   signals:   force_exit_webserver.store(1, std::memory_order_relaxed);
 *   shutdown:  force_exit_webserver.store(1, ...); Join_websockets();
 *              (the flag first, whatever ended the main loop; joins only a
 *              thread that was started)
 */
#ifndef SONIVALE_AUDIO_LEVEL_SERVICE_H
#define SONIVALE_AUDIO_LEVEL_SERVICE_H

#include <libwebsockets.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

/* Words shared with the main thread and the signal handler. Each has one writer
 * at a time and is only loaded and stored, never read-modify-written; relaxed
 * loads and stores are enough because each is a single independent value (a
 * slightly stale level is acceptable). That asks for an atomic that is a plain,
 * naturally aligned 32-bit word, whose load or store is one instruction (no
 * reader sees half a store), and that never takes a lock (the signal handler
 * stores to it). "Always lock-free" promises more, a lock-free read-modify-write,
 * which ARMv5 (armel) has no instruction for: there a read-modify-write calls
 * libgcc's __sync helpers, which use the kernel's user helpers (__kuser_cmpxchg;
 * __kuser_memory_barrier orders the non-relaxed loads and stores), lock-free at
 * run time only, so the target says "sometimes lock-free" (1). */
static_assert(ATOMIC_INT_LOCK_FREE >= 1 && sizeof(std::atomic<int32_t>) == sizeof(int32_t) &&
                  alignof(std::atomic<int32_t>) == sizeof(int32_t),
              "shared words must be aligned 32-bit words that never take a lock");
/* Latest audio level, whole dB (-90 silence .. 0 full scale); pushed as "%d". */
extern std::atomic<int32_t> audioLevel;
/* Non-zero ends the service at the top of its next pass. */
extern std::atomic<int32_t> force_exit_webserver;

/* The service thread; valid only after Initilize_websockets returned 1. */
extern pthread_t thread_id;

/* Directory of the served files, without a trailing slash. Defaults to the
 * build's SONIVALE_RESOURCE_PATH; tests may point it elsewhere before the thread
 * starts (the thread reads it, nobody writes it while the thread runs). */
extern const char *resource_path;

/* Port of the HTTP and WebSocket server. */
constexpr int WEB_SERVICE_PORT = 7681;

/* ---- Connection limits ------------------------------------------------------
 * No number of web clients may cost the program a descriptor it needs for its
 * camera events, log or broker. The service admits at most max_connections
 * connections at once, at most max_per_address of them from one peer address
 * (an IPv4-mapped IPv6 peer counts as its IPv4 address); any further connection
 * is closed as soon as it is accepted, before a byte is read or written.
 *
 * Settings, read from the environment when the service starts:
 *   SONIVALE_WEB_MAX_CONNECTIONS   1 .. WEB_CONNECTIONS_LIMIT (default 32)
 *   SONIVALE_WEB_MAX_PER_ADDRESS   1 .. WEB_CONNECTIONS_LIMIT (default 16;
 *                                  never more than the total)
 * A value that is not a whole number in range is logged and the default used.
 *
 * Descriptors: a connection holds its socket and, while it is sent a file, that
 * file; the service itself holds WEB_FIXED_DESCRIPTORS more (listening socket,
 * the library's event pipe and random source, the system log, a connection
 * being refused). All of it stays within half of the soft RLIMIT_NOFILE; the
 * other half is the rest of the program's. A total that would not fit is
 * lowered to what fits (and logged). */
constexpr int32_t WEB_DEFAULT_MAX_CONNECTIONS = 32;
constexpr int32_t WEB_DEFAULT_MAX_PER_ADDRESS = 16;
constexpr int32_t WEB_CONNECTIONS_LIMIT = 1024;
constexpr int32_t WEB_DESCRIPTORS_PER_CONNECTION = 2;
constexpr int32_t WEB_FIXED_DESCRIPTORS = 6;

struct web_limits {
    int32_t max_connections;  /* connections open at once, from all peers */
    int32_t max_per_address;  /* connections open at once from one peer address */
    uint64_t descriptor_limit; /* the soft RLIMIT_NOFILE they were fitted to */
};

/* Web_Compute_Limits result bits. */
constexpr int WEB_LIMITS_BAD_MAX_CONNECTIONS = 1; /* refused; the default is used */
constexpr int WEB_LIMITS_BAD_MAX_PER_ADDRESS = 2; /* refused; the default is used */
constexpr int WEB_LIMITS_LOWERED = 4;             /* the total was lowered to fit the descriptors */

/* The limits from the two settings' texts (null or empty: the default) and the
 * soft RLIMIT_NOFILE (RLIM_INFINITY for none). Returns the bits above. */
int Web_Compute_Limits(const char *max_connections, const char *max_per_address,
                       uint64_t descriptor_limit, web_limits *out);

/* ---- The library's log ------------------------------------------------------
 * libwebsockets lines go to the system log through a filter that writes a line
 * at most once per WEB_LOG_REPEAT_WINDOW_MS: the same text again within that
 * time is only counted, and when the window has passed the count is written as
 * "<line> (repeated N more times in S s)". The last WEB_LOG_RECENT distinct
 * lines are remembered; a line of more than WEB_LOG_LINE_MAX - 1 bytes is
 * compared by its beginning. */
constexpr int64_t WEB_LOG_REPEAT_WINDOW_MS = 10000;
constexpr size_t WEB_LOG_RECENT = 8;
constexpr size_t WEB_LOG_LINE_MAX = 160;

struct web_log_line {
    char text[WEB_LOG_LINE_MAX]; /* empty: a free entry */
    int level;                   /* LLL_ bit of the line */
    int64_t first_ms;            /* when the window began (monotonic ms) */
    uint32_t repeats;            /* counted, not written, since first_ms */
};
struct web_log_filter {
    web_log_line recent[WEB_LOG_RECENT];
};
/* Where filtered lines go: (LLL_ level, text ending in "\n"). */
typedef void (*web_log_sink)(int level, const char *line);

/* Writes line to sink unless the same text was written less than
 * WEB_LOG_REPEAT_WINDOW_MS before now_ms (monotonic ms). */
void Web_Log_Filter_Line(web_log_filter *f, int level, const char *line, int64_t now_ms,
                         web_log_sink sink);
/* Writes the counts of windows that have passed by now_ms (every count when
 * all is true) and forgets those lines. */
void Web_Log_Filter_Flush(web_log_filter *f, int64_t now_ms, bool all, web_log_sink sink);

/* ---- WebSocket conformance --------------------------------------------------
 * Receive buffer of both WebSocket protocols (bytes): a control frame carries
 * at most 125 bytes (RFC 6455 5.5), so a ping always arrives whole and is
 * answered by one pong that echoes it; longer messages arrive in pieces. */
constexpr size_t WEB_WS_RX_BUFFER_BYTES = 125;
/* A request path (with its query) of this many bytes or more is answered
 * "414 Request URI too Long"; well below the library's 4096-byte header store,
 * which a longer request line would overflow without any answer. */
constexpr unsigned WEB_URI_LIMIT = 1024;
/* A WebSocket client is pinged when it has not answered a ping for this long
 * and closed when WEB_WS_HANGUP_SECS have passed without a pong, which also
 * ends a connection stuck in the middle of a frame (s). */
constexpr uint16_t WEB_WS_PING_SECS = 10;
constexpr uint16_t WEB_WS_HANGUP_SECS = 15;

/* One served path with its MIME type. The last entry is the default for any
 * path that matches no other entry. */
struct web_whitelist_entry {
    const char *path;
    const char *mime;
};
constexpr size_t WEB_WHITELIST_COUNT = 3;
extern const web_whitelist_entry whitelist[WEB_WHITELIST_COUNT];

/* Protocol table handed to libwebsockets: "http-only", "audio-level-reporter",
 * "sonivale-events" (the detection feed, detection_feed.h), terminator. */
extern const lws_protocols protocols[4];

/* Starts websocketServer on a new thread, created with every signal blocked
 * (the caller's mask is restored afterwards). Returns 1 when the thread was
 * created, 0 when thread creation failed (the application goes on without the
 * service). */
int Initilize_websockets(void);

/* Joins the service thread if Initilize_websockets started it and it has not
 * been joined yet. Returns 1 after a join, 0 when there was nothing to join.
 * The thread ends by itself once force_exit_webserver is set (within one 50 ms
 * service pass), so set the flag first. Main thread only. */
int Join_websockets(void);

/* The thread body (pthread signature): serves until force_exit_webserver is set
 * or the library's service call fails. */
void *websocketServer(void *unused);

/* libwebsockets protocol callbacks: 0 goes on, -1 closes the connection. */
int callback_http(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in,
                  size_t len);
int callback_audio_level_reporter(struct lws *wsi, enum lws_callback_reasons reason, void *user,
                                  void *in, size_t len);

#endif /* SONIVALE_AUDIO_LEVEL_SERVICE_H */
