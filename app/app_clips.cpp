/*
 * Keeps the latest audio in a ring and cuts a FLAC file out of it around each detection event.
 * Control passes through two lock-free queues: the audio side opens a span per event and posts it
 * as a job once the ring has reached its end; the writer copies the samples out, encodes them,
 * writes the file, prunes the store and sends back a notice, which the audio side picks up and
 * publishes. The sides share the ring through atomic positions and a claim, so neither waits for
 * the other. Clips_Start must come before recording is switched on, and Clips_Stop writes what is
 * still open.
 */
#include "app_clips.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "app_context.h"
#include "detection_feed.h"
#include "event_clips_http.h"
#include "tsdk.h"

static_assert(CLIP_NAME_BYTES > EVENT_CLIP_NAME_MAX, "a clip name always fits");
// With a power-of-two size, index & (size - 1) equals index modulo size, and the slots still
// follow each other when the 32-bit index wraps to 0.
static_assert((CLIP_JOBS & (CLIP_JOBS - 1)) == 0 && (CLIP_NOTICES & (CLIP_NOTICES - 1)) == 0,
              "queue indexes wrap by masking");

namespace {

constexpr char kPartSuffix[] = ".part";
constexpr size_t kPartSuffixLen = sizeof kPartSuffix - 1;
// The 8 extra bytes cover the slash, the ".part" suffix and the final zero.
constexpr size_t kPathBytes = CLIP_DIR_BYTES + CLIP_NAME_BYTES + 8;

// Positions are sample counts modulo 2^32; spans are far shorter than 2^31
// samples (37 hours at 16 kHz), so a - b read as signed orders them.
int32_t after(uint32_t a, uint32_t b) {
    // Works across the wrap: a = 5 and b = 4294967291 (five before the wrap) give 10, so a is the
    // later one although it is the smaller number.
    return (int32_t)(a - b);
}

// Multiplies before dividing, in 64 bits: 1500 ms at 16000 Hz give 24000 samples. The result is
// cut to 32 bits, like every position.
uint32_t ms_to_samples(uint64_t ms, uint32_t rate) {
    return (uint32_t)(ms * rate / 1000);
}

// ---- Settings ------------------------------------------------------------------

bool parse_u64(const char *text, uint64_t *out, const char **rest) {
    // The first character must be a digit, so empty text, blanks and signs are refused; strtoull
    // would accept "-1".
    if (*text < '0' || *text > '9') return false;
    uint64_t v = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9'; p++) {
        const uint64_t d = (uint64_t)(*p - '0');
        // Tests before multiplying, so v never wraps. With v = 1844674407370955161 a next digit of
        // 5 still fits (it gives UINT64_MAX), while 6 lowers the limit to ...160 and is refused.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    *rest = p;
    return true;
}

// ---- Store ---------------------------------------------------------------------

bool older(const clip_file &a, const clip_file &b) {
    // Age is judged by run, then by sequence number within the run, and not by file times.
    return a.run != b.run ? a.run < b.run : a.seq < b.seq;
}

int compare_files(const void *a, const void *b) {
    const clip_file &x = *static_cast<const clip_file *>(a);
    const clip_file &y = *static_cast<const clip_file *>(b);
    return older(x, y) ? -1 : older(y, x) ? 1 : 0;
}

// Takes the file into the index and its size into the total. The array doubles from 64 entries;
// when realloc fails the old array is still valid and the store is unchanged.
bool store_append(clip_store *s, const clip_file &f) {
    if (s->count == s->capacity) {
        const uint32_t capacity = s->capacity ? s->capacity * 2 : 64;
        clip_file *grown = static_cast<clip_file *>(realloc(s->files, capacity * sizeof *grown));
        if (!grown) return false;
        s->files = grown;
        s->capacity = capacity;
    }
    s->files[s->count++] = f;
    s->bytes += f.bytes;
    return true;
}

void remove_file(const char *dir, const char *name) {
    char path[kPathBytes];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    // A file that is already gone counts as removed, so deleting clips by hand causes no error
    // message.
    if (unlink(path) != 0 && errno != ENOENT) {
        tsdk_errlog(APP_PREFIX "cannot remove the event clip %s: %s\n", path, strerror(errno));
    }
}

// Removes the oldest files while the store is over its bounds; the newest keep
// files always stay (the one just written, when adding).
void prune(clip_store *s, uint32_t keep) {
    uint32_t gone = 0;
    // Relies on the entries being ordered oldest first. Entries are only counted off here and the
    // rest moved down once at the end: with 5 files, a limit of 3 and small sizes, gone reaches 2
    // and entries 2 to 4 become 0 to 2.
    while (s->count - gone > keep &&
           (s->count - gone > s->bounds.max_files || s->bytes > s->bounds.max_bytes)) {
        const clip_file &f = s->files[gone];
        char name[CLIP_NAME_BYTES];
        if (Clip_Name_Format(f.run, f.seq, name, sizeof name)) remove_file(s->dir, name);
        s->bytes -= f.bytes;
        gone++;
    }
    if (gone) {
        memmove(s->files, s->files + gone, (s->count - gone) * sizeof *s->files);
        s->count -= gone;
    }
}

// ---- FLAC into memory ------------------------------------------------------------
// libsndfile encodes into a growing buffer (it seeks back to finish the stream
// header), and the buffer goes to the file in plain writes whose every error is
// seen: a short write on a full disk cannot pass unnoticed inside the encoder.

struct memory_file {
    // Grown by mem_write and freed by Clip_Write_Flac on each of its paths. size is the end of the
    // data, capacity what is allocated, and position may lie beyond size after a seek.
    unsigned char *data;
    sf_count_t size, capacity, position;
    bool failed;  // out of memory
};

sf_count_t mem_length(void *user) {
    return static_cast<memory_file *>(user)->size;
}

sf_count_t mem_seek(sf_count_t offset, int whence, void *user) {
    memory_file *m = static_cast<memory_file *>(user);
    sf_count_t base = whence == SEEK_CUR ? m->position : whence == SEEK_END ? m->size : 0;
    // Only a position before the start is refused. One past the end is allowed, and mem_write
    // fills the gap.
    if (base + offset < 0) return -1;
    m->position = base + offset;
    return m->position;
}

sf_count_t mem_read(void *ptr, sf_count_t count, void *user) {
    memory_file *m = static_cast<memory_file *>(user);
    // At or past the end this gives 0 bytes, which also keeps the copy length from going negative.
    sf_count_t n = m->position < m->size ? m->size - m->position : 0;
    if (n > count) n = count;
    if (n > 0) memcpy(ptr, m->data + m->position, (size_t)n);
    m->position += n;
    return n;
}

sf_count_t mem_write(const void *ptr, sf_count_t count, void *user) {
    memory_file *m = static_cast<memory_file *>(user);
    const sf_count_t end = m->position + count;
    if (end > m->capacity) {
        // Doubles from 64 KiB until the write fits: an end at 100000 bytes gives a capacity of
        // 131072.
        sf_count_t capacity = m->capacity ? m->capacity : 65536;
        while (capacity < end) capacity *= 2;
        unsigned char *grown = static_cast<unsigned char *>(realloc(m->data, (size_t)capacity));
        if (!grown) {
            // The old block stays in m->data for Clip_Write_Flac to free; the flag lets it report
            // ENOMEM, since the encoder only sees a short write.
            m->failed = true;
            return 0;
        }
        m->data = grown;
        m->capacity = capacity;
    }
    // realloc does not clear new memory, so a gap left by a seek past the end is zeroed before the
    // data goes in behind it.
    if (m->position > m->size) memset(m->data + m->size, 0, (size_t)(m->position - m->size));
    memcpy(m->data + m->position, ptr, (size_t)count);
    m->position = end;
    // Only ever raised: when the encoder seeks back to rewrite its header, the audio after it
    // still counts.
    if (end > m->size) m->size = end;
    return count;
}

sf_count_t mem_tell(void *user) {
    return static_cast<memory_file *>(user)->position;
}

// The whole of data to fd; false with errno set at the first failure.
bool write_all(int fd, const unsigned char *data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write of 0 bytes sets no errno and would repeat for ever, so it is turned into an
        // error the caller can report.
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        data += n;
        size -= (size_t)n;
    }
    return true;
}

