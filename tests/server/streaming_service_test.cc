/*
 * Tests the MP3 streaming service through real HTTP requests of the form GET /?mid=&fid=&fn=,
 * checking status lines, bodies and log lines. The fixture writes a share key for Folder that
 * points at a Music directory in a sandbox. It then builds the service with fast stream timings,
 * the fixture's log and an address cache, and starts it on port 0. A request that names this
 * machine's own ID is served from the folder's directories on disk. A request that names Owner
 * goes to the gateway given by the share key's Host and Port. Derived fixtures add real encoder
 * and decoder programs, a fake or real gateway, or a long silence limit set before the base SetUp
 * reads it.
 */
#include "server/streaming_service.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/actions.h"
#include "core/client.h"
#include "core/connections.h"
#include "core/messages.h"
#include "core/shellutils.h"
#include "core/vask_folder.h"
#include "platform/text.h"
#include "tests/server/gateway_harness.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/file_text.h"
#include "tests/support/http_client.h"
#include "tests/support/mp3_samples.h"
#include "tests/support/ports.h"
#include "tests/support/recording_log.h"
#include "tests/support/registry_key.h"
#include "tests/support/sandbox.h"
#include "tests/support/scripted_owner.h"
#include "tests/support/session_bus.h"
#include "tests/support/wait_for.h"

namespace qx
{
namespace
{

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Folder is the shared folder every test requests from, and Owner is the MachineID of the remote
// machine whose files come through a gateway.
constexpr char const* Folder = "{1B7E4D2F-6C3E-4F9B-8D82-3E5C7F9A1B22}";
constexpr char const* Owner = "{5D0C1A2B-3E4F-4A5B-8C6D-7E8F9A0B1C2D}";
// The reference that the fake owner's replies carry; the log shows it as ReferenceID="42".
constexpr std::int32_t OwnerReference = 0x2A;

// Two MPEG-1 Layer III frames of 128 kbit/s, 417 bytes each.
Bytes TwoFrames()
{
    // Each frame is 4 header bytes plus 413 filler bytes, 417 in all, so the result is 834 bytes.
    // The filler differs per frame (0x20, then 0x21), so a swapped or repeated frame changes the
    // bytes.
    Bytes bytes;
    for (int i = 0; i < 2; ++i)
    {
        bytes.insert(bytes.end(), { 0xFF, 0xFB, 0x90, 0x64 });
        bytes.insert(bytes.end(), 413, static_cast<std::uint8_t>(0x20 + i));
    }
    return bytes;
}

class StreamingServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        music = sandbox.Home() / "Music";
        fs::create_directories(music);
        // Name, HomePath and CanRegister 1 make Music a published local folder; tests later add
        // Paths, Host or Port to this same key.
        auto share = test::OpenKey(ShareKeyPath(Folder));
        share.WriteString("Name", "Music");
        share.WriteString("HomePath", music.string());
        share.WriteInteger("CanRegister", 1);

        StreamingServiceOptions options;
        // A zero pause between local blocks and fast endpoint timings keep each request short.
        // silence_limit is read here, so a derived fixture must change it before this runs.
        options.Stream.LocalBlockPause = 0ms;
        options.Stream.Receive.Endpoint = test::FastEndpointTimings();
        options.Stream.Receive.SilenceLimit = silence_limit;
        options.Stream.Receive.Step = 20ms;
        // The service keeps this pointer. address_cache is declared before service, so it is
        // destroyed after service and outlives it.
        options.AddressCache = &address_cache;
        service = MakeStreamingService([this](int level, std::string_view text) { log.Add(level, text); }, options);
        // Port 0 lets the system pick a free port. ListeningPort reports the port actually bound,
        // while the start log line still says 0.
        service->SetPort(0);
        service->SetActive(true);
    }

    // Sends one HTTP/1.0 request and returns the reply's body, storing the head in head when one
    // is given. mid, fid and fn go into the query unchanged, so callers percent-encode names that
    // hold '&', '+', '%' or blanks.
    Bytes Get(std::string const& mid, std::string const& fid, std::string const& fn, std::string* head = nullptr)
    {
        auto const reply = test::HttpExchange(
            service->ListeningPort(),
            "GET /?mid=" + mid + "&fid=" + fid + "&fn=" + fn + " HTTP/1.0\r\nHost: localhost\r\n\r\n");
        return test::ReplyBody(reply, head);
    }

