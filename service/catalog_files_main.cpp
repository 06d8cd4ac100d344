// Writes the journal catalogs of the service's events into a directory, so
// that a package can ship them instead of -install writing them.
#include <cstdio>
#include <fstream>
#include <string>

#include "service/journal_catalog.h"
#include "service/program_strings.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: orvelbridge-catalogs DIRECTORY\n");
        return 64;
    }
    const std::string source = LoadProgramString(102, platform::Language::English);
    for (auto language : {platform::Language::English, platform::Language::German}) {
        const std::string path = CatalogPath(argv[1], "orvelbridge", language);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << BuildJournalCatalog(language, source);
        out.close();
        if (!out) {
            std::fprintf(stderr, "orvelbridge-catalogs: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
