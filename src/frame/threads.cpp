/*
 * Thread blocks.
 *
 * What callers see: kiv_emu_thrself (or kiv_frame_thrblock, which makes a
 * missing block) gives the calling thread's block with its blocked-signal set
 * and the description of its current wait. Attach and detach notices make and
 * free the blocks; a vanishing thread's block goes through the registered wait
 * clean-ups before it is freed, so other processes stop seeing its waiter
 * entries.
 *
 * How it works: the table holds one TLS slot and a doubly linked list of all
 * blocks, newest first. A block is put in the list before its slot is set and
 * taken out before it is freed. kiv_emu_thrterm detaches the calling thread,
 * then empties the list: what is left belongs to threads that ended without a
 * detach notice (at process exit the system ends them first).
 *
 * Locking: the table's lock guards the list and is held only briefly, except
 * in kiv_emu_thrterm, where it is held around the clean-ups (which take shared
 * mutexes inside it). A block's other fields belong to its own thread.
 *
 * A table whose slot could not be allocated (a failed attach keeps it) is
 * treated as no table, so that nothing ever reads or writes a slot index that
 * this library does not own.
 */
#include <atomic>

#include "frame/threads.h"
#include "base/syscall.h"
#include "base/consts.h"
#include "kivwinntlib.h"

kiv_thrtbl *kiv_frame_thr;

static std::atomic<kiv_threxit_fn> kiv_thr_exits[KIV_THREXIT_SLOTS];

void kiv_frame_threxitset(uint32_t slot, kiv_threxit_fn fn)
{
    if (slot < KIV_THREXIT_SLOTS)
        kiv_thr_exits[slot].store(fn);
}

static void kiv_thr_cleanups(kiv_thrblk *b)
{
    for (auto &slot : kiv_thr_exits) {
        kiv_threxit_fn fn = slot.load();
        if (fn)
            fn(b);
    }
}

/* The table when it has its slot, else null. */
static kiv_thrtbl *kiv_thr_ready(void)
{
    kiv_thrtbl *t = kiv_frame_thr;
    return (t && (t->flags & KIV_TT_TLS)) ? t : nullptr;
}

/* Caller holds the table's lock. */
static void kiv_thr_unlink(kiv_thrtbl *t, kiv_thrblk *b)
{
    if (b->next)
        b->next->prev = b->prev;
    if (b->prev)
        b->prev->next = b->next;
    else
        t->head = b->next;
    b->next = b->prev = nullptr;
}

/* Zero-filled heap memory; message 9916 with the location when there is none. */
static void *kiv_thr_alloc(SIZE_T size, int location)
{
    void *p = kiv_sys.HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size);
    if (!p) {
        DWORD e = GetLastError();
        kiv_emu_erroutput(KIV_MSG_HEAP, (int)GetCurrentProcessId(), "HeapAlloc", (int)e, location);
    }
    return p;
}

static void kiv_thr_free(void *p) { kiv_sys.HeapFree(GetProcessHeap(), 0, p); }

int kiv_emu_thrinit(void)
{
    if (kiv_frame_thr)
        return 0;
    kiv_thrtbl *t = static_cast<kiv_thrtbl *>(kiv_thr_alloc(sizeof(kiv_thrtbl), 73));
    if (!t)
        return -1;
    kiv_frame_thr = t;

    InitializeCriticalSection(&t->lock);
    t->flags |= KIV_TT_LOCK;

    DWORD index = kiv_sys.TlsAlloc();
    if (index == TLS_OUT_OF_INDEXES) {
        DWORD e = GetLastError();
        kiv_emu_erroutput(KIV_MSG_WIN32, (int)GetCurrentProcessId(), "TlsAlloc", (int)e, 83);
        return -1;
    }
    t->tls_index = index;
    t->flags |= KIV_TT_TLS;

    return kiv_emu_thrattach() == 0 ? 0 : -1;
}

int kiv_emu_thrattach(void)
{
    kiv_thrtbl *t = kiv_thr_ready();
    if (!t || TlsGetValue(t->tls_index))
        return 0;
    kiv_thrblk *b = static_cast<kiv_thrblk *>(kiv_thr_alloc(sizeof(kiv_thrblk), 180));
    if (!b)
        return -1;

    EnterCriticalSection(&t->lock);
    b->next = t->head;
    if (t->head)
        t->head->prev = b;
    t->head = b;
    LeaveCriticalSection(&t->lock);

    if (!kiv_sys.TlsSetValue(t->tls_index, b)) {
        DWORD e = GetLastError();
        kiv_emu_erroutput(KIV_MSG_WIN32, (int)GetCurrentProcessId(), "TlsSetValue", (int)e, 198);
        EnterCriticalSection(&t->lock);
        kiv_thr_unlink(t, b);
        LeaveCriticalSection(&t->lock);
        kiv_thr_free(b);
        return -1;
    }
    return 0;
}

void kiv_emu_thrdetach(void)
{
    kiv_thrtbl *t = kiv_thr_ready();
    if (!t)
        return;
    kiv_thrblk *b = static_cast<kiv_thrblk *>(TlsGetValue(t->tls_index));
    if (!b)
        return;
    EnterCriticalSection(&t->lock);
    kiv_thr_unlink(t, b);
    LeaveCriticalSection(&t->lock);

    kiv_thr_cleanups(b);
    /* The slot is emptied before the block goes, so it never names freed memory. */
    TlsSetValue(t->tls_index, nullptr);
    kiv_thr_free(b);
}

void kiv_emu_thrterm(void)
{
    kiv_thrtbl *t = kiv_frame_thr;
    if (!t)
        return;
    kiv_emu_thrdetach();

    if (t->flags & KIV_TT_LOCK) {
        EnterCriticalSection(&t->lock);
        while (kiv_thrblk *b = t->head) {
            kiv_thr_unlink(t, b);
            kiv_thr_cleanups(b);
            kiv_thr_free(b);
        }
        LeaveCriticalSection(&t->lock);
    }
    if (t->flags & KIV_TT_TLS) {
        /* TlsFree also empties the slot in every thread that is still alive. */
        if (!kiv_sys.TlsFree(t->tls_index)) {
            DWORD e = GetLastError();
            kiv_emu_erroutput(KIV_MSG_WIN32, (int)GetCurrentProcessId(), "TlsFree", (int)e, 136);
        }
        t->flags &= ~KIV_TT_TLS;
    }
    if (t->flags & KIV_TT_LOCK)
        DeleteCriticalSection(&t->lock);
    t->flags &= ~KIV_TT_LOCK;

    kiv_frame_thr = nullptr;
    kiv_thr_free(t);
}

kiv_thrblk *kiv_emu_thrself(void)
{
    kiv_thrtbl *t = kiv_thr_ready();
    if (!t)
        return nullptr;
    /* TlsGetValue clears the last error; callers may be holding one. */
    DWORD e = GetLastError();
    kiv_thrblk *b = static_cast<kiv_thrblk *>(TlsGetValue(t->tls_index));
    SetLastError(e);
    return b;
}

/* Windows gives a thread that existed before the library was loaded no
 * attach notice, so its block is made here on first use; its detach notice
 * (every thread that ends while the library is loaded gets one) or
 * kiv_emu_thrterm frees it like any other. */
kiv_thrblk *kiv_frame_thrblock(void)
{
    kiv_thrblk *b = kiv_emu_thrself();
    if (b || !kiv_thr_ready())
        return b;
    DWORD e = GetLastError();
    if (kiv_emu_thrattach() != 0)
        return nullptr;
    SetLastError(e);
    return kiv_emu_thrself();
}
