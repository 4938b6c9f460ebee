/* Guest instructions executed by each thread of a program under qemu-user: a TCG
 * plugin (QEMU's plugin interface, version 1), built for the build machine by
 * scripts/bench_program_cost.py against the plugin header of Debian's qemu source.
 *
 *   qemu-arm -plugin libinsn_count.so,out=FILE PROGRAM ...
 *
 * At exit FILE gets one line per thread, "thread N INSTRUCTIONS" (N is qemu's
 * vCPU index: 0 for the main thread, then each thread in the order it started,
 * an index freed by a thread that ended being given to the next), then
 * "total INSTRUCTIONS". Every translated block counts its instructions each time
 * it runs; a block left early (a fault) still counts whole. A child process the
 * program forks writes nothing. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <qemu-plugin.h>

QEMU_PLUGIN_EXPORT int qemu_plugin_version = QEMU_PLUGIN_VERSION;

enum { kThreads = 256 }; /* a later index is counted with the last */

static uint64_t executed[kThreads];
static unsigned int threads_seen; /* one more than the highest index seen */
static char out_path[4096];
static pid_t owner;

static void on_block(unsigned int vcpu, void *instructions) {
    const unsigned int i = vcpu < kThreads ? vcpu : kThreads - 1;
    __atomic_fetch_add(&executed[i], (uint64_t)(uintptr_t)instructions, __ATOMIC_RELAXED);
    unsigned int seen = __atomic_load_n(&threads_seen, __ATOMIC_RELAXED);
    while (seen <= i &&
           !__atomic_compare_exchange_n(&threads_seen, &seen, i + 1, 0, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED)) {
    }
}

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb) {
    (void)id;
    qemu_plugin_register_vcpu_tb_exec_cb(tb, on_block, QEMU_PLUGIN_CB_NO_REGS,
                                         (void *)(uintptr_t)qemu_plugin_tb_n_insns(tb));
}

static void on_exit_(qemu_plugin_id_t id, void *unused) {
    (void)id;
    (void)unused;
    if (getpid() != owner) return;
    FILE *f = fopen(out_path, "w");
    if (!f) return;
    uint64_t total = 0;
    for (unsigned int i = 0; i < threads_seen; i++) {
        const uint64_t n = __atomic_load_n(&executed[i], __ATOMIC_RELAXED);
        fprintf(f, "thread %u %llu\n", i, (unsigned long long)n);
        total += n;
    }
    fprintf(f, "total %llu\n", (unsigned long long)total);
    fclose(f);
}

QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc,
                                           char **argv) {
    (void)info;
    for (int i = 0; i < argc; i++) {
        if (strncmp(argv[i], "out=", 4) == 0) snprintf(out_path, sizeof out_path, "%s", argv[i] + 4);
    }
    if (!out_path[0]) {
        fprintf(stderr, "insn_count: out=FILE is required\n");
        return -1;
    }
    owner = getpid();
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
    qemu_plugin_register_atexit_cb(id, on_exit_, NULL);
    return 0;
}
