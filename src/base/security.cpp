/*
 * Access lists: the descriptors every named object of the library is made
 * with, built in one place.
 *
 * How it works: a list is a few allow entries, each an account and its
 * rights; accounts that appear twice (a process whose account is also the
 * server's) are merged, so a list read back holds each account once. The
 * descriptor is absolute and keeps its list and owner in the same block, so
 * a block can live in a heap record or a static. Builders call the Win32
 * functions through kiv_sys, so a test can make each one fail; the calls
 * attach makes are ntdll's (native.h), so attaching loads no DLL.
 *
 * Locking: none; a block is built by one thread before anyone creates an
 * object with it, and only read afterwards.
 */
#include "base/security.h"
#include "base/syscall.h"
#include "base/native.h"
#include "base/consts.h"
#include "kivwinntlib.h"

#include <sddl.h>
#include <aclapi.h>
#include <cstdio>
#include <cstring>

// Writes the SID of one well-known account to out. On failure it returns -1 with the last error
// set and *failed naming the call, the convention the other functions with a failed parameter
// share.
int kiv_base_sidwell(int which, kiv_sid *out, const char **failed)
{
    static SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    // Indexed by the KIV_SID_ constants, so the rows must keep their order. They give S-1-5-11,
    // S-1-5-18 and S-1-5-32-544; only the last has two sub-authorities, hence the count.
    struct {
        BYTE count;
        DWORD sub0, sub1;
    } const who[3] = {
        {1, SECURITY_AUTHENTICATED_USER_RID, 0},
        {1, SECURITY_LOCAL_SYSTEM_RID, 0},
        {2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS},
    };
    // KIV_SID_ADMINS serves as the upper bound, so a new account needs a row above and a new bound
    // here.
    if (which < 0 || which > KIV_SID_ADMINS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        *failed = "AllocateAndInitializeSid";
        return -1;
    }
    PSID sid = nullptr;
    const auto &w = who[which];
    if (!kiv_sys.AllocateAndInitializeSid(&nt, w.count, w.sub0, w.sub1, 0, 0, 0, 0, 0, 0, &sid)) {
        *failed = "AllocateAndInitializeSid";
        return -1;
    }
    BOOL ok = kiv_nt_CopySid(sizeof out->b, out->b, sid);
    // Saved before the SID is freed, since that call may change the last error.
    DWORD e = GetLastError();
    kiv_nt_FreeSid(sid);
    if (!ok) {
        SetLastError(e);
        *failed = "CopySid";
        return -1;
    }
    return 0;
}

/* The SID that token information cls (TokenUser, TokenPrimaryGroup: both
 * records begin with it) names, of token or the calling process's. */
static int kiv_sec_tokensid(HANDLE token, TOKEN_INFORMATION_CLASS cls, kiv_sid *out, const char **failed)
{
    // A null token stands for the calling process's own, opened here for query only; the handle is
    // closed below only in that case, as a token passed in stays the caller's.
    HANDLE t = token;
    if (!t && !kiv_sys.OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &t)) {
        *failed = "OpenProcessToken";
        return -1;
    }
    // Room for the record and the longest SID behind it. TOKEN_USER is the larger of the two
    // records, and the alignment is for the pointer at its start.
    alignas(8) unsigned char buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD need = 0;
    BOOL ok = kiv_sys.GetTokenInformation(t, cls, buf, sizeof buf, &need);
    DWORD e = GetLastError();
    if (ok) {
        // The pointer leads into buf, so the SID has to be copied out before the function returns.
        PSID s = *reinterpret_cast<PSID *>(buf);
        ok = kiv_nt_IsValidSid(s) && kiv_nt_CopySid(sizeof out->b, out->b, s);
        // A malformed SID and a failed copy are both reported as ERROR_INVALID_SID.
        e = ok ? 0 : ERROR_INVALID_SID;
    }
    if (!token)
        CloseHandle(t);
    if (!ok) {
        SetLastError(e);
        *failed = "GetTokenInformation";
        return -1;
    }
    return 0;
}

int kiv_base_sidtoken(HANDLE token, kiv_sid *out, const char **failed)
{
    return kiv_sec_tokensid(token, TokenUser, out, failed);
}

// A null pointer and a zeroed record, whose revision is 0, both count as invalid. Callers use this
// to mark an account as absent, such as a server not known yet.
bool kiv_base_sidvalid(const kiv_sid *a)
{
    return a && kiv_nt_IsValidSid(const_cast<unsigned char *>(a->b));
}

