/*
 * The library builds its access lists, reads tokens and reads objects'
 * descriptors through ntdll (base/native.h) so that attaching loads no
 * ADVAPI32. What it builds and reads must be exactly what ADVAPI32's calls
 * give: these tests build and read the same things both ways and compare
 * the bytes, and compare the failures (result and last error) call by call.
 */
#include <gtest/gtest.h>
#include <aclapi.h>
#include <sddl.h>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/native.h"
#include "base/security.h"
#include "base/syscall.h"
#include "kivtest.h"

namespace {

// The buffer starts as zeros, and n goes in as its capacity. A failure is recorded but does not
// stop the test: the caller then gets the struct as the call left it.
kiv_sid well_known(WELL_KNOWN_SID_TYPE t)
{
    kiv_sid s{};
    DWORD n = sizeof s.b;
    EXPECT_TRUE(CreateWellKnownSid(t, nullptr, s.b, &n)) << "CreateWellKnownSid " << t << " err " << GetLastError();
    return s;
}

// ConvertStringSidToSidA allocates the SID, so it is copied into the fixed buffer and freed here;
// callers own nothing. A text that does not parse records a failure and gives back an all-zero
// struct.
kiv_sid from_text(const char *text)
{
    kiv_sid s{};
    PSID p = nullptr;
    EXPECT_TRUE(ConvertStringSidToSidA(text, &p)) << text;
    if (p) {
        CopySid(sizeof s.b, s.b, p);
        LocalFree(p);
    }
    return s;
}

// AclSize counts the list's whole block, including unused space after the last entry, so two lists
// with the same entries but different sizes compare unequal. A null list gives an empty vector,
// which differs from a list with no entries because that still has its header.
std::vector<unsigned char> bytes_of(const ACL *acl)
{
    if (!acl)
        return {};
    const auto *b = reinterpret_cast<const unsigned char *>(acl);
    return std::vector<unsigned char>(b, b + acl->AclSize);
}

// The length comes from the SID itself, 8 bytes plus 4 for each subauthority: 12 for S-1-5-11, 16
// for S-1-5-32-544. Buffer space past it is not compared. Null and invalid SIDs both give an empty
// vector and so compare equal, which is why tests that care about presence check it separately.
std::vector<unsigned char> sid_bytes(PSID sid)
{
    if (!sid || !IsValidSid(sid))
        return {};
    const auto *b = static_cast<const unsigned char *>(sid);
    return std::vector<unsigned char>(b, b + GetLengthSid(sid));
}

/* The descriptor in self-relative form, as ADVAPI32 lays it out. */
std::vector<unsigned char> self_relative(PSECURITY_DESCRIPTOR sd)
{
    // The first call has no buffer and fails, leaving the needed size in n. If n is still 0, there
    // was nothing to size and the result is empty.
    DWORD n = 0;
    MakeSelfRelativeSD(sd, nullptr, &n);
    std::vector<unsigned char> out(n);
    if (!n || !MakeSelfRelativeSD(sd, out.data(), &n))
        return {};
    return out;
}

/* Each entry given in the order secbuild keeps them (no account twice), so
 * the Win32 build below is the plain sequence of adds. */
struct list_case {
    const char *what;
    std::vector<const char *> accounts; /* SID texts */
    // Runs parallel to accounts, as deny does: index i in all three describes one entry, so their
    // lengths must match.
    std::vector<DWORD> rights;
    std::vector<bool> deny;
    const char *owner; /* null: none */
};

TEST(Native, ListsAndDescriptorsAreWhatTheWin32CallsBuild)
{
    // The cases cover no owner, an owner who is also in the list, different rights within one
    // list, and a deny entry, which stands first because the Win32 adds below append without
    // sorting.
    const list_case cases[] = {
        {"one account", {"S-1-5-11"}, {READ_CONTROL}, {false}, nullptr},
        {"the shared list",
         {"S-1-5-11", "S-1-5-18", "S-1-5-32-544"},
         {KIV_SEC_ALLRIGHTS, KIV_SEC_ALLRIGHTS, KIV_SEC_ALLRIGHTS},
         {false, false, false},
         nullptr},
        {"an owner's list with its owner",
         {"S-1-5-21-1-2-3-1001", "S-1-5-18", "S-1-5-32-544", "S-1-5-11"},
         {KIV_SEC_ALLRIGHTS, KIV_SEC_ALLRIGHTS, KIV_SEC_ALLRIGHTS, READ_CONTROL | SYNCHRONIZE},
         {false, false, false, false},
         "S-1-5-21-1-2-3-1001"},
        {"a refusal before the allows",
         {"S-1-5-21-1-2-3-513", "S-1-5-21-1-2-3-1001", "S-1-5-11"},
         {SYNCHRONIZE, KIV_SEC_ALLRIGHTS, SYNCHRONIZE | READ_CONTROL},
         {true, false, false},
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Filled completely before ents is built, because the entries keep the addresses of these
        // elements; a later push_back could move them and leave the entries dangling.
        std::vector<kiv_sid> sids;
        for (const char *t : c.accounts)
            sids.push_back(from_text(t));
        std::vector<kiv_secent> ents;
        for (size_t i = 0; i < sids.size(); i++)
            ents.push_back({&sids[i], c.rights[i], c.deny[i]});
        // When the case names no owner this stays zeroed and unused, since a null pointer is
        // passed in its place.
        kiv_sid owner = c.owner ? from_text(c.owner) : kiv_sid{};
        kiv_secdesc d;
        const char *failed = nullptr;
        ASSERT_EQ(kiv_base_secbuild(&d, c.owner ? &owner : nullptr, ents.data(), (unsigned)ents.size(), &failed), 0)
            << (failed ? failed : "");

        // Same size as the library's block, so AclSize and the free space can match. It is zeroed
        // first because InitializeAcl writes just the header, and the memcmp below would otherwise
        // read leftover stack bytes.
        alignas(8) unsigned char acl[sizeof d.acl];
        std::memset(acl, 0, sizeof acl);
        ASSERT_TRUE(InitializeAcl(reinterpret_cast<ACL *>(acl), sizeof acl, ACL_REVISION));
        for (size_t i = 0; i < sids.size(); i++)
            ASSERT_TRUE(c.deny[i] ? AddAccessDeniedAce(reinterpret_cast<ACL *>(acl), ACL_REVISION, c.rights[i], sids[i].b)
                                  : AddAccessAllowedAce(reinterpret_cast<ACL *>(acl), ACL_REVISION, c.rights[i],
                                                        sids[i].b));
        // An absolute descriptor: it holds pointers to acl and owner, so both must stay alive
        // until it has been flattened for the comparison.
        SECURITY_DESCRIPTOR sd;
        ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
        // The flags say the list is present and not defaulted. They land in the control bits,
        // which are part of the bytes compared below.
        ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<ACL *>(acl), FALSE));
        if (c.owner) {
            ASSERT_TRUE(SetSecurityDescriptorOwner(&sd, owner.b, FALSE));
        }

        EXPECT_EQ(bytes_of(reinterpret_cast<const ACL *>(d.acl)), bytes_of(reinterpret_cast<const ACL *>(acl)));
        EXPECT_EQ(std::memcmp(d.acl, acl, sizeof acl), 0) << "the list's whole block, free space included";
        // The two absolute descriptors hold different addresses, so their raw bytes cannot be
        // compared; the self-relative form has offsets instead.
        EXPECT_EQ(self_relative(&d.sd), self_relative(&sd));
        // The attributes point into the same struct, so a plain copy of a kiv_secdesc would still
        // refer to the original's descriptor.
        EXPECT_EQ(d.sa.lpSecurityDescriptor, &d.sd);
    }
}

