// Private helpers of the signal front end (zu_fe, zu_fft, zu_math): the compile-time
// generators of the constant tables, and the integer rounding and width helpers of the
// per-frame code, named once so that every rounding is visible where it is used.
//
// The generators run in double precision at compile time only (constexpr); nothing here
// puts floating point on the per-frame path.
#ifndef ZU_FIXED_H
#define ZU_FIXED_H

#include <stdint.h>

#include <bit>

namespace zu_fixed {

// ---- Compile-time generators (double precision, never run on the target) ----

inline constexpr double kPi = 3.14159265358979323846264338327950288;
inline constexpr double kLn2 = 0.693147180559945309417232121458176568;

// A table of N values of type T, returned by value from a constexpr generator.
template <class T, int N>
struct ce_table {
    T v[N];
};

// Square root of v by Newton's iteration from a power-of-two start; 0 for v <= 0.
constexpr double ce_sqrt(double v) {
    if (v <= 0.0) return 0.0;
    double r = 1.0;
    while (r * r < v) r *= 2.0;
    for (int i = 0; i < 200; i++) r = 0.5 * (r + v / r);
    return r;
}

// Modified Bessel function of the first kind, order 0: sum_k ((x/2)^k / k!)^2.
constexpr double ce_bessel_i0(double x) {
    double term = 1.0, sum = 1.0;
    for (int k = 1; k < 100; k++) {
        term *= (x / 2.0) / k;
        sum += term * term;
    }
    return sum;
}

// 2^x for 0 <= x < 1 as e^(x ln 2) by its series.
constexpr double ce_exp2_unit(double x) {
    const double y = x * kLn2;
    double term = 1.0, sum = 1.0;
    for (int k = 1; k < 40; k++) {
        term *= y / k;
        sum += term;
    }
    return sum;
}

// ln(y) for y in [1, 2] as 2 atanh(z), z = (y - 1) / (y + 1) <= 1/3; the series converges
// by a factor of at least 9 per term.
constexpr double ce_ln_1_2(double y) {
    const double z = (y - 1.0) / (y + 1.0);
    const double z2 = z * z;
    double term = z;
    double sum = 0.0;
    for (int k = 1; k < 64; k += 2) {
        sum += term / k;
        term *= z2;
    }
    return 2.0 * sum;
}

struct sin_cos {
    double s, c;
};

// sin and cos of x = 2 pi u / 1024 for u = 0..128 (x <= pi/4) by their Taylor series.
constexpr sin_cos ce_sin_cos_octant(int u) {
    const double x = 2.0 * kPi * u / 1024.0;
    const double x2 = x * x;
    double s = 0.0, c = 0.0;
    double ts = x, tc = 1.0;
    for (int k = 0; k < 20; k++) {
        s += ts;
        c += tc;
        ts *= -x2 / ((2 * k + 2) * (2 * k + 3));
        tc *= -x2 / ((2 * k + 1) * (2 * k + 2));
    }
    return {s, c};
}

// sin and cos of 2 pi t / 1024 for any integer t, reduced exactly to the first octant, so
// that symmetric angles give exactly symmetric values.
constexpr sin_cos ce_sin_cos(int t) {
    t &= 1023;
    const int quadrant = t >> 8;
    const int r = t & 255;
    sin_cos b{};
    if (r <= 128) {
        b = ce_sin_cos_octant(r);
    } else {
        const sin_cos o = ce_sin_cos_octant(256 - r);  // angle pi/2 - x
        b = {o.c, o.s};
    }
    switch (quadrant) {  // add quadrant * pi/2
        case 1:
            return {b.c, -b.s};
        case 2:
            return {-b.s, -b.c};
        case 3:
            return {-b.c, b.s};
        default:
            return b;
    }
}

// Round a non-negative value to the nearest integer (the tables built with it have no ties).
constexpr uint64_t ce_round_pos(double v) {
    return static_cast<uint64_t>(v + 0.5);
}

// round(v * 32768) to the nearest integer, limited to 32767 (Q15). No ties occur.
constexpr int16_t ce_q15(double v) {
    const double scaled = v * 32768.0;
    const long r =
        scaled >= 0.0 ? static_cast<long>(scaled + 0.5) : -static_cast<long>(-scaled + 0.5);
    return static_cast<int16_t>(r > 32767 ? 32767 : r);
}

// ---- Per-frame integer helpers ----

// Leading zero bits of a 32-bit value; 32 for 0.
inline int clz32(uint32_t v) {
    return std::countl_zero(v);
}

// Rounding shift right by s >= 1, half up: (v + 2^(s-1)) >> s, in the type of v (the
// caller keeps v + 2^(s-1) inside that type). Shifts of signed values are arithmetic.
template <class T>
constexpr T round_shift(T v, int s) {
    return static_cast<T>((v + (static_cast<T>(1) << (s - 1))) >> s);
}

// The same on a 32-bit sum that may have wrapped: the rounding constant is added modulo
// 2^32 and the result shifted as a signed value.
inline int32_t round_shift_wrap32(uint32_t v, int s) {
    return static_cast<int32_t>(v + (1u << (s - 1))) >> s;
}

// The upper 32 bits of a signed 64-bit value, as signed: floor(v / 2^32).
inline int32_t high32(int64_t v) {
    return static_cast<int32_t>(v >> 32);
}

// 64-bit two's-complement product, wrapping instead of overflowing.
inline uint64_t mul_wrap64(uint64_t a, uint64_t b) {
    return a * b;
}

// Limits a 32-bit value to the 16-bit range.
inline int16_t sat16(int32_t v) {
    return static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}

}  // namespace zu_fixed

#endif