// ---- Writer thread -----------------------------------------------------------------

bool post_notice(clip_recorder *r, const clip_notice &n) {
    // One thread writes this queue and one reads it. Only this side moves head, so it is read
    // relaxed; the acquire on tail makes sure the reader has finished with a slot before it is
    // reused, and the release on head publishes the filled slot. head - tail is the number
    // waiting, also after a wrap.
    const uint32_t head = r->notices_head.load(std::memory_order_relaxed);
    const uint32_t tail = r->notices_tail.load(std::memory_order_acquire);
    if (head - tail >= CLIP_NOTICES) return false;
    r->notices[head & (CLIP_NOTICES - 1)] = n;
    r->notices_head.store(head + 1, std::memory_order_release);
    return true;
}

// A load and a store, not one atomic increment: correct because only the side running write_job
// changes these counters. The atomics let the other side read them meanwhile.
void bump(std::atomic<uint32_t> &counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// Copies [begin, end) out of the ring into scratch under a claim. False when the
// producer has overwritten (or skipped) any of it.
bool copy_out(clip_recorder *r, uint32_t begin, uint32_t end) {
    // The order matters: claim position first, then the flag, then valid_from is read. Clips_Audio
    // does the reverse, storing valid_from and then reading the flag. With sequential consistency
    // at least one side sees the other: either this check fails, or the audio side leaves the
    // claimed samples alone.
    r->claim.store(begin, std::memory_order_seq_cst);
    r->claimed.store(1, std::memory_order_seq_cst);
    const uint32_t valid_from = r->valid_from.load(std::memory_order_seq_cst);
    const uint32_t written = r->written.load(std::memory_order_acquire);
    // The whole span must still be held (begin not before valid_from) and already be recorded (end
    // not after written).
    bool ok = after(begin, valid_from) >= 0 && after(written, end) >= 0;
    if (ok) {
        const uint32_t mask = r->ring_size - 1;
        const uint32_t count = end - begin;
        const uint32_t at = begin & mask;
        // A span may run over the end of the ring and is then copied in two parts: with 1024
        // slots, 100 samples from position 1000 are 24 from slot 1000 and 76 from slot 0.
        const uint32_t first = count < r->ring_size - at ? count : r->ring_size - at;
        memcpy(r->scratch, r->ring + at, first * sizeof *r->ring);
        memcpy(r->scratch + first, r->ring, (count - first) * sizeof *r->ring);
    }
    // The claim lasts only for the copy. Encoding and disk writes work from scratch, so a slow
    // disk does not make the audio side skip frames.
    r->claimed.store(0, std::memory_order_seq_cst);
    return ok;
}

void write_job(clip_recorder *r, const clip_span &job, bool *store_open) {
    const uint32_t count = job.end - job.begin;
    if (!copy_out(r, job.begin, job.end)) {
        bump(r->counts.overwritten);
        return;
    }
    clip_notice notice;
    memset(&notice, 0, sizeof notice);
    notice.run = job.run;
    notice.seq = job.seq;
    notice.samples = count;
    // Samples from the start of the clip to the event itself; announce turns them into the event's
    // offset in the clip.
    notice.lead = job.mark - job.begin;
    if (!Clip_Name_Format(job.run, job.seq, notice.name, sizeof notice.name)) return;

    uint64_t bytes = 0;
    if (Clip_Write_Flac(r->dir, notice.name, r->scratch, count, r->sample_rate,
                        job.event[0] ? job.event : nullptr, &bytes) != 0) {
        // Saved first, because the logging below may change errno.
        const int err = errno;
        bump(r->counts.failed);
        // Only the first failure of a series is logged, so a full disk does not fill the log with
        // a line per event; the next success ends the series.
        if (!r->failing) {
            tsdk_errlog(APP_PREFIX "Event clip %s/%s not written: %s (further failures are only counted)\n",
                        r->dir, notice.name, strerror(err));
            r->failing = true;
        }
        return;
    }
    if (r->failing) {
        tsdk_log(APP_PREFIX "Event clips written again in %s after %u failures\n", r->dir,
                 (unsigned)r->counts.failed.load(std::memory_order_relaxed));
        r->failing = false;
    }
    // A store that could not be opened (its directory was missing or unreadable)
    // is indexed now that a clip could be written into it.
    if (!*store_open) *store_open = Clip_Store_Open(&r->store, r->dir, &r->bounds) == 0;
    // When the store was opened just above, its scan has already indexed this clip; Clip_Store_Add
    // removes that entry before adding its own, so the size is not counted twice. If adding fails
    // it deletes the file, hence no notice.
    if (*store_open && Clip_Store_Add(&r->store, job.run, job.seq, bytes) != 0) return;
    notice.bytes = bytes;
    bump(r->counts.written);
    // With the notice queue full the clip stays on disk and only its announcement is dropped.
    if (!post_notice(r, notice)) bump(r->counts.notices_lost);
}

// Opens the store the first time, then writes every clip posted so far.
uint32_t write_pending(clip_recorder *r) {
    // The store is opened here rather than in Clips_Start, so with a writer thread the directory
    // scan and the first pruning do not hold up the audio side.
    if (!r->store_tried) {
        r->store_tried = true;
        r->store_open = Clip_Store_Open(&r->store, r->dir, &r->bounds) == 0;
        if (!r->store_open) {
            tsdk_errlog(APP_PREFIX "Event clip store %s cannot be opened: %s\n", r->dir, strerror(errno));
        } else {
            tsdk_log(APP_PREFIX "Event clip store %s: %u clips, %llu bytes\n", r->dir,
                     (unsigned)r->store.count, (unsigned long long)r->store.bytes);
        }
    }
    uint32_t done = 0;
    for (;;) {
        const uint32_t head = r->jobs_head.load(std::memory_order_acquire);
        const uint32_t tail = r->jobs_tail.load(std::memory_order_relaxed);
        if (tail == head) return done;
        // The job is copied before tail moves on, because post_job may reuse the slot as soon as
        // it sees the new tail.
        const clip_span job = r->jobs[tail & (CLIP_JOBS - 1)];
        r->jobs_tail.store(tail + 1, std::memory_order_release);
        write_job(r, job, &r->store_open);
        done++;
    }
}

void *writer_main(void *arg) {
    clip_recorder *r = static_cast<clip_recorder *>(arg);
    for (;;) {
        write_pending(r);
        // Clips_Stop posts its last jobs before it sets quit, and the acquire here makes them
        // visible. They may have arrived after the pass above had ended, so a second pass is
        // needed.
        if (r->quit.load(std::memory_order_acquire)) {
            write_pending(r);  // posted before the request to end
            break;
        }
        // The semaphore counts, so a post made between write_pending and this wait is not lost. A
        // wake-up whose jobs an earlier pass has already taken finds an empty queue and does
        // nothing.
        while (sem_wait(&r->wake) != 0 && errno == EINTR) {
        }
    }
    return nullptr;
}

// ---- Audio thread ------------------------------------------------------------------

void post_job(clip_recorder *r, const clip_span &span) {
    // Drops the clip when the queue is full, since the audio side must not wait for the disk. It
    // does not wake the writer: the callers do so once, after posting a batch.
    const uint32_t head = r->jobs_head.load(std::memory_order_relaxed);
    const uint32_t tail = r->jobs_tail.load(std::memory_order_acquire);
    if (head - tail >= CLIP_JOBS) {
        r->counts.busy++;
        return;
    }
    r->jobs[head & (CLIP_JOBS - 1)] = span;
    r->jobs_head.store(head + 1, std::memory_order_release);
}

void drop_open(clip_recorder *r, uint32_t i) {
    // The last span takes the freed place, so the order of open spans is not kept and a loop that
    // drops while walking must go from the end.
    r->open[i] = r->open[--r->open_count];
}

// Cuts the clips still open: each ends post samples after now (its final END
// will not come), within its longest length.
void cut_open(clip_recorder *r, uint32_t now, uint32_t post) {
    for (uint32_t i = 0; i < r->open_count; i++) {
        clip_span &s = r->open[i];
        // A closed span already has the end its own END event gave it and is only waiting for the
        // audio to get there.
        if (s.closed) continue;
        if (after(s.end, now + post) > 0) s.end = now + post;
        s.closed = true;
    }
}

}  // namespace

