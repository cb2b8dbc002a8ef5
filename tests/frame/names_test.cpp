/*
 * Checks how kernel-object names, creation stamps and security descriptors are built, by comparing
 * exact strings, access-list entries and report fields. The security tests share kiv_base_sec,
 * which kiv_emu_secinit sets and kiv_emu_secterm clears, so their fixture tears it down after each
 * test. Failures are injected by replacing entries of the kiv_sys call table; kiv_sys_reset has to
 * put the real calls back before anything else relies on them. One test also runs a child process,
 * defined beside it, because only a second process can show that the named objects open from
 * outside.
 */
#include <gtest/gtest.h>
#include <aclapi.h>
#include <sddl.h>
#include <string>
#include <thread>

#include "capture.h"
#include "diag/diag.h"
#include "frame/frame.h"
#include "base/syscall.h"
#include "kivtest.h"

namespace {

// One row: the arguments of kiv_emu_objname in call order, then the complete name expected. type
// and sub are wider than the 16 bits that reach the name, so a row can pass excess bits.
struct name_case {
    unsigned type, sub;
    uint32_t n1, n2, n3, n4;
    const char *want;
};

TEST(ObjName, FormatsTypeSubtypeAndFourUnsignedNumbers)
{
    // Two hex digits are the minimum width for type and subtype, not a limit: 0x1ff prints as 1ff
    // and makes that name 57 characters long. The four numbers take eight digits each, and
    // 0xffffffff must print as unsigned.
    const name_case cases[] = {
        {0, 0, 0, 0, 0, 0, "Global\\KIV-EMU_00-00-00000000-00000000-00000000-00000000"},
        {3, 0, 5, 0, 0, 0, "Global\\KIV-EMU_03-00-00000005-00000000-00000000-00000000"},
        {5, 4, 0x1a2b, 0x3c, 0, 0, "Global\\KIV-EMU_05-04-00001a2b-0000003c-00000000-00000000"},
        {4, 3, 0xffffffffu, 1, 2, 3, "Global\\KIV-EMU_04-03-ffffffff-00000001-00000002-00000003"},
        {0x1ff, 0xff, 0, 0, 0, 0xdeadbeef, "Global\\KIV-EMU_1ff-ff-00000000-00000000-00000000-deadbeef"},
        /* type and subtype are 16-bit: higher bits never reach the name */
        {0x10007, 0x20004, 1, 0, 0, 0, "Global\\KIV-EMU_07-04-00000001-00000000-00000000-00000000"},
    };
    for (const auto &c : cases) {
        char buf[KIV_OBJNAME_MAX];
        int n = kiv_emu_objname(c.type, c.sub, c.n1, c.n2, c.n3, c.n4, buf);
        EXPECT_STREQ(buf, c.want);
        // The result counts the characters without the terminating null, as strlen does.
        EXPECT_EQ(n, (int)strlen(c.want));
    }
    char buf[KIV_OBJNAME_MAX];
    // 56 is 15 for the prefix up to the underscore, 6 for the two codes with their hyphens, and 35
    // for four eight-digit numbers with three hyphens between them.
    EXPECT_EQ(kiv_emu_objname(7, 4, 1, 2, 3, 0, buf), 56) << "codes below 0x100 give 56 characters";
}

TEST(Fill, StoresTheLowByteOverExactlyTheLength)
{
    unsigned char b[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    // The fill covers b[1] to b[5]. b[0], b[6] and b[7] keep their 1 and would show a write
    // outside the range; of 0x1ab only 0xab is stored.
    EXPECT_EQ(kiv_emu_fill(b + 1, 0x1ab, 5), 0);
    const unsigned char want[8] = {1, 0xab, 0xab, 0xab, 0xab, 0xab, 1, 1};
    EXPECT_EQ(memcmp(b, want, 8), 0);
    // Length 0 succeeds and writes nothing: b[0] would have become 0 otherwise.
    EXPECT_EQ(kiv_emu_fill(b, 0, 0), 0);
    EXPECT_EQ(b[0], 1);
}

class Security : public ::testing::Test {
protected:
    // Runs even when a fatal assertion has left the test early, so neither the block nor an
    // injected call reaches the next test. A test may already have called kiv_emu_secterm itself,
    // as a second call does nothing.
    void TearDown() override
    {
        kiv_emu_secterm();
        kiv_sys_reset();
    }
};

TEST_F(Security, SecondInitKeepsTheFirstBlock)
{
    ASSERT_EQ(kiv_emu_secinit(), 0);
    kiv_secblk *first = kiv_base_sec;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->pid, GetCurrentProcessId());
    EXPECT_EQ(first->attrs, &first->sa);
    EXPECT_EQ(first->sa.nLength, (DWORD)sizeof(SECURITY_ATTRIBUTES));
    EXPECT_FALSE(first->sa.bInheritHandle);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&first->sa) % 8, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&first->sd) % 8, 0u);
    // The repeated call also returns 0. The pointer has to stay the same because attrs points into
    // the block, and whoever took it earlier would otherwise hold a stale address.
    ASSERT_EQ(kiv_emu_secinit(), 0);
    EXPECT_EQ(kiv_base_sec, first);
    kiv_emu_secterm();
    EXPECT_EQ(kiv_base_sec, nullptr);
    kiv_emu_secterm(); /* idempotent */
}

