/*
 * The services block and the name services. Most cases run in this
 * process against a services block made from a header in local memory, with
 * the socket calls counted (or answered) through the call table; the attach
 * and detach of the block run in child processes against a fake server.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "fakeserver.h"
#include "frame/frame.h"
#include "base/syscall.h"
#include "kivtest.h"
#include "kivwinntlib.h"
#include "sys/sys.h"

namespace {

/* ---- socket calls, counted ------------------------------------------------ */

std::atomic<int> g_starts, g_started, g_cleanups;
// Holds the version from the latest start that went through counting_startup; failing_startup
// leaves it alone.
std::atomic<unsigned> g_version;
std::atomic<int> g_inside; /* threads inside gated_startup */

// Counts the attempt before the real call and the success after it, so g_starts minus g_started is
// the number of failures seen here. The real WSAStartup still runs, because cases that look up
// "localhost" need a working socket library.
int WSAAPI counting_startup(WORD version, LPWSADATA data)
{
    g_version = version;
    g_starts++;
    int r = WSAStartup(version, data);
    if (r == 0)
        g_started++;
    return r;
}
// Counts calls whether or not WSACleanup succeeds, so a surplus shutdown shows up in g_cleanups
// even if Windows rejects it.
int WSAAPI counting_cleanup(void)
{
    g_cleanups++;
    return WSACleanup();
}
// Fails without reaching WSAStartup, so no reference is taken and no WSACleanup is owed. Only
// g_starts moves; g_started and g_version stay as they were.
int WSAAPI failing_startup(WORD, LPWSADATA)
{
    g_starts++;
    return WSASYSNOTREADY;
}
/* Holds each caller until a second one is inside too (at most 5 s), so that
 * two first lookups really start sockets at the same time. */
int WSAAPI gated_startup(WORD version, LPWSADATA data)
{
    // g_inside is never counted down on the way out: once two threads have entered, the gate stays
    // open until count_sockets sets it back to 0.
    g_inside++;
    // 500 waits of 10 ms give the 5 s limit. A lone caller then goes on by itself instead of
    // hanging the test.
    for (int i = 0; i < 500 && g_inside < 2; i++)
        Sleep(10);
    return counting_startup(version, data);
}

// Zeroes the counters and routes both socket calls through the counting versions. Call it before
// the code under test, and install failing_startup or gated_startup after it, since it overwrites
// the WSAStartup entry. kiv_sys_reset in names::TearDown undoes the replacement.
void count_sockets()
{
    g_starts = g_started = g_cleanups = 0;
    g_version = 0;
    g_inside = 0;
    kiv_sys.WSAStartup = counting_startup;
    kiv_sys.WSACleanup = counting_cleanup;
}

/* ---- canned answers of the socket library --------------------------------- */

struct canned_host {
    // The three members from here own the data, and h together with the pointer vectors only
    // points into them. The object must outlive every use of h, and a copy would still point into
    // the object it was copied from.
    std::string name;
    std::vector<std::string> aliases;
    std::vector<uint32_t> addrs;
    hostent h{};
    std::vector<char *> alias_ptrs, addr_ptrs;

    canned_host(std::string n, std::vector<std::string> al, std::vector<uint32_t> ad)
        : name(std::move(n)), aliases(std::move(al)), addrs(std::move(ad))
    {
        // Pointers are taken from the members, after the arguments have been moved into them. A
        // short string may keep its characters inside the string object, so neither vector may
        // grow or be reassigned after this.
        for (auto &a : aliases)
            alias_ptrs.push_back(a.data());
        // The closing null is added even when there are no aliases, so an empty list is a valid
        // array holding just the terminator.
        alias_ptrs.push_back(nullptr);
        for (auto &a : addrs)
            addr_ptrs.push_back(reinterpret_cast<char *>(&a));
        addr_ptrs.push_back(nullptr);
        h.h_name = name.data();
        h.h_aliases = alias_ptrs.data();
        h.h_addrtype = AF_INET;
        h.h_length = 4;
        h.h_addr_list = addr_ptrs.data();
    }
};
const hostent *g_host;     /* what the fake gethostbyname answers */
std::string g_host_asked;
hostent *WSAAPI fake_gethostbyname(const char *name)
{
    // Records the name so that a case can check what was passed on; a null name becomes visible
    // text because assigning null to a std::string is undefined.
    g_host_asked = name ? name : "(null)";
    // The cast only satisfies the Windows signature. A null g_host plays the "host not found"
    // answer.
    return const_cast<hostent *>(g_host);
}

