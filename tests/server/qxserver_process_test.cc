// QxServer as a real process: a private session bus, a private home, its real interfaces (TCP,
// D-Bus through dbus-send, its log file, signals).
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <signal.h>

#include <gtest/gtest.h>

#include "core/actions.h"
#include "core/envelope.h"
#include "core/messages.h"
#include "core/shellutils.h"
#include "core/vask_folder.h"
#include "platform/registry.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/file_text.h"
#include "tests/support/http_client.h"
#include "tests/support/mp3_samples.h"
#include "tests/support/ports.h"
#include "tests/support/sandbox.h"
#include "tests/support/session_bus.h"
#include "tests/support/wait_for.h"

namespace qx
{
namespace
{

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char const* FolderA = "{C0FFEE00-1111-4222-8333-444444444444}";

// Starting a program under the sanitizers takes a while.
constexpr auto ProcessTimeout = 15s;
// A folder reaches its gateway as the server reloads it, and its lists 5 s after the
// registration; under the sanitizers all of it takes a while.
constexpr auto PublishTimeout = 60s;

// The shell blocks (lines indented by four blanks, without that indent) of the README's section
// that begins with Heading, each block one text.
std::vector<std::string> ReadmeShellBlocks(std::string const& heading)
{
    std::vector<std::string> blocks;
    std::istringstream readme{ test::ReadFile(README_PATH) };
    bool inside = false;
    bool in_block = false;
    for (std::string line; std::getline(readme, line);)
    {
        if (line.starts_with("## "))
        {
            inside = line == heading;
            in_block = false;
            continue;
        }
        if (!inside)
        {
            continue;
        }
        if (!line.starts_with("    "))
        {
            in_block = in_block && line.empty();
            continue;
        }
        if (!in_block)
        {
            blocks.emplace_back();
            in_block = true;
        }
        blocks.back() += line.substr(4) + "\n";
    }
    return blocks;
}

template<typename Predicate>
bool WaitFor(Predicate predicate)
{
    return test::WaitFor(predicate, ProcessTimeout);
}

class QxServerProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dbus_send = test::FindProgram("dbus-send");
        if (dbus_send.empty())
        {
            GTEST_SKIP() << "dbus-send is not installed";
        }
        // The bus starts inside the sandbox, so that a program it starts lives there too.
        bus = std::make_unique<test::PrivateSessionBus>();
        if (!bus->Available())
        {
            GTEST_SKIP() << bus->Problem();
        }
        log_dir = sandbox.Root() / "logs";
        fs::create_directories(log_dir);
        auto key = platform::RegistryKey::Open(MonitorKeyPath, true);
        key->WriteInteger("Port", ports.Base());
        key->WriteInteger("Debug", 8);
        key->WriteString("LogDir", log_dir.string());
        // The music port is one of the run's own, so that servers of tests running side by side
        // do not compete for the default one.
        key->WriteInteger("MP3Server Port", ports.Base() + MusicPortOffset);
        // The base port stays busy: the gateway must take the next one.
        for (int offset = 1; offset <= MusicPortOffset; ++offset)
        {
            ports.Release(offset);
        }
        environment = {
            { "DBUS_SESSION_BUS_ADDRESS", bus->Address() },
            { "QT_QPA_PLATFORM", "offscreen" },
        };
    }

    std::unique_ptr<test::ChildProcess> StartServer(std::vector<std::string> const& arguments = {})
    {
        return std::make_unique<test::ChildProcess>(
            QXSERVER_PATH,
            arguments,
            environment,
            (sandbox.Root() / "qxserver.out").string());
    }

    test::RunResult Run(std::vector<std::string> const& arguments)
    {
        return test::RunProgram(QXSERVER_PATH, arguments, 20s, environment);
    }

    test::RunResult Send(std::string const& method, std::vector<std::string> const& arguments = {})
    {
        return test::CallServices(dbus_send, environment, method, arguments);
    }

    // Everything the monitor logged so far.
    std::string MonitorLog()
    {
        std::string text;
        for (auto const& entry : fs::directory_iterator(log_dir))
        {
            if (entry.path().filename().string().starts_with("QXM"))
            {
                text += test::ReadFile(entry.path());
            }
        }
        return text;
    }

    bool Logged(std::string const& line)
    {
        return MonitorLog().find(line) != std::string::npos;
    }

