/*
 * The emulation server as clients see it: start and stop, registration and
 * the client table, the requests it answers and the objects it keeps. The
 * real kivemusrv.exe runs as a child; clients are children of this program
 * that attach with kiv_emu_libinit and talk through the request channel.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "frame/channel.h"
#include "base/consts.h"
#include "frame/frame.h"
#include "kivtest.h"
#include "kivwinntlib.h"
#include "server_fixture.h"
#include "srvtest.h"

namespace {

using srvtest::me;

// Test and child build the same name from the parent's process id and a tag. CreateEventA opens an
// event that already has this name, so whichever side comes first makes it and both end up with
// handles to one object.
HANDLE board_event(const std::string &parent, const std::string &what)
{
    // Manual reset, initially unset: once the child has set it, the event stays set, so a wait
    // that starts later still returns at once.
    return CreateEventA(nullptr, TRUE, FALSE, ("Local\\kivsrvtest-" + parent + "-" + what).c_str());
}

/* ---- children ----------------------------------------------------------- */

/* argv: parent, tag. Attaches, says so, and waits to be ended. */
KIV_CHILD(attach_hold)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    CHILD_CHECK_EQ(kiv_emu_libsvrcheck(), 0);
    // The event is set after both library calls have succeeded, so a test that has seen it knows
    // that this client is registered with the server.
    HANDLE ready = board_event(argv[0], argv[1]);
    SetEvent(ready);
    // The sleep of 60 s is far longer than the 5 s a test waits for the end after a stop. A client
    // that nobody ended would therefore still be running then, and later leave with 5 instead of
    // 0.
    Sleep(60000);
    return 5; /* the server should have ended us with exit code 0 */
}

/* The server refuses the registration: the load fails and detach releases
 * everything built so far. */
KIV_CHILD(attach_refused)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), -1);
    // The process block exists even though libinit returned -1. It stays until kiv_emu_libterm
    // runs, which is what lets the checks below look at it.
    kiv_procblk *pb = kiv_frame_proc;
    CHILD_CHECK(pb != nullptr);
    // The name of the exit event is built from the pid and the two halves of the start stamp. It
    // must be built before kiv_emu_libterm, because kiv_frame_proc is null afterwards.
    std::string exit_event = kivtest::objname(7, 4, pb->pid, pb->start_stamp.dwHighDateTime,
                                              pb->start_stamp.dwLowDateTime, 0);
    CHILD_CHECK((pb->flags & KIV_PB_SERVER) != 0);
    kiv_emu_libterm(); /* as the entry point does after a failed attach */
    CHILD_CHECK(kiv_frame_proc == nullptr);
    CHILD_CHECK(kiv_emu_chan == nullptr);
    // A named event lives as long as some handle to it is open. That the open fails here shows
    // that neither this process nor the server has kept one.
    HANDLE ev = OpenEventA(SYNCHRONIZE, FALSE, exit_event.c_str());
    CHILD_CHECK(ev == nullptr);
    return 0;
}

// The shortest complete client life: attach, check the server, detach. The tests run it as a probe
// that a server still takes clients, for instance after a second server was refused or after a
// flood of malformed requests.
KIV_CHILD(attach_and_leave)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    CHILD_CHECK_EQ(kiv_emu_libsvrcheck(), 0);
    kiv_emu_libterm();
    return 0;
}

// One request and the answer expected for it. status_at and err_at are byte offsets into the
// answer, since the place of the status differs between the request layouts; the check divides
// them by 4 to index the word buffer.
struct reqcase {
    const char *name;
    std::vector<uint32_t> words; /* the request's first words; the rest zero */
    // len is what is sent and cap is the room offered for the answer. They differ where the answer
    // is longer than the request: an empty request with cap 64 is answered with 8 bytes.
    uint32_t len, cap;           /* request length, receive buffer */
    uint32_t want_len, want_code, status_at, want_status, err_at, want_err;
};