    std::string StatusOf(std::string const& mid, std::string const& fid, std::string const& fn)
    {
        std::string head;
        Get(mid, fid, fn, &head);
        // Returns the status line alone, e.g. "HTTP/1.0 404 Not Found". If head holds no CRLF, the
        // whole head comes back.
        return head.substr(0, head.find("\r\n"));
    }

    test::Sandbox sandbox;
    fs::path music;
    test::RecordingLog log;
    TQxMachineIDList address_cache; // no gateway can be asked: a resolution falls back to the folder's
    std::unique_ptr<TfrmServer> service;
    // Of the remote feed's receive: an owner silent this long ends it.
    std::chrono::milliseconds silence_limit{ 2s };
};

TEST_F(StreamingServiceTest, StartsAndStopsWithItsLogLines)
{
    EXPECT_TRUE(service->Active());
    EXPECT_TRUE(log.Has(4, "MP3 Server started at port 0"));
    // Stopping logs at level 4 and resets ListeningPort to 0.
    service->SetActive(false);
    EXPECT_FALSE(service->Active());
    EXPECT_TRUE(log.Has(4, "MP3 Server stopped"));
    EXPECT_EQ(service->ListeningPort(), 0);
}

TEST_F(StreamingServiceTest, AStartOnATakenPortThrowsAndSaysNothingOfAStart)
{
    test::RecordingLog other_log;
    auto other = MakeStreamingService([&](int level, std::string_view text) { other_log.Add(level, text); });
    // The second service asks for the port the first one holds, so its start must throw, leave it
    // inactive and log no start line.
    other->SetPort(service->ListeningPort());
    EXPECT_THROW(other->SetActive(true), std::system_error);
    EXPECT_FALSE(other->Active());
    EXPECT_EQ(other_log.CountOf("MP3 Server started"), 0u);
}

TEST_F(StreamingServiceTest, PlaysAFileOfALocalSharedFolder)
{
    // Sent raw, the '&', '+' and '%' in this name would split or change the query. The request
    // therefore carries it percent-encoded, and the log shows it decoded.
    auto const file = music / "Rock & Roll+100%.mp3";
    test::WriteFile(file, TwoFrames());
    std::string head;
    EXPECT_EQ(Get(GetGlobalId(), Folder, test::PercentEncoded(file.string()), &head), TwoFrames());
    EXPECT_EQ(head, StreamReplyHeader());
    // One GET makes exactly one stream request.
    EXPECT_EQ(log.CountOf("TfrmServer.QxMP3Server1NeedStream -> ConnParams="), 1u);
    EXPECT_TRUE(log.Has(
        8,
        "TQxStream.Create: MP3Stream requested -> MachineID=\"" + GetGlobalId() + "\" FolderID=\"" + Folder +
            "\" FileName=\"" + file.string() + "\""));
    // The local feeder's steps are logged as notices without a session.
    for (auto const* step : { "ACTION_SEND_FILE_BEGIN(44)", "ACTION_SEND_FILE_BLOCK(45)", "ACTION_SEND_FILE_END(46)" })
    {
        // The feeder's log lines may still be missing when the body has arrived, so each one is
        // polled for rather than checked once.
        EXPECT_TRUE(test::WaitFor(
            [&]
            {
                return log.CountOf(
                           std::string(
                               "TQxStream.DataAvailable - Received From:  - Sender:$00000000 Packet:0 Action:") +
                           step) == 1;
            }))
            << step;
    }

    // The playlist's form: "\" read as "/", and the MachineID in any letter case.
    auto const plain = music / "Sub" / "b.mp3";
    test::WriteFile(plain, TwoFrames());
    std::string backslashed = plain.string();
    // Every '/' becomes '\', including the leading one, so the path begins with a backslash.
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    std::string lower_id = GetGlobalId();
    std::transform(lower_id.begin(), lower_id.end(), lower_id.begin(), ::tolower);
    EXPECT_EQ(Get(lower_id, Folder, backslashed), TwoFrames());
}

