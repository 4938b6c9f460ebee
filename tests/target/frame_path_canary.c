/* Known answers for scripts/check_frame_path.py: one function per fault it must find
 * (float arithmetic, a double conversion, an allocation, a call through a pointer, each
 * one call deep) and one clean function, all reachable from main so they are linked. */
#include <stdint.h>
#include <stdlib.h>

/* noinline keeps each fault in its own function, one call below the root. */
#define CANARY __attribute__((noinline))

CANARY static int32_t scale_float(int32_t x, float g) { return (int32_t)((float)x * g); }
CANARY static int32_t scale_double(int32_t x) { return (int32_t)((double)x / 3.0); }
CANARY static int32_t shift_fixed(int32_t x) { return (x * 3) >> 2; }

CANARY int32_t canary_float(int32_t x, float g) { return scale_float(x, g) + 1; }
CANARY int32_t canary_double(int32_t x) { return scale_double(x) + 1; }
CANARY int32_t canary_alloc(int32_t x) {
    int32_t *p = malloc(sizeof *p);
    if (p == NULL) return 0;
    *p = x;
    const int32_t y = *p;
    free(p);
    return y;
}
CANARY int32_t canary_indirect(int32_t (*f)(int32_t), int32_t x) { return f(x) + 1; }
CANARY int32_t canary_clean(int32_t x) { return shift_fixed(x) + 1; }

int main(int argc, char **argv) {
    (void)argv;
    return (int)(canary_float(argc, 0.5f) + canary_double(argc) + canary_alloc(argc) +
                 canary_indirect(canary_clean, argc) + canary_clean(argc)) & 1;
}
