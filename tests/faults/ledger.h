/*
 * The fault driver's ledger: a named mapping of the test's own (not the
 * library's) that the driver and every worker map, so that whatever a
 * killed worker did right up to its end can still be read afterwards.
 *
 * What it records: per worker slot its role, process, phase and progress;
 * per sender slot and sequence number whether the message was about to be
 * sent or sent, and how often any receiver took it with its checksum
 * intact. Every mark is one aligned 32-bit store or interlocked increment,
 * so a worker killed between two marks leaves each of them whole.
 *
 * The message text carries who sent it and a checksum over all of it:
 *   u32 slot, u32 seq, u32 type, u32 payload length, payload, u32 checksum.
 * A text of kStopLen bytes is the driver's order to a receiver to end.
 */
#pragma once
#include <windows.h>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace faults {

enum role : LONG { R_NONE = 0, R_SENDER = 1, R_RECEIVER = 2, R_INCREMENTER = 3, R_SIGNALLER = 4 };

/* Incrementer phases: where a kill leaves the semaphore and the counter. */
enum phase : LONG {
    P_IDLE = 0,      /* outside semop: holds nothing */
    P_TAKING = 1,    /* in semop -1: may or may not have the unit */
    P_HOLDING = 2,   /* has the unit; the counter may already be written */
    P_MARKED = 3,    /* counter written; the done mark may be made */
    P_RELEASING = 4, /* in semop +1: may or may not have given the unit back */
};

enum sent_mark : uint8_t { S_NONE = 0, S_SENDING = 1, S_SENT = 2 };

constexpr uint32_t kSeqMax = 8192;    /* sequence numbers per sender slot, 1 .. kSeqMax - 1 */
constexpr uint32_t kTypes = 4;        /* message types 1 .. kTypes */
constexpr uint32_t kHeadLen = 16;     /* slot, seq, type, payload length */
constexpr uint32_t kMaxPayload = 200; /* keeps a text under the queue's "msgmax" */
constexpr uint32_t kStopLen = 4;
constexpr uint32_t kMagic = 0x4b564654;

/* One worker incarnation. Written by the worker, read by the driver; the
 * driver writes only alive and killed. */
struct slot {
    LONG role;
    LONG pid;
    LONG alive;        /* started its loop and not yet ended or killed */
    LONG killed;
    LONG phase;        /* incrementers */
    LONG receiving;    /* receivers: 1 from just before msgrcv until the receipt is marked */
    LONG queue;        /* queue it sends to or receives from */
    LONG progress;     /* messages sent / received, increments done, signals tried */
    LONG done;         /* incrementers: counter increments marked done */
    LONG sig_handled;  /* SIGUSR1 handler runs in this worker */
    LONG sig_aimed;    /* signallers' attempts aimed at this worker */
    LONG exhausted;    /* a sender that used up its sequence numbers */
    LONG err_call;     /* first unexpected call result: which call (see worker_calls) */
    LONG err_rc;
    LONG err_errno;
    LONG undo;         /* incrementers: semop with SEM_UNDO */
    LONG held;         /* receivers: held_mark() of the message msgrcv returned, until it is marked */
    LONG bits;         /* pointer width of the worker's program: 32 or 64 */
    LONG pad[2];
};
static_assert(sizeof(slot) == 80, "slot size");
static_assert(offsetof(slot, held) == 64, "slot.held");
static_assert(offsetof(slot, bits) == 68, "slot.bits");
static_assert(offsetof(slot, progress) == 28, "slot.progress");

struct header {
    LONG magic;
    LONG slots;
    LONG stop;             /* senders, incrementers, signallers end their loops */
    LONG pause_inc;        /* incrementers stay out of semop */
    LONG holder;           /* slot + 1 of the incrementer inside the guarded section, 0 none */
    LONG overlaps;         /* two incrementers inside the guarded section at once */
    LONG checksum_errors;  /* texts whose checksum, length or type did not match */
    LONG stray_receipts;   /* receipts naming a slot or seq never about to be sent */
    LONG selection_errors; /* a message of a type the receive did not ask for */
    LONG sel_msgtyp;       /* the first of them: what was asked, what came, */
    LONG sel_mtype;
    LONG sel_prev_msgtyp;  /* and the receive before it in the same worker */
    LONG sel_prev_errno;
    LONG sel_slot;         /* the receiver's slot + 1 */
    LONG pad[2];
};
static_assert(sizeof(header) == 64, "header size");

