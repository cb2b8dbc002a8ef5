/*
 * What the IPC families (message queues, semaphore sets, shared-memory
 * segments) stand on: the in-flight bracket of their shared updates, the
 * lifetime of the process-local records that their calls share with library
 * end, the clock of their time stamps, and the get skeleton that maps a key
 * to an identifier and makes a new object when the flags ask for one.
 *
 * Locking: the bracket and the records take no lock of their own; the get
 * skeleton takes and releases the family's table mutex (see kiv_ipc_get).
 */
#pragma once
#include <windows.h>
#include <cstdint>

#include "base/account.h"
#include "base/security.h"
#include "base/shared.h"

/*
 * A shared update of a queue, set, segment or key table is about to begin:
 * raises the in-flight count, or, when the process is being ended, releases
 * the shared mutexes the caller holds (inner first; either may be null) and
 * parks the thread for good, so that no update is left half done. Every
 * return is matched by one kiv_emu_libcallleave.
 */
void kiv_ipc_enter(kiv_mutex_t *inner, kiv_mutex_t *outer = nullptr);
/* The same, the inner lock a queue's or set's header lock. */
void kiv_ipc_enter(kiv_hlock *inner, kiv_mutex_t *outer = nullptr);
/* No inner lock. */
inline void kiv_ipc_enter(decltype(nullptr), kiv_mutex_t *outer) { kiv_ipc_enter(static_cast<kiv_mutex_t *>(nullptr), outer); }

/*
 * A process-local record that exported calls use while library end may run
 * on another thread: calls reach it through kiv_ipc_use, and teardown takes
 * it off first and frees it only when no call that began before is still
 * inside; otherwise the record is left allocated, so a call that is still
 * running (a semop may wait for a long time) never touches freed memory.
 * The queue cache, the semaphore cache and the attach table of the segments
 * live this way.
 */
struct kiv_liverec {
    void *volatile rec;  /* null before set-up and after teardown */
    volatile LONG calls; /* exported calls between use and unuse */
};
/* A call begins: the record, or null. Every use is matched by one unuse. */
void *kiv_ipc_use(kiv_liverec *l);
void kiv_ipc_unuse(kiv_liverec *l);
/* Set-up publishes the record once it is complete. */
void kiv_ipc_publish(kiv_liverec *l, void *rec);
/* Teardown: takes the record off; calls that begin from now on see null. */
void *kiv_ipc_unhook(kiv_liverec *l);
/* Whether a call that began before the unhook is still inside. */
bool kiv_ipc_busy(kiv_liverec *l);

/*
 * Owner and mode (full mode; the record is kiv_objpermhead's perm in
 * base/shared.h). The rules are UNIX's: the owner's triple applies to the
 * owner and the creator, the group's to a process whose gid is the object's
 * gid or cgid, the other triple to everyone else; uid 0 may do anything.
 * The library checks its own calls with kiv_frame_ids; the server checks
 * the requests that act for another process with the ids it derives itself.
 */
enum : uint32_t {
    KIV_IPC_WANTREAD = 4,  /* as the "other" triple names read */
    KIV_IPC_WANTWRITE = 2,
    KIV_IPC_MODEBITS = 0777,
};
/* Whether ids may have `want` (KIV_IPC_WANT* bits; 0 always may) of the
 * object whose record is p. */
inline bool kiv_ipc_allows(const kiv_ipc_perm &p, const kiv_base_ids &ids, uint32_t want)
{
    if (ids.uid == 0)
        return true;
    uint32_t granted = p.mode;
    if (ids.uid == p.uid || ids.uid == p.cuid)
        granted >>= 6;
    else if (ids.gid == p.gid || ids.gid == p.cgid)
        granted >>= 3;
    return (want & ~granted & 7) == 0;
}
/* Whether ids may change or remove the object (IPC_SET, IPC_RMID): its
 * owner, its creator or uid 0. */
