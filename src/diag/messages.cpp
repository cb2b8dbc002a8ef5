/*
 * Numbered messages to the Windows event log and the console.
 *
 * What callers see: kiv_emu_erroutput(number, arguments...) and its relatives
 * never fail and never block. The message's catalogue record (generated from
 * catalogue.txt) gives its event id, where it goes (output mode: bit 0 the
 * console, bit 2 the event log) and the printf format that turns the
 * arguments into insertion strings, each ending at a "!". The event log gets
 * the id with the strings "KIV", the severity word and the insertion strings;
 * the console gets the text that kivwinntmsg.dll holds for the id, formatted
 * with the same strings, on stdout for informational messages and on stderr
 * for the rest.
 *
 * How it works: set-up registers the event source, reads the installation
 * directory from the registry and maps DIR\bin\kivwinntmsg.dll as a data
 * file (its entry point never runs); without that value or that file, the
 * kivwinntmsg.dll beside this module instead. A process sets up with its
 * first report (or an explicit kiv_emu_errinit), not at attach: most
 * processes never report anything, and the registry read and the mapping
 * cost every process start a dozen kernel calls. Once per teardown: a
 * set-up that failed is not tried again by every later report. A destination that is
 * missing hands the message to the other one; with neither, or with an
 * unknown number, or when
 * the texts cannot be read, this layer's own fallback record (the id of
 * message 9915) and a fixed standard-error line name the message that was
 * lost. Every buffer is on the stack and bounded: the formatted arguments are
 * cut at 2048 characters and into at most 15 pieces, a format with fewer "!"
 * than its count yields empty pieces, and the texts are cut at 1024.
 *
 * Locking: the output state is written by set-up and teardown: the first
 * report's set-up runs under kiv_diag_setup_lock, so reports that race to
 * it wait for the one that makes it; explicit set-up and teardown run while
 * no report is in progress (attach and detach, and kiv_emu_errvalput_ex,
 * whose callers keep it apart from other reports); kiv_emu_msgmodeset
 * writes one aligned word. A report otherwise only reads it.
 */
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "diag/diag.h"
#include "diag/internal.h"
#include "base/consts.h"
#include "base/syscall.h"
#include "kivwinntlib.h"

const kiv_msgrec kiv_diag_msgcat[] = {
#include "kiv_msgcat.inc"
    {0, 0, 0, 0, nullptr},
};

kiv_msgstate kiv_diag_msgstate;

static const char kiv_diag_product[] = "KIV";
static const char kiv_diag_regkey[] = KIV_REG_KEY;
static const char kiv_diag_regvalue[] = KIV_REG_VALUE;
static const char kiv_diag_sourcename[] = KIV_EVENT_SOURCE;
static const char kiv_diag_libname[] = KIV_MSGLIB_PATH;

enum : DWORD {
    KIV_MSG_FMFLAGS = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_MAX_WIDTH_MASK,
    KIV_MSG_LANGUAGE = 0x0800, /* the system default language */
    KIV_MSG_FALLBACKID = (2u << 30) | 0x20000000u | 0x00010000u | KIV_MSG_FALLBACK,
};
static_assert(KIV_MSG_FMFLAGS == 0x28FF);
static_assert(KIV_MSG_FALLBACKID == 0xA00126BB);

/* What the fallback writes. */
enum : unsigned {
    KIV_FB_RECORD = 1,
    KIV_FB_LINE = 2,
};

/* Severity class: the id of its word in the message library and its event type. */
struct kiv_msgclass {
    DWORD wordid;
    WORD evtype;
};

static const kiv_msgclass *kiv_diag_class(int type)
{
    static const kiv_msgclass classes[] = {
        {0x60020001, EVENTLOG_INFORMATION_TYPE},
        {0xA0020002, EVENTLOG_WARNING_TYPE},
        {0xE0020003, EVENTLOG_ERROR_TYPE},
    };
    return type == 1 ? &classes[0] : type == 2 ? &classes[1] : &classes[2];
}

const kiv_msgrec *kiv_diag_msgfind(int msgno)
{
    const kiv_msgrec *r = kiv_diag_msgcat;
    while (r->msgno != 0 && r->msgno != msgno)
        r++;
    return r;
}

/* ---- set-up and teardown ------------------------------------------------ */

/* Reads the installation directory into dir (KIV_MSG_DIRMAX bytes). The value
 * may have grown since its size was asked, and need not end in a NUL: the
 * read gets one byte less than the buffer and the terminator is put here. */