/* An object made with a library list, read back by the library and by
 * ADVAPI32: the same owner, group and list. */
TEST(Native, AnObjectsDescriptorReadsBackAsADVAPI32ReadsIt)
{
    kiv_sid me;
    const char *failed = nullptr;
    ASSERT_EQ(kiv_base_sidtoken(nullptr, &me, &failed), 0);
    kiv_sid sys = well_known(WinLocalSystemSid), au = well_known(WinAuthenticatedUserSid);
    const kiv_secent e[] = {{&me, KIV_SEC_ALLRIGHTS}, {&sys, KIV_SEC_ALLRIGHTS}, {&au, READ_CONTROL}};
    kiv_secdesc d;
    // The owner is the process's own account because Windows refuses, without a special privilege,
    // an owner that the caller's token may not assign.
    ASSERT_EQ(kiv_base_secbuild(&d, &me, e, 3, &failed), 0);
    HANDLE ev = CreateEventA(&d.sa, TRUE, FALSE, nullptr);
    ASSERT_NE(ev, nullptr) << GetLastError();

    // All parts together first, then single parts, to show that a part not asked for comes back
    // null.
    const SECURITY_INFORMATION what[] = {
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
        OWNER_SECURITY_INFORMATION,
        DACL_SECURITY_INFORMATION,
    };
    for (SECURITY_INFORMATION w : what) {
        SCOPED_TRACE("information " + std::to_string(w));
        // The owner, group and list pointers point into the descriptor blocks s1 and s2, so these
        // may be freed only after the last comparison.
        PSID o1 = nullptr, g1 = nullptr, o2 = nullptr, g2 = nullptr;
        PACL a1 = nullptr, a2 = nullptr;
        PSECURITY_DESCRIPTOR s1 = nullptr, s2 = nullptr;
        ASSERT_EQ(kiv_sys.GetSecurityInfo(ev, SE_KERNEL_OBJECT, w, &o1, &g1, &a1, nullptr, &s1), (DWORD)ERROR_SUCCESS);
        ASSERT_EQ(GetSecurityInfo(ev, SE_KERNEL_OBJECT, w, &o2, &g2, &a2, nullptr, &s2), (DWORD)ERROR_SUCCESS);
        EXPECT_EQ(sid_bytes(o1), sid_bytes(o2));
        EXPECT_EQ(sid_bytes(g1), sid_bytes(g2));
        EXPECT_EQ(bytes_of(a1), bytes_of(a2));
        EXPECT_EQ(o1 != nullptr, (w & OWNER_SECURITY_INFORMATION) != 0);
        EXPECT_EQ(a1 != nullptr, (w & DACL_SECURITY_INFORMATION) != 0);
        if (w & OWNER_SECURITY_INFORMATION) {
            EXPECT_EQ(sid_bytes(o1), sid_bytes(me.b)) << "the owner the list named";
        }
        if (w & DACL_SECURITY_INFORMATION) {
            // Compares with the list handed to CreateEventA, so a misreading shared by both
            // readers would still show.
            EXPECT_EQ(bytes_of(a1), bytes_of(reinterpret_cast<const ACL *>(d.acl)));
        }
        // The library's block is released the same way as ADVAPI32's, so it has to come from the
        // local heap too.
        LocalFree(s1);
        LocalFree(s2);
    }
    CloseHandle(ev);
}

