/*
 * A small UNIX program written against the standard names only: a
 * producer and a consumer over a message queue, a counter in shared memory
 * guarded by a semaphore, a signal handler raised by kill to the own
 * process, the clock, the user and group names, access, mmap and a host
 * lookup. Nothing here names the library: the include path sends the
 * standard headers to include/kiv.
 *
 * The tests build it as C11 (this file) and as C++20 (posix_prog_cpp.cpp
 * includes it), both with warnings as errors, and call its parts directly
 * or run them in child processes as the processes of a UNIX program.
 */
#define _POSIX_C_SOURCE 200809L /* as a UNIX program asks for localtime_r and friends */

#include <sys/types.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <pwd.h>
#include <setjmp.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "posix_prog.h"

#ifdef __cplusplus
/* P gives each public part its name through the macro of the language being built, so this one
   source defines its functions under PROG_C names in C and PROG_CPP names in C++. */
#define P PROG_CPP
#else
#define P PROG_C
#endif

/* Reports a failed step and gives -1 with errno as the step left it. */
static int prog_fail(const char *step, long rc, int line)
{
    /* Kept before anything is printed, since fprintf and strerror may change errno; callers can
       still look at the step's own error afterwards. */
    int e = errno;
    fprintf(stderr, "line %d: %s failed: rc %ld errno %d (%s)\n", line, step, rc, e, strerror(e));
    errno = e;
    return -1;
}
/* The cast lets int, ssize_t, pid_t and key_t results share one format. The value is always -1, so
   a part can report and return in one statement. */
#define FAIL(step, rc) prog_fail(step, (long)(rc), __LINE__)

/* ---- a producer and a consumer over one queue ------------------------------ */

struct prog_msg {
    /* The message calls want a long type first and count only the bytes after it, so every length
       passed below is a length within mtext. */
    long mtype;
    char mtext[64];
};

/* Types that are sent have to be above 0. PROG_NEVER is sent by nobody here, which makes it fit
   for asking after a message that cannot come. */
enum { PROG_DATA = 1, PROG_END = 2, PROG_NEVER = 99 };

/* Without IPC_EXCL, whichever process comes first makes the queue and the others find it. The path
   has to exist for ftok, and the letter keeps this key apart from the counter's 'C' on the same
   path. */
static int prog_queue(const char *path)
{
    key_t key = ftok(path, 'Q');
    if (key == -1)
        return FAIL("ftok", key);
    return msgget(key, IPC_CREAT | 0600);
}

/* Sends count messages numbered from 0 and then one end message, and returns 0. With flags 0 a
   send waits while the queue is full, so a long run needs a consumer beside it. */
int P(producer)(const char *path, int count)
{
    struct prog_msg m;
    int id = prog_queue(path);
    int i;

    if (id == -1)
        return FAIL("msgget", id);
    for (i = 0; i < count; i++) {
        m.mtype = PROG_DATA;
        snprintf(m.mtext, sizeof m.mtext, "message %d", i);
        /* The terminating null travels too, so that the receiver can compare the text as a string:
           "message 0" has 9 characters and goes out as 10 bytes. */
        if (msgsnd(id, &m, strlen(m.mtext) + 1, 0) == -1)
            return FAIL("msgsnd", -1);
    }
    /* The end has its own type instead of a special text, so the consumer can tell it from data
       before it looks at the text. */
    m.mtype = PROG_END;
    strcpy(m.mtext, "done");
    if (msgsnd(id, &m, strlen(m.mtext) + 1, 0) == -1)
        return FAIL("msgsnd end", -1);
    return 0;
}

/* Returns the number of data messages, which must equal count, or -1. It expects the messages of
   one producer in order, and count must be at least 1, because the second probe waits for a
   PROG_DATA message. The queue is removed at the end, so a later run on the same path starts with
   a new one. */
int P(consumer)(const char *path, int count)
{
    struct prog_msg m;
    struct msqid_ds ds;
    char want[64];
    int id = prog_queue(path);
    ssize_t n;
    int got;

    if (id == -1)
        return FAIL("msgget", id);

    /* Nothing of that type ever comes: at once, ENOMSG. */
    n = msgrcv(id, &m, sizeof m.mtext, PROG_NEVER, IPC_NOWAIT);
    if (n != -1 || errno != ENOMSG)
        return FAIL("msgrcv IPC_NOWAIT", n);

    /* Waits for the first message, which does not fit: E2BIG, and it stays. */
    n = msgrcv(id, &m, 2, PROG_DATA, 0);
    /* "message 0" takes 10 bytes and no MSG_NOERROR allows cutting it, so the receive is refused.
       The loop below starts at number 0 and thereby proves that the refused message was left on
       the queue. */
    if (n != -1 || errno != E2BIG)
        return FAIL("msgrcv into 2 bytes", n);

    /* got is both the count so far and the number the next message must carry. Only the end
       message or a failure leaves the loop. */
    for (got = 0;; got++) {
        /* Type 0 takes the oldest message of whatever type, so the end message turns up after all
           the data sent before it. */
        n = msgrcv(id, &m, sizeof m.mtext, 0, 0);
        if (n == -1)
            return FAIL("msgrcv", n);
        if (m.mtype == PROG_END)
            break;
        snprintf(want, sizeof want, "message %d", got);
        /* Type, length and text must all match. A lost, doubled or reordered message shows up
           here, as its number differs from got. */
        if (m.mtype != PROG_DATA || n != (ssize_t)strlen(want) + 1 || strcmp(m.mtext, want) != 0) {
            fprintf(stderr, "message %d: type %ld, %d bytes, text \"%.*s\"\n", got, m.mtype, (int)n, (int)n,
                    m.mtext);
            return -1;
        }
    }
    if (got != count) {
        fprintf(stderr, "%d messages before the end, expected %d\n", got, count);
        return -1;
    }

    /* Filled with a pattern that is not zero, so the zeros expected below can only come from
       IPC_STAT having written them. */
    memset(&ds, 0xa5, sizeof ds);
    if (msgctl(id, IPC_STAT, &ds) == -1)
        return FAIL("msgctl IPC_STAT", -1);
    if (ds.msg_qnum != 0 || ds.msg_cbytes != 0) {
        fprintf(stderr, "after the end: %u messages, %u bytes on the queue\n", (unsigned)ds.msg_qnum,
                (unsigned)ds.msg_cbytes);
        return -1;
    }
    /* A null buffer has to come back as an error and must not touch the queue, which is still
       needed for the removal below. */
    if (msgctl(id, IPC_STAT, NULL) != -1 || errno != EFAULT)
        return FAIL("msgctl IPC_STAT into null", 0);
    if (msgctl(id, IPC_RMID, NULL) == -1)
        return FAIL("msgctl IPC_RMID", -1);
    /* m still holds the end message with its valid type, and one byte is a valid length, so EINVAL
       can only be about the id that was just removed. */
    if (msgsnd(id, &m, 1, IPC_NOWAIT) != -1 || errno != EINVAL)
        return FAIL("msgsnd to a removed queue", 0);
    return got;
}

