// Levelled log files: CLogg writes time-stamped lines and hex dumps to one file, CFechaLogg
// switches to a new file (prefix + yymmdd) every day. DebugTrace sends one line to the
// debugger output. No operation reports a failure: a line that cannot be written is lost.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace qx
{

// A log file with a level. Level 0 is off: no file is created or written. A message is
// written when its level (1 = most important) is at most the logger's level.
//
// One lock per logger serialises opening, the daily switch, level changes and each line or
// hex dump block, so lines and blocks of several threads never interleave.
class CLogg
{
public:
    // Not open, level 0, no file name yet. Clock must outlive the logger.
    explicit CLogg(platform::Clock const& clock = platform::SystemClock());
    virtual ~CLogg(); // closes the file

    CLogg(CLogg const&) = delete;
    CLogg& operator=(CLogg const&) = delete;

    // Stores Name; an open file is closed and the new one opened at once (with its header).
    virtual void SetFileName(std::string const& name);

    // When the file is open, notes the change in three lines written at level 1.
    virtual void SetLevel(std::int32_t level);

    // One time-stamped line: "T:hh.nn.ss.zzz I:ttttt Text".
    virtual void Write(std::uint16_t level, std::string_view text);

    // One line without time stamp, its control characters replaced (LogLineText).
    void WriteText(std::uint16_t level, std::string_view text);

    // The whole block (separators, time-stamped title, column header, one row per 16 bytes)
    // in one piece. Translate reads the character column as EBCDIC (IBM code page 037).
    void WriteHexDump(
        std::uint16_t level,
        std::string_view title,
        bool translate,
        std::span<std::uint8_t const> buffer);

    // Opens (appending, created when missing) unless already open or the level is 0, then
    // writes the two header lines: "ExeName: ..." and "LibName: ...".
    void Open();
    void Close();
    bool IsOpen() const;

    std::string FileName() const;

    std::int32_t Level() const
    {
        return level_.load();
    }

    // The level test, made without the lock.
    bool Passes(std::uint16_t message_level) const
    {
        return level_.load() >= message_level;
    }

protected:
    // "T:14.05.09.042 I:01876 abc": local time of Moment, calling thread's id modulo 100000.
    static std::string StampedLine(std::chrono::system_clock::time_point moment, std::string_view text);

    platform::Clock const& clock_;
    // Recursive: a level change writes lines, and a dated logger's write switches files,
    // both while already holding it.
    mutable std::recursive_mutex mutex_;

private:
    void OpenLocked();
    void WriteLocked(std::string_view bytes);

    int handle_ = -1; // -1: not open
    std::string file_name_;
    std::atomic<std::int32_t> level_{ 0 };
};

// A CLogg whose file name carries the date: Directory/PrefixYYMMDD.Extension. The first
// time-stamped write of a new day closes the old file and opens the new day's one.
class CFechaLogg : public CLogg
{
public:
    // Opens nothing and creates no directory: the first write that passes opens the file.
    CFechaLogg(
        std::int32_t level,
        std::string directory,
        std::string prefix,
        std::string extension,
        platform::Clock const& clock = platform::SystemClock());

    // Runs the daily switch first.
    void Write(std::uint16_t level, std::string_view text) override;

    // The file name for the stored date: Directory + "/" + Prefix + yymmdd + "." + Extension,
    // with one "/" whether or not Directory ends with one.
    std::string BuildFileName() const;

    // The daily switch: when today differs from the stored date, moves to today's file.
    void CheckDate();

    // The date of the current file name, in whole days since 1899-12-30.
    std::int32_t Date() const;

    static constexpr std::size_t MaxExtensionLength = 255;
    static constexpr std::string_view DateFormat = "yymmdd";

private:
    void CheckDateAt(std::chrono::system_clock::time_point now);

    std::string extension_;
    std::string prefix_;
    std::string directory_;
    std::int32_t date_ = 0;
};

// The two lines every log file begins with each time it is opened: "ExeName: " + the program's
// path and "LibName: " + the path of the module that carries the logger (the library inside
// QxLib), each followed by " [v " + the version read from that file's version note ("Unknown"
// when it has none) + "]", each ended by CR LF.
std::string LogHeaderLines(std::filesystem::path const& program, std::filesystem::path const& module);

// Text as one log line shows it: a CR LF pair, CR, LF and TAB become one blank each and any other
// control character (C0, DEL, and C1 in UTF-8) a "?". Texts from peers (names, roles, folders)
// and error messages can thus neither break a line nor start a forged one.
std::string LogLineText(std::string_view text);
void AppendLogLineText(std::string& line, std::string_view text);

// One line to the debugger output: "14:05:09.042 - QxServer       - T: 1876 - Text" (module file
// name padded to 14, thread id modulo 10000 in at least four digits).
void DebugTrace(std::string_view text, platform::Clock const& clock = platform::SystemClock());

} // namespace qx
