// Allocation counting for tests that prove a path allocates nothing. A test
// executable set up with sonivale_count_allocations() (tests/support/CMakeLists.txt)
// is linked with -Wl,--wrap for malloc, calloc, realloc and operator new/new[], so
// every allocation of the statically linked engine passes through one counter
// (also under AddressSanitizer, whose allocator sits behind the __real_ symbols).
#ifndef SONIVALE_ALLOC_COUNTER_H
#define SONIVALE_ALLOC_COUNTER_H

// Allocations counted since the program started.
int allocation_count(void);

#endif