/* ---- a counter in shared memory, guarded by a semaphore --------------------- */

/* The first process makes the set and opens it with one unit; the others
 * find it (a semop of theirs waits until the unit is there). */
static int prog_semaphore(key_t key)
{
    int id = semget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
    if (id != -1) {
        if (semctl(id, 0, SETVAL, 1) == -1)
            return FAIL("semctl SETVAL", -1);
        return id;
    }
    /* EEXIST is the one failure that is expected: another process made the set first. Any other
       error is real, and the plain semget below must not cover it up. */
    if (errno != EEXIST)
        return FAIL("semget IPC_EXCL", id);
    return semget(key, 1, 0);
}

/* Gives the attached counter, or NULL after reporting the failure. A new segment starts as zeros,
   so the count needs no first value. volatile makes every read and write go to the memory that the
   other processes change. */
static volatile long *prog_counter_attach(key_t key)
{
    int shmid = shmget(key, sizeof(long), IPC_CREAT | 0600);
    void *p;
    if (shmid == -1) {
        FAIL("shmget", shmid);
        return NULL;
    }
    p = shmat(shmid, NULL, 0);
    /* shmat reports failure as the pointer -1 and not as null, so a plain null test would let a
       bad address through. */
    if (p == (void *)-1) {
        FAIL("shmat", -1);
        return NULL;
    }
    return (volatile long *)p;
}

/* Adds 1 to the shared counter rounds times and returns 0. Several processes may run it on one
   path at once: four of them with 100 rounds each must leave 400 for counter_total to read. */
int P(counter)(const char *path, int rounds)
{
    /* SEM_UNDO on both operations makes a finished round cancel out, -1 against +1. A process that
       dies between the two has its unit given back by the system, and the others do not wait
       forever. */
    struct sembuf down = {0, -1, SEM_UNDO};
    struct sembuf up = {0, 1, SEM_UNDO};
    volatile long *counter;
    key_t key = ftok(path, 'C');
    int semid, i;

    if (key == -1)
        return FAIL("ftok", key);
    semid = prog_semaphore(key);
    if (semid == -1)
        return FAIL("semget", semid);
    counter = prog_counter_attach(key);
    if (!counter)
        return -1;
    for (i = 0; i < rounds; i++) {
        long v;
        if (semop(semid, &down, 1) == -1)
            return FAIL("semop down", -1);
        /* Read, give the others a chance, write: without the semaphore
         * updates get lost. */
        v = *counter;
        /* The sleep widens the gap between read and write. If two processes both read 5 here, both
           would write 6 and one round would be gone. */
        usleep(1);
        *counter = v + 1;
        if (semop(semid, &up, 1) == -1)
            return FAIL("semop up", -1);
    }
    if (shmdt((const void *)counter) == -1)
        return FAIL("shmdt", -1);
    return 0;
}

/* Returns the counter, or -1, and with remove set deletes the set and the segment as well. The
   read is not guarded by the semaphore, so the counting processes have to be finished first. Both
   objects must already exist, since the lookups below do not create them. */
long P(counter_total)(const char *path, int remove)
{
    struct shmid_ds shm;
    struct semid_ds sem;
    volatile long *counter;
    key_t key = ftok(path, 'C');
    int semid, shmid, val;
    long total;

    /* Zeroed because the failure reports below print a member of these records even when the call
       that should fill them has failed. */
    memset(&shm, 0, sizeof shm);
    memset(&sem, 0, sizeof sem);
    if (key == -1)
        return FAIL("ftok", key);
    semid = semget(key, 1, 0);
    shmid = shmget(key, sizeof(long), 0);
    if (semid == -1 || shmid == -1)
        return FAIL("get", -1);
    counter = prog_counter_attach(key);
    if (!counter)
        return -1;
    total = *counter;
    /* This process is attached at this point, so at least one attachment must be counted. That is
       why the record is read before shmdt. */
    if (shmctl(shmid, IPC_STAT, &shm) == -1 || shm.shm_segsz != (int)sizeof(long) || shm.shm_nattch < 1)
        return FAIL("shmctl IPC_STAT", shm.shm_segsz);
    if (shmdt((const void *)counter) == -1)
        return FAIL("shmdt", -1);
    /* Every round gave its unit back. */
    val = semctl(semid, 0, GETVAL);
    /* The set was opened with 1, and each round takes one unit and returns it. A 0 would mean a
       round that never gave back, a 2 one that gave twice. */
    if (val != 1)
        return FAIL("semctl GETVAL", val);
    if (semctl(semid, 0, IPC_STAT, &sem) == -1 || sem.sem_nsems != 1)
        return FAIL("semctl IPC_STAT", sem.sem_nsems);
    /* The removals run only when asked for, so a caller can read the total several times and clean
       up with the last call. */
    if (remove && (semctl(semid, 0, IPC_RMID) == -1 || shmctl(shmid, IPC_RMID, NULL) == -1))
        return FAIL("IPC_RMID", -1);
    return total;
}

/* ---- signals ------------------------------------------------------------------- */

static volatile sig_atomic_t prog_hits;

/* Written as an assignment because C++20 deprecates ++ on a volatile object, and the C++ build
   treats warnings as errors. */
static void prog_on_usr1(int signo)
{
    if (signo == SIGUSR1)
        prog_hits = prog_hits + 1;
}

/* Each step builds on the count the one before left: 0 while blocked, 1 after unblocking, 2 after
   sigsuspend and still 2 once ignored. Success returns that 2. SIGUSR1 must have its default
   action on entry, and the last step puts it back, so the part can run again in the same process. */
