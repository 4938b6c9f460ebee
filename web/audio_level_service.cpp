/* Audio-level web service on libwebsockets 4.x (see audio_level_service.h). */
#include "audio_level_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "detection_feed.h"
#include "event_clips_http.h"
#include "tsdk.h"

#ifndef SONIVALE_RESOURCE_PATH
#error "SONIVALE_RESOURCE_PATH must name the directory of the served files"
#endif

std::atomic<int32_t> audioLevel{-90};
std::atomic<int32_t> force_exit_webserver{0};
pthread_t thread_id;
const char *resource_path = SONIVALE_RESOURCE_PATH;

const web_whitelist_entry whitelist[WEB_WHITELIST_COUNT] = {
    {"/favicon.ico", "image/x-icon"},
    {"/sonivale-logo.png", "image/png"},
    {"/test.html", "text/html"},
};

const lws_protocols protocols[4] = {
    /* per-connection data: descriptor of the file being streamed; libwebsockets
     * zero-fills it, and 0 means none (a stream never uses descriptor 0) */
    {"http-only", callback_http, sizeof(int32_t), 0, 0, nullptr, 0},
    /* per-connection data: message counter, 0 when the connection opens */
    {"audio-level-reporter", callback_audio_level_reporter, sizeof(int32_t),
     WEB_WS_RX_BUFFER_BYTES, 0, nullptr, 0},
    /* per-connection data: the client's position in the detection history.
     * Without a tx_packet_size the library sends at most rx_buffer_size bytes
     * per socket write and buffers the rest, so a whole message (with its frame
     * header) is allowed in one write. */
    {"sonivale-events", callback_sonivale_events, sizeof(detection_client),
     WEB_WS_RX_BUFFER_BYTES, 0, nullptr, DETECTION_JSON_BYTES + 16},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

/* Service pass: lws_service ignores its timeout since libwebsockets 3.2, so a
 * timer of this period keeps each pass at most this long (ms). */
static constexpr int SERVICE_TIMEOUT_MS = 50;
/* A push is due when more than this has passed since the last one (us). */
static constexpr uint32_t PUSH_INTERVAL_US = 16000;
/* "/leaf.jpg" goes out in pieces of at most this many bytes. */
static constexpr size_t STREAM_PIECE_BYTES = 4096;
/* "%s/leaf.jpg" with a resource_path up to this length fits FILE_PATH_BYTES. */
static constexpr size_t RESOURCE_PATH_MAX = 1014;
static constexpr size_t FILE_PATH_BYTES = 1024;
/* Longest request-header value printed when a WebSocket client connects. */
static constexpr size_t HEADER_VALUE_MAX = 256;

/* After the library failed to accept a connection (descriptors exhausted), the
 * loop rests this long before the next pass (ms): the listening socket stays
 * readable, and serving it at once again would only fail again. */
static constexpr int ACCEPT_BACKOFF_MS = SERVICE_TIMEOUT_MS;
/* Sec-WebSocket-Version of RFC 6455, the only one served. */
static constexpr const char *WS_VERSION = "13";

/* Main thread only: whether thread_id holds a thread still to be joined. */
static bool thread_started;

/* Service thread only. lws_write needs LWS_PRE writable bytes before the data. */
static unsigned char stream_buffer[LWS_PRE + STREAM_PIECE_BYTES];
static lws_context *service_context;
static lws_sorted_usec_list_t service_tick;
static web_limits active_limits;
static web_log_filter log_filter;
/* Failed accepts the library has logged; the loop backs off when it grows. */
static uint32_t accept_failures;

/* One admitted connection: its socket and peer. A connection the library has
 * closed is recognised by its descriptor no longer being a socket with this
 * peer, so nothing depends on which close callback the library gives. */
struct web_peer {
    int fd;
    uint16_t port;        /* peer port, host order */
    uint8_t addr_len;     /* 4 (IPv4, also IPv4-mapped IPv6) or 16 */
    uint8_t addr[16];
};
static web_peer peers[WEB_CONNECTIONS_LIMIT];
static int32_t peer_count;

/* Lengths at which the library cuts a request path; WEB_URI_LIMIT for every
 * method's path token, 0 (no limit of its own) for the rest. */
static lws_token_limits uri_limits;

/* Keep-alive of WebSocket connections: ping after WEB_WS_PING_SECS without a
 * pong, hang up after WEB_WS_HANGUP_SECS. The retry fields serve client
 * connections, which the service never makes. */
static const lws_retry_bo_t ws_keepalive = {
    nullptr, 0, 0, WEB_WS_PING_SECS, WEB_WS_HANGUP_SECS, 0,
};

/* Request headers printed for a WebSocket client, under their historical
 * names. The multiplexing URL header of older libraries no longer exists. */
struct header_name {
    lws_token_indexes token;
    const char *name;
};
static const header_name header_names[] = {
    {WSI_TOKEN_GET_URI, "GET URI"},
    {WSI_TOKEN_HOST, "Host"},
    {WSI_TOKEN_CONNECTION, "Connection"},
    {WSI_TOKEN_KEY1, "key 1"},
    {WSI_TOKEN_KEY2, "key 2"},
    {WSI_TOKEN_PROTOCOL, "Protocol"},
    {WSI_TOKEN_UPGRADE, "Upgrade"},
    {WSI_TOKEN_ORIGIN, "Origin"},
    {WSI_TOKEN_DRAFT, "Draft"},
    {WSI_TOKEN_CHALLENGE, "Challenge"},
    {WSI_TOKEN_KEY, "Key"},
    {WSI_TOKEN_VERSION, "Version"},
    {WSI_TOKEN_SWORIGIN, "Sworigin"},
    {WSI_TOKEN_EXTENSIONS, "Extensions"},
    {WSI_TOKEN_ACCEPT, "Accept"},
    {WSI_TOKEN_NONCE, "Nonce"},
    {WSI_TOKEN_HTTP, "Http"},
};

static bool stop_requested(void) {
    return force_exit_webserver.load(std::memory_order_relaxed) != 0;
}

static int64_t monotonic_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* ---- Connection limits ------------------------------------------------------ */

/* A setting's value: a whole decimal number from 1 to WEB_CONNECTIONS_LIMIT.
 * Null or empty is not a value (the default applies without complaint). */
static bool parse_limit(const char *text, int32_t *out) {
    if (!text || !*text) return false;
    if (*text < '0' || *text > '9') return false; /* no sign, no blank */
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = strtoull(text, &end, 10);
    if (errno || *end || v < 1 || v > (unsigned long long)WEB_CONNECTIONS_LIMIT) return false;
    *out = (int32_t)v;
    return true;
}

int Web_Compute_Limits(const char *max_connections, const char *max_per_address,
                       uint64_t descriptor_limit, web_limits *out) {
    int result = 0;
    out->max_connections = WEB_DEFAULT_MAX_CONNECTIONS;
    out->max_per_address = WEB_DEFAULT_MAX_PER_ADDRESS;
    out->descriptor_limit = descriptor_limit;
    if (max_connections && *max_connections && !parse_limit(max_connections, &out->max_connections))
        result |= WEB_LIMITS_BAD_MAX_CONNECTIONS;
    if (max_per_address && *max_per_address && !parse_limit(max_per_address, &out->max_per_address))
        result |= WEB_LIMITS_BAD_MAX_PER_ADDRESS;

    /* Half of the descriptors for the service, in whole connections beside its
     * fixed ones; at least one connection, whatever the limit. */
    const uint64_t half = descriptor_limit / 2;
    uint64_t fit = 1;
    if (half > (uint64_t)WEB_FIXED_DESCRIPTORS + WEB_DESCRIPTORS_PER_CONNECTION)
        fit = (half - WEB_FIXED_DESCRIPTORS) / WEB_DESCRIPTORS_PER_CONNECTION;
    if ((uint64_t)out->max_connections > fit) {
        out->max_connections = (int32_t)fit;
        result |= WEB_LIMITS_LOWERED;
    }
    if (out->max_per_address > out->max_connections) out->max_per_address = out->max_connections;
    return result;
}

/* Reads the settings and RLIMIT_NOFILE, and logs what the service will admit. */
static void read_limits(void) {
    const char *total = getenv("SONIVALE_WEB_MAX_CONNECTIONS");
    const char *per_address = getenv("SONIVALE_WEB_MAX_PER_ADDRESS");
    struct rlimit rl;
    uint64_t descriptors = UINT64_MAX;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        descriptors = (uint64_t)rl.rlim_cur;
    const int r = Web_Compute_Limits(total, per_address, descriptors, &active_limits);
    if (r & WEB_LIMITS_BAD_MAX_CONNECTIONS)
        tsdk_log("[Tarvik:sonivale] Web service: SONIVALE_WEB_MAX_CONNECTIONS=%s is not a whole "
                 "number from 1 to %d; using %d\n",
                 total, (int)WEB_CONNECTIONS_LIMIT, (int)WEB_DEFAULT_MAX_CONNECTIONS);
    if (r & WEB_LIMITS_BAD_MAX_PER_ADDRESS)
        tsdk_log("[Tarvik:sonivale] Web service: SONIVALE_WEB_MAX_PER_ADDRESS=%s is not a whole "
                 "number from 1 to %d; using %d\n",
                 per_address, (int)WEB_CONNECTIONS_LIMIT, (int)WEB_DEFAULT_MAX_PER_ADDRESS);
    if (r & WEB_LIMITS_LOWERED)
        tsdk_log("[Tarvik:sonivale] Web service: the descriptor limit %llu leaves room for %d "
                 "connections only\n",
                 (unsigned long long)descriptors, (int)active_limits.max_connections);
    tsdk_log("[Tarvik:sonivale] Web service: at most %d connections, %d from one address\n",
             (int)active_limits.max_connections, (int)active_limits.max_per_address);
}

/* The peer of an accepted socket as a web_peer (fd not set). False for a family
 * that is neither IPv4 nor IPv6. */
static bool peer_from_sockaddr(const sockaddr_storage *ss, web_peer *p) {
    if (ss->ss_family == AF_INET) {
        const sockaddr_in *in4 = reinterpret_cast<const sockaddr_in *>(ss);
        p->addr_len = 4;
        memcpy(p->addr, &in4->sin_addr, 4);
        p->port = ntohs(in4->sin_port);
        return true;
    }
    if (ss->ss_family == AF_INET6) {
        const sockaddr_in6 *in6 = reinterpret_cast<const sockaddr_in6 *>(ss);
        p->port = ntohs(in6->sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            p->addr_len = 4;
            memcpy(p->addr, in6->sin6_addr.s6_addr + 12, 4);
        } else {
            p->addr_len = 16;
            memcpy(p->addr, in6->sin6_addr.s6_addr, 16);
        }
        return true;
    }
    return false;
}

static bool same_address(const web_peer &a, const web_peer &b) {
    return a.addr_len == b.addr_len && memcmp(a.addr, b.addr, a.addr_len) == 0;
}

/* Forgets the connections whose descriptor is no longer their socket: closed
 * by the library, and perhaps reused since for something else. */
static void forget_closed_peers(int accepted_fd) {
    for (int32_t i = 0; i < peer_count;) {
        web_peer now;
        sockaddr_storage ss;
        socklen_t len = sizeof ss;
        bool alive = peers[i].fd != accepted_fd &&
                     getpeername(peers[i].fd, reinterpret_cast<sockaddr *>(&ss), &len) == 0 &&
                     peer_from_sockaddr(&ss, &now) && now.port == peers[i].port &&
                     same_address(now, peers[i]);
        if (alive) {
            i++;
        } else {
            peers[i] = peers[--peer_count];
        }
    }
}

static void format_address(const web_peer &p, char *out, size_t size) {
    if (!inet_ntop(p.addr_len == 4 ? AF_INET : AF_INET6, p.addr, out, (socklen_t)size))
        snprintf(out, size, "?");
}

/* Whether the connection just accepted on fd from ss may stay; records it if so.
 * The log lines name the limit, not the count, so that repeats are the same
 * text and the log filter folds them. */
static bool admit_connection(int fd, const sockaddr_storage *ss) {
    web_peer peer;
    memset(&peer, 0, sizeof peer);
    if (!peer_from_sockaddr(ss, &peer)) return false;
    peer.fd = fd;
    forget_closed_peers(fd);
    int32_t same = 0;
    for (int32_t i = 0; i < peer_count; i++)
        if (same_address(peers[i], peer)) same++;
    char text[INET6_ADDRSTRLEN];
    if (peer_count >= active_limits.max_connections) {
        format_address(peer, text, sizeof text);
        lwsl_notice("refused a connection from %s: %d connections open, the limit\n", text,
                    (int)active_limits.max_connections);
        return false;
    }
    if (same >= active_limits.max_per_address) {
        format_address(peer, text, sizeof text);
        lwsl_notice("refused a connection from %s: %d open from this address, the limit\n", text,
                    (int)active_limits.max_per_address);
        return false;
    }
    peers[peer_count++] = peer;
    return true;
}

/* ---- The library's log ------------------------------------------------------ */

static void write_repeats(const web_log_line &l, int64_t now_ms, web_log_sink sink) {
    /* The text without its line end, then the count. */
    size_t n = strlen(l.text);
    while (n && (l.text[n - 1] == '\n' || l.text[n - 1] == '\r')) n--;
    char line[WEB_LOG_LINE_MAX + 64];
    snprintf(line, sizeof line, "%.*s (repeated %u more times in %lld s)\n", (int)n, l.text,
             (unsigned)l.repeats, (long long)((now_ms - l.first_ms + 999) / 1000));
    sink(l.level, line);
}

void Web_Log_Filter_Line(web_log_filter *f, int level, const char *line, int64_t now_ms,
                         web_log_sink sink) {
    char key[WEB_LOG_LINE_MAX];
    snprintf(key, sizeof key, "%s", line);
    web_log_line *oldest = &f->recent[0];
    for (web_log_line &l : f->recent) {
        if (l.text[0] && l.level == level && strcmp(l.text, key) == 0) {
            if (now_ms - l.first_ms < WEB_LOG_REPEAT_WINDOW_MS) {
                l.repeats++;
                return;
            }
            /* The window has passed: this line opens the next one. */
            if (l.repeats) write_repeats(l, now_ms, sink);
            sink(level, line);
            l.first_ms = now_ms;
            l.repeats = 0;
            return;
        }
        if (!l.text[0] || (oldest->text[0] && l.first_ms < oldest->first_ms)) oldest = &l;
    }
    /* A new text takes a free entry or the oldest, whose count is written first. */
    if (oldest->text[0] && oldest->repeats) write_repeats(*oldest, now_ms, sink);
    sink(level, line);
    memcpy(oldest->text, key, sizeof key);
    oldest->level = level;
    oldest->first_ms = now_ms;
    oldest->repeats = 0;
}

void Web_Log_Filter_Flush(web_log_filter *f, int64_t now_ms, bool all, web_log_sink sink) {
    for (web_log_line &l : f->recent) {
        if (!l.text[0]) continue;
        if (!all && now_ms - l.first_ms < WEB_LOG_REPEAT_WINDOW_MS) continue;
        if (l.repeats) write_repeats(l, now_ms, sink);
        l.text[0] = '\0';
        l.repeats = 0;
    }
}

/* The library's log emitter: through the filter to the system log. A failed
 * accept is also counted for the loop's back-off; the library reports it only
 * by this line ("accept: errno N"). */
static void emit_library_line(int level, const char *line) {
    if (strncmp(line, "accept: errno", 13) == 0) accept_failures++;
    Web_Log_Filter_Line(&log_filter, level, line, monotonic_ms(), lwsl_emit_syslog);
}

/* ---- HTTP answers ------------------------------------------------------------ */

/* Whether the request's path (with its query) reached WEB_URI_LIMIT, where the
 * library cut it. */
static bool uri_too_long(struct lws *wsi) {
    char *uri = nullptr;
    int uri_len = 0;
    if (lws_http_get_uri_and_method(wsi, &uri, &uri_len) >= 0 && uri_len >= (int)WEB_URI_LIMIT)
        return true;
    return lws_hdr_total_length(wsi, WSI_TOKEN_HTTP_URI_ARGS) >= (int)WEB_URI_LIMIT;
}

/* Answers the request with a status and no body, plus one header when name is
 * not null. Returns 0 when written. */
static int answer_status(struct lws *wsi, const char *status_line, const char *name,
                         const char *value) {
    unsigned char buffer[LWS_PRE + 256];
    unsigned char *start = buffer + LWS_PRE, *p = start, *end = buffer + sizeof buffer;
    if (lws_add_http_header_by_name(wsi, nullptr, reinterpret_cast<const unsigned char *>(status_line),
                                    (int)strlen(status_line), &p, end) ||
        (name && lws_add_http_header_by_name(wsi, reinterpret_cast<const unsigned char *>(name),
                                             reinterpret_cast<const unsigned char *>(value),
                                             (int)strlen(value), &p, end)) ||
        lws_add_http_header_by_token(wsi, WSI_TOKEN_HTTP_CONTENT_LENGTH,
                                     reinterpret_cast<const unsigned char *>("0"), 1, &p, end) ||
        lws_finalize_http_header(wsi, &p, end))
        return -1;
    const int n = (int)(p - start);
    return lws_write(wsi, start, (size_t)n, LWS_WRITE_HTTP_HEADERS) == n ? 0 : -1;
}

/* LWS_CALLBACK_HTTP_CONFIRM_UPGRADE: 0 lets the upgrade go on; 1 means the
 * request was answered instead (the library then ends the transaction); -1
 * hangs up. Only a GET with WebSocket version 13 becomes a WebSocket. */
/* A request header's value into out (size bytes); empty when absent or longer. */
static void header_value(struct lws *wsi, lws_token_indexes token, char *out, int size) {
    out[0] = '\0';
    if (lws_hdr_total_length(wsi, token) <= 0 || lws_hdr_copy(wsi, out, size, token) < 0)
        out[0] = '\0';
}

static int confirm_upgrade(struct lws *wsi, const char *upgrade) {
    char http[16];
    header_value(wsi, WSI_TOKEN_HTTP, http, (int)sizeof http);
    const char *version_text = strcmp(http, "HTTP/1.0") == 0 ? "HTTP/1.0" : "HTTP/1.1";
    char status[64];
    if (uri_too_long(wsi)) {
        snprintf(status, sizeof status, "%s 414 URI Too Long", version_text);
        return answer_status(wsi, status, nullptr, nullptr) ? -1 : 1;
    }
    if (!upgrade || strcasecmp(upgrade, "websocket") != 0) return 0; /* the library's own rules */
    if (lws_hdr_total_length(wsi, WSI_TOKEN_GET_URI) <= 0) {
        snprintf(status, sizeof status, "%s 400 Bad Request", version_text);
        return answer_status(wsi, status, nullptr, nullptr) ? -1 : 1;
    }
    char version[8];
    header_value(wsi, WSI_TOKEN_VERSION, version, (int)sizeof version);
    if (strcmp(version, WS_VERSION) != 0) {
        /* RFC 6455 4.4: the versions served, in the refusal. */
        snprintf(status, sizeof status, "%s 426 Upgrade Required", version_text);
        return answer_status(wsi, status, "Sec-WebSocket-Version:", WS_VERSION) ? -1 : 1;
    }
    return 0;
}

static void dump_request_headers(struct lws *wsi) {
    /* Header storage of a connection is at most 4096 bytes by default, so a
     * value always fits; only its first HEADER_VALUE_MAX bytes are printed. */
    char value[4096];
    for (const header_name &h : header_names) {
        if (lws_hdr_total_length(wsi, h.token) <= 0) continue;
        if (lws_hdr_copy(wsi, value, (int)sizeof value, h.token) < 0) continue;
        fprintf(stderr, "    %s = %.*s\n", h.name, (int)HEADER_VALUE_MAX, value);
    }
}

int callback_audio_level_reporter(struct lws *wsi, enum lws_callback_reasons reason, void *user,
                                  void *in, size_t len) {
    int32_t *counter = static_cast<int32_t *>(user);
    switch (reason) {
        case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION:
            dump_request_headers(wsi);
            return 0;

        case LWS_CALLBACK_ESTABLISHED:
            tsdk_log("[Tarvik:sonivale] -- CONNECTION_ESTABLISHED\n");
            if (counter) *counter = 0;
            if (stop_requested()) {
                printf("LWS_CALLBACK_ESTABLISHED exiting ------------");
                return -1;
            }
            return 0;

        case LWS_CALLBACK_SERVER_WRITEABLE: {
            /* "-2147483648" is the longest text an int32 gives: 11 characters. */
            unsigned char message[LWS_PRE + 16];
            char *text = reinterpret_cast<char *>(message + LWS_PRE);
            const int n = snprintf(text, sizeof message - LWS_PRE, "%d",
                                   (int)audioLevel.load(std::memory_order_relaxed));
            const int written = lws_write(wsi, message + LWS_PRE, (size_t)n, LWS_WRITE_TEXT);
            if (written < n) {
                lwsl_err("ERROR %d writing to di socket\n", n);
                return -1;
            }
            return stop_requested() ? -1 : 0;
        }

        case LWS_CALLBACK_RECEIVE:
            /* Messages change nothing in the service. */
            if (len < 6) return 0;
            if (counter && len == 6 && in && memcmp(in, "reset\n", 6) == 0) *counter = 0;
            return stop_requested() ? -1 : 0;

        case LWS_CALLBACK_CLOSED:
            tsdk_log("[Tarvik:sonivale] -- CONNECTION_CLOSED --\n");
            return -1;

        default:
            return 0;
    }
}

/* Closes the streamed file of this connection and returns -1 (close it too). */
static int end_stream(int32_t *fd) {
    close(*fd);
    *fd = 0;
    return -1;
}

static int start_leaf_stream(struct lws *wsi, int32_t *fd) {
    char path[FILE_PATH_BYTES];
    if (strlen(resource_path) > RESOURCE_PATH_MAX) return -1;
    snprintf(path, sizeof path, "%s/leaf.jpg", resource_path);

    int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file == 0) {
        /* Standard input was closed. Move the file off descriptor 0, which the
         * zero-filled per-connection data reserves for "no file". */
        const int moved = fcntl(file, F_DUPFD_CLOEXEC, 1);
        close(file);
        file = moved;
    }
    if (file < 0) return -1;
    *fd = file;
    struct stat st;
    if (fstat(*fd, &st) != 0 || st.st_size < 0 || (unsigned long long)st.st_size > UINT_MAX)
        return end_stream(fd);

    char *header = reinterpret_cast<char *>(stream_buffer + LWS_PRE);
    const int n = snprintf(header, STREAM_PIECE_BYTES,
                           "HTTP/1.0 200 OK\r\n"
                           "Server: libwebsockets\r\n"
                           "Content-Type: image/jpeg\r\n"
                           "Content-Length: %u\r\n\r\n",
                           (unsigned)st.st_size);
    if (lws_write(wsi, stream_buffer + LWS_PRE, (size_t)n, LWS_WRITE_HTTP) < 0)
        return end_stream(fd);
    lws_callback_on_writable(wsi);
    return 0;
}

