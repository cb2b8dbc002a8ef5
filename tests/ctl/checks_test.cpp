/*
 * The checks of kivemuctl on copies damaged on purpose: each case starts
 * from a copy laid out as the server (channels) or msgget (queues) lay a
 * fresh one out, breaks one rule and expects the one line that names it.
 * No server is involved, so the damage cannot be mended under the test.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/consts.h"
#include "key/key.h"
#include "kivemuctl.h"

using namespace kivctl;

namespace {

// Text for a failure message: one line per entry, indented by two spaces, or "(none)" so that an
// empty list still shows in the output.
std::string lines(const std::vector<std::string> &v)
{
    std::string s;
    for (const std::string &x : v)
        s += "  " + x + "\n";
    return s.empty() ? "  (none)\n" : s;
}

// Compares whole lines, not parts of them, so a check that changes one word or number of its text
// fails the case that expects it.
bool holds(const std::vector<std::string> &v, const std::string &text)
{
    for (const std::string &x : v)
        if (x == text)
            return true;
    return false;
}

/* Expects exactly no line when want is null, else the line want among them. */
void expect_line(const char *name, const std::vector<std::string> &got, const char *want)
{
    // An empty want counts as null, because the ftok cases keep their text in a std::string and
    // pass its c_str(). With a text given, further lines are allowed: one broken word can upset
    // several rules, and the case pins only the line it is about.
    if (!want || !*want)
        EXPECT_TRUE(got.empty()) << name << ":\n" << lines(got);
    else
        EXPECT_TRUE(holds(got, want)) << name << ": expected\n  " << want << "\ngot\n" << lines(got);
}

/* ---- channels ------------------------------------------------------------ */

/* A channel as the server lays it out: all 2 * msgwait entries free. */
kiv_ctl_chansnap fresh_chan(uint32_t msgwait = 4)
{
    kiv_ctl_chansnap c;
    c.name = "reply channel";
    c.ok = true;
    c.rec.msgwait = msgwait;
    c.rec.buf_size = KIV_CHAN_MINBUF;
    c.count = 2 * msgwait;
    // One slot more than there are entries: entries are numbered from 1 and slot 0 stays unused,
    // because a link of 0 ends a list. With msgwait 4 that is 9 slots, linked 1, 2, ... 8, 0.
    c.ent.assign(c.count + 1, kiv_waiter{});
    for (uint32_t i = 1; i <= c.count; i++)
        c.ent[i].next = i < c.count ? i + 1 : 0;
    c.rec.free_first = 1;
    c.rec.free_last = c.count;
    return c;
}

/* Takes entry i off the head of the free list onto the receive list as a
 * waiting receiver of process 100 thread i. */
void listen(kiv_ctl_chansnap &c, uint32_t i)
{
    // Only the head can be taken, since nothing here relinks a predecessor. ASSERT_EQ leaves this
    // helper alone and not the calling test, so a wrong i shows as a failure while the case runs
    // on with the channel unchanged.
    ASSERT_EQ(c.rec.free_first, i);
    // The head must move on before the entry is overwritten below, which sets its link to 0.
    c.rec.free_first = c.ent[i].next;
    kiv_waiter &e = c.ent[i];
    // The values follow the declaration order of kiv_waiter. The tag holds the process in its
    // upper half and the thread in its lower one: process 100 thread 1 gives 0x00640001, the tag
    // the check calls the entry's own.
    e = {0, 0, 100, i, 0, KIV_WT_RECEIVER, (100u << 16) | i, 64, 100, i};
    // Appends at the tail: a list that has a tail gets a link from it, an empty one gets a new
    // head. The tail word and the count follow, as the check compares both with the list it walks.
    if (c.rec.recv_last)
        c.ent[c.rec.recv_last].next = i;
    else
        c.rec.recv_first = i;
    c.rec.recv_last = i;
    c.rec.nrecv++;
}

// One row of the table: damage is applied to a fresh channel, so a row never sees what another one
// broke.
struct chancase {
    const char *name;
    std::function<void(kiv_ctl_chansnap &)> damage;
    const char *error; /* nullptr: none expected */
};