/* The access list grants the three groups every object right but the two
 * that would let one process lock the others out. */
TEST_F(Security, AccessListWithholdsWriteDacAndWriteOwner)
{
    ASSERT_EQ(kiv_emu_secinit(), 0);
    // Both flags start at the opposite of what is expected, so the checks below pass only if the
    // call really wrote them.
    BOOL present = FALSE, defaulted = TRUE;
    PACL acl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(&kiv_base_sec->sd, &present, &acl, &defaulted));
    ASSERT_TRUE(present);
    ASSERT_NE(acl, nullptr) << "a null list would grant everyone WRITE_DAC";
    EXPECT_FALSE(defaulted);
    ASSERT_EQ(acl->AceCount, 3);
    // Authenticated Users, SYSTEM and Administrators. The comparison is by index, so the order of
    // the entries is part of what is checked.
    const char *want_sids[3] = {"S-1-5-11", "S-1-5-18", "S-1-5-32-544"};
    for (int i = 0; i < 3; i++) {
        ACCESS_ALLOWED_ACE *ace = nullptr;
        ASSERT_TRUE(GetAce(acl, i, reinterpret_cast<void **>(&ace)));
        EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_EQ(ace->Mask & (WRITE_DAC | WRITE_OWNER), 0u) << std::hex << ace->Mask;
        // 0xffff covers all the object-specific rights. Together with the three standard rights it
        // makes 0x13ffff, the mask the later tests expect as text.
        EXPECT_EQ(ace->Mask & (SYNCHRONIZE | DELETE | READ_CONTROL | 0xffff),
                  (DWORD)(SYNCHRONIZE | DELETE | READ_CONTROL | 0xffff));
        // The SID lies inside the entry, beginning at SidStart, so its address is used directly
        // and belongs to the list. Only the converted text is freed.
        PSID sid = &ace->SidStart;
        char *text = nullptr;
        ASSERT_TRUE(ConvertSidToStringSidA(sid, &text));
        EXPECT_STREQ(text, want_sids[i]);
        LocalFree(text);
    }
}

/* The list an object made with one kind of attributes carries, read back
 * from the object. */
static std::string list_of(int kind, const char *tag, std::string *owner = nullptr)
{
    // The tag has to differ for each call in a process. If an event of that name still existed,
    // CreateEventA would open it and ignore the descriptor passed in, and the old list would be
    // read back.
    std::string name = "Global\\kivtest-kind-" + std::to_string(GetCurrentProcessId()) + "-" + tag;
    HANDLE ev = CreateEventA(kiv_base_secattrs(kind), TRUE, FALSE, name.c_str());
    // Failures come back as text too, so the caller's string comparison fails and prints the
    // reason.
    if (!ev)
        return "(not made: " + std::to_string(GetLastError()) + ")";
    PSID o = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::string text = "(unreadable)";
    if (GetSecurityInfo(ev, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &o, nullptr,
                        &dacl, nullptr, &sd) == ERROR_SUCCESS) {
        // dacl and o point into sd, so both are turned into text before sd is freed.
        text = kivtest::acl_text(dacl);
        if (owner)
            *owner = kivtest::sid_text(o);
        LocalFree(sd);
    }
    CloseHandle(ev);
    return text;
}

