// mkpattern: builds a pattern file (an unsigned signature container) from
// signature files, e.g.
//   mkpattern --version 1 --output 'sgt$pkg.001' eicar.ndb testfile.hdb
#include <CLI/CLI.hpp>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cud.h"

int main(int argc, char** argv) {
  CLI::App app{"Build a pattern file from signature files (.ndb, .hdb, .hsb, .ldb)"};
  int version = 0;
  std::string output;
  std::vector<std::string> inputs;
  app.add_option("-V,--version", version, "pattern version (the file's suffix)")->required()->check(CLI::Range(0, 999));
  app.add_option("-o,--output", output, "pattern file to write")->required();
  app.add_option("files", inputs, "signature files")->required()->check(CLI::ExistingFile);
  CLI11_PARSE(app, argc, argv);

  std::vector<mkpattern::SignatureFile> files;
  for (const auto& in : inputs) {
    std::ifstream f(in, std::ios::binary);
    std::ostringstream body;
    body << f.rdbuf();
    std::string name = in.substr(in.find_last_of('/') + 1);
    files.push_back({name, body.str()});
  }
  std::string cud, why;
  if (!mkpattern::BuildCud(version, files, std::time(nullptr), &cud, &why)) {
    std::cerr << "mkpattern: " << why << "\n";
    return 1;
  }
  std::string tmp = output + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(cud.data(), static_cast<std::streamsize>(cud.size()));
    if (!out.flush()) {
      std::cerr << "mkpattern: cannot write " << tmp << "\n";
      return 1;
    }
  }
  // Appear whole under the final name: a watcher may load it at once.
  if (std::rename(tmp.c_str(), output.c_str()) != 0) {
    std::perror("mkpattern: rename");
    return 1;
  }
  return 0;
}
