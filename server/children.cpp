/*
 * Children: the programs the server starts for its clients, and the
 * parent/child relation between them (requests 40, 50, 60, 70 and 80/40).
 *
 * What clients see, as on UNIX:
 *   - 50 starts the program at the given path with the given command line
 *     and environment as a child of the requester and answers its process
 *     id; a missing program is ENOENT, a file Windows cannot start ENOEXEC,
 *     refused access EACCES, a full table EAGAIN. The child runs under the
 *     requester's own account, never with the server's rights, in the
 *     requester's current folder, with its standard handles, console and
 *     inheritable handles (inherit.cpp).
 *   - 40 answers the parent: the client that started the requester through
 *     50; for a process the server did not start, the parent Windows names
 *     while that parent still runs; else 1, as for an orphan on UNIX.
 *   - 60 reports one ended child of the requester without blocking, the
 *     first that ended (or the one child the target word names), and forgets it unless the option word asks to keep
 *     it (WNOWAIT); 0 when children run but none has ended; ECHILD when the
 *     requester has no child at all. A child is only ever reported to the
 *     process that started it.
 *   - 70 registers a wait: the server releases the requester's child-exit
 *     semaphore (6/2 of its id and stamp) once for each child end that the
 *     waits are owed, at once when a child has ended already; ECHILD when
 *     there is no child to wait for.
 *   - 80/40 ends the running client whose process id is the caller's value,
 *     through its exit event, when it runs under the caller's own account
 *     or the caller is uid 0 (the UNIX kill rule; EPERM otherwise); ESRCH
 *     when that is no running client. 80/50
 *     (kill with SIGKILL) does the same, and also ends a child of the
 *     caller's that never attached (TerminateProcess); a child so ended is
 *     reported to its parent as ended by signal 9.
 *   - When a child ends, its parent gets SIGCHLD through the ordinary signal
 *     path (its SIGCHLD semaphore).
 *   Every request that names its sender (40, 50, 60, 70) must come from the
 *   process it names, and 50, 60 and 70 must carry that client's registered
 *   start stamp; 80/40 must come from a registered client. Otherwise EINVAL.
 *
 * The status word of an ended child is laid out as a UNIX wait status: for
 * a normal exit the low byte of the Windows exit code in bits 8 to 15, all
 * other bits 0; for a child ended by SIGKILL 9 in bits 0 to 6.
 *
 * How it works: a start that Wine's CreateProcess fails with
 * ERROR_INTERNAL_ERROR (the new process ended before it had started, under
 * heavy load) is made again, a few times (base/start.h); none of the program
 * ran. Each child record keeps the process handle CreateProcess
 * gave, so the server sees the end and the id cannot be reused while the
 * record lives; each parent record keeps a handle to the parent for the same
 * reason. Ends are noticed at once by a thread-pool wait on each child's
 * handle (RegisterWaitForSingleObject), and by polling the handles on every
 * housekeeping tick and whenever a parent asks, whichever comes first. The wait accounting per parent:
 * `waiting` registrations not yet released, `promised` releases whose child
 * has not been collected yet; a release is due while ended children
 * outnumber the promises. When a parent ends its ended children are
 * forgotten and its running ones become orphans: getppid gives them 1 and
 * nobody collects them.
 *
 * Every change is written through to the published copy in the global area
 * (kiv_childtbl) before the lock is left, the whole table under the copy's
 * own mutex, so a tool never reads a half-written row.
 *
 * Locking: one critical section guards both tables; the receiving thread
 * (requests), the main thread (ticks) and the thread pool's end callbacks
 * take it. The client table's lock
 * is taken only outside it (the sender checks come first), never inside.
 */
#include "server.h"

#include <tlhelp32.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/consts.h"
#include "base/start.h"
#include "frame/frame.h"
#include "base/syscall.h"
#include "kivwinntlib.h"
#include "lock/lock.h"
#include "signal/signal.h"

