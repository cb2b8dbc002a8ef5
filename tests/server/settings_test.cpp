/*
 * Server settings: the defaults, a settings file, overrides, and every kind
 * of refusal. The values are read back from --print-config and, for a server
 * that starts, from the global area it lays out.
 */
#include <gtest/gtest.h>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "kivtest.h"
#include "kivwinntlib.h"
#include "server_fixture.h"
#include "srvtest.h"

namespace {

using kivtest::run_server_command;
using settings = std::map<std::string, std::string>;

/* Parses --print-config output ("name = value # comment"). */
settings parse(const std::string &text)
{
    settings s;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Cuts off the comment; without a '#' the whole line stays. Given "msgmax = 8192 # bytes"
        // this leaves "msgmax = 8192 ", which becomes the pair msgmax and 8192 once trimmed.
        line = line.substr(0, line.find('#'));
        size_t eq = line.find('=');
        // Blank lines and lines that held just a comment have no '=' left at this point and are
        // passed over.
        if (eq == std::string::npos)
            continue;
        // Strips the carriage return too, which getline leaves at the end of a line. A text of
        // blanks alone gives an empty string, as needed for a setting like trace that has no value
        // by default.
        auto trim = [](std::string v) {
            size_t a = v.find_first_not_of(" \t\r"), b = v.find_last_not_of(" \t\r");
            return a == std::string::npos ? std::string() : v.substr(a, b - a + 1);
        };
        // A name that occurs twice keeps its last value.
        s[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    return s;
}

// Runs the server program with the arguments plus --print-config and returns what it reports. A
// bad exit code is recorded with EXPECT because the ASSERT macros cannot be used in a function
// that returns a value.
settings print_config(const std::vector<std::string> &args)
{
    std::vector<std::string> a = args;
    a.push_back("--print-config");
    auto r = run_server_command(a);
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    return parse(r.output);
}

std::string write_file(const std::string &text)
{
    std::string dir = kivtest::temp_dir("srvset");
    std::string path = dir + "\\kivemusrv.conf";
    // Binary mode writes the newlines as they stand in the text, without turning them into the
    // two-character line ends of Windows.
    FILE *f = std::fopen(path.c_str(), "wb");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    return path;
}

TEST(Settings, DefaultsSuitASmallInstallation)
{
    settings s = print_config({});
    // The maps are compared as a whole, so a setting that is added, renamed or dropped fails the
    // test just as a changed default does. A new setting needs its entry here.
    const settings want = {
        {"msgmax", "8192"}, {"msgmnb", "16384"}, {"msgmni", "32"},    {"msgssz", "64"},     {"msgseg", "1024"},
        {"msgtql", "64"},   {"msgemuwt", "16"},  {"msgemuext", "64"}, {"msgwait", "64"},    {"semmni", "32"},
        {"semmsl", "32"},   {"semvmx", "32767"}, {"shmmni", "32"},    {"shmseg", "16"},     {"ftokmax", "64"},
        {"mutexmax", "128"}, {"period", "5"},    {"clients", "64"},   {"semopm", "32"},     {"sysv", "spec"},
        {"trace", ""},       {"idseam", "0"},
        {"lockwait", "10"},
    };
    EXPECT_EQ(s, want);
}

TEST(Settings, FileThenOverridesWhateverTheirOrderOnTheCommandLine)
{
    // The file has msgmax twice, a comment after a value, blanks before a name, none around an '='
    // and a hexadecimal number, so one read covers these forms.
    std::string path = write_file("# a small test installation\n"
                                  "\n"
                                  "msgmax = 4096   # half the default\n"
                                  "  semmsl=10\n"
                                  "period = 0x3\n"
                                  "trace = C:\\kiv\\trace\n"
                                  "msgmax = 2048\n");
    // One --set stands before --config and one after it, and both must win over the file. The last
    // uses the joined form, with blanks around the inner '='.
    settings s = print_config({"--set", "semmsl=12", "--config", path, "--set=clients = 3"});
    EXPECT_EQ(s["msgmax"], "2048") << "the last line of the file wins";
    EXPECT_EQ(s["semmsl"], "12") << "--set wins over the file";
    EXPECT_EQ(s["period"], "3") << "hexadecimal values";
    EXPECT_EQ(s["clients"], "3");
    EXPECT_EQ(s["trace"], "C:\\kiv\\trace");
    EXPECT_EQ(s["msgmni"], "32") << "what nobody set keeps its default";

    /* What --print-config writes is a settings file that gives the same values. */
    std::string again = write_file(run_server_command({"--config", path, "--print-config"}).output);
    EXPECT_EQ(print_config({"--config", again}), print_config({"--config", path}));
}

// One command line, with or without a settings file, and the part of the message it must produce.
struct refusal {
    std::vector<std::string> args;
    // If not null, the test writes this text to a file and appends --config with its path to the
    // arguments.
    const char *file; /* settings file text, or null */
    const char *says; /* the message names the setting (or the problem) */
};

TEST(Settings, BadSettingsAreRefusedWithTheSettingsNameAndNoServerStarts)
{
    // Messages about a file give the line, so ":2:" is its second one. Some settings are refused
    // for their combination, though each value may be fine by itself: 64 segments of 64 bytes make
    // 4096, just the msgmax asked for, and that is still refused; 1048576 segments of 65536 bytes
    // make 68719476736, which does not fit in 32 bits.
    const refusal cases[] = {
        {{"--set", "msgmaxx=1"}, nullptr, "unknown setting \"msgmaxx\""},
        {{}, "semmni = 4\nbogus = 1\n", ":2: unknown setting \"bogus\""},
        {{"--set", "msgmax=0"}, nullptr, "setting \"msgmax\": 0 is out of range 1..16777216"},
        {{"--set", "msgwait=4097"}, nullptr, "setting \"msgwait\": 4097 is out of range"},
        {{"--set", "mutexmax=3"}, nullptr, "setting \"mutexmax\": 3 is out of range"},
        /* values that would make the system unusable say why */
        {{"--set", "mutexmax=15"}, nullptr,
         "setting \"mutexmax\": 15 is out of range 16..65536: fewer slots than the library's own locks"},
        {{"--set", "period=0"}, nullptr, "setting \"period\": 0 is out of range 1..86400: 0 would make every idle"},
        {{"--set", "semvmx=65536"}, nullptr, "setting \"semvmx\""},
        {{"--set", "clients=0"}, nullptr, "setting \"clients\""},
        {{"--set", "msgemuext=1"}, nullptr, "setting \"msgemuext\""},
        {{"--set", "msgtql=12x"}, nullptr, "setting \"msgtql\": \"12x\" is not a number"},
        {{"--set", "msgtql=-1"}, nullptr, "setting \"msgtql\": \"-1\" is not a number"},
        {{"--set", "shmseg=0x"}, nullptr, "setting \"shmseg\": \"0x\" is not a number"},
        {{"--set", "ftokmax=99999999999"}, nullptr, "setting \"ftokmax\""},
        {{"--set", "period="}, nullptr, "setting \"period\""},
        {{"--set", "msgmax"}, nullptr, "expected name=value"},
        {{}, "msgmax 100\n", ":1: expected \"name = value\""},
        {{"--config", "Z:\\no\\such\\kivemusrv.conf"}, nullptr, "cannot be read"},
        {{"--set", std::string("trace=") + std::string(256, 'x')}, nullptr, "setting \"trace\""},
        {{"--set", "trace=a#b"}, nullptr, "setting \"trace\""},
        {{"--set", "sysv=posix"}, nullptr, "setting \"sysv\": \"posix\" is neither \"spec\" nor \"full\""},
        {{"--set", "sysv=FULL"}, nullptr, "setting \"sysv\""},
        {{"--set", "semopm=0"}, nullptr, "setting \"semopm\": 0 is out of range"},
        /* combinations the layout cannot hold */
        {{"--set", "msgmax=4096", "--set", "msgseg=64", "--set", "msgssz=64"}, nullptr, "setting \"msgmax\""},
        {{"--set", "msgseg=1048576", "--set", "msgssz=65536"}, nullptr, "setting \"msgseg\""},
        {{"--frobnicate"}, nullptr, "unknown argument \"--frobnicate\""},
    };
    for (const refusal &c : cases) {
        std::vector<std::string> args = c.args;
        if (c.file) {
            args.push_back("--config");
            args.push_back(write_file(c.file));
        }
        // The arguments label the case in a failure message. They are cut to 40 characters because
        // one case has a trace value 256 characters long.
        std::string shown;
        for (auto &a : args)
            shown += a.substr(0, 40) + " ";
        SCOPED_TRACE(shown);
        auto r = run_server_command(args);
        // Bad settings exit with 2, which sets them apart from the 1 of a server that finds
        // another one running.
        EXPECT_EQ(r.exit_code, 2u) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << "output: " << r.output;
        EXPECT_FALSE(kivtest::area_exists()) << "no server may start on bad settings";
        /* --print-config refuses the same settings. */
        args.push_back("--print-config");
        // The same arguments must fail in the mode that just prints, so --print-config can serve
        // as a check of a settings file before a server is started with it.
        EXPECT_EQ(run_server_command(args).exit_code, 2u);
    }
}

/* A settings line with a NUL byte is reported as such, not as too long;
 * a line really too long still is. */
TEST(Settings, ALineWithANulByteIsNamedSo)
{
    // The first text is built with an explicit length because a string made from the bare literal
    // would end at the NUL. The literal is split after \0 so that the zeros that follow are not
    // read as part of the octal escape. The second text shows that the length limit holds for
    // comment lines too.
    const struct {
        std::string text;
        const char *says;
    } cases[] = {
        {std::string("semmni = 4\nmsgmax = 1\0" "00\n", 24), ":2: the line holds a NUL byte"},
        {"semmni = 4\n# " + std::string(2000, 'x') + "\n", ":2: line too long"},
    };
    for (const auto &c : cases) {
        // Used just to get a path. The contents are then written with fwrite, as fputs in
        // write_file would stop at the NUL byte.
        std::string path = write_file("");
        FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(c.text.data(), 1, c.text.size(), f);
        std::fclose(f);
        auto r = run_server_command({"--config", path, "--print-config"});
        EXPECT_EQ(r.exit_code, 2u) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    }
}

/* The smallest mutex table the server accepts serves a client's ordinary
 * calls on every kind of object, with two mutexes of its own. */
TEST(Settings, TheSmallestMutexTableServesOrdinaryCalls)
{
    kivtest::server srv;
    // 16 is the lower end of the range the server accepts for mutexmax; 15 is refused.
    ASSERT_TRUE(srv.start({"--set", "mutexmax=16"})) << srv.log();
    // Here the test process itself becomes a client, so the server must be up before this call.
    ASSERT_EQ(kiv_emu_libinit(), 0);
    int err = 0;
    kiv_mutex_t own[2];
    // Both mutexes stay locked until the end, so their slots are in use during the calls on
    // queues, semaphores and segments that follow.
    for (kiv_mutex_t &m : own) {
        EXPECT_EQ(kiv_emu_mutex_init(&m, nullptr, nullptr), 0);
        EXPECT_EQ(kiv_emu_mutex_lock(&m), 0);
    }
    int q = kiv_emu_msgget(&err, KIV_IPC_PRIVATE, KIV_IPC_CREAT);
    EXPECT_GT(q, 0) << "msgget err " << err;
    // Four bytes of message type, 1 with the low byte first, and eight bytes of text. The size
    // passed to msgsnd and msgrcv is 8, as it leaves out the type.
    uint8_t msg[4 + 8] = {1, 0, 0, 0, 'x'};
    EXPECT_EQ(kiv_emu_msgsnd(&err, q, msg, 8, 0), 0) << "msgsnd err " << err;
    // Type 0 takes the first message in the queue, whatever its type. The result is the number of
    // text bytes received.
    EXPECT_EQ(kiv_emu_msgrcv(&err, q, msg, 8, 0, 0), 8) << "msgrcv err " << err;
    int s = kiv_emu_semget(&err, KIV_IPC_PRIVATE, 2, KIV_IPC_CREAT);
    EXPECT_GT(s, 0) << "semget err " << err;
    // Semaphore 1 of the set goes up by one and then down by one, so neither call has to wait and
    // GETVAL must read 0 afterwards.
    kiv_sembuf up = {1, 1, 0}, down = {1, -1, 0};
    EXPECT_EQ(kiv_emu_semop(&err, s, &up, 1), 0) << "semop err " << err;
    EXPECT_EQ(kiv_emu_semop(&err, s, &down, 1), 0) << "semop err " << err;
    EXPECT_EQ(kiv_emu_semctl(&err, s, 1, KIV_GETVAL), 0) << "semctl err " << err;
    int m = kiv_emu_shmget(&err, KIV_IPC_PRIVATE, 4096, KIV_IPC_CREAT);
    EXPECT_GT(m, 0) << "shmget err " << err;
    // Without a segment there is nothing to attach. The failure value then stands in for the
    // address, and the detach below is skipped.
    void *at = m > 0 ? kiv_emu_shmat(&err, m, nullptr, 0) : KIV_SHM_FAILED;
    EXPECT_NE(at, KIV_SHM_FAILED) << "shmat err " << err;
    if (at != KIV_SHM_FAILED) {
        EXPECT_EQ(kiv_emu_shmdt(&err, at), 0) << "shmdt err " << err;
    }
    EXPECT_NE(kiv_emu_ftok(&err, kivtest::self_path().c_str(), 1), -1) << "ftok err " << err;
    EXPECT_EQ(kiv_emu_msgctl(&err, q, KIV_IPC_RMID, nullptr), 0) << "err " << err;
    EXPECT_EQ(kiv_emu_semctl(&err, s, 0, KIV_IPC_RMID), 0) << "err " << err;
    EXPECT_EQ(kiv_emu_shmctl(&err, m, KIV_IPC_RMID, nullptr), 0) << "err " << err;
    for (kiv_mutex_t &mx : own) {
        EXPECT_EQ(kiv_emu_mutex_unlock(&mx), 0);
        EXPECT_EQ(kiv_emu_mutex_destroy(&mx), 0);
    }
    // Must come before the stop: a stopping server ends the clients that are still registered, and
    // here that would be the test program itself.
    kiv_emu_libterm();
    EXPECT_EQ(srv.stop(), 0u) << srv.log();
}

TEST(Settings, TheAreaCarriesTheSettings)
{
    kivtest::server srv;
    // The values differ from the defaults, so a word that the server failed to fill from its
    // settings does not match by chance.
    ASSERT_TRUE(srv.start({"--set", "msgmax=1000", "--set", "msgmnb=5000", "--set", "msgssz=16", "--set",
                           "msgseg=100", "--set", "msgtql=7", "--set", "msgemuwt=5", "--set", "msgemuext=9",
                           "--set", "msgmni=3", "--set", "msgwait=6", "--set", "semmni=4", "--set", "semmsl=2000",
                           "--set", "semvmx=300", "--set", "shmmni=5", "--set", "shmseg=2", "--set", "ftokmax=8",
                           "--set", "mutexmax=40", "--set", "period=2", "--set", "trace=C:\\t\\kiv"}))
        << srv.log();
    /* The receiving thread lists itself on the request channel right after start. */
    ASSERT_TRUE(srvtest::wait_word(srvtest::HDR_REQUEST, srvtest::CH_NRECV, 1));
    {
        // The view sits in a block of its own so that it is gone before the server stops. Offsets
        // passed to w are in bytes from the start of the area.
        srvtest::area_view a;
        ASSERT_TRUE(a.ok());
        EXPECT_EQ(a.w(0x18), srv.pid());
        EXPECT_EQ(a.w(0x16c), 9u);
        EXPECT_EQ(a.w(0x170), 1000u);
        EXPECT_EQ(a.w(0x174), 5000u);
        EXPECT_EQ(a.w(0x17c), 16u);
        EXPECT_EQ(a.w(0x180), 7u);
        EXPECT_EQ(a.w(0x184), 100u);
        EXPECT_EQ(a.w(0x188), 5u);
        EXPECT_EQ(a.w(0x1a4), 2u);
        EXPECT_EQ(a.w(0x1a8), 40u);
        // The trace path is stored in the header itself as text ended by a NUL, not as an offset
        // to a string elsewhere.
        EXPECT_STREQ(reinterpret_cast<char *>(a.base + 0x1ac), "C:\\t\\kiv");
        const uint32_t size = a.w(0x10);
        for (uint32_t hdr : {srvtest::HDR_REQUEST, srvtest::HDR_REPLY}) {
            SCOPED_TRACE(hdr == srvtest::HDR_REQUEST ? "request channel" : "reply channel");
            // The header word holds the channel's offset from the start of the area. Offsets
            // inside the channel count from there, so the entry table is at c plus the word at
            // CH_ENTOFF.
            uint32_t c = a.w(hdr);
            ASSERT_GT(c, 0u);
            ASSERT_LT(c, size);
            EXPECT_EQ(a.w(c + srvtest::CH_MSGWAIT), 6u);
            // The stamp takes two words, and either may be zero by itself, so they are combined
            // before the comparison.
            EXPECT_GE(a.w(c + 8) | a.w(c + 12), 1u) << "the mutex record is stamped";
            uint32_t ents = c + a.w(c + srvtest::CH_ENTOFF);
            // A msgwait of 6 gives 2 x 6 = 12 entries.
            EXPECT_EQ(a.w(ents), 12u) << "twice msgwait entries";
            /* all free but the receiving thread's own on the request channel */
            EXPECT_EQ(a.w(c + srvtest::CH_NRECV), hdr == srvtest::HDR_REQUEST ? 1u : 0u);
            EXPECT_EQ(a.w(c + srvtest::CH_NSEND), 0u);
            // No entry may be lost: the request channel has 11 free and 1 taken by the receiving
            // thread, the reply channel has 12 free and none taken.
            EXPECT_EQ(srvtest::free_entries(a, c) + a.w(c + srvtest::CH_NRECV), 12u);
            /* a full set's register request: 20 x 2000 + 56 bytes */
            EXPECT_GE(a.w(c + srvtest::CH_BUFSIZE), kiv_setreq_bufsize(2000));
            // The buffer must also hold the longest process request of 23072 bytes. With semmsl at
            // 2000 the register request of 40056 bytes is the larger one, so that decides the size
            // here.
            EXPECT_GE(a.w(c + srvtest::CH_BUFSIZE), 23072u);
            EXPECT_LE(c + a.w(c + srvtest::CH_BUFOFF) + a.w(c + srvtest::CH_BUFSIZE), size);
        }
        // Offsets of the four tables from the start of the area, read from its header. The key
        // tables lie inside them, at 48, 56 and 36 bytes, and have their number of entries in
        // their second word, hence the + 4.
        uint32_t msg = a.w(0x2c4), sem = a.w(0x2c0), shm = a.w(0x2bc), ftok = a.w(0x2d0);
        EXPECT_EQ(a.w(msg + 48 + 4), 3u) << "msgmni entries in the queue key table";
        EXPECT_EQ(a.w(sem + 24), 4u);
        EXPECT_EQ(a.w(sem + 36), 2000u);
        EXPECT_EQ(a.w(sem + 48), 300u);
        EXPECT_EQ(a.w(sem + 56 + 4), 4u) << "semmni entries in the set key table";
        EXPECT_EQ(a.w(shm + 32), 2u);
        EXPECT_EQ(a.w(shm + 36 + 4), 5u) << "shmmni entries in the segment key table";
        EXPECT_EQ(a.w(ftok + 20), 8u);
        // Checks the end of the ftok table against the size of the area, so that its 8 entries lie
        // wholly inside it.
        EXPECT_LE(ftok + kiv_ftoktbl_size(8), size);
    }
    EXPECT_EQ(srv.stop(), 0u) << srv.log();
}

/* The mode and its operation limit are two words of the header that a
 * header of zeros reads as the default mode: the default server writes zeros there
 * but for semopm, and a full one says so. */
TEST(Settings, TheAreaCarriesTheSystemVMode)
{
    // sysv is the word expected at 0x28, 0 for spec and 1 for full; semopm is the one at 0x2c. The
    // cases show that the two are independent: full keeps the default limit of 32 unless semopm is
    // set as well.
    struct mode_case {
        std::vector<std::string> args;
        uint32_t sysv, semopm;
    } const cases[] = {
        {{}, 0, 32},
        {{"--set", "sysv=spec", "--set", "semopm=5"}, 0, 5},
        {{"--set", "sysv=full"}, 1, 32},
        {{"--set", "sysv=full", "--set", "semopm=100"}, 1, 100},
    };
    for (const mode_case &c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("defaults") : c.args[1]);
        kivtest::server srv;
        ASSERT_TRUE(srv.start(c.args)) << srv.log();
        {
            // The view has to be gone before the next case starts its server, because an area that
            // is still held keeps a new server out.
            srvtest::area_view a;
            ASSERT_TRUE(a.ok());
            EXPECT_EQ(a.w(0x28), c.sysv);
            EXPECT_EQ(a.w(0x2c), c.semopm);
        }
        EXPECT_EQ(srv.stop(), 0u) << srv.log();
    }
}

} // namespace
