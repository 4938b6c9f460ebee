// Event clips: the audio around each detection, kept as a FLAC file in
// <home>/events/ so that an operator can listen to what raised the event.
//
// A clip spans CLIP_PRE_MS before the START record's audio position to
// CLIP_POST_MS after its END's, at most CLIP_MAX_MS; a detection that lasts
// longer is cut at that length, and one without an END (the program stopped, the
// engine instance was rebuilt) ends CLIP_POST_MS after the moment it was cut off.
// A clip that would begin before the first sample heard begins there.
//
// Road of the audio:
//   audio thread   Clips_Audio copies every frame handed to the engine into a
//                  ring the recorder owns (single producer: no lock, no
//                  allocation, no system call). Clips_Record opens and closes
//                  clips as the START and END records are reported; Clips_Poll
//                  posts a clip to the writer once the ring holds its last sample
//                  and hands back the notices of clips written.
//   writer thread  copies the clip out of the ring (single consumer), encodes it
//                  and writes it, then removes the oldest files while the store
//                  is over its bounds. A slow, full or failing disk holds up only
//                  this thread: whatever it cannot keep up with is dropped and
//                  counted, never waited for.
//
// Ring hand-over: the writer claims the oldest sample it will read before it
// reads; the producer announces the oldest sample still intact before it
// overwrites. Both are sequentially consistent, so either the writer sees that
// its clip was overwritten (the clip is lost) or the producer sees the claim and
// leaves those slots alone (that frame is not stored, and clips that would hold
// it are lost). The producer never waits.
//
// Store: files named <run>-<seq>.flac (Clip_Name_Format, web/event_clips_http.h)
// with run and seq the detection feed's run id and the START record's sequence
// number. Bounded by count and bytes; the oldest go first: files found when the
// store opens count as older than any written since, among themselves in
// (run, seq) order. Nothing but names of that pattern (and its ".part"
// companions, clips being written) is ever removed.
#ifndef APP_CLIPS_H
#define APP_CLIPS_H

#include <pthread.h>
#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

// Span of a clip (ms of audio).
constexpr uint32_t CLIP_PRE_MS = 3000;
constexpr uint32_t CLIP_POST_MS = 2000;
constexpr uint32_t CLIP_MAX_MS = 20000;
// Audio the ring holds beyond the longest clip (ms): the time the writer has to
// copy a clip out once it is posted, and room for a START reported late (the
// soundpack's minimum detection holds records back).
constexpr uint32_t CLIP_RING_SLACK_MS = 12000;

// Store bounds: defaults and the accepted range of the settings.
constexpr uint32_t CLIP_DEFAULT_MAX_FILES = 200;
constexpr uint64_t CLIP_DEFAULT_MAX_BYTES = 64ull << 20;
constexpr uint32_t CLIP_MAX_FILES_LIMIT = 10000;
// At least one clip of CLIP_MAX_MS fits (16-bit mono at 16 kHz is 640000 bytes
// before compression), so the newest clip never has to go.
constexpr uint64_t CLIP_MIN_MAX_BYTES = 1ull << 20;
constexpr uint64_t CLIP_MAX_MAX_BYTES = 1ull << 40;

// Clips open at once (detections of different models overlapping), clips posted
// and not yet taken by the writer, notices not yet taken by the audio thread.
constexpr uint32_t CLIP_OPEN_MAX = 8;
constexpr uint32_t CLIP_JOBS = 16;
constexpr uint32_t CLIP_NOTICES = 32;
constexpr size_t CLIP_NAME_BYTES = 48;   // "<20 digits>-<20 digits>.flac" and its NUL
constexpr size_t CLIP_EVENT_BYTES = 64;  // event name kept in the file's title
constexpr size_t CLIP_DIR_BYTES = 256;

struct clip_settings {
    uint32_t max_files;  // 1 .. CLIP_MAX_FILES_LIMIT
    uint64_t max_bytes;  // bytes of clip files in the store
};

// Clip_Settings_From_Text result bits.
constexpr int CLIP_SETTINGS_BAD_MAX_FILES = 1;  // refused; the default is used
constexpr int CLIP_SETTINGS_BAD_MAX_BYTES = 2;  // refused; the default is used

