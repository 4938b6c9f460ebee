// The per-frame routines of the front end and the spike remover allocate nothing
// (allocations counted by tests/support/alloc_counter).
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <new>
#include <vector>

#include "alloc_counter.h"
#include "dsp/zu_fe.h"
#include "dsp/zu_spike.h"


namespace {

TEST(DspAllocation, CountersSeeAllocations) {
    // The wrapping itself works: allocations from this file are counted (volatile keeps
    // the compiler from eliding the pairs).
    const int before = allocation_count();
    void *volatile p = malloc(16);
    free(p);
    int *volatile q = new int(3);
    delete q;
    EXPECT_EQ(allocation_count() - before, 2);
}

TEST(DspAllocation, FrontEndAndSpikeRemoverAllocateNothing) {
    for (int32_t n : {128, 256, 512}) {
        auto fe = std::make_unique<zu_fe>();
        ASSERT_EQ(zu_fe_init(fe.get(), 16000, n), 0);
        wd_state *st = nullptr;
        ASSERT_EQ(wd_init(spike_template, spike_template_len, &st), 0);
        std::vector<int16_t> x((size_t)n);
        uint32_t r = 1;
        const int before = allocation_count();
        for (int t = 0; t < 20; t++) {
            for (auto &s : x) {
                r = r * 1103515245u + 12345u;
                s = (int16_t)(r >> 16);
            }
            x[(size_t)(t * 7) % x.size()] = 30000;  // a click now and then
            ASSERT_EQ(wd_classify(st, x.data(), (uint32_t)n), 0);
            ASSERT_EQ(zu_fe_process(fe.get(), x.data(), 16000), 0);
        }
        EXPECT_EQ(allocation_count() - before, 0) << n;
    }
}

}  // namespace