inline bool kiv_ipc_owns(const kiv_ipc_perm &p, const kiv_base_ids &ids)
{
    return ids.uid == 0 || ids.uid == p.uid || ids.uid == p.cuid;
}
/* The access a get call's flag asks of an existing object: every triple's
 * read and write bits, folded. */
constexpr uint32_t kiv_ipc_getwant(int flag)
{
    return ((uint32_t)flag >> 6 | (uint32_t)flag >> 3 | (uint32_t)flag) & (KIV_IPC_WANTREAD | KIV_IPC_WANTWRITE);
}
/* The record of a new object this process makes with key and the get
 * call's flag. Full mode only. */
void kiv_ipc_permnew(kiv_ipc_perm *p, int key, int flag);
/* This process's checks (full mode only): 0, or KIV_EACCES / KIV_EPERM. */
int kiv_ipc_access(const kiv_ipc_perm *p, uint32_t want);
int kiv_ipc_owner(const kiv_ipc_perm *p);
/* IPC_SET: uid, gid and the low 9 bits of mode from `from`; the caller
 * checked kiv_ipc_owner and holds the object's lock. */
void kiv_ipc_permset(kiv_ipc_perm *p, const kiv_ipc_perm *from);

/*
 * Access lists of the kernel objects (full mode): each object's mappings
 * and member semaphores carry a list derived from its owner and mode
 * (base/security.h: kiv_base_secmode), so a process whose account the mode
 * bits refuse cannot open them at all. The head is the header mapping (a
 * queue's, a segment's, a set's storage), the body the data mapping (queue,
 * segment) or every member semaphore (set). Accounts are named:
 * - at creation, the creator's own account (its token's user SID) as owner
 *   and creator, its token's primary group as the group;
 * - after IPC_SET, the creator by the objects' owner (the account Windows
 *   recorded when the creator made them), an owner uid or a gid by the
 *   account of the process's own domain with that relative id (its own
 *   account or primary group when the numbers are theirs); uid or gid 0 by
 *   SYSTEM and Administrators, who always get all.
 * The owner, the creator, SYSTEM and Administrators may rewrite the lists
 * (WRITE_DAC): exactly the accounts IPC_SET admits. The server's account
 * gets all other rights.
 */
struct kiv_ipc_seclists {
    kiv_secdesc head, body;
};
/* The lists a new object of type (KIV_OBJ_MSG, KIV_OBJ_SEM, KIV_OBJ_SHM)
 * made by this process with the get call's flag gets: 0, or -1
 * (reported). */
int kiv_ipc_secnew(uint16_t type, int flag, kiv_ipc_seclists *out);
/* IPC_SET of object id (nsems members for a set) from record was to record
 * to: when uid, gid or mode change, rewrites the lists of every kernel
 * object of it, all or none. 0, or KIV_EPERM when the system refuses this
 * process the rewrite (then nothing changed). The caller checked
 * kiv_ipc_owner and holds the object's lock. */
int kiv_ipc_secset(uint16_t type, int id, uint32_t nsems, const kiv_ipc_perm *was, const kiv_ipc_perm *to);

/* Seconds since 1970-01-01 UTC: msg_ctime, sem_otime, sem_ctime, shm_atime. */
int64_t kiv_ipc_now(void);

/* Asks the server to register (KIV_REQ_REGISTER) or release
 * (KIV_REQ_RELEASE) the two mappings, header and data, of queue or segment
 * id (type KIV_OBJ_MSG or KIV_OBJ_SHM): a KIV_ASK_* outcome. The caller
 * holds its table mutex across the exchange, so that no other call of any
 * process sees the objects half registered or half released. */
int kiv_ipc_askpair(const kiv_garea_hdr *area, uint32_t code, uint16_t type, int id);

/*
 * The get skeleton (kiv_ipc_get). A family gives its table, its details
 * codes and its steps; the skeleton draws the key under the table mutex,
 * turns what the key table answers into an errno and a details code (an
 * existing object through the family's found step), makes
 * the object (skipping identifiers whose names some process still holds),
 * has the server register it and publishes it ready last, so that no call
 * of any process ever works on a half-made object.
 */

