// The library's two requests to a gateway about a folder: logging this machine on to a folder
// (ACTION_LOGON_TO_FOLDER) and finding a folder by name (ACTION_FIND_FOLDER). Each runs over a
// "SHELL" session of its own, opened and closed within the call; neither touches the folder
// list, the folder objects or the shared sessions of gQxClients.
//
// Result codes (core/messages.h): 0 acknowledged; 4 no usable reply (an acknowledgement of
// another action, any other message, a reply that fails to read, an error that claims code 0, or
// a connection that ends after the request was sent); 10 the gateway cannot be reached or the
// request cannot be sent; 11 no reply within ReplyWait; else the gateway's code from its error
// reply. Never raises.
#pragma once

#include <cstdint>
#include <string>

#include "core/peer_queries.h"

namespace qx
{

// Asks for browse (Collaborator false) or collaboration access to FolderID. The password goes
// on the wire as EncryptPassword(Password, FolderID). Msg: the FolderID of the acknowledgement
// or of the gateway's error record (whatever action it names); empty otherwise.
int LogonToFolder(
    std::string const& gw_ip,
    std::int32_t gw_port,
    std::string const& folder_id,
    bool collaborator,
    std::string const& password,
    std::string const& certificate,
    std::string& msg,
    PeerQueryTimings const& timings = {});

// Asks for the folder of FolderName (FolderID and MachineID are sent as given; the library
// sends them empty). FolderID becomes key 112 of the acknowledgement, or of an error record
// for this action; other outcomes leave it as passed in.
int FindFolder(
    std::string const& gw_ip,
    std::int32_t gw_port,
    std::string& folder_id,
    std::string const& folder_name,
    std::string const& machine_id,
    PeerQueryTimings const& timings = {});

} // namespace qx