// Handed out by address, so a case can check afterwards whether the lookup altered the system's
// record.
servent g_serv;
bool g_serv_found;
// Ignores both arguments: g_serv_found alone decides between the record and "not found".
servent *WSAAPI fake_getservbyname(const char *, const char *) { return g_serv_found ? &g_serv : nullptr; }

/* ---- fixtures ------------------------------------------------------------- */

constexpr uint8_t kFill = 0xAA;

/* Every case may replace call-table entries; none leaks into the next. */
class names : public ::testing::Test {
protected:
    void TearDown() override { kiv_sys_reset(); }
    /* A buffer filled with kFill, to see what a call writes. */
    std::vector<char> buf = std::vector<char>(512, (char)kFill);
    char *b() { return buf.data(); }
    /* First byte at or after `from` that differs from kFill, or npos. */
    size_t written_from(size_t from) const
    {
        // The cast to uint8_t matters: where char is signed, the fill byte reads as -86 and would
        // never equal 0xAA. A written byte that happens to be 0xAA goes unnoticed.
        for (size_t i = from; i < buf.size(); i++)
            if ((uint8_t)buf[i] != kFill)
                return i;
        return std::string::npos;
    }
};

/* A services block made from a local header, as attach would make it. */
class services : public names {
protected:
    // Zeroed, so header fields that SetUp does not fill read as 0. It is aligned for the header
    // view, and large enough that the table offset 0x300 falls inside it.
    alignas(8) uint8_t area[0x400] = {};
    // A member and not a local of SetUp, because the block keeps the address of the stamp and not
    // a copy of its value.
    FILETIME stamp = {0x11111111, 0x22222222};
    kiv_garea_hdr *hdr() { return reinterpret_cast<kiv_garea_hdr *>(area); }

    // The header must be filled before kiv_emu_svcinit, which takes the ids and the table offset
    // from it. The counters are installed first too, so a socket start during init would be
    // counted.
    void SetUp() override
    {
        hdr()->srv_pid = 0x1234;
        hdr()->srv_tid = 0x5678;
        hdr()->off_ftok = 0x300;
        count_sockets();
        ASSERT_EQ(kiv_emu_svcinit(hdr(), &stamp), 0);
        ASSERT_NE(kiv_sys_svc, nullptr);
    }
    void TearDown() override
    {
        // The block goes first, while the case's call table is still in place, so a shutdown it
        // owes reaches counting_cleanup. Cases that have already torn the block down are fine, as
        // a second kiv_emu_svcterm does nothing.
        kiv_emu_svcterm();
        names::TearDown();
    }
};

/* Room rule: a string of length n placed at offset at ends the space at the
 * next multiple of 4 after its NUL. */
size_t after(size_t at, size_t n) { return (at + n + 1 + 3) & ~size_t(3); }

/* ---- the services block ----------------------------------------------------- */

TEST_F(services, block_keeps_what_the_process_calls_need)
{
    kiv_svcblk *s = kiv_sys_svc;
    EXPECT_EQ(s->area, hdr());
    EXPECT_EQ(s->srv_pid, 0x1234u);
    EXPECT_EQ(s->srv_tid, 0x5678u);
    EXPECT_EQ(s->stamp, &stamp);
    // The header holds an offset and the block an address: 0x300 becomes area + 0x300.
    EXPECT_EQ(reinterpret_cast<uint8_t *>(s->ftok), area + 0x300);
    EXPECT_EQ(s->flags, 0u) << "sockets are started by the first lookup, not at attach";

    /* Teardown without a lookup shuts nothing down; a second one does nothing. */
    kiv_emu_svcterm();
    EXPECT_EQ(kiv_sys_svc, nullptr);
    EXPECT_EQ(g_cleanups, 0);
    kiv_emu_svcterm();
    EXPECT_EQ(g_cleanups, 0);
}

