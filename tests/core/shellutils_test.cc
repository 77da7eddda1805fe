#include "core/shellutils.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/identity.h"
#include "platform/registry.h"
#include "tests/support/sandbox.h"

namespace qx
{
namespace
{

// A child process made with fork that runs Body, writes its text into a pipe and ends with
// _exit, so nothing of the test framework runs in it.
class ForkedChild
{
public:
    // Start_fds: a pipe whose end the child waits for before it runs Body, or { -1, -1 }.
    template<typename Body>
    ForkedChild(std::array<int, 2> start_fds, Body body)
    {
        int fds[2];
        if (::pipe(fds) != 0)
        {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0)
        {
            ::close(fds[0]);
            char go = 0;
            if (start_fds[0] >= 0)
            {
                ::close(start_fds[1]);
                // Blocks until the parent closes its end, so that all children start at once.
                while (::read(start_fds[0], &go, 1) < 0 && errno == EINTR)
                {
                }
            }
            std::string text;
            try
            {
                text = body();
            }
            catch (...)
            {
                text = "exception";
            }
            std::size_t written = 0;
            while (written < text.size())
            {
                ssize_t const n = ::write(fds[1], text.data() + written, text.size() - written);
                if (n <= 0)
                {
                    ::_exit(2);
                }
                written += static_cast<std::size_t>(n);
            }
            ::_exit(0);
        }
        ::close(fds[1]);
        read_fd_ = fds[0];
    }

    ~ForkedChild()
    {
        Finish();
    }

    ForkedChild(ForkedChild const&) = delete;
    ForkedChild& operator=(ForkedChild const&) = delete;

    bool Started() const
    {
        return pid_ > 0;
    }

