/*
 * Tests the binary envelope that frames each message, and the redirect header that can lead a
 * relayed body, by checking exact bytes in both directions. WriteEnvelope and WriteEnvelopeHead
 * emit a signature, the version, the sequence number, the action and the body size, followed by
 * the raw body. ReadEnvelope parses that back into SeqNo, Action and a Body stream at position
 * zero, or yields nothing for an empty frame. WriteRedirectHeader and ReadRedirectHeader handle a
 * keyed list of routing values, and StartsWithRedirectHeader peeks for one without moving the
 * stream. Each failure is identified by the text of the EQxException it throws.
 */
#include "core/envelope.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/actions.h"
#include "tests/support/bytes.h"

namespace qx
{
namespace
{

using test::Bytes;
using test::BytesOf;
using test::Concat;

// Runs the action and returns the EQxException message, or "no failure" when the action returns
// normally, so a case that wrongly succeeds shows up as a mismatched string instead of an aborted
// test; exceptions of other types still propagate.
std::string FailureOf(std::function<void()> const& action)
{
    try
    {
        action();
    }
    catch (EQxException const& e)
    {
        return e.what();
    }
    return "no failure";
}

// Signature that every written envelope starts with; the malformed cases below change its last
// byte or cut it short.
Bytes const Tpf0 = { 0x54, 0x50, 0x46, 0x30 };

TEST(Envelope, MessageWithoutBodyIsSignatureVersionSeqNoActionAndZero)
{
    Bytes const expected = Concat({ Tpf0, { 0x02, 0x01, 0x02, 0x07, 0x02, 0x2E, 0x02, 0x00 } });
    EXPECT_EQ(WriteEnvelope(7, ACTION_SEND_FILE_END), expected);

    // Reading the golden bytes back must give the same fields and an empty body whose position is
    // zero.
    auto const envelope = ReadEnvelope(expected);
    ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ(envelope->SeqNo, 7);
    EXPECT_EQ(envelope->Action, ACTION_SEND_FILE_END);
    EXPECT_EQ(envelope->Body.Size(), 0u);
    EXPECT_EQ(envelope->Body.Position(), 0u);
}

TEST(Envelope, BodySizeTakesTheSmallestIntegerFormAndTheBodyFollowsRaw)
{
    // Each case pairs a body size with the exact head the writer must produce, so the growing
    // sizes show the size value moving to wider integer forms.
    struct Case
    {
        std::size_t BodySize;
        std::int32_t SeqNo;
        Bytes Head; // after the signature, up to the body
    };
    Case const cases[] = {
        { 1, 0, { 0x02, 0x01, 0x02, 0x00, 0x02, 0x03, 0x02, 0x01 } },
        { 100, 1, { 0x02, 0x01, 0x02, 0x01, 0x02, 0x03, 0x02, 0x64 } },
        { 200, 127, { 0x02, 0x01, 0x02, 0x7F, 0x02, 0x03, 0x03, 0xC8, 0x00 } },
        { 40000, 300, { 0x02, 0x01, 0x03, 0x2C, 0x01, 0x02, 0x03, 0x04, 0x40, 0x9C, 0x00, 0x00 } },
    };
    for (auto const& [size, seq_no, head] : cases)
    {
        Bytes body(size);
        for (std::size_t i = 0; i < size; ++i)
        {
            // Values cycle through i * 7 truncated to a byte (index 40 gives 280 mod 256 = 24), so
            // a body read from the wrong offset or with the wrong length does not compare equal.
            body[i] = static_cast<std::uint8_t>(i * 7);
        }
        Bytes const expected = Concat({ Tpf0, head, body });
        EXPECT_EQ(WriteEnvelope(seq_no, ACTION_ACK, body), expected) << size;
        // A sender that keeps the body apart writes the same bytes before it.
        EXPECT_EQ(WriteEnvelopeHead(seq_no, ACTION_ACK, size), Concat({ Tpf0, head })) << size;
        // The most negative sequence number needs the widest form, so this checks that
        // MaxEnvelopeHeadSize still bounds the head for every body size in the table.
        EXPECT_LE(
            WriteEnvelopeHead(std::numeric_limits<std::int32_t>::min(), ACTION_ACK, size).size(),
            MaxEnvelopeHeadSize);

        auto const envelope = ReadEnvelope(expected);
        ASSERT_TRUE(envelope.has_value()) << size;
        EXPECT_EQ(envelope->SeqNo, seq_no);
        EXPECT_EQ(envelope->Action, ACTION_ACK);
        EXPECT_EQ(envelope->Body.Bytes(), body) << size;
        // The body comes back at position zero, so a record reader can parse it directly without
        // seeking first.
        EXPECT_EQ(envelope->Body.Position(), 0u);
    }
}

TEST(Envelope, ReadsValuesInTheirWidestFormsFromOtherWriters)
{
    // Version, SeqNo and action as 32-bit integers and BodySize as a 64-bit one.
    Bytes const payload = Concat({
        Tpf0,
        { 0x04, 0x01, 0x00, 0x00, 0x00 },
        { 0x04, 0x00, 0x00, 0x01, 0x00 },
        { 0x04, 0x03, 0x00, 0x00, 0x00 },
        { 0x13, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00 },
        { 0xAA, 0xBB, 0xCC },
    });
    // The reader must accept wider-than-needed integer forms; here the body size of 3 takes
    // exactly the three trailing bytes as the body.
    auto const envelope = ReadEnvelope(payload);
    ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ(envelope->SeqNo, 65536);
    EXPECT_EQ(envelope->Action, ACTION_ACK);
    EXPECT_EQ(envelope->Body.Bytes(), (Bytes{ 0xAA, 0xBB, 0xCC }));
}

TEST(Envelope, CarriesARecordBodyThatReadsBack)
{
    MemoryStream body;
    WriteAckQueryFileList({ .MachineCount = 3 }, body);
    // The acknowledgement record is written first and then wrapped, so this checks that the
    // envelope carries record bytes unchanged.
    auto envelope = ReadEnvelope(WriteEnvelope(12, ACTION_ACK, body.Bytes()));
    ASSERT_TRUE(envelope.has_value());
    // ReadAck must run before ReadAckQueryFileList because it consumes the acknowledged action
    // that leads the record.
    EXPECT_EQ(ReadAck(envelope->Body), ACTION_QUERY_FILELIST);
    EXPECT_EQ(ReadAckQueryFileList(envelope->Body).MachineCount, 3);
}

TEST(Envelope, AnEmptyFrameHoldsNoMessage)
{
    // An empty frame is not an error: it yields an empty optional, unlike the truncated cases
    // below, which throw.
    EXPECT_FALSE(ReadEnvelope({}).has_value());
}

TEST(Envelope, RejectsMalformedEnvelopes)
{
    struct Case
    {
        char const* Name;
        Bytes Payload;
        char const* Failure;
    };
    // Valid prefix up to the body size, so each case can append a faulty size or body.
    Bytes const head = Concat({ Tpf0, { 0x02, 0x01, 0x02, 0x00, 0x02, 0x03 } });
    // A wrong signature gives "Invalid stream format", a wrongly typed value gives "Invalid
    // property value", and every shortfall gives "Stream read error", including negative sizes and
    // sizes larger than the bytes that follow.
    Case const cases[] = {
        { "last signature byte 31",
          { 0x54, 0x50, 0x46, 0x31, 0x02, 0x01, 0x02, 0x00, 0x02, 0x03, 0x02, 0x00 },
          "Invalid stream format" },
        { "signature cut short", { 0x54, 0x50 }, "Stream read error" },
        { "ends after the version", Concat({ Tpf0, { 0x02, 0x01 } }), "Stream read error" },
        { "no body size", head, "Stream read error" },
        { "action as text",
          Concat({ Tpf0, { 0x02, 0x01, 0x02, 0x00, 0x06, 0x00, 0x02, 0x00 } }),
          "Invalid property value" },
        { "body size beyond the payload", Concat({ head, { 0x02, 0x05, 1, 2, 3, 4 } }), "Stream read error" },
        { "body size 200 with 100 bytes", Concat({ head, { 0x03, 0xC8, 0x00 }, Bytes(100) }), "Stream read error" },
        { "negative body size", Concat({ head, { 0x02, 0xFF, 1, 2, 3 } }), "Stream read error" },
        { "64-bit body size", Concat({ head, { 0x13, 0, 0, 0, 0, 1, 0, 0, 0 }, Bytes(16) }), "Stream read error" },
        { "largest negative body size", Concat({ head, { 0x13, 0, 0, 0, 0, 0, 0, 0, 0x80 } }), "Stream read error" },
    };
    for (auto const& [name, payload, failure] : cases)
    {
        EXPECT_EQ(FailureOf([&] { ReadEnvelope(payload); }), failure) << name;
    }
}

// | -1 | 101 -1 | 102 MachineID | 103 ReferenceID | -2 |
TEST(RedirectHeader, GoldenBytesBothWays)
{
    struct Case
    {
        std::string MachineID;
        std::int32_t ReferenceID;
        Bytes Encoded;
    };
    // Cases cover an empty machine ID with a negative reference, and a reference of 70000 that
    // needs a wider integer form than 0 or -5.
    Case const cases[] = {
        { "{AB}",
          0,
          Concat({ { 0x02, 0xFF, 0x02, 0x65, 0x02, 0xFF, 0x02, 0x66, 0x06, 0x04 },
                   BytesOf("{AB}"),
                   { 0x02, 0x67, 0x02, 0x00, 0x02, 0xFE } }) },
        { "", -5, { 0x02, 0xFF, 0x02, 0x65, 0x02, 0xFF, 0x02, 0x66, 0x06, 0x00, 0x02, 0x67, 0x02, 0xFB, 0x02, 0xFE } },
        { "M", 70000, { 0x02, 0xFF, 0x02, 0x65, 0x02, 0xFF, 0x02, 0x66, 0x06, 0x01,
                        0x4D, 0x02, 0x67, 0x04, 0x70, 0x11, 0x01, 0x00, 0x02, 0xFE } },
    };
    for (auto const& [machine_id, reference_id, encoded] : cases)
    {
        MemoryStream written;
        WriteRedirectHeader(machine_id, reference_id, written);
        EXPECT_EQ(written.Bytes(), encoded) << machine_id;

        MemoryStream source(encoded);
        EXPECT_EQ(ReadRedirectHeader(source), (RedirectHeader{ machine_id, reference_id }));
        // The reader must consume the whole encoding and no more, so whatever record follows the
        // header starts at the right place.
        EXPECT_EQ(source.Position(), encoded.size());
    }
}

TEST(RedirectHeader, ReadsInFrontOfTheRelayedRecord)
{
    // A relayed reply: the routing header, then the acknowledgement of ACTION_SEND_FILE_END.
    MemoryStream body;
    WriteRedirectHeader("{0F6E0C56-2C4B-4E0B-9C43-5B3D8B8B1E2A}", 17, body);
    WriteAck(ACTION_SEND_FILE_END, body);
    // Writing leaves the position at the end, so rewind before reading.
    body.Seek(0);

    auto const header = ReadRedirectHeader(body);
    EXPECT_EQ(header.MachineID, "{0F6E0C56-2C4B-4E0B-9C43-5B3D8B8B1E2A}");
    EXPECT_EQ(header.ReferenceID, 17);
    EXPECT_EQ(ReadAck(body), ACTION_SEND_FILE_END);
    // Nothing remains, so the header reader stopped exactly at its terminator and the ack consumed
    // the rest.
    EXPECT_EQ(body.Remaining(), 0u);
}

TEST(RedirectHeader, AbsentKeysReadAsEmptyAndUnknownKeysAreSkipped)
{
    MemoryStream bare(Bytes{ 0x02, 0xFF, 0x02, 0x65, 0x02, 0xFF, 0x02, 0xFE });
    // A header with no keys reads as the default RedirectHeader.
    EXPECT_EQ(ReadRedirectHeader(bare), RedirectHeader{});

    // Keys in another order, with an unknown text key between them.
    MemoryStream mixed(Bytes{ 0x02,
                              0xFF,
                              0x02,
                              0x67,
                              0x02,
                              0x09,
                              0x02,
                              0x71,
                              0x06,
                              0x01,
                              0x41,
                              0x02,
                              0x66,
                              0x06,
                              0x01,
                              0x4D,
                              0x02,
                              0xFE });
    // Keys are matched by value rather than position, and the unknown text key is read past
    // without error.
    EXPECT_EQ(ReadRedirectHeader(mixed), (RedirectHeader{ "M", 9 }));
}

TEST(RedirectHeader, RejectsATruncatedOrMistypedHeader)
{
    // The text length claims more bytes than are present, so reading runs out.
    MemoryStream truncated(Bytes{ 0x02, 0xFF, 0x02, 0x65, 0x02, 0xFF, 0x02, 0x66, 0x06, 0x05, 0x41 });
    EXPECT_EQ(FailureOf([&] { ReadRedirectHeader(truncated); }), "Stream read error");

    // The reference key carries a text value instead of an integer.
    MemoryStream mistyped(Bytes{ 0x02, 0xFF, 0x02, 0x67, 0x06, 0x00, 0x02, 0xFE });
    EXPECT_EQ(FailureOf([&] { ReadRedirectHeader(mistyped); }), "Invalid property value");
}

// StartsWithRedirectHeader is true only for the relayed body; the gateway's own error, an empty
// stream and a truncated value all give false instead of throwing.
TEST(RedirectHeader, TellsARelayedMessageFromTheGatewaysOwnAnswer)
{
    MemoryStream relayed;
    WriteRedirectHeader("{0F6E0C56-2C4B-4E0B-9C43-5B3D8B8B1E2A}", 17, relayed);
    WriteError(ACTION_RECEIVE_FILE, 1, relayed);
    MemoryStream own;
    WriteError(ACTION_GATEWAY_NOTIFICATION, 3, own);
    struct Case
    {
        char const* Name;
        MemoryStream* Body;
        bool Header;
    };
    MemoryStream empty;
    MemoryStream truncated(Bytes{ 0x02, 0xFF, 0x02 });
    Case const cases[] = {
        { "a relayed error", &relayed, true },
        { "the gateway's own error", &own, false },
        { "nothing", &empty, false },
        { "a truncated value", &truncated, false },
    };
    for (auto const& c : cases)
    {
        // Writing left the position at the end, and a case's stream may also be reused, so each
        // check starts from zero.
        c.Body->Seek(0);
        EXPECT_EQ(StartsWithRedirectHeader(*c.Body), c.Header) << c.Name;
        // Peeking must leave the position unchanged, so the real reader can still start at the
        // beginning.
        EXPECT_EQ(c.Body->Position(), 0u) << c.Name;
    }
}

} // namespace
} // namespace qx
