#include "core/list_fitting.h"

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "core/envelope.h"

namespace qx
{

namespace
{

// Level 9 takes some 10 to 15 % off level 1's size for file lists: a list that level 1 leaves
// at more than twice the limit is not deflated again to find out.
constexpr std::size_t HarderWorthTrying = 2;

// A list whose first left-out entry is a side file is tried again without it, at most this many
// times: each time costs a search.
constexpr int MaxSideFilesSkipped = 8;

// The entries of one try, in list order: every subdirectory, the other entries of rank below
// Files (their ranks counted among the entries that are not subdirectories) except those
// skipped; or, when Directories is set, only the first Directories subdirectories.
struct Choice
{
    std::size_t Files = 0;
    std::set<std::size_t> const* Skipped = nullptr; // by index into the entries
    std::optional<std::size_t> Directories;
};

std::vector<std::size_t> Chosen(FileListRecords const& records, Choice const& choice)
{
    std::vector<std::size_t> chosen;
    std::size_t file_rank = 0;
    std::size_t directories = 0;
    for (std::size_t i = 0; i < records.Entries.size(); ++i)
    {
        if (records.Entries[i].Directory)
        {
            if (!choice.Directories || directories < *choice.Directories)
            {
                chosen.push_back(i);
            }
            ++directories;
        }
        else
        {
            if (!choice.Directories && file_rank < choice.Files &&
                (choice.Skipped == nullptr || !choice.Skipped->contains(i)))
            {
                chosen.push_back(i);
            }
            ++file_rank;
        }
    }
    return chosen;
}

struct Try
{
    std::vector<std::uint8_t> List;
    std::size_t Carried = 0;
    ListingCoding Coding;
};

class Fitter
{
public:
    Fitter(
        FileListRecords const& records,
        std::string_view folder_id,
        std::string_view relative_path,
        std::size_t limit)
        : records_(records)
        , folder_id_(folder_id)
        , relative_path_(relative_path)
        , limit_(limit)
    {
    }

    Try Measure(Choice const& choice) const
    {
        Try t;
        auto const chosen = Chosen(records_, choice);
        t.List = AssembleFileList(records_, chosen);
        t.Carried = chosen.size();
        t.Coding = CodeListing(folder_id_, relative_path_, t.List, limit_);
        return t;
    }

