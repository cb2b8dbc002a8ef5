/*
 * kivemuctl: the administration tool of the emulation.
 *
 *   kivemuctl [--lock-wait MS] status [--json]
 *   kivemuctl [--lock-wait MS] ipcs [-q] [-s] [-m] [-f] [-a] [--json]
 *   kivemuctl ipcs (-l | -u)... [-q] [-s] [-m] [-a] [--json]
 *   kivemuctl ipcrm (-q ID | -s ID | -m ID | -Q KEY | -S KEY | -M KEY)...
 *   kivemuctl end PID [--wait MS]
 *   kivemuctl kill [-SIG] PID
 *   kivemuctl [--lock-wait MS] check [--json]
 *   kivemuctl install --dir DIR
 *   kivemuctl uninstall
 *
 * Exit codes: 0 done; 1 an operation failed or check found inconsistencies;
 * 2 bad command line; 3 no emulation server runs; 130 interrupted.
 *
 * The tool attaches to the library like any client (kiv_emu_libinit at the
 * start, kiv_emu_libterm at the end: a static link gets no entry point) and
 * so appears in the client table itself while it runs.
 */
#include "kivemuctl.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace kivctl;

namespace {

void usage(FILE *f)
{
    std::fprintf(f,
                 "usage: kivemuctl [--lock-wait MS] status [--json]\n"
                 "       kivemuctl [--lock-wait MS] ipcs [-q] [-s] [-m] [-f] [-a] [--json]\n"
                 "       kivemuctl ipcs (-l | -u)... [-q] [-s] [-m] [-a] [--json]\n"
                 "       kivemuctl ipcrm (-q ID | -s ID | -m ID | -Q KEY | -S KEY | -M KEY)...\n"
                 "       kivemuctl end PID [--wait MS]\n"
                 "       kivemuctl kill [-SIG] PID\n"
                 "       kivemuctl [--lock-wait MS] check [--json]\n"
                 "       kivemuctl install --dir DIR\n"
                 "       kivemuctl uninstall\n"
                 "ipcs shows queues, sets and segments by default (-q, -s, -m), ftok paths with -f, all with -a.\n"
                 "ipcs -l shows their limits instead, -u what of them is in use (bytes, pages of 4096 bytes).\n"
                 "KEY is decimal or 0x hexadecimal (a negative decimal key is taken as its 32-bit value).\n"
                 "SIG is HUP, INT, ALRM, TERM (the default), USR1, CHLD, TSTP or KILL, with or without SIG, or its number.\n");
}

/* A decimal number, or 0x hexadecimal; within [lo, hi]. */
bool number(const char *s, int64_t lo, int64_t hi, int64_t *out)
{
    if (!s || !*s)
        return false;
    bool hex = s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    errno = 0;
    char *end = nullptr;
    long long v = hex ? (long long)std::strtoull(s + 2, &end, 16) : std::strtoll(s, &end, 10);
    if (errno || *end || (hex && !s[2]) || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

/* A signal as kill(1) takes it: a name with or without "SIG", or a number;
 * the library's seven and KILL. -1 when it is none of them. */
int signal_arg(const char *s)
{
    static const struct {
        const char *name;
        int signo;
    } names[] = {{"HUP", KIV_SIGHUP},   {"INT", KIV_SIGINT},   {"ALRM", KIV_SIGALRM}, {"TERM", KIV_SIGTERM},
                 {"USR1", KIV_SIGUSR1}, {"CHLD", KIV_SIGCHLD}, {"TSTP", KIV_SIGTSTP}, {"KILL", KIV_SIGKILL}};
    if (!std::strncmp(s, "SIG", 3))
        s += 3;
    int64_t v = -1;
    bool num = number(s, 1, 64, &v);
    for (const auto &n : names)
        if ((num && n.signo == v) || !std::strcmp(s, n.name))
            return n.signo;
    return -1;
}

int bad(const char *what, const char *arg)
{
    std::fprintf(stderr, "kivemuctl: %s \"%s\"\n", what, arg ? arg : "");
    usage(stderr);
    return KIV_CTL_USAGE;
}

int run(int argc, char **argv)
{
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; i++) {
        int64_t v;
        if (!std::strcmp(argv[i], "--lock-wait") && i + 1 < argc && number(argv[i + 1], 0, 3600000, &v)) {
            kiv_ctl_lockwait_ms = (DWORD)v;
            i++;
        } else if (!std::strcmp(argv[i], "--help")) {
            usage(stdout);
            return KIV_CTL_OK;
        } else {
            return bad("unknown option", argv[i]);
        }
    }
    if (i >= argc) {
        usage(stderr);
        return KIV_CTL_USAGE;
    }
    const char *cmd = argv[i++];
    bool json = false;

    if (!std::strcmp(cmd, "status") || !std::strcmp(cmd, "check") || !std::strcmp(cmd, "ipcs")) {
        std::string what;
        for (; i < argc; i++) {
            const char *a = argv[i];
            if (!std::strcmp(a, "--json"))
                json = true;
            else if (!std::strcmp(cmd, "ipcs") && a[0] == '-' && a[1] && std::strspn(a + 1, "qsmfalu") == std::strlen(a + 1))
                what += a + 1;
            else
                return bad("unknown argument", a);
        }
        if (!std::strcmp(cmd, "status"))
            return kiv_ctl_status(json);
        if (!std::strcmp(cmd, "check"))
            return kiv_ctl_check(json);
        bool limits = what.find('l') != std::string::npos, usage = what.find('u') != std::string::npos;
        if (limits || usage) {
            /* The limits and usage are the queues', sets' and segments'. */
            if (what.find('f') != std::string::npos)
                return bad("ftok paths have no limits or usage figures: -l and -u do not take", "-f");
            if (what.find('a') != std::string::npos)
                what += "qsm";
            bool some = what.find_first_of("qsm") != std::string::npos;
            return kiv_ctl_ipcsinfo(some ? what : "qsm", limits, usage, json);
        }
        if (what.find('a') != std::string::npos)
            what = "qsmf";
        return kiv_ctl_ipcs(what.empty() ? "qsm" : what, json);
    }
    if (!std::strcmp(cmd, "ipcrm")) {
        std::vector<kiv_ctl_rm> what;
        for (; i < argc; i++) {
            const char *a = argv[i];
            if (std::strlen(a) != 2 || a[0] != '-' || !std::strchr("qsmQSM", a[1]) || i + 1 >= argc)
                return bad("unknown or incomplete argument", a);
            bool key = a[1] >= 'A' && a[1] <= 'Z';
            int64_t v;
            /* Keys are 32-bit values however they are written. */
            if (!number(argv[i + 1], key ? INT32_MIN : 1, key ? UINT32_MAX : INT32_MAX, &v))
                return bad(key ? "not a key" : "not an identifier", argv[i + 1]);
            what.push_back({a[1], key ? (int64_t)(int32_t)(uint32_t)v : v});
            i++;
        }
        if (what.empty())
            return bad("nothing to remove", "");
        return kiv_ctl_ipcrm(what);
    }
    if (!std::strcmp(cmd, "end")) {
        int64_t pid, wait = 10000;
        if (i >= argc || !number(argv[i], 1, UINT32_MAX, &pid))
            return bad("not a process id", i < argc ? argv[i] : "");
        for (i++; i < argc; i++) {
            if (!std::strcmp(argv[i], "--wait") && i + 1 < argc && number(argv[i + 1], 0, 3600000, &wait))
                i++;
            else
                return bad("unknown argument", argv[i]);
        }
        return kiv_ctl_end((uint32_t)pid, (DWORD)wait);
    }
    if (!std::strcmp(cmd, "kill")) {
        int signo = KIV_SIGTERM;
        int64_t pid;
        if (i < argc && argv[i][0] == '-' && (signo = signal_arg(argv[i] + 1)) < 0)
            return bad("not a signal", argv[i]);
        if (i < argc && argv[i][0] == '-')
            i++;
        if (i + 1 != argc || !number(argv[i], 1, UINT32_MAX, &pid))
            return bad("not a process id", i < argc ? argv[i] : "");
        return kiv_ctl_kill((uint32_t)pid, signo);
    }
    if (!std::strcmp(cmd, "install")) {
        if (i + 2 != argc || std::strcmp(argv[i], "--dir") != 0 || !argv[i + 1][0])
            return bad("install needs --dir DIR, got", i < argc ? argv[i] : "");
        return kiv_ctl_install(argv[i + 1]);
    }
    if (!std::strcmp(cmd, "uninstall")) {
        if (i != argc)
            return bad("unknown argument", argv[i]);
        return kiv_ctl_uninstall();
    }
    if (!std::strcmp(cmd, "help")) {
        usage(stdout);
        return KIV_CTL_OK;
    }
    return bad("unknown command", cmd);
}

} // namespace

int main(int argc, char **argv)
{
    kiv_ctl_ctrlinit();
    /* Without a server the library still loads; the commands that need one
     * say so. A refused registration leaves nothing attached. */
    if (kiv_emu_libinit() != 0) {
        kiv_emu_libterm();
        std::fprintf(stderr, "kivemuctl: this process could not attach to the emulation server (its client table "
                             "may be full, or a library lock is held: see above)\n");
    }
    int rc = run(argc, argv);
    std::fflush(stdout);
    kiv_emu_libterm();
    return rc;
}