/* A process's own objects allow its account, the server's (once attach has
 * read it), SYSTEM and Administrators everything; every other account may
 * only read their list (own), also set them (wake events), or only wait
 * (the server's event, whose owner names the server's account). No list
 * names an account twice. */
TEST_F(Security, EachKindOfObjectCarriesItsList)
{
    ASSERT_EQ(kiv_emu_secinit(), 0);
    const std::string me = kivtest::sid_text(kivtest::token_user().data());
    const std::string all = " 0x13ffff";
    const std::string base = me + all + "; S-1-5-18" + all + "; S-1-5-32-544" + all;
    // The masks for other accounts break down as 0x20000 for READ_CONTROL, 0x20002 with
    // EVENT_MODIFY_STATE added, and 0x120000 with SYNCHRONIZE added.
    EXPECT_EQ(list_of(KIV_SEC_SHARED, "s"), "S-1-5-11" + all + "; S-1-5-18" + all + "; S-1-5-32-544" + all);
    EXPECT_EQ(list_of(KIV_SEC_OWN, "o"), base + "; S-1-5-11 0x20000");
    EXPECT_EQ(list_of(KIV_SEC_WAKE, "w"), base + "; S-1-5-11 0x20002");
    std::string owner;
    EXPECT_EQ(list_of(KIV_SEC_SRVEVENT, "e", &owner), base + "; S-1-5-11 0x120000");
    EXPECT_EQ(owner, me);

    /* The server's account, when it is this one, adds nothing. */
    kiv_sid same;
    memcpy(same.b, kivtest::token_user().data(), kivtest::token_user().size());
    ASSERT_EQ(kiv_emu_secserver(&same), 0);
    EXPECT_EQ(list_of(KIV_SEC_OWN, "o2"), base + "; S-1-5-11 0x20000");

    kiv_sid other;
    PSID p = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidA("S-1-5-21-0-0-0-1002", &p));
    CopySid(sizeof other.b, other.b, p);
    LocalFree(p);
    // A different account now appears second in the own and wake lists, straight after this
    // process's account. The shared list and the list of the server's event keep their earlier
    // text.
    ASSERT_EQ(kiv_emu_secserver(&other), 0);
    const std::string with = me + all + "; S-1-5-21-0-0-0-1002" + all + "; S-1-5-18" + all + "; S-1-5-32-544" + all;
    EXPECT_EQ(list_of(KIV_SEC_OWN, "o3"), with + "; S-1-5-11 0x20000");
    EXPECT_EQ(list_of(KIV_SEC_WAKE, "w3"), with + "; S-1-5-11 0x20002");
    EXPECT_EQ(list_of(KIV_SEC_SHARED, "s3"), "S-1-5-11" + all + "; S-1-5-18" + all + "; S-1-5-32-544" + all)
        << "the shared list is in use and stays as it was";
    EXPECT_EQ(list_of(KIV_SEC_SRVEVENT, "e3"), base + "; S-1-5-11 0x120000");
}

/* A descriptor holds at most KIV_SEC_MAXENT accounts; one more is refused
 * with the call named, not written past the list. */
