// Model blobs for the decoder and loader tests: model sources turned into blobs
// with the tools' own writer and signed with the project's model key, plus the
// fixture models that zutool built from their JSON sources at build time.
#ifndef DECODER_TEST_SIGNED_BLOB_H
#define DECODER_TEST_SIGNED_BLOB_H

#include <stdint.h>

#include <string>
#include <vector>

#include "model_blob.h"

// Path of a fixture model built by zutool (models/<stem>.bsmf in the build tree).
std::string fixture_model_path(const char *stem);
// Path of a model source (tools/examples or tests/decoder/models).
std::string model_source_path(const char *file_name);

std::vector<uint8_t> read_bytes(const std::string &path);
// Parses a JSON model source file; fails the calling test on error.
model_source load_source(const std::string &path);

// The signed part of src (bytes 0 .. S - 65).
std::vector<uint8_t> signed_part_of(const model_source &src);
// Signs part (fixing the size word at offset 4 to its length + 52) with the project's
// key and appends the signature, the four unread bytes and src's trailer.
std::vector<uint8_t> sign_and_finish(std::vector<uint8_t> part, const model_source &src);
// signed_part_of + sign_and_finish.
std::vector<uint8_t> build_blob(const model_source &src);

// S of a blob: the word at offset 4 plus 12.
uint32_t blob_size(const std::vector<uint8_t> &blob);
// Offset of the first decoder section (20 + L).
uint32_t first_section_offset(const std::vector<uint8_t> &blob);

// Big-endian writers for patching blobs.
void put_be32(std::vector<uint8_t> *b, size_t at, uint32_t v);
void put_be16(std::vector<uint8_t> *b, size_t at, uint16_t v);

#endif
