/*
 * Hostile arguments: every export is called thousands of times with the
 * arguments a careless or malicious caller passes (null and odd pointers,
 * ids and sizes at the ends of their range, strings that run into an
 * unreadable page or go on far too long, unknown commands and flag bits)
 * and must answer each with its documented result, never crash, and leave
 * the shared tables consistent.
 *
 * One real server serves the whole sweep. Each group of exports runs in a
 * child of this program that links the DLL; before every call the child
 * writes the call (export, argument class, sequence number, arguments) to
 * a named mapping that this process holds, so that a child that dies or
 * hangs is reported with the call that killed it. After all groups
 * "kivemuctl check" must find the tables consistent and a plain queue
 * round trip must still work.
 *
 * The table of cases below is also the documentation: docs/hostile-input.md
 * lists the same rows, and a case here checks that the two agree.
 *
 * Calls per export: KIV_HOSTILE_CALLS (default 2000); seed: KIV_HOSTILE_SEED
 * (default: from the clock, always printed).
 */
#include <windows.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kivtest.h"
#include "kivwinntlib.h"
#include "server_fixture.h"

namespace {

// The same value marks an untouched errno word and, as want_err, a row that expects one, so the
// plain comparison in the sweep covers both. No errno a call can store may equal it, or a written
// word would pass as untouched.
constexpr int kUnset = 0x5eed;   /* *err before each call: "left as it was" */
// As want_err this skips the errno comparison in the sweep, and show() prints it as "any", like
// kAnyRc.
constexpr int kAnyErr = -99999;  /* any errno (the result alone is checked) */
constexpr long kAnyRc = -99998;  /* any result: the call only has to return */
// VirtualProtect works on whole pages, so this has to match the page size of the machine. With a
// larger real page, closing the second half of ctx::page would close the first half too.
constexpr DWORD kPage = 4096;
// The buffer is used in halves: odd() hands out space near the start and longstr() writes from the
// middle. That leaves 32768 bytes for a long string, its terminator included.
constexpr DWORD kBigSize = 1 << 16;
// The parent creates the mapping with this size and the child maps the same number of bytes, so
// both ends and report_crash() bound their reads and writes by it.
constexpr DWORD kMarkSize = 1024;

/* ---- the child's world ---------------------------------------------------- */

struct outcome {
    // Holds either the raw result of the call, a pointer reduced by P(), or 1 or 0 for a case that
    // checks several steps itself. The row's want_rc is written in the same terms.
    long rc;
    // kUnset when the call left the word alone or when the case had no word to look at. The sweep
    // compares it with want_err.
    int err;
};

/* Everything a case may use: the PRNG, the errno word, readable buffers
 * (one ending at an unreadable page), and the objects the group owns. */
struct ctx {
    // Must never be 0: the shifts and xors in next() map 0 to 0, and every later draw would be 0.
    // The sweep replaces a zero start value with 1.
    uint32_t state = 1;
    // e() resets this before it hands out the address, and E() reads it once the call has
    // returned.
    int err = kUnset;
    char *page = nullptr; /* kPage readable bytes, then a no-access page */
    char *big = nullptr;  /* kBigSize readable bytes, zero unless a case writes */
    // Made by the sweep child before the first case and removed after the last. Rows that remove
    // objects aim at bad ids or at objects they created themselves, so these three stay valid for
    // the whole group.
    int qid = -1, semid = -1, shmid = -1;
    std::string file; /* an existing small text file */
    std::string args; /* arguments of the current call, for the mark */

