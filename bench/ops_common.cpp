/*
 * Helpers of the library's cases: child words, tags, the watchdog and the
 * library's attach in a child. See ops.h.
 */
#include <windows.h>

#include <algorithm>
#include <cstdlib>

#include "kivwinntlib.h"
#include "ops.h"

namespace kivbench {

bool child_words::attach(const std::string &tag, bool create)
{
    // Only the base tag goes into the name, so a parent and child holding "k:7:8:64" both reach
    // "Local\kivbench-k-words".
    std::string name = "Local\\kivbench-" + tag_base(tag) + "-words";
    map_ = create ? CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str())
                  : OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name.c_str());
    if (!map_)
        return false;
    w = static_cast<volatile LONG *>(MapViewOfFile(map_, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    if (!w) {
        close();
        return false;
    }
    return true;
}

// Also runs on a half-made attach and again from the destructor; nulling both members makes a
// repeat harmless.
void child_words::close()
{
    if (w)
        UnmapViewOfFile(const_cast<LONG *>(w));
    if (map_)
        CloseHandle(map_);
    w = nullptr;
    map_ = nullptr;
}

std::string tag_with(const std::string &tag, std::initializer_list<int> nums)
{
    std::string s = tag;
    for (int n : nums)
        s += ":" + std::to_string(n);
    return s;
}

std::vector<int> tag_numbers(const std::string &tag)
{
    std::vector<int> v;
    // Each colon starts a number: "k:7:8:64" gives 7, 8, 64, and a tag without a colon gives an
    // empty vector.
    for (size_t p = tag.find(':'); p != std::string::npos; p = tag.find(':', p + 1))
        v.push_back(std::atoi(tag.c_str() + p + 1));
    return v;
}

std::string tag_base(const std::string &tag) { return tag.substr(0, tag.find(':')); }

watchdog::watchdog(HANDLE child, std::function<void()> fire, DWORD limit_ms)
    : child_(child), fire_(std::move(fire)), limit_(limit_ms)
{
    done_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (done_)
        thread_ = CreateThread(nullptr, 0, main, this, 0, nullptr);
}

DWORD WINAPI watchdog::main(void *self)
{
    auto *d = static_cast<watchdog *>(self);
    DWORD t0 = GetTickCount();
    HANDLE hs[2] = {d->done_, d->child_};
    // When both handles are signalled the lower index wins, so a disarm beats the child's end. A
    // null child leaves only the event and the limit.
    DWORD r = WaitForMultipleObjects(d->child_ ? 2 : 1, hs, FALSE, d->limit_);
    if (r == WAIT_OBJECT_0 + 1) {
        // Preset to failure, so an exit code that cannot be read still fires.
        DWORD code = 1;
        GetExitCodeProcess(d->child_, &code);
        if (code == 0) {
            // The clean exit uses up part of the limit: 45000 ms spent of 120000 leaves 75000.
            // Unsigned subtraction survives a tick count wrap.
            DWORD spent = GetTickCount() - t0;
            r = WaitForSingleObject(d->done_, spent < d->limit_ ? d->limit_ - spent : 0);
        }
    }
    if (r != WAIT_OBJECT_0) {
        InterlockedExchange(&d->fired_, 1);
        d->fire_();
    }
    return 0;
}

void watchdog::disarm()
{
    if (thread_) {
        SetEvent(done_);
        // Joining first means fire_ has finished or will not run once this returns, so callers can
        // then remove the same objects. Calling disarm from fire_ would deadlock.
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        thread_ = nullptr;
    }
    if (done_)
        CloseHandle(done_);
    done_ = nullptr;
}

bool child_run::start(const std::string &role, const std::string &tag, int rounds)
{
    if (!words.create(tag))
        return false;
    // Set before the child exists, so one that ends without reporting does not read as success.
    words.w[0] = -1;
    proc = start_self(role, tag, rounds);
    return proc != nullptr;
}

bool child_run::finish()
{
    if (!proc)
        return false;
    bool ok = finish_child(proc);
    proc = nullptr;
    return ok;
}

double median_of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    // An even count takes the upper middle: 1, 2, 3, 4 gives 3.
    return v.empty() ? -1 : v[v.size() / 2];
}

bool child_attach() { return lib_load(); }

void child_detach() { lib_unload(); }

} // namespace kivbench
