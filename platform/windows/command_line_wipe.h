#pragma once

#include <cstddef>

// The values of one option in a raw Windows command line, overwritten where
// the line lies: the process's command line is what other processes are
// shown (task managers, WMI), so a password given on it must not stay there
// for the life of a service installer run.
namespace platform::windows {

// Every argument of the form -X:value or /X:value (X = `option`, either
// case), quoted or not, has each character of its value replaced by '*',
// except quotes and backslashes: the line keeps its length and the way it
// splits and unquotes, so the arguments around it read as before. Arguments
// are told apart as CommandLineToArgvW does: blanks and tabs outside quotes
// end them, and a quote after an odd number of backslashes is a character.
template <typename Char>
void WipeOptionValuesInLine(Char* line, char option) {
    if (line == nullptr) return;
    const auto lower = static_cast<Char>(option | 0x20);
    const auto upper = static_cast<Char>(option & ~0x20);
    const auto blank = [](Char c) { return c == Char(' ') || c == Char('\t'); };
    size_t i = 0;
    while (line[i] != Char(0)) {
        while (blank(line[i])) ++i;
        if (line[i] == Char(0)) break;
        // One argument; `text` is where it starts after an opening quote.
        size_t text = i;
        if (line[text] == Char('"')) ++text;
        const bool matches = (line[text] == Char('-') || line[text] == Char('/')) &&
                             (line[text + 1] == lower || line[text + 1] == upper) &&
                             line[text + 2] == Char(':');
        bool quoted = false;
        size_t backslashes = 0;
        for (; line[i] != Char(0) && (quoted || !blank(line[i])); ++i) {
            const Char c = line[i];
            if (c == Char('\\')) {
                ++backslashes;
                continue;
            }
            if (c == Char('"')) {
                if (backslashes % 2 == 0) quoted = !quoted;
            } else if (matches && i >= text + 3) {
                line[i] = Char('*');
            }
            backslashes = 0;
        }
    }
}

}  // namespace platform::windows
