/*
 * Child processes: kiv_emu_wait, kiv_emu_waitpid, kiv_emu_execl,
 * kiv_emu_execle, kiv_emu_getppid and kiv_emu_sigprocstop.
 *
 * What callers see: the emulation server starts programs and keeps the
 * parent/child relation, so these calls are requests to it. execl and execle
 * return the new child's process id and the caller goes on running; the
 * child starts in the caller's folder (a relative path is resolved against
 * it here) with the caller's standard handles and console. getppid gives
 * the parent the server knows. waitpid with WNOHANG reports one ended
 * child (any, or the one pid names: its id and the status word), or 0 when
 * none has ended yet; without WNOHANG it waits for one to end, for any
 * child as wait does, for a given child on that child's process. wait
 * blocks, with signals neither interrupting it nor being delivered, until
 * the server says a child has ended, and then collects it through waitpid. A path, command line or environment that does not fit its
 * field of the request fails with errno 22; nothing is ever cut short.
 * When the server ends, a wait blocked for a child fails with errno 22 and
 * message 9903 (as every request to it does), instead of blocking for ever.
 *
 * How it works: each call fills a zeroed request on its own stack, sends it
 * on the request channel to the server's tag and receives the answer into
 * the same buffer. A program start's path, command line and environment
 * stay out of the request, in a record on the caller's stack that the
 * server reads out of this process (kiv_execdata): nothing another account
 * could read off the channel. wait first makes the child-exit semaphore (6/2 of the own
 * process id and start stamp), which the server opens by name and releases
 * once for each child end the registration is owed; every concurrent wait of
 * the process holds its own handle to that one semaphore. wait and waitpid
 * reach the server, the own id and the stamp through the signal block, the
 * others through the services block.
 *
 * Locking: none here. The request channel serialises the traffic; the blocks
 * read are written only at attach and detach.
 */
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "diag/diag.h"
#include "frame/channel.h"
#include "base/consts.h"
#include "frame/frame.h"
#include "base/syscall.h"
#include "signal/internal.h"
#include "signal/signal.h"
#include "sys/sys.h"

