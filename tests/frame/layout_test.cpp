/*
 * The shared layout held against literal numbers: every record's field
 * offsets and size, the array strides the accessors use and the layout
 * sizes, written out here by hand. The library, the server and the tools
 * all reach shared bytes through base/shared.h alone, so a slip of a struct
 * there would move every process together and pass every other test; this
 * table is the second, independent copy that shows it.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/shared.h"

namespace {

// Compares what the compiler and the layout helpers produce with numbers typed in by hand. Each
// test fills a table of rows holding a label, the computed value and the expected one, then walks
// it with a check that doesn't stop at the first mismatch. The first test needs only the record
// definitions, the second calls the size functions, and the third lays records over a local buffer
// and turns the accessors' pointers back into offsets. The tests share no data, so they can run in
// any order.
struct pin {
    // Printed when the row fails; it points at a string literal, so a row owns nothing and can be
    // copied freely.
    const char *what;
    // Computed value first, literal second. The fixed 64-bit type holds a size_t whatever the
    // pointer width of the build.
    uint64_t got, want;
};

// Builds one row, using the type and field both as text for the label and as code for offsetof:
// KIV_AT(kiv_keyent, key, 4) becomes {"kiv_keyent.key", offsetof(kiv_keyent, key), 4}. The field
// may be a nested path such as ds.sem_key, which then pins the offset from the start of the outer
// record.
#define KIV_AT(type, field, off) {#type "." #field, offsetof(type, field), off}
// The size also covers what lies after the last pinned field, including tail padding:
// kiv_req_waitreg has its last pinned field at 20 but must still be 44 bytes long.
#define KIV_SIZE(type, size) {"sizeof " #type, sizeof(type), size}

// A pinned offset also fixes the space taken by everything before it, so a field that grows or is
// inserted shows at the next pinned one even if it has no row itself. A deliberate layout change
// has to be made here by hand as well; deriving the expected numbers from the header would make
// the test agree with any slip.
TEST(Layout, RecordsKeepTheirOffsetsAndSizes)
{
    // Several sizes here are the strides and bases of the later tests: 40 for a waiter, 28 for a
    // message entry, 12 for an extent, 184 for the queue header. Array members are written as sums
    // to show their parts: the key in kiv_prooftbl follows 8 bytes and 64 slots of 24, so it sits
    // at 1544, and its 16 bytes end the record at 1560.
    const std::vector<pin> pins = {
        KIV_AT(kiv_garea_hdr, area_size, 16), KIV_AT(kiv_garea_hdr, srv_pid, 0x18),
        KIV_AT(kiv_garea_hdr, srv_tid, 0x1c), KIV_AT(kiv_garea_hdr, srv_stamp_lo, 0x20),
        KIV_AT(kiv_garea_hdr, sysv, 0x28), KIV_AT(kiv_garea_hdr, semopm, 0x2c),
        KIV_AT(kiv_garea_hdr, lockwait, 0x30), KIV_AT(kiv_garea_hdr, lock_stalled, 0x34),
        KIV_AT(kiv_garea_hdr, lock_holder, 0x38), KIV_AT(kiv_garea_hdr, settings, 0x58),
        KIV_AT(kiv_garea_hdr, msg_extents, 0x16c),
        KIV_AT(kiv_garea_hdr, msgmax, 0x170), KIV_AT(kiv_garea_hdr, off_clients, 0x178),
        KIV_AT(kiv_garea_hdr, msg_segsize, 0x17c), KIV_AT(kiv_garea_hdr, msgtql, 0x180),
        KIV_AT(kiv_garea_hdr, msg_segments, 0x184), KIV_AT(kiv_garea_hdr, msgemuwt, 0x188),
        KIV_AT(kiv_garea_hdr, off_children, 0x18c),
        KIV_AT(kiv_garea_hdr, period, 0x1a4), KIV_AT(kiv_garea_hdr, mutexmax, 0x1a8),
        KIV_AT(kiv_garea_hdr, trace_path, 0x1ac), KIV_AT(kiv_garea_hdr, off_shm, 0x2bc),
        KIV_AT(kiv_garea_hdr, off_sem, 0x2c0), KIV_AT(kiv_garea_hdr, off_msg, 0x2c4),
        KIV_AT(kiv_garea_hdr, off_reply, 0x2c8), KIV_AT(kiv_garea_hdr, off_request, 0x2cc),
        KIV_AT(kiv_garea_hdr, off_ftok, 0x2d0), KIV_SIZE(kiv_garea_hdr, 0x2d4),

        KIV_AT(kiv_keytbl, count, 4), KIV_SIZE(kiv_keytbl, 8),
        KIV_AT(kiv_keyent, key, 4), KIV_AT(kiv_keyent, id, 8), KIV_SIZE(kiv_keyent, 12),
        KIV_AT(kiv_ftokent, path, 4), KIV_SIZE(kiv_ftokent, 260),
        KIV_AT(kiv_ftoktbl, entries, 20), KIV_SIZE(kiv_ftoktbl, 24),

        KIV_AT(kiv_waiter, flags, 4), KIV_AT(kiv_waiter, pid, 8), KIV_AT(kiv_waiter, tid, 12),
        KIV_AT(kiv_waiter, event, 16), KIV_AT(kiv_waiter, kind, 20), KIV_AT(kiv_waiter, tag, 24),
        KIV_AT(kiv_waiter, length, 28), KIV_AT(kiv_waiter, pid2, 32), KIV_AT(kiv_waiter, tid2, 36),
        KIV_SIZE(kiv_waiter, 40),
        KIV_AT(kiv_chan, state, 20), KIV_AT(kiv_chan, msg_tag, 24), KIV_AT(kiv_chan, msg_pid, 28),
        KIV_AT(kiv_chan, msg_tid, 32), KIV_AT(kiv_chan, buf_size, 36), KIV_AT(kiv_chan, msg_length, 40),
        KIV_AT(kiv_chan, msgwait, 44), KIV_AT(kiv_chan, nrecv, 48), KIV_AT(kiv_chan, nsend, 52),
        KIV_AT(kiv_chan, recv_first, 56), KIV_AT(kiv_chan, recv_last, 60), KIV_AT(kiv_chan, send_first, 64),
        KIV_AT(kiv_chan, send_last, 68), KIV_AT(kiv_chan, free_first, 72), KIV_AT(kiv_chan, free_last, 76),
        KIV_AT(kiv_chan, buf_off, 80), KIV_AT(kiv_chan, ent_off, 84), KIV_AT(kiv_chan, msg_seq, 88),
        KIV_AT(kiv_chan, msg_seal_lo, 92), KIV_AT(kiv_chan, msg_seal_hi, 96), KIV_SIZE(kiv_chan, 104),

        KIV_AT(kiv_msgtbl, keys, 48), KIV_SIZE(kiv_msgtbl, 56),
        KIV_AT(kiv_semtbl, semmni, 0x18), KIV_AT(kiv_semtbl, semmsl, 0x24), KIV_AT(kiv_semtbl, semvmx, 0x30),
        KIV_AT(kiv_semtbl, keys, 0x38), KIV_SIZE(kiv_semtbl, 64),
        KIV_AT(kiv_shmtbl, shmseg, 0x20), KIV_AT(kiv_shmtbl, keys, 0x24), KIV_SIZE(kiv_shmtbl, 44),

        KIV_AT(kiv_reply_refusal, status, 4), KIV_SIZE(kiv_reply_refusal, 8),
        KIV_AT(kiv_objdesc, type, 2), KIV_AT(kiv_objdesc, n, 4), KIV_SIZE(kiv_objdesc, 20),
        KIV_AT(kiv_req_objects, status, 4), KIV_AT(kiv_req_objects, count, 8), KIV_SIZE(kiv_req_objects, 12),
        KIV_AT(kiv_req_objpair, obj, 12), KIV_SIZE(kiv_req_objpair, 64),
        KIV_AT(kiv_req_process, subcode, 4), KIV_AT(kiv_req_process, pid, 8), KIV_AT(kiv_req_process, stamp_lo, 12),
        KIV_AT(kiv_req_process, stamp_hi, 16), KIV_AT(kiv_req_process, status, 20), KIV_AT(kiv_req_process, err, 24),
        KIV_AT(kiv_req_process, spare, 28), KIV_SIZE(kiv_req_process, 32),
        KIV_AT(kiv_req_parent, pid, 4), KIV_AT(kiv_req_parent, status, 8), KIV_AT(kiv_req_parent, err, 12),
        KIV_AT(kiv_req_parent, ppid, 16), KIV_SIZE(kiv_req_parent, 24),
        KIV_AT(kiv_req_waitreg, stamp_lo, 8), KIV_AT(kiv_req_waitreg, status, 16), KIV_AT(kiv_req_waitreg, err, 20),
        KIV_SIZE(kiv_req_waitreg, 44),
        KIV_AT(kiv_req_childstat, target, 16), KIV_AT(kiv_req_childstat, options, 20),
        KIV_AT(kiv_req_childstat, status, 24), KIV_AT(kiv_req_childstat, err, 28),
        KIV_AT(kiv_req_childstat, child_status, 32), KIV_AT(kiv_req_childstat, result, 36),
        KIV_SIZE(kiv_req_childstat, 44),
        KIV_AT(kiv_req_exec, status, 16), KIV_AT(kiv_req_exec, err, 20), KIV_AT(kiv_req_exec, result, 24),
        KIV_AT(kiv_req_exec, data, 28), KIV_AT(kiv_req_exec, data_hi, 32), KIV_AT(kiv_req_exec, length, 36),
        KIV_SIZE(kiv_req_exec, 40),
        KIV_AT(kiv_execdata, cmdline, 2048), KIV_AT(kiv_execdata, env, 6656), KIV_SIZE(kiv_execdata, 23044),
        KIV_AT(kiv_proofslot, seq, 4), KIV_AT(kiv_proofslot, data, 8), KIV_AT(kiv_proofslot, length, 12),
        KIV_AT(kiv_proofslot, data_hi, 16), KIV_SIZE(kiv_proofslot, 24),
        KIV_AT(kiv_prooftbl, seq, 4), KIV_AT(kiv_prooftbl, slot, 8), KIV_AT(kiv_prooftbl, key, 8 + 24 * 64),
        KIV_SIZE(kiv_prooftbl, 8 + 24 * 64 + 16),

        KIV_AT(kiv_objhead, flags, 20), KIV_SIZE(kiv_objhead, 24),
        KIV_AT(kiv_semrec, sempid, 4), KIV_AT(kiv_semrec, semncnt, 8), KIV_AT(kiv_semrec, semzcnt, 10),
        KIV_SIZE(kiv_semrec, 12),
        KIV_AT(kiv_semset, flags, 20), KIV_AT(kiv_semset, ds, 24), KIV_AT(kiv_semset, ds.sem_key, 48),
        KIV_AT(kiv_semset, ds.sem_nsems, 56), KIV_AT(kiv_semset, ds.sem_otime, 60),
        KIV_AT(kiv_semset, ds.sem_ctime, 68), KIV_SIZE(kiv_semset, 76),
        KIV_AT(kiv_semwaittbl, used, 4), KIV_SIZE(kiv_semwaittbl, 16),
        KIV_AT(kiv_shmhdr, flags, 20), KIV_AT(kiv_shmhdr, ds.shm_key, 48), KIV_AT(kiv_shmhdr, ds.shm_segsz, 52),
        KIV_AT(kiv_shmhdr, ds.shm_lpid, 64), KIV_AT(kiv_shmhdr, ds.shm_cpid, 68),
        KIV_AT(kiv_shmhdr, ds.shm_nattch, 72), KIV_AT(kiv_shmhdr, ds.shm_atime, 80), KIV_SIZE(kiv_shmhdr, 104),

        KIV_AT(kiv_msgent, claim_pid, 4), KIV_AT(kiv_msgent, claim_tid, 8), KIV_AT(kiv_msgent, type, 12),
        KIV_AT(kiv_msgent, length, 16), KIV_AT(kiv_msgent, segs, 20), KIV_AT(kiv_msgent, ext_first, 24),
        KIV_SIZE(kiv_msgent, 28),
        KIV_AT(kiv_msgext, first, 4), KIV_AT(kiv_msgext, count, 8), KIV_SIZE(kiv_msgext, 12),
        KIV_AT(kiv_msgq, flags, 20), KIV_AT(kiv_msgq, ds, 24), KIV_AT(kiv_msgq, ds.msg_cbytes, 60),
        KIV_AT(kiv_msgq, ds.msg_qnum, 64), KIV_AT(kiv_msgq, ds.msg_qbytes, 68), KIV_AT(kiv_msgq, ds.msg_ctime, 96),
        KIV_AT(kiv_msgq, msg_off, 104), KIV_AT(kiv_msgq, wait_off, 108), KIV_AT(kiv_msgq, ext_off, 112),
        KIV_AT(kiv_msgq, msg_first, 116), KIV_AT(kiv_msgq, msg_last, 120), KIV_AT(kiv_msgq, mfree_first, 124),
        KIV_AT(kiv_msgq, recv_first, 132), KIV_AT(kiv_msgq, send_first, 140), KIV_AT(kiv_msgq, wfree_first, 148),
        KIV_AT(kiv_msgq, xfree_first, 156), KIV_AT(kiv_msgq, xspare_first, 164), KIV_AT(kiv_msgq, seg_used, 172),
        KIV_AT(kiv_msgq, seg_resv, 176), KIV_AT(kiv_msgq, msg_resv, 180), KIV_SIZE(kiv_msgq, 184),

        KIV_AT(kiv_clientent, stamp_lo, 4), KIV_AT(kiv_clientent, stamp_hi, 8), KIV_AT(kiv_clientent, since_lo, 12),
        KIV_AT(kiv_clientent, since_hi, 16), KIV_SIZE(kiv_clientent, 20),
        KIV_AT(kiv_clienttbl, capacity, 20), KIV_AT(kiv_clienttbl, used, 24), KIV_SIZE(kiv_clienttbl, 28),
        KIV_AT(kiv_childent, ppid, 4), KIV_AT(kiv_childent, flags, 8), KIV_AT(kiv_childent, image, 12),
        KIV_SIZE(kiv_childent, 64),
        KIV_AT(kiv_childtbl, capacity, 20), KIV_AT(kiv_childtbl, used, 24), KIV_SIZE(kiv_childtbl, 28),
    };
    // One changed field usually fails a run of rows in the same record; the row with the lowest
    // offset shows where the shift begins.
    for (const pin &p : pins)
        EXPECT_EQ(p.got, p.want) << p.what;
}

#undef KIV_AT
#undef KIV_SIZE

/* The sizes the server lays out and the processes check, as literal sums. */
TEST(Layout, SizesAreTheLiteralSums)
{
    // Waiters, messages and extents are counted arrays: a 4-byte head, then one entry more than
    // the capacity, because index 0 means none. So 0 waiters still take 44 bytes. In a queue each
    // part starts where the one before ends: for 10 messages, 7 waiters and 5 extents the waiters
    // start at 496, the extents at 820, and the total is 896. The key, ftok, client and children
    // tables have no such extra entry. A set has room for one record beyond its members, since 88
    // is the 76-byte header plus 12.
    const struct {
        const char *what;
        uint64_t got, want;
    } sizes[] = {
        {"waiters 0", kiv_waiters_size(0), 4 + 40},
        {"waiters 32", kiv_waiters_size(32), 4 + 40 * 33},
        {"queue waitoff 10", kiv_msgq_waitoff(10), 184 + 4 + 28 * 11},
        {"queue extoff 10 7", kiv_msgq_extoff(10, 7), 184 + 4 + 28 * 11 + 4 + 40 * 8},
        {"queue size 10 7 5", kiv_msgq_size(10, 7, 5), 184 + 4 + 28 * 11 + 4 + 40 * 8 + 4 + 12 * 6},
        {"set 1", kiv_semset_size(1), 88 + 12},
        {"set 25", kiv_semset_size(25), 88 + 12 * 25},
        {"set request 1", kiv_objreq_size(1 + 1), 20 * 1 + 56},
        {"set request 25", kiv_objreq_size(25 + 1), 20 * 25 + 56},
        {"set request buffer 25", kiv_setreq_bufsize(25), 20 * (25 + 2) + 36},
        {"key table 7", kiv_keytbl_size(7), 8 + 12 * 7},
        {"ftok table 8", kiv_ftoktbl_size(8), 24 + 260 * 8},
        {"client table 5", kiv_clienttbl_size(5), 28 + 20 * 5},
        {"children table 5", kiv_childtbl_size(5), 28 + 64 * 5},
    };
    // The row type has no name, so the loop has to use auto.
    for (const auto &s : sizes)
        EXPECT_EQ(s.got, s.want) << s.what;
}