int P(signal_self)(void)
{
    struct sigaction sa, old;
    sigset_t set, none;
    int rc;

    prog_hits = 0;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = prog_on_usr1;
    if (sigemptyset(&sa.sa_mask) == -1)
        return FAIL("sigemptyset", -1);
    if (sigaction(SIGUSR1, &sa, &old) == -1)
        return FAIL("sigaction", -1);
    if (old.sa_handler != SIG_DFL)
        return FAIL("sigaction's old handler", 0);

    /* SIGUSR1 is the only member, so the membership test below has one signal that must be in the
       set and one that must not. */
    if (sigemptyset(&set) == -1 || sigaddset(&set, SIGUSR1) == -1)
        return FAIL("sigaddset", -1);
    if (sigismember(&set, SIGUSR1) != 1 || sigismember(&set, SIGHUP) != 0)
        return FAIL("sigismember", 0);

    /* Blocked, the signal waits; unblocking is a delivery point. */
    if (sigprocmask(SIG_BLOCK, &set, NULL) == -1)
        return FAIL("sigprocmask SIG_BLOCK", -1);
    /* The signal goes to the own process while it is blocked, so it may only become pending; the
       count is read before the mask is opened. */
    if (kill(getpid(), SIGUSR1) == -1)
        return FAIL("kill", -1);
    if (prog_hits != 0)
        return FAIL("handler ran while blocked", prog_hits);
    if (sigprocmask(SIG_UNBLOCK, &set, NULL) == -1)
        return FAIL("sigprocmask SIG_UNBLOCK", -1);
    if (prog_hits != 1)
        return FAIL("handler after unblocking", prog_hits);

    /* sigsuspend takes the pending one and reports the interruption. */
    if (sigsend(P_PID, getpid(), SIGUSR1) == -1)
        return FAIL("sigsend", -1);
    if (sigemptyset(&none) == -1)
        return FAIL("sigemptyset", -1);
    /* The empty mask lets any signal through during the wait. The one from sigsend must still be
       pending here: had it been delivered already, nothing in this function would end the wait. */
    rc = sigsuspend(&none);
    if (rc != -1 || errno != EINTR || prog_hits != 2)
        return FAIL("sigsuspend", rc);

    /* The errors a port meets. */
    if (kill(getpid(), 17) != -1 || errno != EINVAL)
        return FAIL("kill with a signal the library does not carry", 0);
    if (sigemptyset(NULL) != -1 || errno != EFAULT)
        return FAIL("sigemptyset of null", 0);
    if (setitimer(ITIMER_REAL, NULL, NULL) != -1 || errno != EFAULT)
        return FAIL("setitimer without a value", 0);

    /* Ignored, a signal is dropped at the delivery point. */
    sa.sa_handler = SIG_IGN;
    /* The old action returned must be the handler set at the start, which shows that the steps
       between did not replace it. */
    if (sigaction(SIGUSR1, &sa, &old) == -1 || old.sa_handler != prog_on_usr1)
        return FAIL("sigaction SIG_IGN", -1);
    /* Setting the empty mask changes nothing that is blocked; it is there as the library call at
       which the pending signal would be delivered, and so the place where it is dropped. */
    if (kill(getpid(), SIGUSR1) == -1 || sigprocmask(SIG_SETMASK, &none, NULL) == -1)
        return FAIL("kill while ignored", -1);
    if (prog_hits != 2)
        return FAIL("handler ran while ignored", prog_hits);

    sa.sa_handler = SIG_DFL;
    if (sigaction(SIGUSR1, &sa, &old) == -1 || old.sa_handler != SIG_IGN)
        return FAIL("sigaction back to SIG_DFL", -1);
    return prog_hits;
}

/* ---- time ------------------------------------------------------------------------- */

int P(now)(long *secs, long *usecs, struct tm *tm, char *text)
{
    /* text must have room for the 26 bytes ctime_r may write. secs and usecs are stored only after
       both conversions worked, so a failure leaves them as they were. */
    struct timeval tv;
    time_t t;

    if (gettimeofday(&tv, NULL) != 0)
        return FAIL("gettimeofday", -1);
    /* Copied into a real time_t because the conversions take a pointer to one, and tv_sec need not
       have that type. */
    t = tv.tv_sec;
    if (!localtime_r(&t, tm))
        return FAIL("localtime_r", 0);
    if (!ctime_r(&t, text))
        return FAIL("ctime_r", 0);
    *secs = tv.tv_sec;
    *usecs = tv.tv_usec;
    return 0;
}

/* Does the conversions of now for a time the caller picks. It returns -1 without a report, so a
   time that cannot be converted can be tried as an ordinary case. */
int P(breakdown)(long long t, struct tm *tm, char *text)
{
    time_t tt = (time_t)t;
    if (!localtime_r(&tt, tm))
        return -1;
    if (!ctime_r(&tt, text))
        return -1;
    return 0;
}

/* ---- users and groups ---------------------------------------------------------- */

int P(pwline)(const char *name, char *out, size_t n)
{
    struct passwd *pw = getpwnam(name);
    if (!pw)
        return -1;
    /* The fields follow the order of a passwd line. A short buffer gets a cut but terminated text,
       and the result is still 0. */
    snprintf(out, n, "%s:%s:%d:%d:%s:%s:%s", pw->pw_name, pw->pw_passwd, (int)pw->pw_uid, (int)pw->pw_gid,
             pw->pw_gecos, pw->pw_dir, pw->pw_shell);
    return 0;
}

/* Looks up by name, or by gid when name is null; gid is not used otherwise. An unknown group gives
   -1 without a report. */
int P(grline)(const char *name, int gid, char *out, size_t n)
{
    struct group *gr = name ? getgrnam(name) : getgrgid((gid_t)gid);
    char **m;
    size_t len;

    if (!gr)
        return -1;
    snprintf(out, n, "%s:%s:%d:", gr->gr_name, gr->gr_passwd, (int)gr->gr_gid);
    /* The list ends with a null pointer. Only the first member goes without a comma, so members a
       and b end the line in ":a,b", and an empty list ends it in ":". As each write is terminated
       within n, len stays below n and n - len cannot wrap; n must be at least 1. */
    for (m = gr->gr_mem; *m; m++) {
        len = strlen(out);
        snprintf(out + len, n - len, "%s%s", m == gr->gr_mem ? "" : ",", *m);
    }
    return 0;
}

/* ---- files ------------------------------------------------------------------------- */

int P(check_access)(const char *path, const char *modes)
{
    /* F_OK is 0, so it adds nothing to the others: "rw" asks for R_OK | W_OK, while an empty
       string, or a letter other than r, w and x, only asks whether the path exists. */
    int mode = F_OK;
    for (; *modes; modes++)
        mode |= *modes == 'r' ? R_OK : *modes == 'w' ? W_OK : *modes == 'x' ? X_OK : F_OK;
    return access(path, mode);
}

/* Copies len bytes of the file from off into out, which must have room for them. A refused mapping
   returns -1 without a report but with errno from mmap, so the caller can test which error a bad
   offset or length gives. */
