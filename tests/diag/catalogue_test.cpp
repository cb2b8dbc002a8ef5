/*
 * The generated catalogue and the message library built from the same
 * records: counts, the event-id layout, known rows, and that every id the
 * library can report has a text in kivwinntmsg.dll.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>

#include "diag/internal.h"
#include "kivtest.h"

namespace {

// Each insertion piece ends in its one '!', so the number of '!' in a format is the number of
// strings it takes: "%d!%s!%d!" gives 3, an empty format 0. This holds only for formats that
// made_of_pieces accepts.
int count_bangs(const char *s)
{
    int n = 0;
    for (; *s; s++)
        n += *s == '!';
    return n;
}

/* True when fmt is a run of the four insertion pieces only. */
bool made_of_pieces(const char *fmt)
{
    // No piece is the beginning of another, so at most one matches at a given place and the order
    // of the table does not matter. An empty format passes, since a record may take no strings.
    static const char *pieces[] = {"%s!", "%d!", "%08x!", "%lu!"};
    while (*fmt) {
        bool hit = false;
        for (const char *p : pieces)
            if (strncmp(fmt, p, strlen(p)) == 0) {
                fmt += strlen(p);
                hit = true;
                break;
            }
        if (!hit)
            return false;
    }
    return true;
}

TEST(Catalogue, HoldsEveryRecordWithTheEventIdLayout)
{
    // Counts the records and, after the loop, is the index of the closing record, the one whose
    // msgno is 0.
    int n = 0;
    int last = 0;
    for (const kiv_msgrec *r = kiv_diag_msgcat; r->msgno != 0; r++, n++) {
        SCOPED_TRACE("message " + std::to_string(r->msgno));
        EXPECT_GT(r->msgno, last) << "ascending and unique";
        last = r->msgno;
        // The top two bits are the severity, 1 to 3; 0 is not allowed. For 9001 (0x2329) with
        // severity 1 the next check builds 0x40000000 | 0x20000000 | 0x00010000 | 0x2329 =
        // 0x60012329.
        uint32_t sev = r->eventid >> 30;
        EXPECT_GE(sev, 1u);
        EXPECT_EQ(r->eventid, (sev << 30) | 0x20000000u | 0x00010000u | (uint32_t)r->msgno) << std::hex << r->eventid;
        EXPECT_TRUE(r->mode == 5 || r->mode == 4 || r->mode == 1) << r->mode;
        // Must end the test on failure: the lines below read through the pointer.
        ASSERT_NE(r->format, nullptr);
        EXPECT_TRUE(made_of_pieces(r->format)) << r->format;
        // The one record whose argc differs from its format: the format is "%s!", yet it counts no
        // strings.
        if (r->msgno == 9091)
            EXPECT_EQ(r->argc, 0);
        else
            EXPECT_EQ(r->argc, count_bangs(r->format)) << r->format;
        EXPECT_LE(r->argc, 6);
    }
    // An exact count, so adding or removing a record means changing this number too.
    EXPECT_EQ(n, 464);
    const kiv_msgrec *end = kiv_diag_msgcat + n;
    EXPECT_EQ(end->eventid, 0u);
    EXPECT_EQ(end->mode, 0);
    EXPECT_EQ(end->argc, 0);
    EXPECT_EQ(end->format, nullptr);
}

struct row_case {
    int msgno;
    uint32_t eventid;
    int mode, argc;
    const char *format;
};