// Two invalid accounts are not equal, not even to each other, so absent accounts do not match by
// accident.
bool kiv_base_sideq(const kiv_sid *a, const kiv_sid *b)
{
    return kiv_base_sidvalid(a) && kiv_base_sidvalid(b) &&
           kiv_nt_EqualSid(const_cast<unsigned char *>(a->b), const_cast<unsigned char *>(b->b));
}

// Fills d from scratch. The result tells the stages apart: KIV_SECBUILD_DESCRIPTOR when the bare
// descriptor fails, KIV_SECBUILD_LIST for anything after it. The order of ents matters, as the
// finished list keeps it.
int kiv_base_secbuild(kiv_secdesc *d, const kiv_sid *owner, const kiv_secent *ents, unsigned n,
                      const char **failed)
{
    std::memset(d, 0, sizeof *d);
    d->sa.nLength = sizeof(SECURITY_ATTRIBUTES);
    // From here on d holds pointers into itself, so a finished block must not be copied or moved:
    // the copy would still point at the old one.
    d->sa.lpSecurityDescriptor = &d->sd;
    d->sa.bInheritHandle = FALSE;
    if (!kiv_sys.InitializeSecurityDescriptor(&d->sd, SECURITY_DESCRIPTOR_REVISION)) {
        *failed = "InitializeSecurityDescriptor";
        return KIV_SECBUILD_DESCRIPTOR;
    }
    // Counts the entries as passed, before any merging or skipping, which also keeps the three
    // arrays below within bounds.
    if (n > KIV_SEC_MAXENT) {
        SetLastError(ERROR_ALLOTTED_SPACE_EXCEEDED);
        *failed = "InitializeAcl";
        return KIV_SECBUILD_LIST;
    }
    /* Each account once per kind of entry, with the rights of all its
     * entries; entries without rights are left out. */
    DWORD rights[KIV_SEC_MAXENT];
    const kiv_sid *who[KIV_SEC_MAXENT];
    bool deny[KIV_SEC_MAXENT];
    unsigned m = 0;
    for (unsigned i = 0; i < n; i++) {
        // This lets callers list accounts that may be absent: kiv_sec_buildall passes a null
        // server entry and it simply drops out.
        if (!kiv_base_sidvalid(ents[i].sid) || !ents[i].rights)
            continue;
        unsigned k = 0;
        // An allow and a deny entry of one account stay apart. With an own list whose process runs
        // under the server's account, the second entry finds k = 0, and five entries become four.
        while (k < m && !(deny[k] == ents[i].deny && kiv_base_sideq(who[k], ents[i].sid)))
            k++;
        if (k == m) {
            who[m] = ents[i].sid;
            deny[m] = ents[i].deny;
            rights[m++] = 0;
        }
        // The merged rights sit at the place of the account's first entry: allow A read, deny G,
        // allow A write becomes A read and write, then deny G.
        rights[k] |= ents[i].rights;
    }
    ACL *acl = reinterpret_cast<ACL *>(d->acl);
    if (!kiv_sys.InitializeAcl(acl, sizeof d->acl, ACL_REVISION)) {
        *failed = "InitializeAcl";
        return KIV_SECBUILD_LIST;
    }
    // Written in the order collected, without sorting. Access checks read from the top and stop
    // once a right is settled, so a deny entry works only against the entries after it.
    for (unsigned k = 0; k < m; k++) {
        PSID sid = const_cast<unsigned char *>(who[k]->b);
        if (deny[k] ? !kiv_nt_AddAccessDeniedAce(acl, ACL_REVISION, rights[k], sid)
                    : !kiv_sys.AddAccessAllowedAce(acl, ACL_REVISION, rights[k], sid)) {
            *failed = deny[k] ? "AddAccessDeniedAce" : "AddAccessAllowedAce";
            return KIV_SECBUILD_LIST;
        }
    }
    if (!kiv_sys.SetSecurityDescriptorDacl(&d->sd, TRUE, acl, FALSE)) {
        *failed = "SetSecurityDescriptorDacl";
        return KIV_SECBUILD_LIST;
    }
    // Without a valid owner the descriptor names none, and the system takes the owner from the
    // creating token.
    if (kiv_base_sidvalid(owner)) {
        // Copied into the block because the descriptor keeps only a pointer, and the caller's
        // record may be gone by the time an object is made.
        std::memcpy(d->owner.b, owner->b, sizeof d->owner.b);
        if (!kiv_nt_SetSecurityDescriptorOwner(&d->sd, d->owner.b, FALSE)) {
            *failed = "SetSecurityDescriptorOwner";
            return KIV_SECBUILD_LIST;
        }
    }
    return 0;
}