TEST(CtlChecks, ChannelDamageIsNamedPrecisely)
{
    // Most rows break one link or word and leave the rest in order. Entry 5 linking to 3 makes the
    // walk 1, 2, 3, 4, 5, 3, a loop; entry 6 linking to 8 skips 7 yet still ends at the right
    // tail, so only the lost entry is wrong. In the last row msgwait 5 needs 10 entries and the
    // copy has 8.
    const chancase cases[] = {
        {"fresh", [](kiv_ctl_chansnap &) {}, nullptr},
        {"one receiver waits", [](kiv_ctl_chansnap &c) { listen(c, 1); }, nullptr},
        {"free list loops", [](kiv_ctl_chansnap &c) { c.ent[5].next = 3; },
         "reply channel: the free list loops: entry 5 links back to entry 3"},
        {"free list leaves the array", [](kiv_ctl_chansnap &c) { c.ent[4].next = 999; },
         "reply channel: the free list: entry 4 links to entry 999, beyond the 8 entries"},
        {"free list head outside", [](kiv_ctl_chansnap &c) { c.rec.free_first = 9; },
         "reply channel: the free list starts at entry 9, beyond the 8 entries"},
        {"entry lost", [](kiv_ctl_chansnap &c) { c.ent[6].next = 8; },
         "reply channel: waiter entry 7 is on no list"},
        {"free tail wrong", [](kiv_ctl_chansnap &c) { c.rec.free_last = 3; },
         "reply channel: the free list ends at entry 8, but its tail word is 3"},
        {"empty list with a tail", [](kiv_ctl_chansnap &c) { c.rec.send_last = 2; },
         "reply channel: the send list is empty, but its tail word is 2"},
        {"count off", [](kiv_ctl_chansnap &c) { c.rec.nsend = 1; },
         "reply channel: counts 1 waiting senders, but the send list holds 0"},
        {"entry on two lists",
         [](kiv_ctl_chansnap &c) {
             // After this the receive list is 1 and the free list starts at 2. The added link
             // makes both lists run through entry 2, the first one they share and the one the line
             // names.
             listen(c, 1);
             c.ent[1].next = 2; /* the receive list runs on into the free list */
         },
         "reply channel: the free list reaches entry 2, which is on the receive list too"},
        {"receiver of the wrong kind",
         [](kiv_ctl_chansnap &c) {
             listen(c, 1);
             // The channel kinds and the queue kinds are numbered the other way round: a sender
             // shows as 10 here, but as 20 in the queue cases. The two sets of constants must not
             // be mixed.
             c.ent[1].kind = KIV_WT_SENDER;
         },
         "reply channel: entry 1 on the receive list has kind 10, expected 20 (a receiver)"},
        {"receiver under another tag",
         [](kiv_ctl_chansnap &c) {
             // Only the tag is changed afterwards; process and thread stay 100 and 1, and from
             // these the expected 00640001 comes.
             listen(c, 1);
             c.ent[1].tag = 0x12345678;
         },
         "reply channel: receiver entry 1 of process 100 thread 1 waits under tag 12345678, not its own 00640001"},
        {"woken free entry", [](kiv_ctl_chansnap &c) { c.ent[8].flags = KIV_WT_WOKEN; },
         "reply channel: free entry 8 is marked woken (flags 0x1)"},
        {"busy without owner", [](kiv_ctl_chansnap &c) { c.rec.state = KIV_CHAN_BUSY; },
         "reply channel: busy, but no woken entry is left to finish the exchange"},
        {"idle with a woken receiver",
         [](kiv_ctl_chansnap &c) {
             // The channel's state is left idle, so the woken mark is the only sign of an exchange
             // and contradicts it.
             listen(c, 1);
             c.ent[1].flags = KIV_WT_WOKEN;
         },
         "reply channel: idle, but entry 1 is woken as if an exchange ran"},
        {"idle with a message", [](kiv_ctl_chansnap &c) { c.rec.msg_length = 12; },
         "reply channel: idle, but its buffer holds a message of 12 bytes"},
        {"too few entries", [](kiv_ctl_chansnap &c) { c.rec.msgwait = 5; },
         "reply channel: 8 waiter entries for \"msgwait\" 5: twice as many are needed, or the free list can run dry"},
    };
    for (const chancase &k : cases) {
        kiv_ctl_chansnap c = fresh_chan();
        // The damage goes in before the check runs on the copy, and each row has a report of its
        // own, so the rows that expect no line can demand an empty one.
        k.damage(c);
        kiv_ctl_report r;
        kiv_ctl_checkchan(c, &r);
        expect_line(k.name, r.errors, k.error);
    }
}

