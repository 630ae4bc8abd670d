// pxc: the command line over the pixcrate jobs.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/terminal.h"
#include "platform/platform.h"

namespace {

using namespace pixcrate;
using namespace pixcrate::cli;

const std::map<std::string, ShapeMode> kShapes = {
    {"square", ShapeMode::Square},          {"near-square", ShapeMode::NearSquare},
    {"fixed-width", ShapeMode::FixedWidth}, {"fixed-height", ShapeMode::FixedHeight},
    {"fixed-size", ShapeMode::FixedSize},
};

// The levels as the desktop's list shows them: "1".."8" for 2^0..2^7 rows
// per step, "max" for a whole png.
const std::map<std::string, int> kMemoryLevels = {
    {"1", 0}, {"2", 1}, {"3", 2},
    {"4", 3}, {"5", 4}, {"6", 5},
    {"7", 6}, {"8", 7}, {"max", kMemoryLevelMax},
};

void addQuiet(CLI::App* command, CommonArgs& common) {
  command->add_flag("-q,--quiet", common.quiet, "No progress bar and no warnings");
}

void addPasswordSources(CLI::App* command, PasswordArgs& password, bool withPrompt) {
  CLI::Option* file = command->add_option(
      "--password-file", password.file,
      "Password: first line of a UTF-16LE text file (a byte order mark is skipped)");
  CLI::Option* fromStdin = command->add_flag("--password-stdin", password.fromStdin,
                                             "Password: first line of standard input, UTF-8");
  file->excludes(fromStdin);
  if (withPrompt) {
    CLI::Option* ask = command->add_flag("--ask-password", password.ask,
                                         "Password: typed at a prompt without echo");
    ask->excludes(file)->excludes(fromStdin);
  }
}

// The checks accept any case; the tables are keyed in lower case.
std::string lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

template <typename Value>
std::vector<std::string> keysOf(const std::map<std::string, Value>& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  return keys;
}

void addMemoryLevel(CLI::App* command, std::string& level) {
  command
      ->add_option("--memory-level", level,
                   "Rows per step: 1..8 for 2^0..2^7 rows, max for a whole png (default 5)")
      ->check(CLI::IsMember(keysOf(kMemoryLevels), CLI::ignore_case))
      ->option_text("1..8|max");
}

}  // namespace

int main(int argc, char** argv) {
  prepareConsole();
  std::vector<std::string> arguments = commandLineArguments(argc, argv);

  CLI::App app{"Stores files and folders in the pixels of png images and restores them.", "pxc"};
  app.set_version_flag("--version", std::string("pxc ") + PIXCRATE_VERSION);
  app.require_subcommand(1);
  CommonArgs common;

  PackArgs pack;
  CLI::App* packCommand = app.add_subcommand("pack", "Pack files and folders into package pngs");
  packCommand->add_option("path", pack.paths, "Files and folders to pack")->required();
  packCommand->add_option("-o,--output", pack.outputParent,
                          "Folder that receives the package folder (default: the folder of "
                          "the first path)");
  std::string shape = "square";
  packCommand->add_option("--shape", shape, "How the png dimensions are chosen (default square)")
      ->check(CLI::IsMember(keysOf(kShapes), CLI::ignore_case))
      ->option_text("square|near-square|fixed-width|fixed-height|fixed-size");
  packCommand->add_option("--width", pack.options.width, "Png width for the fixed shapes")
      ->check(CLI::Range(1, kMaxDimension));
  packCommand->add_option("--height", pack.options.height, "Png height for the fixed shapes")
      ->check(CLI::Range(1, kMaxDimension));
  int bits = 16;
  packCommand->add_option("--bits", bits, "Bits per channel")->check(CLI::IsMember({8, 16}));
  bool noAlpha = false;
  packCommand->add_flag("--no-alpha", noAlpha, "RGB pngs instead of RGBA");
  packCommand->add_flag("--full", pack.options.fullEncryption,
                        "Scramble the file contents too, not only names and records");
  std::string pngName;
  packCommand->add_option("--name", pngName, "Base name of the pngs (default: the package id)");
  std::string packMemoryLevel = "5";
  addMemoryLevel(packCommand, packMemoryLevel);
  addPasswordSources(packCommand, pack.password, true);
  addQuiet(packCommand, common);

  UnpackArgs unpack;
  CLI::App* unpackCommand =
      app.add_subcommand("unpack", "Restore every complete package among the pngs");
  unpackCommand->add_option("png", unpack.paths, "Package pngs")->required();
  unpackCommand->add_option("-d,--destination", unpack.destination,
                            "Folder that receives the package folders (default: the folder of "
                            "the last png)");
  std::string unpackMemoryLevel = "5";
  addMemoryLevel(unpackCommand, unpackMemoryLevel);
  addPasswordSources(unpackCommand, unpack.password, false);
  addQuiet(unpackCommand, common);

  AnalyzeArgs analyze;
  CLI::App* analyzeCommand =
      app.add_subcommand("analyze", "Report the packages the pngs belong to");
  analyzeCommand->add_option("png", analyze.paths, "Pngs to examine")->required();
  analyzeCommand->add_flag("--json", analyze.json, "The same facts as JSON");
  addQuiet(analyzeCommand, common);

  ExportArgs exportCxp;
  CLI::App* exportCommand =
      app.add_subcommand("export-cxp", "Write a cxp file for every package that stores a password");
  exportCommand->add_option("png", exportCxp.paths, "Package pngs")->required();
  exportCommand->add_option("-d,--destination", exportCxp.folder,
                            "Folder for the cxp files (default: the folder of the first png)");
  addQuiet(exportCommand, common);

  try {
    // CLI11 takes a vector of arguments last first.
    std::reverse(arguments.begin(), arguments.end());
    app.parse(arguments);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    std::fprintf(stderr, "pxc: error: %s (see pxc --help)\n", e.what());
    return kExitUsage;
  }

  try {
    if (*packCommand) {
      pack.options.sixteenBit = bits == 16;
      pack.options.alpha = !noAlpha;
      pack.options.pngName = platform::fromUtf8(pngName);
      pack.options.shapeMode = kShapes.at(lowered(shape));
      pack.options.memoryLevel = kMemoryLevels.at(lowered(packMemoryLevel));
      return runPack(pack, common);
    }
    if (*unpackCommand) {
      unpack.memoryLevel = kMemoryLevels.at(lowered(unpackMemoryLevel));
      return runUnpack(unpack, common);
    }
    if (*analyzeCommand) return runAnalyze(analyze, common);
    if (*exportCommand) return runExportCxp(exportCxp, common);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pxc: error: %s\n", e.what());
    return kExitFailure;
  }
  return kExitUsage;
}
