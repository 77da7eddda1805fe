/*
 * Tests TQxReceiveClient against a FakeGateway that plays the file's owner. Script hooks the
 * ACTION_RECEIVE_FILE request, decodes it and answers with whatever messages a test's script
 * returns. Each test builds a client from ShortTimings, calls Receive with a request from
 * RequestFor, then checks the result, ErrorCode, the received bytes and file name, the progress
 * and end callbacks, and what the gateway got, such as the request record and the closing ACK. The
 * cases cover whole and empty files, a cancel from the progress callback, each failure code, a
 * closed port, messages from the wrong machine or connection, the thumbnail silence limit, a stop
 * request and a second receive into a caller's target.
 */
#include "core/file_receive.h"

#include <chrono>
#include <functional>
#include <future>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/actions.h"
#include "core/envelope.h"
#include "core/messages.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/ports.h"
#include "tests/support/sample_bytes.h"
#include "tests/support/sandbox.h"
#include "tests/support/scripted_owner.h"

namespace qx
{
namespace
{

using namespace std::chrono_literals;
using test::Bytes;
using test::FakeGateway;
using test::FakeResponse;
using test::OutgoingMessage;
using test::ReceivedMessage;
using test::RoutedRequest;

// Owner is the machine every request names and whose messages feed the file. Stranger stands for
// another machine, whose messages must be ignored. Folder only travels in the request record.
constexpr char const* Owner = "{5D0C1A2B-3E4F-4A5B-8C6D-7E8F9A0B1C2D}";
constexpr char const* Stranger = "{9F8E7D6C-5B4A-4392-8170-6F5E4D3C2B1A}";
constexpr char const* Folder = "{1B7E4D2F-6C3E-4F9B-8D82-3E5C7F9A1B22}";
// The connection reference the owner's messages carry in their redirect header; the final ACK must
// be routed back with this same value.
constexpr std::int32_t OwnerReference = 0x2A;

ReceiveTimings ShortTimings()
{
    // Silence limits of a few hundred milliseconds keep the failing cases short. The thumbnail
    // limit is kept below the general one, and tests that must tell them apart raise SilenceLimit
    // themselves.
    ReceiveTimings timings;
    timings.Endpoint = test::FastEndpointTimings();
    timings.SilenceLimit = 400ms;
    timings.ThumbnailSilenceLimit = 200ms;
    timings.Step = 20ms;
    return timings;
}

ReceiveRequest RequestFor(FakeGateway const& gateway, std::string file_name = "/home/owner/docs/report.bin")
{
    // The default file name is the one the record check in the first test expects back. Width,
    // Height and ProgressFlag get fixed values so that the whole record can be compared at once.
    ReceiveRequest request;
    request.Host = FakeGateway::Host();
    request.Port = gateway.Port();
    request.MachineID = Owner;
    request.FolderID = Folder;
    request.FileName = std::move(file_name);
    request.SessionID = "{S}";
    request.Width = 96;
    request.Height = 64;
    request.ProgressFlag = true;
    return request;
}

// The owner answers every request with the messages the script gives for it.
void Script(FakeGateway& gateway, std::function<FakeResponse(RoutedRequest const&)> script)
{
    // The script is moved into the handler, so it stays alive for every later request. Each
    // request body is decoded into its header and record before the script sees it, which lets a
    // script echo the asked file name.
    gateway.On(
        ACTION_RECEIVE_FILE,
        [script = std::move(script)](ReceivedMessage const& message)
        { return script(test::ReadRoutedRequest(message.Body)); });
}

// Tests that loop over cases make a fresh FakeGateway for each pass instead of using gateway_, so
// messages one pass leaves in Received never count in the next.
class FileReceiveTest : public ::testing::Test
{
protected:
    test::Sandbox sandbox_;
    FakeGateway gateway_;
};

TEST_F(FileReceiveTest, BlockSequencesArriveWholeAndTheEndIsAcknowledgedToItsSender)
{
    // 40000 ends with a short block, 32768 is an exact number of whole blocks and 0 is an empty
    // file; each must still reach exactly one end callback and one ACK.
    for (std::size_t const size : { std::size_t{ 40000 }, std::size_t{ 32768 }, std::size_t{ 0 } })
    {
        SCOPED_TRACE(size);
        FakeGateway gateway;
        Bytes const content = test::RandomBytes(size, 7);
        Script(
            gateway,
            [&](RoutedRequest const& request) {
                return FakeResponse{
                    test::FileMessages(Owner, OwnerReference, request.Record.FileName, "report.bin", content)
                };
            });

        TQxReceiveClient client{ ShortTimings() };
        std::vector<std::int64_t> progress;
        // Only the running total is kept; go_on is left as given, so this test never cancels the
        // transfer.
        client.SetOnProgress([&](TQxReceiveClient&, std::int64_t, std::int64_t received, bool&)
                             { progress.push_back(received); });
        int ends = 0;
        client.SetOnEnd([&](TQxReceiveClient&) { ++ends; });

        ASSERT_TRUE(client.Receive(RequestFor(gateway)));
        EXPECT_EQ(client.ErrorCode(), 0);
        EXPECT_EQ(client.OwnBytes().Bytes(), content);
        EXPECT_EQ(ends, 1);

        std::vector<std::int64_t> expected;
        std::int64_t sum = 0;
        // The expected totals are running sums of the blocks the owner sends, so progress must
        // fire once per block with the bytes received so far.
        for (auto const block : test::OwnerBlocks(content))
        {
            sum += static_cast<std::int64_t>(block.size());
            expected.push_back(sum);
        }
        EXPECT_EQ(progress, expected); // 16384, 32768, 40000 / 16384, 32768, 32768 / 0

        // The request: behind a header naming the owner, with every field asked for.
        auto const requests = gateway.Received(ACTION_RECEIVE_FILE);
        ASSERT_EQ(requests.size(), 1u);
        auto const request = test::ReadRoutedRequest(requests[0].Body);
        EXPECT_EQ(request.Header, (RedirectHeader{ Owner, 0 }));
        EXPECT_EQ(
            request.Record,
            (ReceiveFileRecord{ "{S}", Folder, "/home/owner/docs/report.bin", false, 96, 64, true }));

        // ACK(46), routed back to the connection that sent the file.
        ASSERT_TRUE(gateway.WaitForReceived(1, ACTION_ACK));
        // The ACK body holds the redirect header first and the acknowledged action after it, so it
        // must be read in that order.
        MemoryStream ack{ gateway.Received(ACTION_ACK)[0].Body };
        EXPECT_EQ(ReadRedirectHeader(ack), (RedirectHeader{ Owner, OwnerReference }));
        EXPECT_EQ(ReadAck(ack), ACTION_SEND_FILE_END);
    }
}

// A cancel from the progress callback gives no code of its own: the receive reports QXERR_TIMEOUT,
// keeps what came before the cancel and sends no ACK.
TEST_F(FileReceiveTest, CancelAfterTheSecondBlockFailsWithoutAcknowledging)
{
    Bytes const content = test::RandomBytes(40000, 9);
    Script(
        gateway_,
        [&](RoutedRequest const& request)
        { return FakeResponse{ test::FileMessages(Owner, OwnerReference, request.Record.FileName, "", content) }; });

    TQxReceiveClient client{ ShortTimings() };
    int blocks = 0;
    // The first call sets go_on to 1 < 2, true; the second sets it to 2 < 2, false, so the stop
    // falls right after the second block.
    client.SetOnProgress([&](TQxReceiveClient&, std::int64_t, std::int64_t, bool& go_on) { go_on = ++blocks < 2; });

    EXPECT_FALSE(client.Receive(RequestFor(gateway_)));
    EXPECT_EQ(client.ErrorCode(), QXERR_TIMEOUT);
    EXPECT_EQ(blocks, 2);
    // With 40000 bytes sent in blocks of 16384, the client keeps 32768 of them.
    EXPECT_EQ(client.OwnBytes().Size(), 2 * test::OwnerBlockSize);
    EXPECT_TRUE(gateway_.Received(ACTION_ACK).empty());
}

// One scripted outcome: the owner's answer, plus the expected return value, ErrorCode, final
// FileName and ConnectionLost.
struct ResultCase
{
    char const* Name;
    std::function<FakeResponse(RoutedRequest const&)> Script;
    bool OK;
    std::int32_t Code;
    char const* FileName; // the name afterwards
    bool Lost = false; // it failed because its connection closed
};

TEST_F(FileReceiveTest, ResultsOfEveryOutcome)
{
    // Wraps a message list in a FakeResponse whose second member keeps its default; only the
    // lost-connection case sets it to true, which closes the connection after sending.
    auto const messages = [](std::vector<OutgoingMessage> list)
    {
        return FakeResponse{ std::move(list) };
    };
    Bytes const block{ 1, 2, 3 };
    // Unlike RoutedError, this body has no redirect header, so it reads as an error from the
    // gateway itself rather than one relayed from the owner.
    auto const gateway_error = [](std::int32_t action, std::int32_t code)
    {
        return OutgoingMessage{ ACTION_ERROR, test::BodyOf([&](MemoryStream& s) { WriteError(action, code, s); }) };
    };

    // Taken together, the cases show that error codes from the owner and from the gateway pass
    // through to ErrorCode. A send error of 0 and every stalled or broken transfer end as
    // QXERR_TIMEOUT. The asked name stays unless a finished file brings a non-empty real name.
    std::vector<ResultCase> const cases{
        { "error for the request",
          [&](auto const&) { return messages({ test::RoutedError(Owner, OwnerReference, ACTION_RECEIVE_FILE, 4) }); },
          false,
          4,
          "asked.doc" },
        { "the gateway's error for the request",
          [&](auto const&) { return messages({ gateway_error(ACTION_RECEIVE_FILE, 3) }); },
          false,
          3,
          "asked.doc" },
        { "send error 1",
          [&](auto const&) { return messages({ test::SendError(Owner, OwnerReference, 1) }); },
          false,
          1,
          "asked.doc" },
        { "send error 2",
          [&](auto const&) { return messages({ test::SendError(Owner, OwnerReference, 2) }); },
          false,
          2,
          "asked.doc" },
        { "send error 0 is no success",
          [&](auto const&) { return messages({ test::SendError(Owner, OwnerReference, 0) }); },
          false,
          QXERR_TIMEOUT,
          "asked.doc" },
        { "unexpected action",
          [&](auto const&)
          {
              // BEGIN is accepted, but the file list after it is no part of a transfer, so nothing
              // ends the transfer and it times out.
              return messages({ test::SendBegin(Owner, OwnerReference, "asked.doc", ""),
                                OutgoingMessage{ ACTION_SEND_FILELIST,
                                                 test::BodyOf([](MemoryStream& s)
                                                              { WriteRedirectHeader(Owner, OwnerReference, s); }) } });
          },
          false,
          QXERR_TIMEOUT,
          "asked.doc" },
        { "silence", [&](auto const&) { return FakeResponse{}; }, false, QXERR_TIMEOUT, "asked.doc" },
        { "a request the gateway cannot pass on",
          [&](auto const&) { return messages({ gateway_error(ACTION_GATEWAY_NOTIFICATION, QXERR_NOT_DELIVERED) }); },
          false,
          QXERR_NOT_DELIVERED,
          "asked.doc" },
        { "a request for a machine the gateway does not know",
          [&](auto const&)
          { return messages({ gateway_error(ACTION_GATEWAY_NOTIFICATION, QXERR_INVALID_MACHINEID) }); },
          false,
          QXERR_INVALID_MACHINEID,
          "asked.doc" },
        { "the gateway's notice relayed from another machine is ignored",
          [&](auto const&)
          { return messages({ test::RoutedError(Owner, OwnerReference, ACTION_GATEWAY_NOTIFICATION, 3) }); },
          false,
          QXERR_TIMEOUT,
          "asked.doc" },
        { "connection lost in the middle",
          [&](auto const&)
          {
              // The true closes the connection after BEGIN and one block, so the transfer never
              // ends; the case expects ConnectionLost along with QXERR_TIMEOUT.
              return FakeResponse{ { test::SendBegin(Owner, OwnerReference, "asked.doc", ""),
                                     test::SendBlock(Owner, OwnerReference, block) },
                                   true };
          },
          false,
          QXERR_TIMEOUT,
          "asked.doc",
          true },
        { "the owner's real file name",
          [&](auto const&)
          { return messages(test::FileMessages(Owner, OwnerReference, "asked.doc", "target.doc", block)); },
          true,
          0,
          "target.doc" },
        { "no real file name keeps the asked one",
          [&](auto const&) { return messages(test::FileMessages(Owner, OwnerReference, "asked.doc", "", block)); },
          true,
          0,
          "asked.doc" },
    };
    // Every case asks for "asked.doc", so the FileName check shows whether the owner's reply
    // replaced the name.
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.Name);
        FakeGateway gateway;
        Script(gateway, c.Script);
        TQxReceiveClient client{ ShortTimings() };
        EXPECT_EQ(client.Receive(RequestFor(gateway, "asked.doc")), c.OK);
        EXPECT_EQ(client.OK(), c.OK);
        EXPECT_EQ(client.ErrorCode(), c.Code);
        EXPECT_EQ(client.FileName(), c.FileName);
        EXPECT_EQ(client.ConnectionLost(), c.Lost);
    }
}

