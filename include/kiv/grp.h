/*
 * kiv/grp.h: getgrnam and getgrgid.
 *
 * Every group exists with gid 1 and no members: getgrnam of any name
 * returns that name; getgrgid of any gid returns the group "KIVG" (the gid
 * is not looked at). gr_passwd is empty. They need no server.
 *
 * struct group is the library's kiv_group (a macro, see kiv_posix.h). The
 * library leaves gr_mem null; here it points to an empty list, as UNIX
 * code that walks it to its null entry expects. The record lives in
 * storage of the calling thread and stays valid until that thread's next
 * getgrnam or getgrgid in the same source file. A name longer than 255
 * characters gives a null result with errno ERANGE; a null name, EINVAL.
 */
#ifndef KIV_POSIX_GRP_H
#define KIV_POSIX_GRP_H

#include "kiv_posix.h"

#define group kiv_group

#ifdef __cplusplus
extern "C" {
#endif

/* The record, then the name, then one empty string, each on a 4-byte
 * boundary: room for the record + the name + 8. */
typedef union kiv_posix_grbuf {
    kiv_group rec;
    char bytes[sizeof(kiv_group) + KIV_POSIX_NAMEMAX + 1 + 8];
} kiv_posix_grbuf;

KIV_POSIX_INLINE kiv_posix_grbuf *kiv_posix_grstore(void)
{
    static KIV_POSIX_TLS kiv_posix_grbuf buf;
    return &buf;
}

/* Gives the record the member list UNIX code walks. */
KIV_POSIX_INLINE struct group *kiv_posix_grdone(kiv_group *g)
{
    static KIV_POSIX_TLS char *none[1];
    if (g && !g->gr_mem)
        g->gr_mem = none;
    return g;
}

KIV_POSIX_INLINE struct group *getgrnam(const char *name)
{
    if (!kiv_posix_nameok(name))
        return NULL;
    return kiv_posix_grdone(kiv_emu_getgrnam(name, kiv_posix_grstore()->bytes));
}

KIV_POSIX_INLINE struct group *getgrgid(gid_t gid)
{
    return kiv_posix_grdone(kiv_emu_getgrgid((int)gid, kiv_posix_grstore()->bytes));
}

#ifdef __cplusplus
}
#endif

#endif /* KIV_POSIX_GRP_H */
