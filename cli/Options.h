// A command's options, described once: the parser takes exactly what the
// table lists, and the help prints its lines from the same table.
#ifndef SUTURA_CLI_OPTIONS_H
#define SUTURA_CLI_OPTIONS_H

#include <functional>
#include <string>
#include <vector>

namespace cli {

// What the help says of an option.
struct OptionDoc {
    std::vector<std::string> names;  // its spellings, "-o", "--output"
    std::string value;               // the name of its value, "OUT.mp4"; empty for a flag
    std::string help;                // what it does; '\n' starts another line
};

// "-o, --output OUT.mp4": how the help names an option.
std::string OptionLabel(const OptionDoc& option);

// The "options:" part of a help text, a line (or more) per option.
std::string OptionHelp(const std::vector<OptionDoc>& options);

// An option of a command whose options are a T: what it does when given,
// with its value (empty for a flag); false with `error` set for a value it
// cannot take.
template <typename T>
struct Option : OptionDoc {
    std::function<bool(T& options, const std::string& value, std::string& error)> take;
};

template <typename T>
using OptionTable = std::vector<Option<T>>;

template <typename T>
std::vector<OptionDoc> Describe(const OptionTable<T>& table)
{
    return std::vector<OptionDoc>(table.begin(), table.end());
}

// Whether an argument is the help option (-h, --help), which every command
// answers before it looks at the others.
bool AsksForHelp(const std::vector<std::string>& args);

// Takes the options in `args` the table lists, with their values; every
// other argument not starting with '-' (and "-" itself) goes to
// `positional`. False with `error` set for an option the table does not
// list, one without its value, or a value the option refuses.
template <typename T>
bool ParseArguments(const std::vector<std::string>& args, const OptionTable<T>& table, T& options,
                    std::vector<std::string>& positional, std::string& error)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const Option<T>* found = nullptr;
        for (const Option<T>& option : table) {
            for (const std::string& name : option.names) {
                if (name == arg) found = &option;
            }
        }
        if (found == nullptr) {
            if (arg.size() > 1 && arg[0] == '-') {
                error = "unknown option '" + arg + "'";
                return false;
            }
            positional.push_back(arg);
            continue;
        }
        std::string value;
        if (!found->value.empty()) {
            if (i + 1 >= args.size()) {
                error = "option " + arg + " needs a value";
                return false;
            }
            value = args[++i];
        }
        if (!found->take(options, value, error)) return false;
    }
    return true;
}

// Builders for the table's lines.
template <typename T>
Option<T> Flag(std::vector<std::string> names, std::string help, bool T::*member)
{
    Option<T> option;
    option.names = std::move(names);
    option.help = std::move(help);
    option.take = [member](T& options, const std::string&, std::string&) {
        options.*member = true;
        return true;
    };
    return option;
}

template <typename T>
Option<T> Valued(std::vector<std::string> names, std::string value, std::string help, std::string T::*member)
{
    Option<T> option;
    option.names = std::move(names);
    option.value = std::move(value);
    option.help = std::move(help);
    option.take = [member](T& options, const std::string& given, std::string&) {
        options.*member = given;
        return true;
    };
    return option;
}

// A repeatable option: each value is added to the list.
template <typename T>
Option<T> Repeated(std::vector<std::string> names, std::string value, std::string help,
                   std::vector<std::string> T::*member)
{
    Option<T> option;
    option.names = std::move(names);
    option.value = std::move(value);
    option.help = std::move(help);
    option.take = [member](T& options, const std::string& given, std::string&) {
        (options.*member).push_back(given);
        return true;
    };
    return option;
}

// -h, --help (answered before the parse, see AsksForHelp).
template <typename T>
Option<T> HelpOption()
{
    Option<T> option;
    option.names = {"-h", "--help"};
    option.help = "show this help and exit";
    option.take = [](T&, const std::string&, std::string&) { return true; };
    return option;
}

}  // namespace cli

#endif