TEST_F(StreamingServiceTest, ALocalFileIsServedOnlyFromInsideTheFoldersDirectories)
{
    auto const outside = sandbox.Home() / "secret.mp3";
    test::WriteFile(outside, TwoFrames());
    test::WriteFile(music / "in.mp3", TwoFrames());
    // A link inside Music that leads to a file outside it, and a directory whose name looks like
    // an MP3.
    fs::create_symlink(outside, music / "link.mp3");
    fs::create_directories(music / "dir.mp3");
    // Extra directories, blanks around them and an empty entry as a hand-edited list holds them.
    auto const extra = sandbox.Home() / "Extra";
    test::WriteFile(extra / "more.mp3", TwoFrames());
    test::OpenKey(ShareKeyPath(Folder)).WriteString("Paths", ";  " + extra.string() + " ;");
    std::string const other_folder = "{0A0A0A0A-1B1B-4C2C-8D3D-4E4E4E4E4E4E}";
    test::OpenKey(ShareKeyPath(other_folder)).WriteString("Name", "Other"); // no directories shared

    std::string const me = GetGlobalId();
    struct Case
    {
        char const* name;
        std::string mid, fid, fn;
        char const* status;
    };
    // Well-formed requests for anything that cannot be served give 404. Malformed identifiers, a
    // bad escape or an empty name give 400.
    std::vector<Case> const cases{
        { "a file inside", me, Folder, (music / "in.mp3").string(), "HTTP/1.0 200 OK" },
        { "a file in an extra directory", me, Folder, (extra / "more.mp3").string(), "HTTP/1.0 200 OK" },
        { "outside every root", me, Folder, outside.string(), "HTTP/1.0 404 Not Found" },
        { "climbing out", me, Folder, (music / ".." / "secret.mp3").string(), "HTTP/1.0 404 Not Found" },
        { "a link leading out", me, Folder, (music / "link.mp3").string(), "HTTP/1.0 404 Not Found" },
        { "a directory", me, Folder, (music / "dir.mp3").string(), "HTTP/1.0 404 Not Found" },
        { "missing", me, Folder, (music / "none.mp3").string(), "HTTP/1.0 404 Not Found" },
        { "a relative path", me, Folder, "Music/in.mp3", "HTTP/1.0 404 Not Found" },
        { "no such folder",
          me,
          "{11111111-2222-4333-8444-555555555555}",
          (music / "in.mp3").string(),
          "HTTP/1.0 404 Not Found" },
        { "a folder that shares no directory",
          me,
          other_folder,
          (music / "in.mp3").string(),
          "HTTP/1.0 404 Not Found" },
        { "a FolderID that is no identifier", me, "..%2F..", (music / "in.mp3").string(), "HTTP/1.0 400 Bad Request" },
        { "a MachineID that is no identifier", "me", Folder, (music / "in.mp3").string(), "HTTP/1.0 400 Bad Request" },
        { "a bad escape", me, Folder, "%zz", "HTTP/1.0 400 Bad Request" },
        { "no file name", me, Folder, "", "HTTP/1.0 400 Bad Request" },
    };
    for (auto const& c : cases)
    {
        // The case name goes into the failure message, so a failing row names itself.
        EXPECT_EQ(StatusOf(c.mid, c.fid, c.fn), c.status) << c.name;
    }
    // A folder that does not publish shares nothing.
    test::OpenKey(ShareKeyPath(Folder)).WriteInteger("CanRegister", 0);
    // The loop above served this same file, so only the flag change turns it into 404.
    EXPECT_EQ(StatusOf(me, Folder, (music / "in.mp3").string()), "HTTP/1.0 404 Not Found");
}

