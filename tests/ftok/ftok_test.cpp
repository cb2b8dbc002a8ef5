/*
 * ftok keys. The derived value and the table layout are checked in this
 * process; everything that goes through the shared path table runs in child
 * processes that attach to a fake server whose area holds a table laid out
 * as the server lays it out. Each child runs a short script of calls and
 * prints every result; the parent compares the results and reads the table
 * in place.
 */
#include <gtest/gtest.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "fakeserver.h"
#include "ftokarea.h"
#include "base/consts.h"
#include "base/syscall.h"
#include "key/key.h"
#include "kivtest.h"
#include "kivwinntlib.h"

namespace {

constexpr uint32_t kTable = 0x40000; /* offset of the path table in the fake area, past its channels */
constexpr int kUnset = -77;          /* *err before every call: success must leave it */

/* ---- the child: a script of calls ---------------------------------------
 * argv[0] is the mode: "plain"; "svroff" (the server bit cleared after
 * attach); "failmutex" (OpenMutexA refused after attach, so the table lock
 * cannot be taken). Then the steps:
 *   k<id>=<path>   ftok          knull      ftok of a null path
 *   d=<path>       ftokdelete    dnull      ftokdelete of a null path
 *   c=<dir>        change the current directory
 *   s=<event>      set the named event (the next call is about to run)
 * Output: "P pid", "T tid", one "R rc err" per call, then one line
 * "M<TAB>number<TAB>insertion strings..." per report of 9903, 9910, 9912
 * or 9913. */

static HANDLE WINAPI refuse_open_mutex(DWORD, BOOL, LPCSTR)
{
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
}

KIV_CHILD(script)
{
    kivtest::report_capture cap;
    if (kiv_emu_libinit() != 0) {
        printf("libinit failed\n");
        return 1;
    }
    std::string mode = argv[0];
    if (mode == "svroff")
        kiv_emu_libsvrset(0);
    if (mode == "failmutex")
        kiv_sys.OpenMutexA = refuse_open_mutex;
    printf("P %lu\nT %lu\n", GetCurrentProcessId(), GetCurrentThreadId());
    for (int i = 1; i < argc; i++) {
        std::string op = argv[i];
        std::string arg = op.find('=') == std::string::npos ? "" : op.substr(op.find('=') + 1);
        int err = kUnset, rc;
        if (op == "knull") {
            rc = kiv_emu_ftok(&err, nullptr, 1);
        } else if (op == "dnull") {
            rc = kiv_emu_ftokdelete(&err, nullptr);
        } else if (op[0] == 'k') {
            rc = kiv_emu_ftok(&err, arg.c_str(), (int)strtol(op.c_str() + 1, nullptr, 0));
        } else if (op[0] == 'd') {
            rc = kiv_emu_ftokdelete(&err, arg.c_str());
        } else if (op[0] == 'c') {
            if (!SetCurrentDirectoryA(arg.c_str())) {
                printf("chdir %s failed %lu\n", arg.c_str(), GetLastError());
                return 1;
            }
            continue;
        } else if (op[0] == 's') {
            HANDLE ev = OpenEventA(EVENT_MODIFY_STATE, FALSE, arg.c_str());
            if (!ev || !SetEvent(ev)) {
                printf("cannot set event %s\n", arg.c_str());
                return 1;
            }
            CloseHandle(ev);
            continue;
        } else {
            printf("bad step %s\n", op.c_str());
            return 1;
        }
        printf("R %d %d\n", rc, err);
    }
    kiv_sys.OpenMutexA = &::OpenMutexA;
    for (auto &r : cap.reports()) {
        unsigned no = r.msgno();
        if (no != 9903 && no != 9910 && no != 9912 && no != 9913)
            continue;
        printf("M\t%u", no);
        for (size_t i = 2; i < r.strings.size(); i++)
            printf("\t%s", r.strings[i].c_str());
        printf("\n");
    }
    kiv_emu_libterm();
    return 0;
}

/* ---- the parent's side ---------------------------------------------------- */

struct call {
    int rc, err;
};

struct script_result {
    bool ok = false;
    std::string pid, tid;
    std::vector<call> calls;
    std::vector<std::vector<std::string>> msgs; /* [0] the number, then the insertion strings */
    std::string output;

