// Packs and unpacks three kinds of input with the standard and the auto
// png encoding and, in the same run, encodes and decodes the same bytes as
// a plain png of the same dimensions and format with libpng alone (at its
// defaults and at level 0), printing times, sizes, peak memory and the
// ratios against the plain default encode. Every phase is the median of
// three runs.
//
//   pxc_bench [SIZE]    SIZE in bytes, with K, M or G (powers of 1024);
//                       default PXC_BENCH_SIZE or 256M
//
// The kinds: random bytes; ordinary files (the documentation and shared
// libraries this system ships, concatenated); a mixed folder (a third
// random "photos", a third ordinary files, a third small text files).
//
// Each phase runs in a process of its own (this program started again with
// --phase), so its peak resident set is its own and nothing one phase
// allocated inflates the next. Files go to PXC_BENCH_DIR (default: a new
// folder in /tmp), which is removed at the end.
#include <png.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "engine/package/extractor.h"
#include "engine/sealed/unsealing_extractor.h"
#include "engine/package/package_scanner.h"
#include "engine/package/package_writer.h"
#include "engine/sealed/sealing_writer.h"
#include "jobs/encode_job.h"
#include "jobs/pack_job.h"
#include "jobs/read_job.h"
#include "jobs/plan.h"
#include "jobs/restore_job.h"
#include "platform/platform.h"
#include "zlib_block_deflate.h"

namespace fs = std::filesystem;
using namespace pixcrate;

namespace {

constexpr size_t kChunk = size_t{1} << 20;

class QuietHost : public JobHost {
 public:
  std::optional<std::u16string> askPassword(const std::u16string&) override { return password; }
  std::optional<std::u16string> password;
  void showMessage(const JobMessage& message) override {
    std::fprintf(stderr, "pxc_bench: %s\n", platform::toUtf8(message.text).c_str());
    failed = true;
  }
  bool failed = false;
};

uint64_t parseSize(const std::string& text) {
  char* end = nullptr;
  uint64_t value = std::strtoull(text.c_str(), &end, 10);
  switch (end && *end ? *end : ' ') {
    case 'G':
    case 'g': value <<= 30; break;
    case 'M':
    case 'm': value <<= 20; break;
    case 'K':
    case 'k': value <<= 10; break;
    default: break;
  }
  return value;
}

// --- inputs -------------------------------------------------------------------

void writeRandom(const fs::path& path, uint64_t size, uint64_t seed) {
  std::vector<uint8_t> chunk(kChunk);
  FILE* out = std::fopen(path.c_str(), "wb");
  uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  for (uint64_t done = 0; done < size;) {
    for (size_t i = 0; i < chunk.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(&chunk[i], &x, 8);
    }
    const size_t take = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - done));
    std::fwrite(chunk.data(), 1, take, out);
    done += take;
  }
  std::fclose(out);
}

// Regular files under `roots` in name order (links left out), with `accept`
// choosing by size and name.
template <typename Accept>
std::vector<fs::path> systemFiles(const std::vector<const char*>& roots, Accept accept) {
  std::vector<fs::path> files;
  for (const char* root : roots) {
    std::error_code error;
    std::vector<fs::path> found;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied,
                                             error),
         end;
         it != end; it.increment(error)) {
      if (error) break;
      if (it->is_symlink() || !it->is_regular_file()) continue;
      if (accept(it->path(), it->file_size())) found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
  }
  return files;
}

// Appends whole files from `files` (again from the first when they run
// out) until `size` bytes are written; the last one is cut.
void concatenate(const std::vector<fs::path>& files, const fs::path& path, uint64_t size) {
  FILE* out = std::fopen(path.c_str(), "wb");
  std::vector<char> buffer(kChunk);
  uint64_t done = 0;
  for (size_t i = 0; done < size && !files.empty(); i = (i + 1) % files.size()) {
    FILE* in = std::fopen(files[i].c_str(), "rb");
    if (!in) continue;
    size_t got = 0;
    while (done < size && (got = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(got, size - done));
      std::fwrite(buffer.data(), 1, take, out);
      done += take;
    }
    std::fclose(in);
  }
  std::fclose(out);
}

std::vector<fs::path> ordinaryFiles() {
  return systemFiles({"/usr/share/doc", "/usr/lib/x86_64-linux-gnu", "/usr/lib", "/usr/share"},
                     [](const fs::path&, uintmax_t size) { return size > 0; });
}

// Small text files: plain text the system ships, up to 16 KiB each.
std::vector<fs::path> smallTextFiles() {
  return systemFiles({"/usr/share/doc", "/usr/share/common-licenses", "/usr/share/perl5"},
                     [](const fs::path& path, uintmax_t size) {
                       const std::string ext = path.extension().string();
                       return size > 0 && size <= 16384 && ext != ".gz" && ext != ".xz" &&
                              ext != ".bz2" && ext != ".png" && ext != ".jpg";
                     });
}