    // A 32-bit xorshift step. From a nonzero state it runs through all nonzero values before
    // repeating, and the state alone fixes every later draw, which is why the mark records it.
    uint32_t next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    // Gives 0 to n - 1; n must not be 0, since the remainder would divide by zero. The sweep skips
    // an export without rows before it draws a row index for this reason.
    uint32_t below(uint32_t n) { return next() % n; }
    // Used as the err argument itself, so the word is reset immediately before each call. In a
    // case with several calls err therefore tells only about the last one that was given e(); a
    // case that needs an earlier value copies it first.
    int *e()
    {
        err = kUnset;
        return &err;
    }
    /* The ends of the range, a random negative number, or a random number
     * from floor up. */
    int edge(uint32_t floor)
    {
        // Five equally likely choices, three of them fixed ends, so that -1, INT_MIN and INT_MAX
        // turn up in every run and not once in billions of draws. None of the five yields 0.
        switch (below(5)) {
        case 0: return -1;
        case 1: return INT_MIN;
        case 2: return INT_MAX;
        // Runs from -2 down to -2147483633, so it meets neither -1 nor INT_MIN, which have choices
        // of their own, and the subtraction can't overflow.
        case 3: return -2 - (int)below(0x7ffffff0u);
        // The sum stays between floor and INT_MAX. With floor 0x100000 the draw is at most
        // 0x7fefffff, and the two add up to 0x7fffffff at most. Floor must be below 0x80000000.
        default: return (int)(floor + below(0x80000000u - floor));
        }
    }
    /* An id no object ever has: far above any table's ids. */
    int badid() { return edge(0x100000); }
    /* A size below zero or far beyond any limit. */
    int badsize() { return edge(0x1000000); }
    // Any of the 2^32 bit patterns, about half of them negative. Rows that must not hit a valid
    // value replace it after the draw.
    int anyint() { return (int)next(); }
    /* Flag words with every unknown bit a caller might set. */
    int anyflags() { return (int)(next() & ~0x800u); }
    /* A zeroed run of n bytes at an odd address inside the big buffer. */
    void *odd(size_t n)
    {
        // The offset is an odd number from 1 to 127 in a page-aligned block, so the address is
        // aligned for no type wider than a byte. Offsets repeat: two areas from one case may
        // overlap, and the second call clears the bytes they share.
        char *p = big + 1 + 2 * below(64);
        memset(p, 0, n);
        return p;
    }
    /* n characters that end at the last readable byte, with no terminator. */
    const char *unterminated(size_t n)
    {
        // Needs n of at most kPage. For n = 3000 the string starts at offset 1096 and its last
        // character is at 4095; reading one byte further touches the closed page and faults, which
        // exposes a callee that looks for the terminator without a limit.
        char *p = page + kPage - n;
        memset(p, 'Q', n);
        return p;
    }
    /* A terminated string of n characters. */
    const char *longstr(size_t n)
    {
        // The second half has 32768 bytes, so n may be at most 32767 with the terminator. The
        // largest length a row asks for is 32699. The string can't collide with areas from odd(),
        // which lie near the start of the buffer.
        char *p = big + kBigSize / 2;
        memset(p, 'Q', n);
        p[n] = 0;
        return p;
    }
    // Keeps a readable form of the arguments for the mismatch line, cut at 255 characters. The
    // mark is written before the case draws its arguments, so it carries the generator state in
    // their place.
    void note(const char *fmt, ...)
    {
        char b[256];
        va_list a;
        va_start(a, fmt);
        vsnprintf(b, sizeof b, fmt, a);
        va_end(a);
        args = b;
    }
};

/* One row: an export, an argument class, the documented result, and the
 * call. want_err kUnset means *err is left as it was (or there is none). */
struct row {
    // Compared as text with the names in groups() and in the export list, so all three spellings
    // must agree. An export may have many rows.
    const char *exp;
    // Appears in the mark, in mismatch lines and as the second column of the documentation, where
    // a changed word makes the documentation test fail.
    const char *cls;
    // kAnyRc turns the comparison off. For cases that return a pointer or a verdict this is a
    // small code that the meaning field explains.
    long want_rc;
    int want_err;
    const char *meaning; /* what want_rc stands for where the call returns a pointer */
    // A plain function pointer, so the lambdas in the table can't capture anything. All they use
    // comes in through ctx, which is what makes a case repeatable from the generator state.
    outcome (*run)(ctx &);
};

// For calls without an errno word, or with a null one: the case states the errno itself, mostly
// kUnset to match its row.
outcome O(long rc, int err) { return {rc, err}; }
/* The result, then *err as the call left it (read after the call). */
outcome E(ctx &c, long rc) { return {rc, c.err}; }
/* An errno word at an odd address; EO reads what the call left there. */
int *odd_errp(ctx &c)
{
    // The address is odd, so the value goes in with memcpy; a store through an int pointer would
    // assume an alignment the address doesn't have. The caller passes the pointer to the export
    // and then to EO().
    int *p = (int *)c.odd(4);
    int v = kUnset;
    memcpy(p, &v, 4);
    return p;
}
// The export call is written as the second argument, so it has finished before this body reads the
// word. Reading by memcpy allows for the odd address.
outcome EO(const int *p, long rc)
{
    int v;
    memcpy(&v, p, 4);
    return {rc, v};
}
/* A pointer result as a number: 0 null, 1 the buffer the caller gave, 2 the
 * failure value, 3 anything else. */
long P(const void *r, const void *buf, const void *failed = nullptr)
{
    // Null is tested first, so a null buf can't match a null result. Rows that pass null for buf
    // get 0 for null, 2 for the failure value and 3 for an address that was returned after all.
    if (!r)
        return 0;
    if (r == buf)
        return 1;
    // Callers that pass no failure value skip this test. shmat and mmap need it because they
    // report failure by a special non-null pointer.
    if (failed && r == failed)
        return 2;
    return 3;
}


/* Eight string pointers for the variable arguments of the message calls:
 * whatever a format asks for, %s and %d alike read something valid. */
const char *const kInserts[16] = {"1", "2", "3", "4", "5", "6", "7", "8",
                                  "1", "2", "3", "4", "5", "6", "7", "8"};

// The export takes a va_list, which a row can't build inside its lambda. This variadic step makes
// one from the eight inserts and ends it after the call, when the result is already saved.
int vlist_errvalput(int msgno, const void *d, int n, int type, int mode, ...)
{
    va_list a;
    va_start(a, mode);
    int r = kiv_emu_errvalput(msgno, d, n, type, mode, a);
    va_end(a);
    return r;
}
// The same bridge as vlist_errvalput() for the form that takes a text buffer first; text may be
// null, and one row passes exactly that.
int vlist_errvalput_ex(char *text, int msgno, const void *d, int n, int type, int mode, ...)
{
    va_list a;
    va_start(a, mode);
    int r = kiv_emu_errvalput_ex(text, msgno, d, n, type, mode, a);
    va_end(a);
    return r;
}
// Expands to eight separate arguments, so that each variadic message call in the table gets the
// same full list of inserts.
#define K8 kInserts[0], kInserts[1], kInserts[2], kInserts[3], kInserts[4], kInserts[5], kInserts[6], kInserts[7]

/* A process id no process has: Windows ids are multiples of four. */
int nopid(ctx &c)
{
    // The default case sets the lowest bit and picks the next one at random, so the id leaves
    // remainder 1 or 3 on division by four. A draw of 1000, for example, becomes 1001 or 1003.
    switch (c.below(4)) {
    case 0: return -1;
    case 1: return INT_MAX;
    case 2: return 0;
    default: return (int)((c.next() & 0x7ffffffcu) | 1 | (c.below(2) << 1));
    }
}

// Does nothing on purpose: the rows judge what the library calls return, and need SIGUSR1 and
// SIGALRM only to have a handler. The sweep installs it before its first case.
void sig_handler(int) {}

// clang-format off
const row kRows[] = {
    /* ---- lifecycle: no arguments to corrupt; called repeatedly ---- */
    {"kiv_emu_libinit", "again while attached", -1, kUnset, nullptr, [](ctx &) { return O(kiv_emu_libinit(), kUnset); }},
    {"kiv_emu_libsvrcheck", "attached", 0, kUnset, nullptr, [](ctx &) { return O(kiv_emu_libsvrcheck(), kUnset); }},
    {"kiv_emu_libsvrset", "any value, then the check", 1, kUnset, "rc 1: the check follows bit 0",
     [](ctx &c) { int on = c.anyint(); c.note("on=%d", on); kiv_emu_libsvrset(on);
                  // The switch is put back to 1 at once, since other rows of this group run in the
                  // same process and expect the check to answer 0.
                  int chk = kiv_emu_libsvrcheck(); kiv_emu_libsvrset(1);
                  // Only bit 0 counts: on = 6 has it clear, so the check must give -1, and on = 7
                  // has it set, so it must give 0. Either match yields rc 1.
                  return O((on & 1) ? chk == 0 : chk == -1, kUnset); }},
    {"kiv_emu_libthrwait", "repeated", kAnyRc, kUnset, nullptr, [](ctx &) { kiv_emu_libthrwait(); return O(0, kUnset); }},
    {"kiv_emu_calthrwait", "repeated", kAnyRc, kUnset, nullptr, [](ctx &) { kiv_emu_calthrwait(); return O(0, kUnset); }},
    {"kiv_emu_libterm", "detach, check, attach again", 1, kUnset, "rc 1: detached refuses; attached again, old queues answer and new ones are made and removed",
     [](ctx &c) { kiv_emu_libterm(); int off = kiv_emu_libsvrcheck(); int q = kiv_emu_msgget(c.e(), 0, 0);
                  // The library must be attached again before any further queue call. c.qid was
                  // made before the detach, so the status call that follows shows whether an old
                  // id survives detaching.
                  int on = kiv_emu_libinit(); int chk = kiv_emu_libsvrcheck();
                  int st = kiv_emu_msgctl(c.e(), c.qid, KIV_IPC_STAT, c.big), se = c.err;
                  // A fresh queue proves that creating works after the new attach. It is removed
                  // in the same case, because thousands of calls that each left a queue behind
                  // would fill the table.
                  int nq = kiv_emu_msgget(c.e(), KIV_IPC_PRIVATE, KIV_IPC_CREAT), ne = c.err;
                  int nr = kiv_emu_msgctl(c.e(), nq, KIV_IPC_RMID, nullptr);
                  // All ten values go into the note, since the verdict returned is a single 0 or 1
                  // and would not tell which step went wrong.
                  c.note("term: check %d msgget %d; init %d check %d; old queue stat %d errno %d; new queue %d errno %d rmid %d errno %d",
                         off, q, on, chk, st, se, nq, ne, nr, c.err);
                  // The detached msgget must fail, while the attach, check, status, create and
                  // remove must succeed. The errno values are noted but take no part in the
                  // verdict.
                  return O(off == -1 && q == -1 && on == 0 && chk == 0 && st == 0 && nq >= 0 && nr == 0, kUnset); }},

    /* ---- diagnostics: every number, any size and mode; never fails ---- */
    {"kiv_emu_erroutput", "any number", 0, kUnset, nullptr,
     [](ctx &c) { int n = c.below(2) ? c.anyint() : 9900 + (int)c.below(30); c.note("msgno=%d", n);
                  // Half of the numbers come from 9900 to 9929, a range that draws over all ints
                  // would practically never hit. The other half can be any int.
                  return O(kiv_emu_erroutput(n, K8), kUnset); }},
    {"kiv_emu_errdump", "null data, any size", 0, kUnset, nullptr,
     [](ctx &c) { int n = c.badsize(); c.note("size=%d", n); return O(kiv_emu_errdump(9903, nullptr, n, K8), kUnset); }},
    {"kiv_emu_errdump", "odd data, size within it", 0, kUnset, nullptr,
     [](ctx &c) { int n = (int)c.below(4096); return O(kiv_emu_errdump(9910, c.odd(n), n, K8), kUnset); }},
    {"kiv_emu_errvalput", "any number, type, mode; null data", 0, kUnset, nullptr,
     [](ctx &c) { int n = c.anyint(), t = c.anyint(), m = c.anyint(), s = c.badsize();
                  c.note("msgno=%d type=%d mode=%d size=%d", n, t, m, s);
                  // Type and mode are arbitrary bit patterns and the size is negative or huge, but
                  // with null data there are no bytes the size could describe.
                  return O(vlist_errvalput(n, nullptr, s, t, m, K8), kUnset); }},
    {"kiv_emu_errvalput_ex", "null text, any number, type, mode", 0, kUnset, nullptr,
     [](ctx &c) { int n = c.below(2) ? c.anyint() : 9903, t = c.anyint(), m = c.anyint();
                  c.note("msgno=%d type=%d mode=%d", n, t, m);
                  return O(vlist_errvalput_ex(nullptr, n, nullptr, c.badsize(), t, m, K8), kUnset); }},
    {"kiv_emu_errvalput_ex", "odd text buffer", 0, kUnset, nullptr,
     [](ctx &c) { return O(vlist_errvalput_ex((char *)c.odd(1024), 9903, nullptr, 0, 0, 0, K8), kUnset); }},
    {"kiv_emu_msgmodeset", "any mode", 0, kUnset, nullptr,
     [](ctx &c) { int m = c.anyint(); c.note("mode=%d", m); int r = kiv_emu_msgmodeset(m); kiv_emu_msgmodeset(4);
                  // The result is that of the first call, with the random mode. Mode 4 is what the
                  // sweep sets at its start, and setting it again keeps the random one from
                  // reaching the group's other rows.
                  return O(r, kUnset); }},

    /* ---- locks: errno values as results ---- */
    {"kiv_emu_mutex_init", "null record", KIV_EFAULT, kUnset, nullptr, [](ctx &) { return O(kiv_emu_mutex_init(nullptr, nullptr, nullptr), kUnset); }},
    {"kiv_emu_mutex_destroy", "null record", KIV_EINVAL, kUnset, nullptr, [](ctx &) { return O(kiv_emu_mutex_destroy(nullptr), kUnset); }},
    {"kiv_emu_mutex_lock", "null record", KIV_EINVAL, kUnset, nullptr, [](ctx &) { return O(kiv_emu_mutex_lock(nullptr), kUnset); }},
    {"kiv_emu_mutex_trylock", "null record", KIV_EINVAL, kUnset, nullptr, [](ctx &) { return O(kiv_emu_mutex_trylock(nullptr), kUnset); }},
    {"kiv_emu_mutex_unlock", "null record", KIV_EINVAL, kUnset, nullptr, [](ctx &) { return O(kiv_emu_mutex_unlock(nullptr), kUnset); }},
    {"kiv_emu_rwlock_init", "null record", KIV_EFAULT, kUnset, nullptr, [](ctx &) { return O(kiv_emu_rwlock_init(nullptr, nullptr, nullptr), kUnset); }},
    {"kiv_emu_rwlock_destroy", "null record", KIV_EINVAL, kUnset, nullptr, [](ctx &) { return O(kiv_emu_rwlock_destroy(nullptr), kUnset); }},
    {"kiv_emu_rw_rdlock", "null record", KIV_EINVAL, kUnset, nullptr, [](ctx &) { return O(kiv_emu_rw_rdlock(nullptr), kUnset); }},
    {"kiv_emu_rw_wrlock", "null record", KIV_EINVAL, kUnset, nullptr, [](ctx &) { return O(kiv_emu_rw_wrlock(nullptr), kUnset); }},
    {"kiv_emu_rw_tryrdlock", "null record", KIV_EINVAL, kUnset, nullptr, [](ctx &) { return O(kiv_emu_rw_tryrdlock(nullptr), kUnset); }},
    {"kiv_emu_rw_trywrlock", "null record", KIV_EINVAL, kUnset, nullptr, [](ctx &) { return O(kiv_emu_rw_trywrlock(nullptr), kUnset); }},
    {"kiv_emu_rw_unlock", "null record", KIV_EINVAL, kUnset, nullptr, [](ctx &) { return O(kiv_emu_rw_unlock(nullptr), kUnset); }},
    {"kiv_emu_mutex_lock", "odd record: init, lock, unlock, destroy", 0, kUnset, "rc 0: each step 0",
     [](ctx &c) { kiv_mutex_t *m = (kiv_mutex_t *)c.odd(sizeof(kiv_mutex_t));
                  // Initialisers run from left to right, so the order really is init, lock,
                  // unlock, destroy on the same record, which lies at an odd address.
                  int a = kiv_emu_mutex_init(m, nullptr, nullptr), b = kiv_emu_mutex_lock(m),
                      d = kiv_emu_mutex_unlock(m), f = kiv_emu_mutex_destroy(m);
                  // The OR of the four results is 0 only when each one is 0. The note keeps them
                  // apart for the mismatch line.
                  c.note("init=%d lock=%d unlock=%d destroy=%d", a, b, d, f); return O(a | b | d | f, kUnset); }},
    {"kiv_emu_mutex_trylock", "record of random words: trylock, unlock, destroy", 0, kUnset, "rc 0: each step 0",
     [](ctx &c) { kiv_mutex_t m; m.creator_pid = (uint32_t)nopid(c); m.creator_tid = c.next(); m.stamp_low = c.next();
                  // The pid in the record comes from nopid(), so the random creator can't be a
                  // running process, and owner_slot may be any int, negative or far out of range.
                  m.stamp_high = c.next(); m.owner_slot = c.anyint(); c.note("pid=%u slot=%d", m.creator_pid, m.owner_slot);
                  // Unlock runs only if trylock got the lock; otherwise its error is carried on in
                  // b. Destroy runs either way, so a failed case leaves no more behind than a good
                  // one.
                  int a = kiv_emu_mutex_trylock(&m), b = a ? a : kiv_emu_mutex_unlock(&m), d = kiv_emu_mutex_destroy(&m);
                  return O(a | b | d, kUnset); }},
    {"kiv_emu_mutex_unlock", "record of random words", KIV_EINVAL, kUnset, nullptr,
     [](ctx &c) { kiv_mutex_t m; m.creator_pid = (uint32_t)nopid(c); m.creator_tid = c.next(); m.stamp_low = c.next();
                  // The record has the same shape as in the trylock case, but nobody locked it, so
                  // unlock must refuse it with KIV_EINVAL and not trust the owner_slot it finds.
                  m.stamp_high = c.next(); m.owner_slot = c.anyint();
                  c.note("pid=%u slot=%d", m.creator_pid, m.owner_slot); return O(kiv_emu_mutex_unlock(&m), kUnset); }},
    {"kiv_emu_rw_unlock", "initialised, never locked", KIV_EINVAL, kUnset, nullptr,
     [](ctx &c) { kiv_rwlock_t *m = (kiv_rwlock_t *)c.odd(sizeof(kiv_rwlock_t)); kiv_emu_rwlock_init(m, nullptr, nullptr);
                  // The result of unlock is saved first and the lock is destroyed afterwards, so
                  // each call ends with the record it initialised given up again.
                  int r = kiv_emu_rw_unlock(m); kiv_emu_rwlock_destroy(m); return O(r, kUnset); }},

    /* ---- message queues ---- */
    {"kiv_emu_msgget", "null err, bad key with unknown flags", kAnyRc, kUnset, nullptr,
     [](ctx &c) { int key = c.badid(), fl = c.anyflags() & ~KIV_IPC_CREAT; c.note("key=%d flag=%x", key, fl);
                  // The flags still allow an id to come back, which is why the row accepts any
                  // result. An id that does come back is removed at once, so that repeated calls
                  // don't use up the queue table.
                  int id = kiv_emu_msgget(nullptr, key, fl); if (id >= 0) kiv_emu_msgctl(nullptr, id, KIV_IPC_RMID, nullptr);
                  return O(id >= 0 ? 0 : id, kUnset); }},
    {"kiv_emu_msgget", "absent key, no create", -1, KIV_ENOENT, nullptr,
     [](ctx &c) { int key = c.badid(); if (key == 0) key = 1; c.note("key=%d", key);
                  // Random flags would contain the create and allocate bits in many draws; both
                  // are cleared so the call can only look the key up, and KIV_ENOENT is the one
                  // right answer.
                  return E(c, kiv_emu_msgget(c.e(), key, c.anyflags() & ~(KIV_IPC_CREAT | KIV_IPC_ALLOC))); }},
    {"kiv_emu_msgctl", "bad id", -1, KIV_EINVAL, nullptr,
     [](ctx &c) { int id = c.badid(), cmd = c.below(2) ? KIV_IPC_STAT : KIV_IPC_RMID; c.note("id=%d cmd=%d", id, cmd);
                  return E(c, kiv_emu_msgctl(c.e(), id, cmd, c.big)); }},
    {"kiv_emu_msgctl", "unknown command", -1, KIV_EINVAL, nullptr,
     [](ctx &c) { int cmd = c.anyint(); if (cmd == KIV_IPC_STAT || cmd == KIV_IPC_RMID) cmd = 99; c.note("cmd=%d", cmd);
                  // A draw that happens to be one of the two real commands becomes 99. Without
                  // that, a stray KIV_IPC_RMID would remove c.qid and spoil the rows that use it
                  // afterwards.
                  return E(c, kiv_emu_msgctl(c.e(), c.qid, cmd, c.big)); }},
    {"kiv_emu_msgctl", "IPC_STAT, null buffer", -1, KIV_EFAULT, nullptr,
     [](ctx &c) { return E(c, kiv_emu_msgctl(c.e(), c.qid, KIV_IPC_STAT, nullptr)); }},
    {"kiv_emu_msgctl", "IPC_STAT, odd buffer", 0, kUnset, nullptr,
     [](ctx &c) { return E(c, kiv_emu_msgctl(c.e(), c.qid, KIV_IPC_STAT, c.odd(sizeof(kiv_msqid_ds)))); }},
    {"kiv_emu_msgctl", "odd err, bad id", -1, KIV_EINVAL, nullptr,
     [](ctx &c) { int *p = odd_errp(c); return EO(p, kiv_emu_msgctl(p, c.badid(), KIV_IPC_STAT, c.big)); }},
    {"kiv_emu_msgctl", "null err, bad id", -1, kUnset, nullptr,
     [](ctx &c) { return O(kiv_emu_msgctl(nullptr, c.badid(), KIV_IPC_STAT, c.big), kUnset); }},
    {"kiv_emu_msgsnd", "null buffer", -1, KIV_EINVAL, nullptr,
     [](ctx &c) { return E(c, kiv_emu_msgsnd(c.e(), c.qid, nullptr, (int)c.below(64), KIV_IPC_NOWAIT)); }},
    {"kiv_emu_msgsnd", "bad size", -1, KIV_EINVAL, nullptr,
     [](ctx &c) { int n = c.badsize(); c.note("size=%d", n); *(int32_t *)c.big = 1;
                  // The buffer starts with the valid type 1, so the size is the only thing wrong
                  // with the call and KIV_EINVAL can't have come from the type.
                  return E(c, kiv_emu_msgsnd(c.e(), c.qid, c.big, n, KIV_IPC_NOWAIT)); }},
    {"kiv_emu_msgsnd", "bad id", -1, KIV_EINVAL, nullptr,
     [](ctx &c) { int id = c.badid(); c.note("id=%d", id); *(int32_t *)c.big = 1;
                  // Type and size are valid here and the id alone is bad. KIV_IPC_NOWAIT makes
                  // sure the call can't wait if the id should name a queue.
                  return E(c, kiv_emu_msgsnd(c.e(), id, c.big, 4, KIV_IPC_NOWAIT)); }},
    {"kiv_emu_msgsnd", "type 0 or negative: taken as any type, received back", 1, kUnset, "rc 1: sent and received",
     [](ctx &c) { int32_t t = c.below(2) ? 0 : -1 - (int32_t)c.below(0x7fffffff); c.note("type=%d", t);
                  // A message is a 4-byte type followed by the text, and the size counts the text
                  // alone: size 4 sends the bytes at offsets 4 to 7.
                  memcpy(c.big, &t, 4); int s = kiv_emu_msgsnd(c.e(), c.qid, c.big, 4, KIV_IPC_NOWAIT);
                  // Taking the message back in the same case leaves the queue empty, which the
                  // receive rows with "empty queue" in their class depend on. Type 0 asks for
                  // whatever comes first.
                  int n = kiv_emu_msgrcv(c.e(), c.qid, c.big + 64, 16, 0, KIV_IPC_NOWAIT);
                  return E(c, s == 0 && n == 4); }},
    {"kiv_emu_msgsnd", "odd buffer, unknown flags, then received", 1, kUnset, "rc 1: sent and received back intact",
     [](ctx &c) { char *b = (char *)c.odd(64); int32_t t = 1 + (int32_t)c.below(1000); memcpy(b, &t, 4); memcpy(b + 4, "hostile", 7);
                  // KIV_IPC_NOWAIT is forced into the random flags, so a full queue gives an error
                  // and not a wait that would last until the parent ends the child.
                  int fl = c.anyflags() | KIV_IPC_NOWAIT; c.note("type=%d flag=%x", t, fl);
                  int s = kiv_emu_msgsnd(c.e(), c.qid, b, 7, fl);
                  // The second odd() call may clear part of b, which does no harm because the
                  // message has been sent by then. The expected type is still in t and the text is
                  // a literal.
                  char *r = (char *)c.odd(64) + 64; int n = kiv_emu_msgrcv(c.e(), c.qid, r, 16, 0, KIV_IPC_NOWAIT);
                  // r is at an odd address, so the type is copied out before it is compared.
                  int32_t rt; memcpy(&rt, r, 4);
                  // Seven bytes were sent without a terminator, so the text is compared by length.
                  // The errno that E() reads belongs to the receive.
                  return E(c, s == 0 && n == 7 && rt == t && memcmp(r + 4, "hostile", 7) == 0); }},
    {"kiv_emu_msgrcv", "null buffer", -1, KIV_EINVAL, nullptr,
     [](ctx &c) { return E(c, kiv_emu_msgrcv(c.e(), c.qid, nullptr, (int)c.below(64), c.anyint(), KIV_IPC_NOWAIT)); }},
    {"kiv_emu_msgrcv", "negative size, empty queue", -1, KIV_EINVAL, nullptr,
     [](ctx &c) { int n = -1 - (int)c.below(0x7fffffff); c.note("size=%d", n);
                  // Nothing waits in the queue, so KIV_EINVAL shows that the size is checked
                  // before the queue is searched; a search first would have ended in KIV_ENOMSG.
                  // The negsize child covers a queue that holds a message.
                  return E(c, kiv_emu_msgrcv(c.e(), c.qid, c.big, n, 0, KIV_IPC_NOWAIT)); }},
    {"kiv_emu_msgrcv", "bad id", -1, KIV_EINVAL, nullptr,
     [](ctx &c) { int id = c.badid(); c.note("id=%d", id); return E(c, kiv_emu_msgrcv(c.e(), id, c.big, 16, 0, KIV_IPC_NOWAIT)); }},
    {"kiv_emu_msgrcv", "empty queue, any type, huge size, unknown flags", -1, KIV_ENOMSG, nullptr,
     [](ctx &c) { int t = c.anyint(), fl = c.anyflags() | KIV_IPC_NOWAIT; c.note("type=%d flag=%x", t, fl);
                  // The rows that send successfully also take their message back, so the queue is
                  // empty here whatever ran before. With the forced KIV_IPC_NOWAIT the call has to
                  // answer KIV_ENOMSG, and INT_MAX as size must not matter.
                  return E(c, kiv_emu_msgrcv(c.e(), c.qid, c.big, INT_MAX, t, fl)); }},
    {"kiv_emu_msgrcv", "null err, empty queue", -1, kUnset, nullptr,
     [](ctx &c) { return O(kiv_emu_msgrcv(nullptr, c.qid, c.big, 16, 0, KIV_IPC_NOWAIT), kUnset); }},

    /* ---- semaphores ---- */
    {"kiv_emu_semget", "bad count with create", -1, KIV_EINVAL, nullptr,
     [](ctx &c) { int n = c.below(2) ? c.badsize() : 0; c.note("nsems=%d", n);
                  // A count of 0 is drawn in half of the calls, because badsize() never gives 0
                  // and that is the nearest wrong value to a valid count.
                  return E(c, kiv_emu_semget(c.e(), KIV_IPC_PRIVATE, n, KIV_IPC_CREAT)); }},
    {"kiv_emu_semget", "absent key, no create", -1, KIV_ENOENT, nullptr,
     [](ctx &c) { int key = c.badid(); if (key == 0) key = 1; c.note("key=%d", key);
                  // Create and allocate are cleared for the same reason as in the msgget row: a
                  // random flag word must not make the set whose absence is being tested.
                  return E(c, kiv_emu_semget(c.e(), key, 1, c.anyflags() & ~(KIV_IPC_CREAT | KIV_IPC_ALLOC))); }},
    {"kiv_emu_semget", "null err, bad key", -1, kUnset, nullptr,
     [](ctx &c) { int key = c.badid(); if (key == 0) key = 1; return O(kiv_emu_semget(nullptr, key, 1, 0), kUnset); }},
    {"kiv_emu_semctl", "bad id", -1, KIV_EINVAL, nullptr,
     [](ctx &c) { int id = c.badid(); c.note("id=%d", id); return E(c, kiv_emu_semctl(c.e(), id, 0, KIV_GETVAL)); }},
    {"kiv_emu_semctl", "odd err, bad id", -1, KIV_EINVAL, nullptr,
     [](ctx &c) { int *p = odd_errp(c); return EO(p, kiv_emu_semctl(p, c.badid(), 0, KIV_GETVAL)); }},
    {"kiv_emu_semctl", "bad number", -1, KIV_EINVAL, nullptr,
     [](ctx &c) { int n = c.below(2) ? c.badid() : 1; c.note("semnum=%d", n); return E(c, kiv_emu_semctl(c.e(), c.semid, n, KIV_GETVAL)); }},
    {"kiv_emu_semctl", "unknown command", -1, KIV_EINVAL, nullptr,
     [](ctx &c) { int cmd = c.anyint(); if ((unsigned)cmd <= 12) cmd = KIV_GETALL; c.note("cmd=%d", cmd);
                  // Draws from 0 to 12 become KIV_GETALL, which must be refused like an unknown
                  // command. Negative draws turn into large unsigned numbers in that test and are
                  // used as they are.
                  return E(c, kiv_emu_semctl(c.e(), c.semid, 0, cmd, c.big)); }},
    {"kiv_emu_semctl", "IPC_STAT, null buffer", -1, KIV_EFAULT, nullptr,
     [](ctx &c) { return E(c, kiv_emu_semctl(c.e(), c.semid, 0, KIV_IPC_STAT, (void *)nullptr)); }},
    {"kiv_emu_semctl", "IPC_STAT, odd buffer", 0, kUnset, nullptr,
     [](ctx &c) { return E(c, kiv_emu_semctl(c.e(), c.semid, 0, KIV_IPC_STAT, c.odd(sizeof(kiv_semid_ds)))); }},
    {"kiv_emu_semctl", "SETVAL negative", -1, KIV_EINVAL, nullptr,
     [](ctx &c) { int v = -1 - (int)c.below(0x7fffffff); c.note("val=%d", v); return E(c, kiv_emu_semctl(c.e(), c.semid, 0, KIV_SETVAL, v)); }},
    {"kiv_emu_semctl", "SETVAL above the maximum", -1, KIV_ERANGE, nullptr,
     [](ctx &c) { int v = 0x10000 + (int)c.below(0x7ffe0000); c.note("val=%d", v); return E(c, kiv_emu_semctl(c.e(), c.semid, 0, KIV_SETVAL, v)); }},
    {"kiv_emu_semop", "null record", -1, KIV_EFAULT, nullptr,
     [](ctx &c) { return E(c, kiv_emu_semop(c.e(), c.semid, nullptr, 1)); }},
    {"kiv_emu_semop", "null err, null record", -1, kUnset, nullptr,
     [](ctx &c) { return O(kiv_emu_semop(nullptr, c.semid, nullptr, 1), kUnset); }},
    {"kiv_emu_semop", "nsops not 1", -1, KIV_EINVAL, nullptr,
     [](ctx &c) { kiv_sembuf *b = (kiv_sembuf *)c.odd(sizeof(kiv_sembuf)); b->sem_op = 1; b->sem_flg = KIV_IPC_NOWAIT;
                  // The record itself is valid, an up on semaphore 0, so a call that wrongly went
                  // ahead would raise the value and show up in the row that expects a down on zero
                  // to fail.
                  int n = c.below(2) ? c.badsize() : 0; c.note("nsops=%d", n); return E(c, kiv_emu_semop(c.e(), c.semid, b, n)); }},
    {"kiv_emu_semop", "bad id", -1, KIV_EINVAL, nullptr,
     [](ctx &c) { kiv_sembuf b = {0, 1, KIV_IPC_NOWAIT}; int id = c.badid(); c.note("id=%d", id); return E(c, kiv_emu_semop(c.e(), id, &b, 1)); }},
    {"kiv_emu_semop", "bad number", -1, KIV_EINVAL, nullptr,
     [](ctx &c) { kiv_sembuf b = {(int16_t)(c.below(2) ? -1 - (int)c.below(32767) : 1 + (int)c.below(32766)), 1, KIV_IPC_NOWAIT};
                  // The set has one semaphore, so 0 is its only valid number. The draws cover
                  // -32767 to -1 and 1 to 32766, all within the 16-bit field.
                  c.note("num=%d", b.sem_num); return E(c, kiv_emu_semop(c.e(), c.semid, &b, 1)); }},
    {"kiv_emu_semop", "operation 0 or below -1", -1, KIV_EINVAL, nullptr,
     [](ctx &c) { kiv_sembuf b = {0, (int16_t)(c.below(2) ? 0 : -2 - (int)c.below(32766)), KIV_IPC_NOWAIT};
                  // Of the 16-bit operations only 1 and -1 are accepted. The draws are 0 and
                  // -32767 to -2; positive values above 1 are not part of this class.
                  c.note("op=%d", b.sem_op); return E(c, kiv_emu_semop(c.e(), c.semid, &b, 1)); }},
    {"kiv_emu_semop", "odd record, unknown flags: up then down (success clears *err)", 1, 0, "rc 1: both 0",
     [](ctx &c) { kiv_sembuf *b = (kiv_sembuf *)c.odd(sizeof(kiv_sembuf)); int16_t fl = (int16_t)((c.next() & ~0x1000u) | KIV_IPC_NOWAIT);
                  // The flag is a signed 16-bit field. Going through uint16_t first prints 0x8800
                  // as 8800 and not as ffff8800.
                  c.note("flag=%x", (unsigned)(uint16_t)fl);
                  // The up comes first so that the down finds a value of 1 and can't fail for lack
                  // of one. Together they bring the semaphore back to 0, the value the "down on
                  // zero" row starts from.
                  b->sem_op = 1; b->sem_flg = fl; int up = kiv_emu_semop(c.e(), c.semid, b, 1);
                  b->sem_op = -1; int down = kiv_emu_semop(c.e(), c.semid, b, 1);
                  // The row wants errno 0 and not kUnset: a successful semop writes 0 to the word,
                  // unlike the other exports swept here, whose success leaves it alone.
                  return E(c, up == 0 && down == 0); }},
    {"kiv_emu_semop", "down on zero with IPC_NOWAIT", -1, KIV_EAGAIN, nullptr,
     [](ctx &c) { kiv_sembuf b = {0, -1, KIV_IPC_NOWAIT}; return E(c, kiv_emu_semop(c.e(), c.semid, &b, 1)); }},

    /* ---- shared memory ---- */
    {"kiv_emu_shmget", "size zero or negative with create", -1, KIV_EINVAL, nullptr,
     [](ctx &c) { int n = c.below(2) ? -(int)c.below(0x7fffffff) : c.below(2) ? -1 : INT_MIN; c.note("size=%d", n);
                  // Half of the draws lie between 0 and -2147483646; the rest are split between -1
                  // and INT_MIN, which the random part would rarely or never reach.
                  return E(c, kiv_emu_shmget(c.e(), KIV_IPC_PRIVATE, n, KIV_IPC_CREAT)); }},
    {"kiv_emu_shmget", "huge size with create: made if the system grants it, then removed", 1, kUnset, "rc 1: an id, or -1 with KIV_EINVAL",
     [](ctx &c) { int n = 0x1000000 + (int)c.below(0x7effffff); c.note("size=%d", n);
                  // Sizes run from 0x1000000 (16 MiB) to 0x7ffffffe, just under 2 GiB. Whether
                  // such a segment can be made depends on the machine, so both outcomes have to
                  // count as right.
                  int id = kiv_emu_shmget(c.e(), KIV_IPC_PRIVATE, n, KIV_IPC_CREAT);
                  // If an id came back, removing it must succeed and leave the errno word alone;
                  // if not, the word must hold KIV_EINVAL. The segment goes at once, so the memory
                  // of one call isn't held during the next.
                  bool ok = id >= 0 ? kiv_emu_shmctl(c.e(), id, KIV_IPC_RMID, nullptr) == 0 && c.err == kUnset : c.err == KIV_EINVAL;
                  return O(ok, kUnset); }},
    {"kiv_emu_shmget", "absent key, no create", -1, KIV_ENOENT, nullptr,
     [](ctx &c) { int key = c.badid(); if (key == 0) key = 1; c.note("key=%d", key);
                  // The size is a valid one, so the missing key is the only reason left for the
                  // call to fail.
                  return E(c, kiv_emu_shmget(c.e(), key, 4096, c.anyflags() & ~(KIV_IPC_CREAT | KIV_IPC_ALLOC))); }},
    {"kiv_emu_shmctl", "bad id", -1, KIV_EINVAL, nullptr,
     [](ctx &c) { int id = c.badid(); c.note("id=%d", id); return E(c, kiv_emu_shmctl(c.e(), id, KIV_IPC_STAT, (kiv_shmid_ds *)c.big)); }},
    {"kiv_emu_shmctl", "odd err, bad id", -1, KIV_EINVAL, nullptr,
     [](ctx &c) { int *p = odd_errp(c); return EO(p, kiv_emu_shmctl(p, c.badid(), KIV_IPC_STAT, (kiv_shmid_ds *)c.big)); }},
    {"kiv_emu_shmctl", "unknown command", -1, KIV_EINVAL, nullptr,
     [](ctx &c) { int cmd = c.anyint(); if (cmd == KIV_IPC_STAT || cmd == KIV_IPC_RMID) cmd = 99; c.note("cmd=%d", cmd);
                  // The two real commands are replaced by 99; KIV_IPC_RMID with c.shmid would take
                  // the segment away from the attach rows.
                  return E(c, kiv_emu_shmctl(c.e(), c.shmid, cmd, (kiv_shmid_ds *)c.big)); }},
    {"kiv_emu_shmctl", "IPC_STAT, null buffer", -1, KIV_EFAULT, nullptr,
     [](ctx &c) { return E(c, kiv_emu_shmctl(c.e(), c.shmid, KIV_IPC_STAT, nullptr)); }},
    {"kiv_emu_shmctl", "IPC_STAT, odd buffer", 0, kUnset, nullptr,
     [](ctx &c) { return E(c, kiv_emu_shmctl(c.e(), c.shmid, KIV_IPC_STAT, (kiv_shmid_ds *)c.odd(sizeof(kiv_shmid_ds)))); }},
    {"kiv_emu_shmat", "bad id", 2, KIV_EINVAL, "rc 2: KIV_SHM_FAILED",
     [](ctx &c) { int id = c.badid(); c.note("id=%d", id); return E(c, P(kiv_emu_shmat(c.e(), id, nullptr, c.anyint()), nullptr, KIV_SHM_FAILED)); }},
    {"kiv_emu_shmat", "address in use (odd, inside the big buffer)", 2, KIV_EINVAL, "rc 2: KIV_SHM_FAILED",
     [](ctx &c) { void *a = c.odd(1); return E(c, P(kiv_emu_shmat(c.e(), c.shmid, a, c.anyint()), nullptr, KIV_SHM_FAILED)); }},
    {"kiv_emu_shmat", "any flags, then detached", 1, kUnset, "rc 1: attached and detached",
     [](ctx &c) { int fl = c.anyint(); c.note("flag=%x", fl); void *a = kiv_emu_shmat(c.e(), c.shmid, nullptr, fl);
                  // A failed attach gives -1 without calling shmdt, and the errno word then still
                  // holds what shmat left. Detaching in the same case keeps views from piling up
                  // over thousands of calls.
                  int d = a == KIV_SHM_FAILED ? -1 : kiv_emu_shmdt(c.e(), a); return E(c, d == 0); }},
    {"kiv_emu_shmdt", "null address", -1, KIV_EINVAL, nullptr,
     [](ctx &c) { return E(c, kiv_emu_shmdt(c.e(), nullptr)); }},
    {"kiv_emu_shmdt", "address not attached", -1, KIV_EINVAL, nullptr,
     [](ctx &c) { const void *a = c.below(2) ? c.odd(1) : (const void *)(uintptr_t)c.next(); c.note("addr=%p", a);
                  // Half of the addresses are mapped memory that is no attached segment, the other
                  // half are random 32-bit values that may not be mapped at all. The call has to
                  // refuse both without reading through them.
                  return E(c, kiv_emu_shmdt(c.e(), a)); }},
    {"kiv_emu_shmdt", "null err, null address", -1, kUnset, nullptr,
     [](ctx &) { return O(kiv_emu_shmdt(nullptr, nullptr), kUnset); }},

    /* ---- signal sets and masks ---- */
    {"kiv_emu_sigaddset", "null set", -1, KIV_EFAULT, nullptr, [](ctx &c) { return E(c, kiv_emu_sigaddset(c.e(), nullptr, KIV_SIGINT)); }},
    {"kiv_emu_sigdelset", "null set", -1, KIV_EFAULT, nullptr, [](ctx &c) { return E(c, kiv_emu_sigdelset(c.e(), nullptr, KIV_SIGINT)); }},
    {"kiv_emu_sigemptyset", "null set", -1, KIV_EFAULT, nullptr, [](ctx &c) { return E(c, kiv_emu_sigemptyset(c.e(), nullptr)); }},
    {"kiv_emu_sigfillset", "null set", -1, KIV_EFAULT, nullptr, [](ctx &c) { return E(c, kiv_emu_sigfillset(c.e(), nullptr)); }},
    {"kiv_emu_sigaddset", "unknown signal", -1, KIV_EINVAL, nullptr,
     [](ctx &c) { int s = c.anyint(); if (s == 1 || s == 2 || s == 14 || s == 15 || s == 16 || s == 18 || s == 24) s = 0; c.note("signo=%d", s);
                  // The signal numbers that the test excludes are valid ones, and a draw of any of
                  // them becomes 0, which must be refused as well. The set is a zeroed 16-byte
                  // area at an odd address.
                  return E(c, kiv_emu_sigaddset(c.e(), (kiv_sigset_t *)c.odd(16), s)); }},
    {"kiv_emu_sigdelset", "unknown signal", -1, KIV_EINVAL, nullptr,
     [](ctx &c) { int s = c.anyint(); if (s == 1 || s == 2 || s == 14 || s == 15 || s == 16 || s == 18 || s == 24) s = 0; c.note("signo=%d", s);
                  // The same list of valid numbers as in the sigaddset row. A signal newly
                  // supported by the library has to be added to each of these lists, or a rare
                  // draw will report a mismatch.
                  return E(c, kiv_emu_sigdelset(c.e(), (kiv_sigset_t *)c.odd(16), s)); }},
    {"kiv_emu_sigfillset", "odd set", 0, kUnset, nullptr, [](ctx &c) { return E(c, kiv_emu_sigfillset(c.e(), (kiv_sigset_t *)c.odd(16))); }},
    {"kiv_emu_sigemptyset", "null err, null set", -1, kUnset, nullptr, [](ctx &) { return O(kiv_emu_sigemptyset(nullptr, nullptr), kUnset); }},
    {"kiv_emu_sigprocmask", "unknown how", -1, KIV_EINVAL, nullptr,
     [](ctx &c) { int how = c.anyint(); if (how >= 1 && how <= 3) how = 0; c.note("how=%d", how);
                  // The values 1 to 3 are the valid ways and are replaced by 0. The set is not
                  // null on purpose: with a null set any value of how is accepted, as the next row
                  // checks.
                  return E(c, kiv_emu_sigprocmask(c.e(), how, (kiv_sigset_t *)c.odd(16), (kiv_sigset_t *)c.odd(16))); }},
    {"kiv_emu_sigprocmask", "null set, any how", 0, kUnset, nullptr,
     [](ctx &c) { int how = c.anyint(); c.note("how=%d", how); return E(c, kiv_emu_sigprocmask(c.e(), how, nullptr, c.below(2) ? nullptr : (kiv_sigset_t *)c.odd(16))); }},
    {"kiv_emu_sigprocmask", "odd set of random words, unblocked again", 0, kUnset, nullptr,
     [](ctx &c) { kiv_sigset_t *s = (kiv_sigset_t *)c.odd(16); for (uint32_t &w : s->words) w = c.next();
                  // The words are random, so bits of unknown signals are set too, and the call has
                  // to succeed in spite of them.
                  int a = kiv_emu_sigprocmask(c.e(), KIV_SIG_BLOCK, s, nullptr);
                  // The mask belongs to the whole child, so it is emptied again here. Otherwise a
                  // random mask could keep SIGUSR1 blocked in later cases that rely on its
                  // delivery.
                  kiv_sigset_t none = {}; int b = kiv_emu_sigprocmask(c.e(), KIV_SIG_SETMASK, &none, nullptr);
                  return E(c, a | b); }},
    {"kiv_emu_sigsuspend", "with SIGUSR1 pending; null, odd, unknown-bit masks", -1, KIV_EINTR, nullptr,
     [](ctx &c) { kiv_emu_kill(nullptr, (int)GetCurrentProcessId(), KIV_SIGUSR1);
                  // The signal was raised by the line before, ahead of the wait. A null mask is
                  // one of the variants, taken in half of the calls.
                  kiv_sigset_t *m = nullptr;
                  if (c.below(2)) { m = (kiv_sigset_t *)c.odd(16); for (uint32_t &w : m->words) w = c.next();
                                     // SIGUSR1 is taken out of the random mask because it is the
                                     // signal that has to end the wait. With its bit set nothing
                                     // in this case would wake the call, and the child would sit
                                     // there until its time ran out.
                                     kiv_emu_sigdelset(nullptr, m, KIV_SIGUSR1); }
                  c.note("mask=%p", (void *)m); return E(c, kiv_emu_sigsuspend(c.e(), m)); }},

    /* ---- signal delivery ---- */
    {"kiv_emu_kill", "no such process", -1, KIV_ESRCH, nullptr,
     [](ctx &c) { int p = nopid(c); int s = c.below(2) ? 0 : KIV_SIGUSR1; c.note("pid=%d sig=%d", p, s); return E(c, kiv_emu_kill(c.e(), p, s)); }},
    {"kiv_emu_kill", "own process, unknown signal", -1, KIV_EINVAL, nullptr,
     [](ctx &c) { int s = c.anyint(); if (s == 0 || s == 1 || s == 2 || s == 14 || s == 15 || s == 16 || s == 18 || s == 24) s = -1; c.note("sig=%d", s);
                  // Unlike in the set calls, 0 is excluded as well and the substitute is -1: for
                  // kill, signal 0 is a valid request that only asks whether the process exists.
                  return E(c, kiv_emu_kill(c.e(), (int)GetCurrentProcessId(), s)); }},
    {"kiv_emu_kill", "odd err, no such process", -1, KIV_ESRCH, nullptr,
     [](ctx &c) { int *p = odd_errp(c); return EO(p, kiv_emu_kill(p, nopid(c), KIV_SIGINT)); }},
    {"kiv_emu_kill", "null err, no such process", -1, kUnset, nullptr,
     [](ctx &c) { return O(kiv_emu_kill(nullptr, nopid(c), KIV_SIGTERM), kUnset); }},
    {"kiv_emu_sigsend", "unknown id type", -1, KIV_EINVAL, nullptr,
     [](ctx &c) { int t = c.anyint(); if (t == KIV_P_PID) t = 0; c.note("idtype=%d", t);
                  // The target is the caller's own process and the signal is valid, so KIV_EINVAL
                  // can only be about the id type.
                  return E(c, kiv_emu_sigsend(c.e(), t, (int)GetCurrentProcessId(), KIV_SIGUSR1)); }},
    {"kiv_emu_sigsend", "no such process", -1, KIV_ESRCH, nullptr,
     [](ctx &c) { int p = nopid(c); c.note("pid=%d", p); return E(c, kiv_emu_sigsend(c.e(), KIV_P_PID, p, KIV_SIGHUP)); }},
    {"kiv_emu_sigaction", "unknown signal", -1, KIV_EINVAL, nullptr,
     [](ctx &c) { int s = c.anyint(); if (s == 1 || s == 2 || s == 14 || s == 15 || s == 16 || s == 18 || s == 24) s = 0; c.note("sig=%d", s);
                  // The record is valid and all zero; the signal number alone is wrong. Valid
                  // numbers have been replaced by 0 beforehand.
                  kiv_sigaction_t a = {}; return E(c, kiv_emu_sigaction(c.e(), s, &a, nullptr)); }},
    {"kiv_emu_sigaction", "null act and oact", 0, kUnset, nullptr,
     [](ctx &c) { return E(c, kiv_emu_sigaction(c.e(), KIV_SIGUSR1, nullptr, nullptr)); }},
    {"kiv_emu_sigaction", "odd records, unknown flag bits", 0, kUnset, nullptr,
     [](ctx &c) { kiv_sigaction_t *a = (kiv_sigaction_t *)c.odd(sizeof(kiv_sigaction_t)); a->sa_flags = c.next(); a->sa_handler = sig_handler;
                  for (uint32_t &w : a->sa_mask.words) w = c.next();
                  return E(c, kiv_emu_sigaction(c.e(), KIV_SIGUSR1, a, (kiv_sigaction_t *)c.odd(sizeof(kiv_sigaction_t)))); }},
    {"kiv_emu_setitimer", "unknown timer", -1, KIV_EINVAL, nullptr,
     [](ctx &c) { int w = c.anyint(); if (w == KIV_ITIMER_REAL) w = 0; c.note("which=%d", w); kiv_itimerval v = {};
                  // A zeroed value would merely disarm the timer, so even a call that wrongly
                  // accepted the timer number would leave nothing running.
                  return E(c, kiv_emu_setitimer(c.e(), w, &v, nullptr)); }},
    {"kiv_emu_setitimer", "null value", -1, KIV_EFAULT, nullptr,
     [](ctx &c) { return E(c, kiv_emu_setitimer(c.e(), KIV_ITIMER_REAL, nullptr, (kiv_itimerval *)c.odd(16))); }},
    {"kiv_emu_setitimer", "a million microseconds or more", -1, KIV_EINVAL, nullptr,
     [](ctx &c) { kiv_itimerval *v = (kiv_itimerval *)c.odd(16); v->it_value.tv_sec = 1000000;
                  // The microseconds start at the first invalid value, 1000000, and stay below
                  // INT_MAX. The seconds field is set to 1000000, more than eleven days, so a
                  // timer accepted by mistake could not fire during the sweep.
                  v->it_value.tv_usec = 1000000 + (int32_t)c.below(0x7f000000);
                  c.note("usec=%d", v->it_value.tv_usec); return E(c, kiv_emu_setitimer(c.e(), KIV_ITIMER_REAL, v, nullptr)); }},
    {"kiv_emu_setitimer", "odd records, disarm", 0, kUnset, nullptr,
     [](ctx &c) { kiv_itimerval *v = (kiv_itimerval *)c.odd(16); return E(c, kiv_emu_setitimer(c.e(), KIV_ITIMER_REAL, v, (kiv_itimerval *)c.odd(16))); }},

    /* ---- processes ---- */
    {"kiv_emu_wait", "no children; null, odd status", -1, KIV_ECHILD, nullptr,
     [](ctx &c) { return E(c, kiv_emu_wait(c.e(), c.below(2) ? nullptr : (int *)c.odd(4))); }},
    {"kiv_emu_waitpid", "pid 0 or below -1 (a process group)", -1, KIV_EINVAL, nullptr,
     [](ctx &c) { int p = c.anyint(); if (p > 0) p = -p; if (p == -1) p = 0; c.note("pid=%d", p); return E(c, kiv_emu_waitpid(c.e(), p, (int *)c.odd(4), KIV_WNOHANG)); }},
    {"kiv_emu_waitpid", "pid above 0, no child of the caller", -1, KIV_ECHILD, nullptr,
     [](ctx &c) { int p = c.anyint() & 0x7fffffff; if (p == 0) p = 1; c.note("pid=%d", p); return E(c, kiv_emu_waitpid(c.e(), p, (int *)c.odd(4), c.below(2) ? 0 : KIV_WNOHANG)); }},
    {"kiv_emu_waitpid", "options other than 0, WNOHANG, WNOHANG with WNOWAIT", -1, KIV_EINVAL, nullptr,
     [](ctx &c) { int o = c.anyint(); if (o == 0 || o == KIV_WNOHANG || o == (KIV_WNOHANG | KIV_WNOWAIT)) o |= 1; c.note("options=%x", o); return E(c, kiv_emu_waitpid(c.e(), -1, nullptr, o)); }},
    {"kiv_emu_waitpid", "no children; null, odd status", -1, KIV_ECHILD, nullptr,
     [](ctx &c) { return E(c, kiv_emu_waitpid(c.e(), -1, c.below(2) ? nullptr : (int *)c.odd(4), KIV_WNOHANG | (c.below(2) ? KIV_WNOWAIT : 0))); }},
    {"kiv_emu_execl", "null path", -1, KIV_EFAULT, nullptr,
     [](ctx &c) { return E(c, kiv_emu_execl(c.e(), nullptr, "x", (char *)nullptr)); }},
    {"kiv_emu_execl", "path longer than the request's field", -1, KIV_EINVAL, nullptr,
     [](ctx &c) { size_t n = 2048 + c.below(20000); c.note("len=%u", (unsigned)n); const char *p = c.longstr(n);
                  // Lengths start at 2048, the first that no longer fits. The later row with
                  // lengths up to 2047 covers the other side of this limit and expects KIV_ENOENT
                  // in place of KIV_EINVAL.
                  return E(c, kiv_emu_execl(c.e(), p, p, (char *)nullptr)); }},
    {"kiv_emu_execl", "over-long argument", -1, KIV_EINVAL, nullptr,
     [](ctx &c) { size_t n = 32000 + c.below(700); c.note("len=%u", (unsigned)n);
                  // The path is short and names no file, so KIV_EINVAL shows that the argument's
                  // length of 32000 to 32699 is refused before the missing program is noticed.
                  return E(c, kiv_emu_execl(c.e(), "C:\\nowhere\\none.exe", c.longstr(n), (char *)nullptr)); }},
    {"kiv_emu_execl", "path of MAX_PATH characters or more that fits the request", -1, KIV_ENOENT, nullptr,
     [](ctx &c) { size_t n = MAX_PATH + c.below(2048 - MAX_PATH); c.note("len=%u", (unsigned)n); const char *p = c.longstr(n);
                  // Lengths run from 260 to 2047: too long for a program's path but within the
                  // request. The answer has to be that there is no such program, and the longpath
                  // child repeats this with chosen lengths.
                  return E(c, kiv_emu_execl(c.e(), p, "none", (char *)nullptr)); }},
    {"kiv_emu_execl", "unterminated path at an unreadable page", -1, KIV_EINVAL, nullptr,
     [](ctx &c) { size_t n = 2048 + c.below(2048); c.note("len=%u", (unsigned)n);
                  // At least 2048 characters are readable before the closed page, so a callee that
                  // stops at its own limit finds the path too long and never reaches the page.
                  return E(c, kiv_emu_execl(c.e(), c.unterminated(n), "none", (char *)nullptr)); }},
    {"kiv_emu_execle", "null path", -1, KIV_EFAULT, nullptr,
     [](ctx &c) { const char *env[] = {"A=1", nullptr}; return E(c, kiv_emu_execle(c.e(), nullptr, "x", (char *)nullptr, env)); }},
    {"kiv_emu_execle", "over-long environment", -1, KIV_EINVAL, nullptr,
     [](ctx &c) { size_t n = 32000 + c.below(700); c.note("len=%u", (unsigned)n); const char *env[] = {c.longstr(n), nullptr};
                  // The environment array follows the null that ends the argument list. Its single
                  // entry of 32000 characters or more is what makes the request too large.
                  return E(c, kiv_emu_execle(c.e(), "C:\\nowhere\\none.exe", "none", (char *)nullptr, env)); }},
    {"kiv_emu_getppid", "null err", kAnyRc, kUnset, nullptr, [](ctx &) { return O(kiv_emu_getppid(nullptr), kUnset); }},
    {"kiv_emu_getppid", "odd err", kAnyRc, kAnyErr, nullptr, [](ctx &c) { return O(kiv_emu_getppid((int *)c.odd(4)), kAnyErr); }},
    {"kiv_emu_sigprocstop", "no such client", -4, kUnset, "rc -4: refused",
     [](ctx &c) { int p = c.below(2) ? nopid(c) : -(int)c.below(0x7fffffff); c.note("value=%d", p); return O(kiv_emu_sigprocstop(p), kUnset); }},

    /* ---- keys ---- */
    {"kiv_emu_ftok", "null path", -1, KIV_EINVAL, nullptr, [](ctx &c) { return E(c, kiv_emu_ftok(c.e(), nullptr, c.anyint())); }},
    {"kiv_emu_ftok", "unterminated path at an unreadable page", -1, KIV_ENOENT, nullptr,
     [](ctx &c) { size_t n = MAX_PATH + 1 + c.below(3000); c.note("len=%u", (unsigned)n); return E(c, kiv_emu_ftok(c.e(), c.unterminated(n), c.anyint())); }},
    {"kiv_emu_ftok", "over-long path", -1, KIV_ENOENT, nullptr,
     [](ctx &c) { size_t n = 257 + c.below(30000); c.note("len=%u", (unsigned)n); return E(c, kiv_emu_ftok(c.e(), c.longstr(n), c.anyint())); }},
    {"kiv_emu_ftok", "odd err, path that does not exist", -1, KIV_ENOENT, nullptr,
     [](ctx &c) { int *p = odd_errp(c); return EO(p, kiv_emu_ftok(p, "C:\\nowhere\\none", c.anyint())); }},
    {"kiv_emu_ftokdelete", "null path", -1, KIV_ENOENT, nullptr, [](ctx &c) { return E(c, kiv_emu_ftokdelete(c.e(), nullptr)); }},
    {"kiv_emu_ftokdelete", "unterminated path at an unreadable page", -1, KIV_ENOENT, nullptr,
     [](ctx &c) { size_t n = 257 + c.below(3000); c.note("len=%u", (unsigned)n); return E(c, kiv_emu_ftokdelete(c.e(), c.unterminated(n))); }},
    {"kiv_emu_ftokdelete", "path never registered", 0, KIV_ENOENT, nullptr,
     [](ctx &c) { size_t n = 1 + c.below(200); return E(c, kiv_emu_ftokdelete(c.e(), c.longstr(n))); }},

    /* ---- time ---- */
    {"kiv_emu_tzset", "repeated", kAnyRc, kUnset, nullptr, [](ctx &) { kiv_emu_tzset(); return O(0, kUnset); }},
    {"kiv_emu_ctime_r", "null clock", 0, kUnset, "rc 0: null", [](ctx &c) { return O(P(kiv_emu_ctime_r(nullptr, c.big), c.big), kUnset); }},
    {"kiv_emu_ctime_r", "null buffer", 0, kUnset, "rc 0: null",
     [](ctx &c) { kiv_time_t t = c.anyint(); return O(P(kiv_emu_ctime_r(&t, nullptr), nullptr), kUnset); }},
    {"kiv_emu_ctime_r", "any time, odd clock and buffer", 1, kUnset, "rc 1: buf, 24 characters and a newline",
     [](ctx &c) { kiv_time_t *t = (kiv_time_t *)c.odd(4); int32_t v = c.below(3) ? c.anyint() : c.below(2) ? INT_MIN : INT_MAX;
                  // Two thirds of the times are random; the rest are split between INT_MIN and
                  // INT_MAX. Filling the buffer with 'x' makes leftovers visible: if the
                  // terminator were missing, strlen would run on past 25.
                  memcpy(t, &v, 4); c.note("t=%d", v); char *b = (char *)c.odd(32) + 5; memset(b, 'x', 27);
                  // 24 characters and the newline make 25, so the newline must be at index 24. A
                  // wrong pointer or text gives 3, which doesn't match the row's 1.
                  char *r = kiv_emu_ctime_r(t, b); return O(P(r, b) == 1 && strlen(b) == 25 && b[24] == '\n' ? 1 : 3, kUnset); }},
    {"kiv_emu_localtime_r", "null clock", 0, kUnset, "rc 0: null", [](ctx &c) { return O(P(kiv_emu_localtime_r(nullptr, (kiv_tm *)c.big), c.big), kUnset); }},
    {"kiv_emu_localtime_r", "null result", 0, kUnset, "rc 0: null",
     [](ctx &c) { kiv_time_t t = c.anyint(); return O(P(kiv_emu_localtime_r(&t, nullptr), nullptr), kUnset); }},
    {"kiv_emu_localtime_r", "any time, odd records", 1, kUnset, "rc 1: result, every field in range",
     [](ctx &c) { kiv_time_t *t = (kiv_time_t *)c.odd(4); int32_t v = c.below(3) ? c.anyint() : c.below(2) ? INT_MIN : INT_MAX;
                  memcpy(t, &v, 4); c.note("t=%d", v); kiv_tm *r = (kiv_tm *)((char *)c.odd(64) + 8);
                  // The record lies at an odd address, so it is copied into an aligned kiv_tm
                  // before its fields are read.
                  kiv_tm *x = kiv_emu_localtime_r(t, r); kiv_tm m; memcpy(&m, r, sizeof m);
                  // Ranges are checked and not exact values, since the correct date depends on the
                  // time zone of the machine. They hold for negative times too, which make up half
                  // of the random draws.
                  bool ok = x == r && m.tm_sec >= 0 && m.tm_sec < 60 && m.tm_min >= 0 && m.tm_min < 60 && m.tm_hour >= 0 &&
                            m.tm_hour < 24 && m.tm_mday >= 1 && m.tm_mday <= 31 && m.tm_mon >= 0 && m.tm_mon < 12 &&
                            m.tm_wday >= 0 && m.tm_wday < 7 && m.tm_yday >= 0 && m.tm_yday < 366;
                  return O(ok ? 1 : 3, kUnset); }},
    {"kiv_emu_gettimeofday", "null record", -1, kUnset, nullptr, [](ctx &) { return O(kiv_emu_gettimeofday(nullptr), kUnset); }},
    {"kiv_emu_gettimeofday", "odd record", 0, kUnset, nullptr, [](ctx &c) { return O(kiv_emu_gettimeofday((kiv_timeval *)c.odd(8)), kUnset); }},

    /* ---- system information ---- */
    {"kiv_emu_sysinfo", "unknown command", -1, kUnset, nullptr,
     [](ctx &c) { int cmd = c.anyint(); if (cmd == 1 || cmd == 2 || cmd == 4 || cmd == 6) cmd = 0; c.note("cmd=%d", cmd);
                  // 1, 2, 4 and 6 are the valid commands, which the rows below use; a draw of one
                  // of them becomes 0. Buffer and count are fine, so the command is the only
                  // fault.
                  return O(kiv_emu_sysinfo(cmd, c.big, 256), kUnset); }},
    {"kiv_emu_sysinfo", "null buffer, any count", -1, kUnset, nullptr,
     [](ctx &c) { static const int cmds[] = {1, 2, 4, 6}; int cmd = cmds[c.below(4)]; long n = c.below(2) ? c.anyint() : 256;
                  // The count is 256 in half of the calls, a size that would do for a real buffer,
                  // so the refusal can't depend on the count being odd.
                  c.note("cmd=%d count=%ld", cmd, n); return O(kiv_emu_sysinfo(cmd, nullptr, n), kUnset); }},
    {"kiv_emu_sysinfo", "count zero or negative", -1, kUnset, nullptr,
     [](ctx &c) { static const int cmds[] = {1, 2, 4, 6}; int cmd = cmds[c.below(4)]; long n = -(long)c.below(0x7fffffff);
                  // The count runs from 0 down to -2147483646. Zero is included because it leaves
                  // no room even for a terminator.
                  c.note("cmd=%d count=%ld", cmd, n); return O(kiv_emu_sysinfo(cmd, (char *)c.odd(64), n), kUnset); }},
    {"kiv_emu_sysinfo", "odd buffer, room", 0, kUnset, nullptr,
     [](ctx &c) { static const int cmds[] = {1, 2, 4, 6}; int cmd = cmds[c.below(4)]; c.note("cmd=%d", cmd);
                  return O(kiv_emu_sysinfo(cmd, (char *)c.odd(256), 256), kUnset); }},

    /* ---- name services (no network lookups: null and over-long only) ---- */
    {"kiv_emu_gethostbyname", "null name", 0, kUnset, "rc 0: null", [](ctx &c) { return O(P(kiv_emu_gethostbyname(nullptr, c.big), c.big), kUnset); }},
    {"kiv_emu_gethostbyname", "null buffer", 0, kUnset, "rc 0: null", [](ctx &) { return O(P(kiv_emu_gethostbyname("localhost", nullptr), nullptr), kUnset); }},
    {"kiv_emu_gethostbyname", "over-long name", 0, kUnset, "rc 0: null",
     [](ctx &c) { size_t n = 1000 + c.below(20000); c.note("len=%u", (unsigned)n); return O(P(kiv_emu_gethostbyname(c.longstr(n), c.big), c.big), kUnset); }},
    {"kiv_emu_gethostbyname", "unterminated name at an unreadable page", 0, kUnset, "rc 0: null",
     [](ctx &c) { size_t n = 256 + c.below(3000); c.note("len=%u", (unsigned)n); return O(P(kiv_emu_gethostbyname(c.unterminated(n), c.big), c.big), kUnset); }},
    {"kiv_emu_getservbyname", "null name", 0, kUnset, "rc 0: null", [](ctx &c) { return O(P(kiv_emu_getservbyname(nullptr, "tcp", c.big), c.big), kUnset); }},
    {"kiv_emu_getservbyname", "null buffer", 0, kUnset, "rc 0: null", [](ctx &) { return O(P(kiv_emu_getservbyname("ftp", "tcp", nullptr), nullptr), kUnset); }},
    {"kiv_emu_getservbyname", "unknown or over-long name and protocol", 0, kUnset, "rc 0: null",
     [](ctx &c) { size_t n = 1 + c.below(5000); c.note("len=%u", (unsigned)n); const char *s = c.longstr(n);
                  // The name is 1 to 5000 letters Q, which no services table lists; the protocol
                  // is the same text or null.
                  return O(P(kiv_emu_getservbyname(s, c.below(2) ? s : nullptr, c.big), c.big), kUnset); }},
    {"kiv_emu_getpwnam", "null name", 0, kUnset, "rc 0: null", [](ctx &c) { return O(P(kiv_emu_getpwnam(nullptr, c.big), c.big), kUnset); }},
    {"kiv_emu_getpwnam", "null buffer", 0, kUnset, "rc 0: null", [](ctx &) { return O(P(kiv_emu_getpwnam("root", nullptr), nullptr), kUnset); }},
    {"kiv_emu_getpwnam", "long name, odd buffer with room", 1, kUnset, "rc 1: buf",
     [](ctx &c) { size_t n = c.below(20000); c.note("len=%u", (unsigned)n); char *b = c.big + 1 + 2 * c.below(8);
                  // The name sits in the second half of the big buffer and the result starts
                  // within its first 16 bytes, so nearly 32 KiB lie between them for the answer to
                  // a name of up to 19999 characters.
                  return O(P(kiv_emu_getpwnam(c.longstr(n), b), b), kUnset); }},
    {"kiv_emu_getgrnam", "null name", 0, kUnset, "rc 0: null", [](ctx &c) { return O(P(kiv_emu_getgrnam(nullptr, c.big), c.big), kUnset); }},
    {"kiv_emu_getgrnam", "null buffer", 0, kUnset, "rc 0: null", [](ctx &) { return O(P(kiv_emu_getgrnam("users", nullptr), nullptr), kUnset); }},
    {"kiv_emu_getgrnam", "long name, odd buffer with room", 1, kUnset, "rc 1: buf",
     [](ctx &c) { size_t n = c.below(20000); c.note("len=%u", (unsigned)n); char *b = c.big + 1 + 2 * c.below(8);
                  // Laid out like the getpwnam row. A name length of 0 can be drawn too, and the
                  // empty name must also give back buf.
                  return O(P(kiv_emu_getgrnam(c.longstr(n), b), b), kUnset); }},
    {"kiv_emu_getgrgid", "null buffer", 0, kUnset, "rc 0: null", [](ctx &c) { return O(P(kiv_emu_getgrgid(c.anyint(), nullptr), nullptr), kUnset); }},
    {"kiv_emu_getgrgid", "any id, odd buffer", 1, kUnset, "rc 1: buf, named KIVG",
     [](ctx &c) { char *b = c.big + 1 + 2 * c.below(8); kiv_group *g = kiv_emu_getgrgid(c.anyint(), b);
                  // The group name is the same for every id, so it can be compared exactly. The
                  // name is read only after P() has confirmed that the result is buf.
                  return O(P(g, b) == 1 && strcmp(g->gr_name, "KIVG") == 0 ? 1 : 3, kUnset); }},

    /* ---- files ---- */
    {"kiv_emu_fopen", "null path", 0, kUnset, "rc 0: null", [](ctx &) { return O(P(kiv_emu_fopen(nullptr, "r"), nullptr), kUnset); }},
    {"kiv_emu_fopen", "null mode", 0, kUnset, "rc 0: null", [](ctx &c) { return O(P(kiv_emu_fopen(c.file.c_str(), nullptr), nullptr), kUnset); }},
    {"kiv_emu_fopen", "unknown mode", 0, kUnset, "rc 0: null",
     [](ctx &c) { static const char *const m[] = {"w", "rw", "r+", "a", "", "rb"}; int k = c.below(6); c.note("mode=%s", m[k]);
                  // The file exists, so the mode is the only reason to refuse. Close relatives
                  // such as "rb" and "r+" and the empty string are in the list because only an
                  // exact "r" is accepted.
                  return O(P(kiv_emu_fopen(c.file.c_str(), m[k]), nullptr), kUnset); }},
    {"kiv_emu_fopen", "over-long path", 0, kUnset, "rc 0: null",
     [](ctx &c) { size_t n = 300 + c.below(30000); c.note("len=%u", (unsigned)n); return O(P(kiv_emu_fopen(c.longstr(n), "r"), nullptr), kUnset); }},
    {"kiv_emu_fopen", "unterminated path at an unreadable page", 0, kUnset, "rc 0: null",
     [](ctx &c) { size_t n = MAX_PATH + 1 + c.below(3000); c.note("len=%u", (unsigned)n); return O(P(kiv_emu_fopen(c.unterminated(n), "r"), nullptr), kUnset); }},
    {"kiv_emu_fclose", "null stream", -1, kUnset, nullptr, [](ctx &) { return O(kiv_emu_fclose(nullptr), kUnset); }},
    {"kiv_emu_fgets", "null buffer", 0, kUnset, "rc 0: null",
     [](ctx &c) { void *f = kiv_emu_fopen(c.file.c_str(), "r"); char *r = kiv_emu_fgets(nullptr, 64, f); kiv_emu_fclose(f);
                  // The stream is opened and closed within the case, so that thousands of calls
                  // don't run out of file handles. The result of fgets is saved before the close.
                  return O(P(r, nullptr), kUnset); }},
    {"kiv_emu_fgets", "size zero or negative", 0, kUnset, "rc 0: null",
     [](ctx &c) { int n = -(int)c.below(0x7fffffff); c.note("n=%d", n); void *f = kiv_emu_fopen(c.file.c_str(), "r");
                  // For a size of 0 or less there isn't even room for the terminator, so the call
                  // must return null and not touch the buffer.
                  char *r = kiv_emu_fgets(c.big, n, f); kiv_emu_fclose(f); return O(P(r, c.big), kUnset); }},
    {"kiv_emu_fgets", "null stream", 0, kUnset, "rc 0: null", [](ctx &c) { return O(P(kiv_emu_fgets(c.big, 64, nullptr), c.big), kUnset); }},
    {"kiv_emu_fgets", "odd buffer, huge size", 1, kUnset, "rc 1: buf, the first line",
     [](ctx &c) { void *f = kiv_emu_fopen(c.file.c_str(), "r"); char *b = (char *)c.odd(64); char *r = kiv_emu_fgets(b, INT_MAX, f);
                  // The file has "\r\n" after its first line, yet the line must come back ending
                  // in a plain "\n". INT_MAX as size must not keep the call from stopping at the
                  // line's end.
                  kiv_emu_fclose(f); return O(P(r, b) == 1 && strcmp(b, "line one\n") == 0 ? 1 : 3, kUnset); }},
    {"kiv_emu_access", "null path", -1, KIV_ENOENT, nullptr, [](ctx &c) { return E(c, kiv_emu_access(c.e(), nullptr, c.anyint())); }},
    {"kiv_emu_access", "null err, null path", -1, kUnset, nullptr, [](ctx &) { return O(kiv_emu_access(nullptr, nullptr, KIV_F_OK), kUnset); }},
    {"kiv_emu_access", "over-long path", -1, KIV_ENOENT, nullptr,
     [](ctx &c) { size_t n = 300 + c.below(30000); c.note("len=%u", (unsigned)n); return E(c, kiv_emu_access(c.e(), c.longstr(n), KIV_F_OK)); }},
    {"kiv_emu_access", "unterminated path at an unreadable page", -1, KIV_ENOENT, nullptr,
     [](ctx &c) { size_t n = MAX_PATH + 1 + c.below(3000); c.note("len=%u", (unsigned)n); return E(c, kiv_emu_access(c.e(), c.unterminated(n), KIV_F_OK)); }},
    {"kiv_emu_access", "unknown mode bits on an existing file", 0, kUnset, nullptr,
     [](ctx &c) { int m = c.anyint() & ~(KIV_W_OK | KIV_X_OK); c.note("mode=%x", m); return E(c, kiv_emu_access(c.e(), c.file.c_str(), m)); }},
    {"kiv_emu_mmap", "null stream", 2, KIV_EBADF, "rc 2: KIV_MAP_FAILED",
     [](ctx &c) { return E(c, P(kiv_emu_mmap(c.e(), nullptr, 16, c.anyint(), c.anyint(), nullptr, 0), nullptr, KIV_MAP_FAILED)); }},
    {"kiv_emu_mmap", "null err, null stream", 2, kUnset, "rc 2: KIV_MAP_FAILED",
     [](ctx &c) { return O(P(kiv_emu_mmap(nullptr, nullptr, 16, c.anyint(), c.anyint(), nullptr, 0), nullptr, KIV_MAP_FAILED), kUnset); }},
    {"kiv_emu_mmap", "negative offset", 2, KIV_EBADF, "rc 2: KIV_MAP_FAILED",
     [](ctx &c) { long off = -1 - (long)c.below(0x7fffffff); c.note("off=%ld", off); void *f = kiv_emu_fopen(c.file.c_str(), "r");
                  // The stream is closed before the result is judged, on success as on failure, so
                  // each call gives its handle back.
                  void *m = kiv_emu_mmap(c.e(), nullptr, 16, 0, 0, f, off); kiv_emu_fclose(f);
                  // Only reached with a mapping if the export wrongly accepts the offset.
                  // Unmapping keeps one such answer from using up address space over the remaining
                  // calls.
                  if (m != KIV_MAP_FAILED)
                      kiv_emu_munmap(m);
                  return E(c, P(m, nullptr, KIV_MAP_FAILED)); }},
    {"kiv_emu_mmap", "huge length", 2, KIV_ENOMEM, "rc 2: KIV_MAP_FAILED",
     [](ctx &c) { size_t n = 0x80000000u + c.below(0x7fffffff); c.note("len=%u", (unsigned)n); void *f = kiv_emu_fopen(c.file.c_str(), "r");
                  // The length is between 0x80000000 and 0xfffffffe, far more than the small file
                  // holds, and as a signed 32-bit number it would be negative.
                  void *m = kiv_emu_mmap(c.e(), nullptr, n, 0, 0, f, 0); kiv_emu_fclose(f);
                  if (m != KIV_MAP_FAILED)
                      kiv_emu_munmap(m);
                  // Nothing between mmap and this line touches the errno word: fclose and munmap
                  // take none, so E() reads what mmap left.
                  return E(c, P(m, nullptr, KIV_MAP_FAILED)); }},
    {"kiv_emu_munmap", "null address", 0, kUnset, nullptr, [](ctx &) { return O(kiv_emu_munmap(nullptr), kUnset); }},
    {"kiv_emu_munmap", "the failure value", -1, kUnset, nullptr, [](ctx &) { return O(kiv_emu_munmap(KIV_MAP_FAILED), kUnset); }},
};
// clang-format on

/* The groups, one child each: a crash names its group as well as its call. */
struct group {
    // Passed to the child as argv[0] and printed in its closing line, where the parent looks for
    // it. Two groups with the same name would both run the first one's exports' successor, so
    // names must differ.
    const char *name;
    // Swept in this order, with the generator running on from one export to the next. Reordering
    // them changes the arguments a given seed produces.
    std::vector<const char *> exports;
};
// The list is built once and returned by reference, so the sweep can take a group's position by
// subtracting addresses. That position goes into the start value of the generator: a group
// inserted in the middle changes the sequence of those after it. libterm has a group to itself
// because it detaches the whole process.
const std::vector<group> &groups()
{
    static const std::vector<group> g = {
        {"lifecycle", {"kiv_emu_libinit", "kiv_emu_libsvrcheck", "kiv_emu_libsvrset", "kiv_emu_libthrwait", "kiv_emu_calthrwait"}},
        {"detach", {"kiv_emu_libterm"}},
        {"diagnostics", {"kiv_emu_erroutput", "kiv_emu_errdump", "kiv_emu_errvalput", "kiv_emu_errvalput_ex", "kiv_emu_msgmodeset"}},
        {"locks", {"kiv_emu_mutex_init", "kiv_emu_mutex_destroy", "kiv_emu_mutex_lock", "kiv_emu_mutex_trylock", "kiv_emu_mutex_unlock",
                   "kiv_emu_rwlock_init", "kiv_emu_rwlock_destroy", "kiv_emu_rw_rdlock", "kiv_emu_rw_wrlock", "kiv_emu_rw_tryrdlock",
                   "kiv_emu_rw_trywrlock", "kiv_emu_rw_unlock"}},
        {"queues", {"kiv_emu_msgget", "kiv_emu_msgctl", "kiv_emu_msgsnd", "kiv_emu_msgrcv"}},
        {"semaphores", {"kiv_emu_semget", "kiv_emu_semctl", "kiv_emu_semop"}},
        {"segments", {"kiv_emu_shmget", "kiv_emu_shmctl", "kiv_emu_shmat", "kiv_emu_shmdt"}},
        {"signals", {"kiv_emu_sigaddset", "kiv_emu_sigdelset", "kiv_emu_sigemptyset", "kiv_emu_sigfillset", "kiv_emu_sigprocmask",
                     "kiv_emu_sigsuspend", "kiv_emu_kill", "kiv_emu_sigsend", "kiv_emu_sigaction", "kiv_emu_setitimer"}},
        {"processes", {"kiv_emu_wait", "kiv_emu_waitpid", "kiv_emu_execl", "kiv_emu_execle", "kiv_emu_getppid", "kiv_emu_sigprocstop"}},
        {"keys", {"kiv_emu_ftok", "kiv_emu_ftokdelete"}},
        {"time", {"kiv_emu_tzset", "kiv_emu_ctime_r", "kiv_emu_localtime_r", "kiv_emu_gettimeofday", "kiv_emu_sysinfo"}},
        {"names", {"kiv_emu_gethostbyname", "kiv_emu_getservbyname", "kiv_emu_getpwnam", "kiv_emu_getgrnam", "kiv_emu_getgrgid"}},
        {"files", {"kiv_emu_fopen", "kiv_emu_fclose", "kiv_emu_fgets", "kiv_emu_access", "kiv_emu_mmap", "kiv_emu_munmap"}},
    };
    return g;
}

std::string show(long v, const char *none)
{
    // Tested for results and errno values alike, so a row with either constant reads "any" in the
    // documentation and in mismatch lines.
    if (v == kAnyRc || v == kAnyErr)
        return "any";
    // The caller chooses the word: "unchanged" for an errno, "-" for a result. Other values are
    // printed as plain numbers, so errno values appear in the documentation as numbers, not names.
    if (v == kUnset)
        return none;
    return std::to_string(v);
}

/* ---- the child ------------------------------------------------------------ */

char *g_mark;

// Runs in the crashed child as its last act. It adds the exception to the mark, which lives in a
// mapping the parent holds and so outlasts the process, and ends the child with a code the parent
// can't take for a normal result.
LONG WINAPI report_crash(EXCEPTION_POINTERS *ep)
{
    /* The mark already names the call; the code and address go after it. */
    char tail[192];
    /* An address alone says little once the loader has moved a module: name
     * the module it lies in and the offset there, for addr2line. */
    HMODULE mod = nullptr;
    // The question mark remains when the address lies in no module, for instance after a jump
    // through a bad pointer. mod is then null and the printed offset is the address itself.
    char path[MAX_PATH] = "?";
    // With the first flag the second argument is taken as an address inside the module and not as
    // a name. The other flag leaves the module's reference count alone, so there is nothing to
    // release.
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCSTR>(ep->ExceptionRecord->ExceptionAddress), &mod))
        GetModuleFileNameA(mod, path, sizeof path);
    // Cuts the directory off, so the short tail buffer isn't filled by a long path.
    const char *base = strrchr(path, '\\');
    snprintf(tail, sizeof tail, " | exception %08lx at %p (%s+0x%llx)", ep->ExceptionRecord->ExceptionCode,
             ep->ExceptionRecord->ExceptionAddress, base ? base + 1 : path,
             (unsigned long long)((const char *)ep->ExceptionRecord->ExceptionAddress - (const char *)mod));
    // The length is bounded, since the mark may have been overwritten by the very call that
    // crashed and need not have a terminator.
    size_t n = strnlen(g_mark, kMarkSize);
    // The strict comparison leaves a byte for the terminator: with 1000 characters in the mark, a
    // tail of 23 fits and one of 24 is dropped whole. The name of the call is worth more than a
    // cut-off tail.
    if (n + strlen(tail) < kMarkSize)
        memcpy(g_mark + n, tail, strlen(tail) + 1);
    // Ends the process without running the detach code of its DLLs, which could hang or crash
    // again in this state. 0xC0DE is neither 0 nor 1, so the parent counts a crash.
    TerminateProcess(GetCurrentProcess(), 0xC0DE);
    return EXCEPTION_EXECUTE_HANDLER;
}