int P(mapfile)(const char *path, long off, size_t len, unsigned char *out)
{
    int fd = open(path, O_RDONLY);
    void *p;
    int e;

    if (fd == -1)
        return FAIL("open", fd);
    p = mmap(NULL, len, 0, 0, fd, (off_t)off);
    if (p == MAP_FAILED) {
        /* close may set errno itself, so the error of mmap is carried across it. */
        e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    memcpy(out, p, len);
    if (munmap(p, len) == -1)
        return FAIL("munmap", -1);
    close(fd);
    return 0;
}

/* Tells only whether the descriptor can be mapped, with errno from mmap if not. The descriptor
   stays the caller's and is not closed. */
int P(mapfd)(int fd)
{
    void *p = mmap(NULL, 16, 0, 0, fd, 0);
    if (p == MAP_FAILED)
        return -1;
    munmap(p, 16);
    return 0;
}

/* ---- hosts ---------------------------------------------------------------------------- */

int P(hostline)(const char *name, char *out, size_t n)
{
    struct hostent *h = gethostbyname(name);
    const unsigned char *a;

    if (!h || !h->h_addr_list || !h->h_addr_list[0])
        return -1;
    /* Read as unsigned char so that bytes above 127 do not print as negative numbers. Four bytes
       are printed, the length of an IPv4 address. */
    a = (const unsigned char *)h->h_addr_list[0];
    snprintf(out, n, "%s %d %d %u.%u.%u.%u", h->h_name, (int)h->h_addrtype, (int)h->h_length, a[0], a[1], a[2],
             a[3]);
    return 0;
}

/* ---- the calls that need the emulation server ----------------------------------- */

#define PROG_CALL(label, expr)                                                                              \
    do {                                                                                                    \
        if (k < max) {                                                                                      \
            errno = 0;                                                                                      \
            calls[k].rc = (expr);                                                                           \
            calls[k].err = errno;                                                                           \
            calls[k].name = label;                                                                          \
            k++;                                                                                            \
        }                                                                                                   \
    } while (0)

/* Makes each call once, in the order written, and records its result and errno in calls. Nothing
   is judged here; the caller compares the rows. The return value is the number of rows filled.
   Once max is reached the remaining calls are not merely unrecorded, they are not made. */
int P(without_server)(const char *path, struct prog_call *calls, int max)
{
    struct prog_msg m;
    struct msqid_ds mds;
    struct sembuf op = {0, -1, 0};
    struct sigaction sa;
    struct itimerval it;
    sigset_t set;
    char *env[] = {(char *)"A=1", NULL};
    int st, k = 0;

    memset(&m, 0, sizeof m);
    memset(&sa, 0, sizeof sa);
    memset(&it, 0, sizeof it);
    /* A type above 0 and a timer value other than zero keep the arguments well formed, so a
       recorded error is not simply about a bad type, and setitimer is asked to arm and not to
       disarm. */
    m.mtype = 1;
    it.it_value.tv_sec = 1;

    PROG_CALL("ftok", ftok(path, 1));
    PROG_CALL("msgget", msgget(IPC_PRIVATE, IPC_CREAT | 0600));
    PROG_CALL("msgsnd", msgsnd(0, &m, 1, IPC_NOWAIT));
    PROG_CALL("msgrcv", (int)msgrcv(0, &m, sizeof m.mtext, 0, IPC_NOWAIT));
    PROG_CALL("msgctl", msgctl(0, IPC_STAT, &mds));
    PROG_CALL("semget", semget(IPC_PRIVATE, 1, IPC_CREAT | 0600));
    PROG_CALL("semop", semop(0, &op, 1));
    PROG_CALL("semctl", semctl(0, 0, GETVAL));
    PROG_CALL("shmget", shmget(IPC_PRIVATE, 64, IPC_CREAT | 0600));
    /* shmat gives a pointer, so its failure value is turned into the -1 that the other rows use. */
    PROG_CALL("shmat", shmat(0, NULL, 0) == (void *)-1 ? -1 : 0);
    PROG_CALL("shmdt", shmdt(&m));
    /* The set calls share one variable, and each works on what the one before left. sigprocmask
       and sigsuspend then use the same set, so their order matters. */
    PROG_CALL("sigemptyset", sigemptyset(&set));
    PROG_CALL("sigfillset", sigfillset(&set));
    PROG_CALL("sigaddset", sigaddset(&set, SIGINT));
    PROG_CALL("sigdelset", sigdelset(&set, SIGINT));
    PROG_CALL("sigismember", sigismember(&set, SIGINT));
    PROG_CALL("sigprocmask", sigprocmask(SIG_SETMASK, &set, NULL));
    PROG_CALL("sigsuspend", sigsuspend(&set));
    PROG_CALL("sigaction", sigaction(SIGTERM, &sa, NULL));
    PROG_CALL("kill", kill(getpid(), SIGTERM));
    PROG_CALL("sigsend", sigsend(P_PID, getpid(), SIGTERM));
    PROG_CALL("setitimer", setitimer(ITIMER_REAL, &it, NULL));
    PROG_CALL("wait", (int)wait(&st));
    PROG_CALL("waitpid", (int)waitpid(-1, &st, WNOHANG));
    PROG_CALL("getppid", (int)getppid());
    PROG_CALL("execl", execl("prog.exe", "prog", "-x", (char *)NULL));
    PROG_CALL("execle", execle("prog.exe", "prog", (char *)NULL, env));
    return k;
}

/* ---- children: SIGCHLD, waitpid, the exec family, posix_spawn ------------------------- */

static volatile sig_atomic_t prog_reaped, prog_reaped7, prog_reapfail;

/* The usual reaper: every ended child, without blocking. */
static void prog_on_chld(int sig)
{
    int st = 0;
    pid_t pid;

    (void)sig;
    /* One SIGCHLD may stand for several ended children, so the handler collects until waitpid has
       no more to give. Taking one per signal could leave some behind, and reaper would wait for
       them without end. */
    while ((pid = waitpid(-1, &st, WNOHANG)) > 0) {
        prog_reaped = prog_reaped + 1;
        if (WIFEXITED(st) && WEXITSTATUS(st) == 7 && !WIFSIGNALED(st))
            prog_reaped7 = prog_reaped7 + 1;
    }
    /* The loop ends with 0 while other children still run and with ECHILD when none is left. Both
       are normal; only another error is counted, for reaper to report outside the handler. */
    if (pid < 0 && errno != ECHILD)
        prog_reapfail = prog_reapfail + 1;
}

/* Starts count children that exit with 7 and returns how many were collected with exactly that
   status, so success is count. The counters it shares with the handler are not reset, so it
   belongs in a process that has not run it before. */
int P(reaper)(const char *self, int count)
{
    struct sigaction sa;
    sigset_t none;
    int started;

    memset(&sa, 0, sizeof sa);
    sa.sa_handler = prog_on_chld;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGCHLD, &sa, NULL) == -1)
        return FAIL("sigaction", -1);
    sigemptyset(&none);
    for (started = 0; started < count; started++) {
        /* execl here starts a child and returns its pid while the caller runs on, which is why the
           loop can start one after another. */
        pid_t pid = execl(self, "kivt", "--child", "posix_exit", "7", (char *)NULL);
        if (pid == -1)
            return FAIL("execl", pid);
        /* At most four children at a time; signals come only inside library calls. */
        while (started + 1 - prog_reaped > 4)
            sigsuspend(&none);
    }
    /* sigsuspend returns after a handler has run, and the count is then tested again. A child that
       ends between the test and the wait is not missed, since its signal stays pending until the
       library call. */
    while (prog_reaped < count)
        sigsuspend(&none);
    if (prog_reapfail)
        return FAIL("waitpid in the handler", -1);
    return prog_reaped7;
}

