// qorn_cdbwrite: builds a CDB file from a JSON description.
//   qorn_cdbwrite description.json out.cdb
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>

#include "tools/cdb_writer/cdb_writer.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s description.json out.cdb\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    try {
        cdbw::Bytes file = cdbw::BuildFile(cdbw::FromJson(text.str()));
        if (!cdbw::WriteFile(argv[2], file)) {
            std::fprintf(stderr, "cannot write %s\n", argv[2]);
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[1], e.what());
        return 1;
    }
    return 0;
}
