/*
 * A stand-in for the server side, for tests that must see a process connect
 * before (or without) the real server: it lays out the global-area header at
 * the fixed offsets and creates the server's event last, as the server does.
 * It writes through the shared records of base/shared.h, whose offsets the
 * layout test (tests/frame/layout_test.cpp) holds against literal numbers.
 *
 * A connecting process registers itself through the request channel, so the
 * stand-in also lays out both channel records and runs one answering thread
 * that speaks the channel protocol on its own:
 * it accepts every registration (or refuses them, refuse_registrations) and
 * refuses every other request with status 20, each reply sealed as the
 * server seals it (from the proof table the registration named, read out of
 * the client), so that the client believes it. The table heads of the queues,
 * sets and segments are there too, small, with stamped locks; the ftok table
 * is left to the tests that want one (ftokarea.h).
 */
#pragma once
#include <windows.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/seal.h"
#include "base/shared.h"

namespace kivtest {

inline std::string objname(unsigned type, unsigned sub, uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    char buf[128];
    std::snprintf(buf, sizeof buf, "Global\\KIV-EMU_%02x-%02x-%08x-%08x-%08x-%08x", type, sub, a, b, c, d);
    return buf;
}

/* One channel record, laid out and served on the stand-in's own. */
class raw_channel {
public:
    enum : uint32_t { MSGWAIT = 16, ENTRIES = 2 * MSGWAIT, BUFSIZE = 23072 };
    static constexpr uint32_t bytes() { return sizeof(kiv_chan) + kiv_waiters_size(ENTRIES) + BUFSIZE; }

    /* Lays the record out at `at` and creates its mutex; false on failure. */
    bool layout(uint8_t *at, uint32_t stamp_lo, uint32_t stamp_hi)
    {
        rec_ = at;
        std::memset(at, 0, bytes());
        rec()->lock.creator_pid = GetCurrentProcessId();
        rec()->lock.creator_tid = GetCurrentThreadId();
        rec()->lock.stamp_low = stamp_lo;
        rec()->lock.stamp_high = stamp_hi;
        rec()->lock.owner_slot = -1;
        mutex_ = CreateMutexA(nullptr, FALSE, objname(4, 3, rec()->lock.creator_pid, rec()->lock.creator_tid, rec()->lock.stamp_low, rec()->lock.stamp_high).c_str());
        rec()->buf_size = BUFSIZE;
        rec()->msgwait = MSGWAIT;
        rec()->ent_off = sizeof(kiv_chan);
        rec()->buf_off = sizeof(kiv_chan) + kiv_waiters_size(ENTRIES);
        kiv_counted_setcount(rec_ + rec()->ent_off, ENTRIES);
        for (uint32_t i = 1; i <= ENTRIES; i++)
            append(&rec()->free_first, &rec()->free_last, i);
        return mutex_ != nullptr;
    }
    void close()
    {
        if (mutex_)
            CloseHandle(mutex_);
        mutex_ = nullptr;
    }

    /* One message for the calling thread; false when stop was set. */
    bool recv(HANDLE stop, void *buf, uint32_t *len, uint32_t *pid, uint32_t *tid)
    {
        if (!meet(stop, true, tag(GetCurrentProcessId(), GetCurrentThreadId()), BUFSIZE))
            return false;
        *len = rec()->msg_length;
        std::memcpy(buf, rec_ + rec()->buf_off, *len < BUFSIZE ? *len : BUFSIZE);
        *pid = rec()->msg_pid;
        *tid = rec()->msg_tid;
        rec()->state &= ~1u;
        rec()->msg_length = 0;
        match();
        unlock();
        return true;
    }
    /* Hands a message to thread (pid, tid), sealed with (seq, seal);
     * false when stop was set. */
    bool send(HANDLE stop, uint32_t pid, uint32_t tid, const void *data, uint32_t len, uint32_t seq = 0,
              uint64_t seal = 0)
    {
        uint32_t dest = tag(pid, tid);
        if (!meet(stop, false, dest, len))
            return false;
        rec()->msg_length = len;
        std::memcpy(rec_ + rec()->buf_off, data, len);
        rec()->msg_tag = dest;
        rec()->msg_seq = seq;
        rec()->msg_seal_lo = (uint32_t)seal;
        rec()->msg_seal_hi = (uint32_t)(seal >> 32);
        rec()->msg_pid = GetCurrentProcessId();
        rec()->msg_tid = GetCurrentThreadId();
        if (!deliver(dest)) {
            rec()->state &= ~1u;
            rec()->msg_length = 0;
            match();
        }
        unlock();
        return true;
    }

private:
    static uint32_t tag(uint32_t pid, uint32_t tid) { return (pid << 16) | (tid & 0xffff); }
    kiv_chan *rec() { return reinterpret_cast<kiv_chan *>(rec_); }
    kiv_waiter *ent(uint32_t i) { return kiv_waiter_at(rec_ + rec()->ent_off, ENTRIES, i); }
    void lock() { WaitForSingleObject(mutex_, 10000); }
    void unlock() { ReleaseMutex(mutex_); }

