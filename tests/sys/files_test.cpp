/*
 * Files: open modes and sharing, line reads with either line end, access
 * checks on real files, folders and executables, and private mapped copies
 * with their failure exits.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

#include "base/syscall.h"
#include "kivtest.h"
#include "kivwinntlib.h"
#include "systest.h"

namespace {

// Creates the file or replaces its whole content. It opens with share mode 0, so it fails while a
// stream on the same path is still open. An ASSERT that fails here leaves only this helper; the
// calling test goes on.
void write_bytes(const std::string &path, const std::string &bytes)
{
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path << " err " << GetLastError();
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, bytes.data(), (DWORD)bytes.size(), &n, nullptr)) << GetLastError();
    CloseHandle(h);
}

/* A minimal program image: headers, one section holding a return. */
template <class NT>
std::string pe_image(WORD machine, WORD magic, ULONGLONG base, WORD characteristics)
{
    // The first 0x200 bytes hold the headers and the second 0x200 the section's data. The zero
    // fill covers every header field that is not set below.
    std::string img(0x400, '\0');
    auto *dos = reinterpret_cast<IMAGE_DOS_HEADER *>(&img[0]);
    dos->e_magic = IMAGE_DOS_SIGNATURE;
    dos->e_lfanew = 0x40;
    auto *nt = reinterpret_cast<NT *>(&img[0x40]);
    nt->Signature = IMAGE_NT_SIGNATURE;
    nt->FileHeader.Machine = machine;
    nt->FileHeader.NumberOfSections = 1;
    // The optional header's size differs between the 32-bit and 64-bit forms, and the section
    // table is found by adding it, just as sec is computed below.
    nt->FileHeader.SizeOfOptionalHeader = sizeof nt->OptionalHeader;
    nt->FileHeader.Characteristics = characteristics;
    auto &oh = nt->OptionalHeader;
    oh.Magic = magic;
    // Address 0x1000 is the section's VirtualAddress, and its data starts at file offset 0x200, so
    // execution would begin at img[0x200], the 0xc3 return instruction.
    oh.AddressOfEntryPoint = 0x1000;
    oh.BaseOfCode = 0x1000;
    oh.ImageBase = base;
    oh.SectionAlignment = 0x1000;
    oh.FileAlignment = 0x200;
    oh.MajorOperatingSystemVersion = 6;
    oh.MajorSubsystemVersion = 6;
    // One 0x1000 page for the headers plus one for the section, as SectionAlignment demands.
    oh.SizeOfImage = 0x2000;
    // The headers end at 0x40 + 0xf8 + 0x28 = 0x160 in the 32-bit form and at 0x170 in the 64-bit
    // form; both round up to one FileAlignment unit.
    oh.SizeOfHeaders = 0x200;
    oh.SizeOfCode = 0x200;
    oh.Subsystem = IMAGE_SUBSYSTEM_WINDOWS_CUI;
    oh.SizeOfStackReserve = 0x100000;
    oh.SizeOfStackCommit = 0x1000;
    oh.SizeOfHeapReserve = 0x100000;
    oh.SizeOfHeapCommit = 0x1000;
    oh.NumberOfRvaAndSizes = IMAGE_NUMBEROF_DIRECTORY_ENTRIES;
    auto *sec = reinterpret_cast<IMAGE_SECTION_HEADER *>(reinterpret_cast<char *>(&nt->OptionalHeader) +
                                                         sizeof nt->OptionalHeader);
    memcpy(sec->Name, ".text", 5);
    sec->Misc.VirtualSize = 0x200;
    sec->VirtualAddress = 0x1000;
    sec->SizeOfRawData = 0x200;
    sec->PointerToRawData = 0x200;
    sec->Characteristics = IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_MEM_READ;
    img[0x200] = (char)0xc3;
    return img;
}

