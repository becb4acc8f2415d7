#include "app/open_files_hint.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "common_errors.hpp"
#include "locale.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::app {
namespace {

// A run out of descriptors is told its limit and how to raise it, wherever in the
// chain the failure lies; any other failure gets no such line.
TEST(OpenFilesHint, NamesThePathAndTheLimitOfTheRun) {
    ::setenv("LANG", "C", 1);
    tolmen::reset_for_tests();
    ASSERT_TRUE(dorvane::locale::setup_tolmen().has_value());
    struct ::rlimit limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const auto failure = common_errors::make_dir_error("/target/base/1", errors::IoError(EMFILE, "/target/base/1"));
    const auto hint = open_files_hint(failure);
    ASSERT_TRUE(hint.has_value());
    EXPECT_NE(hint->find("limit of " + std::to_string(limit.rlim_cur) + " open files at \"/target/base/1\""),
              std::string::npos)
        << *hint;
    EXPECT_NE(hint->find("ulimit -n"), std::string::npos) << *hint;

    EXPECT_FALSE(open_files_hint(common_errors::make_dir_error("/target", errors::IoError(EACCES, "/target"))));
}

}  // namespace
}  // namespace dorvane::app
