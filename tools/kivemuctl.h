/*
 * kivemuctl, the administration tool: what its parts share.
 *
 * The tool is a client like any other: it attaches with kiv_emu_libinit,
 * takes the shared tables' own locks to read them and goes through the
 * library's own calls to change anything (ipcrm). Every read copies what it
 * needs while it holds the lock and lets go before anything is printed or
 * checked, so that no lock is ever held across output, a check, or a wait
 * for the user; the copies ("snapshots") are what status, ipcs and check
 * work on.
 *
 * Parts: kivemuctl_snap.cpp takes the snapshots, kivemuctl_check.cpp checks
 * them, kivemuctl_show.cpp prints status and ipcs (text or JSON),
 * kivemuctl_admin.cpp holds ipcrm, end, install and uninstall, and
 * kivemuctl.cpp parses the command line. The parts are an archive of their
 * own (kivctl) so that the tests can hand the checks snapshots they damaged
 * on purpose.
 *
 * Interruption: a console control event while a shared lock is held only
 * marks the tool interrupted; the holder lets go and then the tool ends
 * (exit code 130). Outside a held lock the event ends the tool at once.
 */
#pragma once
#include <windows.h>
#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "base/shared.h"
#include "kivwinntlib.h"

namespace kivctl {

/* Exit codes of the tool. */
enum {
    KIV_CTL_OK = 0,
    KIV_CTL_FAILED = 1,   /* an operation failed, or check found inconsistencies */
    KIV_CTL_USAGE = 2,    /* bad command line */
    KIV_CTL_NOSERVER = 3, /* no emulation server runs */
    KIV_CTL_INTERRUPTED = 130,
};

/* ---- locks (kivemuctl_snap.cpp) ------------------------------------------ */

/* How long a read waits for a shared lock before it gives up on that table
 * (a holder that hangs must not hang the tool too). */
extern DWORD kiv_ctl_lockwait_ms;

/* Installs the console control handler. */
void kiv_ctl_ctrlinit(void);
/* Marks a section in which the tool holds a shared lock or runs a library
 * call that may take one; an interruption waits for its end. */
void kiv_ctl_holdenter(void);
void kiv_ctl_holdleave(void);

/* A shared mutex record held for one scope: taken with the library's trylock
 * (bounded by kiv_ctl_lockwait_ms), given back with kiv_emu_mtxunlock. With
 * forget, the process's mutex-table entry of the record is dropped after the
 * unlock, for records in mappings that are unmapped right after. */
class kiv_ctl_lock {
public:
    explicit kiv_ctl_lock(kiv_mutex_t *record, bool forget = false) : kiv_ctl_lock(record, nullptr, forget) {}
    /* A queue's or set's header lock (a holder that ended is taken over). */
    explicit kiv_ctl_lock(kiv_hlock *record) : kiv_ctl_lock(nullptr, record, false) {}
    /* Either record (the other null). */
    kiv_ctl_lock(kiv_mutex_t *record, kiv_hlock *hrecord, bool forget);
    ~kiv_ctl_lock();
    kiv_ctl_lock(const kiv_ctl_lock &) = delete;
    kiv_ctl_lock &operator=(const kiv_ctl_lock &) = delete;
    bool held() const { return held_; }
    /* Why it is not held, to follow "its lock ...". */
    const char *why() const { return why_.c_str(); }
    void release();

private:
    kiv_mutex_t *record_;
    kiv_hlock *hrecord_;
    bool held_ = false, forget_;
    std::string why_;
};

/* ---- snapshots (kivemuctl_snap.cpp) -------------------------------------- */

/* The global area as this process mapped it. */
struct kiv_ctl_area {
    kiv_garea_hdr *hdr = nullptr;
    uint8_t *base = nullptr;
    uint64_t limit = 0; /* bytes of the view: no offset may reach past it */
    bool unattached = false; /* mapped by kiv_ctl_areaopen without the library: its locks cannot be taken */
};
/* The area of the server this process attached to; false when none. */
bool kiv_ctl_areaget(kiv_ctl_area *a);
/* The same, or, when this process could not attach (its registration
 * gave up on a library lock another process holds), the area mapped here
 * for reading only, for the commands that need no server's answer: false
 * when no area exists. */
bool kiv_ctl_areaopen(kiv_ctl_area *a);
/* Whether [off, off + len) lies inside the area. */
inline bool kiv_ctl_inside(const kiv_ctl_area &a, uint64_t off, uint64_t len)
{
    return off <= a.limit && len <= a.limit - off;
}

struct kiv_ctl_chansnap {
    const char *name = "";       /* "request channel", "reply channel" */
    uint32_t off = 0;            /* of the record, from the area's base */
    bool ok = false;             /* copied */
    std::string why;             /* why not */
    kiv_chan rec = {};
    uint32_t count = 0;          /* the entry array's count word */
    std::vector<kiv_waiter> ent; /* entries 0 .. count */
};

/* A table the server publishes for tools: the clients, the children. */
template <class Ent> struct kiv_ctl_pubsnap {
    bool published = false;      /* the server publishes the table */
    bool ok = false;             /* and it was copied */
    std::string why;
    uint32_t capacity = 0, used = 0;
    std::vector<Ent> ent;        /* all capacity entries, free ones included */
};
using kiv_ctl_clientsnap = kiv_ctl_pubsnap<kiv_clientent>;
using kiv_ctl_childsnap = kiv_ctl_pubsnap<kiv_childent>;

struct kiv_ctl_keysnap {
    bool ok = false;
    std::string why;
    kiv_keytbl head = {};
    std::vector<kiv_keyent> ent;
};

/* One queue, set or segment named by a key-table entry, or found by its
 * name without one (an orphan). */
struct kiv_ctl_objsnap {
    int id = 0;
    uint32_t key = 0;
    bool keyed = true;          /* an entry in use of the key table names it */
    bool found = false;         /* its header (set storage) mapping exists */
    bool copied = false;        /* and was copied under its lock */
    std::string why;            /* why not */
    std::vector<uint8_t> hdr;   /* the header, its arrays, or the set storage */
    uint64_t mapped = 0;        /* bytes of the header mapping's view */
    bool data_found = false;    /* the data mapping exists (queues, segments) */
    uint64_t data_mapped = 0;   /* bytes of its view */
    std::vector<int64_t> counts; /* sets: each member's Windows semaphore count, -1 unknown */
};

struct kiv_ctl_familysnap {
    const char *name = "";      /* "message queues", ... */
    bool ok = false;            /* the table was reached and locked */
    std::string why;
    kiv_ctl_keysnap keys;
    std::vector<kiv_ctl_objsnap> obj;
};

struct kiv_ctl_ftoksnap {
    bool ok = false;
    std::string why;
    int32_t entries = 0;        /* the table's count word */
    bool probed = false;        /* a full-mode server's: values may be probed past the derived one */
    std::vector<kiv_ftokent> ent;
};

/* Settings of the area that the queue, set and segment layouts follow. */
struct kiv_ctl_limits {
    uint32_t t = 0, w = 0, e = 0, s = 0, z = 0; /* queues: headers, waiters, extents, segments, segment size */
    uint32_t msgmax = 0;
    uint32_t semmni = 0, semmsl = 0, semvmx = 0;
    uint32_t shmseg = 0;
};
kiv_ctl_limits kiv_ctl_limitsof(const kiv_ctl_area &a);

/* Copies the channel record at header offset word `off` with its entries. */
kiv_ctl_chansnap kiv_ctl_snapchan(const kiv_ctl_area &a, const char *name, uint32_t off);
kiv_ctl_clientsnap kiv_ctl_snapclients(const kiv_ctl_area &a);
kiv_ctl_childsnap kiv_ctl_snapchildren(const kiv_ctl_area &a);
/* An entry's program name as text: the name stops at its NUL or at the end. */
std::string kiv_ctl_childimage(const kiv_childent &e);
/* How much of a family a snapshot takes. */
enum kiv_ctl_depth {
    KIV_CTL_KEYS,    /* the key table only */
    KIV_CTL_OBJECTS, /* and each object an entry in use names */
    KIV_CTL_ORPHANS, /* and objects of recent identifiers that no entry names */
};
/* Copies a family's key table (and objects) under the family's table lock. */
kiv_ctl_familysnap kiv_ctl_snapqueues(const kiv_ctl_area &a, kiv_ctl_depth depth);
kiv_ctl_familysnap kiv_ctl_snapsets(const kiv_ctl_area &a, kiv_ctl_depth depth);
kiv_ctl_familysnap kiv_ctl_snapsegments(const kiv_ctl_area &a, kiv_ctl_depth depth);
kiv_ctl_ftoksnap kiv_ctl_snapftok(const kiv_ctl_area &a);

/* Views into a copied object; null when the copy is too short. */
const kiv_msgq *kiv_ctl_queue(const kiv_ctl_objsnap &o);
const kiv_semset *kiv_ctl_set(const kiv_ctl_objsnap &o);
const kiv_semrec *kiv_ctl_member(const kiv_ctl_objsnap &o, uint32_t i);
const kiv_shmhdr *kiv_ctl_segment(const kiv_ctl_objsnap &o);
/* The owner and mode of a copied object of any family (kiv_objpermhead);
 * null when its header was not copied. */
const kiv_ipc_perm *kiv_ctl_perm(const kiv_ctl_objsnap &o);

/* ---- checks (kivemuctl_check.cpp) ---------------------------------------- */

/* What check found: errors are inconsistencies, notes are states the design
 * allows but an administrator wants to know about. */
struct kiv_ctl_report {
    std::vector<std::string> errors, notes;
    void error(const char *format, ...) __attribute__((format(gnu_printf, 2, 3)));
    void note(const char *format, ...) __attribute__((format(gnu_printf, 2, 3)));
};

void kiv_ctl_checkchan(const kiv_ctl_chansnap &c, kiv_ctl_report *r);
void kiv_ctl_checkclients(const kiv_ctl_clientsnap &c, kiv_ctl_report *r);
void kiv_ctl_checkchildren(const kiv_ctl_childsnap &c, kiv_ctl_report *r);
/* The key table of a family against the objects that exist. */
void kiv_ctl_checkkeys(const kiv_ctl_familysnap &f, kiv_ctl_report *r);
void kiv_ctl_checkqueue(const kiv_ctl_limits &l, const kiv_ctl_objsnap &o, kiv_ctl_report *r);
void kiv_ctl_checkset(const kiv_ctl_limits &l, const kiv_ctl_objsnap &o, kiv_ctl_report *r);
void kiv_ctl_checksegment(const kiv_ctl_objsnap &o, kiv_ctl_report *r);
void kiv_ctl_checkftok(const kiv_ctl_ftoksnap &f, kiv_ctl_report *r);
/* Objects under the library's names that it did not make (notes). */
void kiv_ctl_checknames(kiv_ctl_report *r);

/* ---- commands ------------------------------------------------------------ */

int kiv_ctl_status(bool json);
/* what: any of 'q', 's', 'm', 'f'. */
int kiv_ctl_ipcs(const std::string &what, bool json);
/* ipcs -l (limits) and -u (usage), either or both; what: any of 'q', 's',
 * 'm'. */
int kiv_ctl_ipcsinfo(const std::string &what, bool limits, bool usage, bool json);
int kiv_ctl_check(bool json);

/* One removal: kind 'q', 's', 'm' by identifier, 'Q', 'S', 'M' by key. */
struct kiv_ctl_rm {
    char kind;
    int64_t value;
};
int kiv_ctl_ipcrm(const std::vector<kiv_ctl_rm> &what);
int kiv_ctl_end(uint32_t pid, DWORD wait_ms);
/* Sends signal signo (one of the library's, or SIGKILL) to process pid. */
int kiv_ctl_kill(uint32_t pid, int signo);
int kiv_ctl_install(const std::string &dir);
int kiv_ctl_uninstall(void);

/* ---- output helpers (kivemuctl_show.cpp) --------------------------------- */

std::string kiv_ctl_fmt(const char *format, ...) __attribute__((format(gnu_printf, 1, 2)));
/* A local FILETIME given as two words, "YYYY-MM-DD HH:MM:SS.mmm". */
std::string kiv_ctl_stamptext(uint32_t lo, uint32_t hi);
/* The file name of process pid's program ("kivdemo.exe"), or "?" when it
 * cannot be read. */
std::string kiv_ctl_image(uint32_t pid);
/* Whether a process still runs; a process that exists but may not be
 * opened counts as running. */
bool kiv_ctl_alive(uint32_t pid);
/* Seconds since 1970 UTC as local "YYYY-MM-DD HH:MM:SS"; "-" for 0. */
std::string kiv_ctl_timetext(int64_t t);
/* A JSON string literal. */
std::string kiv_ctl_jstr(const std::string &s);

} // namespace kivctl