    void append(uint32_t *first, uint32_t *last, uint32_t i)
    {
        ent(i)->next = 0;
        if (*first == 0)
            *first = i;
        else
            ent(*last)->next = i;
        *last = i;
    }
    void unlink(uint32_t *first, uint32_t *last, uint32_t i)
    {
        uint32_t prev = 0;
        for (uint32_t j = *first; j; prev = j, j = ent(j)->next) {
            if (j != i)
                continue;
            if (prev)
                ent(prev)->next = ent(j)->next;
            else
                *first = ent(j)->next;
            if (*last == j)
                *last = prev;
            ent(j)->next = 0;
            return;
        }
    }
    bool post(uint32_t i)
    {
        HANDLE h = OpenEventA(EVENT_MODIFY_STATE, FALSE, objname(5, 4, ent(i)->pid, ent(i)->tid, 0, 0).c_str());
        if (!h)
            return false;
        SetEvent(h);
        CloseHandle(h);
        return true;
    }
    void match()
    {
        for (uint32_t r = rec()->recv_first; r; r = ent(r)->next)
            for (uint32_t s = rec()->send_first; s; s = ent(s)->next)
                if (!(ent(r)->flags & 1) && !(ent(s)->flags & 1) && ent(s)->tag == ent(r)->tag && post(s)) {
                    rec()->state |= 1;
                    ent(s)->flags |= 1;
                    return;
                }
    }
    bool deliver(uint32_t dest)
    {
        for (uint32_t r = rec()->recv_first; r; r = ent(r)->next)
            if (!(ent(r)->flags & 1) && ent(r)->tag == dest && post(r)) {
                rec()->state |= 1;
                ent(r)->flags |= 1;
                return true;
            }
        return false;
    }
    /* Lists the thread (count word, list head), waits to be woken and takes
     * the entry off again; returns with the lock held, or false (stopped). */
    bool meet(HANDLE stop, bool receiver, uint32_t t, uint32_t len)
    {
        uint32_t *count = receiver ? &rec()->nrecv : &rec()->nsend;
        uint32_t *first = receiver ? &rec()->recv_first : &rec()->send_first;
        uint32_t *last = receiver ? &rec()->recv_last : &rec()->send_last;
        uint32_t pid = GetCurrentProcessId(), tid = GetCurrentThreadId();
        HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, objname(5, 4, pid, tid, 0, 0).c_str());
        lock();
        uint32_t i = rec()->free_first;
        rec()->free_first = ent(i)->next;
        if (!rec()->free_first)
            rec()->free_last = 0;
        ent(i)->flags = 0;
        ent(i)->pid = ent(i)->pid2 = pid;
        ent(i)->tid = ent(i)->tid2 = tid;
        ent(i)->event = (uint32_t)(uintptr_t)ev;
        ent(i)->kind = receiver ? 20 : 10;
        ent(i)->tag = t;
        ent(i)->length = len;
        (*count)++;
        append(first, last, i);
        if (!(rec()->state & 1))
            match();
        unlock();
        HANDLE h[2] = {ev, stop};
        for (;;) {
            DWORD r = WaitForMultipleObjects(2, h, FALSE, INFINITE);
            lock();
            if (r == WAIT_OBJECT_0 && !(ent(i)->flags & 1)) {
                unlock();
                continue;
            }
            bool woken = ent(i)->flags & 1;
            unlink(first, last, i);
            (*count)--;
            ent(i)->flags = 0;
            append(&rec()->free_first, &rec()->free_last, i);
            CloseHandle(ev);
            if (r != WAIT_OBJECT_0) {
                if (woken) {
                    rec()->state &= ~1u;
                    rec()->msg_length = 0;
                    match();
                }
                unlock();
                return false;
            }
            return true;
        }
    }

