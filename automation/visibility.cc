/*
 * Decides whether an entry is shown. IsVisible always shows directories, hides names ending in the
 * metadata extension, and leaves every other entry to Matches. Matches reads the folder's workflow
 * flag and MatchAttr rules under the tree lock. It then tests each "name=expression" rule against
 * the entry's own attribute, or the inherited one when the own value is empty. ExpressionFound
 * compiles and runs the expression with PCRE2 under the given limits. A rule that fails to compile
 * or stops at a limit is logged and counts as no match.
 */
#include "automation/visibility.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <optional>
#include <string>
#include <vector>

#include <pcre2.h>

#include "automation/file_attributes.h"
#include "core/metadata.h"
#include "core/process_log.h"
#include "core/vask_folder.h"
#include "platform/text.h"

namespace qx::automation
{

namespace
{

constexpr std::uint16_t RuleLogLevel = 2;

struct CodeDeleter
{
    void operator()(pcre2_code* code) const
    {
        pcre2_code_free(code);
    }
};
struct MatchDataDeleter
{
    void operator()(pcre2_match_data* data) const
    {
        pcre2_match_data_free(data);
    }
};
struct MatchContextDeleter
{
    void operator()(pcre2_match_context* context) const
    {
        pcre2_match_context_free(context);
    }
};

// A negative length means no message was written, so the numeric code is shown instead.
std::string ErrorText(int code)
{
    PCRE2_UCHAR buffer[256];
    int const length = pcre2_get_error_message(code, buffer, sizeof buffer);
    return length < 0 ? "error " + std::to_string(code) : std::string(reinterpret_cast<char*>(buffer));
}

void LogRule(std::string_view expression, std::string const& why)
{
    Log(RuleLogLevel,
        "QxLib.TMetadata.Matches: expression " + platform::Quoted(expression) + " does not match: " + why);
}

// What the folder's rules need, read under its tree lock.
struct Filter
{
    bool Workflow = false;
    bool Root = false;
    bool Local = false;
    std::vector<std::string> Rules;
};

// An entry with no root folder gives nullopt, which Matches turns into not visible.
std::optional<Filter> FilterOf(TVaskFile const& entry)
{
    auto const folder = entry.Root();
    if (!folder)
    {
        return std::nullopt;
    }
    auto const lock = folder->Guard();
    return folder->ReadSettings(
        [&](FolderSettings const& s) {
            return Filter{ s.WorkflowFolder, entry.IsFolder(), entry.IsLocal, s.MatchAttr };
        });
}

} // namespace

bool ExpressionFound(std::string_view expression, std::string_view value, MatchLimits const& limits)
{
    int error = 0;
    PCRE2_SIZE offset = 0;
    // PCRE2_MATCH_INVALID_UTF lets values that are not valid UTF-8 be searched instead of failing
    // the match; PCRE2_DOTALL lets "." cross newlines.
    std::unique_ptr<pcre2_code, CodeDeleter> const code{ pcre2_compile(
        reinterpret_cast<PCRE2_SPTR>(expression.data()),
        expression.size(),
        PCRE2_UTF | PCRE2_DOTALL | PCRE2_MATCH_INVALID_UTF,
        &error,
        &offset,
        nullptr) };
    if (!code)
    {
        LogRule(expression, ErrorText(error) + " at " + std::to_string(offset));
        return false;
    }
    std::unique_ptr<pcre2_match_context, MatchContextDeleter> const context{ pcre2_match_context_create(nullptr) };
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> const data{
        pcre2_match_data_create_from_pattern(code.get(), nullptr)
    };
    if (!context || !data)
    {
        LogRule(expression, "out of memory");
        return false;
    }
    // These bound the work one rule can do on one value. Reaching a limit gives a negative code
    // other than NOMATCH, which is logged below and treated as no match.
    pcre2_set_match_limit(context.get(), limits.Match);
    pcre2_set_depth_limit(context.get(), limits.Depth);
    pcre2_set_heap_limit(context.get(), limits.HeapKibibytes);
    int const found = pcre2_match(
        code.get(),
        reinterpret_cast<PCRE2_SPTR>(value.data()),
        value.size(),
        0,
        0,
        data.get(),
        context.get());
    if (found >= 0)
    {
        return true;
    }
    if (found != PCRE2_ERROR_NOMATCH)
    {
        LogRule(expression, ErrorText(found));
    }
    return false;
}

bool Matches(std::shared_ptr<TVaskFile> const& entry)
{
    auto const filter = entry ? FilterOf(*entry) : std::nullopt;
    if (!filter)
    {
        return false;
    }
    // With Workflow false every entry is shown; with Workflow and Root both true the root entry is
    // hidden.
    if (!filter->Workflow || filter->Root)
    {
        return !filter->Workflow;
    }
    if (filter->Rules.empty())
    {
        return filter->Local;
    }
    // The key of the group being evaluated; empty before the first rule and after a rule of the
    // empty key, so that such a rule is joined by "or" to whichever rules follow it.
    bool result = false;
    std::string_view group;
    // Consecutive rules with the same name form a group joined by "or", and groups are joined by
    // "and". Example with rules a=1, a=2, b=3 and a value of "2" for a: a=1 fails, a=2 matches,
    // and b=3 alone then decides the result. Had both a rules failed, reaching b would return
    // false.
    for (std::string_view const rule : filter->Rules)
    {
        auto const equals = rule.find('=');
        std::string_view const name = equals == std::string_view::npos ? std::string_view{} : rule.substr(0, equals);
        std::string_view const expression = equals == std::string_view::npos ? std::string_view{} :
                                                                               rule.substr(equals + 1);
        if (!group.empty() && group != name)
        {
            if (!result)
            {
                return false; // a group none of whose rules matched
            }
            result = false;
        }
        else if (result)
        {
            continue; // the group is passed already
        }
        group = name;
        // When both the own and the inherited value are empty, the rule gives IsLocal instead of
        // running the expression.
        std::string value = GetAttribute(*entry, AttributesSection, std::string(name));
        if (value.empty())
        {
            value = GetInheritedAttribute(entry->Parent(), name);
        }
        result = value.empty() ? filter->Local : ExpressionFound(expression, value);
    }
    return result;
}

bool IsVisible(std::shared_ptr<TVaskFile> const& entry)
{
    if (entry && entry->IsFolder())
    {
        return true;
    }
    std::string const name = entry ? entry->GetName() : std::string{};
    // The length test keeps the substr start from underflowing. A null entry arrives here with an
    // empty name, and Matches then gives false.
    if (name.size() >= MetadataExtension.size() &&
        platform::SameText(std::string_view(name).substr(name.size() - MetadataExtension.size()), MetadataExtension))
    {
        return false;
    }
    return Matches(entry);
}

} // namespace qx::automation
