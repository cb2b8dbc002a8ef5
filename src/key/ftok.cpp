/*
 * ftok keys: a file path and a small id make an IPC key.
 *
 * What callers see: kiv_emu_ftok(err, path, id) returns (id & 0xff) << 24
 * OR a 24-bit value that belongs to the upper-cased path, the same in every
 * process, or -1 with *err set; the path must name something that exists
 * at the time of the call. kiv_emu_ftokdelete(err, path) forgets a path:
 * 0 with *err 0 when it was registered, 0 with *err ENOENT when it was not,
 * -1 on failure. Neither writes trace lines.
 *
 * How it works: the key does not come from the file's identity on disk. The
 * first caller of a path registers it, upper-cased, in the path table of the
 * global area together with a value derived from its characters; every later
 * caller of the same text gets the stored value back. A new path whose value
 * another registered path already holds is refused (message 9913) in the
 * default mode, so two registered paths never share a key. In full mode it
 * takes the next value that no registered path holds (v + 1, v + 2, ...,
 * after 0x7fffff back to 1), probed under the table lock, so every process
 * finds that same value stored with the path; the path that held v first
 * keeps it. The table's administration reports as "kiv_emu_admftok". The
 * derived value of a non-empty path lies in 1 to 0x7fffff, and so does a
 * probed one, so a key is never 0 (IPC_PRIVATE) nor -1.
 *
 * Locking: the table lock (a process-shared mutex at the table's head)
 * serialises every search, registration and deletion of every process. The
 * calls on the path (attributes, upper-casing) run before it is taken, the
 * messages after it is released. Entry changes run inside the in-flight
 * count, so that a process told to end never leaves an entry half written.
 * A process killed outright may still do so: the next locker finds the lock
 * abandoned and clears every entry that breaks the table's rules (a path
 * without its value, say) before it searches; such an entry was never
 * handed out as a key.
 */
#include "base/syscall.h"
#include "base/check.h"
#include "base/consts.h"
#include "base/faultpoints.h"
#include "frame/frame.h"
#include "key/key.h"
#include "lock/lock.h"
#include "sys/sys.h"
#include "kivwinntlib.h"

#include <cstring>

/* Room for a path of 256 characters, the longest kiv_emu_ftokdelete takes,
 * and its NUL: the copy is always terminated. */
enum : uint32_t { KIV_FTOK_BUF = sizeof(kiv_ftokent::path) + 1 };

static kiv_ftokent *kiv_ftok_entry(kiv_ftoktbl *t, int32_t i)
{
    if (i < 0 || t->entries < 0)
        return nullptr;
    return kiv_ftokent_at(t, (uint32_t)t->entries, (uint32_t)i);
}

int kiv_key_ftoklayout(void *head, uint32_t entries)
{
    if (kiv_ftoktbl_size(entries) > 0xffffffffu)
        return -1; /* the table's size would not fit in 32 bits */
    kiv_ftoktbl *t = static_cast<kiv_ftoktbl *>(head);
    /* Entries first, the count and the stamp last: nothing refers to the
     * table until the server publishes the area. */
    kiv_emu_fill(t + 1, 0, entries * (uint32_t)sizeof(kiv_ftokent));
    kiv_emu_fill(t, 0, sizeof *t);
    t->entries = (int32_t)entries;
    if (kiv_emu_objstamp(reinterpret_cast<uint32_t *>(&t->lock)) != 0)
        return -1;
    /* The layer (the server) keeps the named mutex open, as it does for the
     * other tables' locks: a Windows mutex lives only while some process
     * holds it, and one that vanished with a client killed holding it
     * could not tell the next locker that it was abandoned. A layer
     * without a mutex table (tests) goes on without. */
    int slot;
    kiv_emu_mtxcreate(&t->lock, &slot);
    return 0;
}

uint32_t kiv_key_ftokvalue(const char *upper)
{
    const unsigned char *c = reinterpret_cast<const unsigned char *>(upper);
    size_t n = std::strlen(upper);
    uint32_t h = 0;
    for (size_t i = 0; i < n; i++) {
        /* The byte two places on, sign-extended and cut to 24 bits; 0 past
         * the end. */
        uint32_t t = i + 2 < n ? (uint32_t)(int32_t)(int8_t)c[i + 2] & 0xffffffu : 0;
        h = (h + c[i] * (uint32_t)(i + 1) + t) & 0x3fffffffu;
    }
    return h & 0xffffffu;
}

