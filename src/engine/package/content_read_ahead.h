// ContentReadAhead: the contents of the next small files of a package,
// opened and read on a thread of its own while the writer lays and deflates
// the rows before them.
//
// A package of many small files spends most of its writing time opening
// and reading them, one after another, on the writer's thread. This reads
// them ahead in entry order, at most kAheadBytes and kAheadFiles ahead, and
// hands each over whole with what its reading found: whether it opened (and
// the system's error when not), how many bytes arrived, and the file's size
// after its last byte. The writer reports from these exactly what it
// reports when it reads the file itself, so a file that vanishes, fails to
// open or changes size is still reported by name; only the moment of the
// reading moves earlier, by at most the window.
//
// Only files of kFirstBytesLength to kMaxFileBytes bytes are read ahead;
// larger ones the writer reads straight into its rows, and shorter ones are
// all in their records.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace pixcrate {

struct EntryInfo;

class ContentReadAhead {
 public:
  static constexpr int64_t kMaxFileBytes = int64_t{256} << 10;
  static constexpr size_t kAheadBytes = size_t{4} << 20;
  static constexpr size_t kAheadFiles = 1024;
  // The two threads wake each other in batches, not once a file: the
  // reading thread, once the window is full, goes on when half of it is
  // free; the writer, once it has caught up, when this much is ready.
  static constexpr size_t kWakeFiles = 32;
  static constexpr size_t kWakeBytes = kAheadBytes / 4;

  struct File {
    int index = -1;
    bool opened = false;
    int error = 0;                // the system's error when it did not open
    std::vector<uint8_t> bytes;   // from kFirstBytesLength on; `delivered` of them valid
    int64_t delivered = 0;        // bytes of the file read, its first bytes included
    int64_t sizeNow = -1;         // its size after the last byte was read; -1 when unknown
  };

  ContentReadAhead() = default;
  ~ContentReadAhead() { stop(); }
  ContentReadAhead(const ContentReadAhead&) = delete;
  ContentReadAhead& operator=(const ContentReadAhead&) = delete;

  // True for an entry this reads ahead.
  static bool takes(const EntryInfo& entry);

  // Starts reading the entries `entries[from...]` ahead; the vector must
  // stay as it is until stop(). False when no thread could be started (the
  // writer then reads every file itself).
  bool start(const std::vector<EntryInfo>& entries, int from);
  bool running() const { return thread_.joinable(); }
  // The file of entry `index`, which must be the next entry from `from` on
  // that takes() accepts; waits for it. False when the read-ahead stopped
  // short of it (memory ran out): the writer reads it itself.
  bool take(int index, File& out);
  // Ends the thread; files read and not taken are dropped.
  void stop();

 private:
  void run(const std::vector<EntryInfo>* entries, int from);
  // Whether the window is half empty again; under the lock.
  bool halfFree() const;

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<File> ready_;
  size_t readyBytes_ = 0;
  bool stopping_ = false;
  bool done_ = false;
  bool readerWaits_ = false;  // the reading thread waits for room
  bool writerWaits_ = false;  // the writer waits for files
};

}  // namespace pixcrate