// The counterpart of the busy and idle rows above: a busy state, one woken entry and a message in
// the buffer belong together. Each of them alone is reported there; all three at once must give no
// line.
TEST(CtlChecks, ABusyChannelWithItsOneOwnerIsFine)
{
    kiv_ctl_chansnap c = fresh_chan();
    listen(c, 1);
    c.ent[1].flags = KIV_WT_WOKEN;
    c.rec.state = KIV_CHAN_BUSY;
    c.rec.msg_length = 32;
    kiv_ctl_report r;
    kiv_ctl_checkchan(c, &r);
    EXPECT_TRUE(r.errors.empty()) << lines(r.errors);
}

/* ---- queues -------------------------------------------------------------- */

kiv_ctl_limits small_limits()
{
    // Small numbers that can be checked by hand: 10 segments of 16 bytes make a data area of 160
    // bytes, which is also msgmax. A text of 20 bytes takes 2 segments, one of 40 bytes takes 3.
    kiv_ctl_limits l;
    l.t = 4;
    l.w = 3;
    l.e = 5;
    l.s = 10;
    l.z = 16;
    l.msgmax = 160;
    return l;
}

/* A copy of a queue header laid out as msgget lays a new queue out, holding
 * one message of 20 bytes (two segments, extent 2) in front of the free
 * extent 1 of the other eight segments. */
struct queue_copy {
    kiv_ctl_limits l = small_limits();
    kiv_ctl_objsnap o;
    queue_copy()
    {
        o.id = 3;
        o.key = 0x77;
        o.found = o.copied = o.data_found = true;
        // Sizes and zeroes the whole header before the first reference into it is taken. What is
        // not set below stays 0: no waiters, no reservations, no claim. Resizing hdr later would
        // leave h and every reference from the accessors dangling.
        o.hdr.assign(kiv_msgq_size(l.t, l.w, l.e), 0);
        o.mapped = o.hdr.size();
        o.data_mapped = (uint64_t)l.s * l.z;
        kiv_msgq &h = q();
        h.flags = KIV_MSGQ_READY;
        // With these settings the three arrays lie at 184, 328 and 492, the offsets that the
        // "array moved" row expects in its line.
        h.msg_off = 184;
        h.wait_off = kiv_msgq_waitoff(l.t);
        h.ext_off = kiv_msgq_extoff(l.t, l.w);
        // The word at each array's offset holds its number of entries. It must be written here, as
        // the check compares all three with the settings.
        word(h.msg_off) = l.t;
        word(h.wait_off) = l.w;
        word(h.ext_off) = l.e;
        // Header 1 carries the message, so the free headers are 2, 3, 4 and the last one links to
        // 0.
        for (uint32_t i = 2; i <= l.t; i++)
            msg(i).next = i < l.t ? i + 1 : 0;
        h.mfree_first = 2;
        h.mfree_last = l.t;
        for (uint32_t i = 1; i <= l.w; i++)
            wt(i).next = i < l.w ? i + 1 : 0;
        h.wfree_first = 1;
        h.wfree_last = l.w;
        // 20 bytes of text at 16 a segment count 2 segments, and they lie in extent 2. Its link is
        // 0, as it is the only message and so both head and tail.
        msg(1) = {0, 0, 0, 7, 20, 2, 2};
        h.msg_first = h.msg_last = 1;
        // An extent is its link, its first segment and its number of segments. Extent 2 covers
        // segments 0 and 1, extent 1 covers 2 to 9: together each of the 10 segments exactly once,
        // which is what the overlap and lost-segment rows upset.
        ext(2) = {0, 0, 2};
        ext(1) = {0, 2, 8};
        h.xfree_first = h.xfree_last = 1;
        // Extents 3 to 5 cover no segments and wait on the spare list, from which the rows that
        // split the free space take extent 3.
        for (uint32_t i = 3; i <= l.e; i++)
            ext(i) = {i < l.e ? i + 1 : 0, 0, 0};
        h.xspare_first = 3;
        h.xspare_last = l.e;
        // The totals have to agree with the message list: 1 message, 20 bytes, 2 segments in use.
        // A change to message 1 above needs the same change here.
        h.ds.msg_qnum = 1;
        h.ds.msg_cbytes = 20;
        h.seg_used = 2;
    }
    kiv_msgq &q() { return *reinterpret_cast<kiv_msgq *>(o.hdr.data()); }
    // off counts bytes from the start of the header, not words.
    uint32_t &word(uint32_t off) { return *reinterpret_cast<uint32_t *>(o.hdr.data() + off); }
    // The accessors find an array through the offset in the header but take its length from the
    // settings. A row that damages a count word can therefore still reach the entries; one that
    // moves an offset moves the accessor with it.
    kiv_msgent &msg(uint32_t i) { return *kiv_counted_slot<kiv_msgent>(o.hdr.data() + q().msg_off, l.t, i); }
    kiv_waiter &wt(uint32_t i) { return *kiv_counted_slot<kiv_waiter>(o.hdr.data() + q().wait_off, l.w, i); }
    kiv_msgext &ext(uint32_t i) { return *kiv_counted_slot<kiv_msgext>(o.hdr.data() + q().ext_off, l.e, i); }
    /* Entry 1 of the free waiter list becomes a waiting sender or receiver
     * of this very process (which runs). */
    void wait(bool receiver, uint32_t size)
    {
        // Meant for one call per copy: it takes entry 1 by number and makes it both head and tail
        // of its list. The free head is read first, because the assignment below clears the
        // entry's link.
        kiv_msgq &h = q();
        h.wfree_first = wt(1).next;
        wt(1) = {0, 0, GetCurrentProcessId(), 9, 0, receiver ? KIV_MQW_RECEIVER : KIV_MQW_SENDER, 0, size,
                 GetCurrentProcessId(), 9};
        (receiver ? h.recv_first : h.send_first) = 1;
        (receiver ? h.recv_last : h.send_last) = 1;
    }
};