/* The process's account and the well-known accounts the lists name, and the
 * token's other classes that the account numbers come from. */
TEST(Native, AccountsAreTheOnesADVAPI32Gives)
{
    kiv_sid me;
    const char *failed = nullptr;
    ASSERT_EQ(kiv_base_sidtoken(nullptr, &me, &failed), 0) << failed;
    std::vector<unsigned char> user = kivtest::token_user();
    // An empty vector would equal sid_bytes of an invalid SID, and the comparison below would pass
    // with nothing read.
    ASSERT_FALSE(user.empty());
    EXPECT_EQ(sid_bytes(me.b), user);

    const struct {
        int which;
        WELL_KNOWN_SID_TYPE type;
    } wk[] = {{KIV_SID_AUTHUSERS, WinAuthenticatedUserSid},
              {KIV_SID_SYSTEM, WinLocalSystemSid},
              {KIV_SID_ADMINS, WinBuiltinAdministratorsSid}};
    for (const auto &w : wk) {
        kiv_sid s, want = well_known(w.type);
        ASSERT_EQ(kiv_base_sidwell(w.which, &s, &failed), 0);
        EXPECT_EQ(sid_bytes(s.b), sid_bytes(want.b)) << "account " << w.which;
        EXPECT_TRUE(kiv_base_sideq(&s, &want));
    }
    kiv_sid sys = well_known(WinLocalSystemSid), adm = well_known(WinBuiltinAdministratorsSid);
    // The loop above checks only equal pairs; this catches a comparison that says yes to
    // everything.
    EXPECT_FALSE(kiv_base_sideq(&sys, &adm));

    // Two handles to the same process token, one opened by each side, so differences in the
    // answers come from the calls and not from the token.
    HANDLE t = nullptr, t2 = nullptr;
    ASSERT_TRUE(kiv_sys.OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &t)) << GetLastError();
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &t2));
    for (TOKEN_INFORMATION_CLASS c : {TokenUser, TokenPrimaryGroup, TokenGroups, TokenOwner}) {
        SCOPED_TRACE("class " + std::to_string(c));
        DWORD n1 = 0, n2 = 0;
        // The sizing call must fail yet still report the size. The last error is read at once,
        // before the ADVAPI32 call can replace it.
        EXPECT_FALSE(kiv_sys.GetTokenInformation(t, c, nullptr, 0, &n1));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
        GetTokenInformation(t2, c, nullptr, 0, &n2);
        EXPECT_EQ(n1, n2) << "the size a caller must give";
        ASSERT_GT(n1, 0u);
        std::vector<unsigned char> b1(n1), b2(n2);
        // n1 is passed by value as the buffer's length and by address for the length returned, so
        // reusing it is fine.
        ASSERT_TRUE(kiv_sys.GetTokenInformation(t, c, b1.data(), n1, &n1)) << GetLastError();
        ASSERT_TRUE(GetTokenInformation(t2, c, b2.data(), n2, &n2));
        /* The records hold pointers into their own buffers: compare the
         * SIDs they point at. */
        if (c == TokenUser)
            EXPECT_EQ(sid_bytes(reinterpret_cast<TOKEN_USER *>(b1.data())->User.Sid),
                      sid_bytes(reinterpret_cast<TOKEN_USER *>(b2.data())->User.Sid));
        else if (c == TokenPrimaryGroup)
            EXPECT_EQ(sid_bytes(reinterpret_cast<TOKEN_PRIMARY_GROUP *>(b1.data())->PrimaryGroup),
                      sid_bytes(reinterpret_cast<TOKEN_PRIMARY_GROUP *>(b2.data())->PrimaryGroup));
        else if (c == TokenOwner)
            EXPECT_EQ(sid_bytes(reinterpret_cast<TOKEN_OWNER *>(b1.data())->Owner),
                      sid_bytes(reinterpret_cast<TOKEN_OWNER *>(b2.data())->Owner));
        else {
            auto *g1 = reinterpret_cast<TOKEN_GROUPS *>(b1.data()), *g2 = reinterpret_cast<TOKEN_GROUPS *>(b2.data());
            // Must stop the test on a mismatch, because the loop indexes both arrays up to the
            // first one's count.
            ASSERT_EQ(g1->GroupCount, g2->GroupCount);
            for (DWORD i = 0; i < g1->GroupCount; i++) {
                EXPECT_EQ(sid_bytes(g1->Groups[i].Sid), sid_bytes(g2->Groups[i].Sid)) << "group " << i;
                EXPECT_EQ(g1->Groups[i].Attributes, g2->Groups[i].Attributes) << "group " << i;
            }
        }
    }
    CloseHandle(t);
    CloseHandle(t2);
}