    std::vector<std::string> msg(const std::string &no) const
    {
        for (auto &m : msgs)
            if (m[0] == no)
                return m;
        return {};
    }
    size_t count(const std::string &no) const
    {
        size_t n = 0;
        for (auto &m : msgs)
            n += m[0] == no;
        return n;
    }
};

static script_result parse(const kivtest::child_result &cr)
{
    script_result r;
    r.output = cr.output;
    r.ok = cr.started && !cr.timed_out && cr.exit_code == 0;
    std::istringstream in(cr.output);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("R ", 0) == 0) {
            call c{};
            sscanf(line.c_str(), "R %d %d", &c.rc, &c.err);
            r.calls.push_back(c);
        } else if (line.rfind("P ", 0) == 0) {
            r.pid = line.substr(2);
        } else if (line.rfind("T ", 0) == 0) {
            r.tid = line.substr(2);
        } else if (line.rfind("M\t", 0) == 0) {
            std::vector<std::string> f;
            std::istringstream fs(line.substr(2));
            std::string x;
            while (std::getline(fs, x, '\t'))
                f.push_back(x);
            r.msgs.push_back(f);
        }
    }
    return r;
}

static script_result run_script(const std::string &mode, const std::vector<std::string> &steps)
{
    std::vector<std::string> args{mode};
    args.insert(args.end(), steps.begin(), steps.end());
    script_result r = parse(kivtest::run_child("script", args, 60000));
    if (!r.ok)
        ADD_FAILURE() << "script child failed; output:\n" << r.output;
    return r;
}

static std::string upper(std::string s)
{
    for (char &c : s)
        c = (char)std::toupper((unsigned char)c);
    return s;
}
static std::string lower(std::string s)
{
    for (char &c : s)
        c = (char)std::tolower((unsigned char)c);
    return s;
}

static bool make_file(const std::string &path)
{
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "cannot create " << path << " err " << GetLastError();
        return false;
    }
    CloseHandle(h);
    return true;
}

static uint32_t value_of(const std::string &path) { return kiv_key_ftokvalue(upper(path).c_str()); }
static int key_of(const std::string &path, int id) { return (int)(((uint32_t)id & 0xffu) << 24 | value_of(path)); }

#define EXPECT_CALL_RESULT(res, i, want_rc, want_err)                                                         \
    do {                                                                                                      \
        ASSERT_GT((res).calls.size(), (size_t)(i)) << (res).output;                                           \
        EXPECT_EQ((res).calls[i].rc, (want_rc)) << "call " << (i) << " err " << (res).calls[i].err << "\n"    \
                                                << (res).output;                                              \
        EXPECT_EQ((res).calls[i].err, (want_err)) << "call " << (i) << " rc " << (res).calls[i].rc << "\n"    \
                                                  << (res).output;                                            \
    } while (0)

/* A fake server whose area holds a path table; the files the scripts name
 * live in a fresh folder. */
class ftok_table : public ::testing::Test {
protected:
    kivtest::fake_server srv;
    std::string dir;

    void serve(uint32_t entries, bool with_table = true)
    {
        ASSERT_TRUE(srv.start());
        if (with_table) {
            ASSERT_TRUE(kivtest::lay_out_ftok(srv, kTable, entries));
        }
        dir = kivtest::temp_dir("ftok");
        entries_ = with_table ? entries : 0;
    }
    std::string file(const std::string &name)
    {
        std::string p = dir + "\\" + name;
        make_file(p);
        return p;
    }
    /* The entries in use, in table order. */
    std::vector<kivtest::ftok_slot> used()
    {
        std::vector<kivtest::ftok_slot> v;
        for (uint32_t i = 0; i < entries_; i++) {
            auto s = kivtest::ftok_entry(srv, kTable, i);
            if (!s.path.empty() || s.value)
                v.push_back(s);
        }
        return v;
    }
    std::string table_bytes() { return std::string((const char *)srv.base() + kTable, kiv_ftoktbl_size(entries_)); }

private:
    uint32_t entries_ = 0;
};

/* ---- the derived value and the layout, in this process -------------------- */

