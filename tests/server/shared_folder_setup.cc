/*
 * Test helpers that write or delete a share key, the machine id and the monitor port in the
 * registry, and that ask a gateway for a folder listing through a SimulatedMachine. GatewayNames
 * sends the query, expects an ACK that carries the contributor count, then reads exactly that many
 * file lists, merges them into one directory built from the relative path, and returns the sorted
 * names.
 */
#include "tests/server/shared_folder_setup.h"

#include <algorithm>

#include "core/actions.h"
#include "core/file_list_stream.h"
#include "core/shellutils.h"
#include "core/vask_folder.h"
#include "platform/directory_search.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/registry_key.h"

namespace qx::test
{

void WriteShare(std::string const& folder_id, ShareSettings const& settings)
{
    auto key = OpenKey(ShareKeyPath(folder_id));
    std::string home = settings.Home.string();
    // A non-empty home gets a trailing slash, so "/srv/a" is stored as "/srv/a/" and "/srv/a/" is
    // left unchanged; an empty home stays empty.
    if (!home.empty() && home.back() != '/')
    {
        home += '/';
    }
    key.WriteString("Name", settings.Name);
    key.WriteString("HomePath", home);
    key.WriteString("Host", settings.Host);
    key.WriteInteger("Port", settings.Port);
    key.WriteString("AlternativeHosts", settings.AlternativeHosts);
    key.WriteBool("CanRegister", settings.CanRegister);
    // Every share written here marks this machine as the owner.
    key.WriteBool("Owner", true);
}

void DeleteShare(std::string const& folder_id)
{
    auto shares = OpenKey(SharesKeyPath);
    shares.DeleteSubkey(folder_id);
}

void SetMachineID(std::string const& machine_id)
{
    OpenKey(platform::ProductKeyPath).WriteString("GlobalId", machine_id);
}

void SetMonitorPort(std::int32_t port)
{
    OpenKey(MonitorKeyPath).WriteInteger("Port", port);
}

std::optional<std::vector<std::string>> GatewayNames(
    SimulatedMachine& machine,
    std::string const& folder_id,
    std::string const& relative,
    std::chrono::milliseconds wait)
{
    // Any failed send, missing or unexpected reply, or timeout returns nothing rather than a
    // partial list.
    if (!machine.Send(
            ACTION_QUERY_FILELIST,
            BodyOf(
                [&](MemoryStream& s) {
                    WriteQueryFileList(QueryFileListRecord{ folder_id, relative }, s);
                })))
    {
        return std::nullopt;
    }
    auto const ack = machine.Next(wait);
    if (!ack || ack->Action != ACTION_ACK)
    {
        return std::nullopt;
    }
    MemoryStream ack_body{ ack->Body };
    if (ReadAck(ack_body) != ACTION_QUERY_FILELIST)
    {
        return std::nullopt;
    }
    auto const count = ReadAckQueryFileList(ack_body).MachineCount;
    // No contributor also returns nothing, not an empty list.
    if (count <= 0)
    {
        return std::nullopt;
    }
    auto probe = TVaskFolder::Create({});
    // Merged where a member merges them: into the directory they list.
    std::shared_ptr<TVaskFile> listed = probe;
    // Builds one directory entry per piece of the relative path, each under the previous one, so
    // "a\b" gives a with path "\" and then b with path "\a\". Empty pieces are dropped, so "\a\"
    // behaves like "a".
    std::string path = "\\";
    for (auto const& name : platform::SplitText(relative, "\\", platform::EmptyPieces::Dropped))
    {
        TSearchRec directory;
        directory.Name = name;
        directory.Attr = platform::faDirectory;
        listed = TVaskFile::Create(listed, directory, path);
        path += name + "\\";
    }
    for (std::int32_t i = 0; i < count; ++i)
    {
        auto const list = machine.Next(wait);
        if (!list || list->Action != ACTION_SEND_FILELIST)
        {
            return std::nullopt;
        }
        MemoryStream body{ list->Body };
        MemoryStream content;
        ReadSendFileList(body, content);
        content.Seek(0);
        // An empty list loads nothing, but it still counts as one of the expected messages.
        if (content.Size() > 0)
        {
            LoadFromStream(listed->Files(), content, 0);
        }
    }
    std::vector<std::string> names;
    for (auto const& entry : listed->Files().Items())
    {
        names.push_back(entry->SearchRec().Name);
    }
    // Sorted, so the result does not depend on the order in which contributors answer.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace qx::test