/* Each failure the library's callers test for: the same result and the same
 * last error as ADVAPI32's call, run side by side. */
TEST(Native, FailuresAreTheOnesADVAPI32Reports)
{
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(ev, nullptr);
    // Keeps the value of a handle that is already closed. Windows may reuse such a value, so
    // opening another handle after this and leaving it open could turn the expected failures into
    // successes.
    HANDLE closed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    CloseHandle(closed);
    kiv_sid au = well_known(WinAuthenticatedUserSid);
    // Room for the 8-byte list header and 8 bytes more. An allow entry for S-1-5-11 needs 20 (4
    // header, 4 mask, 12 SID), so it cannot fit.
    alignas(8) unsigned char small[16];
    struct call {
        const char *what;
        std::function<BOOL()> ours, theirs;
    };
    // The lambdas capture by reference and run later, in the loop. Two cases fail on plain
    // numbers: a list of 4 bytes is shorter than its 8-byte header, and 7 is not the descriptor
    // revision Windows knows, which is 1.
    const call calls[] = {
        {"a token of a closed handle",
         [&] {
             HANDLE t = nullptr;
             return kiv_sys.OpenProcessToken(closed, TOKEN_QUERY, &t);
         },
         [&] {
             HANDLE t = nullptr;
             return OpenProcessToken(closed, TOKEN_QUERY, &t);
         }},
        {"token information of a handle that is no token",
         [&] {
             DWORD n = 0;
             return kiv_sys.GetTokenInformation(ev, TokenUser, small, sizeof small, &n);
         },
         [&] {
             DWORD n = 0;
             return GetTokenInformation(ev, TokenUser, small, sizeof small, &n);
         }},
        {"a list too small for its header",
         [&] { return kiv_sys.InitializeAcl(reinterpret_cast<ACL *>(small), 4, ACL_REVISION); },
         [&] { return InitializeAcl(reinterpret_cast<ACL *>(small), 4, ACL_REVISION); }},
        {"an entry that does not fit",
         [&] {
             kiv_sys.InitializeAcl(reinterpret_cast<ACL *>(small), sizeof small, ACL_REVISION);
             return kiv_sys.AddAccessAllowedAce(reinterpret_cast<ACL *>(small), ACL_REVISION, READ_CONTROL, au.b);
         },
         [&] {
             // Set up again because both sides share the buffer, and the library's attempt has
             // already run on it.
             InitializeAcl(reinterpret_cast<ACL *>(small), sizeof small, ACL_REVISION);
             return AddAccessAllowedAce(reinterpret_cast<ACL *>(small), ACL_REVISION, READ_CONTROL, au.b);
         }},
        {"a descriptor of an unknown revision",
         [&] {
             SECURITY_DESCRIPTOR sd;
             return kiv_sys.InitializeSecurityDescriptor(&sd, 7);
         },
         [&] {
             SECURITY_DESCRIPTOR sd;
             return InitializeSecurityDescriptor(&sd, 7);
         }},
    };
    for (const auto &c : calls) {
        SCOPED_TRACE(c.what);
        // Cleared before each side runs, so that an error left by an earlier call cannot pass for
        // this one's.
        SetLastError(0);
        BOOL a = c.ours();
        DWORD ea = GetLastError();
        SetLastError(0);
        BOOL b = c.theirs();
        DWORD eb = GetLastError();
        EXPECT_FALSE(b) << "the case must be a failure";
        // Compared as truth values, since a successful BOOL may be any nonzero number.
        EXPECT_EQ(a != FALSE, b != FALSE);
        EXPECT_EQ(ea, eb) << "last error";
    }
    PSID o = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    // GetSecurityInfo returns its error code directly, so the return values are compared here and
    // not the last error.
    EXPECT_EQ(kiv_sys.GetSecurityInfo(closed, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &o, nullptr, nullptr,
                                      nullptr, &sd),
              GetSecurityInfo(closed, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &o, nullptr, nullptr, nullptr, &sd));
    // The event handle is valid, so the refusal comes from the arguments: an owner is asked for
    // with no place to return the block that holds it.
    EXPECT_EQ(kiv_sys.GetSecurityInfo(ev, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &o, nullptr, nullptr, nullptr,
                                      nullptr),
              (DWORD)ERROR_INVALID_PARAMETER)
        << "results that would point into a block nobody can free";
    kiv_sid s;
    EXPECT_EQ(kiv_base_secowner(closed, &s), -1);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    CloseHandle(ev);
}

