// The service thread is created with every signal blocked, so no signal can be
// delivered to it even before its body blocks them, and its creator's mask is
// left as it was. pthread_create is wrapped (-Wl,--wrap=pthread_create) to see
// the mask in force at the moment of creation, which the new thread inherits.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include "audio_level_service.h"

namespace {
sigset_t mask_at_create;
int creations = 0;
}  // namespace

extern "C" int __real_pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                                     void *(*start)(void *), void *arg);

extern "C" int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                                     void *(*start)(void *), void *arg) {
    pthread_sigmask(SIG_BLOCK, nullptr, &mask_at_create);
    creations++;
    return __real_pthread_create(thread, attr, start, arg);
}

namespace {

TEST(WebServiceThread, IsCreatedWithEverySignalBlockedAndTheCallersMaskKept) {
    // The caller blocks one signal of its own beforehand: it must stay blocked,
    // and the others unblocked, after the service has started.
    sigset_t own, before, after;
    sigemptyset(&own);
    sigaddset(&own, SIGWINCH);
    pthread_sigmask(SIG_BLOCK, &own, nullptr);
    pthread_sigmask(SIG_BLOCK, nullptr, &before);

    force_exit_webserver.store(0);
    ASSERT_EQ(Initilize_websockets(), 1);
    pthread_sigmask(SIG_BLOCK, nullptr, &after);
    force_exit_webserver.store(1);
    EXPECT_EQ(Join_websockets(), 1);
    force_exit_webserver.store(0);

    ASSERT_EQ(creations, 1);
    for (int sig = 1; sig < 32; sig++) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;  // can never be blocked
        EXPECT_TRUE(sigismember(&mask_at_create, sig)) << sigabbrev_np(sig);
    }
    for (int sig = 1; sig < SIGRTMIN; sig++) {
        EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << sigabbrev_np(sig);
    }
    EXPECT_TRUE(sigismember(&after, SIGWINCH));
    EXPECT_FALSE(sigismember(&after, SIGTERM));
    pthread_sigmask(SIG_UNBLOCK, &own, nullptr);
}

}  // namespace
