/*
 * A stand-in for the server side, for tests that must see a process connect
 * before (or without) the real server: it lays out the global-area header at
 * the fixed offsets and creates the server's event last, as the server does.
 * It writes the offsets itself rather than through the library's structs, so
 * a layout slip in the library shows up against it.
 *
 * A connecting process registers itself through the request channel, so the
 * stand-in also lays out both channel records and runs one answering thread
 * that speaks the channel protocol on its own (again from the raw offsets):
 * it accepts every registration (or refuses them, refuse_registrations) and
 * refuses every other request with status 20. The table heads of the queues,
 * sets and segments are there too, small, with stamped locks; the ftok table
 * is left to the tests that want one (ftokarea.h).
 */
#pragma once
#include <windows.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace kivtest {

inline std::string objname(unsigned type, unsigned sub, uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    char buf[128];
    std::snprintf(buf, sizeof buf, "Global\\KIV-EMU_%02x-%02x-%08x-%08x-%08x-%08x", type, sub, a, b, c, d);
    return buf;
}

/* One channel record seen through its raw offsets: 0 mutex record, 20 state
 * (bit 0 busy), 24 message tag, 28/32 sender ids, 36 buffer size, 40 length,
 * 44 msgwait, 48/52 waiting receivers/senders, 56/60 receive list, 64/68 send
 * list, 72/76 free list, 80 buffer offset, 84 entry-array offset; entry i at
 * entry-array offset + 4 + 40 i: next, flags (bit 0 woken), pid, tid, event,
 * kind, tag, length, pid, tid. */
class raw_channel {
public:
    enum : uint32_t { MSGWAIT = 16, ENTRIES = 2 * MSGWAIT, BUFSIZE = 23072 };
    static constexpr uint32_t bytes() { return 88 + 4 + 40 * (ENTRIES + 1) + BUFSIZE; }

    /* Lays the record out at rec and creates its mutex; false on failure. */
    bool layout(uint8_t *rec, uint32_t stamp_lo, uint32_t stamp_hi)
    {
        rec_ = rec;
        std::memset(rec, 0, bytes());
        w(0) = GetCurrentProcessId();
        w(4) = GetCurrentThreadId();
        w(8) = stamp_lo;
        w(12) = stamp_hi;
        w(16) = 0xffffffffu;
        mutex_ = CreateMutexA(nullptr, FALSE, objname(4, 3, w(0), w(4), w(8), w(12)).c_str());
        w(36) = BUFSIZE;
        w(44) = MSGWAIT;
        w(84) = 88;
        w(80) = 88 + 4 + 40 * (ENTRIES + 1);
        w(88) = ENTRIES;
        for (uint32_t i = 1; i <= ENTRIES; i++)
            append(72, i);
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
        if (!meet(stop, 48, 56, tag(GetCurrentProcessId(), GetCurrentThreadId()), BUFSIZE))
            return false;
        *len = w(40);
        std::memcpy(buf, rec_ + w(80), *len < BUFSIZE ? *len : BUFSIZE);
        *pid = w(28);
        *tid = w(32);
        w(20) &= ~1u;
        w(40) = 0;
        match();
        unlock();
        return true;
    }
    /* Hands a message to thread (pid, tid); false when stop was set. */
    bool send(HANDLE stop, uint32_t pid, uint32_t tid, const void *data, uint32_t len)
    {
        uint32_t dest = tag(pid, tid);
        if (!meet(stop, 52, 64, dest, len))
            return false;
        w(40) = len;
        std::memcpy(rec_ + w(80), data, len);
        w(24) = dest;
        w(28) = GetCurrentProcessId();
        w(32) = GetCurrentThreadId();
        if (!deliver(dest)) {
            w(20) &= ~1u;
            w(40) = 0;
            match();
        }
        unlock();
        return true;
    }

private:
    static uint32_t tag(uint32_t pid, uint32_t tid) { return (pid << 16) | (tid & 0xffff); }
    uint32_t &w(uint32_t off) { return *reinterpret_cast<uint32_t *>(rec_ + off); }
    uint32_t &e(uint32_t i, uint32_t off) { return w(w(84) + 4 + 40 * i + off); }
    void lock() { WaitForSingleObject(mutex_, 10000); }
    void unlock() { ReleaseMutex(mutex_); }

