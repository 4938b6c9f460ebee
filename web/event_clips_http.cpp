/* Event clips over HTTP (see event_clips_http.h). */
#include "event_clips_http.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

// Serves stored clip files to HTTP clients of the libwebsockets service, whole or as one byte
// range. A request is answered in two stages: Event_Clips_Http_Request checks method, name, file
// and range, sends the headers and records the open file in a slot of the streams table; later
// writable callbacks reach send_pieces, which sends the body and frees the slot. The table is
// shared without a lock, so the functions that touch it belong on the service thread.
// Event_Clips_Http_Closed and Event_Clips_Http_Reset release the slots of transfers that did not
// finish.
std::atomic<const char *> event_clips_dir{nullptr};

namespace {

constexpr char CLIP_SUFFIX[] = ".flac";
constexpr size_t CLIP_SUFFIX_LEN = sizeof CLIP_SUFFIX - 1;
constexpr size_t CLIP_NUMBER_DIGITS_MAX = 20; /* UINT64_MAX has 20 digits */
/* dir + "/" + name; the directory is the home's "events", under 256 bytes. */
constexpr size_t CLIP_PATH_BYTES = 512;

/* One clip being sent: service thread only. */
struct clip_stream {
    struct lws *wsi; /* null: a free entry */
    int fd;
    uint64_t left; /* bytes still to send */
};
// Static storage starts zeroed, so each wsi is null and each entry free. The fd of a free entry
// means nothing: it is 0 before the first use and -1 after end_stream.
clip_stream streams[EVENT_CLIP_STREAMS];
// One buffer serves all streams because it carries nothing from one send_pieces call to the next.
// lws_write needs the LWS_PRE bytes in front of the payload for itself.
unsigned char piece[LWS_PRE + EVENT_CLIP_PIECE_BYTES];

/* Decimal digits text[0..n), 1 to 20 of them, as a 64-bit value. */
bool parse_digits(const char *text, size_t n, uint64_t *out) {
    // Leading zeros pass here, as a Range header may have them; parse_number refuses them for
    // names. On failure *out stays untouched.
    if (n == 0 || n > CLIP_NUMBER_DIGITS_MAX) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) {
        if (text[i] < '0' || text[i] > '9') return false;
        const uint64_t digit = (uint64_t)(text[i] - '0');
        // Tests before multiplying, so v cannot wrap. With v = 1844674407370955161, digit 5 gives
        // exactly UINT64_MAX and passes, while digit 6 lowers the limit to 1844674407370955160 and
        // is refused.
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *out = v;
    return true;
}

/* A name's number: no leading zero (one spelling per value), so not 0 either. */
bool parse_number(const char *text, size_t n, uint64_t *out) {
    return n > 0 && text[0] != '0' && parse_digits(text, n, out);
}

// Passing null finds a free entry, which is how a new request gets its slot. Callers looking for a
// connection's own clip must therefore rule out a null wsi themselves.
clip_stream *stream_of(struct lws *wsi) {
    for (clip_stream &s : streams)
        if (s.wsi == wsi) return &s;
    return nullptr;
}

void end_stream(clip_stream *s) {
    if (s->fd >= 0) close(s->fd);
    // Clearing wsi is what frees the entry, so s must not be used as this connection's stream
    // afterwards.
    s->wsi = nullptr;
    s->fd = -1;
    s->left = 0;
}

/* A status with no body; the transaction then ends (the connection may serve
 * another request). */
int answer(struct lws *wsi, unsigned int status) {
    if (lws_return_http_status(wsi, status, nullptr)) return -1;
    return lws_http_transaction_completed(wsi) ? -1 : 0;
}

bool add_header(struct lws *wsi, const char *name, const char *value, unsigned char **p,
                unsigned char *end) {
    return lws_add_http_header_by_name(wsi, reinterpret_cast<const unsigned char *>(name),
                                       reinterpret_cast<const unsigned char *>(value),
                                       (int)strlen(value), p, end) == 0;
}

/* The request's header token as text; false when absent or longer than size. */
bool header_text(struct lws *wsi, lws_token_indexes token, char *out, int size) {
    if (lws_hdr_total_length(wsi, token) <= 0) return false;
    return lws_hdr_copy(wsi, out, size, token) >= 0;
}

/* Sends what the connection takes now of its clip; -1 closes the connection. */
int send_pieces(struct lws *wsi, clip_stream *s) {
    do {
        // left is above 0 on entry, since empty bodies never get a slot and a finished stream is
        // ended at once. So want is at least 1, and a read of 0 can only mean the file ended
        // early.
        const size_t want = s->left < EVENT_CLIP_PIECE_BYTES ? (size_t)s->left : EVENT_CLIP_PIECE_BYTES;
        const ssize_t got = read(s->fd, piece + LWS_PRE, want);
        if (got <= 0) { /* the file shrank or cannot be read: the length sent is a lie now */
            end_stream(s);
            return -1;
        }
        // The piece that completes the promised length goes out as LWS_WRITE_HTTP_FINAL, which
        // tells the library that the body ends there.
        const bool last = (uint64_t)got == s->left;
        const int sent = lws_write(wsi, piece + LWS_PRE, (size_t)got,
                                   last ? LWS_WRITE_HTTP_FINAL : LWS_WRITE_HTTP);
        if (sent < 0) {
            end_stream(s);
            return -1;
        }
        // Steps the file back over what was not accepted, so the next read repeats it: with 4096
        // read and 4000 sent, it moves back 96 bytes.
        if (sent < got) lseek(s->fd, (off_t)sent - (off_t)got, SEEK_CUR);
        s->left -= (uint64_t)sent;
        if (s->left == 0) {
            // The slot is released before the transaction completes, so the connection holds none
            // when its next request arrives.
            end_stream(s);
            return lws_http_transaction_completed(wsi) ? -1 : 0;
        }
    } while (!lws_send_pipe_choked(wsi));
    // The clip is unfinished but the pipe is full; without this request no further callback would
    // continue it.
    lws_callback_on_writable(wsi);
    return 0;
}

}  // namespace