namespace {

enum : uint32_t {
    KIV_CH_ENDED = 0x1,  /* the process has ended: status holds its wait status */
    KIV_CH_KILLED = 0x2, /* ended by kill(pid, SIGKILL): reported as signalled */
};

struct kiv_srv_childrec {
    uint32_t ppid;   /* the client that started it; 0 once that client has ended */
    uint32_t pid;
    HANDLE process;  /* from CreateProcess; keeps the id from being reused */
    uint32_t flags;  /* KIV_CH_* */
    uint32_t status; /* wait status once ended */
    uint32_t seq;    /* order of the ends, for reporting the first that ended */
    HANDLE watch;    /* the thread pool's wait for its end; null once unregistered */
    char image[KIV_CHILDENT_IMAGE]; /* its program's file name, for the published copy */
};

struct kiv_srv_parentrec {
    uint32_t pid;
    uint32_t stamp_lo, stamp_hi; /* from its last wait registration: names its child-exit semaphore */
    HANDLE process;              /* SYNCHRONIZE: keeps the id from being reused */
    uint32_t waiting;            /* wait registrations not yet released */
    uint32_t promised;           /* releases whose child has not been collected yet */
};

CRITICAL_SECTION kiv_srv_chlock;
bool kiv_srv_chready;
std::vector<kiv_srv_childrec> kiv_srv_children;
std::vector<kiv_srv_parentrec> kiv_srv_parents;
uint32_t kiv_srv_chcap;
uint32_t kiv_srv_chseq;
kiv_childtbl *kiv_srv_chpub; /* the published copy; null when the area has none */

/* Under the lock: rewrites the published copy from the table. Its mutex is
 * only tried, since any client may hold it: a copy not written is written
 * at the next change or housekeeping pass (which passes through here);
 * the server's own table is what counts. */
void kiv_srv_chpublish(void)
{
    kiv_childtbl *t = kiv_srv_chpub;
    if (!t || kiv_lock_mtxtryab(&t->lock, nullptr) != 0)
        return;
    uint32_t n = 0;
    for (const kiv_srv_childrec &c : kiv_srv_children) {
        kiv_childent *e = kiv_childent_at(t, kiv_srv_chcap, n);
        if (!e)
            break;
        *e = {c.pid, c.ppid, (c.flags & KIV_CH_ENDED) ? KIV_CHILDENT_ENDED : 0u, {}};
        std::memcpy(e->image, c.image, sizeof e->image);
        n++;
    }
    for (uint32_t i = n; i < kiv_srv_chcap; i++)
        *kiv_childent_at(t, kiv_srv_chcap, i) = {};
    t->used = n;
    kiv_emu_mtxunlock(&t->lock);
}

/* Every holder of the lock may have changed the table: the published copy
 * follows before the lock is left. */
struct kiv_srv_chguard {
    kiv_srv_chguard() { EnterCriticalSection(&kiv_srv_chlock); }
    ~kiv_srv_chguard()
    {
        kiv_srv_chpublish();
        LeaveCriticalSection(&kiv_srv_chlock);
    }
};

/* The file name of a program path, cut to fit an entry. */
void kiv_srv_chimage(const char *path, char *image)
{
    const char *name = path;
    for (const char *p = path; *p; p++)
        if (*p == '\\' || *p == '/' || *p == ':')
            name = p + 1;
    const size_t n = strnlen(name, KIV_CHILDENT_IMAGE - 1);
    std::memset(image, 0, KIV_CHILDENT_IMAGE);
    std::memcpy(image, name, n);
}

/* The wait status of a normal exit with this Windows exit code. */
uint32_t kiv_srv_waitstatus(DWORD code) { return (code & 0xffu) << 8; }

/* The wait status of a process ended by a signal: its number in the low
 * seven bits, as UNIX lays it out. */
uint32_t kiv_srv_sigstatus(int signo) { return (uint32_t)signo & 0x7fu; }

/* Lets go of a record's end watch without waiting: a callback already
 * running finds the record gone, or finds it ended, and does nothing. */
void kiv_srv_chunwatch(kiv_srv_childrec &c)
{
    if (c.watch)
        UnregisterWait(c.watch);
    c.watch = nullptr;
}

/* ---- the sender checks ---------------------------------------------------
 * The channel names a request's sender by the process id the sending library
 * wrote, and the dispatch has proved that id (kiv_srv_verify) before any of
 * these run; the server trusts no process id in a body that differs from it. */

/* The request names its sender, carries the sender's registered start stamp
 * and the sender is a running client. */
bool kiv_srv_claims(const char *what, uint32_t pid, uint32_t stamp_lo, uint32_t stamp_hi, uint32_t sender)
{
    uint32_t lo = 0, hi = 0;
    if (pid == sender && kiv_srv_clientstamp(sender, &lo, &hi) && lo == stamp_lo && hi == stamp_hi)
        return true;
    kiv_srv_log("%s refused: it names process %u with stamp %08x%08x but came from process %u", what, pid, stamp_hi,
                stamp_lo, sender);
    return false;
}

template <class R> void kiv_srv_refuse(R *req, uint32_t err)
{
    req->status = KIV_STATUS_REFUSED;
    req->err = err;
}

/* kiv_srv_claims for a request that carries the sender's id and stamp; a
 * false answer has refused the request with EINVAL. */
template <class R> bool kiv_srv_claimed(const char *what, R *req, uint32_t sender)
{
    if (kiv_srv_claims(what, req->pid, req->stamp_lo, req->stamp_hi, sender))
        return true;
    kiv_srv_refuse(req, KIV_EINVAL);
    return false;
}

/* ---- accounts ------------------------------------------------------------ */

/* The user SID of a token into *sid; false when it cannot be read. */
bool kiv_srv_tokenuser(HANDLE token, std::vector<uint8_t> *sid)
{
    DWORD need = 0;
    kiv_sys.GetTokenInformation(token, TokenUser, nullptr, 0, &need);
    if (need == 0)
        return false;
    std::vector<uint8_t> buf(need);
    if (!kiv_sys.GetTokenInformation(token, TokenUser, buf.data(), need, &need))
        return false;
    PSID s = reinterpret_cast<TOKEN_USER *>(buf.data())->User.Sid;
    if (!IsValidSid(s))
        return false;
    DWORD n = GetLengthSid(s);
    sid->assign(static_cast<uint8_t *>(s), static_cast<uint8_t *>(s) + n);
    return true;
}

/* Opens the token of process pid with the given access; null on failure. */
HANDLE kiv_srv_opentoken(uint32_t pid, DWORD access)
{
    HANDLE p = pid == kiv_srv.pid ? GetCurrentProcess() : kiv_sys.OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
    if (!p)
        return nullptr;
    HANDLE t = nullptr;
    if (!kiv_sys.OpenProcessToken(p, access, &t))
        t = nullptr;
    if (pid != kiv_srv.pid)
        kiv_sys.CloseHandle(p);
    return t;
}

/* The account a process runs under; false when it cannot be read. */
bool kiv_srv_account(uint32_t pid, std::vector<uint8_t> *sid)
{
    HANDLE t = kiv_srv_opentoken(pid, TOKEN_QUERY);
    if (!t)
        return false;
    bool ok = kiv_srv_tokenuser(t, sid);
    kiv_sys.CloseHandle(t);
    return ok;
}

/* ---- the tables (under the lock) ---------------------------------------- */

kiv_srv_parentrec *kiv_srv_pfind(uint32_t pid)
{
    for (kiv_srv_parentrec &p : kiv_srv_parents)
        if (p.pid == pid)
            return &p;
    return nullptr;
}

/* Notes whether a running child has ended. */
void kiv_srv_chpoll(kiv_srv_childrec &c)
{
    if ((c.flags & KIV_CH_ENDED) || kiv_sys.WaitForSingleObject(c.process, 0) != WAIT_OBJECT_0)
        return;
    DWORD code = 0;
    if (!kiv_sys.GetExitCodeProcess(c.process, &code))
        code = 0xff; /* ended, but how is unknown: not a success */
    c.flags |= KIV_CH_ENDED;
    c.status = (c.flags & KIV_CH_KILLED) ? kiv_srv_sigstatus(KIV_SIGKILL) : kiv_srv_waitstatus(code);
    c.seq = ++kiv_srv_chseq;
    if (!c.ppid)
        return;
    if (c.flags & KIV_CH_KILLED)
        kiv_srv_log("child %u of process %u ended by SIGKILL", c.pid, c.ppid);
    else
        kiv_srv_log("child %u of process %u ended, exit code %lu", c.pid, c.ppid, code);
    /* Through the ordinary signal path: a parent without a handler discards
     * it; one that has ended meanwhile has no semaphore left to post. */
    kiv_sig_post(c.ppid, KIV_SIGCHLD);
}

/* Children of ppid: how many there are and how many of them have ended. */
void kiv_srv_chcount(uint32_t ppid, uint32_t *all, uint32_t *ended)
{
    *all = *ended = 0;
    for (kiv_srv_childrec &c : kiv_srv_children)
        if (c.ppid == ppid) {
            kiv_srv_chpoll(c);
            ++*all;
            if (c.flags & KIV_CH_ENDED)
                ++*ended;
        }
}

/* Drops records of ended orphans and closes their handles. */
void kiv_srv_chsweep(void)
{
    auto gone = [](kiv_srv_childrec &c) {
        if (c.ppid || !(c.flags & KIV_CH_ENDED))
            return false;
        kiv_srv_chunwatch(c);
        kiv_sys.CloseHandle(c.process);
        return true;
    };
    kiv_srv_children.erase(std::remove_if(kiv_srv_children.begin(), kiv_srv_children.end(), gone),
                           kiv_srv_children.end());
}

/* Releases the parent's child-exit semaphore for each child end its waits
 * are owed. A semaphore that no longer exists has no wait left holding it:
 * every registration of the parent is then void. */
void kiv_srv_settle(kiv_srv_parentrec &p)
{
    uint32_t all, ended;
    kiv_srv_chcount(p.pid, &all, &ended);
    while (p.waiting > 0 && ended > p.promised) {
        char name[KIV_OBJNAME_MAX];
        kiv_emu_objname(KIV_OBJ_CHILDEXIT, KIV_SUB_MEMBER, p.pid, p.stamp_hi, p.stamp_lo, 0, name);
        HANDLE s = kiv_sys.OpenSemaphoreA(KIV_OPEN_SEMAPHORE, FALSE, name);
        BOOL ok = s && kiv_sys.ReleaseSemaphore(s, 1, nullptr);
        if (s)
            kiv_sys.CloseHandle(s);
        if (!ok) {
            kiv_srv_log("the child-exit semaphore of process %u is gone; its %u waits are dropped", p.pid, p.waiting);
            p.waiting = 0;
            return;
        }
        p.waiting--;
        p.promised++;
    }
}

/* Makes or finds the parent record of a client; null when its process
 * cannot be opened. */
kiv_srv_parentrec *kiv_srv_pmake(uint32_t pid)
{
    if (kiv_srv_parentrec *p = kiv_srv_pfind(pid))
        return p;
    HANDLE h = kiv_sys.OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!h)
        return nullptr;
    kiv_srv_parents.push_back({pid, 0, 0, h, 0, 0});
    return &kiv_srv_parents.back();
}

