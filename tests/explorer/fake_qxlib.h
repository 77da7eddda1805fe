// The explorer's tests use QxLib over sample data (tools/sample_qxlib: folders and files as plain
// data, scripted gateway answers, counts of the calls made) as their stand-in for QxLib, under
// these names.
#pragma once

#include "tools/sample_qxlib.h"

namespace qx::test
{

using FakeActions = sample::SampleActions;
using FakeAnswer = sample::SampleAnswer;
using FakeDownloads = sample::SampleDownloads;
using FakeEntry = sample::SampleEntry;
using FakeFolder = sample::SampleFolder;
using FakeFolders = sample::SampleFolders;
using FakeGatewayCall = sample::SampleGatewayCall;
using sample::DirEntry;
using sample::FileEntry;
using sample::Invisible;

inline platform::ComPtr<automation::IQxFile> MakeFakeFile(FakeEntry const& entry)
{
    return sample::MakeSampleFile(entry);
}

} // namespace qx::test
