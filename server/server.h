/*
 * kivemusrv, the emulation server: what its parts share.
 *
 * The server owns the global area. It lays the area out from its settings,
 * answers the clients' requests on its receiving thread, keeps the kernel
 * objects of queues, sets and segments alive between their register and
 * release requests, knows every registered client and notices when one ends,
 * and at stop ends its clients and removes everything it made.
 *
 * Threads: the main thread (start-up, the housekeeping tick, stop), the
 * receiving thread (requests and replies) and the console's control handler,
 * which only sets the server's event. Locks: the client table's critical
 * section guards the table; the held-object table belongs to the receiving
 * thread alone until that thread has ended.
 */
#pragma once
#include <windows.h>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/account.h"
#include "base/shared.h"

/* ---- settings (settings.cpp) --------------------------------------------- */

struct kiv_srv_settings {
    uint32_t msgemuext; /* extent entries per queue (E) */
    uint32_t msgmax;    /* largest message text */
    uint32_t msgmnb;    /* initial maximum bytes of a new queue */
    uint32_t msgssz;    /* segment size (Z) */
    uint32_t msgtql;    /* message headers per queue (T) */
    uint32_t msgseg;    /* segments per queue (S) */
    uint32_t msgemuwt;  /* waiter entries per queue (W) */
    uint32_t msgmni;    /* queues */
    uint32_t msgwait;   /* waiting receivers (and senders) per channel */
    uint32_t semmni;    /* semaphore sets */
    uint32_t semmsl;    /* semaphores per set */
    uint32_t semvmx;    /* largest semaphore value */
    uint32_t shmmni;    /* segments */
    uint32_t shmseg;    /* segments one process may attach */
    uint32_t ftokmax;   /* ftok paths */
    uint32_t mutexmax;  /* slots of each process's mutex table */
    uint32_t period;    /* seconds between the clients' periodic sweeps */
    uint32_t clients;   /* client table size */
    uint32_t semopm;    /* most operations in one semop (full mode) */
    uint32_t lockwait;  /* seconds a call waits for one of the library's own locks */
    uint32_t sysv;      /* KIV_SYSV_*: "spec" or "full" */
    uint32_t idseam;    /* 1: the test seam of base/account.h is on */
    char trace[256];    /* trace-file base name; empty = no trace */
};

void kiv_srv_defaults(kiv_srv_settings *s);
/* One "name = value"; 0, or -1 with *why naming the setting. */
int kiv_srv_setone(kiv_srv_settings *s, const std::string &name, const std::string &value, std::string *why);
/* "name=value" (blanks around either are ignored); 0 or -1 with *why. */
int kiv_srv_setpair(kiv_srv_settings *s, const std::string &pair, std::string *why);
/* A settings file of "name = value" lines with # comments; 0 or -1. */
int kiv_srv_setfile(kiv_srv_settings *s, const char *path, std::string *why);
/* The combinations the layout needs; 0 or -1 with *why. */
int kiv_srv_setcheck(const kiv_srv_settings *s, std::string *why);
/* Every setting as a "name = value" line: a valid settings file. */
void kiv_srv_setprint(const kiv_srv_settings *s, FILE *out);

/* ---- log (log.cpp) ------------------------------------------------------- */

extern bool kiv_srv_verbose;
/* Where the log goes instead of stdout when set (a service has no console). */
extern FILE *kiv_srv_logto;
/* One line "YYYY-MM-DD HH:MM:SS text" on stdout, whole and flushed. */
void kiv_srv_log(const char *format, ...) __attribute__((format(gnu_printf, 1, 2)));

/* ---- the global area (area.cpp) ----------------------------------------- */

/* Where the parts of the area lie; all offsets from its base. */
struct kiv_srv_layout {
    uint32_t request, reply, chanbuf;
    uint32_t msg, sem, shm, ftok;
    uint32_t clients; /* the published client table */
    uint32_t children; /* the published children table */
    uint32_t size;
};

/* 0 when the layout fits; -1 with *why otherwise. */
int kiv_srv_plan(const kiv_srv_settings *s, kiv_srv_layout *l, std::string *why);
/* -1 with *why when another server's area (or its event) exists. */
int kiv_srv_areafree(std::string *why);
/* Creates, maps and lays out the area (header last but the receiving
 * thread's id). 0, or -1 with *why; what was made is released by
 * kiv_srv_areadrop. */
int kiv_srv_areamake(const kiv_srv_settings *s, const kiv_srv_layout *l, std::string *why);
void kiv_srv_areadrop(void);

