#include "systest.h"

#include "kivwinntlib.h"

namespace systest {

/* The library's attach runs once for the whole program, as the entry point
 * would run it; with no server it stops after the message output and the
 * zone set-up, which is all these tests need of it. */
class attached : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(kiv_emu_libinit(), 0); }
    void TearDown() override { kiv_emu_libterm(); }
};

static ::testing::Environment *const attached_env = ::testing::AddGlobalTestEnvironment(new attached);

} // namespace systest
