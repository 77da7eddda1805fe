/*
 * Builds the messages an owner sends through the gateway for a file request, each body starting
 * with a redirect header that names the owner and the reference id. FileMessages composes BEGIN,
 * one BLOCK for each OwnerBlocks slice, and END. GatedOwner installs a handler for
 * ACTION_RECEIVE_FILE that records the asked name and waits on its AnswerGate until the test opens
 * that name. It then answers with the served file, the fallback content or a send error. The
 * handler captures the shared State rather than the GatedOwner.
 */
#include "tests/support/scripted_owner.h"

#include <algorithm>

namespace qx::test
{

namespace
{

// Every body starts with the redirect header; an empty rest gives a body of the header alone,
// which is how SendEnd builds its message.
Bytes Routed(std::string_view owner, std::int32_t reference_id, std::function<void(MemoryStream&)> const& rest)
{
    return BodyOf(
        [&](MemoryStream& stream)
        {
            WriteRedirectHeader(owner, reference_id, stream);
            if (rest)
            {
                rest(stream);
            }
        });
}

} // namespace

OutgoingMessage SendBegin(
    std::string_view owner,
    std::int32_t reference_id,
    std::string_view file_name,
    std::string_view real_file_name)
{
    // SendBegin and SendError both use this same fixed FolderID string.
    SendFileBeginRecord const record{
        .FolderID = "{00000000-0000-4000-8000-000000000001}",
        .FileName = std::string{ file_name },
        .RealFileName = std::string{ real_file_name },
    };
    return { ACTION_SEND_FILE_BEGIN,
             Routed(owner, reference_id, [&](MemoryStream& s) { WriteSendFileBegin(record, s); }) };
}

OutgoingMessage SendBlock(std::string_view owner, std::int32_t reference_id, std::span<std::uint8_t const> bytes)
{
    return { ACTION_SEND_FILE_BLOCK,
             Routed(owner, reference_id, [&](MemoryStream& s) { WriteSendFileBlock(bytes, s); }) };
}

OutgoingMessage SendEnd(std::string_view owner, std::int32_t reference_id)
{
    return { ACTION_SEND_FILE_END, Routed(owner, reference_id, {}) };
}

OutgoingMessage SendError(std::string_view owner, std::int32_t reference_id, std::int32_t code)
{
    SendFileErrorRecord const record{ .ErrorCode = code,
                                      .FolderID = "{00000000-0000-4000-8000-000000000001}",
                                      .FileName = "x" };
    return { ACTION_SEND_FILE_ERROR,
             Routed(owner, reference_id, [&](MemoryStream& s) { WriteSendFileError(record, s); }) };
}

OutgoingMessage RoutedError(
    std::string_view owner,
    std::int32_t reference_id,
    std::int32_t failed_action,
    std::int32_t code)
{
    return { ACTION_ERROR, Routed(owner, reference_id, [&](MemoryStream& s) { WriteError(failed_action, code, s); }) };
}

std::vector<std::span<std::uint8_t const>> OwnerBlocks(std::span<std::uint8_t const> bytes)
{
    std::vector<std::span<std::uint8_t const>> blocks;
    std::size_t offset = 0;
    while (true)
    {
        // For 40000 bytes the blocks are 16384, 16384 and 7232 bytes. The loop stops at the first
        // block shorter than OwnerBlockSize, so 32768 bytes end with an empty third block and 0
        // bytes give one empty block.
        std::size_t const size = std::min(OwnerBlockSize, bytes.size() - offset);
        blocks.push_back(bytes.subspan(offset, size));
        offset += size;
        if (size < OwnerBlockSize)
        {
            return blocks;
        }
    }
}

std::vector<OutgoingMessage> FileMessages(
    std::string_view owner,
    std::int32_t reference_id,
    std::string_view file_name,
    std::string_view real_file_name,
    std::span<std::uint8_t const> bytes)
{
    std::vector<OutgoingMessage> messages{ SendBegin(owner, reference_id, file_name, real_file_name) };
    for (auto const block : OwnerBlocks(bytes))
    {
        messages.push_back(SendBlock(owner, reference_id, block));
    }
    messages.push_back(SendEnd(owner, reference_id));
    return messages;
}

RoutedRequest ReadRoutedRequest(Bytes const& body)
{
    MemoryStream stream{ body };
    RoutedRequest request;
    request.Header = ReadRedirectHeader(stream);
    // The header and then the record are read in turn from one stream, so this order must match
    // the order in which the body was written.
    request.Record = ReadReceiveFile(stream);
    return request;
}

void AnswerGate::Open(std::string const& name)
{
    std::scoped_lock lock{ mutex_ };
    open_.insert(name);
    changed_.notify_all();
}

void AnswerGate::OpenAll()
{
    std::scoped_lock lock{ mutex_ };
    all_ = true;
    changed_.notify_all();
}

bool AnswerGate::Wait(std::string const& name, std::chrono::milliseconds timeout)
{
    std::unique_lock lock{ mutex_ };
    // The predicate skips spurious wakeups and notifications for other names, and it returns true
    // at once when the name was opened before the wait. The call gives false only when the timeout
    // passes.
    return changed_.wait_for(lock, timeout, [&] { return all_ || open_.contains(name); });
}

GatedOwner::GatedOwner(std::string owner, std::optional<Bytes> any_file)
    : state_(std::make_shared<State>())
{
    state_->Owner = std::move(owner);
    state_->AnyFile = std::move(any_file);
}

void GatedOwner::AnswerOn(FakeGateway& gateway)
{
    gateway.On(
        ACTION_RECEIVE_FILE,
        [state = state_](ReceivedMessage const& message)
        {
            std::string const name = ReadRoutedRequest(message.Body).Record.FileName;
            {
                // The name is recorded before the wait, so a test can see that the request arrived
                // while its answer is still held.
                std::scoped_lock lock{ state->Mutex };
                state->Asked.push_back(name);
            }
            // Waits without holding state->Mutex, so Serve and Asked keep working meanwhile. The
            // result is ignored, so a timed-out wait still answers.
            state->Gate.Wait(name);
            std::scoped_lock lock{ state->Mutex };
            // The lookup runs after the gate opens, so a Serve call made before opening the name
            // is seen; every answer uses reference id 5.
            auto const file = state->Files.find(name);
            if (file != state->Files.end())
            {
                return FakeResponse{ FileMessages(state->Owner, 5, name, file->second.RealName, file->second.Content) };
            }
            if (state->AnyFile)
            {
                return FakeResponse{ FileMessages(state->Owner, 5, name, "", *state->AnyFile) };
            }
            // A name that is not served, with no fallback content, is answered with send error
            // code 1.
            return FakeResponse{ { SendError(state->Owner, 5, 1) } };
        });
}

AnswerGate& GatedOwner::Gate()
{
    return state_->Gate;
}

void GatedOwner::Serve(std::string const& name, Bytes content, std::string real_name)
{
    std::scoped_lock lock{ state_->Mutex };
    // Replaces any earlier content served under the same name.
    state_->Files[name] = File{ std::move(content), std::move(real_name) };
}

std::vector<std::string> GatedOwner::Asked() const
{
    std::scoped_lock lock{ state_->Mutex };
    return state_->Asked;
}

} // namespace qx::test
