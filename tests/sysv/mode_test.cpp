/*
 * The System V mode: a server started with sysv=full says so in its area,
 * every client takes the mode at attach, and the admin tool shows it.
 */
#include "sysvtest.h"

#include "frame/frame.h"

using namespace sysvtest;

namespace {

/* A child reports the mode it attached with through its exit code. */
KIV_CHILD(mode)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    int full = kiv_frame_full() ? 1 : 0;
    uint32_t semopm = kiv_frame_proc->semopm;
    kiv_emu_libterm();
    CHILD_CHECK_EQ(semopm, (uint32_t)kSemopm);
    return full ? 0 : 3;
}

TEST(Mode, EveryClientAttachesInFullModeAndTheToolSaysSo)
{
    ASSERT_NE(kiv_frame_proc, nullptr);
    ASSERT_NE(kiv_frame_proc->area, nullptr);
    EXPECT_EQ(kiv_frame_proc->area->sysv, (uint32_t)KIV_SYSV_FULL);
    EXPECT_TRUE(kiv_frame_full());
    EXPECT_EQ(kiv_frame_proc->semopm, (uint32_t)kSemopm);

    kivtest::child c = start("mode");
    expect_ok(c);

    auto r = ctl({"status"});
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_NE(r.output.find("  sysv = full\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("  semopm = 32\n"), std::string::npos) << r.output;
}

/* The mode is taken once: a header changed behind the client's back (no
 * server does that) does not switch a running attachment. */
TEST(Mode, TheModeStaysAsReadAtAttach)
{
    kiv_garea_hdr *h = kiv_frame_proc->area;
    h->sysv = KIV_SYSV_SPEC;
    bool still = kiv_frame_full();
    h->sysv = KIV_SYSV_FULL;
    EXPECT_TRUE(still);
}

} // namespace