// Starts from the defaults and replaces each one only by a valid value, so out is usable whatever
// is returned. An unset or empty text is no error; a bad one sets its bit and leaves the other
// setting unaffected.
int Clip_Settings_From_Text(const char *max_files, const char *max_bytes, clip_settings *out) {
    int result = 0;
    out->max_files = CLIP_DEFAULT_MAX_FILES;
    out->max_bytes = CLIP_DEFAULT_MAX_BYTES;
    if (max_files && *max_files) {
        uint64_t v = 0;
        const char *rest = nullptr;
        if (parse_u64(max_files, &v, &rest) && *rest == '\0' && v >= 1 && v <= CLIP_MAX_FILES_LIMIT)
            out->max_files = (uint32_t)v;
        else
            result |= CLIP_SETTINGS_BAD_MAX_FILES;
    }
    if (max_bytes && *max_bytes) {
        uint64_t v = 0;
        const char *rest = nullptr;
        bool ok = parse_u64(max_bytes, &v, &rest);
        if (ok && *rest) {
            const int shift = rest[0] == 'K' ? 10 : rest[0] == 'M' ? 20 : rest[0] == 'G' ? 30 : -1;
            // The limit is shifted down for the test, so v << shift cannot overflow. "500M" gives
            // 500 << 20 = 524288000; "5MB" fails because only one letter may follow, and so does a
            // lower-case "5m".
            ok = shift > 0 && rest[1] == '\0' && v <= (CLIP_MAX_MAX_BYTES >> shift);
            if (ok) v <<= shift;
        }
        if (ok && v >= CLIP_MIN_MAX_BYTES && v <= CLIP_MAX_MAX_BYTES)
            out->max_bytes = v;
        else
            result |= CLIP_SETTINGS_BAD_MAX_BYTES;
    }
    return result;
}