TEST(ftok_value, derived_from_the_characters)
{
    struct {
        const char *text;
        uint32_t value;
    } cases[] = {
        {"", 0},
        {"A", 65},
        {"AB", 65 + 66 * 2},
        {"ABC", 465},                     /* 65 + 67, + 66 * 2, + 67 * 3 */
        {"AB\xC9", 65 + 132 + 603 - 55},  /* the byte 0xC9 two places on adds 0xFFFFC9 */
        {"\xFF\xFF\xFF", 255 + 510 + 765 - 1},
        {"C:\\A", 67 + 58 * 2 + 92 * 3 + 65 * 4 + 92 + 65},
    };
    for (auto &c : cases)
        EXPECT_EQ(kiv_key_ftokvalue(c.text), c.value) << "text \"" << c.text << "\"";

    /* The longest path of the largest bytes: every sum wraps the 30-bit mask
     * many times, the value does not depend on it. */
    std::string ff(255, '\xFF');
    EXPECT_EQ(kiv_key_ftokvalue(ff.c_str()), 255u * 255u * 256u / 2u - 253u);
}

/* ftok keys come from upper-cased paths; the library upper-cases without
 * USER32, and every path must come out as CharUpperA made it before, or
 * keys registered by older clients would no longer match. */
TEST(ftok_upper, same_as_charuppera)
{
    std::vector<std::string> texts = {"c:\\temp\\key.dat", "MiXeD/CaSe_0123", "\xe9t\xe9 \xdf\xff\xe6\xf8\xe5",
                                      "\x9a\x9c\x9e\xb5\xaa", std::string(255, 'q')};
    for (int b = 1; b < 256; b++)
        texts.push_back(std::string(1, char(b)) + "a" + std::string(1, char(b)));
    for (const std::string &t : texts) {
        char want[KIV_KEY_UPPER_MAX] = {}, have[KIV_KEY_UPPER_MAX] = {};
        std::memcpy(want, t.data(), t.size());
        std::memcpy(have, t.data(), t.size());
        CharUpperA(want);
        kiv_key_upper(have, sizeof have);
        EXPECT_STREQ(have, want) << "first byte 0x" << std::hex << (unsigned)(unsigned char)t[0];
    }
}

TEST(ftok_layout, empty_table_with_stamped_lock)
{
    constexpr uint32_t n = 3;
    std::vector<uint8_t> buf(kiv_ftoktbl_size(n) + 8, 0xAA);
    ASSERT_EQ(kiv_key_ftoklayout(buf.data(), n), 0);
    uint32_t w[6];
    std::memcpy(w, buf.data(), sizeof w);
    EXPECT_EQ(w[0], GetCurrentProcessId()) << "creator process of the lock";
    EXPECT_EQ(w[1], GetCurrentThreadId()) << "creator thread of the lock";
    EXPECT_NE(w[3], 0u) << "stamp high word";
    EXPECT_EQ(w[4], 0xffffffffu) << "owner slot";
    EXPECT_EQ(w[5], n) << "entry count at 0x14";
    for (size_t i = sizeof(kiv_ftoktbl); i < kiv_ftoktbl_size(n); i++)
        ASSERT_EQ(buf[i], 0) << "entry byte " << i;
    for (size_t i = kiv_ftoktbl_size(n); i < buf.size(); i++)
        ASSERT_EQ(buf[i], 0xAA) << "byte " << i << " past the table was written";

    /* A count whose table cannot be sized in 32 bits is refused untouched. */
    std::vector<uint8_t> small(24, 0xAA);
    EXPECT_EQ(kiv_key_ftoklayout(small.data(), 0x1000000), -1);
    EXPECT_EQ(small[0], 0xAA);
}

/* ---- through the shared table --------------------------------------------- */

