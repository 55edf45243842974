/*
 * Turns a CLI11 command-line definition into roff man page text and a bash completion script,
 * reading the App and never changing it. renderPage copies a template line by line and swaps
 * marker lines for the synopsis, an option list, or one section per subcommand. Every piece of
 * text taken from the App passes through roffText before it is written. renderBashCompletion
 * builds one shell function that first finds which subcommand word is on the command line. Then it
 * completes an option's value by matching the previous word, or else offers that command's
 * subcommand names and option spellings.
 */
#include "ManPage.h"

#include <cctype>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace orvman {

namespace {

// Appends item, after separator unless list is still empty.
void joinTo(std::string& list, std::string_view separator, std::string_view item)
{
    if (!list.empty())
        list += separator;
    list += item;
}

// Every option of app, positional ones included, in CLI11's own order; the predicate accepts each
// one.
std::vector<const CLI::Option*> optionsOf(const CLI::App& app)
{
    return app.get_options([](const CLI::Option*) { return true; });
}

// "TEXT:FILE" -> "FILE", "TEXT:{a,b}" -> "{a,b}": the value's kind, not its C++ type.
std::string valueName(const CLI::Option& option)
{
    // The part after the last colon is kept, and a name with no colon is kept whole.
    std::string name = option.get_type_name();
    const auto colon = name.rfind(':');
    if (colon != std::string::npos)
        name = name.substr(colon + 1);
    return name;
}

// A flag expects at most zero values; any other maximum, vector options included, means the option
// takes a value.
bool takesValue(const CLI::Option& option) { return option.get_expected_max() != 0; }

std::vector<std::string> choicesOf(const CLI::Option& option)
{
    // Only a braced value name yields choices: "{a,b}" gives "a" and "b", while "{}" or a plain
    // name like "FILE" gives an empty list.
    const std::string name = valueName(option);
    std::vector<std::string> choices;
    if (name.size() < 2 || name.front() != '{' || name.back() != '}')
        return choices;
    std::stringstream list(name.substr(1, name.size() - 2));
    for (std::string choice; std::getline(list, choice, ',');)
        choices.push_back(choice);
    return choices;
}

std::string optionTag(const CLI::Option& option)
{
    // A positional option shows only its name, in italics; a named one lists every short and then
    // every long spelling in bold, as in "-u, --user TEXT".
    if (option.get_positional())
        return "\\fI" + roffText(option.get_name(true, false)) + "\\fR";
    std::string tag;
    for (const std::string& name : option.get_snames())
        joinTo(tag, ", ", "\\fB\\-" + roffText(name) + "\\fR");
    for (const std::string& name : option.get_lnames())
        joinTo(tag, ", ", "\\fB\\-\\-" + roffText(name) + "\\fR");
    if (takesValue(option))
        tag += " \\fI" + roffText(valueName(option)) + "\\fR";
    return tag;
}

void renderOptions(std::ostream& out, const CLI::App& app)
{
    // Each option becomes one .TP paragraph: the tag line, then the description.
    for (const CLI::Option* option : optionsOf(app)) {
        out << ".TP\n" << optionTag(*option) << "\n" << roffText(option->get_description()) << "\n";
        // Each note starts with a space, so notes.substr(1) below drops only the first one's
        // leading space.
        std::string notes;
        if (option->get_required())
            notes += " Required.";
        // Flags never get a Default note, even when CLI11 keeps a default string for them.
        if (takesValue(*option) && !option->get_default_str().empty())
            notes += " Default: " + option->get_default_str() + ".";
        // CLI11 uses this maximum for options that collect any number of values.
        if (option->get_expected_max() >= CLI::detail::expected_max_vector_size)
            notes += " May be given more than once.";
        if (!option->get_excludes().empty()) {
            notes += " Not together with";
            for (const CLI::Option* other : option->get_excludes())
                notes += " " + other->get_name();
            notes += ".";
        }
        if (!notes.empty())
            out << ".br\n" << roffText(notes.substr(1)) << "\n";
    }
}

void renderFooter(std::ostream& out, const std::string& footer)
{
    if (footer.empty())
        return;
    out << ".PP\n";
    // Lines starting with two spaces are list items; a run of them shares one .RS/.RE indent, with
    // .br before each so that each item stays on its own line.
    bool indented = false;
    std::stringstream lines(footer);
    for (std::string line; std::getline(lines, line);) {
        // rfind from position 0 only matches at the start, so this is a prefix test.
        const bool item = line.rfind("  ", 0) == 0;
        if (item && !indented)
            out << ".RS\n";
        if (!item && indented)
            out << ".RE\n";
        indented = item;
        if (item)
            out << ".br\n" << roffText(line.substr(line.find_first_not_of(' '))) << "\n";
        else
            out << roffText(line) << "\n";
    }
    // A footer that ends on an item would otherwise leave the indent open for the rest of the
    // page.
    if (indented)
        out << ".RE\n";
}

// For a command with options and a positional "host", this yields ".B orvvpn connect", then ".RI [
// OPTIONS ]", then ".RI [ host ]", one per line.
std::string usageLine(const CLI::App& app, const std::string& command)
{
    std::string line = ".B " + roffText(command) + "\n";
    bool options = false;
    for (const CLI::Option* option : optionsOf(app)) {
        if (option->get_positional())
            line += ".RI [ " + roffText(option->get_name(true, false)) + " ]\n";
        else
            options = true;
    }
    if (options)
        line = line.substr(0, line.find('\n') + 1) + ".RI [ OPTIONS ]\n" + line.substr(line.find('\n') + 1);
    return line;
}

std::string commandsOf(const CLI::App& app)
{
    std::ostringstream out;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        // The heading names the full command, such as "orvvpn connect", so the section reads as
        // the line a user types.
        out << ".SS " << roffText(app.get_name() + " " + sub->get_name()) << "\n"
            << roffText(sub->get_description()) << "\n";
        renderOptions(out, *sub);
        renderFooter(out, sub->get_footer());
    }
    return out.str();
}