/* argv: parent. Every request gets exactly one answer in its own layout. */
KIV_CHILD(requests)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    const uint32_t self = GetCurrentProcessId(), parent = strtoul(argv[0], nullptr, 10);
    // As err_at this stands for an answer without an error word to compare; the check and the
    // failure message both test for it before they use the offset.
    const uint32_t none = 0xffffffff;
    // The answer code is the request code plus one, and an answer has at least 8 bytes. The probe
    // {80, 30, self} of 32 bytes comes back as 32 bytes with code 81 and status 0 at byte 20,
    // which is word 5. A lone {80} of 4 bytes gets 8 bytes with code 81 and status 20 at byte 4.
    // An empty request is answered as code 0, hence with 1.
    const reqcase cases[] = {
        {"parent query", {40, self}, 24, 24, 24, 41, 8, 0, none, 0},
        {"program start", {50, self}, 23072, 23072, 23072, 51, 16, 20, 20, 22},
        {"child status", {60, self}, 44, 44, 44, 61, 24, 20, 28, 22},
        {"wait registration", {70, self}, 44, 44, 44, 71, 16, 20, 20, 22},
        {"stop request naming no client", {80, 40, 7}, 32, 32, 32, 81, 20, 20, 24, 3},
        {"unknown subcode", {80, 99}, 32, 32, 32, 81, 20, 20, 24, 22},
        {"registration naming another process", {80, 10, parent}, 32, 32, 32, 81, 20, 20, 24, 22},
        {"probe of this process", {80, 30, self}, 32, 32, 32, 81, 20, 0, none, 0},
        {"probe of an unregistered process", {80, 30, parent}, 32, 32, 32, 81, 20, 20, 24, 3},
        {"probe of no process", {80, 30, 0x7ffffff0}, 32, 32, 32, 81, 20, 20, 24, 3},
        {"unknown code", {99, 0, 0, 0x55}, 16, 16, 16, 100, 4, 20, none, 0},
        {"process request too short", {80}, 4, 64, 8, 81, 4, 20, none, 0},
        {"empty request", {}, 0, 64, 8, 1, 4, 20, none, 0},
        {"parent query too short", {40, self}, 10, 10, 10, 41, 4, 20, none, 0},
        {"register without descriptors", {10, 0, 0}, 12, 12, 12, 11, 4, 20, none, 0},
        {"register with more descriptors than bytes", {10, 0, 3}, 32, 32, 32, 11, 4, 20, none, 0},
        {"release of nothing held", {20, 0, 1, 0x00030000, 0x7b0001}, 32, 32, 32, 21, 4, 20, none, 0},
    };
    // Sized for the longest case, the 23072 bytes of a program start, and static to keep that much
    // off the stack.
    static uint32_t buf[23072 / 4];
    int failures = 0;
    for (const reqcase &c : cases) {
        // Request and answer share this buffer, so it is cleared for the next case. Otherwise
        // words of the previous answer would travel with a request whose listed words are few.
        std::memset(buf, 0, sizeof buf);
        for (size_t i = 0; i < c.words.size(); i++)
            buf[i] = c.words[i];
        uint32_t got = 0;
        int rc = srvtest::ask(buf, c.len, c.cap, &got);
        // For the program start the status is at byte 16 and the error at byte 20, so buf[4] must
        // be 20 and buf[5] must be 22. The echo loop after this starts at word 1, because word 0
        // now holds the answer code, and it skips the status and error words, which the server
        // fills in.
        bool ok = rc == 0 && got == c.want_len && buf[0] == c.want_code && buf[c.status_at / 4] == c.want_status &&
                  (c.err_at == none || buf[c.err_at / 4] == c.want_err);
        /* The request's other words come back as they went. */
        for (size_t i = 1; ok && i < c.words.size() && i * 4 < got; i++)
            if (i * 4 != c.status_at && i * 4 != c.err_at)
                ok = buf[i] == c.words[i];
        if (!ok) {
            printf("%s: rc %d length %u code %u status %u errno %u\n", c.name, rc, got, buf[0],
                   buf[c.status_at / 4], c.err_at == none ? 0 : buf[c.err_at / 4]);
            // The loop goes on after a failure, so one run reports each case that went wrong. The
            // count becomes the exit code, and the test expects 0.
            failures++;
        }
    }
    return failures;
}

