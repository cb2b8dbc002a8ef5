/*
 * Gives the signal tests their server environment, a log of handler calls, a view of the trace and
 * ways to install, await and discard signals. Handlers append to one list under a mutex, and the
 * tests read copies of it. For the trace, a test takes a count, makes its calls and then asks for
 * the lines after that count. The fixture cleans the signal state before and after each case, so
 * handlers, pending signals and recorded calls don't leak into the next.
 */
#include "sigtest.h"

#include <cstdlib>
#include <mutex>


namespace sigtest {

namespace {

// The pointer is never read: its initializer registers the environment before main runs, and
// googletest then owns the object.
[[maybe_unused]] ::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new ipcfix::server_env(
    [] { return std::vector<std::string>{"--set", "trace=" + trace_dir() + "\\sig"}; },
    [] { ASSERT_NE(kiv_signal_blk, nullptr); }));

// Guards hits_seen, since handlers may run on a thread other than the one that reads the list.
std::mutex hits_mu;
std::vector<hit> hits_seen;

void note(int signo)
{
    std::lock_guard<std::mutex> g(hits_mu);
    hits_seen.push_back({signo, GetCurrentThreadId()});
}

} // namespace

const row rows[7] = {
    {"SIGUSR1", 16, 31}, {"SIGCHLD", 18, 30}, {"SIGTERM", 15, 29}, {"SIGINT", 2, 28},
    {"SIGALRM", 14, 27}, {"SIGTSTP", 24, 26}, {"SIGHUP", 1, 25},
};

// bit_of(14) gives 1u << 27, 0x08000000. No row yields 0, so 0 can stand for an unknown number.
uint32_t bit_of(int signo)
{
    for (auto &r : rows)
        if (r.signo == signo)
            return 1u << r.bit;
    return 0;
}

const std::string &trace_dir()
{
    // A static local: the folder is made on the first call and every later call returns the same
    // path.
    static std::string d = kivtest::temp_dir("sig");
    return d;
}

std::vector<std::string> trace_lines(DWORD pid)
{
    return ipcfix::trace_file_lines(ipcfix::remembered_trace_base(), pid);
}

size_t trace_count() { return trace_lines(GetCurrentProcessId()).size(); }

// mark must come from trace_count() in this same process, as both read the current process's
// trace.
std::vector<std::string> trace_since(size_t mark)
{
    return ipcfix::lines_after(trace_lines(GetCurrentProcessId()), mark);
}

// Two functions with different addresses but one log: hits() can't tell which of them ran.
void __cdecl record(int signo) { note(signo); }
void __cdecl record_b(int signo) { note(signo); }

// Returns a copy made under the lock, so callers can walk it while handlers go on recording.
std::vector<hit> hits()
{
    std::lock_guard<std::mutex> g(hits_mu);
    return hits_seen;
}

std::vector<int> hit_signals()
{
    std::vector<int> r;
    for (auto &h : hits())
        r.push_back(h.signo);
    return r;
}

void clear_hits()
{
    std::lock_guard<std::mutex> g(hits_mu);
    hits_seen.clear();
}

int handle(int signo, kiv_sighandler_t handler)
{
    int err = 0;
    // Zeroed, so every field other than the handler is 0. A null handler is how clean_state
    // removes one.
    kiv_sigaction_t act = {};
    act.sa_handler = handler;
    return kiv_emu_sigaction(&err, signo, &act, nullptr);
}

kiv_sigset_t set_of(std::initializer_list<int> signos)
{
    kiv_sigset_t s = {};
    // A number outside the table adds nothing and raises no error. {2, 14} gives 0x10000000 |
    // 0x08000000 = 0x18000000.
    for (int n : signos)
        s.words[0] |= bit_of(n);
    return s;
}

kiv_sigset_t all_seven() { return set_of({1, 2, 14, 15, 16, 18, 24}); }

int deliver_within(DWORD ms, const kiv_sigset_t *mask)
{
    HANDLE t = CreateWaitableTimerA(nullptr, TRUE, nullptr);
    if (!t)
        return -1;
    LARGE_INTEGER due;
    // A negative due time is relative, in units of 100 ns: 50 ms becomes -500000. The cast comes
    // first because a DWORD product would wrap above 429496 ms.
    due.QuadPart = -(LONGLONG)ms * 10000;
    SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE);
    int fired = -7;
    int r = kiv_emu_sig_wait(0, mask, &fired, 1, &t);
    CloseHandle(t);
    return r;
}

