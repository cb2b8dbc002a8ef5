/*
 * Server settings: built-in defaults for a small installation, then a
 * settings file (--config), then single overrides (--set), in that order;
 * the last word on a name wins. Every tunable the global area carries has a
 * name here. A value is a decimal number or a 0x-prefixed hexadecimal one;
 * the trace path is text (empty: no trace). Anything unknown, out of range or
 * beyond what the layout can hold is refused with a message that names the
 * setting, and the server does not start.
 *
 * Settings file: one "name = value" per line; "#" starts a comment that runs
 * to the end of the line (so no trace path contains "#"); blank lines
 * are ignored.
 */
#include "server.h"

#include "base/consts.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

struct setdef {
    const char *name;
    uint32_t kiv_srv_settings::*field;
    uint32_t min, max, def;
    const char *what;
    const char *below = nullptr; /* why a value under min is refused, when that is not plain */
};

/* Defaults suit a small installation. The upper bounds keep every array
 * the server lays out, and each queue a client creates, well inside 32 bits
 * and the address space. */
const setdef kiv_srv_defs[] = {
    {"msgmax", &kiv_srv_settings::msgmax, 1, 16u << 20, 8192, "largest message text, bytes"},
    {"msgmnb", &kiv_srv_settings::msgmnb, 0, 0x7fffffffu, 16384, "initial maximum bytes of a new queue"},
    {"msgmni", &kiv_srv_settings::msgmni, 1, 4096, 32, "message queues"},
    {"msgssz", &kiv_srv_settings::msgssz, 1, 65536, 64, "segment size of a queue's storage, bytes"},
    {"msgseg", &kiv_srv_settings::msgseg, 2, 1u << 20, 1024, "segments per queue"},
    {"msgtql", &kiv_srv_settings::msgtql, 1, 65536, 64, "message headers per queue"},
    {"msgemuwt", &kiv_srv_settings::msgemuwt, 1, 4096, 16, "waiter entries per queue"},
    {"msgemuext", &kiv_srv_settings::msgemuext, 2, 65536, 64, "extent entries per queue"},
    {"msgwait", &kiv_srv_settings::msgwait, 1, 4096, 64, "waiting receivers, and waiting senders, per channel"},
    {"semmni", &kiv_srv_settings::semmni, 1, 4096, 32, "semaphore sets"},
    {"semmsl", &kiv_srv_settings::semmsl, 1, 65535, 32, "semaphores per set"},
    {"semvmx", &kiv_srv_settings::semvmx, 1, 65535, 32767, "largest semaphore value"},
    {"shmmni", &kiv_srv_settings::shmmni, 1, 4096, 32, "shared-memory segments"},
    {"shmseg", &kiv_srv_settings::shmseg, 1, 4096, 16, "segments one process may attach at once"},
    {"ftokmax", &kiv_srv_settings::ftokmax, 1, 65536, 64, "ftok paths"},
    /* A process holds the library's own shared locks (the three table locks,
     * the client table's, the two channels' and the ftok table's) and, inside
     * one call, the lock of the object it works on: fewer slots than that and
     * its first semget or msgsnd fails. The rest is room for its own
     * kiv_mutex_t records. */
    {"mutexmax", &kiv_srv_settings::mutexmax, 16, 65536, 128, "slots of each process's mutex table",
     "fewer slots than the library's own locks and one call's need"},
    {"period", &kiv_srv_settings::period, 1, 86400, 5, "seconds between the clients' periodic sweeps",
     "0 would make every idle client run its sweeps without pause"},
    {"clients", &kiv_srv_settings::clients, 1, 4096, 64, "client processes"},
    {"semopm", &kiv_srv_settings::semopm, 1, 1024, KIV_SEMOPM_DEFAULT, "operations in one semop (sysv = full)"},
    /* The test seam of base/account.h: never on in a real installation, where
     * it would let any client act as any uid. */
    {"idseam", &kiv_srv_settings::idseam, 0, 1, 0, "tests only: 1 lets clients present other uids (KIV_TEST_UID)"},
    /* Far above any hold of a call that works: past it, whoever holds one
     * of the library's own locks is stuck or hostile, and the waiters give
     * up with EAGAIN instead of waiting with it. */
    {"lockwait", &kiv_srv_settings::lockwait, 1, 3600, KIV_LOCKWAIT_DEFAULT,
     "seconds a call waits for one of the library's own locks"},
};

const char kiv_srv_tracename[] = "trace";

/* The System V mode, a word: its values in the order of KIV_SYSV_*. */
const char kiv_srv_sysvname[] = "sysv";
const char *const kiv_srv_sysvvalues[] = {"spec", "full"};

std::string trim(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

/* Decimal or 0x hexadecimal, nothing else: no sign, no octal, no trailing
 * text, no overflow. */
bool number(const std::string &v, uint32_t *out)
{
    bool hex = v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X');
    const char *digits = v.c_str() + (hex ? 2 : 0);
    if (!*digits)
        return false;
    for (const char *p = digits; *p; p++)
        if (hex ? !std::isxdigit((unsigned char)*p) : !std::isdigit((unsigned char)*p))
            return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long n = std::strtoull(digits, &end, hex ? 16 : 10);
    if (errno || *end || n > 0xffffffffull)
        return false;
    *out = (uint32_t)n;
    return true;
}

} // namespace