TEST_F(StreamingServiceTest, LinksPlayOnlyWhileWhatTheyLeadToLiesInsideTheFolder)
{
    auto const outside = sandbox.Home() / "Private";
    test::WriteFile(music / "Sub" / "in.mp3", TwoFrames());
    test::WriteFile(outside / "secret.mp3", TwoFrames());
    fs::create_symlink(music / "Sub" / "in.mp3", music / "inside.mp3");
    fs::create_symlink(outside / "secret.mp3", music / "outside.mp3");
    fs::create_symlink(outside, music / "outside-dir");
    // Listed while it led inside, swapped before the request.
    fs::create_symlink(music / "Sub" / "in.mp3", music / "swapped.mp3");
    // The link is removed and made again under the same name, now leading outside.
    fs::remove(music / "swapped.mp3");
    fs::create_symlink(outside / "secret.mp3", music / "swapped.mp3");
    struct Case
    {
        char const* Name;
        fs::path Path;
        bool Served;
    };
    Case const cases[] = {
        { "a plain file", music / "Sub" / "in.mp3", true },
        { "a link to a file inside", music / "inside.mp3", true },
        { "a link to a file outside", music / "outside.mp3", false },
        { "a file below a link to a directory outside", music / "outside-dir" / "secret.mp3", false },
        { "a link swapped after the listing", music / "swapped.mp3", false },
    };
    std::string const me = GetGlobalId();
    // Each path is sent percent-encoded. A served path is requested a second time to compare its
    // body, because StatusOf throws the body away.
    for (auto const& [name, path, served] : cases)
    {
        std::string const fn = test::PercentEncoded(path.string());
        EXPECT_EQ(StatusOf(me, Folder, fn), served ? "HTTP/1.0 200 OK" : "HTTP/1.0 404 Not Found") << name;
        if (served)
        {
            EXPECT_EQ(Get(me, Folder, fn), TwoFrames()) << name;
        }
    }
}

// An MP3 made now from generated audio, with an ID3v2 tag holding a picture, streamed over
// HTTP and decoded by mpg123 to the same sound as the file itself.
class StreamingServicePlayerTest : public StreamingServiceTest
{
protected:
    void SetUp() override
    {
        lame = test::FindProgram("lame");
        mpg123 = test::FindProgram("mpg123");
        // The tools are looked up before the base SetUp, so a skipped test never starts the
        // service.
        if (lame.empty() || mpg123.empty())
        {
            GTEST_SKIP() << "lame and mpg123 are needed";
        }
        StreamingServiceTest::SetUp();
        mp3 = music / "tone.mp3";
        // The tone file lies in the shared Music directory, so it is served as a local file. A
        // nonzero Status fails the setup and shows the encoder's output.
        auto const encoded = test::MakeTaggedMP3(lame, mp3, 3);
        ASSERT_EQ(encoded.Status, 0) << encoded.Output;
    }

    // The body decodes to what the file decodes to.
    void ExpectTheSameSound(Bytes const& body)
    {
        // The streamed body is written to its own file under the sandbox so it can be decoded.
        test::ExpectTheSameSound(mpg123, mp3, 3, body, sandbox.Home() / "streamed.mp3");
    }

    std::string lame;
    std::string mpg123;
    fs::path mp3;
};

TEST_F(StreamingServicePlayerTest, ALocalFileDecodesToTheSameFrames)
{
    ExpectTheSameSound(Get(GetGlobalId(), Folder, test::PercentEncoded(mp3.string())));
}