/* The details codes of one family's get exits. */
struct kiv_ipc_getcodes {
    int notable;  /* the table mutex could not be taken */
    int found;    /* the key names an object: its id is returned */
    int absent;   /* ENOENT: no object has the key and the flags ask for none */
    int exists;   /* EEXIST: IPC_CREAT | IPC_EXCL on a key in use */
    int full;     /* ENOSPC: every key-table entry in use */
    int badtable; /* EINVAL: the key table cannot be used */
    int unsent;   /* the registration could not be sent */
    int noreply;  /* no reply to the registration came */
    int refused;  /* another reply, or a refusal */
    int made;     /* a new object */
};

/* A step's answer that the identifier's names are held by an object some
 * process still has open (a client of an earlier server): the skeleton
 * draws the next identifier. Any other non-zero answer is a details code. */
constexpr int KIV_IPC_HELD = -1;

/* One family's table and steps. ctx is the caller's, passed to each step;
 * every step runs with the table mutex held. */
struct kiv_ipc_family {
    uint16_t objtype;   /* KIV_OBJ_MSG, KIV_OBJ_SEM, KIV_OBJ_SHM */
    int keyed;          /* fault point right after a new key entry is made */
    const char *limit;  /* the setting named when the key table is full */
    const kiv_ipc_getcodes *codes;
    /* The key names object id already: 0 to answer its id, or a details
     * code with *e set to the errno the call fails with (an object smaller
     * than asked, a permission refused). May be null: every existing object
     * is answered. */
    int (*found)(void *ctx, int id, int *e);
    /* The arguments that only a new object needs: 0, or a details code
     * (EINVAL). May be null. */
    int (*check)(void *ctx);
    /* Makes the object of id: 0, KIV_IPC_HELD (not on the last try, when
     * `last` is set: the step then reports the name and answers a details
     * code), or a details code; what it made is kept in ctx either way. */
    int (*make)(void *ctx, int id, bool last);
    /* Asks the server to take the object over: a KIV_ASK_* outcome. */
    int (*reg)(void *ctx, int id);
    /* Marks the object ready; the last change a new object sees. */
    void (*publish)(void *ctx, int id);
    /* Lets go of this process's hold on what make made: kept when the
     * object was published, else it is never used and goes. */
    void (*unmake)(void *ctx, bool kept);
};

/* The family's table as this process reaches it; lock null when the
 * process has none (the call fails with the notable code). */
struct kiv_ipc_table {
    kiv_mutex_t *lock;
    kiv_keytbl *keys;
};

/* The identifier of the object that carries key, or of a new one when the
 * flags (passed to the key table as they are) ask for one; -1 with *e set.
 * *details gets the exit's details code either way. The caller checked the
 * server and holds no lock; the table mutex is held inside only. */
int kiv_ipc_get(const kiv_ipc_family &f, void *ctx, const kiv_ipc_table &t, int key, int flags, int *e,
                int *details);

/* The look of the limits and usage commands (IPC_INFO, MSG_INFO, SEM_INFO,
 * SHM_INFO) at a family's key table: the entries in use, with *highest set
 * to the highest slot in use (0 when none is), and each(id, ctx) called for
 * every identifier in use when each is given. Reads each entry whole,
 * without the table mutex (each may take it, through the family's IPC_STAT):
 * an object made or removed meanwhile is counted or not, as at some moment
 * of the walk. */
uint32_t kiv_ipc_keyusage(const kiv_keytbl *keys, uint32_t *highest, void (*each)(int id, void *ctx), void *ctx);

/* Clamps a limit or a total to the int members of the info records. */
inline int32_t kiv_ipc_infoint(uint64_t v) { return v > 0x7fffffffu ? 0x7fffffff : (int32_t)v; }
