/*
 * kiv/sys/systeminfo.h: the System V sysinfo call for four commands.
 *
 * SI_SYSNAME gives "Windows NT", SI_HOSTNAME the computer name, SI_RELEASE
 * is not offered, SI_VERSION gives "major.minor" of Windows, SI_ARCHITECTURE
 * the processor ("INTEL PENTIUM" ...). Unlike System V, which returns the
 * length the whole text needs and cuts it to fit, the result is 0 when the
 * text was stored and -1 when it was not (unknown command, or count too
 * small: nothing is stored then). The library gives no reason; errno is
 * set to EINVAL for either. It needs no server.
 */
#ifndef KIV_POSIX_SYS_SYSTEMINFO_H
#define KIV_POSIX_SYS_SYSTEMINFO_H

#include "../kiv_posix.h"

#define SI_SYSNAME KIV_SI_SYSNAME
#define SI_HOSTNAME KIV_SI_HOSTNAME
#define SI_VERSION KIV_SI_VERSION
#define SI_ARCHITECTURE KIV_SI_ARCHITECTURE

#ifdef __cplusplus
extern "C" {
#endif

KIV_POSIX_INLINE long sysinfo(int command, char *buf, long count)
{
    if (kiv_emu_sysinfo(command, buf, count) != 0) {
        kiv_posix_seterrno(KIV_EINVAL);
        return -1;
    }
    return 0;
}

#ifdef __cplusplus
}
#endif

#endif /* KIV_POSIX_SYS_SYSTEMINFO_H */
