/*
 * The key-to-identifier table, on tables laid out in ordinary memory the way
 * the server lays them out inside each IPC sub-table.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <vector>

#include "frame/keytable.h"
#include "base/shared.h"
#include "kivwinntlib.h"

namespace {

// Only C, X and A, alone or combined, change what kiv_emu_keyget does in these tests; the flag
// table further down gives the result for each combination.
constexpr int C = KIV_IPC_CREAT, X = KIV_IPC_EXCL, A = KIV_IPC_ALLOC;

/* A table of n entries, written through the shared records (their layout
 * is held against literal offsets by the layout test). */
class table {
public:
    // The vector is sized in 32-bit words and zero-filled, so each entry starts free and last_id
    // starts at 0. The count must be set here because the accessors below pass it on to locate an
    // entry.
    explicit table(uint32_t n) : words_(kiv_keytbl_size(n) / sizeof(uint32_t), 0) { get()->count = n; }
    kiv_keytbl *get() { return reinterpret_cast<kiv_keytbl *>(words_.data()); }
    uint32_t &last_id() { return get()->last_id; }
    // The entry pointer is used without a check, so i must be below the count. The reference
    // points straight into words_, so a test can both read and damage a field through it.
    uint32_t &flags(uint32_t i) { return kiv_keyent_at(get(), get()->count, i)->flags; }
    uint32_t &key(uint32_t i) { return kiv_keyent_at(get(), get()->count, i)->key; }
    uint32_t &id(uint32_t i) { return kiv_keyent_at(get(), get()->count, i)->id; }
    /* Puts an entry in use by hand. */
    void use(uint32_t i, uint32_t key_, uint32_t id_)
    {
        // This leaves last_id alone; a test that cares about the next identifier sets last_id
        // itself.
        flags(i) = KIV_KEYENT_INUSE;
        key(i) = key_;
        id(i) = id_;
    }

private:
    // Nothing resizes this after construction, so pointers from get() and references from the
    // accessors stay good for the life of the table.
    std::vector<uint32_t> words_;
};

TEST(KeyTable, NullTable)
{
    // Starts at a value no call would give, so the 0 expected below proves that a failing call
    // still writes the output.
    int id = 99;
    EXPECT_EQ(kiv_emu_keyget(nullptr, 5, C, &id), KIV_KEY_NOTABLE);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(kiv_emu_keyfree(nullptr, 1), -1);
    EXPECT_EQ(kiv_frame_keyent(nullptr, 0), nullptr);
}

TEST(KeyTable, FirstEntryOfAFreshTableGetsIdentifierOne)
{
    table t(4);
    int id = 0;
    EXPECT_EQ(kiv_emu_keyget(t.get(), 0x1234, C, &id), KIV_KEY_MADE);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(t.last_id(), 1u);
    EXPECT_EQ(t.flags(0), KIV_KEYENT_INUSE);
    EXPECT_EQ(t.key(0), 0x1234u);
    EXPECT_EQ(t.id(0), 1u);
    // The address comparison works because flags is the first field of an entry.
    EXPECT_EQ(kiv_frame_keyent(t.get(), 3), reinterpret_cast<kiv_keyent *>(&t.flags(3)));
    EXPECT_EQ(kiv_frame_keyent(t.get(), 4), nullptr) << "past the count";
}

struct flag_case {
    int flags;
    int missing; /* result for a key that is not in the table */
    int present; /* result for a key that is */
};

