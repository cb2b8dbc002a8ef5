/*
 * Signal sets: the four operations against every table row, the numbers the
 * table lacks, the bit layout of word 0, the trace lines, and the refusals
 * (not attached, null set).
 */
#include "sigtest.h"

using namespace sigtest;

namespace {

using words = std::vector<uint32_t>;
// Copies the four words into a vector, so one EXPECT_EQ compares a whole set and a mismatch prints
// every word.
words w(const kiv_sigset_t &s) { return {s.words[0], s.words[1], s.words[2], s.words[3]}; }

constexpr uint32_t F = 0xffffffffu;

// Each row starts from an empty set and a fresh err, so a failure in one row can't carry over into
// the next.
TEST_F(sig, AddsAndDeletesEachRowsOwnBitOnly)
{
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        // 55 is just a marker: it must survive all five calls below, which shows that success
        // never writes errno, not even a zero.
        int err = 55;
        kiv_sigset_t s = {};
        ASSERT_EQ(kiv_emu_sigaddset(&err, &s, r.signo), 0) << "errno " << err;
        // Comparing all four words also catches a stray bit elsewhere. For SIGINT, bit 28, the set
        // must be 0x10000000 followed by three zero words.
        EXPECT_EQ(w(s), (words{1u << r.bit, 0, 0, 0}));
        ASSERT_EQ(kiv_emu_sigaddset(&err, &s, r.signo), 0) << "adding twice changes nothing";
        EXPECT_EQ(w(s), (words{1u << r.bit, 0, 0, 0}));

        // Deleting from a full set shows which bits go: had the set held this one signal only, a
        // delete that cleared too much would look right. SIGINT must leave 0xefffffff in word 0.
        ASSERT_EQ(kiv_emu_sigfillset(&err, &s), 0);
        ASSERT_EQ(kiv_emu_sigdelset(&err, &s, r.signo), 0);
        EXPECT_EQ(w(s), (words{~(1u << r.bit), F, F, F}));
        ASSERT_EQ(kiv_emu_sigdelset(&err, &s, r.signo), 0) << "deleting an absent signal";
        EXPECT_EQ(w(s), (words{~(1u << r.bit), F, F, F}));
        EXPECT_EQ(err, 55) << "success leaves errno as it was";
    }
}

TEST_F(sig, AllSevenFillTheTopSevenBitsOfWordZero)
{
    int err = 0;
    kiv_sigset_t s = {};
    for (auto &r : rows)
        ASSERT_EQ(kiv_emu_sigaddset(&err, &s, r.signo), 0);
    // The rows' bits run from 25 to 31 without a gap, and together they make 0xfe000000.
    EXPECT_EQ(w(s), (words{0xfe000000u, 0, 0, 0})) << "bits 0 to 24 belong to no signal";
    /* The top bit is the first row, SIGUSR1; SIGHUP, the last, is bit 25. */
    ASSERT_EQ(kiv_emu_sigemptyset(&err, &s), 0);
    // The set is emptied before each single add, so the whole word can be compared with one bit.
    ASSERT_EQ(kiv_emu_sigaddset(&err, &s, KIV_SIGUSR1), 0);
    EXPECT_EQ(s.words[0], 0x80000000u);
    ASSERT_EQ(kiv_emu_sigemptyset(&err, &s), 0);
    ASSERT_EQ(kiv_emu_sigaddset(&err, &s, KIV_SIGHUP), 0);
    EXPECT_EQ(s.words[0], 0x02000000u);
    ASSERT_EQ(kiv_emu_sigemptyset(&err, &s), 0);
    ASSERT_EQ(kiv_emu_sigaddset(&err, &s, KIV_SIGALRM), 0);
    EXPECT_EQ(w(s), (words{1u << 27, 0, 0, 0})) << "14 sets bit 27 of word 0 only";
}

