/*
 * Message-queue tests: what the cases and their child roles share.
 *
 * Every case runs against its own real emulation server, started with the
 * settings the case names and a trace path in a fresh folder; the test
 * process attaches to it and child roles attach to the same server. A queue
 * is inspected through its raw header offsets, read under the queue's own
 * mutex, and checked for consistency as a whole (every entry on exactly one
 * list, the segments covered exactly once, the counters matching the
 * lists), so a slip in the library's layout or bookkeeping shows up here.
 *
 * Child roles take "name=value" arguments. A child may be held at a gate:
 * its first blocking wait (after it has listed itself on the queue) waits
 * for a named event before the real wait runs, so that the parent can
 * prepare a wake-up, a signal or both before the child looks at them.
 */
#pragma once
#include <windows.h>
#include <gtest/gtest.h>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "capture.h"
#include "ipcfixture.h"
#include "kivtest.h"
#include "kivwinntlib.h"
#include "server_fixture.h"

namespace msgtest {

/* Child roles report a failed check through their exit code and output. */
#define CHILD_CHECK KIV_FIX_CHECK
#define CHILD_CHECK_EQ KIV_FIX_CHECK_EQ

/* ---- the server and this process --------------------------------------- */

/* Server settings as "--set name=value" arguments. */
using settings = std::vector<std::pair<std::string, unsigned>>;

/* A case's server (settings given by the fixture) with this process
 * attached. Children of a case inherit the parent's process id as a name
 * tag for gates and boards. */
class Msg : public ::testing::Test {
protected:
    virtual settings server_settings() { return {}; }
    void SetUp() override;
    void TearDown() override;
    kivtest::server srv;
};

/* The settings most cases use: S = 10 segments of Z = 16 bytes (msgmax
 * 144), 8 headers, 8 waiters, 16 extents; and the same with one changed. */
settings small_queue();
settings small_queue_with(const std::string &name, unsigned value);

/* The name tag of this test program's run: the parent's process id. */
std::string tag();

/* ---- trace --------------------------------------------------------------- */

/* This process's trace lines (prefix cut off) and how many there are. */
std::vector<std::string> trace_lines(DWORD pid = GetCurrentProcessId());
size_t trace_mark();
/* The lines written since mark. */
std::vector<std::string> trace_since(size_t mark);
/* The details code of the last reply line of op ("msgsnd") since mark; -1
 * when there is none. */
int last_details(size_t mark, const std::string &op);

/* ---- queue inspection ---------------------------------------------------- */

struct waiter_view {
    uint32_t index, flags, pid, tid, kind, size;
    int32_t type;
};
struct message_view {
    uint32_t index, claim_pid, claim_tid, length, segs;
    int32_t type;
};
struct queue_view {
    bool ok = false;          /* the header could be opened, mapped and locked */
    std::string problem;      /* empty when the queue is consistent */
    uint32_t flags = 0;
    uint32_t qnum = 0, cbytes = 0, qbytes = 0;
    uint32_t t = 0, w = 0, e = 0;
    std::vector<message_view> messages;
    std::vector<waiter_view> receivers, senders;
    uint32_t free_hdrs = 0, free_waiters = 0, first_free_waiter = 0, spares = 0;
    std::vector<std::pair<uint32_t, uint32_t>> free_exts; /* (first, count) in list order */
    uint32_t seg_used = 0, seg_resv = 0, msg_resv = 0;
};
/* Reads queue id under its mutex. S and Z come from the area's header. */
queue_view look(int id);

/* Polls look(id) until pred holds (bounded); the last view in *last. */
bool wait_for(int id, const std::function<bool(const queue_view &)> &pred, queue_view *last = nullptr,
              DWORD ms = 20000);
/* Waits until the receiver (or sender) list holds n entries none of them
 * woken. */
bool wait_listed(int id, bool receivers, size_t n, DWORD ms = 20000);

/* ---- operations in the test process ------------------------------------- */

/* A message buffer: the type word, then the text. */
std::vector<uint8_t> message(int32_t type, const std::string &text);
int send_text(int id, int32_t type, const std::string &text, int flag = 0, int *err = nullptr);
/* Sends size bytes, each the low byte of fill + its position. */
int send_sized(int id, int32_t type, uint32_t size, int flag = 0, int *err = nullptr, uint8_t fill = 0);
struct received {
    int rc = 0, err = 0;
    int32_t type = 0;
    std::string text;
};
received receive(int id, int msgtyp, int size = 256, int flag = 0);
/* A new private queue; fails the case when none can be made. */
int new_queue();
/* A signal to a process of this server (kiv_emu_kill). */
int send_signal(DWORD pid, int signo = KIV_SIGUSR1);

/* ---- child roles --------------------------------------------------------- */

struct outcome;

/* A case with one private queue of the small settings, made before the
 * case and removed after it (unless the case removed it and cleared id). */
class OneQueue : public Msg {
protected:
    settings server_settings() override { return small_queue(); }
    void SetUp() override;
    void TearDown() override;
    std::string sid() const { return std::to_string(id); }
    /* The queue is consistent now; its view. */
    queue_view consistent(const char *when);
    /* Waits for a child's end (bounded) and returns what it reported. */
    outcome finish(kivtest::child &c, const char *who = "child", std::string *out = nullptr);
    int id = 0;
};


/* "name=value" arguments of a child. */
std::map<std::string, std::string> args_of(int argc, char **argv);
/* A running child role with its arguments; started with kivtest::start_child. */
kivtest::child start(const std::string &role, const std::map<std::string, std::string> &args);

/* The line "RESULT rc=.. err=.. type=.. text=.." a receiving or sending
 * child prints, parsed. */
struct outcome {
    bool found = false;
    int rc = 0, err = 0, type = 0, sigs = 0;
    std::string text;
};
outcome outcome_of(const std::string &output);

/* Gates: named events between the parent and a child ("-open" auto-reset,
 * set by the parent; "-at" manual-reset, set by the child). */
std::string gate_name(const std::string &gate);
std::string gate_name_of(const std::string &tag, const std::string &gate);
/* Opens the gate for the child held at it. */
void open_gate(const std::string &gate);
/* Waits until the child arrived at the gate (it is listed and about to
 * wait). */
bool at_gate(const std::string &gate, DWORD ms = 20000);

} // namespace msgtest
