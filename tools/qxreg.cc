/*
 * Parses one qxreg command line and runs query, add, delete or export against the current user's
 * registry through platform::RegistryKey. RunQxreg removes the command word and passes the
 * remaining arguments to one command function. Bad arguments are thrown as UsageError; missing
 * keys or values and refused changes are thrown as Failure. RunQxreg turns these into exit status
 * 2 or 1 with a message on err. Query and export build their whole output in a string stream and
 * copy it to out only at the end, so a failure part way through writes nothing to out. Add parses
 * TYPE and DATA before it opens or creates any key.
 */
#include "tools/qxreg.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"
#include "platform/text.h"

namespace qx
{
namespace
{

using platform::RegistryKey;
using platform::RegistryType;

// The three statuses RunQxreg returns; the help text and the header describe the same values.
constexpr int ExitOk = 0;
constexpr int ExitFailed = 1; // key or value not found, or the store failed
constexpr int ExitUsage = 2;

// Printed unchanged by --help; the output formats it describes are produced by Escape,
// PrintValueLine and ExportLine, so a change there must be matched here.
constexpr char const* HelpText = R"(Usage: qxreg COMMAND ARGUMENTS

Reads and changes the current user's VaskFolders registry, kept in
${XDG_CONFIG_HOME:-$HOME/.config}/vaskfolders/registry.db

Commands:
  query KEY [NAME]                      show the values and subkeys of KEY, or its value NAME
  add KEY                               create KEY and the keys above it
  add KEY NAME TYPE DATA                write the value NAME of KEY, creating KEY when missing
  add --if-absent KEY NAME TYPE DATA    write the string NAME only when KEY has no value of
                                        that name; prints the value that stands afterwards
  delete KEY [NAME]                     delete the value NAME of KEY, or KEY with every key
                                        and value below it
  export KEY                            write KEY and every key below it as text in the style
                                        of a .reg file
  --help                                show this text

KEY is a path below the root with "\" between its parts, for example
SOFTWARE\Harlund\VaskFolders\Monitor. Key and value names ignore letter case.
An empty NAME ("") is the key's default value.

TYPE and DATA:
  string or REG_SZ                      text
  expand or REG_EXPAND_SZ               text; environment references are kept as written
  dword or REG_DWORD                    a 32-bit number: decimal from -2147483648 to
                                        4294967295, or hexadecimal with 0x
  binary or REG_BINARY                  hexadecimal digits, two per byte, optionally
                                        separated by "," ":" or " "

Output of query: the key's path, then one line per value
<TAB>NAME<TAB>TYPE<TAB>DATA
then the path of each subkey, one per line. Keys and values are sorted ignoring case.
A DWORD shows as unsigned decimal, binary data as lower-case hexadecimal digits.
Control characters in names and text show as \t, \n, \r or \xHH.

Output of export: a comment line, then for each key its path in brackets followed by one
line per value, NAME=DATA. NAME is quoted, or @ for the default value; DATA is "TEXT",
expand:"TEXT", dword: and eight hexadecimal digits, or hex: and the bytes separated by ",".
In quoted text "\" and '"' are preceded by "\". Each key ends with an empty line.

Exit status: 0 done, 1 key or value not found or the registry failed, 2 bad usage.
)";

// Thrown for a wrong argument count, an unknown command or type, or DATA that does not parse;
// RunQxreg adds a hint to run --help.
struct UsageError
{
    std::string Message;
};

// Thrown when a key or value is missing or the registry refuses a change; RunQxreg prints only the
// message and returns ExitFailed.
struct Failure
{
    std::string Message;
};

// The printable form of a path for messages and listings; the root has an empty path.
std::string DisplayPath(std::string const& path)
{
    return path.empty() ? "\\" : path;
}

std::string JoinPath(std::string const& parent, std::string const& child)
{
    // Children of the root get no leading separator: JoinPath("", "A") gives "A", and
    // JoinPath("A", "B") gives "A\B".
    return parent.empty() ? child : parent + "\\" + child;
}

// Appends two lower-case digits, high nibble first: 0xA5 appends "a5".
void AppendHexByte(std::string& out, unsigned char byte)
{
    constexpr char Digits[] = "0123456789abcdef";
    out += Digits[byte >> 4];
    out += Digits[byte & 0x0f];
}

// Control characters as escapes; with Quoted also "\" and '"', for the quoted strings of an export.
std::string Escape(std::string_view text, bool quoted)
{
    std::string out;
    for (char const c : text)
    {
        // The unsigned copy keeps bytes above 0x7f from comparing as negative, so they pass
        // through unchanged and only 0x00-0x1f and 0x7f are escaped. Tab, newline and return are
        // tested first so they get their short forms; byte 0x01 becomes "\x01".
        auto const byte = static_cast<unsigned char>(c);
        if (c == '\t')
        {
            out += "\\t";
        }
        else if (c == '\n')
        {
            out += "\\n";
        }
        else if (c == '\r')
        {
            out += "\\r";
        }
        else if (byte < 0x20 || byte == 0x7f)
        {
            out += "\\x";
            AppendHexByte(out, byte);
        }
        else if (quoted && (c == '\\' || c == '"'))
        {
            out += '\\';
            out += c;
        }
        else
        {
            out += c;
        }
    }
    return out;
}

// Matches either spelling ignoring case, so "DWORD" and "reg_dword" both give Integer; any other
// text gives nullopt, which Add reports as an unknown type.
std::optional<RegistryType> ParseType(std::string_view text)
{
    struct Name
    {
        std::string_view Short;
        std::string_view Long;
        RegistryType Type;
    };
    constexpr Name names[] = {
        { "string", "REG_SZ", RegistryType::String },
        { "expand", "REG_EXPAND_SZ", RegistryType::ExpandString },
        { "dword", "REG_DWORD", RegistryType::Integer },
        { "binary", "REG_BINARY", RegistryType::Binary },
    };
    for (auto const& name : names)
    {
        if (platform::SameText(text, name.Short) || platform::SameText(text, name.Long))
        {
            return name.Type;
        }
    }
    return std::nullopt;
}

std::string_view TypeName(RegistryType type)
{
    switch (type)
    {
    case RegistryType::String:
        return "REG_SZ";
    case RegistryType::ExpandString:
        return "REG_EXPAND_SZ";
    case RegistryType::Integer:
        return "REG_DWORD";
    case RegistryType::Binary:
        return "REG_BINARY";
    }
    // Reached only for a value outside the four enumerators handled above.
    return "REG_UNKNOWN";
}

// Returns the 32-bit pattern as a signed number. "-N" is decimal down to -2147483648, "0x..." is
// hexadecimal, and anything else is decimal up to 4294967295.
std::int32_t ParseDword(std::string const& text)
{
    bool const negative = !text.empty() && text[0] == '-';
    // "0x" alone has size 2, so it is read as decimal, stops at the 'x' and is rejected.
    bool const hex = !negative && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    std::string_view digits(text);
    digits.remove_prefix(negative ? 1 : hex ? 2 : 0);
    std::uint64_t magnitude = 0;
    auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, hex ? 16 : 10);
    // A negative may reach 2^31, because -2147483648 fits while +2147483648 does not as a signed
    // value.
    std::uint64_t const limit = negative ? 0x80000000u : 0xffffffffu;
    // An empty digit string covers inputs such as "" and "-". The end check rejects trailing text
    // such as "12a", and from_chars refuses a '+' or a second '-'.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || magnitude > limit)
    {
        throw UsageError{ "not a 32-bit number: \"" + text + "\"" };
    }
    // Negation happens in 64-bit unsigned arithmetic before truncation: "-1" wraps to all ones,
    // keeps 0xffffffff and reads back as -1. "4294967295" gives the same bits.
    auto const bits = static_cast<std::uint32_t>(negative ? 0 - magnitude : magnitude);
    return static_cast<std::int32_t>(bits);
}

