// qorn_cdbwrite: builds a CDB file from a JSON description.
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>

#include "tools/cdb_writer/cdb_writer.h"
#include "tools/cli/cli_args.h"

namespace {

constexpr char kProgram[] = "qorn_cdbwrite";
constexpr char kUsage[] =
    "usage: qorn_cdbwrite DESCRIPTION.json OUT.cdb\n"
    "Writes a CDB file from a JSON description; a key the writer does not know is refused with\n"
    "its path. The fields: the user's guide (docs/guide.md, \"CDB descriptions\"); a description\n"
    "that every simulator takes: share/qorn/examples/slaves.json (tools/cdb_writer/slaves.json).\n"
    "  --help   this text\n";

}  // namespace

// Exit status 0 means written or help shown, 1 a failure to read, build or write, and 2 a bad
// command line, which cli_usage_error ends by itself.
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("%s", kUsage);
            return 0;
        }
        // A lone "-" is not taken as an option and counts as a file name.
        if (argv[i][0] == '-' && argv[i][1] != '\0') cli_usage_error(kProgram, "unknown option %s", argv[i]);
    }
    if (argc != 3) cli_usage_error(kProgram, "needs a description file and an output file");
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "%s: cannot read %s\n", kProgram, argv[1]);
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    try {
        // Syntax errors, unknown keys and wrong types all reach the one catch below. The output
        // path is not used until the whole file has been built in memory, so a bad description
        // leaves an existing output file as it was.
        cdbw::Bytes file = cdbw::BuildFile(cdbw::FromJson(text.str()));
        if (!cdbw::WriteFile(argv[2], file)) {
            std::fprintf(stderr, "%s: cannot write %s\n", kProgram, argv[2]);
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s: %s\n", kProgram, argv[1], e.what());
        return 1;
    }
    return 0;
}
