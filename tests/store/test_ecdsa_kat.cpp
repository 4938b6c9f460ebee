// ECDSA over secp256k1 against Project Wycheproof's verdicts, with no oracle library,
// so the engine's 256-bit arithmetic is also checked in the target build (32-bit limbs
// and products there are the camera's own).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/zu_ecdsa.h"
#include "store/zu_sha256.h"
#include "wycheproof_fixture.h"

namespace {

using bytes = std::vector<uint8_t>;

int engine_verify(const bytes &digest, const wycheproof_vector &v) {
    ecdsa_public_key key;
    set_from_be(key.x, v.x.data());
    set_from_be(key.y, v.y.data());
    uint32_t z[8], r[8], s[8];
    set_from_be(z, digest.data());
    set_from_be(r, v.r.data());
    set_from_be(s, v.s.data());
    return ecdsa_verify(z, &ecdsa_secp256k1, &key, r, s);
}

bytes sha256_of(const bytes &msg) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, msg.data(), (uint32_t)msg.size());
    bytes out(32);
    set_to_be(out.data(), sha256_finalise(&ctx));
    return out;
}

TEST(EcdsaKnownAnswers, WycheproofVerdicts) {
    const std::vector<wycheproof_vector> vectors =
        wycheproof_load(SONIVALE_STORE_DATA "/wycheproof_secp256k1_sha256.txt");
    ASSERT_GE(vectors.size(), 60u);
    int valid = 0;
    for (const wycheproof_vector &v : vectors) {
        SCOPED_TRACE("tcId " + std::to_string(v.id) + ": " + v.comment);
        EXPECT_EQ(engine_verify(sha256_of(v.message), v), v.valid ? 1 : 0);
        valid += v.valid;
    }
    EXPECT_GT(valid, 0);
    EXPECT_LT(valid, (int)vectors.size());
}

}  // namespace