TEST_F(sig, FillThenDeleteTwoClearsBit28Only)
{
    int err = 0;
    // The start words are neither 0 nor all ones, so a word that fill skipped would show up. The
    // full set then serves the same purpose for the sigemptyset below.
    kiv_sigset_t s = {{1, 2, 3, 4}};
    ASSERT_EQ(kiv_emu_sigfillset(&err, &s), 0);
    EXPECT_EQ(w(s), (words{F, F, F, F})) << "fill sets words 1 to 3 as well";
    ASSERT_EQ(kiv_emu_sigdelset(&err, &s, KIV_SIGINT), 0);
    EXPECT_EQ(w(s), (words{~(1u << 28), F, F, F}));
    ASSERT_EQ(kiv_emu_sigemptyset(&err, &s), 0);
    EXPECT_EQ(w(s), (words{0, 0, 0, 0}));
}

TEST_F(sig, NumbersOutsideTheTableAreRefused)
{
    // None of these is a signal number in rows. 25 is SIGHUP's bit position, so it catches a
    // mix-up of bit and number; -1 and 0x7fffffff would be far out of range as an index or a shift
    // count.
    struct {
        int signo;
    } cases[] = {{0}, {17}, {9}, {3}, {-1}, {25}, {0x7fffffff}};
    for (auto c : cases) {
        SCOPED_TRACE(c.signo);
        // Taken inside the loop, so the lines read back below belong to this number's two calls
        // only.
        size_t mark = trace_count();
        kiv_sigset_t s = {{5, 6, 7, 8}};
        int err = 0;
        EXPECT_EQ(kiv_emu_sigaddset(&err, &s, c.signo), -1);
        EXPECT_EQ(err, KIV_EINVAL);
        // Cleared again, or the next errno check could pass on the value sigaddset left behind.
        err = 0;
        EXPECT_EQ(kiv_emu_sigdelset(&err, &s, c.signo), -1);
        EXPECT_EQ(err, KIV_EINVAL);
        EXPECT_EQ(w(s), (words{5, 6, 7, 8})) << "a refused call leaves the set alone";
        auto t = trace_since(mark);
        // The filter drops the request lines. Comparing with a one-element vector demands exactly
        // one reply, and the details number differs between the two operations.
        EXPECT_EQ(lines_starting(t, "sigaddset   reply"),
                  (std::vector<std::string>{"sigaddset   reply    rc:-1 errno:22 details:00723"}));
        EXPECT_EQ(lines_starting(t, "sigdelset   reply"),
                  (std::vector<std::string>{"sigdelset   reply    rc:-1 errno:22 details:00772"}));
    }
}

TEST_F(sig, TraceLinesShowTheWordsBeforeAndAfter)
{
    int err = 0;
    // Four different words show that the trace prints them in order. SIGCHLD is bit 30, so adding
    // it turns 00000011 into 40000011 and deleting it restores 00000011.
    kiv_sigset_t s = {{0x11, 0x22, 0x33, 0x44}};
    char want[512];
    size_t mark = trace_count();
    // The four calls share one set, so the mask in each reply is also the mask in the next
    // request. Changing their order changes the expected lines below.
    ASSERT_EQ(kiv_emu_sigaddset(&err, &s, KIV_SIGCHLD), 0);
    ASSERT_EQ(kiv_emu_sigdelset(&err, &s, KIV_SIGCHLD), 0);
    ASSERT_EQ(kiv_emu_sigfillset(&err, &s), 0);
    ASSERT_EQ(kiv_emu_sigemptyset(&err, &s), 0);
    auto t = trace_since(mark);
    std::vector<std::string> expect;
    // The addresses are known only at run time, so the request lines are formatted here with the
    // same %p. push_back copies the text into a string, which lets want be reused for the next
    // line.
    snprintf(want, sizeof want,
             "sigaddset   request  err-adr:%p mask-adr:%p mask:00000011:00000022:00000033:00000044 sig-no:18",
             (void *)&err, (void *)&s);
    expect.push_back(want);
    expect.push_back("sigaddset   reply    rc:00 mask:40000011:00000022:00000033:00000044");
    snprintf(want, sizeof want,
             "sigdelset   request  err-adr:%p mask-adr:%p mask:40000011:00000022:00000033:00000044 sig-no:18",
             (void *)&err, (void *)&s);
    expect.push_back(want);
    expect.push_back("sigdelset   reply    rc:00 mask:00000011:00000022:00000033:00000044");
    snprintf(want, sizeof want,
             "sigfillset  request  err-adr:%p mask-adr:%p mask:00000011:00000022:00000033:00000044", (void *)&err,
             (void *)&s);
    expect.push_back(want);
    expect.push_back("sigfillset  reply    rc:00 mask:ffffffff:ffffffff:ffffffff:ffffffff");
    snprintf(want, sizeof want,
             "sigemptyset request  err-adr:%p mask-adr:%p mask:ffffffff:ffffffff:ffffffff:ffffffff", (void *)&err,
             (void *)&s);
    expect.push_back(want);
    expect.push_back("sigemptyset reply    rc:00 mask:00000000:00000000:00000000:00000000");
    // Comparing the whole vector demands exactly eight lines, a request and a reply for each call,
    // with nothing in between.
    EXPECT_EQ(t, expect);
}