// A missing key is made when C is set, or when X and A are set together; X or A alone makes
// nothing. A present key is refused only when C and X are both set, so X | A makes a missing key
// yet finds a present one.
TEST(KeyTable, EveryFlagCombinationForAMissingAndAPresentKey)
{
    const flag_case cases[] = {
        {0, KIV_KEY_ABSENT, KIV_KEY_FOUND},
        {C, KIV_KEY_MADE, KIV_KEY_FOUND},
        {X, KIV_KEY_ABSENT, KIV_KEY_FOUND},
        {A, KIV_KEY_ABSENT, KIV_KEY_FOUND},
        {C | X, KIV_KEY_MADE, KIV_KEY_EXISTS},
        {C | A, KIV_KEY_MADE, KIV_KEY_FOUND},
        {X | A, KIV_KEY_MADE, KIV_KEY_FOUND},
        {C | X | A, KIV_KEY_MADE, KIV_KEY_EXISTS},
        {C | 0x1ff | KIV_IPC_NOWAIT, KIV_KEY_MADE, KIV_KEY_FOUND}, /* mode bits and others play no part */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        table t(4);
        // With 40 as the last identifier a new entry must get 41, which cannot be confused with
        // the 9 of the entry placed by hand. That entry sits at index 2, so the first free one is
        // index 0.
        t.last_id() = 40;
        t.use(2, 77, 9);
        int id = -5;
        int rc = kiv_emu_keyget(t.get(), 55, c.flags, &id);
        EXPECT_EQ(rc, c.missing);
        EXPECT_EQ(id, rc == KIV_KEY_MADE ? 41 : 0);
        if (rc == KIV_KEY_MADE) {
            EXPECT_EQ(t.key(0), 55u) << "the first free entry";
            EXPECT_EQ(t.id(0), 41u);
        } else {
            EXPECT_EQ(t.flags(0), 0u) << "nothing made";
            EXPECT_EQ(t.last_id(), 40u);
        }

        // This runs on the same table, which may now also hold key 55 at index 0; the search has
        // to pass it to reach 77 at index 2.
        id = -5;
        rc = kiv_emu_keyget(t.get(), 77, c.flags, &id);
        EXPECT_EQ(rc, c.present);
        EXPECT_EQ(id, rc == KIV_KEY_FOUND ? 9 : 0);
    }
}

TEST(KeyTable, PrivateKeyAlwaysMakesAnEntryAndIsNeverFound)
{
    table t(3);
    // An ordinary missing key would be ABSENT with 0 or X, and a present one EXISTS with C | X.
    // Getting MADE three times shows that private keys skip both the search and the flag rules.
    const int flag_sets[] = {0, C | X, X};
    int ids[3];
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(kiv_emu_keyget(t.get(), KIV_IPC_PRIVATE, flag_sets[i], &ids[i]), KIV_KEY_MADE);
        // Entries fill in order, so i is also the index of the entry just made.
        EXPECT_EQ(t.key(i), 0u);
    }
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[1], 2);
    EXPECT_EQ(ids[2], 3);
    int id = -5;
    EXPECT_EQ(kiv_emu_keyget(t.get(), KIV_IPC_PRIVATE, 0, &id), KIV_KEY_FULL) << "full: even a private key";
    EXPECT_EQ(id, 0);
}

TEST(KeyTable, FullTableRefusesNewKeysButStillFindsOldOnes)
{
    table t(2);
    int a, b, id = -5;
    ASSERT_EQ(kiv_emu_keyget(t.get(), 10, C, &a), KIV_KEY_MADE);
    ASSERT_EQ(kiv_emu_keyget(t.get(), -1, C, &b), KIV_KEY_MADE) << "a negative key is an ordinary key";
    EXPECT_EQ(kiv_emu_keyget(t.get(), 11, C, &id), KIV_KEY_FULL);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(kiv_emu_keyget(t.get(), 11, 0, &id), KIV_KEY_ABSENT) << "absent wins over full";
    EXPECT_EQ(kiv_emu_keyget(t.get(), -1, C, &id), KIV_KEY_FOUND);
    EXPECT_EQ(id, b);
    EXPECT_EQ(kiv_emu_keyget(t.get(), 10, 0, &id), KIV_KEY_FOUND);
    EXPECT_EQ(id, a);
    // Still 2 after the refused calls: a key that does not fit uses up no identifier.
    EXPECT_EQ(t.last_id(), 2u);

    table empty(0);
    EXPECT_EQ(kiv_emu_keyget(empty.get(), 10, C, &id), KIV_KEY_FULL);
}