    // The lines of the transport log, in order.
    std::vector<std::string> TransportLogLines()
    {
        std::vector<std::string> lines;
        for (auto const& entry : fs::directory_iterator(log_dir))
        {
            if (entry.path().filename().string().starts_with("QxServer_"))
            {
                auto const more = test::SplitLines(test::ReadFile(entry.path()));
                lines.insert(lines.end(), more.begin(), more.end());
            }
        }
        return lines;
    }

    std::uint16_t GatewayPort() const
    {
        return static_cast<std::uint16_t>(ports.Base() + 1);
    }

    test::Sandbox sandbox;
    // The gateway's eleven ports, then the music port.
    static constexpr int MusicPortOffset = 11;
    test::HeldPorts ports{ MusicPortOffset + 1 };
    std::unique_ptr<test::PrivateSessionBus> bus;
    std::string dbus_send;
    fs::path log_dir;
    std::map<std::string, std::string> environment;
    // A server the bus started: not this test's child, ended here whatever happens.
    pid_t activated = -1;

    void TearDown() override
    {
        if (activated > 0)
        {
            ::kill(activated, SIGKILL);
        }
    }
};

TEST_F(QxServerProcessTest, ServesTheBusObeysASecondInstanceAndEndsOnSigterm)
{
    auto server = StartServer();
    ASSERT_TRUE(WaitFor([&] { return test::PortAcceptsConnections(GatewayPort()) || !server->Running(); }));
    ASSERT_TRUE(server->Running()) << test::ReadFile(sandbox.Root() / "qxserver.out");
    // The line follows the listening, so it may come a moment after the first connection.
    EXPECT_TRUE(WaitFor(
        [&] { return Logged("Gateway Monitor has been started at port " + std::to_string(GatewayPort()) + "."); }));
    EXPECT_TRUE(Logged(
        "Gateway Monitor cannot be started at port " + std::to_string(ports.Base()) +
        ".  Searching for an available port."));

    auto result = Send("reload", { std::string{ "string:" } + FolderA });
    EXPECT_EQ(result.Status, 0) << result.Output;
    EXPECT_TRUE(WaitFor([&] { return Logged(std::string{ "ReloadFolder: " } + FolderA + " -> LEAVE"); }));

    result = Send("stop");
    EXPECT_EQ(result.Status, 0) << result.Output;
    EXPECT_TRUE(WaitFor([&] { return test::PortIsFree(GatewayPort()); }));
    result = Send("start");
    EXPECT_EQ(result.Status, 0) << result.Output;
    EXPECT_TRUE(WaitFor([&] { return test::PortAcceptsConnections(GatewayPort()); }));

    // A wrong argument is refused by the bus layer with an error, and the server carries on.
    result = Send("reload", { "int32:5" });
    EXPECT_NE(result.Status, 0);
    EXPECT_TRUE(server->Running());

    // A second instance hands "policies" over and ends; the first reloads its policies.
    EXPECT_FALSE(Logged("Method ReloadPolicies: ENTER"));
    result = Run({ "policies" });
    EXPECT_EQ(result.Status, 0) << result.Output;
    EXPECT_TRUE(WaitFor([&] { return Logged("Method ReloadPolicies: LEAVE"); }));

    // "kill" ends only the new process.
    result = Run({ "kill" });
    EXPECT_EQ(result.Status, 0) << result.Output;
    EXPECT_TRUE(server->Running());

    server->Signal(SIGTERM);
    auto const status = server->Wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << test::ReadFile(sandbox.Root() / "qxserver.out");
    EXPECT_TRUE(test::PortIsFree(GatewayPort()));
    EXPECT_TRUE(Logged("Method DoStop: Assigned(FQxGateway): After"));
}

// The user's session ends and its bus daemon with it: the server ends too, cleanly, and its
// gateway's port is free for the server of the next session.
TEST_F(QxServerProcessTest, EndsWhenItsSessionBusEnds)
{
    auto server = StartServer();
    ASSERT_TRUE(WaitFor([&] { return test::PortAcceptsConnections(GatewayPort()) || !server->Running(); }));
    ASSERT_TRUE(server->Running()) << test::ReadFile(sandbox.Root() / "qxserver.out");
    // It serves the bus: it was connected before the bus ends.
    auto const result = Send("reload", { std::string{ "string:" } + FolderA });
    ASSERT_EQ(result.Status, 0) << result.Output;

    bus->Stop();
    auto const status = server->Wait(ProcessTimeout);
    ASSERT_TRUE(status.has_value()) << "the server outlived its session bus";
    EXPECT_EQ(*status, 0) << test::ReadFile(sandbox.Root() / "qxserver.out");
    EXPECT_TRUE(Logged("The session bus has ended: the session ends."));
    EXPECT_TRUE(Logged("Method DoStop: Assigned(FQxGateway): After"));
    EXPECT_TRUE(test::PortIsFree(GatewayPort()));
}