// As for the channels, but damage gets the whole queue_copy, so a row can also change the sizes of
// the mappings and not only the header.
struct queuecase {
    const char *name;
    std::function<void(queue_copy &)> damage;
    const char *error;
};

TEST(CtlChecks, QueueDamageIsNamedPrecisely)
{
    // The header rows work on the free list 2, 3, 4: entry 4 linking to 2 closes a loop, entry 2
    // linking to 4 skips 3. Moving extent 2 to start at 1 makes it cover 1 and 2, and 2 belongs to
    // extent 1 already. Starting extent 1 at 3 leaves segment 2 to nobody.
    const queuecase cases[] = {
        {"as laid out", [](queue_copy &) {}, nullptr},
        {"a woken sender with its reservation",
         [](queue_copy &c) {
             // The sender's 40 bytes need 3 segments, so the matching reservation is 3 segments
             // and 1 message. With the woken flag all of them agree and no line may come.
             c.wait(false, 40);
             c.wt(1).flags = KIV_WT_WOKEN;
             c.q().seg_resv = 3;
             c.q().msg_resv = 1;
         },
         nullptr},
        {"free header list loops", [](queue_copy &c) { c.msg(4).next = 2; },
         "queue 3: the free header list loops: entry 4 links back to entry 2"},
        {"header lost", [](queue_copy &c) { c.msg(2).next = 4; }, "queue 3: message header 3 is on no list"},
        {"message count off", [](queue_copy &c) { c.q().ds.msg_qnum = 2; },
         "queue 3: counts 2 messages, its message list holds 1"},
        {"byte count off", [](queue_copy &c) { c.q().ds.msg_cbytes = 21; },
         "queue 3: counts 21 bytes of text, its messages hold 20"},
        {"segments in use off", [](queue_copy &c) { c.q().seg_used = 1; },
         "queue 3: counts 1 segments in use, its messages hold 2"},
        {"message needs more segments", [](queue_copy &c) { c.msg(1).length = 40; },
         "queue 3: message 1 of 40 bytes counts 2 segments, its text needs 3"},
        {"extents overlap", [](queue_copy &c) { c.ext(2).first = 1; },
         "queue 3: segment 2 lies in extent 1 and in extent 2"},
        {"segment lost", [](queue_copy &c) { c.ext(1) = {0, 3, 7}; }, "queue 3: segment 2 belongs to no extent"},
        {"free extents not merged",
         [](queue_copy &c) {
             // Splits the free space into segments 2 to 4 and 5 to 9. 2 + 3 is 5, where extent 3
             // starts, so the two touch. The free tail and the spare head are adjusted too, which
             // leaves the missing merge as the broken rule.
             c.ext(1) = {3, 2, 3};
             c.ext(3) = {0, 5, 5};
             c.q().xfree_last = 3;
             c.q().xspare_first = 4;
         },
         "queue 3: free extent 3 starts at segment 5, where its predecessor ends: the two were not merged"},
        {"free extents unsorted",
         [](queue_copy &c) {
             // The same space split as 6 to 9 and then 2 to 5. Nothing is lost or doubled, only
             // the order is wrong; the 10 in the line is the predecessor's end, 6 + 4.
             c.ext(1) = {3, 6, 4};
             c.ext(3) = {0, 2, 4};
             c.q().xfree_last = 3;
             c.q().xspare_first = 4;
         },
         "queue 3: the free extent list is not sorted: extent 3 starts at segment 2, before the end of its "
         "predecessor (10)"},
        {"extent outside the data area", [](queue_copy &c) { c.ext(1).count = 9; },
         "queue 3: extent 1 (free) covers segments 2 .. 10, outside the 10 segments"},
        {"reservation without a woken sender",
         [](queue_copy &c) {
             // Reserves a store while no waiter is listed at all, hence the 0 woken senders in the
             // line.
             c.q().msg_resv = 1;
             c.q().seg_resv = 1;
         },
         "queue 3: 1 stores are reserved, but 0 woken senders wait to store"},
        {"claim without its receiver", [](queue_copy &c) { c.msg(1).claim_pid = 1234, c.msg(1).claim_tid = 5; },
         "queue 3: message 1 is claimed for process 1234 thread 5, which no longer waits on the queue"},
        {"waiter of an ended process",
         [](queue_copy &c) {
             // Both process words of the entry are changed, so they still agree with each other.
             // 0xfffffffc is the 4294967292 of the expected line.
             c.wait(true, 64);
             c.wt(1).pid = c.wt(1).pid2 = 0xfffffffc;
         },
         "queue 3: entry 1 on the receiver list belongs to process 4294967292, which has ended: nobody will take "
         "it off"},
        {"sender on the receiver list",
         [](queue_copy &c) {
             c.wait(true, 64);
             c.wt(1).kind = KIV_MQW_SENDER;
         },
         "queue 3: entry 1 on the receiver list has kind 20, expected 10"},
        {"array moved", [](queue_copy &c) { c.q().wait_off += 4; },
         "queue 3: its arrays lie at offsets 184, 332, 492; the settings put them at 184, 328, 492"},
        {"array count off", [](queue_copy &c) { c.word(c.q().ext_off) = 6; },
         "queue 3: its arrays count 4 headers, 3 waiters, 6 extents; the settings say 4, 3, 5"},
        {"data area short", [](queue_copy &c) { c.o.data_mapped = 100; },
         "queue 3: its data area holds 100 bytes, its 10 segments need 160"},
    };
    // A new queue_copy for each row, since the damage is written straight into its header bytes.
    for (const queuecase &k : cases) {
        queue_copy c;
        k.damage(c);
        kiv_ctl_report r;
        kiv_ctl_checkqueue(c.l, c.o, &r);
        expect_line(k.name, r.errors, k.error);
    }
}