void kiv_key_upper(char *buf, size_t size)
{
    size_t n = strnlen(buf, size);
    WCHAR w[KIV_KEY_UPPER_MAX];
    if (n == 0 || n >= KIV_KEY_UPPER_MAX)
        return;
    /* CharUpperA's own steps: to UTF-16 by the ANSI code page, the user
     * locale's upper case, back by the same code page into the same bytes. */
    int wn = MultiByteToWideChar(CP_ACP, 0, buf, (int)n, w, KIV_KEY_UPPER_MAX);
    if (wn <= 0 || LCMapStringW(LOCALE_USER_DEFAULT, LCMAP_UPPERCASE, w, wn, w, wn) != wn)
        return;
    char out[KIV_KEY_UPPER_MAX];
    int bn = WideCharToMultiByte(CP_ACP, 0, w, wn, out, (int)n, nullptr, nullptr);
    if (bn == (int)n)
        std::memcpy(buf, out, n);
}

/* Copies path (at most 256 characters) into buf, zero-padded, and
 * upper-cases it with the system's ANSI rules. */
static void kiv_ftok_upper(const char *path, char (&buf)[KIV_FTOK_BUF])
{
    std::memset(buf, 0, sizeof buf);
    std::strncpy(buf, path, sizeof buf - 1);
    kiv_key_upper(buf, sizeof buf);
}

/* The path table, or null when the process has no services block (no
 * server was found at attach) or the area has no table. */
static kiv_ftoktbl *kiv_ftok_table(void)
{
    kiv_svcblk *svc = kiv_sys_svc;
    return svc ? svc->ftok : nullptr;
}

static bool kiv_ftok_match(const kiv_ftokent *e, const char *upper)
{
    return e->path[0] && std::strncmp(e->path, upper, sizeof e->path) == 0;
}

/* Location of the repair's report. */
enum { KIV_LOC_FTOKREPAIR = 96 };

/* Takes the table lock, repairing the table after an abandoned one. 0 with
 * the lock held, -1 without. */
static int kiv_ftok_lock(kiv_ftoktbl *t)
{
    int abandoned = 0;
    if (kiv_lock_mtxlockab(&t->lock, &abandoned) != 0)
        return -1;
    if (!abandoned)
        return 0;
    if (kiv_emu_libcallenter() != 0) {
        kiv_emu_mtxunlock(&t->lock);
        kiv_frame_libpark();
    }
    int cleared = 0;
    for (int32_t i = 0; i < t->entries; i++) {
        kiv_ftokent *e = kiv_ftok_entry(t, i);
        kiv_chk chk = {nullptr, nullptr, 0};
        kiv_key_ftokcheck(e, 1, kiv_frame_full(), &chk);
        if (chk.faults) {
            kiv_emu_fill(e, 0, sizeof *e);
            cleared++;
        }
    }
    kiv_emu_libcallleave();
    if (cleared)
        kiv_emu_erroutput(KIV_MSG_INTERNAL, (int)GetCurrentProcessId(), (int)GetCurrentThreadId(), "kiv_ftok_lock",
                          KIV_LOC_FTOKREPAIR, cleared, "ftok table repaired after an abandoned lock");
    return 0;
}

/* Whether a registered entry of the table holds value v. The caller holds
 * the table lock. */
static bool kiv_ftok_held(kiv_ftoktbl *t, uint32_t v)
{
    for (int32_t i = 0; i < t->entries; i++) {
        const kiv_ftokent *e = kiv_ftok_entry(t, i);
        if (e->path[0] && e->value == v)
            return true;
    }
    return false;
}

/* The first value from v on (v itself held) that no registered entry
 * holds, wrapping from KIV_FTOK_VALUEMAX to 1. The table has fewer
 * registered entries than values, so the probe ends. The caller holds the
 * table lock. */
static uint32_t kiv_ftok_probe(kiv_ftoktbl *t, uint32_t v)
{
    do
        v = v >= KIV_FTOK_VALUEMAX ? 1 : v + 1;
    while (kiv_ftok_held(t, v));
    return v;
}

/* What the registration found, for the messages sent after the unlock. */
enum kiv_admftok_result { KIV_ADM_KEY, KIV_ADM_LOCK, KIV_ADM_FULL, KIV_ADM_CLASH };

/* Finds the path's entry or registers it with value v; *value is the stored
 * value. Takes and releases the table lock. */