size_t Clip_Name_Format(uint64_t run, uint64_t seq, char *out, size_t size) {
    if (size == 0) return 0;
    out[0] = '\0';
    if (run == 0 || seq == 0) return 0;
    const int n = snprintf(out, size, "%" PRIu64 "-%" PRIu64 "%s", run, seq, CLIP_SUFFIX);
    // snprintf returns the length it wanted, so n >= size means a cut name; it is emptied rather
    // than returned.
    if (n < 0 || (size_t)n >= size) {
        out[0] = '\0';
        return 0;
    }
    return (size_t)n;
}

bool Clip_Name_Parse(const char *name, uint64_t *run, uint64_t *seq) {
    if (!name) return false;
    const size_t n = strnlen(name, EVENT_CLIP_NAME_MAX + 1);
    // The lower bound keeps the suffix arithmetic below from reaching in front of name.
    if (n > EVENT_CLIP_NAME_MAX || n <= CLIP_SUFFIX_LEN) return false;
    if (memcmp(name + n - CLIP_SUFFIX_LEN, CLIP_SUFFIX, CLIP_SUFFIX_LEN) != 0) return false;
    const char *dash = static_cast<const char *>(memchr(name, '-', n - CLIP_SUFFIX_LEN));
    if (!dash) return false;
    uint64_t r = 0, s = 0;
    if (!parse_number(name, (size_t)(dash - name), &r)) return false;
    // For "12-7.flac", n is 9 and the dash is at 2, leaving 9 - 5 - 2 - 1 = 1 digit for seq. A
    // second dash would fall in this part and fail as a non-digit.
    if (!parse_number(dash + 1, (size_t)(name + n - CLIP_SUFFIX_LEN - dash - 1), &s)) return false;
    if (run) *run = r;
    if (seq) *seq = s;
    return true;
}

clip_range Clip_Parse_Range(const char *header, uint64_t size) {
    clip_range whole = {CLIP_RANGE_WHOLE, 0, 0};
    if (!header || strncasecmp(header, "bytes=", 6) != 0) return whole;
    const char *p = header + 6;
    if (strchr(p, ',')) return whole; /* several ranges: the whole file instead */
    const char *dash = strchr(p, '-');
    if (!dash) return whole;
    const size_t first_len = (size_t)(dash - p);
    const size_t last_len = strlen(dash + 1);
    uint64_t first = 0, last = 0;
    if (first_len == 0) {
        /* "-n": the last n bytes. */
        uint64_t n = 0;
        if (!parse_digits(dash + 1, last_len, &n)) return whole;
        if (n == 0 || size == 0) return {CLIP_RANGE_UNSATISFIED, 0, 0};
        // With size 2000, "-500" gives 1500 to 1999, and "-5000" gives the whole file as 0 to
        // 1999.
        return {CLIP_RANGE_PART, n >= size ? 0 : size - n, size - 1};
    }
    if (!parse_digits(p, first_len, &first)) return whole;
    if (last_len == 0) {
        // An open end becomes the largest value, which the clamp to size - 1 below turns into the
        // last byte.
        last = UINT64_MAX;
    } else if (!parse_digits(dash + 1, last_len, &last) || last < first) {
        return whole; /* not a valid range: ignored */
    }
    // This also catches an empty file, so size - 1 below cannot wrap.
    if (first >= size) return {CLIP_RANGE_UNSATISFIED, 0, 0};
    if (last >= size) last = size - 1;
    return {CLIP_RANGE_PART, first, last};
}

bool Event_Clips_Is_Route(const char *uri) {
    return uri && strncmp(uri, EVENT_CLIPS_ROUTE, strlen(EVENT_CLIPS_ROUTE)) == 0;
}

