/*
 * kivemuctl ipcs -l and -u against a real server started with settings of
 * its own, in both modes of its sysv setting: the limits are the settings
 * (and what follows from them), the usage is what a child made, over the
 * text and over --json read whole.
 */
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ctltest.h"
#include "ipcfixture.h"
#include "jsonread.h"
#include "kivtest.h"
#include "kivwinntlib.h"
#include "server_fixture.h"

using namespace ctltest;
using kivtest::child_result;

namespace {

/* The server's settings here, none of them its default. */
constexpr long long kMsgmax = 4000, kMsgmnb = 12000, kMsgmni = 9, kMsgssz = 32, kMsgseg = 500, kMsgtql = 40;
constexpr long long kSemmni = 11, kSemmsl = 13, kSemvmx = 30000, kSemopm = 20, kShmmni = 17, kShmseg = 6;
/* Each set has room for this many processes' undo entries. */
constexpr long long kUndoers = 16;

/* argv: messages, bytes of each, semaphores, segment bytes. Makes a private
 * queue holding that many messages, a set and a segment, prints their ids
 * and ends; the objects stay. */
KIV_CHILD(mkinfo)
{
    KIV_FIX_CHECK(kiv_emu_libinit() == 0 && kiv_emu_libsvrcheck() == 0);
    int err = 0, n = std::atoi(argv[0]), len = std::atoi(argv[1]);
    int q = kiv_emu_msgget(&err, KIV_IPC_PRIVATE, KIV_IPC_CREAT | 0600);
    KIV_FIX_CHECK(q > 0);
    struct {
        int32_t type;
        char text[64];
    } m = {3, "0123456789abcdefghijklmnopqrstuvwxyz"};
    for (int i = 0; i < n; i++)
        KIV_FIX_CHECK(kiv_emu_msgsnd(&err, q, &m, len, KIV_IPC_NOWAIT) == 0);
    int s = kiv_emu_semget(&err, KIV_IPC_PRIVATE, std::atoi(argv[2]), KIV_IPC_CREAT | 0600);
    KIV_FIX_CHECK(s > 0);
    int g = kiv_emu_shmget(&err, KIV_IPC_PRIVATE, std::atoi(argv[3]), KIV_IPC_CREAT | 0600);
    KIV_FIX_CHECK(g > 0);
    std::printf("ids %d %d %d\n", q, s, g);
    kiv_emu_libterm();
    return 0;
}

/* A figure of -l or -u: where --json has it, the words of its line. */
struct figure {
    const char *family, *key, *words;
    long long value;
    std::string unit;
};

/* A figure's line of the text, as the tool lays it out. */
std::string line(const char *words, long long value, const std::string &unit = "")
{
    char buf[160];
    std::snprintf(buf, sizeof buf, "\n%-38s %lld%s\n", words, value, unit.c_str());
    return buf;
}

/* The mode of the server: the sysv setting's value. */
class CtlInfo : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override
    {
        std::vector<std::string> args = {"--set", std::string("sysv=") + GetParam()};
        for (const std::string &s :
             {"msgmax=" + std::to_string(kMsgmax), "msgmnb=" + std::to_string(kMsgmnb),
              "msgmni=" + std::to_string(kMsgmni), "msgssz=" + std::to_string(kMsgssz),
              "msgseg=" + std::to_string(kMsgseg), "msgtql=" + std::to_string(kMsgtql),
              "semmni=" + std::to_string(kSemmni), "semmsl=" + std::to_string(kSemmsl),
              "semvmx=" + std::to_string(kSemvmx), "semopm=" + std::to_string(kSemopm),
              "shmmni=" + std::to_string(kShmmni), "shmseg=" + std::to_string(kShmseg)})
            args.insert(args.end(), {"--set", s});
        ASSERT_TRUE(srv.start(args)) << srv.log();
    }
    void TearDown() override { EXPECT_EQ(srv.stop(), 0u) << srv.log(); }

    bool full() const { return std::string(GetParam()) == "full"; }

