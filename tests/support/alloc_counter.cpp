#include "alloc_counter.h"

#include <stddef.h>
#include <stdint.h>

namespace {
int allocations = 0;
}

int allocation_count(void) { return allocations; }

extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t n, size_t size);
void *__real_realloc(void *p, size_t size);
void *__wrap_malloc(size_t size) {
    allocations++;
    return __real_malloc(size);
}
void *__wrap_calloc(size_t n, size_t size) {
    allocations++;
    return __real_calloc(n, size);
}
void *__wrap_realloc(void *p, size_t size) {
    allocations++;
    return __real_realloc(p, size);
}
// operator new(size_t) and operator new[](size_t): mangled with 'm' (unsigned long)
// where size_t is 64 bits, 'j' (unsigned int) on 32-bit ARM; the build wraps the same.
#if SIZE_MAX == UINT32_MAX
#define WRAP_NEW(x) x##Znwj
#define WRAP_NEW_ARRAY(x) x##Znaj
#else
#define WRAP_NEW(x) x##Znwm
#define WRAP_NEW_ARRAY(x) x##Znam
#endif
void *WRAP_NEW(__real__)(size_t size);
void *WRAP_NEW_ARRAY(__real__)(size_t size);
void *WRAP_NEW(__wrap__)(size_t size) {
    allocations++;
    return WRAP_NEW(__real__)(size);
}
void *WRAP_NEW_ARRAY(__wrap__)(size_t size) {
    allocations++;
    return WRAP_NEW_ARRAY(__real__)(size);
}
}