int Clip_Store_Open(clip_store *s, const char *dir, const clip_settings *bounds) {
    // Frees the previous index, so s must be zeroed or have been opened before; Clips_Start clears
    // it for this reason.
    Clip_Store_Close(s);
    snprintf(s->dir, sizeof s->dir, "%s", dir);
    s->bounds = *bounds;
    // Creates the last directory of the path only. An existing name is accepted here, and if it is
    // not a directory opendir fails.
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) return -1;
    DIR *d = opendir(dir);
    if (!d) return -1;
    const int dfd = dirfd(d);
    int result = 0;
    for (struct dirent *e; (e = readdir(d)) != nullptr;) {
        const char *name = e->d_name;
        struct stat st;
        const size_t n = strlen(name);
        clip_file f = {0, 0, 0};
        if (n > kPartSuffixLen && strcmp(name + n - kPartSuffixLen, kPartSuffix) == 0) {
            // A clip whose writing was interrupted.
            char stem[CLIP_NAME_BYTES];
            // Too long to be the name of a clip, so it belongs to something else and is left
            // alone.
            if (n - kPartSuffixLen >= sizeof stem) continue;
            memcpy(stem, name, n - kPartSuffixLen);
            stem[n - kPartSuffixLen] = '\0';
            if (Clip_Name_Parse(stem, nullptr, nullptr) && fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                !S_ISDIR(st.st_mode))
                unlinkat(dfd, name, 0);
            continue;
        }
        // Files with other names are not indexed, so they neither count towards the bounds nor get
        // pruned.
        if (!Clip_Name_Parse(name, &f.run, &f.seq)) continue;
        // The entry itself is examined, not what it points to: a symbolic link is not a regular
        // file and is skipped.
        if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        f.bytes = (uint64_t)st.st_size;
        if (!store_append(s, f)) {
            errno = ENOMEM;
            result = -1;
            break;
        }
    }
    closedir(d);
    if (result != 0) {
        Clip_Store_Close(s);
        return -1;
    }
    // readdir returns names in no particular order, while prune takes the oldest from the front.
    if (s->count > 1) qsort(s->files, s->count, sizeof *s->files, compare_files);
    // Nothing was written just now, so no file is exempt. This also applies bounds that were
    // lowered since the last run.
    prune(s, 0);
    return 0;
}