TEST(Catalogue, KnownRows)
{
    const row_case rows[] = {
        {9001, 0x60012329, 5, 2, "%s!%s!"},
        {9013, 0xA0012335, 5, 0, ""},
        {9091, 0xE0012383, 5, 0, "%s!"},
        {9168, 0xE00123D0, 5, 2, "%08x!%d!"},
        {9251, 0xE0012423, 5, 2, "%s!%d!"},
        {9290, 0xE001244A, 1, 0, ""},
        {9293, 0xE001244D, 1, 0, ""},
        {9813, 0xE0012655, 5, 2, "%s!%lu!"},
        {9899, 0x600126AB, 4, 3, "%s!%s!%d!"},
        {9903, 0xE00126AF, 5, 0, ""},
        {9910, 0xE00126B6, 4, 4, "%d!%s!%d!%d!"},
        {9912, 0xE00126B8, 4, 1, "%s!"},
        {9913, 0xE00126B9, 4, 6, "%d!%d!%s!%d!%d!%s!"},
        {9915, 0xA00126BB, 4, 3, "%d!%s!%d!"},
        {9916, 0xE00126BC, 4, 4, "%d!%s!%d!%d!"},
        {9917, 0xE00126BD, 5, 4, "%d!%s!%d!%d!"},
        {9920, 0xE00126C0, 5, 3, "%d!%s!%s!"},
        {20000, 0x60014E20, 4, 1, "%s!"},
    };
    for (const auto &w : rows) {
        // The result is read without a null check, here and for the absent numbers below, so the
        // lookup has to return a record even when it finds nothing; event id 0 tells the miss.
        const kiv_msgrec *r = kiv_diag_msgfind(w.msgno);
        EXPECT_EQ(r->msgno, w.msgno);
        EXPECT_EQ(r->eventid, w.eventid) << w.msgno << std::hex << " got " << r->eventid;
        EXPECT_EQ(r->mode, w.mode) << w.msgno;
        EXPECT_EQ(r->argc, w.argc) << w.msgno;
        EXPECT_STREQ(r->format, w.format) << w.msgno;
    }
    // Includes 0, the closing record's own number, and numbers next to known rows, such as 9900
    // after 9899 and 19999 before 20000, which a lookup taking the nearest record would get wrong.
    for (int absent : {0, 1234, 9099, 9109, 9900, 9918, 19999})
        EXPECT_EQ(kiv_diag_msgfind(absent)->eventid, 0u) << absent;
}

/* ---- kivwinntmsg.dll ---------------------------------------------------- */

class MessageLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        path_ = kivtest::self_dir() + "bin\\kivwinntmsg.dll";
        // The flag maps the library without running its entry point or loading its imports, which
        // is enough to read message texts.
        lib_ = LoadLibraryExA(path_.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
        ASSERT_NE(lib_, nullptr) << path_ << " err " << GetLastError();
    }
    void TearDown() override
    {
        // TearDown also runs when the assertion in SetUp has failed, and then lib_ is still null.
        if (lib_)
            FreeLibrary(lib_);
    }
    /* The message layer's call: module, id, language 0x0800, inserts. */
    std::string format(DWORD id, const char *const *inserts, DWORD size = 1024)
    {
        std::string buf(size, '\0');
        DWORD n = FormatMessageA(0x28FF, lib_, id, 0x0800, buf.data(), size,
                                 reinterpret_cast<va_list *>(const_cast<char **>(inserts)));
        // A failure comes back as text, so the caller's comparison fails and shows the error code.
        // A buffer too small for the message ends here too.
        if (n == 0)
            return "<FormatMessage failed, err " + std::to_string(GetLastError()) + ">";
        return buf.substr(0, n);
    }
    std::string path_;
    HMODULE lib_ = nullptr;
};

TEST_F(MessageLibrary, SeverityWordsFitTheWordBuffer)
{
    // The longest word, "Information", needs 12 of the 16 characters with its terminator. These
    // texts take no inserts, hence the null.
    EXPECT_EQ(format(0x60020001, nullptr, 16), "Information");
    EXPECT_EQ(format(0xA0020002, nullptr, 16), "Warning");
    EXPECT_EQ(format(0xE0020003, nullptr, 16), "Error");
}

