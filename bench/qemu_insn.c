/* SPDX-License-Identifier: MIT */
/*
 * A qemu TCG plugin that counts the guest instructions a program executes,
 * all threads together, and prints the total at exit:
 *   qemu-arm -plugin ./qemu_insn.so -d plugin -D FILE PROGRAM...
 * With -plugin ./qemu_insn.so,top=N it also prints the N functions that ran
 * the most instructions ("symbol COUNT NAME"), by the symbol qemu knows for
 * the first instruction of each block; blocks in code without symbols (the
 * shared libraries) count under their 64 KiB region ("@0xADDR"; region=BITS
 * sets another size).
 * Debian's qemu-user exports the plugin interface but ships no plugins and
 * no header, so the few declarations it needs are here (qemu 7.2, plugin
 * interface version 1).
 */
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef uint64_t qemu_plugin_id_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
typedef struct qemu_info_t qemu_info_t;
enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS };

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id,
                                           void (*cb)(qemu_plugin_id_t, struct qemu_plugin_tb *));
void qemu_plugin_register_vcpu_tb_exec_cb(struct qemu_plugin_tb *tb,
                                          void (*cb)(unsigned int vcpu, void *userdata),
                                          enum qemu_plugin_cb_flags flags, void *userdata);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
struct qemu_plugin_insn *qemu_plugin_tb_get_insn(const struct qemu_plugin_tb *tb, size_t idx);
const char *qemu_plugin_insn_symbol(const struct qemu_plugin_insn *insn);
uint64_t qemu_plugin_insn_vaddr(const struct qemu_plugin_insn *insn);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, void (*cb)(qemu_plugin_id_t, void *),
                                    void *userdata);
void qemu_plugin_outs(const char *string);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

static uint64_t executed;

/* Per function (or region without symbols): its name and what it ran. */
struct site {
    char name[64];
    uint64_t executed;
};
enum { max_sites = 8192 };
static struct site sites[max_sites];
static int n_sites, top;
static unsigned region_bits = 16; /* the size of a region without symbols */

/* Blocks are translated one at a time (qemu holds its translation lock). */
static struct site *site_of(const char *symbol, uint64_t vaddr) {
    char name[64];
    if (symbol != NULL && symbol[0] != '\0')
        snprintf(name, sizeof name, "%s", symbol);
    else
        snprintf(name, sizeof name, "@0x%08" PRIx64, vaddr & ~(((uint64_t)1 << region_bits) - 1));
    for (int i = 0; i < n_sites; ++i)
        if (strcmp(sites[i].name, name) == 0) return &sites[i];
    if (n_sites == max_sites) return &sites[max_sites - 1];
    memcpy(sites[n_sites].name, name, sizeof name);
    return &sites[n_sites++];
}

/* One block's size and where it counts. */
struct block {
    uint64_t insns;
    struct site *site;
};

/* Threads run in parallel under qemu-user: one atomic add per block run. */
static void on_exec(unsigned int vcpu, void *userdata) {
    (void)vcpu;
    __atomic_add_fetch(&executed, (uint64_t)(uintptr_t)userdata, __ATOMIC_RELAXED);
}

static void on_exec_site(unsigned int vcpu, void *userdata) {
    (void)vcpu;
    const struct block *b = userdata;
    __atomic_add_fetch(&executed, b->insns, __ATOMIC_RELAXED);
    __atomic_add_fetch(&b->site->executed, b->insns, __ATOMIC_RELAXED);
}

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb) {
    (void)id;
    size_t n = qemu_plugin_tb_n_insns(tb);
    if (top == 0) {
        qemu_plugin_register_vcpu_tb_exec_cb(tb, on_exec, QEMU_PLUGIN_CB_NO_REGS,
                                             (void *)(uintptr_t)n);
        return;
    }
    /* Kept for the run: a block may be translated again, never freed. */
    struct block *b = malloc(sizeof *b);
    if (b == NULL) abort();
    struct qemu_plugin_insn *first = qemu_plugin_tb_get_insn(tb, 0);
    b->insns = n;
    b->site = site_of(qemu_plugin_insn_symbol(first), qemu_plugin_insn_vaddr(first));
    qemu_plugin_register_vcpu_tb_exec_cb(tb, on_exec_site, QEMU_PLUGIN_CB_NO_REGS, b);
}

static int by_count(const void *a, const void *b) {
    uint64_t x = ((const struct site *)a)->executed, y = ((const struct site *)b)->executed;
    return x < y ? 1 : x > y ? -1 : 0;
}

static void at_exit(qemu_plugin_id_t id, void *userdata) {
    (void)id;
    (void)userdata;
    char line[160];
    snprintf(line, sizeof line, "instructions %" PRIu64 "\n",
             __atomic_load_n(&executed, __ATOMIC_RELAXED));
    qemu_plugin_outs(line);
    qsort(sites, (size_t)n_sites, sizeof sites[0], by_count);
    for (int i = 0; i < n_sites && i < top; ++i) {
        snprintf(line, sizeof line, "symbol %" PRIu64 " %.63s\n", sites[i].executed, sites[i].name);
        qemu_plugin_outs(line);
    }
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id,
                                                               const qemu_info_t *info, int argc,
                                                               char **argv) {
    (void)info;
    for (int i = 0; i < argc; ++i)
        if (strncmp(argv[i], "top=", 4) == 0)
            top = atoi(argv[i] + 4);
        else if (strncmp(argv[i], "region=", 7) == 0)
            region_bits = (unsigned)atoi(argv[i] + 7);
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
    qemu_plugin_register_atexit_cb(id, at_exit, NULL);
    return 0;
}