/* ---- key tables, sets, segments, ftok ------------------------------------ */

kiv_ctl_objsnap object(int id, uint32_t key, uint32_t flags, size_t size)
{
    // An object that was found and copied, with a zeroed header of the given size. The flags are
    // stored at byte 20 whatever the header type, so the set and segment headers used here must
    // keep their flags word at that offset.
    kiv_ctl_objsnap o;
    o.id = id;
    o.key = key;
    o.found = o.copied = true;
    o.hdr.assign(size, 0);
    std::memcpy(o.hdr.data() + 20, &flags, 4);
    o.mapped = size;
    return o;
}

TEST(CtlChecks, KeyTablesAnswerForTheObjectsThatExist)
{
    // Builds a sound family anew for each row: sets 1 and 2 under keys 0x10 and 0x20, and a third
    // table entry that is free. Every set also records its own key, which the check holds against
    // the table.
    auto family = [] {
        kiv_ctl_familysnap f;
        f.name = "semaphore sets";
        f.ok = f.keys.ok = true;
        f.keys.head = {2, 3};
        f.keys.ent = {{KIV_KEYENT_INUSE, 0x10, 1}, {KIV_KEYENT_INUSE, 0x20, 2}, {0, 0, 0}};
        for (int id : {1, 2}) {
            kiv_ctl_objsnap o = object(id, 0x10u * id, KIV_SEMSET_READY, kiv_semset_size(1));
            reinterpret_cast<kiv_semset *>(o.hdr.data())->ds.sem_key = 0x10 * id;
            f.obj.push_back(o);
        }
        return f;
    };
    struct keycase {
        const char *name;
        std::function<void(kiv_ctl_familysnap &)> damage;
        const char *error, *note;
    } const cases[] = {
        {"as made", [](kiv_ctl_familysnap &) {}, nullptr, nullptr},
        {"identifier twice", [](kiv_ctl_familysnap &f) { f.keys.ent[1].id = 1; },
         "semaphore sets: key table: entries 0 and 1 both carry identifier 1", nullptr},
        {"key twice", [](kiv_ctl_familysnap &f) { f.keys.ent[1].key = 0x10; },
         "semaphore sets: key table: entries 0 and 1 both carry key 0x00000010", nullptr},
        {"free entry with a key", [](kiv_ctl_familysnap &f) { f.keys.ent[2].key = 0x30; },
         "semaphore sets: key table: free entry 2 still carries key 0x00000030 and identifier 0", nullptr},
        {"object gone",
         [](kiv_ctl_familysnap &f) {
             // Both marks are cleared, as a header that was not found cannot have been copied
             // either. The text in why ends up at the end of the expected line.
             f.obj[1].found = f.obj[1].copied = false;
             f.obj[1].why = "its header mapping cannot be opened (error 2)";
         },
         "set 2: the key table names it (key 0x00000020), but it does not exist: its header mapping cannot be "
         "opened (error 2)",
         nullptr},
        {"object of another key",
         [](kiv_ctl_familysnap &f) { reinterpret_cast<kiv_semset *>(f.obj[0].hdr.data())->ds.sem_key = 0x11; },
         "set 1: created for key 0x00000011, but the key table gives it key 0x00000010", nullptr},
        {"object never ready", [](kiv_ctl_familysnap &f) { reinterpret_cast<kiv_semset *>(f.obj[0].hdr.data())->flags = 0; },
         "set 1: never became ready, but the key table names it (key 0x00000010)", nullptr},
        {"removal failed half way",
         [](kiv_ctl_familysnap &f) {
             // Ready stays set beside removed. That tells this state from a set that never became
             // ready, which is an error, while this one is only a note.
             reinterpret_cast<kiv_semset *>(f.obj[0].hdr.data())->flags = KIV_SEMSET_READY | KIV_SEMSET_REMOVED;
         },
         nullptr,
         "set 1 was removed, but its key 0x00000010 still names it: its removal failed half way and it refuses every "
         "operation"},
        {"ready orphan",
         [](kiv_ctl_familysnap &f) {
             // keyed is cleared because no table entry leads to this set. Being ready, it should
             // have one, so it is an error.
             kiv_ctl_objsnap o = object(7, 0, KIV_SEMSET_READY, kiv_semset_size(1));
             o.keyed = false;
             f.obj.push_back(o);
         },
         "set 7 exists and is ready, but no key-table entry names it", nullptr},
        {"removed orphan still open",
         [](kiv_ctl_familysnap &f) {
             // The same orphan, but marked removed: a mapping lives on until its last handle is
             // closed, so this is expected for a while and gives a note.
             kiv_ctl_objsnap o = object(7, 0, KIV_SEMSET_READY | KIV_SEMSET_REMOVED, kiv_semset_size(1));
             o.keyed = false;
             f.obj.push_back(o);
         },
         nullptr, "set 7 was removed and is still held open by some process"},
    };
    for (const keycase &k : cases) {
        kiv_ctl_familysnap f = family();
        k.damage(f);
        kiv_ctl_report r;
        kiv_ctl_checkkeys(f, &r);
        // Runs for the note rows too. Their error is null, so they also prove that the state is
        // not reported as an error.
        expect_line(k.name, r.errors, k.error);
        if (k.note) {
            EXPECT_TRUE(holds(r.notes, k.note)) << k.name << ": expected note\n  " << k.note << "\ngot\n"
                                                << lines(r.notes);
        }
    }
}

