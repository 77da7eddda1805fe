/*
 * Tests the core helpers: CRLF collapsing, local-host detection, host resolution, waiting on
 * platform events with and without a thread message pump, the TQxFileStream file wrapper and
 * Printf. The table-driven tests loop over a local Case array and stream the input into each
 * failure message, so a failing row names itself. The file-stream tests share a fixture whose
 * sandbox gives a tmp directory, and helpers that read or write a whole file in binary and view a
 * string as bytes. The pump test installs a counting pump for the current thread and puts the
 * previous one back at the end.
 */
#include "core/utils.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

namespace qx
{
namespace
{

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Only the exact pair CR followed by LF becomes one space; a lone CR, a lone LF and the reversed
// LF CR all stay. In "a\r\r\nb" the first CR has no LF after it, so only the second CR and the LF
// merge, giving "a\r b"; "\r\n\r\n" gives two spaces.
TEST(RemoveCRLF, ReplacesEachPairWithOneBlankAndKeepsLoneBreaks)
{
    struct Case
    {
        char const* Text;
        char const* Expected;
    };
    Case const cases[] = {
        { "", "" },
        { "a\r\nb", "a b" },
        { "a\rb", "a\rb" },
        { "a\nb", "a\nb" },
        { "a\n\rb", "a\n\rb" },
        { "\r\n\r\n", "  " },
        { "a\r\r\nb", "a\r b" },
        { "Error\r\nline two\r\n", "Error line two " },
        { "\r", "\r" },
    };
    for (auto const& [text, expected] : cases)
    {
        EXPECT_EQ(RemoveCRLF(text), expected) << text;
    }
}

TEST(IsLocalHost, KnowsTheTwoLocalNamesInAnyCase)
{
    struct Case
    {
        char const* Host;
        bool Local;
    };
    Case const cases[] = {
        { "localhost", true },   { "LOCALHOST", true },   { "LocalHost", true },   { "127.0.0.1", true },
        { "", false },           { "localhost.", false }, { " localhost", false }, { "localhos", false },
        { "localhost2", false }, { "127.0.0.2", false },  { "127.0.0.1 ", false }, { "::1", false },
    };
    for (auto const& [host, local] : cases)
    {
        // The quotes make the empty host and the space-padded hosts tell apart in a failure
        // message.
        EXPECT_EQ(IsLocalHost(host), local) << '"' << host << '"';
    }
}

// A literal IPv4 address comes back unchanged and localhost gives some 127.x address. Names under
// the reserved .invalid domain do not resolve and come back exactly as given, letter case and
// trailing dot included; so does the empty string.
TEST(ResolveHost, GivesTheIPv4AddressOrTheHostItself)
{
    EXPECT_EQ(ResolveHost("127.0.0.1"), "127.0.0.1");
    // rfind at position 0 tests for a prefix, since the exact loopback address a resolver gives
    // can vary.
    EXPECT_EQ(ResolveHost("localhost").rfind("127.", 0), 0u) << ResolveHost("localhost");
    EXPECT_EQ(ResolveHost("no-such-host.invalid"), "no-such-host.invalid");
    EXPECT_EQ(ResolveHost("No-Such-Host.INVALID."), "No-Such-Host.INVALID.");
    EXPECT_EQ(ResolveHost(""), "");
}

// Signals the target event on the given call, as a window message handler would.
class SignallingPump : public platform::MessagePump
{
public:
    // signal_on_call is a 1-based call number; the target must outlive the pump, which holds it by
    // reference.
    SignallingPump(platform::Event& target, int signal_on_call)
        : target_(target)
        , signal_on_call_(signal_on_call)
    {
    }

    // Counts every call and reacts only on the configured one: with signal_on_call 4, calls one to
    // three return false and the fourth sets the event and returns true. Later calls return false
    // again.
    bool ProcessPending() override
    {
        if (++calls == signal_on_call_)
        {
            target_.Set();
            return true;
        }
        return false;
    }