TEST_F(QxServerProcessTest, TheProblemsOfWhatItLoadsAtTheStartAreLogged)
{
    // The transport log of the product key, before the monitor moves it to its own folder.
    fs::path const transport = sandbox.Root() / "transport";
    fs::create_directories(transport);
    std::string const product{ platform::ProductKeyPath };
    auto key = platform::RegistryKey::Open(product, true);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->WriteInteger("Debug", 1));
    ASSERT_TRUE(key->WriteString("LogDir", transport.string()));
    ASSERT_TRUE(platform::RegistryKey::Open(product + "\\Permissions\\VaskFolders\\not-a-folder", true));
    ASSERT_TRUE(platform::RegistryKey::Open(product + "\\Remotes\\not-a-folder", true));

    auto server = StartServer();
    ASSERT_TRUE(WaitFor([&] { return test::PortAcceptsConnections(GatewayPort()) || !server->Running(); }));
    ASSERT_TRUE(server->Running()) << test::ReadFile(sandbox.Root() / "qxserver.out");
    std::string text;
    for (auto const& entry : fs::directory_iterator(transport))
    {
        text += test::ReadFile(entry.path());
    }
    EXPECT_NE(text.find("QxPolicies.Load: skipped key \"not-a-folder\" (not a FolderID)"), std::string::npos) << text;
    EXPECT_NE(text.find("QxRemotes.Load: skipped key \"not-a-folder\" (not a FolderID)"), std::string::npos) << text;

    server->Signal(SIGTERM);
    EXPECT_TRUE(server->Wait(20s).has_value());
}

TEST_F(QxServerProcessTest, TheTransportLogEndsWithTheUtilitiesFinalizationAtLevelEightOnly)
{
    for (int const level : { 7, 8 })
    {
        SCOPED_TRACE(level);
        for (auto const& entry : fs::directory_iterator(log_dir))
        {
            fs::remove(entry.path());
        }
        ASSERT_TRUE(platform::RegistryKey::Open(MonitorKeyPath, true)->WriteInteger("Debug", level));
        auto server = StartServer();
        ASSERT_TRUE(WaitFor([&] { return test::PortAcceptsConnections(GatewayPort()) || !server->Running(); }));
        ASSERT_TRUE(server->Running()) << test::ReadFile(sandbox.Root() / "qxserver.out");
        server->Signal(SIGTERM);
        auto const status = server->Wait(20s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 0);

        auto const lines = TransportLogLines();
        std::size_t written = 0;
        for (auto const& line : lines)
        {
            written += line.find("QxUtils.finalization") != std::string::npos ? 1 : 0;
        }
        if (level < 8)
        {
            EXPECT_EQ(written, 0u);
            continue;
        }
        // The last two lines: nothing of the server is left to write after them.
        ASSERT_GE(lines.size(), 2u);
        EXPECT_TRUE(lines[lines.size() - 2].ends_with(" QxUtils.finalization: ENTER")) << lines[lines.size() - 2];
        EXPECT_TRUE(lines.back().ends_with(" QxUtils.finalization: LEAVE")) << lines.back();
        EXPECT_EQ(written, 2u);
    }
}