TEST_F(names, area_without_a_path_table_gives_no_table_address)
{
    // An all-zero header has off_ftok 0, which means "no table". It must give a null pointer, not
    // the address of the header itself.
    alignas(8) uint8_t area[sizeof(kiv_garea_hdr)] = {};
    FILETIME stamp = {};
    ASSERT_EQ(kiv_emu_svcinit(reinterpret_cast<kiv_garea_hdr *>(area), &stamp), 0);
    EXPECT_EQ(kiv_sys_svc->ftok, nullptr);
    kiv_emu_svcterm();
}

// Refuses only requests of exactly the block's size and passes on the rest, so other heap use
// through the table, such as that needed to report the failure, can still succeed.
LPVOID WINAPI fail_block_alloc(HANDLE h, DWORD f, SIZE_T n)
{
    if (n == sizeof(kiv_svcblk)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return HeapAlloc(h, f, n);
}

TEST_F(names, block_that_cannot_be_allocated_fails_the_step)
{
    // Set up before the failing call so that the report it causes is caught.
    kivtest::report_capture cap;
    kiv_sys.HeapAlloc = fail_block_alloc;
    alignas(8) uint8_t area[sizeof(kiv_garea_hdr)] = {};
    FILETIME stamp = {};
    EXPECT_EQ(kiv_emu_svcinit(reinterpret_cast<kiv_garea_hdr *>(area), &stamp), -1);
    EXPECT_EQ(kiv_sys_svc, nullptr);
    auto r = cap.of(9916);
    ASSERT_EQ(r.size(), 1u) << cap.reports().size() << " reports";
    ASSERT_EQ(r[0].strings.size(), 6u);
    EXPECT_EQ(r[0].strings[2], std::to_string(GetCurrentProcessId()));
    EXPECT_EQ(r[0].strings[3], "HeapAlloc");
    // The last error set by fail_block_alloc: ERROR_NOT_ENOUGH_MEMORY is 8.
    EXPECT_EQ(r[0].strings[4], "8");
    EXPECT_EQ(r[0].strings[5], "81");
}

TEST_F(services, sockets_start_once_on_the_first_lookup_and_stop_at_teardown)
{
    // Three lookups of two kinds follow, yet one start is expected: host and service lookups share
    // the KIV_SVC_SOCKETS flag in the block.
    EXPECT_NE(kiv_emu_gethostbyname("localhost", b()), nullptr);
    EXPECT_NE(kiv_emu_gethostbyname("localhost", b()), nullptr);
    kiv_emu_getservbyname("ftp", "tcp", b());
    EXPECT_EQ(g_starts, 1);
    EXPECT_EQ(g_version, 0x0101u) << "Windows Sockets 1.1";
    EXPECT_EQ(kiv_sys_svc->flags & KIV_SVC_SOCKETS, KIV_SVC_SOCKETS);
    EXPECT_EQ(g_cleanups, 0);
    kiv_emu_svcterm();
    EXPECT_EQ(g_cleanups, 1);
    kiv_emu_svcterm();
    EXPECT_EQ(g_cleanups, 1);
}

TEST_F(services, failed_start_is_tried_again_and_never_shut_down)
{
    kiv_sys.WSAStartup = failing_startup;
    // The results are ignored on purpose; what counts is that the failure is not remembered, so
    // the second lookup makes a second attempt.
    kiv_emu_gethostbyname("localhost", b());
    kiv_emu_getservbyname("ftp", "tcp", b());
    EXPECT_EQ(g_starts, 2) << "each lookup tries again after a failed start";
    EXPECT_EQ(kiv_sys_svc->flags & KIV_SVC_SOCKETS, 0u);

    // With the working start back, the same block recovers: the third attempt is the first to
    // succeed and sets g_started to 1.
    kiv_sys.WSAStartup = counting_startup;
    EXPECT_NE(kiv_emu_gethostbyname("localhost", b()), nullptr);
    EXPECT_EQ(g_started, 1);
    kiv_emu_svcterm();
    EXPECT_EQ(g_cleanups, 1) << "one shutdown for the one start that succeeded";
}

TEST_F(services, two_first_lookups_at_once_keep_one_sockets_reference)
{
    kiv_sys.WSAStartup = gated_startup;
    std::atomic<int> found{0};
    auto lookup = [&] {
        // Each thread brings its own buffer, because the answer is built in the caller's memory
        // and a shared one would be a race of the test's own.
        std::vector<char> mine(512);
        if (kiv_emu_gethostbyname("localhost", mine.data()))
            found++;
    };
    std::thread t1(lookup), t2(lookup);
    t1.join();
    t2.join();
    EXPECT_EQ(found, 2);
    // If just one thread had started sockets there would have been no race, and the shutdown
    // counts below would prove nothing.
    ASSERT_EQ(g_started, 2) << "the gate was meant to let both threads start sockets";
    EXPECT_EQ(g_cleanups, 1) << "the thread that lost the race gives its start back";
    kiv_emu_svcterm();
    // Windows counts starts per process, so two starts need two shutdowns: one by the losing
    // thread, one at teardown.
    EXPECT_EQ(g_cleanups, 2);
}

/* ---- gethostbyname ---------------------------------------------------------- */

TEST_F(services, localhost_laid_out_in_the_buffer)
{
    // This asks the real system, whose name and aliases for localhost vary by machine. The
    // expected offsets are therefore worked out from the strings returned, walking the buffer in
    // layout order.
    kiv_hostent *h = kiv_emu_gethostbyname("localhost", b());
    ASSERT_EQ(h, reinterpret_cast<kiv_hostent *>(b()));
    ASSERT_EQ(h->h_name, b() + 16);
    size_t name_len = std::strlen(h->h_name);
    EXPECT_GT(name_len, 0u);
    size_t at = after(16, name_len);
    ASSERT_EQ(reinterpret_cast<char *>(h->h_aliases), b() + at);
    // The alias list takes 8 bytes for two entries: the one alias kept, or null, and the closing
    // null.
    at += 8;
    EXPECT_EQ(h->h_aliases[1], nullptr);
    // Without an alias no string room is used, and the address list follows the alias list
    // directly.
    if (h->h_aliases[0]) {
        EXPECT_EQ(h->h_aliases[0], b() + at);
        at = after(at, std::strlen(h->h_aliases[0]));
    }
    EXPECT_EQ(h->h_addrtype, 2);
    EXPECT_EQ(h->h_length, 4);
    ASSERT_EQ(reinterpret_cast<char *>(h->h_addr_list), b() + at);
    at += 8;
    ASSERT_EQ(h->h_addr_list[0], b() + at);
    EXPECT_EQ(h->h_addr_list[1], nullptr);
    const uint8_t loop[4] = {127, 0, 0, 1};
    EXPECT_EQ(std::memcmp(h->h_addr_list[0], loop, 4), 0)
        << "first address " << (int)(uint8_t)h->h_addr_list[0][0] << "." << (int)(uint8_t)h->h_addr_list[0][1]
        << "." << (int)(uint8_t)h->h_addr_list[0][2] << "." << (int)(uint8_t)h->h_addr_list[0][3];
    // The 4 address bytes are the last thing in the record, so everything after them must still
    // hold the fill.
    EXPECT_EQ(written_from(at + 4), std::string::npos) << "written past the record's room";
}

TEST_F(services, host_answer_keeps_first_alias_and_first_address)
{
    struct {
        const char *name;
        std::vector<std::string> aliases;
        // Traced for "hostname": the name at 16 ends at 25 with its NUL, rounded up to 28 for the
        // alias list. The alias follows at 36; "alias-one" ends at 46, rounded to 48 for the
        // address list, and the address is at 56. An alias offset of 0 stands for "no alias" and
        // is not compared.
        size_t alias_list, alias, addr_list, addr; /* expected offsets */
    } cases[] = {
        /* a name of 8 characters takes 12 bytes, one of 3 takes 4 */
        {"hostname", {"alias-one", "alias-two"}, 28, 36, 48, 56},
        {"abc", {"xy"}, 20, 28, 32, 40},
        {"abc", {}, 20, 0, 28, 36},
    };
    kiv_sys.gethostbyname = fake_gethostbyname;
    for (auto &c : cases) {
        // Filled again for each case, or bytes left by a longer earlier record would look like
        // writes past the room.
        std::fill(buf.begin(), buf.end(), (char)kFill);
        canned_host answer(c.name, c.aliases, {0x0100007f, 0x0200007f, 0x0300007f});
        // Set on each pass, because answer is destroyed at the end of the pass and g_host would be
        // left pointing at freed storage.
        g_host = &answer.h;
        kiv_hostent *h = kiv_emu_gethostbyname("some.host", b());
        ASSERT_EQ(h, reinterpret_cast<kiv_hostent *>(b())) << c.name;
        // The name asked for differs from the name in the answer, which shows that h_name comes
        // from the answer and not from the request.
        EXPECT_EQ(g_host_asked, "some.host");
        EXPECT_EQ(h->h_name, b() + 16) << c.name;
        EXPECT_STREQ(h->h_name, c.name);
        EXPECT_EQ(reinterpret_cast<char *>(h->h_aliases), b() + c.alias_list) << c.name;
        if (c.aliases.empty()) {
            EXPECT_EQ(h->h_aliases[0], nullptr) << c.name;
        } else {
            EXPECT_EQ(h->h_aliases[0], b() + c.alias) << c.name;
            EXPECT_STREQ(h->h_aliases[0], c.aliases[0].c_str());
        }
        EXPECT_EQ(h->h_aliases[1], nullptr) << c.name << ": further aliases are dropped";
        EXPECT_EQ(h->h_addrtype, 2);
        EXPECT_EQ(h->h_length, 4);
        EXPECT_EQ(reinterpret_cast<char *>(h->h_addr_list), b() + c.addr_list) << c.name;
        EXPECT_EQ(h->h_addr_list[0], b() + c.addr) << c.name;
        uint32_t a0;
        std::memcpy(&a0, b() + c.addr, 4);
        EXPECT_EQ(a0, 0x0100007fu) << c.name;
        EXPECT_EQ(h->h_addr_list[1], nullptr) << c.name << ": further addresses are dropped";
        EXPECT_EQ(written_from(c.addr + 4), std::string::npos) << c.name << ": written past the room";
    }
}

TEST_F(services, host_answer_without_an_address_gives_an_empty_list)
{
    kiv_sys.gethostbyname = fake_gethostbyname;
    canned_host answer("abc", {}, {});
    g_host = &answer.h;
    kiv_hostent *h = kiv_emu_gethostbyname("abc", b());
    ASSERT_NE(h, nullptr);
    // "abc" ends at 20, the empty alias list fills 20 to 28, and the address list still gets its
    // two entries at 28, both null.
    EXPECT_EQ(reinterpret_cast<char *>(h->h_addr_list), b() + 28);
    EXPECT_EQ(h->h_addr_list[0], nullptr);
    EXPECT_EQ(h->h_addr_list[1], nullptr);
}

TEST_F(services, host_not_found_is_null_and_leaves_the_buffer)
{
    kiv_sys.gethostbyname = fake_gethostbyname;
    g_host = nullptr;
    EXPECT_EQ(kiv_emu_gethostbyname("no.such.host", b()), nullptr);
    // The buffer is written only once there is an answer, so a failed lookup leaves the caller's
    // earlier contents intact.
    EXPECT_EQ(written_from(0), std::string::npos);
}

// With no block there is nowhere to record that sockets are running, so the lookup pairs its own
// start with its own shutdown.
TEST_F(names, host_lookup_before_attach_starts_and_stops_sockets_itself)
{
    ASSERT_EQ(kiv_sys_svc, nullptr);
    count_sockets();
    kiv_hostent *h = kiv_emu_gethostbyname("localhost", b());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->h_name, b() + 16);
    EXPECT_EQ(h->h_addrtype, 2);
    EXPECT_EQ(g_started, 1);
    EXPECT_EQ(g_cleanups, 1) << "nothing left started without a block to remember it";
    EXPECT_EQ(kiv_sys_svc, nullptr);

    /* A start that fails owes no shutdown. */
    kiv_sys.WSAStartup = failing_startup;
    kiv_emu_gethostbyname("localhost", b());
    EXPECT_EQ(g_cleanups, 1);
}