/* Every accessor: entry i at the literal stride past the array's first
 * entry, and null out of range (index 0 means none in counted arrays). */
TEST(Layout, AccessorsFindEntriesAtTheirStrideAndRefuseOutOfRange)
{
    // Static storage starts zeroed, and the alignment suits the records cast onto it. The same
    // bytes serve as every kind of table in turn, because only the position of an entry is
    // checked, not its contents. The furthest entry looked up, ftok entry 2, ends at byte 804,
    // well inside the buffer.
    alignas(8) static uint8_t area[8192];
    uint8_t *b = area;
    // Turns an accessor's result into a distance from the start of the buffer, with -1 for null.
    // No entry inside the buffer can give -1, so a refusal can't be mistaken for an offset. This
    // is why the table below uses signed values.
    auto at = [&](const void *p) { return p ? (int64_t)(static_cast<const uint8_t *>(p) - b) : -1; };
    auto *q = reinterpret_cast<kiv_msgq *>(b);
    // The message array directly follows the 184-byte header. The three offsets must be set before
    // the table below is built, since its initializers already call the queue accessors.
    q->msg_off = 184;
    // Room for 4 messages puts the waiters at 184 + 4 + 28 * 5 = 328. The 4 must match the
    // capacity assumed in the expected sums below.
    q->wait_off = kiv_msgq_waitoff(4);
    // With 3 waiters after those 4 messages, the extents start at 328 + 4 + 40 * 4 = 492.
    q->ext_off = kiv_msgq_extoff(4, 3);
    const struct {
        const char *what;
        int64_t got, want;
    } cases[] = {
        {"waiter 1", at(kiv_waiter_at(b, 3, 1)), 4 + 40},
        {"waiter 3", at(kiv_waiter_at(b, 3, 3)), 4 + 40 * 3},
        {"waiter 0", at(kiv_waiter_at(b, 3, 0)), -1},
        {"waiter 4 of 3", at(kiv_waiter_at(b, 3, 4)), -1},
        {"counted slot 0", at(kiv_counted_slot<kiv_waiter>(b, 3, 0)), 4},
        {"message 2", at(kiv_msgent_at(q, 4, 2)), 184 + 4 + 28 * 2},
        {"message 5 of 4", at(kiv_msgent_at(q, 4, 5)), -1},
        {"queue waiter 3", at(kiv_msgwt_at(q, 3, 3)), 184 + 4 + 28 * 5 + 4 + 40 * 3},
        {"queue waiter 0", at(kiv_msgwt_at(q, 3, 0)), -1},
        {"extent 2", at(kiv_msgext_at(q, 2, 2)), 184 + 4 + 28 * 5 + 4 + 40 * 4 + 4 + 12 * 2},
        {"extent 3 of 2", at(kiv_msgext_at(q, 2, 3)), -1},
        {"key entry 0", at(kiv_keyent_at(reinterpret_cast<kiv_keytbl *>(b), 5, 0)), 8},
        {"key entry 4", at(kiv_keyent_at(reinterpret_cast<kiv_keytbl *>(b), 5, 4)), 8 + 12 * 4},
        {"key entry 5 of 5", at(kiv_keyent_at(reinterpret_cast<kiv_keytbl *>(b), 5, 5)), -1},
        {"ftok entry 2", at(kiv_ftokent_at(reinterpret_cast<kiv_ftoktbl *>(b), 3, 2)), 24 + 260 * 2},
        {"ftok entry 3 of 3", at(kiv_ftokent_at(reinterpret_cast<kiv_ftoktbl *>(b), 3, 3)), -1},
        {"member 1", at(kiv_semrec_at(reinterpret_cast<kiv_semset *>(b), 2, 1)), 76 + 12},
        {"member 2 of 2", at(kiv_semrec_at(reinterpret_cast<kiv_semset *>(b), 2, 2)), -1},
        {"client 3", at(kiv_clientent_at(reinterpret_cast<kiv_clienttbl *>(b), 4, 3)), 28 + 20 * 3},
        {"client 4 of 4", at(kiv_clientent_at(reinterpret_cast<kiv_clienttbl *>(b), 4, 4)), -1},
        {"child 3", at(kiv_childent_at(reinterpret_cast<kiv_childtbl *>(b), 4, 3)), 28 + 64 * 3},
        {"child 4 of 4", at(kiv_childent_at(reinterpret_cast<kiv_childtbl *>(b), 4, 4)), -1},
    };
    // The rows cover both index rules at their edges. Counted arrays accept 1 to the capacity, so
    // waiter 3 of 3 is found at 124 while 0 and 4 are refused; the raw slot lookup still gives
    // entry 0, at 4. The other tables, set members included, accept 0 to one below the capacity,
    // so key entry 4 of 5 is found and 5 is refused.
    for (const auto &c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;

    /* Descriptors: bounded by the request's own count and by the bytes. */
    auto *req = reinterpret_cast<kiv_req_objects *>(b);
    // Writes over bytes the queue view also covers. That can't disturb the rows above, whose
    // values were computed when the table was initialized.
    req->count = 3;
    // The descriptors start after the 12-byte head, so the one at index 2 covers bytes 52 to 71
    // and just fits in the 72 that arrived.
    EXPECT_EQ(at(kiv_objreq_desc(req, 72, 2)), 12 + 20 * 2);
    // Descriptor indexes start at 0, so a count of 3 allows 0 to 2.
    EXPECT_EQ(at(kiv_objreq_desc(req, 72, 3)), -1) << "past the request's count";
    // Index 2 is within the count, but with one byte fewer its last byte is missing. A descriptor
    // must have arrived whole, not merely begin inside the data.
    EXPECT_EQ(at(kiv_objreq_desc(req, 71, 2)), -1) << "ends past the bytes that arrived";
}

} // namespace
