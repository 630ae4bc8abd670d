// Packs and unpacks one large file at the default settings and, in the same
// run, encodes and decodes the same bytes as a plain png of the same
// dimensions and format with libpng alone, printing MB/s and peak memory of
// each.
//
//   pxc_bench [SIZE]    SIZE in bytes, with K, M or G (powers of 1024);
//                       default PXC_BENCH_SIZE or 1G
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

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/extractor.h"
#include "engine/package_scanner.h"
#include "engine/package_writer.h"
#include "jobs/encode_job.h"
#include "jobs/plan.h"
#include "jobs/restore_job.h"
#include "platform/platform.h"

namespace fs = std::filesystem;
using namespace pixcrate;

namespace {

constexpr size_t kChunk = size_t{1} << 20;

class QuietHost : public JobHost {
 public:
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

// Random bytes do not compress at all; the compressible kind reads like a
// log file, which deflate shrinks several times over.
void makeInput(const fs::path& path, uint64_t size, bool random) {
  std::vector<uint8_t> chunk(kChunk);
  FILE* out = std::fopen(path.c_str(), "wb");
  uint64_t x = 0x9E3779B97F4A7C15ull;
  uint64_t line = 0;
  for (uint64_t done = 0; done < size;) {
    if (random) {
      for (size_t i = 0; i < chunk.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&chunk[i], &x, 8);
      }
    } else {
      size_t i = 0;
      while (i < chunk.size()) {
        char text[128];
        const int n = std::snprintf(text, sizeof text,
                                    "%08" PRIu64 " 2011-04-14 09:05:07 worker %" PRIu64
                                    " handled request %" PRIu64 " in %" PRIu64 " ms\n",
                                    line, line % 7, line * 31 % 100003, line % 997);
        ++line;
        const size_t take = std::min(chunk.size() - i, static_cast<size_t>(n));
        std::memcpy(&chunk[i], text, take);
        i += take;
      }
    }
    const size_t take = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - done));
    std::fwrite(chunk.data(), 1, take, out);
    done += take;
  }
  std::fclose(out);
}