    uint8_t *rec_ = nullptr;
    HANDLE mutex_ = nullptr;
};

class fake_server {
public:
    fake_server() = default;
    fake_server(const fake_server &) = delete;
    fake_server &operator=(const fake_server &) = delete;
    ~fake_server() { stop(); }

    /* Creates the area; with_event false leaves out the server's event (a
     * server that has ended). Returns false with the Win32 error printed. */
    bool start(bool with_event = true, uint32_t size = 1u << 20)
    {
        map_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size,
                                  objname(0, 0, 0, 0, 0, 0).c_str());
        if (!map_) {
            std::fprintf(stderr, "fake_server: CreateFileMapping err %lu\n", GetLastError());
            return false;
        }
        base_ = static_cast<uint8_t *>(MapViewOfFile(map_, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        if (!base_)
            return false;
        SYSTEMTIME st;
        GetLocalTime(&st);
        SystemTimeToFileTime(&st, &stamp_);
        kiv_garea_hdr *h = hdr();
        h->area_size = size;
        h->srv_pid = GetCurrentProcessId();
        h->srv_tid = GetCurrentThreadId();
        h->srv_stamp_lo = stamp_.dwLowDateTime;
        h->srv_stamp_hi = stamp_.dwHighDateTime;
        h->period = 1;
        h->mutexmax = 64;
        const uint32_t req = 0x1000, rep = req + raw_channel::bytes();
        if (rep + raw_channel::bytes() > size || !request_.layout(base_ + req, stamp_.dwLowDateTime & ~0xffu, 1) ||
            !reply_.layout(base_ + rep, (stamp_.dwLowDateTime & ~0xffu) | 1, 1))
            return false;
        h->off_request = req;
        h->off_reply = rep;
        /* Table heads, 0x400 apart: lock record, then each one's own words
         * and key table (8 entries). */
        const uint32_t tab = (rep + raw_channel::bytes() + 0x3ff) & ~0x3ffu, msg = tab, sem = tab + 0x400,
                       shm = tab + 0x800;
        if (shm + 0x400 > size)
            return false;
        for (uint32_t t : {msg, sem, shm}) {
            auto *lock = reinterpret_cast<kiv_mutex_t *>(base_ + t);
            lock->creator_pid = GetCurrentProcessId();
            lock->creator_tid = GetCurrentThreadId();
            lock->stamp_low = (stamp_.dwLowDateTime & ~0xffu) | (2 + (t - tab) / 0x400);
            lock->stamp_high = 1;
            lock->owner_slot = -1;
        }
        auto *mt = reinterpret_cast<kiv_msgtbl *>(base_ + msg);
        auto *sets = reinterpret_cast<kiv_semtbl *>(base_ + sem);
        auto *ht = reinterpret_cast<kiv_shmtbl *>(base_ + shm);
        mt->keys.count = 8;
        sets->semmni = sets->keys.count = 8;
        sets->semmsl = 8;
        sets->semvmx = 100;
        ht->shmseg = 4;
        ht->keys.count = 8;
        h->off_msg = msg;
        h->off_sem = sem;
        h->off_shm = shm;
        if (with_event) {
            quit_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            DWORD tid = 0;
            thread_ = CreateThread(nullptr, 0, answer_thread, this, 0, &tid);
            if (!quit_ || !thread_)
                return false;
            h->srv_tid = tid;
            event_ = CreateEventA(nullptr, TRUE, FALSE, event_name().c_str());
            if (!event_)
                return false;
        }
        return true;
    }

    void stop()
    {
        if (thread_) {
            SetEvent(quit_);
            WaitForSingleObject(thread_, 10000);
            CloseHandle(thread_);
        }
        if (quit_)
            CloseHandle(quit_);
        request_.close();
        reply_.close();
        if (event_)
            CloseHandle(event_);
        if (base_)
            UnmapViewOfFile(base_);
        if (map_)
            CloseHandle(map_);
        thread_ = quit_ = event_ = map_ = nullptr;
        base_ = nullptr;
    }

    uint32_t &word(uint32_t off) { return *reinterpret_cast<uint32_t *>(base_ + off); }
    kiv_garea_hdr *hdr() { return reinterpret_cast<kiv_garea_hdr *>(base_); }
    void set_trace_path(const char *p) { std::strncpy(hdr()->trace_path, p, sizeof hdr()->trace_path - 1); }
    uint8_t *base() { return base_; }
    std::string event_name() const
    {
        return objname(7, 4, GetCurrentProcessId(), stamp_.dwHighDateTime, stamp_.dwLowDateTime, 0);
    }
    /* From now on registrations are refused (reply status 20). */
    void refuse_registrations(bool refuse) { refuse_ = refuse; }
    /* Registrations answered so far. */
    LONG registrations() const { return registrations_; }
    /* From now on each answer goes out ms after its request came. */
    void delay_answers(DWORD ms) { delay_ = ms; }

private:
    static DWORD WINAPI answer_thread(LPVOID p)
    {
        auto *s = static_cast<fake_server *>(p);
        static uint8_t buf[raw_channel::BUFSIZE];
        uint32_t len, pid, tid;
        while (s->request_.recv(s->quit_, buf, &len, &pid, &tid)) {
            if (s->delay_)
                Sleep(s->delay_);
            auto *head = reinterpret_cast<kiv_reply_refusal *>(buf);
            auto *proc = reinterpret_cast<kiv_req_process *>(buf);
            if (len < sizeof(kiv_reply_refusal))
                len = sizeof(kiv_reply_refusal);
            bool reg = len >= sizeof(kiv_req_process) && proc->code == 80 && proc->subcode == 10;
            if (reg) {
                s->client_ = pid;
                s->table_ = (uint64_t)proc->spare_hi << 32 | proc->spare;
            }
            head->code += 1;
            if (reg) {
                proc->status = s->refuse_ ? 20 : 0;
                InterlockedIncrement(&s->registrations_);
            } else {
                head->status = 20;
            }
            uint32_t seq = 0;
            uint64_t seal = s->seal(pid, tid, buf, len, &seq);
            if (!s->reply_.send(s->quit_, pid, tid, buf, len, seq, seal))
                break;
        }
        return 0;
    }

    /* The seal of a reply to thread tid of the last client that registered,
     * from the number its proof slot holds; 0 when its table cannot be read. */
    uint64_t seal(uint32_t pid, uint32_t tid, const void *reply, uint32_t len, uint32_t *seq) const
    {
        if (pid != client_ || !table_ || table_ > (uint64_t)UINTPTR_MAX)
            return 0;
        HANDLE h = OpenProcess(PROCESS_VM_READ, FALSE, pid);
        if (!h)
            return 0;
        static kiv_prooftbl t;
        SIZE_T got = 0;
        bool ok = ReadProcessMemory(h, reinterpret_cast<LPCVOID>((uintptr_t)table_), &t, sizeof t, &got) &&
                  got == sizeof t;
        CloseHandle(h);
        if (!ok)
            return 0;
        for (const kiv_proofslot &slot : t.slot)
            if (slot.tid == tid) {
                *seq = slot.seq;
                return kiv_seal_code(t.key, tid, slot.seq, reply, len);
            }
        return 0;
    }

    uint32_t client_ = 0;
    uint64_t table_ = 0;
    HANDLE map_ = nullptr;
    HANDLE event_ = nullptr;
    HANDLE quit_ = nullptr;
    HANDLE thread_ = nullptr;
    uint8_t *base_ = nullptr;
    FILETIME stamp_ = {};
    raw_channel request_, reply_;
    volatile bool refuse_ = false;
    volatile LONG registrations_ = 0;
    volatile DWORD delay_ = 0;
};

} // namespace kivtest
