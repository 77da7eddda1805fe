// Which entries a client shows: metadata side files never, and in a workflow folder only the
// entries that pass the folder's MatchAttr rules.
//
// A rule is an attribute name, "=" and a regular expression (PCRE2, "." matching line breaks
// too, letter case significant); a rule without "=" names the attribute with the empty name.
// Consecutive rules of the same name form a group that an entry passes when one of them
// matches; the entry must pass every group. A rule matches when the expression is found
// anywhere in the entry's value of its attribute, or, when the entry has no value there, in the
// nearest value of a directory above it (below the folder root); an entry without any value
// passes only when it is local. No rules: only local entries show.
//
// An expression that does not compile, or whose matching exceeds the match limits, does not
// match (with a log line); it never fails the test as a whole.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/vask_file.h"

namespace qx::automation
{

// Bounds of the matching of one expression against one value (PCRE2's match, depth and heap
// limits): a rule cannot make a listing take long whatever value a peer's side file gives.
struct MatchLimits
{
    std::uint32_t Match = 100000;
    std::uint32_t Depth = 10000;
    std::uint32_t HeapKibibytes = 4096;
};

// Whether Expression is found in Value; false, with a level-2 log line naming the rule, when it
// does not compile or its matching fails.
bool ExpressionFound(std::string_view expression, std::string_view value, MatchLimits const& limits = {});

// The folder's filter of a workflow folder: true for entries of other folders, false for a
// workflow folder's root, otherwise the rules above.
bool Matches(std::shared_ptr<TVaskFile> const& entry);

// A folder root: true; an entry whose name ends in ".qxmetadata" (any letter case): false;
// otherwise Matches.
bool IsVisible(std::shared_ptr<TVaskFile> const& entry);

} // namespace qx::automation