TEST_F(Security, TooManyEntriesAreRefused)
{
    // One element more than the limit, so the same array serves the largest accepted call and the
    // first refused one. The entries in e only point at the SIDs in s, so s has to live as long as
    // they are used.
    kiv_sid s[KIV_SEC_MAXENT + 1];
    kiv_secent e[KIV_SEC_MAXENT + 1];
    for (unsigned i = 0; i <= KIV_SEC_MAXENT; i++) {
        PSID p = nullptr;
        ASSERT_TRUE(ConvertStringSidToSidA(("S-1-5-21-0-0-0-" + std::to_string(2000 + i)).c_str(), &p));
        CopySid(sizeof s[i].b, s[i].b, p);
        LocalFree(p);
        e[i] = {&s[i], SYNCHRONIZE};
    }
    kiv_secdesc d;
    const char *failed = nullptr;
    EXPECT_EQ(kiv_base_secbuild(&d, nullptr, e, KIV_SEC_MAXENT, &failed), 0);
    EXPECT_EQ(kiv_base_secbuild(&d, nullptr, e, KIV_SEC_MAXENT + 1, &failed), KIV_SECBUILD_LIST);
    EXPECT_STREQ(failed, "InitializeAcl");
}

static kiv_sid sid_of(const char *text)
{
    // Zeroed first, so text that does not convert gives an all-zero result instead of stray stack
    // bytes.
    kiv_sid s = {};
    PSID p = nullptr;
    if (ConvertStringSidToSidA(text, &p)) {
        CopySid(sizeof s.b, s.b, p);
        LocalFree(p);
    }
    return s;
}

/* What a token may have of rights under d (AccessCheck); 0 when nothing. */
static DWORD granted(HANDLE imp, const kiv_secdesc &d, DWORD want)
{
    // The mapping is in the order read, write, execute, all; a file mapping gets no execute rights
    // here.
    GENERIC_MAPPING gm = {FILE_MAP_READ, FILE_MAP_WRITE, 0, FILE_MAP_ALL_ACCESS};
    PRIVILEGE_SET ps;
    DWORD psl = sizeof ps, got = 0;
    BOOL status = FALSE;
    // A copy, so that setting the owner and group leaves the caller's descriptor alone. It is an
    // absolute descriptor: the copy still points at the list inside d, which must stay alive
    // during the call.
    SECURITY_DESCRIPTOR sd = d.sd;
    /* AccessCheck wants an owner and a group in the descriptor. */
    SetSecurityDescriptorOwner(&sd, const_cast<unsigned char *>(d.owner.b), FALSE);
    SetSecurityDescriptorGroup(&sd, const_cast<unsigned char *>(d.owner.b), FALSE);
    // Two separate results: the return value tells whether the check could be made, status whether
    // access was granted. Either one failing counts as no rights.
    if (!AccessCheck(&sd, imp, want, &gm, &ps, &psl, &got, &status) || !status)
        return 0;
    return got;
}

/* Lists from a UNIX owner and mode: the owner, the creator, the server's
 * account, SYSTEM and Administrators all; the group what its bits give; a
 * group member refused what the other bits add; everyone else what the
 * other bits give. Read back entry by entry, then judged by AccessCheck
 * for a token that is in the group (Users) and neither owner nor an
 * administrator (the outsider token, its Administrators for denying only). */
