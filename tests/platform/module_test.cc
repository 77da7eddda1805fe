/*
 * Checks that ProgramFilePath gives the absolute path of the running test executable and that
 * ModuleFilePath maps an address to the file it was loaded from. Code and data of the program map
 * to the program, a symbol resolved inside the C library maps to that library, and a stack
 * address, which lies in no loaded file, maps back to the program.
 */
#include "platform/module.h"

#include <filesystem>

#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace qx::platform
{
namespace
{

// Gives the tests an address that surely lies in the program's own code.
int AFunctionOfTheProgram()
{
    return 1;
}

TEST(ProgramFilePath, IsTheRunningTestProgram)
{
    auto const path = ProgramFilePath();
    ASSERT_FALSE(path.empty());
    EXPECT_TRUE(path.is_absolute());
    EXPECT_EQ(path.filename(), "platform_tests");
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

TEST(ModuleFilePath, IsTheProgramForItsOwnCode)
{
    EXPECT_EQ(ModuleFilePath(reinterpret_cast<void const*>(&AFunctionOfTheProgram)), ProgramFilePath());
    static int const program_data = 0;
    EXPECT_EQ(ModuleFilePath(&program_data), ProgramFilePath());
}

TEST(ModuleFilePath, IsTheLibraryForCodeInOne)
{
    // dlsym gives the function's real address inside the C library, not a stub in the program.
    void const* in_libc = ::dlsym(RTLD_DEFAULT, "gnu_get_libc_version");
    ASSERT_NE(in_libc, nullptr);
    auto const path = ModuleFilePath(in_libc);
    EXPECT_TRUE(path.is_absolute()) << path;
    EXPECT_NE(path, ProgramFilePath());
    EXPECT_NE(path.filename().string().find("libc"), std::string::npos) << path;
    EXPECT_TRUE(std::filesystem::is_regular_file(path)) << path;
}

TEST(ModuleFilePath, AnAddressInNoFileIsTheProgram)
{
    int on_the_stack = 0;
    EXPECT_EQ(ModuleFilePath(&on_the_stack), ProgramFilePath());
}

} // namespace
} // namespace qx::platform
