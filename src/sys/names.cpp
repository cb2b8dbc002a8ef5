/*
 * Name services: host and service lookups through Windows Sockets, and the
 * fixed user and group answers.
 *
 * A null name or buffer is answered like a name that is not found.
 *
 * What callers see: each call fills the record at the start of the caller's
 * buffer and returns the buffer, or null when a network lookup finds
 * nothing. The buffer's size is not passed; what a call places after the
 * record is listed at each call. No call takes an errno pointer, checks for
 * the server or writes trace lines. Every user and every group exists with
 * id 1; the group found by id is "KIVG".
 *
 * How it works: the host record is copied out of the socket library's answer
 * into the buffer (first alias and first address only), so it stays valid;
 * the service record takes the socket library's fields with the port
 * turned to host order, its strings still in that library's per-thread
 * storage. Strings placed in the buffer start on offsets that are multiples
 * of a pointer's size (4 or 8), so the lists after them are aligned when the
 * buffer is. Records are assembled locally and copied in, so the buffer
 * needs no alignment.
 *
 * Locking: none; the sockets start is described in services.cpp.
 */
#include "base/syscall.h"
#include "sys/sys.h"
#include "kivwinntlib.h"

#include <cstring>

/* Strings and lists in the caller's buffer start on multiples of this. */
static constexpr uint32_t kiv_names_align = sizeof(void *);

static uint32_t kiv_names_round(size_t at) { return (uint32_t)((at + kiv_names_align - 1) & ~(size_t)(kiv_names_align - 1)); }

/* The next offset after a string of length n placed at offset at: its NUL
 * included, rounded up to a multiple of kiv_names_align. */
static uint32_t kiv_names_after(uint32_t at, size_t n) { return kiv_names_round(at + n + 1); }

/* Copies s to buf + *cursor, moves the cursor past it and returns where it went. */
static char *kiv_names_put(char *buf, uint32_t *cursor, const char *s)
{
    char *at = buf + *cursor;
    size_t n = std::strlen(s);
    std::memcpy(at, s, n + 1);
    *cursor = kiv_names_after(*cursor, n);
    return at;
}

/* Lays the system's answer out in buf: the record at 0, then the official
 * name, the alias list (two pointers), the first alias, the address list
 * (two pointers) and the first address. Room: the record + the name + two
 * pointers + the alias + two pointers + 4 bytes, each string rounded up to
 * kiv_names_align with its NUL. */
static kiv_hostent *kiv_names_host(const hostent *h, char *buf)
{
    kiv_hostent rec;
    uint32_t cursor = sizeof rec;
    rec.h_name = kiv_names_put(buf, &cursor, h->h_name ? h->h_name : "");

    char *aliases[2] = {nullptr, nullptr};
    rec.h_aliases = reinterpret_cast<char **>(buf + cursor);
    cursor += sizeof aliases;
    if (h->h_aliases && h->h_aliases[0])
        aliases[0] = kiv_names_put(buf, &cursor, h->h_aliases[0]);
    std::memcpy(rec.h_aliases, aliases, sizeof aliases);

    rec.h_addrtype = 2;
    rec.h_length = 4;

    char *addrs[2] = {nullptr, nullptr};
    rec.h_addr_list = reinterpret_cast<char **>(buf + cursor);
    cursor += sizeof addrs;
    /* An answer without an address leaves the list empty rather than read
     * through a null entry. */
    if (h->h_addr_list && h->h_addr_list[0]) {
        addrs[0] = buf + cursor;
        std::memcpy(addrs[0], h->h_addr_list[0], 4);
    }
    std::memcpy(rec.h_addr_list, addrs, sizeof addrs);

    std::memcpy(buf, &rec, sizeof rec);
    return reinterpret_cast<kiv_hostent *>(buf);
}

/* Before attach (or in a process whose attach did not get as far as the
 * services block) there is no block to remember a sockets start in: the
 * lookup starts sockets for itself and shuts them down again once the
 * answer is copied, which leaves nothing behind that pointed into the
 * socket library. */