TEST_F(MessageLibrary, RealTextsTakeTheirInsertionStrings)
{
    // The first two strings are the product and the severity word; the record's own follow. 9910
    // has argc 4, so the array holds six.
    const char *s9910[] = {"KIV", "Error", "1234", "CreateEvent", "5", "270"};
    EXPECT_EQ(format(0xE00126B6, s9910),
              "KIV: Error: kiv9910: Process 1234: the Win32 call CreateEvent failed with error 5 (location 270).");
    const char *s9916[] = {"KIV", "Error", "77", "HeapAlloc", "8", "78"};
    EXPECT_EQ(format(0xE00126BC, s9916),
              "KIV: Error: kiv9916: Process 77: the memory allocation HeapAlloc failed with error 8 (location 78).");
    const char *s9912[] = {"KIV", "Error", "msgmni"};
    EXPECT_EQ(format(0xE00126B8, s9912), "KIV: Error: kiv9912: The configured limit msgmni has been reached.");
    const char *s9913[] = {"KIV", "Error", "1", "2", "kiv_emu_inssend", "3", "0", ""};
    EXPECT_EQ(format(0xE00126B9, s9913), "KIV: Error: kiv9913: Process 1, thread 2: internal inconsistency in "
                                         "kiv_emu_inssend at location 3 (value 0, detail \"\").");
    const char *s9251[] = {"KIV", "Error", "GetTimeZoneInformation", "6"};
    EXPECT_EQ(format(0xE0012423, s9251),
              "KIV: Error: kiv9251: The time zone could not be read: GetTimeZoneInformation failed with error 6.");
    const char *s9903[] = {"KIV", "Error"};
    EXPECT_EQ(format(0xE00126AF, s9903),
              "KIV: Error: kiv9903: The emulation library is not attached to a running emulation server.");
    /* The fallback record's strings: product, lost number, reason, code. */
    const char *s9915[] = {"KIV", "1234", "No ID", "0"};
    // These strings include no severity word, so the "Error" here belongs to the text itself,
    // while the id carries severity 2.
    EXPECT_EQ(format(0xA00126BB, s9915),
              "KIV: Error: kiv9915: Error occured in message (Message Number:kiv1234) output operation.(No ID,0)");
}

/* Every record's id has a text of the common shape, using exactly the
 * strings the record provides; none ends in a line end or a blank, so the
 * console line is the text plus one "\n". */
TEST_F(MessageLibrary, EveryCatalogueIdHasAText)
{
    static const char *words[] = {"", "Information", "Warning", "Error"};
    // Two leading strings and 15 markers. A marker bears its insert number counted from 1, so
    // inserts[2] is "<3>" and the last is "<17>".
    const char *inserts[17] = {"KIV"};
    std::string pieces[15];
    for (int i = 0; i < 15; i++) {
        pieces[i] = "<" + std::to_string(i + 3) + ">";
        inserts[i + 2] = pieces[i].c_str();
    }
    for (const kiv_msgrec *r = kiv_diag_msgcat; r->msgno != 0; r++) {
        if (r->msgno == 9915)
            continue; /* carries the fallback record's strings, checked above */
        const char *word = words[r->eventid >> 30];
        inserts[1] = word;
        std::string text = format(r->eventid, inserts);
        std::string head = std::string("KIV: ") + word + ": kiv" + std::to_string(r->msgno) + ": ";
        EXPECT_EQ(text.compare(0, head.size(), head), 0) << text;
        // Ends the test before back() is called, which is undefined on an empty string.
        ASSERT_FALSE(text.empty());
        EXPECT_NE(text.back(), ' ') << r->msgno;
        // A '%' left in the result would be an insertion mark that was not replaced.
        EXPECT_EQ(text.find_first_of("\r\n%"), std::string::npos) << r->msgno << ": " << text;
        // With argc 2, "<3>" and "<4>" must appear and "<5>" to "<17>" must not. The brackets keep
        // "<3>" from being found inside "<13>".
        for (int i = 0; i < 15; i++)
            EXPECT_EQ(text.find(pieces[i]) != std::string::npos, i < r->argc) << r->msgno << ": " << text;
    }
}

} // namespace