// The handle needs READ_CONTROL. Gives 0, or -1 with the last error set.
int kiv_base_secowner(HANDLE h, kiv_sid *out)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD r = kiv_sys.GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                              &sd);
    if (r != ERROR_SUCCESS) {
        // GetSecurityInfo returns its error instead of setting it, so it is passed on for callers
        // that read GetLastError.
        SetLastError(r);
        return -1;
    }
    // The owner lies inside the block sd, so it is checked and copied before that block is freed.
    BOOL ok = owner && kiv_nt_IsValidSid(owner) && kiv_nt_CopySid(sizeof out->b, out->b, owner);
    LocalFree(sd);
    if (!ok) {
        SetLastError(ERROR_INVALID_SID);
        return -1;
    }
    return 0;
}

// Tries the account name, then the S-1-... form. Text too long for buf is cut, and buf is
// terminated whenever n is not 0.
void kiv_base_sidtext(const kiv_sid *sid, char *buf, size_t n)
{
    if (!n)
        return;
    // Remains the result when neither form can be had.
    buf[0] = 0;
    if (!kiv_base_sidvalid(sid)) {
        std::snprintf(buf, n, "an unknown account");
        return;
    }
    PSID s = const_cast<unsigned char *>(sid->b);
    char name[256], domain[256];
    DWORD nn = sizeof name, dn = sizeof domain;
    SID_NAME_USE use;
    // Fails for an account that no longer exists, for example; the numeric form below needs no
    // lookup.
    if (kiv_sys.LookupAccountSidA(nullptr, s, name, &nn, domain, &dn, &use)) {
        std::snprintf(buf, n, "%s%s%s", domain, domain[0] ? "\\" : "", name);
        return;
    }
    char *text = nullptr;
    if (kiv_sys.ConvertSidToStringSidA(s, &text)) {
        std::snprintf(buf, n, "%s", text);
        LocalFree(text);
    }
}

/* The entries of a list: 0 when it cannot be read. */
static DWORD kiv_sec_aces(const ACL *acl, const ACCESS_ALLOWED_ACE **out, DWORD max)
{
    if (!acl)
        return 0;
    // Cut to max, so callers that must not overlook entries compare AceCount with their limit
    // first.
    DWORD n = acl->AceCount < max ? acl->AceCount : max;
    for (DWORD i = 0; i < n; i++) {
        void *a = nullptr;
        // One unreadable entry voids the whole result, so no caller judges a list by part of it.
        if (!kiv_nt_GetAce(const_cast<ACL *>(acl), i, &a))
            return 0;
        out[i] = static_cast<const ACCESS_ALLOWED_ACE *>(a);
    }
    return n;
}

// Gives 1 when the object's list equals the one in d, 0 when it differs and -1 with the last error
// set when it cannot be read. Callers must keep 0 and -1 apart.
int kiv_base_seclistsame(HANDLE h, const kiv_secdesc *d)
{
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD r = kiv_sys.GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                                      &sd);
    if (r != ERROR_SUCCESS) {
        SetLastError(r);
        return -1;
    }
    const ACL *mine = reinterpret_cast<const ACL *>(d->acl);
    const ACCESS_ALLOWED_ACE *a[KIV_SEC_MAXENT], *b[KIV_SEC_MAXENT];
    // A list longer than any built here is taken as 0 entries, which then disagrees with its
    // AceCount and counts as different.
    DWORD na = dacl && dacl->AceCount <= KIV_SEC_MAXENT ? kiv_sec_aces(dacl, a, KIV_SEC_MAXENT) : 0;
    DWORD nb = kiv_sec_aces(mine, b, KIV_SEC_MAXENT);
    // Comparing na with AceCount tells a list that could not be read from one that is truly empty.
    // A null list is different from any of ours.
    int same = dacl && na == dacl->AceCount && na == nb;
    // Compares header, rights and SID byte by byte and in order, so the same entries in another
    // order differ. The sizes are compared first so that memcmp stays within both entries.
    for (DWORD i = 0; same && i < na; i++)
        same = a[i]->Header.AceSize == b[i]->Header.AceSize && std::memcmp(a[i], b[i], a[i]->Header.AceSize) == 0;
    // Only now, since the entries in a point into this block.
    LocalFree(sd);
    return same;
}