namespace {

/* Where a request goes and whom it names. */
struct kiv_proc_peer {
    uint32_t srv_pid, srv_tid; /* the server's tag */
    uint32_t pid;              /* own process id, as recorded at attach */
    uint32_t stamp_lo, stamp_hi;
};

/* One exchange with the server (kiv_frame_ask), its status left to the
 * caller, which reads the errno beside it. */
int kiv_proc_ask(const kiv_proc_peer &p, void *buf, uint32_t len)
{
    return kiv_frame_ask(p.srv_pid, p.srv_tid, buf, len, len, KIV_ASK_NOSTATUS);
}

/* kiv_proc_ask for the traced calls: 0, or the details code of the step
 * that failed. */
int kiv_proc_asktraced(const kiv_proc_peer &p, void *buf, uint32_t len, int send, int recv, int code)
{
    switch (kiv_proc_ask(p, buf, len)) {
    case KIV_ASK_UNSENT:
    case KIV_ASK_BUSY:
        return send;
    case KIV_ASK_NOREPLY:
        return recv;
    case KIV_ASK_BADCODE:
        return code;
    default:
        return 0;
    }
}

/* The words every request naming its sender begins with. */
template <class R> void kiv_proc_head(R *req, uint32_t code, const kiv_proc_peer &p)
{
    req->code = code;
    req->pid = p.pid;
    req->stamp_lo = p.stamp_lo;
    req->stamp_hi = p.stamp_hi;
}

void kiv_proc_stamp(const FILETIME *stamp, kiv_proc_peer *p)
{
    p->stamp_lo = stamp ? stamp->dwLowDateTime : 0;
    p->stamp_hi = stamp ? stamp->dwHighDateTime : 0;
}

/* The peer as wait and waitpid see it; false without a signal block. */
bool kiv_proc_sigpeer(kiv_proc_peer *p)
{
    kiv_sigblk *sb = kiv_signal_blk;
    if (!sb || !sb->area)
        return false;
    p->srv_pid = sb->area->srv_pid;
    p->srv_tid = sb->area->srv_tid;
    p->pid = sb->pid;
    kiv_proc_stamp(sb->stamp, p);
    return true;
}

/* The peer as execl, execle and getppid see it; false without a services
 * block. */
bool kiv_proc_svcpeer(kiv_proc_peer *p)
{
    kiv_svcblk *svc = kiv_sys_svc;
    if (!svc)
        return false;
    p->srv_pid = svc->srv_pid;
    p->srv_tid = svc->srv_tid;
    p->pid = kiv_frame_proc && kiv_frame_proc->pid ? kiv_frame_proc->pid
                                               : (kiv_base_sec ? kiv_base_sec->pid : GetCurrentProcessId());
    kiv_proc_stamp(svc->stamp, p);
    return true;
}

/* Appends s and its NUL at *at within a field of cap bytes: false, with
 * nothing written past the field, when it does not fit. */
bool kiv_proc_put(char *field, uint32_t cap, uint32_t *at, const char *s, size_t n)
{
    if (n >= cap - *at)
        return false;
    std::memcpy(field + *at, s, n);
    *at += (uint32_t)n;
    field[*at] = 0;
    return true;
}

/* Appends one argument in double quotes followed by one blank, quotes
 * inside it left as they are. */
bool kiv_proc_arg(kiv_execdata *req, uint32_t *at, const char *a)
{
    const uint32_t cap = sizeof req->cmdline;
    return kiv_proc_put(req->cmdline, cap, at, "\"", 1) && kiv_proc_put(req->cmdline, cap, at, a, strlen(a)) &&
           kiv_proc_put(req->cmdline, cap, at, "\" ", 2);
}

/* The command line, from the argument list or, after KIV_EXEC_ARGV, from
 * the vector that follows it (the list's closing null pointer is then
 * taken too). false when it does not fit. */
bool kiv_proc_cmdline(kiv_execdata *req, va_list *ap)
{
    uint32_t at = 0;
    const char *a = va_arg(*ap, const char *);
    if (a && std::strcmp(a, KIV_EXEC_ARGV) == 0) {
        const char *const *argv = va_arg(*ap, const char *const *);
        (void)va_arg(*ap, const char *);
        for (; argv && *argv; argv++)
            if (!kiv_proc_arg(req, &at, *argv))
                return false;
        return true;
    }
    for (; a; a = va_arg(*ap, const char *))
        if (!kiv_proc_arg(req, &at, a))
            return false;
    return true;
}

/* The environment block: each string with its NUL, then one more NUL. The
 * request is zero-filled, so the final NUL is there once the strings fit
 * with a byte to spare. false when they do not. */
bool kiv_proc_envvec(kiv_execdata *req, const char *const *envp)
{
    uint32_t at = 0;
    const uint32_t cap = sizeof req->env;
    for (; envp && *envp; envp++) {
        if (!kiv_proc_put(req->env, cap, &at, *envp, strlen(*envp)))
            return false;
        at++; /* past the NUL: the strings lie one after another */
        if (at >= cap)
            return false;
    }
    return true;
}

/* The calling process's own environment, as the system returns it. 0, or
 * the errno: 22 when it does not fit, 12 when the system gives none. */
int kiv_proc_envown(kiv_execdata *req)
{
    char *block = kiv_sys.GetEnvironmentStringsA();
    if (!block)
        return KIV_ENOMEM;
    size_t n = 0;
    while (block[n])
        n += strlen(block + n) + 1;
    /* n bytes of strings; the block's end NUL is the one more */
    int rc = n + 1 <= sizeof req->env ? 0 : KIV_EINVAL;
    if (rc == 0)
        std::memcpy(req->env, block, n);
    kiv_sys.FreeEnvironmentStringsA(block);
    return rc;
}

/* Whether a path names its drive (or share) and folder from the root:
 * "C:\\x", "\\\\server\\x", "\\\\?\\x". "\\x" and "C:x" still depend on the
 * caller's drive or folder. */
bool kiv_proc_abspath(const char *path)
{
    bool sep0 = path[0] == '\\' || path[0] == '/';
    if (sep0 && (path[1] == '\\' || path[1] == '/'))
        return true;
    return path[0] && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

/* execl and execle: path, then the argument strings up to a null pointer,
 * then for execle the environment vector. */
int kiv_proc_exec(int *err, const char *path, va_list *ap, bool with_env)
{
    kiv_proc_peer p;
    int e = KIV_EINVAL;
    kiv_req_exec req = {};
    /* 23044 bytes, on this call's own stack, read by the server from here. */
    kiv_execdata data;
    const uint64_t at = (uint64_t)(uintptr_t)&data;

    if (kiv_emu_libsvrcheck() != 0 || !kiv_proc_svcpeer(&p)) {
        kiv_emu_erroutput(KIV_MSG_NOSERVER);
        goto fail;
    }
    kiv_emu_fill(&data, 0, sizeof data);
    kiv_proc_head(&req, KIV_REQ_EXEC, p);
    req.data = (uint32_t)at;
    req.data_hi = (uint32_t)(at >> 32);
    req.length = sizeof data;
    if (!path) {
        e = KIV_EFAULT;
        goto fail;
    }
    /* Bounded: an unterminated path is not read beyond the field's size. */
    if (strnlen(path, sizeof data.path) >= sizeof data.path)
        goto fail;
    /* The system's ANSI start takes no path of MAX_PATH characters or more,
     * so such a path names no program; it is refused here because a start
     * with one of more than about a thousand characters ends the server. */
    if (strlen(path) >= MAX_PATH) {
        e = KIV_ENOENT;
        goto fail;
    }
    /* The server starts the program from its own folder: a relative path is
     * made whole here, against the caller's folder, as UNIX resolves it. */
    if (!kiv_proc_abspath(path)) {
        DWORD n = GetFullPathNameA(path, MAX_PATH, data.path, nullptr);
        if (n == 0 || n >= MAX_PATH) {
            e = KIV_ENOENT;
            goto fail;
        }
    } else {
        std::memcpy(data.path, path, strlen(path) + 1);
    }
    if (!kiv_proc_cmdline(&data, ap))
        goto fail;
    if (with_env) {
        if (!kiv_proc_envvec(&data, va_arg(*ap, const char *const *)))
            goto fail;
    } else if ((e = kiv_proc_envown(&data)) != 0) {
        goto fail;
    }
    e = KIV_EINVAL;
    if (kiv_proc_ask(p, &req, sizeof req) != KIV_ASK_DONE)
        goto fail;
    if (req.status == KIV_STATUS_REFUSED) {
        e = (int)req.err;
        goto fail;
    }
    return (int)req.result;

fail:
    kiv_sig_seterr(err, e);
    return -1;
}

/* The wait of kiv_emu_wait for the child-exit semaphore (and of waitpid
 * for one child's process): a plain kernel wait, which no signal ends and
 * in which no handler runs. It also ends
 * when the server's process does: nobody would release the semaphore any
 * more. A child end that came first still counts. 0 when the semaphore was
 * taken, -1 otherwise (the server's end reported with message 9903). */
int kiv_proc_childwait(HANDLE sem)
{
    HANDLE srv = kiv_frame_chanserver();
    if (!srv)
        return kiv_sys.WaitForSingleObject(sem, INFINITE) == WAIT_OBJECT_0 ? 0 : -1;
    HANDLE h[2] = {sem, srv};
    DWORD r = kiv_sys.WaitForMultipleObjects(2, h, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0)
        return 0;
    if (r == WAIT_OBJECT_0 + 1)
        kiv_emu_erroutput(KIV_MSG_NOSERVER);
    return -1;
}

/* The server's answer for one child status query: the child's id, 0 while
 * the asked-for children run, or -1 with *e and *details set. */
int kiv_proc_childstat(const kiv_proc_peer &p, int pid, int *stat, int options, int *e, int *details)
{
    kiv_req_childstat req = {};
    kiv_proc_head(&req, KIV_REQ_CHILDSTAT, p);
    req.target = pid;
    req.options = (options & KIV_WNOWAIT) ? KIV_WNOWAIT : 0;
    if ((*details = kiv_proc_asktraced(p, &req, sizeof req, 578, 585, 591)) != 0)
        return -1;
    if (req.status == KIV_STATUS_REFUSED) {
        if (stat)
            *stat = 0;
        *e = (int)req.err;
        *details = 598;
        return -1;
    }
    /* A null stat is allowed, as on UNIX: the status is then not kept. */
    if (stat)
        *stat = (int)req.child_status;
    return (int)req.result;
}

/* Waits until child pid, which ran at the last query, has ended: on its
 * process, which the server's handle keeps from being reused, and on the
 * server's. No signal ends it. A child that cannot be opened is asked for
 * again after a pause. 0, or -1 when the server ended. */
int kiv_proc_childend(int pid)
{
    HANDLE h = kiv_sys.OpenProcess(SYNCHRONIZE, FALSE, (DWORD)pid);
    if (!h) {
        Sleep(20);
        return 0;
    }
    int rc = kiv_proc_childwait(h);
    kiv_sys.CloseHandle(h);
    return rc;
}

} // namespace

extern "C" int kiv_emu_waitpid(int *err, int pid, int *stat, int options)
{
    kiv_proc_peer p;
    int e = KIV_EINVAL, details, rc;

    kiv_emu_trace("waitpid     request  err-adr:%p pid:%02d stat:%p opt:%08x\n", (void *)err, pid, (void *)stat,
                  (unsigned)options);
    if (kiv_emu_libsvrcheck() != 0 || !kiv_proc_sigpeer(&p)) {
        kiv_emu_erroutput(KIV_MSG_NOSERVER);
        details = 545;
        goto fail;
    }
    /* No process groups: 0 and below -1 name none. */
    if (pid != -1 && pid <= 0) {
        details = 551;
        goto fail;
    }
    if (options != 0 && options != KIV_WNOHANG && options != (KIV_WNOHANG | KIV_WNOWAIT)) {
        details = 557;
        goto fail;
    }
    if (options == 0 && pid == -1) {
        /* Any child, blocking: what wait does. */
        rc = kiv_emu_wait(err, stat);
        kiv_emu_trace("waitpid     reply    rc:%02d errno:%02d details:%05d\n", rc, rc < 0 && err ? *err : 0, 606);
        return rc;
    }
    for (;;) {
        rc = kiv_proc_childstat(p, pid, stat, options, &e, &details);
        if (rc < 0)
            goto fail;
        if (rc > 0 || options != 0)
            break;
        if (kiv_proc_childend(pid) != 0) {
            details = 610;
            goto fail;
        }
    }
    kiv_sig_seterr(err, 0);
    kiv_emu_trace("waitpid     reply    rc:%02d errno:%02d details:%05d\n", rc, 0, 604);
    return rc;

fail:
    kiv_sig_seterr(err, e);
    kiv_emu_trace("waitpid     reply    rc:%02d errno:%02d details:%05d\n", -1, e, details);
    return -1;
}

extern "C" int kiv_emu_wait(int *err, int *stat)
{
    kiv_proc_peer p;
    kiv_req_waitreg req = {};
    char name[KIV_OBJNAME_MAX];
    HANDLE sem = nullptr;
    int e = KIV_EINVAL, details, rc;

    kiv_emu_trace("wait        request  err-adr:%p stat:%p\n", (void *)err, (void *)stat);
    if (kiv_emu_libsvrcheck() != 0 || !kiv_proc_sigpeer(&p)) {
        kiv_emu_erroutput(KIV_MSG_NOSERVER);
        details = 449;
        goto fail;
    }
    kiv_proc_head(&req, KIV_REQ_WAITREG, p);
    /* Made before the registration: the server may release it while it
     * still answers, when a child has ended already. */
    kiv_emu_objname(KIV_OBJ_CHILDEXIT, KIV_SUB_MEMBER, p.pid, p.stamp_hi, p.stamp_lo, 0, name);
    sem = kiv_sys.CreateSemaphoreA(kiv_base_secattrs(KIV_SEC_OWN), 0, KIV_SIG_SEMMAX, name);
    if (!sem) {
        details = 467;
        goto fail;
    }
    if ((details = kiv_proc_asktraced(p, &req, sizeof req, 475, 483, 490)) != 0)
        goto fail;
    if (req.status == KIV_STATUS_REFUSED) {
        if (stat)
            *stat = 0;
        e = (int)req.err;
        details = 498;
        goto fail;
    }
    if (kiv_proc_childwait(sem) != 0) {
        details = 506;
        goto fail;
    }
    kiv_sys.CloseHandle(sem);
    rc = kiv_emu_waitpid(err, -1, stat, KIV_WNOHANG);
    kiv_emu_trace("wait        reply    rc:%02d errno:%02d details:%05d\n", rc, 0, 512);
    return rc;

fail:
    if (sem)
        kiv_sys.CloseHandle(sem);
    kiv_sig_seterr(err, e);
    kiv_emu_trace("wait        reply    rc:%02d errno:%02d details:%05d\n", -1, e, details);
    return -1;
}

extern "C" int kiv_emu_execl(int *err, const char *path, ...)
{
    va_list ap;
    va_start(ap, path);
    int rc = kiv_proc_exec(err, path, &ap, false);
    va_end(ap);
    return rc;
}

extern "C" int kiv_emu_execle(int *err, const char *path, ...)
{
    va_list ap;
    va_start(ap, path);
    int rc = kiv_proc_exec(err, path, &ap, true);
    va_end(ap);
    return rc;
}

extern "C" int kiv_emu_getppid(int *err)
{
    kiv_proc_peer p;
    kiv_req_parent req = {};
    int e = KIV_EINVAL;

    if (kiv_emu_libsvrcheck() != 0 || !kiv_proc_svcpeer(&p)) {
        kiv_emu_erroutput(KIV_MSG_NOSERVER);
        goto fail;
    }
    req.code = KIV_REQ_PARENT;
    req.pid = p.pid;
    if (kiv_proc_ask(p, &req, sizeof req) != KIV_ASK_DONE)
        goto fail;
    if (req.status == KIV_STATUS_REFUSED) {
        e = (int)req.err;
        goto fail;
    }
    return (int)req.ppid;

fail:
    kiv_sig_seterr(err, e);
    return -1;
}

/* No attach check and no trace. A process without the signal block (no
 * server at attach, or before attach and after detach) has nobody to ask:
 * -1, as for a send that fails. */
extern "C" int kiv_emu_sigprocstop(int value)
{
    kiv_proc_peer p;
    kiv_req_process req = {};

    if (!kiv_proc_sigpeer(&p))
        return -1;
    req.code = KIV_REQ_PROCESS;
    req.subcode = KIV_PROC_STOP;
    req.pid = (uint32_t)value;
    switch (kiv_frame_ask(p.srv_pid, p.srv_tid, &req, sizeof req, sizeof req, offsetof(kiv_req_process, status))) {
    case KIV_ASK_UNSENT:
    case KIV_ASK_BUSY:
        return -1;
    case KIV_ASK_NOREPLY:
        return -2;
    case KIV_ASK_BADCODE:
        return -3;
    case KIV_ASK_REFUSED:
        return -4;
    default:
        return 0;
    }
}