static int kiv_diag_readdir(HKEY key, char *dir)
{
    DWORD type, size = 0;
    if (kiv_sys.RegQueryValueExA(key, kiv_diag_regvalue, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        return -1;
    if (size > KIV_MSG_DIRMAX - 1) /* size + 1 > 256, without wrapping at 0xffffffff */
        return -1;
    size = KIV_MSG_DIRMAX - 1;
    if (kiv_sys.RegQueryValueExA(key, kiv_diag_regvalue, nullptr, &type, reinterpret_cast<BYTE *>(dir), &size) !=
        ERROR_SUCCESS)
        return -1;
    if (size > KIV_MSG_DIRMAX - 1)
        return -1;
    dir[size] = '\0';
    return 0;
}

/* Turns the directory into the library's path in place: DIR, a "\" unless
 * DIR is empty or ends in one, "bin\kivwinntmsg.dll". A directory too long
 * for that within the buffer refuses the set-up rather than cut the path. */
static int kiv_diag_libpath(char *dir)
{
    size_t n = strlen(dir);
    bool sep = n != 0 && dir[n - 1] != '\\';
    if (n + sep + sizeof kiv_diag_libname > KIV_MSG_DIRMAX)
        return -1;
    if (sep)
        dir[n++] = '\\';
    memcpy(dir + n, kiv_diag_libname, sizeof kiv_diag_libname);
    return 0;
}

/* The message library's path in the registry's installation directory
 * into path (KIV_MSG_DIRMAX bytes); -1 when there is no usable value. */
static int kiv_msg_regpath(char *path)
{
    HKEY key;
    if (kiv_sys.RegOpenKeyExA(HKEY_LOCAL_MACHINE, kiv_diag_regkey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return -1;
    int rc = kiv_diag_readdir(key, path); /* the value's registry type is not checked */
    kiv_sys.RegCloseKey(key);
    return rc == 0 ? kiv_diag_libpath(path) : -1;
}

/* The message library is mapped as a data file: only its message table is
 * read, and a process of either width can map a library of either width
 * that way (an installation carries one message library for both). */
static const DWORD kiv_msg_loadflags = LOAD_LIBRARY_AS_DATAFILE;

/* Where the message library lies when no installation names it: beside the
 * module this code is part of (the DLL in an installation's bin\, or the
 * server or kivemuctl beside it). Null when it does not load there. */
static HMODULE kiv_msg_ownlib(void)
{
    static const char file[] = "kivwinntmsg.dll";
    HMODULE self = nullptr;
    char path[MAX_PATH];
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&kiv_msg_ownlib), &self))
        return nullptr;
    DWORD n = GetModuleFileNameA(self, path, sizeof path);
    if (n == 0 || n >= sizeof path)
        return nullptr;
    char *slash = strrchr(path, '\\');
    if (!slash)
        return nullptr;
    size_t dir = (size_t)(slash + 1 - path);
    if (dir + sizeof file > sizeof path)
        return nullptr;
    memcpy(path + dir, file, sizeof file);
    return kiv_sys.LoadLibraryExA(path, nullptr, kiv_msg_loadflags);
}

static int kiv_diag_setup(void)
{
    kiv_msgstate *st = &kiv_diag_msgstate;
    char path[KIV_MSG_DIRMAX];

    if (st->language == 0)
        st->language = KIV_MSG_LANGUAGE;

    /* The event log needs no installation directory: the source is
     * registered whether or not the registry names one. */
    if (!(st->flags & KIV_MS_SOURCE)) {
        HANDLE source = kiv_sys.RegisterEventSourceA(nullptr, kiv_diag_sourcename);
        if (!source)
            return -1;
        st->source = source;
        st->flags |= KIV_MS_SOURCE;
    }
    if (st->flags & KIV_MS_LIBRARY)
        return 0;

    /* From here a failure keeps the event source: the event log still works.
     * The installation's library first; without one (no KivPath value, or
     * none there), the one beside this module, so that a program run from
     * an unregistered installation or the build still prints real texts. */
    HMODULE library = nullptr;
    if (kiv_msg_regpath(path) == 0)
        library = kiv_sys.LoadLibraryExA(path, nullptr, kiv_msg_loadflags);
    if (!library)
        library = kiv_msg_ownlib();
    if (!library)
        return -1;
    st->library = library;
    st->flags |= KIV_MS_LIBRARY;
    return 0;
}

/* Marked tried only once done: a report that finds the mark finds the
 * state complete. */
int kiv_emu_errinit(void)
{
    int rc = kiv_diag_setup();
    InterlockedExchange(&kiv_diag_msgstate.tried, 1);
    return rc;
}

/* Releases what the bits of keep do not name, in the reverse order of
 * set-up. */
static void kiv_msg_release(uint32_t keep)
{
    kiv_msgstate *st = &kiv_diag_msgstate;
    if (!(keep & KIV_MS_LIBRARY)) {
        if (st->flags & KIV_MS_LIBRARY)
            kiv_sys.FreeLibrary(st->library);
        st->flags &= ~KIV_MS_LIBRARY;
        st->library = nullptr;
    }
    if (!(keep & KIV_MS_SOURCE)) {
        if (st->flags & KIV_MS_SOURCE && !kiv_sys.DeregisterEventSource(st->source)) {
            DWORD e = GetLastError(); /* nothing to do about it at teardown */
            (void)e;
        }
        st->flags &= ~KIV_MS_SOURCE;
        st->source = nullptr;
    }
}

void kiv_emu_errterm(void)
{
    kiv_msg_release(0);
    InterlockedExchange(&kiv_diag_msgstate.tried, 0);
}

static SRWLOCK kiv_diag_setup_lock = SRWLOCK_INIT;

/* A report's set-up: the first since the last teardown sets up, once. */
static void kiv_diag_ready(void)
{
    kiv_msgstate *st = &kiv_diag_msgstate;
    if (st->tried)
        return;
    AcquireSRWLockExclusive(&kiv_diag_setup_lock);
    if (!st->tried)
        kiv_emu_errinit();
    ReleaseSRWLockExclusive(&kiv_diag_setup_lock);
}

/* ---- output ------------------------------------------------------------- */

/* This layer's own report that message msgno was lost: the record with the
 * id of 9915 (it fails when no event source is registered) and/or the fixed
 * standard-error line. */
static void kiv_diag_fallback(int msgno, const char *reason, int code, unsigned what)
{
    if (what & KIV_FB_RECORD) {
        char number[16], codetext[16];
        snprintf(number, sizeof number, "%d", msgno);
        snprintf(codetext, sizeof codetext, "%d", code);
        const char *strings[4] = {kiv_diag_product, number, reason, codetext};
        kiv_sys.ReportEventA(kiv_diag_msgstate.source, EVENTLOG_ERROR_TYPE, 0, KIV_MSG_FALLBACKID, nullptr, 4, 0,
                             strings, nullptr);
    }
    if (what & KIV_FB_LINE)
        fprintf(stderr,
                "%s: Error: kiv9915: Error occured in message (Message Number:kiv%d) output operation.(%s,%d)\n",
                kiv_diag_product, msgno, reason, code);
}

/* Formats the arguments into buf (KIV_MSG_ARGMAX) and cuts it into the
 * record's count of pieces at each "!". Output beyond the buffer is cut off;
 * pieces that the text runs out before are empty; every slot up to
 * KIV_MSG_PIECEMAX points at a string. Returns the number of pieces. */
static int kiv_diag_cut(const kiv_msgrec *rec, va_list args, char *buf, const char **pieces)
{
    int count = rec->argc < 0 ? 0 : rec->argc > KIV_MSG_PIECEMAX ? KIV_MSG_PIECEMAX : rec->argc;
    buf[0] = '\0';
    if (rec->format && vsnprintf(buf, KIV_MSG_ARGMAX, rec->format, args) < 0)
        buf[0] = '\0';
    char *p = buf;
    for (int i = 0; i < count; i++) {
        pieces[i] = p;
        char *bang = strchr(p, '!');
        if (bang) {
            *bang = '\0';
            p = bang + 1;
        } else {
            p += strlen(p);
        }
    }
    for (int i = count; i < KIV_MSG_PIECEMAX; i++)
        pieces[i] = "";
    return count;
}

/* The one report path. ex: kiv_emu_errvalput_ex's variant (text wanted,
 * console through the Win32 standard handles). */
static void kiv_diag_put(char *text, bool ex, int msgno, const void *data, int datasize, int type, int mode,
                        va_list args)
{
    kiv_diag_ready();
    const kiv_msgstate *st = &kiv_diag_msgstate;
    const kiv_msgrec *rec = kiv_diag_msgfind(msgno);
    if (rec->eventid == 0) {
        kiv_diag_fallback(msgno, "No ID", 0, KIV_FB_RECORD | KIV_FB_LINE);
        return;
    }
    int effective = st->mode ? st->mode : rec->mode;
    if (type == 0)
        type = (int)(rec->eventid >> 30);
    const kiv_msgclass *cls = kiv_diag_class(type);

    /* The event-log request follows the catalogue (or the override) only; the
     * caller's mode takes part in the console decision alone. */
    uint32_t have = st->flags;
    bool evlog = false, console = false, fallback = false;
    if (effective & 4) {
        if (have & KIV_MS_SOURCE)
            evlog = true;
        else if (have & KIV_MS_LIBRARY)
            console = true;
        else
            fallback = true;
    }
    if ((mode ? mode : effective) & 1) {
        if (have & KIV_MS_LIBRARY)
            console = true;
        else if (have & KIV_MS_SOURCE)
            evlog = true;
        else
            fallback = true;
    }

    /* Without a library there is no module handle and Windows looks in the
     * program itself, which normally has no such message. */
    HMODULE library = (have & KIV_MS_LIBRARY) ? st->library : nullptr;
    char word[16];
    if (!kiv_sys.FormatMessageA(KIV_MSG_FMFLAGS, library, cls->wordid, st->language, word, sizeof word, nullptr)) {
        DWORD e = GetLastError();
        kiv_diag_fallback(msgno, "FormatMessage", (int)e,
                         evlog ? KIV_FB_RECORD : console ? KIV_FB_LINE : KIV_FB_RECORD | KIV_FB_LINE);
        return;
    }
    word[sizeof word - 1] = '\0';
    size_t wlen = strlen(word);
    if (wlen && word[wlen - 1] == ' ')
        word[wlen - 1] = '\0';

    char argtext[KIV_MSG_ARGMAX];
    const char *strings[2 + KIV_MSG_PIECEMAX];
    strings[0] = kiv_diag_product;
    strings[1] = word;
    int nstrings = 2 + kiv_diag_cut(rec, args, argtext, strings + 2);
    /* FormatMessageA reads an argument array through its va_list parameter. */
    va_list *inserts = reinterpret_cast<va_list *>(const_cast<char **>(strings));

    if (ex && text)
        kiv_sys.FormatMessageA(KIV_MSG_FMFLAGS, library, rec->eventid, st->language, text, KIV_MSG_TEXTMAX,
                               inserts);

    if (evlog) {
        /* A negative size or a missing buffer attaches nothing rather than
         * have the event log read from nowhere. */
        DWORD size = (data && datasize > 0) ? (DWORD)datasize : 0;
        kiv_sys.ReportEventA(st->source, cls->evtype, 0, rec->eventid, nullptr, (WORD)nstrings, size, strings,
                             size ? const_cast<void *>(data) : nullptr);
    }

    if (console) {
        char line[KIV_MSG_TEXTMAX + 1];
        if (!kiv_sys.FormatMessageA(KIV_MSG_FMFLAGS, library, rec->eventid, st->language, line, KIV_MSG_TEXTMAX,
                                    inserts)) {
            DWORD e = GetLastError();
            kiv_diag_fallback(msgno, "FormatMessage", (int)e, KIV_FB_LINE);
            return;
        }
        line[KIV_MSG_TEXTMAX - 1] = '\0';
        if (ex) {
            size_t n = strlen(line);
            line[n++] = '\n';
            HANDLE out = kiv_sys.GetStdHandle(type == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
            DWORD written;
            kiv_sys.WriteFile(out, line, (DWORD)n, &written, nullptr);
            kiv_sys.FlushFileBuffers(out);
        } else {
            fprintf(type == 1 ? stdout : stderr, "%s\n", line);
        }
    }

    if (fallback)
        kiv_diag_fallback(msgno, "Invalid argument", 0, KIV_FB_RECORD | KIV_FB_LINE);
}

/* ---- exports ------------------------------------------------------------ */

extern "C" int kiv_emu_errvalput(int msgno, const void *data, int datasize, int type, int mode, va_list args)
{
    kiv_diag_put(nullptr, false, msgno, data, datasize, type, mode, args);
    return 0;
}

extern "C" int kiv_emu_erroutput(int msgno, ...)
{
    va_list args;
    va_start(args, msgno);
    kiv_emu_errvalput(msgno, nullptr, 0, 0, 0, args);
    va_end(args);
    return 0;
}

extern "C" int kiv_emu_errdump(int msgno, const void *data, int datasize, ...)
{
    va_list args;
    va_start(args, datasize);
    kiv_emu_errvalput(msgno, data, datasize, 0, 0, args);
    va_end(args);
    return 0;
}

/* Self-contained: it sets up what is missing before and takes down after
 * only what it set up itself, so that the output the attach sequence set up
 * goes on working for the process's later messages. text, when given,
 * always holds a string afterwards: the message text, or empty when none
 * was made (set-up failed, unknown number, no severity word). */
extern "C" int kiv_emu_errvalput_ex(char *text, int msgno, const void *data, int datasize, int type, int mode,
                                    va_list args)
{
    kiv_msgstate *st = &kiv_diag_msgstate;
    LONG tried = st->tried;
    uint32_t had = st->flags & (KIV_MS_SOURCE | KIV_MS_LIBRARY);
    if (text)
        text[0] = '\0';
    if (kiv_emu_errinit() == 0)
        kiv_diag_put(text, true, msgno, data, datasize, type, mode, args);
    kiv_msg_release(had);
    /* A process that had not set up yet still sets up with its next report. */
    if (!tried)
        InterlockedExchange(&st->tried, 0);
    return 0;
}

extern "C" int kiv_emu_msgmodeset(int mode)
{
    kiv_diag_msgstate.mode = mode;
    return 0;
}