TEST_F(FileReceiveTest, NothingListeningFailsWithTen)
{
    // ClosedPort supplies a port with nothing listening, so the connect itself fails and the code
    // is QXERR_CONNECTION_FAILURE rather than a timeout.
    test::ClosedPort const closed;
    std::uint16_t const port = closed.Port();
    ReceiveRequest request = RequestFor(gateway_);
    request.Port = port;
    TQxReceiveClient client{ ShortTimings() };
    EXPECT_FALSE(client.Receive(request));
    EXPECT_EQ(client.ErrorCode(), QXERR_CONNECTION_FAILURE);
}

TEST_F(FileReceiveTest, OnlyTheAskedMachineAndTheConnectionThatBeganFeedTheFile)
{
    Bytes const good{ 'g', 'o', 'o', 'd' };
    Bytes const evil{ 'e', 'v', 'i', 'l' };
    Script(
        gateway_,
        [&](auto const&)
        {
            // Only messages from Owner on OwnerReference that come after the owner's own BEGIN may
            // touch the file; a Stranger's BEGIN must not start it. The result holds just "good",
            // under the name from the owner's BEGIN.
            return FakeResponse{ {
                test::SendError(Stranger, OwnerReference, 1), // another machine cannot end it
                test::SendBlock(Owner, OwnerReference, evil), // no block before BEGIN
                test::SendEnd(Owner, OwnerReference), // no end before BEGIN
                test::SendBegin(Stranger, 7, "asked.doc", "stranger.doc"),
                test::SendBegin(Owner, OwnerReference, "asked.doc", "owner.doc"),
                test::SendBlock(Stranger, OwnerReference, evil),
                test::SendBlock(Owner, OwnerReference + 1, evil), // the owner's other connection
                test::SendEnd(Stranger, OwnerReference),
                test::SendBlock(Owner, OwnerReference, good),
                test::SendEnd(Owner, OwnerReference),
            } };
        });
    TQxReceiveClient client{ ShortTimings() };
    ASSERT_TRUE(client.Receive(RequestFor(gateway_)));
    EXPECT_EQ(client.OwnBytes().Bytes(), good);
    EXPECT_EQ(client.FileName(), "owner.doc");
}