/* ---- starting a program ------------------------------------------------- */

/* The errno of a CreateProcess failure. */
uint32_t kiv_srv_execerr(DWORD e)
{
    switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
        return KIV_ENOENT;
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_BAD_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
    case ERROR_EXE_MARKED_INVALID:
    case ERROR_INVALID_EXE_SIGNATURE:
    case ERROR_DIRECTORY:
        return KIV_ENOEXEC;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_SHARING_VIOLATION:
        return KIV_EACCES;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT:
        return KIV_ENOMEM;
    default:
        return KIV_EINVAL;
    }
}

/* The environment block of the request as CreateProcess takes it, with the
 * closing empty string doubled; false when the field holds no closing empty
 * string. */
bool kiv_srv_envblock(const kiv_execdata *req, std::vector<char> *env)
{
    const char *f = req->env;
    const size_t cap = sizeof req->env;
    size_t at = 0;
    while (at < cap && f[at]) {
        const void *nul = std::memchr(f + at, 0, cap - at);
        if (!nul)
            return false;
        at = static_cast<size_t>(static_cast<const char *>(nul) - f) + 1;
    }
    if (at >= cap)
        return false;
    env->assign(f, f + at);
    env->push_back(0);
    env->push_back(0);
    return true;
}

/*
 * Starts the program for client pid, as the client's own child: in its
 * folder, with its standard handles, console and inheritable handles
 * (inherit.cpp). Which identity it gets: when the client runs under the
 * server's own account, plain CreateProcessA gives the child that account,
 * which is the client's. When the accounts differ (a server run as a service
 * or by an administrator), the child gets a primary token duplicated from
 * the client's own (OpenProcessToken on the client, CreateProcessAsUserA),
 * so it can do no more than the client could. When that cannot be done (the
 * client's token cannot be read, or the server lacks the right to assign
 * it) the start is refused with EACCES; it never falls back to the server's
 * rights. No handle of the server is inherited: the handles inherited are
 * the client's. 0 with *pi filled, or the errno.
 */
