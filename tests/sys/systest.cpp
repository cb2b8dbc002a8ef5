#include "systest.h"

#include "kivwinntlib.h"

namespace systest {

::testing::AssertionResult reported(kivtest::report_capture &cap, unsigned msgno,
                                    const std::vector<std::string> &args)
{
    auto all = cap.reports();
    std::string seen;
    for (auto &r : all) {
        seen += " [" + std::to_string(r.msgno());
        for (size_t i = 2; i < r.strings.size(); i++)
            seen += " " + r.strings[i];
        seen += "]";
    }
    auto mine = cap.of(msgno);
    if (mine.size() != 1)
        return ::testing::AssertionFailure()
               << mine.size() << " reports of message " << msgno << ", expected 1; reports:" << seen;
    std::vector<std::string> got(mine[0].strings.begin() + std::min<size_t>(2, mine[0].strings.size()),
                                 mine[0].strings.end());
    if (got != args)
        return ::testing::AssertionFailure() << "message " << msgno << " arguments differ; reports:" << seen;
    return ::testing::AssertionSuccess();
}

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