TEST_F(sig, SetOperationsRefuseWhenNotAttached)
{
    // The lambdas capture nothing, so they convert to plain function pointers and bring calls with
    // and without a signal number to one signature. SIGUSR1 is in the table, so the number itself
    // gives no ground for refusal.
    struct {
        const char *name;
        int (*call)(int *, kiv_sigset_t *);
        int details;
    } cases[] = {
        {"sigaddset", [](int *e, kiv_sigset_t *s) { return kiv_emu_sigaddset(e, s, KIV_SIGUSR1); }, 711},
        {"sigdelset", [](int *e, kiv_sigset_t *s) { return kiv_emu_sigdelset(e, s, KIV_SIGUSR1); }, 760},
        {"sigfillset", [](int *e, kiv_sigset_t *s) { return kiv_emu_sigfillset(e, s); }, 806},
        {"sigemptyset", [](int *e, kiv_sigset_t *s) { return kiv_emu_sigemptyset(e, s); }, 840},
    };
    for (auto &c : cases) {
        // Made anew for each case. The nines are neither an empty nor a full set, so any write by
        // a refused call would be seen.
        kiv_sigset_t s = {{9, 9, 9, 9}};
        EXPECT_TRUE(refused_detached(c.name, c.details, [&](int *e) { return c.call(e, &s); }));
        EXPECT_EQ(w(s), (words{9, 9, 9, 9})) << c.name;
    }
}

TEST_F(sig, NullSetIsRefusedWithoutFaulting)
{
    // As above, the signal number is a valid one, which leaves the null set as the only bad
    // argument.
    struct {
        const char *name;
        int (*call)(int *);
        int details;
    } cases[] = {
        {"sigaddset", [](int *e) { return kiv_emu_sigaddset(e, nullptr, KIV_SIGUSR1); }, 717},
        {"sigdelset", [](int *e) { return kiv_emu_sigdelset(e, nullptr, KIV_SIGUSR1); }, 766},
        {"sigfillset", [](int *e) { return kiv_emu_sigfillset(e, nullptr); }, 812},
        {"sigemptyset", [](int *e) { return kiv_emu_sigemptyset(e, nullptr); }, 846},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        int err = 0;
        size_t mark = trace_count();
        EXPECT_EQ(c.call(&err), -1);
        EXPECT_EQ(err, KIV_EFAULT);
        auto t = trace_since(mark);
        // Must stop the test when it fails, because t[0] and t[1] are indexed below.
        ASSERT_EQ(t.size(), 2u);
        char want[128];
        // The request is traced even though there is no set to read: its four words appear as
        // zeros beside the null address.
        snprintf(want, sizeof want, "mask-adr:%p mask:00000000:00000000:00000000:00000000", (void *)nullptr);
        EXPECT_NE(t[0].find(want), std::string::npos) << t[0];
        // The name is padded to 12 columns, so sigaddset gets three spaces and sigemptyset one
        // before "reply". The details number is filled up to five digits, 717 giving 00717.
        snprintf(want, sizeof want, "%-12sreply    rc:-1 errno:14 details:%05d", c.name, c.details);
        EXPECT_EQ(t[1], want);
    }
}

} // namespace
