// SHA-256: the engine's streaming hash against OpenSSL (the FIPS 180-4 examples and the
// bookkeeping checks, which need no oracle, are in test_sha256_kat.cpp).
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

#include "sha256_digest.h"
#include "store/zu_sha256.h"

namespace {

uint64_t test_seed() {
    const char *env = getenv("SONIVALE_TEST_SEED");
    return env ? strtoull(env, nullptr, 0) : 0x5a256u;
}

std::vector<uint8_t> random_bytes(std::mt19937_64 &rng, size_t n) {
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = (uint8_t)rng();
    return v;
}

std::vector<uint8_t> openssl_sha256(const uint8_t *data, size_t len) {
    std::vector<uint8_t> out(32);
    SHA256(data, len, out.data());
    return out;
}

}  // namespace

// Every length from 0 to 300 bytes, whole and in pieces of 1, 63 and 65 bytes
// (pieces that straddle block boundaries in every phase), against OpenSSL.
TEST(Sha256, EveryLengthAndPieceSizeMatchesOpenSsl) {
    const uint64_t seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (set SONIVALE_TEST_SEED to replay)");
    std::mt19937_64 rng(seed);
    for (size_t len = 0; len <= 300; len++) {
        std::vector<uint8_t> msg = random_bytes(rng, len);
        std::vector<uint8_t> want = openssl_sha256(msg.data(), len);
        for (size_t piece : {0, 1, 63, 65}) {
            ASSERT_EQ(engine_sha256(msg.data(), len, piece), want)
                << "length " << len << " piece " << piece;
        }
    }
}

// Random split points, including empty updates, over messages of several blocks.
TEST(Sha256, RandomSplitsMatchOpenSsl) {
    const uint64_t seed = test_seed() + 1;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 200; round++) {
        size_t len = rng() % 2000;
        std::vector<uint8_t> msg = random_bytes(rng, len);
        sha256_ctx ctx;
        sha256_init(&ctx);
        size_t at = 0;
        while (at < len) {
            size_t n = rng() % 150;
            if (n > len - at) n = len - at;
            sha256_update(&ctx, msg.data() + at, (uint32_t)n);
            at += n;
        }
        sha256_update(&ctx, nullptr, 0);
        ASSERT_EQ(digest_bytes(sha256_finalise(&ctx)), openssl_sha256(msg.data(), len))
            << "round " << round;
    }
}
