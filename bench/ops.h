/*
 * What the library's cases share: the words a child hands back, a child's
 * arguments carried in its tag, a stopwatch, and a watchdog that unblocks
 * the measuring side when its peer dies or the case overruns.
 *
 * The requests of a case are counted from the server trace (bench.h), not
 * here: a child's words carry only its figures and its end.
 */
#pragma once
#include <windows.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "bench.h"
#include "lib.h"

namespace kivbench {

/* Four words in a named mapping: the parent creates them, the child opens
 * them and writes its figures before it ends. */
class child_words {
public:
    child_words() = default;
    child_words(const child_words &) = delete;
    child_words &operator=(const child_words &) = delete;
    ~child_words() { close(); }
    bool create(const std::string &tag) { return attach(tag, true); }
    bool open(const std::string &tag) { return attach(tag, false); }
    void close();
    volatile LONG *w = nullptr;

private:
    bool attach(const std::string &tag, bool create);
    HANDLE map_ = nullptr;
};

/* "tag:a:b:c" and back; the base tag stays the first field. */
std::string tag_with(const std::string &tag, std::initializer_list<int> nums);
std::vector<int> tag_numbers(const std::string &tag);
std::string tag_base(const std::string &tag);

class stopwatch {
public:
    void start() { QueryPerformanceCounter(&t0_); }
    double seconds() const
    {
        LARGE_INTEGER f, t1;
        QueryPerformanceFrequency(&f);
        QueryPerformanceCounter(&t1);
        return double(t1.QuadPart - t0_.QuadPart) / double(f.QuadPart);
    }

private:
    LARGE_INTEGER t0_{};
};

/* Calls fire() once when the child ends with a failure, or when the case
 * is not disarmed within the limit: fire removes the objects the measuring
 * side may be blocked on, so that its wait returns with an error instead of
 * never. A child that ends with 0 has sent everything it owes. */
class watchdog {
public:
    watchdog(HANDLE child, std::function<void()> fire, DWORD limit_ms = 120000);
    ~watchdog() { disarm(); }
    void disarm();
    bool fired() const { return fired_ != 0; }

private:
    static DWORD WINAPI main(void *self);
    HANDLE child_, done_ = nullptr, thread_ = nullptr;
    std::function<void()> fire_;
    DWORD limit_;
    volatile LONG fired_ = 0;
};

/* A child of this program in a role, its words and its bounded end. */
struct child_run {
    HANDLE proc = nullptr;
    child_words words;
    bool start(const std::string &role, const std::string &tag, int rounds);
    /* Waits (bounded) for the end; true when it ended with 0. */
    bool finish();
};

double median_of(std::vector<double> v);

/* A client's set-up and teardown for a child role that uses the library:
 * loads and unloads the DLL (lib.h); false when it did not attach to a
 * running server. */
bool child_attach();
void child_detach();

} // namespace kivbench
