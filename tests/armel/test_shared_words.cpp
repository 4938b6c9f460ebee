// How the program's threads share their words, on the camera's processor (ARMv5,
// armel), with real threads: qemu-arm runs each thread of the program on a thread
// of its own on the build machine, in parallel.
//
// The words are loaded and stored only, each by one writer at a time: the audio
// level (main thread -> service thread, relaxed), the stop flags (signal handler
// -> main loop and service thread) and the detection feed's counters (release
// store of a counter publishes the slot it covers, acquire load on the other
// side). On ARMv5 a load or store of an aligned word is one LDR or STR, and the
// orderings come from the kernel's memory-barrier helper; a read-modify-write,
// which nothing here uses, goes to the kernel's cmpxchg helper.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "app_context.h"
#include "app_life.h"
#include "audio_level_service.h"

namespace {

// Both threads start together, so that their loads and stores overlap.
struct start_line {
    std::atomic<int> waiting{2};
    void arrive() {
        waiting.fetch_sub(1);
        while (waiting.load() != 0) std::this_thread::yield();
    }
};

TEST(SharedWords, NeverTakeALockAtRunTime) {
    std::atomic<uint32_t> counter{0};
    EXPECT_TRUE(audioLevel.is_lock_free());
    EXPECT_TRUE(force_exit_webserver.is_lock_free());
    EXPECT_TRUE(config_change.is_lock_free());
    EXPECT_TRUE(stop.is_lock_free());
    EXPECT_TRUE(counter.is_lock_free());
}

// The level as the main loop stores it and the service thread loads it: every
// value seen is one that was stored, whole (both halves of the test's values are
// equal), and never older than one seen before.
TEST(SharedWords, TheLevelIsSeenWholeAndNeverGoesBack) {
    constexpr int32_t kLast = 0x7FFF;
    audioLevel.store(0, std::memory_order_relaxed);
    start_line line;
    std::thread writer([&] {
        line.arrive();
        for (int32_t k = 1; k <= kLast; k++) audioLevel.store(k << 16 | k, std::memory_order_relaxed);
    });
    line.arrive();
    int32_t last_seen = 0, torn = 0, backwards = 0, distinct = 0;
    for (;;) {
        const int32_t v = audioLevel.load(std::memory_order_relaxed);
        const int32_t k = v & 0xFFFF;
        if (v >> 16 != k) torn++;
        if (k < last_seen) backwards++;
        if (k != last_seen) distinct++;
        last_seen = k;
        if (k == kLast) break;
    }
    writer.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(backwards, 0);
    EXPECT_GE(distinct, 1);
    audioLevel.store(-90, std::memory_order_relaxed);
}

// The detection feed's hand-over from the main thread to the service thread: a
// ring of records, a counter of records put in (release store after the record is
// written) and one of records taken out (release store after it is read). The
// reader must find every record complete and in order.
TEST(SharedWords, AReleaseStorePublishesTheRecordItCovers) {
    struct record {
        uint32_t seq;
        uint32_t words[30];  // as long as a short message, over several cache lines
    };
    constexpr uint32_t kSlots = 32, kRecords = 100000;
    static record ring[kSlots];
    std::atomic<uint32_t> head{0}, tail{0};
    start_line line;
    std::thread producer([&] {
        line.arrive();
        for (uint32_t n = 0; n < kRecords; n++) {
            while (n - tail.load(std::memory_order_acquire) == kSlots) std::this_thread::yield();
            record &r = ring[n % kSlots];
            r.seq = n;
            for (uint32_t i = 0; i < 30; i++) r.words[i] = n * 31 + i;
            head.store(n + 1, std::memory_order_release);
        }
    });
    line.arrive();
    uint32_t taken = 0, wrong = 0;
    while (taken < kRecords) {
        const uint32_t h = head.load(std::memory_order_acquire);
        if (h == taken) {
            std::this_thread::yield();
            continue;
        }
        for (; taken != h; taken++) {
            const record &r = ring[taken % kSlots];
            bool whole = r.seq == taken;
            for (uint32_t i = 0; i < 30; i++) whole = whole && r.words[i] == taken * 31 + i;
            if (!whole) wrong++;
            tail.store(taken + 1, std::memory_order_release);
        }
    }
    producer.join();
    EXPECT_EQ(wrong, 0u);
}

// Not used by the program, which has no read-modify-write of a shared word: the
// kernel's cmpxchg helper makes one atomic across threads all the same.
TEST(SharedWords, AReadModifyWriteGoesThroughTheKernelHelperAtomically) {
    constexpr int32_t kEach = 50000;
    std::atomic<int32_t> count{0};
    start_line line;
    auto add = [&] {
        line.arrive();
        for (int32_t i = 0; i < kEach; i++) count.fetch_add(1, std::memory_order_relaxed);
    };
    std::thread other(add);
    add();
    other.join();
    EXPECT_EQ(count.load(), 2 * kEach);
}

// The program's own handler, on the main thread, stores the flags the main loop
// and the service thread read.
TEST(SharedWords, EachSignalStoresItsFlags) {
    ASSERT_EQ(Install_Signal_Handlers(), 1);
    struct {
        int sig;
        uint8_t stop;
        int32_t config_change, force_exit;
    } cases[] = {{SIGUSR1, 0, 1, 0}, {SIGTERM, 1, 0, 1}, {SIGINT, 1, 0, 1}, {SIGABRT, 1, 0, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(sigabbrev_np(c.sig));
        stop.store(0);
        config_change.store(0);
        force_exit_webserver.store(0);
        ASSERT_EQ(raise(c.sig), 0);
        EXPECT_EQ(stop.load(), c.stop);
        EXPECT_EQ(config_change.load(), c.config_change);
        EXPECT_EQ(force_exit_webserver.load(), c.force_exit);
    }
    stop.store(0);
    config_change.store(0);
    force_exit_webserver.store(0);
}

// A stop signal taken by the main thread ends the service thread, which reads
// the flag the handler stored, within its next pass.
TEST(SharedWords, AStopSignalEndsTheServiceThread) {
    ASSERT_EQ(Install_Signal_Handlers(), 1);
    force_exit_webserver.store(0);
    ASSERT_EQ(Initilize_websockets(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it serve a few passes
    ASSERT_EQ(raise(SIGTERM), 0);
    std::atomic<bool> joined{false};
    std::thread join([&] { joined.store(Join_websockets() == 1); });
    for (int i = 0; i < 1000 && !joined.load(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool in_time = joined.load();
    join.join();  // (the thread ends in its next pass in any case, the flag being set)
    EXPECT_TRUE(in_time) << "the service thread did not see the stop flag within 10 s";
    stop.store(0);
    force_exit_webserver.store(0);
}

}  // namespace
