// Building blocks for tests of the file model: folders without a share key, search records
// with given times, and entries as another machine's file list would give them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/vask_file.h"
#include "core/vask_folder.h"
#include "platform/datetime.h"

namespace qx::test
{

// A local date-time from its parts (the test pins TZ).
platform::TDateTime At(int year, int month, int day, int hour = 12, int minute = 0, int second = 0, int ms = 0);

// A new folder (no share key) named Name with its junction directory below the sandbox's data
// folder and Home as its home path (none when empty).
std::shared_ptr<TVaskFolder> MakeFolder(
    std::string const& name,
    std::string const& home = {},
    ListingTimings timings = {});

// A search record of a file (or directory) whose last write was at Time.
TSearchRec SearchRecAt(
    std::string const& name,
    platform::TDateTime time,
    std::uint32_t size = 100,
    bool directory = false);

// A directory entry Name listed below Parent (registered in the index), local, with its
// relative path following Parent's.
std::shared_ptr<TVaskFile> MakeDirectory(std::shared_ptr<TVaskFile> const& parent, std::string const& name);

struct Version
{
    Version(std::string machine_id, platform::TDateTime time, bool is_local = false, double clock_offset = 0)
        : MachineID(std::move(machine_id))
        , Time(time)
        , IsLocal(is_local)
        , ClockOffset(clock_offset)
    {
    }

    std::string MachineID;
    platform::TDateTime Time = 0;
    bool IsLocal = false;
    double ClockOffset = 0;
    std::string RelativePath = "\\";
    std::string RemoteHomePath; // empty: "/home/" + the MachineID's first letter + "/share/"
};

// An entry of Parent's list as Version's machine offers it (registered in the index).
std::shared_ptr<TVaskFile> MakeVersion(
    std::shared_ptr<TVaskFile> const& parent,
    std::string const& name,
    Version const& version);

// The file record of a plain file Name in the directory Relative, with 320 bytes of find data
// (attributes 0x20, nothing else) unless FindDataBytes says otherwise, and the owner's base path
// (key 12) when one is given.
std::vector<std::uint8_t> FileRecordBytes(
    std::string const& name,
    std::string const& relative = "\\",
    std::size_t find_data_bytes = 320,
    std::string const& base_path = {});

// A list record as MachineID publishes it: computer name "far-box", RecvAddress "203.0.113.9"
// and port 4000 unless Ports is false, the attribute text when given, then the file records.
std::vector<std::uint8_t> FileListBytes(
    std::string const& machine_id,
    std::vector<std::vector<std::uint8_t>> const& records,
    bool ports = true,
    std::string const& attributes = {});

// The body of ACTION_SEND_FILELIST as the gateway relays MachineID's list of plain files Names
// for the directory Relative of FolderID (clock offset 0).
std::vector<std::uint8_t> SendFileListBody(
    std::string const& folder_id,
    std::string const& relative,
    std::string const& machine_id,
    std::vector<std::string> const& names);

} // namespace qx::test
