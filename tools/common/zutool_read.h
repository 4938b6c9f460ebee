// Bounded input for zutool: every file zutool reads whole is first checked to be
// a regular file of a size that a model, soundpack or model source can have, so
// that a device (/dev/zero), a pipe or a huge sparse file is refused at once
// instead of being read without end.
#ifndef ZUTOOL_READ_H
#define ZUTOOL_READ_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

// Far beyond any model blob (kilobytes), soundpack (at most 32 models) or model
// source, and small enough to read on any machine.
#define ZUTOOL_INPUT_MAX (64ull << 20)

// True when path names a regular file (after symbolic links) of at most max
// bytes; otherwise false with *error naming the file and the reason.
bool zutool_check_input(const char *path, uint64_t max, std::string *error);

// Opens path for reading after the same check, made on the open descriptor: a
// regular file of at most max bytes (pass UINT64_MAX for no size limit). The open
// does not block, so a FIFO without writer is refused at once. Returns the
// descriptor (blocking again; the caller closes it), or -1 with *error.
int zutool_open_input(const char *path, uint64_t max, std::string *error);

// The same as a standard I/O stream opened "rb" (the caller closes it), or none
// with *error.
FILE *zutool_fopen_input(const char *path, uint64_t max, std::string *error);

// Reads such a file whole into *out (checked on the open descriptor, so a file
// swapped or grown meanwhile is refused too). False with *error otherwise.
bool zutool_read_input(const char *path, uint64_t max, std::vector<uint8_t> *out, std::string *error);

#endif