extern "C" kiv_hostent *kiv_emu_gethostbyname(const char *name, char *buf)
{
    kiv_svcblk *svc = kiv_sys_svc;
    bool own = false;
    /* A null name would ask the socket library for this host; with no name
     * or no buffer there is nothing to look up or nowhere to put it. No host
     * name is longer than 255 characters, and the bounded look keeps an
     * unterminated text from being read to its end. */
    if (!name || !buf || strnlen(name, 256) > 255)
        return nullptr;
    if (svc) {
        kiv_sys_svcsockets(svc);
    } else {
        WSADATA wd;
        own = kiv_sys.WSAStartup(MAKEWORD(1, 1), &wd) == 0;
    }
    /* A failed start is not an answer yet: sockets may be usable through the
     * application's own start. */
    const hostent *h = kiv_sys.gethostbyname(name);
    kiv_hostent *r = h ? kiv_names_host(h, buf) : nullptr;
    if (own)
        kiv_sys.WSACleanup();
    return r;
}

extern "C" kiv_servent *kiv_emu_getservbyname(const char *name, const char *proto, char *buf)
{
    kiv_svcblk *svc = kiv_sys_svc;
    if (!svc || !name || !buf)
        return nullptr;
    kiv_sys_svcsockets(svc);
    const servent *s = kiv_sys.getservbyname(name, proto);
    if (!s)
        return nullptr;
    /* Field by field: the socket library's record puts the protocol before
     * the port in a 64-bit program. */
    kiv_servent rec;
    rec.s_name = s->s_name;
    rec.s_aliases = s->s_aliases;
    uint16_t net = (uint16_t)s->s_port;
    rec.s_port = (uint16_t)((net >> 8) | (net << 8));
    rec.s_reserved = 0;
    rec.s_proto = s->s_proto;
    std::memcpy(buf, &rec, sizeof rec);
    return reinterpret_cast<kiv_servent *>(buf);
}

/* Copies name to the first multiple of kiv_names_align at or after offset
 * at, and places one empty string at the first such multiple at or after
 * the name's end (its own NUL when that is aligned). Returns the name;
 * *empty the string. */
static char *kiv_names_strings(char *buf, uint32_t at, const char *name, char **empty)
{
    at = kiv_names_round(at);
    size_t n = std::strlen(name);
    char *nm = buf + at;
    std::memcpy(nm, name, n + 1);
    *empty = buf + kiv_names_round(at + n);
    **empty = '\0';
    return nm;
}

/* Room: the record + the name + kiv_names_align bytes at most. */
extern "C" kiv_passwd *kiv_emu_getpwnam(const char *name, char *buf)
{
    char *empty;
    kiv_passwd rec;
    /* A missing name or buffer is answered as "not found". */
    if (!name || !buf)
        return nullptr;
    rec.pw_name = kiv_names_strings(buf, sizeof rec, name, &empty);
    rec.pw_passwd = empty;
    rec.pw_uid = 1;
    rec.pw_gid = 1;
    rec.pw_age = rec.pw_comment = rec.pw_gecos = rec.pw_dir = rec.pw_shell = empty;
    std::memcpy(buf, &rec, sizeof rec);
    return reinterpret_cast<kiv_passwd *>(buf);
}

/* Room: the record + the name + kiv_names_align bytes at most. The member list is null, not an
 * empty list. */
extern "C" kiv_group *kiv_emu_getgrnam(const char *name, char *buf)
{
    char *empty;
    kiv_group rec;
    if (!name || !buf)
        return nullptr;
    rec.gr_name = kiv_names_strings(buf, sizeof rec, name, &empty);
    rec.gr_passwd = empty;
    rec.gr_gid = 1;
    rec.gr_mem = nullptr;
    std::memcpy(buf, &rec, sizeof rec);
    return reinterpret_cast<kiv_group *>(buf);
}

extern "C" kiv_group *kiv_emu_getgrgid(int gid, char *buf) { return kiv_emu_getgrnam("KIVG", buf); }