uint32_t kiv_srv_spawn(uint32_t pid, const char *path, char *cmdline, char *env, PROCESS_INFORMATION *pi)
{
    std::vector<uint8_t> mine, theirs;
    kiv_srv_inherit in;
    const DWORD flags = EXTENDED_STARTUPINFO_PRESENT;
    HANDLE tok = nullptr, prim = nullptr;
    uint32_t err = KIV_EACCES;
    int tries = 0;
    BOOL ok;
    DWORD e;

    if (!kiv_srv_account(kiv_srv.pid, &mine) || !kiv_srv_account(pid, &theirs)) {
        kiv_srv_log("program start for process %u refused: its account cannot be read", pid);
        return KIV_EACCES;
    }
    if (kiv_srv_inheritfrom(pid, &in) != 0)
        return KIV_EACCES;
    STARTUPINFOA *si = &in.si.StartupInfo;
    if (mine == theirs) {
        ok = kiv_base_startproc(nullptr, path, cmdline, TRUE, flags, env, in.cwd.c_str(), si, pi, &tries);
        e = GetLastError();
        if (ok)
            goto done;
        kiv_srv_log("program start \"%s\" in \"%s\" for process %u failed, error %lu (%d tries)", path,
                    in.cwd.c_str(), pid, e, tries);
        err = kiv_srv_execerr(e);
        goto done;
    }
    tok = kiv_srv_opentoken(pid, TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY);
    if (!tok || !kiv_sys.DuplicateTokenEx(tok, TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY |
                                                    TOKEN_ADJUST_DEFAULT | TOKEN_ADJUST_SESSIONID,
                                          nullptr, SecurityImpersonation, TokenPrimary, &prim)) {
        e = GetLastError();
        kiv_srv_log("program start for process %u refused: its token cannot be had, error %lu", pid, e);
        ok = FALSE;
        goto done;
    }
    ok = kiv_base_startproc(prim, path, cmdline, TRUE, flags, env, in.cwd.c_str(), si, pi, &tries);
    e = GetLastError();
    if (!ok) {
        kiv_srv_log("program start \"%s\" as the account of process %u failed, error %lu (%d tries)", path, pid, e,
                    tries);
        err = kiv_srv_execerr(e);
    }

done:
    if (ok && tries > 1)
        kiv_srv_log("program start \"%s\" for process %u took %d tries: the system's start failed with error %lu",
                    path, pid, tries, (unsigned long)ERROR_INTERNAL_ERROR);
    if (prim)
        kiv_sys.CloseHandle(prim);
    if (tok)
        kiv_sys.CloseHandle(tok);
    kiv_srv_inheritdone(&in);
    return ok ? 0 : err;
}