// Leaves an empty store that can be closed again or reopened; dir and bounds are kept.
void Clip_Store_Close(clip_store *s) {
    free(s->files);
    s->files = nullptr;
    s->count = s->capacity = 0;
    s->bytes = 0;
}

int Clip_Store_Add(clip_store *s, uint64_t run, uint64_t seq, uint64_t bytes) {
    clip_file f = {run, seq, bytes};
    // The same name written again (a store shared by a run whose clock gave the
    // same run id) replaced its file: its old entry goes.
    for (uint32_t i = 0; i < s->count; i++) {
        if (s->files[i].run == run && s->files[i].seq == seq) {
            s->bytes -= s->files[i].bytes;
            memmove(s->files + i, s->files + i + 1, (s->count - i - 1) * sizeof *s->files);
            s->count--;
            break;
        }
    }
    // Without an entry the file would escape the bounds, so it is deleted rather than left
    // uncounted.
    if (!store_append(s, f)) {
        char name[CLIP_NAME_BYTES];
        if (Clip_Name_Format(run, seq, name, sizeof name)) remove_file(s->dir, name);
        return -1;
    }
    // The clip just added is last in the array and stays even if it alone exceeds max_bytes.
    prune(s, 1);
    return 0;
}

// Encodes the whole clip in memory, writes it under a ".part" name and renames it, so the final
// name does not show a half-written clip. Returns 0 with the file size in *bytes, or -1 with errno
// set and *bytes untouched.
int Clip_Write_Flac(const char *dir, const char *name, const int16_t *samples, uint32_t count,
                    uint32_t sample_rate, const char *title, uint64_t *bytes) {
    char part[kPathBytes], path[kPathBytes];
    const int n1 = snprintf(path, sizeof path, "%s/%s", dir, name);
    const int n2 = snprintf(part, sizeof part, "%s/%s%s", dir, name, kPartSuffix);
    // part is the longer of the two paths, so if it fits, path does too.
    if (n1 < 0 || n2 < 0 || (size_t)n2 >= sizeof part) {
        errno = ENAMETOOLONG;
        return -1;
    }

    memory_file encoded;
    memset(&encoded, 0, sizeof encoded);
    SF_VIRTUAL_IO io = {mem_length, mem_seek, mem_read, mem_write, mem_tell};
    SF_INFO info;
    memset(&info, 0, sizeof info);
    info.samplerate = (int)sample_rate;
    info.channels = 1;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    SNDFILE *sf = sf_open_virtual(&io, SFM_WRITE, &info, &encoded);
    if (!sf) {
        free(encoded.data);
        errno = encoded.failed ? ENOMEM : EINVAL;
        return -1;
    }
    // The tags are set before any samples, because FLAC stores them in the metadata ahead of the
    // audio.
    if (title) sf_set_string(sf, SF_STR_TITLE, title);
    char date[32];
    const time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &tm);
    sf_set_string(sf, SF_STR_DATE, date);
    const sf_count_t put = sf_writef_short(sf, samples, count);
    // sf_close writes out the last encoded blocks and completes the header, so the buffer is whole
    // only after it, and an error here spoils the clip like any other.
    const int closed = sf_close(sf);
    if (put != (sf_count_t)count || closed != 0 || encoded.failed) {
        free(encoded.data);
        errno = encoded.failed ? ENOMEM : EIO;
        return -1;
    }

    // O_TRUNC clears what an interrupted attempt left under the same name; O_NOFOLLOW makes the
    // open fail on a symbolic link.
    const int fd = open(part, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        free(encoded.data);
        errno = err;
        return -1;
    }
    bool ok = write_all(fd, encoded.data, (size_t)encoded.size);
    // Kept because free, close and unlink below may change errno before the caller sees it.
    int err = errno;
    free(encoded.data);
    // close may report a write error that was delayed until then; it counts only if no earlier
    // error is being reported.
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    // Both names are in one directory, so the rename replaces an older file of that name in a
    // single step.
    if (ok && rename(part, path) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(part);
        errno = err;
        return -1;
    }
    *bytes = (uint64_t)encoded.size;
    return 0;
}