/* The objects a queue registers: header and data mappings. */
struct queue_objects {
    // Both handles start as null so that close can tell what there is to close.
    HANDLE header = nullptr, data = nullptr;
    // Makes two mappings backed by the paging file, named by type 3 with subtype 0 for the header
    // and 1 for the data. It reads kiv_base_sec, so the caller attaches with kiv_emu_libinit
    // first.
    explicit queue_objects(uint32_t id)
    {
        header = CreateFileMappingA(INVALID_HANDLE_VALUE, kiv_base_sec->attrs, PAGE_READWRITE, 0, 4096,
                                    kivtest::objname(3, 0, id, 0, 0, 0).c_str());
        data = CreateFileMappingA(INVALID_HANDLE_VALUE, kiv_base_sec->attrs, PAGE_READWRITE, 0, 4096,
                                  kivtest::objname(3, 1, id, 0, 0, 0).c_str());
    }
    // Sets the handles to null after closing them, so the destructor may follow an explicit close
    // without closing a handle twice. Once they are closed, the mappings exist only as long as
    // another process holds them.
    void close()
    {
        for (HANDLE *h : {&header, &data})
            if (*h)
                CloseHandle(*h);
        header = data = nullptr;
    }
    ~queue_objects() { close(); }
};

// Tells by name whether somebody still holds the mapping. The handle is closed before returning,
// so that the probe does not itself keep the object alive and spoil a later check.
bool exists_mapping(unsigned type, unsigned sub, uint32_t id)
{
    HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, kivtest::objname(type, sub, id, 0, 0, 0).c_str());
    if (h)
        CloseHandle(h);
    return h != nullptr;
}

/* Sends a register (10) or release (20) of the descriptors; the status. */
uint32_t objects_request(uint32_t code, const std::vector<kiv_objdesc> &d)
{
    // Zeroed, so that the bytes after the descriptors go out as zeros when the request is padded.
    // Word 0 is the code, word 2 the number of descriptors, and the descriptors start at word 3.
    uint32_t buf[64] = {};
    buf[0] = code;
    buf[2] = (uint32_t)d.size();
    std::memcpy(buf + 3, d.data(), d.size() * sizeof(kiv_objdesc));
    // A request has at least the size of kiv_req_objpair, even if its descriptors need less;
    // longer lists grow by one kiv_objdesc per entry.
    uint32_t len = (uint32_t)std::max<uint64_t>(sizeof(kiv_req_objpair), sizeof(kiv_req_objects) + sizeof(kiv_objdesc) * d.size()),
             got;
    // An exchange that fails, or an answer of the wrong length or code, gives 0xdead. That differs
    // from 0 and 20, the statuses the callers compare with, so it cannot pass for a refusal. The
    // server's own status is in word 1.
    if (srvtest::ask(buf, len, sizeof buf, &got) != 0 || got != len || buf[0] != code + 1)
        return 0xdead;
    return buf[1];
}

// Builds a descriptor from the same numbers that objname takes: desc(2, 2, set, 1) names the
// object of objname(2, 2, set, 1, 0, 0). What is not passed stays zero.
kiv_objdesc desc(uint16_t type, uint16_t sub, uint32_t n1, uint32_t n2 = 0)
{
    kiv_objdesc d = {};
    d.type = type;
    d.subtype = sub;
    d.n[0] = n1;
    d.n[1] = n2;
    return d;
}