std::string pe32_image()
{
    return pe_image<IMAGE_NT_HEADERS32>(IMAGE_FILE_MACHINE_I386, IMAGE_NT_OPTIONAL_HDR32_MAGIC, 0x400000,
                                        IMAGE_FILE_EXECUTABLE_IMAGE | IMAGE_FILE_32BIT_MACHINE);
}

std::string pe64_image()
{
    // This image base lies above 4 GB, which is why pe_image takes the base as a ULONGLONG; the
    // 32-bit form narrows it to its DWORD field.
    return pe_image<IMAGE_NT_HEADERS64>(IMAGE_FILE_MACHINE_AMD64, IMAGE_NT_OPTIONAL_HDR64_MAGIC, 0x140000000ULL,
                                        IMAGE_FILE_EXECUTABLE_IMAGE | IMAGE_FILE_LARGE_ADDRESS_AWARE);
}

/* A fresh folder per case, under the prefix's temp directory. */
class files : public systest::calls {
protected:
    void SetUp() override { dir_ = kivtest::temp_dir("sys"); }
    // Returns the path even when the write failed; the failure is recorded, but the test carries
    // on with that path.
    std::string file(const std::string &name, const std::string &bytes)
    {
        std::string p = dir_ + "\\" + name;
        write_bytes(p, bytes);
        return p;
    }
    std::string dir_;
};

/* ---- fopen and fclose -------------------------------------------------- */

TEST_F(files, FopenAcceptsOnlyModeR)
{
    std::string p = file("data.txt", "keep me");
    std::string missing = dir_ + "\\created.txt";
    // Each mode is tried on an existing and on a missing file, so that both a truncation and a
    // creation would show. "R" and "rt" pin down that only the exact lower-case "r" is accepted.
    for (const char *mode : {"rb", "w", "r+", "a", "rt", "R", ""}) {
        EXPECT_EQ(kiv_emu_fopen(p.c_str(), mode), nullptr) << mode;
        EXPECT_EQ(kiv_emu_fopen(missing.c_str(), mode), nullptr) << mode;
    }
    EXPECT_EQ(kivtest::read_file(p), "keep me") << "a refused mode touched the file";
    EXPECT_EQ(GetFileAttributesA(missing.c_str()), INVALID_FILE_ATTRIBUTES) << "a refused mode created the file";

    void *s = kiv_emu_fopen(p.c_str(), "r");
    ASSERT_NE(s, nullptr) << GetLastError();
    EXPECT_EQ(kiv_emu_fclose(s), 0);
}

TEST_F(files, FopenFailures)
{
    EXPECT_EQ(kiv_emu_fopen((dir_ + "\\missing.txt").c_str(), "r"), nullptr);
    EXPECT_EQ(kiv_emu_fopen((dir_ + "\\nodir\\missing.txt").c_str(), "r"), nullptr);
    EXPECT_EQ(kiv_emu_fopen(dir_.c_str(), "r"), nullptr) << "a folder is no stream";
}

