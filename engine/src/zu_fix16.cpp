#include "src/zu_fix16.h"

#include <ctype.h>

float fix16_to_float(fix16 x) {
    // The int -> float conversion rounds to nearest; scaling by 2^-16 is exact.
    return (float)x * (1.0f / 65536.0f);
}

fix16 float_to_fix16(float f) {
    // NaN has no value to convert (the cast would be undefined); the public
    // setters refuse it before calling, this only keeps the helper total.
    if (f != f) return 0;
    if (f < -32768.0f) return INT32_MIN;
    if (f > 32767.0f) return INT32_MAX;
    // |f * 65536| < 2^31 here, so the truncating conversion is defined.
    return (fix16)(f * 65536.0f);
}

int zu_strcasecmp(const char *a, const char *b) {
    for (;; a++, b++) {
        int ca = tolower((unsigned char)*a);
        int cb = tolower((unsigned char)*b);
        if (*a == '\0' || ca != cb) return (unsigned char)*a - (unsigned char)*b;
    }
}
