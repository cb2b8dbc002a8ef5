/*
 * Access lists (base/security.cpp): the one place that builds a security
 * descriptor with an explicit access list, for every kind of named object
 * the library makes, and reads back who made an object.
 *
 * What callers see: a kiv_secdesc is a self-contained descriptor (its list
 * and owner inside it, no pointers out) with the SECURITY_ATTRIBUTES to
 * create an object with; kiv_base_secbuild fills one from a short list of
 * accounts and the rights each is allowed. Accounts are held by value
 * (kiv_sid). Nothing here is shared between processes.
 */
#pragma once
#include <windows.h>
#include <cstdint>

/* An account's SID held by value. */
struct kiv_sid {
    alignas(4) unsigned char b[SECURITY_MAX_SID_SIZE];
};

/* The well-known accounts the lists name. */
enum kiv_sidwell : int {
    KIV_SID_AUTHUSERS, /* S-1-5-11: every signed-in account */
    KIV_SID_SYSTEM,    /* S-1-5-18 */
    KIV_SID_ADMINS,    /* S-1-5-32-544 */
};

/* One entry of a list: an account and the rights it is allowed (or, with
 * deny, refused: a refusal stops only rights no earlier entry allowed). */
struct kiv_secent {
    const kiv_sid *sid;
    DWORD rights;
    bool deny = false;
};

enum : unsigned { KIV_SEC_MAXENT = 8 }; /* entries one list can hold */

/* A descriptor with everything it points to inside it. sa points at sd,
 * sd at acl and (when given) owner; copy it only with kiv_base_secbuild. */
struct kiv_secdesc {
    alignas(8) SECURITY_ATTRIBUTES sa;
    alignas(8) SECURITY_DESCRIPTOR sd;
    alignas(8) unsigned char acl[8 + KIV_SEC_MAXENT * (8 + SECURITY_MAX_SID_SIZE)];
    kiv_sid owner;
};

/* Rights of an object's makers: everything an object type defines plus
 * delete, read-control and synchronize; never WRITE_DAC or WRITE_OWNER, so
 * that nobody can take an object from the others by rewriting its list
 * (the one exception: kiv_base_secmode's setter rights, which give
 * WRITE_DAC to the accounts that may change the object's owner and mode
 * anyway). */
constexpr DWORD KIV_SEC_ALLRIGHTS = DELETE | READ_CONTROL | SYNCHRONIZE | SPECIFIC_RIGHTS_ALL;

/* Results of kiv_base_secbuild besides 0. */
enum : int {
    KIV_SECBUILD_DESCRIPTOR = 1, /* InitializeSecurityDescriptor failed */
    KIV_SECBUILD_LIST = 2,       /* the list or the owner could not be set */
};

/* A well-known account into *out: 0, or -1 with *failed naming the call
 * (GetLastError kept). */
int kiv_base_sidwell(int which, kiv_sid *out, const char **failed);
/* The account of token (the calling process's when null): 0 or -1 with
 * *failed naming the call. */
int kiv_base_sidtoken(HANDLE token, kiv_sid *out, const char **failed);
bool kiv_base_sideq(const kiv_sid *a, const kiv_sid *b);
/* Whether a holds a valid SID. */
bool kiv_base_sidvalid(const kiv_sid *a);

/* Builds d: its list allows each of the n entries (n <= KIV_SEC_MAXENT; an
 * entry whose account equals an earlier one's adds its rights there), the
 * owner is owner (null: the maker's default). 0, or a KIV_SECBUILD_ code
 * with *failed naming the call (GetLastError kept). */
int kiv_base_secbuild(kiv_secdesc *d, const kiv_sid *owner, const kiv_secent *ents, unsigned n,
                      const char **failed);

/* What read and what write permission mean on one kind of kernel object
 * (for a queue's mapping, which a reader writes too, both are the same). */