TEST_F(ftok_table, same_path_gives_the_same_key_in_every_process)
{
    serve(16);
    std::string p = file("Alpha.dat");
    uint32_t v = value_of(p);
    ASSERT_NE(v, 0u);

    auto a = run_script("plain", {"k1=" + p, "k2=" + p, "k0x101=" + p});
    auto b = run_script("plain", {"k1=" + p, "k1=" + lower(p), "k1=" + upper(p), "k0xff=" + p});
    ASSERT_NE(a.pid, b.pid);
    EXPECT_CALL_RESULT(a, 0, key_of(p, 1), kUnset);
    EXPECT_CALL_RESULT(a, 1, key_of(p, 2), kUnset);
    EXPECT_CALL_RESULT(a, 2, key_of(p, 1), kUnset); /* only the low 8 bits of id count */
    EXPECT_CALL_RESULT(b, 0, a.calls[0].rc, kUnset);
    EXPECT_CALL_RESULT(b, 1, a.calls[0].rc, kUnset);
    EXPECT_CALL_RESULT(b, 2, a.calls[0].rc, kUnset);
    EXPECT_CALL_RESULT(b, 3, (int)(0xff000000u | v), kUnset);
    EXPECT_TRUE(a.msgs.empty() && b.msgs.empty()) << a.output << b.output;

    auto u = used();
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].path, upper(p));
    EXPECT_EQ(u[0].value, v);
}

TEST_F(ftok_table, other_spellings_of_one_file_are_other_paths)
{
    serve(16);
    std::string p = file("Beta.dat");
    std::string slashed = p;
    for (char &c : slashed)
        if (c == '\\')
            c = '/';
    ASSERT_NE(value_of(p), value_of(slashed));
    ASSERT_NE(value_of(p), value_of("Beta.dat"));
    ASSERT_NE(value_of(slashed), value_of("Beta.dat"));

    auto r = run_script("plain", {"k1=" + p, "k1=" + slashed, "c=" + dir, "k1=Beta.dat"});
    EXPECT_CALL_RESULT(r, 0, key_of(p, 1), kUnset);
    EXPECT_CALL_RESULT(r, 1, key_of(slashed, 1), kUnset);
    EXPECT_CALL_RESULT(r, 2, key_of("Beta.dat", 1), kUnset);
    EXPECT_EQ(used().size(), 3u);
}

TEST_F(ftok_table, deleted_path_registers_again)
{
    serve(16);
    std::string p = file("Gamma.dat");
    auto a = run_script("plain", {"k7=" + p, "d=" + p, "d=" + p});
    EXPECT_CALL_RESULT(a, 0, key_of(p, 7), kUnset);
    EXPECT_CALL_RESULT(a, 1, 0, 0);
    EXPECT_CALL_RESULT(a, 2, 0, KIV_ENOENT);
    EXPECT_TRUE(used().empty());

    /* Registered by one process, deleted by another in other letter case. */
    auto b = run_script("plain", {"k7=" + p});
    EXPECT_CALL_RESULT(b, 0, key_of(p, 7), kUnset);
    EXPECT_EQ(used().size(), 1u);
    auto c = run_script("plain", {"d=" + lower(p)});
    EXPECT_CALL_RESULT(c, 0, 0, 0);
    EXPECT_TRUE(used().empty());
}

TEST_F(ftok_table, registered_path_outlives_its_file)
{
    serve(16);
    std::string p = file("Delta.dat");
    auto a = run_script("plain", {"k1=" + p});
    EXPECT_CALL_RESULT(a, 0, key_of(p, 1), kUnset);
    ASSERT_TRUE(DeleteFileA(p.c_str()));

    auto b = run_script("plain", {"k1=" + p});
    EXPECT_CALL_RESULT(b, 0, -1, KIV_ENOENT); /* the file must exist at the call */
    ASSERT_EQ(used().size(), 1u);
    EXPECT_EQ(used()[0].path, upper(p));

    ASSERT_TRUE(make_file(p));
    auto c = run_script("plain", {"k1=" + p});
    EXPECT_CALL_RESULT(c, 0, a.calls[0].rc, kUnset);
}

