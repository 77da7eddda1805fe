/*
 * Reads and writes whole test files as bytes and splits their text at CR LF. The log helpers list
 * a folder's entries in sorted name order, then either join their bytes or pick out the text of
 * each line that starts with "T:". The string overload of WriteFile goes through the byte
 * overload, so folder creation and the failure check live in one place.
 */
#include "tests/support/file_text.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

namespace qx::test
{

std::string ReadFile(std::filesystem::path const& path)
{
    std::ifstream in{ path, std::ios::binary };
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void WriteFile(std::filesystem::path const& path, std::vector<std::uint8_t> const& bytes)
{
    // Missing parent folders are created first, and trunc makes these bytes the whole file,
    // dropping any longer old content.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out{ path, std::ios::binary | std::ios::trunc };
    out.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // good() after the write reports both a failed open and a failed write; EXPECT rather than
    // ASSERT lets the test go on.
    EXPECT_TRUE(out.good()) << "cannot write " << path;
}

void WriteFile(std::filesystem::path const& path, std::string const& text)
{
    WriteFile(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::vector<std::uint8_t> ReadFileBytes(std::filesystem::path const& path)
{
    std::ifstream in{ path, std::ios::binary };
    return std::vector<std::uint8_t>{ std::istreambuf_iterator<char>{ in }, std::istreambuf_iterator<char>{} };
}

std::vector<std::string> SplitLines(std::string const& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size())
    {
        // Only CR LF ends a line, so a lone LF stays inside one. Example: "a\r\n\r\nb" gives "a",
        // "" and "b", while "a\r\n" gives just "a", because the loop stops once start reaches the
        // end; an empty text gives no lines.
        auto const end = text.find("\r\n", start);
        if (end == std::string::npos)
        {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

namespace
{

// A log moves to a new file at midnight: the files in the order of the dates in their names.
std::vector<std::filesystem::path> LogFiles(std::filesystem::path const& folder)
{
    std::vector<std::filesystem::path> files;
    for (auto const& file : std::filesystem::directory_iterator(folder))
    {
        files.push_back(file.path());
    }
    // directory_iterator yields entries in no set order, so the paths are sorted, which compares
    // their names.
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

std::string ReadLogFiles(std::filesystem::path const& folder)
{
    std::string text;
    for (auto const& file : LogFiles(folder))
    {
        text += ReadFile(file);
    }
    return text;
}

std::vector<std::string> LogLineTexts(std::filesystem::path const& folder)
{
    std::vector<std::string> texts;
    for (auto const& file : LogFiles(folder))
    {
        for (auto const& line : SplitLines(ReadFile(file)))
        {
            auto const first = line.find(' ');
            if (!line.starts_with("T:") || first == std::string::npos)
            {
                continue;
            }
            if (auto const second = line.find(' ', first + 1); second != std::string::npos)
            {
                texts.push_back(line.substr(second + 1));
            }
        }
    }
    return texts;
}

} // namespace qx::test
