/*
 * Full-mode ftok: paths whose derived values collide each get a key of
 * their own, the same in every process, and the admin tool's check accepts
 * the probed value.
 */
#include "sysvtest.h"

#include "key/key.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

using namespace sysvtest;

namespace {

/* Prints the key of each path given (id 1), one a line. */
KIV_CHILD(ftokkeys)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    for (int i = 0; i < argc; i++) {
        int err = 0;
        int key = kiv_emu_ftok(&err, argv[i], 1);
        std::printf("%d %d\n", key, err);
    }
    kiv_emu_libterm();
    return 0;
}

/* The keys a child process got for paths, in order. */
std::vector<int> keys_in_child(const std::vector<std::string> &paths)
{
    kivtest::child_result r = kivtest::run_child("ftokkeys", paths, 60000);
    EXPECT_TRUE(r.started && !r.timed_out && r.exit_code == 0) << r.output;
    std::vector<int> keys;
    std::istringstream in(r.output);
    int key = 0, err = 0;
    while (in >> key >> err) {
        EXPECT_EQ(err, 0) << "key " << key << "\n" << r.output;
        keys.push_back(key);
    }
    return keys;
}

std::string make_file(const std::string &dir, const std::string &name)
{
    std::string p = dir + "\\" + name;
    HANDLE h = CreateFileA(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << p << " err " << GetLastError();
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    return p;
}

uint32_t derived(std::string path)
{
    for (char &c : path)
        c = (char)std::toupper((unsigned char)c);
    return kiv_key_ftokvalue(path.c_str());
}

TEST(Ftok, CollidingPathsGetDistinctKeysStableAcrossProcesses)
{
    std::string dir = kivtest::temp_dir("sysv-ftok");
    std::string p = make_file(dir, "queue-020"), q = make_file(dir, "queue-101");
    ASSERT_EQ(derived(p), derived(q)) << "the two names were meant to collide";

    std::vector<int> a = keys_in_child({p});
    std::vector<int> b = keys_in_child({q});
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ((uint32_t)a[0], 1u << 24 | derived(p)) << "the first path keeps its derived value";
    EXPECT_NE(b[0], -1);
    EXPECT_NE(b[0], a[0]);
    EXPECT_EQ((uint32_t)b[0] >> 24, 1u);

    /* Another process, the other order: the same two keys. */
    EXPECT_EQ(keys_in_child({q, p}), (std::vector<int>{b[0], a[0]}));
    int err = 0;
    EXPECT_EQ(kiv_emu_ftok(&err, q.c_str(), 1), b[0]) << "err " << err;

    expect_check_clean();
    EXPECT_EQ(kiv_emu_ftokdelete(&err, p.c_str()), 0);
    EXPECT_EQ(kiv_emu_ftokdelete(&err, q.c_str()), 0);
    EXPECT_EQ(err, 0);
    DeleteFileA(p.c_str());
    DeleteFileA(q.c_str());
    RemoveDirectoryA(dir.c_str());
}

} // namespace
