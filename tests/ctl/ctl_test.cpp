/*
 * kivemuctl as an administrator uses it: the real server runs as a child of
 * this program, clients are children that attach with kiv_emu_libinit, and
 * kivemuctl.exe runs as a child of its own with a bound on every run.
 */
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ctltest.h"
#include "frame/channel.h"
#include "base/consts.h"
#include "frame/frame.h"
#include "ipcfixture.h"
#include "kivemuctl.h"
#include "kivtest.h"
#include "kivwinntlib.h"
#include "lock/lock.h"
#include "server_fixture.h"

using namespace ctltest;
using kivtest::child_result;

namespace {


/* ---- children ------------------------------------------------------------ */

/* argv: parent, tag. Attaches, says so and waits to be ended. */
KIV_CHILD(hold)
{
    KIV_FIX_CHECK(kiv_emu_libinit() == 0 && kiv_emu_libsvrcheck() == 0);
    // The event is set only once the attach has succeeded, so a parent that has seen it can count
    // on a client that uses the library.
    SetEvent(board(argv[0], argv[1]));
    // A bound of 60 seconds, so that a child whose test gave up still ends by itself.
    Sleep(60000);
    // The tests expect exit code 0 from an ended client; 5 tells a sleep that ran out apart from
    // an end asked for by kivemuctl.
    return 5; /* not ended through the exit event */
}

// Written by the handler and read after sigsuspend has returned. It is a count, not a flag, so
// that a handler that ran twice fails the child as well as one that did not run.
int usr1_runs;
void __cdecl on_usr1(int) { usr1_runs++; }

/* argv: parent, tag. Attaches with a SIGUSR1 handler, says so, and waits
 * in sigsuspend for the signal (the run's bound ends it otherwise). */
KIV_CHILD(sigwait)
{
    KIV_FIX_CHECK(kiv_emu_libinit() == 0 && kiv_emu_libsvrcheck() == 0);
    int err = 0;
    kiv_sigaction_t act = {};
    act.sa_handler = on_usr1;
    // The handler has to stand before the board event is set: the parent sends SIGUSR1 as soon as
    // it sees the event.
    KIV_FIX_CHECK(kiv_emu_sigaction(&err, KIV_SIGUSR1, &act, nullptr) == 0);
    SetEvent(board(argv[0], argv[1]));
    // An empty mask blocks no signal while sigsuspend waits, so SIGUSR1 can get through.
    kiv_sigset_t none = {};
    // The result is not looked at: sigsuspend comes back by being interrupted, and the handler's
    // count is what decides the exit code.
    kiv_emu_sigsuspend(&err, &none);
    std::printf("SIGUSR1 handler runs: %d\n", usr1_runs);
    kiv_emu_libterm();
    return usr1_runs == 1 ? 0 : 1;
}

/* argv: queue key, set key, segment key, ftok path. Makes one of each (a
 * queue with one 5-byte message of type 7, a set of three with values
 * 3, 0, 7, a segment of 4096 bytes, the path's key) and prints the ids. */
KIV_CHILD(mkobjs)
{
    KIV_FIX_CHECK(kiv_emu_libinit() == 0 && kiv_emu_libsvrcheck() == 0);
    int err = 0;
    // Base 0 lets strtoul take the 0x prefix the tests write: "0x1111" becomes 4369, the number
    // ipcs --json prints as the key.
    int q = kiv_emu_msgget(&err, (int)std::strtoul(argv[0], nullptr, 0), KIV_IPC_CREAT);
    KIV_FIX_CHECK(q > 0);
    // The text follows the type directly, the layout msgsnd reads. The size given to it counts the
    // text alone, without type and terminator, so "hello" goes in as 5 bytes.
    struct {
        int32_t type;
        char text[8];
    } m = {7, "hello"};
    KIV_FIX_CHECK(kiv_emu_msgsnd(&err, q, &m, 5, 0) == 0);
    int s = kiv_emu_semget(&err, (int)std::strtoul(argv[1], nullptr, 0), 3, KIV_IPC_CREAT);
    KIV_FIX_CHECK(s > 0);
    // Only members 0 and 2 get a value. Member 1 is left as semget made it, which is why the tests
    // look for the list 3,0,7.
    KIV_FIX_CHECK(kiv_emu_semctl(&err, s, 0, KIV_SETVAL, 3) == 0);
    KIV_FIX_CHECK(kiv_emu_semctl(&err, s, 2, KIV_SETVAL, 7) == 0);
    int g = kiv_emu_shmget(&err, (int)std::strtoul(argv[2], nullptr, 0), 4096, KIV_IPC_CREAT);
    KIV_FIX_CHECK(g > 0);
    // The path must name an existing file, so the caller makes it first. The key is not printed,
    // as the tests find the entry by its path.
    int k = kiv_emu_ftok(&err, argv[3], 1);
    KIV_FIX_CHECK(k != -1);
    // The tests read this line back with sscanf in the order queue, set, segment; change the
    // format in both places.
    std::printf("ids %d %d %d\n", q, s, g);
    // Detaching leaves the three objects in place: the tests list and remove them after this
    // process has ended.
    kiv_emu_libterm();
    return 0;
}

/* argv: parent, tag, queue id. Waits in msgrcv for a type nobody sends. */
KIV_CHILD(recvwait)
{
    KIV_FIX_CHECK(kiv_emu_libinit() == 0 && kiv_emu_libsvrcheck() == 0);
    // Set before the wait begins, since msgrcv does not return to say that it waits. The test
    // therefore polls ipcs until the receiver shows.
    SetEvent(board(argv[0], argv[1]));
    struct {
        int32_t type;
        char text[64];
    } m;
    int err = 0;
    // The queue holds a message of type 7 only, so asking for type 99 with no flags blocks. The
    // size is that of the text, 64 bytes, without the type.
    kiv_emu_msgrcv(&err, std::atoi(argv[2]), &m, sizeof m.text, 99, 0);
    // Reached only if the wait comes back; the test kills the process while it still waits.
    return 5;
}

/* A shared record changed under its own lock, as a process that damages it
 * would. */
template <class L, class F>
int under(L *lock, F change)
{
    // Without the lock the change is not run at all, and the caller ends with exit code 1.
    if (kiv_emu_mtxlock(lock) != 0)
        return 1;
    // A return inside the change leaves only the lambda, so the unlock below is reached on its
    // failure paths too. Its result becomes the child's exit code.
    int rc = change();
    kiv_emu_mtxunlock(lock);
    return rc;
}

/* argv: "break" or "fix N". Marks the last entry of the reply channel's free
 * list woken, the one damage that the server's repair of the channel does
 * not undo and that no exchange touches before all the others were used. */
KIV_CHILD(chanbreak)
{
    KIV_FIX_CHECK(kiv_emu_libinit() == 0 && kiv_emu_libsvrcheck() == 0);
    kiv_chanblk *cb = kiv_emu_chan;
    int rc = under(&cb->reply->lock, [&] {
        // Breaking reads the index under the lock, so it is the list's last entry at that moment.
        // Mending takes the index from the command line instead, because the list may have another
        // last entry by then: "entry 12" printed by the first run is mended with "fix 12".
        uint32_t i = std::strcmp(argv[0], "fix") == 0 ? (uint32_t)std::atoi(argv[1]) : cb->reply->free_last;
        kiv_waiter *e = kiv_frame_chanentry(cb->reply_entries, i);
        // An index that gives no entry changes nothing and fails the child.
        if (!e)
            return 1;
        // Only the woken bit is set or cleared; the entry's other flags stay as they are.
        if (std::strcmp(argv[0], "fix") == 0)
            e->flags &= ~KIV_WT_WOKEN;
        else
            e->flags |= KIV_WT_WOKEN;
        // The test needs this number twice: to find the entry in the report of check, and to pass
        // it back for the mending.
        std::printf("entry %u\n", i);
        return 0;
    });
    kiv_emu_libterm();
    return rc;
}

/* argv: queue id, "loop" | "unloop" | "count" | "uncount". Damages the
 * queue's free header list (its last entry links back to its first) or its
 * message count, and mends it again. */
KIV_CHILD(qbreak)
{
    KIV_FIX_CHECK(kiv_emu_libinit() == 0 && kiv_emu_libsvrcheck() == 0);
    // The mapping is opened by the name built from the queue's id, not through a library call, so
    // the child can write to fields no call would let it set. The id must be that of an existing
    // queue.
    HANDLE m = OpenFileMappingA(KIV_OPEN_MAPPING, FALSE, kivtest::objname(3, 0, std::atoi(argv[0]), 0, 0, 0).c_str());
    KIV_FIX_CHECK(m != nullptr);
    // A size of 0 maps the whole section, so the message entries that lie behind the header are
    // reachable too.
    auto *q = static_cast<kiv_msgq *>(MapViewOfFile(m, KIV_OPEN_MAPPING, 0, 0, 0));
    KIV_FIX_CHECK(q != nullptr);
    std::string how = argv[1];
    int rc = under(&q->lock, [&] {
        // Entries are found by index from an offset inside the mapping, since each process may see
        // the section at a different address. The count stored with the array goes to the lookup
        // together with the index.
        auto ent = [&](uint32_t i) {
            uint8_t *arr = reinterpret_cast<uint8_t *>(q) + q->msg_off;
            return kiv_counted_slot<kiv_msgent>(arr, kiv_counted_count(arr), i);
        };
        // An index of 0 ends the list. "loop" puts the first entry's index in that place and
        // "unloop" puts the 0 back. This mends the right entry only while mfree_last is unchanged,
        // so nothing may be sent or received on the queue between the two runs.
        if (how == "loop")
            ent(q->mfree_last)->next = q->mfree_first;
        else if (how == "unloop")
            ent(q->mfree_last)->next = 0;
        else if (how == "count")
            q->ds.msg_qnum += 1;
        else if (how == "uncount")
            q->ds.msg_qnum -= 1;
        else
            return 1;
        // Printed for each kind of damage, though only the test of the loop reads it: the report
        // of check names both entries.
        std::printf("first %u last %u\n", q->mfree_first, q->mfree_last);
        return 0;
    });
    // The lock lies inside the view, so the view may go only after under() has released it.
    UnmapViewOfFile(q);
    CloseHandle(m);
    kiv_emu_libterm();
    return rc;
}

/* argv: parent, tag, ms. Holds the ftok table's lock for ms. */
KIV_CHILD(ftokhold)
{
    KIV_FIX_CHECK(kiv_emu_libinit() == 0 && kiv_emu_libsvrcheck() == 0);
    kiv_garea_hdr *h = kiv_frame_proc->area;
    // The table is reached by its offset from the start of the shared area, which is mapped by the
    // attach above; without a successful attach there is no area to start from.
    auto *t = reinterpret_cast<kiv_ftoktbl *>(reinterpret_cast<uint8_t *>(h) + h->off_ftok);
    int rc = under(&t->lock, [&] {
        // Set while the lock is held, so a kivemuctl started after the event is sure to meet a
        // taken lock.
        SetEvent(board(argv[0], argv[1]));
        Sleep((DWORD)std::atoi(argv[2]));
        return 0;
    });
    kiv_emu_libterm();
    return rc;
}

/* Reports message 9001 as a process of the installation does. */
KIV_CHILD(say)
{
    // Not checked, unlike in the other children: the install tests start no server, and the
    // message has to be reported all the same.
    kiv_emu_libinit();
    // The two strings fill the parentheses at the end of kSaid; change them together.
    kiv_emu_erroutput(9001, "from", "install");
    std::fflush(stdout);
    kiv_emu_libterm();
    return 0;
}

/* argv: parent, tag. A program a client started: waits (bounded) for its
 * go board, then ends with exit code 3. */
KIV_CHILD(waitgo)
{
    // The name is made from the parent's tag, so the tag "ex" gives "ex-go", the event the test
    // holds. This child does not attach to the library; it is known to the server only through the
    // execl that started it.
    HANDLE go = board(argv[0], std::string(argv[1]) + "-go");
    // Exit code 3 stands for the event and 4 for a wait that ran out or failed, so the status the
    // parent collects shows which of them it was.
    return WaitForSingleObject(go, 60000) == WAIT_OBJECT_0 ? 3 : 4;
}

/* argv: parent, tag, file. Starts waitgo through execl and writes its pid
 * to the file; once the reap board is set, waits for exactly that child
 * (its exit code 3 decoded), says so on the reaped board and stays attached
 * until the end board is set. */
KIV_CHILD(execparent)
{
    KIV_FIX_CHECK(kiv_emu_libinit() == 0 && kiv_emu_libsvrcheck() == 0);
    std::string tag = argv[1];
    int err = 0;
    // Here execl returns the new process's pid and the caller runs on. "kidprog" is the child's
    // argv[0]; kivemuctl lists it as test_ctl.exe all the same, since that is the program run. The
    // list needs a null of pointer type at its end because the arguments are variadic.
    int pid = kiv_emu_execl(&err, kivtest::self_path().c_str(), "kidprog", "--child", "waitgo", argv[0], argv[1],
                            (char *)nullptr);
    KIV_FIX_CHECK(pid > 0);
    FILE *f = std::fopen(argv[2], "w");
    KIV_FIX_CHECK(f != nullptr);
    std::fprintf(f, "%d\n", pid);
    // Closed, and so flushed, before the started event below; otherwise the test could read an
    // empty or cut-off pid.
    std::fclose(f);
    SetEvent(board(argv[0], tag + "-started"));
    // Until this event comes the child stays uncollected even if it has ended, the state the test
    // wants to see listed.
    KIV_FIX_CHECK(WaitForSingleObject(board(argv[0], tag + "-reap"), 60000) == WAIT_OBJECT_0);
    // A start value that is no status of a normal exit, so a waitpid that wrote nothing shows in
    // the output.
    int st = -1;
    int got = kiv_emu_waitpid(&err, pid, &st, 0);
    // Printed ahead of the check so that a failing run still shows its values.
    std::printf("waitpid %d status %d err %d\n", got, st, err);
    KIV_FIX_CHECK(got == pid && KIV_WIFEXITED(st) && KIV_WEXITSTATUS(st) == 3);
    SetEvent(board(argv[0], tag + "-reaped"));
    // Staying attached after the wait shows that the child's row goes because it was collected,
    // not because its parent left.
    KIV_FIX_CHECK(WaitForSingleObject(board(argv[0], tag + "-end"), 60000) == WAIT_OBJECT_0);
    kiv_emu_libterm();
    return 0;
}

// The text of message 9001 with both of its strings filled in. The tests search for the whole
// sentence, so output that lacks the library's text does not match.
const char kSaid[] = "KIV: Information: kiv9001: Information from the emulation library (from, install).";

/* ---- without a server ---------------------------------------------------- */

TEST(CtlNoServer, EveryServerCommandSaysSoWithExitCode3)
{
    // A server left over from elsewhere would answer these commands, and their exit codes would
    // then say nothing.
    ASSERT_FALSE(kivtest::area_exists());
    // Each command line is well formed, so exit code 3 can come only from the absent server and
    // not from the check of the arguments, which gives 2. The ids need not exist.
    const std::vector<std::vector<std::string>> cmds = {
        {"status"}, {"status", "--json"}, {"check"}, {"ipcs"}, {"ipcs", "-f"}, {"ipcrm", "-q", "1"}, {"end", "1234"},
        {"ipcs", "-l"}, {"ipcs", "-u", "-q", "--json"},
    };
    for (const auto &c : cmds) {
        child_result r = ctl(c);
        EXPECT_EQ(r.exit_code, 3u) << c[0] << ": " << shown(r);
        EXPECT_TRUE(has(r, "no emulation server runs")) << c[0] << ": " << shown(r);
    }
}

// No server is started here either, so exit code 2 in place of 3 also shows that the arguments are
// judged before a server is looked for.
TEST(CtlNoServer, BadCommandLinesAreRefusedWithExitCode2)
{
    // Each case pairs a command line with a part of the message that names the offending argument.
    // "-lz" is quoted whole although -l alone is valid, and 0x1ffffffff is refused because it
    // needs 33 bits where a key has 32.
    struct bad {
        std::vector<std::string> args;
        const char *says;
    } const cases[] = {
        {{}, "usage:"},
        {{"frobnicate"}, "unknown command \"frobnicate\""},
        {{"status", "--frob"}, "unknown argument \"--frob\""},
        {{"ipcs", "-z"}, "unknown argument \"-z\""},
        {{"ipcs", "-lz"}, "unknown argument \"-lz\""},
        {{"ipcs", "-u", "-f"}, "-l and -u do not take \"-f\""},
        {{"ipcs", "-l", "--json", "-x"}, "unknown argument \"-x\""},
        {{"ipcrm"}, "nothing to remove"},
        {{"ipcrm", "-q"}, "incomplete argument \"-q\""},
        {{"ipcrm", "-q", "x1"}, "not an identifier \"x1\""},
        {{"ipcrm", "-q", "0"}, "not an identifier \"0\""},
        {{"ipcrm", "-Q", "0x1ffffffff"}, "not a key \"0x1ffffffff\""},
        {{"end"}, "not a process id"},
        {{"end", "12", "--wait"}, "unknown argument \"--wait\""},
        {{"install"}, "install needs --dir DIR"},
        {{"install", "--dir"}, "install needs --dir DIR"},
        {{"uninstall", "now"}, "unknown argument \"now\""},
        {{"--lock-wait", "soon", "check"}, "unknown option \"--lock-wait\""},
    };
    for (const bad &b : cases) {
        // The whole command line goes into the failure text, as many cases share the same first
        // word.
        child_result r = ctl(b.args);
        std::string line;
        for (const std::string &a : b.args)
            line += a + " ";
        EXPECT_EQ(r.exit_code, 2u) << line << shown(r);
        EXPECT_TRUE(has(r, b.says)) << line << "expected \"" << b.says << "\"; " << shown(r);
    }
}

/* ---- install and uninstall ----------------------------------------------- */

std::string copy_msglib(const std::string &dir)
{
    std::string bin = dir + "\\bin";
    // The result is ignored because the directory may exist already; a real failure shows when the
    // copy below finds no place to go.
    CreateDirectoryA(bin.c_str(), nullptr);
    std::string to = bin + "\\kivwinntmsg.dll";
    // EXPECT, not ASSERT: googletest's fatal checks return without a value and so do not compile
    // in a function that returns a string.
    EXPECT_TRUE(CopyFileA((kivtest::self_dir() + "bin\\kivwinntmsg.dll").c_str(), to.c_str(), FALSE))
        << "err " << GetLastError();
    return to;
}

TEST(CtlInstall, MessagesComeFromTheInstalledLibraryAndUninstallRemovesBoth)
{
    // Stands before the first install so that it exists ahead of the registry changes, and lives
    // until the test ends.
    registry_guard keep;
    std::string dir = kivtest::temp_dir("inst");

    // Installed before the message library is there, on purpose: that is worth a warning only, and
    // the registry values are written regardless.
    child_result r = ctl({"install", "--dir", dir});
    ASSERT_EQ(r.exit_code, 0u) << shown(r);
    EXPECT_TRUE(has(r, "warning: " + dir + "\\bin\\kivwinntmsg.dll does not exist")) << shown(r);
    EXPECT_EQ(regstr(kKivKey, "KivPath"), dir);
    DWORD type = 0, types = 0;
    EXPECT_EQ(regstr(kSourceKey, "EventMessageFile", &type), dir + "\\bin\\kivwinntmsg.dll");
    EXPECT_EQ(type, (DWORD)REG_EXPAND_SZ);
    ASSERT_TRUE(regdword(kSourceKey, "TypesSupported", &types));
    // 7 is the sum of the event log's types error (1), warning (2) and information (4).
    EXPECT_EQ(types, 7u);

    /* The library follows the value: no message library there, no text. */
    child_result s = kivtest::run_child("say");
    EXPECT_EQ(s.output.find(kSaid), std::string::npos) << s.output;
    copy_msglib(dir);
    // A new process each time, so the text depends on what the registry and the directory hold now
    // and not on a library loaded earlier.
    s = kivtest::run_child("say");
    EXPECT_NE(s.output.find(kSaid), std::string::npos) << "the installed library gives the text: " << s.output;

    r = ctl({"uninstall"});
    ASSERT_EQ(r.exit_code, 0u) << shown(r);
    EXPECT_TRUE(has(r, "removed: HKLM\\SOFTWARE\\ZOLVANE\\Tervalith\\KivPath")) << shown(r);
    EXPECT_TRUE(has(r, "removed: event source")) << shown(r);
    EXPECT_EQ(regstr(kKivKey, "KivPath"), "");
    // Reading a value gives an empty string when it is missing, which does not tell whether its
    // key is still there; hence the separate look at the key.
    EXPECT_FALSE(regkey(kKivKey)) << "the emptied key goes too";
    EXPECT_FALSE(regkey(kSourceKey));
    // The library file is still in the directory, so the missing text comes from the removed
    // registry values alone.
    s = kivtest::run_child("say");
    EXPECT_EQ(s.output.find(kSaid), std::string::npos) << "no installation, no text: " << s.output;

    r = ctl({"uninstall"});
    EXPECT_EQ(r.exit_code, 0u) << "nothing left to remove is not a failure: " << shown(r);
    EXPECT_TRUE(has(r, "not installed: HKLM\\SOFTWARE\\ZOLVANE\\Tervalith\\KivPath does not exist")) << shown(r);
    EXPECT_TRUE(has(r, "not installed: event source")) << shown(r);
}

/* A directory name of exactly n characters under a fresh temp folder. */
std::string dir_of_length(size_t n)
{
    std::string base = kivtest::temp_dir("long");
    // Leaves room for the separator and at least two letters, as the count in the next line is
    // unsigned and must not go below zero.
    EXPECT_LT(base.size() + 2, n);
    // The one character taken off besides the base is the separator: with a base of 40 and n = 235
    // there are 194 letters, and 40 + 1 + 194 = 235.
    std::string dir = base + "\\" + std::string(n - base.size() - 1, 'd');
    EXPECT_TRUE(CreateDirectoryA(dir.c_str(), nullptr)) << dir << " err " << GetLastError();
    return dir;
}

TEST(CtlInstall, TakesTheLongestDirectoryTheLibraryCanHoldAndRefusesOneMore)
{
    registry_guard keep;
    /* DIR + "\bin\kivwinntmsg.dll" and its terminator fill 256 bytes. */
    std::string longest = dir_of_length(235), over = dir_of_length(236);

    // One character more than fits: 236 + 20 for the rest of the path + 1 for the terminator would
    // be 257 bytes.
    child_result r = ctl({"install", "--dir", over});
    EXPECT_EQ(r.exit_code, 1u) << shown(r);
    EXPECT_TRUE(has(r, "is 236 characters long; the library takes at most 235")) << shown(r);
    // The guard still knows the value from before the test, so this holds whether or not the
    // machine had an installation.
    EXPECT_EQ(regstr(kKivKey, "KivPath"), keep.kivpath()) << "a refused directory changes nothing";

    /* Given with its own separator it takes the place of the one the
     * library would add. */
    r = ctl({"install", "--dir", longest + "/"});
    EXPECT_EQ(r.exit_code, 0u) << shown(r);
    // The slash is stored as a backslash. The value is then 236 characters long and still fits,
    // because only "bin\kivwinntmsg.dll" with its 19 characters follows: 236 + 19 + 1 = 256.
    EXPECT_EQ(regstr(kKivKey, "KivPath"), longest + "\\");

    r = ctl({"install", "--dir", longest});
    ASSERT_EQ(r.exit_code, 0u) << shown(r);
    EXPECT_EQ(regstr(kKivKey, "KivPath"), longest);
    copy_msglib(longest);
    // The lengths above were judged by kivemuctl; this run shows that the library itself can load
    // from a directory this long.
    child_result s = kivtest::run_child("say");
    EXPECT_NE(s.output.find(kSaid), std::string::npos) << "the library takes it: " << s.output;

    r = ctl({"install", "--dir", kivtest::temp_dir("gone") + "\\nowhere"});
    EXPECT_EQ(r.exit_code, 1u) << shown(r);
    EXPECT_TRUE(has(r, "is not a directory")) << shown(r);
}

/* ---- with a server ------------------------------------------------------- */

class CtlServer : public ::testing::Test {
protected:
    // Both values are set so that the tests can tell them from settings left alone: 7 appears as
    // the limit of queues, 9 as the limit of clients and of children.
    void SetUp() override { ASSERT_TRUE(srv.start({"--set", "msgmni=7", "--set", "clients=9"})) << srv.log(); }
    // Runs after each test, so a server that does not stop with exit code 0 fails the test it
    // served, even when its own checks all passed.
    void TearDown() override { EXPECT_EQ(srv.stop(), 0u) << srv.log(); }