// A machine uploads a file into a shared folder of this one through the folder's gateway and
// never sends it: the server ends while its download of the file waits. The download is stopped
// and joined before the server's last lines, while the log, the address cache and the zlib
// streams it uses still exist, and the server ends cleanly.
TEST_F(QxServerProcessTest, ASynchronisationDownloadStillRunningAtTheEndIsStoppedBeforeTheLastLines)
{
    constexpr char const* Uploader = "{C3C3C3C3-0000-4000-8000-00000000000C}";
    test::FakeGateway gateway;
    // The uploader's request comes right behind the acknowledgement of the registration.
    MemoryStream upload;
    WriteRedirectHeader(Uploader, 5, upload);
    WriteSyncFile(SyncFileRecord{ .FolderID = FolderA, .FileName = "/up/new.doc", .RelativePath = "\\" }, upload);
    gateway.On(
        ACTION_REGISTER_FOLDER,
        [sync = upload.Bytes()](test::ReceivedMessage const&)
        {
            return test::FakeResponse{ { { ACTION_ACK,
                                           test::BodyOf(
                                               [](MemoryStream& s) {
                                                   WriteAckRegisterFolder(AckRegisterFolderRecord{ FolderA, "{S}" }, s);
                                               }) },
                                         { ACTION_SYNC_FILE, sync } } };
        });
    // The gateway does not know the uploader's own addresses: the file is asked for through it.
    gateway.Reply(
        ACTION_QUERY_MACHINEID,
        ACTION_ERROR,
        test::BodyOf([&](MemoryStream& s) { WriteErrorQueryMachineID(QXERR_TIMEOUT, Uploader, s); }));
    fs::path const home = sandbox.Home() / "Shared";
    fs::create_directories(home);
    auto share = platform::RegistryKey::Open(ShareKeyPath(FolderA), true);
    ASSERT_TRUE(share);
    share->WriteString("Name", "Shared");
    share->WriteString("HomePath", home.string() + "/");
    share->WriteString("Host", test::FakeGateway::Host());
    share->WriteInteger("Port", gateway.Port());
    share->WriteInteger("CanRegister", 1);

    auto server = StartServer();
    // The server's download asks for the file, which never comes.
    ASSERT_TRUE(gateway.WaitForReceived(1, ACTION_RECEIVE_FILE, PublishTimeout))
        << test::ReadFile(sandbox.Root() / "qxserver.out");

    server->Signal(SIGTERM);
    auto const status = server->Wait(20s);
    ASSERT_TRUE(status.has_value());
    auto const output = test::ReadFile(sandbox.Root() / "qxserver.out");
    EXPECT_EQ(*status, 0) << output;
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
    auto const lines = TransportLogLines();
    auto const first = [&](std::string_view text)
    {
        return std::find_if(
                   lines.begin(),
                   lines.end(),
                   [&](std::string const& line) { return line.find(text) != std::string::npos; }) -
            lines.begin();
    };
    auto const download_ended = first("QxDownloadPool.TQxDownloadThread.Execute: LEAVE");
    auto const finalization = first("QxUtils.finalization: ENTER");
    ASSERT_LT(finalization, std::ssize(lines));
    EXPECT_LT(download_ended, finalization) << "the download ended after the server's last lines, or never";
}

TEST_F(QxServerProcessTest, WithoutASessionBusItRunsAndSaysSo)
{
    environment["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (sandbox.Root() / "no-bus").string();
    auto server = StartServer();
    ASSERT_TRUE(WaitFor([&] { return test::PortAcceptsConnections(GatewayPort()) || !server->Running(); }));
    ASSERT_TRUE(server->Running()) << test::ReadFile(sandbox.Root() / "qxserver.out");
    EXPECT_TRUE(Logged("The session bus is not available"));

    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(20s), 0);
    EXPECT_TRUE(test::PortIsFree(GatewayPort()));
}

TEST_F(QxServerProcessTest, KillWithNoServerRunningEndsAtOnceAndWritesNothing)
{
    auto const result = Run({ "KILL" });
    EXPECT_EQ(result.Status, 0);
    EXPECT_TRUE(fs::is_empty(log_dir));
}

TEST_F(QxServerProcessTest, HelpPrintsTheUsageAndStartsNothing)
{
    auto const result = Run({ "--help" });
    EXPECT_EQ(result.Status, 0);
    for (char const* part : { "Usage: qxserver", "policies", "kill", "--regserver", "--unregserver", "/Services" })
    {
        EXPECT_NE(result.Output.find(part), std::string::npos) << part << " in:\n" << result.Output;
    }
    // Nothing listened, logged, claimed the bus name or wrote the service file.
    EXPECT_TRUE(fs::is_empty(log_dir));
    EXPECT_TRUE(test::PortIsFree(GatewayPort()));
    EXPECT_NE(Send("reload", { std::string{ "string:" } + FolderA }).Status, 0);
    EXPECT_FALSE(fs::exists(sandbox.Home() / ".local/share/dbus-1"));
}