void kiv_srv_defaults(kiv_srv_settings *s)
{
    *s = {};
    for (const setdef &d : kiv_srv_defs)
        s->*d.field = d.def;
}

int kiv_srv_setone(kiv_srv_settings *s, const std::string &name, const std::string &value, std::string *why)
{
    if (name == kiv_srv_sysvname) {
        for (uint32_t i = 0; i < sizeof kiv_srv_sysvvalues / sizeof *kiv_srv_sysvvalues; i++)
            if (value == kiv_srv_sysvvalues[i]) {
                s->sysv = i;
                return 0;
            }
        *why = "setting \"sysv\": \"" + value + "\" is neither \"spec\" nor \"full\"";
        return -1;
    }
    if (name == kiv_srv_tracename) {
        if (value.size() >= sizeof s->trace) {
            *why = "setting \"trace\": the path is longer than " + std::to_string(sizeof s->trace - 1) +
                   " characters";
            return -1;
        }
        if (value.find('#') != std::string::npos) {
            *why = "setting \"trace\": the path contains \"#\", which starts a comment in a settings file";
            return -1;
        }
        std::memcpy(s->trace, value.c_str(), value.size() + 1);
        return 0;
    }
    for (const setdef &d : kiv_srv_defs) {
        if (name != d.name)
            continue;
        uint32_t n;
        if (!number(value, &n)) {
            *why = "setting \"" + name + "\": \"" + value + "\" is not a number";
            return -1;
        }
        if (n < d.min || n > d.max) {
            *why = "setting \"" + name + "\": " + value + " is out of range " + std::to_string(d.min) + ".." +
                   std::to_string(d.max);
            if (n < d.min && d.below)
                *why += std::string(": ") + d.below;
            return -1;
        }
        s->*d.field = n;
        return 0;
    }
    *why = "unknown setting \"" + name + "\"";
    return -1;
}

int kiv_srv_setpair(kiv_srv_settings *s, const std::string &pair, std::string *why)
{
    size_t eq = pair.find('=');
    if (eq == std::string::npos) {
        *why = "\"" + pair + "\": expected name=value";
        return -1;
    }
    return kiv_srv_setone(s, trim(pair.substr(0, eq)), trim(pair.substr(eq + 1)), why);
}

int kiv_srv_setfile(kiv_srv_settings *s, const char *path, std::string *why)
{
    FILE *f = std::fopen(path, "r");
    if (!f) {
        *why = std::string("settings file \"") + path + "\" cannot be read";
        return -1;
    }
    constexpr size_t kLineMax = 1022; /* characters of a line before its newline */
    int n = 0, rc = 0;
    for (int c = 0; rc == 0 && c != EOF;) {
        /* Read by characters: a line that holds a NUL byte is told apart
         * from one that is too long. */
        std::string l;
        bool nul = false;
        while ((c = std::fgetc(f)) != EOF && c != '\n') {
            nul = nul || c == 0;
            if (l.size() <= kLineMax)
                l += (char)c;
        }
        if (c == EOF && l.empty())
            break;
        n++;
        std::string where = std::string(path) + ":" + std::to_string(n) + ": ";
        if (nul) {
            *why = where + "the line holds a NUL byte";
            rc = -1;
            break;
        }
        if (l.size() > kLineMax) {
            *why = where + "line too long";
            rc = -1;
            break;
        }
        l = trim(l.substr(0, l.find('#')));
        if (l.empty())
            continue;
        size_t eq = l.find('=');
        if (eq == std::string::npos) {
            *why = where + "expected \"name = value\"";
            rc = -1;
            break;
        }
        if (kiv_srv_setone(s, trim(l.substr(0, eq)), trim(l.substr(eq + 1)), why) != 0) {
            *why = where + *why;
            rc = -1;
        }
    }
    std::fclose(f);
    return rc;
}

int kiv_srv_setcheck(const kiv_srv_settings *s, std::string *why)
{
    /* A text never takes a queue's last free segment. */
    uint64_t room = (uint64_t)(s->msgseg - 1) * s->msgssz;
    if (s->msgmax > room) {
        *why = "setting \"msgmax\": " + std::to_string(s->msgmax) + " bytes do not fit a queue's storage of " +
               "msgseg - 1 = " + std::to_string(s->msgseg - 1) + " segments of msgssz = " +
               std::to_string(s->msgssz) + " bytes";
        return -1;
    }
    if ((uint64_t)s->msgseg * s->msgssz > (256u << 20)) {
        *why = "setting \"msgseg\": msgseg x msgssz = " + std::to_string((uint64_t)s->msgseg * s->msgssz) +
               " bytes per queue is more than 268435456";
        return -1;
    }
    kiv_srv_layout l;
    return kiv_srv_plan(s, &l, why);
}

void kiv_srv_setprint(const kiv_srv_settings *s, FILE *out)
{
    for (const setdef &d : kiv_srv_defs)
        std::fprintf(out, "%-9s = %-10u # %s\n", d.name, s->*d.field, d.what);
    std::fprintf(out, "%-9s = %-10s # %s\n", kiv_srv_sysvname, kiv_srv_sysvvalues[s->sysv == KIV_SYSV_FULL],
                 "System V behaviour: spec, or full (owner and mode, multi-operation semop, ...)");
    std::fprintf(out, "%-9s = %s\n", kiv_srv_tracename, s->trace);
}
