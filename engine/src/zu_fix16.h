// Conversions between fix16 (signed 16.16) and single precision, for the public
// float setters and getters only; nothing on the per-frame path uses them.
#ifndef ZU_FIX16_H
#define ZU_FIX16_H

#include "zu.h"

// x as float (round to nearest) times 2^-16; exact for |x| < 2^24.
float fix16_to_float(fix16 x);
// f < -32768.0 gives INT32_MIN, f > 32767.0 INT32_MAX, else f * 65536 truncated
// toward zero. The caller refuses NaN before converting.
fix16 float_to_fix16(float f);
// 0 when a and b are equal ignoring case (tolower of each byte taken as unsigned).
int zu_strcasecmp(const char *a, const char *b);

#endif