/* ---- the parent Windows names ------------------------------------------- */

/* The creation time of a process; false when it cannot be read. */
bool kiv_srv_created(uint32_t pid, ULONGLONG *when)
{
    HANDLE h = kiv_sys.OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h)
        return false;
    FILETIME c, x, k, u;
    bool ok = kiv_sys.GetProcessTimes(h, &c, &x, &k, &u) != 0;
    kiv_sys.CloseHandle(h);
    *when = ((ULONGLONG)c.dwHighDateTime << 32) | c.dwLowDateTime;
    return ok;
}

/* The parent Windows records for pid, when it still runs and is not a later
 * process that got the ended parent's id; else 1. The snapshot calls are
 * made directly: any failure there only means Windows names no parent. */
uint32_t kiv_srv_winparent(uint32_t pid)
{
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE)
        return 1;
    PROCESSENTRY32 pe;
    pe.dwSize = sizeof pe;
    uint32_t ppid = 0;
    for (BOOL more = Process32First(snap, &pe); more; more = Process32Next(snap, &pe))
        if (pe.th32ProcessID == pid) {
            ppid = pe.th32ParentProcessID;
            break;
        }
    CloseHandle(snap);
    if (ppid == 0 || ppid == pid || !kiv_srv_alive(ppid))
        return 1;
    ULONGLONG born_parent, born_child;
    if (kiv_srv_created(ppid, &born_parent) && kiv_srv_created(pid, &born_child) && born_parent > born_child)
        return 1;
    return ppid;
}

/* Marks the running child pid as ended by SIGKILL; with terminate it must
 * be a child of sender's and is ended here (it has no exit event). Takes
 * the table's lock. true when marked (and ended). */
bool kiv_srv_chkill(uint32_t pid, uint32_t sender, bool terminate)
{
    kiv_srv_chguard g;
    for (kiv_srv_childrec &c : kiv_srv_children)
        if (c.pid == pid && !(c.flags & KIV_CH_ENDED)) {
            if (terminate && c.ppid != sender)
                return false;
            c.flags |= KIV_CH_KILLED;
            if (terminate && !kiv_sys.TerminateProcess(c.process, 128 + KIV_SIGKILL)) {
                c.flags &= ~KIV_CH_KILLED;
                return false;
            }
            return true;
        }
    return false;
}