TEST_F(ftok_table, full_table_refuses_a_new_path_only)
{
    serve(2);
    std::string a = file("One.dat"), b = file("Two.dat"), c = file("Three.dat");
    auto r1 = run_script("plain", {"k1=" + a, "k1=" + b});
    EXPECT_CALL_RESULT(r1, 0, key_of(a, 1), kUnset);
    EXPECT_CALL_RESULT(r1, 1, key_of(b, 1), kUnset);
    std::string before = table_bytes();

    auto r2 = run_script("plain", {"k1=" + c, "k3=" + a});
    EXPECT_CALL_RESULT(r2, 0, -1, KIV_EINVAL);
    EXPECT_CALL_RESULT(r2, 1, key_of(a, 3), kUnset); /* a registered path is still found */
    EXPECT_EQ(r2.count("9912"), 1u) << r2.output;
    EXPECT_EQ(r2.msg("9912"), (std::vector<std::string>{"9912", "ftokmax"})) << r2.output;
    EXPECT_EQ(table_bytes(), before) << "a refused path changed the table";

    auto r3 = run_script("plain", {"d=" + a, "k1=" + c});
    EXPECT_CALL_RESULT(r3, 0, 0, 0);
    EXPECT_CALL_RESULT(r3, 1, key_of(c, 1), kUnset);
    EXPECT_TRUE(r3.msgs.empty()) << r3.output;
}

TEST_F(ftok_table, two_paths_never_share_a_value)
{
    serve(16);
    /* Same length, same positions: +1, -2, +1 at three neighbouring places
     * leaves the sum unchanged. */
    std::string p = file("QACAQ.DAT"), q = file("QBABQ.DAT");
    uint32_t v = value_of(p);
    ASSERT_EQ(value_of(q), v) << "the two names were meant to collide";

    auto r = run_script("plain", {"k1=" + p, "k1=" + q});
    EXPECT_CALL_RESULT(r, 0, key_of(p, 1), kUnset);
    EXPECT_CALL_RESULT(r, 1, -1, KIV_EINVAL);
    EXPECT_EQ(r.count("9913"), 1u) << r.output;
    EXPECT_EQ(r.msg("9913"), (std::vector<std::string>{"9913", r.pid, r.tid, "kiv_emu_admftok", "229",
                                                       std::to_string(v), upper(q)}))
        << r.output;
    auto u = used();
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].path, upper(p));

    /* Once the holder is deleted the value is free for the other path, and
     * the first path is now the one refused. */
    auto s = run_script("plain", {"d=" + p, "k2=" + q, "k2=" + p});
    EXPECT_CALL_RESULT(s, 0, 0, 0);
    EXPECT_CALL_RESULT(s, 1, key_of(q, 2), kUnset);
    EXPECT_CALL_RESULT(s, 2, -1, KIV_EINVAL);
    EXPECT_EQ(s.count("9913"), 1u) << s.output;
}

/* A full-mode server: a colliding path takes the next value no path holds,
 * and every process finds the value stored with it. */
TEST_F(ftok_table, full_mode_gives_a_colliding_path_the_next_free_value)
{
    serve(16);
    srv.hdr()->sysv = KIV_SYSV_FULL;
    std::string p = file("queue-020"), q = file("queue-101");
    uint32_t v = value_of(p);
    ASSERT_EQ(value_of(q), v) << "the two names were meant to collide";
    ASSERT_LT(v + 2, KIV_FTOK_VALUEMAX);
    /* v + 1 is held already (written here as a registered path would be),
     * so the probe must pass it too. */
    auto *t = reinterpret_cast<kiv_ftoktbl *>(srv.base() + kTable);
    kiv_ftokent *held = kiv_ftokent_at(t, 16, 9);
    std::strcpy(held->path, "C:\\HELD");
    held->value = v + 1;

    auto a = run_script("plain", {"k1=" + p});
    auto b = run_script("plain", {"k1=" + q, "k2=" + q});
    ASSERT_NE(a.pid, b.pid);
    EXPECT_CALL_RESULT(a, 0, key_of(p, 1), kUnset); /* the first path keeps its derived value */
    EXPECT_CALL_RESULT(b, 0, (int)(1u << 24 | (v + 2)), kUnset);
    EXPECT_CALL_RESULT(b, 1, (int)(2u << 24 | (v + 2)), kUnset);
    EXPECT_TRUE(a.msgs.empty() && b.msgs.empty()) << a.output << b.output;

    /* Stable in a third process, in either order and letter case. */
    auto c = run_script("plain", {"k1=" + lower(q), "k1=" + p});
    EXPECT_CALL_RESULT(c, 0, b.calls[0].rc, kUnset);
    EXPECT_CALL_RESULT(c, 1, a.calls[0].rc, kUnset);

    /* The first path deleted and registered again finds its own value free;
     * the probed path keeps the one it was given. */
    auto d = run_script("plain", {"d=" + p, "k1=" + p, "k1=" + q});
    EXPECT_CALL_RESULT(d, 0, 0, 0);
    EXPECT_CALL_RESULT(d, 1, a.calls[0].rc, kUnset);
    EXPECT_CALL_RESULT(d, 2, b.calls[0].rc, kUnset);

    /* The table's rules accept probed values in a full-mode table only. */
    std::vector<kiv_ftokent> ent(kiv_ftokent_at(t, 16, 0), kiv_ftokent_at(t, 16, 0) + 16);
    kiv_chk probed = {nullptr, nullptr, 0}, derived = {nullptr, nullptr, 0};
    kiv_key_ftokcheck(ent.data(), 16, true, &probed);
    kiv_key_ftokcheck(ent.data(), 16, false, &derived);
    EXPECT_EQ(probed.faults, 0u);
    EXPECT_EQ(derived.faults, 2u) << "the probed path and the held entry";
    EXPECT_EQ(used().size(), 3u);
}