bool sameFiles(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(kChunk), bb(kChunk);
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

// --- phases, each run in its own process ------------------------------------

int phasePack(const fs::path& input, const fs::path& out) {
  Keystreams keys;
  PackageWriter writer(keys, platform::systemClock());
  QuietHost host;
  PackOptions options;  // the desktop program's defaults
  options.outputParent = out.u16string();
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
  Extractor extractor(scanner, keys);
  QuietHost host;
  scanner.scanDroppedPngs(pngs);
  scanner.groupPieces(destination.u16string() + u"/");
  const RestoreOutcome outcome = runRestoreJob(scanner, extractor, 4, host);
  return outcome.restored == 1 && !host.failed ? 0 : 1;
}

// The plain encoder reads the same rows the writer would (16 per step) and
// writes them with libpng's own stdio output.
int phaseEncode(const fs::path& input, const fs::path& png, uint32_t width, uint32_t height) {
  FILE* in = std::fopen(input.c_str(), "rb");
  FILE* out = std::fopen(png.c_str(), "wb");
  if (!in || !out) return 1;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  if (setjmp(png_jmpbuf(p))) return 1;
  png_init_io(p, out);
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

bool pngDimensions(const fs::path& png, uint32_t& width, uint32_t& height) {
  std::ifstream in(png, std::ios::binary);
  uint8_t head[24];
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return false;
  width = (uint32_t{head[16]} << 24) | (head[17] << 16) | (head[18] << 8) | head[19];
  height = (uint32_t{head[20]} << 24) | (head[21] << 16) | (head[22] << 8) | head[23];
  return true;
}

void report(const char* kind, const char* phase, const Measured& m, uint64_t size) {
  std::printf("%-13s %-15s %9.2f s %9.1f MB/s %9.1f MiB peak %9.2f s cpu%s\n", kind, phase,
              m.seconds, static_cast<double>(size) / 1e6 / m.seconds, m.peakMiB, m.cpuSeconds,
              m.ok ? "" : "  FAILED");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--phase") == 0) {
    const std::string phase = argv[2];
    if (phase == "pack" && argc == 5) return phasePack(argv[3], argv[4]);
    if (phase == "unpack" && argc == 5) return phaseUnpack(argv[3], argv[4]);
    if (phase == "encode" && argc == 7) {
      return phaseEncode(argv[3], argv[4], static_cast<uint32_t>(std::stoul(argv[5])),
                         static_cast<uint32_t>(std::stoul(argv[6])));
    }
    if (phase == "decode" && argc == 6) return phaseDecode(argv[3], argv[4], std::stoull(argv[5]));
    return 2;
  }

  const char* sizeText = argc >= 2 ? argv[1] : std::getenv("PXC_BENCH_SIZE");
  const uint64_t size = parseSize(sizeText ? sizeText : "1G");
  const char* dirText = std::getenv("PXC_BENCH_DIR");
  const fs::path work = dirText
                            ? fs::path(dirText)
                            : fs::temp_directory_path() / ("pxc-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  std::printf("pxc_bench: %" PRIu64
              " bytes per input, default settings (Square, 16-bit RGBA, "
              "memory level 5), files in %s\n\n",
              size, work.c_str());

  bool allOk = true;
  for (const bool random : {true, false}) {
    const char* kind = random ? "random" : "compressible";
    const fs::path input = work / "input.bin";
    makeInput(input, size, random);

    const fs::path packed = work / "packed";
    fs::create_directories(packed);
    const Measured pack = runPhase({"--phase", "pack", input.string(), packed.string()});
    report(kind, "pxc pack", pack, size);
    std::ifstream list(packed / "pngs.txt");
    std::string firstPng;
    std::getline(list, firstPng);
    uint32_t width = 0, height = 0;
    pngDimensions(firstPng, width, height);

    const fs::path restored = work / "restored";
    const Measured unpack =
        runPhase({"--phase", "unpack", (packed / "pngs.txt").string(), restored.string()});
    report(kind, "pxc unpack", unpack, size);
    bool same = false;
    for (const auto& item : fs::recursive_directory_iterator(restored)) {
      if (item.is_regular_file()) same = sameFiles(item.path(), input);
    }
    fs::remove_all(restored);

    const fs::path plain = work / "plain.png";
    const Measured encode = runPhase({"--phase", "encode", input.string(), plain.string(),
                                      std::to_string(width), std::to_string(height)});
    report(kind, "libpng encode", encode, size);
    const fs::path decoded = work / "plain.out";
    const Measured decode =
        runPhase({"--phase", "decode", plain.string(), decoded.string(), std::to_string(size)});
    report(kind, "libpng decode", decode, size);
    const bool plainSame = sameFiles(decoded, input);

    uint64_t packedBytes = 0;
    for (const auto& item : fs::directory_iterator(fs::path(firstPng).parent_path())) {
      packedBytes += item.file_size();
    }
    std::printf("%-13s %u x %u png, package %.1f MB, plain png %.1f MB\n", kind, width, height,
                static_cast<double>(packedBytes) / 1e6,
                static_cast<double>(fs::file_size(plain)) / 1e6);
    std::printf("%-13s pack/encode %.3f (cpu %.3f), unpack/decode %.3f (cpu %.3f), "
                "targets <= 1.1; restored %s\n\n",
                kind, pack.seconds / encode.seconds, pack.cpuSeconds / encode.cpuSeconds,
                unpack.seconds / decode.seconds, unpack.cpuSeconds / decode.cpuSeconds,
                same && plainSame ? "identical" : "DIFFERENT");
    allOk = allOk && pack.ok && unpack.ok && encode.ok && decode.ok && same && plainSame;
    fs::remove_all(packed);
    fs::remove(plain);
    fs::remove(decoded);
    fs::remove(input);
  }
  if (!dirText) fs::remove_all(work);
  return allOk ? 0 : 1;
}
