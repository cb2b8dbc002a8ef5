/*
 * The DLL's export table, read from the loaded image: exactly the library's
 * calls, by undecorated name, each found by GetProcAddress, and each the
 * address a C caller of kivwinntlib.h reaches.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "header_c.h"
#include "kivtest.h"
#include "kivwinntlib.h"

namespace {

const std::vector<std::string> &expected_names()
{
    static const std::vector<std::string> names = {
#define KIV_EXPORT(name) #name,
#include "export_list.h"
#undef KIV_EXPORT
    };
    return names;
}

/* One export as the image's export directory describes it. */
struct pe_export {
    std::string name;   /* empty for an ordinal-only export */
    DWORD ordinal = 0;  /* biased, as GetProcAddress takes it */
    DWORD rva = 0;
    bool forwarded = false;
};

struct pe_exports {
    std::string dll_name;
    std::vector<pe_export> entries;
};

HMODULE load_library()
{
    std::string path = kivtest::self_dir() + "kivwinntlib.dll";
    return LoadLibraryA(path.c_str());
}

/* Walks the export directory of a mapped image of this program's width. Fatal failures of the
 * image's own headers are reported through gtest and leave out empty. */
void read_exports(HMODULE mod, pe_exports *out)
{
    auto base = reinterpret_cast<const uint8_t *>(mod);
    auto dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
    auto nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    ASSERT_EQ(nt->Signature, (DWORD)IMAGE_NT_SIGNATURE);
    ASSERT_EQ(nt->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR_MAGIC);
    ASSERT_GT(nt->OptionalHeader.NumberOfRvaAndSizes, (DWORD)IMAGE_DIRECTORY_ENTRY_EXPORT);
    const IMAGE_DATA_DIRECTORY &dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    ASSERT_NE(dir.VirtualAddress, 0u) << "the image has no export directory";

    auto exp = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(base + dir.VirtualAddress);
    auto names = reinterpret_cast<const DWORD *>(base + exp->AddressOfNames);
    auto name_ords = reinterpret_cast<const WORD *>(base + exp->AddressOfNameOrdinals);
    auto funcs = reinterpret_cast<const DWORD *>(base + exp->AddressOfFunctions);
    out->dll_name = reinterpret_cast<const char *>(base + exp->Name);

    std::map<DWORD, std::string> name_of; /* function index -> name */
    for (DWORD i = 0; i < exp->NumberOfNames; i++) {
        ASSERT_LT(name_ords[i], exp->NumberOfFunctions) << "name " << i << " points past the table";
        name_of[name_ords[i]] = reinterpret_cast<const char *>(base + names[i]);
    }
    /* Names that share one function index would collapse in name_of. */
    ASSERT_EQ(name_of.size(), (size_t)exp->NumberOfNames) << "two names share one export";

    for (DWORD j = 0; j < exp->NumberOfFunctions; j++) {
        if (funcs[j] == 0)
            continue; /* a hole in the ordinal range, not an export */
        pe_export e;
        auto it = name_of.find(j);
        if (it != name_of.end())
            e.name = it->second;
        e.ordinal = exp->Base + j;
        e.rva = funcs[j];
        e.forwarded = funcs[j] >= dir.VirtualAddress && funcs[j] < dir.VirtualAddress + dir.Size;
        out->entries.push_back(e);
    }
}

/* The names of the DLLs a mapped 32-bit image imports from, upper-cased. */
void read_imports(HMODULE mod, std::set<std::string> *out)
{
    auto base = reinterpret_cast<const uint8_t *>(mod);
    auto dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
    auto nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    ASSERT_GT(nt->OptionalHeader.NumberOfRvaAndSizes, (DWORD)IMAGE_DIRECTORY_ENTRY_IMPORT);
    const IMAGE_DATA_DIRECTORY &dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    ASSERT_NE(dir.VirtualAddress, 0u) << "the image has no import directory";
    for (auto d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(base + dir.VirtualAddress); d->Name; d++) {
        std::string n = reinterpret_cast<const char *>(base + d->Name);
        for (char &c : n)
            c = char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        out->insert(n);
    }
}

std::string join(const std::set<std::string> &s)
{
    std::string r;
    for (const auto &n : s)
        r += (r.empty() ? "" : ", ") + n;
    return r.empty() ? "(none)" : r;
}

class Exports : public ::testing::Test {
protected:
    void SetUp() override
    {
        mod_ = load_library();
        ASSERT_NE(mod_, nullptr) << "LoadLibraryA kivwinntlib.dll: error " << GetLastError();
        ASSERT_NO_FATAL_FAILURE(read_exports(mod_, &pe_));
    }
    void TearDown() override
    {
        if (mod_)
            FreeLibrary(mod_);
    }
    HMODULE mod_ = nullptr;
    pe_exports pe_;
};