// The Windows count may lie below the recorded value by at most the number of waiters, and never
// above it. With value 3 and one waiter a count of 2 passes; with no waiter 2 is an error, and so
// is 4.
TEST(CtlChecks, SetValuesAnswerForTheirWindowsSemaphores)
{
    kiv_ctl_limits l;
    l.semmsl = 8;
    l.semvmx = 100;
    struct setcase {
        const char *name;
        uint16_t semval, semncnt;
        int64_t count;
        const char *error;
    } const cases[] = {
        {"equal", 3, 0, 3, nullptr},
        {"a waiter took its count", 3, 1, 2, nullptr},
        {"count above the value", 3, 0, 4, "set 5: semaphore 1 holds 3, but its Windows semaphore counts 4"},
        {"count below without waiters", 3, 0, 2,
         "set 5: semaphore 1 holds 3, but its Windows semaphore counts 2 and only 0 waiters may have taken a count"},
        {"no Windows semaphore", 3, 0, -2, "set 5: the Windows semaphore of semaphore 1 does not exist"},
        {"value above semvmx", 101, 0, 101, "set 5: semaphore 1 holds 101, more than \"semvmx\" 100"},
    };
    for (const setcase &k : cases) {
        kiv_ctl_objsnap o = object(5, 0x50, KIV_SEMSET_READY, kiv_semset_size(2));
        reinterpret_cast<kiv_semset *>(o.hdr.data())->ds.sem_nsems = 2;
        // The records follow the set header directly. The + 1 picks semaphore 1, so the expected
        // lines also show that the check names the right one; semaphore 0 stays at value 0 and
        // count 0.
        auto *m = reinterpret_cast<kiv_semrec *>(o.hdr.data() + sizeof(kiv_semset)) + 1;
        m->semval = k.semval;
        m->semncnt = k.semncnt;
        o.counts = {0, k.count};
        kiv_ctl_report r;
        kiv_ctl_checkset(l, o, &r);
        expect_line(k.name, r.errors, k.error);
    }
}