static int continue_leaf_stream(struct lws *wsi, int32_t *fd) {
    do {
        const ssize_t got = read(*fd, stream_buffer + LWS_PRE, STREAM_PIECE_BYTES);
        if (got <= 0) return end_stream(fd); /* end of file or read error */
        const int sent = lws_write(wsi, stream_buffer + LWS_PRE, (size_t)got, LWS_WRITE_HTTP);
        if (sent < 0) return end_stream(fd);
        if (sent < got) lseek(*fd, (off_t)sent - (off_t)got, SEEK_CUR);
    } while (!lws_send_pipe_choked(wsi));
    lws_callback_on_writable(wsi);
    return 0;
}

int callback_http(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in,
                  size_t len) {
    (void)len;
    int32_t *fd = static_cast<int32_t *>(user);
    switch (reason) {
        case LWS_CALLBACK_FILTER_NETWORK_CONNECTION: {
            /* Just accepted, nothing read yet: non-zero closes it at once. */
            const lws_filter_network_conn_args *a =
                static_cast<const lws_filter_network_conn_args *>(user);
            if (!a) return 1;
            return admit_connection((int)a->accept_fd, &a->cli_addr) ? 0 : 1;
        }

        case LWS_CALLBACK_HTTP_CONFIRM_UPGRADE:
            return confirm_upgrade(wsi, static_cast<const char *>(in));

        case LWS_CALLBACK_HTTP: {
            const char *uri = static_cast<const char *>(in);
            if (!fd) return -1;
            if (uri_too_long(wsi)) {
                if (lws_return_http_status(wsi, HTTP_STATUS_REQ_URI_TOO_LONG, nullptr)) return -1;
                return lws_http_transaction_completed(wsi) ? -1 : 0;
            }
            if (uri && strcmp(uri, "/leaf.jpg") == 0) return start_leaf_stream(wsi, fd);
            if (Event_Clips_Is_Route(uri)) return Event_Clips_Http_Request(wsi, uri);

            const web_whitelist_entry *entry = &whitelist[WEB_WHITELIST_COUNT - 1];
            for (size_t i = 0; uri && i + 1 < WEB_WHITELIST_COUNT; i++) {
                if (strcmp(uri, whitelist[i].path) == 0) {
                    entry = &whitelist[i];
                    break;
                }
            }
            char path[FILE_PATH_BYTES];
            const int n = snprintf(path, sizeof path, "%s%s", resource_path, entry->path);
            if (n < 0 || (size_t)n >= sizeof path) return -1;
            return lws_serve_http_file(wsi, path, entry->mime, nullptr, 0) ? -1 : 0;
        }

        case LWS_CALLBACK_HTTP_WRITEABLE: {
            int clip_result = 0;
            if (Event_Clips_Http_Writeable(wsi, &clip_result)) return clip_result;
            if (!fd || *fd <= 0) return 0;
            return continue_leaf_stream(wsi, fd);
        }

        case LWS_CALLBACK_HTTP_FILE_COMPLETION:
            return -1; /* one file per connection */

        case LWS_CALLBACK_CLOSED_HTTP:
            /* A client that leaves in the middle of "/leaf.jpg" leaves its file open. */
            if (fd && *fd > 0) end_stream(fd);
            Event_Clips_Http_Closed(wsi);
            return 0;

        default:
            return 0;
    }
}

