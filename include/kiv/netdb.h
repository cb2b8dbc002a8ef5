/*
 * kiv/netdb.h: gethostbyname and getservbyname through the library.
 *
 * How the names are settled: struct hostent, struct servent and both
 * functions are winsock's as well. This header includes <winsock2.h> (and
 * so <windows.h>) unless a winsock header came first, so that winsock's
 * declarations are always seen before the names are redirected; after it
 * gethostbyname and getservbyname name the kiv_posix_ functions below,
 * which return winsock's own record types, filled from the library's
 * records. C++ programs that include it and use std::min or std::max
 * define NOMINMAX, as with any use of <windows.h>.
 *
 * What the library gives:
 *   - gethostbyname: the official name, the first alias only and the first
 *     IPv4 address only (h_addrtype AF_INET, h_length 4). It starts Windows
 *     Sockets itself when needed and works without the server.
 *   - getservbyname: needs the emulation server (null without it). The
 *     library reports s_port in host byte order; this header turns it back
 *     to network byte order, as UNIX code (sin_port = s->s_port) expects.
 *     The strings stay in winsock's storage of the calling thread, valid
 *     until its next lookup.
 *   - Both return null when nothing is found; h_errno is not set by the
 *     library.
 * The records live in storage of the calling thread, valid until that
 * thread's next call of the same function in the same source file. A name
 * longer than 255 characters is not looked up (null, errno ERANGE).
 */
#ifndef KIV_POSIX_NETDB_H
#define KIV_POSIX_NETDB_H

#include "kiv_posix.h"

#if !defined(_WINSOCKAPI_)
#include <winsock2.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The library is not told how large its storage is: it writes the record,
 * the name, the first alias and the first address with two short lists.
 * This holds names of any length DNS allows several times over. */
#define KIV_POSIX_HOSTBUF 4096

/* Winsock's host record from the library's (same fields, own storage). */
KIV_POSIX_INLINE struct hostent *kiv_posix_hostent(struct hostent *out, const kiv_hostent *in)
{
    out->h_name = in->h_name;
    out->h_aliases = in->h_aliases;
    out->h_addrtype = in->h_addrtype;
    out->h_length = in->h_length;
    out->h_addr_list = in->h_addr_list;
    return out;
}

/* Winsock's service record from the library's, the port back in network
 * byte order (Windows is little-endian: swap the two bytes). */
KIV_POSIX_INLINE struct servent *kiv_posix_servent(struct servent *out, const kiv_servent *in)
{
    out->s_name = in->s_name;
    out->s_aliases = in->s_aliases;
    out->s_port = (short)(uint16_t)(((unsigned)in->s_port >> 8 | (unsigned)in->s_port << 8) & 0xffffu);
    out->s_proto = in->s_proto;
    return out;
}

KIV_POSIX_INLINE struct hostent *kiv_posix_gethostbyname(const char *name)
{
    static KIV_POSIX_TLS union {
        kiv_hostent rec;
        char bytes[KIV_POSIX_HOSTBUF];
    } buf;
    static KIV_POSIX_TLS struct hostent he;
    kiv_hostent *h;

    if (!kiv_posix_nameok(name))
        return NULL;
    h = kiv_emu_gethostbyname(name, buf.bytes);
    return h ? kiv_posix_hostent(&he, h) : NULL;
}

KIV_POSIX_INLINE struct servent *kiv_posix_getservbyname(const char *name, const char *proto)
{
    static KIV_POSIX_TLS kiv_servent rec;
    static KIV_POSIX_TLS struct servent se;
    kiv_servent *s;

    if (!name)
        return NULL;
    s = kiv_emu_getservbyname(name, proto, (char *)&rec);
    return s ? kiv_posix_servent(&se, s) : NULL;
}

#ifdef __cplusplus
}
#endif

#undef gethostbyname
#undef getservbyname
#define gethostbyname kiv_posix_gethostbyname
#define getservbyname kiv_posix_getservbyname

#endif /* KIV_POSIX_NETDB_H */
