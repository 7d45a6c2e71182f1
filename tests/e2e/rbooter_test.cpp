// Whole runs of the rbooter binary: it asks for the restart at once, with no
// output of its own, and never starts itself again.
#include <gtest/gtest.h>

#include "platform/settings/settings.h"
#include "test_support.h"

namespace {

using testing_support::run_program;
using testing_support::write_file;

// The settings file is found as in any run: no QUAKREC_PLATFORM, so
// PLATFORM.INI in the directory it starts in.
const std::vector<std::string> own_settings_only = {"QUAKREC_PLATFORM="};

TEST(Rbooter, RestartsAtOnceWithNothingButTheRestartLine) {
    testing_support::scratch_directory dir;
    write_file(dir.file("PLATFORM.INI"), "[restart]\naction = exit\n");
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"/D", "X.INP"}}) {
        SCOPED_TRACE(args.size());
        auto r = run_program(RBOOTER_BINARY, args, dir.path(), own_settings_only);
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.out, "Restart requested\n");
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(testing_support::list_directory(dir.path()), std::vector<std::string>{"PLATFORM.INI"});
}

TEST(Rbooter, WithoutSettingsItDoesNotStartItselfAgain) {
    // Whatever the default action is, it must not be the host's restart.
    platform::reset_settings();
    if (platform::settings().restart.action == platform::restart_kind::system)
        GTEST_SKIP() << "the default restart would restart this machine";
    testing_support::scratch_directory dir;
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"/D"}}) {
        SCOPED_TRACE(args.size());
        auto r = run_program(RBOOTER_BINARY, args, dir.path(), own_settings_only);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "restart refused: no command line to start again\n");
    }
}

TEST(Rbooter, BadSettingsStopItBeforeTheRestart) {
    testing_support::scratch_directory dir;
    write_file(dir.file("PLATFORM.INI"), "[restart]\naction = halt\n");
    auto r = run_program(RBOOTER_BINARY, {}, dir.path(), own_settings_only);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("rbooter: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("restart.action"), std::string::npos) << r.err;
}

}  // namespace