    /* kivemuctl with args, which must succeed and print one JSON value. */
    jsonread::value json(const std::vector<std::string> &args)
    {
        child_result r = ctl(args);
        EXPECT_EQ(r.exit_code, 0u) << shown(r);
        jsonread::value v;
        std::string why;
        EXPECT_TRUE(jsonread::parse(r.output, &v, &why)) << why << "; " << shown(r);
        return v;
    }

    /* kivemuctl ipcs with flag (-l, -u) and nothing else: each figure of
     * want under view ("limits", "usage") of --json, and on its line in the
     * text, under the three families' titles (title "Limits", "Usage"). The
     * JSON value. */
    jsonread::value expect_figures(const char *flag, const char *view, const char *title,
                                   const std::vector<figure> &want)
    {
        jsonread::value v = json({"ipcs", flag, "--json"});
        for (const figure &f : want)
            EXPECT_EQ(v[view][f.family][f.key].num(), f.value) << view << "." << f.family << "." << f.key;
        EXPECT_EQ(v.members.size(), 1u) << flag << " shows the " << view << " alone";
        child_result r = ctl({"ipcs", flag});
        EXPECT_EQ(r.exit_code, 0u) << shown(r);
        for (const char *family : {"Message Queue", "Semaphore Array", "Shared Memory"}) {
            std::string t = std::string("------ ") + family + " " + title + " --------\n";
            EXPECT_TRUE(has(r, t)) << t << shown(r);
        }
        for (const figure &f : want)
            EXPECT_TRUE(has(r, line(f.words, f.value, f.unit))) << line(f.words, f.value, f.unit) << shown(r);
        EXPECT_FALSE(has(r, std::string(" ") + (view[0] == 'l' ? "Usage" : "Limits")) || has(r, "------ Message Queues"))
            << flag << " shows the " << view << " alone: " << shown(r);
        return v;
    }

    kivtest::server srv;
};

TEST_P(CtlInfo, LimitsAreTheServersSettings)
{
    const long long pages = (0x7fffffffll + KIV_PAGESIZE - 1) / KIV_PAGESIZE;
    const std::string paged = " (" + std::to_string(KIV_PAGESIZE) + " bytes each)";
    /* A semop takes one operation in the default mode, semopm in full. */
    const long long semopm = full() ? kSemopm : 1;
    const std::vector<figure> want = {
        {"queues", "msgmni", "queues", kMsgmni, ""},
        {"queues", "msgmax", "largest message", kMsgmax, " bytes"},
        {"queues", "msgmnb", "bytes a new queue may hold", kMsgmnb, " bytes"},
        {"queues", "msgssz", "storage segment", kMsgssz, " bytes"},
        {"queues", "msgseg", "storage segments per queue", kMsgseg, ""},
        {"queues", "msgtql", "message headers of all queues", kMsgmni * kMsgtql, ""},
        {"queues", "msgmap", "storage segments of all queues", kMsgmni * kMsgseg, ""},
        {"queues", "msgpool", "storage of all queues", kMsgmni * kMsgseg * kMsgssz / 1024, " KiB"},
        {"sets", "semmni", "semaphore sets", kSemmni, ""},
        {"sets", "semmsl", "semaphores per set", kSemmsl, ""},
        {"sets", "semmns", "semaphores of all sets", kSemmni * kSemmsl, ""},
        {"sets", "semopm", "operations per semop call", semopm, ""},
        {"sets", "semvmx", "largest semaphore value", kSemvmx, ""},
        {"sets", "semmnu", "processes with undo entries, all sets", kSemmni * kUndoers, ""},
        {"sets", "semume", "undo entries of a process in a set", kSemmsl, ""},
        {"sets", "semaem", "largest undo adjustment", kSemvmx, ""},
        {"segments", "shmmni", "segments", kShmmni, ""},
        {"segments", "shmseg", "segments one process may attach", kShmseg, ""},
        {"segments", "shmmax", "largest segment", 0x7fffffffll, " bytes"},
        {"segments", "shmmin", "smallest segment", 1, " byte"},
        {"segments", "shmall", "pages of all segments", kShmmni * pages, paged},
    };

    jsonread::value v = expect_figures("-l", "limits", "Limits", want);
    EXPECT_GE(v["limits"]["sets"]["semusz"].num(), kSemmsl * 4) << "an undo record holds an adjustment per semaphore";

    /* One family, and the families of -a (ftok paths have no limits). */
    v = json({"ipcs", "-l", "-s", "--json"});
    EXPECT_EQ(v["limits"]["sets"]["semmsl"].num(), kSemmsl);
    EXPECT_FALSE(v["limits"].has("queues") || v["limits"].has("segments")) << "-s: the sets only";
    v = json({"ipcs", "-la", "--json"});
    for (const char *fam : {"queues", "sets", "segments"})
        EXPECT_TRUE(v["limits"][fam].is(jsonread::value::OBJ)) << fam;
}

