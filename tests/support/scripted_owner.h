// The owner's side of a file transfer as tests script it: the messages a sender writes, each
// behind a routing header, with the file cut into blocks the way an owner sends it; and a gate
// that holds an owner's answer until the test lets it go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// One owner behind a fake gateway: answers every ACTION_RECEIVE_FILE with the file of the asked
// name once the gate lets that name go, and keeps the asked names in order. A name not served is
// answered with AnyFile when there is one, else with send error 1. The gateway's handler shares
// the owner's state, so the owner may go before the gateway.
class GatedOwner
{
public:
    explicit GatedOwner(std::string owner, std::optional<Bytes> any_file = std::nullopt);

    void AnswerOn(FakeGateway& gateway);
    AnswerGate& Gate();
    // The file of Name from now on; RealName is what the owner reports as its real name.
    void Serve(std::string const& name, Bytes content, std::string real_name = {});
    std::vector<std::string> Asked() const;

private:
    struct File
    {
        Bytes Content;
        std::string RealName;
    };
    struct State
    {
        std::string Owner;
        std::optional<Bytes> AnyFile;
        AnswerGate Gate;
        std::mutex Mutex;
        std::map<std::string, File> Files;
        std::vector<std::string> Asked;
    };
    std::shared_ptr<State> state_;
};

} // namespace qx::test