int Clips_Start(clip_recorder *r, const char *dir, const clip_settings *bounds,
                uint32_t sample_rate, bool writer_thread) {
    // A non-null ring marks a started recorder. Another call succeeds without taking over a new
    // directory, bounds or rate.
    if (r->ring) return 1;
    snprintf(r->dir, sizeof r->dir, "%s", dir);
    r->bounds = *bounds;
    r->sample_rate = sample_rate;
    // The ring holds the longest clip plus some slack, which is the time the writer has to copy a
    // finished clip before new audio overwrites its start. The size is rounded up to a power of
    // two for masking: a need of 1000000 samples gives 1048576.
    const uint64_t need = (uint64_t)(CLIP_MAX_MS + CLIP_RING_SLACK_MS) * sample_rate / 1000;
    uint32_t size = 1024;
    while (size < need) size *= 2;
    r->ring_size = size;
    r->ring = static_cast<int16_t *>(calloc(size, sizeof *r->ring));
    r->scratch = static_cast<int16_t *>(
        calloc(ms_to_samples(CLIP_MAX_MS, sample_rate), sizeof *r->scratch));
    if (!r->ring || !r->scratch || sem_init(&r->wake, 0, 0) != 0) {
        tsdk_errlog(APP_PREFIX "Event clips: no memory for %u samples of audio\n", (unsigned)size);
        free(r->ring);
        free(r->scratch);
        r->ring = r->scratch = nullptr;
        return 0;
    }
    r->quit.store(0, std::memory_order_relaxed);
    r->failing = false;
    r->store_tried = r->store_open = false;
    memset(&r->store, 0, sizeof r->store);
    if (!writer_thread) return 1;
    // The writer starts with every signal blocked, so that signals reach the
    // main thread, whose handler only sets flags.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    const int rc = pthread_create(&r->thread, nullptr, writer_main, r);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (rc != 0) {
        tsdk_errlog(APP_PREFIX "Event clips: cannot start the writer thread: %s\n", strerror(rc));
        sem_destroy(&r->wake);
        free(r->ring);
        free(r->scratch);
        r->ring = r->scratch = nullptr;
        return 0;
    }
    r->thread_started = true;
    return 1;
}

// Runs on the side that feeds the audio, since it posts to the job queue. Without a writer thread
// the remaining clips are written in this call.
void Clips_Stop(clip_recorder *r, uint32_t wait_ms) {
    if (!r->ring) return;
    // What is open is written as far as the ring holds it.
    const uint32_t now = r->written.load(std::memory_order_relaxed);
    cut_open(r, now, 0);
    for (uint32_t i = 0; i < r->open_count; i++) {
        clip_span &s = r->open[i];
        // cut_open passes over closed spans, whose end may still lie ahead, so they are shortened
        // to the audio that exists. Spans left empty by this are not posted.
        if (after(s.end, now) > 0) s.end = now;
        if (after(s.end, s.begin) > 0) post_job(r, s);
    }
    r->open_count = 0;
    r->recording = false;
    if (r->thread_started) {
        // Set after the last job is posted; the release pairs with the acquire in writer_main, so
        // a writer that sees quit also sees those jobs.
        r->quit.store(1, std::memory_order_release);
        sem_post(&r->wake);
        struct timespec deadline;
        // pthread_timedjoin_np takes an absolute time on the real-time clock. The carry keeps the
        // nanoseconds below one second: 900000000 + 200000000 becomes one second and 100000000.
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += wait_ms / 1000;
        deadline.tv_nsec += (long)(wait_ms % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec++;
            deadline.tv_nsec -= 1000000000L;
        }
        r->thread_started = false;
        if (pthread_timedjoin_np(r->thread, nullptr, &deadline) != 0) {
            // Held up by the disk: left to end by itself, with the memory it uses.
            tsdk_errlog(APP_PREFIX "Event clips: the writer did not end within %u ms; left running\n",
                        (unsigned)wait_ms);
            pthread_detach(r->thread);
            return;
        }
    } else {
        write_pending(r);
    }
    Clip_Store_Close(&r->store);
    sem_destroy(&r->wake);
    free(r->ring);
    free(r->scratch);
    r->ring = r->scratch = nullptr;
}

uint32_t Clips_Write_Pending(clip_recorder *r) {
    // Refused while the writer thread runs, because the job queue allows only one reader. The
    // result counts the jobs taken, including those that failed.
    return r->ring && !r->thread_started ? write_pending(r) : 0;
}

void Clips_Set_Recording(clip_recorder *r, bool on) {
    if (on && !r->ring) return;
    // Marks where this recording begins, so that no clip reaches back into audio from before the
    // switch.
    if (on && !r->recording) r->first = r->written.load(std::memory_order_relaxed);
    // Open spans are discarded unwritten; jobs already posted are still written.
    if (!on) r->open_count = 0;
    r->recording = on;
}