/* ---- getservbyname ---------------------------------------------------------- */

TEST_F(services, known_service_in_host_byte_order)
{
    struct {
        const char *name, *proto;
        uint16_t port;
    } cases[] = {{"ftp", "tcp", 21}, {"http", "tcp", 80}, {"domain", "udp", 53}};
    // The system's record has the port in network order. Port 21 is 0x0015 and would read as
    // 0x1500, or 5376, if it were not turned.
    for (auto &c : cases) {
        kiv_servent *s = kiv_emu_getservbyname(c.name, c.proto, b());
        ASSERT_EQ(s, reinterpret_cast<kiv_servent *>(b())) << c.name;
        EXPECT_EQ(s->s_port, c.port) << c.name;
        EXPECT_STREQ(s->s_name, c.name);
        EXPECT_STREQ(s->s_proto, c.proto);
        EXPECT_EQ(written_from(sizeof(kiv_servent)), std::string::npos) << "only the 16-byte record is written";
    }
}

TEST_F(services, service_record_is_the_systems_with_the_port_turned)
{
    // These are static so that the pointers stored in the global g_serv stay valid after the case
    // ends.
    static char name[] = "kivsvc", proto[] = "tcp";
    static char *aliases[] = {nullptr};
    g_serv = {};
    g_serv.s_name = name;
    g_serv.s_aliases = aliases;
    g_serv.s_port = htons(5001);
    g_serv.s_proto = proto;
    g_serv_found = true;
    kiv_sys.getservbyname = fake_getservbyname;
    kiv_servent *s = kiv_emu_getservbyname("kivsvc", "tcp", b());
    ASSERT_NE(s, nullptr);
    // 5001 is 0x1389; with its bytes swapped it is 0x8913, which is 35091.
    EXPECT_EQ(s->s_port, 5001) << "not the byte-swapped 35091";
    EXPECT_EQ(s->s_name, name) << "strings stay in the socket library's storage";
    EXPECT_EQ(s->s_aliases, aliases);
    EXPECT_EQ(s->s_proto, proto);
    EXPECT_EQ((uint16_t)g_serv.s_port, htons(5001)) << "the system's record is not changed";

    // The same fake now answers null, and the refilled buffer shows that a miss writes nothing.
    g_serv_found = false;
    std::fill(buf.begin(), buf.end(), (char)kFill);
    EXPECT_EQ(kiv_emu_getservbyname("kivsvc", "tcp", b()), nullptr);
    EXPECT_EQ(written_from(0), std::string::npos);
}

