/*
 * Turns a model source into a signed blob in steps: the tools' writer lays out the signed part,
 * the size word is fixed, the SHA-256 digest is signed, and the signature and trailer are
 * appended. Failures are recorded with non-fatal expectations, so a helper still returns its
 * result, possibly empty or partial, and the caller goes on with it.
 */
#include "signed_blob.h"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "zutool_sign.h"

std::string fixture_model_path(const char *stem) {
    return std::string(DECODER_MODELS_DIR) + "/" + stem + ".bsmf";
}

std::string model_source_path(const char *file_name) {
    const std::string local = std::string(DECODER_SOURCES_DIR) + "/" + file_name;
    FILE *f = fopen(local.c_str(), "rb");
    if (f) {
        fclose(f);
        return local;
    }
    return std::string(EXAMPLES_DIR) + "/" + file_name;
}

std::vector<uint8_t> read_bytes(const std::string &path) {
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(read_whole_file(path.c_str(), &bytes, &error)) << error;
    return bytes;
}

model_source load_source(const std::string &path) {
    std::vector<uint8_t> text = read_bytes(path);
    // model_source_parse gets a pointer without a length, so the text needs a terminating zero.
    text.push_back(0);
    model_source src;
    std::string error;
    EXPECT_TRUE(model_source_parse((const char *)text.data(), &src, &error)) << path << ": " << error;
    return src;
}

std::vector<uint8_t> signed_part_of(const model_source &src) {
    std::vector<uint8_t> part;
    std::string error;
    EXPECT_TRUE(model_blob_signed_part(src, &part, &error)) << error;
    return part;
}

std::vector<uint8_t> sign_and_finish(std::vector<uint8_t> part, const model_source &src) {
    // S counts the 64 signature bytes still to come, and the word holds S - 12: a part of 1000
    // bytes gets 1052, so blob_size gives 1064. It is set before hashing because the digest covers
    // it.
    put_be32(&part, 4, (uint32_t)part.size() + 64 - 12);
    uint8_t digest[32], r[32], s[32];
    SHA256(part.data(), part.size(), digest);  // OpenSSL: independent of the engine's hash
    EXPECT_EQ(zutool_sign_digest(SONIVALE_PROJECT_PRIVATE_KEY, digest, r, s), 0);
    model_blob_finish(src, r, s, &part);
    return part;
}

std::vector<uint8_t> build_blob(const model_source &src) {
    return sign_and_finish(signed_part_of(src), src);
}

static uint32_t be32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

uint32_t blob_size(const std::vector<uint8_t> &blob) { return be32(blob.data() + 4) + 12; }

uint32_t first_section_offset(const std::vector<uint8_t> &blob) { return 20 + be32(blob.data() + 16); }

void put_be32(std::vector<uint8_t> *b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) (*b)[at + i] = (uint8_t)(v >> (24 - 8 * i));
}

void put_be16(std::vector<uint8_t> *b, size_t at, uint16_t v) {
    (*b)[at] = (uint8_t)(v >> 8);
    (*b)[at + 1] = (uint8_t)v;
}