/* Takes the mark of kiv_srv_chkill back when the end could not be asked. */
void kiv_srv_chunkill(uint32_t pid)
{
    kiv_srv_chguard g;
    for (kiv_srv_childrec &c : kiv_srv_children)
        if (c.pid == pid && !(c.flags & KIV_CH_ENDED))
            c.flags &= ~KIV_CH_KILLED;
}

/* The thread pool's callback when a child's process has ended: notes the
 * end at once (which sends SIGCHLD) and releases what the parent's waits are
 * owed, so neither waits for the next housekeeping tick. */
VOID CALLBACK kiv_srv_chended(PVOID context, BOOLEAN)
{
    uint32_t pid = (uint32_t)(uintptr_t)context;
    kiv_srv_chguard g;
    for (kiv_srv_childrec &c : kiv_srv_children)
        if (c.pid == pid && !(c.flags & KIV_CH_ENDED)) {
            kiv_srv_chpoll(c);
            if (kiv_srv_parentrec *p = c.ppid ? kiv_srv_pfind(c.ppid) : nullptr)
                kiv_srv_settle(*p);
            return;
        }
}

} // namespace

void kiv_srv_childreninit(uint32_t capacity, kiv_childtbl *pub)
{
    kiv_srv_chpub = pub && pub->capacity == capacity ? pub : nullptr;
    InitializeCriticalSection(&kiv_srv_chlock);
    kiv_srv_chready = true;
    kiv_srv_chcap = capacity;
}

void kiv_srv_childrenterm(void)
{
    if (!kiv_srv_chready)
        return;
    /* The watches are let go of outside the lock, each waiting for its
     * callback to finish: a callback waits for the lock. */
    std::vector<HANDLE> watches;
    {
        kiv_srv_chguard g;
        for (kiv_srv_childrec &c : kiv_srv_children)
            if (c.watch) {
                watches.push_back(c.watch);
                c.watch = nullptr;
            }
    }
    for (HANDLE w : watches)
        UnregisterWaitEx(w, INVALID_HANDLE_VALUE);
    for (kiv_srv_childrec &c : kiv_srv_children)
        kiv_sys.CloseHandle(c.process);
    for (kiv_srv_parentrec &p : kiv_srv_parents)
        kiv_sys.CloseHandle(p.process);
    kiv_srv_children.clear();
    kiv_srv_parents.clear();
    kiv_srv_chpublish();
    kiv_srv_chpub = nullptr;
    DeleteCriticalSection(&kiv_srv_chlock);
    kiv_srv_chready = false;
}

void kiv_srv_childrentick(void)
{
    if (!kiv_srv_chready)
        return;
    kiv_srv_chguard g;
    for (kiv_srv_childrec &c : kiv_srv_children)
        kiv_srv_chpoll(c);
    for (size_t i = 0; i < kiv_srv_parents.size();) {
        kiv_srv_parentrec &p = kiv_srv_parents[i];
        if (kiv_sys.WaitForSingleObject(p.process, 0) != WAIT_OBJECT_0) {
            kiv_srv_settle(p);
            i++;
            continue;
        }
        /* The parent ended: nobody can collect its children any more. */
        for (kiv_srv_childrec &c : kiv_srv_children)
            if (c.ppid == p.pid)
                c.ppid = 0;
        kiv_sys.CloseHandle(p.process);
        kiv_srv_parents.erase(kiv_srv_parents.begin() + (long)i);
    }
    kiv_srv_chsweep();
}

void kiv_srv_parent(kiv_req_parent *req, uint32_t sender)
{
    if (req->pid != sender) {
        kiv_srv_log("parent query refused: it names process %u but came from process %u", req->pid, sender);
        kiv_srv_refuse(req, KIV_EINVAL);
        return;
    }
    bool started = false;
    uint32_t ppid = 0;
    {
        kiv_srv_chguard g;
        for (const kiv_srv_childrec &c : kiv_srv_children)
            if (c.pid == sender && !(c.flags & KIV_CH_ENDED)) {
                /* A parent that has ended is gone at once, not only from the
                 * next tick on. */
                kiv_srv_parentrec *p = c.ppid ? kiv_srv_pfind(c.ppid) : nullptr;
                started = true;
                ppid = p && kiv_sys.WaitForSingleObject(p->process, 0) != WAIT_OBJECT_0 ? c.ppid : 1;
                break;
            }
    }
    req->ppid = started ? ppid : kiv_srv_winparent(sender);
    req->status = 0;
}

