/*
 * Writes a shell script named xdg-open into Root/bin and puts that folder first on PATH, restoring
 * the saved PATH in the destructor. Each run of the script writes its arguments to a ".part" file,
 * then moves it onto the record.
 */
#include "tests/support/recording_opener.h"

#include <cstdlib>
#include <fstream>

namespace qx::test
{

namespace fs = std::filesystem;

RecordingOpener::RecordingOpener(fs::path const& root)
    : record_(root / "opened.txt")
{
    fs::path const folder = root / "bin";
    fs::create_directories(folder);
    fs::path const script = folder / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record_.string()
                          << ".part'\n/bin/mv '" << record_.string() << ".part' '" << record_.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    if (char const* path = std::getenv("PATH"))
    {
        // An unset PATH is saved as empty, so the destructor sets it to an empty string rather
        // than unsetting it.
        saved_path_ = path;
    }
    ::setenv("PATH", (folder.string() + ":" + saved_path_).c_str(), 1);
}

RecordingOpener::~RecordingOpener()
{
    ::setenv("PATH", saved_path_.c_str(), 1);
}

} // namespace qx::test