// Registers, refuses and releases in one sequence whose steps build on each other: the queue
// registered first stays with the server until the release near the end. To find out who holds an
// object, the child closes its own handles and then tries to open it by name.
KIV_CHILD(objects)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    // No object is ever made for missing. The other ids differ from each other, so a check on one
    // group cannot be satisfied by an object of another.
    const uint32_t q = 0x7a0001, missing = 0x7a0002, q2 = 0x7a0003, set = 0x7a0004;
    const std::vector<kiv_objdesc> queue = {desc(3, 0, q), desc(3, 1, q)};
    {
        queue_objects o(q);
        CHILD_CHECK(o.header && o.data);
        CHILD_CHECK_EQ(objects_request(10, queue), 0);
        // From here on this process has no handle to the two mappings. If their names can still be
        // opened, the server must have opened handles of its own during the register.
        o.close();
    }
    CHILD_CHECK(exists_mapping(3, 0, q) && exists_mapping(3, 1, q)); /* the server holds them */
    CHILD_CHECK_EQ(objects_request(10, queue), 20);                   /* held already */

    {
        // The q2 mappings stay open during the refusals. What the server refuses is therefore the
        // request itself and not a q2 header that could not be found.
        queue_objects o(q2);
        CHILD_CHECK_EQ(objects_request(10, {desc(3, 0, q2), desc(3, 0, q2)}), 20); /* named twice */
        // The first descriptor is good and the second names nothing. The server must give up what
        // it opened for the first one, which the check after the close confirms.
        CHILD_CHECK_EQ(objects_request(10, {desc(3, 0, q2), desc(3, 1, missing)}), 20); /* one cannot be opened */
        CHILD_CHECK_EQ(objects_request(10, {desc(7, 4, q2)}), 20);                  /* not an object to hold */
        CHILD_CHECK_EQ(objects_request(10, {desc(3, 2, q2)}), 20);
        // Closed before the check that follows: while this process still held the header, its name
        // could be opened whatever the server had done.
        o.close();
    }
    CHILD_CHECK(!exists_mapping(3, 0, q2)); /* a refused register holds nothing */

    /* A semaphore set: its members and its record. */
    HANDLE m0 = CreateSemaphoreA(kiv_base_sec->attrs, 0, 10, kivtest::objname(2, 2, set, 0, 0, 0).c_str());
    // The second member differs from the first in the second number of its name alone, so the
    // server must use both numbers of a descriptor to find it.
    HANDLE m1 = CreateSemaphoreA(kiv_base_sec->attrs, 0, 10, kivtest::objname(2, 2, set, 1, 0, 0).c_str());
    HANDLE rec = CreateFileMappingA(INVALID_HANDLE_VALUE, kiv_base_sec->attrs, PAGE_READWRITE, 0, 112,
                                    kivtest::objname(2, 0, set, 0, 0, 0).c_str());
    CHILD_CHECK(m0 && m1 && rec);
    // Three descriptors of two kinds, two semaphores and one mapping, go into one request; they
    // are later released with the same list.
    const std::vector<kiv_objdesc> sem = {desc(2, 2, set, 0), desc(2, 2, set, 1), desc(2, 0, set)};
    CHILD_CHECK_EQ(objects_request(10, sem), 0);
    CloseHandle(m0);
    CloseHandle(m1);
    CloseHandle(rec);
    // Opens member 1, not member 0, and after the child's own handles are closed. It succeeds only
    // if the server holds the semaphore whose second number is 1.
    HANDLE again = OpenSemaphoreA(SYNCHRONIZE, FALSE, kivtest::objname(2, 2, set, 1, 0, 0).c_str());
    CHILD_CHECK(again != nullptr);
    CloseHandle(again);

    /* Release: all or nothing. */
    CHILD_CHECK_EQ(objects_request(20, {desc(3, 0, q), desc(3, 0, missing)}), 20);
    // The refused release named this header next to an object that is not held. It must still be
    // there, since nothing is released unless the whole list can be.
    CHILD_CHECK(exists_mapping(3, 0, q));
    CHILD_CHECK_EQ(objects_request(20, {desc(3, 0, q), desc(3, 0, q)}), 20);
    // The full release succeeds after two refused ones, which shows that neither had dropped the
    // header or the data mapping.
    CHILD_CHECK_EQ(objects_request(20, queue), 0);
    CHILD_CHECK(!exists_mapping(3, 0, q) && !exists_mapping(3, 1, q)); /* nobody holds them now */
    // The same list again is refused with 20, because the server no longer holds what it names.
    CHILD_CHECK_EQ(objects_request(20, queue), 20);
    CHILD_CHECK_EQ(objects_request(20, sem), 0);
    CHILD_CHECK(!exists_mapping(2, 0, set));
    return 0;
}