// The bounds from the texts of SONIVALE_CLIPS_MAX_FILES (a whole number,
// 1 .. CLIP_MAX_FILES_LIMIT) and SONIVALE_CLIPS_MAX_BYTES (a whole number of
// bytes, optionally followed by K, M or G for KiB, MiB, GiB; CLIP_MIN_MAX_BYTES ..
// CLIP_MAX_MAX_BYTES). Null or empty: the default, without complaint. Returns the
// bits above.
int Clip_Settings_From_Text(const char *max_files, const char *max_bytes, clip_settings *out);

// One file of the store.
struct clip_file {
    uint64_t run, seq;
    uint64_t bytes;
};

// The index of the store's directory. Writer thread only, once open.
struct clip_store {
    char dir[CLIP_DIR_BYTES];
    clip_settings bounds;
    clip_file *files;  // oldest first
    uint32_t count, capacity;
    uint64_t bytes;  // sum of files[].bytes
};

// Creates dir if it is missing (mode 0700), removes ".part" files left by an
// interrupted write, indexes the clip files found, and removes the oldest while
// over the bounds. 0, or -1 when the directory cannot be created or read (errno
// set; the store is then empty, and Clip_Store_Add tries again).
int Clip_Store_Open(clip_store *s, const char *dir, const clip_settings *bounds);
void Clip_Store_Close(clip_store *s);
// Records a file just written, as the newest, and removes the oldest others
// while over the bounds (the file just written always stays). -1 when out of
// memory (the file is removed then).
int Clip_Store_Add(clip_store *s, uint64_t run, uint64_t seq, uint64_t bytes);

// Writes samples as a FLAC file (16-bit mono) at dir/name, through dir/name.part
// renamed when complete; title is kept in the file's metadata (may be null).
// 0 with *bytes the file's size, or -1 with errno set (nothing is left behind).
int Clip_Write_Flac(const char *dir, const char *name, const int16_t *samples, uint32_t count,
                    uint32_t sample_rate, const char *title, uint64_t *bytes);

// A clip written, as the audio thread hands it on (to the detection feed).
struct clip_notice {
    uint64_t run, seq;        // of the START record
    char name[CLIP_NAME_BYTES];
    uint32_t samples;         // length of the clip
    uint32_t lead;            // samples before the START record's position
    uint64_t bytes;
};

// A clip being recorded or waiting for the writer; positions are sample counts
// of the ring (modulo 2^32), from begin to end, end excluded.
struct clip_span {
    uint64_t run, seq;
    int32_t spid, mid;  // the model whose START opened it
    uint32_t begin, end;
    uint32_t mark;      // the START record's position
    bool closed;        // its END came (or it was cut off); end is final
    char event[CLIP_EVENT_BYTES];
};

// Counters since Clips_Start; each has one writing thread.
struct clip_counts {
    std::atomic<uint32_t> written;       // writer
    std::atomic<uint32_t> failed;        // writer: the disk refused a clip
    std::atomic<uint32_t> overwritten;   // writer: the ring no longer held it
    std::atomic<uint32_t> notices_lost;  // writer: written, but no room to tell
    uint32_t busy;                       // audio thread: too many clips open or waiting
};

struct clip_recorder {
    // Fixed at Clips_Start.
    uint32_t sample_rate;
    uint32_t ring_size;  // samples, a power of two
    int16_t *ring;
    int16_t *scratch;  // writer: the clip copied out, CLIP_MAX_MS long
    char dir[CLIP_DIR_BYTES];
    clip_settings bounds;

    // Ring (see the hand-over above).
    std::atomic<uint32_t> written;     // samples the producer has passed (stored or not)
    std::atomic<uint32_t> valid_from;  // oldest sample whose slot still holds it
    std::atomic<uint32_t> claim;       // oldest sample the writer is reading
    std::atomic<uint32_t> claimed;     // 1 while claim holds

    // Audio thread only.
    bool recording;      // frames are kept and records open clips
    uint32_t first;      // position of the first sample kept since recording began
    uint32_t origin;     // position where the current engine instance began
    clip_span open[CLIP_OPEN_MAX];
    uint32_t open_count;