// The owner is a second machine at a real gateway: its folder server gets the relayed request and
// answers, as a sending owner does, with BEGIN, blocks and END routed back to the requester.
TEST_F(StreamingServicePlayerTest, AnotherMachinesFileDecodesToTheSameFrames)
{
    test::GatewayHarness harness;
    // AddRemoteFolder registers Folder at the harness gateway under Owner; the share key then
    // points this machine's service at that gateway.
    harness.Start();
    // The owner registered its folder there (and a new machine may read it).
    ASSERT_TRUE(harness.AddRemoteFolder(Folder, "Music", Owner));
    auto share = test::OpenKey(ShareKeyPath(Folder));
    share.WriteString("Host", "127.0.0.1");
    share.WriteInteger("Port", harness.Gateway->ListeningPort());
    auto owner = harness.Machine(Owner);
    std::string const file = test::ReadFile(mp3);
    Bytes const content(file.begin(), file.end());
    // The path as the owner knows it. It goes unencoded into the query and must come back in the
    // routed request's record.
    std::string const owners_path = "/home/owner/Music/tone.mp3";

    std::optional<test::RoutedRequest> asked;
    // The owner answers on its own thread because Get blocks until the whole body has arrived. If
    // no file request arrives within 20 s, the thread returns without setting asked, and the
    // assertion after the join fails.
    std::thread answering(
        [&]
        {
            auto const request = owner->Next(20s);
            if (!request || request->Action != ACTION_RECEIVE_FILE)
            {
                return;
            }
            asked = test::ReadRoutedRequest(request->Body);
            auto const& requester = asked->Header;
            for (auto const& message :
                 test::FileMessages(requester.MachineID, requester.ReferenceID, owners_path, "tone.mp3", content))
            {
                owner->Send(message.Action, message.Body);
            }
        });
    Bytes const body = Get(Owner, Folder, owners_path);
    // Joining before reading asked makes the thread's write visible here.
    answering.join();
    ASSERT_TRUE(asked);
    // MachineIDs are compared without regard to letter case.
    EXPECT_TRUE(platform::SameText(asked->Header.MachineID, GetGlobalId()));
    EXPECT_EQ(asked->Record.FileName, owners_path);
    ExpectTheSameSound(body);
    // The end is acknowledged back to the owner.
    auto const ack = owner->Next(10s);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->Action, ACTION_ACK);
}

class StreamingServiceRemoteTest : public StreamingServiceTest
{
protected:
    void SetUp() override
    {
        StreamingServiceTest::SetUp();
        auto share = test::OpenKey(ShareKeyPath(Folder));
        share.WriteString("Host", test::FakeGateway::Host());
        share.WriteInteger("Port", gateway.Port());
    }

    // The gateway answers every file request as the owner would, with Content.
    void ServeFromTheOwner(Bytes const& content)
    {
        // content is captured by value, so the handler keeps its own copy after this call returns.
        gateway.On(
            ACTION_RECEIVE_FILE,
            [content](test::ReceivedMessage const& message)
            {
                auto const request = test::ReadRoutedRequest(message.Body);
                // The replies carry Owner and OwnerReference and repeat the requested FileName.
                return test::FakeResponse{
                    test::FileMessages(Owner, OwnerReference, request.Record.FileName, "a.mp3", content)
                };
            });
    }

    test::FakeGateway gateway;
};