/* Requests of every length and content: each gets its one answer. */
KIV_CHILD(fuzz)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    static uint32_t buf[23072 / 4];
    // A fixed seed gives the same requests in each run, so the number printed with a failure leads
    // back to the same request.
    uint32_t seed = 12345;
    // The unsigned arithmetic wraps at 32 bits by definition, so the sequence is well defined. The
    // new value is both stored and returned.
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    const uint32_t codes[] = {10, 20, 40, 50, 60, 70, 80, 81, 0, 0xffffffff};
    for (int n = 0; n < 300; n++) {
        // Lengths run from 0 to 299 bytes. The loop below fills 80 words, which is 320 bytes, so
        // what is sent is freshly generated apart from the words set on purpose.
        uint32_t len = next() % 300;
        for (uint32_t i = 0; i < 80; i++)
            buf[i] = next();
        // Two of three requests take a code from the table, the rest a number below 200. With n =
        // 0 the code is random, with n = 1 and n = 2 it comes from the table.
        uint32_t code = (n % 3) ? codes[next() % 10] : next() % 200;
        buf[0] = code;
        // About half of the process requests get subcode 10, 20, 30 or 40. Wholly random words
        // would hardly ever hit one of these, and the code behind them would go untested.
        if (code == 80)
            buf[1] = (next() % 2) ? 10 + 10 * (next() % 4) : next();
        // A count of 0 to 19 is near what the length can hold, so both lists that fit and lists
        // that run past the end occur.
        if (code == 10 || code == 20)
            buf[2] = next() % 20;
        uint32_t got = 0;
        int rc = srvtest::ask(buf, len, sizeof buf, &got);
        uint32_t seen = len >= 4 ? code : 0; /* the server reads only what arrived */
        // The answer is as long as the request but at least 8 bytes. A request of 2 bytes is
        // answered with 8 bytes and code 1, one of 57 bytes with code 40 gets 57 bytes and code
        // 41. For code 0xffffffff the addition wraps and the answer code is 0.
        if (rc != 0 || got != std::max<uint32_t>(len, 8) || buf[0] != seen + 1) {
            printf("request %d (code %u, %u bytes): rc %d length %u code %u\n", n, code, len, rc, got, buf[0]);
            return 1;
        }
    }
    // After the whole series the server must still know this process as a registered client, which
    // the probe reports with status 0.
    uint32_t status, err;
    CHILD_CHECK(srvtest::probe(GetCurrentProcessId(), &status, &err));
    CHILD_CHECK_EQ(status, 0);
    return 0;
}

/* ---- tests -------------------------------------------------------------- */

/* A server with the test seam on says so once at start, in a warning line;
 * one without it says nothing of it. */
TEST(Server, WarnsOnceAtStartWhenTheIdSeamIsOn)
{
    for (bool seam : {true, false}) {
        SCOPED_TRACE(seam ? "idseam=1" : "idseam=0");
        kivtest::server srv;
        ASSERT_TRUE(srv.start({"--set", seam ? "idseam=1" : "idseam=0"})) << srv.log();
        // A client comes and goes while the server runs, so that a warning tied to clients instead
        // of to the start would appear in the log a second time.
        auto c = kivtest::run_child("attach_and_leave", {me()});
        EXPECT_EQ(c.exit_code, 0u) << c.output;
        EXPECT_EQ(srv.stop(), 0u) << srv.log();
        std::string log = srv.log();
        size_t at = log.find("warning: the test seam idseam is on");
        if (!seam) {
            EXPECT_EQ(at, std::string::npos) << log;
            EXPECT_EQ(log.find("idseam"), std::string::npos) << log;
            continue;
        }
        // An assertion that ends the test, since the position found here is the base of the next
        // search.
        ASSERT_NE(at, std::string::npos) << log;
        // The phrase found is 35 characters long and has the setting's name in it. Searching from
        // 40 characters after its start skips that occurrence and finds just a further one.
        EXPECT_EQ(log.find("idseam", at + 40), std::string::npos) << "said once:\n" << log;
        EXPECT_LT(at, log.find("kivemusrv stopped")) << log;
        EXPECT_NE(log.find("never run a production server with it"), std::string::npos) << log;
    }
}