    // Public so the test can check how often the wait drove the pump.
    std::atomic<int> calls = 0;

private:
    platform::Event& target_;
    int signal_on_call_;
};

// second is auto-reset and starts signalled, so a zero timeout reports its index 1 and the auto
// reset clears it; the next two waits then time out. An empty handle list fails at once instead of
// waiting. Once first is set, the infinite wait reports index 0.
TEST(WaitForObjects, GivesTheIndexTimeOutOrFailure)
{
    platform::Event first;
    platform::Event second(platform::EventReset::Auto, true);
    platform::Event* handles[] = { &first, &second };
    EXPECT_EQ(WaitForObjects(handles, 0, true), 1);
    EXPECT_EQ(WaitForObjects(handles, 20, true), platform::WaitTimeout);
    EXPECT_EQ(WaitForObjects(handles, 20, false), platform::WaitTimeout);
    EXPECT_EQ(WaitForObjects({}, 0, true), platform::WaitFailed);
    first.Set();
    EXPECT_EQ(WaitForObjects(handles, platform::InfiniteTimeout, true), 0);
}

// With the third argument false and an infinite timeout the wait keeps calling the thread's
// message pump. The event is only set inside the fourth pump call, so the wait must pump at least
// four times, and the exact count of 4 shows it stops as soon as a handle is signalled.
TEST(WaitForObjects, NotPlainWithTheInfiniteTimeKeepsMessagesFlowingUntilAHandle)
{
    platform::Event done(platform::EventReset::Auto);
    SignallingPump pump(done, 4);
    // The replaced pump is returned so it can be put back at the end, since this pump is a local
    // that goes out of scope when the test ends.
    platform::MessagePump* const previous = platform::SetThreadMessagePump(&pump);
    platform::Event* handles[] = { &done };
    EXPECT_EQ(WaitForObjects(handles, platform::InfiniteTimeout, false), 0);
    EXPECT_EQ(pump.calls, 4);

    // Plain waits leave the messages alone.
    EXPECT_EQ(WaitForObjects(handles, 20, true), platform::WaitTimeout);
    // The count is unchanged, so the plain 20 ms wait never called the pump.
    EXPECT_EQ(pump.calls, 4);
    platform::SetThreadMessagePump(previous);
}

// The event starts unsignalled; another thread sets it after 20 ms, well inside the 10 s timeout,
// so the wait reports index 0. The jthread joins in its destructor, and it is destroyed before
// done, so the event outlives the setter.
TEST(WaitForObjects, ReturnsWhenAnotherThreadSignals)
{
    platform::Event done;
    platform::Event* handles[] = { &done };
    std::jthread setter(
        [&done]
        {
            std::this_thread::sleep_for(20ms);
            done.Set();
        });
    EXPECT_EQ(WaitForObjects(handles, 10000, true), 0);
}

// Each test gets a fresh sandbox; files go in its tmp directory, which the tests use without
// creating it.
class TQxFileStreamTest : public ::testing::Test
{
protected:
    fs::path Dir() const
    {
        return sandbox_.Root() / "tmp";
    }

    static std::string Content(fs::path const& path)
    {
        std::ifstream in(path, std::ios::binary);
        // Reads the whole file as raw bytes; when the file cannot be opened the iterator starts at
        // end and the result is empty.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static void Put(fs::path const& path, std::string const& content)
    {
        // The temporary stream flushes and closes at the end of this statement, so the content is
        // on disk before the next line runs.
        std::ofstream(path, std::ios::binary) << content;
    }

    static std::span<std::uint8_t const> AsBytes(std::string const& text)
    {
        // The span borrows the string's storage. Callers pass temporary strings, which live until
        // the end of the full expression holding the Write call, so the span stays valid for that
        // call.
        return { reinterpret_cast<std::uint8_t const*>(text.data()), text.size() };
    }

    test::Sandbox sandbox_;
};

// "hello, world" is 12 bytes, so size and position are 12 after writing. Seeking to 7 leaves the
// five bytes "world" for a ten-byte buffer, and Read gives the count actually read. Seek returns
// the new absolute position: -5 from the end gives 12 - 5 = 7, and -2 from there gives 5.
TEST_F(TQxFileStreamTest, CreateMakesANewFileToWriteAndRead)
{
    fs::path const path = Dir() / "new.bin";
    TQxFileStream stream(
        path.string(),
        TQxFileStream::ModeCreate,
        TQxFileStream::AttrHidden | TQxFileStream::AttrNormal);
    EXPECT_EQ(stream.FileName(), path.string());
    EXPECT_EQ(stream.Size(), 0);
    stream.Write(AsBytes("hello, world"));
    EXPECT_EQ(stream.Size(), 12);
    EXPECT_EQ(stream.Position(), 12);
    EXPECT_EQ(stream.Seek(7, SeekOrigin::Begin), 7);

    std::vector<std::uint8_t> buffer(10);
    ASSERT_EQ(stream.Read(buffer), 5u); // only five left
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 5), "world");
    EXPECT_EQ(stream.Seek(-5, SeekOrigin::End), 7);
    EXPECT_EQ(stream.Seek(-2, SeekOrigin::Current), 5);
    EXPECT_EQ(Content(path), "hello, world");