/* Child a keeps sleeping while b exits at once, so one run covers a wait for a given child, a poll
   of a running one, an end by signal and the errors afterwards. The child a must outlast the wait
   for b. */
int P(waitone)(const char *self)
{
    int st = -1;
    pid_t a = execl(self, "kivt", "--child", "posix_sleep", (char *)NULL);
    pid_t b = execl(self, "kivt", "--child", "posix_exit", "7", (char *)NULL);

    if (a <= 0 || b <= 0)
        return FAIL("execl", a <= 0 ? a : b);
    /* Waiting by pid must give b even though a was started first and is still running. */
    if (waitpid(b, &st, 0) != b)
        return FAIL("waitpid(b, 0)", -1);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 7 || WIFSIGNALED(st))
        return FAIL("the status of b", st);
    /* 0 means that the child exists but has not ended, which differs from -1 for no such child. */
    if (waitpid(a, &st, WNOHANG) != 0)
        return FAIL("waitpid(a, WNOHANG) while a runs", -1);
    if (kill(a, SIGKILL) == -1)
        return FAIL("kill(a, SIGKILL)", -1);
    if (waitpid(a, &st, 0) != a)
        return FAIL("waitpid(a, 0)", -1);
    /* A status is either an exit or a signal, so the macro for the other kind has to say no, here
       as for b above. */
    if (!WIFSIGNALED(st) || WTERMSIG(st) != SIGKILL || WIFEXITED(st))
        return FAIL("the status of a", st);
    errno = 0;
    /* The wait above already collected a, and a status can be fetched only once, so there is no
       such child any more. */
    if (waitpid(a, &st, WNOHANG) != -1 || errno != ECHILD)
        return FAIL("waitpid of a collected child", -1);
    errno = 0;
    if (waitpid(0, &st, WNOHANG) != -1 || errno != EINVAL)
        return FAIL("waitpid of a process group", -1);
    return 0;
}

/* The child's status after a blocking waitpid: its exit code, or -1. */
static int prog_exitcode(pid_t pid)
{
    int st = -1;
    /* The callers pass the result of exec straight in. A failed start must stop here, because
       waitpid with -1 would wait for any child and could return the status of a wrong one. */
    if (pid <= 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
        return -1;
    return WEXITSTATUS(st);
}

/* name has to be a program that a search of PATH finds. The two calls use different exit codes, 7
   and 9, so each result shows that the arguments of that very call reached its child. */
int P(pathsearch)(const char *name)
{
    char *args[] = {(char *)"kivt", (char *)"--child", (char *)"posix_exit", (char *)"7", NULL};
    int rc;

    if ((rc = prog_exitcode(execvp(name, args))) != 7)
        return FAIL("execvp and its child's exit 7", rc);
    if ((rc = prog_exitcode(execlp(name, "kivt", "--child", "posix_exit", "9", (char *)NULL))) != 9)
        return FAIL("execlp and its child's exit 9", rc);
    errno = 0;
    if (execvp("kiv-no-such-program", args) != -1 || errno != ENOENT)
        return FAIL("execvp of a program on no PATH entry", errno);
    return 0;
}

/* The child writes to the file out through its descriptor 1, while the parent's own output must
   stay where it was. Waiting for the child before returning means that the file is complete when
   the caller reads it. */
int P(spawn_out)(const char *self, const char *out)
{
    char *args[] = {(char *)"kivt", (char *)"--child", (char *)"posix_say", (char *)"S5", NULL};
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t at;
    sigset_t m;
    pid_t pid = 0;
    int rc;

    posix_spawn_file_actions_init(&fa);
    /* The posix_spawn calls return their error number and do not report through errno, so rc is
       compared with 0 or with the error itself. */
    if ((rc = posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644)) != 0)
        return FAIL("addopen", rc);
    if ((rc = posix_spawn_file_actions_addclose(&fa, 7)) != 0)
        return FAIL("addclose of a descriptor the child never gets", rc);
    posix_spawnattr_init(&at);
    if ((rc = posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK)) != 0)
        return FAIL("setflags", rc);
    sigemptyset(&m);
    /* An empty mask is one the child can be given. The same attribute is used again below with
       SIGUSR1 in the mask, which has to be refused. */
    posix_spawnattr_setsigmask(&at, &m);
    if ((rc = posix_spawn(&pid, self, &fa, &at, args, NULL)) != 0)
        return FAIL("posix_spawn", rc);
    if ((rc = prog_exitcode(pid)) != 0)
        return FAIL("the spawned child's exit", rc);
    /* Descriptor 1 is the caller's own again. */
    printf("parent output after the spawn\n");
    fflush(stdout);

    /* The refused call must leave the earlier flags in place: the next spawn still needs
       POSIX_SPAWN_SETSIGMASK in the attribute for its mask to matter. */
    if (posix_spawnattr_setflags(&at, 0x02) != EINVAL)
        return FAIL("setflags of a process group", -1);
    sigaddset(&m, SIGUSR1);
    posix_spawnattr_setsigmask(&at, &m);
    /* With EINVAL no child was started, so there is none to wait for. */
    if ((rc = posix_spawn(&pid, self, NULL, &at, args, NULL)) != EINVAL)
        return FAIL("posix_spawn with a mask the child cannot get", rc);
    if ((rc = posix_spawnp(&pid, "kiv-no-such-program", NULL, NULL, args, NULL)) != ENOENT)
        return FAIL("posix_spawnp of a program on no PATH entry", rc);
    posix_spawnattr_destroy(&at);
    posix_spawn_file_actions_destroy(&fa);
    return 0;
}

/* Counted for both restart and sigmisc and reset by neither, so the number runs from the start of
   the process. */
static volatile sig_atomic_t prog_alarms;
static void prog_on_alrm(int sig)
{
    (void)sig;
    prog_alarms = prog_alarms + 1;
}

/* Arms (usec > 0) or disarms the interval timer. */
static int prog_alarm(long usec)
{
    /* Seconds and microseconds are set apart because tv_usec must stay below one million: 200000
       becomes 0 s and 200000 us, 1500000 becomes 1 s and 500000 us. With usec 0 both are zero,
       which disarms. */
    struct itimerval it;
    memset(&it, 0, sizeof it);
    it.it_value.tv_sec = usec / 1000000;
    it.it_value.tv_usec = usec % 1000000;
    return setitimer(ITIMER_REAL, &it, NULL);
}