/* The stream is the file handle; others may read the file meanwhile, not write it. */
TEST_F(files, StreamSharesReadAccessOnly)
{
    std::string p = file("shared.txt", "abc");
    void *s = kiv_emu_fopen(p.c_str(), "r");
    ASSERT_NE(s, nullptr);
    DWORD got = 0;
    char c = 0;
    EXPECT_TRUE(ReadFile((HANDLE)s, &c, 1, &got, nullptr));
    EXPECT_EQ(c, 'a');

    // This reader shares read access only, so it could not open if the stream's own handle had
    // been opened with write access.
    HANDLE reader = CreateFileA(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE) << GetLastError();
    if (reader != INVALID_HANDLE_VALUE)
        CloseHandle(reader);
    // The writer itself offers to share everything, so a refusal can only come from the share mode
    // of the stream's handle.
    HANDLE writer = CreateFileA(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    // Taken before the EXPECT lines, whose own work could change the thread's last error.
    DWORD e = GetLastError();
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(e, (DWORD)ERROR_SHARING_VIOLATION);
    if (writer != INVALID_HANDLE_VALUE)
        CloseHandle(writer);
    kiv_emu_fclose(s);
}

/* ---- fgets --------------------------------------------------------------- */

struct lines_case {
    const char *what;
    std::string bytes;
    // Size given to every call. It must stay below the 32 bytes of the test's buffer, because
    // buf[n] is inspected as well.
    int n;
    std::vector<std::string> lines; /* then null */
};

TEST_F(files, FgetsTable)
{
    // Carriage returns are dropped from the result but use up room. With "x\r\r\ny" and n 3, each
    // call takes two bytes: x and CR give "x", CR and LF give "\n", and the last call gives "y". A
    // lone "\r" gives an empty string rather than null, since a byte was read; null means that
    // nothing was left.
    const lines_case cases[] = {
        {"CR LF line end", std::string("a\r\nb"), 10, {"a\n", "b"}},
        {"LF line ends and an empty line", "ab\n\ncd\n", 10, {"ab\n", "\n", "cd\n"}},
        {"20 characters, n 8", "abcdefghijklmnopqrst", 8, {"abcdefg", "hijklmn", "opqrst"}},
        {"a single carriage return", "\r", 10, {""}},
        {"an empty file", "", 10, {}},
        {"carriage returns count toward n - 1", "x\r\r\ny", 3, {"x", "\n", "y"}},
        {"a line of exactly n - 1 characters", "abc\ndef", 4, {"abc", "\n", "def"}},
        {"n 2 reads one byte a call", "ab\n", 2, {"a", "b", "\n"}},
        {"a lone carriage return inside a line", "a\rb\n", 10, {"ab\n"}},
    };
    int seq = 0;
    for (const auto &c : cases) {
        std::string p = file("lines" + std::to_string(seq++) + ".txt", c.bytes);
        void *s = kiv_emu_fopen(p.c_str(), "r");
        ASSERT_NE(s, nullptr) << c.what;
        // Runs one call past the expected lines; that extra call must return null.
        for (size_t i = 0; i <= c.lines.size(); i++) {
            char buf[32];
            memset(buf, 'z', sizeof buf);
            char *r = kiv_emu_fgets(buf, c.n, s);
            if (i == c.lines.size()) {
                EXPECT_EQ(r, nullptr) << c.what << ": call " << i << " gave \"" << (r ? r : "") << "\"";
            } else {
                ASSERT_EQ(r, buf) << c.what << ": call " << i;
                EXPECT_EQ(std::string(buf), c.lines[i]) << c.what << ": call " << i;
                // buf[n] is the first byte beyond the size given, so it must still hold the fill
                // from the memset.
                EXPECT_EQ(buf[c.n], 'z') << c.what << ": stored past n bytes";
            }
        }
        kiv_emu_fclose(s);
    }
}

/* n 1 leaves room for the terminator only: an empty line, nothing read;
 * n 0 or less leaves no room at all: null, the buffer untouched. */
TEST_F(files, FgetsTinyBuffers)
{
    std::string p = file("tiny.txt", "q\n");
    void *s = kiv_emu_fopen(p.c_str(), "r");
    ASSERT_NE(s, nullptr);
    char buf[8] = "zzzzzzz";
    EXPECT_EQ(kiv_emu_fgets(buf, 1, s), buf);
    EXPECT_STREQ(buf, "");
    for (int n : {0, -1}) {
        // Refilled on each round because the n 1 call above stored a terminator in buf[0]; the
        // eight bytes include the terminator that EXPECT_STREQ needs.
        memcpy(buf, "zzzzzzz", 8);
        EXPECT_EQ(kiv_emu_fgets(buf, n, s), nullptr) << n;
        EXPECT_STREQ(buf, "zzzzzzz") << n;
    }
    EXPECT_EQ(kiv_emu_fgets(buf, 8, s), buf) << "the tiny reads consumed a byte";
    EXPECT_STREQ(buf, "q\n");
    kiv_emu_fclose(s);
}

// How many more reads failing_read lets through. It drops below zero once reads fail, so each use
// sets it anew.
int reads_before_failure;

BOOL WINAPI failing_read(HANDLE h, LPVOID b, DWORD n, LPDWORD got, LPOVERLAPPED o)
{
    // The test comes before the decrement: with 2, the first two calls reach the real ReadFile and
    // the third fails.
    if (reads_before_failure-- > 0)
        return ReadFile(h, b, n, got, o);
    SetLastError(ERROR_IO_DEVICE);
    return FALSE;
}

// The first round fails before any byte is taken, so the second starts at "a" again, gets two
// bytes and then fails. Null is expected even then: the characters already read are not returned
// as a short line. This relies on fgets reading one byte per ReadFile call, as a larger read would
// fetch the whole line before the failure.
TEST_F(files, FgetsReadFailure)
{
    std::string p = file("fail.txt", "abcdef\n");
    void *s = kiv_emu_fopen(p.c_str(), "r");
    ASSERT_NE(s, nullptr);
    kiv_sys.ReadFile = failing_read;
    char buf[16];
    for (int before : {0, 2}) {
        reads_before_failure = before;
        EXPECT_EQ(kiv_emu_fgets(buf, sizeof buf, s), nullptr) << "failure after " << before << " bytes";
    }
    kiv_emu_fclose(s);
}

/* ---- access -------------------------------------------------------------- */

struct access_case {
    const char *what;
    std::string path;
    // Bits that add up: 2 asks for write, 4 for read and 8 for execute, so 10 is execute and
    // write; 0 asks only whether the path exists.
    int mode;
    int rc, err;
};

TEST_F(files, AccessTable)
{
    std::string text = file("plain.txt", "text\n");
    std::string ro = file("readonly.txt", "ro\n");
    ASSERT_TRUE(SetFileAttributesA(ro.c_str(), FILE_ATTRIBUTE_READONLY)) << GetLastError();
    std::string exe32 = file("prog32.exe", pe32_image());
    std::string exe64 = file("prog64.exe", pe64_image());

    /* The fixtures are what they claim to be. */
    DWORD type = 99;
    // type starts at 99 because SCS_32BIT_BINARY is 0; a zero start would match even if nothing
    // had been stored.
    ASSERT_TRUE(GetBinaryTypeA(exe32.c_str(), &type)) << GetLastError();
    ASSERT_EQ(type, (DWORD)SCS_32BIT_BINARY);
    type = 99;
    ASSERT_TRUE(GetBinaryTypeA(exe64.c_str(), &type)) << GetLastError();
    ASSERT_EQ(type, (DWORD)SCS_64BIT_BINARY);

    /* A 64-bit program passes where the system runs one. */
    BOOL wow = FALSE;
    // A 64-bit test process proves a 64-bit system by itself; a 32-bit one has to ask whether it
    // runs under WOW64.
    const bool runs64 = sizeof(void *) == 8 || (IsWow64Process(GetCurrentProcess(), &wow) && wow);
    const access_case cases[] = {
        {"existing file", text, 0, 0, 0},
        {"read asked", text, 4, 0, 0},
        {"write asked, writable", text, 2, 0, 0},
        {"read and write, writable", text, 6, 0, 0},
        {"write asked, read-only", ro, 2, -1, KIV_EACCES},
        {"read asked, read-only", ro, 4, 0, 0},
        {"existence, read-only", ro, 0, 0, 0},
        {"execute, text file", text, 8, -1, KIV_EACCES},
        {"execute, 64-bit program", exe64, 8, runs64 ? 0 : -1, runs64 ? 0 : KIV_EACCES},
        {"execute, 32-bit program", exe32, 8, 0, 0},
        {"execute, this test program", kivtest::self_path(), 8, 0, 0},
        {"execute and write, read-only checked first", ro, 10, -1, KIV_EACCES},
        {"folder, write", dir_, 2, 0, 0},
        {"folder, read", dir_, 4, 0, 0},
        {"folder, execute", dir_, 8, -1, KIV_EACCES},
        {"missing file in an existing folder", dir_ + "\\missing.txt", 0, -1, KIV_ENOENT},
        {"missing file, write asked", dir_ + "\\missing.txt", 2, -1, KIV_ENOENT},
        {"below a missing folder", dir_ + "\\nodir\\missing.txt", 0, -1, KIV_ENOTDIR},
    };
    for (const auto &c : cases) {
        // A marker that no case expects as an error: a successful call must leave it alone, a
        // failing one must replace it.
        int err = 777;
        int rc = kiv_emu_access(&err, c.path.c_str(), c.mode);
        EXPECT_EQ(rc, c.rc) << c.what << ": rc " << rc << " err " << err << ", expected rc " << c.rc << " err "
                            << c.err;
        EXPECT_EQ(err, c.rc == 0 ? 777 : c.err) << c.what;
    }
    // Windows refuses to delete a file with the read-only attribute, so it is taken off again to
    // let the folder be emptied.
    SetFileAttributesA(ro.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// The error that failing_attributes reports; the test sets it before each call.
DWORD attr_error;

DWORD WINAPI failing_attributes(LPCSTR)
{
    SetLastError(attr_error);
    return INVALID_FILE_ATTRIBUTES;
}

BOOL WINAPI failing_binary_type(LPCSTR, LPDWORD)
{
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return FALSE;
}

// A missing file and a missing folder have their own errno values; the other errors listed all
// become KIV_EACCES. The path is never looked up, since the replacement ignores its argument.
TEST_F(files, AccessMapsAttributeErrors)
{
    kiv_sys.GetFileAttributesA = failing_attributes;
    struct {
        DWORD win32;
        int err;
    } cases[] = {{ERROR_FILE_NOT_FOUND, KIV_ENOENT},  {ERROR_PATH_NOT_FOUND, KIV_ENOTDIR},
                 {ERROR_ACCESS_DENIED, KIV_EACCES},   {ERROR_INVALID_NAME, KIV_EACCES},
                 {ERROR_SHARING_VIOLATION, KIV_EACCES}};
    for (auto &c : cases) {
        attr_error = c.win32;
        int err = 0;
        EXPECT_EQ(kiv_emu_access(&err, "C:\\any", 0), -1) << c.win32;
        EXPECT_EQ(err, c.err) << "Win32 error " << c.win32;
    }
}

// AccessTable shows this same program passing mode 8, so the refusal here comes from the replaced
// GetBinaryTypeA alone.
TEST_F(files, AccessExecutableTypeUnreadable)
{
    kiv_sys.GetBinaryTypeA = failing_binary_type;
    int err = 0;
    EXPECT_EQ(kiv_emu_access(&err, kivtest::self_path().c_str(), 8), -1);
    EXPECT_EQ(err, KIV_EACCES);
}

/* ---- mmap and munmap ------------------------------------------------------- */

std::string numbered(int n)
{
    // The byte at offset i is i + 1, so a copy's content tells which offset it came from:
    // numbered(120).substr(50) starts with 51. This holds up to n 255; at 256 the value wraps to
    // zero.
    std::string s;
    for (int i = 0; i < n; i++)
        s += (char)(i + 1); /* never zero, so the zero fill shows */
    return s;
}

// State shared by the two heap replacements below and the tests; mapping::SetUp resets it for each
// test. This one counts the allocations still to be refused.
int allocs_to_fail;
void *last_alloc;
std::vector<void *> frees;

// Refuses the first allocs_to_fail calls, then passes on to the real heap. A refused call leaves
// last_alloc as it was.
LPVOID WINAPI watching_alloc(HANDLE h, DWORD flags, SIZE_T n)
{
    if (allocs_to_fail > 0) {
        allocs_to_fail--;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    last_alloc = HeapAlloc(h, flags, n);
    return last_alloc;
}

// Notes the pointer before it is freed. Tests only compare the recorded values and must not read
// through them.
BOOL WINAPI watching_free(HANDLE h, DWORD flags, LPVOID p)
{
    frees.push_back(p);
    return HeapFree(h, flags, p);
}

class mapping : public files {
protected:
    // The base SetUp has to run first, because file() needs dir_. The heap replacements go in
    // after the stream is open, so the records cover only what the test itself does.
    void SetUp() override
    {
        files::SetUp();
        path_ = file("map.bin", numbered(120));
        fd_ = kiv_emu_fopen(path_.c_str(), "r");
        ASSERT_NE(fd_, nullptr);
        allocs_to_fail = 0;
        last_alloc = nullptr;
        frees.clear();
        kiv_sys.HeapAlloc = watching_alloc;
        kiv_sys.HeapFree = watching_free;
    }
    void TearDown() override
    {
        // A test that closes the stream itself must set fd_ to null, as CopyIsPrivate does, or the
        // handle would be closed twice here.
        if (fd_)
            kiv_emu_fclose(fd_);
        files::TearDown();
    }
    // Moving by 0 from the current place returns the file pointer without changing it. The real
    // function is called directly, so a replacement in kiv_sys does not affect it.
    DWORD position() const { return SetFilePointer((HANDLE)fd_, 0, nullptr, FILE_CURRENT); }
    std::string path_;
    void *fd_ = nullptr;
};

// Asks for 100 bytes from offset 50 of a 120-byte file: 70 come from the file, the last 30 must be
// zero, and the pointer ends at 50 + 70 = 120.
TEST_F(mapping, ShortReadLeavesZeros)
{
    int err = 777;
    void *p = kiv_emu_mmap(&err, nullptr, 100, 0, 0, fd_, 50);
    ASSERT_NE(p, (void *)-1) << "err " << err;
    EXPECT_EQ(err, 777);
    // The mapping is the heap block itself with nothing in front of it, which is why munmap can
    // hand the same pointer to HeapFree.
    EXPECT_EQ(p, last_alloc);
    std::string got(static_cast<char *>(p), 100);
    EXPECT_EQ(got, numbered(120).substr(50) + std::string(30, '\0'));
    EXPECT_EQ(position(), 120u) << "file pointer is left after the bytes read";
    EXPECT_EQ(kiv_emu_munmap(p), 0);
    ASSERT_EQ(frees.size(), 1u);
    EXPECT_EQ(frees[0], p);
}

struct range_case {
    size_t len;
    long off;
    // How many of the len bytes the file can supply; the rest must be zeros. The expected position
    // is off plus this number.
    size_t from_file;
    DWORD position;
};

TEST_F(mapping, RangeTable)
{
    // {1, 119} takes the last byte and ends at 120. {16, 500} starts past the end, which a seek
    // allows: nothing is read, all 16 bytes are zero and the pointer stays at 500. {0, 7} asks for
    // no bytes, yet must succeed and still move the pointer to 7.
    const range_case cases[] = {
        {120, 0, 120, 120}, {10, 0, 10, 10}, {1, 119, 1, 120}, {16, 120, 0, 120}, {16, 500, 0, 500}, {0, 7, 0, 7},
    };
    std::string whole = numbered(120);
    for (const auto &c : cases) {
        int err = 0;
        char *p = static_cast<char *>(kiv_emu_mmap(&err, nullptr, c.len, 0, 0, fd_, c.off));
        ASSERT_NE((void *)p, (void *)-1) << "len " << c.len << " off " << c.off << " err " << err;
        // The offset is capped at 120 because substr throws when it starts beyond the string's
        // end; starting exactly at the end gives an empty string.
        std::string want = whole.substr(std::min<size_t>(c.off, 120), c.from_file) +
                           std::string(c.len - c.from_file, '\0');
        EXPECT_EQ(std::string(p, c.len), want) << "len " << c.len << " off " << c.off;
        EXPECT_EQ(position(), c.position) << "len " << c.len << " off " << c.off;
        kiv_emu_munmap(p);
    }
}

/* Changes go neither from the copy to the file nor from the file to the copy. */
TEST_F(mapping, CopyIsPrivate)
{
    int err = 0;
    char *p = static_cast<char *>(kiv_emu_mmap(&err, nullptr, 120, 0, 0, fd_, 0));
    ASSERT_NE((void *)p, (void *)-1) << err;
    memset(p, 'W', 10);
    // The stream must be closed before write_bytes rewrites the file, since that opens it with
    // share mode 0. The copy has to outlive the stream.
    kiv_emu_fclose(fd_);
    fd_ = nullptr;
    EXPECT_EQ(kivtest::read_file(path_), numbered(120));

    write_bytes(path_, std::string(120, 'F'));
    EXPECT_EQ(std::string(p, 120), std::string(10, 'W') + numbered(120).substr(10));
    kiv_emu_munmap(p);
}

TEST_F(mapping, AllocationFailureReports9910)
{
    // Only the first allocation is refused; later ones reach the real heap again.
    allocs_to_fail = 1;
    kivtest::report_capture cap;
    int err = 0;
    EXPECT_EQ(kiv_emu_mmap(&err, nullptr, 100, 0, 0, fd_, 0), (void *)-1);
    EXPECT_EQ(err, KIV_ENOMEM);
    EXPECT_EQ(position(), 0u) << "the file was touched";
    EXPECT_TRUE(systest::reported(cap, 9910,
                                  {std::to_string(GetCurrentProcessId()), "HeapAlloc",
                                   std::to_string(ERROR_NOT_ENOUGH_MEMORY), "983"}));
}

DWORD WINAPI failing_seek(HANDLE, LONG, PLONG, DWORD)
{
    // INVALID_SET_FILE_POINTER can also be the low half of a valid position, so a failure is told
    // from it by the last error, which must not be zero.
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_SET_FILE_POINTER;
}

/* Seek and read failures give errno 9 and give the copy back. */
TEST_F(mapping, SeekAndReadFailures)
{
    // The first two cases fail in the real Win32 calls, through a null handle and a move to before
    // the file's start; the last two need the replacements.
    struct {
        const char *what;
        void *fd;
        long off;
        bool fail_seek, fail_read;
    } cases[] = {
        {"no file handle", nullptr, 0, false, false},
        {"a negative offset", fd_, -1, false, false},
        {"seek refused", fd_, 0, true, false},
        {"read refused", fd_, 0, false, true},
    };
    for (auto &c : cases) {
        // Both entries are set in every round, so that a replacement from one case does not carry
        // over into the next.
        kiv_sys.SetFilePointer = c.fail_seek ? failing_seek : &::SetFilePointer;
        kiv_sys.ReadFile = c.fail_read ? failing_read : &::ReadFile;
        reads_before_failure = 0;
        frees.clear();
        last_alloc = nullptr;
        kivtest::report_capture cap;
        int err = 0;
        EXPECT_EQ(kiv_emu_mmap(&err, nullptr, 100, 0, 0, c.fd, c.off), (void *)-1) << c.what;
        EXPECT_EQ(err, KIV_EBADF) << c.what;
        // The copy is allocated before the seek and the read, so each failure must free exactly
        // that one block. Unlike a refused allocation, these failures send no report.
        ASSERT_NE(last_alloc, nullptr) << c.what;
        ASSERT_EQ(frees.size(), 1u) << c.what;
        EXPECT_EQ(frees[0], last_alloc) << c.what;
        EXPECT_TRUE(cap.reports().empty()) << c.what;
    }
}

} // namespace