void Clips_Audio(clip_recorder *r, const int16_t *samples, uint32_t count) {
    const uint32_t w = r->written.load(std::memory_order_relaxed);
    const uint32_t next = w + count;
    // A missing frame, or one larger than the ring, cannot be stored, yet the position still
    // advances by count, because event times are converted to positions.
    bool store = r->recording && samples && count <= r->ring_size;
    if (store) {
        // The samples this copy destroys are announced before the slots are
        // written; then the writer's claim is checked (see app_clips.h).
        const uint32_t oldest_left = next - r->ring_size;
        // With 1024 slots, position 2000 and a frame of 160, everything before 2160 - 1024 = 1136
        // is about to be lost. Until the ring has filled once, oldest_left lies before valid_from
        // and nothing changes.
        if (after(oldest_left, r->valid_from.load(std::memory_order_relaxed)) > 0)
            r->valid_from.store(oldest_left, std::memory_order_seq_cst);
        // The writer is copying samples this frame would overwrite. The frame is given up instead
        // of waiting, as the audio side must not block.
        if (r->claimed.load(std::memory_order_seq_cst) &&
            after(oldest_left, r->claim.load(std::memory_order_seq_cst)) > 0)
            store = false;
    }
    if (store) {
        const uint32_t mask = r->ring_size - 1;
        const uint32_t at = w & mask;
        const uint32_t first = count < r->ring_size - at ? count : r->ring_size - at;
        memcpy(r->ring + at, samples, first * sizeof *samples);
        memcpy(r->ring, samples + first, (count - first) * sizeof *samples);
    } else {
        // Nothing of this frame is kept: no clip may reach back across it.
        r->valid_from.store(next, std::memory_order_seq_cst);
    }
    // The release publishes the samples together with the position: copy_out reads written with
    // acquire and then finds everything before it in place.
    r->written.store(next, std::memory_order_release);
}

void Clips_Instance_Started(clip_recorder *r) {
    const uint32_t now = r->written.load(std::memory_order_relaxed);
    // Event times count from here; Clips_Record adds them to this position.
    r->origin = now;
    // Without a sample rate the recorder was never started, so no span can be open.
    if (r->sample_rate) cut_open(r, now, ms_to_samples(CLIP_POST_MS, r->sample_rate));
}

void Clips_Record(clip_recorder *r, bool end, int32_t spid, int32_t mid, uint64_t time_ms,
                  uint64_t run, uint64_t seq, const char *event_name) {
    if (!r->recording) return;
    const uint32_t rate = r->sample_rate;
    // With origin 32000, an event at 1500 ms and 16000 Hz lies at position 56000. Cutting the
    // product to 32 bits keeps it in step with the wrapping positions.
    const uint32_t at = r->origin + (uint32_t)(time_ms * rate / 1000);
    const uint32_t longest = ms_to_samples(CLIP_MAX_MS, rate);
    if (end) {
        for (uint32_t i = 0; i < r->open_count; i++) {
            clip_span &s = r->open[i];
            if (s.closed || s.spid != spid || s.mid != mid) continue;
            const uint32_t until = at + ms_to_samples(CLIP_POST_MS, rate);
            // An END can only shorten the span, whose end was set to the longest length at its
            // start.
            if (after(s.end, until) > 0) s.end = until;
            // Marks the span as ended, so that the END of a later event with the same ids does not
            // match it.
            s.closed = true;
            return;
        }
        return;  // its clip was cut at the longest length and posted already
    }
    if (r->open_count == CLIP_OPEN_MAX) {
        r->counts.busy++;
        return;
    }
    // Not before the first sample kept, nor before what the ring still holds.
    uint32_t begin = at - ms_to_samples(CLIP_PRE_MS, rate);
    if (after(begin, r->first) < 0) begin = r->first;
    const uint32_t valid_from = r->valid_from.load(std::memory_order_relaxed);
    if (after(begin, valid_from) < 0) begin = valid_from;
    clip_span &s = r->open[r->open_count++];
    memset(&s, 0, sizeof s);
    s.run = run;
    s.seq = seq;
    s.spid = spid;
    s.mid = mid;
    s.begin = begin;
    s.mark = at;
    // Counted from begin, not from the event, so a span never exceeds the scratch buffer, which
    // holds CLIP_MAX_MS of audio.
    s.end = begin + longest;
    s.closed = false;
    if (event_name) snprintf(s.event, sizeof s.event, "%s", event_name);
}

// Posts the spans whose audio is complete, then hands over at most one notice. Callers repeat it
// until it returns false.
bool Clips_Poll(clip_recorder *r, clip_notice *out) {
    if (r->open_count) {
        const uint32_t now = r->written.load(std::memory_order_relaxed);
        bool posted = false;
        // Goes backwards because drop_open moves the last span into place i; from this end, that
        // one has already been looked at.
        for (uint32_t i = r->open_count; i-- > 0;) {
            const clip_span &s = r->open[i];
            // The clip's last samples are not recorded yet, so it stays open for a later call.
            if (after(now, s.end) < 0) continue;
            post_job(r, s);
            posted = true;
            // Dropped even if post_job found the queue full; the clip is then lost and counted as
            // busy.
            drop_open(r, i);
        }
        if (posted) sem_post(&r->wake);
    }
    const uint32_t tail = r->notices_tail.load(std::memory_order_relaxed);
    if (tail == r->notices_head.load(std::memory_order_acquire)) return false;
    *out = r->notices[tail & (CLIP_NOTICES - 1)];
    r->notices_tail.store(tail + 1, std::memory_order_release);
    return true;
}

// ---- The application's recorder ------------------------------------------------------