    // The largest count in [Lo, Hi) whose try fits, given that Lo's fits and Hi's (of HiSize)
    // does not; Set puts a count into the choice. Interpolates on the sizes (they grow about
    // linearly with the count) and halves the range whenever that did not at least halve it.
    template<typename SetCount>
    std::pair<std::size_t, Try> Largest(
        std::size_t lo,
        Try lo_try,
        std::size_t hi,
        std::size_t hi_size,
        Choice choice,
        SetCount const& set) const
    {
        std::size_t lo_size = lo_try.Coding.Size;
        bool interpolate = true;
        while (hi - lo > 1)
        {
            std::size_t guess = lo + (hi - lo) / 2;
            if (interpolate && hi_size > lo_size && limit_ > lo_size)
            {
                double const share = static_cast<double>(limit_ - lo_size) / static_cast<double>(hi_size - lo_size);
                guess = std::clamp(lo + static_cast<std::size_t>(share * static_cast<double>(hi - lo)), lo + 1, hi - 1);
            }
            std::size_t const span = hi - lo;
            set(choice, guess);
            Try t = Measure(choice);
            if (t.Coding.Fits)
            {
                lo = guess;
                lo_size = t.Coding.Size;
                lo_try = std::move(t);
            }
            else
            {
                hi = guess;
                hi_size = t.Coding.Size;
            }
            interpolate = (hi - lo) * 2 <= span;
        }
        return { lo, std::move(lo_try) };
    }

private:
    FileListRecords const& records_;
    std::string_view const folder_id_;
    std::string_view const relative_path_;
    std::size_t const limit_;
};

std::size_t FileCount(FileListRecords const& records)
{
    return static_cast<std::size_t>(
        std::count_if(records.Entries.begin(), records.Entries.end(), [](auto const& e) { return !e.Directory; }));
}

// The index into the entries of the file of rank Rank.
std::size_t FileIndex(FileListRecords const& records, std::size_t rank)
{
    for (std::size_t i = 0; i < records.Entries.size(); ++i)
    {
        if (!records.Entries[i].Directory && rank-- == 0)
        {
            return i;
        }
    }
    return records.Entries.size();
}

FittedFileList Fitted(FileListRecords const& records, std::size_t whole_size, Try t)
{
    FittedFileList fitted;
    fitted.List = std::move(t.List);
    fitted.Entries = records.Entries.size();
    fitted.Carried = t.Carried;
    fitted.WholeSize = whole_size;
    fitted.Coding = std::move(t.Coding);
    // What the caller keeps is the list; the gateway deflates it again as it needs.
    fitted.Coding.Part.reset();
    return fitted;
}

} // namespace

std::size_t ListingMessageSize(SendFileListRecord const& record, std::size_t list_size, DeflatedPart const* part)
{
    MemoryStream head;
    MemoryStream tail;
    WriteSendFileListAround(record, list_size, head, tail);
    std::size_t const head_size = WriteEnvelopeHead(
                                      std::numeric_limits<std::int32_t>::max(),
                                      ACTION_SEND_FILELIST,
                                      head.Size() + list_size + tail.Size())
                                      .size() +
        head.Size();
    return part != nullptr ? CompressedAroundSize(head_size, *part, tail.Size()) : head_size + list_size + tail.Size();
}

ListingCoding CodeListing(
    std::string_view folder_id,
    std::string_view relative_path,
    std::span<std::uint8_t const> list,
    std::size_t limit)
{
    SendFileListRecord const record{ std::string{ folder_id }, std::string{ relative_path }, 0.0 };
    ListingCoding coding;
    std::size_t const clear = ListingMessageSize(record, list.size(), nullptr);
    coding.Size = clear;
    if (clear <= limit)
    {
        coding.Fits = true;
        return coding;
    }
    // Beyond what a receiver inflates nothing fits; the size at level 1 still tells a search how
    // far off it is.
    bool const inflatable = clear <= MaxInflatedPayloadSize;
    for (int const level : { FastCompressionLevel, BestCompressionLevel })
    {
        DeflatedPart part;
        if (!DeflatePart(list, part, level))
        {
            break;
        }
        std::size_t const size = ListingMessageSize(record, list.size(), &part);
        coding.Size = std::min(coding.Size, size);
        if (inflatable && size <= limit)
        {
            coding.Fits = true;
            coding.Part = std::move(part);
            coding.Level = level;
            return coding;
        }
        if (!inflatable || size > limit * HarderWorthTrying)
        {
            break;
        }
    }
    return coding;
}

FittedFileList FitFileList(
    FileListRecords const& records,
    std::string_view folder_id,
    std::string_view relative_path,
    std::size_t limit)
{
    Fitter const fitter(records, folder_id, relative_path, limit);
    std::size_t const files = FileCount(records);
    Choice choice{ files, nullptr, std::nullopt };
    Try whole = fitter.Measure(choice);
    std::size_t const whole_size = whole.Coding.Size;
    if (whole.Coding.Fits)
    {
        return Fitted(records, whole_size, std::move(whole));
    }

    choice.Files = 0;
    Try directories = fitter.Measure(choice);
    if (!directories.Coding.Fits)
    {
        // Not even the subdirectories: as many of them as fit, and no other entry.
        Choice only{ 0, nullptr, std::size_t{ 0 } };
        Try none = fitter.Measure(only);
        auto [count, best] = fitter.Largest(
            0,
            std::move(none),
            records.Entries.size() - files,
            directories.Coding.Size,
            only,
            [](Choice& c, std::size_t n) { c.Directories = n; });
        return Fitted(records, whole_size, std::move(best));
    }

    auto const set_files = [](Choice& c, std::size_t n)
    {
        c.Files = n;
    };
    std::set<std::size_t> skipped;
    choice.Skipped = &skipped;
    auto [count, best] = fitter.Largest(0, std::move(directories), files, whole_size, choice, set_files);
    for (int round = 0; round < MaxSideFilesSkipped && count < files; ++round)
    {
        // A side file that does not fit with the entries before it: its file is listed without
        // it, and the entries after it are tried.
        std::size_t const next = FileIndex(records, count);
        if (!records.Entries[next].SideFile)
        {
            break;
        }
        skipped.insert(next);
        choice.Files = files;
        Try rest = fitter.Measure(choice);
        if (rest.Coding.Fits)
        {
            return Fitted(records, whole_size, std::move(rest));
        }
        std::tie(count, best) = fitter.Largest(count, std::move(best), files, rest.Coding.Size, choice, set_files);
    }
    return Fitted(records, whole_size, std::move(best));
}

} // namespace qx