    // Clips posted to the writer: single producer (audio thread), single consumer.
    clip_span jobs[CLIP_JOBS];
    std::atomic<uint32_t> jobs_head, jobs_tail;
    // Notices of clips written: single producer (writer), single consumer.
    clip_notice notices[CLIP_NOTICES];
    std::atomic<uint32_t> notices_head, notices_tail;

    clip_counts counts;

    // Writer thread.
    pthread_t thread;
    bool thread_started;
    sem_t wake;
    std::atomic<uint32_t> quit;
    clip_store store;
    bool store_tried, store_open;
    bool failing;  // the last clip failed; the next success is logged
};

// Allocates the ring and the writer's buffer and, with writer_thread, starts
// the writer thread, which opens the store at dir with bounds before its first
// clip. 1 (also when started already), or 0 when memory or the thread cannot be
// had (logged; nothing is recorded then). Recording starts off. Without
// writer_thread, clips are written by Clips_Write_Pending calls (tests).
int Clips_Start(clip_recorder *r, const char *dir, const clip_settings *bounds,
                uint32_t sample_rate, bool writer_thread);
// Lets the writer finish the clips posted, waits for it (at most wait_ms; a
// writer held up by the disk is left to end by itself, and its memory kept) and
// frees the rest. Clips still open are posted first, cut at what the ring holds.
void Clips_Stop(clip_recorder *r, uint32_t wait_ms);

// Without a writer thread: writes the clips posted so far on the calling
// thread; how many were taken.
uint32_t Clips_Write_Pending(clip_recorder *r);

// Audio thread. Recording on keeps frames and opens clips; off drops the clips
// open (nothing more is kept for them), while clips already posted are written.
void Clips_Set_Recording(clip_recorder *r, bool on);
// Audio thread, for every frame handed to the engine, before it is classified.
void Clips_Audio(clip_recorder *r, const int16_t *samples, uint32_t count);
// Audio thread, when a new engine instance is created: its event times count
// from the next frame. Clips still open are cut off here.
void Clips_Instance_Started(clip_recorder *r);
// Audio thread, for each detection record reported: a START opens a clip named
// by run and seq; an END closes the clip its model opened. time_ms is the
// record's engine time (ms of audio since the instance began).
void Clips_Record(clip_recorder *r, bool end, int32_t spid, int32_t mid, uint64_t time_ms,
                  uint64_t run, uint64_t seq, const char *event_name);
// Audio thread, after each frame: posts the clips whose audio is complete and
// returns at most one notice of a clip written (true when *out was filled).
bool Clips_Poll(clip_recorder *r, clip_notice *out);

// ---- The application's recorder ----------------------------------------------------
// The store is <home>/events. Its bounds come from the environment when clips
// are first switched on: SONIVALE_CLIPS_MAX_FILES and SONIVALE_CLIPS_MAX_BYTES
// (Clip_Settings_From_Text; a refused value is logged and the default used).

// After every configuration pass: EnableEventClips 1 keeps the audio around each
// detection from now on (the writer starts the first time), anything else stops
// keeping it (clips already complete are still written). The first call also
// tells the web service where the store is, so that clips kept earlier stay
// reachable whatever the switch.
void Apply_Event_Clips_Setting(void);
// Frame loop: every frame as it is handed to the engine; then, after the
// frame's events, posts complete clips and announces the clips written (a
// "clip" message to the detection feed and the broker, and a log line).
void Event_Clips_Frame(const int16_t *samples, uint32_t count);
void Event_Clips_After_Frame(void);
// A new engine instance: its event times count from the next frame.
void Event_Clips_Instance_Started(void);
// Each record as it is published: detection STARTs open a clip named by run and
// seq, ENDs close it; saturation records keep none.
void Event_Clips_Record(bool end, bool saturation, int32_t spid, int32_t mid, uint64_t time_ms,
                        uint64_t run, uint64_t seq, const char *event_name);
// At shutdown: writes what is open as far as it was heard, stops the writer
// (waiting at most CLIP_STOP_WAIT_MS for a slow disk), announces what was
// written and logs the counts.
constexpr uint32_t CLIP_STOP_WAIT_MS = 5000;
void Stop_Event_Clips(void);

#endif