// Unlike the host lookup, this one gives up before touching sockets when there is no block. Its
// answer would point into the socket library's storage, as the case above shows.
TEST_F(names, service_lookup_without_a_block_is_null)
{
    ASSERT_EQ(kiv_sys_svc, nullptr);
    count_sockets();
    EXPECT_EQ(kiv_emu_getservbyname("ftp", "tcp", b()), nullptr);
    EXPECT_EQ(g_starts, 0);
    EXPECT_EQ(written_from(0), std::string::npos);
}

/* ---- users and groups ------------------------------------------------------- */

TEST_F(names, every_user_exists_with_ids_1)
{
    /* Names of every length modulo 4; the empty strings start right at the
     * NUL of a name whose length is a multiple of 4. */
    for (const char *name : {"a", "ab", "abc", "root", "alice", "nobody_xyz", "Administrator", "ABCDEFGH"}) {
        std::fill(buf.begin(), buf.end(), (char)kFill);
        size_t n = std::strlen(name);
        kiv_passwd *p = kiv_emu_getpwnam(name, b());
        ASSERT_EQ(p, reinterpret_cast<kiv_passwd *>(b())) << name;
        EXPECT_EQ(p->pw_name, b() + 36) << name;
        EXPECT_STREQ(p->pw_name, name);
        // The offset is rounded up from the name's end without counting its NUL. For "alice", 36 +
        // 5 = 41 rounds to 44, past the NUL at 41; for "root", 40 is already a multiple of 4, so
        // the empty string is the name's own NUL.
        char *empty = b() + ((36 + n + 3) & ~size_t(3));
        EXPECT_EQ(p->pw_passwd, empty) << name;
        EXPECT_EQ(*empty, '\0') << name;
        EXPECT_EQ(p->pw_uid, 1) << name;
        EXPECT_EQ(p->pw_gid, 1) << name;
        // One empty string serves all of these fields as well as pw_passwd, so writing through one
        // of them would change the others.
        for (char *f : {p->pw_age, p->pw_comment, p->pw_gecos, p->pw_dir, p->pw_shell})
            EXPECT_EQ(f, empty) << name;
        // The worst case is a length one above a multiple of 4: "a" ends at 37, three bytes of
        // padding lead to 40, and the empty string's single byte is there, just inside the limit
        // of 41.
        EXPECT_EQ(written_from(36 + n + 4), std::string::npos) << name << ": written past 36 + name + 4";
    }
}

