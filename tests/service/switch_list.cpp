// Prints every switch the program's command line takes, one a line, as a
// user types it ("-install", "-PORT:"): the list the usage text, the manual
// page and the README's test are checked against.
#include <cstdio>

#include "service/command_line_info.h"

int main() {
    for (const CommandLineSwitch& s : CommandLineSwitches()) std::printf("-%s\n", s.text);
    return 0;
}
