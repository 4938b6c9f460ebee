/* The heap of a program, measured from inside: preloaded into it (LD_PRELOAD, under
 * qemu-arm -E LD_PRELOAD=...), it takes malloc, calloc, realloc, free and the aligned
 * allocators and hands each to glibc's own (__libc_malloc, ...), counting the calls
 * and the bytes in use as the allocator sizes the blocks (malloc_usable_size), from
 * every thread. At exit it writes to the file SONIVALE_HEAP_REPORT names:
 *   peak_bytes N    the most bytes in use at once
 *   in_use_bytes N  bytes still in use at exit
 *   allocations N   calls that returned a new block (malloc, calloc, realloc, aligned)
 *   frees N         calls that released one (free, and realloc to another block)
 * Built for the target by the armel tree (scripts/bench_program_cost.py uses it). */
#define _GNU_SOURCE
#include <errno.h>
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *p, size_t size);
extern void *__libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void *p);

static size_t in_use, peak;
static unsigned long long allocations, frees;

static void taken(void *p) {
    if (!p) return;
    const size_t n = malloc_usable_size(p);
    const size_t now = __atomic_add_fetch(&in_use, n, __ATOMIC_RELAXED);
    size_t seen = __atomic_load_n(&peak, __ATOMIC_RELAXED);
    while (now > seen &&
           !__atomic_compare_exchange_n(&peak, &seen, now, 0, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    __atomic_add_fetch(&allocations, 1, __ATOMIC_RELAXED);
}

static void released(void *p) {
    if (!p) return;
    __atomic_sub_fetch(&in_use, malloc_usable_size(p), __ATOMIC_RELAXED);
    __atomic_add_fetch(&frees, 1, __ATOMIC_RELAXED);
}

void *malloc(size_t size) {
    void *p = __libc_malloc(size);
    taken(p);
    return p;
}

void *calloc(size_t count, size_t size) {
    void *p = __libc_calloc(count, size);
    taken(p);
    return p;
}

void free(void *p) {
    released(p);
    __libc_free(p);
}

void *realloc(void *p, size_t size) {
    if (!p) return malloc(size);
    if (size == 0) {
        free(p);
        return NULL;
    }
    const size_t before = malloc_usable_size(p);
    void *q = __libc_realloc(p, size);
    if (!q) return NULL;  /* p is still the caller's */
    /* The old block's bytes leave, the new block's come: counted as one release and
     * one allocation, like the copy it may be. */
    __atomic_sub_fetch(&in_use, before, __ATOMIC_RELAXED);
    __atomic_add_fetch(&frees, 1, __ATOMIC_RELAXED);
    taken(q);
    return q;
}

void *memalign(size_t alignment, size_t size) {
    void *p = __libc_memalign(alignment, size);
    taken(p);
    return p;
}

void *aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void **out, size_t alignment, size_t size) {
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void *p = memalign(alignment, size);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

void *valloc(size_t size) { return memalign((size_t)sysconf(_SC_PAGESIZE), size); }

__attribute__((destructor)) static void report(void) {
    const char *path = getenv("SONIVALE_HEAP_REPORT");
    if (!path || !*path) return;
    /* Read before the report's own stream takes its buffer. */
    const size_t peak_now = __atomic_load_n(&peak, __ATOMIC_RELAXED);
    const size_t in_use_now = __atomic_load_n(&in_use, __ATOMIC_RELAXED);
    const unsigned long long allocated = __atomic_load_n(&allocations, __ATOMIC_RELAXED);
    const unsigned long long freed = __atomic_load_n(&frees, __ATOMIC_RELAXED);
    FILE *f = fopen(path, "w");
    if (!f) return;
    fprintf(f, "peak_bytes %zu\nin_use_bytes %zu\nallocations %llu\nfrees %llu\n", peak_now,
            in_use_now, allocated, freed);
    fclose(f);
}