TEST_F(StreamingServiceRemoteTest, PlaysAFileOfAnotherMachineFetchedThroughTheFoldersGateway)
{
    Bytes const content = TwoFrames();
    ServeFromTheOwner(content);
    std::string head;
    // The "%20" in fn is decoded, so the owner is asked for "a b.mp3".
    EXPECT_EQ(Get(Owner, Folder, "/home/owner/Music/a%20b.mp3", &head), content);
    EXPECT_EQ(head, StreamReplyHeader());

    auto const requests = gateway.Received(ACTION_RECEIVE_FILE);
    ASSERT_EQ(requests.size(), 1u);
    auto const request = test::ReadRoutedRequest(requests[0].Body);
    // The request is routed to Owner with reference 0.
    EXPECT_EQ(request.Header, (RedirectHeader{ Owner, 0 }));
    EXPECT_EQ(request.Record, (ReceiveFileRecord{ "", Folder, "/home/owner/Music/a b.mp3", false, 0, 0, false }));
    // The service acknowledges the end of the file back through the gateway.
    EXPECT_TRUE(gateway.WaitForReceived(1, ACTION_ACK));
    EXPECT_TRUE(log.Has(
        8,
        "TQxStream.Create: MP3Stream requested -> Using Host=\"127.0.0.1\" Port=\"" + std::to_string(gateway.Port()) +
            "\""));

    // Each message the feed took: ENTER, for the block the machine that sent it, LEAVE.
    std::string const
        from = R"(6 TQxStream\.DataAvailable - Received From: 127\.0\.0\.1 - Sender:\$[0-9A-F]{8} Packet:\d+ )";
    // from matches the start of a level-6 line from the gateway's address, with any 8-digit hex
    // sender and any packet number. time matches the remote timestamp that follows the action.
    std::string const time = R"( RemoteDateTime:\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";
    // Returns the index of the first log line that matches the whole pattern, or -1 when none
    // does.
    auto const position = [&](std::string const& pattern)
    {
        auto const lines = log.Lines();
        std::regex const expression{ pattern };
        auto const found = std::find_if(
            lines.begin(),
            lines.end(),
            [&](std::string const& line) { return std::regex_match(line, expression); });
        return found == lines.end() ? -1 : found - lines.begin();
    };
    // The LEAVE of the END message (46) is logged last, so once it is present every earlier line
    // is too. ENTER lines name the action by its constant, while LEAVE lines give only its number.
    EXPECT_TRUE(test::WaitFor([&] { return position(from + "Action:46" + time + " -> LEAVE") >= 0; }));
    auto const begin = position(from + R"(Action:ACTION_SEND_FILE_BEGIN\(44\))" + time + " -> ENTER");
    auto const enter = position(from + R"(Action:ACTION_SEND_FILE_BLOCK\(45\))" + time + " -> ENTER");
    // The sender line is matched literally: regex_replace puts a backslash before each '.', '{',
    // '}', '$', '(', ')' and '\'. Its ReferenceID "42" is OwnerReference (0x2A).
    auto const sender = position(
        "6 " +
        std::regex_replace(
            "TQxStream.DataAvailable - Received From: MachineID=\"" + std::string(Owner) + "\" ReferenceID=\"42\"",
            std::regex{ R"([.{}$()\\])" },
            R"(\$&)"));
    auto const leave = position(from + "Action:45" + time + " -> LEAVE");
    // begin being at least 0, together with the strict order, proves that every line was found,
    // since a -1 would break the chain. It also places the block's sender line between its ENTER
    // and LEAVE.
    EXPECT_GE(begin, 0);
    EXPECT_LT(begin, enter);
    EXPECT_LT(enter, sender);
    EXPECT_LT(sender, leave);
}

TEST_F(StreamingServiceRemoteTest, AnOwnersRefusalIsNotFound)
{
    // The fake gateway answers the file request with a SEND_FILE_ERROR from Owner carrying code 1.
    gateway.Reply(ACTION_RECEIVE_FILE, ACTION_SEND_FILE_ERROR, test::SendError(Owner, OwnerReference, 1).Body);
    EXPECT_EQ(StatusOf(Owner, Folder, "/home/owner/Music/none.mp3"), "HTTP/1.0 404 Not Found");
    // A folder this machine does not know has no gateway to ask.
    EXPECT_EQ(
        StatusOf(Owner, "{11111111-2222-4333-8444-555555555555}", "/home/owner/Music/a.mp3"),
        "HTTP/1.0 404 Not Found");
}

// The owner's address was cached when it answered once; its gateway is no longer reachable (nothing
// listens there now). The failed feed drops the cached address, so the next request resolves the
// owner afresh, here to the folder's gateway, and plays.
TEST_F(StreamingServiceRemoteTest, AFeedFromACachedAddressThatNoLongerAnswersMakesTheNextRequestResolveAfresh)
{
    test::ClosedPort const dead;
    // Seeds the cache so that the first request goes to dead's port instead of to the folder's
    // gateway.
    address_cache.Add(Owner)->Add("127.0.0.1", dead.Port(), true);
    Bytes const content = TwoFrames();
    ServeFromTheOwner(content);

    EXPECT_EQ(StatusOf(Owner, Folder, "/home/owner/Music/a.mp3"), "HTTP/1.0 404 Not Found");
    EXPECT_TRUE(log.Has(
        8,
        "TQxStream.Create: MP3Stream requested -> Using Host=\"127.0.0.1\" Port=\"" + std::to_string(dead.Port()) +
            "\""));
    // The reply came after the feed had ended, and with it what the failure does.
    EXPECT_EQ(address_cache.Find(Owner), nullptr);

    std::string head;
    EXPECT_EQ(Get(Owner, Folder, "/home/owner/Music/a.mp3", &head), content);
    EXPECT_EQ(head, StreamReplyHeader());
    // There is one file request in all, so the first attempt never reached the fake gateway.
    EXPECT_EQ(gateway.Received(ACTION_RECEIVE_FILE).size(), 1u);
}