void kiv_srv_exec(kiv_req_exec *req, uint32_t sender)
{
    uint32_t err = KIV_EINVAL;
    std::vector<char> env, cmd;
    PROCESS_INFORMATION pi = {};
    /* The receiving thread's alone: a start is served by it only. */
    static kiv_execdata data;
    const kiv_execdata *d = &data;

    if (!kiv_srv_claimed("program start", req, sender))
        return;
    if (req->length != sizeof data) {
        kiv_srv_log("program start for process %u refused: its data are %u bytes, not %u", sender, req->length,
                    (unsigned)sizeof data);
        goto refuse;
    }
    if (!kiv_srv_readclient(sender, (uint64_t)req->data_hi << 32 | req->data, &data, sizeof data)) {
        kiv_srv_log("program start for process %u refused: its data cannot be read from it", sender);
        err = KIV_EFAULT;
        goto refuse;
    }
    if (!std::memchr(d->path, 0, sizeof d->path) || !std::memchr(d->cmdline, 0, sizeof d->cmdline) ||
        !kiv_srv_envblock(d, &env)) {
        kiv_srv_log("program start for process %u refused: a field is not terminated", sender);
        goto refuse;
    }
    if (!d->path[0]) {
        err = KIV_ENOENT;
        goto refuse;
    }
    /* The system takes no program path of MAX_PATH or more (and a path of
     * about a thousand characters has been seen to end the server inside
     * CreateProcess under Wine): such a program cannot be found. */
    if (std::strlen(d->path) >= MAX_PATH) {
        kiv_srv_log("program start for process %u refused: the path is %u characters long", sender,
                    (unsigned)std::strlen(d->path));
        err = KIV_ENOENT;
        goto refuse;
    }
    cmd.assign(d->cmdline, d->cmdline + std::strlen(d->cmdline) + 1);
    {
        kiv_srv_chguard g;
        kiv_srv_chsweep();
        if (kiv_srv_children.size() >= kiv_srv_chcap) {
            kiv_srv_log("program start for process %u refused: %u children are held (\"clients\" = %u)", sender,
                        (unsigned)kiv_srv_children.size(), kiv_srv_chcap);
            err = KIV_EAGAIN;
            goto refuse;
        }
        if (!kiv_srv_pmake(sender)) {
            err = KIV_ESRCH;
            goto refuse;
        }
    }
    /* Outside the lock: a start can take a while, and the tick goes on. */
    err = kiv_srv_spawn(sender, d->path, cmd.data(), env.data(), &pi);
    if (err != 0)
        goto refuse;
    kiv_sys.CloseHandle(pi.hThread);
    {
        kiv_srv_chguard g;
        kiv_srv_children.push_back({sender, (uint32_t)pi.dwProcessId, pi.hProcess, 0, 0, 0, nullptr, {}});
        kiv_srv_chimage(d->path, kiv_srv_children.back().image);
        /* Without the watch the end is still noticed by the next tick or
         * request, only later. */
        HANDLE w = nullptr;
        if (RegisterWaitForSingleObject(&w, pi.hProcess, kiv_srv_chended, (PVOID)(uintptr_t)pi.dwProcessId,
                                        INFINITE, WT_EXECUTEONLYONCE))
            kiv_srv_children.back().watch = w;
        else
            kiv_srv_log("the end of process %lu is watched only by the housekeeping, error %lu", pi.dwProcessId,
                        GetLastError());
    }
    kiv_srv_log("process %u started \"%s\" as process %lu", sender, d->path, pi.dwProcessId);
    req->status = 0;
    req->result = (uint32_t)pi.dwProcessId;
    return;

refuse:
    kiv_srv_refuse(req, err);
}