TEST(KeyTable, EntryNotInUseIsNeverFound)
{
    table t(2);
    // The flags stay 0, so only the in-use mark can keep the search from matching this key and
    // identifier.
    t.key(0) = 33; /* a stale key in a free entry */
    t.id(0) = 5;
    int id = -5;
    EXPECT_EQ(kiv_emu_keyget(t.get(), 33, 0, &id), KIV_KEY_ABSENT);
    EXPECT_EQ(kiv_emu_keyfree(t.get(), 5), -1);
}

struct wrap_case {
    uint32_t last;
    std::vector<uint32_t> taken; /* identifiers of entries already in use */
    uint32_t expect;
};

// For example, with last 0x7ffffffd and 0x7ffffffe and 1 taken, the draw tries 0x7ffffffe, wraps
// to 1, and settles on 2.
TEST(KeyTable, IdentifiersWrapFrom0x7ffffffeToOneAndSkipThoseInUse)
{
    const wrap_case cases[] = {
        {0x7ffffffd, {}, 0x7ffffffe},
        {0x7ffffffe, {}, 1},
        {0x7ffffffe, {1, 2}, 3},
        {4, {5, 6}, 7},
        {0x7ffffffd, {0x7ffffffe, 1}, 2},
        /* a damaged last identifier never yields 0, 0x7fffffff or a negative one */
        {0x7fffffff, {}, 1},
        {0xffffffff, {}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.last);
        table t(4);
        t.last_id() = c.last;
        // Taken identifiers go in from index 1, leaving index 0 free for the new entry checked
        // below. A table of 4 has room for three of them.
        for (uint32_t i = 0; i < c.taken.size(); i++)
            t.use(i + 1, 100 + i, c.taken[i]);
        int id = 0;
        EXPECT_EQ(kiv_emu_keyget(t.get(), 999, C, &id), KIV_KEY_MADE);
        EXPECT_EQ((uint32_t)id, c.expect);
        EXPECT_EQ(t.last_id(), c.expect) << "the last identifier keeps the value drawn";
        EXPECT_EQ(t.id(0), c.expect);
    }
}

TEST(KeyTable, FreeingTwiceFailsTheSecondTime)
{
    table t(3);
    int a, b, c;
    ASSERT_EQ(kiv_emu_keyget(t.get(), 1, C, &a), KIV_KEY_MADE);
    ASSERT_EQ(kiv_emu_keyget(t.get(), 2, C, &b), KIV_KEY_MADE);
    // Freeing must clear the in-use mark alone, not the whole word, so 0x100 survives in the
    // checks below.
    t.flags(1) |= 0x100; /* a bit this table does not use is left alone */
    EXPECT_EQ(kiv_emu_keyfree(t.get(), b), 0);
    EXPECT_EQ(t.flags(1), 0x100u);
    EXPECT_EQ(t.key(1), 0u);
    EXPECT_EQ(t.id(1), 0u);
    EXPECT_EQ(kiv_emu_keyfree(t.get(), b), -1);
    EXPECT_EQ(kiv_emu_keyfree(t.get(), 12345), -1);
    // Free entries hold identifier 0, so a search by identifier that ignored the in-use mark would
    // match one here.
    EXPECT_EQ(kiv_emu_keyfree(t.get(), 0), -1) << "0 names no entry, not even a free one";

    int id;
    EXPECT_EQ(kiv_emu_keyget(t.get(), 2, 0, &id), KIV_KEY_ABSENT) << "the freed key is gone";
    EXPECT_EQ(kiv_emu_keyget(t.get(), 1, 0, &id), KIV_KEY_FOUND);
    EXPECT_EQ(id, a);
    ASSERT_EQ(kiv_emu_keyget(t.get(), 2, C, &c), KIV_KEY_MADE);
    EXPECT_EQ(c, 3) << "a new identifier, not the freed one";
    // The entry still carries 0x100, so being free depends on the in-use mark and not on flags
    // being 0. The identifier is 3 because freeing did not turn last_id back from 2.
    EXPECT_EQ(t.id(1), 3u) << "in the freed entry, the first free one";
}

} // namespace
