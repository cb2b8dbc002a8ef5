/*
 * kiv/pwd.h: getpwnam.
 *
 * Every user exists: getpwnam of any name returns that name with uid 1,
 * gid 1 and every other string empty (pw_passwd, pw_age, pw_comment,
 * pw_gecos, pw_dir, pw_shell; the record has the System V fields). It needs
 * no server.
 *
 * struct passwd is the library's kiv_passwd (a macro, see kiv_posix.h).
 * The record lives in storage of the calling thread and stays valid until
 * that thread's next getpwnam in the same source file. A name longer than
 * 255 characters (more than that storage holds) gives a null result with
 * errno ERANGE; a null name, EINVAL.
 */
#ifndef KIV_POSIX_PWD_H
#define KIV_POSIX_PWD_H

#include "kiv_posix.h"

#define passwd kiv_passwd

#ifdef __cplusplus
extern "C" {
#endif

KIV_POSIX_INLINE struct passwd *getpwnam(const char *name)
{
    /* The record, then the name, then one empty string, each on a 4-byte
     * boundary: room for the record + the name + 8. */
    static KIV_POSIX_TLS union {
        kiv_passwd rec;
        char bytes[sizeof(kiv_passwd) + KIV_POSIX_NAMEMAX + 1 + 8];
    } buf;

    if (!kiv_posix_nameok(name))
        return NULL;
    return kiv_emu_getpwnam(name, buf.bytes);
}

#ifdef __cplusplus
}
#endif

#endif /* KIV_POSIX_PWD_H */