/* Whether ace allows the well-known account which exactly the rights. */
static bool kiv_sec_aceis(const ACCESS_ALLOWED_ACE *ace, int which, DWORD rights)
{
    kiv_sid s;
    const char *failed = nullptr;
    // The type is checked first because the fields read after it are laid out for an allow entry.
    // The rights must match exactly; more rights fail as well as fewer.
    if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || ace->Mask != rights ||
        kiv_base_sidwell(which, &s, &failed) != 0)
        return false;
    // SidStart is the first four bytes of the SID, which lies within the entry itself.
    return kiv_nt_EqualSid(const_cast<DWORD *>(&ace->SidStart), s.b) != FALSE;
}

// Recognises the lists kiv_sec_buildall makes by their shape alone, without knowing the process's
// or the server's account. A change to the order or rights there must be repeated here.
bool kiv_base_seclistours(const ACL *acl)
{
    const ACCESS_ALLOWED_ACE *e[KIV_SEC_MAXENT];
    DWORD n = acl && acl->AceCount <= KIV_SEC_MAXENT ? kiv_sec_aces(acl, e, KIV_SEC_MAXENT) : 0;
    const DWORD all = KIV_SEC_ALLRIGHTS;
    if (n == 3 && kiv_sec_aceis(e[0], KIV_SID_AUTHUSERS, all) && kiv_sec_aceis(e[1], KIV_SID_SYSTEM, all) &&
        kiv_sec_aceis(e[2], KIV_SID_ADMINS, all))
        return true;
    if (n < 4 || n > 5)
        return false;
    // The entries before the last three are the process's and perhaps the server's account, which
    // can be any account but must have all the rights. With n = 5 this looks at entries 0 and 1,
    // with n = 4 at entry 0 only.
    for (DWORD i = 0; i + 3 < n; i++)
        if (e[i]->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || e[i]->Mask != all)
            return false;
    const ACCESS_ALLOWED_ACE *last = e[n - 1];
    // The last entry tells the kinds apart: read only for own objects, also set for wake events,
    // also wait for the server's event.
    return kiv_sec_aceis(e[n - 3], KIV_SID_SYSTEM, all) && kiv_sec_aceis(e[n - 2], KIV_SID_ADMINS, all) &&
           (kiv_sec_aceis(last, KIV_SID_AUTHUSERS, READ_CONTROL) ||
            kiv_sec_aceis(last, KIV_SID_AUTHUSERS, READ_CONTROL | EVENT_MODIFY_STATE) ||
            kiv_sec_aceis(last, KIV_SID_AUTHUSERS, READ_CONTROL | SYNCHRONIZE));
}

void kiv_base_sectaken(const char *name, int kind, HANDLE found, DWORD err, char *buf, size_t n)
{
    (void)name;
    // Windows reports this when the name already belongs to an object of another type, so opening
    // it as kind to find its owner would fail too.
    if (err == ERROR_INVALID_HANDLE) {
        std::snprintf(buf, n, "an object of another type");
        return;
    }
    HANDLE h = found;
    // Without a handle from the caller, the object is opened just to read its owner. If that is
    // refused, the text keeps saying not readable.
    if (!h) {
        switch (kind) {
        case KIV_KIND_EVENT:
            h = OpenEventA(READ_CONTROL, FALSE, name);
            break;
        case KIV_KIND_SEMAPHORE:
            h = OpenSemaphoreA(READ_CONTROL, FALSE, name);
            break;
        case KIV_KIND_MUTEX:
            h = OpenMutexA(READ_CONTROL, FALSE, name);
            break;
        default:
            h = OpenFileMappingA(READ_CONTROL, FALSE, name);
            break;
        }
    }
    char who[300] = "not readable";
    kiv_sid owner;
    if (h && kiv_base_secowner(h, &owner) == 0)
        kiv_base_sidtext(&owner, who, sizeof who);
    // A handle passed in as found stays open; kiv_base_objtaken closes it.
    if (h && h != found)
        CloseHandle(h);
    if (err == ERROR_ACCESS_DENIED)
        std::snprintf(buf, n, "an object that refuses this process (owner %s)", who);
    else
        std::snprintf(buf, n, "an object with an access list the library does not give (owner %s)", who);
}