static kiv_admftok_result kiv_emu_admftok(kiv_ftoktbl *t, const char *upper, uint32_t v, uint32_t *value)
{
    if (kiv_ftok_lock(t) != 0)
        return KIV_ADM_LOCK;
    kiv_ftokent *free_entry = nullptr;
    bool clash = false;
    kiv_admftok_result r = KIV_ADM_KEY;
    for (int32_t i = 0; i < t->entries; i++) {
        kiv_ftokent *e = kiv_ftok_entry(t, i);
        if (!e->path[0]) {
            if (!free_entry)
                free_entry = e;
            continue;
        }
        if (kiv_ftok_match(e, upper)) {
            *value = e->value;
            goto out;
        }
        if (e->value == v)
            clash = true;
    }
    if (!free_entry) {
        r = KIV_ADM_FULL;
        goto out;
    }
    if (clash) {
        if (!kiv_frame_full()) {
            r = KIV_ADM_CLASH;
            goto out;
        }
        v = kiv_ftok_probe(t, v);
    }
    if (kiv_emu_libcallenter() != 0) {
        kiv_emu_mtxunlock(&t->lock);
        kiv_frame_libpark();
    }
    std::memcpy(free_entry->path, upper, sizeof free_entry->path);
    kiv_base_fault(KIV_FP_FTOK_HALFMADE);
    free_entry->value = v;
    kiv_emu_libcallleave();
    *value = v;
out:
    kiv_emu_mtxunlock(&t->lock);
    return r;
}

static void kiv_ftok_seterr(int *err, int e)
{
    if (err)
        *err = e;
}

extern "C" int kiv_emu_ftok(int *err, const char *path, int id)
{
    char upper[KIV_FTOK_BUF];
    kiv_ftoktbl *t;
    uint32_t v, value = 0;
    int e;

    if (kiv_emu_libsvrcheck() != 0) {
        kiv_emu_erroutput(KIV_MSG_NOSERVER);
        e = KIV_EINVAL;
        goto fail;
    }
    if (!path) {
        e = KIV_EINVAL;
        goto fail;
    }
    /* No ANSI path is longer than MAX_PATH, so a longer text names nothing;
     * the bounded look also keeps an unterminated text from being read
     * beyond that many bytes (the attribute call would run on to its end). */
    if (strnlen(path, MAX_PATH + 1) > MAX_PATH || kiv_sys.GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) {
        e = KIV_ENOENT;
        goto fail;
    }
    if (std::strlen(path) > sizeof(kiv_ftokent::path) - 1) {
        e = KIV_EINVAL;
        goto fail;
    }
    kiv_ftok_upper(path, upper);
    v = kiv_key_ftokvalue(upper);

    e = KIV_EINVAL;
    t = kiv_ftok_table();
    if (!t)
        goto fail;
    switch (kiv_emu_admftok(t, upper, v, &value)) {
    case KIV_ADM_KEY:
        return (int)(((uint32_t)id & 0xffu) << 24 | value);
    case KIV_ADM_LOCK:
        break;
    case KIV_ADM_FULL:
        kiv_emu_erroutput(KIV_MSG_LIMIT, "ftokmax");
        break;
    case KIV_ADM_CLASH:
        kiv_emu_erroutput(KIV_MSG_INTERNAL, (int)GetCurrentProcessId(), (int)GetCurrentThreadId(),
                          "kiv_emu_admftok", 229, (int)v, upper);
        break;
    }
fail:
    kiv_ftok_seterr(err, e);
    return -1;
}

/* Without the attach check: a process without a server has no services
 * block and hence no table, which is refused like a lock that fails. */
extern "C" int kiv_emu_ftokdelete(int *err, const char *path)
{
    char upper[KIV_FTOK_BUF];
    if (!path || strnlen(path, KIV_FTOK_BUF) > sizeof(kiv_ftokent::path)) {
        kiv_ftok_seterr(err, KIV_ENOENT);
        return -1;
    }
    kiv_ftok_upper(path, upper);

    kiv_ftoktbl *t = kiv_ftok_table();
    if (!t || kiv_ftok_lock(t) != 0) {
        kiv_ftok_seterr(err, KIV_EINVAL);
        return -1;
    }
    int e = KIV_ENOENT;
    for (int32_t i = 0; i < t->entries; i++) {
        kiv_ftokent *en = kiv_ftok_entry(t, i);
        if (!kiv_ftok_match(en, upper))
            continue;
        if (kiv_emu_libcallenter() != 0) {
            kiv_emu_mtxunlock(&t->lock);
            kiv_frame_libpark();
        }
        kiv_emu_fill(en, 0, sizeof *en);
        kiv_emu_libcallleave();
        e = 0;
        break;
    }
    kiv_emu_mtxunlock(&t->lock);
    kiv_ftok_seterr(err, e);
    return 0;
}