    /* A client that waits to be ended; its board event is set. */
    kivtest::child attached(const std::string &tag)
    {
        // The same pid and tag name the same event in both processes. It is taken before the child
        // starts, so the handle is there when the child sets it.
        HANDLE ready = board(me(), tag);
        kivtest::child c = kivtest::start_child("hold", {me(), tag});
        EXPECT_EQ(WaitForSingleObject(ready, 20000), (DWORD)WAIT_OBJECT_0);
        CloseHandle(ready);
        // The event comes from the client, this line from the server. Waiting for both means that
        // status and end find the client registered.
        EXPECT_TRUE(logged(srv, "client " + std::to_string(c.pid()) + " registered")) << srv.log();
        return c;
    }

    kivtest::server srv;
};

TEST_F(CtlServer, StatusNamesTheServerItsSettingsAndItsClients)
{
    kivtest::child c = attached("st");
    const kivtest::server_identity &id = srv.identity();
    child_result r = ctl({"status"});
    ASSERT_EQ(r.exit_code, 0u) << shown(r);
    // The newline closes the number; without it a pid of 12 would also be found in 123.
    EXPECT_TRUE(has(r, "  process           " + std::to_string(id.pid) + "\n")) << shown(r);
    EXPECT_TRUE(has(r, "  receiving thread  " + std::to_string(id.tid) + "\n")) << shown(r);
    EXPECT_TRUE(has(r, "  started           " + kivctl::kiv_ctl_stamptext(id.stamp_lo, id.stamp_hi))) << shown(r);
    // All but msgmni and clients are values the fixture does not set. The newline after "trace = "
    // shows that the setting is empty.
    for (const char *line : {"msgmax = 8192", "msgmni = 7", "msgwait = 64", "semmsl = 32", "shmmni = 32",
                             "ftokmax = 64", "mutexmax = 128", "period = 5", "clients = 9", "semopm = 32",
                             "sysv = spec\n", "trace = \n"})
        EXPECT_TRUE(has(r, std::string("  ") + line)) << line << ": " << shown(r);
    EXPECT_TRUE(has(r, "queues            0 of 7")) << shown(r);
    // kivemuctl attaches to the server to read its tables, so it takes one of the nine places
    // while it runs.
    EXPECT_TRUE(has(r, "clients (2 of 9)\n")) << "the held client and kivemuctl itself: " << shown(r);
    EXPECT_TRUE(has(r, "\n  " + std::to_string(c.pid()) + " ")) << shown(r);
    EXPECT_TRUE(has(r, " test_ctl.exe ")) << "each client's program beside its pid: " << shown(r);
    EXPECT_TRUE(has(r, "(this kivemuctl)")) << shown(r);

    r = ctl({"status", "--json"});
    ASSERT_EQ(r.exit_code, 0u) << shown(r);
    EXPECT_TRUE(has(r, "\"server\":{\"pid\":" + std::to_string(id.pid) + ",\"tid\":" + std::to_string(id.tid)))
        << shown(r);
    EXPECT_TRUE(has(r, "\"msgmni\":7,")) << shown(r);
    EXPECT_TRUE(has(r, "\"sysv\":\"spec\",")) << shown(r);
    /* The kivemuctl of the run before may not have been dropped yet. */
    EXPECT_TRUE(has(r, "\"capacity\":9,\"used\":")) << shown(r);
    EXPECT_TRUE(has(r, "{\"pid\":" + std::to_string(c.pid()) + ",\"program\":\"test_ctl.exe\",\"started\":\""))
        << shown(r);
    EXPECT_TRUE(has(r, ",\"self\":true}")) << shown(r);
}

TEST_F(CtlServer, EndStopsARegisteredClientThroughItsExitEvent)
{
    kivtest::child c = attached("end");
    std::string pid = std::to_string(c.pid());
    child_result r = ctl({"end", pid});
    EXPECT_EQ(r.exit_code, 0u) << shown(r);
    // This is the client's own exit code as kivemuctl saw it; the child would have returned 5 had
    // it slept to its end.
    EXPECT_TRUE(has(r, "process " + pid + " ended (exit code 0)")) << shown(r);
    child_result cr = c.wait(10000);
    EXPECT_EQ(cr.exit_code, 0u) << "ended by its exit event: " << cr.output;
    // The refusals below start with the same pid again, so the server must have dropped the client
    // first.
    ASSERT_TRUE(logged(srv, "client " + pid + " ended")) << srv.log();

    // Three pids that end must not touch: a client already gone, this test program, which is not
    // registered, and the server, for which the message names the right command.
    struct refusal {
        std::string pid;
        const char *says;
    } const cases[] = {
        {pid, "is not a registered client"},
        {me(), "is not a registered client"},
        {std::to_string(srv.pid()), "is the emulation server; stop it with \"kivemusrv --stop\""},
    };
    for (const refusal &x : cases) {
        r = ctl({"end", x.pid});
        EXPECT_EQ(r.exit_code, 1u) << x.pid << ": " << shown(r);
        EXPECT_TRUE(has(r, x.says)) << x.pid << ": " << shown(r);
    }
}

/* kill -SIG PID sends one of the library's signals to a client, as kill(1)
 * does to a UNIX process; -KILL ends it through the server. */
TEST_F(CtlServer, KillSendsALibrarySignalToAClient)
{
    HANDLE ready = board(me(), "sig");
    kivtest::child c = kivtest::start_child("sigwait", {me(), "sig"});
    ASSERT_EQ(WaitForSingleObject(ready, 20000), (DWORD)WAIT_OBJECT_0);
    CloseHandle(ready);
    std::string pid = std::to_string(c.pid());
    child_result r = ctl({"kill", "-USR1", pid});
    EXPECT_EQ(r.exit_code, 0u) << shown(r);
    // 16 is the library's number for SIGUSR1, and the last refusal below uses it in numeric form.
    EXPECT_TRUE(has(r, "signal 16 sent to process " + pid + " (test_ctl.exe)")) << shown(r);
    child_result cr = c.wait(20000);
    EXPECT_EQ(cr.exit_code, 0u) << cr.output;
    EXPECT_NE(cr.output.find("SIGUSR1 handler runs: 1"), std::string::npos) << cr.output;

    kivtest::child h = attached("kill");
    r = ctl({"kill", "-SIGKILL", std::to_string(h.pid())});
    EXPECT_EQ(r.exit_code, 0u) << shown(r);
    // Code 0 and not the 5 that hold returns when nobody ends it.
    EXPECT_EQ(h.wait(20000).exit_code, 0u) << "ended by the server, not by its own end";

    // The first two are wrong command lines and give 2. The third is well formed and fails only
    // when it is to be sent, which gives 1; its pid is close to the largest 32-bit signed number
    // so that no real process is likely to have it.
    struct refusal {
        std::vector<std::string> args;
        unsigned code;
        const char *says;
    } const cases[] = {
        {{"kill", "-USR2", pid}, 2, "not a signal"},
        {{"kill", "-USR1"}, 2, "not a process id"},
        {{"kill", "-16", "2147483632"}, 1, "has no library attached"},
    };
    for (const refusal &x : cases) {
        r = ctl(x.args);
        EXPECT_EQ(r.exit_code, x.code) << x.says << ": " << shown(r);
        EXPECT_TRUE(has(r, x.says)) << shown(r);
    }
}

/* A child a client started through execl is listed with its parent, in
 * status and ipcs alike, while it runs and once it has ended, until its
 * parent has waited for it. */
TEST_F(CtlServer, StatusAndIpcsListTheChildrenTheServerStartedWithTheirParents)
{
    std::string file = kivtest::temp_dir("children") + "\\pid.txt";
    // All five events exist before the parent starts. They are used in this order: started, go,
    // reap, reaped, end, and each step of the child waits for the one the test sets.
    HANDLE started = board(me(), "ex-started"), go = board(me(), "ex-go"), reap = board(me(), "ex-reap");
    HANDLE reaped = board(me(), "ex-reaped"), end = board(me(), "ex-end");
    kivtest::child parent = kivtest::start_child("execparent", {me(), "ex", file});
    ASSERT_EQ(WaitForSingleObject(started, 30000), (DWORD)WAIT_OBJECT_0) << srv.log();
    int kid = 0;
    FILE *f = std::fopen(file.c_str(), "r");
    ASSERT_TRUE(f != nullptr) << file;
    ASSERT_EQ(std::fscanf(f, "%d", &kid), 1);
    std::fclose(f);
    char row[128], bare[128];
    // Builds the expected line for one state in both layouts: status indents its rows by two
    // blanks, ipcs does not. The newlines at both ends make it match a whole row. Call it again
    // whenever the expected state changes, since row and bare keep the last one.
    auto rows = [&](const char *state) {
        std::snprintf(row, sizeof row, "\n  %-8d %-20s %-8u %s\n", kid, "test_ctl.exe", (unsigned)parent.pid(), state);
        std::snprintf(bare, sizeof bare, "\n%-8d %-20s %-8u %s\n", kid, "test_ctl.exe", (unsigned)parent.pid(), state);
    };

    rows("running");
    child_result r = ctl({"status"});
    ASSERT_EQ(r.exit_code, 0u) << shown(r);
    // The capacity of the children's table follows the clients setting, 9 in this fixture.
    EXPECT_TRUE(has(r, "children (1 of 9)\n")) << shown(r);
    EXPECT_TRUE(has(r, row)) << "the child's pid, program and parent: " << shown(r);
    r = ctl({"ipcs"});
    EXPECT_EQ(r.exit_code, 0u) << shown(r);
    EXPECT_TRUE(has(r, "------ Children --------\n")) << shown(r);
    EXPECT_TRUE(has(r, bare)) << shown(r);
    EXPECT_TRUE(has(r, "\n" + std::to_string(parent.pid()) + " ")) << "the parent among the processes: " << shown(r);
    // Left open after the parent's pid, so the same text serves for status and ipcs with the ended
    // flag added.
    std::string json = "{\"pid\":" + std::to_string(kid) + ",\"program\":\"test_ctl.exe\",\"ppid\":" +
                       std::to_string(parent.pid());
    r = ctl({"status", "--json"});
    EXPECT_TRUE(has(r, "\"children\":{\"published\":true,\"readable\":true,\"capacity\":9,\"used\":1,"))
        << shown(r);
    EXPECT_TRUE(has(r, json + ",\"ended\":false}")) << shown(r);
    r = ctl({"ipcs", "--json"});
    EXPECT_TRUE(has(r, json + ",\"ended\":false}")) << shown(r);

    /* Ended, not yet waited for: still the parent's. */
    SetEvent(go);
    rows("ended, not collected");
    bool ended = false;
    // The server learns of the end some time after the event is set, so the row is polled: at most
    // 20 runs with 250 ms between them, about 5 seconds plus the runs themselves.
    for (int i = 0; i < 20 && !ended; i++) {
        r = ctl({"status"});
        ended = has(r, row);
        if (!ended)
            Sleep(250);
    }
    EXPECT_TRUE(ended) << shown(r);
    // An ended child that still waits for its parent is a regular state and must not count as an
    // inconsistency.
    r = ctl({"check"});
    EXPECT_EQ(r.exit_code, 0u) << shown(r);

    /* Waited for: the row goes. */
    SetEvent(reap);
    // Without this wait, status could run before waitpid has taken the child off the table.
    EXPECT_EQ(WaitForSingleObject(reaped, 30000), (DWORD)WAIT_OBJECT_0);
    r = ctl({"status"});
    EXPECT_TRUE(has(r, "children (0 of 9)\n")) << shown(r);
    EXPECT_FALSE(has(r, "\n  " + std::to_string(kid) + " ")) << shown(r);
    r = ctl({"ipcs"});
    // ipcs leaves the heading out when there are no children, whereas status keeps it with a count
    // of 0.
    EXPECT_FALSE(has(r, "------ Children")) << shown(r);
    r = ctl({"status", "--json"});
    EXPECT_TRUE(has(r, "\"capacity\":9,\"used\":0,\"list\":[]}")) << shown(r);

    SetEvent(end);
    child_result pr = parent.wait(30000);
    EXPECT_EQ(pr.exit_code, 0u) << pr.output;
    // 768 is 3 * 256: the exit code stands in the second byte of the status, and the low byte is 0
    // for a normal exit.
    EXPECT_NE(pr.output.find("waitpid " + std::to_string(kid) + " status 768 err 0"), std::string::npos) << pr.output;
    for (HANDLE h : {started, go, reap, reaped, end})
        CloseHandle(h);
}

TEST_F(CtlServer, CheckFindsAFreshServerConsistent)
{
    child_result r = ctl({"check"});
    EXPECT_EQ(r.exit_code, 0u) << shown(r);
    EXPECT_TRUE(has(r, "check: consistent (2 channels, 0 queues, 0 sets, 0 segments, 0 ftok paths)")) << shown(r);
    r = ctl({"check", "--json"});
    EXPECT_EQ(r.exit_code, 0u) << shown(r);
    EXPECT_TRUE(has(r, "{\"consistent\":true,")) << shown(r);
}

TEST_F(CtlServer, CheckReportsADamagedChannelFreeListPrecisely)
{
    // The child has detached again by the time check runs, so the damage is found in the shared
    // channel and not in a process that still holds it.
    child_result b = kivtest::run_child("chanbreak", {"break"});
    ASSERT_EQ(b.exit_code, 0u) << b.output;
    unsigned entry = 0;
    ASSERT_EQ(std::sscanf(b.output.c_str(), "entry %u", &entry), 1) << b.output;
    child_result r = ctl({"check"});
    EXPECT_EQ(r.exit_code, 1u) << shown(r);
    EXPECT_TRUE(has(r, "error: reply channel: free entry " + std::to_string(entry) + " is marked woken")) << shown(r);
    // The count shows that the one damaged entry leads to one report and does not make other
    // checks fail as well.
    EXPECT_TRUE(has(r, "check: 1 inconsistencies")) << shown(r);

    b = kivtest::run_child("chanbreak", {"fix", std::to_string(entry)});
    ASSERT_EQ(b.exit_code, 0u) << b.output;
    r = ctl({"check"});
    EXPECT_EQ(r.exit_code, 0u) << "mended: " << shown(r);
}

TEST_F(CtlServer, IpcsListsWhatExistsAndIpcrmRemovesItByIdOrKey)
{
    // ftok needs a file that exists, so an empty one is made; its content does not matter.
    std::string path = kivtest::temp_dir("ftok") + "\\keyfile";
    FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    child_result mk = kivtest::run_child("mkobjs", {"0x1111", "0x2222", "0x3333", path});
    ASSERT_EQ(mk.exit_code, 0u) << mk.output;
    int q = 0, s = 0, m = 0;
    ASSERT_EQ(std::sscanf(mk.output.c_str(), "ids %d %d %d", &q, &s, &m), 3) << mk.output;
    /* The server's log names them as a user knows them. */
    for (const std::string &o : {"queue " + std::to_string(q), "semaphore set " + std::to_string(s),
                                 "segment " + std::to_string(m)})
        EXPECT_TRUE(logged(srv, "kernel objects of " + o + " (")) << o << ":\n" << srv.log();

    child_result r = ctl({"ipcs", "-a"});
    ASSERT_EQ(r.exit_code, 0u) << shown(r);
    char line[256];
    // One message of 5 bytes and no waiting process. The columns are built with the widths ipcs
    // uses, so a changed width there has to be changed here.
    std::snprintf(line, sizeof line, "%-10d 0x00001111 %-8u %-10u %-9u %-9u ", q, 1u, 5u, 0u, 0u);
    EXPECT_TRUE(has(r, line)) << line << "\n" << shown(r);
    std::snprintf(line, sizeof line, "%-10d 0x00002222 %-5u ", s, 3u);
    EXPECT_TRUE(has(r, line)) << line << "\n" << shown(r);
    EXPECT_TRUE(has(r, " ready     3,0,7\n")) << shown(r);
    std::snprintf(line, sizeof line, "%-10d 0x00003333 %-10d %-6d ", m, 4096, 0);
    EXPECT_TRUE(has(r, line)) << line << "\n" << shown(r);
    // ipcs shows the path in capitals, so the expected text is turned to capitals in place before
    // the search.
    std::string upper = path;
    CharUpperA(upper.data());
    EXPECT_TRUE(has(r, " " + upper + "\n")) << shown(r);
    /* The processes the tables name, with their programs: mkobjs made the
     * set's values and the segment, and has ended. */
    EXPECT_TRUE(has(r, "------ Processes --------\npid      program\n")) << shown(r);
    EXPECT_TRUE(has(r, " (ended)\n")) << shown(r);

    r = ctl({"ipcs", "-q", "--json"});
    ASSERT_EQ(r.exit_code, 0u) << shown(r);
    // 4369 is 0x1111: the JSON output gives keys as decimal numbers, the table as eight hex
    // digits.
    EXPECT_TRUE(has(r, "{\"queues\":[{\"id\":" + std::to_string(q) + ",\"key\":4369,\"state\":\"ready\",\"messages\":1,"
                       "\"bytes\":5,"))
        << shown(r);
    EXPECT_FALSE(has(r, "\"sets\"")) << "-q lists the queues only: " << shown(r);

    r = ctl({"check"});
    EXPECT_EQ(r.exit_code, 0u) << shown(r);
    EXPECT_TRUE(has(r, "check: consistent (2 channels, 1 queues, 1 sets, 1 segments, 1 ftok paths)")) << shown(r);

    // One command mixes both ways of naming an object: queue and segment by id, the set by key.
    // The report for a key also gives the id it led to.
    r = ctl({"ipcrm", "-q", std::to_string(q), "-S", "0x2222", "-m", std::to_string(m)});
    EXPECT_EQ(r.exit_code, 0u) << shown(r);
    EXPECT_TRUE(has(r, "removed queue " + std::to_string(q) + "\n")) << shown(r);
    EXPECT_TRUE(has(r, "removed semaphore set of key 0x00002222 (id " + std::to_string(s) + ")")) << shown(r);
    EXPECT_TRUE(has(r, "removed segment " + std::to_string(m) + "\n")) << shown(r);
    r = ctl({"ipcs"});
    EXPECT_FALSE(has(r, "0x00001111") || has(r, "0x00002222") || has(r, "0x00003333")) << shown(r);

    // All three requests fail for different reasons and each is reported, so a failure does not
    // keep the later ones from being tried. The id is known no more (errno 22), the key leads to
    // nothing (errno 2), and key 0 is refused because IPC_PRIVATE names no object to look up.
    r = ctl({"ipcrm", "-q", std::to_string(q), "-M", "0x3333", "-Q", "0"});
    EXPECT_EQ(r.exit_code, 1u) << shown(r);
    EXPECT_TRUE(has(r, "queue " + std::to_string(q) + ": IPC_RMID failed: errno 22")) << shown(r);
    EXPECT_TRUE(has(r, "segment of key 0x00003333: lookup failed: errno 2")) << shown(r);
    EXPECT_TRUE(has(r, "key 0 is IPC_PRIVATE")) << shown(r);
    r = ctl({"check"});
    EXPECT_EQ(r.exit_code, 0u) << shown(r);
}

TEST_F(CtlServer, CheckReportsADamagedQueueAndAWaiterOfAnEndedProcess)
{
    // This program's own file serves as the path for ftok, as it surely exists.
    child_result mk = kivtest::run_child("mkobjs", {"0x4444", "0x5555", "0x6666", kivtest::self_path()});
    ASSERT_EQ(mk.exit_code, 0u) << mk.output;
    int q = 0, s = 0, m = 0;
    ASSERT_EQ(std::sscanf(mk.output.c_str(), "ids %d %d %d", &q, &s, &m), 3) << mk.output;
    /* The server's log names them as a user knows them. */
    for (const std::string &o : {"queue " + std::to_string(q), "semaphore set " + std::to_string(s),
                                 "segment " + std::to_string(m)})
        EXPECT_TRUE(logged(srv, "kernel objects of " + o + " (")) << o << ":\n" << srv.log();
    std::string qs = "queue " + std::to_string(q) + ": ";

    child_result b = kivtest::run_child("qbreak", {std::to_string(q), "loop"});
    ASSERT_EQ(b.exit_code, 0u) << b.output;
    unsigned first = 0, last = 0;
    ASSERT_EQ(std::sscanf(b.output.c_str(), "first %u last %u", &first, &last), 2) << b.output;
    child_result r = ctl({"check"});
    EXPECT_EQ(r.exit_code, 1u) << shown(r);
    EXPECT_TRUE(has(r, "error: " + qs + "the free header list loops: entry " + std::to_string(last) +
                           " links back to entry " + std::to_string(first) + "\n"))
        << shown(r);
    // Mended before the next damage, so that each run of check has a single fault to report.
    ASSERT_EQ(kivtest::run_child("qbreak", {std::to_string(q), "unloop"}).exit_code, 0u);

    ASSERT_EQ(kivtest::run_child("qbreak", {std::to_string(q), "count"}).exit_code, 0u);
    r = ctl({"check"});
    EXPECT_EQ(r.exit_code, 1u) << shown(r);
    // The counter was raised from 1 to 2 while the list kept its one message.
    EXPECT_TRUE(has(r, "error: " + qs + "counts 2 messages, its message list holds 1\n")) << shown(r);
    ASSERT_EQ(kivtest::run_child("qbreak", {std::to_string(q), "uncount"}).exit_code, 0u);

    /* A receiver that shows in ipcs while it waits; when its process is
     * killed the server takes its entry off (the report of an entry left
     * behind is checked on a damaged copy in checks_test.cpp). */
    HANDLE ready = board(me(), "rw");
    kivtest::child w = kivtest::start_child("recvwait", {me(), "rw", std::to_string(q)});
    ASSERT_EQ(WaitForSingleObject(ready, 20000), (DWORD)WAIT_OBJECT_0);
    CloseHandle(ready);
    char line[128];
    // The same row as for an idle queue, with 1 in the column of waiting receivers.
    std::snprintf(line, sizeof line, "%-10d 0x00004444 %-8u %-10u %-9u %-9u ", q, 1u, 5u, 1u, 0u);
    // The assignment in the condition keeps the last output in r, which the check after the loop
    // then judges. At most 200 tries, with 50 ms between them.
    for (int i = 0; i < 200 && !has(r = ctl({"ipcs", "-q"}), line); i++)
        Sleep(50); /* listed a moment after the board event */
    EXPECT_TRUE(has(r, line)) << line << "\n" << shown(r);
    r = ctl({"check"});
    EXPECT_EQ(r.exit_code, 0u) << "a live waiter is fine: " << shown(r);
    std::string pid = std::to_string(w.pid());
    // Killed, the process cannot take its own entry off the queue, which leaves that to the
    // server.
    w.kill();
    // check may report the leftover entry until the server has cleaned up, so failing runs are
    // repeated and only the last one counts.
    for (int i = 0; i < 200 && (r = ctl({"check"})).exit_code != 0; i++)
        Sleep(50); /* reaped by the server's next housekeeping pass */
    EXPECT_EQ(r.exit_code, 0u) << shown(r);
    EXPECT_FALSE(has(r, "belongs to process " + pid)) << shown(r);

    r = ctl({"ipcrm", "-Q", "0x4444", "-S", "0x5555", "-M", "0x6666"});
    EXPECT_EQ(r.exit_code, 0u) << shown(r);
    r = ctl({"check"});
    EXPECT_EQ(r.exit_code, 0u) << "removed, the queue is gone with its waiter: " << shown(r);
}

TEST_F(CtlServer, ALockHeldTooLongIsReportedNotWaitedFor)
{
    HANDLE ready = board(me(), "fh");
    // The 8 seconds must outlast both kivemuctl runs below, each of which gives up on the lock
    // after 300 ms.
    kivtest::child h = kivtest::start_child("ftokhold", {me(), "fh", "8000"});
    ASSERT_EQ(WaitForSingleObject(ready, 20000), (DWORD)WAIT_OBJECT_0);
    CloseHandle(ready);
    // The bound of 7000 on the run is shorter than the time the lock is held, so a kivemuctl that
    // waited for its release would not pass.
    child_result r = ctl({"--lock-wait", "300", "check"}, 7000);
    EXPECT_EQ(r.exit_code, 1u) << shown(r);
    EXPECT_TRUE(has(r, "error: ftok table: its lock is busy: it stayed taken for 300 ms")) << shown(r);
    r = ctl({"--lock-wait", "300", "ipcs", "-f"}, 7000);
    EXPECT_EQ(r.exit_code, 1u) << shown(r);
    EXPECT_TRUE(has(r, "ftok table: its lock is busy")) << shown(r);
    // The holder has to be gone, and its lock released, before the last check can be expected to
    // succeed.
    EXPECT_EQ(h.wait(20000).exit_code, 0u);
    r = ctl({"check"});
    EXPECT_EQ(r.exit_code, 0u) << "let go, the table reads again: " << shown(r);
}

} // namespace