    // Hidden and normal do not take write permission away.
    EXPECT_NE(fs::status(path).permissions() & fs::perms::owner_write, fs::perms::none);
}

// ModeCreate truncates: the 20-byte old content is gone, and once the stream closes at the end of
// the block the file holds only "new".
TEST_F(TQxFileStreamTest, CreateReplacesAnExistingFile)
{
    fs::path const path = Dir() / "old.txt";
    Put(path, "a longer old content");
    {
        TQxFileStream stream(path.string(), TQxFileStream::ModeCreate, TQxFileStream::AttrNormal);
        EXPECT_EQ(stream.Size(), 0);
        stream.Write(AsBytes("new"));
    }
    EXPECT_EQ(Content(path), "new");
}

// The read-only attribute acts on the created file's permissions, not on the handle that creates
// it, which is why the first stream can still write.
TEST_F(TQxFileStreamTest, ReadOnlyAttributeLeavesNoWritePermission)
{
    fs::path const path = Dir() / "locked.txt";
    {
        TQxFileStream stream(path.string(), TQxFileStream::ModeCreate, TQxFileStream::AttrReadOnly);
        stream.Write(AsBytes("kept")); // the creating stream itself may still write
    }
    struct stat status = {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // 0222 masks the write bits of owner, group and others; none may be set.
    EXPECT_EQ(status.st_mode & 0222, 0u);
    // umask(0) returns the current mask and the outer call puts it back, so this reads the mask
    // without changing it. The read bits follow it: with a mask of 027, 0444 & ~027 = 0440.
    EXPECT_EQ(status.st_mode & 0444, 0444u & ~static_cast<unsigned>(::umask(::umask(0))));

    // A read-only file is not replaced (for root too) and keeps its content.
    try
    {
        TQxFileStream stream(path.string(), TQxFileStream::ModeCreate, TQxFileStream::AttrNormal);
        ADD_FAILURE() << "a read-only file was replaced";
    }
    catch (EFCreateError const& error)
    {
        // The message quotes the full path and ends with the system's reason text.
        EXPECT_EQ(std::string(error.what()), "Cannot create file \"" + path.string() + "\". Permission denied");
    }
    EXPECT_EQ(Content(path), "kept");
}

// Read-only open reads the first four bytes and rejects a write with std::system_error. Write-only
// open overwrites in place without truncating, so bytes 2 and 3 become "ab" and the length stays
// 10. Read-write open appends "!" at the end, giving 11 bytes.
TEST_F(TQxFileStreamTest, OpenModesGiveTheirAccess)
{
    fs::path const path = Dir() / "existing.txt";
    Put(path, "0123456789");
    {
        TQxFileStream reader(path.string(), TQxFileStream::ModeOpenRead);
        std::vector<std::uint8_t> buffer(4);
        ASSERT_EQ(reader.Read(buffer), 4u);
        EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "0123");
        EXPECT_EQ(reader.Size(), 10);
        EXPECT_THROW(reader.Write(AsBytes("x")), std::system_error);
    }
    {
        // Sharing bits (here 0x20) make no difference.
        TQxFileStream writer(path.string(), TQxFileStream::ModeOpenWrite | 0x20);
        writer.Seek(2, SeekOrigin::Begin);
        writer.Write(AsBytes("ab"));
    }
    {
        TQxFileStream both(path.string(), TQxFileStream::ModeOpenReadWrite);
        both.Seek(0, SeekOrigin::End);
        both.Write(AsBytes("!"));
        both.Seek(0, SeekOrigin::Begin);
        std::vector<std::uint8_t> buffer(20);
        ASSERT_EQ(both.Read(buffer), 11u);
        EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 11), "01ab456789!");
    }
}