// The mixed folder: a third in random "photos" of 2 to 6 MiB, a third in
// ordinary files of up to 4 MiB (cut from the ordinary input), a third in
// copies of small text files; and the same bytes concatenated for libpng.
void makeMixed(const fs::path& folder, const fs::path& ordinary, const fs::path& plain,
               uint64_t size) {
  fs::create_directories(folder / "photos");
  fs::create_directories(folder / "files");
  fs::create_directories(folder / "text");
  const uint64_t third = size / 3;
  uint64_t seed = 1;
  for (uint64_t done = 0; done < third; ++seed) {
    const uint64_t length = std::min<uint64_t>(third - done, (2 + seed % 5) << 20);
    writeRandom(folder / "photos" / ("IMG_" + std::to_string(1000 + seed) + ".jpg"), length, seed);
    done += length;
  }
  {
    std::ifstream in(ordinary, std::ios::binary);
    std::vector<char> buffer(4 << 20);
    int index = 0;
    for (uint64_t done = 0; done < third; ++index) {
      const uint64_t length = std::min<uint64_t>(third - done, (1 + index % 4) << 20);
      in.read(buffer.data(), static_cast<std::streamsize>(length));
      std::ofstream out(folder / "files" / ("part" + std::to_string(index) + ".bin"),
                        std::ios::binary);
      out.write(buffer.data(), in.gcount());
      done += static_cast<uint64_t>(in.gcount());
      if (in.gcount() == 0) break;
    }
  }
  const std::vector<fs::path> texts = smallTextFiles();
  const uint64_t textBytes = size - 2 * third;
  uint64_t done = 0;
  for (size_t i = 0; done < textBytes && !texts.empty(); ++i) {
    const fs::path& from = texts[i % texts.size()];
    const uint64_t length = std::min<uint64_t>(fs::file_size(from), textBytes - done);
    std::ifstream in(from, std::ios::binary);
    std::vector<char> buffer(static_cast<size_t>(length));
    in.read(buffer.data(), static_cast<std::streamsize>(length));
    const fs::path sub = folder / "text" / std::to_string(i / 1000);
    fs::create_directories(sub);
    std::ofstream out(sub / (std::to_string(i) + "_" + from.filename().string()),
                      std::ios::binary);
    out.write(buffer.data(), static_cast<std::streamsize>(length));
    done += length;
  }
  // The same bytes in one file, folder by folder in name order.
  std::vector<fs::path> all;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    if (item.is_regular_file()) all.push_back(item.path());
  }
  std::sort(all.begin(), all.end());
  concatenate(all, plain, size);
}

bool sameFiles(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  // Made once: two fresh zeroed MiB for each of the mixed input's
  // thousands of small files kept the check running for many minutes.
  static std::vector<char> ba(kChunk), bb(kChunk);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() ||
        std::memcmp(ba.data(), bb.data(), static_cast<size_t>(fa.gcount())) != 0) {
      return false;
    }
  }
  return fa.eof() && fb.eof();
}

// Every file under `a` is under `b` with the same bytes, and nothing more.
bool sameTree(const fs::path& a, const fs::path& b) {
  size_t count = 0;
  for (const auto& item : fs::recursive_directory_iterator(a)) {
    if (!item.is_regular_file()) continue;
    ++count;
    if (!sameFiles(item.path(), b / item.path().lexically_relative(a))) return false;
  }
  size_t other = 0;
  for (const auto& item : fs::recursive_directory_iterator(b)) other += item.is_regular_file();
  return count == other;
}

uint64_t folderBytes(const fs::path& folder) {
  uint64_t total = 0;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    if (item.is_regular_file()) total += item.file_size();
  }
  return total;
}

// --- phases, each run in its own process ------------------------------------

// The password of the sealed phases.
const std::u16string kSealPassword = u"bench password";

// PXC_BENCH_SEAL_WORKERS=n: the threads that seal and open runs (default:
// one per core but one), to compare their numbers.
int sealWorkers() {
  const char* text = std::getenv("PXC_BENCH_SEAL_WORKERS");
  return text ? std::atoi(text) : 0;
}

int phasePack(const fs::path& input, const fs::path& out, const std::string& compression,
              int threads, bool sealed = false) {
  Keystreams keys;
  SealingWriter writer(keys, platform::systemClock());
  QuietHost host;
  PackOptions options;  // the desktop program's defaults but the encoding
  options.outputParent = out.u16string();
  options.pngEncoding.compression =
      compression == "auto" ? PngCompression::Auto : PngCompression::Standard;
  options.pngEncoding.threads = threads;
  if (sealed) {
    options.seal = true;
    options.password = kSealPassword;
    options.sealParams.workers = sealWorkers();
  }
  PackagePlan plan;
  if (planPackage({input.u16string()}, options, writer, host, plan) != PlanResult::Planned)
    return 1;
  const EncodeOutcome outcome =
      runEncodeJob(writer,
                   planEncodeSteps(options.memoryLevel, plan.outputHeight, writer.pieceCount(),
                                   writer.lastHeight()),
                   host);
  if (!outcome.completed || host.failed) return 1;
  std::ofstream list(out / "pngs.txt");
  for (const std::u16string& png : outcome.pieces) list << platform::toUtf8(png) << "\n";
  return 0;
}

