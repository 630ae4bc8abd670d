// pxc: the command line over the pixcrate jobs.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "cli/output_text.h"
#include "cli/pxc_commands.h"
#include "cli/terminal.h"
#include "platform/platform.h"

namespace {

using namespace pixcrate;
using namespace pixcrate::cli;

// Each table is keyed in lower case: keysOf feeds the keys to the IsMember checks, which accept
// them in any case, and runCommand looks up the typed text through lowered().
const std::map<std::string, ShapeMode> kShapes = {
    {"square", ShapeMode::Square},          {"near-square", ShapeMode::NearSquare},
    {"fixed-width", ShapeMode::FixedWidth}, {"fixed-height", ShapeMode::FixedHeight},
    {"fixed-size", ShapeMode::FixedSize},
};

// Same scheme as kShapes: "auto" or "standard", in any case.
const std::map<std::string, PngCompression> kCompressions = {
    {"auto", PngCompression::Auto},
    {"standard", PngCompression::Standard},
};

// The levels as the desktop's list shows them: "1".."8" for 2^0..2^7 rows
// per step, "max" for a whole png.
const std::map<std::string, int> kMemoryLevels = {
    {"1", 0}, {"2", 1}, {"3", 2},
    {"4", 3}, {"5", 4}, {"6", 5},
    {"7", 6}, {"8", 7}, {"max", kMemoryLevelMax},
};

// Every command binds its own -q to the one shared CommonArgs.quiet, so whichever command is
// parsed sets it.
void addQuiet(CLI::App* command, CommonArgs& common) {
  command->add_flag("-q,--quiet", common.quiet, "No progress bar and no warnings");
}

// The sources exclude one another, so CLI11 rejects giving two. Only addPackCommand passes
// withPrompt as true; the read commands get no --ask-password.
void addPasswordSources(CLI::App* command, PasswordArgs& password, bool withPrompt) {
  CLI::Option* file = command->add_option(
      "--password-file", password.file,
      "Password: first line of a text file, UTF-16LE (with or without a byte order "
      "mark; told by the mark or a zero byte) or else UTF-8 (a byte order mark is "
      "skipped)");
  CLI::Option* fromStdin = command->add_flag("--password-stdin", password.fromStdin,
                                             "Password: first line of standard input, UTF-8");
  file->excludes(fromStdin);
  if (withPrompt) {
    CLI::Option* ask = command->add_flag("--ask-password", password.ask,
                                         "Password: typed at a prompt without echo");
    ask->excludes(file)->excludes(fromStdin);
  }
}

// "N" or "P%": an empty text when it is one (and the count or percentage
// stored where asked), else why not, as CLI11 checks want it.
std::string parseRecovery(const std::string& value, int* count, int* percent) {
  // For "10%", digits becomes "10" and isPercent holds, so count gets 0 and percent gets 10. For
  // "3", count gets 3 and percent gets 0.
  std::string digits = value;
  const bool isPercent = !digits.empty() && digits.back() == '%';
  if (isPercent) digits.pop_back();
  // At most four digits keeps stoi well inside int, so 9999 is the largest count accepted.
  if (digits.empty() || digits.size() > 4 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return "--recovery takes a count or a percentage such as 3 or 10%";
  }
  const int number = std::stoi(digits);
  // Only percentages are capped; a plain count of up to 9999 passes.
  if (isPercent && number > 1000) return "--recovery takes at most 1000%";
  // Null outputs let the CLI11 check validate without storing anything; runCommand passes both
  // fields of the options.
  if (count) *count = isPercent ? 0 : number;
  if (percent) *percent = isPercent ? number : 0;
  return {};
}

// The checks accept any case; the tables are keyed in lower case.
std::string lowered(std::string text) {
  // Only ASCII letters change; any other byte, UTF-8 included, is left as it is.
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

template <typename Value>
std::vector<std::string> keysOf(const std::map<std::string, Value>& map) {
  std::vector<std::string> keys;
  // std::map iterates in key order, so the keys come out sorted.
  for (const auto& [key, value] : map) keys.push_back(key);
  return keys;
}

// The text stays as typed until runCommand maps it through kMemoryLevels; for example the default
// "5" becomes 4, and "max" becomes kMemoryLevelMax.
void addMemoryLevel(CLI::App* command, std::string& level) {
  command
      ->add_option("--memory-level", level,
                   "Rows per step: 1..8 for 2^0..2^7 rows, max for a whole png (default 5)")
      ->check(CLI::IsMember(keysOf(kMemoryLevels), CLI::ignore_case))
      ->option_text("1..8|max");
}

// Every option of every command is declared here; only these are options.
// Windows accepts "/" in paths, so "/x" is never taken for an option there.
struct CommandLine {
  // addCommands binds CLI11 options to references into these fields, so the object has to stay in
  // place from then until runCommand has used the values.
  CLI::App app{"Stores files and folders in the pixels of png images and restores them.", "pxc"};
  CommonArgs common;
  PackArgs pack;
  // Pack values that CLI11 fills as plain text or numbers; runCommand converts them into
  // pack.options only after a successful parse.
  std::string shape = "square";
  int bits = 16;
  bool noAlpha = false;
  std::string pngName;
  std::string packMemoryLevel = "5";
  std::string compression = "auto";
  std::string recovery;
  bool noChecks = false;
  int threads = 0;
  // One argument set per read command, each with its own memory-level text defaulting to "5",
  // which is level 4.
  UnpackArgs unpack, list, verify;
  std::string unpackMemoryLevel = "5", listMemoryLevel = "5", verifyMemoryLevel = "5";
  AnalyzeArgs analyze;
  ExportArgs exportCxp;
  RepairArgs repair;
  // Set by addCommands; runCommand tests each one to find the command that was parsed.
  CLI::App* repairCommand = nullptr;
  CLI::App* packCommand = nullptr;
  CLI::App* unpackCommand = nullptr;
  CLI::App* listCommand = nullptr;
  CLI::App* verifyCommand = nullptr;
  CLI::App* analyzeCommand = nullptr;
  CLI::App* exportCommand = nullptr;
  CLI::App* helpCommand = nullptr;
  // Kept so that runCommand can tell --name given empty from --name left out, which pngName alone
  // cannot show.
  CLI::Option* nameOption = nullptr;
  std::string helpTopic;
};

void addPackCommand(CommandLine& c) {
  CLI::App* command = c.app.add_subcommand("pack", "Pack files and folders into package pngs");
  c.packCommand = command;
  command->add_option("path", c.pack.paths, "Files and folders to pack")->required();
  command->add_option("-o,--output", c.pack.outputParent,
                      "Folder that receives the package folder (default: the folder of "
                      "the first path)");
  command->add_option("--shape", c.shape, "How the png dimensions are chosen (default square)")
      ->check(CLI::IsMember(keysOf(kShapes), CLI::ignore_case))
      ->option_text("square|near-square|fixed-width|fixed-height|fixed-size");
  // Width and height are only range-checked here, whatever the shape.
  command->add_option("--width", c.pack.options.width, "Png width for the fixed shapes")
      ->check(CLI::Range(1, kMaxDimension));
  command->add_option("--height", c.pack.options.height, "Png height for the fixed shapes")
      ->check(CLI::Range(1, kMaxDimension));
  command->add_option("--bits", c.bits, "Bits per channel")->check(CLI::IsMember({8, 16}));
  command->add_flag("--no-alpha", c.noAlpha, "RGB pngs instead of RGBA");
  command->add_flag("--full", c.pack.options.fullEncryption,
                    "Scramble the file contents too, not only names and records");
  command->add_flag("--seal", c.pack.options.seal,
                    "Seal the package: encrypt and authenticate the files with the password "
                    "(needs a password option); only the password opens it");
  c.nameOption =
      command->add_option("--name", c.pngName, "Base name of the pngs (default: the package id)");
  // TakeAll keeps every --exclude given, not just the last one.
  command
      ->add_option("--exclude", c.pack.excludes,
                   "Leave out what matches PATTERN, and everything below a folder that does: "
                   "a pattern without \"/\" is matched against each name, one with \"/\" "
                   "against the path from the packed item's own name (as pxc list shows it); * "
                   "and ? match within a name, [...] one of a set; a trailing \"/\" matches "
                   "folders only (may be given more than once)")
      ->option_text("PATTERN")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  command
      ->add_option("--compression", c.compression,
                   "auto: unfiltered rows deflated on every core, noise stored (default); "
                   "standard: the png library's defaults, byte for byte")
      ->check(CLI::IsMember(keysOf(kCompressions), CLI::ignore_case))
      ->option_text("auto|standard");
  command
      ->add_option("--threads", c.threads,
                   "Threads for the auto compression (default 0: every core); the pngs are "
                   "the same whatever the number")
      ->check(CLI::Range(0, 64));
  // The check only validates; runCommand parses the same text again into recoveryCount and
  // recoveryPercent.
  command
      ->add_option("--recovery", c.recovery,
                   "Recovery pngs written beside the package pngs: a count N, or P% of the "
                   "package pngs rounded up (default 0: none). Any N pngs of a package "
                   "(pieces or recovery pngs) may then be lost or damaged and it still "
                   "restores whole; packages of more than 100 pngs are coded in groups of "
                   "up to 100, and the guarantee holds per group (pack prints it)")
      ->check([](const std::string& value) { return parseRecovery(value, nullptr, nullptr); })
      ->option_text("N|P%");
  command->add_flag("--no-checks", c.noChecks,
                    "Write no checks png: the package exactly as the original format writes it, "
                    "with nothing that finds a changed piece (by default NAME_checks.png beside "
                    "the pngs holds a hash of every piece)");
  addMemoryLevel(command, c.packMemoryLevel);
  // True here, so pack alone offers --ask-password.
  addPasswordSources(command, c.pack.password, true);
  addQuiet(command, c.common);
}

// Shared by unpack, list and verify. Each passes its own UnpackArgs and memory-level text, and
// only unpack asks for withDestination, which adds -d and -o as aliases.
CLI::App* addReadCommand(CommandLine& c, const char* name, const char* description,
                         UnpackArgs& args, std::string& memoryLevel, bool withDestination) {
  CLI::App* command = c.app.add_subcommand(name, description);
  command->add_option("png", args.paths, "Package pngs")->required();
  if (withDestination) {
    command->add_option("-d,--destination,-o,--output", args.destination,
                        "Folder that receives the package folders (default: the folder of "
                        "the last png)");
  }
  addMemoryLevel(command, memoryLevel);
  addPasswordSources(command, args.password, false);
  addQuiet(command, c.common);
  return command;
}

void addCommands(CommandLine& c) {
  // main also catches --version before parsing, wherever it stands among the options.
  c.app.set_version_flag("--version", std::string("pxc ") + PIXCRATE_VERSION);
  // A command has to be given, so runCommand's final kExitUsage is only a fall-through guard.
  c.app.require_subcommand(1);
  c.app.allow_windows_style_options(false);
  addPackCommand(c);
  c.unpackCommand = addReadCommand(c, "unpack", "Restore every complete package among the pngs",
                                   c.unpack, c.unpackMemoryLevel, true);
  c.unpackCommand->add_flag("--keep-damaged", c.unpack.keepDamaged,
                            "Keep the files that lie in damaged or missing pngs (found by the "
                            "checks png) aside as NAME.damaged instead of leaving them out");
  c.unpackCommand
      ->add_option("--include", c.unpack.includes,
                   "Restore only what matches PATTERN, and everything below a folder that "
                   "does, matched as pack --exclude matches (may be given more than once); "
                   "names after \"--\" are restored too, each a path as pxc list shows it")
      ->option_text("PATTERN")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  CLI::Option* noClobber = c.unpackCommand->add_flag(
      "--no-clobber", c.unpack.noClobber,
      "Keep every file that is there already: the stored one is not restored over it");
  CLI::Option* keepNewer = c.unpackCommand->add_flag(
      "--keep-newer", c.unpack.keepNewer,
      "Keep a file that is there already when it was modified after the stored one");
  // Only one of the two policies for existing files may be chosen.
  noClobber->excludes(keepNewer);
  c.listCommand = addReadCommand(c, "list", "List the files and folders of every complete package",
                                 c.list, c.listMemoryLevel, false);
  c.listCommand->add_flag("--json", c.list.json, "The same facts as JSON");
  c.verifyCommand = addReadCommand(
      c, "verify", "Check every complete package to its end, writing nothing", c.verify,
      c.verifyMemoryLevel, false);

  c.analyzeCommand = c.app.add_subcommand("analyze", "Report the packages the pngs belong to");
  c.analyzeCommand->add_option("png", c.analyze.paths, "Pngs to examine")->required();
  c.analyzeCommand->add_flag("--json", c.analyze.json, "The same facts as JSON");
  addQuiet(c.analyzeCommand, c.common);

  c.exportCommand = c.app.add_subcommand(
      "export-cxp", "Write a cxp file for every package that stores a password");
  c.exportCommand->add_option("png", c.exportCxp.paths, "Package pngs")->required();
  c.exportCommand->add_option("-d,--destination", c.exportCxp.folder,
                              "Folder for the cxp files (default: the folder of the first png)");
  addQuiet(c.exportCommand, c.common);

  c.repairCommand = c.app.add_subcommand(
      "repair",
      "Write the missing or damaged pngs of every package with recovery pngs back beside the "
      "others (a damaged png is kept as NAME.damaged)");
  c.repairCommand->add_option("png", c.repair.paths, "Package pngs and their recovery pngs")
      ->required();
  addQuiet(c.repairCommand, c.common);
  c.helpCommand = c.app.add_subcommand("help", "Show the help of pxc, or of one of its commands");
  c.helpCommand->add_option("command", c.helpTopic, "The command whose help to show");
  // Set on every subcommand as well as on the app, so a Windows path such as /x stays a value and
  // is never read as an option.
  for (CLI::App* command : c.app.get_subcommands({})) command->allow_windows_style_options(false);
}

// With no topic, the top-level formatter renders pxc's own help. Otherwise the topic must equal a
// command name exactly, case included, and an unknown topic is a usage error.
int runHelp(CommandLine& c) {
  if (c.helpTopic.empty()) {
    // The help of pxc itself, not of the help command just parsed.
    std::fputs(c.app.get_formatter()->make_help(&c.app, c.app.get_name(), CLI::AppFormatMode::Normal).c_str(),
               stdout);
    return kExitSuccess;
  }
  for (CLI::App* command : c.app.get_subcommands({})) {
    if (command->get_name() == c.helpTopic) {
      std::fputs(command->help(c.app.get_name()).c_str(), stdout);
      return kExitSuccess;
    }
  }
  std::fprintf(stderr, "pxc: error: %s is not a command of pxc (see pxc help)\n",
               quoteName(c.helpTopic).c_str());
  return kExitUsage;
}

int runCommand(CommandLine& c) {
  // help is tested first. Every other branch finishes the conversion its command needs, then hands
  // over to its run function.
  if (*c.helpCommand) return runHelp(c);
  if (*c.packCommand) {
    // count() is above zero even for --name "", so an empty name still counts as given.
    c.pack.nameGiven = c.nameOption->count() > 0;
    c.pack.recovery = c.recovery;
    c.pack.options.sixteenBit = c.bits == 16;
    c.pack.options.alpha = !c.noAlpha;
    c.pack.options.pngName = platform::fromUtf8(c.pngName);
    // at() cannot miss here, because the IsMember checks let through only table keys in some case,
    // and lowered() brings them to the tables' case.
    c.pack.options.shapeMode = kShapes.at(lowered(c.shape));
    c.pack.options.memoryLevel = kMemoryLevels.at(lowered(c.packMemoryLevel));
    c.pack.options.pngEncoding.compression = kCompressions.at(lowered(c.compression));
    c.pack.options.pngEncoding.threads = c.threads;
    c.pack.options.checks = !c.noChecks;
    // Without --recovery, recoveryCount and recoveryPercent keep whatever PackOptions already
    // holds.
    if (!c.recovery.empty()) {
      parseRecovery(c.recovery, &c.pack.options.recoveryCount, &c.pack.options.recoveryPercent);
    }
    return runPack(c.pack, c.common);
  }
  if (*c.unpackCommand) {
    c.unpack.memoryLevel = kMemoryLevels.at(lowered(c.unpackMemoryLevel));
    return runUnpack(c.unpack, c.common);
  }
  if (*c.listCommand) {
    c.list.memoryLevel = kMemoryLevels.at(lowered(c.listMemoryLevel));
    return runList(c.list, c.common);
  }
  if (*c.verifyCommand) {
    c.verify.memoryLevel = kMemoryLevels.at(lowered(c.verifyMemoryLevel));
    return runVerify(c.verify, c.common);
  }
  if (*c.analyzeCommand) return runAnalyze(c.analyze, c.common);
  if (*c.exportCommand) return runExportCxp(c.exportCxp, c.common);
  if (*c.repairCommand) return runRepair(c.repair, c.common);
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  prepareConsole();
  std::vector<std::string> arguments = commandLineArguments(argc, argv);
  CommandLine commandLine;
  addCommands(commandLine);
  // "--" ends the options: what follows are names (unpack's entries).
  const auto end = std::find(arguments.begin(), arguments.end(), std::string("--"));
  // --version wherever it stands among the options, a command's too.
  if (std::find(arguments.begin(), end, std::string("--version")) != end) {
    std::printf("pxc %s\n", PIXCRATE_VERSION);
    return kExitSuccess;
  }
  // For example, "pxc unpack a.png -- docs/x" gives names ["docs/x"] and leaves ["unpack",
  // "a.png"] for CLI11. A name that looks like an option is therefore never parsed as one.
  if (end != arguments.end()) {
    // Only the first argument is compared, so "unpack" must come before any option.
    if (arguments.front() != "unpack") {
      std::fprintf(stderr, "pxc: error: only unpack takes names after \"--\" (see pxc --help)\n");
      return kExitUsage;
    }
    commandLine.unpack.names.assign(end + 1, arguments.end());
    if (commandLine.unpack.names.empty()) {
      std::fprintf(stderr,
                   "pxc: error: \"--\" needs the names of entries after it (see pxc unpack "
                   "--help)\n");
      return kExitUsage;
    }
    arguments.erase(end, arguments.end());
  }
  try {
    // CLI11 takes a vector of arguments last first.
    std::reverse(arguments.begin(), arguments.end());
    commandLine.app.parse(arguments);
  } catch (const CLI::ParseError& e) {
    // A help request arrives as a ParseError carrying the success code; app.exit prints the help
    // and returns that code.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      return commandLine.app.exit(e);
    }
    // Parse messages can echo argument text, so they pass through terminalSafe before printing.
    std::fprintf(stderr, "pxc: error: %s (see pxc --help)\n",
                 terminalSafe(std::string(e.what())).c_str());
    return kExitUsage;
  }
  try {
    return runCommand(commandLine);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pxc: error: %s\n", terminalSafe(std::string(e.what())).c_str());
    return kExitFailure;
  }
}