TEST(CtlChecks, SegmentsHoldTheirSize)
{
    kiv_ctl_objsnap o = object(4, 0x40, KIV_SHMSEG_READY, sizeof(kiv_shmhdr));
    reinterpret_cast<kiv_shmhdr *>(o.hdr.data())->ds.shm_segsz = 8192;
    o.data_found = true;
    o.data_mapped = 8192;
    // One report serves all three calls. The first must leave it empty; the later ones only look
    // for their line in it, so it does not matter what it held before.
    kiv_ctl_report r;
    kiv_ctl_checksegment(o, &r);
    EXPECT_TRUE(r.errors.empty()) << lines(r.errors);
    o.data_mapped = 4096;
    kiv_ctl_checksegment(o, &r);
    EXPECT_TRUE(holds(r.errors, "segment 4: its data mapping holds 4096 bytes, its size is 8192")) << lines(r.errors);
    // data_mapped still says 4096 here. Without a data mapping the check has to report its absence
    // whatever size is left over.
    o.data_found = false;
    kiv_ctl_checksegment(o, &r);
    EXPECT_TRUE(holds(r.errors, "segment 4: its data mapping does not exist")) << lines(r.errors);
}

TEST(CtlChecks, FtokEntriesCarryTheValueOfTheirPath)
{
    // The entry starts zeroed, so the rest of the path field is 0. strcpy does not check the
    // length: a path used here must fit into e.path with its end.
    auto entry = [](const char *path, uint32_t value) {
        kiv_ftokent e = {};
        e.value = value;
        std::strcpy(e.path, path);
        return e;
    };
    // The values are computed, not written out, so the rows test that an entry agrees with its
    // path and do not pin the derived numbers themselves.
    uint32_t abc = kiv_key_ftokvalue("C:\\ABC"), xyz = kiv_key_ftokvalue("C:\\XYZ");
    // error is a std::string because the "wrong value" row formats its text at run time; an empty
    // one means that no line is expected.
    struct ftokcase {
        const char *name;
        std::vector<kiv_ftokent> ent;
        std::string error;
    } const cases[] = {
        {"two paths", {entry("C:\\ABC", abc), entry("C:\\XYZ", xyz), {}}, ""},
        {"wrong value", {entry("C:\\ABC", abc + 1)},
         kiv_ctl_fmt("ftok table: entry 0: path \"C:\\ABC\" carries value 0x%06x, but derives 0x%06x", abc + 1, abc)},
        {"lower case", {entry("C:\\abc", kiv_key_ftokvalue("C:\\abc"))},
         "ftok table: entry 0: path \"C:\\abc\" is not upper-cased"},
        {"path twice", {entry("C:\\ABC", abc), entry("C:\\ABC", abc)},
         "ftok table: entries 0 and 1 both hold path \"C:\\ABC\""},
        {"value without path", {entry("", 5)}, "ftok table: entry 0: value 0x000005 with no path"},
    };
    for (const ftokcase &k : cases) {
        kiv_ctl_ftoksnap f;
        f.ok = true;
        f.ent = k.ent;
        // The entry count is kept equal to the array, so that a row breaks only the rule it is
        // named for.
        f.entries = (int32_t)k.ent.size();
        kiv_ctl_report r;
        kiv_ctl_checkftok(f, &r);
        expect_line(k.name, r.errors, k.error.c_str());
    }
}

} // namespace