/* The random source the channel's seal keys come from: every draw new, and
 * a length that is no multiple of a word filled exactly, nothing past it. */
TEST(Native, RandomDrawsAreNewEachTimeAndFillExactlyTheirLength)
{
    std::vector<std::vector<unsigned char>> seen;
    // 64 draws of 16 bytes, each compared with all earlier ones, make 2016 pairs; a chance repeat
    // among 128-bit values is too rare to matter.
    for (int i = 0; i < 64; i++) {
        std::vector<unsigned char> k(16, 0);
        ASSERT_TRUE(kiv_sys.SystemFunction036(k.data(), (ULONG)k.size())) << "draw " << i;
        // The buffer starts as zeros, so a source that reports success without writing is caught
        // here.
        EXPECT_NE(k, std::vector<unsigned char>(16, 0)) << "draw " << i;
        for (const auto &o : seen)
            EXPECT_NE(k, o) << "draw " << i << " repeats an earlier one";
        seen.push_back(k);
    }
    for (ULONG n : {1u, 3u, 5u, 7u}) {
        // The longest draw is 7 bytes, so at least 5 marked bytes remain behind it to show an
        // overrun.
        unsigned char buf[12];
        std::memset(buf, 0xa5, sizeof buf);
        bool moved = false;
        // A random byte equals the 0xa5 marker once in 256 draws, so a single one-byte draw could
        // look unwritten. Eight tries bring that down to 1 in 2^64.
        for (int tries = 0; tries < 8 && !moved; tries++) {
            ASSERT_TRUE(kiv_sys.SystemFunction036(buf, n));
            for (ULONG i = 0; i < n; i++)
                moved = moved || buf[i] != 0xa5;
        }
        EXPECT_TRUE(moved) << n << " bytes never written";
        for (ULONG i = n; i < sizeof buf; i++)
            EXPECT_EQ(buf[i], 0xa5) << "byte " << i << " past a draw of " << n;
    }
}

} // namespace
