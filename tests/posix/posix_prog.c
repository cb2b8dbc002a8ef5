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
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "posix_prog.h"

#ifdef __cplusplus
#define P PROG_CPP
#else
#define P PROG_C
#endif

/* Reports a failed step and gives -1 with errno as the step left it. */
static int prog_fail(const char *step, long rc, int line)
{
    int e = errno;
    fprintf(stderr, "line %d: %s failed: rc %ld errno %d (%s)\n", line, step, rc, e, strerror(e));
    errno = e;
    return -1;
}
#define FAIL(step, rc) prog_fail(step, (long)(rc), __LINE__)

/* ---- a producer and a consumer over one queue ------------------------------ */

struct prog_msg {
    long mtype;
    char mtext[64];
};

enum { PROG_DATA = 1, PROG_END = 2, PROG_NEVER = 99 };

static int prog_queue(const char *path)
{
    key_t key = ftok(path, 'Q');
    if (key == -1)
        return FAIL("ftok", key);
    return msgget(key, IPC_CREAT | 0600);
}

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
        if (msgsnd(id, &m, strlen(m.mtext) + 1, 0) == -1)
            return FAIL("msgsnd", -1);
    }
    m.mtype = PROG_END;
    strcpy(m.mtext, "done");
    if (msgsnd(id, &m, strlen(m.mtext) + 1, 0) == -1)
        return FAIL("msgsnd end", -1);
    return 0;
}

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
    if (n != -1 || errno != E2BIG)
        return FAIL("msgrcv into 2 bytes", n);

    for (got = 0;; got++) {
        n = msgrcv(id, &m, sizeof m.mtext, 0, 0);
        if (n == -1)
            return FAIL("msgrcv", n);
        if (m.mtype == PROG_END)
            break;
        snprintf(want, sizeof want, "message %d", got);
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

    memset(&ds, 0xa5, sizeof ds);
    if (msgctl(id, IPC_STAT, &ds) == -1)
        return FAIL("msgctl IPC_STAT", -1);
    if (ds.msg_qnum != 0 || ds.msg_cbytes != 0) {
        fprintf(stderr, "after the end: %u messages, %u bytes on the queue\n", (unsigned)ds.msg_qnum,
                (unsigned)ds.msg_cbytes);
        return -1;
    }
    if (msgctl(id, IPC_STAT, NULL) != -1 || errno != EFAULT)
        return FAIL("msgctl IPC_STAT into null", 0);
    if (msgctl(id, IPC_RMID, NULL) == -1)
        return FAIL("msgctl IPC_RMID", -1);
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
    if (errno != EEXIST)
        return FAIL("semget IPC_EXCL", id);
    return semget(key, 1, 0);
}

static volatile long *prog_counter_attach(key_t key)
{
    int shmid = shmget(key, sizeof(long), IPC_CREAT | 0600);
    void *p;
    if (shmid == -1) {
        FAIL("shmget", shmid);
        return NULL;
    }
    p = shmat(shmid, NULL, 0);
    if (p == (void *)-1) {
        FAIL("shmat", -1);
        return NULL;
    }
    return (volatile long *)p;
}

int P(counter)(const char *path, int rounds)
{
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
        usleep(1);
        *counter = v + 1;
        if (semop(semid, &up, 1) == -1)
            return FAIL("semop up", -1);
    }
    if (shmdt((const void *)counter) == -1)
        return FAIL("shmdt", -1);
    return 0;
}

long P(counter_total)(const char *path, int remove)
{
    struct shmid_ds shm;
    struct semid_ds sem;
    volatile long *counter;
    key_t key = ftok(path, 'C');
    int semid, shmid, val;
    long total;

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
    if (shmctl(shmid, IPC_STAT, &shm) == -1 || shm.shm_segsz != (int)sizeof(long) || shm.shm_nattch < 1)
        return FAIL("shmctl IPC_STAT", shm.shm_segsz);
    if (shmdt((const void *)counter) == -1)
        return FAIL("shmdt", -1);
    /* Every round gave its unit back. */
    val = semctl(semid, 0, GETVAL);
    if (val != 1)
        return FAIL("semctl GETVAL", val);
    if (semctl(semid, 0, IPC_STAT, &sem) == -1 || sem.sem_nsems != 1)
        return FAIL("semctl IPC_STAT", sem.sem_nsems);
    if (remove && (semctl(semid, 0, IPC_RMID) == -1 || shmctl(shmid, IPC_RMID, NULL) == -1))
        return FAIL("IPC_RMID", -1);
    return total;
}

/* ---- signals ------------------------------------------------------------------- */

static volatile sig_atomic_t prog_hits;

static void prog_on_usr1(int signo)
{
    if (signo == SIGUSR1)
        prog_hits = prog_hits + 1;
}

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

    if (sigemptyset(&set) == -1 || sigaddset(&set, SIGUSR1) == -1)
        return FAIL("sigaddset", -1);
    if (sigismember(&set, SIGUSR1) != 1 || sigismember(&set, SIGHUP) != 0)
        return FAIL("sigismember", 0);

    /* Blocked, the signal waits; unblocking is a delivery point. */
    if (sigprocmask(SIG_BLOCK, &set, NULL) == -1)
        return FAIL("sigprocmask SIG_BLOCK", -1);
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
    if (sigaction(SIGUSR1, &sa, &old) == -1 || old.sa_handler != prog_on_usr1)
        return FAIL("sigaction SIG_IGN", -1);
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
    struct timeval tv;
    time_t t;

    if (gettimeofday(&tv, NULL) != 0)
        return FAIL("gettimeofday", -1);
    t = tv.tv_sec;
    if (!localtime_r(&t, tm))
        return FAIL("localtime_r", 0);
    if (!ctime_r(&t, text))
        return FAIL("ctime_r", 0);
    *secs = tv.tv_sec;
    *usecs = tv.tv_usec;
    return 0;
}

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
    snprintf(out, n, "%s:%s:%d:%d:%s:%s:%s", pw->pw_name, pw->pw_passwd, (int)pw->pw_uid, (int)pw->pw_gid,
             pw->pw_gecos, pw->pw_dir, pw->pw_shell);
    return 0;
}

int P(grline)(const char *name, int gid, char *out, size_t n)
{
    struct group *gr = name ? getgrnam(name) : getgrgid((gid_t)gid);
    char **m;
    size_t len;

    if (!gr)
        return -1;
    snprintf(out, n, "%s:%s:%d:", gr->gr_name, gr->gr_passwd, (int)gr->gr_gid);
    for (m = gr->gr_mem; *m; m++) {
        len = strlen(out);
        snprintf(out + len, n - len, "%s%s", m == gr->gr_mem ? "" : ",", *m);
    }
    return 0;
}

/* ---- files ------------------------------------------------------------------------- */

int P(check_access)(const char *path, const char *modes)
{
    int mode = F_OK;
    for (; *modes; modes++)
        mode |= *modes == 'r' ? R_OK : *modes == 'w' ? W_OK : *modes == 'x' ? X_OK : F_OK;
    return access(path, mode);
}

int P(mapfile)(const char *path, long off, size_t len, unsigned char *out)
{
    int fd = open(path, O_RDONLY);
    void *p;
    int e;

    if (fd == -1)
        return FAIL("open", fd);
    p = mmap(NULL, len, 0, 0, fd, (off_t)off);
    if (p == MAP_FAILED) {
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
    PROG_CALL("shmat", shmat(0, NULL, 0) == (void *)-1 ? -1 : 0);
    PROG_CALL("shmdt", shmdt(&m));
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
