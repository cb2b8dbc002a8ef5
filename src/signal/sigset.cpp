/*
 * Signal sets: the signal table and kiv_emu_sigaddset, kiv_emu_sigdelset,
 * kiv_emu_sigemptyset, kiv_emu_sigfillset.
 *
 * What callers see: a kiv_sigset_t is four 32-bit words; each of the seven
 * signals owns one bit of word 0, the first table row the top bit and each
 * next row the next lower one. Words 1 to 3 belong to no signal but are
 * carried like word 0 (fill sets them). A number not in the table is
 * refused with errno 22. Like every signal call these check first that the
 * process is attached to a running server, and each writes a request and a
 * reply trace line.
 *
 * A null set pointer is refused with errno 14 rather than written through;
 * its request line prints zeros for the words.
 *
 * Locking: none; the table is constant and the set is the caller's.
 */
#include <cstdio>

#include "diag/diag.h"
#include "base/consts.h"
#include "signal/internal.h"

const kiv_sigrow kiv_signal_table[KIV_SIG_COUNT] = {
    {"SIGUSR1", KIV_SIGUSR1, {0x80000000u, 0, 0, 0}},
    {"SIGCHLD", KIV_SIGCHLD, {0x40000000u, 0, 0, 0}},
    {"SIGTERM", KIV_SIGTERM, {0x20000000u, 0, 0, 0}},
    {"SIGINT", KIV_SIGINT, {0x10000000u, 0, 0, 0}},
    {"SIGALRM", KIV_SIGALRM, {0x08000000u, 0, 0, 0}},
    {"SIGTSTP", KIV_SIGTSTP, {0x04000000u, 0, 0, 0}},
    {"SIGHUP", KIV_SIGHUP, {0x02000000u, 0, 0, 0}},
};

int kiv_sig_row(int signo)
{
    if (signo == 0)
        return -1;
    for (int i = 0; i < KIV_SIG_COUNT; i++)
        if (kiv_signal_table[i].signo == signo)
            return i;
    return -1;
}

void kiv_sig_semname(int row, uint32_t pid, char *buffer)
{
    snprintf(buffer, KIV_SIG_NAMEMAX, "%s%s_%08x", "Global\\KIV_", kiv_signal_table[row].name, pid);
}

void kiv_sig_pendname(uint32_t pid, char *buffer)
{
    snprintf(buffer, KIV_SIG_NAMEMAX, "%s%08x", "Global\\KIV_SIGPEND_", pid);
}

void kiv_sig_pendtake(kiv_sigpend *p)
{
    for (LONG v = p->posts; v > 0;) {
        LONG was = InterlockedCompareExchange(reinterpret_cast<volatile LONG *>(&p->posts), v - 1, v);
        if (was == v)
            return;
        v = was;
    }
}

kiv_sigwords kiv_sig_words(const kiv_sigset_t *set)
{
    kiv_sigwords w = {};
    if (set)
        for (int i = 0; i < 4; i++)
            w.w[i] = set->words[i];
    return w;
}

namespace {

enum kiv_setop { KIV_SETOP_ADD, KIV_SETOP_DEL, KIV_SETOP_FILL, KIV_SETOP_EMPTY };

/* Each operation's trace name and the details codes of its exits. */
struct kiv_setop_desc {
    const char *name;
    bool with_signo;
    int d_attach, d_null, d_table;
};

const kiv_setop_desc kiv_setops[] = {
    {"sigaddset", true, 711, 717, 723},
    {"sigdelset", true, 760, 766, 772},
    {"sigfillset", false, 806, 812, 0},
    {"sigemptyset", false, 840, 846, 0},
};

} // namespace

/* The four set operations share one shape: request line, attach check,
 * pointer and number checks, the change, the reply line. */
static int kiv_sig_setop(kiv_setop op, int *err, kiv_sigset_t *set, int signo)
{
    const kiv_setop_desc &d = kiv_setops[op];
    kiv_sigwords w = kiv_sig_words(set);
    int e, details, row = -1;

    if (d.with_signo)
        kiv_emu_trace("%-12srequest  err-adr:%p mask-adr:%p mask:%08x:%08x:%08x:%08x sig-no:%02d\n", d.name,
                      (void *)err, (void *)set, w.w[0], w.w[1], w.w[2], w.w[3], signo);
    else
        kiv_emu_trace("%-12srequest  err-adr:%p mask-adr:%p mask:%08x:%08x:%08x:%08x\n", d.name, (void *)err,
                      (void *)set, w.w[0], w.w[1], w.w[2], w.w[3]);

    if (kiv_emu_libsvrcheck() != 0) {
        kiv_emu_erroutput(KIV_MSG_NOSERVER);
        e = KIV_EINVAL;
        details = d.d_attach;
        goto fail;
    }
    if (!set) {
        e = KIV_EFAULT;
        details = d.d_null;
        goto fail;
    }
    if (d.with_signo) {
        row = kiv_sig_row(signo);
        if (row < 0) {
            e = KIV_EINVAL;
            details = d.d_table;
            goto fail;
        }
    }

    for (int i = 0; i < 4; i++) {
        switch (op) {
        case KIV_SETOP_ADD:
            set->words[i] |= kiv_signal_table[row].bits[i];
            break;
        case KIV_SETOP_DEL:
            set->words[i] &= ~kiv_signal_table[row].bits[i];
            break;
        case KIV_SETOP_FILL:
            set->words[i] = 0xffffffffu;
            break;
        case KIV_SETOP_EMPTY:
            set->words[i] = 0;
            break;
        }
    }
    w = kiv_sig_words(set);
    kiv_emu_trace("%-12sreply    rc:%02d mask:%08x:%08x:%08x:%08x\n", d.name, 0, w.w[0], w.w[1], w.w[2], w.w[3]);
    return 0;

fail:
    kiv_sig_seterr(err, e);
    kiv_emu_trace("%-12sreply    rc:%02d errno:%02d details:%05d\n", d.name, -1, e, details);
    return -1;
}

extern "C" int kiv_emu_sigaddset(int *err, kiv_sigset_t *set, int signo)
{
    return kiv_sig_setop(KIV_SETOP_ADD, err, set, signo);
}

extern "C" int kiv_emu_sigdelset(int *err, kiv_sigset_t *set, int signo)
{
    return kiv_sig_setop(KIV_SETOP_DEL, err, set, signo);
}

extern "C" int kiv_emu_sigfillset(int *err, kiv_sigset_t *set)
{
    return kiv_sig_setop(KIV_SETOP_FILL, err, set, 0);
}

extern "C" int kiv_emu_sigemptyset(int *err, kiv_sigset_t *set)
{
    return kiv_sig_setop(KIV_SETOP_EMPTY, err, set, 0);
}
