// Result codes of operations with a peer and the one table of their texts.
#pragma once

#include <string>

namespace qx
{

constexpr int QXERR_OK = 0;
constexpr int QXERR_FILE_NOT_FOUND = 1;
constexpr int QXERR_CANNOT_OPEN_FILE = 2;
constexpr int QXERR_INVALID_MACHINEID = 3;
constexpr int QXERR_FOLDER_NOT_FOUND = 4;
constexpr int QXERR_FOLDERID_NOT_FOUND = 5;
constexpr int QXERR_FOLDERNAME_NOT_FOUND = 6;
constexpr int QXERR_FOLDERNAME_AMBIGUOUS = 7;
constexpr int QXERR_INVALID_CREDENTIALS = 8;
constexpr int QXERR_INVALID_SESSIONID = 9;
constexpr int QXERR_CONNECTION_FAILURE = 10;
constexpr int QXERR_TIMEOUT = 11;

// Codes the gateway sends that have no text in the table.
constexpr int QXERR_EXCEPTION = 12; // a handler failed
constexpr int QXERR_NOT_DELIVERED = 13; // a message could not be relayed
constexpr int QXERR_PENDING = 14; // access request pending, or waiting for the owner
constexpr int QXERR_DENIED = 15; // an access policy denies

// The table's text for 0 to 11, "Unknown ErrorCode: <code>" for any other value.
std::string GetErrorDesc(int code);

} // namespace qx
