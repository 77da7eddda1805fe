/*
 * Turns text into log lines and writes them to a levelled file, with one dated variant and a
 * debugger trace. Texts first go through AppendLogLineText so that control characters cannot break
 * a line. Write stamps the text and passes it to WriteText, and WriteHexDump builds a whole block;
 * each then takes the mutex, opens the file lazily through OpenLocked, which writes the header
 * lines first, and hands the bytes to WriteLocked in one piece. CFechaLogg holds the same mutex
 * while it compares the local day with date_ and renames the file, so a stamp and the file it
 * lands in agree.
 */
#include "core/logging.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "platform/datetime.h"
#include "platform/debug_output.h"
#include "platform/file_version.h"
#include "platform/module.h"

namespace qx
{

namespace
{

constexpr std::string_view LineEnd = "\r\n";
// Equals the length of one dump row without CR LF: 11 for the offset and bar, 47 for the hex
// cells, 3 for the bar and 16 for the characters.
constexpr std::size_t SeparatorWidth = 77;
constexpr std::string_view DumpHeader = "ADDRESS  | 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F | 0123456789ABCDEF";
constexpr std::size_t BytesPerRow = 16;

// IBM code page 037 (EBCDIC) to the Latin-1 byte of the same character.
constexpr std::array<std::uint8_t, 256> Ebcdic037ToLatin1 = {
    0x00, 0x01, 0x02, 0x03, 0x9C, 0x09, 0x86, 0x7F, 0x97, 0x8D, 0x8E, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12,
    0x13, 0x9D, 0x85, 0x08, 0x87, 0x18, 0x19, 0x92, 0x8F, 0x1C, 0x1D, 0x1E, 0x1F, 0x80, 0x81, 0x82, 0x83, 0x84, 0x0A,
    0x17, 0x1B, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x05, 0x06, 0x07, 0x90, 0x91, 0x16, 0x93, 0x94, 0x95, 0x96, 0x04, 0x98,
    0x99, 0x9A, 0x9B, 0x14, 0x15, 0x9E, 0x1A, 0x20, 0xA0, 0xE2, 0xE4, 0xE0, 0xE1, 0xE3, 0xE5, 0xE7, 0xF1, 0xA2, 0x2E,
    0x3C, 0x28, 0x2B, 0x7C, 0x26, 0xE9, 0xEA, 0xEB, 0xE8, 0xED, 0xEE, 0xEF, 0xEC, 0xDF, 0x21, 0x24, 0x2A, 0x29, 0x3B,
    0xAC, 0x2D, 0x2F, 0xC2, 0xC4, 0xC0, 0xC1, 0xC3, 0xC5, 0xC7, 0xD1, 0xA6, 0x2C, 0x25, 0x5F, 0x3E, 0x3F, 0xF8, 0xC9,
    0xCA, 0xCB, 0xC8, 0xCD, 0xCE, 0xCF, 0xCC, 0x60, 0x3A, 0x23, 0x40, 0x27, 0x3D, 0x22, 0xD8, 0x61, 0x62, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0xAB, 0xBB, 0xF0, 0xFD, 0xFE, 0xB1, 0xB0, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x70,
    0x71, 0x72, 0xAA, 0xBA, 0xE6, 0xB8, 0xC6, 0xA4, 0xB5, 0x7E, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0xA1,
    0xBF, 0xD0, 0xDD, 0xDE, 0xAE, 0x5E, 0xA3, 0xA5, 0xB7, 0xA9, 0xA7, 0xB6, 0xBC, 0xBD, 0xBE, 0x5B, 0x5D, 0xAF, 0xA8,
    0xB4, 0xD7, 0x7B, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0xAD, 0xF4, 0xF6, 0xF2, 0xF3, 0xF5, 0x7D,
    0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0xB9, 0xFB, 0xFC, 0xF9, 0xFA, 0xFF, 0x5C, 0xF7, 0x53, 0x54,
    0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0xB2, 0xD4, 0xD6, 0xD2, 0xD3, 0xD5, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36,
    0x37, 0x38, 0x39, 0xB3, 0xDB, 0xDC, 0xD9, 0xDA, 0x9F,
};

// The file this code was loaded from: the program, or the shared library that carries it.
std::filesystem::path OwnModulePath()
{
    // Only its address matters: it lies inside whichever loaded file holds this code, so the
    // lookup finds that file and not just the program.
    static char const marker = 0;
    return platform::ModuleFilePath(&marker);
}

std::string HeaderLines()
{
    return LogHeaderLines(platform::ProgramFilePath(), OwnModulePath());
}

void AppendSeparator(std::string& out)
{
    out.append(SeparatorWidth, '=');
    out += LineEnd;
}

// Row may be shorter than 16 bytes (the last one); the missing cells are padded so that every row
// stays 79 bytes with its CR LF.
void AppendDumpRow(std::string& out, std::size_t offset, std::span<std::uint8_t const> row, bool translate)
{
    char cell[16];
    // Only the low 32 bits are shown, so offsets past 4 GiB wrap in the column.
    std::snprintf(cell, sizeof cell, "%08X | ", static_cast<unsigned>(offset & 0xFFFFFFFFu));
    out += cell;
    std::string characters;
    for (std::size_t i = 0; i < BytesPerRow; ++i)
    {
        if (i > 0)
        {
            out += ' ';
        }
        if (i < row.size())
        {
            std::snprintf(cell, sizeof cell, "%02X", row[i]);
            out += cell;
            std::uint8_t const shown = translate ? Ebcdic037ToLatin1[row[i]] : row[i];
            // Bytes below 0x20, after any translation, show as '.' so that the character column
            // cannot break the line.
            characters += shown < 0x20 ? '.' : static_cast<char>(shown);
        }
        else
        {
            // With 3 bytes in the row, cells 3 to 15 get two blanks each and the character column
            // gets 13 trailing blanks.
            out += "  ";
            characters += ' ';
        }
    }
    out += " | ";
    out += characters;
    out += LineEnd;
}

} // namespace

std::string LogHeaderLines(std::filesystem::path const& program, std::filesystem::path const& module)
{
    std::string lines;
    lines += "ExeName: " + program.string() + " [v " + platform::FileVersionText(program) + "]";
    lines += LineEnd;
    lines += "LibName: " + module.string() + " [v " + platform::FileVersionText(module) + "]";
    lines += LineEnd;
    return lines;
}

void AppendLogLineText(std::string& line, std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        auto const byte = static_cast<unsigned char>(text[i]);
        // The pair is consumed as one unit: "a\r\nb\tc" becomes "a b c" and not "a  b c".
        if (byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
        {
            line += ' ';
            ++i;
        }
        else if (byte == '\r' || byte == '\n' || byte == '\t')
        {
            line += ' ';
        }
        else if (byte < 0x20 || byte == 0x7F)
        {
            line += '?';
        }
        else if (
            byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F)
        {
            // U+0080 to U+009F: a terminal may take U+009B for the start of a control sequence.
            line += '?';
            // Both bytes of the two-byte sequence are consumed: "\xC2\x9B" yields a single '?'.
            ++i;
        }
        else
        {
            line += text[i];
        }
    }
}

std::string LogLineText(std::string_view text)
{
    std::string line;
    // Sized for the usual case; the output grows past the input only when a CR LF pair or a C1
    // sequence is turned into a single byte.
    line.reserve(text.size());
    AppendLogLineText(line, text);
    return line;
}

// ---- CLogg

CLogg::CLogg(platform::Clock const& clock)
    : clock_(clock)
{
}

CLogg::~CLogg()
{
    Close();
}

void CLogg::SetFileName(std::string const& name)
{
    std::scoped_lock lock{ mutex_ };
    file_name_ = name;
    // When closed, the name is only stored and the next passing write opens it; when open, the
    // header goes into the new file at once.
    if (handle_ >= 0)
    {
        Close();
        OpenLocked();
    }
}

void CLogg::SetLevel(std::int32_t level)
{
    std::scoped_lock lock{ mutex_ };
    // exchange yields the previous level atomically. A new level of 0 makes the three lines below
    // fail Passes, so only a change to a nonzero level is noted.
    std::int32_t const previous = level_.exchange(level);
    if (handle_ >= 0)
    {
        // Write is virtual, so for a dated logger these notes also run the daily switch.
        Write(1, "Cambio de Nivel de Level");
        Write(1, "Level anterior: " + std::to_string(previous));
        Write(1, "Level nuevo   : " + std::to_string(level));
    }
}

void CLogg::Write(std::uint16_t level, std::string_view text)
{
    if (!Passes(level))
    {
        return;
    }
    // The stamp is built before any lock is taken, so threads do not wait on each other's
    // formatting.
    WriteText(level, StampedLine(clock_.WallNow(), text));
}

void CLogg::WriteText(std::uint16_t level, std::string_view text)
{
    // Checked again because WriteText is also called directly, not only from Write.
    if (!Passes(level))
    {
        return;
    }
    std::string line;
    line.reserve(text.size() + LineEnd.size());
    AppendLogLineText(line, text);
    line += LineEnd;

    // Both the lazy open and the write happen under one hold, so the header always comes before
    // the first line.
    std::scoped_lock lock{ mutex_ };
    OpenLocked();
    WriteLocked(line);
}

void CLogg::WriteHexDump(
    std::uint16_t level,
    std::string_view title,
    bool translate,
    std::span<std::uint8_t const> buffer)
{
    if (!Passes(level))
    {
        return;
    }
    std::string block;
    // An estimate: 100 bytes gives (6 + 8) * 79 + title size, one row per 16 bytes plus eight
    // lines for separators, title and header.
    block.reserve((buffer.size() / BytesPerRow + 8) * (SeparatorWidth + LineEnd.size()) + title.size());
    AppendSeparator(block);
    block += StampedLine(clock_.WallNow(), LogLineText(title));
    block += LineEnd;
    AppendSeparator(block);
    block += DumpHeader;
    block += LineEnd;
    AppendSeparator(block);
    for (std::size_t offset = 0; offset < buffer.size(); offset += BytesPerRow)
    {
        AppendDumpRow(block, offset, buffer.subspan(offset, std::min(BytesPerRow, buffer.size() - offset)), translate);
    }
    AppendSeparator(block);
    // An empty line ends the block so that consecutive dumps stay apart.
    block += LineEnd;

    std::scoped_lock lock{ mutex_ };
    OpenLocked();
    WriteLocked(block);
}

void CLogg::Open()
{
    std::scoped_lock lock{ mutex_ };
    OpenLocked();
}

void CLogg::Close()
{
    std::scoped_lock lock{ mutex_ };
    if (handle_ >= 0)
    {
        ::close(handle_);
        handle_ = -1;
    }
}

bool CLogg::IsOpen() const
{
    std::scoped_lock lock{ mutex_ };
    return handle_ >= 0;
}

std::string CLogg::FileName() const
{
    std::scoped_lock lock{ mutex_ };
    return file_name_;
}

std::string CLogg::StampedLine(std::chrono::system_clock::time_point moment, std::string_view text)
{
    platform::DateTimeParts const now = platform::LocalParts(moment);
    char stamp[48];
    // %.5u pads with zeros to at least five digits: thread 1876 shows as "01876", and % 100000
    // keeps it at five.
    std::snprintf(
        stamp,
        sizeof stamp,
        "T:%02d.%02d.%02d.%.3d I:%.5u ",
        now.Hour,
        now.Minute,
        now.Second,
        now.Millisecond,
        static_cast<unsigned>(::gettid()) % 100000u);
    std::string line{ stamp };
    line += text;
    return line;
}

void CLogg::OpenLocked()
{
    // Called on every write; it costs nothing once open, and level 0 or an empty name keeps the
    // file from being created.
    if (handle_ >= 0 || level_.load() == 0 || file_name_.empty())
    {
        return;
    }
    // Appending: every start of the process and every day adds to the day's file. Several
    // processes may share it; each line or block goes out in one write, so they do not mix.
    int const handle = ::open(file_name_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (handle < 0)
    {
        return; // lost without a report; the next write tries again
    }
    // Set before the header is written because WriteLocked stops as soon as handle_ is negative.
    handle_ = handle;
    // Written before anyone else can add a line, at the logger's own level.
    WriteLocked(HeaderLines());
}

void CLogg::WriteLocked(std::string_view bytes)
{
    // Loops because write may take only part of the bytes; a 79-byte row written 50 then 29 still
    // ends up whole.
    while (handle_ >= 0 && !bytes.empty())
    {
        ssize_t const written = ::write(handle_, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
        {
            continue;
        }
        // Zero or any error other than EINTR drops the rest of the bytes, and the handle stays
        // open.
        if (written <= 0)
        {
            return; // a failed write is ignored
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// ---- CFechaLogg

namespace
{

std::int32_t DayNumber(std::chrono::system_clock::time_point moment)
{
    platform::DateTimeParts parts = platform::LocalParts(moment);
    parts.Hour = parts.Minute = parts.Second = parts.Millisecond = 0;
    // The local midnight of the day is encoded and cut to whole days; when encoding fails the day
    // becomes 0.
    return static_cast<std::int32_t>(platform::EncodeDateTime(parts).value_or(0.0));
}

std::string CutToLength(std::string text, std::size_t length)
{
    if (text.size() > length)
    {
        // Back off to the start of a UTF-8 character.
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
        {
            // Stops on a byte that is not a UTF-8 continuation byte: "a\xC3\xA9" cut to 2 becomes
            // "a", not a broken half of the character.
            --length;
        }
        text.resize(length);
    }
    return text;
}

} // namespace

CFechaLogg::CFechaLogg(
    std::int32_t level,
    std::string directory,
    std::string prefix,
    std::string extension,
    platform::Clock const& clock)
    : CLogg(clock)
    , extension_(CutToLength(std::move(extension), MaxExtensionLength))
    , prefix_(std::move(prefix))
    , directory_(std::move(directory))
    , date_(DayNumber(clock.WallNow()))
{
    // The file is not open yet, so no change lines are written here; SetFileName below only stores
    // the name for today.
    CLogg::SetLevel(level);
    SetFileName(BuildFileName());
}

void CFechaLogg::Write(std::uint16_t level, std::string_view text)
{
    if (!Passes(level))
    {
        return;
    }
    // The switch and the line share one hold of the lock: no thread writes through a file
    // that is being closed, and a line stamped on the new day goes to the new day's file.
    std::scoped_lock lock{ mutex_ };
    auto const now = clock_.WallNow();
    // Must run under the mutex taken above: it reads and writes date_ and can close and reopen the
    // file.
    CheckDateAt(now);
    WriteText(level, StampedLine(now, text));
}

std::string CFechaLogg::BuildFileName() const
{
    platform::DateTimeParts const date = platform::DecodeDateTime(Date());
    char yymmdd[16];
    // Year % 100 keeps two digits and each field is zero padded; prefix "qx", directory "logs" and
    // extension "log" give "logs/qx" + yymmdd + ".log".
    std::snprintf(yymmdd, sizeof yymmdd, "%02d%02d%02d", date.Year % 100, date.Month, date.Day);
    std::string name = directory_;
    // An empty directory also gets the slash, so the name then starts at the root.
    if (name.empty() || name.back() != '/')
    {
        name += '/';
    }
    name += prefix_;
    name += yymmdd;
    name += '.';
    name += extension_;
    return name;
}

void CFechaLogg::CheckDate()
{
    std::scoped_lock lock{ mutex_ };
    CheckDateAt(clock_.WallNow());
}

std::int32_t CFechaLogg::Date() const
{
    std::scoped_lock lock{ mutex_ };
    return date_;
}

void CFechaLogg::CheckDateAt(std::chrono::system_clock::time_point now)
{
    std::int32_t const today = DayNumber(now);
    if (today != date_)
    {
        // date_ is updated before BuildFileName, which reads it through Date().
        date_ = today;
        SetFileName(BuildFileName());
    }
}

// ---- DebugTrace

void DebugTrace(std::string_view text, platform::Clock const& clock)
{
    // Taken once: the module does not move while it is loaded.
    static std::string const module_name = OwnModulePath().filename().string();
    platform::DateTimeParts const now = platform::LocalParts(clock.WallNow());
    char head[64];
    std::snprintf(head, sizeof head, "%02d:%02d:%02d.%03d - ", now.Hour, now.Minute, now.Second, now.Millisecond);
    char thread[32];
    // %.4d pads to at least four digits, and % 10000 keeps it at four.
    std::snprintf(thread, sizeof thread, " - T: %.4d - ", static_cast<int>(::gettid() % 10000));

    std::string line{ head };
    line += module_name;
    // Names of 14 bytes or longer are not padded or cut, so the later columns shift on those
    // lines.
    if (module_name.size() < 14)
    {
        line.append(14 - module_name.size(), ' ');
    }
    line += thread;
    AppendLogLineText(line, text);
    platform::DebugOutput(line);
}

} // namespace qx