/* ---- layout words (guard.cpp) -------------------------------------------- */

/* Takes the server's own copy of every layout word of the laid-out area. */
void kiv_srv_guardinit(const kiv_srv_layout *l);
/* Restores every layout word that differs from the copy, each reported
 * (9913) and logged by name; the number restored. Main thread only. */
int kiv_srv_guardcheck(void);
/* Logs every lock of the library's own that a call gave up waiting for
 * since the last pass (the header's lock_stalled word), naming its holder. */
void kiv_srv_lockstalls(void);

/* ---- clients (clients.cpp) ---------------------------------------------- */

/* The table of `capacity` clients; pub is its published copy in the area
 * (laid out by kiv_srv_areamake), which every change is written through to
 * (later, when a client holds its mutex). s and l: the settings and layout
 * the area was laid out by, whose counts and offsets the reaps walk by. */
int kiv_srv_clientsinit(uint32_t capacity, kiv_clienttbl *pub, const kiv_srv_settings *s, const kiv_srv_layout *l);
void kiv_srv_clientsterm(void);
/* What the check of one request found: whether it came from the ids it
 * carries, and, when the requester's proof table could be read, the
 * request's number and the table's key, with which its reply is sealed
 * (base/seal.h). */
struct kiv_srv_proof {
    bool proven;
    bool sealable;
    uint32_t seq;
    uint32_t key[4];
};
/* Requests 80/10 (registration, `length` bytes from thread tid of process
 * sender, checked against the proof table it names; *proof what the check
 * found) and 80/30 (existence probe); each fills its reply in place. */
void kiv_srv_register(kiv_req_process *req, uint32_t length, uint32_t sender, uint32_t tid, kiv_srv_proof *proof);
void kiv_srv_probe(kiv_req_process *req);
/* Whether the length bytes at buf really come from thread tid of the
 * registered client pid (the sender proof of base/shared.h): null when
 * they do, else why not. Each request passes once; the same request sent
 * again is refused. */
const char *kiv_srv_verify(uint32_t pid, uint32_t tid, const uint8_t *buf, uint32_t length, kiv_srv_proof *proof);
/* The uid and gid that the owner and mode checks give registered client
 * pid: its token's, or, when the server runs with the test seam, those its
 * last proved request presented. False when pid is no client or its token
 * cannot be read. Receiving thread. */
bool kiv_srv_clientids(uint32_t pid, kiv_base_ids *ids);
/* Housekeeping: drops ended clients and reaps the channels; runs the reply
 * watchdog (kiv_srv_replywatch) before it drops anyone. */
void kiv_srv_clientstick(void);
/* Stop: sets every client's exit event and waits (bounded) for them to end. */
void kiv_srv_clientsend(DWORD timeout_ms);
/* Whether a process still runs, as far as the server can tell. */
bool kiv_srv_alive(uint32_t pid);
/* Whether pid is a registered client that still runs; its start stamp then
 * goes to *stamp_lo and *stamp_hi. */
bool kiv_srv_clientstamp(uint32_t pid, uint32_t *stamp_lo, uint32_t *stamp_hi);
/* Reads length bytes at address `at` of the registered client pid, through
 * the handle its entry keeps: true when all of them were read. */
bool kiv_srv_readclient(uint32_t pid, uint64_t at, void *out, uint32_t length);
/* Ends a registered client through its exit event: 0, or -1 when pid is no
 * running client with an event. */
int kiv_srv_clientend(uint32_t pid);

/* ---- children (children.cpp) --------------------------------------------- */

/* The table of programs started for clients: at most capacity at a time,
 * written through to pub (the area's published copy; null for none). */
void kiv_srv_childreninit(uint32_t capacity, kiv_childtbl *pub);
/* Closes every handle the table holds; the programs go on running. */
void kiv_srv_childrenterm(void);
/* Housekeeping: notes ended children, orphans the children of ended
 * parents, releases the child-exit semaphores that waits are owed. */
void kiv_srv_childrentick(void);
/* Requests 40, 50, 60, 70 and 80/40; each fills its reply in place. The
 * sender is the process id the channel names as the request's sender. */
void kiv_srv_parent(kiv_req_parent *req, uint32_t sender);
void kiv_srv_exec(kiv_req_exec *req, uint32_t sender);
void kiv_srv_childstat(kiv_req_childstat *req, uint32_t sender);
void kiv_srv_waitreg(kiv_req_waitreg *req, uint32_t sender);
void kiv_srv_stop(kiv_req_process *req, uint32_t sender);

/* ---- what a started program takes from its parent (inherit.cpp) ---------- */

