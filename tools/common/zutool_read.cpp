/*
 * Opens input files only after checking their kind and size, and reports refusals through the
 * caller's string. zutool_open_input does the central work by testing the descriptor it has just
 * opened, so the file checked is the file later read. zutool_fopen_input wraps that descriptor in
 * a stream, and zutool_read_input loads its whole contents. zutool_check_input applies the same
 * test to a path without opening it.
 */
#include "zutool_read.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// The text starts with the closing quote, and the path is joined outside the fixed buffer, so a
// long path is not cut.
static std::string too_large(const char *path, uint64_t size, uint64_t max) {
    char text[160];
    snprintf(text, sizeof text, "' is %llu bytes; zutool reads inputs of at most %llu MiB",
             (unsigned long long)size, (unsigned long long)(max >> 20));
    return std::string("'") + path + text;
}

// The kind and size check on an open descriptor.
static bool check_stat(const char *path, const struct stat &st, uint64_t max, std::string *error) {
    if (!S_ISREG(st.st_mode)) {
        *error = std::string("'") + path + "' is not a regular file";
        return false;
    }
    if ((uint64_t)st.st_size > max) {
        *error = too_large(path, (uint64_t)st.st_size, max);
        return false;
    }
    return true;
}

bool zutool_check_input(const char *path, uint64_t max, std::string *error) {
    struct stat st;
    if (stat(path, &st) != 0) {
        *error = std::string(path) + " cannot be opened: " + strerror(errno);
        return false;
    }
    return check_stat(path, st, max, error);
}

int zutool_open_input(const char *path, uint64_t max, std::string *error) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer before it is refused.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = std::string("cannot open '") + path + "': " + strerror(errno);
        return -1;
    }
    struct stat st;
    // Cleared so that an empty string after a failure means fstat itself failed; check_stat sets
    // its own reason.
    error->clear();
    if (fstat(fd, &st) != 0 || !check_stat(path, st, max, error)) {
        if (error->empty()) *error = std::string("cannot read '") + path + "'";
        close(fd);
        return -1;
    }
    // Only the non-blocking bit is removed, so the other status flags stay as open set them.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        *error = std::string("cannot read '") + path + "'";
        close(fd);
        return -1;
    }
    return fd;
}

FILE *zutool_fopen_input(const char *path, uint64_t max, std::string *error) {
    int fd = zutool_open_input(path, max, error);
    if (fd < 0) return nullptr;
    // On success the stream owns the descriptor and fclose closes it; on failure it is still ours
    // to close, after errno has been turned into text.
    FILE *f = fdopen(fd, "rb");
    if (!f) {
        *error = std::string("cannot open '") + path + "': " + strerror(errno);
        close(fd);
    }
    return f;
}

bool zutool_read_input(const char *path, uint64_t max, std::vector<uint8_t> *out, std::string *error) {
    out->clear();
    int fd = zutool_open_input(path, max, error);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *error = std::string("cannot read '") + path + "'";
        close(fd);
        return false;
    }
    out->resize((size_t)st.st_size);
    size_t got = 0;
    bool ok = true;
    while (got < out->size()) {
        ssize_t n = read(fd, out->data() + got, out->size() - got);
        if (n < 0 && errno == EINTR) continue;
        // Zero before the expected size means the file shrank after fstat, which is refused like a
        // read error.
        if (n <= 0) {
            ok = false;
            break;
        }
        got += (size_t)n;
    }
    // The file must end where fstat said: one more byte means it grew meanwhile.
    uint8_t extra;
    // Only a result of 0 passes, so a read error here fails too. For an empty file this is the
    // only read.
    if (ok && read(fd, &extra, 1) != 0) ok = false;
    close(fd);
    if (!ok) {
        *error = std::string("cannot read '") + path + "' whole";
        // Callers get the whole file or an empty vector, not a partial one.
        out->clear();
    }
    return ok;
}