TEST_F(names, every_group_exists_with_id_1_and_no_members)
{
    for (const char *name : {"staff", "adm", "wheel", "users"}) {
        std::fill(buf.begin(), buf.end(), (char)kFill);
        size_t n = std::strlen(name);
        kiv_group *g = kiv_emu_getgrnam(name, b());
        ASSERT_EQ(g, reinterpret_cast<kiv_group *>(b())) << name;
        EXPECT_EQ(g->gr_name, b() + 16) << name;
        EXPECT_STREQ(g->gr_name, name);
        // The same rounding as for users, starting from the 16-byte group record.
        char *empty = b() + ((16 + n + 3) & ~size_t(3));
        EXPECT_EQ(g->gr_passwd, empty) << name;
        EXPECT_EQ(*empty, '\0');
        EXPECT_EQ(g->gr_gid, 1) << name;
        EXPECT_EQ(g->gr_mem, nullptr) << name;
        EXPECT_EQ(written_from(16 + n + 4), std::string::npos) << name;
    }
    /* staff: the name at 16, the empty password at 24. */
    kiv_group *g = kiv_emu_getgrnam("staff", b());
    EXPECT_EQ(g->gr_passwd - b(), 24);
}

TEST_F(names, group_by_id_is_always_kivg)
{
    // The id passed in has no effect, not even when it is 0 or negative: name and gr_gid are the
    // same for each.
    for (int gid : {0, 1, 500, -1}) {
        std::fill(buf.begin(), buf.end(), (char)kFill);
        kiv_group *g = kiv_emu_getgrgid(gid, b());
        ASSERT_EQ(g, reinterpret_cast<kiv_group *>(b())) << gid;
        EXPECT_STREQ(g->gr_name, "KIVG");
        EXPECT_EQ(g->gr_name, b() + 16);
        EXPECT_EQ(g->gr_passwd, b() + 20) << "the empty password is the name's own NUL";
        EXPECT_EQ(g->gr_gid, 1) << gid;
        EXPECT_EQ(g->gr_mem, nullptr) << gid;
        // "KIVG" takes 16 to 19 and its NUL is at 20, so 21 is the first byte that must be
        // untouched.
        EXPECT_EQ(written_from(21), std::string::npos) << gid;
    }
}

