// The message envelope that every non-empty frame carries, and the routing header that goes in
// front of a message meant for another machine than the gateway.
//
// Envelope (values in the record-stream encoding):
//   | "TPF0" (4 raw bytes) | version 1 | SeqNo | action | BodySize (64-bit writer) | body |
// Routing header (a record whose version is -1):
//   | -1 | 101 -1 | 102 MachineID | 103 ReferenceID | -2 |
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/record_stream.h"

namespace qx
{

constexpr std::int32_t EnvelopeVersion = 1;
// The version value that marks a routing header.
constexpr std::int32_t RedirectHeaderVersion = -1;

// One message as read from a frame.
struct Envelope
{
    std::int32_t SeqNo = 0;
    std::int32_t Action = 0;
    MemoryStream Body; // position 0; empty when the message has no body
};

// The bytes of one envelope, ready to be sent as one frame. An empty body is announced as
// BodySize 0.
std::vector<std::uint8_t> WriteEnvelope(
    std::int32_t seq_no,
    std::int32_t action,
    std::span<std::uint8_t const> body = {});

// The values of an envelope before a body of BodySize bytes: WriteEnvelope gives these followed
// by the body. For a sender that keeps the body apart.
std::vector<std::uint8_t> WriteEnvelopeHead(std::int32_t seq_no, std::int32_t action, std::size_t body_size);

// The most bytes WriteEnvelopeHead gives.
inline constexpr std::size_t MaxEnvelopeHeadSize = 4 + 3 * 5 + 9; // signature, version, SeqNo, action, BodySize

// Reads the envelope from a frame's clear payload; nothing for an empty payload (a frame
// without a message). A wrong signature fails with "Invalid stream format"; wrong value types
// with "Invalid property value"; truncated values, and a BodySize that is negative or larger
// than the bytes that follow it, with "Stream read error". Bytes after the body are ignored.
std::optional<Envelope> ReadEnvelope(std::span<std::uint8_t const> payload);

struct RedirectHeader
{
    std::string MachineID;
    std::int32_t ReferenceID = 0;

    bool operator==(RedirectHeader const&) const = default;
};

// Appends a routing header at the stream's position.
void WriteRedirectHeader(std::string_view machine_id, std::int32_t reference_id, MemoryStream& stream);

// Reads a routing header from the stream's position and leaves the stream right after it.
// Absent keys read as empty and 0; failures raise EQxException.
RedirectHeader ReadRedirectHeader(MemoryStream& stream);

// True when a routing header (a record whose version is -1) begins at the stream's position;
// the position is left as it was. A relayed message has one; the gateway's own answers do not.
bool StartsWithRedirectHeader(MemoryStream& stream);

} // namespace qx