TEST_F(Security, ListsFromOwnerAndModeFollowTheUnixTriples)
{
    const kiv_sid owner = sid_of("S-1-5-21-0-0-0-1001"), creator = sid_of("S-1-5-21-0-0-0-1003"),
                  server = sid_of("S-1-5-21-0-0-0-1002"), users = sid_of("S-1-5-32-545");
    // The first mask stands for a read bit, the second for a write bit. FILE_MAP_READ is 4 and
    // FILE_MAP_WRITE is 2, so a triple of 6 gives 0x6.
    const kiv_secmodemap map = {FILE_MAP_READ, FILE_MAP_READ | FILE_MAP_WRITE};
    const std::string all = " 0x13ffff",
                      head = "S-1-5-21-0-0-0-1001" + all + "; S-1-5-21-0-0-0-1003" + all + "; S-1-5-21-0-0-0-1002" +
                             all + "; S-1-5-18" + all + "; S-1-5-32-544" + all;
    HANDLE primary = kivtest::outsider_token(), imp = nullptr;
    ASSERT_NE(primary, nullptr) << GetLastError();
    // AccessCheck accepts only an impersonation token, so the primary token is duplicated into
    // one.
    ASSERT_TRUE(DuplicateToken(primary, SecurityImpersonation, &imp)) << GetLastError();
    // For 0646 the others get 0x6 and the group 0x4, so 0x2 is what a group member must be
    // refused. That deny entry stands before the entry for all authenticated users, which would
    // otherwise grant it, but after the head, so an owner who is also in the group has been
    // allowed already.
    const struct {
        uint32_t mode;
        std::string list;
        DWORD member_gets; /* of read | write */
    } cases[] = {
        {0600, head, 0},
        {0640, head + "; S-1-5-32-545 0x4", FILE_MAP_READ},
        {0660, head + "; S-1-5-32-545 0x6", FILE_MAP_READ | FILE_MAP_WRITE},
        {0644, head + "; S-1-5-32-545 0x4; S-1-5-11 0x4", FILE_MAP_READ},
        {0604, head + "; type 1 S-1-5-32-545 0x4; S-1-5-11 0x4", 0},
        {0646, head + "; type 1 S-1-5-32-545 0x2; S-1-5-32-545 0x4; S-1-5-11 0x6", FILE_MAP_READ},
    };
    for (const auto &c : cases) {
        // The trace shows the mode in decimal: 0640 appears as 416.
        SCOPED_TRACE(std::to_string(c.mode));
        kiv_secdesc d;
        const char *failed = nullptr;
        // The arguments go owner, creator, group, server, while the finished list has the server's
        // entry before the group's.
        ASSERT_EQ(kiv_base_secmode(&d, &owner, &creator, &users, &server, c.mode, map, &failed), 0) << failed;
        d.owner = owner;
        EXPECT_EQ(kivtest::acl_text(reinterpret_cast<const ACL *>(d.acl)), c.list);
        DWORD got = 0;
        // Each right is asked for alone, because AccessCheck grants a specific request as a whole
        // or not at all. Asking for read and write together under 0640 would return 0 and hide the
        // read right.
        for (DWORD want : {(DWORD)FILE_MAP_READ, (DWORD)FILE_MAP_WRITE})
            got |= granted(imp, d, want);
        EXPECT_EQ(got, c.member_gets) << "what a group member that is no owner may open";
    }
    CloseHandle(imp);
    CloseHandle(primary);
}

/* An object made with the attributes can be opened from another process
 * with every right the library asks for. */
TEST_F(Security, OtherProcessesOpenObjectsWithTheRightsTheyUse)
{
    ASSERT_EQ(kiv_emu_secinit(), 0);
    std::string base = "Global\\kivtest-sec-" + std::to_string(GetCurrentProcessId());
    HANDLE ev = CreateEventA(kiv_base_sec->attrs, TRUE, FALSE, (base + "-ev").c_str());
    HANDLE mx = CreateMutexA(kiv_base_sec->attrs, FALSE, (base + "-mx").c_str());
    // The count starts at 0, so the wait after the child's run can succeed only through the
    // child's release.
    HANDLE sm = CreateSemaphoreA(kiv_base_sec->attrs, 0, 10, (base + "-sm").c_str());
    HANDLE mp = CreateFileMappingA(INVALID_HANDLE_VALUE, kiv_base_sec->attrs, PAGE_READWRITE, 0, 4096,
                                   (base + "-mp").c_str());
    ASSERT_TRUE(ev && mx && sm && mp) << GetLastError();
    // The four handles stay open until the child has ended, since a named object disappears with
    // its last handle.
    auto r = kivtest::run_child("open_objects", {base}, 20000);
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    // The event is manual-reset, so this wait does not consume the signal and the check below
    // still sees it.
    WaitForSingleObject(ev, 0);
    EXPECT_EQ(WaitForSingleObject(ev, 0), (DWORD)WAIT_OBJECT_0) << "the child set the event";
    EXPECT_EQ(WaitForSingleObject(sm, 0), (DWORD)WAIT_OBJECT_0) << "the child released the semaphore";
    CloseHandle(ev);
    CloseHandle(mx);
    CloseHandle(sm);
    CloseHandle(mp);
}