TEST_P(CtlInfo, UsageIsWhatAnotherProcessMade)
{
    jsonread::value v = json({"ipcs", "-u", "--json"});
    const jsonread::value &none = v["usage"];
    const std::vector<std::pair<const char *, const char *>> counted = {
        {"queues", "queues"}, {"queues", "messages"}, {"queues", "bytes"}, {"sets", "sets"},
        {"sets", "semaphores"}, {"segments", "segments"}, {"segments", "bytes"}, {"segments", "pages"}};
    for (const auto &f : counted)
        EXPECT_EQ(none[f.first][f.second].num(), 0) << "a fresh server: " << f.first << "." << f.second;

    /* A queue of 3 messages of 10 bytes, a set of 5, a segment of 5000
     * bytes (two pages). */
    child_result mk = kivtest::run_child("mkinfo", {"3", "10", "5", "5000"});
    ASSERT_EQ(mk.exit_code, 0u) << mk.output;
    int q = 0, s = 0, m = 0;
    ASSERT_EQ(std::sscanf(mk.output.c_str(), "ids %d %d %d", &q, &s, &m), 3) << mk.output;
    const long long pages = (5000 + KIV_PAGESIZE - 1) / KIV_PAGESIZE;
    const std::string paged = " (" + std::to_string(KIV_PAGESIZE) + " bytes each)";
    const std::vector<figure> want = {
        {"queues", "queues", "queues in use", 1, ""},
        {"queues", "messages", "messages queued", 3, ""},
        {"queues", "bytes", "bytes of text queued", 30, " bytes"},
        {"sets", "sets", "sets in use", 1, ""},
        {"sets", "semaphores", "semaphores of those sets", 5, ""},
        {"segments", "segments", "segments in use", 1, ""},
        {"segments", "bytes", "bytes of those segments", 5000, " bytes"},
        {"segments", "pages", "pages they take", pages, paged},
        {"segments", "resident", "pages held in memory", pages, ""},
        {"segments", "swapped", "pages swapped out", 0, ""},
    };
    expect_figures("-u", "usage", "Usage", want);

    /* Both views of one family; the usage follows a removal. */
    v = json({"ipcs", "-q", "-l", "-u", "--json"});
    EXPECT_EQ(v["limits"]["queues"]["msgmni"].num(), kMsgmni);
    EXPECT_EQ(v["usage"]["queues"]["messages"].num(), 3);
    EXPECT_FALSE(v["limits"].has("sets") || v["usage"].has("segments")) << "-q: the queues only";
    child_result r = ctl({"ipcrm", "-q", std::to_string(q), "-m", std::to_string(m)});
    ASSERT_EQ(r.exit_code, 0u) << shown(r);
    v = json({"ipcs", "-u", "--json"});
    EXPECT_EQ(v["usage"]["queues"]["queues"].num(), 0);
    EXPECT_EQ(v["usage"]["queues"]["messages"].num(), 0);
    EXPECT_EQ(v["usage"]["segments"]["bytes"].num(), 0);
    EXPECT_EQ(v["usage"]["sets"]["semaphores"].num(), 5) << "the set stays";
}

INSTANTIATE_TEST_SUITE_P(Modes, CtlInfo, ::testing::Values("spec", "full"),
                         [](const ::testing::TestParamInfo<const char *> &p) {
                             return std::string(p.param) == "full" ? "FullMode" : "DefaultMode";
                         });

} // namespace
