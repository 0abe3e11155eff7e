#include "service/service_log.h"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace plintera::driver {

namespace {

constexpr std::size_t kMaxMessageBytes = 2048;
constexpr std::size_t kMaxQueued = 2048;
constexpr std::uintmax_t kRotateBytes = 5 * 1024 * 1024;
constexpr const char* kFileName = "native-driver.log";

void put_digits(std::string& out, long long value, int width) {
  std::string digits = std::to_string(value);
  if (digits.size() < static_cast<std::size_t>(width)) out.append(width - digits.size(), '0');
  out += digits;
}

// "%Y-%m-%dT%H:%M:%SZ" in UTC, independent of any locale.
std::string utc_stamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(when);
  const auto day = floor<days>(seconds);
  const year_month_day date{day};
  const hh_mm_ss<std::chrono::seconds> time{seconds - day};
  std::string out;
  put_digits(out, static_cast<int>(date.year()), 4);
  out += '-';
  put_digits(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  put_digits(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  put_digits(out, time.hours().count(), 2);
  out += ':';
  put_digits(out, time.minutes().count(), 2);
  out += ':';
  put_digits(out, time.seconds().count(), 2);
  out += 'Z';
  return out;
}

std::filesystem::path rotated(const std::filesystem::path& file, int n) {
  std::filesystem::path name = file;
  name += "." + std::to_string(n);
  return name;
}

// The log file, opened only when it is a regular file of its own: logged
// fields (port paths, reasons) are text a page controls, and a symbolic or
// hard link planted at the name would append them to a file of the link's
// choosing. A link is refused by name; any other failure throws `failure`
// with the path and the reason.
platform::UniqueFd open_log(const std::filesystem::path& file, bool truncate, const char* failure,
                            std::uint64_t* size = nullptr) {
  try {
    return platform::open_for_append(file, truncate, size);
  } catch (const std::system_error& error) {
    const int code = error.code().category() == std::system_category() ? error.code().value() : 0;
    if (code == ELOOP) {
      throw std::runtime_error("Driver log file is a symbolic link: " + file.string());
    }
    if (code == EMLINK) {
      throw std::runtime_error("Driver log file has more than one link: " + file.string());
    }
    const std::string reason = code == EISDIR                    ? "is a folder"
                               : code == ENXIO || code == EINVAL ? "is not a regular file"
                                                                 : error.code().message();
    throw std::runtime_error(std::string(failure) + ": " + file.string() + ": " + reason);
  }
}

// Moves ".2" to ".3" and ".1" to ".2" (the oldest ".3" removed first) and the
// current file to ".1". A name that cannot be renamed (a folder planted at
// ".3", say) is skipped instead of ending the log: one note per skipped step
// is returned for the log itself. When the current file stays, the caller's
// reopening empties it, so the log keeps within its size.
std::vector<std::string> shift_rotated(const std::filesystem::path& file) {
  std::vector<std::string> notes;
  const auto rename = [&](const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code error;
    std::filesystem::rename(from, to, error);
    if (!error || error == std::errc::no_such_file_or_directory) return true;  // missing is no error
    notes.push_back("log_rotation_skipped from=" + from.filename().string() +
                    " to=" + to.filename().string() + " error=" + error.message());
    return false;
  };
  std::error_code ignored;
  std::filesystem::remove(rotated(file, 3), ignored);
  rename(rotated(file, 2), rotated(file, 3));
  rename(rotated(file, 1), rotated(file, 2));
  if (!rename(file, rotated(file, 1))) notes.back() += " emptied=" + file.filename().string();
  return notes;
}

}  // namespace

class ServiceLog::Impl {
 public:
  Impl(std::filesystem::path file, WallClock clock) : file_(std::move(file)), clock_(std::move(clock)) {
    worker_ = std::thread([this] { run(); });
  }

  ~Impl() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    worker_.join();
  }

  const std::filesystem::path& path() const { return file_; }

  void write(std::string message) {
    if (message.size() > kMaxMessageBytes) message.resize(kMaxMessageBytes);
    for (char& c : message) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 32 || b == 127) c = ' ';
    }
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.size() >= kMaxQueued) {
        ++dropped_;
        return;
      }
      queue_.push_back(std::move(message));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    try {
      std::uint64_t size = 0;
      platform::UniqueFd out = open_log(file_, false, "Cannot open driver log file", &size);
      while (true) {
        std::string message;
        std::uint64_t dropped = 0;
        {
          std::unique_lock<std::mutex> lock(mutex_);
          wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
          if (queue_.empty()) return;
          message = std::move(queue_.front());
          queue_.pop_front();
          dropped = std::exchange(dropped_, 0);
        }

        const std::string stamp = utc_stamp(clock_ ? clock_() : std::chrono::system_clock::now());
        const auto append = [&](const std::string& text) {
          const std::string line = stamp + ' ' + text + '\n';
          if (platform::write_all(out.get(), line) != 0)
            throw std::runtime_error("Cannot write driver log file");
          size += line.size();
        };
        if (dropped != 0) message += " dropped_log_events=" + std::to_string(dropped);

        if (size + stamp.size() + message.size() + 2 > kRotateBytes) {
          out.reset();
          const std::vector<std::string> notes = shift_rotated(file_);
          out = open_log(file_, true, "Cannot rotate driver log file");
          size = 0;
          for (const std::string& note : notes) append(note);
        }
        append(message);
      }
    } catch (const std::exception& error) {
      std::fprintf(stderr, "Driver file logging stopped: %s\n", error.what());
      std::fflush(stderr);
    }
  }

  const std::filesystem::path file_;
  const WallClock clock_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  bool stop_ = false;
  std::uint64_t dropped_ = 0;
  std::thread worker_;
};

ServiceLog::ServiceLog(std::filesystem::path folder, WallClock clock) {
  const std::filesystem::path absolute = std::filesystem::absolute(folder);
  std::filesystem::create_directories(absolute);
  const std::filesystem::path file = absolute / kFileName;
  open_log(file, false, "Cannot open driver log file");
  impl_ = std::make_unique<Impl>(file, std::move(clock));
}

ServiceLog::~ServiceLog() = default;

const std::filesystem::path& ServiceLog::path() const {
  return impl_->path();
}

void ServiceLog::write(std::string message) {
  impl_->write(std::move(message));
}

}  // namespace plintera::driver