void kiv_srv_childstat(kiv_req_childstat *req, uint32_t sender)
{
    if (!kiv_srv_claimed("child status query", req, sender))
        return;
    if (req->target != -1 && req->target <= 0) {
        kiv_srv_log("child status query of process %u refused: it asks for process %d", sender, req->target);
        kiv_srv_refuse(req, KIV_EINVAL);
        return;
    }
    kiv_srv_chguard g;
    uint32_t all, ended;
    kiv_srv_chcount(sender, &all, &ended);
    /* One given child: it must be the sender's, as on UNIX. */
    auto mine = [&](const kiv_srv_childrec &c) {
        return c.ppid == sender && (req->target == -1 || c.pid == (uint32_t)req->target);
    };
    if (all == 0 || std::none_of(kiv_srv_children.begin(), kiv_srv_children.end(), mine)) {
        kiv_srv_refuse(req, KIV_ECHILD);
        return;
    }
    req->status = 0;
    req->child_status = 0;
    req->result = 0;
    auto first = kiv_srv_children.end();
    for (auto it = kiv_srv_children.begin(); it != kiv_srv_children.end(); ++it)
        if (mine(*it) && (it->flags & KIV_CH_ENDED) && (first == kiv_srv_children.end() || it->seq < first->seq))
            first = it;
    if (first == kiv_srv_children.end())
        return;
    req->child_status = first->status;
    req->result = first->pid;
    if (req->options & KIV_WNOWAIT)
        return;
    kiv_srv_chunwatch(*first);
    kiv_sys.CloseHandle(first->process);
    kiv_srv_children.erase(first);
    if (kiv_srv_parentrec *p = kiv_srv_pfind(sender)) {
        if (p->promised > 0)
            p->promised--;
        p->promised = std::min(p->promised, ended - 1);
    }
}

void kiv_srv_waitreg(kiv_req_waitreg *req, uint32_t sender)
{
    if (!kiv_srv_claimed("wait registration", req, sender))
        return;
    kiv_srv_chguard g;
    uint32_t all, ended;
    kiv_srv_chcount(sender, &all, &ended);
    kiv_srv_parentrec *p = all ? kiv_srv_pfind(sender) : nullptr;
    if (!p) {
        kiv_srv_refuse(req, KIV_ECHILD);
        return;
    }
    p->stamp_lo = req->stamp_lo;
    p->stamp_hi = req->stamp_hi;
    p->waiting++;
    kiv_srv_settle(*p);
    req->status = 0;
}

/* Whether registered client sender may end target, as UNIX lets a process
 * signal another: the same account, or uid 0 (Administrators, SYSTEM) any.
 * With the test seam on, the accounts are the uids the two present, which
 * is what lets one Wine account stand for several. */
static bool kiv_srv_maysignal(uint32_t sender, uint32_t target)
{
    if (target == sender)
        return true;
    kiv_base_ids s, t;
    if (!kiv_srv_clientids(sender, &s))
        return false;
    if (s.uid == 0)
        return true;
    if (kiv_srv.area->idseam == KIV_IDSEAM_ON)
        return kiv_srv_clientids(target, &t) && t.uid == s.uid;
    std::vector<uint8_t> a, b;
    return kiv_srv_account(sender, &a) && kiv_srv_account(target, &b) && a == b;
}

void kiv_srv_stop(kiv_req_process *req, uint32_t sender)
{
    uint32_t lo, hi, target = req->pid;
    bool kill = req->subcode == KIV_PROC_KILL;
    const char *what = kill ? "SIGKILL" : "stop request";
    if (!kiv_srv_clientstamp(sender, &lo, &hi)) {
        kiv_srv_log("%s refused: process %u is no client", what, sender);
        kiv_srv_refuse(req, KIV_EINVAL);
    } else if ((int32_t)target <= 0) {
        kiv_srv_log("%s of process %u refused: %d names no process", what, sender, (int32_t)target);
        kiv_srv_refuse(req, KIV_EINVAL);
    } else if (!kiv_srv_clientstamp(target, &lo, &hi)) {
        /* A child that never attached has no exit event; SIGKILL ends a
         * child of the sender's all the same. */
        if (kill && kiv_srv_chkill(target, sender, true)) {
            kiv_srv_log("process %u ended its child %u by SIGKILL", sender, target);
            req->status = 0;
            return;
        }
        kiv_srv_log("%s of process %u refused: process %u is no running client", what, sender, target);
        kiv_srv_refuse(req, KIV_ESRCH);
    } else if (!kiv_srv_maysignal(sender, target)) {
        kiv_srv_log("%s of process %u by process %u refused: another account", what, target, sender);
        kiv_srv_refuse(req, KIV_EPERM);
    } else {
        /* Marked first, so that an end noticed at once is already a kill. */
        bool marked = kill && kiv_srv_chkill(target, sender, false);
        if (kiv_srv_clientend(target) != 0) {
            if (marked)
                kiv_srv_chunkill(target);
            kiv_srv_refuse(req, KIV_ESRCH);
            return;
        }
        kiv_srv_log("process %u ended client %u%s", sender, target, kill ? " by SIGKILL" : "");
        req->status = 0;
    }
}