/* A path of exactly n characters naming an existing file: the folder, as
 * many "\." as needed, and a file name of one or two letters. */
static std::string path_of_length(const std::string &dir, size_t n)
{
    std::string s = dir;
    while (s.size() + 7 < n) /* leaves room for "\f.txt" or "\fg.txt" */
        s += "\\.";
    s += (n - s.size() == 6) ? "\\f.txt" : "\\fg.txt";
    return s;
}

TEST_F(ftok_table, refusals_of_the_path)
{
    serve(16);
    file("f.txt");
    file("fg.txt");
    std::string p255 = path_of_length(dir, 255), p256 = path_of_length(dir, 256);
    std::string p257 = path_of_length(dir, 257);
    ASSERT_EQ(p255.size(), 255u);
    ASSERT_EQ(p256.size(), 256u);
    ASSERT_EQ(p257.size(), 257u);
    ASSERT_NE(GetFileAttributesA(p256.c_str()), INVALID_FILE_ATTRIBUTES) << p256;

    auto r = run_script("plain", {"knull", "k1=" + dir + "\\missing.dat", "k1=" + p256, "dnull",
                                  "d=" + p257, "d=" + p256, "d=" + dir + "\\f.txt", "k1=", "d="});
    EXPECT_CALL_RESULT(r, 0, -1, KIV_EINVAL);
    EXPECT_CALL_RESULT(r, 1, -1, KIV_ENOENT);
    EXPECT_CALL_RESULT(r, 2, -1, KIV_EINVAL); /* exists, but longer than 255 */
    EXPECT_CALL_RESULT(r, 3, -1, KIV_ENOENT);
    EXPECT_CALL_RESULT(r, 4, -1, KIV_ENOENT);
    EXPECT_CALL_RESULT(r, 5, 0, KIV_ENOENT);  /* 256 characters match no entry */
    EXPECT_CALL_RESULT(r, 6, 0, KIV_ENOENT);  /* never registered */
    EXPECT_CALL_RESULT(r, 7, -1, KIV_ENOENT); /* the empty path names nothing */
    EXPECT_CALL_RESULT(r, 8, 0, KIV_ENOENT);  /* and matches no free entry */
    EXPECT_TRUE(r.msgs.empty()) << r.output;
    EXPECT_TRUE(used().empty());

    /* 255 characters is the longest path kept, whole. */
    auto s = run_script("plain", {"k1=" + p255, "d=" + p255});
    EXPECT_CALL_RESULT(s, 0, key_of(p255, 1), kUnset);
    EXPECT_CALL_RESULT(s, 1, 0, 0);
}

TEST_F(ftok_table, table_lock_that_fails)
{
    serve(16);
    std::string p = file("Eps.dat");
    auto r = run_script("failmutex", {"k1=" + p, "d=" + p});
    EXPECT_CALL_RESULT(r, 0, -1, KIV_EINVAL);
    EXPECT_CALL_RESULT(r, 1, -1, KIV_EINVAL);
    EXPECT_GE(r.count("9910"), 1u) << r.output;
    EXPECT_TRUE(used().empty());
}