// Two digits make one byte, so "0A:ff" gives {0x0a, 0xff}. Empty text gives an empty vector, and
// an odd digit count fails because the last byte has no low digit. At most one separator is
// skipped, so "0a,,ff" fails, as does a leading separator.
std::vector<std::uint8_t> ParseHex(std::string const& text)
{
    auto const digit = [](char c) -> int
    {
        if (c >= '0' && c <= '9')
        {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f')
        {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F')
        {
            return c - 'A' + 10;
        }
        return -1;
    };
    std::vector<std::uint8_t> bytes;
    std::size_t i = 0;
    while (i < text.size())
    {
        // A separator stands only between two bytes.
        if (!bytes.empty() && (text[i] == ',' || text[i] == ':' || text[i] == ' '))
        {
            ++i;
        }
        // A separator at the very end leaves i at the end of the text, so high is -1 and "0a," is
        // rejected.
        int const high = i < text.size() ? digit(text[i]) : -1;
        int const low = i + 1 < text.size() ? digit(text[i + 1]) : -1;
        if (high < 0 || low < 0)
        {
            throw UsageError{ "not hexadecimal bytes: \"" + text + "\"" };
        }
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
        i += 2;
    }
    return bytes;
}

// The separator goes only between bytes: query passes "" and export ",", so {1, 255} gives "01ff"
// or "01,ff".
std::string HexText(std::vector<std::uint8_t> const& bytes, std::string_view separator)
{
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i)
    {
        out += i > 0 ? separator : "";
        AppendHexByte(out, bytes[i]);
    }
    return out;
}

// Opens read-only, so query and export never create keys; a missing key becomes Failure and exit
// status 1.
RegistryKey OpenExisting(std::string const& path)
{
    auto key = RegistryKey::OpenReadOnly(path);
    if (!key)
    {
        throw Failure{ "key not found: " + DisplayPath(path) };
    }
    return std::move(*key);
}

// The store is checked first so that a registry file that cannot be opened gets a message naming
// the file, not "key not found". With create false, a missing key is reported as not found, which
// delete relies on.
RegistryKey OpenForWriting(std::string const& path, bool create)
{
    if (platform::CurrentUserRegistry() == nullptr)
    {
        throw Failure{ "cannot open the registry " + platform::CurrentUserRegistryPath().string() };
    }
    auto key = RegistryKey::Open(path, create);
    if (!key)
    {
        throw Failure{ create ? "cannot create key: " + DisplayPath(path) : "key not found: " + DisplayPath(path) };
    }
    return std::move(*key);
}

// The value's data as query shows it, or nullopt when it is absent.
std::optional<std::string> QueryData(RegistryKey const& key, std::string const& name, RegistryType type)
{
    switch (type)
    {
    case RegistryType::String:
    case RegistryType::ExpandString:
        if (auto const text = key.ReadString(name); text.Ok())
        {
            return Escape(text.Value, false);
        }
        break;
    case RegistryType::Integer:
        if (auto const number = key.ReadInteger(name); number.Ok())
        {
            return std::to_string(static_cast<std::uint32_t>(number.Value));
        }
        break;
    case RegistryType::Binary:
        if (auto const bytes = key.ReadBinary(name); bytes.Ok())
        {
            return HexText(bytes.Value, "");
        }
        break;
    }
    return std::nullopt;
}

// One value as an export line shows it, or nullopt when it is absent.
std::optional<std::string> ExportLine(RegistryKey const& key, std::string const& name)
{
    auto const type = key.ValueType(name);
    if (!type)
    {
        return std::nullopt;
    }
    std::string line = name.empty() ? "@=" : "\"" + Escape(name, true) + "\"=";
    switch (*type)
    {
    case RegistryType::String:
    case RegistryType::ExpandString:
        line += *type == RegistryType::ExpandString ? "expand:" : "";
        line += "\"" + Escape(key.ReadString(name).Value, true) + "\"";
        break;
    case RegistryType::Integer:
        {
            // Eight digits and the terminating zero.
            char digits[9];
            std::snprintf(digits, sizeof digits, "%08x", static_cast<std::uint32_t>(key.ReadInteger(name).Value));
            line += std::string("dword:") + digits;
        }
        break;
    case RegistryType::Binary:
        line += "hex:" + HexText(key.ReadBinary(name).Value, ",");
        break;
    }
    return line;
}

// A missing type and a failed read both end in the same value-not-found Failure.
void PrintValueLine(RegistryKey const& key, std::string const& name, std::ostream& out)
{
    auto const type = key.ValueType(name);
    std::optional<std::string> const data = type ? QueryData(key, name, *type) : std::nullopt;
    if (!data)
    {
        throw Failure{ "value not found: \"" + name + "\" in " + DisplayPath(key.Path()) };
    }
    out << '\t' << Escape(name, false) << '\t' << TypeName(*type) << '\t' << *data << '\n';
}

void Query(std::vector<std::string> const& args, std::ostream& out)
{
    if (args.empty() || args.size() > 2)
    {
        throw UsageError{ "query takes KEY and an optional NAME" };
    }
    // Everything goes into text first, so a missing value raises Failure before the key's path
    // reaches out.
    RegistryKey const key = OpenExisting(args[0]);
    std::ostringstream text;
    text << Escape(DisplayPath(key.Path()), false) << '\n';
    if (args.size() == 2)
    {
        // Shown in the spelling it was created with.
        std::string name = args[1];
        for (std::string const& stored : key.ValueNames())
        {
            // Names compare ignoring case; if more than one stored name matched, the last one in
            // ValueNames order would be used.
            if (platform::SameText(stored, name))
            {
                name = stored;
            }
        }
        PrintValueLine(key, name, text);
    }
    else
    {
        for (std::string const& name : key.ValueNames())
        {
            PrintValueLine(key, name, text);
        }
        for (std::string const& name : key.SubkeyNames())
        {
            text << Escape(JoinPath(key.Path(), name), false) << '\n';
        }
    }
    out << text.str();
}

// Args is taken by value because --if-absent is erased from this copy. "add --if-absent KEY" with
// no more arguments falls through to the count check and is a usage error.
void Add(std::vector<std::string> args, std::ostream& out)
{
    bool const if_absent = !args.empty() && args[0] == "--if-absent";
    if (if_absent)
    {
        args.erase(args.begin());
    }
    if (args.size() == 1 && !if_absent)
    {
        OpenForWriting(args[0], true);
        return;
    }
    if (args.size() != 4)
    {
        throw UsageError{ "add takes KEY, or KEY NAME TYPE DATA" };
    }
    std::string const& name = args[1];
    std::string const& data = args[3];
    auto const type = ParseType(args[2]);
    if (!type)
    {
        throw UsageError{ "unknown type: \"" + args[2] + "\"" };
    }
    // The condition-free path below can write any type; the if-absent path only has a string
    // creator.
    if (if_absent && *type != RegistryType::String)
    {
        throw UsageError{ "--if-absent writes only string values" };
    }
    // Data is checked before any key is created.
    std::int32_t const number = *type == RegistryType::Integer ? ParseDword(data) : 0;
    std::vector<std::uint8_t> const bytes = *type == RegistryType::Binary ? ParseHex(data) :
                                                                            std::vector<std::uint8_t>();

    // The key and any missing parents are created only after DATA has parsed, so a bad number or
    // byte string leaves the registry untouched.
    RegistryKey key = OpenForWriting(args[0], true);
    if (if_absent)
    {
        // Prints the value that stands after the call. This is DATA when the name was new, or the
        // earlier string when it already existed.
        auto const standing = key.CreateStringIfAbsent(name, data);
        if (!standing)
        {
            throw Failure{ "cannot write " + name + ": it exists with another type, or the registry failed" };
        }
        out << Escape(*standing, false) << '\n';
        return;
    }
    // Stays false only if the write itself reports failure, since every parsed type has a case.
    bool written = false;
    switch (*type)
    {
    case RegistryType::String:
        written = key.WriteString(name, data);
        break;
    case RegistryType::ExpandString:
        written = key.WriteExpandString(name, data);
        break;
    case RegistryType::Integer:
        written = key.WriteInteger(name, number);
        break;
    case RegistryType::Binary:
        written = key.WriteBinary(name, bytes);
        break;
    }
    if (!written)
    {
        throw Failure{ "cannot write " + name + " in " + DisplayPath(key.Path()) };
    }
}

// Value deletion opens without creating, so naming a missing key gives Failure rather than leaving
// a new empty key behind.
void Delete(std::vector<std::string> const& args)
{
    if (args.empty() || args.size() > 2)
    {
        throw UsageError{ "delete takes KEY and an optional NAME" };
    }
    if (args.size() == 2)
    {
        RegistryKey key = OpenForWriting(args[0], false);
        if (!key.DeleteValue(args[1]))
        {
            throw Failure{ "value not found: \"" + args[1] + "\" in " + DisplayPath(key.Path()) };
        }
        return;
    }
    // An empty KEY or one made only of backslashes names the root, which is refused as bad usage.
    if (args[0].find_first_not_of('\\') == std::string::npos)
    {
        throw UsageError{ "the root key cannot be deleted" };
    }
    // Keys are deleted through the root. SubkeyExists runs first so that a missing key ("not
    // found") is told apart from a refused deletion.
    RegistryKey root = OpenForWriting("", false);
    if (!root.SubkeyExists(args[0]))
    {
        throw Failure{ "key not found: " + DisplayPath(args[0]) };
    }
    if (!root.DeleteSubkey(args[0]))
    {
        throw Failure{ "cannot delete key: " + DisplayPath(args[0]) };
    }
}

// Walks the tree depth first. Each key prints its bracketed path, its values, then a blank line,
// before any of its subkeys in SubkeyNames order. Recursion depth equals the nesting depth below
// KEY.
void ExportKey(RegistryKey const& key, std::ostream& out)
{
    out << '[' << Escape(DisplayPath(key.Path()), false) << "]\n";
    for (std::string const& name : key.ValueNames())
    {
        // A value that vanished after ValueNames listed it has no type and is skipped rather than
        // failing the export.
        if (auto const line = ExportLine(key, name))
        {
            out << *line << '\n';
        }
    }
    out << '\n';
    for (std::string const& name : key.SubkeyNames())
    {
        // A subkey deleted meanwhile is left out.
        if (auto const subkey = RegistryKey::OpenReadOnly(JoinPath(key.Path(), name)))
        {
            ExportKey(*subkey, out);
        }
    }
}

void Export(std::vector<std::string> const& args, std::ostream& out)
{
    if (args.size() != 1)
    {
        throw UsageError{ "export takes KEY" };
    }
    // The whole export is built in text first, so a missing KEY leaves out empty.
    RegistryKey const key = OpenExisting(args[0]);
    std::ostringstream text;
    text << "; VaskFolders registry export\n\n";
    ExportKey(key, text);
    out << text.str();
}

} // namespace

int RunQxreg(std::vector<std::string> args, std::ostream& out, std::ostream& err)
{
    if (args.empty())
    {
        err << "qxreg: no command given; try qxreg --help\n";
        return ExitUsage;
    }
    // The command is copied and removed from args, so each command function sees only its own
    // arguments.
    std::string const command = args[0];
    args.erase(args.begin());
    try
    {
        if (command == "--help" || command == "-h" || command == "help")
        {
            out << HelpText;
        }
        else if (command == "query")
        {
            Query(args, out);
        }
        else if (command == "add")
        {
            Add(args, out);
        }
        else if (command == "delete")
        {
            Delete(args);
        }
        else if (command == "export")
        {
            Export(args, out);
        }
        else
        {
            throw UsageError{ "unknown command: \"" + command + "\"" };
        }
    }
    catch (UsageError const& error)
    {
        err << "qxreg: " << error.Message << "; try qxreg --help\n";
        return ExitUsage;
    }
    catch (Failure const& error)
    {
        err << "qxreg: " << error.Message << '\n';
        return ExitFailed;
    }
    // Flushing and then testing the stream makes a failed write to out return ExitFailed even when
    // the command itself succeeded.
    out.flush();
    return out ? ExitOk : ExitFailed;
}

} // namespace qx
