/*
 * Reads file contents on a second thread into a bounded queue that the writer empties in entry
 * order through take(). One mutex guards the queue and its flags, and one condition variable wakes
 * either side. start() must come before take(), and stop() joins the thread before the queue is
 * cleared.
 */
#include "engine/package/content_read_ahead.h"

#include <new>
#include <system_error>

#include "engine/package/format.h"
#include "engine/package/package_writer.h"
#include "platform/platform.h"

namespace pixcrate {

// A file of exactly kFirstBytesLength bytes is still taken, with an empty buffer, so that its
// opening and size are still found here.
bool ContentReadAhead::takes(const EntryInfo& entry) {
  return !entry.record.empty() && entry.size >= static_cast<int64_t>(kFirstBytesLength) &&
         entry.size <= kMaxFileBytes;
}

bool ContentReadAhead::start(const std::vector<EntryInfo>& entries, int from) {
  // Any earlier thread is joined first, so the flags are reset only when nothing else reads them.
  stop();
  stopping_ = false;
  done_ = false;
  try {
    // The thread keeps a pointer to the vector, which is why it must not change until stop().
    thread_ = std::thread(&ContentReadAhead::run, this, &entries, from);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void ContentReadAhead::stop() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  ready_.clear();
  readyBytes_ = 0;
}

void ContentReadAhead::run(const std::vector<EntryInfo>* entries, int from) {
  for (size_t k = static_cast<size_t>(from); k < entries->size(); ++k) {
    const EntryInfo& e = (*entries)[k];
    if (!takes(e)) continue;
    const size_t length = static_cast<size_t>(e.size) - kFirstBytesLength;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // An empty queue always admits the next file. Otherwise both the file count and the byte
      // limit must hold.
      auto room = [&] {
        return ready_.empty() ||
               (ready_.size() < kAheadFiles && readyBytes_ + length <= kAheadBytes);
      };
      if (!room()) {
        readerWaits_ = true;
        // It waits for halfFree, not for room: after 1024 files it goes on only at 512 files and 2
        // MiB or fewer.
        changed_.wait(lock, [&] { return stopping_ || halfFree(); });
        readerWaits_ = false;
      }
      // This is checked even when no wait happened, so a stop asked for between files ends the
      // loop.
      if (stopping_) break;
    }
    File f;
    f.index = static_cast<int>(k);
    try {
      f.bytes.resize(length);
    } catch (const std::bad_alloc&) {
      break;  // the writer reads this one and the rest itself
    }
    platform::File file = platform::File::openRead(e.path);
    if (!file) {
      f.error = platform::lastError();
    } else {
      // As the writer reads it: past the first bytes, which are in the
      // record already, then the size once the last byte has come.
      f.opened = true;
      file.seek(kFirstBytesLength);
      const size_t got = file.read(f.bytes.data(), length);
      f.delivered = static_cast<int64_t>(kFirstBytesLength + got);
      uint64_t sizeNow = 0;
      // sizeNow stays -1 unless every planned byte arrived and the size query succeeded.
      if (got == length && file.size(sizeNow)) f.sizeNow = static_cast<int64_t>(sizeNow);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The allocated length is counted, not the bytes that arrived, so take() subtracts the same
    // buffer size.
    readyBytes_ += length;
    ready_.push_back(std::move(f));
    if (writerWaits_ && (ready_.size() >= kWakeFiles || readyBytes_ >= kWakeBytes)) {
      changed_.notify_all();
    }
  }
  // This is reached on every way out of the loop, so a waiting take() always wakes.
  std::lock_guard<std::mutex> lock(mutex_);
  done_ = true;
  changed_.notify_all();
}

bool ContentReadAhead::halfFree() const {
  return ready_.size() <= kAheadFiles / 2 && readyBytes_ <= kAheadBytes / 2;
}

bool ContentReadAhead::take(int index, File& out) {
  // Without a thread it returns false, and the writer reads the file itself.
  if (!thread_.joinable()) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  auto pop = [&] {
    readyBytes_ -= ready_.front().bytes.size();
    ready_.pop_front();
    if (readerWaits_ && halfFree()) changed_.notify_all();
  };
  for (;;) {
    if (ready_.empty() && !done_) {
      writerWaits_ = true;
      changed_.wait(lock, [&] {
        return done_ || ready_.size() >= kWakeFiles || readyBytes_ >= kWakeBytes;
      });
      writerWaits_ = false;
    }
    if (ready_.empty()) return false;
    // Files of lower index are dropped; a front file past `index` means the one asked for was
    // never read.
    if (ready_.front().index >= index) break;
    pop();  // passed over: never asked for
  }
  if (ready_.front().index != index) return false;
  readyBytes_ -= ready_.front().bytes.size();
  out = std::move(ready_.front());
  ready_.pop_front();
  if (readerWaits_ && halfFree()) changed_.notify_all();
  return true;
}

}  // namespace pixcrate