// The second server is started without arguments while the first is up. It must exit with 1 and
// name the first one's process, and a client then attaches to show that the first was not
// disturbed.
TEST(Server, SecondServerRefusesAndTheFirstGoesOn)
{
    kivtest::server srv;
    ASSERT_TRUE(srv.start()) << srv.log();
    auto r = kivtest::run_server_command({});
    EXPECT_EQ(r.exit_code, 1u);
    EXPECT_NE(r.output.find("another emulation server runs (process " + std::to_string(srv.pid()) + ")"),
              std::string::npos)
        << r.output;
    auto c = kivtest::run_child("attach_and_leave", {me()});
    EXPECT_EQ(c.exit_code, 0u) << c.output;
    EXPECT_EQ(srv.stop(), 0u) << srv.log();
}

// The second round starts at once after the first stop. It would fail if the first server had left
// its area behind.
TEST(Server, RestartsCleanlyAfterAStop)
{
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        kivtest::server srv;
        ASSERT_TRUE(srv.start()) << srv.log();
        auto c = kivtest::run_child("attach_and_leave", {me()});
        EXPECT_EQ(c.exit_code, 0u) << c.output;
        EXPECT_EQ(srv.stop(), 0u) << srv.log();
        EXPECT_NE(srv.log().find("kivemusrv stopped"), std::string::npos) << srv.log();
        std::istringstream lines(srv.log());
        std::string line;
        // Matches a date, a time, a blank and then some text. The optional carriage return at the
        // end is needed because getline splits at the newline and leaves the return in the line.
        const std::regex stamped("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\S.*\r?");
        while (std::getline(lines, line))
            EXPECT_TRUE(std::regex_match(line, stamped)) << "log line without its time stamp: " << line;
        EXPECT_FALSE(kivtest::area_exists()) << "the area is gone with the server";
    }
    auto r = kivtest::run_server_command({"--stop"});
    EXPECT_EQ(r.exit_code, 1u) << "--stop without a server: " << r.output;
    EXPECT_NE(r.output.find("no emulation server runs"), std::string::npos) << r.output;
}

TEST(Server, AreaStillHeldByAProcessKeepsANewServerOut)
{
    // Declared outside the block so that the view outlives the server. This first one is a
    // placeholder, replaced as soon as the server has laid out its area.
    auto view = std::make_unique<srvtest::area_view>();
    {
        kivtest::server srv;
        ASSERT_TRUE(srv.start()) << srv.log();
        // A mapped view keeps a named area in existence after its creator has ended. From here on
        // this process is the one that holds it.
        view = std::make_unique<srvtest::area_view>();
        ASSERT_TRUE(view->ok());
        EXPECT_EQ(srv.stop(), 0u) << srv.log();
    }
    auto r = kivtest::run_server_command({});
    EXPECT_EQ(r.exit_code, 1u) << r.output;
    EXPECT_NE(r.output.find("still held"), std::string::npos) << r.output;
    // Drops the last hold on the area, so its name is free and the next server can create it
    // afresh.
    view.reset();
    kivtest::server srv;
    EXPECT_TRUE(srv.start()) << srv.log();
    EXPECT_EQ(srv.stop(), 0u);
}

/* A server that loses a simultaneous start finds the winner's area before
 * the winner's event exists: it says another server is starting, never
 * that the area of an ended server is still held. */
