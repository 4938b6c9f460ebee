/* Known answers for scripts/check_frame_path.py: one function per fault it must find
 * (float arithmetic, a double conversion, an allocation, a call through a pointer, each
 * one call deep), one clean function, one that allocates only behind a function the
 * check is told not to enter, and one that shares a word with release and acquire
 * ordering (the kernel's barrier helper), all reachable from main so they are linked. */
#include <stdatomic.h>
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
/* An event's report, which allocates, behind a condition of the per-frame function. */
CANARY static int32_t report_event(int32_t x) { return canary_alloc(x) + 1; }
CANARY int32_t canary_event(int32_t x) { return x == 7 ? report_event(x) : shift_fixed(x); }
static _Atomic int32_t shared_word;
CANARY int32_t canary_shared(int32_t x) {
    atomic_store_explicit(&shared_word, x, memory_order_release);
    return atomic_load_explicit(&shared_word, memory_order_acquire) + 1;
}

int main(int argc, char **argv) {
    (void)argv;
    return (int)(canary_float(argc, 0.5f) + canary_double(argc) + canary_alloc(argc) +
                 canary_indirect(canary_clean, argc) + canary_clean(argc) + canary_event(argc) +
                 canary_shared(argc)) & 1;
}