// A user shares a folder by hand as the README says, with the running server: the commands of
// "Share a folder" as they stand, then its check commands until they find the folder at the
// gateway.
TEST_F(QxServerProcessTest, TheReadmesSharingCommandsPublishAFolderToTheGateway)
{
    std::string const bash = test::FindProgram("bash");
    if (bash.empty())
    {
        GTEST_SKIP() << "bash is not installed";
    }
    auto const blocks = ReadmeShellBlocks("## Share a folder");
    ASSERT_EQ(blocks.size(), 2u);
    // The gateway's port is the Monitor value the commands read.
    platform::RegistryKey::Open(MonitorKeyPath, true)->WriteInteger("Port", GatewayPort());
    auto server = StartServer();
    ASSERT_TRUE(WaitFor([&] { return test::PortAcceptsConnections(GatewayPort()) || !server->Running(); }));
    ASSERT_TRUE(server->Running()) << test::ReadFile(sandbox.Root() / "qxserver.out");

    auto user = environment;
    user["PATH"] = fs::path(QXREG_PATH).parent_path().string() + ":" + std::getenv("PATH");
    auto const shared = test::RunProgram(bash, { "-e", "-c", blocks[0] }, 60s, user);
    ASSERT_EQ(shared.Status, 0) << blocks[0] << shared.Output;

    auto const shares = platform::RegistryKey::OpenReadOnly(std::string{ platform::ProductKeyPath } + "\\Shares");
    ASSERT_TRUE(shares);
    auto const ids = shares->SubkeyNames();
    ASSERT_EQ(ids.size(), 1u);
    std::string const folder_id = ids.front();
    user["F"] = folder_id;
    EXPECT_TRUE(test::WaitFor(
        [&] {
            return test::RunProgram(bash, { "-e", "-c", blocks[1] }, 60s, user).Status == 0;
        },
        PublishTimeout))
        << blocks[1];

    // The owner's registration, and a list of its top directory, at the gateway.
    auto const registration = platform::RegistryKey::OpenReadOnly(
        std::string{ platform::ProductKeyPath } + "\\Remotes\\" + folder_id);
    ASSERT_TRUE(registration);
    EXPECT_EQ(registration->ReadString("Name").ValueOr({}), "Holidays");
    fs::path const lists = fs::path(GetDataDir()) / std::string{ FileListCacheFolderName } / folder_id;
    EXPECT_TRUE(test::WaitFor(
        [&]
        {
            std::error_code ec;
            return fs::exists(lists, ec) &&
                fs::recursive_directory_iterator(lists, ec) != fs::recursive_directory_iterator();
        },
        PublishTimeout));
    // The monitor log is written on the main thread after the gateway stored the list.
    EXPECT_TRUE(WaitFor([&] { return Logged("UPDATED"); }));

    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(20s), 0);
}

TEST_F(QxServerProcessTest, ARegisteredServerIsStartedByACallAndEndsOnSighup)
{
    auto result = Run({ "/RegServer" });
    ASSERT_EQ(result.Status, 0) << result.Output;
    auto const service_file = sandbox.Home() / ".local/share/dbus-1/services/com.harlund.VaskFolders.QxServer.service";
    auto const text = test::ReadFile(service_file);
    EXPECT_NE(text.find(std::string{ "Exec=" } + fs::canonical(QXSERVER_PATH).string()), std::string::npos) << text;

    // No server runs: the call starts one, which then serves it.
    result = Send("reload", { std::string{ "string:" } + FolderA });
    EXPECT_EQ(result.Status, 0) << result.Output;
    EXPECT_TRUE(WaitFor([&] { return Logged(std::string{ "ReloadFolder: " } + FolderA + " -> LEAVE"); }));

    // The bus names the process that serves it.
    result = test::RunProgram(
        dbus_send,
        { "--session",
          "--print-reply",
          "--dest=org.freedesktop.DBus",
          "/org/freedesktop/DBus",
          "org.freedesktop.DBus.GetConnectionUnixProcessID",
          "string:com.harlund.VaskFolders.QxServer" },
        20s,
        environment);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(result.Output, match, std::regex{ "uint32 ([0-9]+)" })) << result.Output;
    pid_t const pid = std::stoi(match[1]);
    activated = pid;
    ASSERT_TRUE(WaitFor([&] { return test::PortAcceptsConnections(GatewayPort()); }));

    ::kill(pid, SIGHUP);
    EXPECT_TRUE(WaitFor([&] { return test::PortIsFree(GatewayPort()) && Logged("Method FormDestroy: LEAVE"); }));
    EXPECT_TRUE(WaitFor(
        [&]
        {
            auto const owner = test::RunProgram(
                dbus_send,
                { "--session",
                  "--print-reply",
                  "--dest=org.freedesktop.DBus",
                  "/org/freedesktop/DBus",
                  "org.freedesktop.DBus.NameHasOwner",
                  "string:com.harlund.VaskFolders.QxServer" },
                20s,
                environment);
            return owner.Output.find("boolean false") != std::string::npos;
        }));

    result = Run({ "--unregserver" });
    EXPECT_EQ(result.Status, 0) << result.Output;
    EXPECT_FALSE(fs::exists(service_file));
}