void drain()
{
    kiv_sigset_t none = {};
    int fired;
    // The empty mask holds back no signal. The limit of 100 rounds ends the loop even if new
    // signals keep arriving.
    for (int i = 0; i < 100 && kiv_emu_sig_wait(1, &none, &fired, 0, nullptr) == 1; i++)
        ;
}

void clean_state()
{
    // Handlers go first and the log is cleared last, so a call recorded during the cleanup is
    // dropped too. drain passes its own empty mask and so doesn't depend on the thread's mask,
    // which is zeroed after it.
    for (auto &r : rows)
        handle(r.signo, nullptr);
    drain();
    if (uint32_t *m = kiv_sig_thrmask())
        for (int k = 0; k < 4; k++)
            m[k] = 0;
    clear_hits();
}

void sig::SetUp()
{
    // If this fails, googletest skips the test body but still runs TearDown.
    ASSERT_EQ(kiv_emu_libsvrcheck(), 0);
    clean_state();
}

void sig::TearDown()
{
    kiv_sys_reset();
    kiv_emu_libsvrset(1);
    clean_state();
}

::testing::AssertionResult refused_detached(const char *name, int details, const std::function<int(int *)> &call)
{
    kivtest::report_capture cap;
    int err = 0, rc;
    size_t mark = trace_count();
    {
        // The inner block ends the detached state right after the call, before the trace is read.
        detached_scope off;
        rc = call(&err);
    }
    auto t = trace_since(mark);
    char want[128];
    snprintf(want, sizeof want, "%-12sreply    rc:-1 errno:22 details:%05d", name, details);
    size_t reports = reported(cap, 9903).size();
    // The size is tested before t[1], so a short trace is reported instead of being indexed past
    // its end.
    if (rc != -1 || err != KIV_EINVAL || reports != 1 || t.size() != 2 || t[1] != want) {
        auto f = ::testing::AssertionFailure() << name << ": rc " << rc << " errno " << err << ", " << reports
                                               << " reports of 9903; expected -1, 22, 1 and \"" << want
                                               << "\" after the request; lines:";
        for (auto &l : t)
            f << "\n  " << l;
        return f;
    }
    return ::testing::AssertionSuccess();
}

std::string event_name(DWORD parent, const char *what)
{
    return "Local\\kivtest-sig-" + std::to_string(parent) + "-" + what;
}

sync_pair::sync_pair(DWORD parent, bool create)
{
    // The creating side must come first: opening an event that doesn't exist leaves a null handle,
    // and ok() is then false.
    for (auto [h, what] : {std::pair<HANDLE *, const char *>{&ready, "ready"}, {&go, "go"}})
        *h = create ? CreateEventA(nullptr, FALSE, FALSE, event_name(parent, what).c_str())
                    : OpenEventA(EVENT_ALL_ACCESS, FALSE, event_name(parent, what).c_str());
}

sync_pair::~sync_pair()
{
    for (HANDLE h : {ready, go})
        if (h)
            CloseHandle(h);
}

void expect_child_ok(const std::string &role, const std::vector<std::string> &args, DWORD ms)
{
    auto r = kivtest::run_child(role, args, ms);
    EXPECT_EQ(r.exit_code, 0u) << role << " said:\n" << r.output;
}

::testing::AssertionResult start_ready(const std::string &role, sync_pair &sp, kivtest::child &c)
{
    if (!sp.ok())
        return ::testing::AssertionFailure() << "no events, err " << GetLastError();
    c = kivtest::start_child(role, {str(GetCurrentProcessId())});
    if (!c.started())
        return ::testing::AssertionFailure() << role << " did not start";
    // The event is auto-reset, so this wait uses up the signal. sp must be built with this
    // process's id, the one the child receives.
    if (WaitForSingleObject(sp.ready, 20000) != WAIT_OBJECT_0)
        return ::testing::AssertionFailure() << role << " never got ready:\n" << c.wait(1000).output;
    return ::testing::AssertionSuccess();
}

std::string semname(const char *signame, DWORD pid)
{
    char b[64];
    // The process id is written as eight hex digits: 4660 gives 00001234.
    std::snprintf(b, sizeof b, "Global\\KIV_%s_%08lx", signame, (unsigned long)pid);
    return b;
}

bool sem_exists(const std::string &name)
{
    HANDLE h = OpenSemaphoreA(SYNCHRONIZE, FALSE, name.c_str());
    // Closed at once, since an open handle would keep the semaphore alive and falsify later
    // checks.
    if (h)
        CloseHandle(h);
    return h != nullptr;
}

} // namespace sigtest