// Create modes throw EFCreateError and open modes EFOpenError, both with the layout "Cannot
// create|open file", the quoted path, then the system's reason. Each row records which kind it
// expects, so landing in the other handler fails the row. Using the tmp directory itself as the
// target fails with "Is a directory".
TEST_F(TQxFileStreamTest, FailuresNameTheFullPathAndTheSystemReason)
{
    fs::path const missing = Dir() / "missing.bin";
    fs::path const in_missing_dir = Dir() / "no-dir" / "file.bin";
    struct Case
    {
        fs::path Path;
        std::uint32_t Mode;
        bool Create;
        std::string Text;
    };
    Case const cases[] = {
        { missing,
          TQxFileStream::ModeOpenRead,
          false,
          "Cannot open file \"" + missing.string() + "\". No such file or directory" },
        { missing,
          TQxFileStream::ModeOpenReadWrite,
          false,
          "Cannot open file \"" + missing.string() + "\". No such file or directory" },
        { in_missing_dir,
          TQxFileStream::ModeCreate,
          true,
          "Cannot create file \"" + in_missing_dir.string() + "\". No such file or directory" },
        { Dir(), TQxFileStream::ModeCreate, true, "Cannot create file \"" + Dir().string() + "\". Is a directory" },
    };
    for (auto const& [path, mode, create, text] : cases)
    {
        try
        {
            TQxFileStream stream(path.string(), mode, TQxFileStream::AttrNormal);
            ADD_FAILURE() << "no error for " << path;
        }
        catch (EFCreateError const& error)
        {
            EXPECT_TRUE(create) << path;
            EXPECT_EQ(std::string(error.what()), text);
        }
        catch (EFOpenError const& error)
        {
            EXPECT_FALSE(create) << path;
            EXPECT_EQ(std::string(error.what()), text);
        }
    }
    // The open rows used the missing path; it must still not exist afterwards.
    EXPECT_FALSE(fs::exists(missing)); // opening never creates
}

TEST_F(TQxFileStreamTest, ARelativeNameIsReportedWithItsFullPath)
{
    fs::path const previous = fs::current_path();
    // The working directory moves to tmp so the relative name resolves there; no sub directory
    // exists, yet the name is reported as tmp/gone.txt.
    fs::current_path(Dir());
    std::string text;
    try
    {
        TQxFileStream stream("./sub/../gone.txt", TQxFileStream::ModeOpenRead);
    }
    catch (EFOpenError const& error)
    {
        text = error.what();
    }
    // The previous directory is restored before the check, so later tests run in the usual
    // directory. If the constructor did not throw, text stays empty and the comparison fails.
    fs::current_path(previous);
    EXPECT_EQ(text, "Cannot open file \"" + (Dir() / "gone.txt").string() + "\". No such file or directory");
}

} // namespace
} // namespace qx

namespace qx
{
namespace
{

// Covers an empty result, mixed int, size_t and fixed-point conversions, zero-padded hex (0xBEEF
// with precision 8 gives 0000BEEF) and a 3000-character argument that must come back whole.
TEST(Printf, FormatsWholeTextsOfAnyLength)
{
    EXPECT_EQ(Printf("%s", ""), "");
    EXPECT_EQ(Printf("N=%d, %zu bytes (%0.2f KB)", -3, std::size_t{ 40 }, 1.5), "N=-3, 40 bytes (1.50 KB)");
    EXPECT_EQ(Printf("%.8X", 0xBEEFu), "0000BEEF");
    // Longer than any fixed buffer a line might once have been cut at.
    std::string const name(3000, 'n');
    std::string const line = Printf("FileName=\"%s\" Port=%d", name.c_str(), 8001);
    EXPECT_EQ(line, "FileName=\"" + name + "\" Port=8001");
}

} // namespace
} // namespace qx
