// The engine's SHA-256 as digest bytes, shared by the SHA-256 test programs.
#ifndef SONIVALE_TEST_SHA256_DIGEST_H
#define SONIVALE_TEST_SHA256_DIGEST_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "store/zu_ecdsa.h"
#include "store/zu_sha256.h"

// The engine's digest (limb form) as the 32 digest bytes.
inline std::vector<uint8_t> digest_bytes(const uint32_t *limbs) {
    std::vector<uint8_t> out(32);
    set_to_be(out.data(), limbs);
    return out;
}

// SHA-256 of data[0 .. len-1] fed in pieces of `piece` bytes (0: all at once).
inline std::vector<uint8_t> engine_sha256(const uint8_t *data, size_t len, size_t piece) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    size_t at = 0;
    while (at < len) {
        size_t n = (piece == 0 || len - at < piece) ? len - at : piece;
        sha256_update(&ctx, data + at, (uint32_t)n);
        at += n;
    }
    return digest_bytes(sha256_finalise(&ctx));
}

#endif