/* Runs the same blocking receive under an alarm in two ways. Without SA_RESTART no sender is
   started, and only the interruption can end the wait. With it, the receive has to go on until the
   child's message arrives. */
int P(restart)(const char *self, const char *path, int with_restart)
{
    struct sigaction sa;
    struct prog_msg m;
    pid_t sender = 0;
    ssize_t n;
    int id = prog_queue(path);

    if (id == -1)
        return FAIL("msgget", id);
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = prog_on_alrm;
    sa.sa_flags = with_restart ? SA_RESTART : 0;
    if (sigaction(SIGALRM, &sa, NULL) == -1)
        return FAIL("sigaction", -1);
    /* The message comes well after several alarms. */
    if (with_restart && (sender = execl(self, "kivt", "--child", "posix_sendlater", path, "1500", (char *)NULL)) <= 0)
        return FAIL("execl of the sender", sender);
    if (prog_alarm(200000) == -1)
        return FAIL("setitimer", -1);
    n = msgrcv(id, &m, sizeof m.mtext, 0, 0);
    /* Stopped as soon as the receive is over, so that no further alarm falls into the wait for the
       sender below. */
    prog_alarm(0);
    if (!with_restart) {
        if (n != -1 || errno != EINTR)
            return FAIL("msgrcv without SA_RESTART: EINTR", n);
    } else {
        if (n < 0)
            return FAIL("msgrcv with SA_RESTART", n);
        if (prog_alarms < 2)
            return FAIL("alarms during the receive", prog_alarms);
        if (prog_exitcode(sender) != 0)
            return FAIL("the sender", -1);
    }
    /* Removed so that the next run on the same path does not find this queue or anything left on
       it. */
    msgctl(id, IPC_RMID, NULL);
    return 0;
}

static volatile sig_atomic_t prog_usr1, prog_fpe;
static void prog_on_usr1b(int sig)
{
    (void)sig;
    prog_usr1 = prog_usr1 + 1;
}
static void prog_on_fpe(int sig)
{
    (void)sig;
    prog_fpe = prog_fpe + 1;
}
/* Holds the place to return to and, as sigsetjmp is called with 1, the signal mask of that moment. */
static sigjmp_buf prog_jump;

/* Needs a process in which SIGUSR1 still has its default action, and leaves its own handlers
   installed, so it can succeed only once per process. */
int P(sigmisc)(void)
{
    sigset_t none, cur, usr1;

    /* signal() for the library's signals is sigaction. */
    if (signal(SIGUSR1, prog_on_usr1b) != SIG_DFL)
        return FAIL("signal(SIGUSR1): the old handler", -1);
    /* The second call returns the handler the first one set, which shows that it was really
       stored. */
    if (signal(SIGUSR1, prog_on_usr1b) != prog_on_usr1b)
        return FAIL("signal(SIGUSR1) again: the old handler", -1);
    sigemptyset(&none);
    /* Blocking an empty set leaves the mask alone and serves only as a delivery point. The count
       is tested last, after that call has let the handler run. */
    if (kill(getpid(), SIGUSR1) == -1 || sigprocmask(SIG_BLOCK, &none, NULL) == -1 || prog_usr1 != 1)
        return FAIL("SIGUSR1 through signal()", prog_usr1);
    /* The runtime's signals stay the runtime's. */
    if (signal(SIGFPE, prog_on_fpe) == SIG_ERR || raise(SIGFPE) != 0 || prog_fpe != 1)
        return FAIL("SIGFPE through the runtime", prog_fpe);
    if (signal(SIGKILL, prog_on_usr1b) != SIG_ERR)
        return FAIL("signal(SIGKILL)", -1);

    /* pause returns after a handler. */
    if (signal(SIGALRM, prog_on_alrm) == SIG_ERR || prog_alarm(100000) == -1)
        return FAIL("the alarm", -1);
    errno = 0;
    if (pause() != -1 || errno != EINTR || prog_alarms < 1)
        return FAIL("pause", prog_alarms);
    prog_alarm(0);

    /* siglongjmp puts the mask sigsetjmp kept back. */
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_SETMASK, &none, NULL);
    /* The mask is empty when it is saved. The first return is 0; that case blocks SIGUSR1 and
       jumps, and does not fall into the next one because siglongjmp does not return. The second
       return is 5, the value passed to the jump. */
    switch (sigsetjmp(prog_jump, 1)) {
    case 0:
        sigprocmask(SIG_BLOCK, &usr1, NULL);
        siglongjmp(prog_jump, 5);
    case 5:
        break;
    default:
        return FAIL("siglongjmp's value", -1);
    }
    /* With a null set the call only reads the mask. SIGUSR1, blocked just before the jump, must be
       gone again. */
    if (sigprocmask(SIG_BLOCK, NULL, &cur) == -1 || sigismember(&cur, SIGUSR1) != 0)
        return FAIL("the mask after siglongjmp", -1);

    /* SHMLBA has to be a whole number of pages, as attach addresses are rounded to it. */
    if (getpagesize() != 4096 || sysconf(_SC_PAGESIZE) != 4096 || SHMLBA % getpagesize() != 0)
        return FAIL("the page size", getpagesize());
    errno = 0;
    if (sysconf(-1) != -1 || errno != EINVAL)
        return FAIL("sysconf of an unknown name", -1);
    return 0;
}

int P(statnames)(void)
{
    struct msqid_ds ds;
    struct shmid_ds sds;
    time_t now = time(NULL);
    char *p, *q;
    int id;

    if ((id = msgget(IPC_PRIVATE, IPC_CREAT | 0600)) == -1 || msgctl(id, IPC_STAT, &ds) == -1)
        return FAIL("msgget and msgctl", id);
    /* Removed before the record is judged, so a failed comparison leaves no queue behind. */
    msgctl(id, IPC_RMID, NULL);
    /* ctime needs a pointer to a real time_t, so the member's type is tested by the build itself.
       A day either way allows for the clock but rejects a zero or a value in another unit. */
    if (!ctime(&ds.msg_ctime) || ds.msg_ctime < now - 86400 || ds.msg_ctime > now + 86400)
        return FAIL("msg_ctime as a time_t", (long)ds.msg_ctime);
    /* Nothing was sent or received, so the process ids and times are 0 in any case. The mode is
       the telling one: the queue was made with 0600 and still reads 0. */
    if (ds.msg_lspid != 0 || ds.msg_lrpid != 0 || ds.msg_stime != 0 || ds.msg_rtime != 0 || ds.msg_perm.uid != 0 ||
        ds.msg_perm.gid != 0 || ds.msg_perm.cuid != 0 || ds.msg_perm.cgid != 0 || ds.msg_perm.mode != 0)
        return FAIL("the members not kept yet", ds.msg_lspid);

    if ((id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600)) == -1 || shmctl(id, IPC_STAT, &sds) == -1)
        return FAIL("shmget and shmctl", id);
    if (sds.shm_perm.mode != 0 || sds.shm_ctime != 0 || sds.shm_dtime != 0 || sds.shm_segsz != 4096)
        return FAIL("the segment's record", sds.shm_segsz);
    /* SHM_RND takes an address down to SHMLBA: the one just let go of, plus 100. */
    if ((p = (char *)shmat(id, NULL, SHM_RDONLY)) == (char *)-1 || shmdt(p) == -1)
        return FAIL("shmat", -1);
    /* p is a multiple of SHMLBA and its range was just freed, so p + 100 rounds down to p and the
       segment must come back at the same address. */
    q = (char *)shmat(id, p + 100, SHM_RND);
    if (q != p)
        return FAIL("shmat with SHM_RND", (long)(q - p));
    shmdt(q);
    shmctl(id, IPC_RMID, NULL);
    return 0;
}