    void append(uint32_t list, uint32_t i)
    {
        e(i, 0) = 0;
        if (w(list) == 0)
            w(list) = i;
        else
            e(w(list + 4), 0) = i;
        w(list + 4) = i;
    }
    void unlink(uint32_t list, uint32_t i)
    {
        uint32_t prev = 0;
        for (uint32_t j = w(list); j; prev = j, j = e(j, 0)) {
            if (j != i)
                continue;
            if (prev)
                e(prev, 0) = e(j, 0);
            else
                w(list) = e(j, 0);
            if (w(list + 4) == j)
                w(list + 4) = prev;
            e(j, 0) = 0;
            return;
        }
    }
    bool post(uint32_t i)
    {
        HANDLE h = OpenEventA(EVENT_MODIFY_STATE, FALSE, objname(5, 4, e(i, 8), e(i, 12), 0, 0).c_str());
        if (!h)
            return false;
        SetEvent(h);
        CloseHandle(h);
        return true;
    }
    void match()
    {
        for (uint32_t r = w(56); r; r = e(r, 0))
            for (uint32_t s = w(64); s; s = e(s, 0))
                if (!(e(r, 4) & 1) && !(e(s, 4) & 1) && e(s, 24) == e(r, 24) && post(s)) {
                    w(20) |= 1;
                    e(s, 4) |= 1;
                    return;
                }
    }
    bool deliver(uint32_t dest)
    {
        for (uint32_t r = w(56); r; r = e(r, 0))
            if (!(e(r, 4) & 1) && e(r, 24) == dest && post(r)) {
                w(20) |= 1;
                e(r, 4) |= 1;
                return true;
            }
        return false;
    }
    /* Lists the thread (count word, list head), waits to be woken and takes
     * the entry off again; returns with the lock held, or false (stopped). */
    bool meet(HANDLE stop, uint32_t count, uint32_t list, uint32_t t, uint32_t len)
    {
        uint32_t pid = GetCurrentProcessId(), tid = GetCurrentThreadId();
        HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, objname(5, 4, pid, tid, 0, 0).c_str());
        lock();
        uint32_t i = w(72);
        w(72) = e(i, 0);
        if (!w(72))
            w(76) = 0;
        e(i, 4) = 0;
        e(i, 8) = e(i, 32) = pid;
        e(i, 12) = e(i, 36) = tid;
        e(i, 16) = (uint32_t)(uintptr_t)ev;
        e(i, 20) = count == 48 ? 20 : 10;
        e(i, 24) = t;
        e(i, 28) = len;
        w(count)++;
        append(list, i);
        if (!(w(20) & 1))
            match();
        unlock();
        HANDLE h[2] = {ev, stop};
        for (;;) {
            DWORD r = WaitForMultipleObjects(2, h, FALSE, INFINITE);
            lock();
            if (r == WAIT_OBJECT_0 && !(e(i, 4) & 1)) {
                unlock();
                continue;
            }
            bool woken = e(i, 4) & 1;
            unlink(list, i);
            w(count)--;
            e(i, 4) = 0;
            append(72, i);
            CloseHandle(ev);
            if (r != WAIT_OBJECT_0) {
                if (woken) {
                    w(20) &= ~1u;
                    w(40) = 0;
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
        word(0x10) = size;
        word(0x18) = GetCurrentProcessId();
        word(0x1c) = GetCurrentThreadId();
        word(0x20) = stamp_.dwLowDateTime;
        word(0x24) = stamp_.dwHighDateTime;
        word(0x1a4) = 1;  /* period, seconds */
        word(0x1a8) = 64; /* mutexmax */
        const uint32_t req = 0x1000, rep = req + raw_channel::bytes();
        if (rep + raw_channel::bytes() > size || !request_.layout(base_ + req, stamp_.dwLowDateTime & ~0xffu, 1) ||
            !reply_.layout(base_ + rep, (stamp_.dwLowDateTime & ~0xffu) | 1, 1))
            return false;
        word(0x2cc) = req;
        word(0x2c8) = rep;
        /* Table heads, 0x400 apart: lock record, then each one's own words
         * and key table (8 entries). */
        const uint32_t tab = (rep + raw_channel::bytes() + 0x3ff) & ~0x3ffu, msg = tab, sem = tab + 0x400,
                       shm = tab + 0x800;
        if (shm + 0x400 > size)
            return false;
        for (uint32_t t : {msg, sem, shm}) {
            word(t) = GetCurrentProcessId();
            word(t + 4) = GetCurrentThreadId();
            word(t + 8) = (stamp_.dwLowDateTime & ~0xffu) | (2 + (t - tab) / 0x400);
            word(t + 12) = 1;
            word(t + 16) = 0xffffffffu;
        }
        word(msg + 52) = 8;                  /* msgmni */
        word(sem + 24) = word(sem + 60) = 8; /* semmni */
        word(sem + 36) = 8;                  /* semmsl */
        word(sem + 48) = 100;                /* semvmx */
        word(shm + 32) = 4;                  /* shmseg */
        word(shm + 40) = 8;                  /* shmmni */
        word(0x2c4) = msg;
        word(0x2c0) = sem;
        word(0x2bc) = shm;
        if (with_event) {
            quit_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            DWORD tid = 0;
            thread_ = CreateThread(nullptr, 0, answer_thread, this, 0, &tid);
            if (!quit_ || !thread_)
                return false;
            word(0x1c) = tid;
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
    void set_trace_path(const char *p) { std::strncpy(reinterpret_cast<char *>(base_ + 0x1ac), p, 271); }
    uint8_t *base() { return base_; }
    std::string event_name() const
    {
        return objname(7, 4, GetCurrentProcessId(), stamp_.dwHighDateTime, stamp_.dwLowDateTime, 0);
    }
    /* From now on registrations are refused (reply status 20). */
    void refuse_registrations(bool refuse) { refuse_ = refuse; }
    /* Registrations answered so far. */
    LONG registrations() const { return registrations_; }

private:
    static DWORD WINAPI answer_thread(LPVOID p)
    {
        auto *s = static_cast<fake_server *>(p);
        static uint8_t buf[raw_channel::BUFSIZE];
        uint32_t len, pid, tid;
        while (s->request_.recv(s->quit_, buf, &len, &pid, &tid)) {
            uint32_t *w = reinterpret_cast<uint32_t *>(buf);
            if (len < 8)
                len = 8;
            bool reg = len >= 32 && w[0] == 80 && w[1] == 10;
            w[0] += 1;
            if (reg) {
                w[5] = s->refuse_ ? 20 : 0;
                InterlockedIncrement(&s->registrations_);
            } else {
                w[1] = 20;
            }
            if (!s->reply_.send(s->quit_, pid, tid, buf, len))
                break;
        }
        return 0;
    }

    HANDLE map_ = nullptr;
    HANDLE event_ = nullptr;
    HANDLE quit_ = nullptr;
    HANDLE thread_ = nullptr;
    uint8_t *base_ = nullptr;
    FILETIME stamp_ = {};
    raw_channel request_, reply_;
    volatile bool refuse_ = false;
    volatile LONG registrations_ = 0;
};

} // namespace kivtest