int Event_Clips_Http_Request(struct lws *wsi, const char *uri) {
    char *method_uri = nullptr;
    int method_len = 0;
    const int method = lws_http_get_uri_and_method(wsi, &method_uri, &method_len);
    if (method != LWSHUMETH_GET && method != LWSHUMETH_HEAD)
        return answer(wsi, HTTP_STATUS_METHOD_NOT_ALLOWED);

    // Loaded once, so the null test and the path use the same pointer.
    const char *dir = event_clips_dir.load(std::memory_order_acquire);
    const char *name = uri + strlen(EVENT_CLIPS_ROUTE);
    /* The name decides alone whether the file system is asked at all. */
    if (!dir || !Clip_Name_Parse(name, nullptr, nullptr)) return answer(wsi, HTTP_STATUS_NOT_FOUND);
    char path[CLIP_PATH_BYTES];
    const int n = snprintf(path, sizeof path, "%s/%s", dir, name);
    if (n < 0 || (size_t)n >= sizeof path) return answer(wsi, HTTP_STATUS_NOT_FOUND);

    // The slot is only marked as taken at the end, so the early returns below have just fd to
    // close.
    clip_stream *slot = stream_of(nullptr);
    if (!slot) return answer(wsi, HTTP_STATUS_SERVICE_UNAVAILABLE);
    // O_NONBLOCK keeps the open from hanging the service thread on a FIFO, which the S_ISREG test
    // then rejects. fstat examines the opened descriptor, so the file checked is the file sent.
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        if (fd >= 0) close(fd);
        return answer(wsi, HTTP_STATUS_NOT_FOUND);
    }
    const uint64_t size = (uint64_t)st.st_size;

    char range_text[128];
    clip_range range = {CLIP_RANGE_WHOLE, 0, 0};
    /* With If-Range the client's copy may be of another file: the whole one. */
    if (lws_hdr_total_length(wsi, WSI_TOKEN_HTTP_IF_RANGE) <= 0 &&
        header_text(wsi, WSI_TOKEN_HTTP_RANGE, range_text, (int)sizeof range_text))
        range = Clip_Parse_Range(range_text, size);

    unsigned int status = HTTP_STATUS_OK;
    uint64_t first = 0, length = size;
    char content_range[80];
    content_range[0] = '\0';
    if (range.kind == CLIP_RANGE_PART) {
        status = HTTP_STATUS_PARTIAL_CONTENT;
        first = range.first;
        // Both ends are inclusive: 1500 to 1999 is 500 bytes.
        length = range.last - range.first + 1;
        snprintf(content_range, sizeof content_range, "bytes %" PRIu64 "-%" PRIu64 "/%" PRIu64,
                 range.first, range.last, size);
    } else if (range.kind == CLIP_RANGE_UNSATISFIED) {
        status = HTTP_STATUS_REQ_RANGE_NOT_SATISFIABLE;
        length = 0;
        snprintf(content_range, sizeof content_range, "bytes */%" PRIu64, size);
    }

    unsigned char buffer[LWS_PRE + 512];
    unsigned char *start = buffer + LWS_PRE, *p = start, *end = buffer + sizeof buffer;
    const bool headers =
        lws_add_http_common_headers(wsi, status,
                                    range.kind == CLIP_RANGE_UNSATISFIED ? nullptr : EVENT_CLIP_MIME,
                                    (lws_filepos_t)length, &p, end) == 0 &&
        add_header(wsi, "accept-ranges:", "bytes", &p, end) &&
        add_header(wsi, "cache-control:", "no-store", &p, end) &&
        add_header(wsi, "x-content-type-options:", "nosniff", &p, end) &&
        (!content_range[0] || add_header(wsi, "content-range:", content_range, &p, end)) &&
        lws_finalize_write_http_header(wsi, start, &p, end) == 0;
    if (!headers) {
        close(fd);
        return -1;
    }
    // HEAD gets the same headers as GET, including the length, but no body and no slot.
    if (length == 0 || method == LWSHUMETH_HEAD) {
        close(fd);
        return lws_http_transaction_completed(wsi) ? -1 : 0;
    }
    if (lseek(fd, (off_t)first, SEEK_SET) != (off_t)first) {
        close(fd);
        return -1;
    }
    slot->wsi = wsi;
    slot->fd = fd;
    slot->left = length;
    // No body is sent here; the callback requested now leads to Event_Clips_Http_Writeable.
    lws_callback_on_writable(wsi);
    return 0;
}

bool Event_Clips_Http_Writeable(struct lws *wsi, int *result) {
    clip_stream *s = stream_of(wsi);
    // The null test matters because stream_of(nullptr) would return a free entry.
    if (!s || !wsi) return false;
    *result = send_pieces(wsi, s);
    return true;
}

void Event_Clips_Http_Closed(struct lws *wsi) {
    // Closes the file of a transfer cut short; after a completed one no entry matches and nothing
    // happens.
    clip_stream *s = wsi ? stream_of(wsi) : nullptr;
    if (s) end_stream(s);
}

void Event_Clips_Http_Reset(void) {
    for (clip_stream &s : streams)
        if (s.wsi) end_stream(&s);
}

int Event_Clips_Streams(void) {
    int n = 0;
    for (const clip_stream &s : streams)
        if (s.wsi) n++;
    return n;
}