std::string synopsisOf(const CLI::App& app)
{
    // When there are subcommands, only their usage lines appear, joined by .br, and the program's
    // own options are left out of the synopsis.
    const auto subs = app.get_subcommands([](const CLI::App*) { return true; });
    if (subs.empty())
        return usageLine(app, app.get_name());
    std::string text;
    for (const CLI::App* sub : subs)
        joinTo(text, ".br\n", usageLine(*sub, app.get_name() + " " + sub->get_name()));
    return text;
}

std::string replaceAll(std::string text, std::string_view what, std::string_view with)
{
    // The search goes on past the inserted text, so a replacement that contains `what` is never
    // replaced again and the loop always ends.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

} // namespace

std::string roffText(std::string_view text)
{
    std::string out;
    bool code = false;
    bool lineStart = true;
    for (const char c : text) {
        // At the start of the text and after each newline, a '.' or '\'' would be read as a roff
        // request; "\&" in front makes it plain text.
        if (lineStart && (c == '.' || c == '\''))
            out += "\\&";
        // This is set before the switch, so the newline itself is copied by the default arm and
        // the flag applies to the next character.
        lineStart = c == '\n';
        switch (c) {
        case '\\': out += "\\e"; break;
        case '-': out += "\\-"; break;
        case '`':
            out += code ? "\\fR" : "\\fB";
            code = !code;
            break;
        default: out += c;
        }
    }
    // With an odd number of backticks, bold would otherwise last past this text into the rest of
    // the page.
    if (code)
        out += "\\fR";
    return out;
}

std::string renderPage(const CLI::App& app, std::string_view pageTemplate, std::string_view version)
{
    std::ostringstream out;
    std::stringstream lines{std::string(pageTemplate)};
    for (std::string line; std::getline(lines, line);) {
        // A marker counts only when it is alone on its line with nothing around it; "@VERSION@" is
        // the only marker replaced inside other text.
        if (line == "@SYNOPSIS@") {
            out << synopsisOf(app);
        } else if (line == "@OPTIONS@") {
            renderOptions(out, app);
        } else if (line == "@COMMANDS@") {
            // Without subcommands the section would be empty, so this throws rather than writing a
            // page with nothing under it.
            if (app.get_subcommands([](const CLI::App*) { return true; }).empty())
                throw std::runtime_error(app.get_name() + " has no subcommands for @COMMANDS@");
            out << commandsOf(app);
        } else {
            // Checking for '@' first only skips replaceAll for lines that cannot hold the marker.
            if (line.find('@') != std::string::npos)
                line = replaceAll(line, "@VERSION@", version);
            // Each line is written with its own newline, so the page always ends in one even when
            // the template does not.
            out << line << "\n";
        }
    }
    return out.str();
}

