/*
 * Shared pieces of the lock tests: a mutex table made without a server (the
 * table needs only the security block and the header's "mutexmax"), a board
 * of records in a named mapping that a parent and its children all map, a
 * thread that holds a lock until told to let go, and checks for child roles.
 */
#pragma once
#include <windows.h>
#include <gtest/gtest.h>
#include <cstdio>
#include <string>
#include <thread>

#include "capture.h"
#include "diag/diag.h"
#include "fakeserver.h"
#include "ipcfixture.h"
#include "kivtest.h"
#include "frame/frame.h"
#include "base/shared.h"
#include "base/syscall.h"
#include "kivwinntlib.h"
#include "lock/internal.h"
#include "lock/lock.h"

namespace locktest {

/* Child roles report a failed check through their exit code and output. */
#define CHILD_CHECK_EQ KIV_FIX_CHECK_EQ_ERR

/* Makes this process's security block and a mutex table of capacity slots,
 * as attach would. 0 or -1. */
int make_table(uint32_t capacity);
/* Releases both. */
void drop_table();

/* Every case in the test process gets a fresh table of 64 slots and the real
 * call table back afterwards. */
class table : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(make_table(capacity()), 0); }
    void TearDown() override
    {
        kiv_sys_reset();
        drop_table();
    }
    virtual uint32_t capacity() const { return 64; }
    static uint32_t inuse() { return kiv_lock_mtxtbl->inuse; }
    static const kiv_mtxentry *entry(int slot) { return kiv_lock_mtxtbl->slots[slot]; }
};

/* What the parent and its children share. */
struct board {
    kiv_mutex_t rec[4];
    volatile LONG counter;      /* the stress case's total */
    volatile LONG counter2;     /* its second record's, when it uses two */
    volatile LONG value;        /* a child's result for the parent */
};

/* The board of the test process parent_pid, with two named events: held
 * (a child tells it has the lock) and go (the parent tells it to go on). */
class shared_board {
public:
    shared_board(DWORD parent_pid, bool create);
    ~shared_board();
    shared_board(const shared_board &) = delete;
    shared_board &operator=(const shared_board &) = delete;
    bool ok() const { return b && held && go; }
    board *b = nullptr;
    HANDLE held = nullptr, go = nullptr;

private:
    HANDLE map_ = nullptr;
};

/* A thread of this process that takes the lock with take (0 expected),
 * sets its event, waits until let_go() (bounded) and unlocks; rc holds the
 * lock's result, unlock_rc the unlock's. */
class holder {
public:
    explicit holder(kiv_mutex_t *m, int (*take)(kiv_mutex_t *) = kiv_emu_mutex_lock);
    ~holder() { let_go(); }
    holder(const holder &) = delete;
    holder &operator=(const holder &) = delete;
    /* Waits until the lock call returned; false after ms. */
    bool wait_held(DWORD ms = 10000);
    void let_go();
    int rc = -1, unlock_rc = -1;

private:
    kiv_mutex_t *m_;
    HANDLE held_, go_;
    std::thread t_;
};

/* The result of fn(m) run on a new thread of this process. */
int on_other_thread(int (*fn)(kiv_mutex_t *), kiv_mutex_t *m);
/* Lock calls that unlock again when they got the lock, so that the thread
 * leaves nothing held; they return the lock call's result. */
int trylock_released(kiv_mutex_t *m);
int lock_released(kiv_mutex_t *m);

/* The name of the record's Windows mutex, or the one with its stamp words
 * swapped. */
std::string mutex_name(const kiv_mutex_t &m, bool swapped = false);

/* The insertion strings of the one report of msgno (strings 3 onwards), or
 * a failure naming what was reported instead. */
inline ::testing::AssertionResult reported(kivtest::report_capture &cap, unsigned msgno,
                                           const std::vector<std::string> &args)
{
    return ipcfix::reported_once(cap, msgno, args);
}

std::string me();
using ipcfix::parent_pid;

} // namespace locktest