int phaseUnpack(const fs::path& listFile, const fs::path& destination) {
  std::vector<std::u16string> pngs;
  std::ifstream list(listFile);
  for (std::string line; std::getline(list, line);) pngs.push_back(platform::fromUtf8(line));
  Keystreams keys;
  PackageScanner scanner(keys);
  UnsealingExtractor extractor(scanner, keys);
  extractor.setSealWorkers(sealWorkers());
  QuietHost host;
  host.password = kSealPassword;
  scanner.scanDroppedPngs(pngs);
  scanner.groupPieces(destination.u16string() + u"/");
  const RestoreOutcome outcome = runRestoreJob(scanner, extractor, 4, host);
  return outcome.restored == 1 && !host.failed ? 0 : 1;
}

// Recovery: a pack through the pack job, as pxc packs, in ten pngs of
// fixed size (`recovery` recovery pngs beside them), and a restore through
// the read job without the pngs whose numbers are listed in `drop`.
int phaseRecoveryPack(const fs::path& input, const fs::path& out, uint64_t size, int recovery) {
  QuietHost host;
  PackOptions options;
  options.outputParent = out.u16string();
  options.pngEncoding.compression = PngCompression::Auto;
  options.shapeMode = ShapeMode::FixedSize;
  options.width = 2048;
  // Ten pngs: a tenth of the input (and a little for the records) per png.
  options.height = static_cast<int>((size / 10 + 65536) / (2048 * 8) + 1);
  options.recoveryCount = recovery;
  PackJob job(platform::systemClock());
  const PackOutcome outcome = job.run({input.u16string()}, options, host);
  if (!outcome.encode.completed || host.failed) return 1;
  if (recovery > 0 && !outcome.recovery.written) return 1;
  std::ofstream list(out / "pngs.txt");
  for (const std::u16string& png : outcome.encode.pieces) list << platform::toUtf8(png) << "\n";
  for (const std::u16string& png : outcome.recovery.pngs) list << platform::toUtf8(png) << "\n";
  return outcome.encode.pieces.size() == 10 ? 0 : 1;
}

int phaseRecoveryUnpack(const fs::path& listFile, const fs::path& destination, int drop) {
  std::vector<std::u16string> pngs;
  std::ifstream list(listFile);
  int number = 0;
  for (std::string line; std::getline(list, line);) {
    if (++number != drop) pngs.push_back(platform::fromUtf8(line));
  }
  class Host : public QuietHost {
   public:
    void showMessage(const JobMessage& message) override {
      if (message.code != MessageCode::PngRebuilt) QuietHost::showMessage(message);
    }
  } host;
  ReadJob job;
  job.scan(pngs, destination.u16string());
  const RestoreOutcome outcome = job.restore(4, host);
  return outcome.restored == 1 && !host.failed ? 0 : 1;
}

// Checks: a pack through the pack job, as pxc packs (the desktop's shape,
// auto compression), with or without its checks png; and a restore through
// the read job of the package's pngs, with or without the checks png.
int phaseChecksPack(const fs::path& input, const fs::path& out, bool checks) {
  QuietHost host;
  PackOptions options;
  options.outputParent = out.u16string();
  options.pngEncoding.compression = PngCompression::Auto;
  options.checks = checks;
  PackJob job(platform::systemClock());
  const PackOutcome outcome = job.run({input.u16string()}, options, host);
  if (!outcome.encode.completed || host.failed || outcome.checks.written != checks) return 1;
  std::ofstream list(out / "pngs.txt");
  for (const std::u16string& png : outcome.encode.pieces) list << platform::toUtf8(png) << "\n";
  if (checks) std::ofstream(out / "checks.txt") << platform::toUtf8(outcome.checks.path) << "\n";
  return 0;
}

int phaseChecksUnpack(const fs::path& packed, const fs::path& destination, bool checks) {
  std::vector<std::u16string> pngs;
  std::ifstream list(packed / "pngs.txt");
  for (std::string line; std::getline(list, line);) pngs.push_back(platform::fromUtf8(line));
  if (checks) {
    std::ifstream checksList(packed / "checks.txt");
    std::string line;
    if (!std::getline(checksList, line)) return 1;
    pngs.push_back(platform::fromUtf8(line));
  }
  QuietHost host;
  ReadJob job;
  job.scan(pngs, destination.u16string());
  const RestoreOutcome outcome = job.restore(4, host);
  if (outcome.restored != 1 || host.failed || outcome.results.size() != 1) return 1;
  return outcome.results[0].checked == checks ? 0 : 1;
}