// Opens each object by name and then uses it, as a right may be granted on paper and still not
// suffice. Exit code 1 means an open failed, 2 that the view or one of the operations did; the
// parent expects 0.
KIV_CHILD(open_objects)
{
    std::string base = argv[0];
    HANDLE ev = OpenEventA(KIV_OPEN_EVENT, FALSE, (base + "-ev").c_str());
    HANDLE mx = OpenMutexA(KIV_OPEN_MUTEX, FALSE, (base + "-mx").c_str());
    HANDLE sm = OpenSemaphoreA(KIV_OPEN_SEMAPHORE, FALSE, (base + "-sm").c_str());
    HANDLE mp = OpenFileMappingA(KIV_OPEN_MAPPING, FALSE, (base + "-mp").c_str());
    if (!ev || !mx || !sm || !mp) {
        printf("open failed: ev %p mx %p sm %p mp %p err %lu\n", ev, mx, sm, mp, GetLastError());
        return 1;
    }
    void *v = MapViewOfFile(mp, KIV_OPEN_MAPPING, 0, 0, 0);
    // The conditions run from left to right and stop at the first failure: the mutex is released
    // only once this thread owns it, and the event is set only after that.
    if (!v || WaitForSingleObject(mx, 5000) != WAIT_OBJECT_0 || !ReleaseMutex(mx) || !SetEvent(ev) ||
        !ReleaseSemaphore(sm, 1, nullptr)) {
        printf("use failed err %lu\n", GetLastError());
        return 2;
    }
    return 0;
}

// inject is a plain function pointer, so the lambdas in the table cannot capture anything. call
// and location are compared with the report's strings 3 and 5, and call also decides which message
// number is expected.
struct sec_failure {
    const char *what;
    void (*inject)();
    const char *call;
    const char *location;
};