/* Wakes lws_service at least every SERVICE_TIMEOUT_MS so the loop sees the
 * stop flag and the push clock even when no client is connected. */
static void service_tick_cb(lws_sorted_usec_list_t *sul) {
    lws_sul_schedule(service_context, 0, sul, service_tick_cb,
                     (lws_usec_t)SERVICE_TIMEOUT_MS * LWS_US_PER_MS);
}

void *websocketServer(void *unused) {
    (void)unused;

    /* Signals go to the main thread, whose handler only stores flags. */
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);

    openlog("lwsts", LOG_PID | LOG_PERROR, LOG_DAEMON);
    setlogmask(LOG_UPTO(LOG_DEBUG));
    memset(&log_filter, 0, sizeof log_filter);
    accept_failures = 0;
    lws_set_log_level(LLL_ERR | LLL_WARN | LLL_NOTICE, emit_library_line);
    lwsl_notice("audio-level service on libwebsockets %s\n", lws_get_library_version());

    read_limits();
    peer_count = 0;
    memset(&uri_limits, 0, sizeof uri_limits);
    for (lws_token_indexes t : {WSI_TOKEN_GET_URI, WSI_TOKEN_POST_URI,
#if defined(LWS_WITH_HTTP_UNCOMMON_HEADERS) || defined(LWS_HTTP_HEADERS_ALL)
                                WSI_TOKEN_OPTIONS_URI, WSI_TOKEN_PATCH_URI, WSI_TOKEN_PUT_URI,
                                WSI_TOKEN_DELETE_URI,
#endif
                                WSI_TOKEN_HEAD_URI})
        uri_limits.token_limit[t] = (unsigned short)WEB_URI_LIMIT;

    lws_context_creation_info info;
    memset(&info, 0, sizeof info);
    info.port = WEB_SERVICE_PORT;
    info.iface = nullptr; /* all interfaces */
    info.protocols = protocols;
    info.extensions = nullptr;
    info.ssl_cert_filepath = nullptr; /* plain HTTP */
    info.ssl_private_key_filepath = nullptr;
    info.gid = -1;
    info.uid = -1;
    /* Text messages that are not UTF-8 close the connection (1007). */
    info.options = LWS_SERVER_OPTION_VALIDATE_UTF8;
    /* A backstop behind admit_connection: the library stops accepting once its
     * table of descriptors is full (it adds two of its own to this). */
    info.fd_limit_per_thread = (unsigned)active_limits.max_connections + 2;
    info.token_limits = &uri_limits;
    info.retry_and_idle_policy = &ws_keepalive;

    service_context = lws_create_context(&info);
    if (!service_context) {
        lwsl_err("libwebsocket init failed\n");
        Web_Log_Filter_Flush(&log_filter, monotonic_ms(), true, lwsl_emit_syslog);
        closelog();
        return nullptr;
    }
    memset(&service_tick, 0, sizeof service_tick);
    service_tick_cb(&service_tick);

    /* Microseconds field of the time of day at the last push; a push is due
     * when the unsigned 32-bit difference exceeds PUSH_INTERVAL_US (it wraps
     * when the second rolls over, which also pushes). */
    uint32_t last_push_us = 0;
    while (!stop_requested()) {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        const uint32_t now_us = (uint32_t)tv.tv_usec;
        if (now_us - last_push_us > PUSH_INTERVAL_US) {
            lws_callback_on_writable_all_protocol(service_context, &protocols[1]);
            last_push_us = now_us;
        }
        Detection_Feed_Service(service_context, &protocols[2]);
        const uint32_t failures_before = accept_failures;
        if (lws_service(service_context, SERVICE_TIMEOUT_MS) < 0) break;
        if (accept_failures != failures_before) poll(nullptr, 0, ACCEPT_BACKOFF_MS);
        Web_Log_Filter_Flush(&log_filter, monotonic_ms(), false, lwsl_emit_syslog);
    }

    lws_sul_cancel(&service_tick);
    lws_context_destroy(service_context);
    service_context = nullptr;
    Event_Clips_Http_Reset();
    Detection_Feed_Reset_History();
    Web_Log_Filter_Flush(&log_filter, monotonic_ms(), true, lwsl_emit_syslog);
    lwsl_notice("libwebsockets-test-server exited cleanly\n");
    closelog();
    tsdk_log("[Tarvik:sonivale] Audio Level Indicator Thread Exiting ....\n");
    return nullptr;
}

int Initilize_websockets(void) {
    if (thread_started) return 1; /* one service thread per process */
    printf("Creating thread for Audio Level ");
    /* A new thread starts with its creator's signal mask: with every signal
     * blocked here it can never receive one, not even before its first
     * instruction blocks them itself. The caller's mask is restored after. */
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    const int rc = pthread_create(&thread_id, nullptr, websocketServer, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (rc != 0) {
        printf("\nCan't create thread :[%s]", strerror(rc));
        return 0;
    }
    printf("\n Thread created successfully");
    thread_started = true;
    return 1;
}

int Join_websockets(void) {
    if (!thread_started) return 0;
    pthread_join(thread_id, nullptr);
    thread_started = false;
    return 1;
}