// The plain encoder reads the same rows the writer would (16 per step) and
// writes them with libpng's own stdio output, at its defaults or at the
// given deflate level.
int phaseEncode(const fs::path& input, const fs::path& png, uint32_t width, uint32_t height,
                int level) {
  FILE* in = std::fopen(input.c_str(), "rb");
  FILE* out = std::fopen(png.c_str(), "wb");
  if (!in || !out) return 1;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  if (setjmp(png_jmpbuf(p))) return 1;
  png_init_io(p, out);
  // -2: no row filter at the default level, the best zlib does without
  // filters (a reference for sizes). -3: no row filter at level 0, the
  // bytes as stored blocks: the least any png writer can do with noise.
  if (level <= -2) png_set_filter(p, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  if (level == -3) png_set_compression_level(p, 0);
  if (level >= 0) png_set_compression_level(p, level);
  png_set_IHDR(p, info, width, height, 16, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(p, info);
  const size_t rowBytes = size_t{width} * 8;
  constexpr uint32_t kRows = 16;
  std::vector<uint8_t> rows(rowBytes * kRows);
  for (uint32_t y = 0; y < height; y += kRows) {
    const uint32_t count = std::min(kRows, height - y);
    std::memset(rows.data(), 0, rows.size());
    const size_t got = std::fread(rows.data(), 1, rowBytes * count, in);
    (void)got;  // past the end the rows stay zero, as a package's tail does
    for (uint32_t k = 0; k < count; ++k) png_write_row(p, rows.data() + k * rowBytes);
  }
  png_write_end(p, nullptr);
  png_destroy_write_struct(&p, &info);
  std::fclose(in);
  return std::fclose(out) == 0 ? 0 : 1;
}

// The stream auto wrote before ISA-L: the same rows (16 a step, a filter
// byte 0 before each) through zlib level 1 in 256 KiB blocks, on every core;
// only its size is of use.
int phaseZlibBlocks(const fs::path& input, const fs::path& output, uint32_t width,
                    uint32_t height) {
  FILE* in = std::fopen(input.c_str(), "rb");
  FILE* out = std::fopen(output.c_str(), "wb");
  if (!in || !out) return 1;
  bool ok = true;
  pixcrate::bench::ZlibBlockDeflater deflater([&](const uint8_t* data, size_t length) {
    ok = ok && std::fwrite(data, 1, length, out) == length;
    return ok;
  });
  const size_t rowBytes = size_t{width} * 8;
  constexpr uint32_t kRows = 16;
  std::vector<uint8_t> rows(rowBytes * kRows);
  static const uint8_t kNoFilter = 0;
  for (uint32_t y = 0; ok && y < height; y += kRows) {
    const uint32_t count = std::min(kRows, height - y);
    std::memset(rows.data(), 0, rows.size());
    const size_t got = std::fread(rows.data(), 1, rowBytes * count, in);
    (void)got;  // past the end the rows stay zero, as a package's tail does
    for (uint32_t k = 0; ok && k < count; ++k) {
      ok = deflater.write(&kNoFilter, 1) && deflater.write(rows.data() + k * rowBytes, rowBytes);
    }
  }
  ok = ok && deflater.finish();
  std::fclose(in);
  return std::fclose(out) == 0 && ok ? 0 : 1;
}

int phaseDecode(const fs::path& png, const fs::path& output, uint64_t size) {
  FILE* in = std::fopen(png.c_str(), "rb");
  FILE* out = std::fopen(output.c_str(), "wb");
  if (!in || !out) return 1;
  png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  if (setjmp(png_jmpbuf(p))) return 1;
  png_init_io(p, in);
  png_read_info(p, info);
  const uint32_t height = png_get_image_height(p, info);
  const size_t rowBytes = png_get_rowbytes(p, info);
  constexpr uint32_t kRows = 16;
  std::vector<uint8_t> rows(rowBytes * kRows);
  uint64_t left = size;
  for (uint32_t y = 0; y < height; y += kRows) {
    const uint32_t count = std::min(kRows, height - y);
    for (uint32_t k = 0; k < count; ++k) png_read_row(p, rows.data() + k * rowBytes, nullptr);
    const uint64_t take = std::min<uint64_t>(left, rowBytes * count);
    std::fwrite(rows.data(), 1, static_cast<size_t>(take), out);
    left -= take;
  }
  png_destroy_read_struct(&p, &info, nullptr);
  std::fclose(in);
  return std::fclose(out) == 0 ? 0 : 1;
}

// --- the driver ---------------------------------------------------------------

struct Measured {
  double seconds = 0;     // on the wall clock
  double cpuSeconds = 0;  // user + system: steadier on a shared machine
  double peakMiB = 0;
  bool ok = false;
};

Measured runPhase(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  static std::string self = fs::read_symlink("/proc/self/exe").string();
  argv.push_back(self.data());
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  Measured m;
  // What earlier phases wrote goes to the disk first: the kernel would
  // otherwise write it back during a later phase, on the cores it times.
  sync();
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return m;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  m.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return m;
}

// Three runs, `before` ahead of each (to clear the previous run's output);
// the run of the median wall time, all of them needed to succeed.
template <typename Before>
Measured median3(const std::vector<std::string>& args, Before before) {
  std::vector<Measured> runs;
  bool ok = true;
  for (int i = 0; i < 3; ++i) {
    before(i);
    runs.push_back(runPhase(args));
    ok = ok && runs.back().ok;
  }
  std::sort(runs.begin(), runs.end(),
            [](const Measured& a, const Measured& b) { return a.seconds < b.seconds; });
  Measured m = runs[1];
  m.ok = ok;
  return m;
}

bool pngDimensions(const fs::path& png, uint32_t& width, uint32_t& height) {
  std::ifstream in(png, std::ios::binary);
  uint8_t head[24];
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return false;
  width = (uint32_t{head[16]} << 24) | (head[17] << 16) | (head[18] << 8) | head[19];
  height = (uint32_t{head[20]} << 24) | (head[21] << 16) | (head[22] << 8) | head[23];
  return true;
}

std::string loadText() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct Row {
  std::string phase;
  Measured m;
  uint64_t outputBytes = 0;  // 0 where the phase writes no png
};

void printRow(const std::string& kind, const Row& row, uint64_t size, double baseSeconds) {
  // The speed against the plain default encode, for the phases that encode.
  const bool encodes = row.phase.rfind("pxc pack", 0) == 0 ||
                       row.phase.find("encode") != std::string::npos;
  const std::string speed = encodes ? std::to_string(baseSeconds / row.m.seconds).substr(0, 5) : "";
  std::printf("| %-8s | %-26s | %7.2f | %7.1f | %7.2f | %6s | %6s | %6.1f |%s\n",
              kind.c_str(), row.phase.c_str(), row.m.seconds,
              static_cast<double>(size) / 1e6 / row.m.seconds, row.m.cpuSeconds,
              speed.c_str(),
              row.outputBytes
                  ? std::to_string(static_cast<double>(row.outputBytes) / static_cast<double>(size))
                        .substr(0, 5)
                        .c_str()
                  : "",
              row.m.peakMiB, row.m.ok ? "" : "  FAILED");
  std::fflush(stdout);
}

// pxc_bench --recovery [SIZE]: the cost of recovery pngs on the ordinary
// files input (one file, so that it fills exactly ten pngs), packed with
// the auto encoding. Each pair of phases
// runs alternately, five times, so that a load that changes during the run
// weighs on both alike; the medians and their ratio are printed.
int recoveryMain(const char* sizeText) {
  const uint64_t size = parseSize(sizeText ? sizeText : "256M");
  const char* dirText = std::getenv("PXC_BENCH_DIR");
  const fs::path work = dirText ? fs::path(dirText)
                                : fs::temp_directory_path() /
                                      ("pxc-bench-recovery-" + std::to_string(getpid()));
  fs::create_directories(work);
  std::printf("pxc_bench --recovery: %" PRIu64 " bytes of ordinary files, ten pngs, auto; "
              "alternating runs, median of 5; %u cores; load %s\n\n",
              size, std::thread::hardware_concurrency(), loadText().c_str());
  if (!runPhase({"--phase", "inputs", work.string(), std::to_string(size)}).ok) return 1;
  const fs::path input = work / "ordinary.bin";
  const fs::path plain = work / "packed-plain", withRecovery = work / "packed-recovery";
  const fs::path restored = work / "restored";
  bool ok = true;

  auto medianOf = [](std::vector<Measured> runs) {
    std::sort(runs.begin(), runs.end(),
              [](const Measured& a, const Measured& b) { return a.seconds < b.seconds; });
    return runs[runs.size() / 2];
  };
  auto alternate = [&](const std::vector<std::string>& a, const std::vector<std::string>& b,
                       const std::function<void()>& beforeA, const std::function<void()>& beforeB) {
    std::vector<Measured> first, second;
    for (int i = 0; i < 5; ++i) {
      beforeA();
      first.push_back(runPhase(a));
      ok = ok && first.back().ok;
      beforeB();
      second.push_back(runPhase(b));
      ok = ok && second.back().ok;
    }
    return std::make_pair(medianOf(first), medianOf(second));
  };
  const auto sizeArg = std::to_string(size);
  const auto packs = alternate(
      {"--phase", "recovery-pack", input.string(), plain.string(), sizeArg, "0"},
      {"--phase", "recovery-pack", input.string(), withRecovery.string(), sizeArg, "1"},
      [&] {
        fs::remove_all(plain);
        fs::create_directories(plain);
      },
      [&] {
        fs::remove_all(withRecovery);
        fs::create_directories(withRecovery);
      });
  const auto unpacks = alternate(
      {"--phase", "recovery-unpack", (plain / "pngs.txt").string(), restored.string(), "0"},
      {"--phase", "recovery-unpack", (withRecovery / "pngs.txt").string(), restored.string(), "4"},
      [&] { fs::remove_all(restored); }, [&] { fs::remove_all(restored); });
  std::printf("| phase                                   |  wall s |   cpu s | peak MiB |\n");
  std::printf("|---|---:|---:|---:|\n");
  auto row = [](const char* label, const Measured& m) {
    std::printf("| %-39s | %7.2f | %7.2f | %8.1f |%s\n", label, m.seconds, m.cpuSeconds,
                m.peakMiB, m.ok ? "" : "  FAILED");
  };
  row("pxc pack auto, 10 pngs", packs.first);
  row("pxc pack auto, 10 pngs + 1 recovery png", packs.second);
  row("pxc unpack, 10 pngs", unpacks.first);
  row("pxc unpack, 9 of 10 pngs + 1 recovery", unpacks.second);
  std::printf("\nrecovery pack ratio: %.2f\nrebuilding unpack ratio: %.2f\n"
              "recovery pack cpu ratio: %.2f\nrebuilding unpack cpu ratio: %.2f\nload after: %s\n",
              packs.second.seconds / packs.first.seconds,
              unpacks.second.seconds / unpacks.first.seconds,
              packs.second.cpuSeconds / packs.first.cpuSeconds,
              unpacks.second.cpuSeconds / unpacks.first.cpuSeconds, loadText().c_str());
  if (!dirText) fs::remove_all(work);
  return ok ? 0 : 1;
}

// pxc_bench --sealed [SIZE]: ordinary and sealed packages of the same input
// with the auto compression, pack and unpack, run in turn (plain, sealed,
// sealed, plain, plain, sealed) so that a changing load hits both alike;
// medians of 3.
int sealedComparison(int argc, char** argv) {
  const uint64_t size = parseSize(argc >= 3 ? argv[2] : "256M");
  const fs::path work = fs::temp_directory_path() / ("pxc-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  if (!runPhase({"--phase", "inputs", work.string(), std::to_string(size)}).ok) return 1;
  std::printf("pxc_bench --sealed: %" PRIu64 " bytes per input, auto compression, median of 3, "
              "plain and sealed runs alternating, either first in turn\n\n",
              size);
  std::printf("| input | phase | plain wall s | sealed wall s | sealed / plain | plain cpu s | "
              "sealed cpu s | sealed peak MiB |\n|---|---|---:|---:|---:|---:|---:|---:|\n");
  bool ok = true;
  for (const std::string kind : {"random", "ordinary", "mixed"}) {
    const fs::path input = kind == "mixed" ? work / "mixed" : work / (kind + ".bin");
    std::fprintf(stderr, "%s: load %s\n", kind.c_str(), loadText().c_str());
    const fs::path packed[2] = {work / "packed-plain", work / "packed-sealed"};
    std::vector<Measured> pack[2], unpack[2];
    for (int run = 0; run < 3; ++run) {
      // Which kind goes first alternates: the first phase after a batch of
      // writes was measured slower, whichever kind it was.
      for (int turn = 0; turn < 2; ++turn) {
        const int sealed = (turn + run) % 2;
        fs::remove_all(packed[sealed]);
        fs::create_directories(packed[sealed]);
        pack[sealed].push_back(runPhase({"--phase", sealed ? "pack-sealed" : "pack",
                                         input.string(), packed[sealed].string(), "auto", "0"}));
      }
      for (int turn = 0; turn < 2; ++turn) {
        const int sealed = (turn + run) % 2;
        const fs::path restored = work / "restored";
        fs::remove_all(restored);
        unpack[sealed].push_back(
            runPhase({"--phase", "unpack", (packed[sealed] / "pngs.txt").string(),
                      restored.string()}));
        bool same = false;
        for (const auto& item : fs::directory_iterator(restored)) {
          same = fs::is_directory(input) ? sameTree(input, item.path() / input.filename())
                                         : sameFiles(input, item.path() / input.filename());
        }
        ok = ok && same && unpack[sealed].back().ok && pack[sealed].back().ok;
        fs::remove_all(restored);
      }
    }
    auto median = [](std::vector<Measured> runs) {
      std::sort(runs.begin(), runs.end(),
                [](const Measured& a, const Measured& b) { return a.seconds < b.seconds; });
      return runs[1];
    };
    const char* names[2] = {"pxc pack auto", "pxc unpack auto"};
    for (int phase = 0; phase < 2; ++phase) {
      const Measured plain = median(phase == 0 ? pack[0] : unpack[0]);
      const Measured sealed = median(phase == 0 ? pack[1] : unpack[1]);
      std::printf("| %s | %s | %.2f | %.2f | %.3f | %.2f | %.2f | %.1f |\n", kind.c_str(),
                  names[phase], plain.seconds, sealed.seconds, sealed.seconds / plain.seconds,
                  plain.cpuSeconds, sealed.cpuSeconds, sealed.peakMiB);
    }
    std::fflush(stdout);
    std::fprintf(stderr, "%s: load %s after\n", kind.c_str(), loadText().c_str());
    for (const fs::path& p : packed) fs::remove_all(p);
  }
  fs::remove_all(work);
  return ok ? 0 : 1;
}

// pxc_bench --checks [SIZE]: the cost of checks. Pack with and without the
// checks png, and unpack of one package with and without its checks png,
// runs alternating (either first in turn), median of 11; every restore
// compared with its input.
int checksComparison(int argc, char** argv) {
  const uint64_t size = parseSize(argc >= 3 ? argv[2] : "256M");
  const fs::path work = fs::temp_directory_path() / ("pxc-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  if (!runPhase({"--phase", "inputs", work.string(), std::to_string(size)}).ok) return 1;
  constexpr int kRuns = 11;
  std::printf("pxc_bench --checks: %" PRIu64 " bytes per input, auto compression, median of %d, "
              "runs with and without checks alternating, either first in turn\n\n",
              size, kRuns);
  std::printf("| input | phase | without wall s | with wall s | with / without | without cpu s | "
              "with cpu s | with peak MiB |\n|---|---|---:|---:|---:|---:|---:|---:|\n");
  bool ok = true;
  for (const std::string kind : {"random", "ordinary", "mixed"}) {
    const fs::path input = kind == "mixed" ? work / "mixed" : work / (kind + ".bin");
    std::fprintf(stderr, "%s: load %s\n", kind.c_str(), loadText().c_str());
    const fs::path packed[2] = {work / "packed-without", work / "packed-with"};
    std::vector<Measured> pack[2], unpack[2];
    for (int run = 0; run < kRuns; ++run) {
      for (int turn = 0; turn < 2; ++turn) {
        const int checks = (turn + run) % 2;
        fs::remove_all(packed[checks]);
        fs::create_directories(packed[checks]);
        pack[checks].push_back(runPhase({"--phase", "checks-pack", input.string(),
                                         packed[checks].string(), std::to_string(checks)}));
      }
      // Both restores read the package packed with checks: the same pngs.
      for (int turn = 0; turn < 2; ++turn) {
        const int checks = (turn + run) % 2;
        const fs::path restored = work / "restored";
        fs::remove_all(restored);
        unpack[checks].push_back(runPhase({"--phase", "checks-unpack", packed[1].string(),
                                           restored.string(), std::to_string(checks)}));
        bool same = false;
        for (const auto& item : fs::directory_iterator(restored)) {
          same = fs::is_directory(input) ? sameTree(input, item.path() / input.filename())
                                         : sameFiles(input, item.path() / input.filename());
        }
        ok = ok && same && unpack[checks].back().ok && pack[checks].back().ok;
        fs::remove_all(restored);
      }
    }
    auto median = [](std::vector<Measured> runs) {
      std::sort(runs.begin(), runs.end(),
                [](const Measured& a, const Measured& b) { return a.seconds < b.seconds; });
      Measured m = runs[runs.size() / 2];
      std::sort(runs.begin(), runs.end(),
                [](const Measured& a, const Measured& b) { return a.cpuSeconds < b.cpuSeconds; });
      m.cpuSeconds = runs[runs.size() / 2].cpuSeconds;
      return m;
    };
    const char* names[2] = {"pxc pack auto", "pxc unpack auto"};
    for (int phase = 0; phase < 2; ++phase) {
      const Measured without = median(phase == 0 ? pack[0] : unpack[0]);
      const Measured with = median(phase == 0 ? pack[1] : unpack[1]);
      std::printf("| %s | %s | %.3f | %.3f | %.3f | %.3f | %.3f | %.1f |\n", kind.c_str(),
                  names[phase], without.seconds, with.seconds, with.seconds / without.seconds,
                  without.cpuSeconds, with.cpuSeconds, with.peakMiB);
    }
    std::fflush(stdout);
    std::fprintf(stderr, "%s: load %s after\n", kind.c_str(), loadText().c_str());
    for (const fs::path& p : packed) fs::remove_all(p);
  }
  fs::remove_all(work);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--phase") == 0) {
    const std::string phase = argv[2];
    if (phase == "pack" && argc == 7) {
      return phasePack(argv[3], argv[4], argv[5], std::stoi(argv[6]));
    }
    if (phase == "pack-sealed" && argc == 7) {
      return phasePack(argv[3], argv[4], argv[5], std::stoi(argv[6]), true);
    }
    if (phase == "unpack" && argc == 5) return phaseUnpack(argv[3], argv[4]);
    if (phase == "checks-pack" && argc == 6) {
      return phaseChecksPack(argv[3], argv[4], std::stoi(argv[5]) != 0);
    }
    if (phase == "checks-unpack" && argc == 6) {
      return phaseChecksUnpack(argv[3], argv[4], std::stoi(argv[5]) != 0);
    }
    if (phase == "recovery-pack" && argc == 7) {
      return phaseRecoveryPack(argv[3], argv[4], std::stoull(argv[5]), std::stoi(argv[6]));
    }
    if (phase == "recovery-unpack" && argc == 6) {
      return phaseRecoveryUnpack(argv[3], argv[4], std::stoi(argv[5]));
    }
    if (phase == "encode" && argc == 8) {
      return phaseEncode(argv[3], argv[4], static_cast<uint32_t>(std::stoul(argv[5])),
                         static_cast<uint32_t>(std::stoul(argv[6])), std::stoi(argv[7]));
    }
    if (phase == "decode" && argc == 6) return phaseDecode(argv[3], argv[4], std::stoull(argv[5]));
    if (phase == "zlibblocks" && argc == 7) {
      return phaseZlibBlocks(argv[3], argv[4], static_cast<uint32_t>(std::stoul(argv[5])),
                             static_cast<uint32_t>(std::stoul(argv[6])));
    }
    if (phase == "inputs" && argc == 5) {
      const fs::path work = argv[3];
      const uint64_t size = std::stoull(argv[4]);
      writeRandom(work / "random.bin", size, 7);
      concatenate(ordinaryFiles(), work / "ordinary.bin", size);
      makeMixed(work / "mixed", work / "ordinary.bin", work / "mixed.bin", size);
      return 0;
    }
    return 2;
  }

  if (argc >= 2 && std::strcmp(argv[1], "--recovery") == 0) {
    return recoveryMain(argc >= 3 ? argv[2] : std::getenv("PXC_BENCH_SIZE"));
  }
  if (argc >= 2 && std::strcmp(argv[1], "--sealed") == 0) return sealedComparison(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "--checks") == 0) return checksComparison(argc, argv);
  const char* sizeText = argc >= 2 ? argv[1] : std::getenv("PXC_BENCH_SIZE");
  const uint64_t size = parseSize(sizeText ? sizeText : "256M");
  const char* dirText = std::getenv("PXC_BENCH_DIR");
  const fs::path work = dirText
                            ? fs::path(dirText)
                            : fs::temp_directory_path() / ("pxc-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  std::printf("pxc_bench: %" PRIu64
              " bytes per input; pack at the desktop's defaults (square, 16-bit RGBA, 16 rows "
              "a step) but the encoding; median of 3; %u cores; files in %s\n",
              size, std::thread::hardware_concurrency(), work.c_str());
  std::printf("speed = the plain libpng default encode's time over the phase's time\n\n");
  std::printf("| input    | phase                      |  wall s |    MB/s |   cpu s |  speed "
              "|   size |  peak MiB |\n");
  std::printf("|---|---|---:|---:|---:|---:|---:|---:|\n");

  // The inputs are made by a process of its own: ru_maxrss outlives exec,
  // so whatever this driver held would show in every phase's peak.
  if (!runPhase({"--phase", "inputs", work.string(), std::to_string(size)}).ok) {
    std::fprintf(stderr, "pxc_bench: the inputs could not be made\n");
    return 1;
  }
  const fs::path ordinary = work / "ordinary.bin";

  bool allOk = true;
  for (const std::string kind : {"random", "ordinary", "mixed"}) {
    fs::path packInput = work / (kind + ".bin"), plainInput = packInput;
    if (kind == "mixed") packInput = work / "mixed";
    std::fprintf(stderr, "%s: load %s\n", kind.c_str(), loadText().c_str());

    std::vector<Row> rows;
    std::map<std::string, fs::path> lists;
    uint32_t width = 0, height = 0;
    struct PackRun {
      const char* label;
      const char* compression;
      int threads;
    };
    for (const PackRun& run : {PackRun{"pxc pack standard", "standard", 0},
                               PackRun{"pxc pack auto, 1 thread", "auto", 1},
                               PackRun{"pxc pack auto", "auto", 0}}) {
      const fs::path packed = work / (std::string("packed-") + run.compression +
                                      std::to_string(run.threads));
      Row row;
      row.phase = run.label;
      row.m = median3({"--phase", "pack", packInput.string(), packed.string(), run.compression,
                       std::to_string(run.threads)},
                      [&](int) {
                        fs::remove_all(packed);
                        fs::create_directories(packed);
                      });
      std::ifstream list(packed / "pngs.txt");
      std::string firstPng;
      std::getline(list, firstPng);
      pngDimensions(firstPng, width, height);
      row.outputBytes = folderBytes(fs::path(firstPng).parent_path());
      lists[run.label] = packed / "pngs.txt";
      rows.push_back(row);
    }
    for (const char* which : {"standard", "auto"}) {
      const fs::path restored = work / "restored";
      const fs::path list = lists[std::string("pxc pack ") + which];
      Row row;
      row.phase = std::string("pxc unpack ") + which;
      row.m = median3({"--phase", "unpack", list.string(), restored.string()},
                      [&](int) { fs::remove_all(restored); });
      bool same = false;
      for (const auto& item : fs::directory_iterator(restored)) {
        same = fs::is_directory(packInput)
                   ? sameTree(packInput, item.path() / packInput.filename())
                   : sameFiles(packInput, item.path() / packInput.filename());
      }
      row.m.ok = row.m.ok && same;
      fs::remove_all(restored);
      rows.push_back(row);
    }
    for (const int level : {-1, 0, -2, -3}) {
      if (level == -2 && kind != "ordinary") continue;
      if (level == -3 && kind != "random") continue;
      const fs::path plain = work / "plain.png";
      Row row;
      row.phase = level == -1   ? "libpng encode, defaults"
                  : level == 0  ? "libpng encode, level 0"
                  : level == -2 ? "libpng encode, no filter"
                                : "libpng encode, stored";
      row.m = median3({"--phase", "encode", plainInput.string(), plain.string(),
                       std::to_string(width), std::to_string(height), std::to_string(level)},
                      [](int) {});
      row.outputBytes = fs::file_size(plain);
      rows.push_back(row);
      const fs::path decoded = work / "plain.out";
      Row decode;
      decode.phase = level == -1   ? "libpng decode, defaults"
                     : level == 0  ? "libpng decode, level 0"
                     : level == -2 ? "libpng decode, no filter"
                                   : "libpng decode, stored";
      decode.m = median3({"--phase", "decode", plain.string(), decoded.string(),
                          std::to_string(size)},
                         [](int) {});
      decode.m.ok = decode.m.ok && sameFiles(decoded, plainInput);
      rows.push_back(decode);
      fs::remove(decoded);
      fs::remove(plain);
    }
    if (kind == "ordinary") {
      const fs::path stream = work / "zlib-blocks.bin";
      Row row;
      row.phase = "auto before ISA-L";
      row.m = median3({"--phase", "zlibblocks", plainInput.string(), stream.string(),
                       std::to_string(width), std::to_string(height)},
                      [](int) {});
      row.outputBytes = fs::file_size(stream);
      rows.push_back(row);
      fs::remove(stream);
    }
    double base = 0;
    for (const Row& row : rows) {
      if (row.phase == "libpng encode, defaults") base = row.m.seconds;
    }
    for (const Row& row : rows) {
      printRow(kind, row, size, base);
      allOk = allOk && row.m.ok;
    }
    std::fprintf(stderr, "%s: load %s after\n", kind.c_str(), loadText().c_str());
    for (const auto& [label, list] : lists) fs::remove_all(list.parent_path());
    fs::remove_all(packInput);
    fs::remove(plainInput);
  }
  if (!dirText) fs::remove_all(work);
  return allOk ? 0 : 1;
}
