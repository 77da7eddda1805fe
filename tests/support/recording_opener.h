// A stand-in for xdg-open, put first on PATH for the life of the object: it writes its
// arguments, one per line, to a record file (through a temporary sibling, so that the record
// appears whole).
#pragma once

#include <filesystem>
#include <string>

namespace qx::test
{

class RecordingOpener
{
public:
    // The script and the record live below Root.
    explicit RecordingOpener(std::filesystem::path const& root);
    ~RecordingOpener();

    RecordingOpener(RecordingOpener const&) = delete;
    RecordingOpener& operator=(RecordingOpener const&) = delete;

    std::filesystem::path const& Record() const
    {
        return record_;
    }

private:
    std::filesystem::path record_;
    std::string saved_path_;
};

} // namespace qx::test
