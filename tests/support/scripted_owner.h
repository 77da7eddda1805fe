// The owner's side of a file transfer as tests script it: the messages a sender writes, each
// behind a routing header, with the file cut into blocks the way an owner sends it; and a gate
// that holds an owner's answer until the test lets it go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/actions.h"
#include "core/envelope.h"
#include "tests/support/fake_gateway.h"

namespace qx::test
{

// An owner sends files in blocks of this size.
constexpr std::size_t OwnerBlockSize = 16384;

OutgoingMessage SendBegin(
    std::string_view owner,
    std::int32_t reference_id,
    std::string_view file_name,
    std::string_view real_file_name);
OutgoingMessage SendBlock(std::string_view owner, std::int32_t reference_id, std::span<std::uint8_t const> bytes);
OutgoingMessage SendEnd(std::string_view owner, std::int32_t reference_id);
OutgoingMessage SendError(std::string_view owner, std::int32_t reference_id, std::int32_t code);
// An ACTION_ERROR for `failed_action` behind a routing header.
OutgoingMessage RoutedError(
    std::string_view owner,
    std::int32_t reference_id,
    std::int32_t failed_action,
    std::int32_t code);

// The blocks of a file: full blocks, then the rest; a size that is a multiple of the block size
// (0 included) ends with an empty block.
std::vector<std::span<std::uint8_t const>> OwnerBlocks(std::span<std::uint8_t const> bytes);

// BEGIN, the blocks, END.
std::vector<OutgoingMessage> FileMessages(
    std::string_view owner,
    std::int32_t reference_id,
    std::string_view file_name,
    std::string_view real_file_name,
    std::span<std::uint8_t const> bytes);

// A relayed ACTION_RECEIVE_FILE (or any routed body): its header and what follows.
struct RoutedRequest
{
    RedirectHeader Header;
    ReceiveFileRecord Record;
};
RoutedRequest ReadRoutedRequest(Bytes const& body);

// Holds answers by name until the test opens the name (or all); a bounded wait.
class AnswerGate
{
public:
    void Open(std::string const& name);
    void OpenAll();
    // True when the name was opened in time.
    bool Wait(std::string const& name, std::chrono::milliseconds timeout = std::chrono::seconds{ 20 });

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> open_;
    bool all_ = false;
};

} // namespace qx::test