// A real player's view: the running server streams a tagged MP3 of a local shared folder over
// HTTP, and mpg123 decodes what came to the same sound as the file.
TEST_F(QxServerProcessTest, StreamsAnMP3OfALocalSharedFolderToAPlayer)
{
    auto const lame = test::FindProgram("lame");
    auto const mpg123 = test::FindProgram("mpg123");
    if (lame.empty() || mpg123.empty())
    {
        GTEST_SKIP() << "lame and mpg123 are needed";
    }
    fs::path const music = sandbox.Home() / "Music";
    fs::create_directories(music);
    auto const mp3 = music / "tone.mp3";
    auto const encoded = test::MakeTaggedMP3(lame, mp3, 2);
    ASSERT_EQ(encoded.Status, 0) << encoded.Output;

    auto share = platform::RegistryKey::Open(ShareKeyPath(FolderA), true);
    ASSERT_TRUE(share);
    share->WriteString("Name", "Music");
    share->WriteString("HomePath", music.string());
    share->WriteInteger("CanRegister", 1);
    test::HeldPorts music_port{ 1 };
    platform::RegistryKey::Open(MonitorKeyPath, true)->WriteInteger("MP3Server Port", music_port.Base());
    music_port.ReleaseAll();

    auto server = StartServer();
    ASSERT_TRUE(WaitFor([&] { return test::PortAcceptsConnections(music_port.Base()) || !server->Running(); }));
    ASSERT_TRUE(server->Running()) << test::ReadFile(sandbox.Root() / "qxserver.out");
    EXPECT_TRUE(WaitFor([&] { return Logged("MP3 Server started at port " + std::to_string(music_port.Base())); }));

    auto const reply = test::HttpExchange(
        music_port.Base(),
        "GET /?mid=" + GetGlobalId() + "&fid=" + FolderA + "&fn=" + mp3.string() +
            " HTTP/1.0\r\nUser-Agent: test\r\n\r\n");
    std::string head;
    auto const body = test::ReplyBody(reply, &head);
    EXPECT_TRUE(head.starts_with("HTTP/1.0 200 OK\r\n")) << head;
    // The stream's length is unknown: the header names none, and the end of the connection ends it.
    EXPECT_EQ(head.find("Content-length"), std::string::npos) << head;
    auto const streamed = sandbox.Home() / "streamed.mp3";
    test::WriteFile(streamed, body);
    auto const sound = test::DecodedSound(mpg123, mp3);
    EXPECT_EQ(test::DecodedSound(mpg123, streamed), sound);

    // Strict and lenient HTTP clients alike take the stream from its URL.
    auto const encoded_braces = [](std::string text)
    {
        for (auto const& [brace, escape] : { std::pair{ '{', "%7B" }, std::pair{ '}', "%7D" } })
        {
            for (auto at = text.find(brace); at != std::string::npos; at = text.find(brace, at))
            {
                text.replace(at, 1, escape);
            }
        }
        return text;
    };
    std::string const url = "http://127.0.0.1:" + std::to_string(music_port.Base()) +
        "/?mid=" + encoded_braces(GetGlobalId()) + "&fid=" + encoded_braces(FolderA) + "&fn=" + mp3.string();
    if (auto const curl = test::FindProgram("curl"); !curl.empty())
    {
        auto const fetched = sandbox.Home() / "fetched.mp3";
        auto const result = test::RunProgram(
            curl,
            { "--silent", "--show-error", "--fail", "-o", fetched.string(), url },
            60s);
        EXPECT_EQ(result.Status, 0) << result.Output;
        EXPECT_EQ(test::DecodedSound(mpg123, fetched), sound);
    }
    else
    {
        ADD_FAILURE() << "curl is needed (scripts/setup.sh installs it)";
    }
    auto const played = sandbox.Home() / "played.wav";
    auto const result = test::RunProgram(mpg123, { "--quiet", "-w", played.string(), url }, 60s);
    EXPECT_EQ(result.Status, 0) << result.Output;
    EXPECT_EQ(test::ReadFile(played), sound);

    server->Signal(SIGTERM);
    ASSERT_TRUE(server->Wait(20s).has_value());
    EXPECT_TRUE(test::PortIsFree(music_port.Base()));
    EXPECT_TRUE(Logged("MP3 Server stopped"));
}

} // namespace
} // namespace qx