namespace {

clip_recorder app_recorder;
char app_clips_dir[CLIP_DIR_BYTES];

void announce(const clip_notice &n) {
    // The fallback rate avoids a division by zero. At 16000 Hz, 24000 samples give 1500 ms.
    const uint32_t rate = app_recorder.sample_rate ? app_recorder.sample_rate : 16000;
    const uint32_t duration_ms = (uint32_t)((uint64_t)n.samples * 1000 / rate);
    const uint32_t start_ms = (uint32_t)((uint64_t)n.lead * 1000 / rate);
    tsdk_log(APP_PREFIX "Event clip %s/%s written: %u ms, %llu bytes\n", app_clips_dir, n.name,
             (unsigned)duration_ms, (unsigned long long)n.bytes);
    char json[DETECTION_JSON_BYTES];
    const size_t len = Detection_Feed_Publish_Clip(n.run, n.seq, n.name, duration_ms, start_ms, json,
                                                   sizeof json);
    // A length of 0 means there is no text to send.
    if (len != 0) tsdk_event_json(json, len);
}

}  // namespace

void Apply_Event_Clips_Setting(void) {
    // The path is built once and not changed afterwards, so a thread that loads the pointer with
    // acquire reads a finished string.
    if (!app_clips_dir[0]) {
        App_Home_Path(app_clips_dir, "events");
        event_clips_dir.store(app_clips_dir, std::memory_order_release);
    }
    const bool on = AppContext.enable_event_clips == 1;
    // The bounds are read from the environment only when the recorder starts. Switching clips off
    // keeps the ring and the writer, so switching on again costs nothing; after a failed start the
    // ring is null and the next call tries again.
    if (on && !app_recorder.ring) {
        const char *files = getenv("SONIVALE_CLIPS_MAX_FILES");
        const char *bytes = getenv("SONIVALE_CLIPS_MAX_BYTES");
        clip_settings bounds;
        const int bad = Clip_Settings_From_Text(files, bytes, &bounds);
        if (bad & CLIP_SETTINGS_BAD_MAX_FILES)
            tsdk_errlog(APP_PREFIX "SONIVALE_CLIPS_MAX_FILES=%s is not a whole number from 1 to %u; "
                        "using %u\n",
                        files, (unsigned)CLIP_MAX_FILES_LIMIT, (unsigned)CLIP_DEFAULT_MAX_FILES);
        if (bad & CLIP_SETTINGS_BAD_MAX_BYTES)
            tsdk_errlog(APP_PREFIX "SONIVALE_CLIPS_MAX_BYTES=%s is not a size from 1M to 1024G "
                        "(bytes, or K, M, G); using %llu\n",
                        bytes, (unsigned long long)CLIP_DEFAULT_MAX_BYTES);
        if (!Clips_Start(&app_recorder, app_clips_dir, &bounds, (uint32_t)AppContext.sample_rate, true))
            return;
    }
    // Acts and logs only on a change, so repeated calls with the same setting do nothing.
    if (on && !app_recorder.recording) {
        Clips_Set_Recording(&app_recorder, true);
        tsdk_log(APP_PREFIX "Event clips ON: the audio around each detection is kept in %s "
                 "(at most %u files, %llu bytes)\n",
                 app_clips_dir, (unsigned)app_recorder.bounds.max_files,
                 (unsigned long long)app_recorder.bounds.max_bytes);
    } else if (!on && app_recorder.recording) {
        Clips_Set_Recording(&app_recorder, false);
        tsdk_log(APP_PREFIX "Event clips OFF: no more audio is kept\n");
    }
}

void Event_Clips_Frame(const int16_t *samples, uint32_t count) {
    Clips_Audio(&app_recorder, samples, count);
}

void Event_Clips_After_Frame(void) {
    clip_notice n;
    while (Clips_Poll(&app_recorder, &n)) announce(n);
}

void Event_Clips_Instance_Started(void) {
    Clips_Instance_Started(&app_recorder);
}

void Event_Clips_Record(bool end, bool saturation, int32_t spid, int32_t mid, uint64_t time_ms,
                        uint64_t run, uint64_t seq, const char *event_name) {
    // Saturation events get no clip.
    if (saturation) return;
    Clips_Record(&app_recorder, end, spid, mid, time_ms, run, seq, event_name);
}

void Stop_Event_Clips(void) {
    if (!app_recorder.ring) return;
    Clips_Stop(&app_recorder, CLIP_STOP_WAIT_MS);
    // Clips_Stop does not free the notice queue, so clips written while stopping are still
    // announced.
    clip_notice n;
    while (Clips_Poll(&app_recorder, &n)) announce(n);
    const clip_counts &c = app_recorder.counts;
    // A clip whose notice was dropped appears both as written and, as unannounced, among the lost
    // ones. The atomic counters may be read here even if the writer was left running.
    tsdk_log(APP_PREFIX "Event clips: %u written, %u not written (disk), %u lost (%u overwritten, "
             "%u too many at once, %u unannounced)\n",
             (unsigned)c.written.load(), (unsigned)c.failed.load(),
             (unsigned)(c.overwritten.load() + c.busy + c.notices_lost.load()),
             (unsigned)c.overwritten.load(), (unsigned)c.busy, (unsigned)c.notices_lost.load());
}
