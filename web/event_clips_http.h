/* Event clips over HTTP: GET /events/<name> serves one clip file of the store
 * (the directory event_clips_dir) as audio/flac, with byte ranges (RFC 9110
 * 14), so that a browser's audio element can seek in it.
 *
 * Only names of the store's pattern reach the file system:
 *   <run>-<seq>.flac    run and seq in decimal, 1 .. 2^64 - 1, no leading zero
 * Anything else under /events/ (other names, dot segments, encoded slashes,
 * names that the library's URI decoding turned into something else) is
 * answered 404 without any file access; a name of the pattern is opened without
 * following a symbolic link and must be a regular file.
 *
 * The service thread streams a clip in pieces of EVENT_CLIP_PIECE_BYTES while
 * the connection takes them; at most EVENT_CLIP_STREAMS clips are sent at once
 * (more: 503). Only one range per request: a request for several ranges, or
 * with If-Range, receives the whole file (RFC 9110 allows ignoring Range).
 */
#ifndef SONIVALE_EVENT_CLIPS_HTTP_H
#define SONIVALE_EVENT_CLIPS_HTTP_H

#include <libwebsockets.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

/* Directory of the clip store, without a trailing slash; null: no store, every
 * /events/ request is answered 404. Set by the application before the service
 * starts (and never changed after). */
extern std::atomic<const char *> event_clips_dir;

constexpr const char *EVENT_CLIPS_ROUTE = "/events/";
constexpr const char *EVENT_CLIP_MIME = "audio/flac";
constexpr size_t EVENT_CLIP_NAME_MAX = 46; /* 20 + 1 + 20 + 5 characters */
constexpr size_t EVENT_CLIP_PIECE_BYTES = 4096;
constexpr int EVENT_CLIP_STREAMS = 32;

/* "<run>-<seq>.flac" into out (size bytes). Its length, or 0 when either is 0
 * or it does not fit. Any thread. */
size_t Clip_Name_Format(uint64_t run, uint64_t seq, char *out, size_t size);
/* Whether name (a whole string) is exactly a store name; its run and seq when
 * it is. Any thread. */
bool Clip_Name_Parse(const char *name, uint64_t *run, uint64_t *seq);

/* A byte range of a file of size bytes, from the Range header's text. */
enum clip_range_kind {
    CLIP_RANGE_WHOLE,        /* no usable Range: send the whole file (200) */
    CLIP_RANGE_PART,         /* send first .. last (206) */
    CLIP_RANGE_UNSATISFIED,  /* nothing of the file is asked for (416) */
};
struct clip_range {
    clip_range_kind kind;
    uint64_t first, last; /* inclusive, for CLIP_RANGE_PART */
};
/* Parses "bytes=a-b", "bytes=a-" or "bytes=-n" against size. A header that is
 * absent (null), malformed, of another unit or with several ranges gives
 * CLIP_RANGE_WHOLE. Any thread. */
clip_range Clip_Parse_Range(const char *header, uint64_t size);

/* Service thread, from the "http-only" callback. Each returns what the callback
 * returns (0 goes on, -1 closes the connection). */
bool Event_Clips_Is_Route(const char *uri);
int Event_Clips_Http_Request(struct lws *wsi, const char *uri);
/* LWS_CALLBACK_HTTP_WRITEABLE: true when the connection is sending a clip, with
 * the callback's result in *result. */
bool Event_Clips_Http_Writeable(struct lws *wsi, int *result);
/* LWS_CALLBACK_CLOSED_HTTP: forgets the connection's clip, if any. */
void Event_Clips_Http_Closed(struct lws *wsi);
/* When the context is gone: closes the files of clips still being sent. */
void Event_Clips_Http_Reset(void);
/* Clips being sent now (tests). */
int Event_Clips_Streams(void);

#endif /* SONIVALE_EVENT_CLIPS_HTTP_H */