TEST(Server, AServerThatLosesASimultaneousStartSaysAnotherIsStarting)
{
    // With a pid in the area the message names the process. With 0, as before the winner has
    // written it, the message must do without one.
    const struct {
        uint32_t pid;
        const char *says;
    } cases[] = {
        {GetCurrentProcessId(), "another emulation server is starting (process "},
        {0, "another emulation server is starting"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("pid " + std::to_string(c.pid));
        // This process plays the winner: it creates the area under the server's name but no event
        // to go with it. Fresh mappings are filled with zeros, so the words not written below read
        // as 0.
        HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                      kivtest::objname(0, 0, 0, 0, 0, 0).c_str());
        ASSERT_NE(m, nullptr);
        auto *w = static_cast<uint32_t *>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        ASSERT_NE(w, nullptr);
        // Byte offset 0x18 is word 6 of the area, where a running server keeps its own process id.
        w[0x18 / 4] = c.pid; /* the winner's pid, and no event of it yet */
        auto r = kivtest::run_server_command({});
        EXPECT_EQ(r.exit_code, 1u) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("still held"), std::string::npos) << r.output;
        UnmapViewOfFile(w);
        // The view and the handle both have to go before the next case, which creates the area
        // anew under the same name.
        CloseHandle(m);
    }
}

TEST(Server, StopEndsItsClientsThroughTheirExitEvents)
{
    kivtest::server srv;
    ASSERT_TRUE(srv.start()) << srv.log();
    HANDLE ready[2] = {board_event(me(), "a"), board_event(me(), "b")};
    auto a = kivtest::start_child("attach_hold", {me(), "a"});
    auto b = kivtest::start_child("attach_hold", {me(), "b"});
    // Waits for both children. Stopping earlier could catch one that has not registered yet, and
    // the count of 2 in the log would not hold.
    ASSERT_EQ(WaitForMultipleObjects(2, ready, TRUE, 20000), (DWORD)WAIT_OBJECT_0);
    EXPECT_TRUE(srv.log_has("client " + std::to_string(a.pid()) + " registered")) << srv.log();
    EXPECT_EQ(srv.stop(), 0u) << srv.log();
    auto ra = a.wait(5000), rb = b.wait(5000);
    // Exit code 0 tells the end through the event from the child's own return, which would give 5
    // once its sleep is over.
    EXPECT_EQ(ra.exit_code, 0u) << "ended by its exit event: " << ra.output;
    EXPECT_EQ(rb.exit_code, 0u) << rb.output;
    EXPECT_NE(srv.log().find("ending 2 clients"), std::string::npos) << srv.log();
    EXPECT_NE(srv.log().find("client " + std::to_string(a.pid()) + " ended"), std::string::npos) << srv.log();
    for (HANDLE h : ready)
        CloseHandle(h);
    kivtest::server again;
    EXPECT_TRUE(again.start()) << "a new server starts at once: " << again.log();
    EXPECT_EQ(again.stop(), 0u);
}

TEST(Server, NoticesAClientThatEndsWithoutDetaching)
{
    kivtest::server srv;
    ASSERT_TRUE(srv.start()) << srv.log();
    HANDLE ready = board_event(me(), "k");
    auto c = kivtest::start_child("attach_hold", {me(), "k"});
    ASSERT_EQ(WaitForSingleObject(ready, 20000), (DWORD)WAIT_OBJECT_0);
    std::string pid = std::to_string(c.pid());
    // The child gets no chance to run its detach code, so the server has to learn of the end from
    // the process itself.
    c.kill();
    EXPECT_TRUE(srv.log_has("client " + pid + " ended")) << srv.log();
    CloseHandle(ready);
    EXPECT_EQ(srv.stop(), 0u);
}