TEST_F(ftok_table, area_without_a_table)
{
    serve(0, false);
    std::string p = file("Zeta.dat");
    auto r = run_script("plain", {"k1=" + p, "d=" + p});
    EXPECT_CALL_RESULT(r, 0, -1, KIV_EINVAL);
    EXPECT_CALL_RESULT(r, 1, -1, KIV_EINVAL);
    EXPECT_TRUE(r.msgs.empty()) << r.output;
}

TEST_F(ftok_table, server_bit_cleared)
{
    serve(16);
    std::string p = file("Eta.dat");
    auto a = run_script("plain", {"k1=" + p});
    EXPECT_CALL_RESULT(a, 0, key_of(p, 1), kUnset);

    /* ftok checks for the server first, also before the path; ftokdelete
     * does not check and still works on the table. */
    auto r = run_script("svroff", {"k1=" + p, "knull", "d=" + p});
    EXPECT_CALL_RESULT(r, 0, -1, KIV_EINVAL);
    EXPECT_CALL_RESULT(r, 1, -1, KIV_EINVAL);
    EXPECT_CALL_RESULT(r, 2, 0, 0);
    EXPECT_EQ(r.count("9903"), 2u) << r.output;
    EXPECT_TRUE(used().empty());
}

TEST(ftok_no_server, refused_without_touching_a_missing_block)
{
    std::string dir = kivtest::temp_dir("ftok");
    std::string p = dir + "\\Theta.dat";
    ASSERT_TRUE(make_file(p));
    auto r = run_script("plain", {"k1=" + p, "d=" + p});
    EXPECT_CALL_RESULT(r, 0, -1, KIV_EINVAL);
    EXPECT_CALL_RESULT(r, 1, -1, KIV_EINVAL);
    EXPECT_EQ(r.count("9903"), 1u) << r.output;
}

/* The parent holds the table's Windows mutex, named from the lock record as
 * every process names it; a child's ftok and ftokdelete must wait for it. */
TEST_F(ftok_table, calls_wait_for_the_table_lock_of_another_process)
{
    serve(16);
    std::string p = file("Iota.dat");
    uint32_t w[4];
    std::memcpy(w, srv.base() + kTable, sizeof w);
    HANDLE m = CreateMutexA(nullptr, FALSE, kivtest::objname(4, 3, w[0], w[1], w[2], w[3]).c_str());
    ASSERT_NE(m, nullptr) << GetLastError();
    std::string ready = "Local\\kivtest-ftok-ready-" + std::to_string(GetCurrentProcessId());
    HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, ready.c_str());
    ASSERT_NE(ev, nullptr);

    struct phase {
        std::string step;
        size_t entries_while_held, entries_after;
        int rc, err;
    } phases[] = {
        {"k1=" + p, 0, 1, key_of(p, 1), kUnset},
        {"d=" + p, 1, 0, 0, 0},
    };
    for (auto &ph : phases) {
        ASSERT_EQ(WaitForSingleObject(m, 5000), WAIT_OBJECT_0);
        kivtest::child c = kivtest::start_child("script", {"plain", "s=" + ready, ph.step});
        ASSERT_EQ(WaitForSingleObject(ev, 20000), WAIT_OBJECT_0) << "the child never got to its call";
        /* Only a call that ignores the lock can end while it is held. */
        EXPECT_EQ(WaitForSingleObject(c.process(), 500), (DWORD)WAIT_TIMEOUT) << ph.step << " did not wait";
        EXPECT_EQ(used().size(), ph.entries_while_held) << ph.step;
        ReleaseMutex(m);
        auto r = parse(c.wait(60000));
        ASSERT_TRUE(r.ok) << r.output;
        EXPECT_CALL_RESULT(r, 0, ph.rc, ph.err);
        EXPECT_EQ(used().size(), ph.entries_after) << ph.step;
    }
    CloseHandle(ev);
    CloseHandle(m);
}

} // namespace
