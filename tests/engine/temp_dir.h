// A temporary folder for one test, removed with everything in it.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace pixcrate::testing {

class TempDir {
 public:
  // Tries up to 1000 names made from a clock stamp and a process-wide counter. With an error_code,
  // create_directory returns false instead of throwing when a name is taken, so a clash moves on
  // to the next name. If every attempt fails, path_ stays empty.
  TempDir() {
    // Atomic and shared across the process, so folders made in the same tick still get different
    // names.
    static std::atomic<int> counter{0};
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 1000; ++attempt) {
      const auto candidate = base / ("pixcrate-test-" + std::to_string(stamp()) + "-" +
                                     std::to_string(counter++));
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) {
        path_ = candidate;
        return;
      }
    }
  }
  // The error codes keep a failed cleanup from throwing out of the destructor.
  ~TempDir() {
    std::error_code ec;
    // Restored read-only files would stop the removal on some systems.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_write,
                                   std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  static long long stamp() {
    // Keeps the low 28 bits of the count; uniqueness rests on the counter and the existence check.
    return static_cast<long long>(
        std::filesystem::file_time_type::clock::now().time_since_epoch().count() & 0xFFFFFFF);
  }
  std::filesystem::path path_;
};

// Makes any missing parent folders and replaces an existing file; write errors go unreported.
inline void writeBytes(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Text as UTF-16LE bytes, low byte first, as the password files hold it.
inline std::vector<uint8_t> utf16le(const std::u16string& text) {
  std::vector<uint8_t> bytes;
  for (const char16_t unit : text) {
    bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return bytes;
}

inline std::vector<uint8_t> readBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // The extra parentheses stop this from parsing as a function declaration; a missing file yields
  // an empty vector.
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Deterministic, non-repeating-looking bytes.
inline std::vector<uint8_t> patternBytes(size_t n, uint32_t salt = 1) {
  std::vector<uint8_t> v(n);
  uint32_t x = 2463534242u ^ salt;
  // Each byte is the state's low 8 bits after three xor-shifts, so equal n and salt give equal
  // bytes.
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

inline std::u16string u16(const std::filesystem::path& p) { return p.u16string(); }

}  // namespace pixcrate::testing