namespace {

TEST(CtlChecks, TheClientTableCountsItsClientsOnce)
{
    kiv_ctl_clientsnap c;
    c.published = c.ok = true;
    c.capacity = 4;
    c.used = 2;
    c.ent = {{100, 1, 2, 3, 4}, {}, {200, 1, 2, 3, 4}, {}};
    kiv_ctl_report r;
    kiv_ctl_checkclients(c, &r);
    expect_line("two clients", r.errors, nullptr);
    // One change, two lines: process 100 is now in entries 0 and 3, and three entries are taken
    // while used still says 2.
    c.ent[3].pid = 100;
    kiv_ctl_checkclients(c, &r);
    expect_line("one client twice", r.errors, "client table: process 100 is in entries 0 and 3");
    expect_line("one client twice", r.errors, "client table: counts 2 clients, but 3 entries hold one");
    // A table that is not published is no damage: the reason in why comes out as a note and the
    // errors stay empty.
    kiv_ctl_clientsnap none;
    none.why = "this server publishes no client table";
    kiv_ctl_report n;
    kiv_ctl_checkclients(none, &n);
    expect_line("not published", n.errors, nullptr);
    expect_line("not published", n.notes, "client table: this server publishes no client table");
}

TEST(CtlChecks, TheChildrenTableHoldsItsRowsFirstAndEachNameEnded)
{
    kiv_ctl_childsnap c;
    c.published = c.ok = true;
    c.capacity = 3;
    c.used = 2;
    c.ent.resize(3);
    c.ent[0] = {300, 100, 0, "a.exe"};
    // A child marked as ended still takes up a row and counts in used, so the table is in order
    // with 2.
    c.ent[1] = {301, 0, KIV_CHILDENT_ENDED, "b.exe"};
    kiv_ctl_report r;
    kiv_ctl_checkchildren(c, &r);
    expect_line("two rows", r.errors, nullptr);
    // Moves the second row to entry 2 and leaves entry 1 free. used stays right at 2, so it is the
    // gap that breaks the rule.
    c.ent[2] = c.ent[1];
    c.ent[1] = {};
    // Fills the name to its last byte, leaving no terminating 0. The check has to stop at the size
    // of the field.
    std::memset(c.ent[2].image, 'x', sizeof c.ent[2].image);
    kiv_ctl_report d;
    kiv_ctl_checkchildren(c, &d);
    expect_line("a row after a free one", d.errors, "children table: process 301 is in entry 2, after a free entry");
    expect_line("a name without its end", d.errors, "children table: the program name of process 301 has no end");
    // Closes the gap with a second copy of process 300. Three rows are now taken against a used of
    // 2, so both the double entry and the count are reported.
    c.ent[1] = c.ent[0];
    kiv_ctl_report t;
    kiv_ctl_checkchildren(c, &t);
    expect_line("one child twice", t.errors, "children table: process 300 is in entries 0 and 1");
    expect_line("one child twice", t.errors, "children table: counts 2 children, but 3 entries hold one");
}

} // namespace