TEST_F(FileReceiveTest, AThumbnailMayBeSilentOnlyForItsShorterLimitAfterBegin)
{
    Script(
        gateway_,
        [&](auto const&) { return FakeResponse{ { test::SendBegin(Owner, OwnerReference, "p.jpg", "qx1.jpg") } }; });
    ReceiveTimings timings = ShortTimings();
    // The general limit lies beyond the test's 15 s bound, so a failure inside that bound can only
    // come from the 300 ms thumbnail limit.
    timings.SilenceLimit = 20s;
    timings.ThumbnailSilenceLimit = 300ms;
    ReceiveRequest request = RequestFor(gateway_, "p.jpg");
    request.Thumbnail = true;

    TQxReceiveClient client{ timings };
    auto const start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.Receive(request));
    auto const took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(client.ErrorCode(), QXERR_TIMEOUT);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 15s);

    // An owner that wakes up late writes nothing into the stream the receive has let go.
    gateway_.Push(ACTION_SEND_FILE_BLOCK, test::SendBlock(Owner, OwnerReference, Bytes{ 1 }).Body);
    EXPECT_EQ(client.OwnBytes().Size(), 0u);
}

TEST_F(FileReceiveTest, AStopRequestEndsAWaitingTransferAsFailed)
{
    Script(gateway_, [&](auto const&) { return FakeResponse{}; });
    ReceiveTimings timings = ShortTimings();
    timings.SilenceLimit = 20s;
    std::stop_source stop;
    // The stop is requested only once the gateway holds the request, so it lands while Receive
    // waits for a reply. With a 20 s SilenceLimit, silence alone cannot end the receive before the
    // 15 s check.
    auto stopper = std::async(
        std::launch::async,
        [&]
        {
            gateway_.WaitForReceived(1, ACTION_RECEIVE_FILE);
            stop.request_stop();
        });
    TQxReceiveClient client{ timings };
    auto const start = std::chrono::steady_clock::now();
    // nullptr gives no target, so the client receives into its own stream. The stop ends the
    // receive with the same code as silence.
    EXPECT_FALSE(client.Receive(RequestFor(gateway_), nullptr, stop.get_token()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_EQ(client.ErrorCode(), QXERR_TIMEOUT);
}

// The script answers every request with the same three bytes, so the second receive gets them
// again.
TEST_F(FileReceiveTest, TheClientCanReceiveAgainIntoAGivenStream)
{
    Bytes const first{ 1, 2, 3 };
    Script(
        gateway_,
        [&](auto const&) { return FakeResponse{ test::FileMessages(Owner, OwnerReference, "a", "", first) }; });
    TQxReceiveClient client{ ShortTimings() };
    ASSERT_TRUE(client.Receive(RequestFor(gateway_)));
    MemoryReceiveTarget target;
    // With a target given, the bytes go into the target's stream and Stream() reports that target.
    ASSERT_TRUE(client.Receive(RequestFor(gateway_), &target));
    EXPECT_EQ(target.Stream().Bytes(), first);
    EXPECT_EQ(client.Stream(), &target);
}

} // namespace
} // namespace qx