std::string renderBashCompletion(const CLI::App& app)
{
    const std::string name = app.get_name();
    // Bash function names allow only some characters, so "orv-vpn" becomes "_orv_vpn".
    std::string function = "_" + name;
    for (char& c : function)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    auto words = [](const CLI::App& of) {
        // Subcommand names come first, then every "-x" and "--long" spelling; positional options
        // have no such names and add nothing.
        std::string list;
        for (const CLI::App* sub : of.get_subcommands([](const CLI::App*) { return true; }))
            joinTo(list, " ", sub->get_name());
        for (const CLI::Option* option : optionsOf(of)) {
            for (const std::string& s : option->get_snames())
                joinTo(list, " ", "-" + s);
            for (const std::string& l : option->get_lnames())
                joinTo(list, " ", "--" + l);
        }
        return list;
    };
    // The case arms after an option that takes a value: file names, the choices, or nothing.
    auto valueArms = [](const CLI::App& of) {
        std::string files, none, choices;
        for (const CLI::Option* option : optionsOf(of)) {
            if (option->get_positional() || !takesValue(*option))
                continue;
            std::string pattern;
            for (const std::string& s : option->get_snames())
                joinTo(pattern, "|", "-" + s);
            for (const std::string& l : option->get_lnames())
                joinTo(pattern, "|", "--" + l);
            const std::vector<std::string> choiceList = choicesOf(*option);
            // Each choice option gets its own arm offering its choices, and options whose value
            // name is exactly "FILE" share one arm that offers file names.
            if (!choiceList.empty()) {
                std::string joined;
                for (const std::string& c : choiceList)
                    joinTo(joined, " ", c);
                choices += "        " + pattern + ") COMPREPLY=($(compgen -W \"" + joined +
                           "\" -- \"$cur\")); return ;;\n";
            } else if (valueName(*option) == "FILE") {
                joinTo(files, "|", pattern);
            } else {
                // Every other value, such as TEXT, shares an arm that returns with no candidates
                // rather than offering option names where a value belongs.
                joinTo(none, "|", pattern);
            }
        }
        // Choice arms come first, then the file arm, then the empty one; the patterns never
        // overlap, so bash picks the same arm in any order.
        std::string arms = choices;
        if (!files.empty())
            arms += "        " + files + ") compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- \"$cur\")); "
                                          "return ;;\n";
        if (!none.empty())
            arms += "        " + none + ") return ;;\n";
        return arms;
    };

    const auto subs = app.get_subcommands([](const CLI::App*) { return true; });
    std::ostringstream out;
    out << "# bash completion for " << name << ", made from its command-line definition\n"
        << function << "()\n{\n"
        << "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]} command=\"\" i\n"
        << "    COMPREPLY=()\n";
    if (!subs.empty()) {
        std::string pattern;
        for (const CLI::App* sub : subs)
            joinTo(pattern, "|", sub->get_name());
        // The first word before the cursor that names a subcommand sets $command; if none does, it
        // stays empty and the program's own options apply.
        out << "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
            << "        case ${COMP_WORDS[i]} in " << pattern << ") command=${COMP_WORDS[i]}; break ;; esac\n"
            << "    done\n";
    }
    out << "    case $command in\n"
        << "    \"\")\n"
        << "        case $prev in\n" << valueArms(app) << "        esac\n"
        << "        COMPREPLY=($(compgen -W \"" << words(app) << "\" -- \"$cur\")) ;;\n";
    for (const CLI::App* sub : subs) {
        out << "    " << sub->get_name() << ")\n"
            << "        case $prev in\n" << valueArms(*sub) << "        esac\n"
            << "        COMPREPLY=($(compgen -W \"" << words(*sub) << "\" -- \"$cur\")) ;;\n";
    }
    // complete -F ties the function to the program name, so bash calls it whenever that name is
    // completed.
    out << "    esac\n}\ncomplete -F " << function << " " << name << "\n";
    return out.str();
}

} // namespace orvman