struct kiv_secmodemap {
    DWORD read, write;
};
/* Builds d for an IPC object of UNIX owner and mode (low 9 bits): the
 * owner and the creator, the server's account, SYSTEM and Administrators
 * get all (uid 0 and IPC_SET, IPC_RMID need it); the group the rights of
 * the group bits; every other account those of the other bits - and a
 * group member is refused what the other bits give beyond the group bits,
 * as UNIX takes the group's triple for it. The owner's bits are the
 * library's to check: an owner always opens its object. 0 or a
 * KIV_SECBUILD_ code. */
int kiv_base_secmode(kiv_secdesc *d, const kiv_sid *owner, const kiv_sid *creator, const kiv_sid *group,
                     const kiv_sid *server, uint32_t mode, kiv_secmodemap m, const char **failed,
                     DWORD setter = 0);
/* (setter: rights the owner, the creator, SYSTEM and Administrators get
 * besides all - WRITE_DAC for the objects whose lists IPC_SET rewrites, so
 * that the accounts IPC_SET admits, and only they and the objects' maker,
 * may rewrite them.) */

/* The SID of the account with relative id rid in the domain of like (like
 * with its last sub-authority replaced); false when like has none. */
bool kiv_base_sidrid(const kiv_sid *like, uint32_t rid, kiv_sid *out);
/* The last sub-authority of a (its relative id); 0 for an invalid SID. */
uint32_t kiv_base_sidridof(const kiv_sid *a);
/* The primary group of token (the calling process's when null): 0 or -1
 * with *failed naming the call. */
int kiv_base_sidgroup(HANDLE token, kiv_sid *out, const char **failed);
/* Replaces the list of the object h (opened with WRITE_DAC) by acl (a
 * kiv_secdesc's, or one read back): 0, or -1 with GetLastError set. */
int kiv_base_seclistput(HANDLE h, const ACL *acl);

/* The owner of an object by handle (opened with READ_CONTROL): 0, or -1
 * with GetLastError set. */
int kiv_base_secowner(HANDLE h, kiv_sid *out);
/* Whether the object h (opened with READ_CONTROL) carries exactly the list
 * of d: 1 yes, 0 another list (another maker), -1 unreadable (GetLastError
 * set). */
int kiv_base_seclistsame(HANDLE h, const kiv_secdesc *d);
/* Whether acl has the shape of a list the library gives its objects (any
 * process's): the shared list, or one or two accounts with all the rights,
 * SYSTEM and Administrators with all, and every account with read-control
 * only, also the wake right, or also synchronize. */
bool kiv_base_seclistours(const ACL *acl);

/* Kinds of kernel object, for kiv_base_sectaken. */
enum kiv_objkind : int { KIV_KIND_EVENT, KIV_KIND_SEMAPHORE, KIV_KIND_MAPPING, KIV_KIND_MUTEX };
/* What holds a library name that the caller could not make its object
 * under, as text for a message: err is the error of the failed create (or
 * ERROR_ALREADY_EXISTS for an object found with another list; found is then
 * its handle). "an object of another type", "an object that refuses this
 * process (owner NAME)", "an object with an access list the library does
 * not give (owner NAME)". */
void kiv_base_sectaken(const char *name, int kind, HANDLE found, DWORD err, char *buf, size_t n);

/* After a create of an object of kind under name with the list d (null:
 * only a failed create is judged), h its result and err the create's
 * GetLastError: whether the name was taken by an object the library did
 * not make - a failed create refused (another type, or a list that refuses
 * this process), or an existing object found with another list. A taken
 * name is reported (9920, naming the object and its owner) and *h closed
 * and nulled. */
bool kiv_base_objtaken(HANDLE *h, DWORD err, const char *name, int kind, const kiv_secdesc *d);

/* The account's name ("DOMAIN\\user") or, when it has none, its SID text,
 * into buf of size n. */
void kiv_base_sidtext(const kiv_sid *sid, char *buf, size_t n);