// Judges the outcome of a create call: *h is its handle and err the last error read right after
// it. True means the name is held by an object that is not ours, which has been reported and whose
// handle is closed; with false, *h is untouched and other errors are left to the caller.
bool kiv_base_objtaken(HANDLE *h, DWORD err, const char *name, int kind, const kiv_secdesc *d)
{
    HANDLE found = nullptr;
    if (!*h) {
        if (err != ERROR_ACCESS_DENIED && err != ERROR_INVALID_HANDLE)
            return false;
    } else if (err == ERROR_ALREADY_EXISTS && d && kiv_base_seclistsame(*h, d) == 0) {
        found = *h;
    } else {
        return false;
    }
    char what[400];
    kiv_base_sectaken(name, kind, found, found ? ERROR_ALREADY_EXISTS : err, what, sizeof what);
    // *h is cleared along with the close so that the caller cannot go on using the foreign object.
    if (found) {
        kiv_sys.CloseHandle(found);
        *h = nullptr;
    }
    kiv_emu_erroutput(KIV_MSG_TAKEN, (int)GetCurrentProcessId(), name, what);
    return true;
}

// Turns UNIX mode bits into a list. Only the group and other bits are used: owner, creator,
// server, SYSTEM and Administrators get all the rights whatever the mode says, and setter adds
// further rights for all of these but the server.
int kiv_base_secmode(kiv_secdesc *d, const kiv_sid *owner, const kiv_sid *creator, const kiv_sid *group,
                     const kiv_sid *server, uint32_t mode, kiv_secmodemap m, const char **failed, DWORD setter)
{
    kiv_sid sys, adm, au;
    if (kiv_base_sidwell(KIV_SID_SYSTEM, &sys, failed) != 0 || kiv_base_sidwell(KIV_SID_ADMINS, &adm, failed) != 0 ||
        kiv_base_sidwell(KIV_SID_AUTHUSERS, &au, failed) != 0)
        return KIV_SECBUILD_LIST;
    // Read is 4 and write is 2; the execute bit has no counterpart and is ignored.
    auto triple = [&](uint32_t bits) {
        return (bits & 4 ? m.read : 0) | (bits & 2 ? m.write : 0);
    };
    const DWORD all = KIV_SEC_ALLRIGHTS, grp = triple(mode >> 3 & 7), oth = triple(mode & 7);
    // The deny entry holds what others may do and the group may not, as group members are
    // Authenticated Users too. Mode 0604 gives grp = 0 and oth = m.read, so the group is denied
    // read before everyone is allowed it; with 0640 the deny entry has no rights and drops out. It
    // stands after the full-rights accounts so that an owner who is in the group keeps access.
    const kiv_secent e[] = {
        {owner, all | setter}, {creator, all | setter},   {server, all}, {&sys, all | setter},
        {&adm, all | setter},  {group, oth & ~grp, true}, {group, grp},  {&au, oth},
    };
    // Passes eight entries, so KIV_SEC_MAXENT must be at least 8 even though merging usually
    // leaves fewer.
    return kiv_base_secbuild(d, nullptr, e, sizeof e / sizeof e[0], failed);
}

// Makes a SID in the same domain as like by replacing its last sub-authority: S-1-5-21-a-b-c-1001
// with rid 513 becomes S-1-5-21-a-b-c-513. The record like is not changed unless out is the same
// one.
bool kiv_base_sidrid(const kiv_sid *like, uint32_t rid, kiv_sid *out)
{
    if (!kiv_base_sidvalid(like))
        return false;
    PSID s = const_cast<unsigned char *>(like->b);
    UCHAR n = *kiv_nt_GetSidSubAuthorityCount(s);
    // A SID with no sub-authority has none to replace, and n - 1 would be out of range.
    if (n == 0 || !kiv_nt_CopySid(sizeof out->b, out->b, s))
        return false;
    *kiv_nt_GetSidSubAuthority(out->b, n - 1u) = rid;
    return true;
}

// Gives the last sub-authority, the part kiv_base_sidrid replaces. 0 also stands for an invalid
// SID or one without sub-authorities.
uint32_t kiv_base_sidridof(const kiv_sid *a)
{
    if (!kiv_base_sidvalid(a))
        return 0;
    PSID s = const_cast<unsigned char *>(a->b);
    UCHAR n = *kiv_nt_GetSidSubAuthorityCount(s);
    return n ? *kiv_nt_GetSidSubAuthority(s, n - 1u) : 0;
}

int kiv_base_sidgroup(HANDLE token, kiv_sid *out, const char **failed)
{
    return kiv_sec_tokensid(token, TokenPrimaryGroup, out, failed);
}

// Replaces the object's whole access list and leaves its owner alone. The handle needs WRITE_DAC,
// a right the shared list withholds from other accounts.
int kiv_base_seclistput(HANDLE h, const ACL *acl)
{
    DWORD r = kiv_nt_SetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                     const_cast<ACL *>(acl), nullptr);
    if (r != ERROR_SUCCESS) {
        SetLastError(r);
        return -1;
    }
    return 0;
}
