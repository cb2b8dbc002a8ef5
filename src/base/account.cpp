/*
 * Accounts as UNIX numbers (account.h).
 *
 * Nothing here takes a lock or needs the server: it reads a token, the
 * caller's or a client's.
 */
#include "base/account.h"
#include "base/syscall.h"
#include "base/native.h"
#include "base/security.h"

#include <vector>

/* The token's information of one class into buf; false when it cannot be
 * read. */
static bool kiv_acct_info(HANDLE token, TOKEN_INFORMATION_CLASS what, std::vector<uint8_t> *buf)
{
    DWORD need = 0;
    kiv_sys.GetTokenInformation(token, what, nullptr, 0, &need);
    if (need == 0)
        return false;
    buf->resize(need);
    return kiv_sys.GetTokenInformation(token, what, buf->data(), need, &need) != 0;
}

/* The last sub-authority of sid; -1 when it has none. */
static int32_t kiv_acct_rid(PSID sid)
{
    if (!sid || !kiv_nt_IsValidSid(sid) || *kiv_nt_GetSidSubAuthorityCount(sid) == 0)
        return -1;
    return (int32_t)*kiv_nt_GetSidSubAuthority(sid, *kiv_nt_GetSidSubAuthorityCount(sid) - 1u);
}

/* Whether sid is the well-known account which (kiv_sidwell). */
static bool kiv_acct_is(PSID sid, int which)
{
    kiv_sid s, w;
    const char *failed = nullptr;
    return kiv_nt_IsValidSid(sid) && kiv_nt_CopySid(sizeof s.b, s.b, sid) &&
           kiv_base_sidwell(which, &w, &failed) == 0 && kiv_base_sideq(&s, &w);
}

/* Whether the token acts as an administrator: SYSTEM, or the
 * Administrators group enabled among its groups. */
static bool kiv_acct_admin(HANDLE token, PSID user)
{
    if (kiv_acct_is(user, KIV_SID_SYSTEM))
        return true;
    std::vector<uint8_t> buf;
    if (!kiv_acct_info(token, TokenGroups, &buf))
        return false;
    const auto *g = reinterpret_cast<const TOKEN_GROUPS *>(buf.data());
    for (DWORD i = 0; i < g->GroupCount; i++)
        if ((g->Groups[i].Attributes & SE_GROUP_ENABLED) && kiv_acct_is(g->Groups[i].Sid, KIV_SID_ADMINS))
            return true;
    return false;
}

bool kiv_base_tokenids(HANDLE token, kiv_base_ids *ids)
{
    std::vector<uint8_t> user, group;
    if (!kiv_acct_info(token, TokenUser, &user) || !kiv_acct_info(token, TokenPrimaryGroup, &group))
        return false;
    PSID u = reinterpret_cast<TOKEN_USER *>(user.data())->User.Sid;
    int32_t uid = kiv_acct_rid(u);
    int32_t gid = kiv_acct_rid(reinterpret_cast<TOKEN_PRIMARY_GROUP *>(group.data())->PrimaryGroup);
    if (uid < 0 || gid < 0)
        return false;
    ids->uid = kiv_acct_admin(token, u) ? 0 : uid;
    ids->gid = gid;
    return true;
}

bool kiv_base_procids(HANDLE process, kiv_base_ids *ids)
{
    HANDLE t = nullptr;
    if (!kiv_sys.OpenProcessToken(process, TOKEN_QUERY, &t))
        return false;
    bool ok = kiv_base_tokenids(t, ids);
    kiv_sys.CloseHandle(t);
    return ok;
}
