/*
 * A client built the way a Microsoft toolchain builds it: compiled by
 * clang-cl in MSVC mode at /W4 /WX, once as C (/TC) and once as C++ (/TP),
 * linked by lld-link against the import library made from the library's
 * .def file, with no C runtime (only KERNEL32 and kivwinntlib.dll). It plays
 * the "share" role of the mixed-width test: argv --child share BASE SEND
 * RECV SLOT. It writes its pointer width into width[SLOT] of the segment of
 * key BASE + 2, sets ready[SLOT], waits for go, counts under the kiv_mutex_t
 * at the start of the segment, then for each
 * round sends "wBITS:i" as type SEND, posts the set of key BASE + 1 and
 * takes the round's "p:i" of type RECV from the queue of key BASE. Exit
 * code 0 when every step went as expected, else the failed step's number.
 */
#include "kivwinntlib.h"

/* The few KERNEL32 calls, declared here: the MinGW-w64 <windows.h> pulls in
 * GCC-only intrinsics headers that clang-cl in MSVC mode does not take. */
#ifdef __cplusplus
extern "C" {
#endif
__declspec(dllimport) char *__stdcall GetCommandLineA(void);
__declspec(dllimport) void __stdcall Sleep(unsigned long ms);
__declspec(dllimport) unsigned long __stdcall GetTickCount(void);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);
#ifdef __cplusplus
}
#endif

enum { ROUNDS = 200, COUNTS = 2000, BOUND_MS = 60000 };

struct shared_page {
    kiv_mutex_t mutex;
    uint32_t counter;
    uint32_t width[3];
    volatile uint32_t ready[3];
    volatile uint32_t go;
};

struct text_msg {
    int32_t mtype;
    char text[60];
};

static int parse_int(const char *s)
{
    int v = 0;
    while (*s >= '0' && *s <= '9')
        v = v * 10 + (*s++ - '0');
    return v;
}

/* "prefix" followed by the decimal digits of n, into out. */
static int put_text(char *out, const char *prefix, int n)
{
    char digits[12];
    int len = 0, d = 0;
    while (*prefix)
        out[len++] = *prefix++;
    do {
        digits[d++] = (char)('0' + n % 10);
        n /= 10;
    } while (n > 0);
    while (d > 0)
        out[len++] = digits[--d];
    out[len] = '\0';
    return len;
}

static int same(const char *a, const char *b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

/* The command line's words (no quoting needed for this role's arguments). */
static int split(char *line, char **words, int max)
{
    int n = 0;
    while (*line && n < max) {
        while (*line == ' ')
            line++;
        if (!*line)
            break;
        if (*line == '"') {
            words[n++] = ++line;
            while (*line && *line != '"')
                line++;
        } else {
            words[n++] = line;
            while (*line && *line != ' ')
                line++;
        }
        if (*line)
            *line++ = '\0';
    }
    return n;
}

static int receive(int q, struct text_msg *m, int type)
{
    unsigned long start = GetTickCount();
    while (GetTickCount() - start < BOUND_MS) {
        int err = 0;
        int n = kiv_emu_msgrcv(&err, q, m, (int)sizeof m->text, type, KIV_IPC_NOWAIT);
        if (n >= 0)
            return n;
        if (err != KIV_ENOMSG)
            return -1;
        Sleep(1);
    }
    return -1;
}

static int run(void)
{
    char *words[8];
    int n = split(GetCommandLineA(), words, 8);
    if (n != 7 || !same(words[1], "--child") || !same(words[2], "share"))
        return 2;
    int base = parse_int(words[3]), send = parse_int(words[4]), recv = parse_int(words[5]);
    int slot = parse_int(words[6]);
    if (slot < 0 || slot > 2 || kiv_emu_libsvrcheck() != 0)
        return 3;
    int err = 0;
    int q = kiv_emu_msgget(&err, base, KIV_IPC_CREAT);
    int s = kiv_emu_semget(&err, base + 1, 1, KIV_IPC_CREAT);
    int m = kiv_emu_shmget(&err, base + 2, 4096, KIV_IPC_CREAT);
    if (q < 0 || s < 0 || m < 0)
        return 4;
    void *at = kiv_emu_shmat(&err, m, 0, 0);
    if (at == KIV_SHM_FAILED)
        return 5;
    struct shared_page *pg = (struct shared_page *)at;
    pg->width[slot] = (uint32_t)sizeof(void *);
    pg->ready[slot] = 1;
    unsigned long start = GetTickCount();
    while (!pg->go) {
        if (GetTickCount() - start >= BOUND_MS)
            return 12;
        Sleep(0);
    }
    for (int i = 0; i < COUNTS; i++) {
        if (kiv_emu_mutex_lock(&pg->mutex) != 0)
            return 6;
        uint32_t v = pg->counter;
        Sleep(0);
        pg->counter = v + 1;
        if (kiv_emu_mutex_unlock(&pg->mutex) != 0)
            return 7;
    }
    for (int i = 0; i < ROUNDS; i++) {
        struct text_msg msg;
        kiv_sembuf op = {0, 1, 0};
        char want[20];
        msg.mtype = send;
        int len = put_text(msg.text, sizeof(void *) == 8 ? "w64:" : "w32:", i);
        if (kiv_emu_msgsnd(&err, q, &msg, len + 1, 0) != 0)
            return 8;
        if (kiv_emu_semop(&err, s, &op, 1) != 0)
            return 9;
        put_text(want, "p:", i);
        if (receive(q, &msg, recv) <= 0 || !same(msg.text, want))
            return 10;
    }
    if (kiv_emu_shmdt(&err, pg) != 0)
        return 11;
    return 0;
}

#ifdef __cplusplus
extern "C"
#endif
void __cdecl kiv_consumer_entry(void)
{
    ExitProcess((unsigned int)run());
}