    // Reads everything the child wrote and reaps it; the child's text, or nullopt when it failed
    // or did not end within ten seconds.
    std::optional<std::string> Finish()
    {
        if (pid_ <= 0)
        {
            return std::nullopt;
        }
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string text;
        bool timed_out = false;
        while (true)
        {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd entry{ read_fd_, POLLIN, 0 };
            int const ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            if (ready == 0)
            {
                timed_out = true;
                break;
            }
            if (ready < 0)
            {
                if (errno == EINTR)
                {
                    continue;
                }
                timed_out = true;
                break;
            }
            char buffer[256];
            ssize_t const n = ::read(read_fd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
            {
                continue;
            }
            if (n <= 0)
            {
                break;
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(read_fd_);
        if (timed_out)
        {
            ::kill(pid_, SIGKILL);
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        {
            return std::nullopt;
        }
        return text;
    }

private:
    pid_t pid_ = -1;
    int read_fd_ = -1;
};

class ShellUtilsIdentity : public ::testing::Test
{
protected:
    test::Sandbox sandbox_;
};

TEST_F(ShellUtilsIdentity, GlobalIdIsMadeOnceStoredAndStable)
{
    std::string const id = GetGlobalId();
    EXPECT_TRUE(platform::IsGuidText(id)) << id;
    for (char c : id)
    {
        EXPECT_FALSE(c >= 'a' && c <= 'f') << id;
    }
    EXPECT_EQ(GetGlobalId(), id);

    auto key = platform::RegistryKey::OpenReadOnly(platform::ProductKeyPath);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->ReadString("GlobalId").ValueOr(""), id);
}

TEST_F(ShellUtilsIdentity, GlobalIdReadsTheStoredValue)
{
    auto key = platform::RegistryKey::Open(platform::ProductKeyPath, true);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->WriteString("globalid", "{00000000-1111-4222-8333-444444444444}"));
    EXPECT_EQ(GetGlobalId(), "{00000000-1111-4222-8333-444444444444}");
}

TEST_F(ShellUtilsIdentity, GlobalIdFollowsTheRegistryOfTheSandbox)
{
    std::string const first = GetGlobalId();
    std::string second;
    {
        test::Sandbox other;
        second = GetGlobalId();
    }
    EXPECT_NE(first, second);
    EXPECT_EQ(GetGlobalId(), first);
}

TEST_F(ShellUtilsIdentity, GlobalIdOfAnotherTypeAborts)
{
    auto key = platform::RegistryKey::Open(platform::ProductKeyPath, true);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->WriteInteger("GlobalId", 7));
    EXPECT_THROW(GetGlobalId(), EAbort);
    EXPECT_EQ(key->ReadInteger("GlobalId").ValueOr(0), 7);
}

TEST_F(ShellUtilsIdentity, GlobalIdCannotOpenTheRegistryAborts)
{
    // The registry's folder is a file, so the database cannot be made.
    std::filesystem::path const config = sandbox_.Home() / "blocked";
    std::ofstream(config).put('x');
    ASSERT_TRUE(std::filesystem::is_regular_file(config));
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    EXPECT_THROW(GetGlobalId(), EAbort);
}

// Each round is a new user whose processes all start at the same moment and all need the
// MachineID; the race is short, so several rounds are run.
std::vector<std::string> MachineIdsOfProcessesStartingTogether(int count)
{
    std::array<int, 2> start{};
    if (::pipe(start.data()) != 0)
    {
        return {};
    }
    std::vector<std::unique_ptr<ForkedChild>> children;
    for (int i = 0; i < count; ++i)
    {
        children.push_back(std::make_unique<ForkedChild>(start, [] { return GetGlobalId(); }));
    }
    ::close(start[0]);
    ::close(start[1]); // every child sees the end of the pipe and goes
    std::vector<std::string> ids;
    for (auto& child : children)
    {
        ids.push_back(child->Finish().value_or("child failed"));
    }
    return ids;
}

TEST(ShellUtilsGlobalId, ProcessesStartingTogetherEndWithOneMachineId)
{
    constexpr int Rounds = 6;
    constexpr int ChildCount = 8;
    for (int round = 0; round < Rounds; ++round)
    {
        test::Sandbox sandbox;
        auto const ids = MachineIdsOfProcessesStartingTogether(ChildCount);
        ASSERT_EQ(ids.size(), static_cast<std::size_t>(ChildCount));
        for (auto const& id : ids)
        {
            EXPECT_TRUE(platform::IsGuidText(id)) << id;
            EXPECT_EQ(id, ids.front()) << "round " << round;
        }
        EXPECT_EQ(GetGlobalId(), ids.front());
    }
}

TEST(ShellUtils, IsValidMachineIdRefusesOnlyUnknown)
{
    EXPECT_FALSE(IsValidMachineID("UNKNOWN"));
    EXPECT_FALSE(IsValidMachineID("unknown"));
    EXPECT_FALSE(IsValidMachineID("UnKnOwN"));
    EXPECT_TRUE(IsValidMachineID(""));
    EXPECT_TRUE(IsValidMachineID("UNKNOWN "));
    EXPECT_TRUE(IsValidMachineID("{00000000-1111-4222-8333-444444444444}"));
}

TEST(ShellUtils, LocalNamesAreTheHostsNames)
{
    EXPECT_EQ(GetLocalComputerName(), platform::ComputerName());
    EXPECT_EQ(GetLocalUserName(), platform::UserName());
    EXPECT_EQ(GetLocalUserName().find('\0'), std::string::npos);
}

TEST(ShellUtils, UserNameOfAnUnknownUserIsEmpty)
{
    if (::geteuid() != 0)
    {
        GTEST_SKIP() << "needs root to take a user id that has no entry";
    }
    // A user id that no account has: the name cannot be read.
    ForkedChild child(
        { -1, -1 },
        []
        {
            if (::setresuid(3999999, 3999999, 3999999) != 0)
            {
                return std::string("setresuid failed");
            }
            std::string const name = GetLocalUserName();
            return "[" + name + "]" + std::to_string(name.size());
        });
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(child.Finish(), std::optional<std::string>("[]0"));
}

} // namespace
} // namespace qx