/* ---- the System V rows of the server's two modes ---------------------------- */

/* What one row expects in each mode: 0 a result of 0 or above, else the
 * errno of a -1. */
struct prog_row {
    const char *what;
    long rc;
    int err;
    int want_full, want_default;
};

/* Returns the number of rows that missed their expectation. It goes on after a bad one, so a
   single run reports them all. */
static int prog_rows(const struct prog_row *rows, int n, int full, const char *family)
{
    int bad = 0, i;
    for (i = 0; i < n; i++) {
        int want = full ? rows[i].want_full : rows[i].want_default;
        /* An expected 0 accepts any result from 0 up, since ids and counts vary. Otherwise both
           halves must fit: with EINVAL wanted, a -1 with EAGAIN is still a bad row. */
        int ok = want == 0 ? rows[i].rc >= 0 : rows[i].rc == -1 && rows[i].err == want;
        if (!ok) {
            fprintf(stderr, "%s, %s mode: %s: rc %ld errno %d, expected %s%d\n", family, full ? "full" : "default",
                    rows[i].what, rows[i].rc, rows[i].err, want ? "errno " : "rc >= 0 ", want);
            bad++;
        }
    }
    return bad;
}

/* A row: the call's result and errno, errno cleared before. */
#define ROW(what_, call_, full_, default_)                                                                   \
    do {                                                                                                    \
        errno = 0;                                                                                          \
        r[n].rc = (long)(call_);                                                                            \
        r[n].err = errno;                                                                                   \
        r[n].what = what_;                                                                                  \
        r[n].want_full = full_;                                                                             \
        r[n].want_default = default_;                                                                       \
        n++;                                                                                                \
    } while (0)

/* The rows are made in order and judged together at the end, and each relies on the values the
   earlier ones left. In full mode the three semaphores go from 1 0 2 to 0 0 0 with the first semop
   and stay there. */
static int prog_semrows(const char *path, int full)
{
    /* ROW stores at r[n] and moves n on, so the array must be at least as long as the list of rows
       below. */
    struct prog_row r[24];
    int n = 0, bad, i, id, key;
    /* got starts as 9s so that its values have to come from GETALL. 40000 fits an unsigned short
       but is above the semvmx of 32767. */
    unsigned short vals[3] = {1, 0, 2}, got[3] = {9, 9, 9}, over[3] = {1, 0, 40000};
    struct sembuf pair[2] = {{0, -1, 0}, {2, -2, 0}};
    struct sembuf zero = {2, 0, IPC_NOWAIT};
    /* The first operation could go through alone, but the second asks a unit of semaphore 1, which
       is at 0. The pair must fail as a whole and leave semaphore 0 at 0. */
    struct sembuf stuck[2] = {{0, 1, 0}, {1, -1, IPC_NOWAIT}};
    struct sembuf outside = {5, 1, 0};
    struct sembuf many[33];
    struct seminfo si;

    key = ftok(path, 'S');
    /* IPC_EXCL demands a fresh set, so values left by an earlier run cannot make a row pass; the
       set is removed below whether the rows were good or not. */
    if (key == -1 || (id = semget(key, 3, IPC_CREAT | IPC_EXCL | 0600)) == -1)
        return FAIL("ftok and semget", key);
    for (i = 0; i < 33; i++) {
        many[i].sem_num = 0;
        many[i].sem_op = 1;
        many[i].sem_flg = 0;
    }
    ROW("SETALL 1 0 2", semctl(id, 0, SETALL, vals), 0, EINVAL);
    ROW("GETALL", semctl(id, 0, GETALL, got), 0, EINVAL);
    /* && binds tighter than ?:, so in default mode the comparison is skipped and the row gives 0.
       The rows that look at results of full-mode calls work the same way. */
    ROW("GETALL gives what SETALL set", full && (got[0] != 1 || got[1] != 0 || got[2] != 2) ? -1 : 0, 0, 0);
    ROW("semop of two operations", semop(id, pair, 2), 0, EINVAL);
    ROW("both applied", full && (semctl(id, 0, GETVAL) != 0 || semctl(id, 2, GETVAL) != 0) ? -1 : 0, 0, 0);
    ROW("semop waiting for zero, at zero", semop(id, &zero, 1), 0, EINVAL);
    ROW("semop that cannot complete, IPC_NOWAIT", semop(id, stuck, 2), EAGAIN, EINVAL);
    /* This holds in both modes: in full mode the failed pair was not applied, in default mode no
       value was ever set. */
    ROW("nothing of it applied", semctl(id, 0, GETVAL) == 0 ? 0 : -1, 0, 0);
    ROW("GETZCNT", semctl(id, 0, GETZCNT), 0, EINVAL);
    ROW("sem_num outside the set", semop(id, &outside, 1), EFBIG, EINVAL);
    ROW("33 operations, semopm 32", semop(id, many, 33), E2BIG, EINVAL);
    ROW("SETALL above semvmx", semctl(id, 0, SETALL, over), ERANGE, EINVAL);
    /* Full mode refuses to find a set of 3 when 4 are asked for, while default mode returns it.
       Asking for fewer is fine in both. */
    ROW("semget of the key with more members", semget(key, 4, 0600), EINVAL, 0);
    ROW("semget of the key with fewer members", semget(key, 2, 0600), 0, 0);
    ROW("IPC_INFO", semctl(0, 0, IPC_INFO, &si), 0, EINVAL);
    ROW("IPC_INFO's semopm and semvmx", full && (si.semopm != 32 || si.semvmx != 32767) ? -1 : 0, 0, 0);
    ROW("SEM_INFO", semctl(0, 0, SEM_INFO, &si), 0, EINVAL);
    ROW("SEM_INFO counts this set", full && si.semusz < 1 ? -1 : 0, 0, 0);
    bad = prog_rows(r, n, full, "semaphore sets");
    semctl(id, 0, IPC_RMID);
    return bad ? -1 : 0;
}