TEST_F(Exports, TheDllBesideTheTestIsTheOneItImports)
{
    /* The test links the import library, so the loader already mapped the
     * DLL; LoadLibraryA from our folder must give that same module. */
    EXPECT_EQ(mod_, GetModuleHandleA("kivwinntlib.dll"));
    EXPECT_STRCASEEQ(pe_.dll_name.c_str(), "kivwinntlib.dll");
}

/* Every process that loads the library pays for what it imports at its
 * start: USER32 alone adds tens of milliseconds under Wine, and Windows
 * Sockets serve two calls only (they are loaded on first use), as does
 * ADVAPI32 with the DLLs it pulls in. NTDLL is in every process before
 * anything else loads. */
TEST_F(Exports, ImportsOnlyWhatEveryProcessNeeds)
{
    std::set<std::string> have;
    ASSERT_NO_FATAL_FAILURE(read_imports(mod_, &have));
    const std::set<std::string> allowed = {"KERNEL32.DLL", "NTDLL.DLL", "MSVCRT.DLL"};
    std::set<std::string> extra;
    for (const auto &n : have)
        if (!allowed.count(n))
            extra.insert(n);
    EXPECT_TRUE(extra.empty()) << "imports beyond " << join(allowed) << ": " << join(extra);
    EXPECT_TRUE(have.count("KERNEL32.DLL")) << "imports: " << join(have);
}

TEST_F(Exports, ExportedNamesAreExactlyTheLibraryCalls)
{
    std::set<std::string> want(expected_names().begin(), expected_names().end());
    EXPECT_EQ(want.size(), 68u) << "the expected list has duplicates or lost a name";
    std::set<std::string> have;
    for (const auto &e : pe_.entries)
        if (!e.name.empty())
            have.insert(e.name);

    std::set<std::string> missing, extra;
    for (const auto &n : want)
        if (!have.count(n))
            missing.insert(n);
    for (const auto &n : have)
        if (!want.count(n))
            extra.insert(n);
    EXPECT_TRUE(missing.empty()) << "missing: " << join(missing);
    EXPECT_TRUE(extra.empty()) << "not expected: " << join(extra);
    EXPECT_EQ(pe_.entries.size(), 68u);
}

TEST_F(Exports, EveryExportIsNamedUndecoratedAndLocal)
{
    for (const auto &e : pe_.entries) {
        EXPECT_FALSE(e.name.empty()) << "ordinal-only export " << e.ordinal << " at rva " << e.rva;
        if (e.name.empty())
            continue;
        /* stdcall decoration (name@N) or a leading underscore would make C
         * callers of the header miss the name. */
        EXPECT_EQ(e.name.find('@'), std::string::npos) << e.name;
        EXPECT_NE(e.name[0], '_') << e.name;
        EXPECT_EQ(e.name.rfind("kiv_emu_", 0), 0u) << e.name;
        EXPECT_FALSE(e.forwarded) << e.name << " is forwarded to another DLL";
    }
}

TEST_F(Exports, GetProcAddressFindsEachCallAtItsTableEntry)
{
    auto base = reinterpret_cast<const uint8_t *>(mod_);
    std::map<std::string, DWORD> rva;
    for (const auto &e : pe_.entries)
        rva[e.name] = e.rva;
    for (const auto &name : expected_names()) {
        FARPROC p = GetProcAddress(mod_, name.c_str());
        EXPECT_NE(p, nullptr) << name << ": error " << GetLastError();
        if (p && rva.count(name)) {
            EXPECT_EQ(reinterpret_cast<const uint8_t *>(p), base + rva[name]) << name;
        }
    }
}

/* GCC gives C the address of the program's import thunk (jmp through the
 * import table) where it may treat the address as a constant; follow it to
 * the function the loader bound. */
const void *through_import_thunk(const void *fn)
{
    auto code = static_cast<const uint8_t *>(fn);
    if (code[0] != 0xff || code[1] != 0x25)
        return fn;
    const void *const *slot;
#if defined(_WIN64)
    /* jmp [rip + disp32]: the slot lies relative to the next instruction. */
    int32_t disp;
    std::memcpy(&disp, code + 2, sizeof disp);
    slot = reinterpret_cast<const void *const *>(code + 6 + disp);
#else
    std::memcpy(&slot, code + 2, sizeof slot); /* jmp [abs32] */
#endif
    return *slot;
}

TEST_F(Exports, HeaderDeclarationsFromCBindToTheExports)
{
    std::vector<kiv_c_export> fromc(expected_names().size() + 8);
    int n = kiv_c_exports(fromc.data(), (int)fromc.size());
    ASSERT_EQ(n, (int)expected_names().size());
    for (int i = 0; i < n; i++) {
        FARPROC p = GetProcAddress(mod_, fromc[i].name);
        EXPECT_EQ(through_import_thunk(reinterpret_cast<const void *>(fromc[i].fn)),
                  reinterpret_cast<const void *>(p))
            << fromc[i].name << ": the C declaration does not reach the DLL's export";
    }
}

} // namespace