/* The start of a program for one client: the client named as the parent,
 * its folder, and inheritable copies of its standard handles inside it. */
struct kiv_srv_inherit {
    HANDLE client = nullptr;   /* may create processes, read memory, duplicate handles */
    HANDLE std[3] = {};        /* copies inside the client, or the client's null values */
    bool made[3] = {};         /* std[i] is a copy to close in the client */
    bool listmade = false;     /* si's attribute list is initialised */
    std::string cwd;           /* the client's current folder */
    std::vector<uint8_t> attrbuf;
    STARTUPINFOEXA si = {};    /* for CreateProcess with EXTENDED_STARTUPINFO_PRESENT and inheritance */
};
/* Reads what the child of client pid takes from it into *in: 0, or EACCES
 * (logged) with nothing left made. Receiving thread only. */
uint32_t kiv_srv_inheritfrom(uint32_t pid, kiv_srv_inherit *in);
/* After the start, failed or not: closes the copies in the client and
 * everything *in holds. */
void kiv_srv_inheritdone(kiv_srv_inherit *in);

/* ---- held objects (objects.cpp) ------------------------------------------ */

void kiv_srv_objectsinit(uint32_t capacity);
/* Requests 10 and 20 of client pid; *status gets 0 or KIV_STATUS_REFUSED. */
void kiv_srv_objects(const kiv_req_objects *req, uint32_t length, uint32_t pid, uint32_t *status);
/* Closes every held object (and the kept segment headers). */
void kiv_srv_objectsterm(void);

/* ---- headers of removed segments still attached (segkeep.cpp) ------------ */

/* The release hands each object it lets go here first: true when it is the
 * header of a segment with attachments, which is then kept (and closed here
 * later), false when the caller closes it. */
bool kiv_srv_segkeep(const kiv_objdesc &d, HANDLE mapping);
/* Housekeeping: lets go of the kept headers whose shm_nattch reached 0 or
 * whose segment is attached nowhere any more. */
void kiv_srv_segtick(void);
void kiv_srv_segkeepterm(void);

/* ---- receiving thread (dispatch.cpp) ------------------------------------- */

/* Starts the receiving thread; 0 or -1 (reported). */
int kiv_srv_recvstart(uint32_t bufsize, HANDLE stop);
/* Waits (bounded) for it to end after the stop event was set. */
void kiv_srv_recvstop(void);
DWORD kiv_srv_recvtid(void);
/* The reply watchdog, from the housekeeping: gives up the reply the
 * receiving thread is handing over when its requester has ended or nobody
 * takes it. */
void kiv_srv_replywatch(void);
/* One request at the choke point: answers in place; returns the reply's
 * length (at most bufsize). *proof (may be null): proven tells whether the
 * request was shown to come from the ids it carries (a proved request or an
 * accepted registration); sealable whether the reply can be sealed. */
uint32_t kiv_srv_dispatch(uint8_t *buf, uint32_t length, uint32_t bufsize, uint32_t pid, uint32_t tid,
                          kiv_srv_proof *proof);

/* ---- running (main.cpp) and running as a service (service.cpp) ----------- */

/* Starts the server, calls started() once the area and the server's event
 * exist, runs until the event is set, then stops and releases everything.
 * 0, or 1 when the server could not start. */
int kiv_srv_serve(const kiv_srv_settings *s, void (*started)(void));
/* --install-service with the settings options to pass on; exit code. */
int kiv_srv_svcinstall(const std::vector<const char *> &files, const std::vector<std::string> &sets, bool verbose);
/* --remove-service: stops a running service, then deletes it; exit code. */
int kiv_srv_svcremove(void);
/* --service: hands the main thread to the service manager; exit code. */
int kiv_srv_svcdispatch(const kiv_srv_settings *s);

/* ---- shared by the parts ------------------------------------------------- */

struct kiv_server {
    uint32_t flags;         /* KIV_SRV_* */
    uint32_t pid;
    FILETIME stamp;         /* start stamp, local time */
    HANDLE mapping;
    kiv_garea_hdr *area;
    uint32_t area_size;
    HANDLE event;           /* the server's own event: set to stop it */
    HANDLE stop;            /* unnamed; ends the channel waits at stop */
};
enum : uint32_t {
    KIV_SRV_MAPPING = 0x01, /* area created */
    KIV_SRV_VIEW = 0x02,    /* area mapped */
    KIV_SRV_EVENT = 0x04,   /* server event created */
    KIV_SRV_STOPEVT = 0x08, /* stop event created */
};
extern kiv_server kiv_srv;