TEST(Server, FullClientTableRefusesTheRegistrationAndTheLoadFailsCleanly)
{
    kivtest::server srv;
    ASSERT_TRUE(srv.start({"--set", "clients=1"})) << srv.log();
    HANDLE ready = board_event(me(), "full");
    auto a = kivtest::start_child("attach_hold", {me(), "full"});
    // The first child must have its registration before the second starts. Without this wait the
    // second could take the single slot, and the wrong child would be refused.
    ASSERT_EQ(WaitForSingleObject(ready, 20000), (DWORD)WAIT_OBJECT_0);
    auto b = kivtest::start_child("attach_refused", {me()});
    std::string bpid = std::to_string(b.pid());
    auto rb = b.wait(20000);
    EXPECT_EQ(rb.exit_code, 0u) << rb.output;
    EXPECT_NE(srv.log().find("registration of process " + bpid + " refused: the client table is full"),
              std::string::npos)
        << srv.log();
    /* A slot that comes free takes the next client. */
    std::string apid = std::to_string(a.pid());
    a.kill();
    // The slot is known to be free once the server has logged the end. A new client started before
    // that could still find the table full.
    EXPECT_TRUE(srv.log_has("client " + apid + " ended")) << srv.log();
    auto c = kivtest::run_child("attach_and_leave", {me()});
    EXPECT_EQ(c.exit_code, 0u) << c.output;
    CloseHandle(ready);
    EXPECT_EQ(srv.stop(), 0u) << srv.log();
}

TEST(Server, AnswersEveryRequestOnceInItsOwnLayout)
{
    kivtest::server srv;
    ASSERT_TRUE(srv.start({"--verbose"})) << srv.log();
    auto r = kivtest::run_child("requests", {me()});
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    std::string log = srv.log();
    EXPECT_NE(log.find("request 40/0 from process"), std::string::npos) << "verbose traces each request";
    // Status 20 to a code 40 request comes from the case whose parent query is too short; the
    // well-formed one is answered with status 0.
    EXPECT_NE(log.find("reply 41 status 20 to process"), std::string::npos) << log;
    EXPECT_EQ(srv.stop(), 0u) << log;
}

TEST(Server, KeepsAndReleasesExactlyTheNamedObjects)
{
    kivtest::server srv;
    ASSERT_TRUE(srv.start()) << srv.log();
    auto r = kivtest::run_child("objects", {me()});
    EXPECT_EQ(r.exit_code, 0u) << r.output << srv.log();
    EXPECT_EQ(srv.stop(), 0u) << srv.log();
}

TEST(Server, ObjectsStillHeldAtStopAreReleased)
{
    kivtest::server srv;
    ASSERT_TRUE(srv.start()) << srv.log();
    /* This process makes the objects, a client hands them over. */
    HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                  kivtest::objname(1, 0, 0x7c0001, 0, 0, 0).c_str());
    ASSERT_TRUE(h != nullptr);
    auto r = kivtest::run_child("register_one", {me()});
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    // With this handle closed and the client gone, the server is the last holder. That the mapping
    // still exists shows that a hold does not end with the client that asked for it.
    CloseHandle(h);
    EXPECT_TRUE(exists_mapping(1, 0, 0x7c0001)) << "held by the server";
    EXPECT_EQ(srv.stop(), 0u) << srv.log();
    EXPECT_FALSE(exists_mapping(1, 0, 0x7c0001)) << "released at stop";
}

// Hands over an object it does not own: the mapping with id 0x7c0001 was made by the test, which
// must have it open when this child runs. The id has to match the one used there.
KIV_CHILD(register_one)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    CHILD_CHECK_EQ(objects_request(10, {desc(1, 0, 0x7c0001)}), 0);
    return 0;
}

TEST(Server, MalformedRequestsGetARefusalAndNeverTakeItDown)
{
    kivtest::server srv;
    ASSERT_TRUE(srv.start()) << srv.log();
    // The longer time limit of 120 s leaves room for the 300 requests, which are sent one after
    // the other.
    auto r = kivtest::run_child("fuzz", {me()}, 120000);
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_TRUE(srv.running());
    auto c = kivtest::run_child("attach_and_leave", {me()});
    EXPECT_EQ(c.exit_code, 0u) << c.output;
    EXPECT_EQ(srv.stop(), 0u) << srv.log();
}

} // namespace