/* Offsets inside the mapping, for a ledger of n slots. */
inline size_t slots_off() { return sizeof(header); }
inline size_t marks_off(uint32_t n) { return slots_off() + n * sizeof(slot); }
inline size_t counts_off(uint32_t n) { return (marks_off(n) + (size_t)n * kSeqMax + 3) & ~(size_t)3; }
inline size_t ledger_size(uint32_t n) { return counts_off(n) + (size_t)n * kSeqMax * sizeof(LONG); }

/* The ledger as one process maps it. */
class ledger {
public:
    ledger() = default;
    ledger(const ledger &) = delete;
    ledger &operator=(const ledger &) = delete;
    ~ledger()
    {
        if (base_)
            UnmapViewOfFile(base_);
        if (map_)
            CloseHandle(map_);
    }
    bool create(const std::string &name, uint32_t n)
    {
        size_t size = ledger_size(n);
        map_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, (DWORD)size, name.c_str());
        if (!map_)
            return false;
        base_ = static_cast<uint8_t *>(MapViewOfFile(map_, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        if (!base_)
            return false;
        std::memset(base_, 0, size);
        hdr()->slots = (LONG)n;
        hdr()->magic = kMagic;
        return true;
    }
    bool open(const std::string &name)
    {
        map_ = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
        if (!map_)
            return false;
        base_ = static_cast<uint8_t *>(MapViewOfFile(map_, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        return base_ && hdr()->magic == kMagic;
    }
    header *hdr() const { return reinterpret_cast<header *>(base_); }
    uint32_t slots() const { return (uint32_t)hdr()->slots; }
    slot *at(uint32_t i) const { return reinterpret_cast<slot *>(base_ + slots_off()) + i; }
    volatile uint8_t *mark(uint32_t s, uint32_t seq) const
    {
        return base_ + marks_off(slots()) + (size_t)s * kSeqMax + seq;
    }
    LONG *count(uint32_t s, uint32_t seq) const
    {
        return reinterpret_cast<LONG *>(base_ + counts_off(slots())) + (size_t)s * kSeqMax + seq;
    }

private:
    HANDLE map_ = nullptr;
    uint8_t *base_ = nullptr;
};

/* One word naming a message (slot, seq), so that a receiver names the
 * message in its hands with a single store; 0 names none. */
constexpr uint32_t kSeqBits = 13;
static_assert(kSeqMax == 1u << kSeqBits, "a sequence number fills its bits");
inline LONG held_mark(uint32_t s, uint32_t seq) { return (LONG)(((s + 1) << kSeqBits) | seq); }
inline uint32_t held_slot(LONG h) { return ((uint32_t)h >> kSeqBits) - 1; }
inline uint32_t held_seq(LONG h) { return (uint32_t)h & (kSeqMax - 1); }

/* FNV-1a over the text before its checksum word. */
inline uint32_t checksum(const uint8_t *p, size_t n)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; i++)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

inline uint32_t get32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline void put32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }

/* What a received text says, once its length and checksum are verified. */
struct text_info {
    bool intact = false;
    bool stop = false;
    uint32_t slot = 0, seq = 0, type = 0;
};

inline text_info read_text(const uint8_t *text, int len, int32_t mtype)
{
    text_info t;
    if (len == (int)kStopLen && std::memcmp(text, "STOP", kStopLen) == 0) {
        t.stop = t.intact = true;
        return t;
    }
    if (len < (int)(kHeadLen + 4))
        return t;
    uint32_t n = get32(text + 12);
    if (n > kMaxPayload || len != (int)(kHeadLen + n + 4))
        return t;
    t.slot = get32(text);
    t.seq = get32(text + 4);
    t.type = get32(text + 8);
    t.intact = get32(text + kHeadLen + n) == checksum(text, kHeadLen + n) && (int32_t)t.type == mtype;
    return t;
}

/* Which call a worker's first unexpected result came from. */
enum worker_calls : LONG {
    C_LIBINIT = 1, C_LEDGER, C_SIGACTION, C_MSGSND, C_MSGRCV, C_SEMOP_TAKE, C_SEMOP_GIVE, C_SHMAT, C_KILL,
};

inline const char *call_name(LONG c)
{
    static const char *const names[] = {"none",  "libinit",    "ledger",    "sigaction", "msgsnd",
                                        "msgrcv", "semop -1", "semop +1", "shmat",     "kill"};
    return c >= 0 && c <= C_KILL ? names[c] : "?";
}

} // namespace faults
