// SPDX-License-Identifier: MIT
// Linked into every test program: after its tests ran, /dev/null must still
// be the character device.  A test that renamed a file over it (as root
// nothing stops that) would otherwise go unnoticed while every later program
// on the machine writes into a regular file and reads old output back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

class dev_null_intact : public testing::Environment {
public:
    void TearDown() override
    {
        struct stat st {};
        ASSERT_EQ(lstat("/dev/null", &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3)
            << "/dev/null is no longer the null device (mode " << std::oct << st.st_mode << ")";
    }
};

[[maybe_unused]] testing::Environment *const guard = testing::AddGlobalTestEnvironment(new dev_null_intact);

}  // namespace
