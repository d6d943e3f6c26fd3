#include "cli/Options.h"

#include <algorithm>

namespace cli {

namespace {

// Help texts start in this column, unless a label is too long for it.
constexpr size_t kHelpColumnLimit = 22;

}  // namespace

std::string OptionLabel(const OptionDoc& option)
{
    std::string label;
    for (const std::string& name : option.names) label += (label.empty() ? "" : ", ") + name;
    if (!option.value.empty()) label += " " + option.value;
    return label;
}

std::string OptionHelp(const std::vector<OptionDoc>& options)
{
    size_t width = 0;
    for (const OptionDoc& option : options) {
        const size_t length = OptionLabel(option).size();
        if (length + 2 <= kHelpColumnLimit) width = std::max(width, length);
    }
    const std::string indent(2 + width + 2, ' ');
    std::string text = "options:\n";
    for (const OptionDoc& option : options) {
        const std::string label = OptionLabel(option);
        text += "  " + label;
        if (label.size() <= width)
            text += std::string(width - label.size() + 2, ' ');
        else
            text += "\n" + indent;
        for (char c : option.help) text += c == '\n' ? "\n" + indent : std::string(1, c);
        text += "\n";
    }
    return text;
}

bool AsksForHelp(const std::vector<std::string>& args)
{
    return std::any_of(args.begin(), args.end(), [](const std::string& arg) { return arg == "-h" || arg == "--help"; });
}

}  // namespace cli
