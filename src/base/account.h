/*
 * Accounts as UNIX numbers (base/account.cpp): the uid and gid that owner
 * and mode checks compare, derived from a Windows access token.
 *
 * The mapping: the uid is the last sub-authority (the RID) of the token's
 * user SID, the gid that of its primary group's SID. SYSTEM, and a token in
 * which the Administrators group is enabled (not one where UAC left it for
 * deny only), count as uid 0. Every domain's accounts share one number
 * space, so two accounts of different domains with the same RID map to the
 * same uid; on one machine RIDs are unique.
 *
 * Used by the library for its own process and by the server for the
 * process behind a request, so both derive the same numbers the same way.
 */
#pragma once
#include <windows.h>
#include <cstdint>

struct kiv_base_ids {
    int32_t uid;
    int32_t gid;
};

/* The numbers of the account behind token (TOKEN_QUERY access); false when
 * the token cannot be read. */
bool kiv_base_tokenids(HANDLE token, kiv_base_ids *ids);
/* The numbers of process `process` (PROCESS_QUERY_LIMITED_INFORMATION
 * access; GetCurrentProcess() for this one); false when its token cannot be
 * opened or read. */
bool kiv_base_procids(HANDLE process, kiv_base_ids *ids);

/* The test seam: a server started with "idseam = 1" publishes it in the
 * global area's header (idseam), and only then a client presents the uid
 * and gid of its environment variables KIV_TEST_UID and KIV_TEST_GID
 * instead of its token's, to its own checks and, in the word below (in the
 * `presented` word of each request's proof slot), to the server's. A
 * shipped server leaves the seam off, so no client can make it believe
 * another uid. The word: KIV_IDSEAM_MARK, the gid in bits 16-30, the uid in
 * bits 0-15; 0 = nothing presented. */
enum : uint32_t {
    KIV_IDSEAM_ON = 0x5345414d, /* "MAES": the header's idseam word when the seam is on */
    KIV_IDSEAM_MARK = 0x80000000,
    KIV_IDSEAM_UIDMAX = 0xffff,
    KIV_IDSEAM_GIDMAX = 0x7fff,
};
constexpr uint32_t kiv_base_idword(const kiv_base_ids &ids)
{
    return KIV_IDSEAM_MARK | ((uint32_t)ids.gid & KIV_IDSEAM_GIDMAX) << 16 | ((uint32_t)ids.uid & KIV_IDSEAM_UIDMAX);
}
constexpr kiv_base_ids kiv_base_wordids(uint32_t w)
{
    return {(int32_t)(w & KIV_IDSEAM_UIDMAX), (int32_t)(w >> 16 & KIV_IDSEAM_GIDMAX)};
}