/* ---- attach and detach, in child processes ------------------------------ */

#define CHECK(cond)                                                                                     \
    do {                                                                                                \
        if (!(cond)) {                                                                                  \
            printf("check failed line %d: %s\n", __LINE__, #cond);                                      \
            return 1;                                                                                   \
        }                                                                                               \
    } while (0)

/* argv: the server's pid and thread id, the table offset it published. */
KIV_CHILD(attach_makes_the_block)
{
    // Installed before the library is initialised, so that a socket start made during attach would
    // show up in the g_started check below.
    count_sockets();
    CHECK(kiv_emu_libinit() == 0);
    // The block is examined only after this check has succeeded; in the child without a server the
    // same call returns -1 and there is no block.
    CHECK(kiv_emu_libsvrcheck() == 0);
    kiv_svcblk *s = kiv_sys_svc;
    CHECK(s != nullptr);
    CHECK(s->area == kiv_frame_proc->area);
    // The block must refer to the frame's own stamp, so addresses are compared and not times.
    CHECK(s->stamp == &kiv_frame_proc->start_stamp);
    CHECK(s->srv_pid == strtoul(argv[0], nullptr, 10));
    CHECK(s->srv_tid == strtoul(argv[1], nullptr, 10));
    CHECK(reinterpret_cast<uint8_t *>(s->ftok) ==
          reinterpret_cast<uint8_t *>(kiv_frame_proc->area) + strtoul(argv[2], nullptr, 10));
    char buf[512];
    CHECK(kiv_emu_gethostbyname("localhost", buf) != nullptr);
    CHECK(g_started == 1 && g_cleanups == 0);
    // Detaching the library has to take the block down with it and give back the one socket start
    // the lookup made.
    kiv_emu_libterm();
    CHECK(kiv_sys_svc == nullptr);
    CHECK(g_cleanups == 1);
    return 0;
}

KIV_CHILD(attach_without_server_has_no_block)
{
    count_sockets();
    // Initialising succeeds even without a server; the server check is what reports its absence.
    CHECK(kiv_emu_libinit() == 0);
    CHECK(kiv_emu_libsvrcheck() == -1);
    CHECK(kiv_sys_svc == nullptr);
    char buf[512];
    CHECK(kiv_emu_gethostbyname("localhost", buf) != nullptr);
    // Without a block the lookup has already shut its sockets down by the time it returns, so
    // nothing is left for kiv_emu_libterm.
    CHECK(g_started == 1 && g_cleanups == 1);
    CHECK(kiv_emu_getservbyname("ftp", "tcp", buf) == nullptr);
    // User lookups build their answer from the name alone and work without a server.
    CHECK(kiv_emu_getpwnam("anyone", buf) == reinterpret_cast<kiv_passwd *>(buf));
    kiv_emu_libterm();
    return 0;
}

TEST(services_attach, attach_makes_the_block_and_detach_frees_it)
{
    kivtest::fake_server srv;
    ASSERT_TRUE(srv.start());
    // Published before the child starts, since the child reads the offset when it attaches. It is
    // 262144 in decimal, the form in which it is passed below. srv has to stay alive until
    // run_child returns.
    srv.hdr()->off_ftok = 0x40000;
    auto r = kivtest::run_child("attach_makes_the_block",
                                {std::to_string(srv.hdr()->srv_pid), std::to_string(srv.hdr()->srv_tid), "262144"});
    // A failed CHECK makes the child exit with 1 and print the condition, which the output shown
    // here carries into the test log.
    EXPECT_EQ(r.exit_code, 0u) << r.output;
}

TEST(services_attach, process_without_server_has_no_block)
{
    auto r = kivtest::run_child("attach_without_server_has_no_block");
    EXPECT_EQ(r.exit_code, 0u) << r.output;
}

/* Message output set up once for the program, as the entry point would do
 * it, so that reports reach ReportEventA; no server runs in this process,
 * so attach makes no services block here. */
class attached : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(kiv_emu_libinit(), 0); }
    void TearDown() override { kiv_emu_libterm(); }
};
::testing::Environment *const attached_env = ::testing::AddGlobalTestEnvironment(new attached);

} // namespace