static int prog_msgrows(int full)
{
    struct prog_row r[16];
    int n = 0, bad, id;
    struct prog_msg m;
    struct msqid_ds ds;
    struct msginfo mi;

    if ((id = msgget(IPC_PRIVATE, IPC_CREAT | 0600)) == -1)
        return FAIL("msgget", id);
    memset(&m, 0, sizeof m);
    /* Type 0 is refused in full mode but taken in default mode, where that message then stays on
       the queue beside the one of type 5. */
    m.mtype = 0;
    ROW("msgsnd of type 0", msgsnd(id, &m, 4, IPC_NOWAIT), EINVAL, 0);
    m.mtype = 5;
    ROW("msgsnd of type 5", msgsnd(id, &m, 4, IPC_NOWAIT), 0, 0);
    ROW("IPC_STAT", msgctl(id, IPC_STAT, &ds), 0, 0);
    /* Compares two truth values, and !!full brings full down to 0 or 1. The members must be kept
       in full mode and must not be in default mode; either mismatch gives -1. */
    ROW("msg_lspid and msg_stime kept", ((long)ds.msg_lspid == (long)getpid() && ds.msg_stime > 0) == !!full ? 0 : -1, 0, 0);
    /* IPC_INFO and MSG_INFO fill a struct msginfo through the parameter meant for a queue's
       record, hence the casts. */
    ROW("IPC_INFO", msgctl(0, IPC_INFO, (struct msqid_ds *)(void *)&mi), 0, EINVAL);
    ROW("IPC_INFO's msgmax", full && mi.msgmax != 8192 ? -1 : 0, 0, 0);
    ROW("MSG_INFO", msgctl(0, MSG_INFO, (struct msqid_ds *)(void *)&mi), 0, EINVAL);
    /* Tested as at least 1 and not as an exact number, because other queues may exist at the same
       time. */
    ROW("MSG_INFO counts this queue's message", full && (mi.msgpool < 1 || mi.msgmap < 1) ? -1 : 0, 0, 0);
    bad = prog_rows(r, n, full, "message queues");
    msgctl(id, IPC_RMID, NULL);
    return bad ? -1 : 0;
}

static int prog_shmrows(const char *path, int full)
{
    struct prog_row r[16];
    int n = 0, bad, id, key;
    char *rw, *ro;
    struct shmid_ds ds;
    struct shminfo si;
    struct shm_info su;

    key = ftok(path, 'M');
    if (key == -1 || (id = shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0600)) == -1)
        return FAIL("ftok and shmget", key);
    ROW("shmget of the key, larger", shmget(key, 8192, 0600), EINVAL, 0);
    ROW("shmget of the key, smaller", shmget(key, 100, 0600), 0, 0);
    /* Both views are attached at once, so a text written through one can be read through the
       other. */
    rw = (char *)shmat(id, NULL, 0);
    ro = (char *)shmat(id, NULL, SHM_RDONLY);
    ROW("shmat read/write and SHM_RDONLY", rw == (char *)-1 || ro == (char *)-1 ? -1 : 0, 0, 0);
    /* Skipped if an attach failed, as the pointer -1 must not be written to; the row above has
       already recorded the failure. */
    if (rw != (char *)-1 && ro != (char *)-1) {
        strcpy(rw, "seen");
        ROW("the read-only view reads the segment", strcmp(ro, "seen") == 0 ? 0 : -1, 0, 0);
        shmdt(ro);
        shmdt(rw);
    }
    ROW("IPC_STAT", shmctl(id, IPC_STAT, &ds), 0, 0);
    /* The detach time can only be set once something was detached, so this row relies on the two
       shmdt calls above. */
    ROW("shm_dtime and shm_ctime kept", (ds.shm_dtime > 0 && ds.shm_ctime > 0) == !!full ? 0 : -1, 0, 0);
    ROW("IPC_INFO", shmctl(0, IPC_INFO, (struct shmid_ds *)(void *)&si), 0, EINVAL);
    ROW("IPC_INFO's shmmax", full && si.shmmax != 0x7fffffff ? -1 : 0, 0, 0);
    ROW("SHM_INFO", shmctl(0, SHM_INFO, (struct shmid_ds *)(void *)&su), 0, EINVAL);
    ROW("SHM_INFO counts this segment", full && (su.used_ids < 1 || su.shm_tot < 1) ? -1 : 0, 0, 0);
    bad = prog_rows(r, n, full, "shared memory");
    shmctl(id, IPC_RMID, NULL);
    return bad ? -1 : 0;
}

/* Two paths whose ftok values collide: default mode refuses the second with EINVAL, full mode must
   give it a key of its own. The first path has to be asked first, as it is the later one that is
   refused. */
static int prog_ftokrows(const char *dir, int full)
{
    struct prog_row r[4];
    char a[300], b[300];
    int n = 0, fd;
    key_t ka, kb;

    snprintf(a, sizeof a, "%s\\queue-020", dir);
    snprintf(b, sizeof b, "%s\\queue-101", dir);
    /* ftok works on existing files, so both are made and closed before any key is asked for. */
    if ((fd = open(a, O_CREAT | O_WRONLY, 0600)) == -1 || close(fd) == -1 ||
        (fd = open(b, O_CREAT | O_WRONLY, 0600)) == -1 || close(fd) == -1)
        return FAIL("the two key files", fd);
    ka = ftok(a, 1);
    ROW("ftok of the first path", ka, 0, 0);
    /* The call stores kb on the way, so the next row can compare it with ka and with a second ftok
       of the same path, which must give the same key. */
    ROW("ftok of a path whose value collides", kb = ftok(b, 1), 0, EINVAL);
    ROW("two keys", full && (ka == kb || ftok(b, 1) != kb) ? -1 : 0, 0, 0);
    return prog_rows(r, n, full, "ftok") ? -1 : 0;
}

/* Runs the four families and returns 0 if all rows fit, else -1. full must say which mode the
   server is running in, as it picks the expected column. */
int P(sysvrows)(const char *dir, int full)
{
    char path[300];
    int fd, bad = 0;
    snprintf(path, sizeof path, "%s\\sysv-key", dir);
    if ((fd = open(path, O_CREAT | O_WRONLY, 0600)) == -1 || close(fd) == -1)
        return FAIL("the key file", fd);
    /* Joined with |= so that a failure does not keep the later families from running; a single -1
       makes the whole result -1. */
    bad |= prog_semrows(path, full);
    bad |= prog_msgrows(full);
    bad |= prog_shmrows(path, full);
    bad |= prog_ftokrows(dir, full);
    return bad;
}