static BOOL WINAPI fail_init_sd(PSECURITY_DESCRIPTOR, DWORD)
{
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}
static BOOL WINAPI fail_set_dacl(PSECURITY_DESCRIPTOR, BOOL, PACL, BOOL)
{
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}
static BOOL WINAPI fail_add_ace(PACL, DWORD, DWORD, PSID)
{
    SetLastError(ERROR_ALLOTTED_SPACE_EXCEEDED);
    return FALSE;
}
static LPVOID WINAPI fail_heap(HANDLE, DWORD, SIZE_T)
{
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}
static BOOL WINAPI fail_time_conversion(const SYSTEMTIME *, LPFILETIME)
{
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

TEST_F(Security, FailuresReportTheCallAndFreeTheBlock)
{
    kivtest::report_capture cap;
    ASSERT_EQ(kiv_emu_errinit(), 0) << "the test prefix points the message layer at this build";
    // Each row breaks one call, so the single report expected from it can be tied to that call.
    const sec_failure cases[] = {
        {"descriptor", [] { kiv_sys.InitializeSecurityDescriptor = fail_init_sd; }, "InitializeSecurityDescriptor",
         "103"},
        {"dacl", [] { kiv_sys.SetSecurityDescriptorDacl = fail_set_dacl; }, "SetSecurityDescriptorDacl", "111"},
        {"ace", [] { kiv_sys.AddAccessAllowedAce = fail_add_ace; }, "AddAccessAllowedAce", "111"},
        {"heap", [] { kiv_sys.HeapAlloc = fail_heap; }, "HeapAlloc", "78"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        cap.clear();
        c.inject();
        EXPECT_EQ(kiv_emu_secinit(), -1);
        // The real calls return before the capture is installed again, which leaves the next row
        // with just its own injection.
        kiv_sys_reset();
        cap.install();
        EXPECT_EQ(kiv_base_sec, nullptr);
        auto r = cap.reports();
        ASSERT_EQ(r.size(), 1u);
        // strcmp is non-zero for every call but HeapAlloc, so the failed allocation expects 9916
        // and the other rows 9910.
        EXPECT_EQ(r[0].msgno(), strcmp(c.call, "HeapAlloc") ? 9910u : 9916u);
        // Fatal on purpose: the lines below index up to string 5.
        ASSERT_EQ(r[0].strings.size(), 6u);
        EXPECT_EQ(r[0].strings[2], std::to_string(GetCurrentProcessId()));
        EXPECT_EQ(r[0].strings[3], c.call);
        EXPECT_EQ(r[0].strings[5], c.location);
    }
    kiv_emu_errterm();
}

/* GetLocalTime frozen: the low byte of the stamp comes from the counter alone. */
static SYSTEMTIME frozen_time = {2026, 12, 2, 22, 3, 4, 5, 0};
static void WINAPI frozen_local_time(LPSYSTEMTIME st) { *st = frozen_time; }

TEST(ObjStamp, TwoHundredFiftySeventhStampOfOneThreadRepeatsTheFirst)
{
    kiv_sys.GetLocalTime = frozen_local_time;
    // Five words for each stamp: process id, thread id, low time with its last byte replaced by
    // the counter, high time, and a word of all ones.
    uint32_t rec[257][5];
    for (auto &r : rec)
        ASSERT_EQ(kiv_emu_objstamp(r), 0);
    kiv_sys_reset();
    // Compares with the first stamp instead of fixed values, since the counter may start anywhere.
    // Stamps 1 to 255 have another low byte, and number 256 has come round to the first one again.
    for (int i = 1; i < 256; i++)
        EXPECT_NE(rec[i][2], rec[0][2]) << i;
    EXPECT_EQ(memcmp(rec[256], rec[0], sizeof rec[0]), 0);
    EXPECT_EQ(rec[0][0], GetCurrentProcessId());
    EXPECT_EQ(rec[0][1], GetCurrentThreadId());
    EXPECT_EQ(rec[0][4], 0xffffffffu);
    FILETIME ft;
    SystemTimeToFileTime(&frozen_time, &ft);
    EXPECT_EQ(rec[0][3], ft.dwHighDateTime);
    // The low byte is masked off on both sides because it holds the counter, not time.
    EXPECT_EQ(rec[0][2] & ~0xffu, ft.dwLowDateTime & ~0xffu);
}

TEST(ObjStamp, StampsOfDifferentThreadsNeverShareAName)
{
    kiv_sys.GetLocalTime = frozen_local_time;
    uint32_t a[5], b[5];
    ASSERT_EQ(kiv_emu_objstamp(a), 0);
    std::thread t([&] {
        for (int i = 0; i < 255; i++) /* bring the counter round to a's low byte */
            kiv_emu_objstamp(b);
        // Stamp 256 of this thread. With the counter shared by all threads and a taken at value c,
        // it stands at c + 256, whose low byte is that of c.
        kiv_emu_objstamp(b);
    });
    // The join comes before the reset and the comparison, so the thread stamps with the frozen
    // time throughout and b is complete when read.
    t.join();
    kiv_sys_reset();
    EXPECT_EQ(a[2], b[2]) << "same time and counter byte";
    EXPECT_NE(a[1], b[1]) << "the creator thread keeps the names apart";
}

TEST(ObjStamp, FailedConversionLeavesTheRecordAndReports)
{
    kivtest::report_capture cap;
    ASSERT_EQ(kiv_emu_errinit(), 0);
    kiv_sys.SystemTimeToFileTime = fail_time_conversion;
    // Filled with a recognisable value, so even a partly written record would show after the
    // failure.
    uint32_t rec[5] = {7, 7, 7, 7, 7};
    EXPECT_EQ(kiv_emu_objstamp(rec), -1);
    // These tests have no fixture to clean up after them, so the injected call is taken out here.
    kiv_sys_reset();
    cap.install();
    for (auto w : rec)
        EXPECT_EQ(w, 7u);
    auto r = cap.of(9910);
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].strings.size(), 6u);
    EXPECT_EQ(r[0].strings[3], "SystemTimeToFileTime");
    EXPECT_EQ(r[0].strings[5], "963");
    kiv_emu_errterm();
}

} // namespace