// The owner's silence would end a feed only after a minute: a player answered well within that
// was not kept waiting for it.
class StreamingServiceUndeliveredTest : public StreamingServiceTest
{
protected:
    void SetUp() override
    {
        // Set before the base SetUp, which copies silence_limit into the service's options.
        silence_limit = 60s;
        StreamingServiceTest::SetUp();
    }

    void UseGateway(std::uint16_t port)
    {
        // Points the folder's share key at the gateway on the given port.
        auto share = test::OpenKey(ShareKeyPath(Folder));
        share.WriteString("Host", "127.0.0.1");
        share.WriteInteger("Port", port);
    }
};

TEST_F(StreamingServiceUndeliveredTest, ARequestTheGatewayCannotRelayIsNotFoundAtOnce)
{
    test::FakeGateway gateway;
    UseGateway(gateway.Port());
    // Both codes must end the request at once; SCOPED_TRACE puts the code into any failure.
    for (std::int32_t const code : { QXERR_INVALID_MACHINEID, QXERR_NOT_DELIVERED })
    {
        SCOPED_TRACE(code);
        // The file request is answered with ACTION_ERROR, whose body is an error for
        // ACTION_GATEWAY_NOTIFICATION carrying this code.
        gateway.Reply(
            ACTION_RECEIVE_FILE,
            ACTION_ERROR,
            test::BodyOf([&](MemoryStream& s) { WriteError(ACTION_GATEWAY_NOTIFICATION, code, s); }));
        auto const start = std::chrono::steady_clock::now();
        EXPECT_EQ(StatusOf(Owner, Folder, "/home/owner/Music/a.mp3"), "HTTP/1.0 404 Not Found");
        // 30 s is half the 60 s silence limit, so passing shows that the error ended the feed, not
        // the silence.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
        // The failure line names Owner, the code and 0 bytes received. It is polled for because it
        // may come after the reply.
        EXPECT_TRUE(test::WaitFor(
            [&]
            {
                return log.CountOf(
                           "TQxStream: MP3Stream from MachineID=\"" + std::string{ Owner } +
                           "\" failed, ErrorCode=" + std::to_string(code) + " after 0 bytes") == 1;
            }));
    }
}

// At a real gateway: the owner's QxServer has gone, its QxLib is still connected.
TEST_F(StreamingServiceUndeliveredTest, AFileOfAMachineWhoseServerHasGoneIsNotFoundAtOnce)
{
    test::GatewayHarness harness;
    harness.Start();
    ASSERT_TRUE(harness.AddRemoteFolder(Folder, "Music", Owner));
    UseGateway(harness.Gateway->ListeningPort());
    auto owner_server = harness.Machine(Owner);
    // The shell connects and identifies under Owner before the folder server leaves, so the
    // gateway keeps an entry for Owner whose server list then empties.
    test::SimulatedMachine owner_shell{ harness.Gateway->ListeningPort(), Owner };
    ASSERT_TRUE(owner_shell.Connect());
    ASSERT_TRUE(owner_shell.IdentifyAndWait(ShellRoleName));
    owner_server->Disconnect();
    auto const entry = harness.Gateway->Machines().Find(Owner);
    ASSERT_NE(entry, nullptr);
    // Waits until the gateway has dropped the folder server, so the request finds none.
    ASSERT_TRUE(test::WaitFor([&] { return entry->ServerList().Count() == 0; }));

    auto const start = std::chrono::steady_clock::now();
    EXPECT_EQ(StatusOf(Owner, Folder, "/home/owner/Music/a.mp3"), "HTTP/1.0 404 Not Found");
    // The gateway's own wait for a folder server is half a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

} // namespace
} // namespace qx