/* argv: group, seed, calls per export, mark mapping, an existing text file. */
KIV_CHILD(sweep)
{
    // argv[0] is the group here, not a program name. The codes 2 to 6 in this function each stand
    // for one failed set-up step; the parent treats any code other than 0 and 1 as a crash.
    if (argc < 5)
        return 2;
    // Keeps Windows from showing an error box for a fault. With nobody to close the box, the child
    // would stay until its time bound and be reported as hung and not as crashed.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    HANDLE mm = OpenFileMappingA(FILE_MAP_WRITE, FALSE, argv[3]);
    // The view is never unmapped here; it has to stay usable until the process ends, because the
    // exception filter writes to it.
    g_mark = mm ? static_cast<char *>(MapViewOfFile(mm, FILE_MAP_WRITE, 0, 0, kMarkSize)) : nullptr;
    if (!g_mark)
        return 3;
    // Set only after the mark is mapped, because report_crash() uses g_mark without testing it.
    SetUnhandledExceptionFilter(report_crash);

    const group *grp = nullptr;
    for (const group &g : groups())
        if (strcmp(g.name, argv[0]) == 0)
            grp = &g;
    // Without a server the calls would all fail in the same way and bury the cause under
    // mismatches, so the child stops here with a line that names it.
    if (!grp || kiv_emu_libsvrcheck() != 0) {
        printf("no group %s or no server (check %d)\n", argv[0], kiv_emu_libsvrcheck());
        return 4;
    }

    ctx c;
    // The multiplier is odd, so different 32-bit seeds give different products, and the group's
    // position plus one is mixed in so that groups don't share a sequence. Seed 1 gives 2654435760
    // for the first group and 2654435763 for the second.
    c.state = (uint32_t)strtoul(argv[1], nullptr, 10) * 2654435761u ^ (uint32_t)(grp - &groups()[0] + 1);
    // The two mixed values can cancel out, and next() can't leave 0.
    if (c.state == 0)
        c.state = 1;
    // Text that isn't a number gives 0, and the child then makes no hostile calls but still
    // creates and removes its objects.
    long calls = strtol(argv[2], nullptr, 10);
    c.file = argv[4];
    // Two pages in one block, so that the closed page is certain to follow the readable one
    // directly. Two separate allocations would not guarantee that.
    c.page = static_cast<char *>(VirtualAlloc(nullptr, 2 * kPage, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    c.big = static_cast<char *>(VirtualAlloc(nullptr, kBigSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    DWORD old;
    // The test for null comes first, so VirtualProtect is never given an address computed from a
    // failed allocation.
    if (!c.page || !c.big || !VirtualProtect(c.page + kPage, kPage, PAGE_NOACCESS, &old))
        return 5;
    kiv_emu_msgmodeset(4);
    kiv_sigaction_t act = {};
    act.sa_handler = sig_handler;
    // The handlers must be in place before the first case, since the signal rows send SIGUSR1 to
    // this very process.
    kiv_emu_sigaction(nullptr, KIV_SIGUSR1, &act, nullptr);
    kiv_emu_sigaction(nullptr, KIV_SIGALRM, &act, nullptr);

    /* The objects the cases aim at; this child made them and removes them. */
    c.qid = kiv_emu_msgget(nullptr, KIV_IPC_PRIVATE, KIV_IPC_CREAT);
    // One semaphore, so number 0 is the only valid one; the semctl and semop rows with a bad
    // number rely on this.
    c.semid = kiv_emu_semget(nullptr, KIV_IPC_PRIVATE, 1, KIV_IPC_CREAT);
    c.shmid = kiv_emu_shmget(nullptr, KIV_IPC_PRIVATE, 4096, KIV_IPC_CREAT);
    // All three are needed in every group, even where the rows use none of them: the closing
    // removal treats a missing object as a mismatch.
    if (c.qid < 0 || c.semid < 0 || c.shmid < 0) {
        printf("set-up failed: queue %d set %d segment %d\n", c.qid, c.semid, c.shmid);
        return 6;
    }

    long tried = 0, bad = 0;
    char only[64] = "";
    // Setting this to one export's name limits the sweep to it. Groups without that export then
    // try nothing and still end with code 0.
    GetEnvironmentVariableA("KIV_HOSTILE_ONLY", only, sizeof only);
    for (const char *exp : grp->exports) {
        if (only[0] && strcmp(only, exp) != 0)
            continue;
        // Rows of one export are spread over the table by subject, so they are collected first and
        // a row can then be drawn by index.
        std::vector<const row *> mine;
        for (const row &r : kRows)
            if (strcmp(r.exp, exp) == 0)
                mine.push_back(&r);
        // Also protects the draw below, since below(0) would divide by zero.
        if (mine.empty()) {
            printf("MISMATCH %s: no cases\n", exp);
            bad++;
            continue;
        }
        // Counts the mismatches printed for each row, so that one broken row can't flood the
        // output while others still get their lines.
        std::map<const row *, int> shown;
        for (long i = 0; i < calls; i++) {
            // The number of calls is shared among the export's rows at random. kiv_emu_msgctl has
            // 6, so 2000 calls give each of them about 333.
            const row *r = mine[c.below((uint32_t)mine.size())];
            // Taken after the row is drawn and before the case draws its arguments. Running the
            // named row from this state therefore repeats the same arguments.
            uint32_t before = c.state;
            // Not every case writes a note, and an old one would be printed with the wrong call.
            c.args.clear();
            // Has to come before the call: if the call kills or hangs the process, this text is
            // what the parent finds.
            snprintf(g_mark, kMarkSize, "%s [%s] call %ld (prng state %u)", r->exp, r->cls, i, before);
            outcome o = r->run(c);
            tried++;
            // Both parts must match, and each has a constant that switches it off.
            bool ok = (r->want_rc == kAnyRc || o.rc == r->want_rc) &&
                      (r->want_err == kAnyErr || o.err == r->want_err);
            if (!ok) {
                bad++;
                // Every mismatch counts in bad, but only the first three of a row are printed.
                if (shown[r]++ < 3)
                    printf("MISMATCH %s [%s] %s: rc %ld errno %s, documented rc %s errno %s\n", r->exp, r->cls,
                           c.args.c_str(), o.rc, show(o.err, "unchanged").c_str(), show(r->want_rc, "-").c_str(),
                           show(r->want_err, "unchanged").c_str());
            }
        }
    }
    // Moves the mark on from the last hostile call, so that a hang during the clean-up isn't
    // blamed on it.
    snprintf(g_mark, kMarkSize, "%s: removing its objects", grp->name);
    kiv_itimerval zero = {};
    // Disarms the timer first, so a signal from one left running can't arrive in the middle of the
    // removal.
    kiv_emu_setitimer(nullptr, KIV_ITIMER_REAL, &zero, nullptr);
    int e1 = 0, e2 = 0, e3 = 0;
    // The removal is a check in itself: if a hostile call has taken away or damaged one of the
    // objects, its id no longer answers here. Separate errno words keep the three results apart.
    int r1 = kiv_emu_msgctl(&e1, c.qid, KIV_IPC_RMID, nullptr);
    int r2 = kiv_emu_semctl(&e2, c.semid, 0, KIV_IPC_RMID);
    int r3 = kiv_emu_shmctl(&e3, c.shmid, KIV_IPC_RMID, nullptr);
    // The line starts with MISMATCH so that mismatches_of() picks it up in the parent.
    if (r1 || r2 || r3) {
        printf("MISMATCH removing the group's objects: queue %d (errno %d) set %d (errno %d) segment %d (errno %d), "
               "attached: %d\n", r1, e1, r2, e2, r3, e3, kiv_emu_libsvrcheck());
        bad++;
    }
    snprintf(g_mark, kMarkSize, "%s: done", grp->name);
    // The parent searches for this text and reads the two numbers with sscanf, so the wording must
    // change in both places together.
    printf("group %s tried %ld mismatches %ld\n", grp->name, tried, bad);
    fflush(stdout);
    // Code 1 says that the sweep ran to its end but some answers were wrong, which the parent
    // reports differently from a child that broke off.
    return bad ? 1 : 0;
}

/* Sends text with type on queue id, without waiting; msgsnd's result. */
int send_text(int *err, int id, int32_t type, const char *text)
{
    // Holds the 4-byte type and at most 60 bytes of text; the length isn't checked, so callers
    // must keep to short strings. The terminator isn't sent.
    char buf[64] = {};
    size_t n = strlen(text);
    memcpy(buf, &type, 4);
    memcpy(buf + 4, text, n);
    return kiv_emu_msgsnd(err, id, buf, (int)n, KIV_IPC_NOWAIT);
}

/* A plain queue round trip: the server still serves. */
KIV_CHILD(roundtrip)
{
    int e = 0;
    // Failures aren't handled step by step. With id -1 the later calls fail too, and the line
    // printed at the end shows all the results together.
    int id = kiv_emu_msgget(&e, KIV_IPC_PRIVATE, KIV_IPC_CREAT);
    int s = send_text(&e, id, 9, "still");
    char in[64] = {};
    // 60 is the size of the buffer less the 4 bytes for the type.
    int n = kiv_emu_msgrcv(&e, id, in, 60, 0, KIV_IPC_NOWAIT);
    int rm = kiv_emu_msgctl(&e, id, KIV_IPC_RMID, nullptr);
    printf("id=%d send=%d recv=%d text=%.5s rmid=%d err=%d\n", id, s, n, in + 4, rm, e);
    // n counts the text without the type, so "still" must give 5. The removal must succeed as
    // well, or the queue would outlive the test.
    return id >= 0 && s == 0 && n == 5 && memcmp(in + 4, "still", 5) == 0 && rm == 0 ? 0 : 1;
}

/* argv: the length of a path that no program has. A start request with it
 * must be refused, and the server must go on serving. */
KIV_CHILD(longpath)
{
    // The length comes from the parent as text, so one child function serves all the lengths it
    // tries.
    size_t n = strtoul(argv[0], nullptr, 10);
    std::string path(n, 'Q');
    int e = 0;
    int rc = kiv_emu_execl(&e, path.c_str(), "none", (char *)nullptr);
    int e2 = 0;
    // A new request after the refused start shows whether the server is still answering; the
    // result of execl alone would not.
    int id = kiv_emu_msgget(&e2, KIV_IPC_PRIVATE, KIV_IPC_CREAT);
    if (id >= 0)
        kiv_emu_msgctl(nullptr, id, KIV_IPC_RMID, nullptr);
    printf("execl rc=%d err=%d; then msgget %d err=%d\n", rc, e, id, e2);
    // Both conditions matter: the refusal must be KIV_ENOENT, and the queue must have been made
    // afterwards.
    return rc == -1 && e == KIV_ENOENT && id >= 0 ? 0 : 1;
}

/* A receive with a negative size while a message waits: the message must
 * stay queued and the buffer untouched. */
KIV_CHILD(negsize)
{
    int e = 0;
    int id = kiv_emu_msgget(&e, KIV_IPC_PRIVATE, KIV_IPC_CREAT);
    // Seven characters of text with type 5, the values the last receive below compares against.
    int s = send_text(&e, id, 5, "hostile");
    int bad = 0;
    // KIV_MSG_NOERROR allows a message to be cut to the size given, so with it the usual "too big"
    // refusal doesn't apply, and a negative size has to be caught by a check of its own.
    for (int flag : {KIV_IPC_NOWAIT, KIV_IPC_NOWAIT | KIV_MSG_NOERROR}) {
        char in[16];
        // The type would be written to the first bytes of the buffer. Type 5 starts with the byte
        // 5, not 'x', so looking at in[0] is enough to notice it.
        memset(in, 'x', sizeof in);
        // Fresh for each flag, so an errno from the first round can't stand in for a missing one
        // in the second.
        int re = kUnset;
        int rc = kiv_emu_msgrcv(&re, id, in, -1, 0, flag);
        printf("flag %x: rc %d errno %d, buffer %s\n", flag, rc, re, in[0] == 'x' ? "untouched" : "written");
        if (rc != -1 || re != KIV_EINVAL || in[0] != 'x')
            bad++;
    }
    /* Still queued, whole, for a receive with a real size. */
    char in[16] = {};
    int re = 0;
    // 12 bytes of text and 4 of type fill the 16-byte buffer exactly. The result must be 7, the
    // full length that was sent, which shows that neither refused call took or cut the message.
    int rc = kiv_emu_msgrcv(&re, id, in, 12, 0, KIV_IPC_NOWAIT);
    int32_t type;
    memcpy(&type, in, 4);
    printf("then size 12: rc %d errno %d type %d text %.7s\n", rc, re, type, in + 4);
    if (rc != 7 || type != 5 || memcmp(in + 4, "hostile", 7) != 0)
        bad++;
    kiv_emu_msgctl(nullptr, id, KIV_IPC_RMID, nullptr);
    // The set-up results are checked last, so a failure to create or send is reported as a failure
    // and not taken for a refused receive.
    return id >= 0 && s == 0 && !bad ? 0 : 1;
}

/* ---- the parent ----------------------------------------------------------- */

long env_long(const char *name, long dflt)
{
    char b[32];
    DWORD n = GetEnvironmentVariableA(name, b, sizeof b);
    // For a value that fits, n is its length without the terminator; if it doesn't fit, n is the
    // size needed and b can't be used. Unset, empty and over-long values therefore all give the
    // default.
    return n > 0 && n < sizeof b ? strtol(b, nullptr, 10) : dflt;
}

/* The child's mismatch lines, without the messages around them. */
std::string mismatches_of(const std::string &out)
{
    std::string r;
    int n = 0;
    // Stops after 40 lines to keep the failure message readable. If the last line has no newline,
    // the length passed to substr is huge and is cut at the end of the text.
    for (size_t at = out.find("MISMATCH"); at != std::string::npos && n < 40; at = out.find("MISMATCH", at + 1), n++)
        r += out.substr(at, out.find('\n', at) - at) + "\n";
    return r;
}

// Builds the line exactly as docs/hostile-input.md must have it, spaces included. The shmat row
// for a bad id, for example, has "2 (rc 2: KIV_SHM_FAILED)" in its third column, because its
// meaning is added in brackets.
std::string doc_row(const row &r)
{
    std::string rc = show(r.want_rc, "-");
    if (r.meaning)
        rc += " (" + std::string(r.meaning) + ")";
    return "| " + std::string(r.exp) + " | " + r.cls + " | " + rc + " | " + show(r.want_err, "unchanged") + " |";
}

/* A path that fits the start request but is longer than any program's is
 * refused as naming no program, and the server goes on serving (a start
 * with such a path used to end the server). */
TEST(Hostile, AStartWithAPathBeyondMaxPathIsRefusedAndTheServerServesOn)
{
    kivtest::server srv;
    ASSERT_TRUE(srv.start()) << srv.log();
    // 259 is one below MAX_PATH, 300 and 1040 are well above it, and 2047 is the longest path the
    // request takes, since 2048 is refused with another errno.
    for (size_t n : {size_t(259), size_t(300), size_t(1040), size_t(2047)}) {
        SCOPED_TRACE(n);
        kivtest::child_result r = kivtest::run_child("longpath", {std::to_string(n)}, 60000);
        EXPECT_EQ(r.exit_code, 0u) << r.output << "\nserver running: " << srv.running() << "\n" << srv.log();
        // Once the server is gone the remaining lengths could only fail for that reason and hide
        // which one caused it.
        if (!srv.running())
            break;
    }
}

/* A negative receive size is refused before any message is taken. */
TEST(Hostile, AReceiveWithANegativeSizeIsRefused)
{
    kivtest::server srv;
    ASSERT_TRUE(srv.start()) << srv.log();
    // The checks are in the child; the parent adds its output to the message, since that shows
    // which flag or step went wrong.
    kivtest::child_result r = kivtest::run_child("negsize", {}, 60000);
    EXPECT_EQ(r.exit_code, 0u) << r.output;
}

/* Every export has cases and is in a group; the table names no other. */
TEST(Hostile, EveryExportHasCasesInAGroup)
{
    // The macro turns each entry of the export list into a string, so this array follows the list
    // without being edited.
    static const char *const all[] = {
#define KIV_EXPORT(name) #name,
#include "../exports/export_list.h"
#undef KIV_EXPORT
    };
    // Sets, because an export has several rows in the table but counts once here.
    std::set<std::string> grouped, cased, listed(std::begin(all), std::end(all));
    // insert() reports whether the name was new, so a name that appears twice, in one group or in
    // two, fails at once. Such an export would be swept twice.
    for (const group &g : groups())
        for (const char *e : g.exports)
            EXPECT_TRUE(grouped.insert(e).second) << e << " is in two groups";
    for (const row &r : kRows)
        cased.insert(r.exp);
    // Changes with the export list. The summary at the end of the sweep prints the same total as
    // fixed text, so both have to be updated together.
    EXPECT_EQ(listed.size(), 68u);
    for (const std::string &e : listed) {
        EXPECT_TRUE(grouped.count(e)) << e << " is in no group";
        EXPECT_TRUE(cased.count(e)) << e << " has no case";
    }
    // Catches a misspelt name in a row, which would otherwise be a row that no group ever runs.
    for (const std::string &e : cased)
        EXPECT_TRUE(listed.count(e)) << e << " is no export";
}

/* The documentation lists exactly the rows of the table. */
TEST(Hostile, TheDocumentedTableIsTheSweepsTable)
{
    // KIV_HOSTILE_DOC comes from the build, and the path is looked up on drive Z:, so that drive
    // must lead to the place where the documentation lies.
    std::string doc = kivtest::read_file(std::string("Z:") + KIV_HOSTILE_DOC);
    EXPECT_FALSE(doc.empty()) << "cannot read " << KIV_HOSTILE_DOC;
    std::set<std::string> lines;
    for (size_t at = 0; at < doc.size();) {
        size_t end = doc.find('\n', at);
        if (end == std::string::npos)
            end = doc.size();
        std::string l = doc.substr(at, end - at);
        // Lets a file with Windows line ends match as well, as doc_row() produces no '\r'.
        if (!l.empty() && l.back() == '\r')
            l.pop_back();
        // Only table rows that start like this at the first column are compared; headings,
        // separators and running text are free to change.
        if (l.rfind("| kiv_emu_", 0) == 0)
            lines.insert(l);
        // Steps over the newline. For a last line without one, end is the size of the text, so at
        // goes past it and the loop ends.
        at = end + 1;
    }
    std::set<std::string> mine;
    for (const row &r : kRows)
        mine.insert(doc_row(r));
    // Both directions are needed: this loop finds rows missing from the documentation, the next
    // finds documented rows the table no longer has. A row whose text was edited shows up in both.
    for (const std::string &l : mine)
        EXPECT_TRUE(lines.count(l)) << "not documented: " << l;
    for (const std::string &l : lines)
        EXPECT_TRUE(mine.count(l)) << "documented but not swept: " << l;
    // The complete table is printed so that the rows can be copied into the document.
    if (HasFailure()) {
        printf("the table as the sweep has it:\n");
        for (const row &r : kRows)
            printf("%s\n", doc_row(r).c_str());
    }
}

TEST(Hostile, EveryExportAnswersHostileArgumentsAndTheTablesStayConsistent)
{
    kivtest::server srv;
    ASSERT_TRUE(srv.start()) << srv.log();

    long calls = env_long("KIV_HOSTILE_CALLS", 2000);
    // The mask keeps the clock value within 31 bits, since long has 32 bits on Windows and the
    // default would otherwise turn negative after about 25 days of uptime.
    unsigned long seed = (unsigned long)env_long("KIV_HOSTILE_SEED", (long)(GetTickCount() & 0x7fffffff));
    // Printed before the first child starts, so the seed is known even if the test is cut short.
    printf("seed %lu, %ld calls per export (KIV_HOSTILE_SEED, KIV_HOSTILE_CALLS)\n", seed, calls);

    // The process id in the name keeps two test programs that run at the same time from writing
    // into each other's mark.
    std::string mark_name = "Local\\kiv-hostile-mark-" + std::to_string(GetCurrentProcessId());
    // Backed by the paging file and held open here, so the contents stay readable after the child
    // that wrote them has died.
    HANDLE mm = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kMarkSize, mark_name.c_str());
    ASSERT_NE(mm, nullptr);
    char *mark = static_cast<char *>(MapViewOfFile(mm, FILE_MAP_WRITE, 0, 0, kMarkSize));
    ASSERT_NE(mark, nullptr);

    std::string dir = kivtest::temp_dir("hostile");
    std::string file = dir + "\\lines.txt";
    {
        // Binary mode writes the line ends exactly as given: "\r\n" after the first line, "\n"
        // after the second. The fgets row depends on that first pair.
        FILE *f = fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fputs("line one\r\nline two\n", f);
        fclose(f);
    }

    /* Each group's bound grows with the calls asked for: the slowest group
     * (detach and attach again) takes some milliseconds a call. */
    DWORD bound = (DWORD)std::max(300000L, calls * 150L);
    // The totals over all groups. A child that breaks off never prints its closing line, so its
    // calls are missing from tried.
    long tried = 0, crashes = 0, mismatches = 0;
    std::set<std::string> covered;
    for (const group &g : groups()) {
        // Clears the text of the previous group; a child that dies before its first call then
        // shows an empty mark and not someone else's last call.
        memset(mark, 0, kMarkSize);
        // The arguments are in the order the sweep child reads them. With 2000 calls the bound is
        // 300000 ms, where both terms of the maximum are equal; 4000 calls give 600000 ms.
        kivtest::child_result r =
            kivtest::run_child("sweep", {g.name, std::to_string(seed), std::to_string(calls), mark_name, file}, bound);
        // Copied before the next round clears the mapping, and with a limited length because the
        // mark need not be terminated.
        std::string where(mark, strnlen(mark, kMarkSize));
        long t = 0, b = 0;
        // The group name is part of the search, so similar text in the child's other output isn't
        // read as the totals.
        size_t at = r.output.find(std::string("group ") + g.name + " tried ");
        if (at != std::string::npos)
            sscanf(r.output.c_str() + at + strlen("group ") + strlen(g.name), " tried %ld mismatches %ld", &t, &b);
        tried += t;
        mismatches += b;
        // Tested before the exit code, since the code of a child that was stopped for taking too
        // long says nothing about its answers.
        if (r.timed_out) {
            crashes++;
            ADD_FAILURE() << "group " << g.name << " hung at: " << where << "\n" << r.output.substr(0, 4000);
        } else if (r.exit_code != 0 && r.exit_code != 1) {
            crashes++;
            /* A process that ends before its first call (c0000142: its
             * attach failed) says why only in the server's log. */
            std::string log = srv.log();
            // Code and mark together usually name the call. Output and log are cut, the log from
            // the front, because its last lines are the ones written around the failure.
            ADD_FAILURE() << "group " << g.name << " ended with code " << std::hex << r.exit_code << std::dec
                          << " at: " << where << "\n" << r.output.substr(0, 4000) << "server log (end):\n"
                          << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
        } else if (r.exit_code == 1) {
            // The child ran to its end, so the mark is of no use here and the mismatch lines are
            // shown instead.
            ADD_FAILURE() << "group " << g.name << " answered against its documentation:\n" << mismatches_of(r.output) << "server log (end):\n" << srv.log().substr(srv.log().size() > 3000 ? srv.log().size() - 3000 : 0);
        }
        // A group with even one mismatch adds none of its exports to the covered ones.
        if (r.exit_code == 0)
            for (const char *e : g.exports)
                covered.insert(e);
    }

    kivtest::program ctl;
    // Runs while the server is still up, after all children have ended, so it sees the shared
    // tables as the sweep left them.
    ASSERT_TRUE(ctl.start(kivtest::self_dir() + "kivemuctl.exe", {"check"}));
    DWORD code = 0xffffffff;
    ASSERT_TRUE(ctl.wait(60000, &code)) << "kivemuctl check did not end and was killed";
    std::string out = ctl.output();
    // Both the exit code and the text must be right, so a tool that ended with 0 without having
    // checked anything would not pass.
    bool clean = code == 0 && out.find("check: consistent") != std::string::npos;
    EXPECT_TRUE(clean) << "kivemuctl check after the sweep (exit " << code << "):\n" << out;

    // Comes after the check, so the queue it makes can't influence what the check sees.
    kivtest::child_result rt = kivtest::run_child("roundtrip", {}, 60000);
    EXPECT_EQ(rt.exit_code, 0u) << "the server no longer serves a queue round trip:\n" << rt.output << srv.log();

    // The view goes before the handle, and the file before its directory, because RemoveDirectoryA
    // fails on a directory that isn't empty.
    UnmapViewOfFile(mark);
    CloseHandle(mm);
    DeleteFileA(file.c_str());
    RemoveDirectoryA(dir.c_str());

    // Repeated here so that the seed stands next to the results and need not be searched for above
    // a long list of failures.
    printf("seed %lu\n", seed);
    printf("exports covered %zu of 68\n", covered.size());
    printf("hostile calls tried %ld\n", tried);
    printf("mismatches %ld\n", mismatches);
    printf("crashes %ld\n", crashes);
    printf("check faults %d\n", clean ? 0 : 1);
}

} // namespace
